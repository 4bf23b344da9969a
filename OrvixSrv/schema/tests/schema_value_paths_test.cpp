// Resolving symbol paths inside values with the schema engine: the schema-guided walk `SymbolPath::query`
// (keys, skipped symbol elements, the "{key}" listing, creation with schema defaults), the schema-guided
// removal of one member or element, and the copy of the value at a filter path, records included.

#include "values/schema_value_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "Helper/json_text.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/Views.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"

#include "json_values.h"
namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// The parentheses keep this from being JSON, so no serialised value can equal it. That separates
// "no node" from a bound node holding Null, which prints as null.
constexpr char kUnbound[] = "(unbound)";

// Checks bound() first, so the serialiser is not handed a reference without a node. Tables that
// compare its answer directly with a literal need that literal in the serialiser's own form: no
// spaces, members in the order the object gives them.
std::string text_or_unbound(ConstValueRef value) { return value.bound() ? Json::to_string(value) : kUnbound; }

// The tree behind a configuration section: a list whose items start as {} with "x" 7, and an object whose
// members have defaults: "port" 80, "inner" {} (so the walk can go on below it) and "bare" null (so it
// cannot). The engine composes a default from the type where none is written ([] for "list").
constexpr std::string_view kConfigSchema = R"({
    "type": "object",
    "properties": {
        "list": {"type": "array",
                 "items": {"type": "object", "default": {}, "properties": {"x": {"type": "integer", "default": 7}}}},
        "cfg": {"type": "object", "properties": {
            "port": {"type": "integer", "default": 80},
            "inner": {"type": "object", "default": {}, "properties": {"deep": {"type": "string", "default": "d"}}},
            "bare": {"type": "object", "default": null, "properties": {"z": {"type": "integer"}}}}}
    }
})";

// gtest builds a new fixture object for each test, so every test gets its own store and a schema
// compiled in one test cannot be seen by another. The removal tests derive from this class to
// share compile() and the store.
class SchemaValuePaths : public ::testing::Test {
protected:
    // Uses EXPECT, not ASSERT, because the fatal macros need a function that returns void. A
    // schema text that fails to compile is therefore reported here but the test runs on, and
    // callers have to ASSERT_TRUE the returned pointer before they dereference it. The schema key
    // is the same for all calls.
    JsonSchemaPtr compile(std::string_view schema_text) {
        JsonSchemaResult created = JsonSchema::from_text(store_, server_schema_key("orvix:server"), schema_text, 0);
        EXPECT_EQ(created.result.result(), ErrorValue::SUCCESS) << created.result.text();
        EXPECT_TRUE(created.schema);
        return created.schema;
    }

    // As a base class member it is destroyed after the members of derived fixtures, so a schema
    // pointer held by SchemaRemoval is released while the store still exists.
    JsonSchemaStorage store_;
};

// ---- SymbolPath::query

