// The full form of a named configuration: "default" with the named configuration laid over it.

#include <gtest/gtest.h>

#include "config/configuration_reads.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

TEST(ConfigurationCompletion, the_named_configuration_laid_over_default) {
    struct Case {
        char const* defaults;
        char const* named;
        bool complete;
        char const* full;
    };
    Case const cases[] = {
        // Objects merge member by member at every depth; the named configuration's members win.
        {R"({"A": 1, "B": {"x": 1, "y": 2}, "C": [1, 2]})", R"({"B": {"y": 3, "z": 4}, "D": 5})", true,
         R"({"A":1,"B":{"x":1,"y":3,"z":4},"C":[1,2],"D":5})"},
        // Anything else replaces: a list whole, a Null, an object over a scalar and a scalar over an object.
        {R"({"C": [1, 2], "E": 1, "F": 2, "G": {"x": 1}})", R"({"C": [3], "E": null, "F": {"x": 1}, "G": 7})", true,
         R"({"C":[3],"E":null,"F":{"x":1},"G":7})"},
        // A domain without "default", and a named configuration that holds nothing of its own.
        {"null", R"({"A": 1})", true, R"({"A":1})"},
        {R"({"A": 1})", "{}", true, R"({"A":1})"},
        // Without completion the named configuration stands alone.
        {R"({"A": 1, "B": 2})", R"({"B": 3})", false, R"({"B":3})"},
    };
    for (Case const& c : cases) {
        Value const defaults = json_value(c.defaults);
        Value const named = json_value(c.named);
        EXPECT_EQ(json_text(complete_configuration(defaults, named, c.complete)), c.full) << c.named;
        EXPECT_EQ(json_text(defaults), json_text(json_value(c.defaults))) << "default changed";
    }
}

}  // namespace
}  // namespace OrvixSrv
