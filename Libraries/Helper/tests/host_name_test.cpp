#include "Helper/host_name.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace OrvixSrv::Net {
namespace {

TEST(HostName, the_kernel_name_and_its_qualified_form) {
    std::ifstream in("/proc/sys/kernel/hostname");
    std::string kernel_name;
    std::getline(in, kernel_name);
    ASSERT_FALSE(kernel_name.empty());
    EXPECT_EQ(host_name(), kernel_name);
    // The resolver decides the qualified form; when there is one it is a whole name, never the empty text.
    if (std::optional<std::string> const qualified = fully_qualified_host_name()) {
        EXPECT_FALSE(qualified->empty());
        EXPECT_EQ(qualified->find('\0'), std::string::npos);
    }
}

}  // namespace
}  // namespace OrvixSrv::Net