TEST(SymbolPathQuery, walks_keys_flags_and_skips_without_changing_the_tree) {
    // The key acts as one more step after the path: path "a::b" with key "c" finds 1. A key may
    // also be an index, so path "list" with key "2" finds the third element, 9.
    struct Case {
        char const* root;
        char const* path;
        char const* key;
        uint32_t flags;
        // Number of leading path elements to drop before the walk starts. With "Sym::a", 1 leaves
        // only "a" to walk. A count beyond the length is not an error: 5 leaves nothing to walk,
        // so the root itself is the answer.
        uint64_t skip;
        char const* found;
    } const cases[] = {
        {.root = R"({"a":{"b":{"c":1}}})",
         .path = "",
         .key = "",
         .flags = 0,
         .skip = 0,
         .found = R"({"a":{"b":{"c":1}}})"},
        {.root = R"({"a":{"b":{"c":1}}})", .path = "a::b", .key = "c", .flags = 0, .skip = 0, .found = "1"},
        {.root = R"({"a":{"b":{"c":1}}})",
         .path = "a::b",
         .key = "",
         .flags = kQueryStopBeforeLast,
         .skip = 0,
         .found = R"({"b":{"c":1}})"},
        // With a key, stopping early is off and the key is not used: the walk goes to «b».
        {.root = R"({"a":{"b":{"c":1}}})",
         .path = "a::b",
         .key = "c",
         .flags = kQueryStopBeforeLast,
         .skip = 0,
         .found = R"({"c":1})"},
        {.root = R"({"a":{"b":{"c":1}}})", .path = "a::b", .key = "x", .flags = 0, .skip = 0, .found = kUnbound},
        {.root = R"({"a":{"b":{"c":1}}})", .path = "a::missing", .key = "", .flags = 0, .skip = 0, .found = kUnbound},
        // An Int has no children: the walk ends with no node.
        {.root = R"({"a":{"b":{"c":1}}})", .path = "a::b::c::d", .key = "", .flags = 0, .skip = 0, .found = kUnbound},
        // The skipped element names the symbol whose value the root is.
        {.root = R"({"a":{"b":{"c":1}}})",
         .path = "Sym::a",
         .key = "",
         .flags = 0,
         .skip = 1,
         .found = R"({"b":{"c":1}})"},
        {.root = R"({"a":{"b":{"c":1}}})",
         .path = "Sym::a",
         .key = "",
         .flags = 0,
         .skip = 5,
         .found = R"({"a":{"b":{"c":1}}})"},
        // Stopping early still skips first: «Sym» is skipped, «a» is the last element.
        {.root = R"({"a":{"b":{"c":1}}})",
         .path = "Sym::a",
         .key = "",
         .flags = kQueryStopBeforeLast,
         .skip = 1,
         .found = R"({"a":{"b":{"c":1}}})"},
        {.root = R"({"list":[7,8,9]})", .path = "list[1]", .key = "", .flags = 0, .skip = 0, .found = "8"},
        {.root = R"({"list":[7,8,9]})",
         .path = "list[1]",
         .key = "",
         .flags = kQueryStopBeforeLast,
         .skip = 0,
         .found = "[7,8,9]"},
        {.root = R"({"list":[7,8,9]})", .path = "list", .key = "2", .flags = 0, .skip = 0, .found = "9"},
        {.root = R"({"list":[7,8,9]})", .path = "list[5]", .key = "", .flags = 0, .skip = 0, .found = kUnbound},
        {.root = R"({"list":[7,8,9]})", .path = "list[-1]", .key = "", .flags = 0, .skip = 0, .found = kUnbound},
        {.root = R"({"list":[7,8,9]})", .path = "list[]", .key = "", .flags = 0, .skip = 0, .found = kUnbound},
        {.root = R"({"list":[7,8,9]})", .path = "list::x", .key = "", .flags = 0, .skip = 0, .found = kUnbound},
        {.root = R"({"list":[7,8,9]})", .path = "list", .key = "x", .flags = 0, .skip = 0, .found = kUnbound},
        {.root = R"({"a":{"b":1}})", .path = "a[0]", .key = "", .flags = 0, .skip = 0, .found = kUnbound},
        {.root = R"({"a":{"b":1}})", .path = "a::::b", .key = "", .flags = 0, .skip = 0, .found = kUnbound},
        {.root = R"({"a":{"b":1}})", .path = "a::", .key = "", .flags = 0, .skip = 0, .found = kUnbound},
    };
    for (Case const& c : cases) {
        Value root = json_value(c.root);
        // No row sets the create flag and there is no schema, so a step that does not fit simply
        // ends the walk with an unbound node.
        SymbolQuery const result = SymbolPath::query(c.path, c.key, ValueRef(root), nullptr, c.flags, c.skip);
        EXPECT_EQ(text_or_unbound(result.node), c.found) << c.path << " key «" << c.key << "» flags " << c.flags;
        EXPECT_FALSE(result.created) << c.path;
        // The expected tree is parsed and printed again, so both sides have the same formatting.
        // The check also covers rows whose walk fails part of the way, where a changed tree would
        // not show in the answer.
        EXPECT_EQ(text_or_unbound(root), text_or_unbound(json_value(c.root)))
            << c.path << ": the walk changed the tree";
    }
}

// The tables compare texts, which an equal copy would also satisfy. Here the identity of the node
// matters: callers may write through the answer and expect the tree to change.
TEST(SymbolPathQuery, answers_the_node_inside_the_tree) {
    Value root = json_value(R"({"a":{"b":{"c":1}}})");
    SymbolQuery const whole = SymbolPath::query("", "", ValueRef(root), nullptr, 0, 0);
    // Equal handles prove that an empty path gives back the very root that was passed in.
    EXPECT_EQ(whole.node.native_handle(), ValueRef(root).native_handle());

    SymbolQuery const member = SymbolPath::query("a::b", "c", ValueRef(root), nullptr, 0, 0);
    // Fatal on purpose, since the next step writes through this reference.
    ASSERT_TRUE(member.node.bound());
    member.node.set(2);
    EXPECT_EQ(text_or_unbound(root), R"({"a":{"b":{"c":2}}})");

    // An unbound root is accepted as input and gives an unbound answer, even though the path has
    // an element to look up.
    EXPECT_FALSE(SymbolPath::query("a", "", ValueRef(), nullptr, 0, 0).node.bound());
}

