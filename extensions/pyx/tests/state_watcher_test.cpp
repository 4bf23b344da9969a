// The runtime state watcher driven tick by tick over the simulated plant: the router connection, the checks
// of a runtime and what they keep, the adaptive check timeout and the Timeout state.

#include <gtest/gtest.h>

#include "extension_harness.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixPyx::Testing {
namespace {

using OrvixSrv::Command;

// Runs the watcher tick by tick and reads what it left, by runtime name. The status and reason
// helpers resolve the name afresh through get_or_add_runtime, since a reload may have put a new
// runtime object in place, and that lookup makes an entry for a name the registry does not hold.
// Results are copies: a test has to ask again after the next tick.
class StateWatcherTest : public ExtensionTest {
protected:
    RuntimeStatus status_of(std::string const& name) {
        RuntimeConfigPtr const runtime = extension().state().get_or_add_runtime(name);
        return extension().statuses().get(runtime->key()).status;
    }
    // No value means the runtime has no unavailability entry, which the tests take as being
    // served.
    std::optional<UnavailabilityReason> reason_of(std::string const& name) {
        RuntimeConfigPtr const runtime = extension().state().get_or_add_runtime(name);
        UnavailabilityEntry const entry = extension().unavailability().get(runtime->key());
        return entry.found ? std::optional(entry.reason) : std::nullopt;
    }
    std::size_t count(std::string const& name) const { return host_.sent(name).size(); }
};

// Starts with no runtime configured, so ticks run but check nothing, then swaps the configuration
// under the running extension: the next tick picks it up without a restart.
TEST_F(StateWatcherTest, the_router_is_up_only_after_a_check_that_reached_a_runtime) {
    host_.set_config(
        R"({"RUNTIMES": {}, "RUNTIME_STATE_CHECK_INTERVAL": "PT1S", "RUNTIME_STATE_CHECK_TIMEOUT": "PT1S"})");
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    ASSERT_TRUE(timers_.tick());
    ASSERT_TRUE(timers_.tick());
    // A router that answers is not enough: nothing was checked.
    EXPECT_EQ(count("VELMAR_CONNECTED"), 0u);
    EXPECT_EQ(extension().watcher().router_state(), static_cast<int32_t>(OrvixSrv::HMI_PYX_E_EMPTY));
    EXPECT_EQ(timers_.pending_delay(WatcherTimer::Tick), 1000);

    host_.set_config(kPlantConfig);
    ASSERT_TRUE(timers_.tick());
    EXPECT_EQ(count("VELMAR_CONNECTED"), 1u);
    EXPECT_EQ(extension().watcher().router_state(), 0);
    // A further good check must not announce the connection again; only the change from down to up
    // is sent.
    ASSERT_TRUE(timers_.tick());
    EXPECT_EQ(count("VELMAR_CONNECTED"), 1u);
    for (SentMessage const& message : host_.messages()) EXPECT_EQ(message.domain, kDomain) << message.name;
}

TEST_F(StateWatcherTest, a_check_keeps_what_the_device_and_its_system_service_say) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    ASSERT_TRUE(timers_.tick());
    RuntimeStatus const status = status_of("PLC1");
    EXPECT_EQ(status.pyx_state_text, (RuntimeStateText{"Run", true}));
    EXPECT_EQ(status.device_name, "PLC-A");
    EXPECT_EQ(status.version_text, "3.1.4024");
    EXPECT_TRUE(status.build_known);
    EXPECT_EQ(status.version_build, 4024);
    EXPECT_TRUE(status.user_mode_known);
    EXPECT_TRUE(status.user_mode_runtime);
    EXPECT_EQ(status.system_state_text.text, "Run");
    EXPECT_EQ(status.online_change_count, 1);
    EXPECT_EQ(status.project_name, "Plant");
    EXPECT_EQ(status.application_name, "Port_851");
    // The device gives seconds; the operand is 64 bits wide before the multiplication, as the
    // product, about 1.7e18, does not fit into 32 bits.
    EXPECT_EQ(status.compiled_at.nanoseconds(), int64_t{1714550400} * 1000000000);
    EXPECT_FALSE(status.check_result.failed());
    // The reload uploaded the runtime's symbols.
    EXPECT_EQ(status.upload_error_text, std::nullopt);
    EXPECT_FALSE(reason_of("PLC1"));
    EXPECT_EQ(host_.sent("VELMAR_APPINFO_CHANGE").size(), 1u);
    EXPECT_TRUE(host_.sent("VELMAR_ONLINE_CHANGE_CALLBACK_FAILED").empty());
    RuntimeConfigPtr const runtime = extension().state().get_or_add_runtime("PLC1");
    EXPECT_TRUE(runtime->settings().is_initialized());
    EXPECT_FALSE(runtime->reloading.load());
    EXPECT_NE(runtime->symbols.find_locked("MAIN.nCounter"), nullptr);

