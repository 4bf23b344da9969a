#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

#include "Helper/debugger_check.h"

namespace OrvixSrv {
namespace {

TEST(DebuggerCheck, a_tracer_pid_other_than_zero_is_a_debugger) {
    struct Case {
        char const* status;
        bool attached;
    };
    for (Case const& c : {Case{"Name:\tx\nTracerPid:\t0\n", false}, Case{"Name:\tx\nTracerPid:\t4711\n", true},
                          Case{"TracerPid: 12\n", true}, Case{"Name:\tx\n", false}, Case{"", false}}) {
        EXPECT_EQ(tracer_in_status(c.status), c.attached) << c.status;
    }
    // This test runs without a debugger, and no process has the id 0.
    EXPECT_FALSE(debugger_attached(static_cast<uint64_t>(::getpid())));
    EXPECT_FALSE(debugger_attached(0));
}

}  // namespace
}  // namespace OrvixSrv