// The listing is written over the node it describes, so this query changes the tree even with
// flags 0. An object becomes a list of its member names, an array a list of its indexes, and a
// string an empty list. A caller that still needs the old contents has to query a copy.
TEST(SymbolPathQuery, key_placeholder_turns_the_node_into_its_keys) {
    struct Case {
        char const* root;
        char const* path;
        char const* found;
        // Kept apart from the answer because the two can differ: "cfg::{key}[1]" answers only "y",
        // while "cfg" now holds the whole list ["x","y"].
        char const* tree_after;
    } const cases[] = {
        {.root = R"({"cfg":{"x":1,"y":2}})",
         .path = "cfg::{key}",
         .found = R"(["x","y"])",
         .tree_after = R"({"cfg":["x","y"]})"},
        {.root = R"({"arr":[5,6]})", .path = "arr::{key}", .found = "[0,1]", .tree_after = R"({"arr":[0,1]})"},
        {.root = R"({"arr":[]})", .path = "arr::{key}", .found = "[]", .tree_after = R"({"arr":[]})"},
        {.root = R"({"s":"t"})", .path = "s::{key}", .found = "[]", .tree_after = R"({"s":[]})"},
        // The list stays current, so the walk can go on inside it.
        {.root = R"({"cfg":{"x":1,"y":2}})",
         .path = "cfg::{key}[1]",
         .found = R"("y")",
         .tree_after = R"({"cfg":["x","y"]})"},
        {.root = R"({"cfg":{"x":1}})", .path = "{key}", .found = R"(["cfg"])", .tree_after = R"(["cfg"])"},
    };
    for (Case const& c : cases) {
        // Parsed anew for each row, because the listing destroys the contents it was made from.
        Value root = json_value(c.root);
        SymbolQuery const result = SymbolPath::query(c.path, "", ValueRef(root), nullptr, 0, 0);
        EXPECT_EQ(text_or_unbound(result.node), c.found) << c.path;
        // Replacing a node by its key list does not count as creation, so this flag cannot tell a
        // caller whether the tree was changed.
        EXPECT_FALSE(result.created) << c.path;
        EXPECT_EQ(text_or_unbound(root), c.tree_after) << c.path;
    }
    // The index elements of the listing are Ints, the member names Strings.
    Value list = json_value(R"({"arr":[5,6]})");
    // The tree is listed as [0,1], so element 1 is the number 1. Its printed form shows only that
    // it is a number, hence the direct question for the type.
    EXPECT_EQ(SymbolPath::query("arr::{key}[1]", "", ValueRef(list), nullptr, 0, 0).node.type(), ValueType::Int);

    // Without a root there is nothing to overwrite, so no empty list is made up for it.
    EXPECT_FALSE(SymbolPath::query("{key}", "", ValueRef(), nullptr, 0, 0).node.bound());
}

