// The batched symbol access of one command group over the in-process simulator: the plan, the sum requests
// and the answers, read and write, method calls and properties, subscriptions and the online-change check.

#include "symbol_values.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "Helper/json_text.h"
#include "port_pool.h"
#include "pyx/pyx_result_codes.h"
#include "simulated_plant.h"
#include "symbol_cache.h"
#include "upload_info_parser.h"
#include "upload_test_support.h"

namespace OrvixPyx {
namespace {

using GroupCommand = OrvixSrv::Command;
using OrvixSrv::ExtensionResult;
using OrvixSrv::Value;
using Testing::kRuntime851;

// The values here are the ones the tests expect, and the counter of 1 is the one the fixture
// stores as already known. M_Start stores its input in nSpeedSet, the same member that stands
// behind the three properties, so a method call can be checked through a property read.
// MAIN.fbHidden and MAIN.nSecret carry the Hide attribute for the refusals.
constexpr char kValuesDescription[] = R"json({
  "local_net_id": "192.168.0.10.1.1",
  "devices": [{
    "name": "PLC-A", "net_id": "5.23.100.7.1.1",
    "runtimes": [{
      "port": 851, "online_change_counter": 1,
      "types": [
        {"name": "ST_Motor", "kind": "struct",
         "members": [{"name": "bOn", "type": "BOOL"}, {"name": "nSpeed", "type": "DINT"}]},
        {"name": "FB_Pump", "kind": "function_block",
         "members": [{"name": "nSpeedSet", "type": "INT"}],
         "methods": [
           {"name": "M_Start", "return": "BOOL", "returns": true,
            "parameters": [{"name": "nSpeed", "type": "INT", "direction": "in", "store": "nSpeedSet"}]},
           {"name": "M_Stop", "return": "VOID"},
           {"name": "M_Calc", "return": "INT", "returns": 5,
            "parameters": [{"name": "nIn", "type": "INT", "direction": "in"},
                           {"name": "bOk", "type": "BOOL", "direction": "out", "answer": true}]},
           {"name": "M_Twice", "parameters": [{"name": "nValue", "type": "INT", "direction": "in_out"}]}
         ],
         "properties": [
           {"name": "Speed", "type": "INT", "get": true, "set": true, "member": "nSpeedSet"},
           {"name": "GetOnly", "type": "INT", "get": true, "member": "nSpeedSet"},
           {"name": "SetOnly", "type": "INT", "set": true, "member": "nSpeedSet"}
         ]}
      ],
      "symbols": [
        {"name": "MAIN.nCounter", "type": "INT", "value": 7},
        {"name": "MAIN.nOther", "type": "INT", "value": 3},
        {"name": "MAIN.sName", "type": "STRING(80)", "value": "Line 1"},
        {"name": "MAIN.stMotor", "type": "ST_Motor", "value": {"bOn": true, "nSpeed": 1500}},
        {"name": "MAIN.bBit", "type": "BIT", "value": 1},
        {"name": "MAIN.b3", "type": "BIT3"},
        {"name": "MAIN.b8", "type": "BIT8", "value": 5},
        {"name": "MAIN.fbPump", "type": "FB_Pump"},
        {"name": "MAIN.fbHidden", "type": "FB_Pump", "attributes": {"OrvixSymbol.Hide": ""}},
        {"name": "MAIN.nSecret", "type": "INT", "attributes": {"OrvixSymbol.Hide": ""}}
      ]
    }]
  }]
})json";

// One command of a group: its path within the runtime, and what it writes.
struct Request {
    // A '#' separates a method from its symbol, as in MAIN.fbPump#M_Start, while a property
    // follows a dot like a member.
    std::string path;
    // JSON text, so 8 becomes a number. When it is empty, group() sets no write value and the
    // command is a plain read or a call without parameters.
    std::string write_json;
    // JSON for the command's extension data. Left empty, none is set; a previousValue key inside
    // OrvixSrv asks for the value before the write.
    std::string extension_json;
};

// Holds one simulated device and one uploaded runtime per test. Handles and statuses live as long
// as the fixture, so a first run in a test also fetches handles and later runs do not; tests that
// count requests or place faults depend on this difference.
class SymbolValuesTest : public testing::Test {
protected:
    // The settings must be in place before the upload, and the upload before any command, because
    // it fills the symbol and type caches that the paths are looked up in. Derived fixtures change
    // only the extra flags or the description.
    explicit SymbolValuesTest(uint8_t flags = 0, char const* description = kValuesDescription) : plant_(description) {
        // The int64_t factor makes the product 64 bits wide: 5000 * 1000000 is 5,000,000,000,
        // which a 32-bit int cannot hold.
        state_.set_timeout(OrvixSrv::Timespan(int64_t{5000} * 1000000));
        RuntimeSettings settings;
        settings.name = "PLC1";
        settings.address = kRuntime851;
        settings.flags |= RuntimeFlag::kEnabled | flags;
        runtime_ = state_.get_or_add_runtime("PLC1");
        runtime_->set_settings(settings);
        // A failed upload is only recorded by EXPECT and the constructor goes on, because the
        // fatal ASSERT macros return from the function and cannot be used in a constructor.
        UploadOutcome const outcome = parser_.upload(runtime_, SymbolsChanged::Changed);
        EXPECT_FALSE(outcome.first.failed()) << outcome.first.text;
        RuntimeStatus status;
        // Has to equal online_change_counter in the description. A different number would make the
        // first group look as if the program had changed since the upload.
        status.online_change_count = 1;
        statuses_.store(runtime_->key(), status);
    }

