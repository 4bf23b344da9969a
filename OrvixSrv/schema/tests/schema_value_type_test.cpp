// The value type a schema prescribes: declared types, conversions, formats and object kinds, "allOf"
// combination, branch selection with and without a value (validated against compiled branches, with the numeric
// round trip and the Struct-to-Map conversion), references and their depth limit, the implied kind, and the type
// the compiler keeps per node.

#include "engine/schema_value_type.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using Detail::kCodeAny;
using Detail::kCodeBinary;
using Detail::kCodeBool;
using Detail::kCodeDateTime;
using Detail::kCodeDouble;
using Detail::kCodeInt;
using Detail::kCodeInt64;
using Detail::kCodeMap;
using Detail::kCodeNull;
using Detail::kCodeString;
using Detail::kCodeStruct;
using Detail::kCodeTimespan;
using Detail::kCodeUInt64;
using Detail::kCodeVector;
using Detail::TypeCode;
using TestNodes::double_node;
using TestNodes::int_node;
using TestNodes::kServerNs;
using TestNodes::parse;
using TestNodes::text_node;
using TestNodes::title_of;

// Derives the shape last, because derive_shape reads the node it is given. A caller that adds
// further rules to the returned node has to derive the shape again, as the closed object branch
// further down does.
SchemaNode typed_node(std::vector<JsonType> types) {
    SchemaNode node;
    node.types = std::move(types);
    node.shape = derive_shape(node);
    return node;
}

// Node 0 holds "anyOf" (or "oneOf") branches 1..n, each a scalar node of the given type.
CompiledNodeTableRef branch_table(std::vector<JsonType> const& branch_types, bool one_of = false) {
    // Shared ownership lets a CompiledNodeContext and a test both hold the table, so a test can
    // later check that a selected branch points at this very table.
    auto table = std::make_shared<CompiledNodeTable>();
    SchemaNode root;
    root.logic.emplace();
    // Indices are handed out before the nodes exist: branch i becomes node i + 1, since 0 is the
    // root. For {Integer, String} the list is 1, 2, and those are the node numbers the value tests
    // expect back.
    for (std::size_t i = 0; i < branch_types.size(); ++i) {
        (one_of ? root.logic->one_of_nodes : root.logic->any_of_nodes).push_back(static_cast<NodeIndex>(i + 1));
    }
    // The shape has to be derived once the branch list is filled and before the root is moved into
    // the table.
    root.shape = derive_shape(root);
    table->nodes.push_back(std::move(root));
    // A node's index is its position in the vector, so the branches must be appended in the same
    // order as the indices above, directly after the root.
    for (JsonType type : branch_types) table->nodes.push_back(typed_node({type}));
    return table;
}

class SchemaValueType : public ::testing::Test {
protected:
    // Registers the definitions that the "$ref" cases resolve against. "loop" refers to itself and
    // exercises endless recursion, "hop" reaches "count" through a second reference and carries
    // its own title, and "either" puts a branch choice behind a reference.
    void SetUp() override {
        OwnedNode document = parse(R"({"definitions": {
            "count": {"type": "integer", "title": "count"},
            "either": {"anyOf": [{"type": "string", "title": "plain"},
                                 {"type": "string", "format": "uint64", "title": "wide"}]},
            "loop": {"$ref": "#/definitions/loop"},
            "hop": {"$ref": "#/definitions/count", "title": "hop"}}})");
        // The key must be the namespace that the tests pass as the current one, because references
        // such as "#/definitions/count" name no namespace of their own. The document is not used
        // again after this call.
        store_.namespaces().insert_or_assign(std::string(kServerNs), make_shared_moved(document.get()));
    }

    // Asks for the type from the schema alone, with no value, record or compiled nodes. The parsed
    // schema stays owned here until the call has returned its plain type code.
    uint8_t type_of(std::string_view json) {
        OwnedNode const schema = parse(json);
        return schema_value_type_plain(store_, context_, schema.get(), kServerNs);
    }

    SchemaContext store_;
    LookupContext context_;
};

