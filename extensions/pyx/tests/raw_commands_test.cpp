// The six raw device-protocol methods over the simulated plant: the checks of their write values and of the
// runtime, and what the device answers.

#include <gtest/gtest.h>

#include "extension_harness.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixPyx::Testing {
namespace {

using OrvixSrv::Command;

// Sends single commands to a started extension. Tests that expect answers from the device begin
// with start_checked.
class RawCommandsTest : public ExtensionTest {
protected:
    // Started, with the runtime checked once, so that it is initialised.
    void start_checked() {
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_EQ(start(), OrvixSrv::ResultPair());
        // The tick runs the check of the runtime. Until it has run, the raw methods answer that
        // the runtime is not initialised, as the first row of the settings test shows.
        ASSERT_TRUE(timers_.tick());
    }
    // An empty optional sends the command with no write value at all, which the methods tell apart
    // from a value of the wrong type. The reason is copied into a string because the command ends
    // with this function.
    std::pair<uint32_t, std::string> run(char const* method, std::optional<std::string_view> write) {
        Command const answered = one(make_command(method, "", write));
        return {answered.extension_result(), answered.reason()};
    }
};

constexpr uint32_t kMissing = OrvixSrv::HMI_PYX_E_MISSING_PARAMETER;
constexpr uint32_t kInvalid = OrvixSrv::HMI_PYX_E_INVALID_PARAMETER;

TEST_F(RawCommandsTest, write_values_are_checked_member_by_member) {
    start_checked();
    // One refused command: what is sent, and the exact code and text that come back.
    struct Case {
        char const* method;
        std::optional<std::string_view> write;
        uint32_t code;
        char const* text;
    };
    // The first failing check decides the answer: a write value with only IndexGroup lacks several
    // members, and Runtime is the one named. DeviceState is tried just outside its range, at -1
    // and 65536, and ReadLen at 16777217, one byte above 16 MiB. Both oversized reads get the same
    // code, but the plain read reports the text of its call.
    Case const cases[] = {
        {"PyxSyncReadDeviceInfoReq", std::nullopt, kMissing, "No write-value given."},
        {"PyxSyncReadDeviceInfoReq", "{}", kInvalid, "Write-value has the wrong type."},
        {"PyxSyncReadReq", R"({"IndexGroup": 1})", kMissing, "Missing parameter 'Runtime'."},
        {"PyxSyncReadReq", R"({"Runtime": "PLC1", "IndexOffset": 0, "ReadLen": 1})", kMissing,
         "Missing parameter 'IndexGroup'."},
        // The same member missing from a read-write is an invalid parameter.
        {"PyxSyncReadWriteReq", R"({"Runtime": "PLC1", "IndexOffset": 0, "ReadLen": 1, "WriteData": ""})", kInvalid,
         "Missing parameter 'IndexGroup'."},
        {"PyxSyncReadReq", R"({"Runtime": "PLC1", "IndexGroup": "1", "IndexOffset": 0, "ReadLen": 1})", kInvalid,
         "Invalid type for parameter 'IndexGroup'."},
        {"PyxSyncReadReq", R"({"Runtime": "PLC9", "IndexGroup": 1, "IndexOffset": 0, "ReadLen": 1})",
         OrvixSrv::HMI_PYX_E_INVALID_RUNTIME, "No runtime with name 'PLC9' configured."},
        {"PyxSyncReadStateReq", "5", kInvalid, "Write-value has the wrong type."},
        {"PyxSyncReadStateReq", "{}", kInvalid, "Required parameter 'Runtime' is missing."},
        {"PyxSyncReadStateReq", R"({"Runtime": 5})", kInvalid, "'Runtime' parameter has the wrong type."},
        // Every member is checked before the runtime, which is not looked up then.
        {"PyxSyncWriteControlReq", R"({"Runtime": "PLC9", "PyxState": 5, "DeviceState": 0})", kMissing,
         "Missing parameter 'WriteData'."},
        {"PyxSyncWriteControlReq", R"({"Runtime": "PLC1", "PyxState": "5", "DeviceState": 0, "WriteData": ""})",
         kInvalid, "Invalid type for parameter 'PyxState'."},
        {"PyxSyncWriteControlReq", R"({"Runtime": "PLC1", "PyxState": 5, "DeviceState": 65536, "WriteData": ""})",
         kInvalid, "Value for parameter 'DeviceState' exceeds UINT16 range."},
        {"PyxSyncWriteControlReq", R"({"Runtime": "PLC1", "PyxState": 5, "DeviceState": -1, "WriteData": ""})",
         kInvalid, "Value for parameter 'DeviceState' exceeds UINT16 range."},
        {"PyxSyncWriteControlReq", R"({"Runtime": "PLC1", "PyxState": 5, "DeviceState": 0, "WriteData": "*"})",
         kInvalid, "Parameter 'WriteData' holds no base64 text."},
        // A plain write takes bytes only.
        {"PyxSyncWriteReq", R"({"Runtime": "PLC1", "IndexGroup": 16416, "IndexOffset": 0, "WriteData": "AAE="})",
         kInvalid, "Invalid type for parameter 'WriteData'."},
        // No read asks for more than 16 MiB, whatever RESPONSE_SIZE_LIMIT allows.
        {"PyxSyncReadWriteReq",
         R"({"Runtime": "PLC1", "IndexGroup": 61444, "IndexOffset": 0, "ReadLen": 16777217, "WriteData": ""})",
         OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE, "The PYX request is larger than the maximum response size."},
        {"PyxSyncReadReq", R"({"Runtime": "PLC1", "IndexGroup": 16416, "IndexOffset": 0, "ReadLen": 16777217})",
         OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE, "PyxSyncReadReqEx2 failed."},
    };
    for (Case const& row : cases) {
        // Names the method and its write value in a failure, since the rows share one check.
        SCOPED_TRACE(std::string(row.method) + " " + std::string(row.write.value_or("(none)")));
        // Code and text are compared as a pair, so a row fails if either of them differs.
        EXPECT_EQ(run(row.method, row.write), std::pair(row.code, std::string(row.text)));
    }
}

TEST_F(RawCommandsTest, the_device_answers_become_the_read_values) {
    start_checked();
    // The state and device info methods take the runtime's name as a bare string. The state read
    // also accepts an object with a Runtime member, as the port test below uses.
    Command const state = one(make_command("PyxSyncReadStateReq", "", R"("PLC1")"));
    EXPECT_EQ(state.extension_result(), 0u);
    EXPECT_STREQ(state.reason(), "");
    EXPECT_EQ(json_text(state.read_value()), R"({"DeviceState":0,"PyxState":5})");

    // The bytes 0 to 3 of index group 0x4020, as base64 in the answer.
    Command const read = one(make_command(
        "PyxSyncReadReq", "", R"({"Runtime": "PLC1", "IndexGroup": 16416, "IndexOffset": 0, "ReadLen": 4})"));
    EXPECT_EQ(read.extension_result(), 0u);
    EXPECT_EQ(json_text(read.read_value()), R"("AAECAw==")");

    // WriteData is left out here because JSON has no type for raw bytes. It is inserted afterwards
    // as a binary value, the only kind a plain write accepts.
    Command write =
        make_command("PyxSyncWriteReq", "", R"({"Runtime": "PLC1", "IndexGroup": 16416, "IndexOffset": 1})");
    uint8_t const bytes[] = {9, 9};
    OrvixSrv::Value data;
    OrvixSrv::ValueRef(data).set(OrvixSrv::Binary{2, bytes});
    write.write_value().get_object().insert("WriteData", std::move(data));
    EXPECT_EQ(one(std::move(write)).extension_result(), 0u);
    // The two nines went to offsets 1 and 2, so the bytes read back are 0, 9, 9, 3.
    EXPECT_EQ(json_text(one(make_command("PyxSyncReadReq", "",
                                         R"({"Runtime": "PLC1", "IndexGroup": 16416, "IndexOffset": 0, "ReadLen": 4})"))
                            .read_value()),
              R"("AAkJAw==")");

    // A value by name through the read-write: the name travels as base64.
    Command const by_name = one(make_command(
        "PyxSyncReadWriteReq", "",
        R"({"Runtime": "PLC1", "IndexGroup": 61444, "IndexOffset": 0, "ReadLen": 2, "WriteData": "TUFJTi5uQ291bnRlcg=="})"));
    EXPECT_EQ(by_name.extension_result(), 0u);
    EXPECT_EQ(json_text(by_name.read_value()), R"("BwA=")");

    // The three parts are those of the version 3.1.4024, each given as a number of its own.
    Command const info = one(make_command("PyxSyncReadDeviceInfoReq", "", R"("PLC1")"));
    EXPECT_EQ(json_text(info.read_value()),
              R"({"DeviceName":"PLC-A","PyxVersion":{"BuildNumber":4024,"RevisionNumber":1,"VersionNumber":3}})");

    // Only the low 16 bits of the state go out.
    Command const control = one(make_command(
        "PyxSyncWriteControlReq", "", R"({"Runtime": "PLC1", "PyxState": 65542, "DeviceState": 3, "WriteData": ""})"));
    EXPECT_EQ(control.extension_result(), 0u);
    // Asks the device again, so the check covers the state it took over and not just the command's
    // result.
    EXPECT_EQ(json_text(one(make_command("PyxSyncReadStateReq", "", R"("PLC1")")).read_value()),
              R"({"DeviceState":3,"PyxState":6})");

    // A device error is the command's code with the call's text.
    Command const refused = one(make_command(
        "PyxSyncReadReq", "", R"({"Runtime": "PLC1", "IndexGroup": 1234, "IndexOffset": 0, "ReadLen": 4})"));
    EXPECT_EQ(refused.extension_result(), uint32_t{OrvixSrv::PYXERR_DEVICE_INVALIDGRP});
    EXPECT_STREQ(refused.reason(), "PyxSyncReadReqEx2 failed.");
}

TEST_F(RawCommandsTest, the_state_read_asks_the_given_port_and_answers_stopped_without_a_router) {
    start_checked();
    // Cleared so that state reads made while starting cannot satisfy the search below.
    plant_.simulator().clear_calls();
    // The Port member replaces the runtime's configured port for this one call.
    Command const service = one(make_command("PyxSyncReadStateReq", "", R"({"Runtime": "PLC1", "Port": 10000})"));
    EXPECT_EQ(json_text(service.read_value()), R"({"DeviceState":0,"PyxState":5})");
    bool asked = false;
    // The answer is the same as that of the runtime's own port, so only the log can prove which
    // port was asked. Other logged calls do not matter.
    for (PyxSim::LoggedCall const& call : plant_.simulator().calls()) {
        asked |= call.command == ZtPyx::Wire::Command::ReadState && call.port == 10000;
    }
    EXPECT_TRUE(asked);

    // Without the router the state read still succeeds and reports PyxState 6, while a read of
    // memory fails with a state error.
    cut_router();
    Command const stopped = one(make_command("PyxSyncReadStateReq", "", R"("PLC1")"));
    EXPECT_EQ(stopped.extension_result(), 0u);
    EXPECT_EQ(json_text(stopped.read_value()), R"({"DeviceState":0,"PyxState":6})");
    Command const read = one(make_command(
        "PyxSyncReadReq", "", R"({"Runtime": "PLC1", "IndexGroup": 16416, "IndexOffset": 0, "ReadLen": 4})"));
    EXPECT_EQ(read.extension_result(), uint32_t{OrvixSrv::HMI_PYX_E_STATE});
}

TEST_F(RawCommandsTest, the_runtime_settings_decide_which_raw_requests_may_go_out) {
    constexpr char kRead[] = R"({"Runtime": "PLC1", "IndexGroup": 16416, "IndexOffset": 0, "ReadLen": 4})";
    constexpr char kWrite[] = R"({"Runtime": "PLC1", "IndexGroup": 16416, "IndexOffset": 0, "WriteData": "AA=="})";
    // One runtime entry with the codes expected for reading and writing methods; text belongs to
    // the refused write.
    struct Case {
        char const* entry;
        bool checked;
        uint32_t read_code;
        uint32_t write_code;
        char const* text;
    };
    // A runtime that has not been checked refuses reads and writes alike. The second row also sets
    // USE_VMC and still reports disabled, so that test comes first. READ_ONLY is the one setting
    // here that lets reads through.
    Case const cases[] = {
        {R"({"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": true})", false,
         OrvixSrv::HMI_PYX_E_RUNTIME_NOT_INITIALIZED, OrvixSrv::HMI_PYX_E_RUNTIME_NOT_INITIALIZED,
         "Runtime 'PLC1' is configured, but wasn't initialized, yet."},
        {R"({"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": false, "VMC": {"USE_VMC": true}})", true,
         OrvixSrv::HMI_PYX_E_DISABLED, OrvixSrv::HMI_PYX_E_DISABLED, "Runtime 'PLC1' is configured, but disabled."},
        {R"({"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": true, "VMC": {"USE_VMC": true}})", true,
         OrvixSrv::HMI_PYX_E_USING_VMC, OrvixSrv::HMI_PYX_E_USING_VMC,
         "Runtime 'PLC1' is configured to use VMC file data. In this mode, no PYX commands can be executed."},
        {R"({"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": true, "USE_WHITELISTING": true})", true,
         OrvixSrv::HMI_PYX_E_SYMBOL_HIDDEN, OrvixSrv::HMI_PYX_E_SYMBOL_HIDDEN,
         "Runtime 'PLC1' is configured to use whitelisting. In this mode, no raw PYX commands can be executed."},
        {R"({"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": true, "READ_ONLY": true})", true, 0,
         OrvixSrv::HMI_PYX_E_READONLY,
         "Runtime 'PLC1' is configured as read-only. In this mode, no raw PYX write commands can be executed."},
    };
    for (Case const& row : cases) {
        SCOPED_TRACE(row.entry);
        // Has to be stored before start, which works with the configuration found then.
        host_.set_at("RUNTIMES::PLC1", row.entry);
        // Fresh timers for each row, so none of the previous extension's are left to tick.
        timers_ = TimerControl();
        ASSERT_EQ(start(), OrvixSrv::ResultPair());
        // The unchecked row leaves out the tick on purpose, which keeps its runtime in the state
        // after starting.
        if (row.checked) {
            ASSERT_TRUE(timers_.tick());
        }
        std::pair<uint32_t, std::string> const read = run("PyxSyncReadReq", kRead);
        EXPECT_EQ(read.first, row.read_code);
        // The text is compared for the write alone, because it is refused in each row, while the
        // read succeeds on a read-only runtime.
        EXPECT_EQ(run("PyxSyncWriteReq", kWrite), std::pair(row.write_code, std::string(row.text)));
        EXPECT_EQ(
            run("PyxSyncWriteControlReq", R"({"Runtime": "PLC1", "PyxState": 5, "DeviceState": 0, "WriteData": ""})")
                .first,
            row.write_code);
        uint32_t const read_code = row.read_code;
        for (char const* method : {"PyxSyncReadStateReq", "PyxSyncReadDeviceInfoReq"}) {
            // Reading the state and the device info falls under the same rule as reading memory,
            // so both must give the read's code.
            EXPECT_EQ(run(method, R"("PLC1")").first, read_code) << method;
        }
        // The extension is shut down before it is destroyed, and both happen before the next row
        // changes the configuration it was started with.
        extension().on_shutdown(context_);
        extension_.reset();
    }
}

}  // namespace
}  // namespace OrvixPyx::Testing
