// Rendering a page template with the support texts of the data archive: escaping and filters, variables of
// every kind, the names that may be variables, and what a failed rendering leaves.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "lua/page_template.h"
#include "lua/template_compiler.h"

namespace OrvixSrv::Testing {
namespace {

// The bytes are copied by iterator, so a zero byte in the text survives. The size is read from
// data after the copy; read before it, it would describe an empty file.
File::FileContent file_of(std::string const& path, std::string const& text) {
    File::FileContent file;
    file.path = path;
    file.data.assign(text.begin(), text.end());
    file.size = file.data.size();
    return file;
}

// Binary mode keeps line ends and all other bytes as they are stored. A file that cannot be opened
// yields an empty string instead of an error, so a wrong path first shows up as a failed
// rendering.
std::string source_text(char const* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The wrapper goes in as bare text, the module as a file under the entry name that the page
// template expects. Both are read anew on each call, so a test may move its copy away.
TemplateSupport shipped_support() {
    TemplateSupport support;
    support.text = source_text(ORVIX_TEMPLATE_WRAPPER);
    support.file = file_of(kTemplateSupportFileEntry, source_text(ORVIX_TEMPLATE_MODULE));
    return support;
}

LuaPageTemplate page_of(std::string const& text) {
    return LuaPageTemplate("text/html", file_of("page.lp", text), shipped_support());
}

// Title "<a&b>" must come out as "&#60;a&#38;b&#62;" unless the html filter passes it raw, and
// floor turns 2.75 into 2. A variable that was never set renders as nothing, and a localization
// key without a text comes back as itself. Blanks and slashes are escaped too, hence "&#32;" and
// "&#47;".
TEST(LuaPageTemplate, renders_placeholders_tags_and_filters_with_its_variables) {
    struct RenderCase {
        char const* text;
        char const* expected;
    } const cases[] = {
        {"<h1>{{ title }}</h1>", "<h1>&#60;a&#38;b&#62;</h1>"},
        {"<%= title %>", "&#60;a&#38;b&#62;"},
        {"{{ raw|html }}", "<i>x</i>"},
        {"{{ count|floor }} {{ count }}", "2 2.75"},
        {"{{ missing }}.", "."},
        {"{{ PROJECT_KEY|lang }}", "PROJECT_KEY"},
        {"<% for i = 1, 3 do %>{{ i }}<% end %>", "123"},
        {"<%= config:get('name'):value() %> {{ list:size() }}", "Plant&#32;&#38;&#32;Co 2"},
        {"no tags at all", "no tags at all"},
        // The page's own code is put in after the parameter list, so its text is never taken for the place.
        {"@PARAMETERS@ @TEMPLATE@", "@PARAMETERS@ @TEMPLATE@"},
        {"{{ file }}", "&#60;b&#62;bytes&#60;&#47;b&#62;"},
    };
    for (RenderCase const& row : cases) {
        SCOPED_TRACE(row.text);
        // Rendering replaces the page text, so each row needs a job of its own.
        LuaPageTemplate page = page_of(row.text);
        page.set_variable("title", Value("<a&b>"));
        page.set_variable("raw", Value("<i>x</i>"));
        page.set_variable("count", Value(2.75));
        // Objects and lists reach the template as handles, which is why the row reads config
        // through get and value and asks the list for its size.
        Value config;
        config.ensure_object().insert("name", Value("Plant & Co"));
        page.set_variable("config", config);
        Value list;
        list.ensure_vector() << Value(1) << Value(2);
        page.set_variable("list", list);
        // A file variable renders as the file's content, escaped like any other text.
        page.set_file_variable("file", file_of("f", "<b>bytes</b>"));
        ASSERT_TRUE(page.render());
        EXPECT_EQ(page.page_text(), row.expected);
        EXPECT_EQ(page.mime_type(), "text/html");
        // The list holds the names that were set, in alphabetical order and not in the order of
        // setting, whether or not the template uses them. The fallback text turns an absent list
        // into a plain mismatch.
        EXPECT_EQ(page.parameter_list().value_or("<none>"), "config, count, file, list, raw, title");
    }
}

TEST(LuaPageTemplate, a_variable_set_twice_keeps_the_later_value) {
    LuaPageTemplate page = page_of("{{ a }}");
    page.set_variable("a", Value("first"));
    page.set_variable("a", Value("second"));
    ASSERT_TRUE(page.render());
    EXPECT_EQ(page.page_text(), "second");
}

// A name becomes a parameter of the generated Lua function, so it must be an identifier and no
// reserved word. "End" passes because Lua's keywords are case-sensitive, while "é" fails as its
// bytes are outside ASCII letters.
TEST(LuaPageTemplate, only_plain_lua_names_may_be_variables) {
    struct NameCase {
        char const* name;
        bool renders;
    } const cases[] = {
        {"end", false}, {"nil", false}, {"1a", false}, {"a-b", false}, {"", false},   {"a b", false},
        {"a)", false},  {"é", false},   {"_a1", true}, {"End", true},  {"x9_", true}, {"_", true},
    };
    for (NameCase const& row : cases) {
        SCOPED_TRACE(row.name);
        // The template uses no variable at all, so a failure can only come from the name.
        LuaPageTemplate page = page_of("[{{ 1 + 1 }}]");
        // A valid variable stands beside the tested one: a single bad name fails the whole page.
        page.set_variable("ok", Value(1));
        page.set_variable(row.name, Value("v"));
        EXPECT_EQ(page.render(), row.renders);
        EXPECT_EQ(page.page_text(), row.renders ? "[2]" : "[<%= hmi.html_escape( 1 + 1 ) %>]");
        EXPECT_EQ(page.parameter_list().has_value(), row.renders);
    }
}

TEST(LuaPageTemplate, keywords_are_the_reserved_words_of_lua) {
    for (char const* word :
         {"and", "break", "do",  "else", "elseif", "end",    "false",  "for",  "function", "goto",  "if",
          "in",  "local", "nil", "not",  "or",     "repeat", "return", "then", "true",     "until", "while"}) {
        EXPECT_TRUE(is_lua_keyword(word)) << word;
    }
    // Case matters, and "self" and "_ENV" are ordinary names to Lua's grammar although they have a
    // special use.
    for (char const* word : {"And", "self", "_ENV", "continue", ""}) EXPECT_FALSE(is_lua_keyword(word)) << word;
}

// The rows fail in different ways: an error raised while running, a tag without its closer, Lua
// that does not parse, and an index into a nil global.
TEST(LuaPageTemplate, a_failed_rendering_leaves_the_compiled_template_and_never_a_page) {
    char const* const failing[] = {
        "<% error('boom') %>{{ x }}",
        "<p>{{ x }}<% unclosed",
        "<% if then %>",
        "<%= nosuch.field %>",
    };
    for (char const* text : failing) {
        SCOPED_TRACE(text);
        LuaPageTemplate page = page_of(text);
        std::string compiled = text;
        // compile rewrites the string in place. For the first row the expected text therefore
        // holds "<%= hmi.html_escape( x ) %>" instead of "{{ x }}".
        TemplateCompiler::compile(compiled);
        EXPECT_FALSE(page.render());
        EXPECT_EQ(page.page_text(), compiled);
    }
}

TEST(LuaPageTemplate, support_that_cannot_render_fails_the_page) {
    TemplateSupport const good = shipped_support();
    struct SupportCase {
        char const* label;
        std::string text;
        std::string module;
    } const cases[] = {
        {"no wrapper", "", source_text(ORVIX_TEMPLATE_MODULE)},
        {"no module", good.text, ""},
        {"module without translate", good.text, "return {}"},
        {"translate answering no text", good.text, "return { translate = function() return 5 end }"},
        {"wrapper without parse", "return { @PARAMETERS@ }", source_text(ORVIX_TEMPLATE_MODULE)},
        {"parse answering no text", "return { parse = function(@PARAMETERS@) return {} end }",
         source_text(ORVIX_TEMPLATE_MODULE)},
    };
    for (SupportCase const& row : cases) {
        SCOPED_TRACE(row.label);
        TemplateSupport support;
        support.text = row.text;
        support.file = file_of(kTemplateSupportFileEntry, row.module);
        // The support is moved into the page, so it is built again for each row. "plain" has no
        // tags and compiles to itself, which makes it the expected text after each failure.
        LuaPageTemplate page("text/html", file_of("page.lp", "plain"), std::move(support));
        EXPECT_FALSE(page.render());
        EXPECT_EQ(page.page_text(), "plain");
    }
}

TEST(LuaPageTemplate, moving_a_job_takes_its_parameter_list_along_or_clears_it) {
    LuaPageTemplate rendered = page_of("{{ a }}");
    rendered.set_variable("a", Value("x"));
    ASSERT_TRUE(rendered.render());
    LuaPageTemplate target = page_of("other");
    // The target was never rendered, so both its list and its text can only come from the moved
    // job.
    target = std::move(rendered);
    EXPECT_EQ(target.parameter_list().value_or("<none>"), "a");
    EXPECT_EQ(target.page_text(), "x");
    LuaPageTemplate fresh = page_of("fresh");
    // The source has no parameter list now. If the assignment kept the old one, the target would
    // still report "a" from the job before.
    target = std::move(fresh);
    EXPECT_FALSE(target.parameter_list().has_value());
    EXPECT_EQ(target.page_text(), "fresh");
}

}  // namespace
}  // namespace OrvixSrv::Testing
