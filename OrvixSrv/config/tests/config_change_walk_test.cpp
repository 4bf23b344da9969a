// The change walk: conversion of new values to the schema's types, the change set it records, the listener
// questions it asks before changes and removals (and what a refusal or an IGNORE does), and completion with
// the schema's defaults.

#include "config/config_change_walk.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json_values.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"
#include "walk_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// Each test gets its own store, host and change set. Within one test they are shared by all walks,
// so a loop over cases has to clear the host's questions and answers itself; walk() clears just
// the change set.
class ConfigChangeWalk : public ::testing::Test {
protected:
    // Compiles into the same store that the walks are given.
    JsonSchemaPtr compile(std::string_view text) { return compile_schema(store_, text); }

    // Walks `next` against `committed` from the root with the host fake.
    ResultPair walk(JsonSchemaPtr const& schema, Value& next, Value const* committed, uint32_t flags,
                    SymbolPath* filter = nullptr, std::string const& start_path = {}) {
        changes_.clear();
        // A null `committed` becomes an empty reference, meaning there is no committed value at
        // all; that differs from a reference to a Null value. The last argument, false, leaves the
        // listener questions switched on.
        return ConfigChangeWalker::run(&host_, store_, context_, ValueRef(next), filter,
                                       committed != nullptr ? ConstValueRef(*committed) : ConstValueRef(), start_path,
                                       schema, flags, changes_, false);
    }

    // The value as a committed configuration holds it: already in the schema's types.
    Value committed_value(JsonSchemaPtr const& schema, std::string_view text) {
        // The value is walked with no host, no committed side and notifications suppressed, so it
        // is converted in place without a question. The changes recorded on the way are thrown
        // away, and a failed conversion fails the calling test.
        Value value = json_value(text);
        ChangeSet ignored;
        EXPECT_EQ(ConfigChangeWalker::run(nullptr, store_, context_, ValueRef(value), nullptr, ConstValueRef(), "",
                                          schema, 0, ignored, true),
                  ErrorValue::SUCCESS);
        return value;
    }

    JsonSchemaStorage store_;
    Context context_{"OrvixSrv"};
    RecordingStorageHost host_;
    ChangeSet changes_;
};

// Integers, a map of integers, a nested struct and a list of integers.
constexpr std::string_view kConfigSchema = R"({
    "type": "object",
    "properties": {
        "a": {"type": "integer"},
        "m": {"type": "object", "additionalProperties": {"type": "integer"}},
        "s": {"type": "object", "properties": {"x": {"type": "integer"}, "y": {"type": "string"}}},
        "l": {"type": "array", "items": {"type": "integer"}}
    }
})";

// The cases sit at the edges of the types. 3000000000 is above the Int maximum of 2147483647 but
// fits UInt32; 4294967296 is one more than UInt32 holds and becomes Int64; 1e19 is beyond Int64
// but below the UInt64 maximum of about 1.8e19. A number with a fraction is refused and left as it
// was, and a string holding digits is converted.
TEST(IntegerConversion, each_number_takes_the_smallest_integer_type_that_holds_it) {
    struct Case {
        char const* json;
        bool converted;
        ValueType type;
        char const* after;
    } const cases[] = {
        {"3.0", true, ValueType::Int, "3"},
        {"-2147483648.0", true, ValueType::Int, "-2147483648"},
        {"3000000000.0", true, ValueType::UInt32, "3000000000"},
        {"4294967296.0", true, ValueType::Int64, "4294967296"},
        {"1e15", true, ValueType::Int64, "1000000000000000"},
        {"-1e15", true, ValueType::Int64, "-1000000000000000"},
        {"1e19", true, ValueType::UInt64, "10000000000000000000"},
        // Beyond every integer type an integral number stays a Double and still counts as an integer.
        {"1e300", true, ValueType::Double, "1e+300"},
        {"1.5", false, ValueType::Double, "1.5"},
        {"-0.25", false, ValueType::Double, "-0.25"},
        {"\"12\"", true, ValueType::Int, "12"},
    };
    for (Case const& c : cases) {
        Value node = json_value(c.json);
        // The requested type is Int in every case; which integer type the node ends up with
        // depends on its value.
        EXPECT_EQ(convert_to_schema_type(ValueRef(node), ValueType::Int), c.converted) << c.json;
        EXPECT_EQ(node.type(), c.type) << c.json;
        // The text is compared except for a Double that counts as converted, which here is 1e300;
        // its result and type are checked above. A refused 1.5 is compared, to show that the
        // failed conversion did not alter it.
        if (c.type != ValueType::Double || !c.converted) {
            EXPECT_EQ(json_text(node), c.after) << c.json;
        }
    }
}