// When a step finds nothing and the create flag is set, the child schema supplies a default, which
// is put into the tree, and the walk goes on from there. For "list[5]::x" the list has three
// elements, so {} is appended as the fourth; "x" is missing in it and gets 7, which is the answer.
TEST_F(SchemaValuePaths, query_creates_what_the_schema_describes_with_its_defaults) {
    JsonSchemaPtr const schema = compile(kConfigSchema);
    ASSERT_TRUE(schema);
    // Three elements make index 1 an existing one and index 5 a missing one. The empty "cfg" means
    // that each of its described members has to be created before it can be found.
    constexpr char kTree[] = R"({"list":[{"x":1},{"x":2},{"x":3}],"cfg":{}})";
    struct Case {
        char const* path;
        char const* key;
        uint32_t flags;
        uint64_t skip;
        char const* found;
        // Independent of whether a node was found: "cfg::bare::z" creates "bare" and then fails,
        // so it reports true with an unbound node. A caller that has to act on additions must look
        // at this flag and not at the node alone.
        bool created;
        char const* tree_after;  // nullptr: unchanged
    } const cases[] = {
        // A new element always goes to the end, whatever index the path names.
        {.path = "list[5]",
         .key = "",
         .flags = kQueryCreate,
         .skip = 0,
         .found = "{}",
         .created = true,
         .tree_after = R"({"list":[{"x":1},{"x":2},{"x":3},{}],"cfg":{}})"},
        {.path = "list[5]::x",
         .key = "",
         .flags = kQueryCreate,
         .skip = 0,
         .found = "7",
         .created = true,
         .tree_after = R"({"list":[{"x":1},{"x":2},{"x":3},{"x":7}],"cfg":{}})"},
        {.path = "list[1]::x",
         .key = "",
         .flags = kQueryCreate,
         .skip = 0,
         .found = "2",
         .created = false,
         .tree_after = nullptr},
        {.path = "cfg::port",
         .key = "",
         .flags = kQueryCreate,
         .skip = 0,
         .found = "80",
         .created = true,
         .tree_after = R"({"list":[{"x":1},{"x":2},{"x":3}],"cfg":{"port":80}})"},
        {.path = "cfg",
         .key = "port",
         .flags = kQueryCreate,
         .skip = 0,
         .found = "80",
         .created = true,
         .tree_after = R"({"list":[{"x":1},{"x":2},{"x":3}],"cfg":{"port":80}})"},
        {.path = "Sym::cfg::port",
         .key = "",
         .flags = kQueryCreate,
         .skip = 1,
         .found = "80",
         .created = true,
         .tree_after = R"({"list":[{"x":1},{"x":2},{"x":3}],"cfg":{"port":80}})"},
        {.path = "cfg::inner::deep",
         .key = "",
         .flags = kQueryCreate,
         .skip = 0,
         .found = R"("d")",
         .created = true,
         .tree_after = R"({"list":[{"x":1},{"x":2},{"x":3}],"cfg":{"inner":{"deep":"d"}}})"},
        // A new member that is Null cannot be walked into, though the schema describes «z»; what was made stays.
        {.path = "cfg::bare::z",
         .key = "",
         .flags = kQueryCreate,
         .skip = 0,
         .found = kUnbound,
         .created = true,
         .tree_after = R"({"list":[{"x":1},{"x":2},{"x":3}],"cfg":{"bare":null}})"},
        // A member the schema does not describe is never created.
        {.path = "cfg::unknown",
         .key = "",
         .flags = kQueryCreate,
         .skip = 0,
         .found = kUnbound,
         .created = false,
         .tree_after = nullptr},
        {.path = "cfg",
         .key = "unknown",
         .flags = kQueryCreate,
         .skip = 0,
         .found = kUnbound,
         .created = false,
         .tree_after = nullptr},
        // Creation never makes a step fit: a name on a vector, an index on an object.
        {.path = "list::x",
         .key = "",
         .flags = kQueryCreate,
         .skip = 0,
         .found = kUnbound,
         .created = false,
         .tree_after = nullptr},
        {.path = "cfg[0]",
         .key = "",
         .flags = kQueryCreate,
         .skip = 0,
         .found = kUnbound,
         .created = false,
         .tree_after = nullptr},
        // Without the create flag the schema only follows along.
        {.path = "cfg::port",
         .key = "",
         .flags = 0,
         .skip = 0,
         .found = kUnbound,
         .created = false,
         .tree_after = nullptr},
        {.path = "cfg",
         .key = "port",
         .flags = 0,
         .skip = 0,
         .found = kUnbound,
         .created = false,
         .tree_after = nullptr},
        // Stopping early with creation: the parent of the last element, made on the way.
        {.path = "cfg::inner::deep",
         .key = "",
         .flags = kQueryCreate | kQueryStopBeforeLast,
         .skip = 0,
         .found = "{}",
         .created = true,
         .tree_after = R"({"list":[{"x":1},{"x":2},{"x":3}],"cfg":{"inner":{}}})"},
    };
    for (Case const& c : cases) {
        // Creation alters the tree, so a row that reused it would find the members made by the row
        // before and report nothing as created.
        Value root = json_value(kTree);
        SymbolQuery const result = SymbolPath::query(c.path, c.key, ValueRef(root), schema, c.flags, c.skip);
        EXPECT_EQ(text_or_unbound(result.node), c.found) << c.path << " key «" << c.key << "»";
        EXPECT_EQ(result.created, c.created) << c.path << " key «" << c.key << "»";
        // For rows with nullptr the starting tree is the expected one, which proves that a refused
        // creation leaves nothing behind.
        EXPECT_EQ(text_or_unbound(root), text_or_unbound(json_value(c.tree_after != nullptr ? c.tree_after : kTree)))
            << c.path << " key «" << c.key << "»";
    }
}

