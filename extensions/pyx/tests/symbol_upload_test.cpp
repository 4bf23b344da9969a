// The upload of a runtime's data types and symbols over the in-process simulator and from VMC data: the chunk
// loops with their retries and limits, and what the sample's runtime leaves in the caches.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Helper/json_text.h"
#include "base_types.h"
#include "config_listener.h"
#include "device_states.h"
#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"
#include "sim_upload.h"
#include "simulated_plant.h"
#include "upload_entries.h"
#include "upload_info_parser.h"
#include "upload_test_support.h"

namespace OrvixPyx {
namespace {

using OrvixSrv::ExtensionResult;
using Testing::kRuntime851;
using Testing::SimulatedPlant;
using ZtPyx::Wire::Command;

// A description whose runtime 851 has `count` structure types, each with a comment of `comment` bytes, and one
// symbol of each.
std::string many_types(int count, std::size_t comment, std::string const& runtime_fields = "") {
    std::string types;
    std::string symbols;
    for (int i = 0; i < count; ++i) {
        std::string const name = "ST_T" + std::to_string(i);
        if (i > 0) {
            types += ",";
            symbols += ",";
        }
        // The comment text is there for its size: it pads the type's entry so that a test can
        // choose how many chunks the upload needs.
        types += R"({"name": ")" + name + R"(", "kind": "struct", "comment": ")" + std::string(comment, 'c') +
                 R"(", "members": [{"name": "n", "type": "DINT"}]})";
        symbols += R"({"name": "MAIN.s)" + std::to_string(i) + R"(", "type": ")" + name + R"("})";
    }
    // runtime_fields is inserted directly behind the value false, so a nonempty one must bring its
    // own leading comma.
    return R"({"local_net_id": "192.168.0.10.1.1", "devices": [{"name": "PLC-A", "net_id": "5.23.100.7.1.1",
        "runtimes": [{"port": 851, "application_info": false)" +
           runtime_fields + R"(, "types": [)" + types + R"(], "symbols": [)" + symbols + "]}]}]}";
}

// Joins a simulated plant, an extension state and the parser under test. A test gets its runtime
// from runtime(), passes it to upload(), and then looks at three things: the outcome, the caches
// of the generation that target now points to, and the calls the simulator logged. The description
// is a constructor argument so that a derived fixture can start the plant with another one.
class SymbolUploadTest : public testing::Test {
protected:
    explicit SymbolUploadTest(std::string const& description = Testing::sample_description()) : plant_(description) {
        // The 64-bit operand is needed because the product, 5,000,000,000, does not fit into 32
        // bits.
        state_.set_timeout(OrvixSrv::Timespan(int64_t{5000} * 1000000));
    }

    // Configures the current generation of PLC1 and returns it. After an upload that is the new
    // generation, so a test can call this again to prepare the next upload with other settings.
    RuntimeConfigPtr runtime(QelAddr address = kRuntime851, RuntimeSettings settings = {}) {
        settings.name = "PLC1";
        settings.address = address;
        // Added to the caller's flags and not assigned over them, so kUseVmc survives.
        settings.flags |= RuntimeFlag::kEnabled;
        RuntimeConfigPtr made = state_.get_or_add_runtime("PLC1");
        made->set_settings(settings);
        return made;
    }

    // The target is passed by reference because a successful upload replaces it with the new
    // generation. A test that wants to compare the two must copy the old pointer first.
    UploadOutcome upload(RuntimeConfigPtr& target, SymbolsChanged reason = SymbolsChanged::Changed) {
        // Clearing the log first means that reads_of() and calls() report on the latest upload
        // alone.
        plant_.simulator().clear_calls();
        return parser_.upload(target, reason);
    }

    // The reads of one index group, as (offset, length).
    std::vector<std::pair<uint32_t, uint32_t>> reads_of(uint32_t group) {
        std::vector<std::pair<uint32_t, uint32_t>> reads;
        for (PyxSim::LoggedCall const& call : plant_.simulator().calls()) {
            // The order of the log is kept, so the result also shows in which order the chunks
            // were asked for.
            if (call.command == Command::Read && call.group == group) reads.emplace_back(call.offset, call.read_length);
        }
        return reads;
    }

