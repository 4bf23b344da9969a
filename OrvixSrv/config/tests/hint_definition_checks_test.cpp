// The checks before a change of the keys that feed the schema store and the symbol table (hints, DEFINITIONS,
// USEINT64STRING, SYMBOLS, CUSTOM_CSS, EXTENSIONS), what the apply steps then register, and the refill of the
// active hints at start-up.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/domain_lookup.h"
#include "domain_init_test_support.h"
#include "shipped_server_config.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// One handler_ and one flow_, both from the base fixture, serve every helper, so what one helper
// stores the next one sees within the same test. check() and commit() are kept apart on purpose of
// the tests below: the first only asks for an answer, the second places a value and applies it.
// The schema store and the symbol table are looked at after each, which shows at which of the two
// steps something is registered.
class HintDefinitionChecks : public Testing::ShippedServerConfig {
protected:
    // An empty optional means that the check does not deal with the key, which is not the same as
    // an answer of SUCCESS. The value is a local, so whatever the check rewrites in it is lost
    // here; checked_value() is there to see that.
    std::optional<ResultPair> check(char const* key, char const* json) {
        Value value = json_value(json);
        return handler_.validate_hint_and_definition_settings(Context("OrvixSrv"), key, ValueRef(value), false);
    }
    // The value as the check leaves it.
    std::string checked_value(char const* key, char const* json) {
        // The check gets a reference to this local and may rewrite it, so the text is taken after
        // the call. The answer is dropped: a refused value comes back in the same way as an
        // accepted one.
        Value value = json_value(json);
        handler_.validate_hint_and_definition_settings(Context("OrvixSrv"), key, ValueRef(value), false);
        return json_text(value);
    }
    // A committed change of the server configuration: the value is placed, then applied.
    ResultPair commit(char const* key, char const* json) {
        // on_change is given a key but no value, so the value has to stand in the server
        // configuration first. In the other order the handler would apply what was there before.
        set_server_value(key, json);
        return handler_.on_change(Context("OrvixSrv"), key, "");
    }
    bool server_definition(char const* name) { return flow_.schemas.has_definition("orvix:server", name); }
    std::string server_reference(char const* name) {
        Value document;
        flow_.schemas.definitions_if_changed("orvix:server", document, 0);
        // An unknown name, or a definition without "$ref", gives an unbound reference. It is
        // turned into an empty string, so a comparison fails with a readable difference and
        // get_string() is not called on nothing.
        ConstValueRef const reference = ConstValueRef(document)["definitions"][name]["$ref"];
        return reference.bound() ? std::string(reference.get_string()) : std::string();
    }
    // Puts a hint among the handler's stored alarms directly. The severity travels only inside the
    // alarm, and the alarm only as the event's payload, so an event without that payload would
    // tell the check nothing about how severe the hint is.
    void store_hint(char const* name, Severity severity) {
        Alarm alarm(Context("OrvixSrv"), name);
        alarm.set_domain("OrvixSrv");
        alarm.set_severity(severity);
        alarm.set_confirmation_state(AlarmConfirmationState::Wait);
        Event event(Context("OrvixSrv"), "CONFIGURATION_HINT");
        event.set_payload(Value(alarm));
        handler_.store_server_alarm(name, event);
    }
};

