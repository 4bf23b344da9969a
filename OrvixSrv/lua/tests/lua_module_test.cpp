// The module "OrvixSrv": its constants, the text and JSON functions every state has, and the functions that
// act only for a registered runtime owner.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "Helper/error_values.h"
#include "control_hash_ring.h"
#include "lua/lua_handler.h"
#include "lua/lua_state_registry.h"
#include "lua_test_state.h"
#include "recording_host.h"

namespace OrvixSrv::Testing {
namespace {

// Short scripts call the module, and the text of their results is compared with what is expected.
// Functions that need no owner run in a bare LuaState. The others run in the state of OwnedState's
// handler, registered for the length of a test and backed by a recording host, whose answers a
// test can set and whose last session it can read. Two things outlast a single test: the script
// file lookup, which its test sets back to null, and the control hash ring, which is one shared
// instance.
void check(LuaState const& lua, std::initializer_list<LuaCase> cases) {
    for (LuaCase const& c : cases) EXPECT_EQ(lua.run(c.code), c.expected) << c.code;
}

// The count takes in function entries alone, so a new constant leaves it as it is, while a
// function added to or removed from the module must change the 31.
TEST(OrvixModule, holds_the_constants_and_thirty_one_functions) {
    LuaState lua;
    check(lua, {
                   {"local o = require('OrvixSrv') return o.CONFIG_VD .. o.ValueType_Any .. o.ValueType_Message",
                    "/Config25665"},
                   {"local o = require('OrvixSrv') return o.CommandOption_Delete .. ' ' .. o.HMI_E_AUTH_WAIT .. ' ' "
                    ".. o.HMI_E_INITIALIZE_PASSWORD .. ' ' .. o.Access_ReadWrite",
                    "1024 2057 4617 3"},
                   {"local n = 0 for _, f in pairs(require('OrvixSrv')) do "
                    "if type(f) == 'function' then n = n + 1 end end return n",
                    "31"},
                   {"return require('rings')", "true"},
                   {"return type(require('lfs').dir)", "function"},
               });
}

// html_escape writes a character as its decimal code, 32 for the space and 60 for '<', but leaves
// letters, the underscore and the two UTF-8 bytes 195 169 alone. A number comes back as a number
// and a table as nil. escape_for_gsub doubles '%', the escape character of a gsub replacement, and
// puts a backslash before quotes.
TEST(OrvixModule, text_functions_escape_and_unescape) {
    LuaState lua;
    check(lua, {
                   {"return require('OrvixSrv').html_escape(' ')", "&#32;"},
                   {"return require('OrvixSrv').html_escape('a<b_\\195\\169')", "a&#60;b_\xC3\xA9"},
                   {"return math.type(require('OrvixSrv').html_escape(5))", "integer"},
                   {"return require('OrvixSrv').html_escape({})", "nil"},
                   {"return require('OrvixSrv').escape_for_gsub('100% \"x\"')", "100%% \\\"x\\\""},
                   {"return require('OrvixSrv').escape_for_gsub(2.5)", "2.5"},
                   {"return require('OrvixSrv').html_unescape('&lt;b&gt; &amp;')", "<b> &"},
                   {"local o = require('OrvixSrv') return tostring(o.constant_time_compare('ab', 'ab')) .. "
                    "tostring(o.constant_time_compare('ab', 'ac')) .. tostring(o.constant_time_compare('ab', 1))",
                    "truefalsefalse"},
               });
    // 258 is the number of UNEXPECTED; the expected text comes from the C++ function, so a change
    // of wording does not break the test.
    EXPECT_EQ(lua.run("return require('OrvixSrv').get_error_string_pretty(258)"),
              error_value_message(ErrorValue::UNEXPECTED, false));
}

TEST(OrvixModule, json_texts_of_values_and_values_of_json_texts) {
    Value tree;
    tree.ensure_object().insert("html", Value("</script>"));
    LuaState lua;
    lua.bind("v", tree);
    std::string const for_script = lua.run("return require('OrvixSrv').json_string_for_script(v)");
    EXPECT_NE(for_script.find(R"(\u003C/script\u003E)"), std::string::npos) << for_script;
    EXPECT_EQ(for_script.find('<'), std::string::npos) << for_script;
    EXPECT_EQ(lua.run("return require('OrvixSrv').json_string(v)"), "{\n    \"html\": \"</script>\"\n}");
    // A wrong argument type raises a Lua error, whose text lua.run hands back.
    EXPECT_NE(lua.run("return require('OrvixSrv').json_string('text')").find("luaL_Value expected"), std::string::npos);
    // Type 7 is the object and 0 is Null. In the last case the handle c points to a member that
    // has since been removed from its parent, and json_string then returns no value instead of a
    // text.
    check(lua, {
                   {"local j = require('OrvixSrv').json_from_string('{\"a\": [1, 2], \"b\": true}') "
                    "return j:type() .. ' ' .. j:get('a'):size()",
                    "7 2"},
                   // a text that breaks off gives Null, not the members read before the fault
                   {"return require('OrvixSrv').json_from_string('{\"a\": [1, 2], \"b\": tru'):type()", "0"},
                   {"return require('OrvixSrv').json_from_string(5)", "nil"},
                   {"local h = Value.new(v) local c = h:get('html') h:remove('html') "
                    "return select('#', require('OrvixSrv').json_string(c))",
                    "0"},
               });
}

// Plays the part of the script cache and knows one bare name; on a miss the text stays untouched
// and false sends read_file on to its nil result.
bool lookup_cached(std::string const& name, std::string& text) {
    if (name != "cached.lp") return false;
    text = "from the cache";
    return true;
}

TEST(OrvixModule, read_file_reads_the_disk_then_the_cache_by_bare_name) {
    // The process id keeps test runs going on at the same time from sharing a file.
    std::string const path = ::testing::TempDir() + "lua_read_file_" + std::to_string(::getpid()) + ".txt";
    {
        // The inner scope closes the stream, so the bytes are on disk before the script reads
        // them. The file starts with a UTF-8 byte order mark, which read_file must drop: the
        // expected text is just "on disk".
        std::ofstream out(path, std::ios::binary);
        out << "\xEF\xBB\xBFon disk";
    }
    LuaState lua;
    set_script_file_lookup(lookup_cached);
    EXPECT_EQ(lua.run("local t, p = require('OrvixSrv').read_file('" + path + "') return t .. '|' .. p"),
              "on disk|" + path);
    // For a path that is not on disk, the lookup is asked for the part after the last slash or
    // backslash, so both '/no/such/dir/cached.lp' and 'c:\x\cached.lp' end as "cached.lp". The
    // second result is still the full path as the script gave it.
    check(lua, {
                   {"return require('OrvixSrv').read_file('/no/such/dir/cached.lp')", "from the cache"},
                   {"return select(2, require('OrvixSrv').read_file('c:\\\\x\\\\cached.lp'))", "c:\\x\\cached.lp"},
                   {"return require('OrvixSrv').read_file('/no/such/dir/other.lp')", "nil"},
                   {"return require('OrvixSrv').read_file(1)", "nil"},
               });
    // The lookup is set outside any one state; left in place, it would answer for later tests as
    // well.
    set_script_file_lookup(nullptr);
    std::remove(path.c_str());
}

// Gives each test a handler that is registered as the owner of its state, with session S1 and
// socket 7.
class OwnedState : public ::testing::Test {
protected:
    OwnedState() {
        Context context("OrvixLua");
        context.session().set_id("S1");
        handler_ = std::make_shared<OrvixLua::LuaHandler>(&host_, nullptr, context, false, open_orvix_module, nullptr);
        registration_ = std::make_unique<OrvixLua::LuaStateRegistry::Registration>(handler_->state(), 7, handler_);
    }
    // The registration goes first, while the state that serves as its key still exists; releasing
    // the handler before it would turn that order round.
    ~OwnedState() override {
        registration_.reset();
        handler_.reset();
    }
    std::string run(std::string const& code) { return run_lua(handler_->state(), code); }