    // Builds VMC data from the runtime the simulator serves, so both ways of uploading can be
    // checked against the same symbols and types.
    std::vector<uint8_t> vmc_of_851() {
        return plant_.simulator().with_world([](PyxSim::World& world) {
            return PyxSim::vmc_file(*world.device({5, 23, 100, 7, 1, 1})->runtime(851));
        });
    }

    SimulatedPlant plant_;
    ExtensionState state_;
    std::shared_ptr<PortPool> pool_ = std::make_shared<PortPool>();
    // Declared after the state and the port pool because its initializer uses both; members are
    // built in the order of their declaration.
    UploadInfoParser parser_{state_, pool_};
};

// Gives null for a type that is not cached, which the tests also use to prove absence.
DatatypePtr cached_type(RuntimeConfig& runtime, std::string const& name) { return runtime.datatypes.find_locked(name); }

// Follows the upload from the returned outcome to the caches. The runtime held before the call
// must no longer be the current one: target, the outcome and the state all have to name the same
// new generation, or callers would go on working with different caches.
TEST_F(SymbolUploadTest, the_sample_uploads_completely_into_a_new_generation) {
    RuntimeConfigPtr target = runtime();
    RuntimeConfigPtr const before = target;
    UploadOutcome const outcome = upload(target);
    ASSERT_EQ(outcome.first, ExtensionResult()) << outcome.first.text;
    EXPECT_NE(target, before);
    EXPECT_EQ(outcome.second, target);
    EXPECT_EQ(state_.get_or_add_runtime("PLC1"), target);
    EXPECT_EQ(target->code_page.load(), 1252u);

    std::vector<std::string> names;
    {
        // keys() is called with the map's mutex held by hand, and the inner block releases it
        // before the find_locked calls further down.
        OrvixSrv::MutexLock lock(target->symbols.mutex());
        names = target->symbols.keys();
    }
    // Sorted so that the comparison does not depend on the order in which the map lists its keys.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"GVL.bReady", "MAIN.aValues", "MAIN.eMode", "MAIN.fTemp", "MAIN.fbPump",
                                               "MAIN.nCounter", "MAIN.nSecret", "MAIN.sName", "MAIN.stMotor",
                                               "Velmar_SystemInfoVarList._Appinfo"}));
    for (std::string const& name : names) {
        SymbolInfoPtr const symbol = target->symbols.find_locked(name);
        EXPECT_NE(symbol->flags & SymbolInfo::kTopLevel, 0) << name;
        // The type text of a symbol is the key into the type cache, so each symbol must lead to an
        // entry there, including base types, strings and arrays.
        EXPECT_NE(cached_type(*target, symbol->type_text), nullptr) << name << " " << symbol->type_text;
    }
    EXPECT_EQ(target->symbols.find_locked("MAIN.stMotor")->type_text, "ST_Motor");
    EXPECT_TRUE(target->symbols.find_locked("MAIN.nSecret")->attributes.has_flags(PlcAttributeFlag::kHide));

    DatatypePtr const motor = cached_type(*target, "ST_Motor");
    ASSERT_NE(motor, nullptr);
    EXPECT_EQ(motor->kind(), static_cast<uint16_t>(OrvixSrv::ValueType::Struct));
    EXPECT_EQ(motor->size(), 8u);
    ASSERT_EQ(motor->member_count(), 2u);
    EXPECT_EQ(motor->members()[0], DatatypeMember("bOn", "BOOL", 0, 1, "", {}));
    // nSpeed lies at offset 4 although bOn at offset 0 takes one byte. The gap aligns the DINT,
    // and 4 + 4 gives the structure's size of 8.
    EXPECT_EQ(motor->members()[1], DatatypeMember("nSpeed", "DINT", 4, 4, "", {}));
    EXPECT_TRUE(motor->is_declared());
    EXPECT_EQ(motor->flags() & DatatypeFlag::kUnion, 0u);

    DatatypePtr const mode = cached_type(*target, "E_Mode");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->enum_values(), (std::vector<EnumValue>{{0, "Off"}, {1, "Auto"}, {2, "Manual"}}));
    // An enumeration carries the type id of its underlying integer beside its list of values.
    EXPECT_EQ(mode->data_type_id(), PyxTypeId::kInt16);
    EXPECT_TRUE(mode->is_enum());

    DatatypePtr const pump = cached_type(*target, "FB_Pump");
    ASSERT_NE(pump, nullptr);
    ASSERT_EQ(pump->method_count(), 1u);
    EXPECT_EQ(pump->methods()[0].name, "M_Start");
    EXPECT_EQ(pump->methods()[0].return_type, "BOOL");
    ASSERT_EQ(pump->methods()[0].parameters.size(), 1u);
    // The return type and the parameters of a method must survive the upload separately: M_Start
    // returns BOOL and takes one INT input of two bytes.
    EXPECT_EQ(pump->methods()[0].parameters[0], MethodParameter("nSpeed", "INT", "", MethodParameter::kInput, 2));
    ASSERT_EQ(pump->property_count(), 1u);
    EXPECT_EQ(pump->properties()[0].name, "Speed");
    EXPECT_TRUE(pump->properties()[0].has_getter());
    EXPECT_TRUE(pump->properties()[0].has_setter());

    DatatypePtr const values = cached_type(*target, "ARRAY [1..10] OF INT");
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(values->kind(), static_cast<uint16_t>(OrvixSrv::ValueType::Vector));
    EXPECT_EQ(values->array_info().element_type, "INT");
    // The bounds 1..10 include both ends, so the count is 10 - 1 + 1 = 10.
    EXPECT_EQ(values->array_info().element_count, 10u);
    EXPECT_EQ(values->array_info().dimensions, (std::vector<ArrayDimension>{{1, 10}}));
    // 80 characters and the terminating zero make 81 bytes.
    EXPECT_EQ(cached_type(*target, "STRING(80)")->size(), 81u);
    EXPECT_EQ(cached_type(*target, "LREAL")->data_type_id(), PyxTypeId::kLReal);

    // The access rules walk the trees the analysis built; the caches were copied to their snapshots.
    EXPECT_TRUE(target->is_hidden_or_not_whitelisted("MAIN.nSecret"));
    EXPECT_FALSE(target->is_hidden_or_not_whitelisted("MAIN.nCounter"));
    // The snapshots are maps of their own beside the live caches, so they are looked up
    // separately.
    EXPECT_NE(target->datatype_snapshot.find_locked("ST_Motor"), nullptr);
    EXPECT_NE(target->symbol_snapshot.find_locked("MAIN.stMotor"), nullptr);
    EXPECT_NE(cached_type(*target, kPlaceholderTypeName), nullptr);
}

