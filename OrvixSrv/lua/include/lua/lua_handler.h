#pragma once

// The runtime owner of one Lua state: the state of one script or page request with its libraries, the
// Value and Message bindings, the caller's Context and request variables, and what the module "OrvixSrv"
// keeps per request. Always owned through a shared pointer; the state is never reused.

#include <lua.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"

namespace OrvixSrv {
class IInternalHost;
class JsonSchemaStorage;
}  // namespace OrvixSrv

namespace OrvixLua {

// A resolved schema reference with the value types it admits; no types when its own references could not
// all be resolved.
struct ResolvedSchema {
    OrvixSrv::Value schema;
    std::optional<std::set<OrvixSrv::ValueType>> types;
};

// A "oneOf" schema flattened into one enumeration, with the schema it was made of and whether its references
// were resolved in the diagnostics schema: the flattening keeps the schema's other members ("title",
// "default", "configDescription"), so only the same schema, resolved the same way, may take it.
struct FlattenedOneOf {
    OrvixSrv::Value source;
    bool diagnostics = false;
    OrvixSrv::Value flattened;
};

class LuaHandler : public std::enable_shared_from_this<LuaHandler> {
public:
    // How often, in Lua instructions, a running state looks at its cancelled flag.
    static constexpr int kCancelCheckInstructions = 1000;

    // variables may be null. When no Lua state can be made, state() is null and the owner must not run.
    // opener and cache_loader are registered with the state as given: functions with C++ of their own come
    // wrapped (guarded<F>, lua_guard.h).
    LuaHandler(OrvixSrv::IOrvixSrvExtHost* host, OrvixSrv::ConstValueRef const* variables,
               OrvixSrv::Context const& context, bool html_errors, lua_CFunction opener, lua_CFunction cache_loader);
    virtual ~LuaHandler();

    LuaHandler(LuaHandler const&) = delete;
    LuaHandler& operator=(LuaHandler const&) = delete;

    lua_State* state() const noexcept { return state_; }
    OrvixSrv::IOrvixSrvExtHost* host() const noexcept { return host_; }
    OrvixSrv::IInternalHost* internal_host() const noexcept { return internal_host_; }
    OrvixSrv::Context const& context() const noexcept { return context_; }
    bool html_errors() const noexcept { return html_errors_; }
    OrvixSrv::Value const& variables() const noexcept { return variables_; }
    std::shared_ptr<OrvixSrv::JsonSchemaStorage> const& schema_store() const noexcept { return schema_store_; }

    bool cancelled() const noexcept { return cancelled_.load(); }
    // Sets the flag; true only for the one call that changed it.
    bool mark_cancelled() noexcept { return !cancelled_.exchange(true); }

    // A command run through the host with a copy of the owner's Context: the call's code when it failed,
    // else the command's own (an extension's code for an EXTENSION result that carries one).
    OrvixSrv::ErrorValue exec(OrvixSrv::Command& command);
    // The host's text of the message name of domain with the present parameters as "0", "1", "2"; the name
    // itself without a host.
    std::string localize(char const* domain, char const* name, std::optional<std::string> const& p0 = {},
                         std::optional<std::string> const& p1 = {}, std::optional<std::string> const& p2 = {});

    // Pushes the request environment table (nothing without a state): the variables, and with a String CONFIG_DIRECTORY also
    // CGILUA_CONF and the "error" and "input" objects.
    void push_environment();
    // Loads a module with the cache loader as the second searcher; LUA_EXEC leaves the message on the stack,
    // UNEXPECTED means the owner has no state.
    OrvixSrv::ErrorValue require(char const* module_name);

    // ---- the runners of a request and the steps they end with
    // A ".lua" script after the WSAPI convention: the application table's `run` gives status, headers and a
    // body iterator. INVALID_FIELD, with nothing sent, when CONFIG_DIRECTORY or SCRIPT_FILENAME is no String.
    OrvixSrv::ErrorValue run_script(OrvixSrv::IOrvixSrvHost* connection, OrvixSrv::IBinaryData* response);
    // A ".lp" page rendered by the module "wsapi.hmisrv", which answers with one response table.
    OrvixSrv::ErrorValue run_page(OrvixSrv::IOrvixSrvHost* connection, OrvixSrv::IBinaryData* response);
    // Sets the status and sends the response with SERVER_OPCODE's bits; INVALID_FIELD, with nothing sent,
    // when SERVER_OPCODE is no Int, INVALID_PARAMETER when the connection cannot send synchronously.
    OrvixSrv::ErrorValue send(int32_t status, OrvixSrv::IOrvixSrvHost* connection, OrvixSrv::IBinaryData* response);
    // A failed request: 204 without an error page once cancelled, else the error page of the message on top
    // of the stack and the status.
    OrvixSrv::ErrorValue fail(OrvixSrv::IOrvixSrvHost* connection, OrvixSrv::IBinaryData* response, int32_t status);
    // The error page of a string or number on top of the stack, and the LUA_ERROR message; nothing otherwise.
    void write_error_page(OrvixSrv::IBinaryData* response, int32_t status);
    // The name the server delivers a rendered page under: the page's name with the type of its content.
    static void set_output_name(OrvixSrv::IBinaryData* response);