// A node whose value needs a wider type gets that one candidate. -3000000000 is below the Int
// minimum, so Int64 remains; 3000000000 held as UInt64 still fits UInt32 and is narrowed to it;
// 5000000000 does not fit and stays UInt64. An Int64 holding 5, a Double and a string get the
// general list.
TEST(IntegerConversion, candidates_follow_the_node_type_and_range) {
    Value big_uint32;
    // The values are set through typed arguments because the node's own type is under test here,
    // and JSON text would leave that type to the parser.
    ValueRef(big_uint32).set(3000000000u);
    Value small_int64;
    ValueRef(small_int64).set(static_cast<long long>(5));
    Value big_int64;
    ValueRef(big_int64).set(static_cast<long long>(-3000000000LL));
    Value mid_uint64;
    ValueRef(mid_uint64).set(static_cast<unsigned long long>(3000000000ULL));
    Value big_uint64;
    ValueRef(big_uint64).set(static_cast<unsigned long long>(5000000000ULL));
    // The vectors are compared element by element, so the order of the candidates is part of what
    // is checked. UInt32 is not in this general list.
    std::vector<ValueType> const any = {ValueType::Int, ValueType::Double, ValueType::Int64, ValueType::UInt64};
    ASSERT_EQ(big_uint32.type(), ValueType::UInt32);
    EXPECT_EQ(integer_type_candidates(big_uint32), std::vector<ValueType>{ValueType::UInt32});
    EXPECT_EQ(integer_type_candidates(big_int64), std::vector<ValueType>{ValueType::Int64});
    EXPECT_EQ(integer_type_candidates(small_int64), any);
    EXPECT_EQ(integer_type_candidates(mid_uint64), std::vector<ValueType>{ValueType::UInt32});
    EXPECT_EQ(integer_type_candidates(big_uint64), std::vector<ValueType>{ValueType::UInt64});
    EXPECT_EQ(integer_type_candidates(json_value("1.5")), any);
    EXPECT_EQ(integer_type_candidates(json_value("\"x\"")), any);
}

// An empty reference stands for a missing value: two missing values are equal, and a missing one
// differs from a present one whichever side it is on. The number 1 and the string "1" differ
// because their types do.
TEST(ValueDiffers, only_scalars_and_records_compare_their_values) {
    Value const one = json_value("1");
    Value const two = json_value("2");
    Value const text = json_value("\"1\"");
    Value const list = json_value("[1]");
    Value const other_list = json_value("[2]");
    Value const null;
    EXPECT_FALSE(value_differs(ConstValueRef(), ConstValueRef()));
    EXPECT_TRUE(value_differs(one, ConstValueRef()));
    EXPECT_TRUE(value_differs(ConstValueRef(), one));
    EXPECT_TRUE(value_differs(one, two));
    EXPECT_FALSE(value_differs(one, json_value("1")));
    EXPECT_TRUE(value_differs(one, text));
    // Containers leave the decision to their children.
    EXPECT_FALSE(value_differs(list, other_list));
    // Two Null values that are both present count as equal, just like two missing ones.
    EXPECT_FALSE(value_differs(null, null));
}

