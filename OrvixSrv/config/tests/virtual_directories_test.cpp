// Request paths mapped onto the server's virtual directories as text, as the file handler maps them before it
// checks what it opens.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/config_handler.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

struct MappingCase {
    char const* directories;  // VIRTUALDIRECTORIES as JSON
    char const* path;
    std::string name;
    std::string physical;
    std::string target;
    bool itself;
};

}  // namespace

TEST(VirtualDirectoryText, the_longest_member_that_is_the_path_or_lies_above_it_maps_it) {
    ::setenv("ORVIX_VD_TEST_ROOT", "/srv/panel", 1);
    ::unsetenv("ORVIX_VD_TEST_UNSET");
    MappingCase const cases[] = {
        {R"({"/": "/p", "/app": "/a"})", "/app/a.html", "/app", "/a", "/a/a.html", false},
        {R"({"/": "/p", "/app": "/a"})", "/apple", "/", "/p", "/p/apple", false},
        {R"({"/": "/p", "/app": "/a"})", "/app", "/app", "/a", "/a", true},
        {R"({"/": "/p", "/app": "/a", "/app/x": "/x"})", "/app/x/y", "/app/x", "/x", "/x/y", false},
        {R"({"/": "/p"})", "/", "/", "/p", "/p", true},
        {R"({"/app": "/a"})", "/other", "", "", "", false},
        // The configuration pages are the server's own.
        {R"({"/": "/p", "/Config": "/c"})", "/Config/x", "", "", "", false},
        {R"({"/": "/p", "/Config": "/c"})", "/Config", "", "", "", false},
        {R"({"/": "/p"})", "/Configuration", "/", "/p", "/p/Configuration", false},
        // References are expanded; one that cannot be leaves the match without a place.
        {R"({"/d": "@{ORVIX_VD_TEST_ROOT}/data"})", "/d/f", "/d", "/srv/panel/data", "/srv/panel/data/f", false},
        {R"({"/d": "@{ORVIX_VD_TEST_UNSET}/data"})", "/d/f", "/d", "", "", false},
        // A part below the name that climbs maps nothing.
        {R"({"/": "/p"})", "/a/../b", "", "", "", false},
        // A relative folder stays relative: it lies in the working directory.
        {R"({"/": "project"})", "/a/b.txt", "/", "project", "project/a/b.txt", false},
        {"null", "/a", "", "", "", false},
        {"[1]", "/a", "", "", "", false},
    };
    for (MappingCase const& c : cases) {
        SCOPED_TRACE(std::string(c.directories) + " " + c.path);
        Value const directories = Testing::json_value(c.directories);
        VirtualDirectoryMatch const match = ConfigHandler::match_virtual_directory(c.path, ConstValueRef(directories));
        EXPECT_EQ(match.name, c.name);
        EXPECT_EQ(match.physical_path, c.physical);
        EXPECT_EQ(match.target_path, c.target);
        EXPECT_EQ(match.is_directory_itself, c.itself);
        EXPECT_EQ(match.resolved(), !c.physical.empty());
    }
}

}  // namespace OrvixSrv
