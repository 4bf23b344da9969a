#pragma once

// What the file handler needs of the host that made it: the server configuration, the start-up flags, the
// session records and connections, the host pool, the schema store, the calls into the extensions'
// listeners and the bridge to their HTTP listeners. The host implements it over itself; tests and benchmarks implement it over a fake. The file
// handler lies below the host, so it reaches the host only through this face.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvixSrv/ConnectionHost.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Listeners.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"
#include "WebSrv/connection_interfaces.h"
#include "config/file_access.h"
#include "config/listener.h"

namespace OrvixWebSrv {
class HttpRequest;
}  // namespace OrvixWebSrv

namespace OrvixSrv {

class BinaryData;
class Command;
class JsonSchemaStorage;
class Threading;
struct SessionData;

// What the file rules and the caller's user groups grant for one request path.
struct CallerAccess {
    // False: the caller need not authenticate, and everything is allowed.
    bool auth_required = false;
    // The evaluation of FILESREGEX, FILES and the caller's groups; none when the host leaves the rules to
    // the file handler's own FILESREGEX evaluation (a host without user groups).
    std::optional<FileAccess> access;
};

class IFileHandlerHost {
public:
    IFileHandlerHost() = default;
    IFileHandlerHost(IFileHandlerHost const&) = delete;
    IFileHandlerHost& operator=(IFileHandlerHost const&) = delete;
    virtual ~IFileHandlerHost() = default;

    // A value of the server domain's configuration "default"; Null when it is not set.
    virtual Value server_setting(char const* key) = 0;
    // The time of the server domain's last committed configuration change: the settings read above are read
    // again once it has moved on.
    virtual Timestamp config_timestamp() = 0;
    // The start-up flags of creator and IDE mode: the files are then always looked at as they are on disk.
    virtual bool is_creator_or_ide_mode() const = 0;
    // A copy of the session's record; false (and `out` left empty) for an unknown session.
    virtual bool session_data(Session const& session, SessionData& out) = 0;
    // The web connection with that socket id; null when it has gone.
    virtual std::shared_ptr<IOrvixSrvSyncHost> find_connection(uint32_t socket_id) = 0;
    // The host pool: the file handler's timers run on it.
    virtual Threading& threading() = 0;
    virtual JsonSchemaStorage& schema_storage() = 0;
    // Runs `call` on the record's listener through the call gate of the domain that registered it; FINISHED
    // without calling while that domain is being unloaded.
    virtual ErrorValue call_listener(Listener const& record,
                                     std::function<ErrorValue(IOrvixSrvListener&)> const& call) = 0;
    // The bridge that carries one web request of the extension-data route to a domain's HTTP listener and
    // its answer back to the connection; null when there is none.
    virtual std::shared_ptr<IHttpListenerRequestCallback>
    make_http_bridge(std::shared_ptr<IOrvixSrvSyncHost> connection,
                     std::shared_ptr<OrvixWebSrv::HttpRequest> request) = 0;
    // The server's state as the configuration pages read it, JSON text of version 1 or 2; empty once the
    // host has stopped.
    virtual std::string server_state_json(Context const& context, SessionData const& caller, int version) = 0;

    // ---- What the page variables and the configuration pages ask

    // A value of another domain's configuration "default" (the Lua extension's settings); Null when unset.
    virtual Value domain_setting(char const* domain, char const* key) = 0;
    // A value of the configuration "default" of the context's domain; Null when unset.
    virtual Value context_setting(Context const& context, char const* key) = 0;
    // The session's CSRF token, made on first demand and kept with the session; empty for an unknown session.
    virtual std::string csrf_token(Session const& session) = 0;
    // The server runs as a service instance, and under that name (empty when not).
    virtual bool is_service() const = 0;
    virtual std::string service_name() const = 0;
    virtual bool is_ide_mode() const = 0;
    // The time of a domain's last committed configuration change; the zero time for an unknown domain.
    virtual Timestamp domain_config_timestamp(std::string const& domain) = 0;
    // The directory of an extension from its EXTENSIONS entry's NAME and PATH.
    virtual std::string extension_directory(std::string const& name, std::string const& domain,
                                            std::string const& path) = 0;
    // A domain the host knows, or one whose extension is loaded.
    virtual bool knows_domain(std::string const& domain) = 0;