// The error text names the full path: members are joined with "::" and elements take an index in
// brackets, as in 's::x' and 'l[1]'. The type column looks at the top-level member, so a refused
// 1.5 is still a Double, and a struct, map or list keeps its container type when something inside
// it fails.
TEST_F(ConfigChangeWalk, new_values_take_the_schema_type_or_the_walk_fails_naming_path_and_both_types) {
    JsonSchemaPtr const schema = compile(kConfigSchema);
    struct Case {
        char const* next;
        ErrorValue result;
        char const* text;
        char const* member;
        ValueType type;
    } const cases[] = {
        {R"({"a": 3.0})", ErrorValue::SUCCESS, "", "a", ValueType::Int},
        {R"({"a": 3000000000.0})", ErrorValue::SUCCESS, "", "a", ValueType::UInt32},
        {R"({"a": 1e15})", ErrorValue::SUCCESS, "", "a", ValueType::Int64},
        {R"({"a": 1.5})", ErrorValue::TYPE_MISMATCH, "Schema error at 'a': TYPE_MISMATCH (Expected int, got double)",
         "a", ValueType::Double},
        {R"({"s": {"x": 2.5}})", ErrorValue::TYPE_MISMATCH,
         "Schema error at 's::x': TYPE_MISMATCH (Expected int, got double)", "s", ValueType::Struct},
        {R"({"m": {"k": 2.5}})", ErrorValue::TYPE_MISMATCH,
         "Schema error at 'm::k': TYPE_MISMATCH (Expected int, got double)", "m", ValueType::Map},
        {R"({"l": [1, 2.5]})", ErrorValue::TYPE_MISMATCH,
         "Schema error at 'l[1]': TYPE_MISMATCH (Expected int, got double)", "l", ValueType::Vector},
        {R"({"l": [1.0, 2.0]})", ErrorValue::SUCCESS, "", "l", ValueType::Vector},
    };
    for (Case const& c : cases) {
        Value next = json_value(c.next);
        // The committed object is empty, so every member of `next` counts as new and has to be
        // converted.
        Value const committed = json_value("{}");
        ResultPair const result = walk(schema, next, &committed, 0);
        EXPECT_EQ(result.result(), c.result) << c.next;
        EXPECT_STREQ(result.text(), c.text) << c.next;
        EXPECT_EQ(ConstValueRef(next)[c.member].type(), c.type) << c.next;
    }
    // The table sees just the type of the list itself. This walk looks at an element, 2.0, which
    // must have become an Int, and does so without any committed value.
    Value next = json_value(R"({"l": [1.0, 2.0]})");
    ASSERT_EQ(walk(schema, next, nullptr, 0), ErrorValue::SUCCESS);
    EXPECT_EQ(ConstValueRef(next)["l"][1].type(), ValueType::Int);
}

TEST_F(ConfigChangeWalk, change_set_of_changed_added_and_removed_members) {
    JsonSchemaPtr const schema = compile(kConfigSchema);
    constexpr char kCommitted[] = R"({"a": 1, "m": {"k": 1, "r": 2}, "s": {"x": 1, "y": "t"}, "l": [1, 2, 3]})";
    // In the Null element case [null, 2] meets the committed [1, 2, 3]. Elements are compared at
    // their original index, so the 2 at index 1 matches and is not recorded; l[0] goes because it
    // is Null and l[2] because the new list is shorter. Only afterwards does the list close up to
    // [2], which is what the question about l shows.
    struct Case {
        char const* name;
        char const* next;
        uint32_t flags;
        std::vector<std::string> changes;    // "path=type"
        std::vector<std::string> questions;  // what the host was asked, in order
        char const* after;                   // the new value after the walk
    } const cases[] = {
        {"identical values change nothing", kCommitted, 0, {}, {}, kCommitted},
        {"a top-level member is recorded at its own path, and the root with it",
         R"({"a": 2, "m": {"k": 1, "r": 2}, "s": {"x": 1, "y": "t"}, "l": [1, 2, 3]})",
         0,
         {"=1", "a=1"},
         {"change a 2", "change  {\"a\":2,\"l\":[1,2,3],\"m\":{\"k\":1,\"r\":2},\"s\":{\"x\":1,\"y\":\"t\"}}"},
         nullptr},
        {"a nested struct member is folded into its struct",
         R"({"a": 1, "m": {"k": 1, "r": 2}, "s": {"x": 5, "y": "t"}, "l": [1, 2, 3]})",
         0,
         {"=1", "s=1"},
         {"change s::x 5", "change s {\"x\":5,\"y\":\"t\"}",
          "change  {\"a\":1,\"l\":[1,2,3],\"m\":{\"k\":1,\"r\":2},\"s\":{\"x\":5,\"y\":\"t\"}}"},
         nullptr},
        {"a map member added, one changed, one removed by leaving it out",
         R"({"a": 1, "m": {"k": 7, "n": 3}, "s": {"x": 1, "y": "t"}, "l": [1, 2, 3]})",
         0,
         {"=1", "m=1", "m::k=1", "m::n=1", "m::r=0"},
         {"change m::k 7", "change m::n 3", "change m {\"k\":7,\"n\":3}", "delete m::r 2",
          "change  {\"a\":1,\"l\":[1,2,3],\"m\":{\"k\":7,\"n\":3},\"s\":{\"x\":1,\"y\":\"t\"}}"},
         nullptr},
        {"a map member set to Null is removed from the new value; the listener sees the old member",
         R"({"a": 1, "m": {"k": 1, "r": null}, "s": {"x": 1, "y": "t"}, "l": [1, 2, 3]})",
         0,
         {"=1", "m=1", "m::r=0"},
         {"change m {\"k\":1}", "delete m::r 2",
          "change  {\"a\":1,\"l\":[1,2,3],\"m\":{\"k\":1},\"s\":{\"x\":1,\"y\":\"t\"}}"},
         R"({"a":1,"m":{"k":1},"s":{"x":1,"y":"t"},"l":[1,2,3]})"},
        {"a Null element leaves the vector without a question; a cut-off element is asked about",
         R"({"a": 1, "m": {"k": 1, "r": 2}, "s": {"x": 1, "y": "t"}, "l": [null, 2]})",
         0,
         {"=1", "l=1", "l[0]=0", "l[2]=0"},
         {"delete l[2] 3", "change l [2]",
          "change  {\"a\":1,\"l\":[2],\"m\":{\"k\":1,\"r\":2},\"s\":{\"x\":1,\"y\":\"t\"}}"},
         R"({"a":1,"m":{"k":1,"r":2},"s":{"x":1,"y":"t"},"l":[2]})"},
    };
    for (Case const& c : cases) {
        // The host records across walks, so the questions of the previous case would otherwise be
        // compared again.
        host_.questions.clear();
        Value next = json_value(c.next);
        Value const committed = committed_value(schema, kCommitted);
        ResultPair const result = walk(schema, next, &committed, c.flags);
        EXPECT_EQ(result.result(), ErrorValue::SUCCESS) << c.name << ": " << result.text();
        EXPECT_EQ(change_lines(changes_), c.changes) << c.name;
        EXPECT_EQ(host_.questions, c.questions) << c.name;
        // A null `after` means that the walk leaves the new value as it was given. Both sides go
        // through the same writer, so the spacing of the literals does not matter.
        EXPECT_EQ(json_text(next), json_text(json_value(c.after != nullptr ? c.after : c.next))) << c.name;
    }
}

