// The Value binding as scripts see it: child lookup, conversion into Lua values, writes, the keep-alive of
// handles, and handles whose node went away through another handle.

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <thread>

#include "lua_test_state.h"
#include "schema_types.h"

namespace OrvixSrv::Testing {
namespace {

// The view writes into list itself, so the items are in place when list is returned. Items go in
// as C++ ints, which the binding reads back as Lua integers, unlike numbers written by a script.
Value int_vector(std::initializer_list<int> items) {
    Value list;
    VectorView view = list.ensure_vector();
    for (int item : items) view << Value(item);
    return list;
}

// Nested calls build a tree from the inside out: each inner object or vector is a finished Value
// before the outer call inserts it under its key.
Value object_of(std::initializer_list<std::pair<char const*, Value>> members) {
    Value object;
    ObjectView view = object.ensure_object();
    for (auto const& [name, value] : members) view.insert(name, value);
    return object;
}

// The expectations of the tests below are tied to these members: three list items, a key holding a
// raw "&", an integer above the signed 64-bit range and a message. A change here has to be matched
// in their rows.
Value sample_tree() {
    // This local ends with the function, while the tests read domain, severity and time from the
    // returned tree, so the "msg" member has to hold the message on its own.
    Message message(Context("Dom"), Severity::Warning, "NAME");
    return object_of({
        {"list", int_vector({10, 20, 30})},
        {"m", object_of({{"a", Value(1)}, {"b&c", Value(2)}})},
        {"errors", object_of({{"x", Value(1)}})},
        {"big", Value(static_cast<unsigned long long>(ULLONG_MAX))},
        {"i", Value(5)},
        {"msg", Value(ConstMessageView(message))},
    });
}

// GoogleTest makes a new fixture for each TEST_F, so every such test starts with a fresh tree and
// Lua state. The handle v refers to tree_ itself; rows that modify nodes first copy them with
// Value.new.
class ValueBinding : public ::testing::Test {
protected:
    void SetUp() override { lua_.bind("v", tree_); }
    // The rows share one Lua state and run in order. A chunk that raises comes back as "error:
    // ..." text, so an unexpected error fails the comparison and shows its message beside the
    // code.
    void check(std::initializer_list<LuaCase> cases) {
        for (LuaCase const& c : cases) EXPECT_EQ(lua_.run(c.code), c.expected) << c.code;
    }