// Checks the requests themselves: one read of the upload information, then one chunk for the types
// and one for the symbols. The second half runs an upload with the reason Unknown, which reads
// nothing but still has to replace the generation and release the handles of the old one.
TEST_F(SymbolUploadTest, the_reads_follow_the_upload_information) {
    RuntimeConfigPtr target = runtime();
    ASSERT_FALSE(upload(target).first.failed());
    EXPECT_EQ(reads_of(kUploadInfoGroup), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 5042}}));
    // Everything fits the first chunk of each kind.
    EXPECT_EQ(reads_of(kDatatypeUploadGroup), (std::vector<std::pair<uint32_t, uint32_t>>{{0x80000000u, 65536}}));
    // Symbols start with chunks of 512 KiB (524288 bytes), types with 64 KiB (65536). In both
    // offsets the top bit is set and the lower 31 bits hold the position, here 0.
    EXPECT_EQ(reads_of(kSymbolUploadGroup), (std::vector<std::pair<uint32_t, uint32_t>>{{0x80000000u, 524288}}));

    // No upload at all still rebuilds the runtime and gives its handles back.
    RuntimeConfigPtr const before = target;
    {
        // A valid handle is planted in the old generation, so that there is something to give back
        // when it is replaced.
        SymbolInfo held;
        held.handle = 0x1234;
        held.handle_state = HandleState::Valid;
        target->symbols.insert_locked("MAIN.nCounter", std::make_shared<SymbolInfo const>(held));
    }
    EXPECT_EQ(upload(target, SymbolsChanged::Unknown).first, ExtensionResult());
    EXPECT_NE(target, before);
    // The new generation starts with an empty symbol cache; the entry planted above is not carried
    // over.
    EXPECT_TRUE(target->symbols.empty_locked());
    EXPECT_TRUE(reads_of(kUploadInfoGroup).empty());
    std::vector<PyxSim::LoggedCall> const calls = plant_.simulator().calls();
    // The release is recognised by a sum write in the log. The simulator's log was cleared when
    // this upload began, so the write belongs to it.
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [](PyxSim::LoggedCall const& call) { return call.group == kSumWriteGroup; }));
}