// The records show how far each walk came. Refusing m::k leaves a and m::k but no m, because a map
// is recorded after its changed members. Refusing m::r comes later, so m, m::k and m::n are
// already there. The root is missing each time, since it comes last.
TEST_F(ConfigChangeWalk, a_refusing_listener_stops_the_walk_with_its_result) {
    JsonSchemaPtr const schema = compile(kConfigSchema);
    struct Case {
        char const* refused;
        ResultPair answer;
        ResultPair expected;
        std::vector<std::string> changes;
    } const cases[] = {
        // An empty reason becomes the path; the refused record stays in the change set.
        {"a", ResultPair(ErrorValue::INSUFFICIENT_ACCESS), ResultPair(ErrorValue::INSUFFICIENT_ACCESS, "a"), {"a=1"}},
        {"m::k",
         ResultPair(ErrorValue::INVALID_PARAMETER, "no"),
         ResultPair(ErrorValue::INVALID_PARAMETER, "no"),
         {"a=1", "m::k=1"}},
        {"m::r",
         ResultPair(ErrorValue::INVALID_PARAMETER),
         ResultPair(ErrorValue::INVALID_PARAMETER, "m::r"),
         {"a=1", "m=1", "m::k=1", "m::n=1", "m::r=0"}},
    };
    for (Case const& c : cases) {
        host_.questions.clear();
        // An answer left from an earlier case would stop the walk too early; the refusal of a, for
        // example, would keep m::k from being reached.
        host_.answers.clear();
        host_.answers[c.refused] = c.answer;
        Value next = json_value(R"({"a": 2, "m": {"k": 2, "n": 1}, "s": {"x": 2}})");
        Value committed_with_r = committed_value(schema, R"({"a": 1, "m": {"k": 1, "r": 4}, "s": {"x": 1}})");
        ResultPair const result = walk(schema, next, &committed_with_r, 0);
        EXPECT_EQ(result, c.expected) << c.refused << ": " << result.text();
        EXPECT_EQ(change_lines(changes_), c.changes) << c.refused;
        // back() on an empty vector is undefined, so the test has to stop here if nothing was
        // asked.
        ASSERT_FALSE(host_.questions.empty());
        EXPECT_NE(host_.questions.back().find(c.refused), std::string::npos) << "nobody is asked after the refusal";
        // s follows m in the walk, so its name must not turn up in the last question. A question
        // about the root would be caught as well, because its text contains the member s.
        EXPECT_EQ(host_.questions.back().find("s"), std::string::npos) << c.refused;
    }
}

