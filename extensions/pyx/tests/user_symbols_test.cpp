// The common types and the user symbols: registration, the split of a request's commands, the reads and
// writes over the in-process simulator (the log shows what reached the device) and their schemas; the
// request dispatcher's hand-over of __Manual commands.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common_types.h"
#include "extension_harness.h"
#include "pyx/pyx_result_codes.h"
#include "user_symbol_manager.h"

namespace OrvixPyx::Testing {
namespace {

using WireCommand = ZtPyx::Wire::Command;

// The two lists differ in order alone. Sorting goes by character, so INT16 comes before INT8
// because 1 is less than 8; INT8 is second in the choice list and sixth in the sorted one.
TEST(CommonTypeNames, the_choice_list_keeps_the_picking_order_and_the_search_a_sorted_copy) {
    std::vector<std::string> const& listed = common_type_names();
    // ASSERT, since front, back and the index below need a filled list.
    ASSERT_EQ(listed.size(), 18u);
    EXPECT_EQ(listed.front(), "BIT");
    EXPECT_EQ(listed[1], "INT8");
    EXPECT_EQ(listed.back(), "LDATE_AND_TIME");
    EXPECT_EQ(CommonTypes::names(),
              (std::vector<std::string>{"BIT", "DATE_AND_TIME", "INT16", "INT32", "INT64", "INT8", "LDATE_AND_TIME",
                                        "LTIME", "REAL32", "REAL64", "REAL80", "STRING", "TIME", "UINT16", "UINT32",
                                        "UINT64", "UINT8", "WSTRING"}));
}

TEST(CommonTypeNames, a_type_text_is_registered_without_whitespace_when_it_is_common) {
    // The types are kept in a runtime of the state that CommonTypes names itself, which is why the
    // state has to outlive it.
    ExtensionState state;
    CommonTypes types(&state);
    struct Case {
        char const* text;
        bool registered;
        char const* stored;
        uint32_t size;
    };
    // A text takes its length plus a closing zero: STRING(80) has 81 bytes, WSTRING(10) has 11 * 2
    // = 22. Capitals matter at this level: int16 is refused here, while the user symbol manager
    // takes it and keeps INT16. 99999999999 is above 4294967295, the largest size that 32 bits
    // hold.
    Case const cases[] = {
        {"STRING(80)", true, "STRING(80)", 81},
        {" STRING (80)\t", true, "STRING(80)", 81},
        {"WSTRING(10)", true, "WSTRING(10)", 22},
        {"INT16", true, "INT16", 2},
        {"LDATE_AND_TIME", true, "LDATE_AND_TIME", 8},
        // No closing bracket: the bracket stays, and that is no common type.
        {"STRING(", false, "", 0},
        {"int16", false, "", 0},
        {"INT", false, "", 0},
        {"BOOL", false, "", 0},
        {"", false, "", 0},
        // A length the type's size cannot hold.
        {"STRING(99999999999)", false, "", 0},
    };
    // The rows share one object, so the second STRING(80) also shows that registering a known type
    // again succeeds.
    for (Case const& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(types.register_type(row.text), row.registered);
        if (!row.registered) continue;
        // Looked up with the text as given, blanks and tab included, so the lookup has to strip
        // whitespace just as the registration does.
        DatatypePtr const type = types.lookup_datatype(row.text);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->name(), row.stored);
        EXPECT_EQ(type->size(), row.size);
    }
    EXPECT_EQ(CommonTypes::base_name("WSTRING (10)"), "WSTRING");
    // The pseudo runtime is pinned: no configuration change removes it.
    EXPECT_TRUE(state.get_or_add_runtime(types.runtime_name())->pinned.load());
    // Without a state there is nowhere to look, and the answer is null.
    EXPECT_EQ(CommonTypes(nullptr).lookup_datatype("INT16"), nullptr);
}

// Works on the manager directly, without a started extension: the simulator plays the device and a
// bare state holds the runtime.
class UserSymbolTest : public testing::Test {
protected:
    // state_ is declared before runtime_ and manager_ because both are taken from it, and members
    // are built in the order of their declaration.
    UserSymbolTest() : runtime_(state_.get_or_add_runtime("PLC1")), manager_(*state_.user_symbol_manager("PLC1")) {
        // The settings are fetched, changed and set back as a whole; changing the fetched object
        // alone would not be the way the runtime takes its address.
        RuntimeSettings settings = runtime_->settings();
        settings.address = kRuntime851;
        runtime_->set_settings(settings);
        // The three symbols lie at bytes 0, 4 and 8 of one group, so a value taken from a
        // neighbour's place would be seen. EXPECT is used since ASSERT returns from the function,
        // which a constructor does not allow.
        EXPECT_TRUE(manager_.add_symbol("Level", "int16", 0x4020, 0));
        EXPECT_TRUE(manager_.add_symbol("Speed", "INT16", 0x4020, 4));
        EXPECT_TRUE(manager_.add_symbol("Count", "UINT32", 0x4020, 8));
    }