    // Declared before the handler, which keeps its address, and so destroyed after it.
    RecordingHost host_;
    std::shared_ptr<OrvixLua::LuaHandler> handler_;
    std::unique_ptr<OrvixLua::LuaStateRegistry::Registration> registration_;
};

TEST_F(OwnedState, owner_functions_give_nothing_without_an_owner) {
    // A second state that was never registered. The fixture's own handler is registered meanwhile,
    // so the functions must look for the owner of the calling state and not for just any owner.
    LuaState lua;
    for (char const* call : {"to_base64('a')",
                             "control_hash_exists(5)",
                             "get_localized_string('A', 'B')",
                             "eval({'x'})",
                             "update('D', 'default', 'x', 1)",
                             "add('D', 'default', 'x', 1)",
                             "add_vector('D', 'default', 'x', 1)",
                             "delete_value('D', 'default', 'x')",
                             "import_config('{}')",
                             "get_definitions()",
                             "environment()",
                             "check_init_password()",
                             "get_categories('D')",
                             "get_localizations('D')",
                             "init_config('D', '')",
                             "resolve_dollar_data('a', '#/properties/a')",
                             "extract_certificate('x', nil)",
                             "get_types_from_schema(Value.new(), 7, false)",
                             "get_default_value(Value.new())",
                             "select_one_of_schema(Value.new(), Value.new())"}) {
        // Counting the results tells "returned nothing" from "returned nil"; both would look the
        // same in a plain comparison.
        EXPECT_EQ(lua.run(std::string("return select('#', require('OrvixSrv').") + call + ")"), "0") << call;
    }
    // The same function with an owner. The zero byte counts as data: 61 00 62 in hex encodes to
    // YQBi, while stopping at the zero would encode the 'a' alone.
    EXPECT_EQ(run("return require('OrvixSrv').to_base64('a\\0b')"), "YQBi");
}

TEST_F(OwnedState, localized_strings_carry_their_parameters) {
    // The recording host answers with domain, name and the parameters, each followed by a comma,
    // so the text shows exactly what reached it.
    EXPECT_EQ(run("return require('OrvixSrv').get_localized_string('NAME', 'Dom')"), "Dom/NAME()");
    EXPECT_EQ(run("return require('OrvixSrv').get_localized_string('NAME', 'Dom', 'p', 'q')"), "Dom/NAME(p,q,)");
    // A number given as a parameter is taken as an error value and replaced by its name, here
    // UNEXPECTED for 258.
    EXPECT_EQ(run("return require('OrvixSrv').get_localized_string('NAME', 'Dom', 258, 'q')"),
              "Dom/NAME(UNEXPECTED,q,)");
    // One parameter of an unusable type drops all of them, also the valid 'q', yet the string
    // itself is still localized.
    EXPECT_EQ(run("return require('OrvixSrv').get_localized_string('NAME', 'Dom', {}, 'q')"), "Dom/NAME()");
    EXPECT_EQ(handler_->localize("D", "N", std::nullopt, std::string("one")), "D/N(one,)");
}

TEST_F(OwnedState, the_control_hash_ring_remembers_the_last_hundred_hashes) {
    ControlHashRing& ring = ControlHashRing::instance();
    // This has to come before the test records anything. Since 0 counts as seen, a drawn hash must
    // never be 0, which the loop below checks.
    EXPECT_TRUE(ring.contains(0)) << "a fresh ring counts 0 as seen";
    for (int i = 0; i < 2000; ++i) ASSERT_NE(ring.new_hash(), 0u);
    // The number is cut to 32 bits: 4294967296 is 2 to the power of 32, so 777 remains. The first
    // question answers false and records the hash, and the next one finds it.
    EXPECT_EQ(run("return require('OrvixSrv').control_hash_exists(4294967296 + 777)"), "false");
    EXPECT_EQ(run("return require('OrvixSrv').control_hash_exists(777)"), "true");
    // With 777 these 99 make a hundred, so it is still held. The next new hash, 2000000, is the
    // hundred and first and pushes it out.
    for (int i = 0; i < 99; ++i) ASSERT_FALSE(ring.exists_or_record(1000000 + i));
    // contains only looks and records nothing, unlike exists_or_record, so the check does not
    // disturb the count.
    EXPECT_TRUE(ring.contains(777));
    ASSERT_FALSE(ring.exists_or_record(2000000));
    EXPECT_EQ(run("return require('OrvixSrv').control_hash_exists(777)"), "false") << "the oldest is forgotten";
    std::string const drawn = run("return math.type(require('OrvixSrv').get_new_control_hash())");
    EXPECT_EQ(drawn, "integer");
}

TEST_F(OwnedState, exec_gives_the_call_the_command_or_the_extension_result) {
    // The order of precedence: a failed call wins over the command's own result, and that result
    // stands unless it is EXTENSION. Then a nonzero extension number such as 77 becomes the
    // result, while with 0 the value stays EXTENSION.
    struct ExecCase {
        ErrorValue call;
        ErrorValue command;
        uint32_t extension;
        ErrorValue expected;
    } const cases[] = {
        {ErrorValue::SUCCESS, ErrorValue::SUCCESS, 0, ErrorValue::SUCCESS},
        {ErrorValue::NOT_IMPLEMENTED, ErrorValue::SUCCESS, 0, ErrorValue::NOT_IMPLEMENTED},
        {ErrorValue::SUCCESS, ErrorValue::INVALID_PARAMETER, 0, ErrorValue::INVALID_PARAMETER},
        {ErrorValue::SUCCESS, ErrorValue::EXTENSION, 77, static_cast<ErrorValue>(77)},
        {ErrorValue::SUCCESS, ErrorValue::EXTENSION, 0, ErrorValue::EXTENSION},
    };
    for (auto const& c : cases) {
        host_.call_result = c.call;
        host_.command_result = c.command;
        host_.extension_result = c.extension;
        Command command("X");
        EXPECT_EQ(handler_->exec(command), c.expected) << static_cast<int>(c.command) << " " << c.extension;
    }
    // The handler passes the session of the context it was built with on to the host.
    EXPECT_EQ(host_.last_session, "S1");
    // Without a host, exec must report UNEXPECTED and not follow the null pointer; a handler can
    // also be built without a module opener.
    OrvixLua::LuaHandler hostless(nullptr, nullptr, Context(), false, nullptr, nullptr);
    Command command("X");
    EXPECT_EQ(hostless.exec(command), ErrorValue::UNEXPECTED);
}

// The name comes from the message in the payload, not from "original". The host localizes it to
// Dom/<M>(), and the encoding then turns '/', '<', '>' and the parentheses into the codes 47, 60,
// 62, 40 and 41. The severity arrives as a float, hence "3.0".
TEST_F(OwnedState, an_event_reaches_lua_with_its_localized_name_html_encoded) {
    Message message(Context("Dom"), Severity::Error, "<M>");
    Event event(Context("Dom"), "original");
    event.set_payload(Value(ConstMessageView(message)));
    Value tree;
    tree.ensure_object().insert("e", Value(ConstEventView(event)));
    push_value(handler_->state(), tree, nullptr, std::string(), 0);
    lua_setglobal(handler_->state(), "v");
    EXPECT_EQ(run("local e = v:get('e'):value() return e:name() .. '|' .. e:domain() .. '|' .. e:severity()"),
              "Dom&#47;&#60;M&#62;&#40;&#41;|Dom|3.0");
    // Localizing the name needs the owner's host, so in a state without an owner the same event
    // becomes nil.
    LuaState ownerless;
    ownerless.bind("v", tree);
    EXPECT_EQ(ownerless.run("return v:get('e'):value()"), "nil");
    // The state lives until the fixture is torn down, but the tree is a local of this test.
    // Clearing the global and forcing a full collection releases the handle while the tree still
    // exists.
    lua_pushnil(handler_->state());
    lua_setglobal(handler_->state(), "v");
    lua_gc(handler_->state(), LUA_GCCOLLECT);
}

}  // namespace
}  // namespace OrvixSrv::Testing
