/*
 * Checks how list_routes turns a router's answers into a JSON array of label, name and net id, and
 * what it reports when a read fails. A listing takes two reads: first the number of routes, then a
 * table of fixed-size records. The first two tests run against the simulated plant; the third
 * attaches a scripted router that can hand out a cut-off table or a huge count. In each test the
 * router is in place before the port is opened.
 */
#include <gtest/gtest.h>

#include "Helper/json_text.h"
#include "ZtPyxRouterLink.h"
#include "pyx_wire/frames.h"
#include "route_listing.h"
#include "simulated_plant.h"

namespace OrvixPyx {
namespace {

using Testing::OpenPort;
using Testing::SimulatedPlant;

// Runs one listing and returns its routes as JSON text, leaving the outcome in result. The value
// starts as a string, so a listing that failed without setting an empty array would be noticed.
std::string listed(int32_t port, NetId const& router, OrvixSrv::ExtensionResult& result) {
    OrvixSrv::Value routes("not yet a list");
    result = list_routes(port, router, routes);
    return OrvixSrv::Json::to_string(routes);
}

TEST(RouteListing, the_local_router_lists_its_routes_by_label_name_and_net_id) {
    SimulatedPlant plant;
    OpenPort port;
    OrvixSrv::ExtensionResult result;
    std::string const expected = R"x([{"label":"PLC-A (5.23.100.7.1.1)","name":"PLC-A","value":"5.23.100.7.1.1"},)x"
                                 R"x({"label":"PLC-B (5.23.100.8.1.1)","name":"PLC-B","value":"5.23.100.8.1.1"}])x";
    EXPECT_EQ(listed(port.get(), {127, 0, 0, 1, 1, 1}, result), expected);
    EXPECT_EQ(result, OrvixSrv::ExtensionResult());
    // A net id without its first four numbers asks the local router.
    plant.simulator().clear_calls();
    EXPECT_EQ(listed(port.get(), {0, 0, 0, 0, 1, 1}, result), expected);
    // The request carries the router's own net id, not the incomplete 0.0.0.0.1.1 that was passed
    // in.
    EXPECT_EQ(PyxSim::net_id_text(plant.simulator().calls().back().net_id), "192.168.0.10.1.1");
    // A device router knows no routes: an empty list and success.
    EXPECT_EQ(listed(port.get(), {5, 23, 100, 7, 1, 1}, result), "[]");
    EXPECT_EQ(result.code, 0u);
}

TEST(RouteListing, failed_reads_name_what_failed) {
    SimulatedPlant plant;
    OpenPort port;
    OrvixSrv::ExtensionResult result;
    // Offset 2 is the read of the route count. The fault is armed for one call, so this listing
    // uses it up and the next one gets past the count.
    plant.control(R"({"op":"fault","kind":"result","code":"0x745","group":3,"offset":2,"count":1})");
    EXPECT_EQ(listed(port.get(), {127, 0, 0, 1, 1, 1}, result), "[]");
    EXPECT_EQ(result, OrvixSrv::ExtensionResult(0x745, "Unable to get the number of routes from the PYX router. "
                                                       "PyxSyncReadReqEx2 failed for index-group "
                                                       "ROUTERPYXGRP_REMOTES and index-offset "
                                                       "ROUTERPYXOFFS_REMOTES_CNT."));
    // Offset 1 is the table. The count read before it succeeds, which is where the 2 in the
    // message comes from.
    plant.control(R"({"op":"fault","kind":"result","code":7,"group":3,"offset":1,"count":1})");
    EXPECT_EQ(listed(port.get(), {127, 0, 0, 1, 1, 1}, result), "[]");
    EXPECT_EQ(result, OrvixSrv::ExtensionResult(7, "Unable to get 2 routes from the PYX router. PyxSyncReadReqEx2 "
                                                   "failed for index-group ROUTERPYXGRP_REMOTES and index-offset "
                                                   "ROUTERPYXOFFS_REMOTES_ALL."));
}

// A router that announces `count` routes and answers the table with `table`, whatever was asked.
class ScriptedRouter final : public ZtPyx::IRouterLink {
public:
    ScriptedRouter(uint32_t count, std::vector<uint8_t> table) : count_(count), table_(std::move(table)) {}
    std::unique_ptr<ZtPyx::IRouterConnection> connect() override { return std::make_unique<Connection>(*this); }
    uint32_t last_read_length = 0;

private:
    // Holds only a reference to its router, so the router has to outlive the connections it hands
    // out.
    class Connection final : public ZtPyx::IRouterConnection {
    public:
        explicit Connection(ScriptedRouter& router) : router_(router) {}
        bool exchange(std::vector<uint8_t> const& frame, std::vector<uint8_t>& reply, uint32_t&) override {
            ZtPyx::Wire::Request request;
            if (!ZtPyx::Wire::decode(frame, request)) return false;
            ZtPyx::Wire::Reply answer;
            answer.command = request.command;
            answer.invoke_id = request.invoke_id;
            // Only the offset is looked at, not the index group. The count goes out lowest byte
            // first: 3 becomes 03 00 00 00.
            if (request.command == ZtPyx::Wire::Command::Read && request.index_offset == 2) {
                answer.data = {static_cast<uint8_t>(router_.count_), static_cast<uint8_t>(router_.count_ >> 8),
                               static_cast<uint8_t>(router_.count_ >> 16), static_cast<uint8_t>(router_.count_ >> 24)};
            } else if (request.command == ZtPyx::Wire::Command::Read) {
                router_.last_read_length = request.read_length;
                answer.data = router_.table_;
            }
            reply = ZtPyx::Wire::encode(answer);
            return true;
        }

