/*
 * Checks what a connection to a runtime answers and what it sends, against a simulated plant that
 * takes faults as JSON commands and logs the calls reaching it. A sum request packs several
 * entries into one read-write call, so the number of those calls shows whether a request was
 * split, repeated or replaced by plain ones. What a runtime turns out not to support is noted in a
 * RuntimeConfig, which later requests and other connections to the same runtime consult. The
 * fixture's connect clears the log first, so counts start from there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_states.h"
#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"
#include "simulated_plant.h"

namespace OrvixPyx {
namespace {

using Testing::kRuntime851;
using Testing::OpenPort;
using Testing::SimulatedPlant;
using ZtPyx::Wire::Command;

// Adds exactly four bytes whatever the value, so word n of a request lies at offset 4 * n. The
// group of the second three-word entry, word 3, is thus at 12.
void put(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t bytes[4];
    write_u32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

// Sum-request entries of three words (read, write) or four (read-write), then the write data.
std::vector<uint8_t> entries(std::vector<std::vector<uint32_t>> const& rows, std::string const& data = {}) {
    // The write data follows the last entry and has no separators. The lengths in the entries
    // divide it, so it must be given in entry order.
    std::vector<uint8_t> out;
    for (std::vector<uint32_t> const& row : rows) {
        for (uint32_t word : row) put(out, word);
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Takes a byte offset, not a word index, and does not check it: four bytes must lie behind it.
uint32_t word_at(std::vector<uint8_t> const& data, std::size_t at) { return read_u32(data.data() + at); }

// One sum request as the plant logged it.
struct SumCall {
    uint32_t group;
    uint32_t entries;
};

class PyxConnectionTest : public testing::Test {
protected:
    // Clearing the log here lets a test count calls from this connection on, so sum_calls and
    // calls_of must be read before the next connect. A null runtime gives the connection no shared
    // record of what the device supports.
    PyxConnection connect(RequestLimits limits = {}, RuntimeConfigPtr runtime = nullptr, bool strict = false) {
        plant_.simulator().clear_calls();
        return PyxConnection(port_.get(), kRuntime851, limits, strict, std::move(runtime));
    }

    // The read-write calls of the log (the sum requests) as group and entry count.
    std::vector<SumCall> sum_calls() {
        std::vector<SumCall> calls;
        for (PyxSim::LoggedCall const& call : plant_.simulator().calls()) {
            // A sum request carries its number of entries where other calls carry the index
            // offset.
            if (call.command == Command::ReadWrite) calls.push_back({call.group, call.offset});
        }
        return calls;
    }
    std::size_t calls_of(Command command) {
        std::size_t count = 0;
        // The comparison adds 1 for a matching call and 0 for another.
        for (PyxSim::LoggedCall const& call : plant_.simulator().calls()) count += call.command == command;
        return count;
    }
    uint32_t handle_of(PyxConnection& connection, std::string const& name) {
        // A failed lookup is reported but does not stop the test, which goes on with whatever
        // handle the reply holds.
        PyxHandleReply const reply = connection.get_handle(name);
        EXPECT_EQ(reply.result, 0u) << name;
        return reply.handle;
    }

    // Declared before port_, so the plant is there when the port opens and still there when it
    // closes.
    SimulatedPlant plant_;
    OpenPort port_;
};

TEST_F(PyxConnectionTest, plain_requests_answer_what_the_runtime_holds) {
    ASSERT_NE(port_.get(), 0);
    PyxConnection connection = connect();
    EXPECT_EQ(connection.read_state().pyx_state, 5);
    // Group 0x4020 starts out with each byte equal to its offset, at least over the ranges read in
    // these tests. Expected data can therefore be read off the offsets.
    PyxReply const memory = connection.read(0x4020, 0, 16);
    EXPECT_EQ(memory.result, 0u);
    EXPECT_EQ(memory.data, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    uint8_t const written[2] = {0xAA, 0xBB};
    EXPECT_EQ(connection.write(0x4020, 14, written), 0u);
    EXPECT_EQ(connection.read(0x4020, 14, 2).data, (std::vector<uint8_t>{0xAA, 0xBB}));
    EXPECT_EQ(connection.read(0x4021, 0, 2).result, OrvixSrv::PYXERR_DEVICE_INVALIDGRP);

    uint32_t const handle = handle_of(connection, "MAIN.nCounter");
    // The counter is 7 in two bytes, low byte first.
    EXPECT_EQ(connection.read(kValueByHandleGroup, handle, 2).data, (std::vector<uint8_t>{7, 0}));
    PyxReply const temperature = connection.read_value_by_name("MAIN.fTemp", 8);
    double value = 0;
    // Copied byte by byte, since the buffer has neither the type nor the assured alignment of a
    // double.
    std::memcpy(&value, temperature.data.data(), 8);
    EXPECT_EQ(value, 21.5);
    EXPECT_EQ(connection.get_handle("MAIN.nothing").result, OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND);
    // Only the handle asked for above is alive. The read by name left none behind, and neither did
    // the lookup that failed.
    EXPECT_EQ(plant_.simulator().live_handles(), 1u);
    EXPECT_EQ(connection.release_handles({handle}), 0u);
    EXPECT_EQ(plant_.simulator().live_handles(), 0u);

    // The system service of the runtime's device.
    PyxDeviceInfo const info = connection.read_device_info();
    EXPECT_EQ(info.name, "PLC-A");
    EXPECT_EQ(version_text(info.version), "3.1.4024");
    SystemVersionReply const system = connection.read_system_version();
    // The build number is in bytes 4 and 5, low byte first: 184 + 15 * 256 = 4024. The shift binds
    // tighter than the or, so no brackets are needed.
    EXPECT_EQ(system.bytes[4] | system.bytes[5] << 8, 4024);
    PyxConnection stopped(port_.get(), Testing::kRuntime801, {}, false, nullptr);
    EXPECT_EQ(stopped.read_state().pyx_state, 6);
}

TEST_F(PyxConnectionTest, requests_above_the_response_limit_are_not_sent) {
    struct Case {
        int64_t limit;
        uint32_t length;
        bool sent;
    };
    // The limit is inclusive: 16 bytes pass a limit of 16 and 17 do not. A limit of -1 sets none
    // of its own, which leaves the fixed ceiling of 16777216 bytes.
    Case const cases[] = {
        {16, 16, true},
        {16, 17, false},
        {-1, 17, true},
        // Whatever the limit says, no request asks for more than 16 MiB.
        {-1, 16 * 1024 * 1024, true},
        {-1, 16 * 1024 * 1024 + 1, false},
        {0x7FFFFFFF, 0xFFFFFFFF, false},
    };
    for (Case const& c : cases) {
        RequestLimits limits;
        limits.response_size_limit = c.limit;
        PyxConnection connection = connect(limits);
        PyxReply const reply = connection.read(0x4020, 0, c.length);
        // The refusal has to come before sending, so the log is checked and not just the result.
        EXPECT_EQ(calls_of(Command::Read), c.sent ? 1u : 0u) << c.limit << " " << c.length;
        if (!c.sent) {
            EXPECT_EQ(reply.result, OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE);
            EXPECT_TRUE(reply.data.empty());
        }
        // A new connect clears the log, so the read-write counted below is the one this read by
        // name sends.
        connect(limits).read_value_by_name("MAIN.nCounter", c.length);
        EXPECT_EQ(calls_of(Command::ReadWrite), c.sent ? 1u : 0u) << c.limit << " " << c.length;
    }
    RequestLimits three;
    // A handle is four bytes long, so a limit of 3 refuses even the lookup and a limit of 4 lets
    // it through.
    three.response_size_limit = 3;
    EXPECT_EQ(connect(three).get_handle("MAIN.nCounter").result, OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE);
    EXPECT_EQ(calls_of(Command::ReadWrite), 0u);
    three.response_size_limit = 4;
    EXPECT_NE(connect(three).get_handle("MAIN.nCounter").handle, 0u);
}

TEST_F(PyxConnectionTest, a_sum_read_over_the_sub_request_limit_is_halved_and_answered_in_entry_order) {
    RequestLimits limits;
    // Five entries are halved into 2 and 3, and the 3 again into 1 and 2. That gives three calls
    // of 2, 1 and 2 entries.
    limits.sum_request_limit = 2;
    PyxConnection connection = connect(limits);
    std::vector<uint8_t> const request =
        entries({{0x4020, 0, 2}, {0x4020, 2, 2}, {0x4021, 0, 2}, {0x4020, 6, 2}, {0x4020, 8, 2}});
    // Each entry is answered with a result word of 4 bytes and its 2 data bytes, 30 in all.
    PyxReply const reply = connection.sum_read(5, request, 5 * 6);
    EXPECT_EQ(reply.result, 0u);
    std::vector<SumCall> const calls = sum_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].entries, 2u);
    EXPECT_EQ(calls[1].entries, 1u);
    EXPECT_EQ(calls[2].entries, 2u);
    ASSERT_EQ(reply.data.size(), 30u);
    uint32_t const results[5] = {0, 0, OrvixSrv::PYXERR_DEVICE_INVALIDGRP, 0, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(word_at(reply.data, 4 * i), results[i]) << i;
    // The data follows the five result words. The refused third entry keeps its two bytes as
    // zeros, so the later entries stay at the offsets their position gives.
    EXPECT_EQ(std::vector<uint8_t>(reply.data.begin() + 20, reply.data.end()),
              (std::vector<uint8_t>{0, 1, 2, 3, 0, 0, 6, 7, 8, 9}));
}

TEST_F(PyxConnectionTest, too_many_new_handles_split_a_sum_read_write) {
    std::string const names[4] = {"MAIN.nCounter", "MAIN.fTemp", "MAIN.sName", "GVL.bReady"};
    std::vector<std::vector<uint32_t>> rows;
    std::string data;
    // Entries 0, 3, 6 and 9 ask for handles and the other six for values. The halves 0 to 4 and 5
    // to 9 therefore hold two handles each.
    for (int i = 0; i < 10; ++i) {
        std::string const& name = names[i % 4];
        // Four handles by name, six values by name.
        bool const handle = i % 3 == 0;
        rows.push_back(
            {handle ? kHandleByNameGroup : kValueByNameGroup, 0, handle ? 4u : 1u, static_cast<uint32_t>(name.size())});
        data += name;
    }
    std::vector<uint8_t> const request = entries(rows, data);
    // Five handles would pass three: the request goes out in two halves of two handles each.
    for (auto const& [limit, expected_calls] : {std::pair{3, 2u}, std::pair{4, 1u}}) {
        RequestLimits limits;
        limits.new_handles_limit = limit;
        PyxConnection connection = connect(limits);
        // The room needed is a result and a length word for each entry, 4 bytes for each handle
        // and 1 for each value: 80 + 16 + 6 = 102.
        PyxReply const reply = connection.sum_read_write(10, request, 10 * 8 + 4 * 4 + 6 * 1);
        EXPECT_EQ(reply.result, 0u);
        EXPECT_EQ(sum_calls().size(), expected_calls) << limit;
        ASSERT_GE(reply.data.size(), 80u);
        uint32_t returned = 0;
        for (int i = 0; i < 10; ++i) {
            // A one-byte read by name of a larger value is refused by the device in its own pair.
            uint32_t const result = word_at(reply.data, 8 * i);
            // The or binds tighter than the conditional. Among the values only entry 7,
            // GVL.bReady, fits the one byte asked for.
            EXPECT_EQ(result, i % 3 == 0 || names[i % 4] == "GVL.bReady" ? 0u : OrvixSrv::PYXERR_DEVICE_INVALIDSIZE)
                << i;
            returned += word_at(reply.data, 8 * i + 4);
        }
        // The data is packed to the lengths returned, not to those asked for, so a reader must add
        // up the length words to find an entry's bytes.
        EXPECT_EQ(reply.data.size(), 80u + returned);
    }
}

TEST_F(PyxConnectionTest, a_runtime_without_sum_requests_gets_plain_ones_from_every_connection) {
    plant_.control(R"({"op":"fault","kind":"sum_unsupported","port":851})");
    auto runtime = std::make_shared<RuntimeConfig>();
    PyxConnection first = connect({}, runtime);
    // One sum request is tried and refused, then the three entries go out as plain reads. The
    // caller sees the usual layout, 12 bytes of results and then 3 of data, and cannot tell the
    // difference.
    PyxReply const reply = first.sum_read(3, entries({{0x4020, 0, 1}, {0x4020, 1, 1}, {0x4020, 2, 1}}), 15);
    EXPECT_EQ(reply.result, 0u);
    EXPECT_EQ(reply.data, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}));
    EXPECT_EQ(sum_calls().size(), 1u);
    EXPECT_EQ(calls_of(Command::Read), 3u);
    EXPECT_FALSE(runtime->sum_requests_supported.load());

    // Another connection to the runtime sends entry by entry at once.
    PyxConnection second = connect({}, runtime);
    uint8_t const values[2] = {0x55, 0x66};
    std::vector<uint8_t> write = entries({{0x4020, 3, 1}, {0x4020, 4, 1}});
    write.insert(write.end(), values, values + 2);
    // Two writes give two result words of four bytes, all zero.
    EXPECT_EQ(second.sum_write(2, write).data, (std::vector<uint8_t>(8, 0)));
    EXPECT_EQ(sum_calls().size(), 0u);
    EXPECT_EQ(calls_of(Command::Write), 2u);
    // Reads across both entries, which shows that each byte of the write data went to its own
    // offset.
    EXPECT_EQ(second.read(0x4020, 3, 2).data, (std::vector<uint8_t>{0x55, 0x66}));
}

TEST_F(PyxConnectionTest, single_entries_report_device_errors_in_the_word_and_timeouts_in_both) {
    auto runtime = std::make_shared<RuntimeConfig>();
    // Set beforehand, so that even the first request goes entry by entry and no sum request is
    // tried.
    runtime->sum_requests_supported = false;
    PyxConnection connection = connect({}, runtime);
    // The device did answer, so the request as a whole succeeds. The error 0x702 stands in the
    // entry's word, low byte first, and the two data bytes stay zero.
    PyxReply const missing = connection.sum_read(1, entries({{0x4021, 0, 2}}), 6);
    EXPECT_EQ(missing.result, 0u);
    EXPECT_EQ(missing.data, (std::vector<uint8_t>{0x02, 0x07, 0, 0, 0, 0}));

    set_pyx_timeout(port_.get(), 500);
    // The one delayed answer takes 10000 ms against a timeout of 500 ms. Without any answer from
    // the device, the request as a whole fails too.
    plant_.control(R"({"op":"fault","kind":"latency","ms":10000,"count":1})");
    PyxReply const late = connection.sum_read(1, entries({{0x4020, 0, 2}}), 6);
    EXPECT_EQ(late.result, OrvixSrv::PYXERR_CLIENT_SYNCTIMEOUT);
    EXPECT_EQ(word_at(late.data, 0), OrvixSrv::PYXERR_CLIENT_SYNCTIMEOUT);

    // The read-write form returns the count of bytes the entry returned.
    std::string const name = "MAIN.nCounter";
    // Eight bytes are asked for and the counter has two. The length word says 2, and the reply
    // ends after 10 bytes, not 16.
    PyxReply const by_name = connection.sum_read_write(
        1, entries({{kValueByNameGroup, 0, 8, static_cast<uint32_t>(name.size())}}, name), 16);
    EXPECT_EQ(by_name.result, 0u);
    EXPECT_EQ(by_name.data, (std::vector<uint8_t>{0, 0, 0, 0, 2, 0, 0, 0, 7, 0}));
    set_pyx_timeout(port_.get(), 5000);
}

TEST_F(PyxConnectionTest, a_device_short_of_memory_gets_the_request_in_halves) {
    plant_.control(R"({"op":"fault","kind":"sum_limit","entries":2})");
    // No limit is configured here, so all four entries are tried first. After the device's refusal
    // they go out as two and two, unlike a configured limit, which splits before anything is sent.
    PyxConnection connection = connect();
    PyxReply const reply =
        connection.sum_read(4, entries({{0x4020, 0, 1}, {0x4020, 1, 1}, {0x4020, 2, 1}, {0x4020, 3, 1}}), 20);
    EXPECT_EQ(reply.result, 0u);
    std::vector<SumCall> const calls = sum_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].entries, 4u);
    EXPECT_EQ(calls[1].entries, 2u);
    EXPECT_EQ(calls[2].entries, 2u);
    EXPECT_EQ(std::vector<uint8_t>(reply.data.begin() + 16, reply.data.end()), (std::vector<uint8_t>{0, 1, 2, 3}));
}

TEST_F(PyxConnectionTest, handle_writes_fall_back_to_the_older_form_unless_strict) {
    plant_.control(R"({"op":"fault","kind":"handle_write_unsupported","code":"0x702"})");
    auto runtime = std::make_shared<RuntimeConfig>();
    PyxConnection connection = connect({}, runtime);
    uint32_t const counter = handle_of(connection, "MAIN.nCounter");
    uint32_t const element = handle_of(connection, "MAIN.aValues[2]");
    // Each entry names a handle in its offset word and two bytes of data. The data puts the low
    // byte first, so 42 becomes 42, 0.
    auto request_for = [&](int16_t a, int16_t b) {
        std::string data;
        data.push_back(static_cast<char>(a & 0xFF));
        data.push_back(static_cast<char>(a >> 8));
        data.push_back(static_cast<char>(b & 0xFF));
        data.push_back(static_cast<char>(b >> 8));
        return entries({{kExtendedHandleWriteGroup, counter, 2}, {kExtendedHandleWriteGroup, element, 2}}, data);
    };
    plant_.simulator().clear_calls();
    std::vector<uint8_t> request = request_for(42, 99);
    // The first call is refused and the second repeats it in the older form. For that the group
    // words are rewritten in the caller's own buffer, at offsets 0 and 12, so the buffer must be
    // writable and is changed afterwards.
    PyxReply const reply = connection.write_by_handles(2, request);
    EXPECT_EQ(reply.result, 0u);
    EXPECT_EQ(reply.data, std::vector<uint8_t>(8, 0));
    EXPECT_EQ(sum_calls().size(), 2u);
    EXPECT_EQ(word_at(request, 0), kValueByHandleGroup);
    EXPECT_EQ(word_at(request, 12), kValueByHandleGroup);
    EXPECT_FALSE(runtime->extended_handle_writes_supported.load());
    EXPECT_EQ(plant_.control(R"({"op":"get","symbol":"MAIN.nCounter"})"), R"({"ok":true,"value":42})");
    EXPECT_EQ(plant_.control(R"({"op":"get","symbol":"MAIN.aValues[2]"})"), R"({"ok":true,"value":99})");

    // Known from now on: one request in the older form.
    plant_.simulator().clear_calls();
    // Built anew, because the earlier buffer now holds the older group.
    std::vector<uint8_t> again = request_for(43, 100);
    EXPECT_EQ(connection.write_by_handles(2, again).result, 0u);
    EXPECT_EQ(sum_calls().size(), 1u);

    // Strict: refused, nothing sent in the older form, the values stay.
    PyxConnection strict = connect({}, std::make_shared<RuntimeConfig>(), true);
    std::vector<uint8_t> refused = request_for(1, 2);
    PyxReply const strict_reply = strict.write_by_handles(2, refused);
    // The code is given for the request as a whole and in the word of the entry. The single call
    // logged is the refused one.
    EXPECT_EQ(strict_reply.result, OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP);
    EXPECT_EQ(word_at(strict_reply.data, 0), 0x702u);
    EXPECT_EQ(sum_calls().size(), 1u);
    EXPECT_EQ(plant_.control(R"({"op":"get","symbol":"MAIN.nCounter"})"), R"({"ok":true,"value":43})");
    connection.release_handles({counter, element});
}

TEST_F(PyxConnectionTest, empty_requests_and_replies_without_a_count_send_or_keep_nothing) {
    PyxConnection connection = connect();
    // Nothing to do counts as success and costs no call, which the empty log confirms.
    EXPECT_EQ(connection.release_handles({}), 0u);
    EXPECT_EQ(connection.sum_read(0, {}, 0).result, 0u);
    EXPECT_TRUE(plant_.simulator().calls().empty());

    plant_.control(R"({"op":"fault","kind":"unset_count"})");
    // The request succeeds but carries no data, so a caller has to check the size before it reads
    // result words.
    PyxReply const sum = connection.sum_read(2, entries({{0x4020, 0, 1}, {0x4020, 1, 1}}), 10);
    EXPECT_EQ(sum.result, 0u);
    EXPECT_TRUE(sum.data.empty());
    // A plain read keeps the length it asked for.
    EXPECT_EQ(connection.read(0x4020, 0, 2).data.size(), 2u);

    // Entries the buffer does not hold are not read past its end.
    std::vector<uint8_t> const short_buffer = entries({{0x4020, 0, 1}});
    // Two entries need 24 bytes and the buffer has 12. The count given is checked against the
    // buffer.
    EXPECT_EQ(connection.sum_read(2, short_buffer, 10).result, OrvixSrv::HMI_PYX_E_INVALID_PARAMETER);
}

TEST_F(PyxConnectionTest, a_lost_router_connection_fails_the_request_that_meets_it_and_then_the_port) {
    PyxConnection connection = connect();
    // The fault strikes one call. Later calls on the same port report it as not connected, with a
    // code other than that of the request which met the loss.
    plant_.control(R"({"op":"fault","kind":"disconnect","count":1})");
    EXPECT_EQ(connection.read(0x4020, 0, 2).result, OrvixSrv::HMI_PYX_E_CONFIGDIR);
    EXPECT_EQ(connection.read(0x4020, 0, 2).result, OrvixSrv::ERR_PORTNOTCONNECTED);
    EXPECT_EQ(connection.read_state().result, OrvixSrv::ERR_PORTNOTCONNECTED);
    plant_.router().set_accepting(false);
    EXPECT_EQ(open_pyx_port(), 0);
    plant_.router().set_accepting(true);
    // The old port does not recover even though the router accepts again. A newly opened one is
    // put into the same connection, which then works as before.
    OpenPort fresh;
    connection.set_port(fresh.get());
    EXPECT_EQ(connection.read_state().pyx_state, 5);
}

TEST_F(PyxConnectionTest, a_net_id_without_its_first_four_numbers_addresses_the_local_router) {
    PyxConnection connection(port_.get(), make_qel_addr({0, 0, 0, 0, 1, 1}, 10000), {}, false, nullptr);
    EXPECT_EQ(qel_addr_text(connection.address()), "192.168.0.10.1.1");
    EXPECT_EQ(connection.read_state().pyx_state, 5);
    // With no router to ask, the zeros stay in the address and the construction itself reports
    // nothing.
    plant_.router().set_accepting(false);
    PyxConnection without_router(port_.get(), make_qel_addr({0, 0, 0, 0, 1, 1}, 10000), {}, false, nullptr);
    EXPECT_EQ(qel_addr_text(without_router.address()), "0.0.0.0.1.1");
}

TEST(PyxConnectionNames, a_long_device_name_comes_back_cut_to_254_characters) {
    std::string const name(300, 'n');
    // Needs a plant of its own with a device of that name, hence no fixture. The plant comes
    // before the port, which connects to its router.
    SimulatedPlant plant(R"({"local_net_id":"1.2.3.4.1.1","devices":[{"name":")" + name +
                         R"(","net_id":"1.2.3.5.1.1"}]})");
    OpenPort port;
    PyxConnection connection(port.get(), make_qel_addr({1, 2, 3, 5, 1, 1}, 851), {}, false, nullptr);
    PyxDeviceInfo const info = connection.read_device_info();
    // Cutting the name from 300 to 254 characters is not reported as an error.
    EXPECT_EQ(info.result, 0u);
    EXPECT_EQ(info.name, std::string(254, 'n'));
}

}  // namespace
}  // namespace OrvixPyx