// The rows share one handler but do not build on each other, since a check commits nothing.
// Several rows use the same key with different values, so the trace below names both.
TEST_F(HintDefinitionChecks, each_key_answers_with_its_code_and_text) {
    struct Case {
        char const* key;
        char const* value;
        ErrorValue code;
        char const* text;
    };
    // With the namespace MyNs, "Point" is refused because it does not start with "MyNs", while
    // "MyNs-Point" and "MyNsPoint" both pass: the dash is not required. Under OrvixSrv a name such
    // as "MyOwn" needs no prefix, but "symbol" is taken by a built-in definition. For extensions,
    // "Log" is refused as an entry, yet its member PATH is accepted. A symbol entry may be null or
    // a map, but the number 5 is an INVALID_TYPE.
    Case const cases[] = {
        {"DEFINITIONS::MyNs::Point", R"({"type": "object"})", ErrorValue::INVALID_PARAMETER,
         "Definitions have to be in their own namespace and start with the namespace name."},
        {"DEFINITIONS::MyNs::MyNs-Point", R"({"type": "object"})", ErrorValue::SUCCESS, ""},
        {"DEFINITIONS::MyNs::MyNsPoint", R"({"type": "object"})", ErrorValue::SUCCESS, ""},
        {"DEFINITIONS::MyNs", R"({"MyNsA": {"type": "object"}})", ErrorValue::SUCCESS, ""},
        // Compiles to nothing: taken as it is.
        {"DEFINITIONS::MyNs::MyNsBroken", R"({"type": 5})", ErrorValue::SUCCESS, ""},
        {"DEFINITIONS::OrvixSrv::symbol", R"({"type": "object"})", ErrorValue::REQUIRED_FIELD,
         "Built-in server definitions cannot be overwritten."},
        {"DEFINITIONS::OrvixSrv::MyOwn", R"({"type": "object"})", ErrorValue::SUCCESS, ""},
        {"USEINT64STRING", "true", ErrorValue::SUCCESS, ""},
        {"SYMBOLS::Login::REAUTHENTICATION_REQUIRED", "false", ErrorValue::BLACKLISTED, ""},
        {"SYMBOLS::Other::REAUTHENTICATION_REQUIRED", "true", ErrorValue::SUCCESS, ""},
        {"SYMBOLS", "{}", ErrorValue::SUCCESS, ""},
        {"SYMBOLS::X", "5", ErrorValue::INVALID_TYPE, ""},
        {"SYMBOLS::X", "null", ErrorValue::SUCCESS, ""},
        {"SYMBOLS::X", R"({"DOMAIN": "OrvixSrv", "MAPPING": "Config::PROJECTNAME"})", ErrorValue::SUCCESS, ""},
        {"CUSTOM_CSS", R"("a{}<")", ErrorValue::INVALID_PARAMETER, "Custom CSS contains invalid characters."},
        {"CUSTOM_CSS", R"("body { color: red; }")", ErrorValue::SUCCESS, ""},
        {"EXTENSIONS::Log", "{}", ErrorValue::INVALID_DOMAIN, ""},
        {"EXTENSIONS::OrvixSrv", "{}", ErrorValue::INVALID_DOMAIN, ""},
        {"EXTENSIONS::MyExtension", "{}", ErrorValue::SUCCESS, ""},
        {"EXTENSIONS::Log::PATH", R"("logs")", ErrorValue::SUCCESS, ""},
        {"DISABLED_CONFIGURATION_HINTS[0]", R"("USERGROUP_IS_ADMIN")", ErrorValue::SUCCESS, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        std::optional<ResultPair> const answer = check(c.key, c.value);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->result(), c.code);
        // EXPECT_STREQ treats a null pointer and "" as different, so an answer without text is
        // folded to "" to match the table.
        EXPECT_STREQ(answer->text() != nullptr ? answer->text() : "", c.text);
    }
    // Here the optional itself is empty. The second key shows that only a single element of the
    // hint list is checked, as in "DISABLED_CONFIGURATION_HINTS[0]", and not the list as a whole.
    EXPECT_FALSE(check("PROJECTNAME", R"("x")").has_value());
    EXPECT_FALSE(check("DISABLED_CONFIGURATION_HINTS", "[]").has_value());
}

// The schema {"type": 5} is refused in a symbol entry, whereas a definition with the same content
// is accepted by its check. The test holds on to that difference and to the two ways the refusal
// is reported.
TEST_F(HintDefinitionChecks, a_symbol_entry_that_does_not_compile_is_refused_with_the_compilers_text) {
    std::optional<ResultPair> const answer =
        check("SYMBOLS::X", R"({"DOMAIN": "OrvixSrv", "MAPPING": "X", "SCHEMA": {"type": 5}})");
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->result(), ErrorValue::SUCCESS);
    // Just the presence of a text is tested, because its wording belongs to the schema compiler.
    EXPECT_STRNE(answer->text() != nullptr ? answer->text() : "", "");

    // While a named configuration loads the schema is only compiled, and its failure has no text.
    handler_.mark_named_load("OrvixSrv", true);
    std::optional<ResultPair> const named =
        check("SYMBOLS::X", R"({"DOMAIN": "OrvixSrv", "MAPPING": "X", "SCHEMA": {"type": 5}})");
    // The mark is state of the handler and not of one call, so it is taken back before the
    // assertions: an ASSERT that fails leaves the test at once and would skip a reset placed after
    // it.
    handler_.mark_named_load("OrvixSrv", false);
    ASSERT_TRUE(named.has_value());
    EXPECT_NE(named->result(), ErrorValue::SUCCESS);
    EXPECT_STREQ(named->text() != nullptr ? named->text() : "", "");
}

