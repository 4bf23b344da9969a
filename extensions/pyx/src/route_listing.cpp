/*
 * Fetches a router's route table in two reads, first the number of routes and then that many
 * fixed-size records, and turns each complete record into one label/name/value entry. The size of
 * the second read is computed from the answer to the first, so their order is fixed. The output
 * becomes an empty Vector before anything is sent, so a failed read leaves an empty list next to
 * the error, and a zero count leaves one with success.
 */
#include "route_listing.h"

#include "Helper/encoding.h"
#include "OrvixSrv/Views.h"
#include "device_states.h"
#include "pyx_connection.h"

namespace OrvixPyx {

namespace {

// The router's route table: index group and offsets.
constexpr uint32_t kRemotesGroup = 3;
constexpr uint32_t kAllRemotesOffset = 1;
constexpr uint32_t kRemoteCountOffset = 2;
constexpr uint16_t kRouterPort = 1;
constexpr std::size_t kRouteNameAt = 16;
constexpr std::size_t kRouteNameSize = 32;
constexpr std::size_t kRouteNetIdAt = 52;

}  // namespace

OrvixSrv::ExtensionResult list_routes(int32_t port, NetId const& router, OrvixSrv::ValueRef out) {
    using OrvixSrv::ExtensionResultBuilder;
    out.set(OrvixSrv::Value());
    OrvixSrv::VectorView const routes = out.ensure_vector();
    PyxConnection connection(port, make_qel_addr(router, kRouterPort), RequestLimits{}, false, nullptr);

    PyxReply const count = connection.read(kRemotesGroup, kRemoteCountOffset, 4);
    if (pyx_failed(count.result)) {
        return (ExtensionResultBuilder(count.result)
                << "Unable to get the number of routes from the PYX router. PyxSyncReadReqEx2 failed for "
                   "index-group ROUTERPYXGRP_REMOTES and index-offset ROUTERPYXOFFS_REMOTES_CNT.")
            .to_result();
    }
    // An answer too short to hold the 32-bit count is taken as no routes, not as an error.
    if (count.data.size() < 4) return {};
    // Counted in 64 bits and held below what one request may ask for: the count comes from the router.
    uint64_t routes_count = read_u32(count.data.data());
    if (routes_count == 0) return {};
    // The limit also keeps the byte length below within 32 bits; 3 routes ask for 3 * 58 = 174
    // bytes.
    routes_count = std::min<uint64_t>(routes_count, kMaxResponseSize / kRouteRecordSize);

    PyxReply const table =
        connection.read(kRemotesGroup, kAllRemotesOffset, static_cast<uint32_t>(routes_count * kRouteRecordSize));
    if (pyx_failed(table.result)) {
        return (ExtensionResultBuilder(table.result)
                << "Unable to get " << routes_count
                << " routes from the PYX router. PyxSyncReadReqEx2 failed for index-group ROUTERPYXGRP_REMOTES and "
                   "index-offset ROUTERPYXOFFS_REMOTES_ALL.")
            .to_result();
    }
    // Both the count and the bytes received bound the loop: 120 bytes for 3 announced routes yield
    // two records, since the third would end at 174.
    for (uint64_t i = 0; i < routes_count && (i + 1) * kRouteRecordSize <= table.data.size(); ++i) {
        uint8_t const* const record = table.data.data() + i * kRouteRecordSize;
        // A name that fills all 32 bytes has no terminator, so the field size ends the scan too.
        std::size_t length = 0;
        while (length < kRouteNameSize && record[kRouteNameAt + length] != 0) ++length;
        // Names are 8-bit text; one that is not UTF-8 is read as Windows-1252, so the answer stays valid JSON.
        std::string const name = OrvixSrv::Encoding::utf8_or_cp1252(
            std::string_view(reinterpret_cast<char const*>(record + kRouteNameAt), length));
        NetId net_id;
        // The six bytes at 52 to 57 are the last of the 58-byte record.
        std::copy(record + kRouteNetIdAt, record + kRouteNetIdAt + 6, net_id.begin());
        std::string const net_id_text = qel_addr_text(net_id);
        OrvixSrv::Value entry;
        OrvixSrv::ObjectView const fields = OrvixSrv::ValueRef(entry).ensure_object();
        fields.insert_or_update("label", OrvixSrv::Value(std::string_view(name + " (" + net_id_text + ")")));
        fields.insert_or_update("name", OrvixSrv::Value(std::string_view(name)));
        fields.insert_or_update("value", OrvixSrv::Value(std::string_view(net_id_text)));
        routes << std::move(entry);
    }
    return {};
}

}  // namespace OrvixPyx
