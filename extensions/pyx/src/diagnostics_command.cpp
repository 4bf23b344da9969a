// The method Diagnostics: how the extension sees the connection of every configured runtime, from what the
// state watcher and the configuration hold. It sends nothing to a device and never fails.

#include "Helper/numbers.h"
#include "command_table.h"
#include "device_states.h"
#include "pyx/pyx_result_codes.h"
#include "runtime_state_watcher.h"

namespace OrvixPyx {

using OrvixSrv::Command;
using OrvixSrv::ConstValueRef;
using OrvixSrv::ExtensionResult;
using OrvixSrv::ObjectView;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace {

constexpr char kGood[] = "Good";
constexpr char kConnectionState[] = "connectionState";

// Gives the value its struct type up front, so that callers can take an object view of it and
// insert members.
Value empty_struct() {
    Value value;
    ValueRef(value).set_type(ValueType::Struct);
    return value;
}

// The connection state of a runtime that the router reaches, and what the status adds to it.
void describe_runtime(ObjectView const& record, UnavailabilityReason reason, RuntimeStatus const& status) {
    // Stays empty if the reason matches no case; the caller then replaces the empty state by
    // "State Unknown".
    std::string connection;
    switch (reason) {
    case UnavailabilityReason::Timeout:
        connection = pyx_status_text(OrvixSrv::PYXERR_CLIENT_SYNCTIMEOUT, {}).text;
        break;
    case UnavailabilityReason::InitialRefreshPending:
        // The detail text, when there is one, is more specific than the fixed text and is shown
        // instead.
        connection = status.state_detail.empty() ? "Initial Refresh Pending" : status.state_detail;
        break;
    case UnavailabilityReason::OnlineChangePending: connection = "Online Change Pending"; break;
    case UnavailabilityReason::None:
        // An upload error outranks the state detail, but only while the state text is exactly
        // "Run"; in other states the branches below decide.
        if (status.upload_error_text && status.pyx_state_text.text == "Run") {
            // With a symbol version result of 0 the upload code is used, and its text shows the
            // upload error in parentheses. A failed result brings its own status text, which may
            // leave the upload error out.
            uint32_t const code = pyx_failed(static_cast<uint32_t>(status.symbol_version_result))
                                      ? static_cast<uint32_t>(status.symbol_version_result)
                                      : OrvixSrv::HMI_PYX_E_UPLOAD_DATA;
            connection = pyx_status_text(code, *status.upload_error_text).text;
        } else if (!status.state_detail.empty()) {
            connection = status.state_detail;
        } else {
            // The flag decides, not the name: runtime_state_text sets it for Stop too, so a
            // stopped runtime without a detail text can read "Good".
            connection = status.pyx_state_text.available ? kGood : "Not Good";
        }
        // Inserted for this reason only. For the other reasons the caller adds an empty "pyxState"
        // afterwards.
        record.insert("pyxState", Value(status.pyx_state_text.text));
        if (!status.application_name.empty()) record.insert("pyxApplicationName", Value(status.application_name));
        if (!status.project_name.empty()) record.insert("pyxProjectName", Value(status.project_name));
        if (status.compiled_at.nanoseconds() != 0) record.insert("pyxProjectCompiledAt", Value(status.compiled_at));
        break;
    }
    record.insert(kConnectionState, Value(connection));
}

void describe_device(ObjectView const& record, RuntimeStatus const& status) {
    record.insert("deviceName", Value(status.device_name));
    record.insert("pyxVersion", Value(status.version_text));
    // Build and user mode are left out while unknown, so a reader can tell "not known" from 0 or
    // false.
    if (status.build_known) record.insert("pyxVersionBuild", Value(static_cast<int>(status.version_build)));
    if (status.user_mode_known) record.insert("isUserModeRuntime", Value(status.user_mode_runtime));
    if (!status.system_state_text.text.empty()) {
        record.insert("systemServicePyxState", Value(status.system_state_text.text));
    }
}

}  // namespace

// Builds one entry per configured runtime and sums them up in a domain state. The port and the
// subscription state are not used. Problems of a runtime appear as text in its entry, and the
// result itself is always the empty one.
ExtensionResult diagnostics_method(CommandTable& table, Command& command, OptionalPort, SubscriptionCommandState*) {
    Value answer = empty_struct();
    ObjectView const members = ValueRef(answer).get_object();
    Value runtimes;
    ValueRef(runtimes).set_type(ValueType::Map);
    std::string domain_state = kGood;
    std::string domain_error;
    RuntimeStateWatcher const& watcher = table.watcher();

    for (auto const& [name, configured] : table.runtimes().configured_runtimes()) {
        Value entry = empty_struct();
        ObjectView const record = ValueRef(entry).get_object();
        // Asked again for each runtime, so entries of one answer can differ if the router's state
        // changes during the loop.
        int32_t const router = watcher.router_state();
        if (pyx_failed(static_cast<uint32_t>(router))) {
            std::string text = "Local Velmar System disconnected";
            // This one code is shown without its number; any other failure appends it in
            // hexadecimal.
            if (static_cast<uint32_t>(router) != OrvixSrv::HMI_PYX_E_EMPTY) {
                text += " (" + OrvixSrv::Strings::to_hex_string(static_cast<uint32_t>(router), true, false, true) + ")";
            }
            record.insert(kConnectionState, Value(text));
        } else {
            RuntimeConfigPtr const runtime = table.state().get_or_add_runtime(name);
            if (!(runtime->settings() == configured)) {
                // Picked up by the watcher's next check.
                record.insert(kConnectionState, Value("Config Change Pending"));
            } else {
                // Reason and status come from one call, so both functions below describe the same
                // status.
                auto const [reason, status] = watcher.runtime_status(*runtime);
                describe_runtime(record, reason, status);
                describe_device(record, status);
            }
            // Needs insert_or_update because describe_runtime may already have inserted the member
            // with an empty text.
            if (ConstValueRef(entry)[kConnectionState].empty()) {
                record.insert_or_update(kConnectionState, Value("State Unknown"));
            }
            // Gives every entry made with a working router these three members, also under "Config
            // Change Pending", where neither describe function ran. Entries for a disconnected
            // router do not get them.
            for (char const* member : {"pyxState", "deviceName", "pyxVersion"}) {
                if (!ConstValueRef(entry)[member].bound()) record.insert(member, Value(""));
            }
        }
        std::string const connection = ConstValueRef(entry)[kConnectionState].get_string();
        // Only the first runtime that is not "Good" sets the error. With the states "Good",
        // "Online Change Pending" and "Config Change Pending" the domain is "Bad" with "Online
        // Change Pending". Without any configured runtime it stays "Good" with an empty error.
        if (domain_state == kGood && connection != kGood) {
            domain_state = "Bad";
            domain_error = connection;
        }
        // The entry is moved away here, so its connection text has to be read before this line.
        ValueRef(runtimes).get_object().insert(name, std::move(entry));
    }

    members.insert("runtimes", std::move(runtimes));
    // Version 1.0 of the command gets the runtimes alone; the two summary members need a higher
    // version.
    if (command.version() > 1.0) {
        members.insert("domainState", Value(domain_state));
        members.insert("domainError", Value(domain_error));
    }
    command.set_read_value(std::move(answer));
    return {};
}

}  // namespace OrvixPyx