// Two conditions must meet for a refusal: the hint is stored, and its severity is Critical.
// REQUIREAUTH_REMOTE_HINT is not stored, USERGROUP_IS_ADMIN is stored with Error, and both may be
// disabled; only HTTPS_REMOTE_HINT fulfils both and gives FAIL.
TEST_F(HintDefinitionChecks, only_an_active_critical_hint_cannot_be_disabled) {
    store_hint("USERGROUP_IS_ADMIN", Severity::Error);
    store_hint("HTTPS_REMOTE_HINT", Severity::Critical);
    struct Case {
        char const* hint;
        ErrorValue code;
    };
    Case const cases[] = {
        {"REQUIREAUTH_REMOTE_HINT", ErrorValue::SUCCESS},
        {"USERGROUP_IS_ADMIN", ErrorValue::SUCCESS},
        {"HTTPS_REMOTE_HINT", ErrorValue::FAIL},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.hint);
        // The table holds bare names, so the JSON quotes are added here. The temporary string
        // lives until the end of the full expression, which covers the whole call of check().
        std::optional<ResultPair> const answer =
            check("DISABLED_CONFIGURATION_HINTS[2]", ("\"" + std::string(c.hint) + "\"").c_str());
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->result(), c.code);
    }
    EXPECT_STREQ(check("DISABLED_CONFIGURATION_HINTS[2]", R"("HTTPS_REMOTE_HINT")")->text(),
                 "Configuration hints with severity 'critical' can not be disabled.");
}

// The check completes the path in the value it was given, so the rewritten value is compared and
// not the answer. "C:/data" gains a slash, "a/" does not get a second one, and an empty path stays
// empty, as a slash added there would name the root directory.
TEST_F(HintDefinitionChecks, an_extension_path_ends_with_one_slash) {
    struct Case {
        char const* value;
        char const* stored;
    };
    Case const cases[] = {
        {R"("C:/data")", R"("C:/data/")"},
        {R"("/opt/ext")", R"("/opt/ext/")"},
        {R"("a/")", R"("a/")"},
        {R"("")", R"("")"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.value);
        // Both columns are JSON texts, so the quotes take part in the comparison.
        EXPECT_EQ(checked_value("EXTENSIONS::MyExtension::PATH", c.value), c.stored);
    }
}

// Plays the set of loaded domains for the handler. A name that is not in the map gives null, which
// is how an extension that is not loaded looks to the caller. The map is public so that a test can
// fill it directly.
class LoadedDomains final : public IDomainLookup {
public:
    std::shared_ptr<IDomain> get_domain(char const* name) const override {
        auto const found = domains.find(name);
        return found != domains.end() ? found->second : nullptr;
    }
    std::map<std::string, std::shared_ptr<IDomain>> domains;
};

// Both extensions are loaded and both entries would be switched off; they differ in the flag given
// to extension_entry. The required one answers IGNORE, a code of its own that callers can tell
// from a plain failure, and the other one answers SUCCESS.
TEST_F(HintDefinitionChecks, the_entry_of_a_loaded_required_extension_is_kept) {
    GuardedDomainData required("Needed", Testing::extension_entry("Needed", "/nowhere", true));
    GuardedDomainData optional("Spare", Testing::extension_entry("Spare", "/nowhere", false));
    LoadedDomains lookup;
    lookup.domains["Needed"] = std::make_shared<Testing::TestDomain>(required);
    lookup.domains["Spare"] = std::make_shared<Testing::TestDomain>(optional);
    handler_.set_domain_lookup(&lookup);
    EXPECT_EQ(check("EXTENSIONS::Needed", R"({"NAME": "Needed", "ENABLED": false})")->result(), ErrorValue::IGNORE);
    EXPECT_EQ(check("EXTENSIONS::Spare", R"({"NAME": "Spare", "ENABLED": false})")->result(), ErrorValue::SUCCESS);
    // A member of the entry is not the entry.
    EXPECT_EQ(check("EXTENSIONS::Needed::ENABLED", "false")->result(), ErrorValue::SUCCESS);
    // The lookup is a local of this test and dies before the fixture's handler. The handler was
    // given its address, so that is taken back while the object still exists.
    handler_.set_domain_lookup(nullptr);
}

