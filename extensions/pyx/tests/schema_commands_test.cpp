// ListSymbols and GetSchema through the extension object, over the sample plant uploaded by the watcher.

#include <gtest/gtest.h>

#include <algorithm>

#include "extension_harness.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixPyx::Testing {
namespace {

using OrvixSrv::Command;
using OrvixSrv::ErrorValue;

constexpr char kNoSchemaText[] = "No schema for the given symbol path.";

std::pair<uint32_t, std::string> outcome_of(Command const& command) {
    return {command.extension_result(), command.reason()};
}

class SchemaCommandsTest : public ExtensionTest {
protected:
    // Started, with PLC1's symbols uploaded and its settings taken over.
    void start_uploaded() {
        ASSERT_EQ(start(), OrvixSrv::ResultPair());
        // The first tick uploads, the second takes the symbol version over.
        ASSERT_TRUE(timers_.tick());
        ASSERT_TRUE(timers_.tick());
    }
    Command get_schema(std::optional<std::string_view> write_json) {
        return one(make_command("GetSchema", "", write_json));
    }
    // The runtime node of a listing or a runtime's schema.
    static OrvixSrv::ConstValueRef runtime_node(Command const& command, char const* runtime = "PLC1") {
        return command.read_value()["properties"][runtime];
    }
    // One run of a subscribed group; the server sends each run's commands as changed until told otherwise.
    void run_subscribed(OrvixSrv::CommandGroup& group, uint32_t id) {
        for (std::size_t i = 0; i < group.size(); ++i) group[i]->set_changed(true);
        OrvixSrv::Context subscribed = context_;
        subscribed.set_subscription_id(id);
        extension().on_request(subscribed, &group);
    }
    RuntimeConfigPtr plc1() { return extension().state().get_or_add_runtime("PLC1"); }
};

TEST_F(SchemaCommandsTest, the_listing_names_the_runtime_and_its_top_level_symbols_without_hidden_ones) {
    start_uploaded();
    Command const listed = one(make_command("ListSymbols"));
    ASSERT_EQ(outcome_of(listed), std::pair(0u, std::string()));
    EXPECT_EQ(std::string(listed.read_value()["type"].get_string()), "object");
    EXPECT_TRUE(runtime_node(listed).contains("properties")) << json_text(listed.read_value());
    EXPECT_TRUE(listed.read_value()["definitions"].isset());
    std::string const text = json_text(listed.read_value());
    EXPECT_NE(text.find("\"MAIN\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"GVL\""), std::string::npos) << text;
    EXPECT_NE(text.find("nCounter"), std::string::npos) << text;
    EXPECT_EQ(text.find("nSecret"), std::string::npos) << text;
}

TEST_F(SchemaCommandsTest, a_subscribed_listing_is_unchanged_until_the_schema_cache_moves) {
    start_uploaded();
    constexpr uint32_t kId = 5;
    OrvixSrv::Context subscribed = context_;
    subscribed.set_subscription_id(kId);
    ASSERT_EQ(extension().on_subscribe(subscribed), ErrorValue::SUCCESS);
    OrvixSrv::CommandGroup group(kDomain);
    group.add(make_command("ListSymbols"));

    run_subscribed(group, kId);
    SubscriptionCommandState& state = extension().subscription(kId)->state_of(group[0]);
    ASSERT_EQ(outcome_of(*group[0]), std::pair(0u, std::string()));
    EXPECT_FALSE(marked_unchanged(*group[0]));
    EXPECT_TRUE(state.answer_generation_valid);
    EXPECT_EQ(state.answer_generation, extension().schema_cache().generation());
    std::string const first = json_text(group[0]->read_value());
    EXPECT_TRUE(runtime_node(*group[0]).isset()) << first;

    // Nothing stored or dropped in between: the last answer stands, with its result.
    run_subscribed(group, kId);
    EXPECT_TRUE(marked_unchanged(*group[0]));
    EXPECT_EQ(outcome_of(*group[0]), std::pair(0u, std::string()));
    EXPECT_EQ(json_text(group[0]->read_value()), first);

    // The runtime's item dropped: the next run builds the listing again, from a rebuilt item. That rebuild
    // moves the generation while the items are taken, so this answer is not recorded as current and the run
    // after it builds once more before the listing counts as unchanged.
    uint64_t const before_drop = extension().schema_cache().generation();
    extension().schema_cache().invalidate_runtime(plc1()->settings());
    ASSERT_GT(extension().schema_cache().generation(), before_drop);
    group[0]->set_read_value(OrvixSrv::Value());
    // What the value reads counted belongs to the listing that is gone.
    state.value_checksum_valid = true;
    state.unchanged_runs = 3;
    state.last_type_text = "old";
    run_subscribed(group, kId);
    EXPECT_FALSE(marked_unchanged(*group[0]));
    EXPECT_EQ(json_text(group[0]->read_value()), first);
    EXPECT_FALSE(state.answer_generation_valid);
    EXPECT_FALSE(state.value_checksum_valid);
    EXPECT_EQ(state.unchanged_runs, 0u);
    EXPECT_EQ(state.last_type_text, "");
    EXPECT_GT(extension().schema_cache().generation(), before_drop + 1);
    group[0]->set_read_value(OrvixSrv::Value());
    run_subscribed(group, kId);
    EXPECT_FALSE(marked_unchanged(*group[0]));
    EXPECT_EQ(json_text(group[0]->read_value()), first);
    EXPECT_TRUE(state.answer_generation_valid);
    EXPECT_EQ(state.answer_generation, extension().schema_cache().generation());
    run_subscribed(group, kId);
    EXPECT_TRUE(marked_unchanged(*group[0]));

    // A state that is valid for the current generation but holds no result answers a listing, not nothing.
    state.last_result.reset();
    group[0]->set_read_value(OrvixSrv::Value());
    run_subscribed(group, kId);
    EXPECT_FALSE(marked_unchanged(*group[0]));
    EXPECT_EQ(json_text(group[0]->read_value()), first);
    ASSERT_TRUE(state.last_result.has_value());
    run_subscribed(group, kId);
    EXPECT_TRUE(marked_unchanged(*group[0]));
}

TEST_F(SchemaCommandsTest, a_listing_without_any_runtime_data_says_whether_one_was_disabled) {
    struct Case {
        char const* runtimes;
        uint32_t code;
        char const* text;
        // The first runtime with an item gives the failed answer its shape all the same.
        bool shaped;
    };
    Case const cases[] = {
        {R"({"PLC1": {"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": false},
             "PLC2": {"NETID": "5.23.100.7.1.1", "PORT": 801, "ENABLED": false}})",
         OrvixSrv::HMI_PYX_E_DISABLED,
         "Got no data for any of the configured runtimes and at least one of the configured runtimes is disabled.",
         false},
        // The system service holds no program: it is no runtime to list, and not a disabled one.
        {R"({"SYS": {"NETID": "5.23.100.7.1.1", "PORT": 10000, "ENABLED": true}})", OrvixSrv::HMI_PYX_E_EMPTY,
         "Got no data for any of the configured runtimes, none of which is disabled.", false},
        // No device answers PLC1, so it has no symbols: only its connect error, and the disabled one is named.
        {R"({"PLC1": {"NETID": "5.23.100.8.1.1", "PORT": 851, "ENABLED": true},
             "PLC2": {"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": false}})",
         OrvixSrv::HMI_PYX_E_DISABLED,
         "Got no data for any of the configured runtimes and at least one of the configured runtimes is disabled.",
         true},
    };
    for (Case const& row : cases) {
        SCOPED_TRACE(row.runtimes);
        host_.set_config(kPlantConfig);
        host_.set_at("RUNTIMES", row.runtimes);
        // The last extension's shutdown stopped its timers for good.
        timers_ = TimerControl();
        start_uploaded();
        if (std::string_view(row.runtimes).find("10000") != std::string_view::npos) {
            ASSERT_EQ(extension().state().get_or_add_runtime("SYS")->settings().address.port, 10000);
        }
        Command const listed = one(make_command("ListSymbols"));
        EXPECT_EQ(outcome_of(listed), std::pair(row.code, std::string(row.text)));
        if (row.shaped) {
            EXPECT_TRUE(runtime_node(listed).contains("errors")) << json_text(listed.read_value());
        } else {
            EXPECT_FALSE(listed.read_value().isset()) << json_text(listed.read_value());
        }
        extension().on_shutdown(context_);
        extension_.reset();
    }
}

