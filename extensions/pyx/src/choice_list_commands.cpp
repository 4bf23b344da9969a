// The three choice lists of the configuration pages: the device-protocol targets a runtime can be configured
// with (ListRoutes), the runtime ports of a target device (RuntimePorts) and the type names offered for user
// symbols (ListCommonTypes). Each answers a vector of {label, name, value} entries.

#include <algorithm>
#include <string>

#include "Helper/encoding.h"
#include "OrvixSrv/Views.h"
#include "command_table.h"
#include "common_types.h"
#include "device_addresses.h"
#include "device_states.h"
#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"
#include "route_listing.h"

namespace OrvixPyx {

using OrvixSrv::ConstValueRef;
using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace ChoiceLists {

// Serves two purposes in list_routes_method: it is the value of the first entry offered and the
// net id handed to list_routes.
NetId const kLoopbackNetId = {127, 0, 0, 1, 1, 1};
constexpr uint16_t kRouterPort = 1;
// The router's system status and its port table.
constexpr uint32_t kSystemDataGroup = 1;
constexpr uint32_t kStatusInfoOffset = 1;
constexpr uint32_t kStatusInfoSize = 32;
// Byte offset of the 32-bit port count within the status answer. It takes bytes 8 to 11, so the
// length check against kStatusInfoSize has to come before it is read.
constexpr std::size_t kPortCountAt = 8;
constexpr uint32_t kPortDataGroup = 2;
constexpr uint32_t kAllPortsOffset = 1;
// Size of one port record. The name field ends exactly with the record (16 + 32 = 48), so a change
// to one of these offsets or sizes must keep the name inside it.
constexpr uint64_t kPortEntrySize = 48;
constexpr std::size_t kPortNumberAt = 4;
constexpr std::size_t kPortNameAt = 16;
constexpr std::size_t kPortNameSize = 32;
constexpr int kDefaultPorts[] = {851, 801};

// Builds one entry of a choice list. A null name leaves the "name" member out altogether instead
// of storing an empty one; the default ports and the common type names use that.
Value choice(std::string const& label, std::string const* name, Value value) {
    Value entry;
    OrvixSrv::ObjectView const fields = ValueRef(entry).ensure_object();
    fields.insert_or_update("label", Value(std::string_view(label)));
    if (name != nullptr) fields.insert_or_update("name", Value(std::string_view(*name)));
    fields.insert_or_update("value", std::move(value));
    return entry;
}

ExtensionResult no_router_port() {
    return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_STATE) << kNoRouterPortText).to_result();
}

// A router read that failed, or answered another length than asked: a length mismatch with the code 0 is no
// success (it would read as one with nothing in it).
ExtensionResult router_read_failure(uint32_t code, char const* group, char const* offset, std::size_t bytes) {
    ExtensionResultBuilder builder(code != 0 ? code : static_cast<uint32_t>(OrvixSrv::HMI_PYX_E_UNEXPECTED));
    builder << "PyxSyncReadReqEx2 failed for index group " << group << " at index offset " << offset << " (returned "
            << static_cast<uint64_t>(bytes) << " bytes)";
    return builder.to_result();
}

}  // namespace ChoiceLists

ExtensionResult list_routes_method(CommandTable&, OrvixSrv::Command& command, OptionalPort port,
                                   SubscriptionCommandState*) {
    // Without a port the whole list is refused, even the loopback entry that needs no router.
    if (!port) return ChoiceLists::no_router_port();
    QelAddr local{};
    // Left all zero when the router does not answer.
    PyxGetLocalAddressEx(*port, &local);
    // The answer is built aside and moved into the command only at the end, so a failing
    // list_routes leaves the command's read value as it was.
    Value answer;
    OrvixSrv::VectorView const entries = ValueRef(answer).ensure_vector();
    std::string const loopback = qel_addr_text(ChoiceLists::kLoopbackNetId);
    std::string const local_text = qel_addr_text(net_id_of(local));
    std::string const local_name = "local";
    std::string const remote_name = "local_remote";
    entries << ChoiceLists::choice(local_name + " (" + loopback + ")", &local_name, Value(std::string_view(loopback)));
    entries << ChoiceLists::choice(remote_name + " (" + local_text + ")", &remote_name,
                                   Value(std::string_view(local_text)));
    Value routes;
    // The routes go into a value of their own and are appended afterwards, which keeps the two
    // local entries first.
    ExtensionResult const result = list_routes(*port, ChoiceLists::kLoopbackNetId, routes);
    if (result.failed()) return result;
    for (auto const& route : ConstValueRef(routes).get_vector()) entries << route;
    command.set_read_value(std::move(answer));
    return result;
}

