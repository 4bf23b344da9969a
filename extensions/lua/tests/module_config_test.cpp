// The configuration functions of the module "OrvixSrv" in scripts that the extension runs: the commands that
// eval, update, add, add_vector, delete_value and import_config send through the host, the values they make
// of Lua tables and typed form fields, and the texts they answer.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Helper/binary_data.h"
#include "Helper/error_values.h"
#include "json_values.h"
#include "lua_script_directory.h"
#include "lua_test_host.h"

namespace OrvixLua::Testing {
namespace {

using OrvixSrv::BinaryData;
using OrvixSrv::Command;
using OrvixSrv::ConstValueRef;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;
using OrvixSrv::Testing::json_text;
using OrvixSrv::Testing::json_value;

// One command as the host received it.
struct SentCommand {
    std::string name;
    // Built from the command during exec, so that tests can look at it after the script has ended.
    Value write;
    // A sum of CommandOption bits: Delete is 1024, Replace 128 and Config 16, so 144 means Replace
    // and Config.
    uint32_t options = 0;
    // A default Value when the command carried no paging.
    Value paging;
};

// What TableHost puts into a command. The result becomes the command's server result, not the
// return value of exec, and an empty reason stands for a failure without explanation.
struct Answer {
    ErrorValue result = ErrorValue::SUCCESS;
    Value read;
    std::string reason;
};

// Answers commands from a table by name; a name it does not hold is an unknown symbol. Texts are localized
// as "<domain>/<name>(<parameter 0>,<parameter 1>,...)".
class TableHost : public LuaTestHost {
public:
    using LuaTestHost::exec;
    // Records the command before looking it up, so unknown names show in sent too. The call itself
    // returns SUCCESS in either case; a refusal travels in the command's server result, which is
    // where the module has to look for it.
    ErrorValue exec(Context const&, Command* command) override {
        // The lock covers calls into the host. Tests fill answers and read sent directly, before
        // or after a run.
        std::lock_guard const lock(mutex_);
        sent.push_back({command->name(), Value(command->write_value()), static_cast<uint32_t>(command->options()),
                        command->has_paging() ? Value(*command->paging()) : Value()});
        auto const found = answers.find(command->name());
        // An unknown name gets a server result but neither a read value nor a reason.
        if (found == answers.end()) {
            command->set_server_result(ErrorValue::INVALID_SYMBOL);
            return ErrorValue::SUCCESS;
        }
        command->set_server_result(found->second.result);
        command->set_read_value(found->second.read);
        command->set_reason(found->second.reason);
        return ErrorValue::SUCCESS;
    }
    // Gives texts that show which message was chosen and with what parameters, independent of any
    // translation. Each parameter found is followed by a comma, which explains the trailing one:
    // parameters "a" and "b" end in "(a,b,)", none in "()".
    OrvixSrv::String localize(Context const&, OrvixSrv::ILocalizable* text) override {
        std::string out = std::string(text->domain()) + "/" + text->name() + "(";
        ConstValueRef const parameters = text->parameters();
        // Looks at three parameters at most; a missing one is skipped without leaving a mark.
        for (char const* key : {"0", "1", "2"}) {
            if (parameters.contains(key)) out += std::string(parameters[key].get_string()) + ",";
        }
        return OrvixSrv::String((out + ")").c_str());
    }

