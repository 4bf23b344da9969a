#pragma once

// A page the server writes itself: a page template with its support texts and its named variables, rendered
// once in a fresh Lua state. The template is compiled (TemplateCompiler), translated into Lua code by the
// support file's "translate", wrapped into the support text, whose "parse" takes the variables as its
// parameters, and run; the page is the text that "parse" returns.

#include <lua.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "Helper/file_buffer.h"
#include "OrvixSrv/Value.h"
#include "lua/script_function.h"

namespace OrvixSrv {

// The support texts of the data archive: the wrapper chunk (with the places "@PARAMETERS@" and "@TEMPLATE@")
// and the template module whose function "translate" turns a template into Lua code. A record with an empty
// text or a file without bytes cannot render.
struct TemplateSupport {
    std::string text;
    File::FileContent file;
};

// The names of the archive entries that a TemplateSupport is read from.
inline constexpr char kTemplateSupportTextEntry[] = "lua/lua_template_parse.in";
inline constexpr char kTemplateSupportFileEntry[] = "cgilua/lp.lua";

// True for exactly the 22 reserved words of Lua 5.4 (case-sensitive).
bool is_lua_keyword(std::string_view name);

class LuaPageTemplate {
public:
    LuaPageTemplate(std::string mime_type, File::FileContent template_file, TemplateSupport support);
    LuaPageTemplate(LuaPageTemplate const&) = default;
    LuaPageTemplate(LuaPageTemplate&&) noexcept = default;
    LuaPageTemplate& operator=(LuaPageTemplate const&) = default;
    LuaPageTemplate& operator=(LuaPageTemplate&& other) noexcept;
    ~LuaPageTemplate() = default;

    // Inserts or replaces the variable; the variables become a map on the first one.
    void set_variable(std::string const& name, Value value);
    // The file's bytes as a text variable (empty without bytes).
    void set_file_variable(std::string const& name, File::FileContent const& file);

    // Renders the page text; true when it now holds the page. On false it holds the compiled template. A job
    // renders once: rendering consumes the template.
    bool render();

    // The variables' values as a Vector in the order of their names, with the parameter list built from the
    // same pass; Null (and no parameter list) when a name is not a usable Lua name.
    Value bind_variables();

    // Both support texts are there (an empty wrapper or a module without bytes cannot render).
    bool can_render() const { return !support_.text.empty() && !support_.file.data.empty(); }

    std::string const& mime_type() const { return mime_type_; }
    std::string const& page_text() const { return page_text_; }
    std::string& page_text() { return page_text_; }
    std::string const& cookie_text() const { return cookie_text_; }
    std::string& cookie_text() { return cookie_text_; }
    ConstValueRef variables() const { return variables_; }
    std::optional<std::string> const& parameter_list() const { return parameter_list_; }

private:
    // The wrapper chunk with the parameter list and the translated page code put in; empty on failure.
    LuaScript translate(lua_State* state);
    bool parse(lua_State* state, LuaScript const& chunk, Value& values);

    std::string mime_type_;
    File::FileContent template_file_;
    std::string page_text_;
    std::string cookie_text_;
    TemplateSupport support_;
    Value variables_;
    std::optional<std::string> parameter_list_;
};

}  // namespace OrvixSrv
