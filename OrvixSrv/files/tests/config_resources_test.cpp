#include <gtest/gtest.h>

#include "files/file_handler.h"

namespace OrvixSrv {
namespace {

TEST(FileHandlerConfigResources, registration_replaces_per_domain_and_removal_forgets_only_that_domain) {
    FileHandler files;
    files.add_config_resources("/opt/a", "ExtA", "A");
    files.add_config_resources("/opt/b/", "ExtB", "B");
    files.add_config_resources("/opt/a2", "ExtA2", "A");

    auto const a = files.find_config_resources("A");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->directory, "/opt/a2/ConfigResources");
    EXPECT_EQ(a->extension, "ExtA2");
    ASSERT_TRUE(files.find_config_resources("B"));
    EXPECT_EQ(files.find_config_resources("B")->directory, "/opt/b/ConfigResources");

    files.remove_config_resources("A");
    files.remove_config_resources("Unknown");
    EXPECT_FALSE(files.find_config_resources("A"));
    EXPECT_TRUE(files.find_config_resources("B"));
}

}  // namespace
}  // namespace OrvixSrv
