/*
 * Builds the Lua module table that scripts use for text escaping, JSON, base64, control hashes,
 * file reading and console output, together with the integer constants they compare against.
 * Functions check their own arguments, and many answer a wrong type with no result instead of a
 * Lua error. Some also ask owner_of for the handler behind the state and return nothing without
 * one. The opener gives the functions the Value metatable as upvalues when the state already has
 * it, so the Value binding has to be registered before the module is opened. The file lookup is
 * the one variable here shared by all states.
 */
#include "lua/orvix_module.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Helper/base64.h"
#include "Helper/error_values.h"
#include "Helper/file.h"
#include "Helper/ssl/digests.h"
#include "Helper/text_escapes.h"
#include "control_hash_ring.h"
#include "lua/lua_guard.h"
#include "lua/lua_handler.h"
#include "lua/template_compiler.h"
#include "lua_config_functions.h"
#include "lua_module_args.h"
#include "lua_page_support.h"
#include "lua_value.h"

namespace OrvixSrv {

namespace {

using LuaModule::is_string;
using LuaModule::owner_of;
using LuaModule::push_owned;
using LuaModule::push_text;
using LuaModule::string_at;

// Process-wide and atomic, so it can be replaced while scripts run. Null means that no lookup is
// installed and read_file works from disk alone.
std::atomic<ScriptFileLookup> g_script_file_lookup{nullptr};

// ---- Functions that act for the owner

int get_localized_string(lua_State* state) {
    // This can raise a Lua error, which may leave the function without running destructors, so it
    // comes before the shared_ptr and the strings exist.
    luaL_checkstack(state, 1, nullptr);
    std::shared_ptr<OrvixLua::LuaHandler> const owner = owner_of(state);
    if (!owner || !is_string(state, 1) || !is_string(state, 2)) return 0;
    std::string const name(string_at(state, 1));
    std::string const domain(string_at(state, 2));
    std::optional<std::string> p0;
    std::optional<std::string> p1;
    // The third argument is either ready text or a numeric error code, which is replaced by the
    // name of that code. With any other type both parameters stay unset.
    if (is_string(state, 3)) {
        p0 = std::string(string_at(state, 3));
    } else if (lua_type(state, 3) == LUA_TNUMBER) {
        p0 = error_value_name(static_cast<ErrorValue>(static_cast<int64_t>(lua_tonumber(state, 3))));
    }
    // The second parameter counts only when there is a first one: a string in position 4 after a
    // nil in position 3 is ignored.
    if (p0.has_value() && is_string(state, 4)) p1 = std::string(string_at(state, 4));
    std::string const text = owner->localize(domain.c_str(), name.c_str(), p0, p1);
    push_text(state, text);
    return 1;
}

int to_base64(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    if (!owner_of(state) || !is_string(state, 1)) return 0;
    std::string_view const text = string_at(state, 1);
    // The range is given by pointer and length, so zero bytes inside a Lua string are encoded too.
    // "Hi" becomes "SGk=".
    auto const* bytes = reinterpret_cast<uint8_t const*>(text.data());
    std::string const encoded = Encoding::base64_encode(bytes, bytes + text.size());
    push_text(state, encoded);
    return 1;
}

int control_hash_exists(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    if (!owner_of(state) || lua_type(state, 1) != LUA_TNUMBER) return 0;
    lua_Number const number = std::trunc(lua_tonumber(state, 1));
    // Converting a double outside the int64 range is undefined in C++, so NaN, the infinities and
    // anything from 9.2e18 up (just below 2^63) become 0 first.
    int64_t const whole = std::isfinite(number) && std::fabs(number) < 9.2e18 ? static_cast<int64_t>(number) : 0;
    // Keeps the low 32 bits and reads them as signed, so both spellings of a hash match:
    // 4294967295 and -1 both give -1, and 4294967297 gives 1.
    auto const low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(whole)));
    lua_pushboolean(state, ControlHashRing::instance().exists_or_record(low) ? 1 : 0);
    return 1;
}

// ---- Functions that need no owner

int get_new_control_hash(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    lua_pushinteger(state, static_cast<lua_Integer>(ControlHashRing::instance().new_hash()));
    return 1;
}

int get_error_string_pretty(lua_State* state) {
    if (lua_type(state, 1) != LUA_TNUMBER) return 0;
    auto const code = static_cast<ErrorValue>(static_cast<int64_t>(lua_tonumber(state, 1)));
    luaL_checkstack(state, 1, nullptr);
    push_text(state, error_value_message(code, false));
    return 1;
}

// Shared body of the two JSON functions. A handle whose node is gone gives no result, while a node
// that fails to encode gives an empty string, so scripts can tell the two apart. The script
// escaping runs last, over the finished JSON text.
int json_text(lua_State* state, bool for_script) {
    luaL_checkstack(state, 1, nullptr);
    LuaValueHandle* handle = check_value_handle(state, 1);
    ValueRef const node = handle->resolve();
    if (!node.bound()) return 0;
    std::string text;
    if (node.encode_json(text, JsonEncodeFlags::Pretty).result() != ErrorValue::SUCCESS) text.clear();
    if (for_script) text = Encoding::escape_for_script(text);
    push_text(state, text);
    return 1;
}