    // The runtime's answer brought the router up: the first check took the symbol version over, the second
    // sees no change.
    EXPECT_EQ(host_.sent("VELMAR_SYM_VERSION_CHANGE"),
              (std::vector<std::string>{R"({"0":"PLC1","1":"null","2":"1"})"}));
    EXPECT_EQ(status.symbol_version, 1);
    host_.clear_messages();
    ASSERT_TRUE(timers_.tick());
    EXPECT_TRUE(host_.sent("VELMAR_SYM_VERSION_CHANGE").empty());
    EXPECT_TRUE(host_.sent("VELMAR_ONLINE_CHANGE_CALLBACK_FAILED").empty());

    // An online change is seen and reloaded. A runtime whose data types cannot be read is served all the same
    // and says why it has no symbols.
    plant_.control(R"({"op": "fault", "kind": "result", "group": "0xF00E", "code": "0x710"})");
    // Made after the fault, so the tick that sees the counter go from 1 to 2 already runs its
    // reload into the failing upload.
    plant_.control(R"({"op": "online_change"})");
    ASSERT_TRUE(timers_.tick());
    EXPECT_EQ(host_.sent("VELMAR_ONLINE_CHANGE"), (std::vector<std::string>{R"({"0":"PLC1","1":"1","2":"2"})"}));
    EXPECT_EQ(
        host_.sent("VELMAR_ONLINE_CHANGE_CALLBACK_FAILED"),
        (std::vector<std::string>{
            R"({"0":"PLC1","1":"0x00100031","2":"PyxSyncReadReqEx2 failed because PYXIGRP_SYM_DT_UPLOAD does not exist."})"}));
    EXPECT_EQ(status_of("PLC1").upload_error_text,
              std::optional<std::string>("PyxSyncReadReqEx2 failed because PYXIGRP_SYM_DT_UPLOAD does not exist."));
    EXPECT_FALSE(reason_of("PLC1"));
    // The symbols of the first load are gone as well: after a failed upload the runtime has none,
    // rather than those from before the change.
    EXPECT_TRUE(extension().state().get_or_add_runtime("PLC1")->symbols.empty_locked());
}

// The counter the first check read is the starting value: a change right after it is the runtime's first
// online change, reported and reloaded like any later one.
TEST_F(StateWatcherTest, an_online_change_right_after_the_first_check_is_reported) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    ASSERT_TRUE(timers_.tick());
    ASSERT_EQ(status_of("PLC1").online_change_count, 1);
    ASSERT_FALSE(reason_of("PLC1"));
    host_.clear_messages();

    plant_.control(R"({"op": "online_change"})");
    ASSERT_TRUE(timers_.tick());
    EXPECT_EQ(host_.sent("VELMAR_ONLINE_CHANGE"), (std::vector<std::string>{R"({"0":"PLC1","1":"1","2":"2"})"}));
    EXPECT_TRUE(host_.sent("VELMAR_SYM_VERSION_CHANGE").empty());
    EXPECT_EQ(status_of("PLC1").online_change_count, 2);
    EXPECT_TRUE(status_of("PLC1").loaded_once);
    EXPECT_FALSE(reason_of("PLC1"));
    EXPECT_NE(extension().state().get_or_add_runtime("PLC1")->symbols.find_locked("MAIN.nCounter"), nullptr);
}

// Two error codes on the same request lead to different results: 1795 leaves the count at
// 0x7FFFFFFF, while 1808, which is the 0x710 of the failed upload above, makes the reader turn to
// the legacy counter and return 1.
TEST_F(StateWatcherTest, the_counter_probe_gives_back_its_handle_and_the_legacy_counter_serves_older_runtimes) {
    plant_.control(R"({"op": "fault", "kind": "result", "code": 1795, "group": 61444, "command": "read_write"})");
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    // Three checks, so a handle kept by each would add up in live_handles instead of passing as a
    // single one.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(timers_.tick());
    EXPECT_EQ(status_of("PLC1").online_change_count, 0x7FFFFFFF);
    EXPECT_EQ(plant_.simulator().live_handles(), 0u);

    // Both faults match the same group and command, so the first has to go before the second can
    // answer.
    plant_.control(R"({"op": "clear_faults"})");
    plant_.control(R"({"op": "fault", "kind": "result", "code": 1808, "group": 61444, "command": "read_write"})");
    RuntimeConfigPtr const runtime = extension().state().get_or_add_runtime("PLC1");
    PyxConnection connection(extension().port_pool()->acquire(0).port, runtime->settings().address, RequestLimits(),
                             false, runtime);
    OnlineChangeCount const legacy = read_online_change_count(connection);
    EXPECT_FALSE(legacy.result.failed());
    EXPECT_EQ(legacy.counter, 1);
}