    std::map<std::string, Answer> answers;
    std::vector<SentCommand> sent;

private:
    std::mutex mutex_;
};

// The texts that the configuration functions answer for a failure.
std::string failure_text(char const* action, std::string const& detail) {
    // The action is itself a localized text without parameters and arrives as parameter 0, the
    // detail as parameter 1. For CONFIG_ACTION_ADD and "no" this gives
    // "OrvixLua/ERROR_CONFIG_STRING(OrvixLua/CONFIG_ACTION_ADD(),no,)".
    return "OrvixLua/ERROR_CONFIG_STRING(OrvixLua/" + std::string(action) + "()," + detail + ",)";
}
// For failures whose detail is the general message of the error code.
std::string failure_text(char const* action, ErrorValue code) {
    return failure_text(action, OrvixSrv::error_value_message(code, false));
}

// These strings mark typed form fields: in a table {Action = marker, Value = ...} the marker picks
// the type that Value is converted to. With this one the text '-5' becomes an Int64, while '5x',
// which is no whole number, stays a string.
constexpr char kSigned[] = "F23E86F4A1FA4B2FAFC1333DE367C531";
// The unsigned counterpart: the largest 64-bit number is accepted, and '-1' stays a string.
constexpr char kUnsigned[] = "56A4C12457E24A80B26CC062E92CB015";
// Gives null whatever Value holds.
constexpr char kNull[] = "E8C467DC479B463493C9CFFE34637FD8";
// Picks the type by the size of the number: 7 gives Int, 3000000000 is above the 32-bit limit and
// gives Int64, 1e19 is above the signed 64-bit limit and gives UInt64, 2.5 gives Double. 1e30 fits
// no integer type and is a RANGE_MISMATCH.
constexpr char kNarrow[] = "F74f7647e6f8456cbbb7acc0d62d2023";
constexpr char kPlain[] = "f8ceb9dd357c4c6796726c14923475c9";
// Parses Value as JSON. An empty text gives a null of type Any, and a text that does not parse
// fails the whole conversion.
constexpr char kJson[] = "xf2c30021e88b48508bea801d63c305f1x";
// Parses JSON as well, but an object becomes a Map where kJson makes a Struct.
constexpr char kJsonMap[] = "f2c30021e88b48508bea801d63c305f1F4E1BFFCA0344E9998E54667B9164B50";

// Gives each test its own host and extension object, brought up in the order init, then listener.
// Scripts run through the listener; their commands end in host.sent, and the text they return
// comes back from run.
class ModuleConfigTest : public ::testing::Test {
protected:
    ModuleConfigTest() : loaded(&host) {
        EXPECT_NE(loaded.extension, nullptr);
        // Registration happens in init, so the listener can be looked up only afterwards. Should
        // creation have failed, listener stays null and run answers "(no listener)".
        if (loaded.extension != nullptr) loaded.extension->init(domain_context(kLuaDomain), Value());
        listener = LoadedExtension::script_listener(host);
        caller.set_domain(kLuaDomain);
        // The socket and session id are the same as those of the connection member, so that caller
        // and connection describe one client.
        caller.session().set_socket_id(12);
        caller.session().set_id("session-12");
    }

    // The code is the body of a Lua function called under pcall, so a raised Lua error comes back
    // as text beginning with "error: ".
    std::string run(std::string const& code) { return run_module_code(listener, caller, connection, code); }

    // The names of the commands sent since the last call.
    std::vector<std::string> take_names() {
        std::vector<std::string> names;
        for (SentCommand const& command : host.sent) names.push_back(command.name);
        // The written values go with the names; a test that needs them has to copy host.sent
        // before calling this.
        host.sent.clear();
        return names;
    }

    // Replaces an earlier answer of the same name, which lets a test turn a success into a failure
    // between two runs.
    void answer(std::string const& name, ErrorValue result, char const* read_json, std::string const& reason = "") {
        host.answers[name] = Answer{result, json_value(read_json), reason};
    }

