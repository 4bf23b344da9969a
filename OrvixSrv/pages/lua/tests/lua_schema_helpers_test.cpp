// The schema helpers of the runtime owner: schemas reduced to the value types they admit, references
// resolved once and merged with their siblings, "oneOf" enumerations flattened, and the module functions
// that hand them to scripts.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "json_values.h"
#include "lua_handler.h"
#include "lua_schema_helpers.h"
#include "lua_state_registry.h"
#include "lua_test_state.h"
#include "null_host.h"

namespace OrvixSrv::Testing {
namespace {

// Answers "GetDefinitions" with general definitions and counts the requests.
class DefinitionsHost : public NullHost {
public:
    using NullHost::exec;
    // Any other command is refused, so a test that sent something unexpected would get
    // INVALID_SYMBOL and leave the count alone.
    ErrorValue exec(Context const&, Command* command) override {
        if (std::string(command->name()) != "GetDefinitions") return ErrorValue::INVALID_SYMBOL;
        ++requests;
        // Kept so that a test can check what was asked for, after the command itself is gone.
        write = Value(command->write_value());
        command->set_read_value(json_value(R"({"definitions": {"flag": {"type": "boolean"}}})"));
        command->set_server_result(ErrorValue::SUCCESS);
        return ErrorValue::SUCCESS;
    }
    int requests = 0;
    Value write;
};

// Gives each test a fresh owner with empty caches and a small schema, registered for its Lua state
// so that the script functions find it.
class SchemaHelpers : public ::testing::Test {
protected:
    SchemaHelpers() {
        owner_ = std::make_shared<OrvixLua::LuaHandler>(&host_, nullptr, Context("OrvixLua"), false, open_orvix_module,
                                                        nullptr);
        registration_ = std::make_unique<OrvixLua::LuaStateRegistry::Registration>(owner_->state(), 9, owner_);
        // "num" carries members that compete with siblings of a reference, "loop" refers to itself
        // to exercise the depth limit, and "a" is the target of a reference inside a "oneOf".
        owner_->schema = json_value(R"({"type": "object", "definitions": {
            "num": {"type": "number", "description": "d", "configDescription": "old"},
            "loop": {"$ref": "#/definitions/loop"},
            "a": {"type": "string", "enum": ["a"]}}})");
    }
    ~SchemaHelpers() override {
        // The registration goes first, while the owner and the Lua state it was made with still
        // exist.
        registration_.reset();
        owner_.reset();
    }

    // The types as "4,7", or "none"; the schema as rewritten in schema_out.
    std::string types_of(char const* schema, ValueType hint, std::string* schema_out = nullptr,
                         std::string* reference_out = nullptr) {
        // simplify_schema rewrites this node in place, which is why the text for schema_out is
        // taken after the call.
        Value node = json_value(schema);
        std::string reference;
        std::optional<std::set<ValueType>> const types =
            owner_->simplify_schema(ValueRef(node), hint, reference, false);
        if (schema_out != nullptr) *schema_out = json_text(node);
        if (reference_out != nullptr) *reference_out = reference;
        // No value gives "none", whereas an empty set falls through to the empty string; the cases
        // below rely on that difference.
        if (!types) return "none";
        std::string text;
        // The set is ordered, so the numbers come out ascending whatever the order of the
        // branches: string before integer still reads "2,4".
        for (ValueType const type : *types) text += (text.empty() ? "" : ",") + std::to_string(static_cast<int>(type));
        return text;
    }

    // Declared before the owner, which gets its address, so the host is destroyed after it.
    DefinitionsHost host_;
    std::shared_ptr<OrvixLua::LuaHandler> owner_;
    std::unique_ptr<OrvixLua::LuaStateRegistry::Registration> registration_;
};

