/*
 * Renders a page template by running it as Lua code. The page text is first rewritten by
 * TemplateCompiler, then the stored variables become a parameter list with a matching argument
 * vector, the support module translates the text into Lua code, and that code, set into a wrapper
 * chunk, is run to give the finished page. Both script runs share one Lua state, whose stack is
 * emptied after each. When a step fails, render returns false and the page text stays as
 * TemplateCompiler left it.
 */
#include "lua/page_template.h"

#include <array>
#include <utility>

#include "lua/orvix_module.h"
#include "lua/template_compiler.h"
#include "lua_state_allocator.h"
#include "lua_value.h"

namespace OrvixSrv {
namespace {

// The size has to match the words: a larger number would add empty entries, which equal an empty
// name.
constexpr std::array<std::string_view, 22> kLuaKeywords = {
    "and", "break", "do",  "else", "elseif", "end",    "false",  "for",  "function", "goto",  "if",
    "in",  "local", "nil", "not",  "or",     "repeat", "return", "then", "true",     "until", "while"};

constexpr char kParametersPlace[] = "@PARAMETERS@";
constexpr char kTemplatePlace[] = "@TEMPLATE@";
constexpr char kWrapperChunkName[] = "template";

// Compared by range and not with isalpha, whose answer depends on the locale.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A name the wrapper can take as a parameter: checked before any Lua runs, so that a variable name can never
// change the code of the chunk it is written into.
bool is_usable_name(std::string_view name) {
    // The empty test comes first because front() on an empty view is undefined. "page_1" passes;
    // "1page", "a-b" and "end" do not.
    if (name.empty() || is_lua_keyword(name)) return false;
    if (!is_ascii_letter(name.front()) && name.front() != '_') return false;
    for (char const c : name) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
    }
    return true;
}

// Only the first occurrence is replaced, and a text without the marker stays as it is.
void replace_first(std::string& text, std::string_view place, std::string const& with) {
    std::size_t const at = text.find(place);
    if (at != std::string::npos) text.replace(at, place.size(), with);
}

std::string text_of(File::FileContent const& file) {
    return std::string(reinterpret_cast<char const*>(file.data.data()), file.data.size());
}

// A string result on top of the stack, moved out; nothing for any other value.
std::optional<std::string> top_string(lua_State* state) {
    // The type is tested with lua_type because lua_isstring also accepts numbers.
    if (lua_type(state, -1) != LUA_TSTRING) return std::nullopt;
    std::size_t length = 0;
    char const* const text = lua_tolstring(state, -1, &length);
    return std::string(text, length);
}

// Ties the Lua state to a scope, so that each early return in render closes it. Copying is deleted
// because two owners would close the same state twice.
class ScopedState {
public:
    ScopedState() { create_lua_state(&state_, open_orvix_module, false); }
    ~ScopedState() { close_lua_state(state_); }
    ScopedState(ScopedState const&) = delete;
    ScopedState& operator=(ScopedState const&) = delete;
    lua_State* get() const { return state_; }

private:
    lua_State* state_ = nullptr;
};

}  // namespace

bool is_lua_keyword(std::string_view name) {
    for (std::string_view const keyword : kLuaKeywords) {
        if (keyword == name) return true;
    }
    return false;
}

LuaPageTemplate::LuaPageTemplate(std::string mime_type, File::FileContent template_file, TemplateSupport support)
    : mime_type_(std::move(mime_type)), template_file_(std::move(template_file)), support_(std::move(support)) {
    // Reads the member, since the parameter has been moved from by now.
    page_text_ = text_of(template_file_);
}

LuaPageTemplate& LuaPageTemplate::operator=(LuaPageTemplate&& other) noexcept {
    if (this == &other) return *this;
    mime_type_ = std::move(other.mime_type_);
    template_file_ = std::move(other.template_file_);
    page_text_ = std::move(other.page_text_);
    cookie_text_ = std::move(other.cookie_text_);
    support_ = std::move(other.support_);
    variables_ = std::move(other.variables_);
    parameter_list_ = std::move(other.parameter_list_);
    // A moved-from optional still holds a value, so without the reset the source would look as if
    // its variables had been bound.
    other.parameter_list_.reset();
    return *this;
}

void LuaPageTemplate::set_variable(std::string const& name, Value value) {
    // The first variable turns the value into an object; setting a name again replaces its earlier
    // value.
    if (!is_object_type(variables_.type())) variables_.ensure_object();
    variables_.get_object().insert_or_update(name, std::move(value));
}

void LuaPageTemplate::set_file_variable(std::string const& name, File::FileContent const& file) {
    set_variable(name, Value(std::string_view(reinterpret_cast<char const*>(file.data.data()), file.data.size())));
}

// Names and values are collected in one pass, so the n-th parameter receives the n-th argument:
// members a = 1 and b = 2 give "a, b" and [1, 2]. One unusable name rejects the whole set and
// leaves parameter_list_ unset, which render tells apart from the empty list of a page without
// variables.
Value LuaPageTemplate::bind_variables() {
    parameter_list_.reset();
    std::string names;
    Value values;
    values.ensure_vector();
    if (is_object_type(variables_.type())) {
        ConstObjectView const members = ConstValueRef(variables_).get_object();
        for (auto it = members.begin(); it != members.end(); ++it) {
            std::string_view const name(it.name());
            if (!is_usable_name(name)) return Value();
            if (!names.empty()) names += ", ";
            names += name;
            values.get_vector() << ConstValueRef(*it);
        }
    }
    parameter_list_ = std::move(names);
    return values;
}

LuaScript LuaPageTemplate::translate(lua_State* state) {
    LuaScript const module{support_.file.path, text_of(support_.file)};
    Value argument;
    argument.ensure_vector() << Value(std::string_view(page_text_));
    ResultPair result;
    run_script_function(result, state, module, "translate", argument, true);
    // Success alone does not prove a string, because run_script_function also reports it for nil,
    // tables and booleans.
    std::optional<std::string> const code =
        result == ErrorValue::SUCCESS ? top_string(state) : std::optional<std::string>();
    // run_script_function recognizes a chunk without results by an empty stack, so nothing may be
    // left over for the run in parse.
    lua_settop(state, 0);
    if (!code) return {};
    std::string chunk = support_.text;
    // The parameters go in before the page code, so a "@PARAMETERS@" that occurs in the page
    // itself is not replaced.
    replace_first(chunk, kParametersPlace, parameter_list_.value_or(""));
    replace_first(chunk, kTemplatePlace, *code);
    return {kWrapperChunkName, std::move(chunk)};
}

bool LuaPageTemplate::parse(lua_State* state, LuaScript const& chunk, Value& values) {
    ResultPair result;
    run_script_function(result, state, chunk, "parse", values, true);
    std::optional<std::string> page = result == ErrorValue::SUCCESS ? top_string(state) : std::nullopt;
    lua_settop(state, 0);
    if (!page) return false;
    page_text_ = std::move(*page);
    return true;
}

bool LuaPageTemplate::render() {
    if (!can_render()) {
        TemplateCompiler::compile(page_text_);
        return false;
    }
    ScopedState const state;
    TemplateCompiler::compile(page_text_);
    Value values = bind_variables();
    // An unset list means a rejected name; an empty one is valid and goes on.
    if (!parameter_list_ || state.get() == nullptr) return false;
    LuaScript const chunk = translate(state.get());
    if (chunk.source.empty()) return false;
    return parse(state.get(), chunk, values);
}

}  // namespace OrvixSrv
