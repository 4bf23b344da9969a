// The page renderer of the data archive ("wsapi/hmisrv.lua") on a bare Lua state: how a template's
// placeholders and output tags are rewritten, what a rendered page holds, and which page a request gets.

#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>

#include "lua_test_files.h"

namespace OrvixLua::Testing {
namespace {

// Loads the renderer's Lua source into a fresh state for each test and calls its functions through
// the C API. The constructor registers the translator first, then runs the renderer's chunk and
// keeps the returned module in the global hmisrv, which the helpers look up again for each call.
// Template text goes through compile to become tag text, and render turns that into a page; run
// executes Lua code that sets up globals or asks for the page of a request. What one chunk sets
// stays in the state for the later calls of the same test.
class PageRendererTest : public ::testing::Test {
protected:
    PageRendererTest() {
        state = luaL_newstate();
        luaL_openlibs(state);
        // The renderer takes its translator from the archive's template module.
        std::string const translator = file_text(std::filesystem::path(ORVIX_LUA_DATA_DIR) / "cgilua/lp.lua");
        EXPECT_EQ(luaL_loadbufferx(state, translator.data(), translator.size(), "lp", "t"), LUA_OK);
        lua_getglobal(state, "package");
        lua_getfield(state, -1, "preload");
        // The stack holds chunk, package, preload; turning the three by -1 brings the chunk to the
        // top, where lua_setfield expects the value.
        lua_rotate(state, -3, -1);
        // The chunk is stored without being called: require runs a preload entry as the loader on
        // the first request for that name.
        lua_setfield(state, -2, "cgilua.lp");
        lua_pop(state, 2);
        std::string const source = file_text(std::filesystem::path(ORVIX_LUA_DATA_DIR) / "wsapi/hmisrv.lua");
        EXPECT_EQ(luaL_loadbufferx(state, source.data(), source.size(), "hmisrv", "t"), LUA_OK);
        EXPECT_EQ(lua_pcall(state, 0, 1, 0), LUA_OK);
        lua_setglobal(state, "hmisrv");
    }
    ~PageRendererTest() override { lua_close(state); }

    // Runs a chunk and answers its one result as a text, or the error message after "error: ".
    std::string run(std::string const& code) {
        if (luaL_dostring(state, code.c_str()) != LUA_OK) {
            std::string const message = lua_tostring(state, -1);
            lua_pop(state, 1);
            return "error: " + message;
        }
        // Numbers count as strings here and come back as text. For other values lua_tostring gives
        // null, so their type name is answered instead, such as "nil".
        std::string const text = lua_isstring(state, -1) ? lua_tostring(state, -1) : luaL_typename(state, -1);
        lua_pop(state, 1);
        return text;
    }

    // Calls one function of the module with one text. The module table is removed from below the
    // function, so that lua_pcall takes everything pushed here and the stack ends as it began.
    std::string call(char const* function, std::string const& text) {
        lua_getglobal(state, "hmisrv");
        lua_getfield(state, -1, function);
        lua_remove(state, -2);
        lua_pushlstring(state, text.data(), text.size());
        if (lua_pcall(state, 1, 1, 0) != LUA_OK) {
            std::string const message = lua_tostring(state, -1);
            lua_pop(state, 1);
            return "error: " + message;
        }
        std::string const result = lua_tostring(state, -1);
        lua_pop(state, 1);
        return result;
    }

    // The render function is pushed before compile runs. That works because call leaves the stack
    // as it found it, so the compiled text lands right above the function as its first argument.
    std::string render(std::string const& text) {
        lua_getglobal(state, "hmisrv");
        lua_getfield(state, -1, "render");
        lua_remove(state, -2);
        std::string const compiled = call("compile", text);
        lua_pushlstring(state, compiled.data(), compiled.size());
        // The second argument stays empty: the values a page shows are set as globals of the state
        // beforehand.
        lua_newtable(state);
        if (lua_pcall(state, 2, 1, 0) != LUA_OK) {
            std::string const message = lua_tostring(state, -1);
            lua_pop(state, 1);
            return "error: " + message;
        }
        std::string const page = lua_tostring(state, -1);
        lua_pop(state, 1);
        return page;
    }