// Failures of the device's reads, by what the runtime is told to do.
TEST_F(SymbolUploadTest, device_failures_end_the_upload_with_their_texts) {
    // A fault for the simulator to inject, and the code and text that the upload must report for
    // it.
    struct Case {
        char const* fault;
        uint32_t code;
        char const* text;
    };
    // The reported code is not always the device's. 0x701 on the upload information and 0x710 on
    // either upload group become HMI_PYX_E_UPLOAD_DATA, while the timeout 0x745 and the code 0x70C
    // are passed on unchanged. The text names the group, and for a failed chunk also its size, so
    // it tells which of the reads went wrong.
    Case const cases[] = {
        {R"({"op": "fault", "kind": "result", "group": "0xF00F", "code": "0x745"})", 0x745,
         "Timeout during PyxSyncReadReqEx2 for index-group PYXIGRP_SYM_UPLOADINFO2."},
        {R"({"op": "fault", "kind": "result", "group": "0xF00F", "code": "0x701"})", OrvixSrv::HMI_PYX_E_UPLOAD_DATA,
         "PYXIGRP_SYM_UPLOADINFO2 unavailable."},
        {R"({"op": "fault", "kind": "result", "group": "0xF00F", "code": "0x70C"})", 0x70C,
         "PYXIGRP_SYM_UPLOADINFO2 unavailable."},
        {R"({"op": "fault", "kind": "result", "group": "0xF00E", "code": "0x710"})", OrvixSrv::HMI_PYX_E_UPLOAD_DATA,
         "PyxSyncReadReqEx2 failed because PYXIGRP_SYM_DT_UPLOAD does not exist."},
        {R"({"op": "fault", "kind": "result", "group": "0xF00E", "code": "0x745"})", 0x745,
         "Timeout during PyxSyncReadReqEx2 for index-group PYXIGRP_SYM_DT_UPLOAD."},
        {R"({"op": "fault", "kind": "result", "group": "0xF00E", "code": "0x70C"})", 0x70C,
         "PyxSyncReadReqEx2 failed while reading PYXIGRP_SYM_DT_UPLOAD in chunks of size 64kb."},
        // The symbol upload does not grow its chunks.
        {R"({"op": "fault", "kind": "result", "group": "0xF00B", "code": "0x705"})", 0x705,
         "PyxSyncReadReqEx2 failed while reading PYXIGRP_SYM_UPLOAD in chunks of size 512kb."},
        {R"({"op": "fault", "kind": "result", "group": "0xF00B", "code": "0x710"})", OrvixSrv::HMI_PYX_E_UPLOAD_DATA,
         "PyxSyncReadReqEx2 failed because PYXIGRP_SYM_UPLOAD does not exist."},
    };
    for (Case const& c : cases) {
        // Without this the fault of the previous row would stay active and could end the upload
        // before the read that this row is about.
        plant_.control(R"({"op": "clear_faults"})");
        plant_.control(c.fault);
        RuntimeConfigPtr target = runtime();
        UploadOutcome const outcome = upload(target);
        EXPECT_EQ(outcome.first, ExtensionResult(c.code, c.text)) << c.fault;
        // A failed upload also returns a runtime in its outcome, and it must be the one the
        // caller's pointer names.
        EXPECT_EQ(outcome.second, target);
        // Symbols go in only after their last chunk.
        EXPECT_TRUE(target->symbols.empty_locked()) << c.fault;
    }
}

// The device answers 0x705 to each size, so the chunk doubles from 64 to 1024 KiB in four steps
// and the upload then gives up. The limit is what ends the loop when a device refuses them all.
TEST_F(SymbolUploadTest, a_device_that_finds_every_chunk_too_small_is_asked_up_to_1024kb) {
    plant_.control(R"({"op": "fault", "kind": "result", "group": "0xF00E", "code": "0x705"})");
    RuntimeConfigPtr target = runtime();
    EXPECT_EQ(upload(target).first,
              ExtensionResult(0x705, "PyxSyncReadReqEx2 failed while reading chunk of PYXIGRP_SYM_DT_UPLOAD with "
                                     "maximum chunk size 1024kb."));
    std::vector<uint32_t> lengths;
    for (auto const& [offset, length] : reads_of(kDatatypeUploadGroup)) {
        // Nothing was received, so each retry must ask for the same position again.
        EXPECT_EQ(offset, 0x80000000u);
        lengths.push_back(length / 1024);
    }
    EXPECT_EQ(lengths, (std::vector<uint32_t>{64, 128, 256, 512, 1024}));
}