    // Declared before loaded, because the constructor passes its address to the extension, and so
    // destroyed after it.
    TableHost host;
    LoadedExtension loaded;
    OrvixSrv::IOrvixSrvScriptListener* listener = nullptr;
    BodyConnection connection{12, "session-12"};
    Context caller;
};

TEST_F(ModuleConfigTest, the_module_holds_its_functions_and_constants) {
    char const* const names[] = {"get_localized_string",
                                 "get_error_string_pretty",
                                 "to_base64",
                                 "eval",
                                 "import_config",
                                 "select_one_of_schema",
                                 "get_definitions",
                                 "resolve_dollar_data",
                                 "json_string",
                                 "json_string_for_script",
                                 "json_from_string",
                                 "update",
                                 "delete_value",
                                 "add",
                                 "add_vector",
                                 "html_escape",
                                 "escape_for_gsub",
                                 "html_unescape",
                                 "constant_time_compare",
                                 "read_file",
                                 "check_init_password",
                                 "environment",
                                 "get_categories",
                                 "get_localizations",
                                 "extract_certificate",
                                 "control_hash_exists",
                                 "get_new_control_hash",
                                 "get_types_from_schema",
                                 "println",
                                 "get_default_value",
                                 "init_config"};
    // Builds one Lua expression, "return (type(o.a) == 'function' and ... true) and 'all' or
    // 'missing'". The closing true completes the last "and", and a single missing function turns
    // the answer into 'missing'.
    std::string list = "return (";
    for (char const* name : names) list += "type(o." + std::string(name) + ") == 'function' and ";
    EXPECT_EQ(run(list + "true) and 'all' or 'missing'"), "all");
    EXPECT_EQ(run("return o.CommandOption_Delete .. ' ' .. o.CommandOption_Replace .. ' ' .. o.CommandOption_Config "
                  ".. ' ' .. o.HMI_E_RESTART_REQUIRED .. ' ' .. o.ValueType_UInt64"),
              "1024 128 16 4616 12");
}

TEST_F(ModuleConfigTest, eval_answers_one_result_per_command_in_order) {
    answer("Plant.ok", ErrorValue::SUCCESS, R"({"v": 1})");
    answer("Plant.bad", ErrorValue::INVALID_PARAMETER, "null", "refused");
    // The expected text and the names of the commands sent belong together: the first shows what
    // the script got, the second what reached the host and in which order.
    struct Case {
        char const* code;
        char const* expected;
        std::vector<std::string> sent;
    };
    // select('#', ...) counts results, which tells a call that returns nothing from one that
    // returns nil. By default a command answers its read value, or nil when it failed; with true
    // as second argument it answers an object of error, error_string and result, where 269 is the
    // number of INVALID_PARAMETER. An argument that is no table gives no results and sends
    // nothing.
    Case const cases[] = {
        {"return select('#', o.eval({}))", "0", {}},
        // A number ends the call without results; the symbol before it has been read.
        {"return select('#', o.eval({'Plant.ok', 5}))", "0", {"Plant.ok"}},
        {"local a, b = o.eval({'Plant.ok', 'Plant.bad'}) return J(a) .. '|' .. tostring(b)",
         R"({"v":1}|nil)",
         {"Plant.ok", "Plant.bad"}},
        {"local a, b = o.eval({'Plant.ok', 'Plant.bad'}, true) return J(a) .. '|' .. J(b)",
         R"({"error":0,"error_string":"","result":{"v":1}}|{"error":269,"error_string":"refused","result":null})",
         {"Plant.ok", "Plant.bad"}},
        {"local a, b = o.eval({'Plant.bad', 'Plant.ok'}) return tostring(a) .. '|' .. J(b)",
         R"(nil|{"v":1})",
         {"Plant.bad", "Plant.ok"}},
        // Elements outside the sequence and holes in it: one result per element met, in the traversal's order.
        {"local r = table.pack(o.eval({'Plant.ok', x = 'Plant.bad'})) return r.n .. J(r[1]) .. tostring(r[2])",
         R"(2{"v":1}nil)",
         {"Plant.ok", "Plant.bad"}},
        {"local r = table.pack(o.eval({'Plant.ok', nil, 'Plant.bad', nil}, true)) "
         "return r.n .. J(r[1]:get('result')) .. r[2]:get('error'):value()",
         R"(2{"v":1}269)",
         {"Plant.ok", "Plant.bad"}},
        {"return select('#', o.eval('Plant.ok'))", "0", {}},
        {"return J(o.eval({{symbol = 'Plant.ok', writeValue = {a = 'x&amp;y'}, commandOption = 16}}))",
         R"({"v":1})",
         {"Plant.ok"}},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(run(c.code), c.expected) << c.code;
        // Also empties host.sent, so each case starts without the commands of the one before.
        EXPECT_EQ(take_names(), c.sent) << c.code;
    }
    // The results of elements outside the sequence go on top one by one, each above the last, after the
    // sequence's: a table with many of them answers every one, in the traversal's order.
    EXPECT_EQ(run("local t = {'Plant.ok', 'Plant.bad'} for i = 1, 300 do t['k' .. i] = 'Plant.ok' end "
                  "local r = table.pack(o.eval(t)) return r.n .. J(r[1]) .. tostring(r[2]) .. J(r[302])"),
              R"(302{"v":1}nil{"v":1})");
    // One command per element: 2 of the sequence and 300 with keys, matching the 302 results.
    EXPECT_EQ(take_names().size(), 302u);
}

TEST_F(ModuleConfigTest, eval_sends_the_paging_of_a_command_table_and_answers_it) {
    answer("Plant.list", ErrorValue::SUCCESS, "[1, 2]");
    // The third argument asks for the paging, which wraps the answer in an object of result and
    // paging although the second argument is false. TableHost never changes a command's paging, so
    // the values read back are those the script sent, after their conversion.
    EXPECT_EQ(run("local r = o.eval({{symbol = 'Plant.list', limit = 10, offset = 20.7, orderBy = 'name', "
                  "filter = {'a', 'b'}, commandOption = 16}}, false, true) "
                  "return J(r:get('result')) .. '|' .. r:get('paging'):get('limit'):value() .. '|' .. "
                  "r:get('paging'):get('offset'):value() .. '|' .. r:get('paging'):get('orderBy'):value()"),
              "[1,2]|10|20|name");
    ASSERT_EQ(host.sent.size(), 1u);
    // Refers into host.sent, so it holds just until the next run adds a command.
    SentCommand const& sent = host.sent[0];
    EXPECT_EQ(sent.options, 16u);
    // Lua numbers elsewhere become Double, but limit and offset have to arrive as Int; the offset
    // 20.7 loses its fraction and becomes 20.
    EXPECT_EQ(ConstValueRef(sent.paging)["limit"].type(), ValueType::Int);
    EXPECT_EQ(ConstValueRef(sent.paging)["limit"].get_int32(), 10);
    EXPECT_EQ(ConstValueRef(sent.paging)["offset"].get_int32(), 20);
    EXPECT_EQ(json_text(ConstValueRef(sent.paging)["filter"]), R"(["a","b"])");
    // Without paging asked for, the answer is the read value itself.
    EXPECT_EQ(run("return J(o.eval({{symbol = 'Plant.list', limit = 1}}))"), "[1,2]");
}

// The value that update writes for a value other than a table of paths: the conversion of one Lua value.
TEST_F(ModuleConfigTest, lua_values_become_values_and_typed_form_fields_their_type) {
    answer("SetConfiguration", ErrorValue::SUCCESS, "null");
    struct Case {
        std::string lua;
        char const* json;  // the written "data"
        ValueType type;
    };
    // The value is Lua source, not text: a string needs its own quotes, as in "'-5'", whereas "7"
    // is a number.
    auto const form = [](char const* action, char const* value) {
        return std::string("{Action = '") + action + "', Value = " + value + "}";
    };
    // The plain cases show the rules for tables: a sequence becomes a Vector, anything else a
    // Struct, and an entry with a boolean key is dropped. Strings are HTML-unescaped, and keys are
    // percent-decoded too, so 'a%20b&lt;' becomes "a b<"; '::' in a key makes nested members. A
    // table counts as a form field only when its Action is one of the markers, as the case 'other'
    // shows.
    Case const cases[] = {
        {"{1, 2, 3}", "[1.0,2.0,3.0]", ValueType::Vector},
        {"{['a::b'] = 1}", R"({"a":{"b":1.0}})", ValueType::Struct},
        {"'&amp;'", R"("&")", ValueType::String},
        {"{['a%20b&lt;'] = true}", R"({"a b<":true})", ValueType::Struct},
        {"{}", "{}", ValueType::Struct},
        {"{[true] = 1}", "{}", ValueType::Struct},
        {"7", "7.0", ValueType::Double},
        {form(kSigned, "'-5'"), "-5", ValueType::Int64},
        {form(kSigned, "'5x'"), R"("5x")", ValueType::String},
        {form(kUnsigned, "'18446744073709551615'"), "18446744073709551615", ValueType::UInt64},
        {form(kUnsigned, "'-1'"), R"("-1")", ValueType::String},
        {form(kNull, "'x'"), "null", ValueType::Null},
        {form(kNarrow, "7"), "7", ValueType::Int},
        {form(kNarrow, "3000000000"), "3000000000", ValueType::Int64},
        {form(kNarrow, "1e19"), "10000000000000000000", ValueType::UInt64},
        {form(kNarrow, "2.5"), "2.5", ValueType::Double},
        {form(kPlain, "'&lt;'"), R"("<")", ValueType::String},
        {form(kJson, R"('{"k": [1]}')"), R"({"k":[1]})", ValueType::Struct},
        {form(kJsonMap, R"('{"k": 1}')"), R"({"k":1})", ValueType::Map},
        {form(kJson, "''"), "null", ValueType::Any},
        {"{x = " + form(kSigned, "'12'") + "}", R"({"x":12})", ValueType::Struct},
        {"{Action = 'other', Value = 1}", R"({"Action":"other","Value":1.0})", ValueType::Struct},
    };
    for (Case const& c : cases) {
        // Cleared before each run and not after it, because the command of the last case is still
        // read after the loop.
        host.sent.clear();
        // Success is an empty string, which J prints as a pair of quotes.
        EXPECT_EQ(run("return J(o.update('Plant', 'default', 'S', " + c.lua + "))"), R"("")") << c.lua;
        ASSERT_EQ(host.sent.size(), 1u) << c.lua;
        SentCommand const& sent = host.sent[0];
        EXPECT_EQ(sent.name, "SetConfiguration");
        // Replace and Config: a value given for a named symbol takes the place of the stored one.
        // An update by paths, with an empty symbol, sends Config alone.
        EXPECT_EQ(sent.options, 144u) << c.lua;
        ConstValueRef const data = ConstValueRef(sent.write)["data"];
        EXPECT_EQ(json_text(data), c.json) << c.lua;
        // The JSON text cannot tell Int from Int64 or Struct from Map, so the type is compared as
        // well.
        EXPECT_EQ(data.type(), c.type) << c.lua;
    }
    EXPECT_EQ(json_text(ConstValueRef(host.sent[0].write)["symbol"]), R"("S")");
    host.sent.clear();
    run("return o.update('Plant', 'default', 'S', {1, 2})");
    // The list is not cleared between these two runs, so back() picks the command of the latest
    // one.
    EXPECT_EQ(ConstValueRef(host.sent.back().write)["data"][1ull].type(), ValueType::Double);
    run("return o.update('Plant', 'default', 'S', {['a::b'] = 1})");
    EXPECT_EQ(ConstValueRef(host.sent.back().write)["data"]["a"].type(), ValueType::Map) << "a path member makes maps";
}

TEST_F(ModuleConfigTest, failed_conversions_send_nothing_and_answer_their_fault) {
    // The text is compared as a prefix, since the wording after it may come from the JSON parser.
    struct Case {
        std::string lua;
        std::string text;
    };
    Case const cases[] = {
        {std::string("{Action = '") + kNarrow + "', Value = 1e30}",
         failure_text("CONFIG_ACTION_UPDATE", ErrorValue::RANGE_MISMATCH)},
        // The parser's own text is the detail.
        {std::string("{x = {Action = '") + kJson + "', Value = '[1, tru'}}",
         "OrvixLua/ERROR_CONFIG_STRING(OrvixLua/CONFIG_ACTION_UPDATE(),"},
    };
    for (Case const& c : cases) {
        std::string const text = run("return o.update('Plant', 'default', 'S', " + c.lua + ")");
        EXPECT_TRUE(text.starts_with(c.text)) << text;
        EXPECT_TRUE(host.sent.empty()) << c.lua;
        // Keeps a command sent by mistake in one case from failing the cases after it.
        host.sent.clear();
    }
    // A table that holds itself ends the conversion instead of the thread's stack.
    EXPECT_EQ(run("local t = {} t.x = t return o.update('Plant', 'default', 'S', t)"),
              failure_text("CONFIG_ACTION_UPDATE", "Tables nested too deeply"));
    EXPECT_TRUE(host.sent.empty());
    // Userdata that is no value is the one argument error; nothing is sent.
    std::string const raised = run("return o.update('Plant', 'default', 'S', {x = io.stdout})");
    // This is raised as a Lua error and caught by the pcall around the script code, unlike the
    // faults above, which the function returns as text.
    EXPECT_TRUE(raised.starts_with("error: ")) << raised;
    EXPECT_NE(raised.find("luaL_Value expected"), std::string::npos) << raised;
    // The value to write of an eval command goes through the same check, even inside a table.
    EXPECT_NE(run("return o.eval({{symbol = 'Plant.ok', writeValue = {io.stdout}}})").find("luaL_Value expected"),
              std::string::npos);
    EXPECT_TRUE(host.sent.empty());
    // A missing value, or a domain that is a number, ends the call with no results at all: neither
    // an error nor a failure text.
    EXPECT_EQ(run("return select('#', o.update('Plant', 'default'))"), "0");
    EXPECT_EQ(run("return select('#', o.add(1, 'default', 'x', 1))"), "0");
}

TEST_F(ModuleConfigTest, update_of_a_table_of_paths_builds_the_members_they_name) {
    answer("SetConfiguration", ErrorValue::SUCCESS, "null");
    // With an empty symbol the keys of the table are paths below the configuration. Indexes count
    // from 0, so 'c[1]::d' makes a vector whose element 0 is null and whose element 1 holds the
    // member d.
    EXPECT_EQ(run("return J(o.update('Plant', 'plant', '', {['a::b'] = 1, ['c[1]::d'] = true, e = 'x'}))"), R"("")");
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].options, 16u);
    ConstValueRef const write = ConstValueRef(host.sent[0].write);
    EXPECT_EQ(json_text(write["a"]), "null") << "the paths are members of data only";
    EXPECT_EQ(json_text(write["data"]["a"]), R"({"b":1.0})");
    EXPECT_EQ(json_text(write["data"]["c"]), R"([null,{"d":true}])");
    EXPECT_EQ(json_text(write["data"]["e"]), R"("x")");
    EXPECT_EQ(json_text(write["name"]), R"("plant")");
    host.sent.clear();