int json_string(lua_State* state) { return json_text(state, false); }
int json_string_for_script(lua_State* state) { return json_text(state, true); }

int json_from_string(lua_State* state) {
    if (!is_string(state, 1)) return 0;
    std::string_view const text = string_at(state, 1);
    Value parsed;
    // A text that does not parse gives Null, never the part read before the fault.
    if (ValueRef(parsed).parse_json(text.data(), text.size()).result() != ErrorValue::SUCCESS) parsed = Value();
    return push_owned(state, std::move(parsed));
}

int html_escape(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    // A number goes back as the same Lua value, so it stays a number. The type is tested directly
    // because lua_isstring would accept numbers as well.
    if (lua_type(state, 1) == LUA_TNUMBER) {
        lua_pushvalue(state, 1);
        return 1;
    }
    if (!is_string(state, 1)) return 0;
    push_text(state, Encoding::html_escape_numeric(string_at(state, 1)));
    return 1;
}

int html_unescape(lua_State* state) {
    if (!is_string(state, 1)) return 0;
    luaL_checkstack(state, 1, nullptr);
    push_text(state, Encoding::html_unescape(string_at(state, 1)));
    return 1;
}

// Ready for the replacement text of Lua's gsub: '%' doubled, '"' behind a backslash.
std::string escape_for_gsub_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%') {
            out += "%%";
        } else if (c == '"') {
            // A backslash means nothing to gsub, so it survives into the result: 5% "a" becomes
            // 5%% \"a\" here, and gsub then inserts 5% \"a\".
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

int escape_for_gsub(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    if (lua_type(state, 1) == LUA_TNUMBER) {
        lua_pushvalue(state, 1);
        return 1;
    }
    if (!is_string(state, 1)) return 0;
    push_text(state, escape_for_gsub_text(string_at(state, 1)));
    return 1;
}

// Always returns a boolean. Anything but two strings compares as false, so two nils are not equal.
int constant_time_compare(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    bool const equal = is_string(state, 1) && is_string(state, 2) &&
                       SSL::constant_time_equals(string_at(state, 1), string_at(state, 2));
    lua_pushboolean(state, equal ? 1 : 0);
    return 1;
}

// The pointer is loaded once, so the null test and the call see the same function even if another
// thread replaces it in between. An empty text counts as not found.
bool cached_text(std::string const& name, std::string& text) {
    ScriptFileLookup const lookup = g_script_file_lookup.load();
    return lookup != nullptr && lookup(name, text) && !text.empty();
}

// Tries the lookup with the full path, then the disk, then the lookup with the bare file name.
// Success returns the text and the path as the script gave it; failure returns nothing. An empty
// file on disk is a success, unlike an empty text from the lookup.
int read_file(lua_State* state) {
    luaL_checkstack(state, 2, nullptr);
    if (!is_string(state, 1)) return 0;
    std::string const path(string_at(state, 1));
    // Both separators count, whichever comes last: "pages\sub/a.hmilp" gives "a.hmilp".
    std::size_t const cut = path.find_last_of("\\/");
    std::string const bare = cut == std::string::npos ? path : path.substr(cut + 1);
    std::string text;
    if (!cached_text(path, text)) {
        // A failed lookup or read may have left something in text, so it is emptied before the
        // next source fills it.
        text.clear();
        if (!File::read_text_file(text, path)) {
            text.clear();
            if (!cached_text(bare, text)) return 0;
        }
    }
    // Page templates of this kind are handed out compiled, ready for the template module.
    if (path.ends_with(".hmilp")) TemplateCompiler::compile(text);
    push_text(state, text);
    lua_pushvalue(state, 1);
    return 2;
}

int println(lua_State* state) {
    int const type = lua_type(state, 1);
    if (type == LUA_TSTRING) {
        std::string_view const text = string_at(state, 1);
        std::cout.write(text.data(), static_cast<std::streamsize>(text.size())) << '\n';
    } else if (type == LUA_TNUMBER) {
        // Integers are printed apart because the stream's default for doubles is six significant
        // digits: 12345678 as a double would come out as 1.23457e+07. Values that are neither
        // strings nor numbers print nothing.
        if (lua_isinteger(state, 1)) {
            std::cout << lua_tointeger(state, 1) << '\n';
        } else {
            std::cout << lua_tonumber(state, 1) << '\n';
        }
    }
    return 0;
}

// Each entry goes through guarded because these functions run C++ code that can throw. The null
// pair at the end is where luaL_setfuncs stops.
luaL_Reg const kModuleFunctions[] = {
    {"get_localized_string", guarded<get_localized_string>},
    {"get_error_string_pretty", guarded<get_error_string_pretty>},
    {"to_base64", guarded<to_base64>},
    {"eval", guarded<LuaModule::eval>},
    {"import_config", guarded<LuaModule::import_config>},
    {"select_one_of_schema", guarded<LuaModule::select_one_of_schema>},
    {"get_definitions", guarded<LuaModule::get_definitions>},
    {"resolve_dollar_data", guarded<LuaModule::resolve_dollar_data>},
    {"json_string", guarded<json_string>},
    {"json_string_for_script", guarded<json_string_for_script>},
    {"json_from_string", guarded<json_from_string>},
    {"update", guarded<LuaModule::update>},
    {"delete_value", guarded<LuaModule::delete_value>},
    {"add", guarded<LuaModule::add>},
    {"add_vector", guarded<LuaModule::add_vector>},
    {"html_escape", guarded<html_escape>},
    {"escape_for_gsub", guarded<escape_for_gsub>},
    {"html_unescape", guarded<html_unescape>},
    {"constant_time_compare", guarded<constant_time_compare>},
    {"read_file", guarded<read_file>},
    {"check_init_password", guarded<LuaModule::check_init_password>},
    {"environment", guarded<LuaModule::environment>},
    {"get_categories", guarded<LuaModule::get_categories>},
    {"get_localizations", guarded<LuaModule::get_localizations>},
    {"extract_certificate", guarded<LuaModule::extract_certificate>},
    {"control_hash_exists", guarded<control_hash_exists>},
    {"get_new_control_hash", guarded<get_new_control_hash>},
    {"get_types_from_schema", guarded<LuaModule::get_types_from_schema>},
    {"println", guarded<println>},
    {"get_default_value", guarded<LuaModule::get_default_value>},
    {"init_config", guarded<LuaModule::init_config>},
    {nullptr, nullptr},
};

// Leaves out the closing null pair. Adding or removing a function means changing this number too,
// or the assertion below stops the build.
constexpr int kModuleFunctionCount = 31;
static_assert(sizeof(kModuleFunctions) / sizeof(kModuleFunctions[0]) == kModuleFunctionCount + 1,
              "the module registers exactly 31 functions");

struct IntegerConstant {
    char const* name;
    lua_Integer value;
};

// Plain literals, so a changed C++ enum does not carry over to scripts by itself. There is no
// closing entry because the list is walked by a range loop.
IntegerConstant const kConstants[] = {
    {"ValueType_Null", 0},
    {"ValueType_Bool", 1},
    {"ValueType_Int", 2},
    {"ValueType_Double", 3},
    {"ValueType_String", 4},
    {"ValueType_Vector", 5},
    {"ValueType_Map", 6},
    {"ValueType_Struct", 7},
    {"ValueType_Binary", 8},
    {"ValueType_Int64", 9},
    {"ValueType_DateTime", 10},
    {"ValueType_Timespan", 11},
    {"ValueType_UInt64", 12},
    {"ValueType_Message", 65},
    {"ValueType_Alarm", 66},
    {"ValueType_Any", 256},
    {"CommandOption_None", 0},
    {"CommandOption_Config", 16},
    {"CommandOption_Add", 64},
    {"CommandOption_Replace", 128},
    {"CommandOption_Delete", 1024},
    {"HMI_SUCCESS", 0},
    {"HMI_E_UNEXPECTED", 258},
    {"HMI_E_RESTART_REQUIRED", 4616},
    {"HMI_E_INITIALIZE_PASSWORD", 4617},
    {"HMI_E_AUTH_WAIT", 2057},
    {"HMI_E_ALREADY_LOGGED_IN", 4106},
    {"Access_None", 0},
    {"Access_Read", 1},
    {"Access_Write", 2},
    {"Access_ReadWrite", 3},
};

}  // namespace

