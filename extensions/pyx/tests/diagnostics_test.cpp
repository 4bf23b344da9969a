// Diagnostics over the extension object: each runtime's connection-state text from the reason and status the
// watcher keeps, what the record adds, a configuration edit the runtime has not taken over, and the domain state.

#include <gtest/gtest.h>

#include "extension_harness.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixPyx::Testing {
namespace {

using OrvixSrv::Command;

// Each test sends the Diagnostics command to an extension that has started and ticked once. The
// ASSERT calls in SetUp matter: GoogleTest skips the test body after a fatal failure there, so no
// test runs on a half-started extension.
class DiagnosticsTest : public ExtensionTest {
protected:
    // The extension started on the sample and checked once, so that the router counts as up.
    void SetUp() override {
        ExtensionTest::SetUp();
        ASSERT_EQ(start(), OrvixSrv::ResultPair());
        ASSERT_TRUE(timers_.tick());
        // Reasons and statuses are filed under this key, not under the name, so it has to come
        // from the extension's own PLC1 entry.
        key_ = extension().state().get_or_add_runtime("PLC1")->key();
    }
    // Diagnostics in version 2 with the runtime's reason and status replaced by the ones given.
    std::string diagnostics(std::optional<UnavailabilityReason> reason, RuntimeStatus const& status) {
        if (reason) extension().unavailability().set(key_, *reason);
        // The erase names Timeout alone. In the tests below, calls without a reason come before
        // calls that set one, so keep that order when adding rows.
        if (!reason) extension().unavailability().erase_if(key_, UnavailabilityReason::Timeout);
        extension().statuses().store(key_, status);
        // No tick runs between the stores above and this command, so the answer is built from the
        // values just given.
        return json_text(one(make_command("Diagnostics", "", std::nullopt, 2.0)).read_value());
    }