ExtensionResult runtime_ports_method(CommandTable& table, OrvixSrv::Command& command, OptionalPort port,
                                     SubscriptionCommandState*) {
    using namespace ChoiceLists;
    Value answer;
    OrvixSrv::VectorView const entries = ValueRef(answer).ensure_vector();
    ConstValueRef const request = static_cast<OrvixSrv::Command const&>(command).write_value();
    bool const is_object = request.type() == ValueType::Map || request.type() == ValueType::Struct;
    // A port is needed only on this path. A request that is no object, or whose NETID is missing
    // or not set, skips the device and ends with the default ports.
    if (is_object && request.contains("NETID") && request["NETID"].isset()) {
        if (!port) return no_router_port();
        QelAddr address = make_qel_addr(parse_qel_net_id(request["NETID"].get_string()), kRouterPort);
        address = resolve_local_address(address);
        PyxConnection connection(*port, address, table.state().request_limits(), false, nullptr);
        PyxReply const status = connection.read(kSystemDataGroup, kStatusInfoOffset, kStatusInfoSize);
        // The length must match exactly, since the port count is then read at a fixed offset.
        if (status.result != 0 || status.data.size() != kStatusInfoSize) {
            return router_read_failure(status.result, "ROUTERPYXGRP_SYSDATA", "ROUTERPYXOFFS_SYSDATA_STATUSINFO",
                                       status.data.size());
        }
        // The count comes from the device: multiplied in 64 bits and held below what one request may ask for.
        uint64_t const count =
            std::min<uint64_t>(read_u32(status.data.data() + kPortCountAt), kMaxResponseSize / kPortEntrySize);
        // A count of 3 asks for 144 bytes. Any other answer length is reported as a failure below,
        // so the loop can index count records without checking each one; a count of 0 expects an
        // empty answer.
        uint64_t const length = count * kPortEntrySize;
        PyxReply const ports = connection.read(kPortDataGroup, kAllPortsOffset, static_cast<uint32_t>(length));
        if (ports.result != 0 || ports.data.size() != length) {
            return router_read_failure(ports.result, "ROUTERPYXGRP_PORTDATA", "ROUTERPYXOFFS_PORTDATA_ALLPORTS",
                                       ports.data.size());
        }
        ConstValueRef const all_member = request["all"];
        // Only a Bool that is true lifts the filter; a value of another type, such as the number
        // 1, leaves it on.
        bool const all = all_member.type() == ValueType::Bool && all_member.get_bool();
        for (uint64_t i = 0; i < count; ++i) {
            uint8_t const* const record = ports.data.data() + i * kPortEntrySize;
            // The port number is stored low byte first: the bytes 0x53 0x03 give 0x0353, which is
            // 851.
            uint16_t const number = static_cast<uint16_t>(record[kPortNumberAt] | (record[kPortNumberAt + 1] << 8));
            // Unless all ports were asked for, those the extension state does not count as visible
            // are left out.
            if (!all && !table.state().is_visible_port(number)) continue;
            // The name ends at its first zero byte or, when it fills the field, after 32 bytes;
            // the bound keeps the scan from running into the next record.
            std::size_t length_of_name = 0;
            while (length_of_name < kPortNameSize && record[kPortNameAt + length_of_name] != 0) ++length_of_name;
            // The device's bytes are converted before use, so the label and the name hold the same
            // text.
            std::string const name = OrvixSrv::Encoding::utf8_or_cp1252(
                std::string_view(reinterpret_cast<char const*>(record + kPortNameAt), length_of_name));
            // The value is the bare number and the label shows both: a port 851 named "Main" is
            // labelled "Main (851)".
            entries << choice(name + " (" + std::to_string(number) + ")", &name, Value(static_cast<int>(number)));
        }
    }
    // Reached without a NETID, but also when the device answered and no port passed the filter, so
    // the list offered is not empty. Failed reads have returned before this and do not fall back
    // to the defaults.
    if (answer.empty()) {
        for (int const number : kDefaultPorts) entries << choice(std::to_string(number), nullptr, Value(number));
    }
    command.set_read_value(std::move(answer));
    return {};
}

// Needs no port, so it answers even when none could be opened. Label and value of an entry are the
// same type name.
ExtensionResult list_common_types_method(CommandTable&, OrvixSrv::Command& command, OptionalPort,
                                         SubscriptionCommandState*) {
    Value answer;
    OrvixSrv::VectorView const entries = ValueRef(answer).ensure_vector();
    for (std::string const& name : common_type_names()) {
        entries << ChoiceLists::choice(name, nullptr, Value(std::string_view(name)));
    }
    command.set_read_value(std::move(answer));
    return {};
}

}  // namespace OrvixPyx