// Follows two spellings through check, commit and delete. "MyNs-Point" already carries the
// namespace and a dash and is registered as it stands; "MyNsPoint" has no dash and becomes
// "MyNs-MyNsPoint". That is why the second name looks doubled in the expectations.
TEST_F(HintDefinitionChecks, definitions_are_registered_when_committed_not_when_checked) {
    ASSERT_EQ(check("DEFINITIONS::MyNs::MyNs-Point", R"({"type": "object"})")->result(), ErrorValue::SUCCESS);
    ASSERT_EQ(check("DEFINITIONS::MyNs::MyNsPoint", R"({"type": "object"})")->result(), ErrorValue::SUCCESS);
    EXPECT_FALSE(server_definition("MyNs-Point"));
    EXPECT_FALSE(server_definition("MyNs-MyNsPoint"));

    // All three definitions are in the configuration before the first on_change, yet that call
    // registers only the one its key names. The change of the whole namespace then brings in
    // "MyNsPoint" and passes over "MyNsBroken", whose schema does not compile, while its result
    // stays SUCCESS.
    set_server_value("DEFINITIONS", R"({"MyNs": {"MyNs-Point": {"type": "object"}, "MyNsPoint": {"type": "string"},
                                                 "MyNsBroken": {"type": 5}}})");
    EXPECT_EQ(handler_.on_change(Context("OrvixSrv"), "DEFINITIONS::MyNs::MyNs-Point", ""), ErrorValue::SUCCESS);
    EXPECT_TRUE(server_definition("MyNs-Point"));
    EXPECT_FALSE(server_definition("MyNs-MyNsPoint"));
    EXPECT_EQ(handler_.on_change(Context("OrvixSrv"), "DEFINITIONS::MyNs", ""), ErrorValue::SUCCESS);
    EXPECT_TRUE(server_definition("MyNs-MyNsPoint"));
    EXPECT_FALSE(server_definition("MyNs-MyNsBroken"));

    // The store keeps a namespace's definitions as "<namespace>-<name>"; a deleted definition takes the name
    // it was registered under with it.
    Value const removed = json_value(R"({"type": "object"})");
    // The server configuration still lists the definition at this point. The name to drop
    // therefore has to come from the arguments of the call and not from a comparison with the
    // configuration.
    EXPECT_EQ(handler_.on_delete(Context("OrvixSrv"), "DEFINITIONS::MyNs::MyNs-Point", ConstValueRef(removed), ""),
              ErrorValue::SUCCESS);
    EXPECT_FALSE(server_definition("MyNs-Point"));
    EXPECT_TRUE(server_definition("MyNs-MyNsPoint"));
    // The key of a whole namespace does not name its definitions; the removed value carries them.
    // Its member "MyNsPoint" has to lead to the registered name "MyNs-MyNsPoint".
    Value const space = json_value(R"({"MyNsPoint": {"type": "string"}})");
    handler_.on_delete(Context("OrvixSrv"), "DEFINITIONS::MyNs", ConstValueRef(space), "");
    EXPECT_FALSE(server_definition("MyNs-MyNsPoint"));

    // A built-in definition stays as it is, and a committed one of its name changes nothing.
    set_server_value("DEFINITIONS", R"({"OrvixSrv": {"symbol": {"type": "string"}}})");
    handler_.on_change(Context("OrvixSrv"), "DEFINITIONS::OrvixSrv::symbol", "");
    // Asking has_definition would prove little here, since the name exists whether or not the
    // built-in definition was replaced.
    EXPECT_TRUE(flow_.schemas.is_built_in("orvix:server", "symbol"));
}

// INT64 and UINT64 of the server schema are references into the general one, and a commit of
// USEINT64STRING moves both together. Going to the string form first and then back shows that the
// switch works in both directions and does not rest on the state at start-up.
TEST_F(HintDefinitionChecks, the_64_bit_forms_follow_useint64string_once_committed) {
    EXPECT_EQ(commit("USEINT64STRING", "true"), ErrorValue::SUCCESS);
    EXPECT_EQ(server_reference("INT64"), "orvix:general#/definitions/INT64STRING");
    EXPECT_EQ(server_reference("UINT64"), "orvix:general#/definitions/UINT64STRING");
    EXPECT_EQ(commit("USEINT64STRING", "false"), ErrorValue::SUCCESS);
    EXPECT_EQ(server_reference("INT64"), "orvix:general#/definitions/INT64BINARY");
    EXPECT_EQ(server_reference("UINT64"), "orvix:general#/definitions/UINT64BINARY");

    // The last committed value was false, so the references stand at the binary forms. While a
    // named configuration loads, the change is accepted with SUCCESS but leaves them where they
    // are.
    handler_.mark_named_load("OrvixSrv", true);
    EXPECT_EQ(commit("USEINT64STRING", "true"), ErrorValue::SUCCESS);
    handler_.mark_named_load("OrvixSrv", false);
    EXPECT_EQ(server_reference("INT64"), "orvix:general#/definitions/INT64BINARY");
}

// A built-in name can be hit in two ways, with different answers. The bare "symbol" gives
// REQUIRED_FIELD and a fixed text, as in the table of the first test; the form with the namespace
// in front gives INVALID_PATH and a text that ends with the name from the key.
TEST_F(HintDefinitionChecks, a_definition_replacing_a_built_in_one_is_refused_with_its_name) {
    // "OrvixSrv-symbol" registers as the server's built-in "symbol".
    std::optional<ResultPair> const answer = check("DEFINITIONS::OrvixSrv::OrvixSrv-symbol", R"({"type": "object"})");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result(), ErrorValue::INVALID_PATH);
    EXPECT_STREQ(answer->text(), "Built-in definition cannot be overwritten: OrvixSrv-symbol");
}

