// The simulator's symbol and data-type upload: the chunks it answers, the texts in the runtime's code page, the
// VMC data file, and the symbol version a changed description raises.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "pyx/pyx_result_codes.h"
#include "sim_test_bytes.h"
#include "sim_upload.h"
#include "sim_values.h"
#include "simulator.h"

namespace PyxSim {
namespace {

// Returned as text rather than as a simulator, so that a test can edit the description before
// loading it.
std::string plant_text() {
    std::ifstream file(ORVIX_PYX_SAMPLES_DIR "/plant.json");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::unique_ptr<Simulator> upload_simulator(std::string const& description) {
    std::string error;
    std::unique_ptr<Simulator> simulator = Simulator::from_text(description, error);
    EXPECT_TRUE(simulator) << error;
    return simulator;
}

NetId const kUploadDevice{5, 23, 100, 7, 1, 1};

// Hands the runtime on port 851 to work while the simulator's lock is held, so work must not call
// simulator methods that lock, such as handle or control. The lookups are not checked for null:
// the description has to contain this device and port.
template <typename F>
auto on_851(Simulator& simulator, F&& work) {
    return simulator.with_world([&](World& world) { return work(*world.device(kUploadDevice)->runtime(851)); });
}

// The blocks serve as the reference for what the runtime's reads return. An ASSERT that fails in
// here leaves only the lambda, which is also where the test ends.
TEST(SimulatorUpload, chunks_start_at_the_entry_asked_for_and_are_cut_to_the_length) {
    std::unique_ptr<Simulator> simulator = upload_simulator(plant_text());
    on_851(*simulator, [](Runtime& runtime) {
        UploadBlocks const& blocks = upload_blocks(runtime);
        Answer const info = runtime.read(kUploadInfoGroup, 0, 5042);
        ASSERT_EQ(info.result, 0u);
        ASSERT_EQ(info.data.size(), 64u);
        EXPECT_EQ(word(info.data, 0), blocks.symbols.size());
        EXPECT_EQ(word(info.data, 8), blocks.datatypes.size());
        EXPECT_EQ(word(info.data, 28), 1252u);
        // One byte less than the 64 of the record is refused, not cut.
        EXPECT_EQ(runtime.read(kUploadInfoGroup, 0, 63).result, OrvixSrv::PYXERR_DEVICE_INVALIDSIZE);

        // From entry 2, cut within entry 3.
        std::size_t const cut = blocks.datatypes[2].size() + 5;
        // The offset is bit 31 plus the index of the first entry, so 0x80000002 starts at entry 2.
        Answer const chunk = runtime.read(kDatatypeUploadGroup, 0x80000002u, static_cast<uint32_t>(cut));
        ASSERT_EQ(chunk.result, 0u);
        ASSERT_EQ(chunk.data.size(), cut);
        EXPECT_TRUE(std::equal(blocks.datatypes[2].begin(), blocks.datatypes[2].end(), chunk.data.begin()));
        // The five extra bytes hold the first word of entry 3 and one byte more. That word gives
        // the entry's full size although the entry itself is cut off.
        EXPECT_EQ(word(chunk.data, blocks.datatypes[2].size()), blocks.datatypes[3].size());
        // Without bit 31, or past the last entry, there is nothing to read.
        EXPECT_EQ(runtime.read(kDatatypeUploadGroup, 2, 65536).result, OrvixSrv::PYXERR_DEVICE_INVALIDOFFSET);
        EXPECT_EQ(
            runtime.read(kSymbolUploadGroup, 0x80000000u | static_cast<uint32_t>(blocks.symbols.size()), 65536).result,
            OrvixSrv::PYXERR_DEVICE_INVALIDOFFSET);
        // The minimum is in units of 1024 bytes: 65536 is 64 of them and is refused, 131072 is
        // exactly 128 and is accepted.
        runtime.min_upload_chunk_kb = 128;
        EXPECT_EQ(runtime.read(kSymbolUploadGroup, 0x80000000u, 65536).result, OrvixSrv::PYXERR_DEVICE_INVALIDSIZE);
        EXPECT_EQ(runtime.read(kSymbolUploadGroup, 0x80000000u, 131072).result, 0u);
    });
}

// The same name is loaded under two code pages. Its one non-ASCII letter takes one byte in 1252
// and two in UTF-8, so the length stored in the entry must be 11 and 12.
TEST(SimulatorUpload, texts_are_in_the_runtime_code_page) {
    std::string const description =
        R"({"local_net_id": "1.1.1.1.1.1", "devices": [{"name": "D", "net_id": "5.23.100.7.1.1",
        "runtimes": [{"port": 851, "application_info": false, "code_page": CP,
                      "symbols": [{"name": "MAIN.nW\u00e4rme", "type": "INT", "comment": "\u00b0C"}]}]}]})";
    for (auto const& [code_page, name] : {std::pair{std::string("1252"), std::string("MAIN.nW\xE4rme")},
                                          std::pair{std::string("65001"), std::string("MAIN.nW\xC3\xA4rme")}}) {
        std::string text = description;
        text.replace(text.find("CP"), 2, code_page);
        std::unique_ptr<Simulator> simulator = upload_simulator(text);
        on_851(*simulator, [&](Runtime& runtime) {
            std::vector<uint8_t> const& entry = upload_blocks(runtime).symbols.at(0);
            std::size_t const length = read_le(entry.data() + 24, 2);
            EXPECT_EQ(std::string(entry.begin() + 30, entry.begin() + 30 + static_cast<std::ptrdiff_t>(length)), name)
                << code_page;
        });
    }
}

