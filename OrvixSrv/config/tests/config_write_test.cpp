// The schema-guided write: path resolution with creation, the merge options Add, Replace and Delete on
// vectors, maps and structs, the delete callback's say, the key check of map members in every domain, and
// composed schemas deciding how a value of another shape is taken.

#include "config_write.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/config_change_walk.h"
#include "json_values.h"
#include "walk_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// Runs write_config_value on an in-memory root and compares the JSON text of the root, or of the
// member written, with the expected one. configuration() turns a JSON text into a root in the
// schema's types, write() performs one write on it, and the callback from deletions() passes
// deletion questions to host_, which records them and can answer with a failure. Schema store,
// host and last insert position are shared through the fixture, so tests that loop over cases
// build a fresh root per case. Tests that need another schema compile it into the same store and
// call write_config_value directly.
constexpr std::string_view kWriteSchema = R"({
    "type": "object",
    "properties": {
        "list": {"type": "array", "items": {"type": "integer"}},
        "map": {"type": "object", "additionalProperties": {"type": "integer"}},
        "hosts": {"type": "object", "additionalProperties": {
            "type": "object", "properties": {"port": {"type": "integer", "default": 80}}, "default": {"port": 80}}},
        "s": {"type": "object", "properties": {"x": {"type": "integer"}, "y": {"type": "string"}}},
        "n": {"type": "integer"}
    }
})";

// The expected texts put n before s although this text has s first, so key order here does not
// carry over into the comparison. The member hosts is left out on purpose of the creation test: a
// path below it has to create the map first.
constexpr char kWriteStart[] = R"({"list": [1, 2, 3], "map": {"a": 1, "b": 2}, "s": {"x": 1, "y": "t"}, "n": 5})";

class ConfigWrite : public ::testing::Test {
protected:
    void SetUp() override {
        schema_ = compile_schema(store_, kWriteSchema);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // null schema_.
        ASSERT_TRUE(schema_);
    }

    // The start value in the schema's types, as a committed configuration holds it.
    Value configuration(std::string_view text = kWriteStart) {
        Value value = json_value(text);
        ChangeSet ignored;
        // The walk gets a reference to value itself, so what it converts to the schema's types is
        // in the value returned; the changes it collects are dropped. EXPECT is used because the
        // fatal ASSERT macros only compile in functions that return void.
        EXPECT_EQ(ConfigChangeWalker::run(nullptr, store_, Context("OrvixSrv"), ValueRef(value), nullptr,
                                          ConstValueRef(), "", schema_, 0, ignored, true),
                  ErrorValue::SUCCESS);
        return value;
    }

    // The lambda captures this, so the callback must not outlive the fixture. It hands on what
    // before_delete returns, and a failure there stops the deletion.
    ConfigDeleteCallback deletions() {
        return [this](Context const& context, std::string const& path, ConstValueRef target, std::string const& ref) {
            return host_.before_delete(context, path, target, ref);
        };
    }

    ConfigWriteResult write(Value& root, std::string const& path, char const* value_json, uint32_t options,
                            char const* domain = "OrvixSrv") {
        // A null value_json gives a default-constructed Value, which is what the Delete cases
        // pass, since a deletion has no value to write.
        Value const source = value_json != nullptr ? json_value(value_json) : Value();
        // Reset before the write, so a test that writes twice reads only the position of its
        // latest write.
        position_ = ConfigInsertPosition{};
        return write_config_value(Context(domain), path, &root, schema_, position_, source, options, deletions());
    }

    JsonSchemaStorage store_;
    JsonSchemaPtr schema_;
    RecordingStorageHost host_;
    ConfigInsertPosition position_;
};

using Option = uint32_t;
constexpr Option kAdd = ConfigWriteOption::kAdd;
constexpr Option kReplace = ConfigWriteOption::kReplace;
constexpr Option kDelete = ConfigWriteOption::kDelete;

