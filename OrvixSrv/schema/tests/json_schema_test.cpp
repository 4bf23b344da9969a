// The schema objects over the bridge: the schema exception and error mapping, the store holder, compiling
// schemas from files, texts and values, and the query and validation wrappers on a real store.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Helper/json_text.h"
#include "OrvixSrv/Views.h"
#include "json_values.h"
#include "objects/general_exception.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"
#include "objects/schema_object_support.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// The key under which nearly all tests here compile and define. Namespace id and domain come back
// from origin() as "orvix:server" and "OrvixSrv", which keywords_and_attributes checks.
SchemaKey const kServer = server_schema_key("orvix:server");

// Gives each test its own store, a helper that compiles a schema text into it, and temporary files
// that are removed afterwards.
class SchemaObjects : public ::testing::Test {
protected:
    JsonSchemaPtr compile(std::string_view schema_text, SchemaKey const& key = kServer) {
        JsonSchemaResult created = JsonSchema::from_text(store_, key, schema_text, 0);
        // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
        // function that returns one. After a failure the helper goes on and may return an empty
        // pointer, which is why most callers assert the schema before using it.
        EXPECT_EQ(created.result.result(), ErrorValue::SUCCESS) << schema_text << ": " << created.result.text();
        EXPECT_TRUE(created.schema);
        return created.schema;
    }

    // Writes the bytes into the test's temporary directory and returns the path. A second call
    // with the same name overwrites the file, which the loop over faulty schema files uses.
    std::string write_file(std::string const& name, std::string_view content) {
        std::filesystem::path const path = std::filesystem::path(::testing::TempDir()) / name;
        // Binary mode keeps the bytes as given, including a byte order mark and line ends. The
        // stream is a temporary, so it is closed at the end of this statement and the file is
        // complete before anyone opens it.
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path.string();
    }

    void TearDown() override {
        // The same path can be in the list several times. Removing a file that is already gone
        // only returns false, so the repeats do no harm.
        for (auto const& path : files_) std::filesystem::remove(path);
    }

    // googletest builds a new fixture for each test, so definitions, tracked errors and the change
    // count of one test are not seen by the next.
    JsonSchemaStorage store_;
    std::vector<std::filesystem::path> files_;
};

// ---- The exception and the error mapping.

TEST(GeneralExceptionTest, message_names_location_code_and_detail) {
    // Location and detail are both optional. An empty location drops the " at '...'" part and an
    // empty detail drops the part in brackets; the code name is written in either case.
    struct Case {
        std::string_view location;
        ErrorValue result;
        std::string_view detail;
        std::string_view message;
    } const cases[] = {
        {.location = "Settings::port",
         .result = ErrorValue::TYPE_MISMATCH,
         .detail = "D",
         .message = "Schema error at 'Settings::port': TYPE_MISMATCH (D)"},
        {.location = "", .result = ErrorValue::SCHEMA, .detail = "", .message = "Schema error: SCHEMA"},
        {.location = "",
         .result = ErrorValue::REQUIRED_FIELD,
         .detail = "name",
         .message = "Schema error: REQUIRED_FIELD (name)"},
        {.location = "a[2]",
         .result = ErrorValue::RANGE_MISMATCH,
         .detail = "",
         .message = "Schema error at 'a[2]': RANGE_MISMATCH"},
    };
    for (Case const& c : cases) {
        GeneralException const error(c.location, c.result, c.detail);
        EXPECT_EQ(std::string_view(error.what()), c.message);
        EXPECT_EQ(error.result(), c.result);
        // The pair carries the whole composed message, not just the detail, so a caller that only
        // passes pairs on loses nothing.
        ResultPair const pair = error.to_result_pair();
        EXPECT_EQ(pair.result(), c.result);
        EXPECT_EQ(std::string_view(pair.text()), c.message);
    }
}

// An exception built from a pair takes the text over word for word, without putting "Schema error"
// in front. A text that was composed before is therefore not wrapped twice.
TEST(GeneralExceptionTest, built_from_a_result_pair_keeps_code_and_text_through_copies) {
    GeneralException const from_pair(ResultPair(ErrorValue::FILE_NOT_FOUND, "/data/schema.json"));
    GeneralException const copy(from_pair);  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.result(), ErrorValue::FILE_NOT_FOUND);
    EXPECT_STREQ(copy.what(), "/data/schema.json");
    GeneralException const without_text{ResultPair(ErrorValue::SYNTAX)};
    // A pair without a text still gives an empty string from what(), which callers may print
    // without checking.
    EXPECT_STREQ(without_text.what(), "");
    EXPECT_EQ(without_text.to_result_pair().result(), ErrorValue::SYNTAX);
}

// Pins the table from engine kinds to error values. Kinds outside the known range, here 17 and the
// negative ones, fall back to SCHEMA, as do 0 and 1.
TEST(GeneralExceptionTest, engine_kinds_map_to_error_values) {
    struct Case {
        int64_t kind;
        ErrorValue result;
    } const cases[] = {
        {0, ErrorValue::SCHEMA},
        {1, ErrorValue::SCHEMA},
        {2, ErrorValue::TYPE_MISMATCH},
        {3, ErrorValue::RANGE_MISMATCH},
        {4, ErrorValue::REQUIRED_FIELD},
        {5, ErrorValue::UNEXPECTED_FIELD},
        {6, ErrorValue::ENUM_VALUE_MISMATCH},
        {7, ErrorValue::STRING_LENGTH_MISMATCH},
        {8, ErrorValue::MULTIPLE_MATCHES},
        {9, ErrorValue::NO_MATCHES},
        {10, ErrorValue::UNIQUE},
        {11, ErrorValue::FORMAT},
        {12, ErrorValue::RECURSION},
        {13, ErrorValue::REGEX},
        {14, ErrorValue::INVALID_TYPE},
        {15, ErrorValue::INVALID_PATH},
        {16, ErrorValue::SYNTAX},
        {17, ErrorValue::SCHEMA},
        {-1, ErrorValue::SCHEMA},
        {-2, ErrorValue::SCHEMA},
    };
    for (Case const& c : cases) EXPECT_EQ(schema_error_value(c.kind), c.result) << c.kind;
    // The numbers themselves are pinned too, so that inserting or reordering an enum entry does
    // not change them unnoticed.
    EXPECT_EQ(static_cast<int32_t>(ErrorValue::TYPE_MISMATCH), 1537);
    EXPECT_EQ(static_cast<int32_t>(ErrorValue::INVALID_PATH), 279);
    EXPECT_EQ(static_cast<int32_t>(ErrorValue::SCHEMA), 1536);
}

