// The page-template compiler: how placeholders and output tags are rewritten, what stays as it is, that long
// texts compile in one linear scan, and that read_file hands out ".hmilp" templates compiled.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "lua/orvix_module.h"
#include "lua/template_compiler.h"
#include "lua_test_state.h"

namespace OrvixSrv::Testing {
namespace {

using namespace std::string_view_literals;

std::string compiled(std::string text) {
    TemplateCompiler::compile(text);
    return text;
}

TEST(TemplateCompiler, placeholders_and_output_tags_become_escaping_tags_unless_a_filter_says_otherwise) {
    struct Case {
        std::string_view text;
        std::string_view compiled;
    };
    Case const cases[] = {
        {"{{ x }}", "<%= hmi.html_escape( x ) %>"},
        {"<p>{{a}}{{ b }}</p>", "<p><%= hmi.html_escape( a ) %><%= hmi.html_escape( b ) %></p>"},
        {"{{}}", "<%= hmi.html_escape(  ) %>"},
        {"{{ TITLE|lang }}", "<%= hmi.html_escape(localize.localize(\"TITLE\", \"OrvixSrv\")) %>"},
        // The filter is cut from the trimmed text; the key keeps the blank before it.
        {"{{ key |lang}}", "<%= hmi.html_escape(localize.localize(\"key \", \"OrvixSrv\")) %>"},
        {"{{k|lang_html}}", "<%= localize.localize(\"k\", \"OrvixSrv\") %>"},
        {"{{ v|html }}", "<%= v %>"},
        {"{{ n|floor }}", "<%= math.floor(n) %>"},
        {"<%=x%>", "<%= hmi.html_escape( x ) %>"},
        {"<%=x|html%>", "<%= x %>"},
        {"<%= n|floor %>", "<%= math.floor(n) %>"},
        {"<%=\t\f\v v \t%>", "<%= hmi.html_escape( v ) %>"},
        // An expression that escapes or localizes itself is not escaped again.
        {"<%= hmi.html_escape(v) %>", "<%= hmi.html_escape(v) %>"},
        {"<%=  '<' .. localize.localize('k', 'D') %>", "<%= '<' .. localize.localize('k', 'D') %>"},
        // The shortest inner text wins: up to the first closer after the opener.
        {"{{{x}}}", "<%= hmi.html_escape( {x ) %>}"},
        {"<%= a %> %>", "<%= hmi.html_escape( a ) %> %>"},
        {"{{ a\0b }}"sv, "<%= hmi.html_escape( a\0b ) %>"sv},
        {"{{ \xE2\x80\x94 }}", "<%= hmi.html_escape( \xE2\x80\x94 ) %>"},
    };
    for (Case const& c : cases) EXPECT_EQ(compiled(std::string(c.text)), c.compiled) << c.text;
}

TEST(TemplateCompiler, texts_without_a_placeholder_or_output_tag_on_one_line_pass_unchanged) {
    std::string_view const texts[] = {
        "",
        "plain text",
        "{ a }} {{ b",
        "a } b { c %> d <%",
        "<% for i = 1, 2 do %>x<% end %>",
        "{{ a\n}}",
        "{{ a\r}}",
        "<%= a\n %>",
        "<%= a\r\n %>",
        "{{ a \xE2\x80\xA8 }}",
        "<%= a \xE2\x80\xA9 %>",
        // A truncated line separator at the very end.
        "{{ a \xE2\x80",
    };
    for (std::string_view const text : texts) EXPECT_EQ(compiled(std::string(text)), text) << text;
}

TEST(TemplateCompiler, a_line_end_stops_only_the_placeholder_or_tag_it_cuts) {
    struct Case {
        char const* text;
        char const* compiled;
    };
    Case const cases[] = {
        {"{{ a\n}} {{ b }}", "{{ a\n}} <%= hmi.html_escape( b ) %>"},
        {"{{ a\xE2\x80\xA9}}{{b}}", "{{ a\xE2\x80\xA9}}<%= hmi.html_escape( b ) %>"},
        {"{{ a }}\n{{ b }}", "<%= hmi.html_escape( a ) %>\n<%= hmi.html_escape( b ) %>"},
        {"{{ {{ \n<%= <%= x %>", "{{ {{ \n<%= hmi.html_escape( <%= x ) %>"},
    };
    for (Case const& c : cases) EXPECT_EQ(compiled(c.text), c.compiled) << c.text;
}

TEST(TemplateCompiler, long_texts_compile_in_one_pass) {
    std::size_t const megabyte = 1 << 20;
    std::string const line = "<p>{{ v }}</p>\n";
    std::string page;
    while (page.size() < megabyte) page += line;
    std::string expected;
    for (std::size_t i = 0; i < page.size() / line.size(); ++i) expected += "<p><%= hmi.html_escape( v ) %></p>\n";
    EXPECT_EQ(compiled(page), expected);

    std::string const expression(megabyte, 'x');
    EXPECT_EQ(compiled("{{ " + expression + " }}"), "<%= hmi.html_escape( " + expression + " ) %>");

    // Openers that never close, or close only past a line end: each is given up without scanning the rest
    // of the text again.
    std::string unclosed;
    while (unclosed.size() < megabyte) unclosed += "{{<%=";
    EXPECT_EQ(compiled(unclosed), unclosed);
    std::string const cut = unclosed + "\n}}%>";
    EXPECT_EQ(compiled(cut), cut);
}

TEST(TemplateCompiler, read_file_hands_out_hmilp_templates_compiled) {
    std::string const base = ::testing::TempDir() + "lua_template_" + std::to_string(::getpid());
    std::string const text = "<p>{{ name }}</p><%= n|floor %>";
    for (char const* extension : {".hmilp", ".lp"}) {
        std::ofstream out(base + extension, std::ios::binary);
        out << text;
    }
    LuaState lua;
    std::string const read = "local t, p = require('OrvixSrv').read_file('" + base;
    EXPECT_EQ(lua.run(read + ".hmilp') return t .. '|' .. p"),
              "<p><%= hmi.html_escape( name ) %></p><%= math.floor(n) %>|" + base + ".hmilp");
    EXPECT_EQ(lua.run(read + ".lp') return t"), text);
    std::remove((base + ".hmilp").c_str());
    std::remove((base + ".lp").c_str());
}

bool lookup_cached_template(std::string const& name, std::string& text) {
    if (name != "cached.hmilp") return false;
    text = "{{ T|lang_html }}";
    return true;
}

TEST(TemplateCompiler, read_file_compiles_an_hmilp_template_from_the_cache_too) {
    LuaState lua;
    set_script_file_lookup(lookup_cached_template);
    EXPECT_EQ(lua.run("return require('OrvixSrv').read_file('/no/such/dir/cached.hmilp')"),
              "<%= localize.localize(\"T\", \"OrvixSrv\") %>");
    set_script_file_lookup(nullptr);
}

}  // namespace
}  // namespace OrvixSrv::Testing