// ---- The symbol table

TEST_F(HintDefinitionChecks, a_symbol_entry_enters_the_table_when_committed) {
    char const* const entry = R"({"DOMAIN": "OrvixSrv", "MAPPING": "Config::PROJECTNAME", "ACCESS": 1})";
    // The version is compared with its value at the start and not with a fixed number, so the test
    // does not depend on how the table was first filled. The check must leave it alone, and the
    // one committed entry must raise it by exactly one.
    uint32_t const before = handler_.symbol_version();
    ASSERT_EQ(check("SYMBOLS::MySym", entry)->result(), ErrorValue::SUCCESS);
    EXPECT_FALSE(handler_.symbol_settings("MySym").has_value());
    EXPECT_EQ(handler_.symbol_version(), before);

    Value symbols = json_value(R"({"MySym": {"DOMAIN": "OrvixSrv", "MAPPING": "Config::PROJECTNAME", "ACCESS": 1}})");
    set_server_value("SYMBOLS", json_text(symbols).c_str());
    EXPECT_EQ(handler_.on_change(Context("OrvixSrv"), "SYMBOLS::MySym", ""), ErrorValue::SUCCESS);
    ASSERT_TRUE(handler_.symbol_settings("MySym").has_value());
    EXPECT_EQ(handler_.symbol_settings("MySym")->mapping, "Config::PROJECTNAME");
    EXPECT_EQ(handler_.symbol_version(), before + 1);

    // A member changed inside the entry compiles the entry again.
    set_server_value("SYMBOLS", R"({"MySym": {"DOMAIN": "OrvixSrv", "MAPPING": "Config::PROJECTNAME", "ACCESS": 3}})");
    handler_.on_change(Context("OrvixSrv"), "SYMBOLS::MySym::ACCESS", "");
    EXPECT_EQ(handler_.symbol_settings("MySym")->access, 3);

    // Renamed: the table holds the new name only.
    set_server_value("SYMBOLS", R"({"Other": {"DOMAIN": "OrvixSrv", "MAPPING": "Config::PROJECTNAME"}})");
    // The configuration already holds the entry under its new name when the rename is announced.
    // The handler drops the old name from its table and takes the entry up under the new one.
    EXPECT_EQ(handler_.on_rename(Context("OrvixSrv"), "SYMBOLS::MySym", "SYMBOLS::Other", ""), ErrorValue::SUCCESS);
    EXPECT_FALSE(handler_.symbol_settings("MySym").has_value());
    EXPECT_TRUE(handler_.symbol_settings("Other").has_value());

    // Deleted: gone, and the version rises.
    uint32_t const listed = handler_.symbol_version();
    set_server_value("SYMBOLS", "{}");
    Value const old = json_value(R"({"DOMAIN": "OrvixSrv", "MAPPING": "Config::PROJECTNAME"})");
    EXPECT_EQ(handler_.on_delete(Context("OrvixSrv"), "SYMBOLS::Other", ConstValueRef(old), ""), ErrorValue::SUCCESS);
    EXPECT_FALSE(handler_.symbol_settings("Other").has_value());
    EXPECT_GT(handler_.symbol_version(), listed);
}

// A change of the bare key SYMBOLS brings the table in line with the whole map. "OrvixSrv.Config"
// behaves differently from "A" and "B" because it is built in: an entry of that name overrides its
// mapping with "Elsewhere", and the loss of the entry does not remove the symbol.
TEST_F(HintDefinitionChecks, the_whole_table_follows_a_committed_symbols_key_and_built_ins_follow_their_entries) {
    set_server_value("SYMBOLS", R"({"A": {"DOMAIN": "OrvixSrv", "MAPPING": "Config::PROJECTNAME"},
                                   "B": {"DOMAIN": "OrvixSrv", "MAPPING": "Config::PROJECTNAME"},
                                   "OrvixSrv.Config": {"DOMAIN": "OrvixSrv", "MAPPING": "Elsewhere"}})");
    handler_.on_change(Context("OrvixSrv"), "SYMBOLS", "");
    EXPECT_TRUE(handler_.symbol_settings("A").has_value());
    EXPECT_TRUE(handler_.symbol_settings("B").has_value());
    EXPECT_EQ(handler_.find_symbol_mapping("OrvixSrv.Config"), "Elsewhere");

    // Without its entry a built-in name has its own definition again.
    set_server_value("SYMBOLS", R"({"B": {"DOMAIN": "OrvixSrv", "MAPPING": "Config::PROJECTNAME"}})");
    // No on_delete is sent for "A" or "OrvixSrv.Config". The one change of the whole key has to
    // find out which names the new map lacks.
    handler_.on_change(Context("OrvixSrv"), "SYMBOLS", "");
    EXPECT_FALSE(handler_.symbol_settings("A").has_value());
    EXPECT_TRUE(handler_.symbol_settings("B").has_value());
    EXPECT_EQ(handler_.find_symbol_mapping("OrvixSrv.Config"), "Config");
}

