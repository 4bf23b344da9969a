#pragma once

// The host as the request machinery, the web server, the file handler, the extension containers and the
// network services see it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "OrvixSrv/ConnectionHost.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Value.h"
#include "WebSrv/file_host.h"
#include "WebSrv/internal_host.h"

namespace OrvixSrv {

// The records behind these operations belong to the libraries that make them; the interface only passes
// them on, so it names them without needing those libraries.
class IOrvixEvent;
class ISymbolStorage;
class Threading;
struct SubscriptionInformation;
struct ClientInfo;
struct RequestData;
struct SessionData;

class ICommandHost : public IInternalHost {
public:
    // State Stopping or Stopped: no new work may start.
    virtual bool is_stopping() const = 0;
    // INITTIMEOUT and SHUTDOWNTIMEOUT of the server configuration; 10000 ms when 0 or not set.
    virtual std::chrono::milliseconds init_timeout() const = 0;
    virtual std::chrono::milliseconds shutdown_timeout() const = 0;
    // The file handler's face; null while there is no file handler.
    virtual IFileHost* file_host() = 0;
    virtual bool is_creator_mode() const = 0;
    virtual bool is_ide_mode() const = 0;
    virtual bool is_creator_or_ide_mode() const = 0;
    virtual bool webserver_diagnostics() const = 0;
    // Whether a Diagnostics entry of the server's domain about a web connection ("SESSION_...") reaches
    // anyone: the web server's diagnostics are on or the server's domain is a diagnostics domain. The web
    // server builds the entries it would write for every request only then.
    virtual bool takes_session_diagnostics() const = 0;
    virtual bool extension_process_diagnostics() const = 0;
    // Endpoints were given on the command line.
    virtual bool endpoints_from_command_line() const = 0;
    virtual std::string server_version() const = 0;
    // The host pool.
    virtual Threading& threading() = 0;

    // A web connection at its start: the host takes it in (registered under its socket id) or refuses it.
    virtual ResultPair admit_client(std::shared_ptr<IOrvixSrvSyncHost> connection) = 0;
    // A web connection at its end: the host lets go of it and of its session binding; the result is that of
    // the session release.
    virtual ErrorValue request_dequeue_command(std::shared_ptr<IOrvixSrvSyncHost> connection) = 0;
    // Binds the connection's session for a request, with a fresh record of the client; may replace the
    // session's id, user and locale.
    virtual ErrorValue prepare_login_session(Session& session, ClientInfo const& client) = 0;
    // Stores the client record in the record of that session.
    virtual ErrorValue update_session_record(Session const& session, ClientInfo const& client) = 0;
    // The entry of a decoded request (login, logout, shutdown, the framework handshake); `result` gets the
    // same answer as the return value. SUCCESS, NO_LOGIN_DATA and AUTH_FAILED let the caller go on.
    virtual ResultPair preprocess_request(ResultPair& result, std::shared_ptr<IOrvixSrvSyncHost> connection,
                                          std::shared_ptr<RequestData> request, Session& session) = 0;
    // Queues the request for the command listener; the finished request comes back through the connection.
    virtual ErrorValue execute_request(std::shared_ptr<IOrvixSrvSyncHost> connection,
                                       std::shared_ptr<RequestData> request, Threading& pool) = 0;
    // Removes a timer of the host pool.
    virtual void cancel_delayed(uint64_t timer_id) = 0;
    // A web connection's part of the connection statistics: the change of the open connections and of the
    // connections in total, and the bytes it received and sent (given once, at its end).
    virtual void add_connection_statistics(int64_t open_delta, int64_t total_delta, uint64_t received,
                                           uint64_t sent) = 0;
    // A web connection of that session has gone: the session is marked as having lost a connection.
    virtual void mark_session_disconnected(Session const& session) = 0;
    // A web connection of the client at `client_address` that the web server refused or ended for a reason
    // of its own (every web session taken, a full write queue, a failed release): the host logs the Warning
    // entry `name` (a literal) with the positional `parameters` (a vector), throttled per client and name so
    // that a client reconnecting without pause cannot flood the event log.
    virtual void log_connection_refusal(std::string const& client_address, char const* name,
                                        Value const& parameters) = 0;
    // The configured symbols, which the JSON protocol resolves commands against.
    virtual ISymbolStorage* symbol_storage() = 0;
    // Puts a session of the server's own services (the server-to-server service's) into the session store,
    // giving it an id when it has none. NOT_IMPLEMENTED where the host keeps no store.
    virtual ErrorValue register_session(Session& /*session*/, SessionData& /*data*/) {
        return ErrorValue::NOT_IMPLEMENTED;
    }

    // ---- Event subscriptions of the server's own subscribers (the script containers, the start-up's hint
    // and domain watchers, discovery). The subscriber is not owned: it unsubscribes before it goes.

    // The socket id under which the server's own subscriptions are kept, for unsubscribe_events. Their ids
    // without one of their own are numbered from 1 up; a subscriber that must end its subscription later
    // chooses an id outside them.
    static constexpr uint32_t kInternalSubscriptionSocket = 4294967294u;

    // A filter that does not parse answers the parser's code and subscribes nothing.
    virtual ErrorValue subscribe_events(IOrvixEvent* listener, Value const& filter) = 0;
    // An id of 0 takes the next number of the host's counter; the same id again replaces that subscription.
    virtual ErrorValue subscribe_events(IOrvixEvent* listener, SubscriptionInformation const& info) = 0;
    // INVALID_PARAMETER for an unknown (socket, id) pair.
    virtual ErrorValue unsubscribe_events(uint32_t socket_id, double id) = 0;
};

}  // namespace OrvixSrv