// The limit of 32768 bytes is half of the first 65536-byte chunk. The request is refused on this
// side with its own code, and the empty list of reads shows that the device was not asked for any
// type data.
TEST_F(SymbolUploadTest, a_response_size_limit_below_64kb_refuses_the_first_chunk_without_a_read) {
    state_.set_response_size_limit(32768);
    RuntimeConfigPtr target = runtime();
    EXPECT_EQ(upload(target).first,
              ExtensionResult(OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE,
                              "PyxSyncReadReqEx2 failed while reading PYXIGRP_SYM_DT_UPLOAD in chunks of size 64kb."));
    EXPECT_TRUE(reads_of(kDatatypeUploadGroup).empty());
}

// The plant is built in the base constructor and TEST_F creates its fixture without arguments, so
// another description needs a fixture class of its own.
class LargeUploadTest : public SymbolUploadTest {
protected:
    // 1500 entries of about 1 KiB: the data types need about 23 chunks of 64 KiB; the smallest chunk the
    // device takes is 128 KiB.
    LargeUploadTest() : SymbolUploadTest(many_types(1500, 1000, R"(, "min_upload_chunk_kb": 128)")) {}
};

// Covers growing the chunk and continuing behind a cut-off entry in one upload. The type and
// symbol lookups show that the entries arrived intact; the logged reads show how they were
// fetched.
TEST_F(LargeUploadTest, cut_off_entries_are_read_again_at_the_start_of_the_next_chunk) {
    RuntimeConfigPtr target = runtime();
    UploadOutcome const outcome = upload(target);
    ASSERT_EQ(outcome.first, ExtensionResult()) << outcome.first.text;
    // Steps of 97 check 16 of the 1500 entries, from 0 to 1455, spread over the whole upload and
    // so over many chunks.
    for (int i = 0; i < 1500; i += 97) {
        DatatypePtr const type = cached_type(*target, "ST_T" + std::to_string(i));
        ASSERT_NE(type, nullptr) << i;
        EXPECT_EQ(type->member_count(), 1u);
        EXPECT_EQ(type->members()[0].type_name, "DINT");
        EXPECT_NE(target->symbols.find_locked("MAIN.s" + std::to_string(i)), nullptr) << i;
    }
    std::vector<std::pair<uint32_t, uint32_t>> const reads = reads_of(kDatatypeUploadGroup);
    // Three reads are the least that show the behaviour: the refused one, its repetition at the
    // larger size and one that continues. The assertion also protects the fixed indices used
    // below.
    ASSERT_GE(reads.size(), 3u);
    // The first read is refused, the chunk doubles and stays doubled; each later chunk starts at the entry the
    // one before cut off, so every entry is read whole once and nothing is skipped.
    EXPECT_EQ(reads[0], std::make_pair(0x80000000u, 65536u));
    uint32_t previous = 0;
    for (std::size_t i = 1; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].second, 131072u);
        // Removes the top bit to leave the position, which can then be compared from one read to
        // the next.
        uint32_t const first = reads[i].first & 0x7FFFFFFF;
        // The first accepted read starts at 0, the same value previous begins with, so the strict
        // comparison can start only with the read after it.
        if (i > 1) {
            EXPECT_GT(first, previous);
        }
        previous = first;
    }
    // The repetition after the refusal goes back to the start, since the refused read delivered no
    // entries.
    EXPECT_EQ(reads[1].first, 0x80000000u);
}