// Runs all rows against one owner, so the caches and the fetched general definitions carry over
// from row to row.
TEST_F(SchemaHelpers, schemas_reduce_to_the_types_they_admit) {
    struct Case {
        char const* schema;
        ValueType hint;
        char const* types;
        // The node after the call, with members in name order; "null" stands for a node that was
        // cleared because its reference led nowhere.
        char const* rewritten;
    };
    // Type and format count together: a string with "date-time" gives 10, while the plain strings
    // further down give 4. The "loop" row expects an empty set and not "none", because the inner
    // failure is cached as an entry without types. In the first "oneOf" row the value "a" appears
    // twice, as joined enumerations keep duplicates.
    Case const cases[] = {
        {R"({"type": "string", "format": "date-time"})", ValueType::Null, "10",
         R"({"format":"date-time","type":"string"})"},
        {R"({"description": "no type"})", ValueType::Int64, "9", R"({"description":"no type"})"},
        {R"({"$ref": "orvix:server#/definitions/alarm"})", ValueType::Null, "256",
         R"({"$ref":"orvix:server#/definitions/alarm"})"},
        // The resolved schema with the siblings merged in; its own configDescription gives way.
        {R"({"$ref": "#/definitions/num", "title": "t", "configDescription": "new"})", ValueType::Struct, "3",
         R"({"configDescription":"new","description":"d","title":"t","type":"number"})"},
        {R"({"$ref": "orvix:server#/definitions/none"})", ValueType::Null, "none", "null"},
        {R"({"$ref": "orvix:general#/definitions/flag"})", ValueType::Struct, "1", R"({"type":"boolean"})"},
        // A definition that refers to itself ends in nothing instead of running out of stack.
        {R"({"$ref": "#/definitions/loop"})", ValueType::Struct, "", "null"},
        {R"({"oneOf": [{"type": "string", "enum": ["a"]}, {"$ref": "orvix:server#/definitions/a"},
                       {"type": "string", "enum": ["b"]}]})",
         ValueType::Null, "4", R"({"enum":["a","a","b"],"type":"string"})"},
        {R"({"oneOf": [{"type": "string", "enum": ["a"]}, {"type": "integer"}]})", ValueType::Null, "2,4",
         R"({"oneOf":[{"enum":["a"],"type":"string"},{"type":"integer"}]})"},
        {R"({"anyOf": [{"type": "boolean"}, {"type": "array"}]})", ValueType::Null, "1,5",
         R"({"anyOf":[{"type":"boolean"},{"type":"array"}]})"},
    };
    for (Case const& c : cases) {
        std::string rewritten;
        EXPECT_EQ(types_of(c.schema, c.hint, &rewritten), c.types) << c.schema;
        EXPECT_EQ(rewritten, c.rewritten) << c.schema;
    }
    // Three rows ask for the definitions: the "flag" reference and both "oneOf" rows, since
    // flatten_one_of loads them before it looks at the branches. Only the first of these reaches
    // the host.
    EXPECT_EQ(host_.requests, 1) << "the general definitions are fetched once";
    EXPECT_EQ(json_text(host_.write), R"({"resolve":"Simplify","type":"general"})");
}

// Shows the order of the checks in simplify: the owner's schema first, then the cache, then the
// definitions.
TEST_F(SchemaHelpers, a_reference_is_resolved_once_and_its_text_reported) {
    std::string reference;
    EXPECT_EQ(types_of(R"({"$ref": "#/definitions/num"})", ValueType::Null, nullptr, &reference), "3");
    EXPECT_EQ(reference, "#/definitions/num");
    // The entry was made by the call above; cached_reference does not resolve anything itself.
    ASSERT_TRUE(owner_->cached_reference("#/definitions/num").has_value());
    // The cache answers even after the definition has gone from the schema.
    owner_->schema = json_value(R"({"type": "object", "definitions": {}})");
    // The full definition comes back although "definitions" is empty by now, and "old" stays
    // because no sibling replaces it.
    std::string rewritten;
    EXPECT_EQ(types_of(R"({"$ref": "#/definitions/num"})", ValueType::Null, &rewritten), "3");
    EXPECT_EQ(rewritten, R"({"configDescription":"old","description":"d","type":"number"})");
    // Without a schema of the owner a reference stands for the hint.
    owner_->schema = Value();
    // The 3 comes from the hint Double. "other" is defined nowhere, so a lookup would have given
    // "none".
    EXPECT_EQ(types_of(R"({"$ref": "#/definitions/other"})", ValueType::Double), "3");
}

TEST_F(SchemaHelpers, merged_schemas_keep_the_base_and_merge_nested_objects_and_vectors) {
    // One member for each rule: "$ref" is dropped, "a" is merged, "v" is appended, "s" keeps the
    // base's 1 and the new "n" is taken over.
    Value const merged = merge_schemas(json_value(R"({"a": {"x": 1}, "v": [1], "s": 1})"),
                                       json_value(R"({"$ref": "r", "a": {"y": 2}, "v": [2], "s": 2, "n": 3})"));
    EXPECT_EQ(json_text(merged), R"({"a":{"x":1,"y":2},"n":3,"s":1,"v":[1,2]})");
    EXPECT_EQ(json_text(merge_schemas(json_value("[1]"), json_value("[2, 3]"))), "[1,2,3]");
    // A number and an object have nothing to merge, so the base comes back unchanged.
    EXPECT_EQ(json_text(merge_schemas(json_value("1"), json_value(R"({"a": 1})"))), "1");
}

// Checks the module functions through real Lua code, including how many values they return.
TEST_F(SchemaHelpers, scripts_get_types_defaults_branches_and_definitions) {
    auto run = [this](std::string const& code) { return run_lua(owner_->state(), code); };
    struct Case {
        char const* code;
        char const* expected;
    };
    // select('#', ...) counts returned values, and a nil would count as one, so "0" means that
    // nothing at all was returned. An unresolved reference is different: it gives nil for types
    // and schema, yet still returns the reference text. A hint that is no number, a schema whose
    // "type" is 5 and a plain string as schema each return nothing.
    Case const cases[] = {
        {"local o = require('OrvixSrv') local t, s, r = o.get_types_from_schema("
         "o.json_from_string('{\"$ref\": \"#/definitions/num\"}'), 7, false) "
         "return #t .. ' ' .. t[1] .. ' ' .. s:get('type'):value() .. ' ' .. r",
         "1 3 number #/definitions/num"},
        {"local o = require('OrvixSrv') local t, s, r = o.get_types_from_schema("
         "o.json_from_string('{\"$ref\": \"#/definitions/none\"}'), 7, false) "
         "return tostring(t) .. ' ' .. tostring(s) .. ' ' .. r",
         "nil nil #/definitions/none"},
        {"local o = require('OrvixSrv') return select('#', o.get_types_from_schema(o.json_from_string('{}'), 'x', "
         "false))",
         "0"},
        {"local o = require('OrvixSrv') local d = o.get_default_value(o.json_from_string("
         "'{\"type\": \"object\", \"properties\": {\"a\": {\"type\": \"integer\", \"default\": 3}}}')) "
         "return d:get('a'):value()",
         "3"},
        {"local o = require('OrvixSrv') return select('#', o.get_default_value(o.json_from_string('{\"type\": 5}')))",
         "0"},
        {"local o = require('OrvixSrv') return select('#', o.get_default_value('x'))", "0"},
        {"local o = require('OrvixSrv') local b = o.select_one_of_schema(o.json_from_string("
         "'{\"oneOf\": [{\"type\": \"string\"}, {\"type\": \"integer\"}]}'), o.json_from_string('5')) "
         "return b:get('type'):value()",
         "integer"},
        {"local o = require('OrvixSrv') return o.get_definitions():get('definitions'):get('flag'):get('type'):value()",
         "boolean"},
        {"local o = require('OrvixSrv') return o.environment():type()", "0"},
        {"local o = require('OrvixSrv') return select('#', o.resolve_dollar_data('a', 'b', true))", "3"},
    };
    for (Case const& c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
    // A userdata of another kind, here Lua's file handle, raises an error, unlike the string 'x'
    // above. The message is searched for in the text that run returns.
    std::string const raised = run("return require('OrvixSrv').get_default_value(io.stdout)");
    EXPECT_NE(raised.find("luaL_Value expected"), std::string::npos) << raised;
}

// This state has no registered owner, so each function that needs one must return no values
// instead of failing.
TEST(OwnerlessModule, the_owner_functions_give_nothing_and_send_nothing) {
    LuaState lua;
    // Each entry is pasted behind the module expression and run as a script of its own, with
    // arguments of the kind the function takes.
    for (char const* call :
         {"eval({'x'})", "update('D', 'default', 'x', 1)", "add('D', 'default', 'x', 1)",
          "add_vector('D', 'default', 'x', 1)", "delete_value('D', 'default', 'x')", "import_config('{}')",
          "get_definitions()", "environment()", "check_init_password()", "get_categories('D')",
          "get_localizations('D')", "init_config('D', '')", "resolve_dollar_data('a', 'b')",
          "extract_certificate('x', nil)", "get_types_from_schema(Value.new(), 0, false)",
          "get_default_value(Value.new())", "select_one_of_schema(Value.new(), Value.new())"}) {
        EXPECT_EQ(lua.run(std::string("return select('#', require('OrvixSrv').") + call + ")"), "0") << call;
    }
}

}  // namespace
}  // namespace OrvixSrv::Testing