    // Declared before lua_ so that it is destroyed after it: closing the state finalizes handles
    // that still refer to this tree.
    Value tree_ = sample_tree();
    LuaState lua_;
};

// On a vector the key must be a string: the number 0 finds nothing, 'abc' parses as 0 and yields
// 10, and '-1' and '3' fall outside the three items. On a map 'b&amp;c' is decoded to find the
// member "b&c", yet name() returns the key as the script wrote it.
TEST_F(ValueBinding, get_reads_vector_keys_as_strtol_and_maps_by_decoded_name) {
    check({
        {"return v:get('list'):get(0)", "nil"},
        {"return v:get('list'):get('0'):value()", "10"},
        {"return v:get('list'):get('abc'):value()", "10"},
        {"return v:get('list'):get('-1')", "nil"},
        {"return v:get('list'):get('3')", "nil"},
        {"return v:get('list'):entry('2'):value()", "30"},
        {"return v:get('m'):get('b&amp;c'):value()", "2"},
        {"return v:get('m'):get('b&amp;c'):name()", "b&amp;c"},
        {"return v:get('m'):get('missing')", "nil"},
        {"return v:get('i'):get('0')", "nil"},
        {"return v:get('errors'):get('x')", "nil"},
    });
}

// A container becomes a Lua table of child handles under string keys, so a vector has t['0'] but
// no t[1]. ULLONG_MAX does not fit a Lua integer and comes back as its decimal digits, where a
// float would have lost precision.
TEST_F(ValueBinding, value_converts_nodes_into_lua_values) {
    check({
        {"local t = v:get('list'):value() return tostring(t['0'] ~= nil and t['2'] ~= nil and t[1] == nil)", "true"},
        {"return v:get('list'):value()['1']:name()", "1"},
        {"return v:get('big'):value()", "18446744073709551615"},
        {"return math.type(v:get('i'):value()) .. ' ' .. v:get('i'):value()", "integer 5"},
        {"return v:get('m'):value().a:value()", "1"},
        {"local e = v:get('msg'):value() return e:name() .. '|' .. e:domain() .. '|' .. e:severity()", "|Dom|2.0"},
        {"return v:get('msg'):value():timeRaised() > 0", "true"},
        {"return v:get('msg'):value():sessionId()", ""},
        {"return v:get('i'):type() .. ' ' .. v:get('list'):size() .. ' ' .. v:get('i'):size()", "2 3 0"},
    });
}

// A number from Lua is stored as a double (type 3, read as 3.0), while adding the handle of an
// integer node keeps it an integer, hence "4 5" and not "4 5.0". Adding a key that is already
// present leaves its value: 'a' stays 1 and only 't' is new, so value and size join to "13". In
// the first comparison row, -1 and 1 join to "-11".
TEST_F(ValueBinding, writes_turn_numbers_into_doubles_and_copy_handles) {
    check({
        {"local h = Value.new() h:set(3) return h:type() .. ' ' .. tostring(h:value())", "3 3.0"},
        {"return Value.new():type()", "0"},
        {"local a = Value.new(v:get('m')) a:get('a'):set('z') return v:get('m'):get('a'):value()", "1"},
        {"local m = Value.new(v:get('m')) m:add('a', 'other') m:add('t', true) return m:get('a'):value() .. m:size()",
         "13"},
        {"local l = Value.new(v:get('list')) l:add(v:get('i')) return l:size() .. ' ' .. l:get('3'):value()", "4 5"},
        {"local m = Value.new(v:get('m')) m:remove('a') m:remove('nope') return m:size()", "1"},
        {"local l = Value.new(v:get('list')) l:remove(0) return l:get('0'):value()", "20"},
        {"local h = Value.new(v:get('i')) h:set_type(4) return h:type()", "4"},
        {"local h = Value.new(v:get('i')) h:convert(3) return h:type() .. ' ' .. tostring(h:value())", "3 5.0"},
        {"return Value.compare(v:get('i'), v:get('big')) .. Value.compare(v:get('big'), v:get('i'))", "-11"},
        {"return Value.compare(v:get('i'), Value.new(v:get('i')))", "0"},
    });
    // Read through the C++ side, so the check does not depend on the binding under test.
    EXPECT_EQ(ConstValueRef(tree_)["m"].size(), 2u) << "copies never write the tree they came from";
}

// The receiver, both operands of compare and a table given to set must be handles, or the call
// raises. Other unsuitable arguments leave the node unchanged or give nil: set_type('x') keeps
// type 2, and remove(true) keeps both members.
TEST_F(ValueBinding, wrong_arguments_raise_only_where_a_handle_is_required) {
    EXPECT_NE(lua_.run("return Value.get(5, 'a')").find("luaL_Value expected"), std::string::npos);
    EXPECT_NE(lua_.run("return v:set({})").find("luaL_Value expected"), std::string::npos);
    EXPECT_NE(lua_.run("return Value.compare(v, 1)").find("luaL_Value expected"), std::string::npos);
    check({
        {"v:get('i'):set_type('x') return v:get('i'):type()", "2"},
        {"v:get('m'):remove(true) return v:get('m'):size()", "2"},
        {"return v:get('i'):add('k', 1)", "nil"},
        {"return v:type_from_schema()", "0"},
    });
}

TEST_F(ValueBinding, userdata_of_another_kind_is_not_a_handle) {
    // A Message has a metatable of its own: the methods, the finalizer included, refuse it.
    EXPECT_NE(lua_.run("return Value.get(v:get('msg'):value(), 'a')").find("luaL_Value expected"), std::string::npos);
    // Scripts can reach the finalizer as Value.__gc, so it has to check its argument too;
    // otherwise it would tear down a Message as if it were a handle.
    EXPECT_NE(lua_.run("return Value.__gc(v:get('msg'):value())").find("luaL_Value expected"), std::string::npos);
    // A file of Lua's io library is also full userdata, with a metatable of its own.
    EXPECT_NE(lua_.run("return Value.new(io.stdout)").find("luaL_Value expected"), std::string::npos);
    // After an explicit __gc the handle is refused by later calls, so pcall reports false. Lua
    // still owns that userdata and reclaims it later, so the early call must leave nothing to be
    // released twice. In the second row, equal values compare as 0 and the type is 2, joined to
    // "02".
    check({
        {"local h = Value.new(v:get('i')) Value.__gc(h) return tostring(pcall(h.type, h))", "false"},
        {"local h = Value.new(v:get('i')) return Value.compare(h, v:get('i')) .. h:type()", "02"},
    });
}

// Each thread is joined before the next step, because a Lua state may be used by only one thread
// at a time.
TEST(ValueBindingThreads, handles_made_on_one_thread_are_freed_on_another) {
    // Records freed on a thread keep their memory for the next handles of that thread; the thread gives it
    // back when it ends, and what it keeps is poisoned under the address checker.
    Value tree = sample_tree();
    // Held by pointer so that the last thread can destroy it. The tree is declared first and
    // outlives the state whose handles refer to it.
    auto state = std::make_unique<LuaState>();
    state->bind("v", tree);
    std::thread([&] {
        EXPECT_EQ(state->run("local t = {} for i = 1, 600 do t[i] = Value.new(v):get('list') end return #t"), "600");
    }).join();
    // The table of the worker's chunk was local and is now garbage, so this thread finalizes the
    // handles the worker made. Lua runs finalizers in one cycle and frees the objects in a later
    // one, hence two collections before new handles are made.
    EXPECT_EQ(state->run("collectgarbage() collectgarbage() return Value.new(v):get('m'):size()"), "2");
    // Closing the state here finalizes what is left on a third thread, including the global v,
    // which was made on the main thread.
    std::thread([&] { state.reset(); }).join();
}

// The copy made by Value.new has no variable of its own, so after the two collections only the
// child, or the handles in the converted table, can keep its tree alive.
TEST_F(ValueBinding, a_child_keeps_its_collected_root_alive) {
    check({
        {"local c = Value.new(v):get('list'):get('1') collectgarbage() collectgarbage() return c:value()", "20"},
        {"local t = Value.new(v:get('m')):value() collectgarbage() collectgarbage() return t.a:value()", "1"},
    });
}

// A handle follows its own node, not a path or position. After l:remove(1) the value 30 sits at
// '1', but the handle taken at '2' reads nil instead of finding it or its neighbour. A handle
// without a node has type 0 and size 0, and compare gives 0 for it even against the string 'text',
// so that 0 does not mean equal.
TEST_F(ValueBinding, a_handle_whose_node_was_removed_or_replaced_reads_nil) {
    check({
        // removed through its ancestor
        {"local m = Value.new(v) local a = m:get('m') local b = a:get('a') m:remove('m') collectgarbage() "
         "return a:type() .. tostring(b:value()) .. b:size()",
         "0nil0"},
        // replaced through another handle on the same node, even by a tree that has the same member
        {"local m = Value.new(v) local b = m:get('m'):get('a') m:get('m'):set(Value.new(v:get('m'))) "
         "return tostring(b:value()) .. ' ' .. m:get('m'):get('a'):value()",
         "nil 1"},
        {"local m = Value.new(v) local b = m:get('m'):get('a') m:get('m'):set_type(6) return tostring(b:value())",
         "nil"},
        // elements behind a removed one moved down; the ones before it stay
        {"local l = Value.new(v:get('list')) local third = l:get('2') local first = l:get('0') l:remove(1) "
         "return tostring(third:value()) .. ' ' .. first:value()",
         "nil 10"},
        // insertions move the nodes of a map or vector; handles find theirs again
        {"local m = Value.new(v:get('m')) local a = m:get('a') for i = 1, 200 do m:add('k' .. i, i) end "
         "return a:value() .. ' ' .. m:size()",
         "1 202"},
        {"local l = Value.new(v:get('list')) local e = l:get('0') for i = 1, 100 do l:add(e) end "
         "return e:value() .. ' ' .. l:size() .. ' ' .. l:get('102'):value()",
         "10 103 10"},
        {"local m = Value.new(v) local inner = m:get('m'):get('a') m:set('text') "
         "return tostring(inner:value()) .. Value.compare(inner, m) .. tostring(Value.new(inner):type())",
         "nil00"},
    });
}

// With the light flag, scalar members read directly as Lua values (v.n is 5, with no value() call)
// and Value.get does not exist. Vector keys are still zero-based strings: v[1] on the root and 'x'
// on the list both give nil.
TEST(ValueBindingLight, members_length_tostring_and_pairs) {
    // The members of t have no plain Lua form here: 1 shifted left by 32 is 4294967296, beyond 32
    // bits, and the timespan of 1000000000 prints as PT1S, one second.
    Value tree = object_of(
        {{"list", int_vector({10, 20, 30})},
         {"m", object_of({{"a", Value(1)}, {"b", Value("x")}, {"c", int_vector({7})}})},
         {"n", Value(5)},
         {"t", object_of({{"a", Value(static_cast<long long>(1) << 32)}, {"b", Value(Timespan(1000000000))}})}});
    // Both values are declared before the state, since bound values must outlive it.
    Value number(42);
    LuaState lua(true);
    lua.bind("v", tree);
    lua.bind("n", number);
    struct Case {
        char const* code;
        char const* expected;
    } const cases[] = {
        {"return v.n .. ' ' .. #v.list .. ' ' .. v.list['2']", "5 3 30"},
        {"return tostring(v.missing) .. tostring(v[1]) .. tostring(v.list['x'])", "nilnilnil"},
        {"local s = '' for i, x in pairs(v.list) do s = s .. i .. '=' .. x .. ';' end return s", "0=10;1=20;2=30;"},
        {"local s = '' for k, x in pairs(v.m) do s = s .. k .. ';' end return s", "a;b;c;"},
        {"return v.m.c['0']", "7"},
        // printing each member converts those without a plain Lua form in place; the walk goes on
        {"local s = '' for k, x in pairs(v.t) do s = s .. k .. '=' .. tostring(x) .. ';' end return s",
         "a=4294967296;b=PT1S;"},
        {"return tostring(n)", "42"},
        {"return Value.get", "nil"},
    };
    for (auto const& c : cases) EXPECT_EQ(lua.run(c.code), c.expected) << c.code;
    // This relies on the tostring(n) row having run in the loop above; until then the node holds
    // the integer 42.
    EXPECT_EQ(number.type(), ValueType::String) << "tostring converts the node in place";
    // A container has no text form: tostring leaves it as it is.
    EXPECT_EQ(lua.run("local c = v.m.c return tostring(v.m) .. #v.m .. c['0']"), "37");
}

// A known format decides first; with the unknown format "email" the result stays String even
// though a convert is given, while convert alone yields UInt64. For objects, a typed
// additionalProperties gives Map even beside properties, an empty one counts for nothing, and
// properties alone give Struct.
TEST(TypeFromSchema, reduces_a_schema_node_to_the_value_type_it_admits) {
    struct Case {
        char const* schema;
        ValueType expected;
    } const cases[] = {
        {R"({"type": "string", "format": "date-time"})", ValueType::DateTime},
        {R"({"type": "string", "format": "timespan"})", ValueType::Timespan},
        {R"({"type": "string", "format": "certificate"})", ValueType::Binary},
        {R"({"type": "string", "format": "email", "convert": "bigint64"})", ValueType::String},
        {R"({"type": "string", "convert": "unsignedbigint64"})", ValueType::UInt64},
        {R"({"type": "integer"})", ValueType::Int},
        {R"({"type": "array"})", ValueType::Vector},
        {R"({"type": "object"})", ValueType::Any},
        {R"({"type": "object", "additionalProperties": {"type": "string"}})", ValueType::Map},
        {R"({"type": "object", "additionalProperties": {}})", ValueType::Any},
        {R"({"type": "object", "properties": {}})", ValueType::Struct},
        {R"({"type": "object", "properties": {}, "additionalProperties": {"type": "string"}})", ValueType::Map},
        {R"({"$ref": "orvix:server#/definitions/x"})", ValueType::Struct},
        {R"({"id": "orvix:server#/definitions/schemaRef"})", ValueType::Struct},
        {R"({"description": "none of them"})", ValueType::Null},
        {R"([1])", ValueType::Vector},
    };
    for (auto const& c : cases) {
        Value schema;
        // A failed parse ends the test, because the type of a half-read schema would say nothing
        // about the reduction.
        ASSERT_EQ(ValueRef(schema).parse_json(c.schema, std::char_traits<char>::length(c.schema)).result(),
                  ErrorValue::SUCCESS);
        // A parsed JSON object may arrive as a Map and is turned into a Struct before the call.
        // Other kinds pass unchanged, so [1] is still a Vector and reduces to Vector.
        if (schema.type() == ValueType::Map) schema.convert(ValueType::Struct);
        EXPECT_EQ(type_from_schema(schema), c.expected) << c.schema;
    }
}

}  // namespace
}  // namespace OrvixSrv::Testing
