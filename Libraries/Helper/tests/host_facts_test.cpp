/*
 * Compares the platform name, the effective user's name and the memory reading of the running
 * process with what the test knows from the system or from its own allocation.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "Helper/host_facts.h"

namespace OrvixSrv {
namespace {

TEST(HostFactsTest, platform_and_user_name) {
    EXPECT_EQ(Net::platform_name(), "linux-x64");
    passwd const* account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(Net::current_user_name(), account->pw_name);
}

// Units: a touched 256 MiB block must show as about 256 more, not as 1/1024 or 1024 times that.
TEST(HostFactsTest, memory_usage_grows_by_what_the_process_touches_in_mib) {
    constexpr std::size_t kBlockMib = 256;
    double const before = Net::memory_usage_mib();
    EXPECT_GT(before, 0.0);
    // Filling with 1 writes to the whole block, so its pages become resident instead of merely
    // reserved; 256 << 20 is 268435456 bytes.
    std::vector<char> block(kBlockMib << 20, 1);
    double const after = Net::memory_usage_mib();
    EXPECT_GE(after - before, kBlockMib * 0.8) << before << " -> " << after;
    EXPECT_LE(after - before, kBlockMib * 2.0) << before << " -> " << after;
    EXPECT_EQ(block[block.size() / 2], 1);
}

}  // namespace
}  // namespace OrvixSrv