// Joins a caller's prefix and an engine path. A member name is attached with "::", an index
// directly, so "Settings" and "[2]" give "Settings[2]" and not "Settings::[2]". If one side is
// empty, the other stands alone.
TEST(GeneralExceptionTest, engine_path_joins_the_prefix) {
    struct Case {
        std::string_view prefix;
        std::string_view path;
        std::string_view location;
    } const cases[] = {
        {"", "a::b", "a::b"},
        {"Settings", "[2]", "Settings[2]"},
        {"Settings", "port", "Settings::port"},
        {"Settings", "", "Settings"},
        {"", "", ""},
        {"", "[0]", "[0]"},
    };
    for (Case const& c : cases) EXPECT_EQ(schema_error_location(c.prefix, c.path), c.location) << c.prefix << c.path;
    // Runs mapping, joining and message together: kind 2 becomes TYPE_MISMATCH, "Cfg" and "port"
    // become Cfg::port, and "x" goes into the brackets.
    EXPECT_STREQ(schema_error_result("Cfg", 2, "port", "x").text(), "Schema error at 'Cfg::port': TYPE_MISMATCH (x)");
    EXPECT_EQ(schema_error_result("", 99, "", "").result(), ErrorValue::SCHEMA);
}

// ---- Parsing never hands on a half-read value.

TEST(JsonParseTest, broken_text_gives_null_and_leaves_targets_alone) {
    // Four ways to break a text: cut off in the middle, extra characters after a complete value, a
    // misspelled literal deep inside, and a byte that is not UTF-8. In the first three a good part
    // has been read before the error shows.
    for (std::string_view broken : {R"({"a": [1, 2)", R"({"a": 1} x)", R"([1, {"b": tru]})", "{\"a\":\"\xff\"}"}) {
        EXPECT_EQ(Json::parse(broken).type(), ValueType::Null) << broken;
        Value target = json_value(R"({"kept": true})");
        // The target must only be replaced after the whole text has been read, so its old content
        // has to survive the error.
        EXPECT_EQ(Json::parse_into(broken, target, "f.json").result(), ErrorValue::SYNTAX) << broken;
        EXPECT_EQ(json_text(target), R"({"kept":true})");
    }
    EXPECT_EQ(json_text(Json::parse(R"({"a":[1]})")), R"({"a":[1]})");
}

TEST_F(SchemaObjects, broken_schema_text_registers_nothing) {
    // The definition "Half" is complete in itself; only the text after it is cut off. Registering
    // definitions while still reading would leave it in the store.
    JsonSchemaResult const created =
        JsonSchema::from_text(store_, kServer, R"({"definitions": {"Half": {"type": "string"}}, "x": [)", 0);
    EXPECT_FALSE(created.schema);
    EXPECT_EQ(created.result.result(), ErrorValue::SYNTAX);
    EXPECT_FALSE(JsonSchema::from_definition(store_, kServer, "Half"));
}

// ---- The store.

TEST_F(SchemaObjects, namespace_errors_are_kept_only_while_tracked) {
    // Reported before anyone tracks the namespace, so it is dropped. Starting to track afterwards
    // does not bring it back.
    store_.report_error("orvix:server", ResultPair(ErrorValue::SYNTAX, "early"));
    EXPECT_EQ(store_.namespace_error("orvix:server").result(), ErrorValue::SUCCESS);
    store_.track_errors("orvix:server", true);
    EXPECT_EQ(store_.namespace_error("orvix:server").result(), ErrorValue::SUCCESS);
    store_.report_error("orvix:server", ResultPair(ErrorValue::SYNTAX, "broken"));
    ResultPair const recorded = store_.namespace_error("orvix:server");
    EXPECT_EQ(recorded.result(), ErrorValue::SYNTAX);
    EXPECT_STREQ(recorded.text(), "broken");
    // Turning tracking on again, although it is already on, clears the recorded error and starts
    // afresh.
    store_.track_errors("orvix:server", true);
    EXPECT_EQ(store_.namespace_error("orvix:server").result(), ErrorValue::SUCCESS);
    store_.report_error("orvix:server", ResultPair(ErrorValue::SYNTAX, "again"));
    // Turning tracking off drops the recorded error "again"; the namespace then answers like one
    // that was never tracked.
    store_.track_errors("orvix:server", false);
    EXPECT_EQ(store_.namespace_error("orvix:server").result(), ErrorValue::SUCCESS);
}

// A failed compile not only returns its error but also reports it to the store under the namespace
// of the key. Both have the same code here, so a caller can find the failure later without having
// kept the result.
TEST_F(SchemaObjects, compile_failures_are_reported_to_a_tracked_namespace) {
    store_.track_errors("orvix:server", true);
    JsonSchemaResult const created = JsonSchema::from_value(store_, kServer, Value(5), 0, {});
    EXPECT_EQ(created.result.result(), ErrorValue::SCHEMA);
    ResultPair const recorded = store_.namespace_error("orvix:server");
    EXPECT_EQ(recorded.result(), ErrorValue::SCHEMA);
    EXPECT_STREQ(recorded.text(), "Invalid json schema");
}

TEST_F(SchemaObjects, built_in_definitions_resist_replacement) {
    Value const core = json_value(R"({"type": "boolean"})");
    // The last argument marks the definition as built in. From then on it can be neither replaced
    // nor removed by the calls below, which pass false or name it for removal.
    ASSERT_TRUE(store_.set_definition(kServer, "Core", core, true));
    EXPECT_TRUE(store_.is_built_in("orvix:server", "Core"));
    EXPECT_FALSE(store_.set_definition(kServer, "Core", json_value(R"({"type": "string"})"), false));
    EXPECT_FALSE(store_.remove_definition("orvix:server", "Core"));

    // Compiling a schema registers the definitions inside it, so this is a second way to overwrite
    // "Core". The conflict fails the whole compile: no schema is returned, and the text names the
    // definition.
    JsonSchemaResult const redefined =
        JsonSchema::from_text(store_, kServer, R"({"definitions": {"Core": {"type": "string"}}})", 0);
    EXPECT_FALSE(redefined.schema);
    EXPECT_EQ(redefined.result.result(), ErrorValue::INVALID_PATH);
    std::string const text = redefined.result.text();
    EXPECT_TRUE(text.starts_with("Built-in definition cannot be overwritten: ")) << text;
    EXPECT_NE(text.find("Core"), std::string::npos) << text;

    // The same content without the built-in mark can be removed. The second removal returns false
    // because nothing of that name is left.
    ASSERT_TRUE(store_.set_definition(kServer, "Plain", core, false));
    EXPECT_FALSE(store_.is_built_in("orvix:server", "Plain"));
    EXPECT_TRUE(store_.remove_definition("orvix:server", "Plain"));
    EXPECT_FALSE(store_.remove_definition("orvix:server", "Plain"));
}

