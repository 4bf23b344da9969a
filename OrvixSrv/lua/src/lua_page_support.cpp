// Module functions of the configuration pages: lookups of the host (categories, texts, the initial password
// state), the schema helpers (types, defaults, the matching branch), the page data and its "$data" references,
// certificate details, the request environment and the general definitions.

#include "lua_page_support.h"

#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Helper/base64.h"
#include "Helper/log.h"
#include "Helper/ssl/certificates.h"
#include "Helper/ssl/data_protection.h"
#include "Helper/url.h"
#include "WebSrv/command_host.h"
#include "WebSrv/internal_host.h"
#include "config_page_data.h"
#include "lua/lua_handler.h"
#include "lua_module_args.h"
#include "lua_names.h"
#include "lua_schema_helpers.h"
#include "objects/json_schema.h"

namespace OrvixSrv::LuaModule {

namespace {

using LuaNames::kServerNamespace;

// The resolution mode "Simplify" of a schema written as a document.
constexpr uint32_t kSchemaSimplify = 2048;
// The texts of the extension host's settings, which the server's configuration page shows also when the
// server domain's own texts lack them.
constexpr char const* kExtensionHostTexts[] = {"extensionHostMaxReloads", "DESC_EXTENSION_HOST_MAX_RELOADS",
                                               "extensionHostReloadInterval", "DESC_EXTENSION_HOST_RELOAD_INTERVAL"};

// The text of any node, as the pages read category members.
std::string text_form_of(ConstValueRef node) {
    // A String node gives its text directly. Other types are converted in a copy, so the caller's
    // node keeps its own type. When the copy is no String after the conversion, the result is an
    // empty text and not an error.
    if (node.type() == ValueType::String) return node.get_string();
    Value copy(node);
    copy.convert(ValueType::String);
    return ConstValueRef(copy).type() == ValueType::String ? std::string(ConstValueRef(copy).get_string())
                                                           : std::string();
}

// A table with one string field per member of the object (none for any other node). Its callers hold the
// owner and the node's value, so it makes the table through the protected pushes.
void push_text_table(lua_State* state, ConstValueRef node) {
    // The table goes on the stack before the node is looked at, so one new value is left behind
    // even for a node that is no object, and callers can store or return it without a check.
    new_table_protected(state, 0, 0);
    if (!is_object_node(node)) return;
    ConstObjectView const members = node.get_object();
    for (auto it = members.begin(); it != members.end(); ++it) {
        push_text(state, text_form_of(*it));
        // The text is on top and the table below it at -2; storing the field takes the text off,
        // so the table is on top again for the next member.
        set_field_protected(state, -2, it.name());
    }
}

// The node of a luaL_Value argument, which must be userdata (else no node and no error); userdata of another
// kind raises the argument error. Called before anything with a destructor is held.
LuaValueHandle* value_argument(lua_State* state, int index) {
    if (lua_type(state, index) != LUA_TUSERDATA) return nullptr;
    return check_value_handle(state, index);
}

// Cuts the fraction first, so 3.9 gives 3 and -0.5 gives 0. NaN, an infinity or a magnitude above
// 65535 gives Null; the test has to come before the cast, because casting a double that int cannot
// hold is undefined. The caller has already checked that the slot holds a number.
ValueType type_number(lua_State* state, int index) {
    double const number = std::trunc(lua_tonumber(state, index));
    if (!std::isfinite(number) || std::fabs(number) > 65535.0) return ValueType::Null;
    return static_cast<ValueType>(static_cast<int>(number));
}

// The schema compiled in the owner's store against the server's namespaces; empty when it does not compile.
JsonSchemaPtr compile(OrvixLua::LuaHandler& owner, ConstValueRef schema) {
    // The namespaces have to be there before from_value compiles against them. The call stands
    // outside the try, so an exception from it leaves this function instead of becoming an empty
    // result.
    owner.register_schema_namespaces();
    try {
        return JsonSchema::from_value(*owner.schema_store(), SchemaKey{kServerNamespace, kServerDomain}, schema, 0,
                                      std::string_view())
            .schema;
    } catch (std::exception const&) {
        // A schema that does not compile is an ordinary answer: get_default_value and
        // select_one_of_schema test for the empty pointer and then give the script no results.
        return {};
    }
}

// The bytes of a Binary symbol read for the owner; none when the read fails or gives anything else.
std::optional<std::vector<uint8_t>> read_binary(OrvixLua::LuaHandler& owner, std::string const& symbol) {
    Command command(symbol.c_str());
    if (owner.exec(command) != ErrorValue::SUCCESS) return std::nullopt;
    ConstValueRef const value = command.read_value();
    if (!value.bound() || value.type() != ValueType::Binary) return std::nullopt;
    BinaryView const bytes = value.binary_view();
    // The view points at bytes held elsewhere, while command ends with this function, so the bytes
    // are copied into a vector that the caller owns.
    return std::vector<uint8_t>(bytes.data, bytes.data + bytes.size);
}

}  // namespace

// Takes a value handle, a type number and a boolean, and gives three results: the array of type
// numbers, the simplified schema and the reference. The argument types are strict, so the string
// "5" is refused as a type number. A wrong argument, an unbound node or a missing owner gives no
// results at all.
int get_types_from_schema(lua_State* state) {
    luaL_checkstack(state, 3, nullptr);
    LuaValueHandle* const handle = value_argument(state, 1);
    if (handle == nullptr || lua_type(state, 2) != LUA_TNUMBER || lua_type(state, 3) != LUA_TBOOLEAN) return 0;
    ValueRef const node = handle->resolve();
    if (!node.bound()) return 0;
    std::shared_ptr<OrvixLua::LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    // simplify_schema works on this copy and leaves its outcome in it, so the node behind the
    // script's handle is not the one being simplified.
    Value schema(node);
    std::string reference;
    std::optional<std::set<ValueType>> const types =
        owner->simplify_schema(schema, type_number(state, 2), reference, lua_toboolean(state, 3) != 0);
    // No set and an empty set are different answers: the first becomes nil, the second an empty
    // table.
    if (types) {
        new_table_protected(state, static_cast<int>(types->size()), 0);
        // Counting starts at 1, so ipairs and # work on the array. The set delivers the type
        // numbers in ascending order and without duplicates.
        lua_Integer index = 1;
        for (ValueType const type : *types) {
            lua_pushinteger(state, static_cast<lua_Integer>(type));
            set_index_protected(state, -2, index++);
        }
    } else {
        lua_pushnil(state);
    }
    // An absent schema or reference is pushed as nil rather than left out, because the script
    // tells the three results apart by position.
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

// Resolves a "$data" reference against the owner's current page data. The script's argument order
// is the reverse of the resolver's: argument 2 is handed over first and argument 1 second.
int resolve_dollar_data(lua_State* state) {
    luaL_checkstack(state, 3, nullptr);
    if (!is_string(state, 1) || !is_string(state, 2)) return 0;
    std::shared_ptr<OrvixLua::LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    // Only a real boolean true asks for the two extra texts. A 1 or a string, which Lua itself
    // would treat as true, gives the value alone.
    bool const with_paths = lua_type(state, 3) == LUA_TBOOLEAN && lua_toboolean(state, 3) != 0;
    std::string resolved;
    std::string last;
    Value found =
        OrvixLua::resolve_data_reference(std::string(string_at(state, 2)), std::string(string_at(state, 1)),
                                         owner->data, with_paths ? &resolved : nullptr, with_paths ? &last : nullptr);
    push_owned(state, std::move(found));
    if (!with_paths) return 1;
    push_text(state, resolved);
    push_text(state, last);
    return 3;
}

// Prepares the configuration page named by argument 1 with the query text in argument 2. The
// outcome stays in the owner, where resolve_dollar_data reads the same data field afterwards; the
// script gets handles on the data and the schema.
int init_config(lua_State* state) {
    luaL_checkstack(state, 2, nullptr);
    if (!is_string(state, 1) || !is_string(state, 2)) return 0;
    std::shared_ptr<OrvixLua::LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    std::map<std::string, std::string> const query = Http::parse_query(string_at(state, 2));
    owner->init_config_page(std::string(string_at(state, 1)), query);
    // Both or nothing: a page with data but no schema, or the reverse, gives no results.
    if (!owner->data.isset() || !owner->schema.isset()) return 0;
    push_owned(state, Value(owner->data));
    push_owned(state, Value(owner->schema));
    return 2;
}

// Gives an array of tables, one for each category, whose fields hold the members as text. An
// answer of the host that is no Vector becomes nil, while a missing owner or internal host gives
// no result.
int get_categories(lua_State* state) {
    luaL_checkstack(state, 4, nullptr);
    if (!is_string(state, 1)) return 0;
    std::shared_ptr<OrvixLua::LuaHandler> const owner = owner_of(state);
    if (!owner || owner->internal_host() == nullptr) return 0;
    Value categories;
    owner->internal_host()->get_symbol_categories(categories, lua_tostring(state, 1));
    ConstValueRef const list(categories);
    if (list.type() != ValueType::Vector) {
        lua_pushnil(state);
        return 1;
    }
    new_table_protected(state, 0, 0);
    uint64_t const count = list.size();
    for (uint64_t i = 0; i < count; ++i) {
        push_text_table(state, list[i]);
        // Entries count from 0, unlike the array of get_types_from_schema: three categories land
        // at 0, 1 and 2, so ipairs would begin with the second one.
        set_index_protected(state, -2, static_cast<lua_Integer>(i));
    }
    return 1;
}

// Gives one table of text names and texts for a domain, in the locale of the owner's session. It
// is nil when the texts are neither a Map nor a Struct.
int get_localizations(lua_State* state) {
    luaL_checkstack(state, 4, nullptr);
    if (!is_string(state, 1)) return 0;
    std::shared_ptr<OrvixLua::LuaHandler> const owner = owner_of(state);
    if (!owner || owner->internal_host() == nullptr) return 0;
    std::string const domain(string_at(state, 1));
    Value texts;
    owner->internal_host()->get_localizations(texts, owner->context().session().locale(), domain.c_str());
    if (domain == kServerDomain && owner->host() != nullptr) {
        for (char const* name : kExtensionHostTexts) {
            std::string const text = owner->localize(kServerDomain, name);
            // The host may have left texts unset, so ensure_object comes first and gives insert an
            // object to work on. That is also why this block stands before the type check below.
            texts.ensure_object().insert(name, Value(std::string_view(text)));
        }
    }
    if (ConstValueRef(texts).type() != ValueType::Map && ConstValueRef(texts).type() != ValueType::Struct) {
        lua_pushnil(state);
        return 1;
    }
    push_text_table(state, texts);
    return 1;
}

// Learns the state of the initial password by executing an empty command group and looking only at
// the code that comes back.
int check_init_password(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    std::shared_ptr<OrvixLua::LuaHandler> const owner = owner_of(state);
    if (!owner || owner->host() == nullptr) return 0;
    CommandGroup group;
    Context context(owner->context());
    auto const called = static_cast<uint32_t>(owner->host()->exec(context, &group));
    uint32_t const answered = group.result();
    // The code may come as the return value of exec or as the result of the group, so each test
    // looks at both.
    auto const either = [&](ErrorValue code) {
        return called == static_cast<uint32_t>(code) || answered == static_cast<uint32_t>(code);
    };
    // INITIALIZE_PASSWORD is tested first and wins when one source reports it and the other
    // RESTART_REQUIRED. Any other code, an error included, reaches the script as SUCCESS, so the
    // result answers only these two questions.
    ErrorValue result = ErrorValue::SUCCESS;
    if (either(ErrorValue::INITIALIZE_PASSWORD)) {
        result = ErrorValue::INITIALIZE_PASSWORD;
    } else if (either(ErrorValue::RESTART_REQUIRED)) {
        result = ErrorValue::RESTART_REQUIRED;
    }
    lua_pushinteger(state, static_cast<lua_Integer>(result));
    return 1;
}

// Compiles the schema behind the handle and gives its default value in a new handle. An unbound
// node, a missing owner and a schema that does not compile all give no results.
int get_default_value(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    LuaValueHandle* const handle = value_argument(state, 1);
    if (handle == nullptr) return 0;
    ValueRef const node = handle->resolve();
    if (!node.bound()) return 0;
    std::shared_ptr<OrvixLua::LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    JsonSchemaPtr const schema = compile(*owner, node);
    if (!schema) return 0;
    Value defaults;
    try {
        schema->default_value(defaults, 0);
    } catch (std::exception const&) {
        // Computing the defaults can throw even though the schema compiled; it then ends like a
        // failed compile, without results.
        return 0;
    }
    return push_owned(state, std::move(defaults));
}

// Takes a schema and a value, and gives the branch of the schema that matches the value, written
// back as a document. Both handles are checked before either is resolved, since the check can
// raise.
int select_one_of_schema(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    LuaValueHandle* const schema_handle = value_argument(state, 1);
    if (schema_handle == nullptr) return 0;
    LuaValueHandle* const value_handle = value_argument(state, 2);
    if (value_handle == nullptr) return 0;
    ValueRef const schema_node = schema_handle->resolve();
    ValueRef const value_node = value_handle->resolve();
    if (!schema_node.bound() || !value_node.bound()) return 0;
    std::shared_ptr<OrvixLua::LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    JsonSchemaPtr const schema = compile(*owner, schema_node);
    if (!schema) return 0;
    Value document;
    try {
        JsonSchemaPtr branch;
        schema->select_for_value(value_node, branch);
        // The pointer stays empty when no branch was selected; that gives no results, just as an
        // exception does.
        if (!branch) return 0;
        branch->to_value(document, kSchemaSimplify);
    } catch (std::exception const&) {
        return 0;
    }
    return push_owned(state, std::move(document));
}

// Argument 1 names the symbol of the stored certificate, argument 2 is base64 text or nil, and
// argument 3 may name the symbol of a passphrase. Gives the certificate's details as an object, or
// no results when any step fails.
int extract_certificate(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    // lua_type tells a missing argument from an explicit nil. Argument 2 has to be passed, at
    // least as nil, while argument 3 may be left out: with only a symbol name the call gives
    // nothing, with the name and nil it reads the symbol.
    int const certificate_type = lua_type(state, 2);
    int const passphrase_type = lua_type(state, 3);
    if (!is_string(state, 1) || (certificate_type != LUA_TNIL && certificate_type != LUA_TSTRING) ||
        (passphrase_type != LUA_TNONE && passphrase_type != LUA_TNIL && passphrase_type != LUA_TSTRING)) {
        return 0;
    }
    std::shared_ptr<OrvixLua::LuaHandler> const owner = owner_of(state);
    if (!owner || owner->host() == nullptr) return 0;
    // Stored key material is protected for the machine in every mode of the server, the workstation tools'
    // own servers included: a passphrase that does not unprotect gives nothing, and certificate bytes that
    // do not unprotect are taken as they were given.

    std::string passphrase;
    if (passphrase_type == LUA_TSTRING) {
        // Argument 3 is the name of a symbol, not the passphrase itself; the symbol holds the
        // passphrase in its protected form.
        std::optional<std::vector<uint8_t>> stored = read_binary(*owner, std::string(string_at(state, 3)));
        if (!stored) return 0;
        std::vector<uint8_t> plain;
        if (!SSL::unprotect_data(*stored, plain)) return 0;
        passphrase.assign(plain.begin(), plain.end());
    }

    std::vector<uint8_t> certificate;
    // Base64 text in argument 2 takes precedence. Argument 1 must still be a string then, but its
    // symbol is not read.
    if (certificate_type == LUA_TSTRING) {
        certificate = Encoding::base64_decode(string_at(state, 2));
    } else {
        std::optional<std::vector<uint8_t>> stored = read_binary(*owner, std::string(string_at(state, 1)));
        if (!stored) return 0;
        certificate = std::move(*stored);
    }
    // The output goes to a vector of its own and replaces the certificate only on success, so a
    // failed attempt leaves the input bytes whole.
    if (std::vector<uint8_t> plain; SSL::unprotect_data(certificate, plain)) certificate = std::move(plain);
    // Text that decodes to nothing and an empty stored value both end here, before
    // certificate_info is asked.
    if (certificate.empty()) return 0;
    Value details = SSL::certificate_info(certificate, passphrase);
    if (!is_object_node(details)) return 0;
    return push_owned(state, std::move(details));
}

// Each call builds a new Value from the owner's variables and gives it to a handle of its own.
int environment(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    std::shared_ptr<OrvixLua::LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    return push_owned(state, Value(owner->variables()));
}

int get_definitions(lua_State* state) {
    luaL_checkstack(state, 1, nullptr);
    std::shared_ptr<OrvixLua::LuaHandler> const owner = owner_of(state);
    if (!owner) return 0;
    // Loading comes first because general_definitions is read right after it; in the other order
    // the script would get whatever the field held before.
    owner->load_general_definitions();
    return push_owned(state, Value(owner->general_definitions));
}

}  // namespace OrvixSrv::LuaModule