// Covers the limits of creation and then a walk that starts from an empty object, where each step
// has to be made before the next can be taken.
TEST_F(SchemaValuePaths, query_keeps_existing_nodes_and_needs_a_schema_to_create) {
    JsonSchemaPtr const schema = compile(kConfigSchema);
    ASSERT_TRUE(schema);

    // A member that exists is answered as it is; its default is not written over it.
    Value root = json_value(R"({"cfg":{"port":5}})");
    // The stored 5 differs from the schema default 80, so an overwritten member would show up both
    // in the answer and in the tree.
    SymbolQuery const existing = SymbolPath::query("cfg::port", "", ValueRef(root), schema, kQueryCreate, 0);
    EXPECT_EQ(text_or_unbound(existing.node), "5");
    EXPECT_FALSE(existing.created);

    // The create flag alone is not enough: with no schema there is no default to take, and the
    // query behaves like a plain lookup. The tree check below covers this query and the one before
    // it.
    SymbolQuery const no_schema = SymbolPath::query("cfg::other", "", ValueRef(root), nullptr, kQueryCreate, 0);
    EXPECT_FALSE(no_schema.node.bound());
    EXPECT_FALSE(no_schema.created);
    EXPECT_EQ(text_or_unbound(root), R"({"cfg":{"port":5}})");

    // Every element that is missing is created in one walk, each with its own default.
    Value empty = json_value("{}");
    // Traced from {}: "list" is missing and becomes [], index 0 is missing there and {} is
    // appended, then "x" is missing and becomes 7. One call reports all three as a single created
    // flag.
    SymbolQuery const made = SymbolPath::query("list[0]::x", "", ValueRef(empty), schema, kQueryCreate, 0);
    EXPECT_EQ(text_or_unbound(made.node), "7");
    EXPECT_TRUE(made.created);
    EXPECT_EQ(text_or_unbound(empty), R"({"list":[{"x":7}]})");
    // The answer refers to the node placed in the tree and not to the default it was made from, so
    // a write through it has to appear in the tree.
    made.node.set(8);
    EXPECT_EQ(text_or_unbound(empty), R"({"list":[{"x":8}]})");
}

// ---- remove_value_by_schema_path

class SchemaRemoval : public SchemaValuePaths {
protected:
    void SetUp() override {
        // The three required names differ in what the schema knows: two have a type to reset to,
        // while "undescribed" has no entry under properties. The other members are optional, so
        // tests can tell the effect of "required" from that of the type.
        schema_ = compile(R"({
            "type": "object",
            "required": ["list_required", "object_required", "undescribed"],
            "properties": {
                "list_required": {"type": "array"},
                "object_required": {"type": "object"},
                "optional": {"type": "string"},
                "number": {"type": "integer"},
                "text": {"type": "string"},
                "list": {"type": "array"},
                "nested": {"type": "object"},
                "map": {"type": "object"}
            }
        })");
        // A fatal failure in SetUp makes gtest leave out the test body, which is why the tests
        // below dereference schema_ without checking it.
        ASSERT_TRUE(schema_);
    }

    // An object of the given type with the members of the JSON text (parsed objects are Structs).
    static Value object_of(ValueType type, std::string_view members_json) {
        // Held in a local because the loop below goes through a view of it, which needs the parsed
        // value to stay alive.
        Value members = json_value(members_json);
        Value result;
        // Has to come before get_object: the view is taken from an object that already has the
        // wanted kind, and the inserts go through that view into result.
        result.set_type(type);
        ObjectView const object = ValueRef(result).get_object();
        for (auto const& [name, member] : ConstValueRef(members).get_object().entries()) {
            object.insert(std::string(name), member);
        }
        return result;
    }

    // The record the struct cases start from; "map" holds a real Map, "nested" the Struct that JSON gives.
    static Value configuration(std::string_view members_json) {
        Value node = json_value(members_json);
        // Replaces whatever the text gave for "map", so a starting text should itself say {"a":1}
        // there; otherwise the tree and the text it was made from no longer match.
        ValueRef(node)["map"].set(object_of(ValueType::Map, R"({"a":1})"));
        return node;
    }

    JsonSchemaPtr schema_;
};

