// The schema command through the whole request path: the schema of a configured symbol or of a member
// below it, for the client's command version, of a function's argument, of every version, of a domain's
// configuration, and of a definition named by its reference, with the refusals a client can meet.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine_fixture.h"

namespace OrvixSrv {
namespace {

using Testing::EngineFixture;
using Testing::eventually;
using Testing::json_text;
using Testing::json_value;
using Testing::RecordingConnection;

constexpr char kSchemaCommandConfig[] = R"({
    "REQUIREAUTH": 0,
    "SYMBOLS": {
        "GetSchema": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "GetSchema", "SCHEMA": {"function": true,
            "versions": [1, 2]}},
        "Obj": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Obj", "HIDDEN": true, "SCHEMA": {"type": "object",
            "properties": {"a": {"type": "integer"}, "b": {"type": "string"}}}},
        "Shown": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Shown", "SCHEMA": {"type": "integer"}},
        "Fn": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Fn", "SCHEMA": {"function": true, "type": "boolean",
            "writeValue": {"type": "integer", "minimum": 3}}},
        "Ver": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Ver", "SCHEMA": {"function": true, "oneOf": [
            {"versions": [1], "type": "integer"}, {"versions": [2], "type": "string"}]}},
        "Late": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Late", "SCHEMA": {"function": true,
            "versions": [2], "type": "string"}},
        "Refs": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Refs", "SCHEMA": {"type": "object",
            "properties": {"g": {"$ref": "orvix:general#/definitions/G"},
                           "e": {"$ref": "orvix:server#/definitions/extension"}}}},
        "Plc.Config": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Config"}
    }
})";

constexpr char kSchemaCommandPlcSchema[] =
    R"({"type": "object", "properties": {"Speed": {"type": "integer", "minimum": 1}}})";
constexpr char kSchemaCommandServerDefinitions[] = R"({"definitions": {
    "extension": {"type": "object", "properties": {"NAME": {"type": "string"}, "PATH": {"type": "string"}}}}})";
constexpr char kSchemaCommandGeneralDefinitions[] = R"({"definitions": {"G": {"type": "string", "maxLength": 4}}})";

// What one GetSchema command was answered.
struct SchemaAnswer {
    ErrorValue code = ErrorValue::FAIL;
    std::string reason;
    Value schema;
};

class SchemaCommand : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        JsonSchemaStorage& store = host_.schema_storage();
        ASSERT_TRUE(store.add_definitions(server_schema_key("orvix:server"),
                                          json_value(kSchemaCommandServerDefinitions), false));
        ASSERT_TRUE(store.add_definitions(server_schema_key("orvix:general"),
                                          json_value(kSchemaCommandGeneralDefinitions), false));
        ASSERT_NO_FATAL_FAILURE(Testing::seed_domain(host_, "Plc", server_schema_key("orvix:server"),
                                                     kSchemaCommandPlcSchema, R"({"Speed": 5})"));
        host_.config_handler().find_domain_config(kServerDomain)->write([&](DataPair* data, UpdateIndex) {
            data->configurations["default"] = json_value(kSchemaCommandConfig);
            return ErrorValue::SUCCESS;
        });
        host_.config_handler().reload_configured_symbols();
    }

    // `members` are the write value's members as JSON text (without braces); `extra` further members of the
    // command.
    SchemaAnswer ask(std::string const& members, std::string const& extra = "") {
        std::size_t const before = connection_->answer_count();
        std::string const command =
            R"({"symbol": "GetSchema", "writeValue": {)" + members + "}" + (extra.empty() ? "" : ", " + extra) + "}";
        start(connection_, decode(R"({"requestType": "ReadWrite", "id": )" + std::to_string(++request_id_) +
                                  R"(, "commands": [)" + command + "]}"));
        SchemaAnswer answer;
        if (!eventually([&] { return connection_->answer_count() == before + 1; })) {
            ADD_FAILURE() << "no answer to " << command;
            return answer;
        }
        Command const& answered = command_of(*connection_->answer(before), kServerDomain);
        answer.code = answered.server_result();
        answer.reason = answered.reason();
        answer.schema = Value(answered.read_value());
        return answer;
    }

    static std::string member_text(Value const& schema, char const* name) {
        ConstValueRef const member = ConstValueRef(schema)[name];
        return member.bound() ? json_text(Value(member)) : "(none)";
    }

    std::shared_ptr<RecordingConnection> connection_ = std::make_shared<RecordingConnection>(41, "session-41");
    int request_id_ = 0;
};