    std::string key_;
};

// A status that reads "Good" by itself: the state is available and there is no upload error. A
// non-empty detail is enough to change the connection text.
RuntimeStatus running(std::string detail = {}) {
    RuntimeStatus status;
    status.pyx_state_text = {"Run", true};
    status.state_detail = std::move(detail);
    status.device_name = "PLC-A";
    status.version_text = "3.1.4024";
    return status;
}

TEST_F(DiagnosticsTest, the_connection_state_follows_the_reason_and_the_status) {
    RuntimeStatus not_available = running();
    not_available.pyx_state_text = {"Stop (0x00000012)", false};
    RuntimeStatus upload_failed = running();
    upload_failed.upload_error_text = "no upload information";
    RuntimeStatus version_failed = upload_failed;
    // Copied from upload_failed, so both errors are present. The version result wins, and its code
    // 0x710 stands in the parentheses instead of "no upload information".
    version_failed.symbol_version_result = static_cast<int32_t>(OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND);
    // An upload error counts only while the runtime runs.
    RuntimeStatus upload_failed_stopped = upload_failed;
    upload_failed_stopped.pyx_state_text = {"Stop", true};
    struct Case {
        std::optional<UnavailabilityReason> reason;
        RuntimeStatus status;
        char const* connection;
    } const cases[] = {
        {std::nullopt, running(), "Good"},
        {std::nullopt, not_available, "Not Good"},
        {std::nullopt, running("Disabled"), "Disabled"},
        {std::nullopt, upload_failed, "No Symbol Information (no upload information)"},
        {std::nullopt, version_failed, "No Symbol Information (0x710)"},
        {std::nullopt, upload_failed_stopped, "Good"},
        {UnavailabilityReason::Timeout, running(), "Timeout (0x745)"},
        {UnavailabilityReason::InitialRefreshPending, running(), "Initial Refresh Pending"},
        {UnavailabilityReason::InitialRefreshPending, running("Checking"), "Checking"},
        {UnavailabilityReason::OnlineChangePending, running(), "Online Change Pending"},
    };
    // A detail is shown as it is, without a reason ("Disabled") and in place of the text for a
    // pending initial refresh ("Checking").
    for (Case const& row : cases) {
        SCOPED_TRACE(row.connection);
        std::string const whole = diagnostics(row.reason, row.status);
        OrvixSrv::Value const parsed = json_value(whole);
        OrvixSrv::ConstValueRef const record = OrvixSrv::ConstValueRef(parsed)["runtimes"]["PLC1"];
        EXPECT_EQ(std::string(record["connectionState"].get_string()), row.connection);
        // The device is shown whatever the reason; the runtime's own state only with none.
        EXPECT_EQ(std::string(record["deviceName"].get_string()), "PLC-A");
        EXPECT_EQ(std::string(record["pyxState"].get_string()), row.reason ? "" : row.status.pyx_state_text.text);
        // With a single runtime the domain mirrors it: any text other than "Good" makes the domain
        // "Bad" and is passed on as domainError, so "Disabled" counts as bad too.
        bool const good = std::string_view(row.connection) == "Good";
        EXPECT_EQ(std::string(OrvixSrv::ConstValueRef(parsed)["domainState"].get_string()), good ? "Good" : "Bad");
        EXPECT_EQ(std::string(OrvixSrv::ConstValueRef(parsed)["domainError"].get_string()), good ? "" : row.connection);
    }
}

TEST_F(DiagnosticsTest, a_running_runtime_shows_its_application_device_and_system_service) {
    RuntimeStatus status = running();
    status.application_name = "Port_851";
    status.project_name = "Plant";
    // 1714550400 seconds after the Unix epoch is 2024-05-01T08:00:00Z, the time expected below.
    // The product in nanoseconds, about 1.7e18, needs the 64-bit operand.
    status.compiled_at = OrvixSrv::Timestamp(int64_t{1714550400} * 1000000000);
    status.version_build = 4024;
    // Belongs to version_build as user_mode_known belongs to user_mode_runtime. Both pairs are
    // filled here, and the expected record holds both members.
    status.build_known = true;
    status.user_mode_runtime = true;
    status.user_mode_known = true;
    status.system_state_text = {"Run", true};
    // The whole text is compared, so an additional, missing or renamed member fails the test as
    // well as a wrong value.
    EXPECT_EQ(diagnostics(std::nullopt, status),
              R"({"domainError":"","domainState":"Good","runtimes":{"PLC1":{"connectionState":"Good",)"
              R"("deviceName":"PLC-A","isUserModeRuntime":true,"pyxApplicationName":"Port_851",)"
              R"("pyxProjectCompiledAt":"2024-05-01T08:00:00Z","pyxProjectName":"Plant","pyxState":"Run",)"
              R"("pyxVersion":"3.1.4024","pyxVersionBuild":4024,"systemServicePyxState":"Run"}}})");
    // Version 1 has no domain members; the application is not shown while the runtime is unavailable.
    EXPECT_EQ(json_text(one(make_command("Diagnostics")).read_value()["domainState"]), "null");
    // The status is the same as before, so the missing application name comes from the reason
    // alone.
    std::string const pending = diagnostics(UnavailabilityReason::OnlineChangePending, status);
    EXPECT_EQ(pending.find("pyxApplicationName"), std::string::npos) << pending;
    EXPECT_NE(pending.find(R"("pyxVersionBuild":4024)"), std::string::npos) << pending;
}

TEST_F(DiagnosticsTest, an_edited_entry_is_pending_until_the_runtime_takes_it_over) {
    // Changes the host's configuration only. Until the next tick the runtime still works with the
    // old port, and that difference is what Diagnostics reports.
    host_.set_at("RUNTIMES::PLC1::PORT", "801");
    EXPECT_EQ(json_text(one(make_command("Diagnostics")).read_value()),
              R"({"runtimes":{"PLC1":{"connectionState":"Config Change Pending","deviceName":"","pyxState":"",)"
              R"("pyxVersion":""}}})");
    // The tick takes the edit over. Afterwards just the absence of the pending text is checked,
    // because the new connection state is not the subject here.
    ASSERT_TRUE(timers_.tick());
    std::string const taken = json_text(one(make_command("Diagnostics")).read_value());
    EXPECT_EQ(taken.find("Config Change Pending"), std::string::npos) << taken;
}

}  // namespace
}  // namespace OrvixPyx::Testing