// If a name were cut at its NUL character, "a\0b" would turn into "a". The definition "a" is
// therefore put in first, so that a cut name would hit it.
TEST_F(SchemaObjects, texts_with_a_nul_are_refused_not_cut) {
    ASSERT_TRUE(store_.set_definition(kServer, "a", json_value(R"({"type": "string"})"), false));
    // The length 3 is given by hand, since a string view made from the literal alone would end at
    // the NUL.
    EXPECT_FALSE(store_.remove_definition("orvix:server", std::string_view("a\0b", 3)));
    EXPECT_FALSE(store_.set_definition(kServer, std::string_view("a\0b", 3), json_value("{}"), false));
    // Still there, so the removal above did not act on the shortened name.
    EXPECT_TRUE(JsonSchema::from_definition(store_, kServer, "a"));
    EXPECT_FALSE(JsonSchema::from_definition(store_, kServer, std::string_view("a\0b", 3)));
}

TEST_F(SchemaObjects, definitions_and_change_count) {
    // The test only asks that the count grows, not by how much, because one call may add several
    // definitions.
    int32_t const before = store_.change_count();
    EXPECT_TRUE(
        store_.add_definitions(kServer, json_value(R"({"definitions": {"Port": {"type": "integer"}}})"), false));
    EXPECT_GT(store_.change_count(), before);
    JsonSchemaPtr const port = JsonSchema::from_definition(store_, kServer, "Port");
    ASSERT_TRUE(port);
    // A definition fetched by name is a schema like any other and can check values itself.
    EXPECT_EQ(port->check(Value(8080), 0).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(port->check(Value("x"), 0).result(), ErrorValue::TYPE_MISMATCH);
    EXPECT_FALSE(JsonSchema::from_definition(store_, kServer, "Missing"));

    // Removing the namespace takes its definitions with it, so the name that was found above is
    // now unknown.
    store_.remove_namespace("orvix:server");
    EXPECT_FALSE(JsonSchema::from_definition(store_, kServer, "Port"));
}

// Shows how a caller keeps a copy of a namespace's definitions up to date: it hands in its old
// copy, and the copy is refilled only if something changed.
TEST_F(SchemaObjects, definitions_if_changed_follows_the_namespace) {
    Value copy = json_value(R"({"stale": 1})");
    // Nothing is defined yet, but the copy holds foreign content. It counts as changed and becomes
    // an empty object; the "stale" member is replaced, not kept.
    DefinitionsState state = store_.definitions_if_changed("orvix:server", copy, 0);
    EXPECT_TRUE(state.changed);
    EXPECT_EQ(copy.type(), ValueType::Struct);
    EXPECT_EQ(copy.size(), 0u);
    // The copy already matches the namespace, so the answer is unchanged. The same is checked
    // again after the first definition.
    EXPECT_FALSE(store_.definitions_if_changed("orvix:server", copy, 0).changed);

    ASSERT_TRUE(store_.set_definition(kServer, "Port", json_value(R"({"type": "integer"})"), false));
    state = store_.definitions_if_changed("orvix:server", copy, 0);
    EXPECT_TRUE(state.changed);
    // The returned count is the store's own at this moment, so a caller can tell which state its
    // copy belongs to.
    EXPECT_EQ(state.change_count, store_.change_count());
    ASSERT_EQ(copy["definitions"].type(), ValueType::Map);
    EXPECT_TRUE(copy["definitions"].contains("Port"));
    EXPECT_FALSE(store_.definitions_if_changed("orvix:server", copy, 0).changed);

    ASSERT_TRUE(store_.set_definition(kServer, "Name", json_value(R"({"type": "string"})"), false));
    EXPECT_TRUE(store_.definitions_if_changed("orvix:server", copy, 0).changed);
    EXPECT_TRUE(copy["definitions"].contains("Name"));
}

TEST_F(SchemaObjects, file_name_values_pass_the_server_path_rules) {
    JsonSchemaPtr const schema = compile(R"({"type": "string", "format": "filename"})");
    ASSERT_TRUE(schema);
    // Relative paths may use either slash, and an empty text passes as well; a schema that needs a
    // name has to demand that separately.
    for (std::string_view good : {"/var/lib/orvix/data.db", "project/file.txt", "project\\file.txt", ""}) {
        EXPECT_EQ(schema->check(Value(good), 0).result(), ErrorValue::SUCCESS) << good;
    }
    // Refused are a pipe, a doubled slash, an absolute path that mixes in a backslash, a drive
    // letter and a question mark. The error is FORMAT, not TYPE_MISMATCH, as the values are texts.
    for (std::string_view bad : {"a|b", "dir//file", "/a\\b", "C:\\x", "name?"}) {
        EXPECT_EQ(schema->check(Value(bad), 0).result(), ErrorValue::FORMAT) << bad;
    }
}

// ---- Creating schemas.

TEST_F(SchemaObjects, schema_files_are_checked_before_compiling) {
    // An empty file, a top level that is no object and a cut-off text share one general message. A
    // "$schema" that is no text is reported by the name of the keyword.
    struct Case {
        std::string_view content;
        ErrorValue result;
        std::string_view text;
    } const cases[] = {
        {"", ErrorValue::SYNTAX, "Invalid json schema"},
        {"[1]", ErrorValue::SYNTAX, "Invalid json schema"},
        {"{\"type\": ", ErrorValue::SYNTAX, "Invalid json schema"},
        {R"({"$schema": 7})", ErrorValue::SYNTAX, "$schema"},
    };
    for (Case const& c : cases) {
        std::string const path = write_file("schema_case.json", c.content);
        JsonSchemaResult const created = JsonSchema::from_file(store_, kServer, path, 0);
        EXPECT_FALSE(created.schema) << c.content;
        EXPECT_EQ(created.result.result(), c.result) << c.content;
        EXPECT_EQ(std::string_view(created.result.text()), c.text) << c.content;
    }
    // This file is never written, so the path does not exist. It has its own error code, and the
    // error text is the path itself.
    std::string const missing = (std::filesystem::path(::testing::TempDir()) / "no_such_schema.json").string();
    JsonSchemaResult const absent = JsonSchema::from_file(store_, kServer, missing, 0);
    EXPECT_EQ(absent.result.result(), ErrorValue::FILE_NOT_FOUND);
    EXPECT_EQ(std::string(absent.result.text()), missing);

    // The content starts with the three bytes of a UTF-8 byte order mark, which the file reader
    // has to skip. The definition "Id" inside must be in the store after loading.
    std::string const good =
        write_file("schema_good.json", "\xEF\xBB\xBF{\"$schema\": \"http://json-schema.org/draft-07/schema#\", "
                                       "\"type\": \"object\", \"definitions\": {\"Id\": {\"type\": \"string\"}}}");
    JsonSchemaResult const loaded = JsonSchema::from_file(store_, kServer, good, 0);
    ASSERT_TRUE(loaded.schema) << loaded.result.text();
    EXPECT_TRUE(JsonSchema::from_definition(store_, kServer, "Id"));
}

TEST_F(SchemaObjects, values_texts_and_any) {
    // JSON Schema allows a plain true as a schema that accepts everything, so this compiles, while
    // the number 5 below does not.
    EXPECT_TRUE(JsonSchema::from_value(store_, kServer, Value(true), 0, {}).schema);
    JsonSchemaResult const number = JsonSchema::from_value(store_, kServer, Value(5), 0, {});
    EXPECT_EQ(number.result.result(), ErrorValue::SCHEMA);
    EXPECT_STREQ(number.result.text(), "Invalid json schema");
    // A reference bound to no value is answered with an error of its own text, so a caller can
    // tell it from a value that is merely no schema.
    JsonSchemaResult const unbound = JsonSchema::from_value(store_, kServer, ConstValueRef(), 0, {});
    EXPECT_EQ(unbound.result.result(), ErrorValue::SCHEMA);
    EXPECT_EQ(std::string_view(unbound.result.text()), kSchemaWithoutEngineNode);

    // An empty text fails in the parser, and the message gives the position, 0. The text "[1]"
    // below parses and fails only as a schema, so its code is SCHEMA; a file with the same content
    // gives SYNTAX.
    JsonSchemaResult const empty = JsonSchema::from_text(store_, kServer, "", 0);
    EXPECT_EQ(empty.result.result(), ErrorValue::SYNTAX);
    EXPECT_STREQ(empty.result.text(), "Unable to parse json, syntax error at 0");
    EXPECT_EQ(JsonSchema::from_text(store_, kServer, "[1]", 0).result.result(), ErrorValue::SCHEMA);

    // The schema for anything has to accept a number, a text and a nested object with a null
    // inside.
    JsonSchemaResult const any = JsonSchema::any(store_, kServer);
    ASSERT_TRUE(any.schema);
    for (Value const& value : {Value(1), Value("x"), json_value(R"({"a": [null]})")}) {
        EXPECT_EQ(any.schema->check(value, 0).result(), ErrorValue::SUCCESS);
    }
}

TEST_F(SchemaObjects, compile_error_without_engine_text_names_the_schema) {
    // A namespace id that is not UTF-8 is refused by the engine without a text or kind.
    SchemaKey const broken{"orvix:\xff", "OrvixSrv"};
    // No source name is given, so the message falls back to the namespace id. The raw byte 0xFF is
    // kept in the text and not replaced.
    JsonSchemaResult const unnamed = JsonSchema::from_value(store_, broken, json_value("{}"), 0, {});
    EXPECT_EQ(unnamed.result.result(), ErrorValue::SYNTAX);
    EXPECT_EQ(std::string(unnamed.result.text()), "Schema cannot be compiled: orvix:\xff");
    // With a source name given, the message shows that instead of the namespace id.
    JsonSchemaResult const named = JsonSchema::from_value(store_, broken, json_value("{}"), 0, "settings.json");
    EXPECT_STREQ(named.result.text(), "Schema cannot be compiled: settings.json");
}

TEST_F(SchemaObjects, engine_compile_errors_carry_their_kind) {
    // The text is valid JSON; only the keyword's value is wrong. SYNTAX thus does not mean that
    // the JSON failed to parse: an engine error about a malformed schema ends up there as well.
    JsonSchemaResult const created = JsonSchema::from_text(store_, kServer, R"({"type": 5})", 0);
    EXPECT_FALSE(created.schema);
    EXPECT_EQ(created.result.result(), ErrorValue::SYNTAX);
    EXPECT_NE(std::string_view(created.result.text()), "");
}

// ---- Queries.

TEST_F(SchemaObjects, children_and_items) {
    JsonSchemaPtr const list = compile(R"({"type": "array", "items": {"type": "string"}})");
    ASSERT_TRUE(list);
    // For a list schema the child name is read as an index. "items" holds one schema for all
    // elements, so any valid index leads to the string schema and no list has to exist.
    JsonSchemaPtr const third = list->child("3");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->type(), ValueType::String);
    // Only a complete, non-negative number in range is an index. A sign, trailing letters and an
    // empty name are refused, and 99999999999999999999 is larger than 64 bits can hold.
    EXPECT_FALSE(list->child("-3"));
    EXPECT_FALSE(list->child("3a"));
    EXPECT_FALSE(list->child(""));
    EXPECT_FALSE(list->child("99999999999999999999"));
    EXPECT_FALSE(list->item(-1));
    EXPECT_TRUE(list->item(0));

    // Here "7" is the name of a property. An object schema has to look it up as a name and must
    // not treat the digits as an index.
    JsonSchemaPtr const object =
        compile(R"({"type": "object", "properties": {"port": {"type": "integer"}, "7": {"type": "boolean"}},
                    "required": ["port"]})");
    ASSERT_TRUE(object);
    ASSERT_TRUE(object->child("port"));
    EXPECT_EQ(object->child("7")->type(), ValueType::Bool);
    EXPECT_FALSE(object->child("host"));
    EXPECT_TRUE(object->is_required("port"));
    EXPECT_FALSE(object->is_required("7"));
    // The names come back sorted, not in the order they were written: "port" is declared first but
    // "7" is listed first.
    EXPECT_EQ(object->property_names(), (std::vector<std::string>{"7", "port"}));
    EXPECT_TRUE(object->subschema_for_path("port", 0));
    // kSchemaPathSkipFirst drops the first part of the path, so "Sym::port" is looked up as
    // "port". "Sym" need not exist in the schema.
    EXPECT_TRUE(object->subschema_for_path("Sym::port", kSchemaPathSkipFirst));
    EXPECT_FALSE(object->subschema_for_path("host", 0));
}