// With options 0 a write merges: [9] over [1,2,3] changes only the first element and gives
// [9,2,3], and {"x": 7.0} leaves y in s. kAdd appends to a vector, so [9, 8] gives [1,2,3,9,8].
// kReplace drops what the new value does not name, so s loses y. Deleting list[1] closes the gap
// and gives [1,3]. The values 3.0, 7.0 and 12.0 are stored as integers because the schema says so.
TEST_F(ConfigWrite, add_replace_and_delete_on_vectors_maps_and_structs) {
    struct Case {
        char const* path;
        char const* value;
        Option options;
        ErrorValue result;
        // Null where the write is refused. The loop then expects an unchanged root for
        // ENTRY_NOT_FOUND and INVALID_SUBSYMBOL and asserts nothing about the root for
        // TYPE_MISMATCH.
        char const* after;  // the whole configuration afterwards
        // Questions the delete callback must have been asked, with path and current value of the
        // target. It is empty for a Delete whose target does not exist, as with map::zz, and also
        // for kReplace: the elements 1, 2 and 3 that [9] pushes out of the list raise no question.
        std::vector<std::string> questions;
    } const cases[] = {
        // Vectors: overwrite the leading elements, append, replace whole, delete.
        {"list",
         "[9]",
         0,
         ErrorValue::SUCCESS,
         R"({"list":[9,2,3],"map":{"a":1,"b":2},"n":5,"s":{"x":1,"y":"t"}})",
         {}},
        {"list",
         "[9, 8]",
         kAdd,
         ErrorValue::SUCCESS,
         R"({"list":[1,2,3,9,8],"map":{"a":1,"b":2},"n":5,"s":{"x":1,"y":"t"}})",
         {}},
        {"list",
         "[9]",
         kReplace,
         ErrorValue::SUCCESS,
         R"({"list":[9],"map":{"a":1,"b":2},"n":5,"s":{"x":1,"y":"t"}})",
         {}},
        {"list",
         nullptr,
         kDelete,
         ErrorValue::SUCCESS,
         R"({"map":{"a":1,"b":2},"n":5,"s":{"x":1,"y":"t"}})",
         {"delete list [1,2,3]"}},
        {"list[1]",
         nullptr,
         kDelete,
         ErrorValue::SUCCESS,
         R"({"list":[1,3],"map":{"a":1,"b":2},"n":5,"s":{"x":1,"y":"t"}})",
         {"delete list[1] 2"}},
        // Maps: add members, replace whole, delete a member.
        {"map",
         R"({"c": 3.0})",
         0,
         ErrorValue::SUCCESS,
         R"({"list":[1,2,3],"map":{"a":1,"b":2,"c":3},"n":5,"s":{"x":1,"y":"t"}})",
         {}},
        {"map",
         R"({"c": 3})",
         kReplace,
         ErrorValue::SUCCESS,
         R"({"list":[1,2,3],"map":{"c":3},"n":5,"s":{"x":1,"y":"t"}})",
         {}},
        {"map::a",
         nullptr,
         kDelete,
         ErrorValue::SUCCESS,
         R"({"list":[1,2,3],"map":{"b":2},"n":5,"s":{"x":1,"y":"t"}})",
         {"delete map::a 1"}},
        {"map::zz", nullptr, kDelete, ErrorValue::ENTRY_NOT_FOUND, nullptr, {}},
        {"map::zz::deeper", nullptr, kDelete, ErrorValue::ENTRY_NOT_FOUND, nullptr, {}},
        // Structs: members merged one by one; Delete of a struct is refused.
        {"s",
         R"({"x": 7.0})",
         0,
         ErrorValue::SUCCESS,
         R"({"list":[1,2,3],"map":{"a":1,"b":2},"n":5,"s":{"x":7,"y":"t"}})",
         {}},
        {"s",
         R"({"x": 7})",
         kReplace,
         ErrorValue::SUCCESS,
         R"({"list":[1,2,3],"map":{"a":1,"b":2},"n":5,"s":{"x":7}})",
         {}},
        // Scalars: converted to the schema's type, or refused.
        {"n", "12.0", 0, ErrorValue::SUCCESS, R"({"list":[1,2,3],"map":{"a":1,"b":2},"n":12,"s":{"x":1,"y":"t"}})", {}},
        {"n", "1.5", 0, ErrorValue::TYPE_MISMATCH, nullptr, {}},
        {"list", R"({"a": 1})", 0, ErrorValue::TYPE_MISMATCH, nullptr, {}},
        {"nope::x", "1", 0, ErrorValue::INVALID_SUBSYMBOL, nullptr, {}},
    };
    for (Case const& c : cases) {
        // host_ lives for the whole test, so questions from the case before would otherwise be
        // counted for this one.
        host_.questions.clear();
        Value root = configuration();
        std::string const before = json_text(root);
        ConfigWriteResult const written = write(root, c.path, c.value, c.options);
        // Only the code is compared here; the text is printed to explain a mismatch.
        EXPECT_EQ(written.result.result(), c.result) << c.path << ": " << written.result.text();
        if (c.after != nullptr) {
            EXPECT_EQ(json_text(root), c.after) << c.path;
        } else if (c.result == ErrorValue::ENTRY_NOT_FOUND || c.result == ErrorValue::INVALID_SUBSYMBOL) {
            // A path that fails to resolve must not leave half-created nodes behind:
            // map::zz::deeper may not add zz before it fails.
            EXPECT_EQ(json_text(root), before) << c.path;
        }
        EXPECT_EQ(host_.questions, c.questions) << c.path;
    }
}