// The symbol's schema brings a definition of its own, ShapePoint, so compiling the entry again
// could register that definition again. Fifty commits of the same entry must leave the store's
// definitions as they were after the first.
TEST_F(HintDefinitionChecks, rewriting_an_entry_does_not_grow_the_schema_store) {
    set_server_value("SYMBOLS", R"({"Shape": {"DOMAIN": "OrvixSrv", "MAPPING": "X",
        "SCHEMA": {"type": "object", "properties": {"p": {"$ref": "#/definitions/ShapePoint"}},
                   "definitions": {"ShapePoint": {"type": "number"}}}}})");
    handler_.on_change(Context("OrvixSrv"), "SYMBOLS::Shape", "");
    // Without a compiled schema the rounds below would prove nothing, so the test stops here.
    ASSERT_TRUE(handler_.symbol_schema("Shape", 0));
    Value document;
    // Brings the document up to date with the store. The second call, after the rounds, then
    // reports a change only if the store moved in between.
    flow_.schemas.definitions_if_changed("orvix:server", document, 0);
    for (int round = 0; round < 50; ++round) handler_.on_change(Context("OrvixSrv"), "SYMBOLS::Shape", "");
    EXPECT_FALSE(flow_.schemas.definitions_if_changed("orvix:server", document, 0).changed);
}

// ---- Active hints at start-up

class ListingHost : public Testing::HandlerBackedHost {
public:
    using HandlerBackedHost::HandlerBackedHost;
    // Records what the handler asks for and answers with the prepared list, whatever the filter
    // says. An element that does not get stored was therefore left out by the handler and not by
    // this host.
    ErrorValue exec(Context const&, Command* command) override {
        asked = command->name();
        filter = json_text(*command->paging());
        command->set_read_value(answer);
        return ErrorValue::SUCCESS;
    }
    std::string asked;
    std::string filter;
    Value answer;
};

// Builds one element of an event listing, with the hint's alarm as payload. The severity is the
// same for all, so elements differ only in name, state and time. Without with_time the member
// "timeReceived" is absent, not null.
Value listed_hint(char const* name, AlarmConfirmationState state, bool with_time) {
    Alarm alarm(Context("OrvixSrv"), name);
    alarm.set_domain("OrvixSrv");
    alarm.set_severity(Severity::Critical);
    alarm.set_confirmation_state(state);
    Value element;
    element.set_type(ValueType::Map);
    element.get_object().insert_or_update("domain", Value("OrvixSrv"));
    element.get_object().insert_or_update("name", Value("CONFIGURATION_HINT"));
    if (with_time) element.get_object().insert_or_update("timeReceived", Value(Timestamp::now()));
    element.get_object().insert_or_update("payload", Value(alarm));
    return element;
}

// Each reason to leave an element out is tried alone. The first hint waits and has a time, so it
// is stored. The second has a time but is in state Reset, and the third waits but has no
// "timeReceived"; neither is stored.
TEST(ActiveHintRestore, only_listed_hints_that_wait_or_are_confirmed_are_stored) {
    ConfigHandler handler;
    Testing::FakeFlowHost flow;
    // The order follows the references: ext takes the handler, and apply takes ext. The handler
    // can be given its hosts only after that, and its listing command then reaches ext by way of
    // apply.
    ListingHost ext(handler);
    Testing::RecordingApplyHost apply(ext);
    handler.set_flow_host(&flow);
    handler.set_apply_host(&apply);
    // This is a view into ext.answer, so the elements appended below land in the host's answer
    // without being handed over again.
    VectorView elements = ext.answer.set_type(ValueType::Vector).get_vector();
    elements << listed_hint("HTTPS_REMOTE_HINT", AlarmConfirmationState::Wait, true)
             << listed_hint("USERGROUP_IS_ADMIN", AlarmConfirmationState::Reset, true)
             << listed_hint("REQUIREAUTH_REMOTE_HINT", AlarmConfirmationState::Wait, false);

    handler.restore_active_hints();
    EXPECT_EQ(ext.asked, "ListEvents");
    EXPECT_NE(ext.filter.find("CONFIGURATION_HINT"), std::string::npos);
    // The alarms used for the search carry a name but no domain or severity, so the name alone has
    // to be enough to find a stored hint.
    EXPECT_TRUE(handler.find_server_alarm(Alarm(Context(), "HTTPS_REMOTE_HINT")).has_value());
    EXPECT_FALSE(handler.find_server_alarm(Alarm(Context(), "USERGROUP_IS_ADMIN")).has_value());
    EXPECT_FALSE(handler.find_server_alarm(Alarm(Context(), "REQUIREAUTH_REMOTE_HINT")).has_value());

    // The restored critical hint now keeps DISABLED_CONFIGURATION_HINTS from naming it.
    Value name("HTTPS_REMOTE_HINT");
    std::optional<ResultPair> const answer = handler.validate_hint_and_definition_settings(
        Context("OrvixSrv"), "DISABLED_CONFIGURATION_HINTS[0]", ValueRef(name), false);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result(), ErrorValue::FAIL);
}