    // 100000 is the highest index accepted; the next one up is refused further down.
    EXPECT_EQ(run("return J(o.update('Plant', 'default', '', {['list[100000]'] = 'last'}))"), R"("")");
    ASSERT_EQ(host.sent.size(), 1u);
    ConstValueRef const list = ConstValueRef(host.sent[0].write)["data"]["list"];
    // The vector grows to index + 1 elements, and those that the script did not name are null.
    EXPECT_EQ(list.size(), 100001u);
    EXPECT_EQ(json_text(list[100000ull]), R"("last")");
    EXPECT_EQ(list[99999ull].type(), ValueType::Null);
    host.sent.clear();

    // One past the limit, not a number, and negative: each is refused while the value is being
    // built, before a command exists.
    for (char const* index : {"100001", "x", "-1"}) {
        EXPECT_EQ(run(std::string("return o.update('Plant', 'default', '', {['list[") + index + "]'] = 1})"),
                  failure_text("CONFIG_ACTION_UPDATE", std::string("Invalid array index '") + index + "'."))
            << index;
        EXPECT_TRUE(host.sent.empty()) << index;
    }
    // The command's own failure and its reason.
    answer("SetConfiguration", ErrorValue::INVALID_PARAMETER, "null", "schema says no");
    // When the command brings a reason, the reason is the detail and the error code does not
    // appear.
    EXPECT_EQ(run("return o.update('Plant', 'default', 'S', 1)"),
              failure_text("CONFIG_ACTION_UPDATE", "schema says no"));
    // With this code and no reason the answer uses the text without a detail, whose one parameter
    // is the action.
    answer("SetConfiguration", ErrorValue::CERTIFICATE_NOT_VALID, "null");
    EXPECT_EQ(run("return o.update('Plant', 'default', 'S', 1)"),
              "OrvixLua/ERROR_CONFIG_STRING_NO_DETAIL(OrvixLua/CONFIG_ACTION_UPDATE(),)");
}