// A reply starts with three pairs of 32-bit words, error code and length, for project name,
// application name and compile time; their data follow without gaps. In the first case the pairs
// take 24 bytes, Prj lies at 24, Ap at 27 and the time at 29, where the bytes 10 00 00 00 read as
// 16 seconds, low byte first.
TEST_F(StateWatcherTest, application_values_are_read_within_the_reply) {
    auto reply_of = [](std::vector<uint32_t> const& words, std::string const& data) {
        std::vector<uint8_t> reply(words.size() * 4);
        for (std::size_t i = 0; i < words.size(); ++i) write_u32(reply.data() + 4 * i, words[i]);
        reply.insert(reply.end(), data.begin(), data.end());
        return reply;
    };
    RuntimeStatus status;
    take_application_values(
        reply_of({0, 3, 0, 2, 0, 4}, std::string("Prj") + "Ap" + std::string("\x10\x00\x00\x00", 4)), status);
    EXPECT_EQ(status.project_name, "Prj");
    EXPECT_EQ(status.application_name, "Ap");
    EXPECT_EQ(status.compiled_at.nanoseconds(), int64_t{16} * 1000000000);

    // The second length reaches past the reply: nothing from there on is read.
    RuntimeStatus cut;
    // So large a length also tests the bounds check against wrapping: added to offset 27 in 32
    // bits, 0xFFFFFFF0 would give 11, which lies inside the reply.
    take_application_values(reply_of({0, 3, 0, 0xFFFFFFF0, 0, 4}, "PrjAp"), cut);
    EXPECT_EQ(cut.project_name, "Prj");
    EXPECT_EQ(cut.application_name, "");
    // A failed entry keeps its field; a reply shorter than its pairs gives nothing.
    RuntimeStatus failed;
    failed.project_name = "old";
    take_application_values(reply_of({0x710, 0, 0, 2, 0, 0}, "Ap"), failed);
    EXPECT_EQ(failed.project_name, "old");
    EXPECT_EQ(failed.application_name, "Ap");
    // Two words and Prj make 11 bytes, less than the 24 the pairs need, so even the complete first
    // pair is not used.
    take_application_values(reply_of({0, 3}, "Prj"), failed);
    EXPECT_EQ(failed.project_name, "old");
}

TEST_F(StateWatcherTest, a_runtime_that_times_out_climbs_to_the_longest_timeout_then_waits_for_the_probe) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    // The latency of 5000 ms exceeds even the longest timeout, so no check of this port can
    // succeed until the fault is cleared.
    plant_.control(R"({"op": "fault", "kind": "latency", "ms": 5000, "net_id": "5.23.100.7.1.1", "port": 851})");
    std::vector<int32_t> timeouts;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(timers_.tick());
        // Read after the check, this is the timeout for the next one: the first tick ran with 100
        // ms, failed and left 100 + 180 = 280.
        timeouts.push_back(status_of("PLC1").check_timeout_ms);
    }
    // With a longest timeout of 1000 ms the step is 180.
    EXPECT_EQ(timeouts, (std::vector<int32_t>{280, 460, 640, 820, 1000}));
    // After five ticks 1000 ms is set but not yet tried, the fifth having waited 820. The sixth
    // tick uses it, fails and enters the Timeout state.
    EXPECT_FALSE(reason_of("PLC1") == UnavailabilityReason::Timeout);
    EXPECT_EQ(count("VELMAR_RUNTIME_ENTER_TIMEOUT_STATE"), 0u);
    ASSERT_TRUE(timers_.tick());
    EXPECT_EQ(reason_of("PLC1"), UnavailabilityReason::Timeout);
    EXPECT_EQ(host_.sent("VELMAR_RUNTIME_ENTER_TIMEOUT_STATE"),
              (std::vector<std::string>{R"({"0":"PLC1","1":"5.23.100.7.1.1"})"}));
    EXPECT_STREQ(one(make_command("PLC1", "MAIN::nCounter")).reason(),
                 "Symbol information is out of date and currently cannot be updated because the connection timed out.");

    // In the Timeout state only the probe asks the runtime, and only its answer ends the state.
    plant_.simulator().clear_calls();
    // The call log was emptied just before, so it holds this tick's calls alone; ports other than
    // 851 may still be asked.
    ASSERT_TRUE(timers_.tick());
    for (PyxSim::LoggedCall const& call : plant_.simulator().calls()) EXPECT_NE(call.port, 851);
    ASSERT_TRUE(timers_.probe());
    EXPECT_EQ(reason_of("PLC1"), UnavailabilityReason::Timeout);
    plant_.control(R"({"op": "clear_faults"})");
    ASSERT_TRUE(timers_.probe());
    EXPECT_FALSE(reason_of("PLC1"));
    EXPECT_EQ(count("VELMAR_RUNTIME_EXIT_TIMEOUT_STATE"), 1u);
    EXPECT_EQ(timers_.pending_delay(WatcherTimer::Probe), 1000);
}