// The value type comes from more than the "type" keyword. A format turns a string into Int64 or
// DateTime, and additionalProperties turns an object from a Struct into a Map. An empty schema
// allows anything and gives Any.
TEST_F(SchemaObjects, types_of_schemas) {
    struct Case {
        std::string_view schema;
        ValueType type;
    } const cases[] = {
        {"{}", ValueType::Any},
        {R"({"type": "string"})", ValueType::String},
        {R"({"type": "string", "format": "int64"})", ValueType::Int64},
        {R"({"type": "string", "format": "date-time"})", ValueType::DateTime},
        {R"({"type": "boolean"})", ValueType::Bool},
        {R"({"type": "object", "additionalProperties": {}})", ValueType::Map},
        {R"({"type": "object"})", ValueType::Struct},
    };
    for (Case const& c : cases) {
        JsonSchemaPtr const schema = compile(c.schema);
        ASSERT_TRUE(schema) << c.schema;
        // Compared as plain numbers, so that a failure prints both enum values.
        EXPECT_EQ(static_cast<int>(schema->type()), static_cast<int>(c.type)) << c.schema;
    }
}

TEST_F(SchemaObjects, keywords_and_attributes) {
    JsonSchemaPtr const schema = compile(R"({"type": "array", "readOnly": true, "minItems": 2,
        "userGroups": ["admin"], "items": {"type": "integer"}, "anyOf": [{"maxItems": 5}, {"minItems": 3}]})");
    ASSERT_TRUE(schema);
    EXPECT_TRUE(schema->is_read_only());
    EXPECT_FALSE(schema->is_function());
    // The schema's own minItems counts; the 3 inside an anyOf branch does not raise it.
    EXPECT_EQ(schema->min_items(), 2);
    ASSERT_TRUE(schema->user_groups());
    EXPECT_EQ(json_text(*schema->user_groups()), R"(["admin"])");
    EXPECT_EQ(json_text(schema->keyword_value("minItems")), "2");
    // A keyword that is not there gives a null value and no error.
    EXPECT_EQ(schema->keyword_value("maximum").type(), ValueType::Null);
    EXPECT_TRUE(schema->has_array_keyword("anyOf"));
    EXPECT_FALSE(schema->has_array_keyword("oneOf"));
    // The two schemas in the anyOf list come back one by one, and a keyword that is absent gives
    // an empty list.
    EXPECT_EQ(schema->alternatives("anyOf").size(), 2u);
    EXPECT_TRUE(schema->alternatives("oneOf").empty());

    JsonSchemaPtr const plain = compile(R"({"type": "string"})");
    // Without the keyword the answer is empty rather than 0, so a caller can tell "no limit given"
    // from a limit of zero.
    EXPECT_FALSE(plain->min_items());
    EXPECT_FALSE(plain->user_groups());
    EXPECT_FALSE(plain->is_read_only());
    SchemaOrigin const origin = plain->origin();
    EXPECT_EQ(origin.namespace_id, "orvix:server");
    EXPECT_EQ(origin.domain, "OrvixSrv");
}

