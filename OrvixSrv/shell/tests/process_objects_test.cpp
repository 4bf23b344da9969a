#include "process_objects.h"

#include <gtest/gtest.h>

namespace OrvixSrv {
namespace {

// Connections that store an answer into a discard record and then test whether one arrived must not see
// each other's answers.
TEST(ProcessObjects, every_discard_record_is_a_fresh_one) {
    std::shared_ptr<sep::ProcessResponse> const first = discard_response();
    std::shared_ptr<sep::ProcessResponse> const second = discard_response();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first.use_count(), 1);
}

TEST(ProcessObjects, the_process_objects_exist_before_the_program_entry) {
    LoginLockoutTable& table = login_lockout_table();
    EXPECT_EQ(table.size(), 0u);

    ExtHost& host = process_host();
    EXPECT_EQ(host.host_state(), HostState::Created);
    EXPECT_EQ(&process_host(), &host);
    // The host's logins count in the process's table.
    EXPECT_EQ(&host.lockout_table(), &table);
}

}  // namespace
}  // namespace OrvixSrv