    lua_State* state = nullptr;
};

TEST_F(PageRendererTest, placeholders_and_output_tags_are_rewritten_to_escaping_tags) {
    struct Case {
        char const* text;
        char const* compiled;
    };
    // Spaces count in the expected texts: "{{ key |lang}}" loses the leading blank but looks up
    // "key " with the trailing one. In "{{{x}}}" the first two braces open and the first "}}"
    // closes, so "{x" is the expression and one brace is left as text. An output tag without a
    // filter gets no escaping of its own.
    Case const cases[] = {
        {"{{a}}{{ b }}", "<%= hmi.html_escape( a ) %><%= hmi.html_escape( b ) %>"},
        {"{{}}", "<%= hmi.html_escape(  ) %>"},
        {"{ a }} {{ b", "{ a }} {{ b"},
        {"{{ key |lang}}", "<%= hmi.html_escape(localize.localize(\"key \", \"OrvixSrv\")) %>"},
        {"{{k|lang_html}}", "<%= localize.localize(\"k\", \"OrvixSrv\") %>"},
        {"{{ v|html }}", "<%= v %>"},
        {"<%=x|html%>", "<%= x %>"},
        {"<%= n|floor %>", "<%= math.floor(n) %>"},
        {"<%= hmi.html_escape(v) %>", "<%= hmi.html_escape(v) %>"},
        {"<%=  '<' .. localize.localize('k', 'D') %>", "<%= '<' .. localize.localize('k', 'D') %>"},
        {"<% for i = 1, 2 do %>", "<% for i = 1, 2 do %>"},
        // A placeholder or tag over a line break stays as it is; a later one on one line is still found.
        {"{{ a\n}} {{ b }}", "{{ a\n}} <%= hmi.html_escape( b ) %>"},
        {"<%= a\r %>", "<%= a\r %>"},
        {"{{ a \xE2\x80\xA8 }}", "{{ a \xE2\x80\xA8 }}"},
        {"{{{x}}}", "<%= hmi.html_escape( {x ) %>}"},
        {"plain text", "plain text"},
    };
    for (Case const& c : cases) EXPECT_EQ(call("compile", c.text), c.compiled) << c.text;
}

TEST_F(PageRendererTest, a_rendered_page_holds_its_text_and_the_escaped_values) {
    // The name holds the four characters whose escapes the first case expects, and the number has
    // a fraction for the floor filter to cut.
    ASSERT_EQ(run("name = '<b>&\"' number = 2.75 return 'set'"), "set");
    ASSERT_EQ(run("package.preload['OrvixSrv'] = nil return 'none'"), "none");
    struct Case {
        char const* text;
        char const* page;
    };
    // Lua drops a line break right after the opening of a long string and ends it at the matching
    // bracket, so the cases with "\nfirst line" and "]]" check that page text survives being
    // carried into Lua code.
    Case const cases[] = {
        {"<p>{{ name }}</p>", "<p>&#60;b&#62;&#38;&#34;</p>"},
        {"<p>{{ name|html }}</p>", "<p><b>&\"</p>"},
        {"{{ number|floor }} {{ number }}", "2 2.75"},
        {"<% for i = 1, 3 do %>{{ i }},<% end %>", "1,2,3,"},
        {"<% local t = 'é' %><%= t %>", "\xC3\xA9"},
        // Without the server module the key stands for its text.
        {"{{ TITLE|lang }}", "TITLE"},
        {"\nfirst line\n", "\nfirst line\n"},
        {"a ]] b ]=] c ]==] d", "a ]] b ]=] c ]==] d"},
        {"<%= nil %>|", "|"},
        {"<% x = 1", "error: page template: a Lua tag opened at byte 1 is not closed"},
    };
    for (Case const& c : cases) EXPECT_EQ(render(c.text), c.page) << c.text;
}

// The page comes from the server module's reader: a request of domain D gets D's own page of that name first.
TEST_F(PageRendererTest, run_answers_the_page_of_the_request_preferring_the_domains_own) {
    // The snippet is handed over as a global string, so its text needs no quoting inside the chunk
    // below.
    std::string const snippet = file_text(std::filesystem::path(ORVIX_LUA_DATA_DIR) / "lp_snippets/config_snippet.lp");
    lua_pushlstring(state, snippet.data(), snippet.size());
    lua_setglobal(state, "snippet");
    // Stands in for the server module: read_file answers a text and its name, or nothing for an
    // unknown name. page_of joins status and body into one text to compare.
    ASSERT_EQ(run(R"(
        files = {
            ["Default.lp"] = "<p>shared {{ env.CURRENT_DOMAIN }}</p>",
            ["D/Default.lp"] = "<p>D's own</p>",
            ["Log.hmilp"] = "<p><%= v %></p>",
            ["lp_snippets/config_snippet.lp"] = snippet,
        }
        package.preload["OrvixSrv"] = function()
            return {
                read_file = function(name) if files[name] then return files[name], name end end,
                get_localized_string = function(key, domain) return key .. "@" .. domain end,
            }
        end
        function page_of(env)
            local response = hmisrv.run(env)
            return response.status .. " " .. table.concat(response.body)
        end
        v = "<raw>"
        return "set")"),
              "set");
    struct Case {
        char const* env;
        char const* answer;
    };
    // "pages/Default.lp" is in no table entry, yet D gets "D/Default.lp", so the directory is not
    // needed for a match. Without CURRENT_DOMAIN the placeholder writes nothing.
    Case const cases[] = {
        {"{SCRIPT_FILENAME = 'Default.lp', CURRENT_DOMAIN = 'D'}", "200 <p>D's own</p>"},
        {"{SCRIPT_FILENAME = 'Default.lp', CURRENT_DOMAIN = 'E'}", "200 <p>shared E</p>"},
        {"{SCRIPT_FILENAME = 'pages/Default.lp', CURRENT_DOMAIN = 'D'}", "200 <p>D's own</p>"},
        {"{SCRIPT_FILENAME = 'Default.lp'}", "200 <p>shared </p>"},
        // The reader has compiled such a template already; its values are written as it says.
        {"{SCRIPT_FILENAME = 'Log.hmilp'}", "200 <p><raw></p>"},
        {"{SCRIPT_FILENAME = 'lp_snippets/config_snippet.lp', CURRENT_DOMAIN = 'A&B'}",
         "200 \n<div class=\"config-snippet\" data-domain=\"A&#38;B\"></div>\n"},
        {"{SCRIPT_FILENAME = 'Missing.lp'}", "error: page template not found: Missing.lp"},
        {"{}", "error: page template: no page named"},
    };
    // Each env is Lua source for a table and is pasted into the call as it stands.
    for (Case const& c : cases) EXPECT_EQ(run(std::string("return page_of(") + c.env + ")"), c.answer) << c.env;
}

}  // namespace
}  // namespace OrvixLua::Testing