// A shorter timeout is tried before the current one is lowered. With step 180 the candidate for
// 640 is 640 - 360 = 280: too short for 500 ms of latency, but enough once the fault is gone, and
// then the timeout drops one step to 460, not two to 280.
TEST_F(StateWatcherTest, a_check_timeout_falls_back_by_a_step_once_two_steps_less_suffice) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    plant_.control(R"({"op": "fault", "kind": "latency", "ms": 500, "net_id": "5.23.100.7.1.1", "port": 851})");
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(timers_.tick());
    // 100, 280 and 460 ms were too short; 640 ms got the answer, and a probe at 280 ms did not.
    EXPECT_EQ(status_of("PLC1").check_timeout_ms, 640);
    plant_.control(R"({"op": "clear_faults"})");
    ASSERT_TRUE(timers_.tick());
    EXPECT_EQ(status_of("PLC1").check_timeout_ms, 460);
}

TEST_F(StateWatcherTest, without_a_port_the_router_goes_down_once_and_comes_back_with_the_next_answer) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    ASSERT_TRUE(timers_.tick());
    ASSERT_EQ(count("VELMAR_CONNECTED"), 1u);
    cut_router();
    // Three failing ticks, one message: the loss is announced at the change, not at each tick.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(timers_.tick());
    EXPECT_EQ(host_.sent("VELMAR_DISCONNECTED"),
              (std::vector<std::string>{R"({"0":"0x00100039","1":"HMI_PYX_E_EMPTY"})"}));
    // While the router is down, the runtime's connectionState repeats the domain's error in place
    // of a state of its own.
    Command const diagnostics = one(make_command("Diagnostics", "", std::nullopt, 2.0));
    EXPECT_EQ(json_text(diagnostics.read_value()),
              R"({"domainError":"Local Velmar System disconnected","domainState":"Bad",)"
              R"("runtimes":{"PLC1":{"connectionState":"Local Velmar System disconnected"}}})");

    plant_.router().set_accepting(true);
    ASSERT_TRUE(timers_.tick());
    EXPECT_EQ(count("VELMAR_CONNECTED"), 2u);
    EXPECT_EQ(count("VELMAR_DISCONNECTED"), 1u);
}

TEST_F(StateWatcherTest, disabled_and_removed_runtimes) {
    host_.set_config(R"({"RUNTIMES": {"PLC1": {"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": true},
                                      "Off": {"NETID": "5.23.100.7.1.1", "PORT": 801, "ENABLED": false}},
                        "RUNTIME_STATE_CHECK_INTERVAL": "PT1S", "RUNTIME_STATE_CHECK_TIMEOUT": "PT1S"})");
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    // A disabled runtime is still stamped at each tick: checked_at is 1700000001 after the first
    // and 1700000002 after the second.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(timers_.tick());
        RuntimeStatus const off = status_of("Off");
        EXPECT_EQ(off.state_detail, "Disabled");
        EXPECT_EQ(off.pyx_state_text, (RuntimeStateText{"", true}));
        EXPECT_EQ(off.checked_at, 1700000000 + i + 1);
    }
    EXPECT_EQ(json_text(one(make_command("Diagnostics")).read_value()["runtimes"]["Off"]),
              R"({"connectionState":"Disabled","deviceName":"","pyxState":"","pyxVersion":""})");

    // Kept before the removal, because asking by name afterwards would register PLC1 again and
    // spoil the check of runtime_names.
    std::string const key = extension().state().get_or_add_runtime("PLC1")->key();
    host_.set_at("RUNTIMES::PLC1", std::nullopt);
    ASSERT_TRUE(timers_.tick());
    EXPECT_FALSE(extension().statuses().get(key).found);
    std::vector<std::string> const names = extension().state().runtime_names();
    EXPECT_EQ(names, std::vector<std::string>{"Off"});
}

TEST_F(StateWatcherTest, a_cancelled_timer_does_nothing_and_is_not_scheduled_again) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    // An aborted wait ends the chain of ticks: no check runs, so no message is sent, and no
    // further tick is pending. The probe timer is separate and is still there to fire.
    ASSERT_TRUE(timers_.fire(WatcherTimer::Tick, OrvixSrv::TimerError::Aborted));
    EXPECT_FALSE(timers_.pending_delay(WatcherTimer::Tick));
    EXPECT_TRUE(host_.messages().empty());
    // A failed wait runs the job all the same.
    ASSERT_TRUE(timers_.fire(WatcherTimer::Probe, OrvixSrv::TimerError::Failed));
    EXPECT_EQ(timers_.pending_delay(WatcherTimer::Probe), 1000);
}

}  // namespace
}  // namespace OrvixPyx::Testing