// On a Struct the outcome depends on the value held now as well as on the schema. Null is reset or
// removed depending on "required", a container is emptied, and another value is refused with
// TYPE_MISMATCH even if it is optional, as "number" and "text" are. Naming an absent member counts
// as success, so the caller need not look first.
TEST_F(SchemaRemoval, struct_members_follow_the_schema) {
    // Holds four Null members, two scalars and three containers, so each outcome has a member to
    // show it. The two adjacent literals are joined into one text, and each expected text below
    // repeats it with just the one member changed.
    constexpr char kStart[] = R"({"list_required":null,"object_required":null,"undescribed":null,"optional":null,)"
                              R"("number":5,"text":"t","list":[1,2],"nested":{"b":2},"map":{"a":1}})";
    struct Case {
        char const* member;
        ErrorValue result;
        char const* after;  // nullptr: unchanged
    } const cases[] = {
        // Required and Null: reset to the empty value of the member's schema type.
        {.member = "list_required",
         .result = ErrorValue::SUCCESS,
         .after = R"({"list_required":[],"object_required":null,"undescribed":null,"optional":null,)"
                  R"("number":5,"text":"t","list":[1,2],"nested":{"b":2},"map":{"a":1}})"},
        {.member = "object_required",
         .result = ErrorValue::SUCCESS,
         .after = R"({"list_required":null,"object_required":{},"undescribed":null,"optional":null,)"
                  R"("number":5,"text":"t","list":[1,2],"nested":{"b":2},"map":{"a":1}})"},
        // Required without a member schema: stays Null.
        {.member = "undescribed", .result = ErrorValue::SUCCESS, .after = nullptr},
        // Not required and Null: removed.
        {.member = "optional",
         .result = ErrorValue::SUCCESS,
         .after = R"({"list_required":null,"object_required":null,"undescribed":null,)"
                  R"("number":5,"text":"t","list":[1,2],"nested":{"b":2},"map":{"a":1}})"},
        // Containers are emptied and kept, whichever kind of object they are.
        {.member = "list",
         .result = ErrorValue::SUCCESS,
         .after = R"({"list_required":null,"object_required":null,"undescribed":null,"optional":null,)"
                  R"("number":5,"text":"t","list":[],"nested":{"b":2},"map":{"a":1}})"},
        {.member = "nested",
         .result = ErrorValue::SUCCESS,
         .after = R"({"list_required":null,"object_required":null,"undescribed":null,"optional":null,)"
                  R"("number":5,"text":"t","list":[1,2],"nested":{},"map":{"a":1}})"},
        {.member = "map",
         .result = ErrorValue::SUCCESS,
         .after = R"({"list_required":null,"object_required":null,"undescribed":null,"optional":null,)"
                  R"("number":5,"text":"t","list":[1,2],"nested":{"b":2},"map":{}})"},
        // A member that holds neither children nor Null is refused and left alone.
        {.member = "number", .result = ErrorValue::TYPE_MISMATCH, .after = nullptr},
        {.member = "text", .result = ErrorValue::TYPE_MISMATCH, .after = nullptr},
        {.member = "absent", .result = ErrorValue::SUCCESS, .after = nullptr},
    };
    for (Case const& c : cases) {
        Value node = configuration(kStart);
        // A precondition of the whole table: a Map follows different rules, so a parsed object of
        // another kind would make the rows meaningless.
        ASSERT_EQ(node.type(), ValueType::Struct);
        EXPECT_EQ(remove_value_by_schema_path(ValueRef(node), c.member, *schema_), c.result) << c.member;
        // Unchanged rows compare with a second configuration. Parsed expectations hold a Struct
        // under "map", but the comparison is by text, which does not show the kind of object.
        Value const expected = c.after != nullptr ? json_value(c.after) : configuration(kStart);
        EXPECT_EQ(text_or_unbound(node), text_or_unbound(expected)) << c.member;
        EXPECT_EQ(node.type(), ValueType::Struct) << c.member;
        if (c.after != nullptr && std::string_view(c.member) == "map") {
            // Needed because an emptied Map and an emptied Struct both print as {}.
            EXPECT_EQ(ConstValueRef(node)["map"].type(), ValueType::Map) << "emptied in place, type kept";
        }
    }
    // Checked before the pointer is dereferenced further down.
    ASSERT_TRUE(schema_->child("list_required"));
    Value reset = configuration(kStart);
    remove_value_by_schema_path(ValueRef(reset), "list_required", *schema_);
    // Ties the reset value to the type the member schema reports, where the table shows only the
    // printed [].
    EXPECT_EQ(ConstValueRef(reset)["list_required"].type(), schema_->child("list_required")->type());
}