    // Runs the commands (mapping PLC1, the path below it) through the manager, as the dispatcher hands them over.
    OrvixSrv::ExtensionResult process(std::vector<OrvixSrv::Command>& commands) {
        // Keyed by the address of each command, so the vector must not grow between here and the
        // end of the call.
        OrvixSrv::CommandTexts texts;
        for (OrvixSrv::Command& command : commands) {
            texts.emplace(&command, manager_.qualified_name(command.path()));
        }
        // Clears the log right before the call, so sum_calls shows this request's traffic alone.
        plant_.simulator().clear_calls();
        return manager_.process_commands(texts, runtime_, port_.get());
    }
    // The sum requests that reached the device, as index group and entry count.
    std::vector<std::pair<uint32_t, uint32_t>> sum_calls() {
        std::vector<std::pair<uint32_t, uint32_t>> calls;
        for (PyxSim::LoggedCall const& call : plant_.simulator().calls()) {
            // In a sum request the offset field carries the number of entries, so the pair
            // {0xF080, 3} is one sum read of three symbols.
            if (call.command == WireCommand::ReadWrite) calls.emplace_back(call.group, call.offset);
        }
        return calls;
    }
    // A command that went well gives {0, ""}; code and reason are compared together, so a reason
    // left over on a success is noticed.
    static std::pair<uint32_t, std::string> outcome(OrvixSrv::Command const& command) {
        return {command.extension_result(), command.reason()};
    }

