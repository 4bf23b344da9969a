#pragma once

// What applying committed changes of the server configuration needs of the host, which the configuration
// never reaches directly (the host holds it): the host's state, extension loading, the session registry's
// persisted sessions, locale settings and REQUIREAUTH mark, the host's sets of diagnostics domains and
// disabled hints, the check of the default authentication extension, and the timeouts and flood-protection
// settings it keeps, the pool the publish timers run on, and its discovery service.
// The host implements it; tests give fakes.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Value.h"
#include "auth/session_data.h"

namespace OrvixSrv {

class IConfigApplyHost {
public:
    IConfigApplyHost() = default;
    IConfigApplyHost(IConfigApplyHost const&) = delete;
    IConfigApplyHost& operator=(IConfigApplyHost const&) = delete;
    virtual ~IConfigApplyHost() = default;

    // The start-up commit runs and has not reached its endpoint phase (host state 0).
    virtual bool is_starting() const = 0;
    // No new work may start.
    virtual bool is_stopping() const = 0;
    // The name of the service instance the server runs as; empty when it runs as no service.
    virtual std::string service_name() const = 0;
    // Endpoints were given on the command line.
    virtual bool endpoints_from_command_line() const = 0;
    virtual bool is_creator_or_ide_mode() const = 0;
    // The host as extensions see it: configuration reads of the certificate code and the events it sends.
    virtual IOrvixSrvExtHost& ext_host() = 0;

    // Loads (or reloads) the extension of that EXTENSIONS entry.
    virtual ResultPair load_extensions(std::string const& name) = 0;
    virtual ErrorValue unload_extension(std::string const& name) = 0;

    virtual void set_diagnostics_domains(Value& list) = 0;
    virtual void set_disabled_hints(Value& list) = 0;
    // SHUTDOWNTIMEOUT or INITTIMEOUT changed: the host, which keeps both, reads them again.
    virtual void refresh_server_timeouts() = 0;
    // FLOODPROTECTION, HTTP_FLOODPROTECTION, SUBSCRIPTION_FLOODPROTECTION or FLOODPROTECTION_LOG_INTERVAL
    // changed: the host, which keeps the limits and the log interval, reads all four again.
    virtual void refresh_flood_protection() = 0;

    // A SESSIONSTORAGE entry arrived or went: the session registry keeps the session of that key (with
    // the user's settings applied) or ends it.
    virtual void remember_persisted_session(std::string const& key, SessionData const& record) = 0;
    virtual void end_persisted_session(std::string const& key, Context const& context) = 0;
    // Changed locale settings of `user` (every user when empty); an empty text leaves that setting alone.
    virtual void apply_settings_change(std::string const& path, std::string const& user, std::string const& locale,
                                       std::string const& time_format_locale, std::string const& time_zone) = 0;
    virtual ErrorValue set_session_locale(Session const& session) = 0;

    // DEFAULTAUTHEXTENSION changed: the host checks again whether it names a usable authentication extension.
    virtual void check_default_auth_extension() {}
    // The host pool, on which the publish timers run; none keeps a publish until it is ended.
    virtual std::shared_ptr<boost::asio::io_context> pool_context() const { return {}; }
    // REQUIREAUTH changed: whether some clients may go without a login (any value but 2, every client logs
    // in), for the session registry.
    virtual void set_auth_required_mark(bool /*some_clients_exempt*/) {}
    // DISCOVERY changed: the host starts, stops or moves its discovery service.
    virtual void update_discovery() {}
    // The built-in administrator is usable: discovery may begin on the mode DISCOVERY selects.
    virtual void apply_discovery_mode() {}

    // ---- Remote servers (REMOTESERVERS): each entry is a domain that the server-to-server service serves.
    // Registers the remote domain of that name unless a domain of that name exists.
    virtual void add_remote_domain(std::string const& /*name*/) {}
    // The names of the registered remote domains.
    virtual std::vector<std::string> remote_domain_names() const { return {}; }
    // REMOTESERVERS_CERTIFICATES changed: the service connects again what is not connected.
    virtual void update_remote_connections() {}
};

}  // namespace OrvixSrv