TEST_F(SchemaCommandsTest, an_edited_runtime_contributes_nothing_until_its_settings_are_taken_over) {
    start_uploaded();
    ASSERT_EQ(get_schema(R"("PLC1::MAIN::nCounter")").extension_result(), 0u);
    // Edited, but the watcher has not checked it since.
    host_.set_at("RUNTIMES::PLC1::READ_ONLY", "true");

    Command const listed = one(make_command("ListSymbols"));
    EXPECT_EQ(outcome_of(listed),
              std::pair(uint32_t{OrvixSrv::HMI_PYX_E_EMPTY},
                        std::string("Got no data for any of the configured runtimes, none of which is disabled.")));
    EXPECT_TRUE(runtime_node(listed).contains("errors")) << json_text(listed.read_value());
    EXPECT_FALSE(runtime_node(listed).contains("properties"));
    Command const schema = get_schema(R"("PLC1::MAIN::nCounter")");
    EXPECT_EQ(outcome_of(schema), std::pair(uint32_t{OrvixSrv::HMI_PYX_E_INVALID_SYMBOL}, std::string(kNoSchemaText)));

    ASSERT_TRUE(timers_.tick());
    ASSERT_TRUE(plc1()->settings().is_read_only());
    EXPECT_EQ(one(make_command("ListSymbols")).extension_result(), 0u);
    EXPECT_EQ(get_schema(R"("PLC1::MAIN::nCounter")").extension_result(), 0u);
}