    // ---- Access and login of plain HTTP requests

    // Whether the caller must authenticate, and what the file rules and its user groups grant for the path.
    virtual CallerAccess caller_access(Context const& context, SessionData const& data, std::string_view path) = 0;
    // The built-in administrator's password state for the caller (ConfigHandler::check_admin_password).
    virtual ErrorValue check_admin_password(Context const& context, SessionData const& data) = 0;
    // The login of a posted login form: the CSRF token must be the session's own. On success the context's
    // session is the new one the login made.
    virtual ResultPair check_login(Context& context, std::string const& user_name, std::string const& password,
                                   std::string const& csrf_token, bool persistent, ConstValueRef extra) = 0;
    // Whether the user ("<auth domain>::<user>") must still set up two-factor authentication.
    virtual bool two_factor_setup_required(std::string const& user) = 0;
    // Takes the user's settings from the configuration into the record and stores it for the session.
    virtual void refresh_session(Context const& context, SessionData& data) = 0;
    // Stores the record as the session's.
    virtual void store_session(Context const& context, SessionData const& data) = 0;
    // Runs one server command for the caller.
    virtual ErrorValue exec(Context const& context, Command& command) = 0;

    // ---- Exports

    // The domain's whole configuration "default" for an export, without the members that never leave the
    // server, and its manifest's "configVersion": FILE_NOT_FOUND for an unknown domain, one without an
    // extension configuration or without stored configuration; INSUFFICIENT_ACCESS when the caller may not
    // write "<domain>.Config".
    virtual ErrorValue export_source(Context const& context, SessionData const& data, std::string const& domain,
                                     Value& configuration, std::string& config_version) = 0;
    // Where the localized texts of a domain's extension lie: its directory and extension name.
    // INSUFFICIENT_ACCESS when the caller may not write "<domain>.Config" (asked first), INVALID_DOMAIN for an
    // unknown domain or one without an extension configuration.
    virtual ErrorValue localization_source(Context const& context, SessionData const& data, std::string const& domain,
                                           std::string& directory, std::string& extension) = 0;
    // The preparation of an exported value: the domain's export listener's before_export (which may change it)
    // when there is one, else the server's own for its configuration.
    virtual ResultPair before_export(Listener const* listener, Context const& context, Value& value) = 0;
    // The server's text of that name in the caller's locale (the name itself without a translation).
    virtual std::string localize_server_text(Context const& context, std::string const& name) = 0;

    // ---- The OAuth 2.0 steps of the login; a host without OAuth 2.0 providers takes none of them (SKIP).

    // Sets the OAuth 2.0 state cookie on the answer when providers are configured.
    virtual void set_oauth_state(Context const& /*context*/, SessionData const& /*data*/, BinaryData& /*answer*/,
                                 std::string const& /*cookie_name*/, std::string const& /*redirect_uri*/) {}
    // A posted answer of a provider (the authorization callback); SKIP when the request is none.
    virtual ResultPair oauth_callback(Context& /*context*/, SessionData& /*data*/, BinaryData& /*answer*/,
                                      OrvixWebSrv::HttpRequest& /*request*/, std::string const& /*external_url*/) {
        return ResultPair(ErrorValue::SKIP);
    }
    // The redirect of a login to the default provider; SKIP when none is the default.
    virtual ResultPair oauth_default_redirect(Context const& /*context*/, SessionData& /*data*/, BinaryData& /*answer*/,
                                              std::string const& /*path*/, std::string const& /*query*/,
                                              std::string const& /*redirect_uri*/) {
        return ResultPair(ErrorValue::SKIP);
    }
};

}  // namespace OrvixSrv