// What a client sends is converted to the member's type where the value conversions allow it; anything else
// is refused with a reason that names the member and both types, as the schema's own type errors do.
TEST_F(ConfigWrite, scalars_take_the_schema_type_or_are_refused_naming_both_types) {
    // The fixture's schema has no boolean or timespan member, so this test brings its own. The
    // conversions are not symmetric: the string "yes" becomes false while the integer 1 is refused
    // for a boolean, and the number 1500 becomes PT1.5S, so a bare number counts as milliseconds.
    JsonSchemaPtr const schema = compile_schema(store_, R"({"type": "object", "properties": {
        "text": {"type": "string"}, "count": {"type": "integer"}, "flag": {"type": "boolean"},
        "span": {"type": "string", "format": "timespan"}, "list": {"type": "array", "items": {"type": "integer"}},
        "s": {"type": "object", "properties": {"x": {"type": "integer"}}}}})");
    ASSERT_TRUE(schema);
    struct Case {
        char const* path;
        char const* value;
        // Given as printed JSON, so a stored string keeps its quotes: the number 42 written to
        // text must come back as "42" in quotes, not as 42.
        char const* stored;  // the member afterwards; null: refused with `reason`
        // The path in the text is where the conversion failed, which can lie below the path
        // written: [1, "x"] written to list is reported at list[1], and {"x": false} written to s
        // at s::x.
        char const* reason;
    } const cases[] = {
        {"text", "42", R"("42")", nullptr},
        {"text", "1.5", R"("1.50")", nullptr},
        {"text", "true", R"("true")", nullptr},
        {"count", R"("12")", "12", nullptr},
        {"flag", R"("TRUE")", "true", nullptr},
        {"flag", R"("yes")", "false", nullptr},
        {"span", "1500", R"("PT1.5S")", nullptr},
        {"span", R"("PT30S")", R"("PT30S")", nullptr},
        {"count", "1.5", nullptr, "Schema error at 'count': TYPE_MISMATCH (Expected int, got double)"},
        {"count", R"("many")", nullptr, "Schema error at 'count': TYPE_MISMATCH (Expected int, got string)"},
        {"flag", "1", nullptr, "Schema error at 'flag': TYPE_MISMATCH (Expected bool, got int)"},
        {"span", "true", nullptr, "Schema error at 'span': TYPE_MISMATCH (Expected timespan, got bool)"},
        {"span", R"("30 s")", nullptr, "Schema error at 'span': TYPE_MISMATCH (Expected timespan, got string)"},
        {"text", R"({"a": 1})", nullptr, "Schema error at 'text': TYPE_MISMATCH (Expected string, got struct)"},
        {"list", R"([1, "x"])", nullptr, "Schema error at 'list[1]': TYPE_MISMATCH (Expected int, got string)"},
        {"s", R"({"x": false})", nullptr, "Schema error at 's::x': TYPE_MISMATCH (Expected int, got bool)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " = " + c.value);
        // The root starts empty, so the write has to create the member and no older value can pass
        // for the stored one.
        Value root = json_value("{}");
        ConfigInsertPosition position;
        // Called directly because write() is tied to the fixture's schema_.
        ConfigWriteResult const written = write_config_value(Context("OrvixSrv"), c.path, &root, schema, position,
                                                             json_value(c.value), 0, deletions());
        if (c.stored != nullptr) {
            ASSERT_EQ(written.result, ErrorValue::SUCCESS) << written.result.text();
            EXPECT_EQ(json_text(ConstValueRef(root)[c.path]), c.stored);
        } else {
            EXPECT_EQ(written.result, ResultPair(ErrorValue::TYPE_MISMATCH, c.reason));
        }
    }
}