TEST_F(SchemaObjects, functions_and_versions) {
    JsonSchemaPtr const function =
        compile(R"({"function": true, "writeValue": {"type": "object", "properties": {"x": {"type": "integer"}}}})");
    ASSERT_TRUE(function);
    EXPECT_TRUE(function->is_function());
    EXPECT_TRUE(function->has_write_value());
    JsonSchemaPtr const write = function->write_value_schema();
    ASSERT_TRUE(write);
    EXPECT_TRUE(write->child("x"));
    EXPECT_TRUE(function->function_definition());
    // The schema states no version, yet the answer is a list with the single entry 1.0.
    EXPECT_EQ(json_text(function->versions()), "[1.0]");
    // A schema without a writeValue gives an empty pointer, so callers have to check before they
    // use it.
    EXPECT_FALSE(compile(R"({"type": "string"})")->write_value_schema());
}

// The attribute answers are kept per change count of the store: a schema asked before a definition it refers
// to changed must answer afterwards as one compiled afterwards does.
TEST_F(SchemaObjects, kept_attributes_follow_a_changed_definition) {
    SchemaKey const general = server_schema_key("orvix:general");
    // Replaces the definition "Action" in the other namespace. The closing braces added at the end
    // complete the wrapper around the given schema text.
    auto define = [&](std::string_view action) {
        return store_.add_definitions(general,
                                      json_value(R"({"definitions": {"Action": )" + std::string(action) + "}}"), false);
    };
    // The compiled schema consists of a reference alone, so its answers depend entirely on a
    // definition that can change after compiling.
    constexpr std::string_view kReferring = R"({"$ref": "orvix:general#/definitions/Action"})";
    struct Case {
        std::string_view before;
        std::string_view after;
    };
    // Both directions are tried, from function to plain integer and back. One direction alone
    // would not notice an answer that sticks at true or at false.
    Case const cases[] = {
        {R"({"function": true, "writeValue": {"type": "integer"}})", R"({"type": "integer"})"},
        {R"({"type": "integer"})", R"({"function": true, "writeValue": {"type": "integer"}})"},
    };
    for (Case const& c : cases) {
        ASSERT_TRUE(define(c.before));
        JsonSchemaPtr const kept = compile(kReferring);
        ASSERT_TRUE(kept);
        // Asking before the change makes the schema keep its answers. Without these calls there
        // would be nothing outdated to find later.
        bool const function_before = kept->is_function();
        bool const write_value_before = kept->has_write_value();
        EXPECT_EQ(kept->is_function(), function_before) << "asked again without a change";
        EXPECT_EQ(kept->has_write_value(), write_value_before);
        ASSERT_TRUE(define(c.after));
        // A schema compiled after the change is the yardstick. The test does not say which answer
        // is right, only that the older schema must give the same one.
        JsonSchemaPtr const fresh = compile(kReferring);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(kept->is_function(), fresh->is_function()) << c.after;
        EXPECT_EQ(kept->has_write_value(), fresh->has_write_value()) << c.after;
    }
}

