/*
 * Drives a Simulator in process through three entrances: JSON lines given to control(), binary
 * requests given to handle(), and direct access to the World through with_world(). Each test
 * builds its own simulator with load(), from the sample plant file or from a small description put
 * together in the test, so no state passes from one test to the next. Inside a test the order
 * counts, because written values, handles, faults and the call log stay in that simulator. Much of
 * the checking is tables of cases run in a loop, where the failure message names the case. Replies
 * are compared as exact text or bytes, which also pins the sorted order of JSON keys and the
 * low-byte-first layout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "pyx/pyx_result_codes.h"
#include "sim_test_bytes.h"
#include "simulator.h"

namespace PyxSim {
namespace {

using ZtPyx::Wire::Command;
using ZtPyx::Wire::Reply;
using ZtPyx::Wire::Request;

// ORVIX_PYX_SAMPLES_DIR has to expand to a string literal, since it is joined to the file name by
// literal concatenation. A file that cannot be opened is not reported here; the returned text is
// then empty.
std::string sample() {
    std::ifstream file(ORVIX_PYX_SAMPLES_DIR "/plant.json");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Uses EXPECT_TRUE because gtest's fatal assertions compile only in functions that return void. A
// refused description therefore records the simulator's own error text as the failure and still
// returns null to the caller.
std::unique_ptr<Simulator> load(std::string const& description) {
    std::string error;
    std::unique_ptr<Simulator> simulator = Simulator::from_text(description, error);
    EXPECT_TRUE(simulator) << error;
    return simulator;
}

// A runtime at 1.2.3.5.1.1:851 with the given types and symbols.
std::string one_runtime(std::string const& types, std::string const& symbols) {
    // Both arguments are pasted in as the inside of a JSON array, without brackets, so each may be
    // empty or a comma-separated list. The closing run ends, in order, the symbols array, the
    // runtime, the runtimes array, the device, the devices array and the whole description.
    return R"({"local_net_id":"1.2.3.4.1.1","devices":[{"name":"D","net_id":"1.2.3.5.1.1","runtimes":[{"port":851,)"
           R"("types":[)" +
           types + R"(],"symbols":[)" + symbols + "]}]}]}";
}

// Fills in the address and the index fields; a request that carries a payload, such as a symbol
// name or bytes to write, gets it from the caller in `data` afterwards. The zero defaults serve
// commands like ReadState that are sent without group, offset or length.
Request request(Command command, NetId const& net_id, uint16_t port, uint32_t group = 0, uint32_t offset = 0,
                uint32_t length = 0) {
    Request out;
    out.command = command;
    std::copy(net_id.begin(), net_id.end(), out.target.net_id);
    out.target.port = port;
    out.index_group = group;
    out.index_offset = offset;
    out.read_length = length;
    return out;
}

// Net id of a device in the sample plant, so it has to stay in step with plant.json. The call log
// prints it as 5.23.100.7.1.1.
NetId const kPlcA{5, 23, 100, 7, 1, 1};

TEST(Simulator, descriptions_that_cannot_be_simulated_are_named) {
    struct Case {
        // Owned text rather than a pointer, because one_runtime() builds several of the
        // descriptions at run time.
        std::string description;
        char const* error;
    };
    // Some limits behind the cases: 40000 is above the INT maximum of 32767; 'x' and 'X' collide
    // because symbol names are compared without regard to case; 100,000,000 LREAL elements of 8
    // bytes need 800,000,000 bytes against a limit of 16,777,216. In the last case the device
    // carries the same net id as the local system.
    Case const cases[] = {
        {"[]", "the description must be a JSON object"},
        {"{}", "description: 'local_net_id' is missing"},
        {R"({"local_net_id":"1.2.3"})", "description: 'local_net_id' must be a net id of six numbers"},
        {one_runtime("", R"({"name":"x","type":"NOTYPE"})"), "device 'D': symbol 'x': unknown type 'NOTYPE'"},
        {one_runtime(R"({"name":"S","kind":"struct","members":[{"name":"self","type":"S"}]})", ""),
         "device 'D': member 'self' of 'S': type 'S' contains itself"},
        {one_runtime("", R"({"name":"x","type":"INT"},{"name":"X","type":"INT"})"),
         "device 'D': symbol 'X' is described twice"},
        {one_runtime("", R"({"name":"x","type":"INT","value":40000})"),
         "device 'D': symbol 'x': the value does not fit type 'INT'"},
        {one_runtime(R"({"name":"INT","kind":"alias","type":"DINT"})", ""),
         "device 'D': type 'INT' is declared twice or names a base type"},
        {one_runtime("", R"({"name":"a","type":"ARRAY [1..0] OF INT"})"),
         "device 'D': symbol 'a': array type 'ARRAY [1..0] OF INT' has a bad dimension"},
        {one_runtime("", R"({"name":"a","type":"ARRAY [0..99999999] OF LREAL"})"),
         "device 'D': symbol 'a': array type 'ARRAY [0..99999999] OF LREAL' is larger than 16 MiB"},
        {R"({"local_net_id":"1.2.3.4.1.1","devices":[{"name":"D","net_id":"1.2.3.4.1.1"}]})",
         "device 'D': the local system is described under 'local'"},
    };
    for (Case const& c : cases) {
        // Fresh for each case, so a message left by an earlier case cannot satisfy the comparison.
        std::string error;
        EXPECT_FALSE(Simulator::from_text(c.description, error)) << c.description;
        EXPECT_EQ(error, c.error) << c.description;
    }
}

// Pins the memory layout of the sample's symbols, which clients see as index offsets. Changing a
// symbol's type or order in plant.json moves the ones behind it and breaks this table.
TEST(Simulator, symbols_lie_at_their_natural_alignment) {
    std::unique_ptr<Simulator> simulator = load(sample());
    simulator->with_world([](World& world) {
        Runtime& runtime = *world.device(kPlcA)->runtime(851);
        struct Case {
            char const* path;
            uint32_t offset;
            uint32_t size;
        };
        // The gaps come from alignment. nCounter ends at 2, but the 8-byte fTemp starts at 8.
        // sName takes 80 characters and a terminator, 16 + 81 = 97, so the 2-byte elements of
        // aValues start at 98. Element 3 lies at 102, two elements in, so that array counts from
        // 1. aValues ends at 118 and stMotor, which holds a 4-byte member, starts at 120. The path
        // in odd capitals shows that lookup ignores case.
        Case const cases[] = {
            {"MAIN.nCounter", 0, 2},         {"MAIN.fTemp", 8, 8},        {"MAIN.sName", 16, 81},
            {"MAIN.aValues", 98, 20},        {"MAIN.aValues[3]", 102, 2}, {"MAIN.stMotor", 120, 8},
            {"main.STMOTOR.nspeed", 124, 4}, {"MAIN.eMode", 128, 2},      {"GVL.bReady", 134, 1},
        };
        for (Case const& c : cases) {
            uint32_t error = 0;
            std::optional<Region> const region = runtime.resolve(c.path, error);
            // A fatal assertion returns from the lambda, not from the test, which is why the
            // lambda must return void. It keeps the lines below from dereferencing an empty
            // region.
            ASSERT_TRUE(region) << c.path;
            EXPECT_EQ(region->group, kSymbolGroup) << c.path;
            EXPECT_EQ(region->offset, c.offset) << c.path;
            EXPECT_EQ(region->type->size, c.size) << c.path;
        }
    });
}

TEST(Simulator, paths_follow_members_indices_pointers_and_references) {
    // The raw string needs its own delimiter x, because the text "INT (0..100)" contains a closing
    // parenthesis followed by a quote, which would end a plain raw string. ST_Node may name itself
    // here since it holds a pointer to its own type, not a member of it.
    std::string const types = R"x(
        {"name":"ST_Point","kind":"struct","members":[{"name":"x","type":"INT"},{"name":"y","type":"INT"}]},
        {"name":"U_Word","kind":"union","members":[{"name":"w","type":"WORD"},{"name":"b","type":"ARRAY [0..1] OF BYTE"}]},
        {"name":"T_Level","kind":"alias","type":"INT (0..100)"},
        {"name":"ST_Node","kind":"struct","members":[{"name":"n","type":"DINT"},{"name":"next","type":"POINTER TO ST_Node"}]})x";
    // A pointer or reference takes the name of the symbol it refers to as its value. 'first' names
    // 'second', which is described after it, so a target need not come earlier. 'nothing' has no
    // value and stays a null pointer.
    std::string const symbols = R"(
        {"name":"m","type":"ARRAY [1..2, 0..2] OF INT","value":[[1,2,3],[4,5,6]]},
        {"name":"p","type":"ST_Point","value":{"x":3,"y":-4}},
        {"name":"pp","type":"POINTER TO ST_Point","value":"p"},
        {"name":"rp","type":"REFERENCE TO ST_Point","value":"p"},
        {"name":"u","type":"U_Word","value":{"w":4660}},
        {"name":"level","type":"T_Level","value":50},
        {"name":"first","type":"ST_Node","value":{"n":1,"next":"second"}},
        {"name":"second","type":"ST_Node","value":{"n":2}},
        {"name":"nothing","type":"POINTER TO INT"})";
    std::unique_ptr<Simulator> simulator = load(one_runtime(types, symbols));
    struct Case {
        char const* path;
        char const* value;
    };
    // Indices count from each dimension's lower bound: in m[2,1] row 2 is the second row, [4,5,6],
    // and column 1 is its second element, 5. A pointer read as itself gives the name of its
    // target, and ^ follows it. A reference reaches members directly or through ^, and the
    // backtick stands for the whole value referred to. The union shows shared bytes: 4660 is
    // 0x1234, stored low byte first as 0x34 = 52 and 0x12 = 18.
    Case const cases[] = {
        {"m[2,1]", "5"},
        {"m[2][1]", "5"},
        {"m[1]", "[1,2,3]"},
        {"m", "[[1,2,3],[4,5,6]]"},
        {"p.y", "-4"},
        {"pp^.x", "3"},
        {"pp", R"("p")"},
        {"rp.y", "-4"},
        {"rp^.x", "3"},
        {"rp`", R"({"x":3,"y":-4})"},
        {"rp`.y", "-4"},
        {"u.b[0]", "52"},
        {"u", R"({"b":[52,18],"w":4660})"},
        {"level", "50"},
        {"first.next^.n", "2"},
        {"nothing", "null"},
    };
    for (Case const& c : cases) {
        // The path goes into the JSON line unescaped, so a case must not contain quotes or
        // backslashes.
        std::string const answer = simulator->control(std::string(R"({"op":"get","symbol":")") + c.path + R"("})");
        EXPECT_EQ(answer, std::string(R"({"ok":true,"value":)") + c.value + "}") << c.path;
    }
    // A device request by name for a reference reaches what it refers to; a pointer stays itself.
    struct ByName {
        char const* path;
        uint32_t length;
        std::vector<uint8_t> bytes;
    };
    // The INT values 3 and -4 lie low byte first: 03 00 and FC FF, since -4 is 0xFFFC. `length`
    // serves the read by handle; the request by name asks for 64 bytes and gets back just as many
    // as the value has.
    ByName const by_name[] = {
        {"rp", 4, {3, 0, 0xFC, 0xFF}},
        {"rp`", 4, {3, 0, 0xFC, 0xFF}},
        {"rp.y", 2, {0xFC, 0xFF}},
        {"pp^", 4, {3, 0, 0xFC, 0xFF}},
    };
    NetId const device{1, 2, 3, 5, 1, 1};
    for (ByName const& c : by_name) {
        // Each path is read in two ways that must agree. Group 0xF004 returns the value for a name
        // in one step. The same request, turned to the handle group, returns a 4-byte handle,
        // which then goes into the index offset of a plain read.
        Request r = request(Command::ReadWrite, device, 851, 0xF004, 0, 64);
        // The name is sent without a terminating zero.
        r.data.assign(c.path, c.path + std::strlen(c.path));
        Reply const reply = simulator->handle(r).reply;
        EXPECT_EQ(reply.result, 0) << c.path;
        EXPECT_EQ(reply.data, c.bytes) << c.path;
        r.index_group = kHandleByNameGroup;
        r.read_length = 4;
        Reply const handle = simulator->handle(r).reply;
        // Must hold before word() takes four bytes out of the reply.
        ASSERT_EQ(handle.data.size(), 4u) << c.path;
        Request const value = request(Command::Read, device, 851, kValueByHandleGroup, word(handle.data, 0), c.length);
        EXPECT_EQ(simulator->handle(value).reply.data, c.bytes) << c.path;
    }
    Request own = request(Command::ReadWrite, device, 851, 0xF004, 0, 64);
    own.data = {'p', 'p'};
    // The pointer answers with its own 8 bytes, not with the 4 bytes of the ST_Point behind it.
    EXPECT_EQ(simulator->handle(own).reply.data.size(), 8u);
    // Refused paths: indices outside 1..2 and 0..2, more indices than dimensions, an index on a
    // struct, a member that does not exist, a null pointer followed, a name that is not described,
    // and texts that break off. pp.x fails because a pointer needs ^ before a member, and the
    // backtick is refused on anything here that is not a reference.
    char const* const unknown[] = {"m[3,0]", "m[1,3]", "m[0]", "m[1,1,1]", "p.z", "p[0]", "nothing^",
                                   "pp.x",   "q",      "p.",   "m[1",      "pp`", "p`"};
    for (char const* path : unknown) {
        std::string const answer = simulator->control(std::string(R"({"op":"get","symbol":")") + path + R"("})");
        // Checks just that the path is refused; the wording of the error is left open.
        EXPECT_NE(answer.find(R"("ok":false)"), std::string::npos) << path << " -> " << answer;
    }
}

// Each value is set through control() and read back from the controller bytes. The cases show two
// different rules for what does not fit: a number outside the type's range is refused, while a
// text that is too long is cut.
TEST(Simulator, values_go_into_controller_bytes_and_back) {
    std::string const types =
        R"({"name":"E","kind":"enum","type":"USINT","values":[{"name":"Off","value":0},{"name":"On","value":7}]})";
    std::string const symbols = R"x(
        {"name":"i","type":"INT"},{"name":"u","type":"UDINT"},{"name":"l","type":"LINT"},{"name":"b","type":"BOOL"},
        {"name":"r","type":"REAL"},{"name":"s","type":"STRING(5)"},{"name":"w","type":"WSTRING(3)"},
        {"name":"t","type":"TIME"},{"name":"dt","type":"DATE_AND_TIME"},{"name":"e","type":"E"},
        {"name":"i24","type":"INT24"},{"name":"lvl","type":"INT (0..100)"})x";
    std::unique_ptr<Simulator> simulator = load(one_runtime(types, symbols));
    struct Case {
        char const* symbol;
        char const* value;
        char const* read_back;  // null: refused
    };
    // STRING(5) keeps five characters, so "Grüße!" loses its last one, and WSTRING(3) keeps three
    // of four. TIME counts milliseconds, so PT1.5S reads back as 1500, and DATE_AND_TIME counts
    // seconds since 1970. An enum accepts a value's name without regard to case and reads back as
    // its number. INT24 runs from -8388608 to 8388607, and the subrange of 'lvl' is enforced
    // although its base type could hold 101.
    Case const cases[] = {
        {"i", "-32768", "-32768"},
        {"i", "32768", nullptr},
        {"i", "1.5", nullptr},
        {"u", "4294967295", "4294967295"},
        {"u", "-1", nullptr},
        {"l", "-9223372036854775808", "-9223372036854775808"},
        {"b", "true", "true"},
        {"b", R"("yes")", nullptr},
        {"r", "2.5", "2.5"},
        {"s", R"("Grüße!")", R"("Grüße")"},
        {"w", R"("αβγδ")", R"("αβγ")"},
        {"t", R"("PT1.5S")", "1500"},
        {"t", "250", "250"},
        {"dt", R"("2024-05-01T08:00:00Z")", "1714550400"},
        {"e", R"("on")", R"(7)"},
        {"e", R"("Maybe")", nullptr},
        {"i24", "-8388608", "-8388608"},
        {"i24", "8388608", nullptr},
        {"lvl", "100", "100"},
        {"lvl", "101", nullptr},
    };
    for (Case const& c : cases) {
        std::string const set =
            simulator->control(std::string(R"({"op":"set","symbol":")") + c.symbol + R"(","value":)" + c.value + "}");
        if (c.read_back == nullptr) {
            EXPECT_NE(set.find(R"("ok":false)"), std::string::npos) << c.symbol << " " << c.value << " -> " << set;
            // What the symbol holds after a refused write is not looked at.
            continue;
        }
        EXPECT_EQ(set, R"({"ok":true})") << c.symbol << " " << c.value;
        EXPECT_EQ(simulator->control(std::string(R"({"op":"get","symbol":")") + c.symbol + R"("})"),
                  std::string(R"({"ok":true,"value":)") + c.read_back + "}")
            << c.symbol << " " << c.value;
    }
    // Strings are held in Windows-1252 in controller memory.
    simulator->control(R"({"op":"set","symbol":"s","value":"Grüß"})");
    simulator->with_world([](World& world) {
        // The one device that one_runtime() describes sits at index 1 of the world's list, not at
        // 0.
        Runtime& runtime = *world.devices[1]->runtime(851);
        uint32_t error = 0;
        std::optional<Region> const region = runtime.resolve("s", error);
        uint8_t const* const bytes = runtime.bytes_at(region->group, region->offset, 6);
        // The explicit length keeps the two zero bytes, at the first of which a string built from
        // the literal alone would stop. The fifth byte held the 'e' of the "Grüße" set in the loop
        // above, so this also shows that a shorter text clears what follows it.
        EXPECT_EQ(std::string(reinterpret_cast<char const*>(bytes), 6), std::string("Gr\xFC\xDF\0\0", 6));
    });
}

TEST(Simulator, control_operations_answer_one_line_each) {
    std::unique_ptr<Simulator> simulator = load(sample());
    struct Case {
        char const* operation;
        char const* answer;
    };
    // The lines run in order against one simulator and build on each other. Setting nSpeed alone
    // leaves bOn as it was, online_change raises the counter that the next line reads from the
    // symbol, and state 6 is checked after the loop. clear_faults has to follow the latency fault,
    // which would otherwise be waiting for the ReadState below. The log is still empty near the
    // end because control lines are not calls.
    Case const cases[] = {
        {R"({"op":"get","symbol":"MAIN.nCounter"})", R"({"ok":true,"value":7})"},
        {R"({"op":"get","symbol":"MAIN.stMotor"})", R"({"ok":true,"value":{"bOn":false,"nSpeed":1500}})"},
        {R"({"op":"get","symbol":"MAIN.eMode"})", R"({"ok":true,"value":1})"},
        {R"({"op":"set","symbol":"MAIN.stMotor","value":{"nSpeed":1600}})", R"({"ok":true})"},
        {R"({"op":"get","symbol":"MAIN.stMotor"})", R"({"ok":true,"value":{"bOn":false,"nSpeed":1600}})"},
        {R"({"op":"get","symbol":"Velmar_SystemInfoVarList._Appinfo.ProjectName"})", R"({"ok":true,"value":"Plant"})"},
        {R"({"op":"online_change"})", R"({"counter":2,"ok":true})"},
        {R"({"op":"get","symbol":"Velmar_SystemInfoVarList._Appinfo.OnlineChangeCnt"})", R"({"ok":true,"value":2})"},
        {R"({"op":"state","port":851,"pyx_state":6})", R"({"ok":true})"},
        {R"({"op":"handles"})", R"({"count":0,"ok":true})"},
        {R"({"op":"fault","kind":"latency","ms":100,"port":851,"count":1})", R"({"ok":true})"},
        {R"({"op":"clear_faults"})", R"({"ok":true})"},
        {R"({"op":"log"})", R"({"calls":[],"ok":true})"},
        {R"({"op":"get","symbol":"MAIN.none"})", R"({"error":"no runtime knows 'MAIN.none'","ok":false})"},
        {R"({"op":"get"})", R"({"error":"'symbol' is missing","ok":false})"},
        {R"({"op":"state","port":851})", R"({"error":"'pyx_state' is missing","ok":false})"},
        {R"({"op":"state","port":852,"pyx_state":5})", R"({"error":"no such runtime","ok":false})"},
        {R"({"op":"fault","kind":"sideways"})", R"({"error":"unknown fault kind 'sideways'","ok":false})"},
        {R"({"op":"fault","kind":"result"})", R"({"error":"a result fault needs a 'code'","ok":false})"},
        {R"({"op":"fault","kind":"result","code":-1})",
         R"({"error":"'code' must be a number from 0 to 4294967295","ok":false})"},
        {R"({"op":"load","description":"/no/such/file.json"})",
         R"({"error":"cannot read '/no/such/file.json'","ok":false})"},
        {R"({"op":"jump"})", R"({"error":"unknown op 'jump'","ok":false})"},
        {R"(["op"])", R"({"error":"each line must hold one JSON object","ok":false})"},
        {"not json", R"({"error":"each line must hold one JSON object","ok":false})"},
    };
    for (Case const& c : cases) EXPECT_EQ(simulator->control(c.operation), c.answer) << c.operation;

    // The first binary request this simulator gets, so the log compared below must hold exactly
    // this one call. The state 6 comes from the control line in the table.
    Reply const state = simulator->handle(request(Command::ReadState, kPlcA, 851)).reply;
    EXPECT_EQ(state.pyx_state, 6);
    EXPECT_EQ(simulator->control(R"({"op":"log"})"),
              R"({"calls":[{"command":"read_state","group":0,"net_id":"5.23.100.7.1.1","offset":0,"port":851,)"
              R"("read_length":0,"write_length":0}],"ok":true})");
    EXPECT_EQ(simulator->control(R"({"op":"clear_log"})"), R"({"ok":true})");
    EXPECT_TRUE(simulator->calls().empty());
}

TEST(Simulator, routers_and_system_services_answer_their_records) {
    std::unique_ptr<Simulator> simulator = load(sample());
    // Byte 8 of this 32-byte record holds 3, the same as the number of 48-byte port records read
    // next.
    Reply const status = simulator->handle(request(Command::Read, kPlcA, 1, 1, 1, 32)).reply;
    ASSERT_EQ(status.data.size(), 32u);
    EXPECT_EQ(status.data[8], 3);
    Reply const ports = simulator->handle(request(Command::Read, kPlcA, 1, 2, 1, 3 * 48)).reply;
    ASSERT_EQ(ports.data.size(), 144u);
    // The second record starts at byte 48 and keeps its port in bytes 4 and 5, low byte first:
    // 0x21 and 0x03 give 0x0321 = 801. The name is compared from byte 16 of the same record. Its
    // literal is split after \xFC because the following 'f' would otherwise be read as one more
    // hex digit.
    EXPECT_EQ(ports.data[48 + 4] | ports.data[48 + 5] << 8, 801);
    // Port names are Windows-1252 in the table.
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(ports.data.data()) + 48 + 16), "Laufzeit 2 (Pr\xFC"
                                                                                       "fung)");
    // Two records fill 96 bytes, so 100 would end inside the third. The request is refused rather
    // than answered with part of a record.
    EXPECT_EQ(simulator->handle(request(Command::Read, kPlcA, 1, 2, 1, 100)).reply.result,
              static_cast<int32_t>(OrvixSrv::PYXERR_DEVICE_INVALIDSIZE));

    // Requests to this id are answered by the local system, whose name is the HMI-Host checked
    // below.
    NetId const loopback{127, 0, 0, 1, 1, 1};
    Reply const routes = simulator->handle(request(Command::Read, loopback, 1, 3, 1, 58 + 20)).reply;
    ASSERT_EQ(routes.data.size(), 78u);
    // The name is read up to its terminating zero, so whatever follows it in the record does not
    // matter here.
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(routes.data.data()) + 16), "PLC-A");
    EXPECT_EQ(simulator->handle(request(Command::Read, kPlcA, 1, 3, 2, 4)).reply.data,
              (std::vector<uint8_t>{0, 0, 0, 0}));

    EXPECT_EQ(simulator->handle(request(Command::Read, kPlcA, 10000, 700, 10, 1)).reply.data,
              (std::vector<uint8_t>{1}));
    EXPECT_EQ(simulator->handle(request(Command::Read, kPlcA, 10000, 0xA0, 0, 8)).reply.data,
              (std::vector<uint8_t>{3, 1, 0, 0, 0xB8, 0x0F, 0, 0}));
    EXPECT_EQ(simulator->handle(request(Command::ReadState, loopback, 30)).reply.pyx_state, 5);
    EXPECT_EQ(simulator->handle(request(Command::DeviceInfo, loopback, 10000)).reply.name, "HMI-Host");
    // A known device without that port and an unknown device give different errors; the second
    // request differs from kPlcA in the fourth number, 8 instead of 7.
    EXPECT_EQ(simulator->handle(request(Command::ReadState, kPlcA, 852)).reply.result,
              static_cast<int32_t>(OrvixSrv::ERR_TARGETPORTNOTFOUND));
    EXPECT_EQ(simulator->handle(request(Command::ReadState, {5, 23, 100, 8, 1, 1}, 851)).reply.result,
              static_cast<int32_t>(OrvixSrv::ERR_TARGETMACHINENOTFOUND));
    Request local = request(Command::LocalAddress, {}, 0);
    // Byte 0 is taken from the reply and the other five numbers are fixed here, so this checks
    // that the local address begins with 192 and that net_id_text() joins six numbers with dots.
    EXPECT_EQ(net_id_text(NetId{simulator->handle(local).reply.net_id[0], 168, 0, 10, 1, 1}), "192.168.0.10.1.1");
}

TEST(Simulator, handles_run_out_and_come_back) {
    // Written out in full because one_runtime() has no place for max_handles. The limit of 2 lets
    // the third request run out.
    std::unique_ptr<Simulator> simulator =
        load(R"({"local_net_id":"1.2.3.4.1.1","devices":[{"name":"D","net_id":"1.2.3.5.1.1","runtimes":[)"
             R"({"port":851,"max_handles":2,"symbols":[{"name":"a","type":"INT","value":5}]}]}]})");
    NetId const device{1, 2, 3, 5, 1, 1};
    // Asks for a new handle to the same symbol on each call. Handles are not shared between
    // requests for one name, so two calls use up two places.
    auto handle_request = [&] {
        Request r = request(Command::ReadWrite, device, 851, 0xF003, 0, 4);
        r.data = {'a'};
        return simulator->handle(r).reply;
    };
    Reply const first = handle_request();
    Reply const second = handle_request();
    EXPECT_EQ(first.result, 0);
    EXPECT_NE(first.data, second.data);
    EXPECT_EQ(handle_request().result, static_cast<int32_t>(OrvixSrv::PYXERR_DEVICE_NOMOREHDLS));
    // The refused third request must not have taken a place.
    EXPECT_EQ(simulator->live_handles(), 2u);
    // The handle to release travels in the data, not in the index offset as it does for reads.
    Request release = request(Command::Write, device, 851, 0xF006, 0);
    release.data = first.data;
    EXPECT_EQ(simulator->handle(release).reply.result, 0);
    // Releasing the same handle again finds nothing and must not lower the count a second time,
    // which the next check shows: 2 - 1 = 1.
    EXPECT_EQ(simulator->handle(release).reply.result, static_cast<int32_t>(OrvixSrv::PYXERR_DEVICE_NOTFOUND));
    EXPECT_EQ(simulator->control(R"({"op":"handles"})"), R"({"count":1,"ok":true})");
    // The released place can be used again.
    EXPECT_EQ(handle_request().result, 0);
}

TEST(Simulator, bits_are_packed_and_one_handle_reads_one_bit_as_a_byte) {
    // A BIT member's offset is counted in bits: 20 is 2 × 8 + 4, so bC is bit 4 of byte 2. bD
    // gives no offset and takes the next bit, 5. The BYTE after bA and bB starts on a new byte.
    std::string const types = R"({"name":"ST_Flags","kind":"struct","members":[{"name":"bA","type":"BIT"},)"
                              R"({"name":"bB","type":"BIT"},{"name":"n","type":"BYTE"},)"
                              R"({"name":"bC","type":"BIT","offset":20},{"name":"bD","type":"BIT"}]})";
    // 'after' lies directly behind the struct, so a write that spills over the end of 'st' would
    // change its 170.
    std::string const symbols = R"({"name":"aBits","type":"ARRAY [0..9] OF BIT"},)"
                                R"({"name":"m","type":"ARRAY [1..2, 0..7] OF BIT"},)"
                                R"({"name":"st","type":"ST_Flags","value":{"bB":true,"n":255}},)"
                                R"({"name":"after","type":"BYTE","value":170})";
    std::unique_ptr<Simulator> simulator = load(one_runtime(types, symbols));
    NetId const device{1, 2, 3, 5, 1, 1};
    simulator->with_world([&](World& world) {
        Runtime& runtime = *world.device(device)->runtime(851);
        struct Case {
            char const* path;
            uint32_t offset;  // from aBits
            // -1 for a region made of whole bytes, otherwise the bit's number within its byte,
            // counted from the lowest.
            int32_t bit;
            // In bytes as a client sees them, so a single bit also has size 1.
            uint32_t size;
        };
        // aBits takes 2 bytes, m 2 more, st 4 (bA, bB in byte 0, n byte 1, bC bit 4 and bD bit 5 of byte 2).
        Case const cases[] = {
            {"aBits", 0, -1, 2}, {"aBits[0]", 0, 0, 1}, {"aBits[9]", 1, 1, 1}, {"m[2]", 3, -1, 1},
            {"m[2,7]", 3, 7, 1}, {"st", 4, -1, 3},      {"st.bB", 4, 1, 1},    {"st.n", 5, -1, 1},
            {"st.bC", 6, 4, 1},  {"st.bD", 6, 5, 1},    {"after", 7, -1, 1},
        };
        uint32_t error = 0;
        // Offsets are compared relative to the first symbol, which keeps the table independent of
        // where symbol memory begins.
        uint32_t const base = runtime.resolve("aBits", error)->offset;
        // Traced for m[2,7]: the element number is (2 - 1) × 8 + 7 = 15, which is bit 7 of m's
        // second byte, and m starts at 2, so the offset is 3. The row m[2] covers eight bits from
        // a byte boundary and therefore counts as a whole byte with bit -1.
        for (Case const& c : cases) {
            std::optional<Region> const region = runtime.resolve(c.path, error);
            ASSERT_TRUE(region) << c.path;
            EXPECT_EQ(region->offset - base, c.offset) << c.path;
            EXPECT_EQ(region->bit, c.bit) << c.path;
            EXPECT_EQ(region->type->size, c.size) << c.path;
        }
    });
    auto control = [&](std::string const& line) { return simulator->control(line); };
    EXPECT_EQ(control(R"({"op":"set","symbol":"aBits[9]","value":true})"), R"({"ok":true})");
    EXPECT_EQ(control(R"({"op":"set","symbol":"st.bD","value":true})"), R"({"ok":true})");
    // Element 9 alone may have changed, so the array is read as a whole to show its neighbours
    // too.
    EXPECT_EQ(control(R"({"op":"get","symbol":"aBits"})"),
              R"({"ok":true,"value":[false,false,false,false,false,false,false,false,false,true]})");
    EXPECT_EQ(control(R"({"op":"get","symbol":"st"})"),
              R"({"ok":true,"value":{"bA":false,"bB":true,"bC":false,"bD":true,"n":255}})");
    EXPECT_EQ(control(R"({"op":"get","symbol":"after"})"), R"({"ok":true,"value":170})");

    // Returns 0 when the reply is not exactly four bytes, so word() does not read past its end;
    // the failed request is already recorded by then.
    auto handle_of = [&](std::string const& path) {
        Request r = request(Command::ReadWrite, device, 851, kHandleByNameGroup, 0, 4);
        r.data.assign(path.begin(), path.end());
        Reply const reply = simulator->handle(r).reply;
        EXPECT_EQ(reply.result, 0) << path;
        return reply.data.size() == 4 ? word(reply.data, 0) : 0;
    };
    // The handle takes the place of the index offset in both reads and writes by handle.
    auto read = [&](uint32_t handle, uint32_t length) {
        return simulator->handle(request(Command::Read, device, 851, kValueByHandleGroup, handle, length)).reply;
    };
    auto write = [&](uint32_t handle, std::vector<uint8_t> data) {
        Request r = request(Command::Write, device, 851, kValueByHandleGroup, handle);
        r.data = std::move(data);
        return simulator->handle(r).reply.result;
    };
    uint32_t const whole = handle_of("aBits");
    uint32_t const ninth = handle_of("aBits[9]");
    uint32_t const first = handle_of("aBits[0]");
    uint32_t const member = handle_of("st.bC");
    // Element 9 is bit 1 of the second byte, hence 0x02. Through its own handle the same bit
    // arrives as the byte 1, moved down to the lowest position.
    EXPECT_EQ(read(whole, 2).data, (std::vector<uint8_t>{0x00, 0x02}));
    EXPECT_EQ(read(ninth, 1).data, std::vector<uint8_t>{1});
    EXPECT_EQ(read(first, 1).data, std::vector<uint8_t>{0});
    // A handle to one bit gives exactly one byte; asking for two is an error and not a short
    // answer.
    EXPECT_EQ(read(first, 2).result, static_cast<int32_t>(OrvixSrv::PYXERR_DEVICE_INVALIDSIZE));
    // Any byte but 0 sets the bit; the neighbours keep theirs.
    EXPECT_EQ(write(first, {0x80}), 0);
    EXPECT_EQ(write(ninth, {0}), 0);
    EXPECT_EQ(write(member, {1}), 0);
    // Bit 0 was set by 0x80 and bit 9 cleared, so the bytes went from 00 02 to 01 00.
    EXPECT_EQ(read(whole, 2).data, (std::vector<uint8_t>{0x01, 0x00}));
    // bC and bD share a byte, and bD keeps the value set through control() earlier.
    EXPECT_EQ(control(R"({"op":"get","symbol":"st"})"),
              R"({"ok":true,"value":{"bA":false,"bB":true,"bC":true,"bD":true,"n":255}})");
    EXPECT_EQ(control(R"({"op":"get","symbol":"aBits[0]"})"), R"({"ok":true,"value":true})");
    // The whole array written packs its bits.
    EXPECT_EQ(write(whole, {0x00, 0x03}), 0);
    // 0x03 in the second byte sets elements 8 and 9, while the zero first byte clears element 0,
    // which was set before.
    EXPECT_EQ(control(R"({"op":"get","symbol":"aBits[8]"})"), R"({"ok":true,"value":true})");
    EXPECT_EQ(control(R"({"op":"get","symbol":"aBits[0]"})"), R"({"ok":true,"value":false})");
}

}  // namespace
}  // namespace PyxSim