    // The group's commands, made anew for every run.
    std::vector<GroupCommand*> group(std::vector<Request> const& requests) {
        // Destroys the commands of the previous call, so pointers from an earlier group() must not
        // be used once a new group is made.
        commands_.clear();
        std::vector<GroupCommand*> made;
        for (Request const& request : requests) {
            // A deque keeps its elements in place when it grows at the end, so the pointers
            // already collected stay valid. A vector could move the commands while the group is
            // still being built.
            GroupCommand& command = commands_.emplace_back();
            if (!request.write_json.empty()) command.set_write_value(OrvixSrv::Json::parse(request.write_json));
            if (!request.extension_json.empty())
                command.set_extension_data(OrvixSrv::Json::parse(request.extension_json));
            made.push_back(&command);
        }
        return made;
    }
    // Pairs commands and paths by index, so requests must be the list the commands were made from,
    // in the same order. The map is keyed by the command's address; a path may therefore occur
    // twice in one group, as MAIN.nCounter does.
    OrvixSrv::CommandTexts texts(std::vector<GroupCommand*> const& commands, std::vector<Request> const& requests) {
        OrvixSrv::CommandTexts out;
        for (std::size_t i = 0; i < commands.size(); ++i) out[commands[i]] = requests[i].path;
        return out;
    }
    // Runs the whole chain once for the group. The returned result speaks for the group as a
    // whole; a command that fails by itself is reported only in the command, which is why tests
    // check both. The call log is emptied first, so sums() describes the last run alone.
    ExtensionResult run(std::vector<GroupCommand*> const& commands, std::vector<Request> const& requests,
                        Subscription* subscription = nullptr) {
        plant_.simulator().clear_calls();
        return read_symbol_values(state_, statuses_, texts(commands, requests), runtime_, port_.get(), subscription);
    }
    // Sum requests (group, entry count) sent to the runtime since the last run, and the counter reads.
    std::vector<std::pair<uint32_t, uint32_t>> sums() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (PyxSim::LoggedCall const& call : plant_.simulator().calls()) {
            // The range check takes in the read, write and read-write sum groups. For these calls
            // the logged offset is the number of entries, so a sum read of eight values is listed
            // as {kSumReadGroup, 8}.
            if (call.group >= kSumReadGroup && call.group <= kSumReadWriteGroup)
                out.emplace_back(call.group, call.offset);
            // Counter reads are listed with a fixed 0 in place of the entry count, so that
            // expected lists can be compared as a whole.
            if (call.group == kValueByNameGroup) out.emplace_back(call.group, 0);
        }
        return out;
    }
    // Gives 0 when the symbol has no record. It is useful only after a run that has fetched the
    // handle, which is why the caller runs its group once before placing a fault on it.
    uint32_t handle_of(std::string const& path) {
        SymbolInfoPtr const symbol = find_symbol_info(runtime_->symbols, path, true);
        return symbol != nullptr ? symbol->handle : 0;
    }
    // Asks the simulator directly and not through the code under test, so it shows what the device
    // really holds after a write. The path is pasted into the JSON unescaped and must not contain
    // quotes or backslashes.
    std::string device_value(std::string const& path) {
        return plant_.control(R"({"op": "get", "symbol": ")" + path + "\"}");
    }

    // Values are compared as JSON text. Object keys come out sorted by name, not in declaration
    // order, so expected strings have to list them that way.
    static std::string json(OrvixSrv::ConstValueRef value) { return OrvixSrv::Json::to_string(value); }
    // Joins code and reason, so that one comparison checks both and a mismatch shows the text as
    // well.
    static ExtensionResult result_of(GroupCommand const* command) {
        return ExtensionResult(command->extension_result(), command->reason());
    }

    // Declared first, so it is built before the port, the state and the parser and destroyed after
    // all of them.
    Testing::SimulatedPlant plant_;
    Testing::OpenPort port_;
    ExtensionState state_;
    std::shared_ptr<PortPool> pool_ = std::make_shared<PortPool>();
    // Initialised from state_ and pool_, which must stay declared above it, since members are
    // built in the order of their declaration.
    UploadInfoParser parser_{state_, pool_};
    RuntimeConfigPtr runtime_;
    RuntimeStatusMap statuses_;
    std::deque<GroupCommand> commands_;
};