TEST_F(SchemaObjects, defaults_branches_and_paths) {
    JsonSchemaPtr const schema = compile(R"({"type": "object", "properties": {
        "port": {"type": "integer", "default": 80, "defaultConfigurable": true},
        "host": {"type": "string", "default": "localhost"},
        "call": {"function": true, "writeValue": {"type": "integer"}}}})");
    ASSERT_TRUE(schema);
    // Starts as a text to show that default_value replaces the target, whatever it held, by an
    // object of the members' defaults.
    Value defaults("replaced");
    EXPECT_TRUE(schema->default_value(defaults, kSchemaDefaultAllMembers));
    EXPECT_EQ(json_text(defaults["port"]), "80");
    EXPECT_FALSE(schema->default_value(ValueRef(), 0));

    // Only members marked defaultConfigurable are taken from the given value: port comes through
    // with its 81, not the default 80, while host is left out although it has a default.
    Value configurable("untouched");
    schema->configurable_values(configurable, json_value(R"({"port": 81, "host": "h"})"));
    EXPECT_EQ(json_text(configurable), R"({"port":81})");
    // This schema has no such member, so the target is not touched at all, not even emptied.
    Value kept("kept");
    compile(R"({"type": "string"})")->configurable_values(kept, json_value(R"({"port": 81})"));
    EXPECT_EQ(json_text(kept), R"("kept")");

    // The path is returned for "call", which is a function. "host" exists too but is a plain
    // member, so there is no answer for it.
    EXPECT_EQ(schema->canonical_path("call"), std::optional<std::string>("call"));
    EXPECT_FALSE(schema->canonical_path("host"));

    JsonSchemaPtr const either = compile(R"({"anyOf": [{"type": "string"}, {"type": "integer"}]})");
    JsonSchemaPtr branch;
    // Picks the anyOf branch that fits the value: 5 is no string, so the second branch is returned
    // through the parameter, together with its type.
    EXPECT_EQ(either->select_for_value(Value(5), branch), ValueType::Int);
    ASSERT_TRUE(branch);
    EXPECT_EQ(branch->type(), ValueType::Int);
    EXPECT_EQ(either->type_for_value(Value("x")), ValueType::String);
}

TEST_F(SchemaObjects, symbol_counts) {
    // No schema at all counts as one symbol, so that a caller adding up counts needs no special
    // case for an empty pointer.
    SchemaSymbolCount const none = JsonSchema::symbol_count(nullptr);
    EXPECT_FALSE(none.masked);
    EXPECT_EQ(none.count, 1u);
    EXPECT_FALSE(none.structured);
    JsonSchemaPtr const object =
        compile(R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}}})");
    EXPECT_GE(JsonSchema::symbol_count(object).count, 1u);
}

TEST_F(SchemaObjects, to_value_merges_into_objects_and_replaces_the_rest) {
    JsonSchemaPtr const schema = compile(R"({"type": "object", "properties": {"a": {"type": "integer"}}})");
    ASSERT_TRUE(schema);
    // The target is an object, so the schema's members are merged in: "extra" stays, while "type"
    // exists on both sides and the schema's value wins.
    Value into_map = json_value(R"({"extra": 1, "type": "old"})");
    schema->to_value(into_map, 0);
    EXPECT_EQ(json_text(into_map["extra"]), "1");
    EXPECT_EQ(json_text(into_map["type"]), R"("object")");
    EXPECT_TRUE(into_map.contains("properties"));

    // A text cannot be merged into, so it is replaced by the schema as an object.
    Value into_text("kept?");
    schema->to_value(into_text, 0);
    EXPECT_TRUE(into_text.contains("properties"));

    // These option bits are not accepted here. The call then has to leave the target exactly as it
    // was instead of writing part of the schema.
    for (uint32_t refused : {0x0001u, 0x0004u, 0x0200u, 0x2000u, 0x8000u}) {
        Value untouched = json_value(R"({"extra": 1})");
        schema->to_value(untouched, refused);
        EXPECT_EQ(json_text(untouched), R"({"extra":1})") << refused;
    }
    EXPECT_TRUE(schema->path_to_value("a", 0, 0).isset());
    // The same kind of refusal when a value is returned: the result is null, although the path
    // itself exists.
    EXPECT_EQ(schema->path_to_value("a", 0, 0x0001).type(), ValueType::Null);
}

TEST_F(SchemaObjects, collected_definition_references) {
    ASSERT_TRUE(store_.add_definitions(server_schema_key("orvix:general"),
                                       json_value(R"({"definitions": {"Word": {"type": "integer"}}})"), false));
    // The two members refer to the same definition in two spellings, with and without
    // "definitions" in the path. Both have to be collected in the long one.
    JsonSchemaPtr const schema = compile(R"({"type": "object", "properties": {
        "a": {"$ref": "orvix:general#/definitions/Word"}, "b": {"$ref": "orvix:general#/Word"}}})");
    ASSERT_TRUE(schema);
    SchemaPathCollector collector;
    Value documents;
    schema->collect_paths(collector, documents, 0x1000, {});
    // Keeps the loop below from passing merely because nothing was collected.
    ASSERT_FALSE(collector.empty());
    for (auto const& [key, entry] : collector) {
        EXPECT_TRUE(entry.reference.starts_with("#/definitions/")) << key << " -> " << entry.reference;
    }
    EXPECT_TRUE(documents.type() == ValueType::Map || documents.type() == ValueType::Struct);

    // The rewriting on its own: "#/definitions" goes in front unless it is already there, so
    // "#/a/b" becomes "#/definitions/a/b". A bare "#", an empty text and a text without "#/" stay
    // as they are.
    for (auto const& [reference, stored] :
         {std::pair{"#/Word", "#/definitions/Word"}, std::pair{"#/definitions/Word", "#/definitions/Word"},
          std::pair{"#/a/b", "#/definitions/a/b"}, std::pair{"#", "#"}, std::pair{"", ""}, std::pair{"Word", "Word"}}) {
        EXPECT_EQ(ObjectSupport::collected_reference(reference), stored) << reference;
    }
}

// ---- Validation.

