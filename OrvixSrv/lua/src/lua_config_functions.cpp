#include "lua_config_functions.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/error_values.h"
#include "Helper/json_text.h"
#include "Helper/key_rules.h"
#include "Helper/numbers.h"
#include "Helper/string_helper.h"
#include "Helper/symbol_path.h"
#include "Helper/text_escapes.h"
#include "Helper/url.h"
#include "lua/lua_handler.h"
#include "lua_module_args.h"
#include "lua_names.h"
#include "lua_shared.h"
#include "lua_to_value.h"
#include "values/schema_value_paths.h"

namespace OrvixSrv {

namespace {

using LuaNames::kDefaultConfiguration;

using OrvixLua::LuaHandler;

// The texts of the domain "OrvixLua" that name a failed action (OrvixLua.Language.en.json).
constexpr char kErrorConfigString[] = "ERROR_CONFIG_STRING";
constexpr char kErrorConfigStringNoDetail[] = "ERROR_CONFIG_STRING_NO_DETAIL";
constexpr char kActionAdd[] = "CONFIG_ACTION_ADD";
constexpr char kActionUpdate[] = "CONFIG_ACTION_UPDATE";
constexpr char kActionDelete[] = "CONFIG_ACTION_DELETE";
constexpr char kActionImport[] = "CONFIG_ACTION_IMPORT";

constexpr char kSetConfiguration[] = "SetConfiguration";
constexpr char kGetConfiguration[] = "GetConfiguration";
constexpr char kImport[] = "Import";

// Vector indexes an update may name: a script cannot make the server build an arbitrarily large vector.
constexpr uint64_t kMaxUpdateIndex = 100000;

using LuaModule::has_owner;
using LuaModule::is_string;
using LuaModule::owner_of;
using LuaModule::push_owned_text;
using LuaModule::string_at;

bool is_true(lua_State* state, int index) {
    return lua_type(state, index) == LUA_TBOOLEAN && lua_toboolean(state, index);
}

int32_t config_int32(lua_Number number) {
    number = std::trunc(number);
    if (!(number >= -2147483648.0)) return INT32_MIN;
    if (number > 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(number);
}

// The parent path and the last element of a symbol, split at the later of its last "::" and its last "[";
// an index element loses its brackets.
void split_parent(std::string const& symbol, std::string& parent, std::string& last) {
    parent = symbol;
    SymbolPath::split_last(parent, last);
    if (!last.empty() && last.front() == '[') {
        last.erase(0, 1);
        Strings::remove_suffix(last, "]");
    }
}

// "SetConfiguration" with the write value {"domain", "name", "symbol"} of the first three arguments, the
// symbol HTML-entity decoded.
Command make_set_configuration_command(lua_State* state) {
    Command command(kSetConfiguration);
    Value write;
    ObjectView object = ValueRef(write).ensure_object();
    object.insert("domain", Value(string_at(state, 1)));
    object.insert("name", Value(string_at(state, 2)));
    object.insert("symbol", Value(std::string_view(Encoding::html_unescape(string_at(state, 3)))));
    command.set_write_value(std::move(write));
    return command;
}

ValueRef write_member(Command& command, char const* name) {
    ObjectView object = command.write_value().ensure_object();
    auto it = object.insert(name, Value());
    return *it;
}

// Every element of eval's table that command_from_table converts, searched for userdata of another kind in
// the order eval meets them; eval stops at the first element that is neither a string nor a table.
bool find_foreign_in_commands(lua_State* state, int index) {
    int const top = lua_gettop(state);
    lua_pushnil(state);
    while (lua_next(state, index) != 0) {
        int const type = lua_type(state, -1);
        if (type == LUA_TTABLE) {
            int const element = lua_gettop(state);
            lua_pushnil(state);
            while (lua_next(state, element) != 0) {
                if (lua_type(state, -2) == LUA_TSTRING && !lua_isnil(state, -1)) {
                    std::string_view const key = string_at(state, -2);
                    if ((key == "writeValue" || key == "filter") && find_foreign_userdata(state, -1)) {
                        lua_replace(state, top + 1);
                        lua_settop(state, top + 1);
                        return true;
                    }
                }
                lua_pop(state, 1);
            }
        } else if (type != LUA_TSTRING) {
            break;
        }
        lua_pop(state, 1);
    }
    lua_settop(state, top);
    return false;
}

// The first three arguments are strings.
bool config_arguments(lua_State* state) { return is_string(state, 1) && is_string(state, 2) && is_string(state, 3); }

// The owner of a configuration edit whose first three arguments are strings; null when they are not or the
// state has none. Userdata of another kind as the value (argument 4) raises the argument error before the
// owner is taken.
std::shared_ptr<LuaHandler> edit_owner(lua_State* state) {
    if (!config_arguments(state) || !has_owner(state)) return nullptr;
    if (find_foreign_userdata(state, 4)) raise_not_a_value(state, 4);
    return owner_of(state);
}

// add and add_vector: the value goes into the parent of the symbol, which is made when it does not exist.
int add_to_configuration(lua_State* state, bool vector) {
    luaL_checkstack(state, 2, nullptr);
    std::shared_ptr<LuaHandler> const owner = edit_owner(state);
    if (!owner) return 0;
    std::string const domain(string_at(state, 1));
    std::string const name(string_at(state, 2));
    std::string const symbol = Encoding::html_unescape(string_at(state, 3));

    Command command = make_set_configuration_command(state);
    command.set_options(CommandOption::Config);
    ResultPair result = lua_to_value(state, 4, write_member(command, "data"), ValueType::Any);

    std::string parent;
    std::string last;
    split_parent(symbol, parent, last);
    Command read = configuration_read(domain, name, parent);
    if (result.result() == ErrorValue::SUCCESS) result = validate_key(last.c_str(), {}, true);

    if (result.result() == ErrorValue::SUCCESS) {
        ErrorValue const read_result = owner->exec(read);
        ObjectView write = command.write_value().get_object();
        if (read_result == ErrorValue::INVALID_SUBSYMBOL) {
            // The parent does not exist yet: it is written whole, holding just the new value.
            Value data;
            ValueRef(*write.find("data")).swap(data);
            Value parent_value;
            if (vector) {
                ValueRef(parent_value).ensure_vector() << std::move(data);
            } else {
                ValueRef(parent_value).ensure_object().insert(last, std::move(data));
            }
            write.insert_or_update("data", std::move(parent_value));
            write.insert_or_update("symbol", Value(std::string_view(parent)));
        } else if (vector) {
            write.insert_or_update("symbol", Value(std::string_view(parent + "[" + last + "]")));
        } else {
            ConstValueRef const existing = ConstValueRef(read.read_value());
            if (existing.isset() && is_object_type(existing.type()) && existing.contains(last)) {
                result = ResultPair(ErrorValue::INVALID_PARAMETER, "An item with name " + last + " already exists.");
            }
        }
    }
    if (result.result() == ErrorValue::SUCCESS) result = ResultPair(owner->exec(command));
    std::string const text = owner->config_error_text(command, result, kActionAdd);
    return push_owned_text(state, text);
}

// One pair of update's table: the member that the path key names below data, made on the way.
ResultPair update_path(lua_State* state, ValueRef data, std::string const& key) {
    ValueRef node = data;
    for (std::string segment : SymbolPath::split_segments(key.c_str())) {
        if (segment.find(']') != std::string::npos) {
            segment.erase(std::remove(segment.begin(), segment.end(), ']'), segment.end());
            std::size_t const bracket = segment.find('[');
            std::string const name = segment.substr(0, bracket);
            if (!name.empty()) {
                if (!is_object_type(node.type())) node.set_type(ValueType::Struct);
                ObjectView object = node.get_object();
                auto it = object.find(name);
                if (it == object.end()) it = object.insert(name, Value());
                node = *it;
            }
            std::size_t start = bracket;
            while (start != std::string::npos) {
                std::size_t const next = segment.find('[', start + 1);
                std::string const index =
                    segment.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1);
                start = next;
                std::optional<uint64_t> const number = Strings::read_uint64(index, true);
                bool const digits_only = !index.empty() && index.find_first_not_of("0123456789") == std::string::npos;
                if (!digits_only || !number || *number > kMaxUpdateIndex) {
                    return ResultPair(ErrorValue::INVALID_PARAMETER, "Invalid array index '" + index + "'.");
                }
                if (ConstValueRef(node).native_handle() == ConstValueRef(data).native_handle()) continue;
                if (node.type() != ValueType::Vector) node.set_type(ValueType::Vector);
                VectorView vector = node.get_vector();
                if (vector.size() <= *number) vector.resize(*number + 1);
                node = node[static_cast<unsigned long long>(*number)];
            }
        } else {
            if (!is_object_type(node.type())) node.set_type(ValueType::Struct);
            ObjectView object = node.get_object();
            auto it = object.find(segment);
            if (it == object.end()) it = object.insert(segment, Value());
            node = *it;
            if (node.type() != ValueType::Struct) node.set_type(ValueType::Struct);
        }
    }
    return lua_to_value(state, -1, node, ValueType::Null);
}

// A result of eval into the empty handle at slot (from push_empty_slots), or pushed when slot is 0.
void place_eval_value(lua_State* state, int slot, ValueRef value) {
    if (slot == 0) {
        push_taken(state, value);
    } else {
        take_into(state, slot, value);
    }
}

// One result of eval: the read value, or with errors or paging asked for a map that carries them; nil for a
// failed command without errors asked for. It goes into the empty handle at slot, or on top when slot is 0.
void push_eval_result(lua_State* state, int slot, Command& command, ErrorValue code, bool with_errors,
                      bool with_paging) {
    if (code != ErrorValue::SUCCESS && !with_errors) {
        lua_pushnil(state);
        if (slot != 0) lua_replace(state, slot);
        return;
    }
    if (!with_errors && !with_paging) {
        place_eval_value(state, slot, command.read_value());
        return;
    }
    Value read;
    command.read_value().swap(read);
    Value answer;
    ValueRef(answer).set_type(ValueType::Map);
    ObjectView object = ValueRef(answer).get_object();
    object.insert("result", std::move(read));
    if (with_errors) {
        object.insert("error", Value(static_cast<int>(code)));
        object.insert("error_string", Value(command.reason()));
    }
    if (with_paging) object.insert("paging", command.has_paging() ? Value(*command.paging()) : Value());
    place_eval_value(state, slot, ValueRef(answer));
}

}  // namespace

Command configuration_read(std::string const& domain, std::string const& name, std::string const& path) {
    Command read;
    std::string command_name;
    if (name == kDefaultConfiguration) {
        command_name = domain + ".Config";
    } else {
        command_name = kGetConfiguration;
        Value write;
        ObjectView object = ValueRef(write).ensure_object();
        object.insert("name", Value(std::string_view(name)));
        object.insert("domain", Value(std::string_view(domain)));
        read.set_write_value(std::move(write));
    }
    if (!path.empty()) command_name += "::" + path;
    read.set_name(command_name.c_str());
    return read;
}

void command_from_table(lua_State* state, int index, Command& command) {
    index = lua_absindex(state, index);
    uint32_t options = 0;
    lua_pushnil(state);
    while (lua_next(state, index) != 0) {
        if (lua_type(state, -2) == LUA_TSTRING && !lua_isnil(state, -1)) {
            std::string_view const key = string_at(state, -2);
            int const type = lua_type(state, -1);
            if (key == "symbol" && type == LUA_TSTRING) {
                command.set_name(std::string(string_at(state, -1)).c_str());
            } else if (key == "writeValue") {
                Value write;
                // A conversion failure leaves what was converted; the command reports what the server makes of it.
                lua_to_value(state, -1, ValueRef(write), ValueType::Any);
                command.set_write_value(std::move(write));
            } else if (key == "commandOption" && type == LUA_TNUMBER) {
                options = static_cast<uint32_t>(static_cast<int64_t>(config_int32(lua_tonumber(state, -1))));
            } else if (key == "filter") {
                Value filter;
                ValueRef(filter).set_type(ValueType::Vector);
                lua_to_value(state, -1, ValueRef(filter), ValueType::Null);
                ValueRef(*command.paging()).ensure_object().insert_or_update("filter", std::move(filter));
            } else if (key == "orderBy" && type == LUA_TSTRING) {
                ValueRef(*command.paging()).ensure_object().insert_or_update("orderBy", Value(string_at(state, -1)));
            } else if ((key == "limit" || key == "offset") && type == LUA_TNUMBER) {
                ValueRef(*command.paging())
                    .ensure_object()
                    .insert_or_update(std::string(key), Value(static_cast<int>(config_int32(lua_tonumber(state, -1)))));
            }
        }
        lua_pop(state, 1);
    }
    command.set_options(static_cast<CommandOption>(options));
}

namespace LuaModule {

int eval(lua_State* state) {
    luaL_checkstack(state, 4, nullptr);
    if (lua_type(state, 1) != LUA_TTABLE) return 0;
    bool const with_errors = is_true(state, 2);
    bool const with_paging = is_true(state, 3);
    lua_settop(state, 1);
    if (!has_owner(state)) return 0;
    if (find_foreign_in_commands(state, 1)) return raise_not_a_value(state, 1);
    std::shared_ptr<LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;

    // Each result is placed as soon as its command has run, below the traversal's key, so that a command's
    // values are freed before the next one runs; an element that ends the call drops them all again.
    // Room for every result at once: a stack grown one result at a time is copied again and again. The
    // handles of the sequence's results are made together up front, in one protected call instead of one
    // per result; results beyond it (other keys) are pushed one by one.
    int const slots = static_cast<int>(std::min<std::size_t>(lua_rawlen(state, 1), 100000));
    if (!lua_checkstack(state, slots + 4)) return 0;
    push_empty_slots(state, slots);
    lua_pushnil(state);
    int results = 0;
    // While the results go into the slots, every element starts at the same top, and the room made there
    // once stays (the stack is not shrunk below what a running C function asked for); results pushed
    // beyond the slots raise the top, so each of those asks again.
    bool room_made = false;
    while (lua_next(state, 1) != 0) {
        int const type = lua_type(state, -1);
        if (type != LUA_TSTRING && type != LUA_TTABLE) {
            // The commands of the earlier elements have run; the call answers nothing at all.
            lua_settop(state, 1);
            return 0;
        }
        if ((!room_made || results >= slots) && !lua_checkstack(state, 4)) {
            lua_settop(state, 1);
            return 0;
        }
        room_made = true;
        Command command;
        if (type == LUA_TSTRING) {
            // Lua keeps a zero byte behind every string's bytes.
            command.set_name(lua_tostring(state, -1));
        } else {
            command_from_table(state, -1, command);
        }
        ErrorValue const code = owner->exec(command);
        lua_pop(state, 1);
        if (results < slots) {
            push_eval_result(state, 2 + results, command, code, with_errors, with_paging);
        } else {
            push_eval_result(state, 0, command, code, with_errors, with_paging);
            lua_insert(state, -2);
        }
        ++results;
    }
    // Handles made for elements the traversal did not meet (a sequence with holes) are dropped.
    if (results < slots) lua_settop(state, 1 + results);
    return results;
}

int add(lua_State* state) { return add_to_configuration(state, false); }

int add_vector(lua_State* state) { return add_to_configuration(state, true); }

int update(lua_State* state) {
    luaL_checkstack(state, 4, nullptr);
    std::shared_ptr<LuaHandler> const owner = edit_owner(state);
    if (!owner) return 0;
    Command command = make_set_configuration_command(state);
    ValueRef const data = write_member(command, "data");
    data.set_type(ValueType::Struct);
    ResultPair result;
    if (lua_type(state, 4) != LUA_TTABLE || !string_at(state, 3).empty()) {
        command.set_options(CommandOption::Config | CommandOption::Replace);
        result = lua_to_value(state, 4, data, ValueType::Any);
    } else {
        command.set_options(CommandOption::Config);
        lua_settop(state, 4);
        lua_pushnil(state);
        while (lua_next(state, 4) != 0) {
            int const type = lua_type(state, -1);
            bool const usable =
                type == LUA_TSTRING || type == LUA_TTABLE || type == LUA_TNUMBER || type == LUA_TBOOLEAN;
            if (lua_type(state, -2) == LUA_TSTRING && usable) {
                result = update_path(state, command.write_value()["data"], decoded_table_key(string_at(state, -2)));
                if (result.result() != ErrorValue::SUCCESS) {
                    lua_pop(state, 2);
                    break;
                }
            }
            lua_pop(state, 1);
        }
    }
    if (result.result() == ErrorValue::SUCCESS) result = ResultPair(owner->exec(command));
    std::string const text = owner->config_error_text(command, result, kActionUpdate);
    return push_owned_text(state, text);
}

int delete_value(lua_State* state) {
    luaL_checkstack(state, 2, nullptr);
    if (!config_arguments(state)) return 0;
    std::shared_ptr<LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    std::string const domain(string_at(state, 1));
    std::string const name(string_at(state, 2));
    std::string const symbol = Encoding::html_unescape(string_at(state, 3));
    std::string parent;
    std::string last;
    split_parent(symbol, parent, last);

    Command read = configuration_read(domain, name, {});
    ErrorValue const read_result = owner->exec(read);
    if (read_result != ErrorValue::SUCCESS) {
        // Without the configuration the server cannot tell a binary member from any other: nothing is sent,
        // since a Null write would replace the member instead of removing it.
        std::string const text = owner->config_error_text(read, ResultPair(read_result), kActionDelete);
        return push_owned_text(state, text);
    }
    Command command = make_set_configuration_command(state);
    ConstValueRef const root = ConstValueRef(read.read_value());
    std::optional<Value> const target = value_at_path(symbol.c_str(), root);
    ValueType parent_type = ValueType::Struct;
    if (parent.empty()) {
        parent_type = root.type();
    } else if (std::optional<Value> const found = value_at_path(parent.c_str(), root)) {
        parent_type = found->type();
    }
    if (target && target->isset() && target->type() == ValueType::Binary && parent_type == ValueType::Struct) {
        // A binary member of a struct is emptied, not removed: the struct's schema keeps it.
        command.set_options(CommandOption::Config | CommandOption::Replace);
        write_member(command, "data").set_type(ValueType::Binary);
    } else {
        command.set_options(CommandOption::Delete);
        write_member(command, "data");
    }
    ResultPair const result(owner->exec(command));
    std::string const text = owner->config_error_text(command, result, kActionDelete);
    return push_owned_text(state, text);
}

int import_config(lua_State* state) {
    luaL_checkstack(state, 2, nullptr);
    if (!is_string(state, 1)) return 0;
    std::shared_ptr<LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    Command command(kImport);
    Value exported;
    // A text that does not parse is not imported at all: a part of an export would replace configurations
    // with what happened to be read before the fault.
    ResultPair const parsed = Json::parse_into(string_at(state, 1), ValueRef(exported), {});
    ErrorValue code = parsed.result();
    std::string reason = parsed.text();
    if (code == ErrorValue::SUCCESS) {
        command.set_write_value(std::move(exported));
        code = owner->exec(command);
        reason = command.reason();
    }
    if (code == ErrorValue::SUCCESS) return push_owned_text(state, std::string());
    std::string detail = error_value_message(code, false);
    if (!reason.empty()) detail += " - " + reason;
    std::string const action = owner->localize(OrvixLua::kLuaDomain, kActionImport);
    std::string const text = owner->localize(OrvixLua::kLuaDomain, kErrorConfigString, action, detail);
    return push_owned_text(state, text);
}

}  // namespace LuaModule

}  // namespace OrvixSrv

namespace OrvixLua {

std::string LuaHandler::config_error_text(OrvixSrv::Command& command, OrvixSrv::ResultPair const& result,
                                          char const* action_key) {
    using namespace OrvixSrv;
    if (result.result() == ErrorValue::SUCCESS) return {};
    std::string detail = error_value_message(result.result(), false);
    std::string const action = localize(OrvixLua::kLuaDomain, action_key);
    if (*command.reason() == '\0') command.set_reason(result.text());
    if (*command.reason() != '\0' || result.result() == ErrorValue::CERTIFICATE_NOT_VALID) detail = command.reason();
    if (!detail.empty()) return localize(OrvixLua::kLuaDomain, kErrorConfigString, action, detail);
    return localize(OrvixLua::kLuaDomain, kErrorConfigStringNoDetail, action);
}

}  // namespace OrvixLua
