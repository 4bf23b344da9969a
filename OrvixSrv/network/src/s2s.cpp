// The server-to-server service's life, its connections with their watchdog, its configuration callbacks
// and its diagnostics. The forwarding of requests is remote_forwarding.cpp, the remote domains' symbols
// remote_symbols.cpp.

#include "s2s_impl.h"
#include "s2s_values.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <string_view>
#include <vector>

#include "Helper/error_values.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/log.h"
#include "Helper/symbol_path.h"
#include "WebSrv/command_host.h"
#include "WebSrv/internal_host.h"
#include "WebSrv/web_server_settings.h"
#include "auth/session_data.h"

namespace OrvixSrv::s2s {

namespace {

// The trailing "::" keeps REMOTESERVERS_CERTIFICATES out: only paths below an entry match this
// prefix, while the bare key and the certificate paths do not.
constexpr std::string_view kServersPrefix = "REMOTESERVERS::";
constexpr char kCertificatesPath[] = "REMOTESERVERS_CERTIFICATES";
constexpr char kNoHost[] = "No extension host.";
constexpr char kUnavailableAfterConnect[] = "Connection became unavailable immediately after it was established.";
constexpr char kUpgradeTimeout[] =
    "Timeout detected while trying to establish the WebSocket connection to the remote server.";
// The config listener's selection: the three notifications after a change (and 128).
constexpr int32_t kConfigListenerFlags = 240;

// The entry name of a path below REMOTESERVERS ("REMOTESERVERS::<name>" and deeper); "" for any other path,
// those under REMOTESERVERS_CERTIFICATES among them.
std::string remote_server_name_from_path(std::string_view path) {
    // Traced: "REMOTESERVERS::A::REMOTE_URL" leaves "A::REMOTE_URL" and gives "A". Without a
    // further "::" find returns npos, and substr then takes the whole rest.
    if (!path.starts_with(kServersPrefix)) return {};
    std::string_view rest = path.substr(kServersPrefix.size());
    return std::string(rest.substr(0, rest.find("::")));
}

// A plain prefix test without "::", so it also lets REMOTESERVERS_CERTIFICATES through. The
// callbacks must still tell entry, whole map and certificates apart after it.
bool is_servers_path(std::string_view path) { return path.starts_with(kRemoteServersKey); }

// Gives a promise its value if nothing else has done so. A boost promise throws on a second
// set_value, and the upgrade may win the race right up to this call. A null promise is ignored.
void settle(std::shared_ptr<UpgradePromise> const& promise, ResultPair const& result) {
    if (!promise) return;
    try {
        promise->set_value(result);
    } catch (boost::promise_already_satisfied const&) {
        // Fulfilled by the upgrade or a failure first.
    }
}

}  // namespace

// ---- The facade

S2S::S2S() : impl_(std::make_shared<Impl>()) {}

// Jobs on the host pool and the connections' callbacks can hold the Impl beyond the facade, so the
// destructor stops it explicitly instead of relying on the release of the pointer.
S2S::~S2S() { impl_->stop(); }

void S2S::start(IOrvixSrvExtHost* host, ISymbolStorage* symbols, std::shared_ptr<boost::asio::io_context> context) {
    impl_->start(host, symbols, std::move(context));
}

void S2S::stop() { impl_->stop(); }

bool S2S::update_connections() { return impl_->update_connections(); }

Value S2S::diagnostics() { return impl_->diagnostics(); }

// ---- Records

void Connection::set_login(std::string const& id, std::string const& fingerprint) {
    session_id = id;
    login_not_required = false;
    login_fingerprint = fingerprint;
    // A login with the credentials that were last refused makes that refusal obsolete; a refusal
    // of other credentials stays recorded.
    if (rejected_fingerprint == fingerprint) rejected_fingerprint.clear();
}

// ---- Life

S2S::Impl::Impl() = default;

S2S::Impl::~Impl() {
    // The connections' sessions end on the pool; it goes last.
    if (connection_pool_) connection_pool_->stop(5000, false);
}

void S2S::Impl::start(IOrvixSrvExtHost* host, ISymbolStorage* symbols,
                      std::shared_ptr<boost::asio::io_context> context) {
    {
        // Held only for this block: define_remote_symbols and schedule_watchdog below take the
        // same mutex themselves and would deadlock inside it.
        MutexLock const lock(lifecycle_mutex_);
        host_.store(host);
        command_host_ = dynamic_cast<ICommandHost*>(host);
        internal_host_ = dynamic_cast<IInternalHost*>(host);
        symbols_ = symbols;
        io_context_ = std::move(context);
        // A start after a stop reuses the first pool, because sessions that the stop dropped may
        // still be finishing on it.
        if (!connection_pool_) connection_pool_ = std::make_unique<Threading>(kConnectionThreads);

        Session session;
        session.set_user(kServiceUser);
        context_ = Context(kServerDomain);
        context_.set_session(session);
        SessionData data;
        // Without a command host, or when the session is not accepted, started_ stays false;
        // update_connections and schedule_watchdog then do nothing, although the listeners are
        // registered all the same.
        bool const registered = command_host_ != nullptr &&
                                command_host_->register_session(context_.session(), data) == ErrorValue::SUCCESS;
        started_.store(registered);
        // Reads host_, so it has to come after the store above. It throws when the host refuses a
        // listener.
        register_listeners();
    }
    define_all_remote_symbols();
    update_connections();
    schedule_watchdog();
}

void S2S::Impl::register_listeners() {
    IOrvixSrvExtHost* const host = host_.load();
    if (host == nullptr) return;
    // Takes away what an earlier start left, so that a second start does not register the same
    // listener twice.
    unregister_listeners();
    Context const context(kRemoteListenerDomain);
    Value settings;
    // The settings are a vector with one filter, an object of "flags" and "paths"; the paths are
    // the four patterns built below.
    VectorView const list = settings.set_type(ValueType::Vector).get_vector();
    Value filter;
    ObjectView const members = filter.ensure_object();
    members.insert("flags", Value(kConfigListenerFlags));
    Value paths;
    VectorView const patterns = paths.set_type(ValueType::Vector).get_vector();
    // The whole keys too: a write of the whole map reports the key, not its entries.
    for (std::string const& pattern : {std::string(kRemoteServersKey), std::string(kServersPrefix) + "*",
                                       std::string(kCertificatesPath), std::string(kCertificatesPath) + "::*"}) {
        patterns << Value(std::string_view(pattern));
    }
    members.insert("paths", std::move(paths));
    list << std::move(filter);
    ErrorValue const config =
        host->register_listener(context, static_cast<IOrvixSrvConfigListener*>(this), kServerDomain, &settings);
    if (config != ErrorValue::SUCCESS) throw HmiSrvException(ResultPair(config));
    // Unlike the config listener, this one gets neither a domain nor a filter; the context's
    // domain is what files it for the remote domains.
    ErrorValue const request =
        host->register_listener(context, static_cast<IOrvixSrvRequestListener*>(this), nullptr, nullptr);
    if (request != ErrorValue::SUCCESS) throw HmiSrvException(ResultPair(request));
}

// Needs host_, so stop calls it before clearing the pointer. Without a host there is nothing to
// unregister from.
void S2S::Impl::unregister_listeners() {
    IOrvixSrvExtHost* const host = host_.load();
    if (host == nullptr) return;
    host->unregister_listener(Context(kServerDomain), static_cast<IOrvixSrvConfigListener*>(this));
    host->unregister_listener(Context(kRemoteListenerDomain), static_cast<IOrvixSrvRequestListener*>(this));
}

// Ends the service in steps: no more callbacks, no host, no watchdog, then the pending requests
// and the connections. A second call, such as the destructor's after an explicit stop, finds the
// host null and the tables empty.
void S2S::Impl::stop() {
    std::shared_ptr<boost::asio::steady_timer> watchdog;
    {
        MutexLock const lock(lifecycle_mutex_);
        unregister_listeners();
        host_.store(nullptr);
        // Cleared under the lifecycle mutex, under which schedule_watchdog tests it, so no timer
        // can be armed after this block.
        started_.store(false);
        next_request_id_.store(1);
        watchdog = std::move(watchdog_timer_);
    }
    // A watchdog handler that was already queued may still run without an error code; it then
    // finds started_ false and neither connects nor arms again.
    if (watchdog) watchdog->cancel();
    {
        MutexLock const lock(pending_mutex_);
        // Drops the table's share of the records only; a call that still waits for its answer owns
        // its record too.
        pending_.clear();
    }
    // Takes one connection at a time out of the table and locks it after the table's mutex is
    // released. connect holds a connection's mutex while it takes the table's, so nesting them the
    // other way round here could deadlock.
    for (;;) {
        ConnectionPtr connection;
        {
            MutexLock const lock(connections_mutex_);
            if (connections_.empty()) break;
            connection = connections_.begin()->second;
            connections_.erase(connections_.begin());
        }
        // Waits here while a TCP connect is in progress on this connection, since connect holds
        // the mutex across it.
        MutexLock const lock(connection->mutex);
        if (connection->remote_server) connection->remote_server->disconnect();
    }
}

// ---- The configuration

Value S2S::Impl::remote_config(std::string const& name) {
    IOrvixSrvExtHost* const host = host_.load();
    // After stop even the whole map comes back as Null rather than as an empty map, which is why
    // callers test for an object before they iterate.
    if (host == nullptr) return Value();
    std::string const path = name.empty() ? std::string(kRemoteServersKey) : std::string(kServersPrefix) + name;
    Value value = host->get_config_value(context_, path.c_str());
    if (value.type() != ValueType::Null) return value;
    if (name.empty()) value.set_type(ValueType::Map);
    return value;
}

// Posts one connect job for each enabled entry and returns without waiting for them. The result
// tells whether the service is started, not whether a connection was made. An entry that is
// already connected costs its job just a lookup.
bool S2S::Impl::update_connections() {
    if (!started_.load() || !io_context_) return started_.load();
    Value const all = remote_config(std::string());
    if (!is_object_value(ConstValueRef(all))) return true;
    std::weak_ptr<Impl> const weak = weak_from_this();
    for (auto const& [name, entry] : ConstValueRef(all).get_object().entries()) {
        // Skips an entry that is not enabled, but does not close a connection it may still have;
        // that is left to the configuration callbacks.
        if (!is_object_value(entry) || !is_true_value(entry[kRemoteEnabled])) continue;
        // connect can block for the whole time limit, so it runs as a job of its own on the host
        // pool. Name and entry are copied because `all` is gone by then, and the weak pointer
        // keeps a queued job from prolonging the service's life.
        boost::asio::post(*io_context_, [weak, name = std::string(name), entry = Value(entry)]() mutable {
            if (std::shared_ptr<Impl> const self = weak.lock()) self->connect(name, std::move(entry));
        });
    }
    return true;
}

// ---- Connections

S2S::Impl::Lookup S2S::Impl::connect(std::string const& name, Value entry) {
    // Also clears a dead connection out of the table, which is how the watchdog's next round gets
    // to replace a failed one.
    Lookup found = get_connection(name, true);
    if (found.connection) return {found.connection, ResultPair()};

    ConstValueRef const settings(entry);
    std::string const url = string_value(settings[kRemoteUrl]);
    RemoteTransport const transport = remote_transport(url);
    if (transport == RemoteTransport::Refused) {
        // No connection is kept: requests name the entry's connection as missing until the URL changes.
        return {nullptr, ResultPair(ErrorValue::REMOTE_CONNECT, "The URL of remote server '" + name +
                                                                    "' has no scheme of a WebSocket (ws, wss) or "
                                                                    "of HTTP (http, https).")};
    }
    Lookup created = create_connection(name, transport == RemoteTransport::Tls, url);
    if (!created.connection) return created;
    ConnectionPtr const connection = created.connection;
    // Written before the connection is in the table, while no other thread can see it.
    // drop_changed_connections reads it without the mutex, so it must not change after that.
    connection->entry = entry;

    // The default stands when the setting is missing, Null or not convertible: 5,000,000,000 ns,
    // which the wait below uses as 5000 ms.
    Timespan timeout(kDefaultConnectTimeoutNs);
    ConstValueRef const configured = settings[kRemoteConnectTimeout];
    if (configured.bound() && configured.type() != ValueType::Null) {
        Value converted(configured);
        converted.convert(ValueType::Timespan);
        if (converted.type() == ValueType::Timespan) timeout = ConstValueRef(converted).get_timespan();
    }

    std::shared_ptr<UpgradePromise> upgrade;
    {
        // Locked before the connection enters the table, so whoever finds it there waits until the
        // TCP connect is over and never meets it half set up.
        MutexLock const lock(connection->mutex);
        ConnectionPtr previous;
        {
            MutexLock const table(connections_mutex_);
            // Two jobs for one name can both get this far, as nothing spans the lookup above and
            // this insert. The later one takes the place and disconnects the earlier one.
            auto [it, added] = connections_.try_emplace(name, connection);
            if (!added) {
                previous = std::move(it->second);
                it->second = connection;
            }
        }
        if (previous) {
            // Taken with the new connection's mutex held but the table's released. Each job locks
            // only the connection it displaced, always one that entered the table earlier, so jobs
            // of one name cannot wait for each other in a circle.
            MutexLock const earlier(previous->mutex);
            if (previous->remote_server) previous->remote_server->disconnect();
        }
        // The callback holds the service strongly, and the service holds the connection through
        // its table; taking the connection out of the table, as stop does, is what opens that
        // ring.
        std::shared_ptr<Impl> const self = shared_from_this();
        // The status texts are not needed: the outcome is read from the connection itself.
        connection->remote_server->connect([](std::string const&, std::string const&) {},
                                           [self](std::shared_ptr<RequestData> answer, ErrorValue code) {
                                               self->on_response(std::move(answer), code);
                                           },
                                           MessageCallback(), timeout);
        upgrade = connection->remote_server->upgrade_promise();
    }

    // The upgrade runs on the connection's pool; the wait for it holds no lock.
    bool upgraded = false;
    // A missing promise leaves `upgraded` false and is handled as a timeout.
    if (upgrade) {
        // A promise hands out its future once; this is done here because connect runs once for
        // each Connection object.
        boost::unique_future<ResultPair> future = upgrade->get_future();
        // True means only that the promise has a value, which may be a failure; is_connected below
        // decides. A negative limit is raised to 0 and becomes a mere check.
        upgraded = future.timed_wait(boost::posix_time::milliseconds(std::max<int64_t>(timeout.milliseconds(), 0)));
    }
    // The connection was unlocked during the wait and may have been disconnected by a
    // configuration change or by stop, so its state is read afresh.
    MutexLock const lock(connection->mutex);
    RemoteServerBase& remote = *connection->remote_server;
    if (!upgraded) {
        // Disconnect first, then the error, so that the timeout is the last thing recorded for
        // last_error.
        remote.disconnect();
        remote.set_error(ResultPair(ErrorValue::REMOTE_TIMEOUT, kUpgradeTimeout));
        // The upgrade may have completed between the end of the wait and the lock; settle then
        // leaves its value as it is.
        settle(upgrade, ResultPair(ErrorValue::REMOTE_TIMEOUT, kUpgradeTimeout));
    } else if (!remote.is_connected()) {
        remote.disconnect();
        remote.set_error(ResultPair(ErrorValue::REMOTE_CONNECT, kUnavailableAfterConnect));
    }
    // A failed connection is returned too, and stays in the table so that diagnostics and
    // get_connection can report its error. Callers have to ask is_connected and not rely on the
    // result.
    return {connection, ResultPair()};
}

// Builds the connection object without connecting it or entering it in the table. A throw from the
// settings or from the socket's set-up ends as a REMOTE_CONNECT result, so a returned connection
// has its remote_server set.
S2S::Impl::Lookup S2S::Impl::create_connection(std::string const& name, bool tls, std::string const& url) {
    IOrvixSrvExtHost* const host = host_.load();
    if (host == nullptr || !connection_pool_) return {nullptr, ResultPair(ErrorValue::REMOTE_CONNECT, kNoHost)};
    auto connection = std::make_shared<Connection>(name);
    try {
        OrvixWebSrv::WebServerSettings settings(host);
        connection->remote_server =
            tls ? make_secure_remote_server(name, true, host, url, std::move(settings), *connection_pool_)
                : make_plain_remote_server(name, false, host, url, std::move(settings), *connection_pool_);
    } catch (std::exception const&) {
        connection->remote_server.reset();
    }
    if (!connection->remote_server) {
        return {nullptr, ResultPair(ErrorValue::REMOTE_CONNECT,
                                    "Unable to initialize socket for remote server '" + name + "'.")};
    }
    return {connection, ResultPair()};
}

S2S::Impl::ConnectionPtr S2S::Impl::find_connection(std::string const& name) {
    MutexLock const lock(connections_mutex_);
    auto const found = connections_.find(name);
    // The returned copy keeps the connection alive even if another thread takes it out of the
    // table right after this lock ends.
    return found != connections_.end() ? found->second : nullptr;
}

// Returns a connection only when it is connected; otherwise the result says why not. With
// drop_unavailable the dead one is also disconnected and removed, as connect needs before it
// builds a new one.
S2S::Impl::Lookup S2S::Impl::get_connection(std::string const& name, bool drop_unavailable) {
    ConnectionPtr const connection = find_connection(name);
    auto drop = [&] {
        MutexLock const lock(connections_mutex_);
        auto const found = connections_.find(name);
        // Compares the pointer as well as the name: another job may have put a newer connection
        // under this name, and that one must stay.
        if (found != connections_.end() && found->second == connection) connections_.erase(found);
    };
    if (connection && connection->remote_server) {
        MutexLock const lock(connection->mutex);
        RemoteServerBase& remote = *connection->remote_server;
        if (remote.is_connected()) return {connection, ResultPair()};
        // Read before the disconnect below, so that the text gives the reason of the failure and
        // nothing that the disconnect might record.
        ResultPair const error = remote.last_error();
        if (drop_unavailable) {
            remote.disconnect();
            drop();
        }
        std::string text = "Connection to remote server '" + name + "' is unavailable.";
        // For example: Connection to remote server 'A' is unavailable. (Timeout while trying to
        // establish a connection.)
        if (error.text() != nullptr && *error.text() != '\0') text += std::string(" (") + error.text() + ")";
        return {nullptr, ResultPair(ErrorValue::REMOTE_CONNECT, text)};
    }
    if (connection && drop_unavailable) drop();
    return {nullptr, ResultPair(ErrorValue::REMOTE_CONNECT,
                                "Connection object for remote server '" + name + "' does not exist.")};
}

void S2S::Impl::disconnect(std::string const& name) {
    ConnectionPtr connection;
    {
        MutexLock const lock(connections_mutex_);
        auto const found = connections_.find(name);
        if (found == connections_.end()) return;
        // Moved out and erased under the table's mutex, then closed under its own. Lookups miss it
        // from here on, and the slow part does not hold up the table.
        connection = std::move(found->second);
        connections_.erase(found);
    }
    MutexLock const lock(connection->mutex);
    if (!connection->remote_server) return;
    connection->remote_server->cancel();
    connection->remote_server->disconnect();
}

void S2S::Impl::set_connection_error(std::string const& name, ResultPair const& error) {
    ConnectionPtr const connection = find_connection(name);
    if (!connection) return;
    MutexLock const lock(connection->mutex);
    if (connection->remote_server) connection->remote_server->set_error(error);
}

void S2S::Impl::drop_changed_connections() {
    // Holds the names of all connections at first; the loop below picks out the changed ones. The
    // copy is needed because disconnect locks the table's mutex and erases from the map.
    std::vector<std::string> changed;
    {
        MutexLock const lock(connections_mutex_);
        for (auto const& [name, connection] : connections_) changed.push_back(name);
    }
    for (std::string const& name : changed) {
        ConnectionPtr const connection = find_connection(name);
        if (!connection) continue;
        Value const entry = remote_config(name);
        // A removed entry reads as Null, differs from the stored one and so loses its connection
        // too. An unchanged entry keeps its connection open.
        if (!(ConstValueRef(entry) == ConstValueRef(connection->entry))) disconnect(name);
    }
}

// ---- The watchdog

void S2S::Impl::schedule_watchdog() {
    MutexLock const lock(lifecycle_mutex_);
    if (!started_.load() || !io_context_) return;
    // Leaves one timer running: the handler of the cancelled one ends on operation_aborted without
    // arming again.
    if (watchdog_timer_) watchdog_timer_->cancel();
    watchdog_timer_ = std::make_shared<boost::asio::steady_timer>(*io_context_, std::chrono::milliseconds(kWatchdogMs));
    std::weak_ptr<Impl> const weak = weak_from_this();
    // The handler owns the timer, which therefore lives until the handler has run even if
    // watchdog_timer_ has been replaced or cleared.
    watchdog_timer_->async_wait([weak, timer = watchdog_timer_](boost::system::error_code const& error) {
        if (error == boost::asio::error::operation_aborted) return;
        std::shared_ptr<Impl> const self = weak.lock();
        if (!self) return;
        self->update_connections();
        self->schedule_watchdog();
    });
}

// ---- Configuration callbacks

ResultPair S2S::Impl::on_change(Context const&, char const* path_text, char const*) {
    if (!started_.load()) return ResultPair();
    std::string_view const path = path_text != nullptr ? path_text : "";
    if (!is_servers_path(path)) return ResultPair();
    std::string const name = remote_server_name_from_path(path);
    if (!name.empty()) {
        // Any change at or below an entry drops its connection first; otherwise the posted connect
        // would find the old one alive and keep it with the old settings.
        disconnect(name);
        define_all_remote_symbols();
        update_connections();
    } else if (path == kRemoteServersKey) {
        // A write of the whole map does not say which entries differ, so they are compared and
        // unchanged connections survive.
        drop_changed_connections();
        define_all_remote_symbols();
        update_connections();
    } else if (path.starts_with(kCertificatesPath)) {
        // Open connections keep what they were trusted with; the others try again under the new list.
        update_connections();
    }
    return ResultPair();
}

ResultPair S2S::Impl::on_delete(Context const&, char const* path_text, ConstValueRef, char const*) {
    if (!started_.load()) return ResultPair();
    std::string_view const path = path_text != nullptr ? path_text : "";
    if (!is_servers_path(path)) return ResultPair();
    std::string const name = remote_server_name_from_path(path);
    if (!name.empty()) {
        disconnect(name);
        // Nothing is reconnected here. If only a member was deleted and the entry is still
        // enabled, the watchdog's next round makes the connection again, up to 16 seconds later.
        define_all_remote_symbols();
    } else if (path == kRemoteServersKey) {
        drop_changed_connections();
    }
    return ResultPair();
}

ResultPair S2S::Impl::on_rename(Context const&, char const* old_text, char const* new_text, char const*) {
    if (!started_.load()) return ResultPair();
    std::string_view const old_path = old_text != nullptr ? old_text : "";
    std::string_view const new_path = new_text != nullptr ? new_text : "";
    if (!is_servers_path(old_path) && !is_servers_path(new_path)) return ResultPair();
    std::string const old_name = remote_server_name_from_path(old_path);
    std::string const new_name = remote_server_name_from_path(new_path);
    // Both names are empty when the rename concerns the certificates or the whole key; no
    // connection is touched then.
    if (old_name.empty() && new_name.empty()) return ResultPair();
    // The side that lies outside REMOTESERVERS has an empty name, for which disconnect normally
    // finds nothing. For a rename inside one entry both names are equal and the second call finds
    // the connection already gone.
    disconnect(old_name);
    disconnect(new_name);
    define_all_remote_symbols();
    update_connections();
    return ResultPair();
}

// ---- Diagnostics

Value S2S::Impl::diagnostics() {
    Value result;
    result.set_type(ValueType::Map);
    if (!started_.load()) return result;
    Value const all = remote_config(std::string());
    if (!is_object_value(ConstValueRef(all))) return result;
    for (auto const& [name, entry] : ConstValueRef(all).get_object().entries()) {
        Value state;
        ObjectView const members = state.ensure_object();
        ConnectionPtr const connection = find_connection(std::string(name));
        if (!connection) {
            ConstValueRef const enabled = is_object_value(entry) ? entry[kRemoteEnabled] : ConstValueRef();
            // Only an explicit false counts as disabled. An entry without the setting is not
            // connected by update_connections either, but shows as disconnected.
            bool const disabled = enabled.bound() && enabled.type() == ValueType::Bool && !enabled.get_bool();
            members.insert(kRemoteStatus, Value(disabled ? kStatusDisabled : kStatusDisconnected));
        } else {
            ResultPair error;
            bool connected = false;
            {
                // Can wait for a TCP connect in progress on this connection. Error and state are
                // read under one lock so that they belong together.
                MutexLock const lock(connection->mutex);
                if (connection->remote_server) {
                    error = connection->remote_server->last_error();
                    connected = connection->remote_server->is_connected();
                }
            }
            if (error.result() == ErrorValue::SUCCESS && connected) {
                members.insert(kRemoteStatus, Value(kStatusConnected));
            } else {
                if (error.result() == ErrorValue::SUCCESS)
                    error = ResultPair(ErrorValue::REMOTE_TIMEOUT, kNoErrorDetails);
                Value details;
                ObjectView const fields = details.ensure_object();
                fields.insert("code", Value(static_cast<int32_t>(error.result())));
                fields.insert("message", Value(error_value_name(error.result())));
                if (error.text() != nullptr && *error.text() != '\0') fields.insert("position", Value(error.text()));
                members.insert(kRemoteError, std::move(details));
                // A connection that is up but has a recorded error shows as "Error"; one that is
                // down shows as disconnected, with the error's details beside it.
                members.insert(kRemoteStatus, Value(connected ? kStatusError : kStatusDisconnected));
            }
        }
        result.get_object().insert_or_update(std::string(name), std::move(state));
    }
    return result;
}

}  // namespace OrvixSrv::s2s
