// The part of a schema an access path names, and the definitions it reaches, over small hand-written schemas.

#include <gtest/gtest.h>

#include <string>

#include "OrvixSrv/Value.h"
#include "json_values.h"
#include "schema_navigation.h"

namespace OrvixPyx::Testing {
namespace {

using OrvixSrv::Value;
using OrvixSrv::Testing::json_text;
using OrvixSrv::Testing::json_value;

// An array definition behind a reference, a tuple, a structure behind "allOf", and definitions that refer to each
// other in a cycle.
constexpr char kNavigationSchema[] = R"({
  "type": "object",
  "properties": {
    "pair": {"$ref": "#/definitions/Pair"},
    "tuple": {"type": "array", "items": [{"type": "integer"}, {"type": "string"}]},
    "loose": {"type": "array"},
    "motor": {"allOf": [{"comment": "m"}, {"$ref": "orvix:server#/definitions/Motor%20Type"}]},
    "ring": {"$ref": "#/definitions/A"},
    "plain": {"type": "integer"}
  },
  "definitions": {
    "Pair": {"type": "array", "maxItems": 2, "items": {"$ref": "#/definitions/Motor%20Type"}},
    "Motor Type": {"type": "object", "properties": {"speed": {"type": "integer"}}},
    "A": {"type": "object", "properties": {"next": {"$ref": "#/definitions/B"}}},
    "B": {"type": "object", "properties": {"next": {"$ref": "#/definitions/A"}}},
    "Unused": {"type": "integer"}
  }
})";

std::string names(std::set<std::string> const& set) {
    std::string text;
    for (std::string const& name : set) text += (text.empty() ? "" : ",") + name;
    return text;
}

TEST(SchemaNavigation, a_path_finds_its_part_with_the_closure_of_its_definitions) {
    struct Case {
        char const* path;
        // The node found ("" for none), the definitions reached, the error.
        char const* node;
        char const* definitions;
        char const* error;
    };
    Case const cases[] = {
        {"pair[1]", R"({"$ref":"#/definitions/Motor%20Type"})", "Motor Type", ""},
        {"pair[1]::speed", R"({"type":"integer"})", "", ""},
        {"pair[2]", "", "", "Array index out of range: 2 < 2"},
        {"pair[-1]", "", "", "Array index out of range: -1"},
        {"pair::speed", "", "", "Expected an array access. Can't access property 'speed'."},
        {"motor[0]", "", "", "Expected a property access. Can't access array index 0."},
        {"motor::speed", R"({"type":"integer"})", "", ""},
        {"motor::rpm", "", "", "Property 'rpm' does not exist."},
        {"tuple[1]", R"({"type":"string"})", "", ""},
        {"tuple[2]", "", "", "Array index out of range: 2"},
        {"loose[0]", "", "", "Array schema has no 'items' section."},
        {"ring", R"({"$ref":"#/definitions/A"})", "A,B", ""},
        {"ring::next::next::next", R"({"$ref":"#/definitions/B"})", "A,B", ""},
        {"missing", "", "", "Property 'missing' does not exist."},
        // A name step on a schema without "properties": no node and no error.
        {"plain::x", "", "", ""},
    };
    Value const schema = json_value(kNavigationSchema);
    for (Case const& row : cases) {
        SchemaLookup const found = find_schema_for_path(schema, row.path);
        EXPECT_EQ(found.node.bound() ? json_text(found.node) : "", row.node) << row.path;
        EXPECT_EQ(names(found.definitions), row.definitions) << row.path;
        EXPECT_EQ(found.error, row.error) << row.path;
    }
}

TEST(SchemaNavigation, an_empty_path_is_the_whole_schema_and_every_definition_it_reaches) {
    Value const schema = json_value(kNavigationSchema);
    for (char const* path : {"", "a::::b"}) {
        SchemaLookup const found = find_schema_for_path(schema, path);
        ASSERT_TRUE(found.node.bound()) << path;
        EXPECT_EQ(found.node.native_handle(), OrvixSrv::ConstValueRef(schema).native_handle()) << path;
        // "Unused" is a definition, but nothing refers to it.
        EXPECT_EQ(names(found.definitions), "A,B,Motor Type,Pair") << path;
    }
}

TEST(SchemaNavigation, a_schema_without_definitions_fails_before_the_path) {
    for (char const* text : {R"({"properties":{"a":{}}})", R"({"properties":{"a":{}},"definitions":[]})", "null"}) {
        SchemaLookup const found = find_schema_for_path(json_value(text), "a");
        EXPECT_FALSE(found.node.bound()) << text;
        EXPECT_EQ(found.error, "The 'definitions' section is missing.") << text;
    }
}

// A chain of `length` definitions D0 -> D1 -> ..., the last holding "type", and a schema that refers to D0.
Value reference_chain(int length, bool closed) {
    Value schema = json_value(R"({"$ref":"#/definitions/D0","definitions":{}})");
    OrvixSrv::ObjectView const definitions = schema["definitions"].ensure_object();
    for (int i = 0; i < length; ++i) {
        bool const last = i == length - 1;
        std::string const next = "#/definitions/D" + std::to_string(closed && last ? 0 : i + 1);
        definitions.insert("D" + std::to_string(i),
                           json_value(last && !closed ? R"({"type":"object"})" : R"({"$ref":")" + next + R"("})"));
    }
    return schema;
}

TEST(SchemaNavigation, keyword_lookups_follow_at_most_64_references) {
    struct Case {
        int length;
        bool closed;
        bool found;
    };
    // 64 references reach the end of a chain of 64 definitions; one more is refused. A definition that refers
    // to itself, or a ring, ends the lookup instead of looping.
    Case const cases[] = {{64, false, true}, {65, false, false}, {1, true, false}, {3, true, false}};
    for (Case const& row : cases) {
        Value const schema = reference_chain(row.length, row.closed);
        OrvixSrv::ConstValueRef const root(schema);
        OrvixSrv::ConstValueRef const type = find_keyword(root["definitions"], root, "type");
        EXPECT_EQ(type.bound(), row.found) << row.length << (row.closed ? " closed" : "");
        if (row.closed) {
            SchemaLookup const found = find_schema_for_path(schema, "x::y");
            EXPECT_FALSE(found.node.bound());
            EXPECT_EQ(found.error, "");
            EXPECT_EQ(find_schema_for_path(schema, "").definitions.size(), static_cast<std::size_t>(row.length));
        }
    }
}

}  // namespace
}  // namespace OrvixPyx::Testing