// Mixes good and refused commands in one group. Each refusal must stay with its own command, and
// the answers must still reach the right ones: the final sum read has eight entries although only
// six of the ten commands succeed.
TEST_F(SymbolValuesTest, one_group_reads_writes_and_refuses_per_command) {
    std::vector<Request> const requests = {
        {"MAIN.nCounter", "", ""},
        {"MAIN.sName", "", ""},
        {"MAIN.nOther", "8", ""},
        {"MAIN.stMotor", R"({"nSpeed": 1600})", ""},
        {"MAIN.nMissing", "", ""},
        {"MAIN.bBit", "", ""},
        {"MAIN.b8", "", ""},
        {"MAIN.b3", "", ""},
        {"MAIN.nCounter", "40000", ""},
        {"MAIN.nSecret", "1", ""},
    };
    std::vector<GroupCommand*> const commands = group(requests);
    ASSERT_FALSE(run(commands, requests).failed());
    EXPECT_EQ(result_of(commands[0]), ExtensionResult());
    EXPECT_EQ(json(commands[0]->read_value()), "7");
    EXPECT_EQ(json(commands[1]->read_value()), "\"Line 1\"");
    // A successful write answers with the value read back afterwards, here the 8 just written over
    // the 3 of the description.
    EXPECT_EQ(json(commands[2]->read_value()), "8");
    // Only nSpeed was given. bOn keeps the device's true because the current bytes are read first
    // and the given member is merged into them.
    EXPECT_EQ(json(commands[3]->read_value()), R"({"bOn":true,"nSpeed":1600})");
    EXPECT_EQ(commands[4]->extension_result(), OrvixSrv::HMI_PYX_E_INVALID_SYMBOL) << commands[4]->reason();
    EXPECT_EQ(result_of(commands[5]), ExtensionResult()) << commands[5]->reason();
    EXPECT_EQ(result_of(commands[6]), ExtensionResult()) << commands[6]->reason();
    EXPECT_EQ(result_of(commands[7]),
              ExtensionResult(OrvixSrv::HMI_PYX_E_NOT_IMPLEMENTED,
                              "Accessing variables of type 'BIT3' directly is not supported. [MAIN.b3]"));
    // The refused encoding keeps its read slot: the commands after it read their own values.
    EXPECT_EQ(result_of(commands[8]),
              ExtensionResult(OrvixSrv::HMI_PYX_E_INVALID_DATA, "Value out of range: 40000 > 32767. [MAIN.nCounter]"));
    EXPECT_EQ(commands[9]->extension_result(), OrvixSrv::HMI_PYX_E_SYMBOL_HIDDEN) << commands[9]->reason();
    EXPECT_EQ(device_value("MAIN.nOther"), R"({"ok":true,"value":8})");
    // The structure's current bytes are read, the merged value written, then everything read back.
    auto const sent = sums();
    // Guards the iterator arithmetic below, as end() - 4 is undefined on a shorter list. Only the
    // last four requests are compared because this first run also fetches handles before them.
    ASSERT_GE(sent.size(), 4u);
    std::vector<std::pair<uint32_t, uint32_t>> const tail(sent.end() - 4, sent.end());
    EXPECT_EQ(tail, (std::vector<std::pair<uint32_t, uint32_t>>{
                        {kSumReadGroup, 1}, {kSumWriteGroup, 2}, {kSumReadGroup, 8}, {kValueByNameGroup, 0}}));
    // The times belong to the group's requests and not to single commands, so commands of one run
    // share their start and end.
    EXPECT_EQ(commands[0]->processed_start(), commands[1]->processed_start());
    EXPECT_EQ(commands[0]->processed_end(), commands[3]->processed_end());
    EXPECT_NE(commands[0]->processed_end().nanoseconds(), 0);

    // Handles now cached: one sum read and the counter read.
    std::vector<Request> const reads = {{"MAIN.nCounter", "", ""}, {"MAIN.sName", "", ""}};
    std::vector<GroupCommand*> const again = group(reads);
    ASSERT_FALSE(run(again, reads).failed());
    EXPECT_EQ(sums(), (std::vector<std::pair<uint32_t, uint32_t>>{{kSumReadGroup, 2}, {kValueByNameGroup, 0}}));
    // Still 7: the refused 40000 of the first group never reached the device.
    EXPECT_EQ(json(again[0]->read_value()), "7");
}

// Both commands fail before any value request exists. The group itself still counts as successful,
// and the end time stays 0 because no sum request was made that could set it.
TEST_F(SymbolValuesTest, a_group_that_fails_planning_sends_no_sum_request_and_sets_no_times) {
    std::vector<Request> const requests = {{"MAIN.b3", "", ""}, {"MAIN.nMissing", "", ""}};
    std::vector<GroupCommand*> const commands = group(requests);
    ASSERT_FALSE(run(commands, requests).failed());
    EXPECT_EQ(commands[0]->extension_result(), OrvixSrv::HMI_PYX_E_NOT_IMPLEMENTED);
    EXPECT_EQ(commands[0]->processed_end().nanoseconds(), 0);
    // Only the handle fetch and the counter read.
    auto const sent = sums();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (std::pair<uint32_t, uint32_t>{kValueByNameGroup, 0}));
    // Neither a sum read nor a sum write may appear; either would mean that the plan sent a
    // request without a usable entry.
    for (auto const& [group, count] : sent) EXPECT_TRUE(group == kSumReadWriteGroup || group == kValueByNameGroup);
}

