/*
 * Answers what page scripts ask of the server: definitions, variables, schema questions,
 * configuration data, symbol categories, texts and certificate details. A call checks its
 * arguments, looks up the runtime owner of its lua_State, works through that owner's host, schema
 * store or data, and leaves new handles, tables or plain values on the Lua stack. A state without
 * an owner gets no results at all. init_config comes before resolve_dollar_data in a page, since
 * the first has the owner's data set up and the second resolves its paths in that data.
 */
#include "lua_page_functions.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Helper/base64.h"
#include "Helper/ssl/certificates.h"
#include "Helper/ssl/data_protection.h"
#include "Helper/url.h"
#include "command_host.h"
#include "config_page_calls.h"
#include "lua_handler.h"
#include "lua_module_support.h"
#include "lua_value.h"
#include "objects/json_schema.h"

namespace OrvixSrv::LuaModule {

namespace {

using OrvixLua::LuaHandler;

constexpr char kServerDomainName[] = "OrvixSrv";
// The texts of the extension host's settings that the server page shows beside the server's own.
constexpr char const* kExtensionHostTexts[] = {"extensionHostMaxReloads", "DESC_EXTENSION_HOST_MAX_RELOADS",
                                               "extensionHostReloadInterval", "DESC_EXTENSION_HOST_RELOAD_INTERVAL"};
// The branch of a schema as a document with its references simplified.
constexpr uint32_t kSimplifyResolution = 2048;

// The host's server-internal face as far as the page functions use it; null for a host that has none.
ICommandHost* command_host_of(LuaHandler const& owner) { return dynamic_cast<ICommandHost*>(owner.internal_host()); }

// The text of a node as a string field: a String as it is, anything else converted.
std::string node_text(ConstValueRef node) {
    // Converting happens on a copy, so the caller's node keeps its type; a value that does not
    // become a String gives an empty text.
    if (node.type() == ValueType::String) return node.get_string();
    Value copy(node);
    ValueRef(copy).convert(ValueType::String);
    return copy.type() == ValueType::String ? std::string(ConstValueRef(copy).get_string()) : std::string();
}

// A new table with one string field per member of an object.
void push_text_table(lua_State* state, ConstValueRef object) {
    // The table is pushed before the type is checked, so callers find exactly one new value on the
    // stack, an empty table when the node is no object. Each member needs one more slot for its
    // text, which callers must have reserved.
    lua_createtable(state, 0, static_cast<int>(object.size()));
    if (object.type() != ValueType::Map && object.type() != ValueType::Struct) return;
    ConstObjectView const members = object.get_object();
    for (auto it = members.begin(); it != members.end(); ++it) {
        push_text(state, node_text(*it));
        lua_setfield(state, -2, it.name());
    }
}

// A copy of the schema compiled in the owner's store, after its namespaces are registered there.
JsonSchemaPtr compile_in_owner(LuaHandler& owner, ConstValueRef schema) {
    owner.register_schema_namespaces();
    JsonSchemaResult compiled =
        JsonSchema::from_value(*owner.schema_store(), server_schema_key("orvix:server"), schema, 0, {});
    // Null when the schema did not compile; callers test for it and then return nothing to the
    // script.
    return compiled.schema;
}

// A Binary symbol read for the owner; none when the read fails or gives another type.
std::optional<std::vector<uint8_t>> read_binary(LuaHandler& owner, std::string const& symbol) {
    Command command(symbol.c_str());
    if (owner.exec(command) != ErrorValue::SUCCESS) return std::nullopt;
    ConstValueRef const read = ConstValueRef(command.read_value());
    if (read.type() != ValueType::Binary) return std::nullopt;
    BinaryView const bytes = read.binary_view();
    // The bytes are copied out because the view points into the command's value, which ends with
    // this function.
    return std::vector<uint8_t>(bytes.data, bytes.data + bytes.size);
}

}  // namespace

int get_definitions(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    std::shared_ptr<LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    owner->load_general_definitions();
    // The definitions are loaded into the owner first; the handle then owns a Value built from
    // them.
    return push_owned(state, Value(owner->general_definitions));
}

int environment(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    std::shared_ptr<LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    return push_owned(state, Value(owner->variables()));
}

// Runs an empty command group only to see how the host answers. Without a host, or with an answer
// other than the two tested for, the script gets SUCCESS.
int check_init_password(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    std::shared_ptr<LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    ErrorValue answer = ErrorValue::SUCCESS;
    if (owner->host() != nullptr) {
        Context context(owner->context());
        CommandGroup group;
        auto const code = static_cast<uint32_t>(owner->host()->exec(context, &group));
        uint32_t const group_result = group.result();
        // The code may come back from exec itself or as the group's result, so both places are
        // compared. For example, exec giving SUCCESS with a group result of RESTART_REQUIRED is
        // reported as RESTART_REQUIRED.
        auto const either = [&](ErrorValue wanted) {
            return code == static_cast<uint32_t>(wanted) || group_result == static_cast<uint32_t>(wanted);
        };
        // Tested first, so a missing password is reported even when the other place asks for a
        // restart.
        if (either(ErrorValue::INITIALIZE_PASSWORD)) {
            answer = ErrorValue::INITIALIZE_PASSWORD;
        } else if (either(ErrorValue::RESTART_REQUIRED)) {
            answer = ErrorValue::RESTART_REQUIRED;
        }
    }
    lua_pushinteger(state, static_cast<lua_Integer>(answer));
    return 1;
}

int get_default_value(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    if (lua_type(state, 1) != LUA_TUSERDATA) return 0;
    // Stands before the owner lookup because this check may raise a Lua error, and the long jump
    // would leave the owner's shared_ptr unreleased.
    LuaValueHandle const* handle = check_value_handle(state, 1);
    std::shared_ptr<LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    ValueRef const node = handle->resolve();
    // A handle can outlast the node it designates; an unbound one ends the call without a result.
    if (!node.bound()) return 0;
    JsonSchemaPtr const schema = compile_in_owner(*owner, node);
    if (!schema) return 0;
    Value defaults;
    schema->default_value(ValueRef(defaults), kSchemaDefaultAllMembers);
    return push_owned(state, std::move(defaults));
}

// Takes a schema handle and a value handle, and returns the branch of the schema that
// select_for_value picks for the value, written out as a document of its own. Nothing is returned
// when the schema does not compile or no branch is picked.
int select_one_of_schema(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    if (lua_type(state, 1) != LUA_TUSERDATA || lua_type(state, 2) != LUA_TUSERDATA) return 0;
    LuaValueHandle const* schema_handle = check_value_handle(state, 1);
    LuaValueHandle const* value_handle = check_value_handle(state, 2);
    std::shared_ptr<LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    ValueRef const schema_node = schema_handle->resolve();
    ValueRef const value_node = value_handle->resolve();
    if (!schema_node.bound() || !value_node.bound()) return 0;
    JsonSchemaPtr const schema = compile_in_owner(*owner, schema_node);
    if (!schema) return 0;
    JsonSchemaPtr branch;
    schema->select_for_value(value_node, branch);
    if (!branch) return 0;
    Value document;
    branch->to_value(ValueRef(document), kSimplifyResolution);
    return push_owned(state, std::move(document));
}

// Takes a schema handle, a number naming a value type as hint, and a boolean for diagnostics. It
// returns three results in fixed places: the list of types, the simplified schema and the
// reference, with nil for each that is absent.
int get_types_from_schema(lua_State* state) {
    // Three results and one slot for the list element being stored.
    luaL_checkstack(state, 4, nullptr);
    if (lua_type(state, 1) != LUA_TUSERDATA) return 0;
    LuaValueHandle const* handle = check_value_handle(state, 1);
    if (lua_type(state, 2) != LUA_TNUMBER || lua_type(state, 3) != LUA_TBOOLEAN) return 0;
    std::shared_ptr<LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    ValueRef const node = handle->resolve();
    if (!node.bound()) return 0;
    auto const hint = static_cast<ValueType>(static_cast<int64_t>(lua_tonumber(state, 2)));
    bool const diagnostics = lua_toboolean(state, 3) != 0;
    // simplify_schema works on its argument in place, so it gets a copy and the script's own node
    // stays as it was.
    Value schema(node);
    std::string reference;
    std::optional<std::set<ValueType>> const types =
        owner->simplify_schema(ValueRef(schema), hint, reference, diagnostics);
    // No set gives nil, while an empty set gives an empty table. The set is ordered, so types
    // numbered 5 and 2 arrive as 2 at index 1 and 5 at index 2.
    if (types) {
        lua_createtable(state, static_cast<int>(types->size()), 0);
        lua_Integer position = 0;
        for (ValueType const type : *types) {
            lua_pushinteger(state, static_cast<lua_Integer>(type));
            lua_rawseti(state, -2, ++position);
        }
    } else {
        lua_pushnil(state);
    }
    if (schema.isset()) {
        push_owned(state, std::move(schema));
    } else {
        lua_pushnil(state);
    }
    if (reference.empty()) {
        lua_pushnil(state);
    } else {
        push_text(state, reference);
    }
    return 3;
}

int resolve_dollar_data(lua_State* state) {
    luaL_checkstack(state, 3, nullptr);
    if (!is_string(state, 1) || !is_string(state, 2)) return 0;
    std::shared_ptr<LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    // Only a real boolean true asks for the paths; a number or a string in its place counts as
    // false.
    bool const with_paths = lua_type(state, 3) == LUA_TBOOLEAN && lua_toboolean(state, 3) != 0;
    std::string resolved;
    std::string last;
    // The script passes the property path first and the data path second, the reverse of this
    // function's parameters. Both outputs are given even when the script wants neither, because
    // they are filled only as a pair.
    Value found = resolve_data_reference(std::string(string_at(state, 2)), std::string(string_at(state, 1)),
                                         owner->data, &resolved, &last);
    push_owned(state, std::move(found));
    if (!with_paths) return 1;
    push_text(state, resolved);
    push_text(state, last);
    return 3;
}

int init_config(lua_State* state) {
    luaL_checkstack(state, 2, nullptr);
    if (!is_string(state, 1) || !is_string(state, 2)) return 0;
    std::shared_ptr<LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    // Argument 1 goes to the page as it is; argument 2 is a query string, handed on as a map of
    // names to values.
    std::map<std::string, std::string> const query = Http::parse_query(string_at(state, 2));
    owner->init_config_page(std::string(string_at(state, 1)), query);
    // The script gets data and schema together or no result, so it never has to handle one without
    // the other.
    if (!owner->data.isset() || !owner->schema.isset()) return 0;
    push_owned(state, Value(owner->data));
    push_owned(state, Value(owner->schema));
    return 2;
}

int get_categories(lua_State* state) {
    // Up to three slots are in use at once: the list, the row being built and the text of one
    // member.
    luaL_checkstack(state, 4, nullptr);
    if (!is_string(state, 1)) return 0;
    std::shared_ptr<LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    ICommandHost* const host = command_host_of(*owner);
    if (host == nullptr) return 0;
    Value categories;
    host->get_symbol_categories(categories, std::string(string_at(state, 1)).c_str());
    // An answer that is no list becomes nil, unlike a wrong argument or a host without
    // ICommandHost, which give no result.
    if (categories.type() != ValueType::Vector) {
        lua_pushnil(state);
        return 1;
    }
    ConstVectorView const list = ConstValueRef(categories).get_vector();
    lua_createtable(state, 0, static_cast<int>(list.size()));
    lua_Integer position = 0;
    for (auto it = list.begin(); it != list.end(); ++it) {
        push_text_table(state, *it);
        lua_rawseti(state, -2, position++);
    }
    return 1;
}

int get_localizations(lua_State* state) {
    luaL_checkstack(state, 4, nullptr);
    if (!is_string(state, 1)) return 0;
    std::shared_ptr<LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    ICommandHost* const host = command_host_of(*owner);
    if (host == nullptr) return 0;
    std::string const domain(string_at(state, 1));
    Value texts;
    // The language is that of the owner's session, not one the script chooses.
    host->get_localizations(texts, owner->context().session().locale(), domain.c_str());
    // The additions go in before the table is built, so the script sees them as ordinary entries
    // under their own names. They need an object to go into; any other answer falls through to the
    // nil below.
    if (domain == kServerDomainName && owner->host() != nullptr &&
        (texts.type() == ValueType::Map || texts.type() == ValueType::Struct)) {
        ObjectView object = ValueRef(texts).get_object();
        for (char const* name : kExtensionHostTexts) {
            object.insert(name, Value(std::string_view(owner->localize(kServerDomainName, name))));
        }
    }
    if (texts.type() != ValueType::Map && texts.type() != ValueType::Struct) {
        lua_pushnil(state);
        return 1;
    }
    push_text_table(state, texts);
    return 1;
}

// Argument 1 names a symbol, argument 2 is the certificate as base64 text or nil, and the optional
// argument 3 names the symbol that holds the passphrase. No result is given when the certificate
// cannot be read.
int extract_certificate(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    int const passphrase_type = lua_type(state, 3);
    // Argument 2 must be present even if nil: a call with ("s") returns nothing, while ("s", nil)
    // goes on to read the symbol "s".
    if (!is_string(state, 1) || lua_gettop(state) < 2 || !(lua_isnil(state, 2) || is_string(state, 2)) ||
        !(passphrase_type == LUA_TNONE || passphrase_type == LUA_TNIL || passphrase_type == LUA_TSTRING)) {
        return 0;
    }
    std::shared_ptr<LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    // Keys and passphrases are stored protected in every mode of the server, creator and IDE mode included,
    // so they are always unprotected here; a passphrase that does not unprotect is not used as it is.
    std::string passphrase;
    // Without argument 3 the passphrase stays empty; with it, a failed read or unprotect ends the
    // call before the certificate is touched.
    if (passphrase_type == LUA_TSTRING) {
        std::optional<std::vector<uint8_t>> stored = read_binary(*owner, std::string(string_at(state, 3)));
        if (!stored) return 0;
        std::vector<uint8_t> plain;
        if (!SSL::unprotect_data(*stored, plain)) return 0;
        passphrase.assign(plain.begin(), plain.end());
    }
    std::vector<uint8_t> certificate;
    // Base64 text takes precedence, and the symbol of argument 1 is then not read.
    if (is_string(state, 2)) {
        certificate = Encoding::base64_decode(string_at(state, 2));
    } else if (std::optional<std::vector<uint8_t>> stored = read_binary(*owner, std::string(string_at(state, 1)))) {
        certificate = std::move(*stored);
    } else {
        return 0;
    }
    // A certificate without its key may be stored plainly; it is read as it is when it does not unprotect.
    std::vector<uint8_t> plain;
    if (!certificate.empty() && SSL::unprotect_data(certificate, plain)) certificate = std::move(plain);
    Value details;
    if (!certificate.empty()) details = SSL::certificate_info(certificate, passphrase);
    // Empty certificate bytes leave the details unset, so they end here just like an answer that
    // is no object.
    if (details.type() != ValueType::Map && details.type() != ValueType::Struct) return 0;
    return push_owned(state, std::move(details));
}

}  // namespace OrvixSrv::LuaModule