TEST_F(SchemaObjects, validation_errors_name_their_location) {
    JsonSchemaPtr const schema =
        compile(R"({"type": "object", "properties": {"port": {"type": "integer"}, "list": {"type": "array",
                    "items": {"type": "integer"}}}})");
    ASSERT_TRUE(schema);
    Value wrong = json_value(R"({"port": "x"})");
    ResultPair const plain = schema->validate(wrong, 0);
    EXPECT_EQ(plain.result(), ErrorValue::TYPE_MISMATCH);
    // Only the beginning is compared here, since the rest is the detail in brackets.
    EXPECT_TRUE(std::string_view(plain.text()).starts_with("Schema error at 'port': TYPE_MISMATCH")) << plain.text();

    // A value validated on its own, as a member of a larger document: the error names where it lies, also
    // when the failure is the value itself rather than a part below it.
    Value member = json_value(R"({"port": "x"})");
    // The prefix does not change what is checked, only the location in the error: "Settings" and
    // "port" become Settings::port.
    ResultPair const member_error = schema->validate(member, 0, "Settings");
    EXPECT_TRUE(std::string_view(member_error.text()).starts_with("Schema error at 'Settings::port': TYPE_MISMATCH"))
        << member_error.text();
    JsonSchemaPtr const ranged = compile(R"({"type": "integer", "minimum": 0, "maximum": 2})");
    ASSERT_TRUE(ranged);
    Value too_big = json_value("5");
    // The value itself is out of range (5 with a maximum of 2), so the engine gives no path of its
    // own and the prefix alone is the location.
    ResultPair const top = ranged->validate(too_big, 0, "REQUIREAUTH");
    EXPECT_EQ(top.result(), ErrorValue::RANGE_MISMATCH);
    EXPECT_TRUE(std::string_view(top.text()).starts_with("Schema error at 'REQUIREAUTH': RANGE_MISMATCH"))
        << top.text();

    ResultPair const located = schema->check(wrong, 0, "Settings");
    EXPECT_TRUE(std::string_view(located.text()).starts_with("Schema error at 'Settings::port': TYPE_MISMATCH"))
        << located.text();
    // The second element is wrong. Indexes count from zero and are attached without "::", which
    // gives Settings::list[1].
    ResultPair const indexed = schema->check(json_value(R"({"list": [1, "y"]})"), 0, "Settings");
    EXPECT_TRUE(std::string_view(indexed.text()).starts_with("Schema error at 'Settings::list[1]': TYPE_MISMATCH"))
        << indexed.text();

    try {
        schema->validate_or_throw(wrong, 0, "Cfg");
        // Reached only if nothing was thrown. The catch block below is needed to look into the
        // exception, not just to see that one came.
        ADD_FAILURE() << "no exception";
    } catch (GeneralException const& error) {
        EXPECT_EQ(error.result(), ErrorValue::TYPE_MISMATCH);
        EXPECT_TRUE(std::string_view(error.what()).starts_with("Schema error at 'Cfg::port': TYPE_MISMATCH"));
    }
    Value right = json_value(R"({"port": 80})");
    EXPECT_NO_THROW(schema->validate_or_throw(right, 0, "Cfg"));
    EXPECT_EQ(schema->validate(right, 0).result(), ErrorValue::SUCCESS);
}

// A value that the server cannot convert to its schema's type is refused before validation; its reason reads
// word for word as the validation's own type error of the same member would.
TEST_F(SchemaObjects, a_type_refused_before_validation_reads_as_the_validations_type_error) {
    JsonSchemaPtr const schema = compile(R"({"type": "object", "properties": {"port": {"type": "integer"},
        "span": {"type": "string", "format": "timespan"}, "flag": {"type": "boolean"}, "name": {"type": "string"},
        "list": {"type": "array"}}})");
    ASSERT_TRUE(schema);
    // One member and a value of the wrong type for it, along with the expected and the given type
    // that schema_type_mismatch is called with.
    struct Case {
        char const* member;
        char const* value;
        ValueType expected;
        ValueType given;
    } const cases[] = {
        {"port", R"("x")", ValueType::Int, ValueType::String}, {"span", "true", ValueType::Timespan, ValueType::Bool},
        {"flag", "1", ValueType::Bool, ValueType::Int},        {"name", "[1]", ValueType::String, ValueType::Vector},
        {"list", "2.5", ValueType::Vector, ValueType::Double},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.member);
        // Builds a document with one member, for example {"port": "x"}. The schema requires no
        // members, so the wrong type is the only possible error.
        Value value = json_value(std::string("{\"") + c.member + "\": " + c.value + "}");
        ResultPair const validated = schema->validate(value, 0);
        ResultPair const refused = schema_type_mismatch(c.member, c.expected, c.given);
        EXPECT_EQ(refused.result(), ErrorValue::TYPE_MISMATCH);
        // The whole text is compared and not just its beginning, so changing the wording in one
        // place without the other fails here.
        EXPECT_STREQ(refused.text(), validated.text());
    }
    // Without a location the " at" part is missing, and the types are named in lower case.
    EXPECT_STREQ(schema_type_mismatch("", ValueType::Any, ValueType::Event).text(),
                 "Schema error: TYPE_MISMATCH (Expected any, got event)");
}

TEST_F(SchemaObjects, refused_options_and_unbound_values) {
    JsonSchemaPtr const schema = compile(R"({"type": "integer"})");
    Value value(1);
    // The value 1 fits the schema, so the error can only come from the option bits. They are
    // refused instead of being ignored.
    for (uint32_t refused : {0x04u, 0x100u, 0x80000000u}) {
        ResultPair const result = schema->validate(value, refused);
        EXPECT_EQ(result.result(), ErrorValue::SCHEMA) << refused;
        EXPECT_STREQ(result.text(), "Schema error: SCHEMA");
        EXPECT_EQ(schema->check(value, refused, "At").result(), ErrorValue::SCHEMA);
    }
    EXPECT_EQ(schema->validate(ValueRef(), 0).result(), ErrorValue::SCHEMA);
    // The text for an unbound value differs from the one for refused options, which carries no
    // detail at all.
    EXPECT_EQ(std::string_view(schema->check(ConstValueRef(), 0).text()), kValueWithoutEngineNode);
    try {
        schema->validate_or_throw(ValueRef(), 0, "Where");
        ADD_FAILURE() << "no exception";
    } catch (GeneralException const& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Schema error at 'Where': SCHEMA (" + std::string(kValueWithoutEngineNode) + ")");
    }
}