    private:
        ScriptedRouter& router_;
    };

    uint32_t count_;
    std::vector<uint8_t> table_;
};

std::vector<uint8_t> route_record(std::string const& name, NetId const& net_id) {
    // The zero filling ends a shorter name. The name starts at offset 16 and the six net id bytes
    // at 52; nothing is clipped here, so a caller must pass a name that fits its 32-byte field.
    std::vector<uint8_t> record(kRouteRecordSize, 0);
    std::copy(name.begin(), name.end(), record.begin() + 16);
    std::copy(net_id.begin(), net_id.end(), record.begin() + 52);
    return record;
}

TEST(RouteListing, short_tables_give_their_whole_records_and_counts_stay_bounded) {
    std::string const full_name(32, 'R');
    std::vector<uint8_t> table = route_record(full_name, {10, 0, 0, 5, 1, 1});
    std::vector<uint8_t> const second = route_record("Halle \xDC", {10, 0, 0, 6, 1, 1});
    table.insert(table.end(), second.begin(), second.end());
    // Half of a third record.
    table.insert(table.end(), 29, 0x41);
    // Announces three routes but holds two and a half records; the two whole ones must be listed,
    // with success.
    ScriptedRouter router(3, table);
    ZtPyxAttachRouter(&router);
    {
        OpenPort port;
        OrvixSrv::ExtensionResult result;
        // A name that fills its field without a zero byte is taken whole; one in Windows-1252 is made UTF-8.
        EXPECT_EQ(listed(port.get(), {10, 0, 0, 1, 1, 1}, result),
                  R"x([{"label":")x" + full_name + R"x( (10.0.0.5.1.1)","name":")x" + full_name +
                      R"x(","value":"10.0.0.5.1.1"},{"label":"Halle Ü (10.0.0.6.1.1)","name":"Halle Ü",)x"
                      R"x("value":"10.0.0.6.1.1"}])x");
        EXPECT_EQ(result.code, 0u);
    }
    ScriptedRouter huge(0xFFFFFFFFu, {});
    ZtPyxAttachRouter(&huge);
    {
        OpenPort port;
        OrvixSrv::ExtensionResult result;
        EXPECT_EQ(listed(port.get(), {10, 0, 0, 1, 1, 1}, result), "[]");
        // The count is held below the largest answer instead of wrapping in 32 bits.
        EXPECT_EQ(huge.last_read_length, (16u * 1024u * 1024u) / kRouteRecordSize * kRouteRecordSize);
    }
    // Detaches the scripted router before the local objects end, since the attached raw pointer
    // would otherwise dangle in later tests.
    ZtPyxAttachRouter(nullptr);
}

}  // namespace
}  // namespace OrvixPyx