TEST_F(ConfigWrite, a_refused_deletion_leaves_the_value_and_fails_with_the_listener_result) {
    // Answers are looked up by the path of the target. The write has to hand this pair back as its
    // own result, code and text, rather than turn it into a code of its own.
    host_.answers["map::a"] = ResultPair(ErrorValue::INSUFFICIENT_ACCESS, "kept");
    Value root = configuration();
    std::string const before = json_text(root);
    ConfigWriteResult const written = write(root, "map::a", nullptr, kDelete);
    EXPECT_EQ(written.result, ResultPair(ErrorValue::INSUFFICIENT_ACCESS, "kept"));
    EXPECT_EQ(json_text(root), before);
}

// The start value has no hosts, so three levels are resolved: hosts is created, web is added to it
// from the schema's default {"port": 80}, and then port is overwritten with 8080.
TEST_F(ConfigWrite, writing_below_a_missing_map_entry_creates_it_with_the_schema_default) {
    Value root = configuration();
    ConfigWriteResult const written = write(root, "hosts::web::port", "8080", 0);
    ASSERT_EQ(written.result, ErrorValue::SUCCESS) << written.result.text();
    EXPECT_EQ(json_text(ConstValueRef(root)["hosts"]), R"({"web":{"port":8080}})");
    EXPECT_EQ(written.path, "hosts::web::port");
    // The insert position describes the topmost node that had to be created, not the one finally
    // written. Here that is hosts, directly below the root, hence the empty parent path.
    EXPECT_EQ(position_.parent_path, "");
    EXPECT_EQ(position_.element, "hosts");
    EXPECT_EQ(position_.root, &root);
    ASSERT_TRUE(position_.schema);
    // The schema in the position belongs to the created node. hosts declares only
    // additionalProperties, which makes it a map and not a struct.
    EXPECT_EQ(position_.schema->type(), ValueType::Map);

    // With an empty hosts already present, web is the first missing node, so the position moves
    // one level down: parent hosts, element web, key path hosts::web.
    Value again = configuration(R"({"hosts": {}})");
    ASSERT_EQ(write(again, "hosts::web::port", "81", 0).result, ErrorValue::SUCCESS);
    EXPECT_EQ(position_.parent_path, "hosts");
    EXPECT_EQ(position_.element, "web");
    EXPECT_EQ(position_.key_path, "hosts::web");
}

// A key with path syntax would name another node once it is joined into a path (a storage key among them),
// so it is refused whichever domain writes and however the map is written.
TEST_F(ConfigWrite, map_keys_with_path_syntax_are_refused_in_every_domain) {
    // One character of path syntax is enough: a lone closing bracket as in "x]" is refused just
    // like "x::y". The Replace case shows that a valid key beside the bad one does not let the
    // write through, and the hosts case that maps with struct members are checked too.
    struct Case {
        char const* path;
        char const* value;
        Option options;
    } const cases[] = {
        {"map", R"({"x::y": 1})", 0},
        {"map", R"({"x[0]": 1})", 0},
        {"map", R"({"x]": 1})", 0},
        {"map", R"({"x|y": 1})", 0},
        {"map", R"({"ok": 1, "x::y": 1})", kReplace},
        {"hosts", R"({"a::b": {"port": 1}})", 0},
    };
    // The domain goes only into the Context; schema, start value and cases stay the same, so a
    // difference in the result could come only from the domain.
    for (char const* domain : {"OrvixSrv", "OrvixRecipeManagement", "AnyExtension"}) {
        for (Case const& c : cases) {
            Value root = configuration();
            ConfigWriteResult const written = write(root, c.path, c.value, c.options, domain);
            EXPECT_EQ(written.result.result(), ErrorValue::SYNTAX) << domain << " " << c.value;
            // The code alone could come from another syntax error, so the text has to show that a
            // key was the reason.
            EXPECT_NE(std::string(written.result.text()).find("Invalid key '"), std::string::npos) << c.value;
            EXPECT_FALSE(ConstValueRef(root)["map"].contains("x::y")) << domain << " " << c.value;
        }
    }
    // Braces are not path syntax, so a key such as {key} is taken as it stands.
    Value root = configuration();
    EXPECT_EQ(write(root, "map", R"({"{key}": 1})", 0).result, ErrorValue::SUCCESS) << "placeholders are keys";
}