// check and validate must come to the same verdict, even with an upgrade asked for, but only
// validate may write the converted values back.
TEST_F(SchemaObjects, check_never_changes_the_value) {
    JsonSchemaPtr const schema = compile(R"({"type": "object", "properties": {
        "n": {"type": "number", "convert": "number"}, "m": {"type": "integer"}}})");
    // In the first text "n" can be converted and everything fits. In the second "m" is wrong as
    // well, so validation fails although "n" could be converted. Both are in the compact form that
    // json_text writes, so they can be compared directly.
    for (std::string_view text : {R"({"n":"5"})", R"({"m":"x","n":"5"})"}) {
        Value checked = json_value(text);
        // Copied before either call, so that both start from the same content.
        Value validated = checked;
        ResultPair const by_check = schema->check(checked, kSchemaUpgrade);
        ResultPair const by_validate = schema->validate(validated, kSchemaUpgrade);
        EXPECT_EQ(by_check.result(), by_validate.result()) << text;
        EXPECT_STREQ(by_check.text(), by_validate.text()) << text;
        EXPECT_EQ(json_text(checked), text);
        EXPECT_EQ(by_check.result(),
                  text.find("\"m\"") != std::string_view::npos ? ErrorValue::TYPE_MISMATCH : ErrorValue::SUCCESS);
    }
    // The counterpart: validate does change its value. The text "5" becomes the number 5.0, since
    // "n" is of type number.
    Value upgraded = json_value(R"({"n": "5"})");
    ASSERT_EQ(schema->validate(upgraded, kSchemaUpgrade).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(upgraded), R"({"n":5.0})");
}

TEST_F(SchemaObjects, validate_member_with_and_without_fallback) {
    JsonSchemaPtr const schema =
        compile(R"({"type": "object", "properties": {"port": {"type": "integer"}}, "required": ["port"]})");
    Value port(80);
    // The value is the member itself, not an object containing it: 80 is checked against the
    // schema of "port".
    EXPECT_EQ(schema->validate_member("port", 0, port, 0, false).result(), ErrorValue::SUCCESS);
    Value text("x");
    EXPECT_EQ(schema->validate_member("port", 0, text, 0, false).result(), ErrorValue::TYPE_MISMATCH);

    Value whole = json_value(R"({"port": 1})");
    // "host" is not in the schema. Without the fallback that is an error whose text is the path,
    // whatever the value holds.
    ResultPair const missing = schema->validate_member("host", 0, whole, 0, false);
    EXPECT_EQ(missing.result(), ErrorValue::INVALID_PATH);
    EXPECT_STREQ(missing.text(), "host");
    // With the fallback the value is checked against the whole schema instead. {"port": 1} fits
    // it, while the empty object below lacks the required port.
    EXPECT_EQ(schema->validate_member("host", 0, whole, 0, true).result(), ErrorValue::SUCCESS);
    Value incomplete = json_value("{}");
    EXPECT_EQ(schema->validate_member("host", 0, incomplete, 0, true).result(), ErrorValue::REQUIRED_FIELD);
}

TEST_F(SchemaObjects, validate_child_checks_one_element) {
    JsonSchemaPtr const schema =
        compile(R"({"type": "object", "properties": {"port": {"type": "integer"}, "name": {"type": "string"}}})");
    Value const parent = json_value(R"({"port": 1, "name": "a"})");
    Value good(2);
    EXPECT_EQ(schema->validate_child("Cfg", parent, ValueRef(good), 0, "port").result(), ErrorValue::SUCCESS);
    // The parent holds the element; only the members equal to it (and of that name) are checked.
    Value const holding_bad = json_value(R"({"port": "x", "name": 7})");
    Value bad("x");
    ResultPair const refused = schema->validate_child("Cfg", holding_bad, ValueRef(bad), 0, "port");
    EXPECT_EQ(refused.result(), ErrorValue::TYPE_MISMATCH);
    EXPECT_TRUE(std::string_view(refused.text()).starts_with("Schema error at 'Cfg::port': TYPE_MISMATCH"))
        << refused.text();
    Value other("y");
    // "y" is equal to no member of the parent, so nothing is checked and the call succeeds,
    // although port holds a wrong value. A success here says nothing about the parent as a whole.
    EXPECT_EQ(schema->validate_child("Cfg", holding_bad, ValueRef(other), 0, "port").result(), ErrorValue::SUCCESS);

    // The upgrade option is refused with a message of its own, even for a value that would fit.
    ResultPair const upgrade = schema->validate_child("Cfg", parent, ValueRef(good), kSchemaUpgrade, "port");
    EXPECT_NE(upgrade.result(), ErrorValue::SUCCESS);
    EXPECT_NE(std::string_view(upgrade.text()).find("UPGRADE is not supported when validating a single child"),
              std::string_view::npos)
        << upgrade.text();

    EXPECT_EQ(schema->validate_child("Cfg", parent, std::nullopt, 0).result(), ErrorValue::SUCCESS);
    // Without a parent there is nothing to search for the element. The error text is then the bare
    // location, not a composed message.
    ResultPair const unbound = schema->validate_child("Cfg", ConstValueRef(), ValueRef(good), 0, "port");
    EXPECT_EQ(unbound.result(), ErrorValue::SCHEMA);
    EXPECT_STREQ(unbound.text(), "Cfg");
}

// One thread keeps adding definitions to the store while three others use a schema compiled
// before. Each verdict has to stay right while the store changes underneath.
TEST_F(SchemaObjects, schemas_outlive_store_changes_and_serve_threads) {
    JsonSchemaPtr const schema = compile(R"({"type": "object", "properties": {"port": {"type": "integer"}}})");
    ASSERT_TRUE(schema);
    // The threads only count mismatches, and the check follows after they have ended. The counter
    // is atomic because several threads may raise it at once.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The number t is captured by value, since the loop variable goes on changing while the
        // thread runs. The rest is captured by reference and outlives the threads because they are
        // joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0) {
                    store_.set_definition(kServer, "D" + std::to_string(i), json_value(R"({"type": "string"})"), false);
                    continue;
                }
                // Right and wrong values take turns, so a schema that suddenly accepts or refuses
                // everything is noticed. Each round has its own value; only the schema and the
                // store are shared.
                Value value = json_value(i % 2 == 0 ? R"({"port": 1})" : R"({"port": "x"})");
                ErrorValue const expected = i % 2 == 0 ? ErrorValue::SUCCESS : ErrorValue::TYPE_MISMATCH;
                if (schema->check(value, 0).result() != expected) ++failures;
            }
        });
    }
    // Waits for all threads before the counter is read and before the schema and the store they
    // use go away.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace OrvixSrv