// A Map takes no account of the schema or of the value: "b" holds an object and goes away
// entirely, where a Struct would keep the member and empty it. The removals act on one shared node
// and add up, leaving only "a". As with a Struct, a missing member is a success.
TEST_F(SchemaRemoval, map_members_are_removed_whatever_they_hold) {
    Value node = object_of(ValueType::Map, R"({"a":1,"b":{"c":2},"n":null})");
    ASSERT_EQ(node.type(), ValueType::Map);
    for (char const* member : {"b", "n", "missing"}) {
        EXPECT_EQ(remove_value_by_schema_path(ValueRef(node), member, *schema_), ErrorValue::SUCCESS) << member;
    }
    EXPECT_EQ(text_or_unbound(node), R"({"a":1})");
    EXPECT_EQ(node.type(), ValueType::Map);
}

// For a Vector the member text is read as a bare index, without the brackets that paths use. The
// three elements differ, so the text left over shows which one went: " +1" reads as 1 and removes
// 20. The sign must touch its digits, so "- 1" names nothing, and "99999999999", too large for 32
// bits, is reported as not found.
TEST_F(SchemaRemoval, vector_elements_by_index_text) {
    struct Case {
        char const* text;
        // An element that is not there gives ENTRY_NOT_FOUND, unlike an absent object member,
        // which gives SUCCESS.
        ErrorValue result;
        char const* after;
    } const cases[] = {
        {"0", ErrorValue::SUCCESS, "[20,30]"},
        {"2", ErrorValue::SUCCESS, "[10,20]"},
        // The lenient index reader: white space, a sign, and whatever follows the digits.
        {" +1", ErrorValue::SUCCESS, "[10,30]"},
        {"\t1", ErrorValue::SUCCESS, "[10,30]"},
        {"1abc", ErrorValue::SUCCESS, "[10,30]"},
        {"-0", ErrorValue::SUCCESS, "[20,30]"},
        {"3", ErrorValue::ENTRY_NOT_FOUND, "[10,20,30]"},
        {"-1", ErrorValue::ENTRY_NOT_FOUND, "[10,20,30]"},
        {"99999999999", ErrorValue::ENTRY_NOT_FOUND, "[10,20,30]"},
        // A text without a number names no element; it must not fall back to element 0.
        {"abc", ErrorValue::ENTRY_NOT_FOUND, "[10,20,30]"},
        {"", ErrorValue::ENTRY_NOT_FOUND, "[10,20,30]"},
        {"  ", ErrorValue::ENTRY_NOT_FOUND, "[10,20,30]"},
        {"+", ErrorValue::ENTRY_NOT_FOUND, "[10,20,30]"},
        {"- 1", ErrorValue::ENTRY_NOT_FOUND, "[10,20,30]"},
        {"[0]", ErrorValue::ENTRY_NOT_FOUND, "[10,20,30]"},
    };
    for (Case const& c : cases) {
        // Removing an element shifts the later ones down, so each row needs the full list again
        // for its index to mean what it says.
        Value node = json_value("[10,20,30]");
        EXPECT_EQ(remove_value_by_schema_path(ValueRef(node), c.text, *schema_), c.result) << "«" << c.text << "»";
        EXPECT_EQ(text_or_unbound(node), c.after) << "«" << c.text << "»";
    }
}

// The text "0" would be a usable index on a Vector, so the refusal comes from the node's own type.
// Null is refused too: its special treatment applies to a Null member of a Struct, not to a Null
// node that is asked to give up a member.
TEST_F(SchemaRemoval, nodes_without_members_are_a_type_mismatch) {
    for (char const* text : {"5", R"("text")", "null", "true"}) {
        Value node = json_value(text);
        EXPECT_EQ(remove_value_by_schema_path(ValueRef(node), "0", *schema_), ErrorValue::TYPE_MISMATCH) << text;
        EXPECT_EQ(text_or_unbound(node), text);
    }
    // An unbound node gets the same error code as a scalar, so callers need no separate check for
    // it.
    EXPECT_EQ(remove_value_by_schema_path(ValueRef(), "0", *schema_), ErrorValue::TYPE_MISMATCH);
}