    SimulatedPlant plant_;
    OpenPort port_;
    ExtensionState state_;
    RuntimeConfigPtr runtime_;
    // A reference into state_, not a copy: what a test registers is what the state hands out for
    // PLC1.
    UserSymbolManager& manager_;
};

TEST_F(UserSymbolTest, registration_takes_only_plain_names_common_types_and_data_index_groups) {
    EXPECT_EQ(manager_.rename_symbol("Level"), (UserSymbol{"Level", "INT16", 0x4020, 0}));
    struct Case {
        char const* name;
        char const* type;
        uint32_t group;
    };
    // The rows fail by name (a dot, a hash sign, a bracket, empty), by type (empty, INT, BOOL) or
    // by index group. The last four have a good name and type, so the group alone decides.
    Case const refused[] = {{"A.B", "INT16", 0x4020}, {"A#B", "INT16", 0x4020}, {"A[1]", "INT16", 0x4020},
                            {"", "INT16", 0x4020},    {"X", "", 0x4020},        {"X", "INT", 0x4020},
                            {"X", "BOOL", 0x4020},    {"X", "INT16", 0xF003},   {"X", "INT16", 0xF005},
                            {"X", "INT16", 0xF081},   {"X", "INT16", 0xF00B}};
    for (Case const& row : refused) {
        EXPECT_FALSE(manager_.add_symbol(row.name, row.type, row.group, 0)) << row.name << " " << row.type;
    }
    // X stands in the rows with a bad type or group, so this shows that a refusal leaves no
    // half-made entry.
    EXPECT_FALSE(manager_.contains("X"));
    // A second registration replaces the first.
    EXPECT_TRUE(manager_.add_symbol("Level", "STRING (10)", 0x4020, 2));
    // The type text is kept as it was given, blank included, although the common type behind it is
    // stored without one.
    EXPECT_EQ(manager_.rename_symbol("Level"), (UserSymbol{"Level", "STRING (10)", 0x4020, 2}));
    EXPECT_TRUE(manager_.contains("Level"));
    // The manager knows bare names only. A caller has to pass a path through qualified_name first,
    // which cuts a leading __Manual and leaves other texts as they are.
    EXPECT_FALSE(manager_.contains("__Manual.Level"));
    EXPECT_EQ(manager_.qualified_name("__Manual.Level"), "Level");
    EXPECT_EQ(manager_.qualified_name("MAIN.x"), "MAIN.x");
    manager_.remove_symbol("Level");
    // An unknown name gives a default record and no error, so contains is the way to tell the two
    // apart.
    EXPECT_EQ(manager_.rename_symbol("Level"), UserSymbol());

    std::vector<OrvixSrv::Command> commands{make_command("PLC1", "__Manual.Speed"), make_command("PLC1", "Count"),
                                            make_command("PLC1", "MAIN.x")};
    OrvixSrv::CommandTexts texts;
    // The raw paths go in, so the split has to cut the prefix itself.
    for (OrvixSrv::Command& command : commands) texts.emplace(&command, command.path());
    CommandPartition const split = manager_.partition_commands(texts);
    // A symbol is found with or without the prefix and is passed on under its bare name. The
    // command that is no user symbol keeps its text unchanged for whoever handles the rest.
    EXPECT_EQ(split.user_symbols, (OrvixSrv::CommandTexts{{&commands[0], "Speed"}, {&commands[1], "Count"}}));
    EXPECT_EQ(split.rest, (OrvixSrv::CommandTexts{{&commands[2], "MAIN.x"}}));
}

TEST_F(UserSymbolTest, writes_go_out_in_one_sum_write_before_one_sum_read_of_every_symbol) {
    // Level carries no write value and the other two do, so the write has two entries and the read
    // three.
    std::vector<OrvixSrv::Command> commands{make_command("PLC1", "__Manual.Level"),
                                            make_command("PLC1", "__Manual.Speed", "77"),
                                            make_command("PLC1", "__Manual.Count", "305419896")};
    EXPECT_EQ(process(commands), OrvixSrv::ExtensionResult());
    // The order matters: with the read first, the answers would show the values from before the
    // write.
    EXPECT_EQ(sum_calls(), (std::vector<std::pair<uint32_t, uint32_t>>{{0xF081, 2}, {0xF080, 3}}));
    for (OrvixSrv::Command const& command : commands) EXPECT_EQ(outcome(command), std::pair(0u, std::string()));
    // Bytes 0 and 1 of the sample's memory, then what was written, read back.
    EXPECT_EQ(json_text(commands[0].read_value()), "256");
    EXPECT_EQ(json_text(commands[1].read_value()), "77");
    // An unsigned 32-bit value is read as a floating point number, hence the .0 at the end of the
    // text.
    EXPECT_EQ(json_text(commands[2].read_value()), "305419896.0");
}

TEST_F(UserSymbolTest, each_command_answers_for_itself) {
    // The fault hits the single entry at offset 0, which is Level; the sum request as a whole
    // still succeeds.
    plant_.simulator().add_fault({.kind = PyxSim::FaultKind::EntryError, .group = 0x4020, .offset = 0, .code = 0x710});
    // Four commands with four outcomes: a device error, an unknown name, a value that is no
    // number, and a good read. Gone takes no place in the sum read, but Speed does although its
    // write was dropped, so three entries go out.
    std::vector<OrvixSrv::Command> commands{
        make_command("PLC1", "__Manual.Level"), make_command("PLC1", "__Manual.Gone"),
        make_command("PLC1", "__Manual.Speed", R"("fast")"), make_command("PLC1", "__Manual.Count")};
    EXPECT_EQ(process(commands), OrvixSrv::ExtensionResult());
    // Nothing to write: the one write value could not be encoded.
    EXPECT_EQ(sum_calls(), (std::vector<std::pair<uint32_t, uint32_t>>{{0xF080, 3}}));
    EXPECT_EQ(outcome(commands[0]), std::pair(0x710u, std::string("PYX read request failed for user symbol 'Level'.")));
    EXPECT_EQ(outcome(commands[1]),
              std::pair(uint32_t{OrvixSrv::HMI_PYX_E_INVALID_SYMBOL}, std::string("User symbol 'Gone' is unknown.")));
    // The encoding failure has to survive the read that follows, which succeeds for this symbol.
    EXPECT_NE(commands[2].extension_result(), 0u);
    // The others' blocks are not shifted.
    EXPECT_EQ(json_text(commands[3].read_value()), std::to_string(0x0B0A0908) + ".0");
    // Count's bytes 8 to 11 hold 08 09 0A 0B, lowest first, which makes 0x0B0A0908. Had the failed
    // or unknown commands moved the blocks, another number would have come out.
    EXPECT_EQ(commands[3].extension_result(), 0u);
}

TEST_F(UserSymbolTest, a_request_failing_as_a_whole_fails_every_command) {
    // This fault fails the sum write itself and not one of its entries.
    plant_.simulator().add_fault({.kind = PyxSim::FaultKind::Result, .group = 0xF081, .code = 0x706});
    std::vector<OrvixSrv::Command> commands{make_command("PLC1", "__Manual.Level"),
                                            make_command("PLC1", "__Manual.Speed", "5")};
    // A value put in beforehand, to show that the failure clears it and no stale value goes back
    // to the client.
    commands[0].set_read_value(OrvixSrv::Value(1));
    // The code is returned for the request as a whole and also stands in each command.
    EXPECT_EQ(process(commands).code, 0x706u);
    // No read after the failed write.
    EXPECT_EQ(sum_calls(), (std::vector<std::pair<uint32_t, uint32_t>>{{0xF081, 1}}));
    // The wording follows the command and not the request that failed: Level had nothing to write,
    // so its reason speaks of a read, although the read was never sent.
    EXPECT_EQ(outcome(commands[0]), std::pair(0x706u, std::string("PYX read request failed for user symbol 'Level'.")));
    EXPECT_EQ(outcome(commands[1]),
              std::pair(0x706u, std::string("PYX write request failed for user symbol 'Speed'.")));
    EXPECT_EQ(commands[0].read_value().type(), OrvixSrv::ValueType::Null);
}

TEST_F(UserSymbolTest, the_schemas_hang_below_the_runtime_node_without_an_upload) {
    // A text with a length needs a definition of its own; the numeric types only refer to general
    // ones.
    ASSERT_TRUE(manager_.add_symbol("Name", "STRING(10)", 0x4020, 12));
    OrvixSrv::Value target;
    // Goes without a port, so the schemas can be built from the registered symbols alone.
    SchemaDefinitionsPtr const definitions = manager_.write_schemas(runtime_, target);
    // The runtime's node gets just a reference; the symbols are listed in the definition it points
    // to.
    EXPECT_EQ(json_text(target), R"({"properties":{"PLC1":{"allowMapping":false,"properties":{"__Manual":)"
                                 R"({"$ref":"#/definitions/PLC1.__Manual"}},"type":"object"}}})");
    // ASSERT, because at throws when the key is missing.
    ASSERT_EQ(definitions->count("PLC1.__Manual"), 1u);
    // The members come out sorted by name, not in the order Level, Speed, Count, Name in which
    // they were registered.
    EXPECT_EQ(json_text(definitions->at("PLC1.__Manual")),
              R"({"allowMapping":false,"properties":{"Count":{"$ref":"orvix:general#/definitions/UINT32"},)"
              R"("Level":{"$ref":"orvix:general#/definitions/INT16"},"Name":{"$ref":"#/definitions/PLC1.STRING-10"},)"
              R"("Speed":{"$ref":"orvix:general#/definitions/INT16"}},"type":"object"})");
    // The brackets of the type name become a dash in the key. The maximum length is 10, the
    // characters, not the 11 bytes the type takes.
    EXPECT_EQ(json_text(definitions->at("PLC1.STRING-10")),
              R"({"allOf":[{"maxLength":10},{"$ref":"orvix:general#/definitions/String"}]})");
    // This manager has no symbols and therefore gives no definitions.
    UserSymbolManager& other = *state_.user_symbol_manager("PLC2");
    EXPECT_TRUE(other.write_schemas(runtime_, target)->empty());
}

using UserSymbolDispatchTest = ExtensionTest;

// The alias gives these tests a suite name of their own while they use the plain extension
// fixture.
TEST_F(UserSymbolDispatchTest, the_dispatcher_hands_manual_commands_to_the_manager) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    ASSERT_TRUE(timers_.tick());
    // Registered directly in the manager and not through the configuration, so the listener and
    // the mapping stay out of this test.
    ASSERT_TRUE(extension().state().user_symbol_manager("PLC1")->add_symbol("Level", "INT16", 0x4020, 2));
    // The path comes with a double colon here, as a client sends it, and still reaches the symbol
    // registered as Level.
    OrvixSrv::Command const answered = one(make_command("PLC1", "__Manual::Level"));
    EXPECT_EQ(answered.extension_result(), 0u) << answered.reason();
    // Bytes 2 and 3 of the simulator's memory are 02 03, lowest first, so the value is 0x0302 =
    // 770.
    EXPECT_EQ(json_text(answered.read_value()), "770");
}

}  // namespace
}  // namespace OrvixPyx::Testing
