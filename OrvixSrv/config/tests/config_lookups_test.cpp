// The small reads of the configuration manager: configured-symbol look-ups and the check of a value against
// a symbol's schema, user groups, a domain's change time, the name check between remote servers and
// extensions, and the connection counters.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "flow_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;
using Testing::load_domain;

// By the rules of JSON Schema the four sections only have to be objects if present. None is
// required, and the entries inside them are not checked here.
constexpr std::string_view kLookupServerSchema = R"({
    "type": "object",
    "properties": {
        "SYMBOLS": {"type": "object", "additionalProperties": true},
        "USERGROUPS": {"type": "object", "additionalProperties": true},
        "EXTENSIONS": {"type": "object", "additionalProperties": true},
        "REMOTESERVERS": {"type": "object", "additionalProperties": true}
    }
})";

// The tests below share these entries, so changing one affects several of them. Plc.Line has a
// schema with a plain member and a method, Plc.Call is a method itself, and Plc.Plain has no
// SCHEMA but is the only one with a flood level. Shared stands under both EXTENSIONS and
// REMOTESERVERS, while Alone and Far each stand under one.
constexpr std::string_view kServerConfiguration = R"({
    "SYMBOLS": {
        "Plc.Line": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Line",
                     "SCHEMA": {"type": "object", "properties": {"Speed": {"type": "integer"},
                                 "Start": {"function": true, "writeValue": {"type": "integer"}}}}},
        "Plc.Call": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Call", "SCHEMA": {"function": true}},
        "Plc.Plain": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Config::PLAIN", "FLOODPROTECTION_LEVEL": 4}
    },
    "USERGROUPS": {"operators": {"ENABLED": true}, "guests": {"ENABLED": false}},
    "EXTENSIONS": {"Shared": {"NAME": "Shared"}, "Alone": {"NAME": "Alone"}},
    "REMOTESERVERS": {"Shared": {"URL": "wss://127.0.0.1"}, "Far": {"URL": "wss://127.0.0.1"}}
})";

// GoogleTest builds a new fixture object for each test, so what one test does to the handler
// cannot reach the next.
class Lookups : public ::testing::Test {
protected:
    void SetUp() override {
        JsonSchemaPtr const schema = compile_schema(host_.schemas, kLookupServerSchema);
        // A failed assertion returns from SetUp at once, and GoogleTest then skips the test body,
        // so no test runs against a handler without its configuration.
        ASSERT_TRUE(schema);
        handler_.set_flow_host(&host_);
        load_domain(handler_, host_.schemas, "OrvixSrv", schema, kServerConfiguration, false);
        // Placed without a commit, so the symbol table is told as the committed SYMBOLS would tell it.
        handler_.reload_configured_symbols();
    }

    // Declared before handler_ and so destroyed after it, because the handler is given this
    // object's address in SetUp.
    Testing::FakeFlowHost host_;
    ConfigHandler handler_;
};

TEST_F(Lookups, symbol_lookups_match_whole_names_only) {
    EXPECT_EQ(handler_.find_symbol_domain("Plc.Line"), std::optional<std::string>("Plc"));
    EXPECT_EQ(handler_.find_symbol_mapping("Plc.Line"), std::optional<std::string>("Line"));
    // A prefix of a configured name, and a name with a path behind it, are not configured names.
    EXPECT_FALSE(handler_.find_symbol_domain("Plc.Lin"));
    // Plc is the DOMAIN of all three symbols, yet it is not a symbol name itself.
    EXPECT_FALSE(handler_.find_symbol_mapping("Plc"));
    EXPECT_FALSE(handler_.find_symbol_domain("Plc.Line::Speed"));
    // The flood level: the configured one, -1 for a symbol without one, none for a name that is not there.
    EXPECT_EQ(handler_.find_symbol_flood_level("Plc.Plain"), std::optional<int8_t>(4));
    EXPECT_EQ(handler_.find_symbol_flood_level("Plc.Line"), std::optional<int8_t>(-1));
    EXPECT_FALSE(handler_.find_symbol_flood_level("Plc.Plai"));

    // The flag starts as the opposite of the expected answer, so the first call has to write false
    // and the second true. Before the unknown name it is set back to false, so a stray write of
    // true would show.
    bool is_config = true;
    EXPECT_EQ(handler_.find_symbol_domain_and_kind("Plc.Line", is_config), std::optional<std::string>("Plc"));
    EXPECT_FALSE(is_config);
    EXPECT_EQ(handler_.find_symbol_domain_and_kind("Plc.Plain", is_config), std::optional<std::string>("Plc"));
    EXPECT_TRUE(is_config);
    is_config = false;
    EXPECT_FALSE(handler_.find_symbol_domain_and_kind("Nothing.Here", is_config));
    EXPECT_FALSE(is_config) << "an unknown name leaves the flag alone";
}

TEST_F(Lookups, canonical_paths_follow_the_schema) {
    // The engine spells a path as far as the method it leads to.
    EXPECT_EQ(handler_.canonical_symbol_path("Plc.Line", 0, "Start::x"), std::optional<std::string>("Start"));
    EXPECT_FALSE(handler_.canonical_symbol_path("Plc.Line", 0, "Nothing"));
    // The symbol itself is the method, so nothing of the path is kept. The result is an empty
    // string, which is not the same as the empty optional returned for an unknown member or
    // symbol.
    EXPECT_EQ(handler_.canonical_symbol_path("Plc.Call", 0, "anything"), std::optional<std::string>(""));
    EXPECT_FALSE(handler_.canonical_symbol_path("Nothing.Here", 0, "Speed"));
}

