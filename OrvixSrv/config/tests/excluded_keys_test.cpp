// What configuration reads never give out: the server's certificates, keys and endpoints, and any user's
// stored two-factor secret.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_editor.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

TEST(ExcludedKeys, configuration_reads_hide_secrets_and_mask_two_factor_secrets) {
    struct Case {
        char const* domain;
        char const* configuration;
        char const* expected;
    };
    std::vector<std::string> const default_keys = {"HIDDEN"};
    Case const cases[] = {
        // Every excluded key of the server goes, the passphrase of its key among them; the rest stays.
        {"OrvixSrv",
         R"({"CERTIFICATE": "c", "KEY": "k", "KEYPASSWORD": "p", "TEMPDH": "t", "SELFSIGNEDROOTCA": "r",
             "SELFSIGNEDROOTCAKEY": "rk", "ENDPOINTS": [1], "PORT": 8080, "HIDDEN": 1})",
         R"({"HIDDEN":1,"PORT":8080})"},
        // Only the top level is cut.
        {"OrvixSrv", R"({"NESTED": {"KEY": "stays"}})", R"({"NESTED":{"KEY":"stays"}})"},
        // The server's own configuration is cut by its own list only; it keeps no two-factor secrets.
        {"OrvixSrv", R"({"USERS": {"ann": {"SECRET": {"value": "s"}}}})",
         R"({"USERS":{"ann":{"SECRET":{"value":"s"}}}})"},
        // Another domain loses the default keys, and every stored secret is masked, whatever else it holds.
        {"OrvixUserManagement",
         R"({"HIDDEN": 2, "KEY": "own", "USERS": {
             "ann": {"ENABLED": true, "SECRET": {"iv": "i", "value": "top-secret"}},
             "bob": {"ENABLED": false},
             "cid": {"SECRET": {"iv": "j"}}}})",
         R"({"KEY":"own","USERS":{"ann":{"ENABLED":true,"SECRET":{"iv":"i","value":"********"}},)"
         R"("bob":{"ENABLED":false},"cid":{"SECRET":{"iv":"j"}}}})"},
        // Values that are not objects are left as they are.
        {"Other", R"([1, 2])", R"([1,2])"},
        {"Other", R"({"USERS": [1]})", R"({"USERS":[1]})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.configuration);
        Value value = json_value(c.configuration);
        remove_excluded_keys(default_keys, c.domain, ValueRef(value));
        EXPECT_EQ(json_text(value), c.expected);
    }
}

}  // namespace
}  // namespace OrvixSrv