// The previous value is asked for through the extension data and answered in the same place. If
// reading it fails, the write and the read back still go ahead and the previous value becomes
// null.
TEST_F(SymbolValuesTest, previous_values_come_from_a_read_before_the_write) {
    struct Case {
        char const* label;
        char const* extension;
        bool fail_previous_read;
        // A nullptr expects no OrvixSrv entry in the extension data at all, while the text null
        // expects the entry to be there with a null value.
        char const* previous;
    };
    Case const cases[] = {
        {"asked", R"({"OrvixSrv": {"previousValue": null}})", false, "7"},
        {"without OrvixSrv", R"({"other": 1})", false, nullptr},
        {"previous read failed", R"({"OrvixSrv": {"previousValue": null}})", true, "null"},
    };
    // Counts up to 8, 9 and 10 over the cases, so a value left from an earlier case cannot pass
    // for the one written now.
    int written = 8;
    for (Case const& c : cases) {
        plant_.control(R"({"op": "set", "symbol": "MAIN.nCounter", "value": 7})");
        std::vector<Request> const requests = {{"MAIN.nCounter", std::to_string(written), c.extension}};
        std::vector<GroupCommand*> const commands = group(requests);
        if (c.fail_previous_read) {
            run(commands, requests);  // handles first, so that the next sum read is the previous values'
            // The run above has already written its value, so the device is put back to 7 before
            // the run that is checked.
            plant_.control(R"({"op": "set", "symbol": "MAIN.nCounter", "value": 7})");
            // The fault is spent after one sum read. It hits the read before the write, and the
            // read back after the write succeeds again.
            plant_.control(R"({"op": "fault", "kind": "result", "code": 1796, "group": "0xF080", "count": 1})");
        }
        ASSERT_FALSE(run(commands, requests).failed()) << c.label;
        EXPECT_EQ(result_of(commands[0]), ExtensionResult()) << c.label;
        EXPECT_EQ(json(commands[0]->read_value()), std::to_string(written)) << c.label;
        OrvixSrv::ConstValueRef const data = commands[0]->extension_data();
        if (c.previous == nullptr) {
            EXPECT_FALSE(data.contains("OrvixSrv")) << c.label;
        } else {
            EXPECT_EQ(json(data["OrvixSrv"]["previousValue"]), c.previous) << c.label;
        }
        ++written;
    }
}

// A sum request can succeed as a whole while one of its entries fails. The entry's code 1808
// becomes the result of that command, and the neighbour keeps its value.
TEST_F(SymbolValuesTest, a_failing_sub_request_fails_only_its_command) {
    std::vector<Request> const requests = {{"MAIN.nCounter", "", ""}, {"MAIN.sName", "", ""}};
    std::vector<GroupCommand*> const commands = group(requests);
    run(commands, requests);
    // Aimed by handle at a single entry and not at the sum request around it. The handle is known
    // only because the group has already run once.
    plant_.control(R"({"op": "fault", "kind": "entry_error", "code": 1808, "group": "0xF005", "offset": )" +
                   std::to_string(handle_of("MAIN.nCounter")) + R"(, "count": 1})");
    std::vector<GroupCommand*> const again = group(requests);
    ASSERT_FALSE(run(again, requests).failed());
    EXPECT_EQ(result_of(again[0]), ExtensionResult(1808, "Read request failed. [MAIN.nCounter]"));
    // The plan typed the read value before the read; a failed command still carries none.
    EXPECT_EQ(again[0]->read_value().type(), OrvixSrv::ValueType::Null);
    EXPECT_EQ(json(again[1]->read_value()), "\"Line 1\"");
}

// The first fault moves the counter while the sum read is under way, so it is noticed by the
// counter read that ends the group; the second makes the sum read itself answer 1809. Both must
// give the same group error, and values already read must not be handed out.
TEST_F(SymbolValuesTest, a_changed_program_fails_every_command_of_the_group) {
    struct Case {
        char const* label;
        char const* fault;
    };
    Case const cases[] = {
        {"counter moved during the request",
         R"({"op": "fault", "kind": "online_change", "group": "0xF080", "count": 1})"},
        {"symbol version invalid", R"({"op": "fault", "kind": "result", "code": 1809, "group": "0xF080", "count": 1})"},
    };
    for (Case const& c : cases) {
        std::vector<Request> const requests = {{"MAIN.nCounter", "", ""}, {"MAIN.b3", "", ""}};
        std::vector<GroupCommand*> const commands = group(requests);
        // Fetches the handles first, so that the next sum read of the checked run is the one the
        // fault meets.
        run(commands, requests);
        std::vector<GroupCommand*> const again = group(requests);
        plant_.control(c.fault);
        EXPECT_EQ(run(again, requests).code, OrvixSrv::HMI_PYX_E_PENDING_ONLINE_CHANGE) << c.label;
        EXPECT_EQ(result_of(again[0]),
                  ExtensionResult(OrvixSrv::HMI_PYX_E_PENDING_ONLINE_CHANGE,
                                  "Symbol version or online change counter changed while the request was being "
                                  "processed."))
            << c.label;
        EXPECT_EQ(again[0]->read_value().type(), OrvixSrv::ValueType::Null) << c.label;
        // An earlier failure stays.
        EXPECT_EQ(again[1]->extension_result(), OrvixSrv::HMI_PYX_E_NOT_IMPLEMENTED) << c.label;
        // The first case has moved the device's counter. Its current number is stored as the known
        // one; otherwise the next case would fail because of the old count and not because of its
        // own fault.
        RuntimeStatus status;
        status.online_change_count = static_cast<int32_t>(plant_.simulator().with_world([](PyxSim::World& world) {
            return world.device({5, 23, 100, 7, 1, 1})->runtime(851)->online_change_counter;
        }));
        statuses_.store(runtime_->key(), status);
    }
}

