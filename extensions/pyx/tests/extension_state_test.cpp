/*
 * Exercises the settings object shared by the extension's threads and the plain status record kept
 * for a runtime. Settings are written through setters and read back one by one, as a group of
 * request limits, or through membership questions about names and ports. The status record is
 * checked as a value type: its defaults, its copies and its comparison.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "extension_state.h"
#include "runtime_status.h"

namespace OrvixPyx {
namespace {

TEST(ExtensionState, settings_start_empty_and_limits_keep_their_sign) {
    ExtensionState state;
    EXPECT_EQ(state.timeout(), OrvixSrv::Timespan(0));
    // A limit of -1 is the starting value and can also be set again later, so the limits have to
    // stay signed.
    EXPECT_EQ(state.request_limits(), (RequestLimits{-1, -1, -1}));
    state.set_timeout(OrvixSrv::Timespan(2000000000));
    state.set_runtime_state_check_interval(OrvixSrv::Timespan(1000000000));
    state.set_response_size_limit(-1);
    state.set_sum_request_limit(500);
    state.set_new_handles_per_sum_request_limit(2147483647);
    EXPECT_EQ(state.timeout(), OrvixSrv::Timespan(2000000000));
    EXPECT_EQ(state.runtime_state_check_interval(), OrvixSrv::Timespan(1000000000));
    EXPECT_EQ(state.runtime_state_check_timeout(), OrvixSrv::Timespan(0));
    // The first limit was set to -1 explicitly, and the last is the largest signed 32-bit value,
    // which must come back unchanged.
    EXPECT_EQ(state.request_limits(), (RequestLimits{-1, 500, 2147483647}));
}

TEST(ExtensionState, sets_compare_whole_names_and_full_port_numbers) {
    ExtensionState state;
    state.set_ignored_plc_attributes({"OrvixSymbol.Hide", "Comment"});
    state.set_visible_runtime_ports({851, 801});
    EXPECT_TRUE(state.is_ignored_plc_attribute("Comment"));
    EXPECT_FALSE(state.is_ignored_plc_attribute("comment"));
    EXPECT_FALSE(state.is_ignored_plc_attribute("OrvixSymbol"));
    EXPECT_TRUE(state.is_visible_port(851));
    // 1107 has the low byte of 851.
    EXPECT_FALSE(state.is_visible_port(1107));
    // 851 is 0x0353, so 3 is its high byte taken alone.
    EXPECT_FALSE(state.is_visible_port(3));
    // Setting a list replaces the previous one, and an empty list makes no port visible rather
    // than all of them.
    state.set_visible_runtime_ports({});
    EXPECT_FALSE(state.is_visible_port(851));
}

TEST(ExtensionState, readers_and_writers_meet_only_through_the_settings_mutex) {
    ExtensionState state;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&state, t] {
            for (int i = 0; i < 500; ++i) {
                // Thread 0 is the only writer, and the other three read the same settings while it
                // runs.
                if (t == 0) {
                    state.set_sum_request_limit(i);
                    state.set_visible_runtime_ports({static_cast<uint16_t>(i)});
                } else {
                    RequestLimits const limits = state.request_limits();
                    // A reader may run before the first write and see -1; afterwards it sees a
                    // value from 0 to 499.
                    EXPECT_GE(limits.sum_request_limit, -1);
                    // The answer depends on timing and is dropped; the call is made only to read
                    // the set while it is being replaced.
                    state.is_visible_port(static_cast<uint16_t>(i));
                }
            }
        });
    }
    // Joining comes first because the threads hold a reference to state, and because only then is
    // the last write, 499, certain to be in place.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(state.request_limits().sum_request_limit, 499);
}

TEST(RuntimeStatus, defaults_and_copies) {
    RuntimeStatus const fresh;
    EXPECT_EQ(fresh.symbol_version, -1);
    EXPECT_EQ(fresh.online_change_count, -1);
    EXPECT_EQ(fresh.upload_info_result, -1);
    EXPECT_EQ(fresh.check_timeout_ms, 100);
    EXPECT_FALSE(fresh.upload_error_text.has_value());
    EXPECT_FALSE(fresh.pyx_state_text.available);

    RuntimeStatus status;
    status.symbol_version = 3;
    status.online_change_count = 0x7FFFFFFF;
    status.check_result = OrvixSrv::ExtensionResult(0x745, "Timed out.");
    status.pyx_state_text = {"Run", true};
    // The LL suffixes make this a 64-bit product; it is about 1.7e18 and fits below the signed
    // limit of about 9.2e18.
    status.compiled_at = OrvixSrv::Timestamp(1714550400LL * 1000000000LL);
    status.user_mode_runtime = true;
    status.user_mode_known = true;
    status.version_build = 4024;
    status.build_known = true;
    status.upload_error_text = "no data";
    RuntimeStatus copy = status;
    EXPECT_EQ(copy, status);
    RuntimeStatus assigned;
    // The target already holds a text, so the assignment has to replace it and not merely fill an
    // empty optional.
    assigned.upload_error_text = "other";
    assigned = status;
    EXPECT_EQ(assigned, status);
    // Assigning the fresh status must also remove the text, which a copy that skipped empty
    // optionals would leave behind.
    assigned = fresh;
    EXPECT_FALSE(assigned.upload_error_text.has_value());
    EXPECT_EQ(assigned, fresh);
    EXPECT_NE(copy, fresh);
}

}  // namespace
}  // namespace OrvixPyx