// The header gives its own size at byte 2, then a count and a byte size for the symbols (4 and 8)
// and for the data types (12 and 16). Header and both sizes must add up to the whole file, with
// the symbols directly behind the header.
TEST(SimulatorUpload, the_vmc_file_holds_the_header_and_both_uploads) {
    std::unique_ptr<Simulator> simulator = upload_simulator(plant_text());
    on_851(*simulator, [](Runtime& runtime) {
        std::vector<uint8_t> const file = vmc_file(runtime);
        UploadBlocks const& blocks = upload_blocks(runtime);
        ASSERT_GE(file.size(), 64u);
        EXPECT_EQ(read_le(file.data() + 2, 2), 64u);
        EXPECT_EQ(word(file, 4), blocks.symbols.size());
        EXPECT_EQ(word(file, 12), blocks.datatypes.size());
        EXPECT_EQ(word(file, 24), 1252u);
        EXPECT_EQ(file.size(), 64u + word(file, 8) + word(file, 16));
        EXPECT_TRUE(std::equal(blocks.symbols[0].begin(), blocks.symbols[0].end(), file.begin() + 64));
    });
}

// The version rises when a load differs from the description in force, not from the first one.
// Loading the same text keeps 1, the changed text gives 2, and going back to the original gives 3.
TEST(SimulatorUpload, a_changed_description_raises_the_symbol_version) {
    std::string const directory = testing::TempDir();
    std::string const same = directory + "/sim_upload_same.json";
    std::string const changed = directory + "/sim_upload_changed.json";
    std::string text = plant_text();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the load operation reads it.
    std::ofstream(same) << text;
    text.replace(text.find("MAIN.nCounter"), 13, "MAIN.nCounted");
    std::ofstream(changed) << text;

    std::unique_ptr<Simulator> simulator = upload_simulator(plant_text());
    // Looks the runtime up anew on each call, so no pointer is kept across a load.
    auto const version = [&] { return on_851(*simulator, [](Runtime& runtime) { return runtime.symbol_version; }); };
    EXPECT_EQ(version(), 1);
    EXPECT_NE(simulator->control(R"({"op": "load", "description": ")" + same + R"("})").find("true"),
              std::string::npos);
    EXPECT_EQ(version(), 1);
    simulator->control(R"({"op": "load", "description": ")" + changed + R"("})");
    EXPECT_EQ(version(), 2);
    simulator->control(R"({"op": "load", "description": ")" + same + R"("})");
    EXPECT_EQ(version(), 3);
    std::remove(same.c_str());
    std::remove(changed.c_str());
}

}  // namespace
}  // namespace PyxSim