// A STRING(80) takes 81 bytes with its terminator, and 4 bytes of result code per entry make the
// 85 in the message. The INT needs 2 + 4 = 6 bytes and fits under the limit of 40, so in a mixed
// group it is still read.
TEST_F(SymbolValuesTest, an_oversized_read_fails_the_whole_group_with_the_limit_named) {
    std::vector<Request> const several = {{"MAIN.sName", "", ""}, {"MAIN.nCounter", "", ""}};
    std::vector<GroupCommand*> const warm = group(several);
    ASSERT_FALSE(run(warm, several).failed());
    // Lowered only after the warm-up run, so that the limit meets the value read with the handles
    // already cached.
    state_.set_response_size_limit(40);
    std::vector<Request> const requests = {{"MAIN.sName", "", ""}};
    std::vector<GroupCommand*> const commands = group(requests);
    EXPECT_EQ(run(commands, requests).code, OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE);
    EXPECT_EQ(result_of(commands[0]).text,
              "Sum PYX read request failed. It contained 1 requests that should return a total of 85 bytes. The "
              "maximum response size is 40 bytes.");
    // Among others it is split off and only its own command fails.
    std::vector<GroupCommand*> const split = group(several);
    ASSERT_FALSE(run(split, several).failed());
    EXPECT_EQ(result_of(split[0]),
              ExtensionResult(OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE, "Read request failed. [MAIN.sName]"));
    EXPECT_EQ(json(split[1]->read_value()), "7");
}

// The same commands are run again here instead of new ones from group(), because the subscription
// keeps its state per command.
TEST_F(SymbolValuesTest, a_subscription_decodes_unchanged_bytes_once) {
    Subscription subscription;
    std::vector<Request> const requests = {{"MAIN.nCounter", "", ""}};
    std::vector<GroupCommand*> const commands = group(requests);
    ASSERT_FALSE(run(commands, requests, &subscription).failed());
    EXPECT_EQ(json(commands[0]->read_value()), "7");
    ReadCacheEntry& entry = subscription.state_of(commands[0]);
    EXPECT_TRUE(entry.value_checksum_valid);

    // Same bytes, same runtime: not decoded (the value a run left stays), one unchanged run counted.
    commands[0]->set_read_value(Value(99));
    ASSERT_FALSE(run(commands, requests, &subscription).failed());
    EXPECT_EQ(json(commands[0]->read_value()), "99");
    EXPECT_EQ(entry.unchanged_runs, 1u);

    struct Case {
        char const* label;
        void (*change)(ReadCacheEntry&);
    };
    Case const cases[] = {
        {"another runtime key", [](ReadCacheEntry& e) { e.runtime_key = "rebuilt"; }},
        // Bytes that differ under an equal checksum are a new value all the same.
        {"other bytes, same checksum",
         [](ReadCacheEntry& e) {
             // The device sends 7 as the bytes 7, 0. Only the remembered bytes are changed and the
             // stored checksum is left alone, so a comparison by checksum alone would wrongly skip
             // the decoding.
             e.last_bytes = {0, 0};
         }},
    };
    for (Case const& c : cases) {
        c.change(entry);
        commands[0]->set_read_value(Value(99));
        ASSERT_FALSE(run(commands, requests, &subscription).failed()) << c.label;
        EXPECT_EQ(json(commands[0]->read_value()), "7") << c.label;
        // The run before the cases had raised the count to 1, so 0 shows that a decoded value
        // starts the count again.
        EXPECT_EQ(entry.unchanged_runs, 0u) << c.label;
    }
}