TEST_F(SchemaCommandsTest, get_schema_refuses_what_names_no_symbol_of_a_usable_runtime) {
    start_uploaded();
    struct Case {
        std::optional<std::string_view> write;
        uint32_t code;
        char const* text;
    };
    Case const cases[] = {
        {std::nullopt, OrvixSrv::HMI_PYX_E_MISSING_PARAMETER, "No write-value given."},
        {"5", OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, "Write-value has the wrong type."},
        {R"(["PLC1::MAIN::nCounter"])", OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, "Write-value has the wrong type."},
        {R"("")", OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, "Write-value is not a valid symbol path."},
        // The name of a mapped symbol given instead of a path.
        {R"("PLC1.MAIN")", OrvixSrv::HMI_PYX_E_INVALID_RUNTIME,
         "No runtime with name 'PLC1.MAIN' configured. Make sure this is a symbol path, not the name of a mapped "
         "symbol."},
        {R"("PLCX::MAIN::nCounter")", OrvixSrv::HMI_PYX_E_INVALID_RUNTIME, "No runtime with name 'PLCX' configured."},
        // The resolution's own answer.
        {R"("PLC1::NOPE::x")", OrvixSrv::HMI_PYX_E_INVALID_SYMBOL,
         "Unable to resolve the given path, because it does not start at a known top-layer field. [NOPE.x]"},
    };
    for (Case const& row : cases) {
        SCOPED_TRACE(std::string(row.write.value_or("none")));
        Command const answered = get_schema(row.write);
        EXPECT_EQ(outcome_of(answered), std::pair(row.code, std::string(row.text)));
        EXPECT_FALSE(answered.read_value().isset()) << json_text(answered.read_value());
    }
    // No runtime entry is made for a name that is not configured.
    std::vector<std::string> const names = extension().state().runtime_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "PLCX"), 0);
}

TEST_F(SchemaCommandsTest, get_schema_answers_a_variable_and_forbids_mapping_a_value_behind_a_call) {
    start_uploaded();
    Command const counter = get_schema(R"("PLC1::MAIN::nCounter")");
    ASSERT_EQ(outcome_of(counter), std::pair(0u, std::string()));
    std::string const counter_text = json_text(counter.read_value());
    // A base type's schema is the server's own.
    EXPECT_NE(counter_text.find(R"("$ref":"orvix:general#/definitions/INT")"), std::string::npos) << counter_text;
    EXPECT_EQ(counter_text.find(R"("allowMapping":false)"), std::string::npos) << counter_text;

    Command const speed = get_schema(R"("PLC1::MAIN::fbPump::Speed")");
    ASSERT_EQ(outcome_of(speed), std::pair(0u, std::string()));
    std::string const speed_text = json_text(speed.read_value());
    EXPECT_NE(speed_text.find(R"("allowMapping":false)"), std::string::npos) << speed_text;
}

TEST_F(SchemaCommandsTest, get_schema_of_a_device_symbol_needs_an_enabled_runtime_and_a_port) {
    start_uploaded();
    host_.set_at("RUNTIMES::PLC1::ENABLED", "false");
    ASSERT_TRUE(timers_.tick());
    ASSERT_FALSE(plc1()->settings().is_enabled());
    cut_router();
    EXPECT_EQ(
        outcome_of(get_schema(R"("PLC1::MAIN::nCounter")")),
        std::pair(uint32_t{OrvixSrv::HMI_PYX_E_DISABLED}, std::string("Runtime 'PLC1' is configured, but disabled.")));

    host_.set_at("RUNTIMES::PLC1::ENABLED", "true");
    plant_.router().set_accepting(true);
    ASSERT_TRUE(timers_.tick());
    ASSERT_TRUE(plc1()->settings().is_enabled());
    cut_router();
    EXPECT_EQ(outcome_of(get_schema(R"("PLC1::MAIN::nCounter")")),
              std::pair(uint32_t{OrvixSrv::HMI_PYX_E_STATE},
                        std::string("Couldn't establish a connection (communication port) to the Velmar message "
                                    "router.")));
}

TEST_F(SchemaCommandsTest, get_schema_of_a_user_symbol_needs_neither_a_port_nor_an_enabled_runtime) {
    host_.set_at("RUNTIMES::PLC1::ENABLED", "false");
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    ASSERT_TRUE(timers_.tick());
    ASSERT_TRUE(extension().state().user_symbol_manager("PLC1")->add_symbol("Level", "INT16", 0x4020, 4));
    extension().schema_cache().apply_runtime_settings(plc1()->settings());
    cut_router();

    Command const level = get_schema(R"("PLC1::__Manual::Level")");
    ASSERT_EQ(outcome_of(level), std::pair(0u, std::string()));
    EXPECT_TRUE(level.read_value().isset());
    EXPECT_EQ(json_text(level.read_value()).find(R"("allowMapping":false)"), std::string::npos)
        << json_text(level.read_value());
    // Anything else of the runtime is still refused.
    EXPECT_EQ(get_schema(R"("PLC1::MAIN::nCounter")").extension_result(), uint32_t{OrvixSrv::HMI_PYX_E_DISABLED});
}

}  // namespace
}  // namespace OrvixPyx::Testing