// ---- value_at_path

TEST(ValueAtPath, copies_what_the_path_names) {
    struct Case {
        char const* root;
        char const* path;
        // An empty optional means that the path names nothing, which a Value holding Null could
        // not express.
        std::optional<char const*> found;
    } const cases[] = {
        {R"({"a":{"b":5}})", "a::b", "5"},
        {R"({"a":{"b":5}})", "a::c", std::nullopt},
        {R"({"list":[7,8]})", "list[1]", "8"},
        {R"({"list":[7,8]})", "list[2]", std::nullopt},
        {R"({"list":[[1,2],[3,4]]})", "list[1][0]", "3"},
        {R"({"a":{"b":5}})", "", R"({"a":{"b":5}})"},
    };
    for (Case const& c : cases) {
        Value const root = json_value(c.root);
        // Takes a constant root and returns a Value instead of a reference. Indexes may follow one
        // another: "list[1][0]" goes to [3,4] first and then to 3.
        std::optional<Value> const found = value_at_path(c.path, root);
        // Fatal, so that below both optionals are known to be filled before either is
        // dereferenced.
        ASSERT_EQ(found.has_value(), c.found.has_value()) << c.path;
        if (found) {
            EXPECT_EQ(text_or_unbound(*found), *c.found) << c.path;
        }
    }
    EXPECT_FALSE(value_at_path("a", ConstValueRef()));
    // A null path pointer gives no value, whereas the empty path in the table gives the whole
    // root.
    EXPECT_FALSE(value_at_path(nullptr, json_value(R"({"a":1})")));
}

// Builds a record inside a record: the message becomes the payload value, and that value is moved
// into the event. Paths can then pass from the event into the message and on into its parameters.
TEST(ValueAtPath, reaches_the_members_of_events_and_the_records_they_carry) {
    Message message;
    message.set_name("Disk.Full");
    message.set_domain("Storage");
    message.set_severity(Severity::Warning);
    message.parameters().set(json_value(R"({"free":12})"));
    Value payload;
    ValueRef(payload).set(ConstMessageView(message));
    Event event;
    // Name and domain differ from those of the message, so the rows show which record answered:
    // "name" on the event gives "Raised", its own member, and "message::name" gives "Disk.Full".
    event.set_name("Raised");
    event.set_domain("Host");
    event.set_payload(std::move(payload));
    // Both references are built from handles of the local records, so the records have to stay in
    // scope until the last row has been checked.
    ConstValueRef const event_ref(ConstEventView(event).native_handle());
    ConstValueRef const message_ref(ConstMessageView(message).native_handle());

    // The same path syntax is used on both kinds of record, but the names differ: the event
    // reaches the parameters as "params", the message as "parameters". The message does not search
    // its parameters for an unknown name, so plain "free" finds nothing while "parameters::free"
    // finds 12.
    struct Case {
        ConstValueRef root;
        char const* path;
        std::optional<char const*> found;
    } const cases[] = {
        {event_ref, "name", R"("Raised")"},
        {event_ref, "domain", R"("Host")"},
        {event_ref, "type", "0"},
        // Members the event does not have are asked of the message it carries.
        {event_ref, "severity", "2"},
        {event_ref, "payload::severity", "2"},
        {event_ref, "message::name", R"("Disk.Full")"},
        {event_ref, "params::free", "12"},
        {event_ref, "alarm", std::nullopt},
        {event_ref, "sessionId", std::nullopt},
        {message_ref, "domain", R"("Storage")"},
        {message_ref, "parameters::free", "12"},
        {message_ref, "free", std::nullopt},
    };
    for (Case const& c : cases) {
        std::optional<Value> const found = value_at_path(c.path, c.root);
        // Stops the test at a mismatch, since the comparison below dereferences both optionals.
        ASSERT_EQ(found.has_value(), c.found.has_value()) << c.path;
        if (found) {
            EXPECT_EQ(text_or_unbound(*found), *c.found) << c.path;
        }
    }
}

}  // namespace
}  // namespace OrvixSrv