TEST_F(SymbolValuesTest, methods_are_called_with_their_parameters_and_answer_their_outputs) {
    struct Case {
        char const* path;
        char const* write;
        uint32_t code;
        char const* read;
    };
    // A method with nothing but a return value answers it bare, as M_Start does with true. Output
    // or in_out parameters turn the answer into an object with returnValue beside them, and a
    // method without a return type gives null there. Refused calls leave the read value null.
    Case const cases[] = {
        {"MAIN.fbPump#M_Start", R"({"nSpeed": 900})", 0, "true"},
        {"MAIN.fbPump#M_Stop", "", 0, "null"},
        {"MAIN.fbPump#M_Calc", R"({"nIn": 2})", 0, R"({"outputParameters":{"bOk":true},"returnValue":5})"},
        {"MAIN.fbPump#M_Twice", R"({"nValue": 4})", 0, R"({"inputOutputParameters":{"nValue":4},"returnValue":null})"},
        {"MAIN.fbPump#M_Calc", R"({"other": 2})", OrvixSrv::HMI_PYX_E_MISSING_PARAMETER, "null"},
        {"MAIN.fbHidden#M_Stop", "", OrvixSrv::HMI_PYX_E_SYMBOL_HIDDEN, "null"},
    };
    std::vector<Request> requests;
    for (Case const& c : cases) requests.push_back({c.path, c.write, ""});
    std::vector<GroupCommand*> const commands = group(requests);
    ASSERT_FALSE(run(commands, requests).failed());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(commands[i]->extension_result(), cases[i].code) << cases[i].path << ": " << commands[i]->reason();
        EXPECT_EQ(json(commands[i]->read_value()), cases[i].read) << cases[i].path;
    }
    EXPECT_EQ(std::string(commands[4]->reason()), "Missing method parameter 'nIn'. [MAIN.fbPump#M_Calc]");
    // The input went into the member behind the property: the getter reads it.
    std::vector<Request> const speed = {{"MAIN.fbPump.Speed", "", ""}};
    std::vector<GroupCommand*> const read = group(speed);
    ASSERT_FALSE(run(read, speed).failed());
    EXPECT_EQ(json(read[0]->read_value()), "900");
}

// Each case is a group of its own, run in order against the same member: the 321 written through
// Speed is what GetOnly reads next. Writing without a setter and reading without a getter are
// refused with different codes, and a write without a getter succeeds with a null value.
TEST_F(SymbolValuesTest, properties_take_their_getter_and_setter) {
    struct Case {
        char const* path;
        char const* write;
        uint32_t code;
        char const* read;
    };
    Case const cases[] = {
        {"MAIN.fbPump.Speed", "321", 0, "321"},
        {"MAIN.fbPump.GetOnly", "", 0, "321"},
        {"MAIN.fbPump.GetOnly", "5", OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, "null"},
        {"MAIN.fbPump.SetOnly", "", OrvixSrv::HMI_PYX_E_MISSING_PARAMETER, "null"},
        {"MAIN.fbPump.SetOnly", "12", 0, "null"},
    };
    for (Case const& c : cases) {
        std::vector<Request> const requests = {{c.path, c.write, ""}};
        std::vector<GroupCommand*> const commands = group(requests);
        ASSERT_FALSE(run(commands, requests).failed());
        EXPECT_EQ(commands[0]->extension_result(), c.code) << c.path << " " << c.write << ": " << commands[0]->reason();
        EXPECT_EQ(json(commands[0]->read_value()), c.read) << c.path << " " << c.write;
    }

    // A getter answering 1797 after its setter leaves Null and the command successful; without the setter
    // the getter's failure is the command's.
    SymbolInfoPtr const symbol = find_symbol_info(runtime_->symbols, "MAIN.fbPump.Speed", true);
    ASSERT_NE(symbol, nullptr);
    std::vector<uint8_t> const ok_word = {0, 0, 0, 0};
    // Little-endian bytes of 0x0705, which is 1797, the getter's result code in this part.
    std::vector<uint8_t> const size_word = {0x05, 0x07, 0, 0};
    std::vector<uint8_t> const data = {1, 0};
    for (bool const with_setter : {true, false}) {
        // Starts with a value that is not null, so the Null expected below must have been set by
        // the call.
        Value read(5);
        ValueReader decoder(&state_, runtime_, 0);
        ResponseSpan getter_words(size_word);
        ResponseSpan setter_words(ok_word);
        PropertyOutcome const outcome =
            take_property_result(state_, *runtime_, "MAIN.fbPump.Speed", *symbol, 2, decoder, data, getter_words,
                                 setter_words, with_setter ? Value(77) : Value(), read);
        EXPECT_EQ(outcome.result.code, with_setter ? 0u : uint32_t{OrvixSrv::PYXERR_DEVICE_INVALIDSIZE});
        EXPECT_EQ(read.type(), OrvixSrv::ValueType::Null);
        EXPECT_TRUE(outcome.getter_used);
        // The decoder moves past the getter's two bytes even though the getter failed; otherwise
        // the next value in the same response would be read from the wrong place.
        EXPECT_EQ(decoder.offset(), 2u);
    }
}