TEST_F(SchemaCommand, answers_the_schema_at_a_symbol_path_for_the_command_version) {
    struct Case {
        char const* members;
        char const* extra;
        char const* type;        // "type" of the answer
        char const* visibility;  // "visibility" of the answer
    };
    Case const cases[] = {
        {R"("symbol": "Obj::a")", "", R"("integer")", "(none)"},
        {R"("symbol": "Obj::a")", R"("version": 1)", R"("integer")", "(none)"},
        // A HIDDEN entry is hidden in engineering; an entry without HIDDEN is shown.
        {R"("symbol": "Obj::a")", R"("version": 2)", R"("integer")", R"("HideInEngineering")"},
        {R"("symbol": "Shown")", R"("version": 2)", R"("integer")", R"("AlwaysShow")"},
        {R"("symbol": "Obj::a", "mergeSettings": false)", R"("version": 2)", R"("integer")", "(none)"},
        {R"("symbol": "Obj::b", "mergeSettings": true)", R"("version": 2)", R"("string")", R"("HideInEngineering")"},
        {R"("symbol": "Obj")", "", R"("object")", "(none)"},
        // Below command version 2 the first version of the schema, from 2 on the current one.
        {R"("symbol": "Ver")", "", R"("integer")", "(none)"},
        {R"("symbol": "Late")", R"("version": 2)", R"("string")", R"("AlwaysShow")"},
        // The argument of a function, not what it answers.
        {R"("symbol": "Fn", "type": "Write")", "", R"("integer")", "(none)"},
        {R"("symbol": "Fn", "type": "Read")", "", R"("boolean")", "(none)"},
        {R"("symbol": "Fn")", "", R"("boolean")", "(none)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.members) + " " + c.extra);
        SchemaAnswer const answer = ask(c.members, c.extra);
        ASSERT_EQ(answer.code, ErrorValue::SUCCESS) << answer.reason;
        EXPECT_EQ(answer.reason, "");
        EXPECT_EQ(member_text(answer.schema, "type"), c.type) << json_text(answer.schema);
        EXPECT_EQ(member_text(answer.schema, "visibility"), c.visibility) << json_text(answer.schema);
    }
    EXPECT_EQ(member_text(ask(R"("symbol": "Fn", "type": "Write")").schema, "minimum"), "3");

    // The current schema of a versioned symbol holds every variant; the visibility joins a schema with
    // alternatives beside them.
    SchemaAnswer const current = ask(R"("symbol": "Ver")", R"("version": 2)");
    ASSERT_EQ(current.code, ErrorValue::SUCCESS) << current.reason;
    ConstValueRef const parts = ConstValueRef(current.schema)["allOf"];
    ASSERT_EQ(parts.size(), 2u) << json_text(current.schema);
    EXPECT_EQ(ConstValueRef(parts[0])["oneOf"].size(), 2u) << json_text(current.schema);
    EXPECT_EQ(member_text(Value(parts[1]), "visibility"), R"("AlwaysShow")") << json_text(current.schema);
}

TEST_F(SchemaCommand, refusals_carry_their_codes_and_texts) {
    struct Case {
        char const* members;
        char const* extra;
        ErrorValue code;
        char const* reason;
    };
    Case const cases[] = {
        {"", "", ErrorValue::INVALID_PARAMETER, ""},
        {R"("symbol": 5)", "", ErrorValue::INVALID_PARAMETER, ""},
        {R"("type": "Write")", "", ErrorValue::INVALID_PARAMETER, ""},
        {R"("symbol": "Nope")", "", ErrorValue::SYMBOL_NOT_MAPPED, ""},
        {R"("symbol": "")", "", ErrorValue::SYMBOL_NOT_MAPPED, ""},
        {R"("symbol": "Nope::a")", "", ErrorValue::SYMBOL_NOT_MAPPED, ""},
        // The symbol has no schema for the request: a version it lacks, no argument.
        {R"("symbol": "Late")", "", ErrorValue::SYMBOL_SCHEMA_MISSING, ""},
        {R"("symbol": "Obj", "type": "Write")", "", ErrorValue::SYMBOL_SCHEMA_MISSING, ""},
        {R"("symbol": "orvix:server#/definitions/nosuch")", "", ErrorValue::INVALID_SYMBOL, ""},
        {R"("symbol": "orvix:nosuch#/definitions/extension")", "", ErrorValue::INVALID_SYMBOL, ""},
        {R"("symbol": "orvix:server")", "", ErrorValue::INVALID_SYMBOL, ""},
        // The character before the path ends the namespace, so it must not be the namespace's own.
        {R"("symbol": "orvix:server/definitions/extension")", "", ErrorValue::INVALID_SYMBOL, ""},
        {R"("symbol": "orvix:server#/definitions/extension/NOPE")", "", ErrorValue::INVALID_SUBSYMBOL,
         "Unable to resolve the schema for 'NOPE'."},
        {R"("symbol": "orvix:server#/definitions/extension/NAME/deeper")", "", ErrorValue::INVALID_SUBSYMBOL,
         "Unable to resolve the schema for 'deeper'."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.members);
        SchemaAnswer const answer = ask(c.members, c.extra);
        EXPECT_EQ(answer.code, c.code) << answer.reason;
        EXPECT_EQ(answer.reason, c.reason);
    }
}

TEST_F(SchemaCommand, a_reference_answers_the_definition_or_a_member_below_it) {
    SchemaAnswer const extension = ask(R"("symbol": "orvix:server#/definitions/extension")");
    ASSERT_EQ(extension.code, ErrorValue::SUCCESS) << extension.reason;
    EXPECT_EQ(member_text(extension.schema, "type"), R"("object")");
    EXPECT_NE(member_text(extension.schema, "properties"), "(none)");

    SchemaAnswer const name = ask(R"("symbol": "orvix:server#/definitions/extension/NAME")");
    ASSERT_EQ(name.code, ErrorValue::SUCCESS) << name.reason;
    EXPECT_EQ(member_text(name.schema, "type"), R"("string")");

    // Not a configured symbol, so nothing of a symbol's settings is merged in.
    SchemaAnswer const versioned = ask(R"("symbol": "orvix:server#/definitions/extension/NAME")", R"("version": 2)");
    EXPECT_EQ(member_text(versioned.schema, "visibility"), "(none)");
}

TEST_F(SchemaCommand, all_versions_answers_one_schema_per_version_text) {
    SchemaAnswer const ver = ask(R"("symbol": "Ver", "resolve": "AllVersions")");
    ASSERT_EQ(ver.code, ErrorValue::SUCCESS) << ver.reason;
    ConstValueRef const all(ver.schema);
    ASSERT_TRUE(all.type() == ValueType::Struct || all.type() == ValueType::Map) << json_text(ver.schema);
    EXPECT_EQ(all.size(), 2u) << json_text(ver.schema);
    EXPECT_EQ(member_text(Value(all["1.0"]), "type"), R"("integer")") << json_text(ver.schema);
    EXPECT_EQ(member_text(Value(all["2.0"]), "type"), R"("string")") << json_text(ver.schema);

    // A symbol without versions has its first, and a member path is answered per version.
    SchemaAnswer const obj = ask(R"("symbol": "Obj::a", "resolve": "AllVersions")");
    ASSERT_EQ(obj.code, ErrorValue::SUCCESS) << obj.reason;
    EXPECT_EQ(ConstValueRef(obj.schema).size(), 1u) << json_text(obj.schema);
    EXPECT_EQ(member_text(Value(ConstValueRef(obj.schema)["1.0"]), "type"), R"("integer")");

    // A configuration has one version.
    SchemaAnswer const config = ask(R"("symbol": "Plc.Config::Speed", "resolve": "AllVersions")");
    ASSERT_EQ(config.code, ErrorValue::SUCCESS) << config.reason;
    EXPECT_EQ(member_text(Value(ConstValueRef(config.schema)["1.0"]), "minimum"), "1") << json_text(config.schema);
}

TEST_F(SchemaCommand, a_configuration_symbol_answers_the_domains_schema_with_its_categories) {
    std::shared_ptr<IDomain> const plc = add_domain("Plc");
    auto* const extension = domain_extension_config(*plc);
    ASSERT_NE(extension, nullptr);
    extension->set_symbol_categories(json_value(R"([{"name": "Drives"}])"));

    SchemaAnswer const speed = ask(R"("symbol": "Plc.Config::Speed")");
    ASSERT_EQ(speed.code, ErrorValue::SUCCESS) << speed.reason;
    EXPECT_EQ(member_text(speed.schema, "minimum"), "1") << json_text(speed.schema);
    EXPECT_EQ(member_text(speed.schema, "symbolCategories"), "(none)");

    // The configuration pages' form carries the categories of the domain.
    SchemaAnswer const whole = ask(R"("symbol": "Plc.Config")", R"("commandOptions": ["Config"])");
    ASSERT_EQ(whole.code, ErrorValue::SUCCESS) << whole.reason;
    EXPECT_NE(member_text(whole.schema, "properties"), "(none)") << json_text(whole.schema);
    EXPECT_EQ(member_text(whole.schema, "symbolCategories"), R"([{"name":"Drives"}])");

    SchemaAnswer const missing = ask(R"("symbol": "Plc.Config::Nothing")");
    EXPECT_EQ(missing.code, ErrorValue::SYMBOL_SCHEMA_MISSING);
}

// The general definitions are left out: a client has them once, from the definitions of "general".
TEST_F(SchemaCommand, add_all_refs_brings_the_definitions_the_schema_uses_but_the_general_ones) {
    SchemaAnswer const refs = ask(R"("symbol": "Refs", "resolve": "AddAllRefs")");
    ASSERT_EQ(refs.code, ErrorValue::SUCCESS) << refs.reason;
    ConstValueRef const definitions = ConstValueRef(refs.schema)["definitions"];
    ASSERT_TRUE(definitions.bound()) << json_text(refs.schema);
    EXPECT_EQ(member_text(Value(definitions["extension"]), "type"), R"("object")") << json_text(refs.schema);
    EXPECT_FALSE(definitions.contains("G")) << json_text(refs.schema);

    SchemaAnswer const plain = ask(R"("symbol": "Refs")");
    ASSERT_EQ(plain.code, ErrorValue::SUCCESS) << plain.reason;
    EXPECT_EQ(member_text(plain.schema, "definitions"), "(none)") << json_text(plain.schema);
}

}  // namespace
}  // namespace OrvixSrv