// Replacing {"k": 1, "r": 2} by an empty map loses both members. The map is asked about first,
// then k, then r, and each refusal cuts this sequence off at its own question. With no refusal the
// root follows as the fourth question.
TEST_F(ConfigChangeWalk, a_map_is_asked_about_as_a_whole_before_the_members_it_loses) {
    JsonSchemaPtr const schema = compile(kConfigSchema);
    Value const committed = committed_value(schema, R"({"a": 1, "m": {"k": 1, "r": 2}})");
    struct Case {
        char const* refused;
        ErrorValue code;
        std::vector<std::string> questions;
    } const cases[] = {
        // The map's own refusal decides: none of its members is asked whether it may go.
        {"m", ErrorValue::SYMBOL_SCHEMA_MISSING, {"change m {}"}},
        {"m::k", ErrorValue::INVALID_PATH, {"change m {}", "delete m::k 1"}},
        {"m::r", ErrorValue::INVALID_PATH, {"change m {}", "delete m::k 1", "delete m::r 2"}},
        {"", ErrorValue::SUCCESS, {"change m {}", "delete m::k 1", "delete m::r 2", "change  {\"a\":1,\"m\":{}}"}},
    };
    for (Case const& c : cases) {
        host_.questions.clear();
        host_.answers.clear();
        // The empty string means that nobody refuses in this case. It is also the root's path, so
        // the check keeps it from being entered as an answer for the root.
        if (*c.refused != '\0') host_.answers[c.refused] = ResultPair(c.code);
        Value next = json_value(R"({"a": 1, "m": {}})");
        EXPECT_EQ(walk(schema, next, &committed, ConfigWalkFlag::kReplace).result(), c.code) << c.refused;
        EXPECT_EQ(host_.questions, c.questions) << c.refused;
    }
}

// Unlike a refusal, IGNORE lets the walk go on and succeed. The new 2 for a is put back to the
// committed 1, while m::n has nothing to go back to. Neither path may appear in the change set, or
// the apply would see a change that the value no longer holds.
TEST_F(ConfigChangeWalk, an_ignoring_listener_keeps_the_committed_value_and_records_nothing) {
    JsonSchemaPtr const schema = compile(kConfigSchema);
    host_.answers["a"] = ResultPair(ErrorValue::IGNORE);
    host_.answers["m::n"] = ResultPair(ErrorValue::IGNORE);
    Value const committed = committed_value(schema, R"({"a": 1, "m": {"k": 1}})");
    Value next = json_value(R"({"a": 2, "m": {"k": 1, "n": 5}})");
    ASSERT_EQ(walk(schema, next, &committed, 0), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(ConstValueRef(next)["a"]), "1");
    EXPECT_EQ(ConstValueRef(next)["m"]["n"].type(), ValueType::Null) << "no committed value: Null";
    EXPECT_EQ(changes_.count("a"), 0u);
    EXPECT_EQ(changes_.count("m::n"), 0u);
}

TEST_F(ConfigChangeWalk, suppressed_notifications_ask_nobody_but_record_everything) {
    JsonSchemaPtr const schema = compile(kConfigSchema);
    // This answer would refuse the change if the host were asked, so a question would show up as a
    // failed walk and not just in the list of questions.
    host_.answers["a"] = ResultPair(ErrorValue::INSUFFICIENT_ACCESS);
    Value next = json_value(R"({"a": 2})");
    Value const committed = json_value(R"({"a": 1})");
    // Called directly because walk() passes false for the last argument; true suppresses the
    // questions even though a host is given.
    ResultPair const result = ConfigChangeWalker::run(&host_, store_, context_, ValueRef(next), nullptr, committed, "",
                                                      schema, 0, changes_, true);
    EXPECT_EQ(result, ErrorValue::SUCCESS);
    EXPECT_TRUE(host_.questions.empty());
    EXPECT_EQ(change_lines(changes_), (std::vector<std::string>{"=1", "a=1"}));
}