TEST_F(SchemaValueType, type_without_a_value_table) {
    struct Case {
        std::string_view schema;
        uint8_t type;
    };
    // The rows follow the order of precedence. A recognised "convert" beats "type", so "number"
    // over "string" gives Double, while "bigint" and "Number" are not recognised and leave the
    // decision to "type". Names and formats are case-sensitive: "Date-Time" stays a String.
    // "allOf" narrows number with integer to Int, but string with integer conflicts and gives Any.
    // Keywords decide only when nothing earlier did, which is why a type list with "maxLength"
    // gives String.
    Case const cases[] = {
        {R"({"type": "integer"})", kCodeInt},
        {R"({"type": "number"})", kCodeDouble},
        {R"({"type": "boolean"})", kCodeBool},
        {R"({"type": "null"})", kCodeNull},
        {R"({"type": "array"})", kCodeVector},
        {R"({"type": "string"})", kCodeString},
        {R"({"type": "string", "format": "uint64"})", kCodeUInt64},
        {R"({"type": "string", "format": "int64"})", kCodeInt64},
        {R"({"type": "string", "format": "base64"})", kCodeBinary},
        {R"({"type": "string", "format": "certificate"})", kCodeBinary},
        {R"({"type": "string", "format": "timespan"})", kCodeTimespan},
        {R"({"type": "string", "format": "date-time"})", kCodeDateTime},
        {R"({"type": "string", "format": "Date-Time"})", kCodeString},
        {R"({"type": "string", "format": 5})", kCodeString},
        {R"({"type": "object", "additionalProperties": false})", kCodeStruct},
        {R"({"type": "object", "additionalProperties": {}})", kCodeMap},
        {R"({"type": "object", "additionalProperties": true})", kCodeMap},
        {R"({"type": "object", "patternProperties": {}})", kCodeMap},
        {R"({"type": "object", "patternProperties": 1})", kCodeStruct},
        {R"({"type": "object"})", kCodeStruct},
        {R"({"convert": "bigint64", "type": "string"})", kCodeInt64},
        {R"({"convert": "unsignedbigint64"})", kCodeUInt64},
        {R"({"convert": "number", "type": "string"})", kCodeDouble},
        {R"({"convert": "bigint", "type": "integer"})", kCodeInt},
        {R"({"convert": "Number", "type": "boolean"})", kCodeBool},
        {R"({"type": "Integer"})", kCodeAny},
        // A list of type names is not read as a type.
        {R"({"type": ["string", "null"]})", kCodeAny},
        {R"({"type": ["string", "null"], "maxLength": 4})", kCodeString},
        {R"({"allOf": [{"type": "number"}, {"type": "integer"}]})", kCodeInt},
        {R"({"allOf": [{"type": "string"}, {"type": "string", "format": "date-time"}]})", kCodeDateTime},
        {R"({"allOf": [{"type": "string", "format": "date-time"}, {"type": "string"}]})", kCodeDateTime},
        {R"({"allOf": [{"type": "string"}, {"type": "integer"}]})", kCodeAny},
        {R"({"allOf": [{}, true, {"type": "boolean"}]})", kCodeBool},
        // Every element unconstrained: the next step decides.
        {R"({"allOf": [{}], "minimum": 1})", kCodeDouble},
        {R"({"anyOf": [{"type": "string"}, {"type": "string", "format": "int64"}]})", kCodeInt64},
        {R"({"oneOf": [{"type": "integer"}, {"type": "string"}]})", kCodeInt},
        {R"({"anyOf": [{}, {"type": "boolean"}]})", kCodeBool},
        {R"({"anyOf": [], "oneOf": [{"type": "null"}]})", kCodeNull},
        {R"({"properties": {}})", kCodeStruct},
        {R"({"additionalProperties": {}})", kCodeMap},
        {R"({"minimum": 0})", kCodeDouble},
        {R"({"minItems": 1})", kCodeAny},
        {R"({"items": {}})", kCodeVector},
        {R"({"format": "timespan"})", kCodeTimespan},
        {R"({})", kCodeAny},
        {R"(true)", kCodeAny},
        {R"({"$ref": "#/definitions/count"})", kCodeInt},
        {R"({"$ref": "#/definitions/missing", "minLength": 1})", kCodeString},
        {R"({"$ref": "#/definitions/loop"})", kCodeAny},
    };
    for (Case const& c : cases) {
        // The schema text is streamed into the failure message because all rows share this one
        // assertion.
        EXPECT_EQ(type_of(c.schema), c.type) << c.schema;
    }
}

// The limit is inclusive: a call at kMaxValueTypeDepth still reads the type, and one level deeper
// gives up with Any instead of failing. This is also what lets a self-referring schema end with an
// answer.
TEST_F(SchemaValueType, depth_limit_answers_any) {
    OwnedNode const schema = parse(R"({"type": "integer"})");
    EXPECT_EQ(
        schema_value_type(store_, context_, schema.get(), kServerNs, nullptr, kMaxValueTypeDepth, nullptr, nullptr),
        kCodeInt);
    EXPECT_EQ(
        schema_value_type(store_, context_, schema.get(), kServerNs, nullptr, kMaxValueTypeDepth + 1, nullptr, nullptr),
        kCodeAny);
}

TEST_F(SchemaValueType, selection_without_a_value_records_the_candidate) {
    struct Case {
        std::string_view schema;
        uint8_t type;
        std::string_view title;  // empty: nothing recorded
    };
    // Without a value the choice rests on the branch types. A String with format "int64" replaces
    // the plain String before it, while Integer followed by String keeps the first. An untyped
    // branch is passed over, so "b" wins although "a" comes earlier. For "hop" the recorded title
    // is "count", from the end of the reference chain.
    Case const cases[] = {
        {.schema =
             R"({"anyOf": [{"type": "string", "title": "a"}, {"type": "string", "format": "int64", "title": "b"}]})",
         .type = kCodeInt64,
         .title = "b"},
        {.schema = R"({"oneOf": [{"type": "integer", "title": "a"}, {"type": "string", "title": "b"}]})",
         .type = kCodeInt,
         .title = "a"},
        {.schema = R"({"anyOf": [{"title": "a"}, {"type": "string", "title": "b"}, {"type": "null", "title": "c"}]})",
         .type = kCodeString,
         .title = "b"},
        // The agreement of step seven records nothing: here no branch is typed.
        {.schema = R"({"anyOf": [{}, {}]})", .type = kCodeAny, .title = ""},
        // Branches of nested combinators do not reach the caller's record.
        {.schema = R"({"allOf": [{"anyOf": [{"type": "integer", "title": "inner"}]}]})", .type = kCodeInt, .title = ""},
        {.schema = R"({"$ref": "#/definitions/count"})", .type = kCodeInt, .title = "count"},
        {.schema = R"({"$ref": "#/definitions/either"})", .type = kCodeUInt64, .title = "wide"},
        {.schema = R"({"$ref": "#/definitions/hop"})", .type = kCodeInt, .title = "count"},
    };
    for (Case const& c : cases) {
        OwnedNode const schema = parse(c.schema);
        SelectedBranch selected;
        // Arming is the caller's request to have the branch recorded; a record that is not armed
        // stays empty. Each row starts with a fresh record, as a filled one would not be
        // overwritten.
        selected.armed = true;
        EXPECT_EQ(schema_value_type(store_, context_, schema.get(), kServerNs, nullptr, 0, &selected, nullptr), c.type)
            << c.schema;
        // An empty expected title stands for "not filled", so this also checks that rows such as
        // the nested "anyOf" leave the record alone even though they yield a type.
        EXPECT_EQ(selected.filled, !c.title.empty()) << c.schema;
        if (selected.filled) {
            EXPECT_EQ(title_of(selected.schema.get()), c.title) << c.schema;
            EXPECT_EQ(selected.namespace_id, kServerNs) << c.schema;
        }
        // Dropping has to work for filled and unfilled records alike, and it clears both flags, so
        // the record must be armed again before another use.
        drop_selected_branch(selected);
        EXPECT_FALSE(selected.armed || selected.filled);
    }
}

TEST_F(SchemaValueType, record_holds_the_chosen_nodes_own_reference) {
    // Two references lie on the way: this schema points to "hop", and "hop" points to "count".
    OwnedNode const schema = parse(R"({"$ref": "#/definitions/hop"})");
    SelectedBranch selected;
    selected.armed = true;
    schema_value_type(store_, context_, schema.get(), kServerNs, nullptr, 0, &selected, nullptr);
    // Stops the test here when nothing was recorded, since the check on the reference below would
    // then pass for the wrong reason.
    ASSERT_TRUE(selected.filled);
    // The innermost reference decides first; the outer one finds the record already filled.
    EXPECT_FALSE(selected.reference.has_value());

    // Same schema, but armed is left at its default: the record must come back unfilled.
    SelectedBranch disarmed;
    schema_value_type(store_, context_, schema.get(), kServerNs, nullptr, 0, &disarmed, nullptr);
    EXPECT_FALSE(disarmed.filled);

    // Here the reference belongs to the chosen branch itself, so its text is kept in the record,
    // unlike in the chain above.
    OwnedNode const branch = parse(R"({"anyOf": [{"$ref": "#/definitions/count"}]})");
    SelectedBranch chosen;
    chosen.armed = true;
    EXPECT_EQ(schema_value_type(store_, context_, branch.get(), kServerNs, nullptr, 0, &chosen, nullptr), kCodeInt);
    ASSERT_TRUE(chosen.filled);
    // The fallback to an empty string turns a missing reference into an ordinary mismatch instead
    // of reading an empty optional.
    EXPECT_EQ(chosen.reference.value_or(""), "#/definitions/count");
}

TEST_F(SchemaValueType, value_selects_the_branch_it_passes) {
    OwnedNode const schema =
        parse(R"({"anyOf": [{"type": "integer", "title": "int"}, {"type": "string", "title": "str"}]})");
    // The table has to mirror the schema branch by branch: the integer branch is node 1 and the
    // string branch node 2. Validation runs on these nodes, while the type and title come from the
    // schema text.
    CompiledNodeTableRef const table = branch_table({JsonType::Integer, JsonType::String});
    // The index names the compiled node that belongs to the schema passed in, here the root that
    // holds the "anyOf" list.
    CompiledNodeContext const compiled{table, 0};
    struct Case {
        std::string_view label;
        // Each row owns its value, and the loop hands out only a pointer to it, so the array must
        // outlive the calls.
        OwnedNode value;
        uint8_t type;
        std::string_view title;  // empty: nothing recorded
        NodeIndex node;
    };
    // The double 2.0 equals the Int 2 after the round trip and therefore passes the integer
    // branch.
    Case cases[] = {
        {.label = "text", .value = text_node("abc"), .type = kCodeString, .title = "str", .node = 2},
        {.label = "integer", .value = int_node(7), .type = kCodeInt, .title = "int", .node = 1},
        {.label = "integral double", .value = double_node(2.0), .type = kCodeInt, .title = "int", .node = 1},
        // 2.5 does not survive the round trip through Int and is no string; the branch types differ.
        {.label = "fractional double", .value = double_node(2.5), .type = kCodeAny, .title = "", .node = 0},
    };
    for (Case const& c : cases) {
        SelectedBranch selected;
        selected.armed = true;
        EXPECT_EQ(schema_value_type(store_, context_, schema.get(), kServerNs, c.value.get(), 0, &selected, &compiled),
                  c.type)
            << c.label;
        EXPECT_EQ(selected.filled, !c.title.empty()) << c.label;
        if (!selected.filled) continue;
        EXPECT_EQ(title_of(selected.schema.get()), c.title) << c.label;
        EXPECT_EQ(selected.table, table) << c.label;
        // An unset node reads as 0, which is the root and matches none of the rows that get this
        // far, since they expect 1 or 2.
        EXPECT_EQ(selected.node.value_or(0), c.node) << c.label;
    }
}

TEST_F(SchemaValueType, value_branches_that_cannot_be_validated) {
    struct Case {
        std::string_view schema;
        bool with_table;
        uint8_t type;
        std::string_view title;  // empty: nothing recorded
    };
    // In the second row both branches are String, so the type is still String by agreement, yet no
    // branch is recorded. In the last row "const" gives no type, and "minimum" implies Double.
    Case const cases[] = {
        // No compiled nodes: no branch passes, and the typed branches are no candidates.
        {.schema = R"({"anyOf": [{"type": "integer", "title": "int"}, {"type": "string", "title": "str"}]})",
         .with_table = false,
         .type = kCodeAny,
         .title = ""},
        {.schema = R"({"oneOf": [{"type": "string", "title": "a"}, {"type": "string", "title": "b"}]})",
         .with_table = false,
         .type = kCodeString,
         .title = ""},
        // A branch known only by its keywords competes by type and is not validated.
        {.schema = R"({"anyOf": [{"type": "integer", "title": "int"}, {"maxLength": 3, "title": "short"}]})",
         .with_table = true,
         .type = kCodeString,
         .title = "short"},
        {.schema = R"({"anyOf": [{"const": 1, "title": "one"}, {"minimum": 3, "title": "big"}]})",
         .with_table = false,
         .type = kCodeDouble,
         .title = "big"},
    };
    // The text is six characters long and so breaks "maxLength": 3. That "short" is chosen all the
    // same shows that such a branch is not checked against the value.
    OwnedNode const value = text_node("abcdef");
    // Both compiled nodes demand an integer, so the text would fail either one. "short" can only
    // win because node 2 is not consulted.
    CompiledNodeTableRef const table = branch_table({JsonType::Integer, JsonType::Integer});
    CompiledNodeContext const compiled{table, 0};
    for (Case const& c : cases) {
        OwnedNode const schema = parse(c.schema);
        SelectedBranch selected;
        selected.armed = true;
        EXPECT_EQ(schema_value_type(store_, context_, schema.get(), kServerNs, value.get(), 0, &selected,
                                    c.with_table ? &compiled : nullptr),
                  c.type)
            << c.schema;
        EXPECT_EQ(selected.filled, !c.title.empty()) << c.schema;
        if (selected.filled) {
            EXPECT_EQ(title_of(selected.schema.get()), c.title) << c.schema;
        }
    }
}

// A Struct value tried against a closed and an open object branch: the open one needs the value converted to a
// Map first.
TEST_F(SchemaValueType, object_value_converts_between_struct_and_map) {
    OwnedNode const schema = parse(R"({"anyOf": [
        {"type": "object", "additionalProperties": false, "properties": {"a": {"type": "string"}}, "title": "closed"},
        {"type": "object", "additionalProperties": {}, "title": "open"}]})");
    // Built by hand because branch_table makes only nodes with a bare type. The order of the
    // push_back calls fixes the indices: 0 root, 1 closed branch, 2 open branch, 3 the string node
    // for property "a".
    auto table = std::make_shared<CompiledNodeTable>();
    SchemaNode root;
    root.logic.emplace();
    root.logic->any_of_nodes = {1, 2};
    root.shape = derive_shape(root);
    table->nodes.push_back(std::move(root));
    SchemaNode closed = typed_node({JsonType::Object});
    closed.object.emplace();
    // The 3 is the index of the string node appended last; adding a node before it means changing
    // this number.
    closed.object->properties.push_back(PropertyRule{"a", 3, ImplicitMarker::Free});
    // Forbids members other than "a", which makes {"b": "x"} fail this branch.
    closed.object->additional_properties = AdditionalRule{.kind = AdditionalKind::Boolean, .boolean = false};
    // typed_node derived the shape before the object rules were added, so it has to be derived
    // again to take them into account.
    closed.shape = derive_shape(closed);
    table->nodes.push_back(std::move(closed));
    table->nodes.push_back(typed_node({JsonType::Object}));
    table->nodes.push_back(typed_node({JsonType::String}));
    CompiledNodeContext const compiled{table, 0};

    struct Case {
        std::string_view value;
        uint8_t type;
        std::string_view title;
    };
    // {"a": "x"} passes the closed branch and stays a Struct. {"a": 1} fails it because "a" must
    // be a string, and {"b": "x"} because "b" is not listed; both fall through to the open branch
    // and give Map.
    Case const cases[] = {
        {R"({"a": "x"})", kCodeStruct, "closed"},
        {R"({"a": 1})", kCodeMap, "open"},
        {R"({"b": "x"})", kCodeMap, "open"},
    };
    for (Case const& c : cases) {
        OwnedNode const value = parse(c.value);
        // The rows prove a conversion only if the value starts as a Struct, so this is checked
        // before the call.
        ASSERT_EQ(value->type_code, kCodeStruct) << c.value;
        SelectedBranch selected;
        selected.armed = true;
        EXPECT_EQ(schema_value_type(store_, context_, schema.get(), kServerNs, value.get(), 0, &selected, &compiled),
                  c.type)
            << c.value;
        ASSERT_TRUE(selected.filled) << c.value;
        EXPECT_EQ(title_of(selected.schema.get()), c.title) << c.value;
    }
}

TEST(SchemaTargetType, target_type_table) {
    struct Case {
        std::string_view schema;
        uint8_t type;
    };
    // Two different codes mark the absence of a single type. kNoTypeCode means nothing names one,
    // and "minimum" does not count here, although schema_value_type reads Double from it.
    // kSeveralTypeCodes covers a type list, even one with a single entry, and an unknown name such
    // as "text".
    Case const cases[] = {
        {R"({"convert": "bigint64", "type": "number"})", kCodeInt64},
        {R"({"convert": "bigint", "type": "number"})", kCodeDouble},
        {R"({})", kNoTypeCode},
        {R"({"minimum": 1})", kNoTypeCode},
        {R"({"pattern": "a"})", kCodeString},
        {R"({"format": "date-time"})", kCodeDateTime},
        {R"({"type": ["string"]})", kSeveralTypeCodes},
        {R"({"type": "text"})", kSeveralTypeCodes},
        {R"({"type": "object", "additionalProperties": false})", kCodeStruct},
        {R"({"type": "object", "additionalProperties": {}})", kCodeMap},
        {R"({"type": "string", "format": "base64"})", kCodeBinary},
        {R"({"type": "integer"})", kCodeInt},
    };
    for (Case const& c : cases) {
        OwnedNode const schema = parse(c.schema);
        EXPECT_EQ(target_type_of(schema.get()), c.type) << c.schema;
    }
}

TEST(SchemaTargetType, convert_names_are_exact) {
    struct Case {
        std::string_view schema;
        // An empty optional means that "convert" prescribes nothing, which keeps that answer apart
        // from every real type code.
        std::optional<TypeCode> type;
    };
    // The match is exact and needs a string: "BigInt64" and the number 1 yield no target. "bigint"
    // yields none either, which is why the tables above let "type" decide beside it.
    Case const cases[] = {
        {R"({"convert": "number"})", kCodeDouble},
        {R"({"convert": "string"})", kCodeString},
        {R"({"convert": "boolean"})", kCodeBool},
        {R"({"convert": "bigint64"})", kCodeInt64},
        {R"({"convert": "unsignedbigint64"})", kCodeUInt64},
        {R"({"convert": "bigint"})", std::nullopt},
        {R"({"convert": "BigInt64"})", std::nullopt},
        {R"({"convert": 1})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (Case const& c : cases) {
        OwnedNode const schema = parse(c.schema);
        EXPECT_EQ(convert_target_type(schema.get()), c.type) << c.schema;
    }
}

}  // namespace
}  // namespace OrvixSrv::Schema
