// The six methods that hand one device-protocol request straight to a configured runtime: the client names
// the runtime and the raw arguments in the write value, and the device's answer becomes the read value. They
// bypass the symbol machinery, so they also bypass the symbol rules a runtime's settings set: a runtime with
// whitelisting answers none of them, a read-only runtime none that writes.

#include <span>
#include <string_view>

#include "Helper/base64.h"
#include "Helper/encoding.h"
#include "command_table.h"
#include "device_addresses.h"
#include "device_states.h"
#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"

namespace OrvixPyx {

using OrvixSrv::Command;
using OrvixSrv::ConstValueRef;
using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;
using OrvixSrv::ObjectView;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace {

// Says whether a request can change the device. check_raw_target uses it for one rule: Write is
// refused on a read-only runtime, Read is not. A method that both sends and returns data has to
// ask for Write, as read_write_method does.
enum class RawAccess { Read, Write };

// A configured runtime that raw requests may go to, with its settings at the time of the checks.
struct RawTarget {
    RuntimeConfigPtr runtime;
    // A copy taken once, before the checks, so the address a request goes to comes from the same
    // settings that passed them. check_raw_target fills both members before it tests anything, so
    // a target may be used only after that function returned no failure.
    RuntimeSettings settings;
};

ExtensionResult raw_result(uint32_t code, std::string_view text) {
    return (ExtensionResultBuilder(code) << text).to_result();
}

// "<before>'<name>'<after>"
ExtensionResult raw_named_result(uint32_t code, std::string_view before, std::string const& name,
                                 std::string_view after) {
    ExtensionResultBuilder builder(code);
    builder << before;
    builder.quoted(name) << after;
    return builder.to_result();
}

ExtensionResult no_write_value() { return raw_result(OrvixSrv::HMI_PYX_E_MISSING_PARAMETER, "No write-value given"); }
ExtensionResult wrong_write_value() {
    return raw_result(OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, "Write-value has the wrong type");
}
// The code is the caller's choice because the methods differ: read_write_method reports an absent
// number or WriteData as HMI_PYX_E_INVALID_PARAMETER, the other methods that take one as
// HMI_PYX_E_MISSING_PARAMETER. With the name Runtime the text is: Missing parameter 'Runtime'.
ExtensionResult missing_parameter(uint32_t code, std::string const& name) {
    return raw_named_result(code, "Missing parameter ", name, "");
}
ExtensionResult invalid_parameter(std::string const& name) {
    return raw_named_result(OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, "Invalid type for parameter ", name, "");
}
// The result when the optional port is empty. The methods test for that after the runtime checks,
// so an unknown or disabled runtime is reported as such even without a router. read_state_method
// does not use it and answers with a state instead.
ExtensionResult no_router_port() { return raw_result(OrvixSrv::HMI_PYX_E_STATE, kNoRouterPortText); }

using NumberMember = std::pair<char const*, uint32_t*>;

bool is_record(ConstValueRef value) { return value.type() == ValueType::Map || value.type() == ValueType::Struct; }
bool is_number(ConstValueRef value) { return value.type() == ValueType::Int || value.type() == ValueType::UInt32; }

// A numeric member: missing gives `missing_code`, another type HMI_PYX_E_INVALID_PARAMETER.
std::optional<ExtensionResult> number_member(ConstValueRef write, char const* name, uint32_t missing_code,
                                             uint32_t& out) {
    // nullopt means success, as in the other checking helpers here. `out` is written only then, so
    // on failure it keeps the value its caller gave it.
    ConstValueRef const member = write[name];
    if (!member.isset()) return missing_parameter(missing_code, name);
    if (!is_number(member)) return invalid_parameter(name);
    out = member.get_uint32();
    return std::nullopt;
}

// The bytes of a WriteData member: a Binary's own, or the bytes a String holds in base64 (the form in which
// a JSON client sends bytes).
std::optional<ExtensionResult> write_data_member(ConstValueRef write, bool string_allowed, uint32_t missing_code,
                                                 std::vector<uint8_t>& out) {
    constexpr char kName[] = "WriteData";
    ConstValueRef const member = write[kName];
    // Absent and empty differ: an absent member is an error, while an empty Binary leaves `out` as
    // the caller passed it, which is an empty vector in the callers here, and counts as success.
    if (!member.isset()) return missing_parameter(missing_code, kName);
    if (member.type() == ValueType::Binary) {
        OrvixSrv::BinaryView const bytes = member.binary_view();
        if (bytes.size > 0) out.assign(bytes.data, bytes.data + bytes.size);
        return std::nullopt;
    }
    // write_method does not allow the String form and gets the wrong-type failure here for it;
    // read_write_method and write_control_method do allow it.
    if (!string_allowed || member.type() != ValueType::String) return invalid_parameter(kName);
    std::string_view const text = member.get_string();
    out = OrvixSrv::Encoding::base64_decode(text);
    // No bytes out of a text that is not empty is taken as a decoding failure. An empty text
    // passes, as no bytes is its right result.
    if (out.empty() && !text.empty()) {
        return raw_named_result(OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, "Parameter ", kName, " holds no base64 text");
    }
    return std::nullopt;
}

// Looks up the runtime and applies the rules one after another; the first one broken decides the
// result. A runtime that is both disabled and read-only is therefore reported as disabled, also
// for a write. nullopt means that the request may go to the address in target.settings.
std::optional<ExtensionResult> check_raw_target(CommandTable& table, std::string const& name, RawAccess access,
                                                RawTarget& target) {
    FoundRuntime const found = table.runtimes().find_runtime(name);
    if (found.runtime == nullptr) return runtime_not_configured_result(name, false);
    target.runtime = found.runtime;
    target.settings = found.runtime->settings();
    RuntimeSettings const& settings = target.settings;
    // A runtime can be found and still have settings without a name. That counts as having no
    // configuration to go by, so it is tested ahead of the other settings.
    if (settings.name.empty()) {
        return raw_named_result(OrvixSrv::HMI_PYX_E_INVALID_RUNTIME, "Information about configured runtime ", name,
                                " cannot be found");
    }
    if (!settings.is_initialized()) {
        return raw_named_result(OrvixSrv::HMI_PYX_E_RUNTIME_NOT_INITIALIZED, "Runtime ", name,
                                " is configured, but wasn't initialized, yet");
    }
    if (!settings.is_enabled()) {
        return raw_named_result(OrvixSrv::HMI_PYX_E_DISABLED, "Runtime ", name, " is configured, but disabled");
    }
    if (settings.use_vmc()) {
        return raw_named_result(OrvixSrv::HMI_PYX_E_USING_VMC, "Runtime ", name,
                                " is configured to use VMC file data. In this mode, no PYX commands can be executed.");
    }
    // A raw request reaches any variable by index group and offset, past the rules of the symbols.
    if (settings.use_whitelisting()) {
        return raw_named_result(
            OrvixSrv::HMI_PYX_E_SYMBOL_HIDDEN, "Runtime ", name,
            " is configured to use whitelisting. In this mode, no raw PYX commands can be executed.");
    }
    if (access == RawAccess::Write && settings.is_read_only()) {
        return raw_named_result(
            OrvixSrv::HMI_PYX_E_READONLY, "Runtime ", name,
            " is configured as read-only. In this mode, no raw PYX write commands can be executed.");
    }
    return std::nullopt;
}

// A request by index group and offset (and read length when `with_length`): the write value, the runtime it
// names and its checks, then the numbers, a missing one giving `missing_code`.
struct AddressedRequest {
    RawTarget target;
    uint32_t group = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
};

// Shared by read_method, read_write_method and write_method. The runtime is checked before the
// numbers, so a request to a disabled runtime reports that even if IndexGroup is absent as well.
// An absent Runtime gives HMI_PYX_E_MISSING_PARAMETER whatever `missing_code` is, since that code
// applies to the numbers.
std::optional<ExtensionResult> addressed_request(CommandTable& table, ConstValueRef write, RawAccess access,
                                                 bool with_length, uint32_t missing_code, AddressedRequest& out) {
    if (!write.isset()) return no_write_value();
    if (!write["Runtime"].isset()) return missing_parameter(OrvixSrv::HMI_PYX_E_MISSING_PARAMETER, "Runtime");
    if (std::optional<ExtensionResult> failure =
            check_raw_target(table, write["Runtime"].get_string(), access, out.target)) {
        return failure;
    }
    // The order matters twice: the first bad number is the one reported, and ReadLen has to stay
    // last because the loop stops there when no length is wanted.
    NumberMember const members[] = {{"IndexGroup", &out.group}, {"IndexOffset", &out.offset}, {"ReadLen", &out.length}};
    for (auto const& [member, number] : members) {
        // Tells the length entry by the address it points to. For write_method the loop reads
        // IndexGroup and IndexOffset and then ends, so a ReadLen the client sent is ignored and
        // out.length stays 0.
        if (number == &out.length && !with_length) break;
        if (std::optional<ExtensionResult> failure = number_member(write, member, missing_code, *number)) {
            return failure;
        }
    }
    return std::nullopt;
}

// Makes a connection for one request, from the address in the checked settings and the limits held
// by the state. The callers use it as a temporary that is gone when their statement ends. Call it
// after check_raw_target has succeeded and the port has been tested.
PyxConnection raw_connection(CommandTable& table, int32_t port, RawTarget const& target) {
    return PyxConnection(port, target.settings.address, table.state().request_limits(), false, nullptr);
}

Value binary_value(uint8_t const* data, std::size_t size) {
    Value value;
    // For zero bytes the pointer is null, so an empty vector's data pointer is not handed on. The
    // type is set explicitly afterwards, which makes the answer to a zero-length read a Binary
    // too.
    ValueRef(value).set(OrvixSrv::Binary{size, size > 0 ? data : nullptr});
    ValueRef(value).set_type(ValueType::Binary);
    return value;
}

Value state_value(uint16_t pyx_state, uint16_t device_state) {
    Value value;
    ValueRef(value).set_type(ValueType::Struct);
    ObjectView const members = ValueRef(value).get_object();
    members.insert("PyxState", Value(static_cast<int>(pyx_state)));
    members.insert("DeviceState", Value(static_cast<int>(device_state)));
    return value;
}

}  // namespace

// Takes the runtime's name as a plain String, where the addressed methods take a record. The port
// is tested before it is dereferenced, and the read value is set only from a successful reply.
ExtensionResult read_device_info_method(CommandTable& table, Command& command, OptionalPort port,
                                        SubscriptionCommandState*) {
    ConstValueRef const write = command.write_value();
    if (!write.isset()) return no_write_value();
    if (write.type() != ValueType::String) return wrong_write_value();
    std::string const name = write.get_string();
    RawTarget target;
    if (std::optional<ExtensionResult> failure = check_raw_target(table, name, RawAccess::Read, target)) {
        return *failure;
    }
    if (!port) return no_router_port();
    // The connection asks the device's system service.
    PyxDeviceInfo const info = raw_connection(table, *port, target).read_device_info();
    if (!pyx_failed(info.result)) {
        Value answer;
        ValueRef(answer).set_type(ValueType::Struct);
        ObjectView const members = ValueRef(answer).get_object();
        members.insert("DeviceName", Value(OrvixSrv::Encoding::utf8_or_cp1252(info.name)));
        Value version;
        ValueRef(version).set_type(ValueType::Struct);
        ObjectView const parts = ValueRef(version).get_object();
        parts.insert("VersionNumber", Value(static_cast<int>(info.version.version)));
        parts.insert("RevisionNumber", Value(static_cast<int>(info.version.revision)));
        parts.insert("BuildNumber", Value(static_cast<int>(info.version.build)));
        members.insert("PyxVersion", std::move(version));
        command.set_read_value(std::move(answer));
    }
    return raw_result(info.result, "PyxSyncReadDeviceInfoReqEx failed");
}

// Needs Read access, so a read-only runtime answers it too. The size of the read value is taken
// from the reply and not from ReadLen.
ExtensionResult read_method(CommandTable& table, Command& command, OptionalPort port, SubscriptionCommandState*) {
    AddressedRequest request;
    if (std::optional<ExtensionResult> failure = addressed_request(table, command.write_value(), RawAccess::Read, true,
                                                                   OrvixSrv::HMI_PYX_E_MISSING_PARAMETER, request)) {
        return *failure;
    }
    if (!port) return no_router_port();
    // The connection refuses a length above the response size limit, and above 16 MiB whatever the limit.
    PyxReply const reply =
        raw_connection(table, *port, request.target).read(request.group, request.offset, request.length);
    if (pyx_failed(reply.result)) return raw_result(reply.result, "PyxSyncReadReqEx2 failed");
    command.set_read_value(binary_value(reply.data.data(), reply.data.size()));
    return {};
}

// Accepts a runtime name, or a record with Runtime and an optional Port. Unlike the other methods
// it does not treat an absent router or a disabled port as an error: both are answered with the
// state pair 6 and 0.
ExtensionResult read_state_method(CommandTable& table, Command& command, OptionalPort port, SubscriptionCommandState*) {
    ConstValueRef const write = command.write_value();
    if (!write.isset()) return no_write_value();
    if (write.type() != ValueType::String && !is_record(write)) return wrong_write_value();
    std::string name;
    std::optional<uint16_t> state_port;
    if (write.type() == ValueType::String) {
        name = write.get_string();
    } else {
        ConstValueRef const runtime = write["Runtime"];
        if (!runtime.isset()) {
            return raw_result(OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, "Required parameter 'Runtime' is missing");
        }
        if (runtime.type() != ValueType::String) {
            return raw_result(OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, "'Runtime' parameter has the wrong type");
        }
        name = runtime.get_string();
        if (write["Port"].isset()) state_port = static_cast<uint16_t>(write["Port"].get_uint32());
    }
    RawTarget target;
    if (std::optional<ExtensionResult> failure = check_raw_target(table, name, RawAccess::Read, target)) {
        return *failure;
    }
    // Without a router there is nobody to ask: the runtime is stopped as far as anybody can tell.
    if (!port) {
        command.set_read_value(state_value(6, 0));
        return {};
    }
    QelAddr address = resolve_local_address(target.settings.address);
    // Replaces the port in the local copy of the address, after it was resolved; the runtime's
    // settings keep theirs. The checks were made on the named runtime, whatever port is asked.
    if (state_port) address.port = *state_port;
    uint16_t pyx_state = 0;
    uint16_t device_state = 0;
    uint32_t const code = normalize_pyx_result(PyxSyncReadStateReqEx(*port, &address, &pyx_state, &device_state), true);
    // Tested ahead of the general failures, so that a disabled port is answered with a state and
    // not with an error code.
    if (code == OrvixSrv::ERR_PORTDISABLED) {
        command.set_read_value(state_value(6, 0));
        return {};
    }
    if (pyx_failed(code)) return ExtensionResult(code, "PyxSyncReadStateReqEx failed.");
    command.set_read_value(state_value(pyx_state, device_state));
    return {};
}

// Asks for Write access although it also returns data, because the bytes sent may change the
// device.
ExtensionResult read_write_method(CommandTable& table, Command& command, OptionalPort port, SubscriptionCommandState*) {
    ConstValueRef const write = command.write_value();
    AddressedRequest request;
    if (std::optional<ExtensionResult> failure =
            addressed_request(table, write, RawAccess::Write, true, OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, request)) {
        return *failure;
    }
    uint32_t const length = request.length;
    std::vector<uint8_t> data;
    if (std::optional<ExtensionResult> failure =
            write_data_member(write, true, OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, data)) {
        return *failure;
    }
    // A limit of -1 becomes 18446744073709551615 as an unsigned number, so std::min then picks
    // kMaxResponseSize. A limit of 1000, if below that cap, refuses a length of 1001 and lets 1000
    // through. The request does not go through PyxConnection, so the test has to be made here.
    uint64_t const limit = static_cast<uint64_t>(table.state().request_limits().response_size_limit);
    if (length > std::min(limit, kMaxResponseSize)) {
        return raw_result(OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE,
                          "The PYX request is larger than the maximum response size");
    }
    if (!port) return no_router_port();
    QelAddr const address = resolve_local_address(request.target.settings.address);
    // Allocated after the size test, so the length a client asks for cannot reserve more than the
    // limit allows.
    std::vector<uint8_t> buffer(length, 0);
    uint32_t bytes = 0;
    uint32_t const code = normalize_pyx_result(PyxSyncReadWriteReqEx2(*port, &address, request.group, request.offset,
                                                                      length, length > 0 ? buffer.data() : nullptr,
                                                                      static_cast<uint32_t>(data.size()),
                                                                      data.empty() ? nullptr : data.data(), &bytes),
                                               true);
    if (pyx_failed(code)) return raw_result(code, "PyxSyncReadWriteReqEx2 failed");
    command.set_read_value(binary_value(buffer.data(), buffer.size()));
    return {};
}

// Checks the presence and types of the members before it looks up the runtime, the reverse of
// addressed_request: a record without DeviceState is reported as such even if its runtime does not
// exist. The range of DeviceState is tested last, after the port.
ExtensionResult write_control_method(CommandTable& table, Command& command, OptionalPort port,
                                     SubscriptionCommandState*) {
    ConstValueRef const write = command.write_value();
    if (!write.isset()) return no_write_value();
    ConstValueRef const runtime = write["Runtime"];
    if (!runtime.isset()) return missing_parameter(OrvixSrv::HMI_PYX_E_MISSING_PARAMETER, "Runtime");
    if (runtime.type() != ValueType::String) return invalid_parameter("Runtime");
    ConstValueRef const pyx_state = write["PyxState"];
    if (!pyx_state.isset()) return missing_parameter(OrvixSrv::HMI_PYX_E_MISSING_PARAMETER, "PyxState");
    if (pyx_state.type() != ValueType::Int) return invalid_parameter("PyxState");
    ConstValueRef const device_state = write["DeviceState"];
    if (!device_state.isset()) return missing_parameter(OrvixSrv::HMI_PYX_E_MISSING_PARAMETER, "DeviceState");
    if (!is_number(device_state)) return invalid_parameter("DeviceState");
    std::vector<uint8_t> data;
    if (std::optional<ExtensionResult> failure =
            write_data_member(write, true, OrvixSrv::HMI_PYX_E_MISSING_PARAMETER, data)) {
        return *failure;
    }
    std::string const name = runtime.get_string();
    RawTarget target;
    if (std::optional<ExtensionResult> failure = check_raw_target(table, name, RawAccess::Write, target)) {
        return *failure;
    }
    if (!port) return no_router_port();
    // The sign is looked at separately from the size: -1 is refused by the first test, 65536 by
    // the second, and 65535 is the largest value that passes. The cast to 16 bits in the call
    // below then loses nothing.
    bool const negative = device_state.type() == ValueType::Int && device_state.get_int32() < 0;
    if (negative || device_state.get_uint32() > 0xFFFF) {
        return raw_named_result(OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, "Value for parameter ", "DeviceState",
                                " exceeds UINT16 range");
    }
    QelAddr const address = resolve_local_address(target.settings.address);
    // Only the low 16 bits of the state are sent.
    uint16_t const state = static_cast<uint16_t>(pyx_state.get_int32());
    uint32_t const code = normalize_pyx_result(
        PyxSyncWriteControlReqEx(*port, &address, state, static_cast<uint16_t>(device_state.get_uint32()),
                                 static_cast<uint32_t>(data.size()), data.empty() ? nullptr : data.data()),
        true);
    return raw_result(code, "PyxSyncWriteControlReqEx failed");
}

// Both the record and WriteData are checked before the port, so a malformed request is refused the
// same way with or without a router.
ExtensionResult write_method(CommandTable& table, Command& command, OptionalPort port, SubscriptionCommandState*) {
    ConstValueRef const write = command.write_value();
    AddressedRequest request;
    if (std::optional<ExtensionResult> failure =
            addressed_request(table, write, RawAccess::Write, false, OrvixSrv::HMI_PYX_E_MISSING_PARAMETER, request)) {
        return *failure;
    }
    std::vector<uint8_t> data;
    if (std::optional<ExtensionResult> failure =
            write_data_member(write, false, OrvixSrv::HMI_PYX_E_MISSING_PARAMETER, data)) {
        return *failure;
    }
    if (!port) return no_router_port();
    uint32_t const code = raw_connection(table, *port, request.target).write(request.group, request.offset, data);
    return raw_result(code, "PyxSyncWriteReqEx failed");
}

}  // namespace OrvixPyx