// The filter leads to one element, yet the containers on the way to it, l and the root, are
// recorded too. The new 9 for a lies off the path and leaves no record.
TEST_F(ConfigChangeWalk, a_filter_walks_only_its_path) {
    JsonSchemaPtr const schema = compile(kConfigSchema);
    Value const committed = committed_value(schema, R"({"a": 1, "l": [1, 2], "m": {"k": 1}})");
    {
        Value next = json_value(R"({"a": 9, "l": [1, 5], "m": {"k": 1}})");
        SymbolPath filter("l[1]");
        ASSERT_EQ(walk(schema, next, &committed, 0, &filter), ErrorValue::SUCCESS);
        EXPECT_EQ(change_lines(changes_), (std::vector<std::string>{"=1", "l=1", "l[1]=1"})) << "a is not walked";
    }
    {
        Value next = json_value(R"({"a": 1, "l": [1, 2], "m": {"k": 1}})");
        // A step by name cannot enter a vector. The walk fails with the path of the vector, l, as
        // its text, although new and committed values are equal and there would be nothing to
        // record.
        SymbolPath filter("l::name");
        ResultPair const result = walk(schema, next, &committed, 0, &filter);
        EXPECT_EQ(result, ResultPair(ErrorValue::TYPE_MISMATCH, "l"));
    }
}

TEST_F(ConfigChangeWalk, a_step_without_schema_fails_with_its_path) {
    JsonSchemaPtr const schema = compile(R"({"type": "object", "properties": {"s": {"type": "object",
        "properties": {"x": {"type": "integer"}}, "additionalProperties": false}}})");
    Value next = json_value(R"({"s": {"x": 1}})");
    // The schema argument is null, so the walk fails at its very first step. The text is the start
    // path handed in, which shows that error paths begin there and not at an empty root.
    EXPECT_EQ(ConfigChangeWalker::run(&host_, store_, context_, ValueRef(next), nullptr, ConstValueRef(), "start",
                                      nullptr, 0, changes_, false),
              ResultPair(ErrorValue::SCHEMA, "start"));
}

TEST_F(ConfigChangeWalk, a_schema_stored_as_a_value_walks_on_a_store_without_a_schema_ref_definition) {
    // A configured symbol keeps its schema under SCHEMA, and a start loads it before any change ran: the store
    // holds the server's schema but no "schemaRef" definition yet.
    JsonSchemaResult const compiled = JsonSchema::from_file(store_, SchemaKey{"orvix:server", "OrvixSrv"},
                                                            ORVIX_SHIPPED_SERVER_SCHEMA, kSchemaCompileBuiltIn);
    ASSERT_TRUE(compiled.schema);
    char const* const stored = R"({"SYMBOLS": {"Login": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Login",
        "SCHEMA": {"function": true, "type": "object", "writeValue": {}}}}})";
    Value next = json_value(stored);
    // No committed value is given, so the whole symbol counts as new and its SCHEMA member is
    // walked as well. Comparing with an empty ResultPair asks for success without any text.
    EXPECT_EQ(walk(compiled.schema, next, nullptr, 0), ResultPair());
    // The stored schema must come out as it went in, including the empty writeValue object.
    EXPECT_EQ(json_text(next), json_text(json_value(stored)));
}