// Calls the stages one by one, resolve, plan, execute and distribute, instead of using run(),
// because the type has to change after the answers have arrived and before they are taken.
TEST_F(SymbolValuesTest, a_critical_method_answer_blocks_the_later_ones) {
    std::vector<Request> const requests = {{"MAIN.fbPump#M_Stop", "", ""},
                                           {"MAIN.fbPump#M_Start", R"({"nSpeed": 1})", ""}};
    std::vector<GroupCommand*> const commands = group(requests);
    RequestKeyMap const keys = resolve_commands(state_, texts(commands, requests), runtime_, port_.get());
    ASSERT_FALSE(keys.result.failed());
    SumRequestPlan plan(state_, keys, runtime_);
    EXPECT_EQ(plan.method_calls.count, 2);
    PyxConnection connection(port_.get(), kRuntime851, state_.request_limits(), false, runtime_);
    WriteRequestData const answers = execute_sum_requests(connection, plan, keys, state_.request_limits());
    ASSERT_EQ(answers.code, 0u) << answers.reason;
    // The method information is gone when the answers are taken.
    DatatypeData bare;
    bare.name = "FB_Pump";
    bare.type_name = "FB_Pump";
    bare.kind = 7;
    bare.size = 2;
    bare.data_type_id = 65;
    runtime_->datatypes.insert_locked("FB_Pump", make_datatype(bare));
    ASSERT_FALSE(distribute_results(state_, keys, runtime_, plan, answers, nullptr).failed());
    EXPECT_EQ(result_of(commands[0]), ExtensionResult(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE,
                                                      "Method 'M_Stop' doesn't exist for type 'FB_Pump'."));
    // M_Start's answer had arrived without error, but it comes after one that could not be taken,
    // so it is reported as not processed and not decoded.
    EXPECT_EQ(commands[1]->extension_result(), OrvixSrv::HMI_PYX_E_RESULT_NOT_PROCESSED) << commands[1]->reason();
}

TEST_F(SymbolValuesTest, a_record_gone_between_the_plan_and_the_answers_blocks_the_rest_of_the_group) {
    std::vector<Request> const requests = {{"MAIN.nCounter", "", ""}, {"MAIN.nOther", "", ""}};
    std::vector<GroupCommand*> const commands = group(requests);
    // Handles cached first, so the plan may take the records the resolution saw.
    ASSERT_FALSE(run(commands, requests).failed());
    std::vector<GroupCommand*> const again = group(requests);
    RequestKeyMap const keys = resolve_commands(state_, texts(again, requests), runtime_, port_.get());
    ASSERT_FALSE(keys.result.failed());
    SumRequestPlan plan(state_, keys, runtime_);
    PyxConnection connection(port_.get(), kRuntime851, state_.request_limits(), false, runtime_);
    WriteRequestData const answers = execute_sum_requests(connection, plan, keys, state_.request_limits());
    ASSERT_EQ(answers.code, 0u) << answers.reason;
    {
        // The symbol cache is changed under its mutex, and the block ends the lock before
        // distribute_results is called.
        OrvixSrv::MutexLock hold(runtime_->symbols.mutex());
        ASSERT_TRUE(erase_symbol_info(runtime_->symbols, "MAIN.nCounter"));
    }
    ASSERT_FALSE(distribute_results(state_, keys, runtime_, plan, answers, nullptr).failed());
    // Only the command whose record is missing gets the specific error. The one behind it is
    // marked as not processed although its own record still exists.
    EXPECT_EQ(result_of(again[0]), ExtensionResult(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_HANDLE,
                                                   "Cannot find handle that should exist. [MAIN.nCounter]"));
    EXPECT_EQ(again[1]->extension_result(), OrvixSrv::HMI_PYX_E_RESULT_NOT_PROCESSED) << again[1]->reason();
}

TEST_F(SymbolValuesTest, a_merged_write_before_a_plain_one_in_the_group_gets_its_own_answer) {
    // The merged write joins the write list after the plain one, against the group's order.
    std::vector<Request> const requests = {{"MAIN.stMotor", R"({"nSpeed": 1700})", ""}, {"MAIN.nOther", "9", ""}};
    std::vector<GroupCommand*> const commands = group(requests);
    ASSERT_FALSE(run(commands, requests).failed());
    EXPECT_EQ(result_of(commands[0]), ExtensionResult());
    EXPECT_EQ(result_of(commands[1]), ExtensionResult());
    // The bOn that was not written comes from the structure's bytes read beforehand, which shows
    // that the merge used this symbol's own entry.
    EXPECT_EQ(json(commands[0]->read_value()), R"({"bOn":true,"nSpeed":1700})");
    EXPECT_EQ(json(commands[1]->read_value()), "9");
    EXPECT_EQ(device_value("MAIN.nOther"), R"({"ok":true,"value":9})");
}

// Structures that share their types, on a runtime without any access rule: the member types are taken once
// for the whole group, and every symbol must still get its own members and bytes.
constexpr char kSharedTypesDescription[] = R"json({
  "local_net_id": "192.168.0.10.1.1",
  "devices": [{
    "name": "PLC-A", "net_id": "5.23.100.7.1.1",
    "runtimes": [{
      "port": 851, "online_change_counter": 1,
      "types": [
        {"name": "ST_Inner", "kind": "struct",
         "members": [{"name": "nA", "type": "INT"}, {"name": "fB", "type": "LREAL"}, {"name": "bC", "type": "BOOL"}]},
        {"name": "ST_Outer", "kind": "struct",
         "members": [{"name": "stIn", "type": "ST_Inner"}, {"name": "nD", "type": "DINT"},
                     {"name": "sE", "type": "STRING(10)"}]}
      ],
      "symbols": [
        {"name": "MAIN.stA", "type": "ST_Outer",
         "value": {"stIn": {"nA": 1, "fB": 1.5, "bC": true}, "nD": 10, "sE": "a"}},
        {"name": "MAIN.stB", "type": "ST_Outer",
         "value": {"stIn": {"nA": -2, "fB": 2.5, "bC": false}, "nD": 20, "sE": "bb"}},
        {"name": "MAIN.stC", "type": "ST_Inner", "value": {"nA": 3, "fB": 3.5, "bC": true}},
        {"name": "MAIN.nPlain", "type": "INT", "value": 4}
      ]
    }]
  }]
})json";