// Both functions work on the map they are given and need no handler. A missing name is reported
// through the found flag and must not leave an entry behind: the map is empty at the end although
// "B" was looked up on the way.
TEST(ActiveHintLookup, take_moves_the_hint_out_and_find_copies_it) {
    std::map<std::string, Event> hints;
    hints["A"] = Event(Context("OrvixSrv"), "CONFIGURATION_HINT");
    ConfigHandler::ActiveHint const found = ConfigHandler::find_active_hint(hints, "A");
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.name, "A");
    EXPECT_EQ(hints.size(), 1U);
    EXPECT_FALSE(ConfigHandler::find_active_hint(hints, "B").found);
    ConfigHandler::ActiveHint const taken = ConfigHandler::take_active_hint(hints, "A");
    EXPECT_TRUE(taken.found);
    EXPECT_STREQ(taken.event.name(), "CONFIGURATION_HINT");
    EXPECT_TRUE(hints.empty());
    EXPECT_FALSE(ConfigHandler::take_active_hint(hints, "A").found);
}

// ---- Before a symbol is added

class SymbolComplexity : public HintDefinitionChecks {
protected:
    // Compiles against the server's schema key in the fixture's store. Only the schema pointer is
    // kept, so a test has that pointer alone to tell whether the compilation worked.
    JsonSchemaPtr schema(char const* json) {
        return JsonSchema::from_value(flow_.schemas, SchemaKey{"orvix:server", "OrvixSrv"},
                                      ConstValueRef(json_value(json)), 0, "")
            .schema;
    }
    // The entry goes in by reference because the check edits it, and the command because its
    // reason and read value hold the rest of the answer.
    ErrorValue run(Command& add_symbol, Value& entry, JsonSchemaPtr const& compiled) {
        return handler_.check_symbol_complexity(Context("OrvixSrv"), ValueRecord(), add_symbol, ValueRef(entry),
                                                compiled);
    }
};

constexpr char kFourMembers[] =
    R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"},
                                          "c": {"type": "integer"}, "d": {"type": "integer"}}})";

// The limit is inclusive, so both sides of the edge are tried. If the count were 5, a limit of 4
// would refuse with "Symbol complexity is 5 and should be smaller or equal to 4", and a limit of 5
// would pass.
TEST_F(SymbolComplexity, the_count_is_held_against_the_configured_limit) {
    JsonSchemaPtr const compiled = schema(kFourMembers);
    ASSERT_TRUE(compiled);
    // Taken from the counting function itself, so the test does not repeat the rule by which
    // members are counted. The assertion after it keeps count - 1 above zero as a limit.
    int32_t const count = static_cast<int32_t>(JsonSchema::symbol_count(compiled).count);
    ASSERT_GT(count, 1);

    set_server_value("SYMBOL_COMPLEXITY_LIMIT", std::to_string(count - 1).c_str());
    Command refused("AddSymbol");
    Value entry = json_value(R"({"DOMAIN": "OrvixSrv", "CHECKCOMPLEXITY": true})");
    EXPECT_EQ(run(refused, entry, compiled), ErrorValue::REQUEST_TOO_LARGE);
    EXPECT_EQ(std::string(refused.reason()), "Symbol complexity is " + std::to_string(count) +
                                                 " and should be smaller or equal to " + std::to_string(count - 1));
    // Count and verdict are placed in the command on a refusal as well as on success, so the
    // caller learns the number in both cases.
    EXPECT_EQ(json_text(refused.read_value()),
              R"({"symbolCount":)" + std::to_string(count) + R"(,"validSymbolCount":false})");
    // A refused entry keeps the member, while an accepted one loses it and does not carry the
    // request for a check any further.
    EXPECT_TRUE(ConstValueRef(entry)["CHECKCOMPLEXITY"].bound());

    set_server_value("SYMBOL_COMPLEXITY_LIMIT", std::to_string(count).c_str());
    Command passed("AddSymbol");
    EXPECT_EQ(run(passed, entry, compiled), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(passed.read_value()),
              R"({"symbolCount":)" + std::to_string(count) + R"(,"validSymbolCount":true})");
    EXPECT_FALSE(ConstValueRef(entry)["CHECKCOMPLEXITY"].bound());

    // Without the check asked for, the count is not taken and the member goes.
    Command unchecked("AddSymbol");
    Value plain = json_value(R"({"DOMAIN": "OrvixSrv", "CHECKCOMPLEXITY": false})");
    set_server_value("SYMBOL_COMPLEXITY_LIMIT", "0");
    EXPECT_EQ(run(unchecked, plain, compiled), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(plain), R"({"DOMAIN":"OrvixSrv"})");
}