    // Fill the configuration page's data before a page runs (init_config_page and load_domain_schema); the
    // tests of the page runner put their own preparation in place.
    virtual void prepare_config_page(std::string const& domain, std::map<std::string, std::string>& parameters);
    virtual void load_config_schema(std::string const& domain);

    // ---- Schema helpers of the configuration pages and the module "OrvixSrv" (lua_schema_helpers.cpp)
    // The server's general definitions, asked for once per owner; a failure is not retried.
    void load_general_definitions();
    // Enters the general definitions and the domain schema into the owner's schema store, once per loaded
    // domain schema, so that the module's schemas resolve "orvix:general" and "orvix:server" references.
    void register_schema_namespaces();
    // The domain's configuration schema into `schema`; the result of the GetSchema command.
    OrvixSrv::ErrorValue load_domain_schema(std::string const& domain);
    // The configuration schema of a symbol ("Dom.Config", "Dom.Diagnostics") into out, which a failure leaves
    // as it was; the result of the GetSchema command.
    OrvixSrv::ErrorValue read_config_schema(std::string const& symbol, OrvixSrv::Value& out);
    // The node a schema reference designates in the general definitions or in the (diagnostics) schema; Null
    // when a step is missing.
    void resolve_reference(OrvixSrv::Value& out, std::string const& reference, bool diagnostics);
    std::optional<ResolvedSchema> cached_reference(std::string const& reference) const;
    // Rewrites the schema node in place ("$ref" resolved and merged, a "oneOf" of enumerations flattened)
    // and gives the value types it admits; none when a reference cannot be resolved.
    std::optional<std::set<OrvixSrv::ValueType>> simplify_schema(OrvixSrv::ValueRef schema, OrvixSrv::ValueType hint,
                                                                 std::string& reference_out, bool diagnostics);
    // One enumeration made of a "oneOf" of enumerations of one type; Null when the branches do not allow it.
    OrvixSrv::Value flatten_one_of(OrvixSrv::Value schema, bool diagnostics);

    // ---- The configuration page (config_page_data.cpp)
    // Computes the page's schema, data, categories and access flags for the domain and the page's query
    // parameters ("Content", "Configuration", "HideNav"), keeps them here and publishes them as the page's
    // globals.
    void init_config_page(std::string const& domain, std::map<std::string, std::string> const& query);
    // The localized text of a failed configuration action of the domain "OrvixLua"; empty on success. A
    // command without a reason takes the result's text first (lua_config_functions.cpp).
    std::string config_error_text(OrvixSrv::Command& command, OrvixSrv::ResultPair const& result,
                                  char const* action_key);

    // Per-request data of the configuration pages and the schema helpers of the module "OrvixSrv".
    bool consider_default_category = false;
    std::set<std::string> content_table;
    std::string current_category;
    OrvixSrv::Value diagnostics_schema;
    OrvixSrv::Value schema;
    OrvixSrv::Value data;
    OrvixSrv::Value general_definitions;
    bool general_definitions_requested = false;
    bool namespaces_registered = false;
    std::map<std::string, ResolvedSchema> reference_cache;
    // The flattened "oneOf" schemas by the value hash of the schema they were made of, colliding ones side by
    // side. One entry for each distinct schema, and way of resolving it, that the owner's simplifications
    // flatten: bounded by what its one request simplifies, and gone with the owner.
    std::map<uint32_t, std::vector<FlattenedOneOf>> one_of_cache;

private:
    bool redirect_to_diagnostics(OrvixSrv::IBinaryData* response);

    lua_State* state_ = nullptr;
    OrvixSrv::IOrvixSrvExtHost* host_;
    OrvixSrv::IInternalHost* internal_host_ = nullptr;
    std::atomic<bool> cancelled_{false};
    OrvixSrv::Context context_;
    bool html_errors_;
    OrvixSrv::Value variables_;
    lua_CFunction cache_loader_;
    std::shared_ptr<OrvixSrv::JsonSchemaStorage> schema_store_;
};

}  // namespace OrvixLua