int open_orvix_module(lua_State* state) {
    luaL_checkstack(state, 5, nullptr);
    lua_createtable(state, 0, kModuleFunctionCount);
    // The functions hand their results back as value handles: they carry the Value metatable when the
    // state has one.
    if (luaL_getmetatable(state, kValueMetatable) == LUA_TTABLE) {
        int const metatable = lua_gettop(state);
        int const count = push_binding_upvalues(state, metatable);
        // luaL_setfuncs wants the upvalues directly above the module table. Removing the metatable
        // from beneath them turns table, metatable, upvalues into table, upvalues; the call then
        // pops them and gives every function its own copies.
        lua_remove(state, metatable);
        luaL_setfuncs(state, kModuleFunctions, count);
    } else {
        // A failed metatable lookup still pushes nil, which must go so that the module table is on
        // top again.
        lua_pop(state, 1);
        luaL_setfuncs(state, kModuleFunctions, 0);
    }
    lua_pushliteral(state, "/Config");
    lua_setfield(state, -2, "CONFIG_VD");
    for (IntegerConstant const& constant : kConstants) {
        lua_pushinteger(state, constant.value);
        lua_setfield(state, -2, constant.name);
    }
    return 1;
}

// Null switches the lookup off. A read already under way may still call the previous function, so
// that one must stay callable after being replaced.
void set_script_file_lookup(ScriptFileLookup lookup) { g_script_file_lookup.store(lookup); }

}  // namespace OrvixSrv
