/*
 * Checks what a runtime answers when a symbol is asked for by name. Each test loads the sample
 * plant into a new simulator and sends read-write requests straight to its handle method, so no
 * connection is involved. The tests look at the bytes of the symbol entry and at which spellings
 * of a path are found.
 */
#include <gtest/gtest.h>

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

// EXPECT_TRUE is used because ASSERT_TRUE works only in functions returning void. After a failed
// load the error text is reported and the caller gets a null pointer.
std::unique_ptr<Simulator> sample_simulator() {
    std::ifstream file(ORVIX_PYX_SAMPLES_DIR "/plant.json");
    std::ostringstream text;
    text << file.rdbuf();
    std::string error;
    std::unique_ptr<Simulator> simulator = Simulator::from_text(text.str(), error);
    EXPECT_TRUE(simulator) << error;
    return simulator;
}

// A read-write of runtime 851 with a symbol name as its data.
Reply by_name(Simulator& simulator, uint32_t group, std::string const& name, uint32_t read_length) {
    Request out;
    out.command = Command::ReadWrite;
    NetId const plc{5, 23, 100, 7, 1, 1};
    std::copy(plc.begin(), plc.end(), out.target.net_id);
    out.target.port = 851;
    out.index_group = group;
    out.read_length = read_length;
    out.data.assign(name.begin(), name.end());
    return simulator.handle(out).reply;
}

// The texts start at byte 30. The name has 19 characters and fills bytes 30 to 48, byte 49
// separates, and the type name begins at 50.
TEST(SimulatorSymbolInfo, entries_describe_the_variable_and_are_cut_to_the_read_length) {
    std::unique_ptr<Simulator> simulator = sample_simulator();
    Reply const full = by_name(*simulator, kSymbolInfoByNameGroup, "MAIN.stMotor.nSpeed", 255);
    ASSERT_EQ(full.result, 0u);
    ASSERT_GE(full.data.size(), 30u);
    EXPECT_EQ(word(full.data, 0), full.data.size());
    EXPECT_EQ(word(full.data, 12), 4u);  // DINT
    EXPECT_EQ(word(full.data, 16), 3u);
    EXPECT_EQ(full.data[24], 19);  // the name's length
    EXPECT_EQ(std::string(full.data.begin() + 30, full.data.begin() + 49), "MAIN.stMotor.nSpeed");
    EXPECT_EQ(std::string(full.data.begin() + 50, full.data.begin() + 54), "DINT");

    Reply const cut = by_name(*simulator, kSymbolInfoByNameGroup, "MAIN.stMotor.nSpeed", 40);
    ASSERT_EQ(cut.result, 0u);
    EXPECT_EQ(cut.data.size(), 40u);
    // The first word still gives the size of the full entry, so a client with a short buffer can
    // tell how much it needs.
    EXPECT_EQ(word(cut.data, 0), full.data.size());

    // Attributes follow the skipped block, flagged.
    Reply const secret = by_name(*simulator, kSymbolInfoByNameGroup, "MAIN.nSecret", 255);
    ASSERT_EQ(secret.result, 0u);
    EXPECT_EQ(secret.data[21] & 0x10, 0x10);
    EXPECT_NE(std::string(secret.data.begin(), secret.data.end()).find("OrvixSymbol.Hide"), std::string::npos);
}

// Both the handle lookup and the symbol info must judge a path the same way, so every case goes
// through the two groups and expects one result.
TEST(SimulatorSymbolInfo, methods_are_reached_by_hash_and_properties_by_dot) {
    std::unique_ptr<Simulator> simulator = sample_simulator();
    struct Case {
        char const* path;
        uint32_t result;
    };
    Case const cases[] = {
        {"MAIN.fbPump#M_Start", 0},
        {"MAIN.fbPump.M_Start", OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND},
        {"MAIN.fbPump.Speed", 0},
        {"MAIN.fbPump#Speed", OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND},
        {"MAIN.nothing", OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(by_name(*simulator, kHandleByNameGroup, c.path, 4).result, c.result);
        EXPECT_EQ(by_name(*simulator, kSymbolInfoByNameGroup, c.path, 255).result, c.result);
    }
}

}  // namespace
}  // namespace PyxSim