TEST_F(ConfigWrite, composed_schemas_decide_how_another_shape_is_taken) {
    // For either, the first branch is a struct closed by additionalProperties false and the second
    // a map of integers, so the shape written selects the branch. For both, the two branches are
    // structs, and only the second declares b.
    JsonSchemaPtr const schema = compile_schema(store_, R"({
        "type": "object",
        "properties": {
            "either": {"anyOf": [
                {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
                 "additionalProperties": false},
                {"type": "object", "additionalProperties": {"type": "integer"}}
            ]},
            "both": {"allOf": [
                {"type": "object", "properties": {"a": {"type": "integer"}}},
                {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}}}
            ]}
        }
    })");
    ASSERT_TRUE(schema);
    // The three blocks below share this root and run in order; the first one changes either, the
    // other two write to both.
    Value root = json_value(R"({"either": {"a": 1, "b": 2}, "both": {"a": 1}})");
    {
        // A map into a struct of an anyOf schema replaces the struct with the map's content.
        Value map;
        // A parsed JSON object arrives as a struct, as the "got struct" text in the test above
        // shows, so a map has to be built by hand: the type is set first, then the members go in
        // through the object view.
        ObjectView const members = ValueRef(map).set_type(ValueType::Map).get_object();
        members.insert("z", Value(5));
        ConfigInsertPosition position;
        ConfigWriteResult const written =
            write_config_value(Context("OrvixSrv"), "either", &root, schema, position, map, 0, deletions());
        ASSERT_EQ(written.result, ErrorValue::SUCCESS) << written.result.text();
        // The options are 0, yet a and b are gone: the value there was a struct and the new one is
        // a map, so there is no merge between the two shapes.
        EXPECT_EQ(json_text(ConstValueRef(root)["either"]), R"({"z":5})");
    }
    {
        // allOf: each branch merges into a fresh copy; the last branch's copy is taken.
        ConfigInsertPosition position;
        ConfigWriteResult const written = write_config_value(Context("OrvixSrv"), "both", &root, schema, position,
                                                             json_value(R"({"b": "x"})"), 0, deletions());
        EXPECT_EQ(written.result.result(), ErrorValue::SUCCESS) << written.result.text();
        // The written value names only b. The 1 in a comes from the value already there, which
        // each branch's copy starts from.
        EXPECT_EQ(json_text(ConstValueRef(root)["both"]), R"({"a":1,"b":"x"})");
    }
    {
        // A branch that cannot take the value fails the write.
        ConfigInsertPosition position;
        // Both branches declare a as an integer and 1.5 has no integer form, so no branch can take
        // the value.
        ConfigWriteResult const written = write_config_value(Context("OrvixSrv"), "both", &root, schema, position,
                                                             json_value(R"({"a": 1.5})"), 0, deletions());
        EXPECT_EQ(written.result.result(), ErrorValue::TYPE_MISMATCH);
    }
}

TEST_F(ConfigWrite, unreadable_paths_never_fall_back_to_the_whole_configuration) {
    // The three paths have an empty segment in the middle, at the start and at the end. Value and
    // options are chosen to make a fallback visible: replacing the root with {} would empty the
    // whole configuration, and the comparison with the text before would fail.
    for (char const* path : {"a::::b", "::a", "map::"}) {
        Value root = configuration();
        std::string const before = json_text(root);
        EXPECT_EQ(write(root, path, "{}", kReplace).result.result(), ErrorValue::INVALID_SUBSYMBOL) << path;
        EXPECT_EQ(json_text(root), before) << path;
    }
}

}  // namespace
}  // namespace OrvixSrv