// A schema with readOnly lowers ACCESS from 3 to 1, and a plain integer leaves it at 3. With
// allowMapping false the entry is refused and stays unchanged. Without a schema there is nothing
// to count, so the entry passes as it is and even keeps CHECKCOMPLEXITY.
TEST_F(SymbolComplexity, the_schema_completes_the_entry) {
    struct Case {
        char const* schema;
        char const* entry;
        ErrorValue code;
        char const* completed;
    };
    Case const cases[] = {
        {nullptr, R"({"ACCESS": 3, "CHECKCOMPLEXITY": true})", ErrorValue::SUCCESS,
         R"({"ACCESS":3,"CHECKCOMPLEXITY":true})"},
        {R"({"type": "integer", "readOnly": true})", R"({"ACCESS": 3})", ErrorValue::SUCCESS, R"({"ACCESS":1})"},
        {R"({"type": "integer"})", R"({"ACCESS": 3})", ErrorValue::SUCCESS, R"({"ACCESS":3})"},
        {R"({"type": "integer", "allowMapping": false})", R"({"ACCESS": 3})", ErrorValue::INVALID_SYMBOL,
         R"({"ACCESS":3})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.schema != nullptr ? c.schema : "no schema");
        JsonSchemaPtr const compiled = c.schema != nullptr ? schema(c.schema) : JsonSchemaPtr();
        Command add_symbol("AddSymbol");
        Value entry = json_value(c.entry);
        EXPECT_EQ(run(add_symbol, entry, compiled), c.code);
        EXPECT_EQ(json_text(entry), c.completed);
    }
    // The check works from its arguments and the configuration and sends no command to the host.
    EXPECT_TRUE(flow_.access_calls.empty());
}

// ---- The listing

TEST_F(HintDefinitionChecks, the_listing_shows_each_symbol_with_its_schema) {
    // The two entries differ in what the listing has to change: Counter's empty SUBSYMBOL_MAPPING
    // is left out, while Mapped keeps its "x". VERSIONS is not set in either entry, so the listing
    // is more than a copy of the configuration.
    set_server_value("SYMBOLS", R"({"Counter": {"DOMAIN": "OrvixSrv", "MAPPING": "Counter", "SUBSYMBOL_MAPPING": "",
                                                "SCHEMA": {"type": "integer"}},
                                    "Mapped": {"DOMAIN": "OrvixSrv", "MAPPING": "Mapped", "SUBSYMBOL_MAPPING": "x"}})");
    handler_.on_change(Context("OrvixSrv"), "SYMBOLS", "");
    Value listed;
    handler_.list_symbols(ValueRef(listed));
    ConstValueRef const symbols(listed);
    ASSERT_EQ(listed.type(), ValueType::Struct);
    EXPECT_FALSE(symbols["Counter"]["SUBSYMBOL_MAPPING"].bound());
    EXPECT_EQ(json_text(symbols["Mapped"]["SUBSYMBOL_MAPPING"]), R"("x")");
    EXPECT_TRUE(symbols["Counter"]["VERSIONS"].bound());
    EXPECT_EQ(json_text(symbols["Counter"]["SCHEMA"]["type"]), R"("integer")");
    // The configuration symbol shows the server's configuration schema.
    ConstValueRef const config = symbols["OrvixSrv.Config"]["SCHEMA"];
    // The test configured no entry named "OrvixSrv.Config", so the listing must cover built-in
    // symbols too. The assertion stops the test before a member of a missing schema is looked up.
    ASSERT_TRUE(config.bound());
    EXPECT_TRUE(config["properties"]["USEINT64STRING"].bound());
}

}  // namespace
}  // namespace OrvixSrv