// Runs the upload from the three blobs in the settings instead of from a device, first with
// complete data and then with one blob missing or damaged at a time. The reason VmcData goes
// together with the flag kUseVmc in the settings.
TEST_F(SymbolUploadTest, vmc_data_is_read_from_the_settings_whole) {
    std::vector<uint8_t> const file = vmc_of_851();
    std::string const text(file.begin(), file.end());
    RuntimeSettings settings;
    settings.flags = RuntimeFlag::kUseVmc;
    VmcData const data = vmc_data_of(text);
    settings.upload_info_blob = data.upload_info;
    settings.symbol_blob = data.symbols;
    settings.datatype_blob = data.datatypes;
    // No device behind the address: nothing is asked of it.
    RuntimeConfigPtr target = runtime(make_qel_addr({9, 9, 9, 9, 1, 1}, 851), settings);
    UploadOutcome const outcome = upload(target, SymbolsChanged::VmcData);
    ASSERT_EQ(outcome.first, ExtensionResult()) << outcome.first.text;
    // Checks the whole log and not just the upload groups, so a handle release or any other
    // request would be noticed as well.
    EXPECT_TRUE(plant_.simulator().calls().empty());
    EXPECT_NE(target->symbols.find_locked("MAIN.fbPump"), nullptr);
    EXPECT_EQ(cached_type(*target, "FB_Pump")->method_count(), 1u);
    EXPECT_TRUE(target->is_hidden_or_not_whitelisted("MAIN.nSecret"));

    struct Case {
        char const* what;
        std::vector<uint8_t> info;
        std::vector<uint8_t> symbols;
        std::vector<uint8_t> datatypes;
        ExtensionResult result;
    };
    std::vector<uint8_t> short_info = data.upload_info;
    // One byte less than the 64 that upload_info() further down produces and the upload accepts.
    short_info.resize(63);
    // The last symbol entry left out.
    std::vector<uint8_t> fewer_symbols = data.symbols;
    std::size_t last = 0;
    // Each entry begins with its own length, so adding it leads to the next one. When the loop
    // ends, last holds the start of the final entry, and cutting there removes exactly that entry
    // while the upload information still counts it.
    for (std::size_t at = 0; at < fewer_symbols.size(); at += read_u32(fewer_symbols.data() + at)) last = at;
    fewer_symbols.resize(last);
    // The first entry one byte short.
    std::vector<uint8_t> cut_first = data.datatypes;
    // The stated length is left as it was, so the entry now claims one byte more than the data
    // holds.
    cut_first.resize(read_u32(cut_first.data()) - 1);
    Case const cases[] = {
        {"63 bytes of upload information", short_info, data.symbols, data.datatypes,
         ExtensionResult(
             OrvixSrv::HMI_PYX_E_UPLOAD_DATA,
             "PyxSyncReadReqEx2 returned not enough data while reading PYXIGRP_SYM_UPLOADINFO2 (returned 63 "
             "bytes).")},
        {"no upload information",
         {},
         data.symbols,
         data.datatypes,
         ExtensionResult(OrvixSrv::HMI_PYX_E_UPLOAD_DATA,
                         "VMC upload info (PYXIGRP_SYM_UPLOADINFO2) data unavailable.")},
        {"no data types",
         data.upload_info,
         data.symbols,
         {},
         ExtensionResult(OrvixSrv::HMI_PYX_E_UPLOAD_DATA,
                         "VMC datatype upload (PYXIGRP_SYM_DT_UPLOAD) data unavailable.")},
        {"no symbols",
         data.upload_info,
         {},
         data.datatypes,
         ExtensionResult(OrvixSrv::HMI_PYX_E_UPLOAD_DATA, "VMC symbol upload (PYXIGRP_SYM_UPLOAD) data unavailable.")},
        {"fewer symbols than counted", data.upload_info, fewer_symbols, data.datatypes,
         ExtensionResult(
             OrvixSrv::HMI_PYX_E_UPLOAD_DATA,
             "VMC symbol upload (PYXIGRP_SYM_UPLOAD) data holds fewer entries than the upload info counts.")},
        {"a first entry that does not fit", data.upload_info, data.symbols, cut_first,
         ExtensionResult(OrvixSrv::HMI_PYX_E_UPLOAD_DATA, "Malformed datatype entry 0.")},
    };
    for (Case const& c : cases) {
        // All three blobs are set again for each row, so that nothing from the row before remains
        // in the shared settings.
        settings.upload_info_blob = c.info;
        settings.symbol_blob = c.symbols;
        settings.datatype_blob = c.datatypes;
        RuntimeConfigPtr vmc = runtime(make_qel_addr({9, 9, 9, 9, 1, 1}, 851), settings);
        EXPECT_EQ(upload(vmc, SymbolsChanged::VmcData).first, c.result) << c.what;
    }
}