class SharedTypesValuesTest : public SymbolValuesTest {
protected:
    // The base constructor uploads this description, so it has to keep the net ID, the port and
    // the counter of 1 that the fixture uses.
    SharedTypesValuesTest() : SymbolValuesTest(0, kSharedTypesDescription) {}
};

TEST_F(SharedTypesValuesTest, structures_of_one_type_read_their_own_members) {
    // Guards the premise of the test: with any access rule on the runtime, the group would no
    // longer be the case without rules that is meant here.
    ASSERT_FALSE(runtime_->has_path_rules());
    // Outer and inner structures alternate, one symbol occurs twice, and MAIN.stB.stIn is read
    // both alone and as part of MAIN.stB. Any mix-up of members or offsets between symbols of one
    // type shows as a wrong value, since every structure holds different numbers.
    std::vector<Request> const requests = {
        {"MAIN.stA", "", ""},    {"MAIN.stC", "", ""},      {"MAIN.stB", "", ""},
        {"MAIN.nPlain", "", ""}, {"MAIN.stB.stIn", "", ""}, {"MAIN.stA", "", ""},
    };
    std::vector<std::string> const expected = {
        R"({"nD":10,"sE":"a","stIn":{"bC":true,"fB":1.5,"nA":1}})",
        R"({"bC":true,"fB":3.5,"nA":3})",
        R"({"nD":20,"sE":"bb","stIn":{"bC":false,"fB":2.5,"nA":-2}})",
        "4",
        R"({"bC":false,"fB":2.5,"nA":-2})",
        R"({"nD":10,"sE":"a","stIn":{"bC":true,"fB":1.5,"nA":1}})",
    };
    // Twice: the second group reads with the handles cached.
    for (int round = 0; round < 2; ++round) {
        std::vector<GroupCommand*> const commands = group(requests);
        ASSERT_FALSE(run(commands, requests).failed());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(result_of(commands[i]), ExtensionResult()) << requests[i].path;
            EXPECT_EQ(json(commands[i]->read_value()), expected[i]) << requests[i].path << " in round " << round;
        }
    }
}

class ReadOnlyValuesTest : public SymbolValuesTest {
protected:
    ReadOnlyValuesTest() : SymbolValuesTest(RuntimeFlag::kReadOnly) {}
};

// M_Stop takes no parameters, so its command carries no write value and looks like a read. It must
// be refused all the same, because calling a method can change the device.
TEST_F(ReadOnlyValuesTest, methods_of_a_read_only_runtime_are_refused_even_without_parameters) {
    std::vector<Request> const requests = {{"MAIN.fbPump#M_Stop", "", ""}};
    std::vector<GroupCommand*> const commands = group(requests);
    ASSERT_FALSE(run(commands, requests).failed());
    EXPECT_EQ(result_of(commands[0]),
              ExtensionResult(OrvixSrv::HMI_PYX_E_READONLY,
                              "Methods of read-only runtimes can not be called, even if they don't have any "
                              "parameters. [MAIN.fbPump#M_Stop]"));
}

class NoMergeValuesTest : public SymbolValuesTest {
protected:
    NoMergeValuesTest() : SymbolValuesTest(RuntimeFlag::kNoReadBeforeWrite) {}
};

TEST_F(NoMergeValuesTest, a_partial_structure_write_is_encoded_alone_without_a_read_before) {
    std::vector<Request> const requests = {{"MAIN.stMotor", R"({"nSpeed": 1600})", ""}};
    std::vector<GroupCommand*> const commands = group(requests);
    // Caches the handles, so that the list checked below holds only the value requests of the
    // second run.
    run(commands, requests);
    std::vector<GroupCommand*> const again = group(requests);
    ASSERT_FALSE(run(again, requests).failed());
    EXPECT_EQ(again[0]->extension_result(), OrvixSrv::HMI_PYX_E_INCOMPLETE_WRITE_NOT_ALLOWED) << again[0]->reason();
    // Merging would show a read, a write and a read. Here the encoding is refused, so no write is
    // sent, and the single entry is the ordinary read slot that the refused command keeps.
    EXPECT_EQ(sums(), (std::vector<std::pair<uint32_t, uint32_t>>{{kSumReadGroup, 1}, {kValueByNameGroup, 0}}));
}

}  // namespace
}  // namespace OrvixPyx