TEST_F(Lookups, values_are_checked_against_the_member_the_symbol_path_names) {
    struct Case {
        char const* path;
        char const* value;
        ErrorValue expected;
    } const cases[] = {
        {"Plc.Line::Speed", "7", ErrorValue::SUCCESS},
        {"Plc.Line", R"({"Speed": 7})", ErrorValue::SUCCESS},
        {"Plc.Line[0]", R"({"Speed": 7})", ErrorValue::SUCCESS},
        {"Nothing.Here::Speed", "7", ErrorValue::SYMBOL_SCHEMA_MISSING},
    };
    // EXPECT_EQ does not stop the loop, so every row runs and a failing one prints its path.
    for (Case const& c : cases) {
        EXPECT_EQ(handler_.validate_symbol_value(c.path, 0, json_value(c.value), 0).result(), c.expected) << c.path;
    }
    // The same wrong type is tried directly on the member and inside the whole object. Only the
    // refusal is fixed here, not which error is returned.
    EXPECT_NE(handler_.validate_symbol_value("Plc.Line::Speed", 0, json_value(R"("fast")"), 0).result(),
              ErrorValue::SUCCESS);
    EXPECT_NE(handler_.validate_symbol_value("Plc.Line", 0, json_value(R"({"Speed": "fast"})"), 0).result(),
              ErrorValue::SUCCESS);
}

TEST_F(Lookups, user_groups_are_read_from_the_server_configuration) {
    // A marker value shows whether the call wrote its output: it is replaced when the group is
    // found and left as it was when the group is missing.
    Value group = json_value(R"("untouched")");
    EXPECT_EQ(handler_.get_user_group("operators", group), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(group), R"({"ENABLED":true})");
    group = json_value(R"("untouched")");
    EXPECT_EQ(handler_.get_user_group("nobody", group), ErrorValue::AUTH_GROUP_NOT_FOUND);
    EXPECT_EQ(json_text(group), R"("untouched")");

    // The unknown name is dropped and the repeated one appears once, so four requested names give
    // two entries. A group with ENABLED false is still included.
    Value const map = handler_.get_user_groups_map(json_value(R"(["guests", "nobody", "operators", "guests"])"));
    EXPECT_EQ(json_text(map), R"({"guests":{"ENABLED":false},"operators":{"ENABLED":true}})");
    EXPECT_EQ(json_text(handler_.get_user_groups_map(Value())), "{}");
}

TEST_F(Lookups, a_remote_server_and_an_extension_may_not_share_a_name) {
    // A path is refused only if its name exists in the opposite section. Far is already a remote
    // server but no extension has that name, so it stays free. A path with an empty name, no name
    // or another section is free too.
    struct Case {
        char const* path;
        bool free;
    } const cases[] = {
        {"REMOTESERVERS::Shared", false},
        // The name ends at the next separator: the remote server's URL is still the remote server Shared.
        {"REMOTESERVERS::Shared::URL", false},
        {"REMOTESERVERS::Far", true},
        {"REMOTESERVERS::", true},
        {"EXTENSIONS::Shared", false},
        {"EXTENSIONS::Shared::PATH", false},
        {"EXTENSIONS::Alone", true},
        {"EXTENSIONS", true},
        {"ENDPOINTS", true},
    };
    for (Case const& c : cases) EXPECT_EQ(handler_.is_domain_name_free(c.path), c.free) << c.path;
}

TEST_F(Lookups, change_times_come_from_the_committed_configuration) {
    EXPECT_EQ(handler_.config_timestamp("Unknown"), Timestamp());
    // Asking did not make a store.
    EXPECT_EQ(handler_.config_timestamp("Unknown"), Timestamp());
    handler_.find_domain_config("Empty");
    EXPECT_EQ(handler_.config_timestamp("Empty"), Timestamp());

    // The callback returns the timestamp by value, so nothing refers to the DataPair once read is
    // done.
    int64_t const stamp = handler_.find_domain_config("OrvixSrv")->read([](DataPair const& d) { return d.timestamp; });
    EXPECT_EQ(handler_.config_timestamp("OrvixSrv"), Timestamp(stamp));
    // Without this check, a stamp that was never set could satisfy the comparison above with zero
    // on both sides.
    EXPECT_NE(stamp, 0);
}

// The first element gets a semicolon as well, so two elements give two semicolons and an empty
// array gives an empty string.
TEST(ConfigJoin, every_element_is_preceded_by_a_semicolon) {
    EXPECT_EQ(ConfigHandler::join_with_semicolons(json_value(R"(["x", "y"])")), ";x;y");
    EXPECT_EQ(ConfigHandler::join_with_semicolons(json_value("[]")), "");
}

TEST(ConnectionCounters, socket_deltas_count_both_ways_and_traffic_only_upwards) {
    ConfigHandler handler;
    handler.add_connection_statistics(1, 1, 0, 0);
    handler.add_connection_statistics(1, 1, 0, 0);
    handler.add_connection_statistics(-1, 0, 300, 40);
    // Fractions and negative traffic in one call: 1e-17 leaves the active count at 1 + 1 - 1 = 1,
    // 2.9 raises the accepted count from 2 to 4 because the fraction is dropped and not rounded,
    // and -5 and -7 leave the traffic at 300 and 40.
    handler.add_connection_statistics(1e-17, 2.9, -5, -7);
    EXPECT_EQ(handler.active_sockets(), 1u);
    EXPECT_EQ(handler.accepted_sockets(), 4u);
    EXPECT_EQ(handler.traffic_in(), 300);
    EXPECT_EQ(handler.traffic_out(), 40);
}

}  // namespace
}  // namespace OrvixSrv