// Builds upload information with chosen counts and sizes, so that they can disagree with the data
// beside them. The four numbers go to offsets 0, 4, 8 and 12 and the code page to 28; everything
// else stays zero.
std::vector<uint8_t> upload_info(uint32_t symbols, uint32_t symbol_bytes, uint32_t datatypes, uint32_t datatype_bytes,
                                 uint32_t code_page = 1252) {
    std::vector<uint8_t> info(64, 0);
    write_u32(info.data(), symbols);
    write_u32(info.data() + 4, symbol_bytes);
    write_u32(info.data() + 8, datatypes);
    write_u32(info.data() + 12, datatype_bytes);
    write_u32(info.data() + 28, code_page);
    return info;
}

// Entries are placed end to end without separators, as each one states its own length.
std::vector<uint8_t> joined(std::vector<std::vector<uint8_t>> const& entries) {
    std::vector<uint8_t> out;
    for (std::vector<uint8_t> const& entry : entries) out.insert(out.end(), entry.begin(), entry.end());
    return out;
}

// What the counts of the upload information leave out, over hand-made VMC data.
TEST_F(SymbolUploadTest, the_counts_decide_what_is_read) {
    // The two entries for MAIN.x have different types, which makes it visible which of them was
    // kept.
    std::vector<uint8_t> const symbols =
        joined({Testing::symbol_entry("MAIN.x", "INT"), Testing::symbol_entry("MAIN.x", "DINT"),
                Testing::symbol_entry("MAIN.y", "ST_A")});
    Testing::DatatypeItem type;
    // Has to match the type text of MAIN.y, because the checks below look up ST_A both with and
    // without the type data.
    type.name = "ST_A";
    type.id = PyxTypeId::kBigType;
    type.size = 2;
    type.sub_items = {Testing::member_item("n", "INT", 2, 0, PyxTypeId::kInt16)};
    std::vector<uint8_t> const datatypes = type.encode();
    auto const vmc = [&](std::vector<uint8_t> info) {
        RuntimeSettings settings;
        settings.flags = RuntimeFlag::kUseVmc;
        settings.upload_info_blob = std::move(info);
        settings.symbol_blob = symbols;
        settings.datatype_blob = datatypes;
        return runtime(make_qel_addr({9, 9, 9, 9, 1, 1}, 851), settings);
    };
    uint32_t const symbol_bytes = static_cast<uint32_t>(symbols.size());
    uint32_t const datatype_bytes = static_cast<uint32_t>(datatypes.size());

    // Data-type bytes 0: only symbols; two symbols of one name keep the first.
    RuntimeConfigPtr only_symbols = vmc(upload_info(3, symbol_bytes, 1, 0));
    ASSERT_EQ(upload(only_symbols, SymbolsChanged::VmcData).first, ExtensionResult());
    EXPECT_EQ(only_symbols->symbols.find_locked("MAIN.x")->type_text, "INT");
    EXPECT_NE(only_symbols->symbols.find_locked("MAIN.y"), nullptr);
    // MAIN.y names ST_A, so the type has an entry even though its description was not read, but
    // that entry has no members.
    EXPECT_EQ(cached_type(*only_symbols, "ST_A")->member_count(), 0u);

    // Symbol count 0: neither is read, and the analysis runs all the same.
    RuntimeConfigPtr none = vmc(upload_info(0, symbol_bytes, 1, datatype_bytes));
    ASSERT_EQ(upload(none, SymbolsChanged::VmcData).first, ExtensionResult());
    EXPECT_TRUE(none->symbols.empty_locked());
    EXPECT_EQ(cached_type(*none, "ST_A"), nullptr);
    // The placeholder type is the sign that the analysis ran, since with nothing read no symbol or
    // type could show it.
    EXPECT_NE(cached_type(*none, kPlaceholderTypeName), nullptr);

    RuntimeConfigPtr both = vmc(upload_info(3, symbol_bytes, 1, datatype_bytes));
    ASSERT_EQ(upload(both, SymbolsChanged::VmcData).first, ExtensionResult());
    // The counterpart of the first upload: with the type bytes counted, ST_A comes from its
    // description and has its one member.
    EXPECT_EQ(cached_type(*both, "ST_A")->member_count(), 1u);
    EXPECT_EQ(cached_type(*both, "ST_A")->members()[0].type_name, "INT");
}

}  // namespace
}  // namespace OrvixPyx