TEST_F(ModuleConfigTest, add_writes_a_new_member_below_its_parent_once) {
    answer("SetConfiguration", ErrorValue::SUCCESS, "null");
    // The name chooses how the parent is read: 'default' evaluates the symbol
    // "Plant.Config::parent", 'plant' sends GetConfiguration::parent. The two answers hold
    // different members, x and z, so a read by the wrong way would miss the duplicate.
    answer("Plant.Config::parent", ErrorValue::SUCCESS, R"({"x": 1})");
    // The failure that stands for a parent not yet in the configuration; add goes on from it and
    // creates the parent.
    answer("Plant.Config::none", ErrorValue::INVALID_SUBSYMBOL, "null");
    answer("GetConfiguration::parent", ErrorValue::SUCCESS, R"({"z": 1})");
    struct Case {
        char const* code;
        std::string expected;
        std::vector<std::string> sent;
        char const* write;  // of the SetConfiguration, when one is sent
    };
    // The last part of the path is split off and the rest is read first. If the parent exists, the
    // value is written under the full path. If it does not, the parent itself is the symbol
    // written: add gives it an object with the new member, {"y":"v"}, while add_vector gives it a
    // vector of one element, [5.0], in which the name y no longer occurs.
    Case const cases[] = {
        {"return o.add('Plant', 'default', 'parent::x', 5)",
         failure_text("CONFIG_ACTION_ADD", "An item with name x already exists."),
         {"Plant.Config::parent"},
         nullptr},
        {"return o.add('Plant', 'default', 'parent::y', 5)",
         "",
         {"Plant.Config::parent", "SetConfiguration"},
         R"({"data":5.0,"domain":"Plant","name":"default","symbol":"parent::y"})"},
        // A parent that does not exist yet is written whole, holding just the new member.
        {"return o.add('Plant', 'default', 'none::y', 'v')",
         "",
         {"Plant.Config::none", "SetConfiguration"},
         R"({"data":{"y":"v"},"domain":"Plant","name":"default","symbol":"none"})"},
        {"return o.add('Plant', 'plant', 'parent::z', 1)",
         failure_text("CONFIG_ACTION_ADD", "An item with name z already exists."),
         {"GetConfiguration::parent"},
         nullptr},
        {"return o.add_vector('Plant', 'default', 'parent[3]', 5)",
         "",
         {"Plant.Config::parent", "SetConfiguration"},
         R"({"data":5.0,"domain":"Plant","name":"default","symbol":"parent[3]"})"},
        {"return o.add_vector('Plant', 'default', 'none::y', 5)",
         "",
         {"Plant.Config::none", "SetConfiguration"},
         R"({"data":[5.0],"domain":"Plant","name":"default","symbol":"none"})"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(run(c.code), c.expected) << c.code;
        // A copy, because take_names on the next line empties host.sent.
        std::vector<SentCommand> const sent = host.sent;
        EXPECT_EQ(take_names(), c.sent) << c.code;
        // The size check keeps sent[1] in range when the comparison of names has already failed.
        if (c.write != nullptr && sent.size() == 2) {
            EXPECT_EQ(json_text(sent[1].write), c.write) << c.code;
            EXPECT_EQ(sent[1].options, 16u) << c.code;
        }
        // With GetConfiguration the domain and the name travel in the written value, since the
        // command's name holds only the path.
        if (sent.size() == 1 && sent[0].name == "GetConfiguration::parent") {
            EXPECT_EQ(json_text(sent[0].write), R"({"domain":"Plant","name":"plant"})");
        }
    }
    // A key the configuration cannot hold is refused before anything is read.
    std::string const refused = run("return o.add('Plant', 'default', 'parent::a*b', 1)");
    EXPECT_TRUE(refused.starts_with("OrvixLua/ERROR_CONFIG_STRING(OrvixLua/CONFIG_ACTION_ADD(),Invalid key 'a*b'"))
        << refused;
    // Not even the parent was read, so the key is checked ahead of the first command.
    EXPECT_TRUE(take_names().empty());
}

TEST_F(ModuleConfigTest, delete_value_empties_a_binary_member_and_removes_any_other) {
    answer("SetConfiguration", ErrorValue::SUCCESS, "null");
    Value stored = json_value(R"({"s": {"n": 1}, "m": 2})");
    uint8_t const bytes[] = {1, 2, 3};
    // JSON has no binary type, so the member is added by hand; for the same reason the answer is
    // stored directly and not through answer().
    ValueRef(stored)["s"].get_object().insert("bin", Value(OrvixSrv::Binary{3, bytes}));
    host.answers["Plant.Config"] = Answer{ErrorValue::SUCCESS, stored, ""};
    struct Case {
        char const* symbol;
        uint32_t options;
        ValueType data;
    };
    // The binary member is replaced by an empty Binary, with 144 for Replace and Config. The
    // others are removed with Delete, 1024, and carry no data, which reads as null.
    Case const cases[] = {
        {"s::bin", 144, ValueType::Binary}, {"s::n", 1024, ValueType::Null}, {"m", 1024, ValueType::Null}};
    for (Case const& c : cases) {
        EXPECT_EQ(run(std::string("return o.delete_value('Plant', 'default', '") + c.symbol + "')"), "") << c.symbol;
        // The first command reads the whole configuration, which tells whether the member is
        // binary; the second makes the change.
        ASSERT_EQ(host.sent.size(), 2u) << c.symbol;
        EXPECT_EQ(host.sent[0].name, "Plant.Config");
        EXPECT_EQ(host.sent[1].options, c.options) << c.symbol;
        ConstValueRef const data = ConstValueRef(host.sent[1].write)["data"];
        EXPECT_EQ(data.type(), c.data) << c.symbol;
        EXPECT_EQ(data.size(), 0u) << c.symbol;
        EXPECT_EQ(json_text(ConstValueRef(host.sent[1].write)["symbol"]), std::string("\"") + c.symbol + "\"");
        host.sent.clear();
    }
    // Without the configuration nothing is sent, and the read's failure is the answer.
    host.answers["Plant.Config"] = Answer{ErrorValue::INSUFFICIENT_ACCESS, Value(), "not yours"};
    EXPECT_EQ(run("return o.delete_value('Plant', 'default', 'm')"), failure_text("CONFIG_ACTION_DELETE", "not yours"));
    // The failed read is the one command; without knowing the member's type no write may follow.
    EXPECT_EQ(take_names(), std::vector<std::string>{"Plant.Config"});
}

TEST_F(ModuleConfigTest, import_config_imports_only_a_text_that_parses) {
    answer("Import", ErrorValue::SUCCESS, "null");
    EXPECT_EQ(run(R"(return J(o.import_config('{"OrvixLua": {"a": 1}}')))"), R"("")");
    ASSERT_EQ(host.sent.size(), 1u);
    // The command receives the parsed value, not the text the script passed in.
    EXPECT_EQ(json_text(host.sent[0].write), R"({"OrvixLua":{"a":1}})");
    host.sent.clear();

    std::string const broken = run(R"(return o.import_config('{"OrvixLua": {"a": 1'))");
    // The two closing braces are missing. The detail is the message of SYNTAX, " - " and then the
    // parser's own words, which are left out of the comparison.
    std::string const start = "OrvixLua/ERROR_CONFIG_STRING(OrvixLua/CONFIG_ACTION_IMPORT()," +
                              OrvixSrv::error_value_message(ErrorValue::SYNTAX, false) + " - ";
    EXPECT_TRUE(broken.starts_with(start)) << broken;
    EXPECT_TRUE(host.sent.empty());

    answer("Import", ErrorValue::INVALID_PARAMETER, "null", "unknown domain");
    // A failure of the command has the same form, message and " - " and reason; without a reason,
    // as in the next case, the separator goes too.
    EXPECT_EQ(run("return o.import_config('{}')"),
              failure_text("CONFIG_ACTION_IMPORT",
                           OrvixSrv::error_value_message(ErrorValue::INVALID_PARAMETER, false) + " - unknown domain"));
    answer("Import", ErrorValue::INVALID_PARAMETER, "null");
    EXPECT_EQ(run("return o.import_config('{}')"), failure_text("CONFIG_ACTION_IMPORT", ErrorValue::INVALID_PARAMETER));
    // A table instead of a text ends the call without results, as the wrong arguments of update
    // and add do.
    EXPECT_EQ(run("return select('#', o.import_config({}))"), "0");
}

}  // namespace
}  // namespace OrvixLua::Testing