// A default is filled in just for a required member: optional has the default 5 but is not
// required, so it stays out, and an explicit Null for it is dropped. A Null name counts as missing
// and becomes "srv". A given value wins over the default, so 8080.0 stays 8080 and is converted to
// Int. The member junk is not in the schema and goes.
TEST_F(ConfigChangeWalk, completion_fills_required_members_with_defaults_and_drops_the_rest) {
    JsonSchemaPtr const schema = compile(R"({
        "type": "object",
        "required": ["port", "name", "list"],
        "properties": {
            "port": {"type": "integer", "default": 80},
            "name": {"type": "string", "default": "srv"},
            "list": {"type": "array", "items": {"type": "integer"}, "default": [1, 2]},
            "optional": {"type": "integer", "default": 5}
        }
    })");
    struct Case {
        char const* next;
        char const* after;
    } const cases[] = {
        {"{}", R"({"port":80,"name":"srv","list":[1,2]})"},
        {R"({"port": 8080.0})", R"({"port":8080,"name":"srv","list":[1,2]})"},
        {R"({"name": null, "optional": null, "junk": 1})", R"({"name":"srv","port":80,"list":[1,2]})"},
    };
    for (Case const& c : cases) {
        Value next = json_value(c.next);
        // The committed side is a Null value that is present, not an empty reference as with a
        // null pointer.
        Value const committed;
        ResultPair const result = walk(schema, next, &committed, ConfigWalkFlag::kComplete);
        EXPECT_EQ(result, ErrorValue::SUCCESS) << c.next << ": " << result.text();
        Value const expected = json_value(c.after);
        EXPECT_EQ(ConstValueRef(next)["port"], ConstValueRef(expected)["port"]) << c.next;
        EXPECT_EQ(ConstValueRef(next)["name"], ConstValueRef(expected)["name"]) << c.next;
        // None of the cases supplies a list, so each must end up with the default [1, 2].
        EXPECT_EQ(json_text(ConstValueRef(next)["list"]), "[1,2]") << c.next;
        EXPECT_FALSE(ConstValueRef(next).contains("optional")) << c.next;
        EXPECT_FALSE(ConstValueRef(next).contains("junk")) << c.next;
        EXPECT_EQ(ConstValueRef(next)["port"].type(), ValueType::Int) << c.next;
    }
}

TEST_F(ConfigChangeWalk, replace_and_delete_flags_record_removals) {
    // The schema allows Null for a, so the Null in `next` is a valid value and no type error gets
    // in the way of the removal.
    JsonSchemaPtr const schema = compile(R"({"type": "object", "properties": {
        "a": {"type": "null"}, "b": {"type": "integer"}}})");
    {
        // Replace: a member that is Null is removed instead of changed.
        Value next = json_value(R"({"a": null, "b": 1})");
        Value const committed = json_value(R"({"a": 3, "b": 1})");
        ResultPair const result = walk(schema, next, &committed, ConfigWalkFlag::kReplace);
        ASSERT_EQ(result, ErrorValue::SUCCESS) << result.text();
        // at() throws if the path has no record, so a missing record fails the test just as a
        // wrong type does.
        EXPECT_EQ(changes_.at("a").type, ConfigChangeType::Delete);
    }
    {
        // Delete: a differing leaf is recorded as removed.
        Value next = json_value(R"({"a": null, "b": 2})");
        Value const committed = json_value(R"({"a": null, "b": 1})");
        // With the delete flag b is recorded as a removal even though the new value holds a 2 in
        // place of the committed 1. The member a is Null on both sides, does not differ and gets
        // no record.
        ASSERT_EQ(walk(schema, next, &committed, ConfigWalkFlag::kDelete), ErrorValue::SUCCESS);
        EXPECT_EQ(changes_.at("b").type, ConfigChangeType::Delete);
        EXPECT_EQ(changes_.count("a"), 0u);
    }
}

// The property v has no type of its own, just two alternatives. The conversion of 1.0 and 4.0 to
// Int shows that the walk went down the matching alternative, because the integer type is stated
// nowhere else.
TEST_F(ConfigChangeWalk, composed_schemas_walk_the_branch_the_value_chooses) {
    JsonSchemaPtr const schema = compile(R"({"type": "object", "properties": {"v": {"anyOf": [
        {"type": "array", "items": {"type": "integer"}},
        {"type": "object", "properties": {"n": {"type": "integer"}, "t": {"type": "string"}}, "required": ["n"]}
    ]}}})");
    {
        // An array fits the first alternative, whose items schema then applies to each element.
        Value next = json_value(R"({"v": [1.0, 2.0]})");
        ResultPair const result = walk(schema, next, nullptr, 0);
        ASSERT_EQ(result, ErrorValue::SUCCESS) << result.text();
        EXPECT_EQ(ConstValueRef(next)["v"][0].type(), ValueType::Int);
    }
    {
        // An object with the required n fits the second alternative, whose properties then give n
        // its type.
        Value next = json_value(R"({"v": {"n": 4.0, "t": "x"}})");
        ResultPair const result = walk(schema, next, nullptr, 0);
        ASSERT_EQ(result, ErrorValue::SUCCESS) << result.text();
        EXPECT_EQ(ConstValueRef(next)["v"]["n"].type(), ValueType::Int);
    }
}

}  // namespace
}  // namespace OrvixSrv
