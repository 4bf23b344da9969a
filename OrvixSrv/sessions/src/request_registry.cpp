// The request side of the session manager: which requests the client connections have in flight, and which
// clients receive the answers of a shared subscription run.

#include <cmath>
#include <limits>
#include <utility>

#include "Helper/value_hash.h"
#include "config/value_record.h"
#include "requests/request_data.h"
#include "sessions/session_manager.h"

namespace OrvixSrv {

namespace {

using ConnectionRefs = std::vector<std::shared_ptr<IOrvixSrvSyncHost>>;

// Collects the customer data of the commands, keyed by a hash of the domain name seeded with the
// command's position. Skipped commands still count: if only positions 0 and 2 carry data, their
// seeds are 0 and 2. Whoever looks an entry up has to build the key the same way.
std::map<int32_t, std::string> command_customer_data(RequestData const& request) {
    std::map<int32_t, std::string> result;
    for (auto const& [domain, group] : request.command_groups) {
        for (std::size_t index = 0; index < group.size(); ++index) {
            Command const* const command = group[index];
            if (command == nullptr) continue;
            char const* const data = command->customer_data();
            if (data == nullptr || data[0] == '\0') continue;
            int32_t const key =
                static_cast<int32_t>(Hash::string_hash_seeded(domain.c_str(), static_cast<uint32_t>(index)));
            // If two commands hash to the same key, the later one replaces the earlier.
            result.insert_or_assign(key, data);
        }
    }
    return result;
}

// Gives the name of the first command in the first group, or an empty string when there is no
// group, no command or no name.
std::string first_symbol(RequestData const& request) {
    if (request.command_groups.empty()) return {};
    CommandGroup const& group = request.command_groups.begin()->second;
    if (group.size() == 0 || group[0] == nullptr) return {};
    char const* const name = group[0]->name();
    return name != nullptr ? name : "";
}

}  // namespace

// Enters a request in the registry and either starts a run for it or joins the client to a running
// subscription with the same hash. The tables are changed under request_mutex_; the answer and the
// post to the host wait until it is released. An error return leaves no new entry, client record
// or link behind.
ErrorValue SessionManager::register_request(std::shared_ptr<IOrvixSrvSyncHost> const& connection,
                                            std::shared_ptr<RequestData> const& request) {
    // The session goes straight into the context that the run is posted with: one copy of it, not three.
    Context context;
    context.session() = connection->session();
    Session const& session = context.session();
    context.set_request_type(static_cast<RequestType>(request->request_type));
    double const request_id = request->id;
    uint32_t const socket_id = session.socket_id();
    bool const read_write = request->request_type == RequestData::kReadWrite;

    // The groups must be filled in before the hash is built, because they are part of it.
    host_.get_session_user_groups(session, request->user_groups);
    if (!read_write) {
        // Equal subscriptions share a run only within one session, locale and set of groups.
        std::string groups;
        ConstValueRef const list(request->user_groups.groups);
        if (list.type() == ValueType::Vector) {
            for (uint64_t index = 0; index < list.size(); ++index) {
                // The separator goes before each name so that different lists cannot run together:
                // "a", "bc" gives ";a;bc", while "ab", "c" gives ";ab;c". The order of the names
                // counts too.
                groups += ';';
                groups += list[index].get_string();
            }
        }
        uint32_t hash = request->request_hash;
        Hash::combine_string(hash, groups.c_str());
        Hash::combine_string(hash, session.locale());
        Hash::combine_string(hash, session.id());
        // The extended hash is written back because finish_request finds the registry entry
        // through request->request_hash.
        request->request_hash = hash;
    }
    uint32_t const hash = request->request_hash;

    bool new_run = false;
    std::shared_ptr<RequestData> immediate_answer;
    {
        MutexLock const lock(request_mutex_);
        // Tested under the lock, before the tables are touched, so a host that is no longer active
        // gets no new entries.
        if (!host_.is_active()) return ErrorValue::SHUTDOWN;

        auto found = requests_.find(hash);
        if (found != requests_.end()) {
            RequestInFlight& entry = found->second;
            // A read-write request never joins a run: an equal hash in flight means it is refused.
            if (read_write) return ErrorValue::SYMBOL_IN_USE;
            if (entry.closing) {
                // Sockets that have left the client table no longer hold up the closing. With
                // closing sockets {7} and clients {9}, 7 is dropped and the entry opens again;
                // with clients {7, 9} it stays busy.
                for (auto it = entry.closing_sockets.begin(); it != entry.closing_sockets.end();) {
                    it = entry.clients.contains(*it) ? std::next(it) : entry.closing_sockets.erase(it);
                }
                // Wait while an unsubscribing client is still there, or while the entry has no client left
                // and only waits for its run to end.
                if (!entry.closing_sockets.empty() || entry.clients.empty()) return ErrorValue::ENDPOINT_BUSY;
                entry.closing = false;
            }
            context.set_subscription_id(entry.subscription_id);
        } else {
            // A new run needs an id that this socket uses neither for another request nor for an
            // event subscription, since links are kept by id.
            if (has_request_id(socket_id, request_id) || host_.has_event_subscription(socket_id, request_id)) {
                return ErrorValue::ID_IN_USE;
            }
            RequestInFlight entry;
            entry.request = request;
            entry.symbol = first_symbol(*request);
            // The entry is moved into the table, so from here on it must be reached through found,
            // not through the local.
            found = requests_.emplace(hash, std::move(entry)).first;
            host_.set_request_count(requests_.size());
            new_run = true;
        }

        RequestInFlight& entry = found->second;
        std::map<double, ClientRecord>& records = entry.clients[socket_id];
        // A repeated registration with the same id keeps the record that is there.
        if (!records.contains(request_id)) {
            records.emplace(request_id, ClientRecord{connection, request->customer_data,
                                                     command_customer_data(*request), request_id, false});
        }
        // A joining client leaves a running request as it is: its run reads it on a pool thread.
        if (new_run) entry.request->session = session;

        if (!read_write && !new_run) {
            // A joining client gets an answer in one of two ways. If the kept answer's interval is
            // longer than kImmediateAnswerInterval, it is sent a copy right away; otherwise, or
            // when no answer is kept yet, its record is marked as waiting and clear_pending_answer
            // takes the mark off.
            if (entry.last_answer && entry.last_answer->interval_time > kImmediateAnswerInterval) {
                // The kept answer belongs to the shared entry, so the client's own id and customer
                // data go into a copy.
                immediate_answer = RequestData::copy(*entry.last_answer);
                immediate_answer->id = request_id;
                immediate_answer->customer_data = request->customer_data;
            } else {
                records[request_id].needs_answer = true;
            }
        }

        ConnectionEntry& links = connections_[socket_id];
        if (!links.connection) links.connection = connection;
        // This link leads from the client's id to the run; unsubscribe and remove_connection find
        // the entry through it.
        links.request_ids.emplace(request_id, hash);
    }

    // The connection is not entered with the registry locked.
    if (immediate_answer) connection->send_answer(immediate_answer);
    // Only the client that created the entry posts the run. By now the entry is in the table, so
    // start_request can find it even if the run begins at once.
    if (new_run) {
        context.set_hash(hash);
        host_.post_command(std::move(context), hash);
    }
    return ErrorValue::SUCCESS;
}

// Hands the run its registered request and records the subscription id. If the entry has gone, out
// keeps the value the caller passed in and, when that is null, no listener is called.
void SessionManager::start_request(std::shared_ptr<RequestData>& out, uint32_t request_hash, Context const& context) {
    {
        MutexLock const lock(request_mutex_);
        if (auto const it = requests_.find(request_hash); it != requests_.end()) {
            it->second.subscription_id = context.subscription_id();
            out = it->second.request;
        }
    }
    // The listeners run after the lock is released, so they do not hold up other users of the
    // registry. The shared pointer in out keeps the request alive meanwhile.
    if (out && context.request_type() == RequestType::Subscription) {
        host_.call_subscription_listeners(true, context, *out);
    }
}

// Ends a run: tells the subscription listeners, removes the clients' links to the run, then takes
// the entry out of the table. The unlinking must come first because it reads the client list from
// that entry.
void SessionManager::finish_request(Context const& context, std::shared_ptr<RequestData> const& request) {
    if (context.request_type() == RequestType::Subscription)
        host_.call_subscription_listeners(false, context, *request);
    // Released after the lock: a connection's destruction never runs under request_mutex_.
    ConnectionRefs released;
    std::optional<RequestInFlight> taken;
    {
        MutexLock const lock(request_mutex_);
        unlink_request(request->request_hash, released);
        if (auto const it = requests_.find(request->request_hash); it != requests_.end()) {
            // Moving the entry out lets its client records and request be destroyed when the
            // function returns, after the lock has gone.
            taken = std::move(it->second);
            requests_.erase(it);
        }
        host_.set_request_count(requests_.size());
    }
}

// Takes no lock itself, so callers must hold request_mutex_. Links to this run are removed for
// each socket listed as its client, whatever their ids. Connections taken from records go to the
// caller's list, which must outlive the lock. The entry itself stays in the table.
void SessionManager::unlink_request(uint32_t request_hash, ConnectionRefs& released) {
    if (!host_.is_active()) return;
    auto const found = requests_.find(request_hash);
    if (found == requests_.end()) return;
    RequestInFlight& entry = found->second;
    for (auto& [socket_id, records] : entry.clients) {
        auto const links = connections_.find(socket_id);
        if (links == connections_.end()) continue;
        std::erase_if(links->second.request_ids, [&](auto const& link) { return link.second == request_hash; });
        if (!entry.request) continue;
        // Only the record with the id of the request that started the run is removed here; records
        // under other ids stay with the entry.
        if (auto const record = records.find(entry.request->id); record != records.end()) {
            released.push_back(std::move(record->second.connection));
            records.erase(record);
        }
    }
}

// Takes a client's records out of the runs it belongs to. The socket's own entry in connections_
// stays; release_connection removes that. An unknown socket gives INVALID_PARAMETER, even when the
// host is no longer active.
ErrorValue SessionManager::remove_connection(std::shared_ptr<IOrvixSrvSyncHost> const& connection) {
    uint32_t const socket_id = connection->session().socket_id();
    ConnectionRefs released;
    MutexLock const lock(request_mutex_);
    auto const links = connections_.find(socket_id);
    if (links == connections_.end()) return ErrorValue::INVALID_PARAMETER;
    if (!host_.is_active()) return ErrorValue::SHUTDOWN;

    std::vector<uint32_t> emptied;
    std::map<double, uint32_t> const request_ids = links->second.request_ids;
    for (auto const& [request_id, hash] : request_ids) {
        auto const found = requests_.find(hash);
        if (found == requests_.end()) continue;
        RequestInFlight& entry = found->second;
        auto const records = entry.clients.find(socket_id);
        if (records == entry.clients.end()) continue;
        // The references are moved out before the records are erased, so that erasing them cannot
        // destroy a connection under the lock.
        for (auto& [id, record] : records->second) released.push_back(std::move(record.connection));
        entry.clients.erase(records);
        if (entry.clients.empty()) emptied.push_back(hash);
    }
    for (uint32_t const hash : emptied) unlink_request(hash, released);
    // `released` goes after the lock: it is declared before it.
    return ErrorValue::SUCCESS;
}

// Removes one request id of a client and marks its run as closing. While the entry is closing,
// register_request decides whether others may join again. An unknown socket or id gives
// INVALID_PARAMETER and changes nothing.
ErrorValue SessionManager::unsubscribe(uint32_t socket_id, double request_id) {
    ConnectionRefs released;
    MutexLock const lock(request_mutex_);
    auto const links = connections_.find(socket_id);
    if (links == connections_.end()) return ErrorValue::INVALID_PARAMETER;
    auto const link = links->second.request_ids.find(request_id);
    if (link == links->second.request_ids.end()) return ErrorValue::INVALID_PARAMETER;
    uint32_t const hash = link->second;
    links->second.request_ids.erase(link);
    bool shared = false;
    // Looks for another id of this socket on the same run. The link being removed is already
    // erased, so it cannot match itself.
    for (auto const& [id, other_hash] : links->second.request_ids) {
        if (other_hash == hash && std::fabs(id - request_id) > std::numeric_limits<double>::epsilon()) {
            shared = true;
            break;
        }
    }

    auto const found = requests_.find(hash);
    // The run may have ended already. With the link gone there is nothing left to do, so this
    // counts as success.
    if (found == requests_.end()) return ErrorValue::SUCCESS;
    RequestInFlight& entry = found->second;
    entry.closing = true;
    auto const records = entry.clients.find(socket_id);
    if (records == entry.clients.end()) return ErrorValue::SUCCESS;
    if (auto const record = records->second.find(request_id); record != records->second.end()) {
        released.push_back(std::move(record->second.connection));
        records->second.erase(record);
    }
    // The socket leaves the run only with its last id. If ids 1 and 2 share a run, removing 1
    // leaves the record of 2, and the socket is noted in closing_sockets instead, which keeps new
    // clients out until it has left.
    if (!shared && records->second.empty()) {
        entry.clients.erase(records);
    } else {
        entry.closing_sockets.insert(socket_id);
    }
    return ErrorValue::SUCCESS;
}

// Takes no lock; register_request calls it with request_mutex_ already held.
bool SessionManager::has_request_id(uint32_t socket_id, double request_id) const {
    auto const links = connections_.find(socket_id);
    return links != connections_.end() && links->second.request_ids.contains(request_id);
}

// Searches by session id over all sockets, because the table is keyed by socket and several
// sockets may carry the same session.
bool SessionManager::session_connected(std::string const& session_id) {
    MutexLock const lock(request_mutex_);
    for (auto const& [socket_id, links] : connections_) {
        if (links.connection && links.connection->session_id() == session_id) return true;
    }
    return false;
}

// Asks the host to refresh each started subscription that has a client of this session. All of
// them get the same timestamp, taken once before the walk.
void SessionManager::refresh_session_subscriptions(Session const& session) {
    std::string const id = session.id();
    Timestamp const now = Timestamp::now();
    MutexLock const lock(request_mutex_);
    for (auto const& [hash, entry] : requests_) {
        // Zero means start_request has not yet recorded a subscription id, so there is nothing to
        // refresh.
        if (entry.subscription_id == 0) continue;
        for (auto const& [socket_id, records] : entry.clients) {
            if (records.empty()) continue;
            // One record is enough to tell the session, as the records in this map all belong to
            // the same socket.
            std::shared_ptr<IOrvixSrvSyncHost> const& connection = records.begin()->second.connection;
            if (connection && connection->session_id() == id) host_.refresh_subscription(hash, id, now);
        }
    }
}

// Returns a copy that the caller can read without the lock, or nothing when the run is unknown.
// With release_ids the clients' links to the run are removed as well, so those ids become free for
// new requests.
std::optional<RequestInFlight> SessionManager::snapshot_request(uint32_t request_hash, bool release_ids) {
    // Released after the lock: the snapshot holds its own references to the connections.
    ConnectionRefs released;
    MutexLock const lock(request_mutex_);
    auto const found = requests_.find(request_hash);
    if (found == requests_.end()) return std::nullopt;
    // The copy must be made before unlink_request, which takes records out of the live entry; the
    // snapshot still lists them.
    std::optional<RequestInFlight> snapshot(found->second);
    if (release_ids) unlink_request(request_hash, released);
    return snapshot;
}

void SessionManager::keep_last_answer(uint32_t request_hash, std::shared_ptr<RequestData> answer) {
    MutexLock const lock(request_mutex_);
    if (auto const found = requests_.find(request_hash); found != requests_.end()) {
        // The swap leaves the previous answer in the parameter, which outlives the lock, so a
        // large answer is not destroyed while others wait. If the run has gone, the new answer is
        // simply dropped.
        found->second.last_answer.swap(answer);
    }
}

// Takes the waiting mark off a client's record. Nothing happens when the run, socket or id has
// gone in the meantime.
void SessionManager::clear_pending_answer(uint32_t request_hash, uint32_t socket_id, double request_id) {
    MutexLock const lock(request_mutex_);
    auto const found = requests_.find(request_hash);
    if (found == requests_.end()) return;
    auto const records = found->second.clients.find(socket_id);
    if (records == found->second.clients.end()) return;
    // A record that has gone meanwhile is not made again: a record without a connection would be served.
    if (auto const record = records->second.find(request_id); record != records->second.end()) {
        record->second.needs_answer = false;
    }
}

// Forgets a socket altogether, with its links. The entry is moved out under the lock and destroyed
// after it.
void SessionManager::release_connection(std::shared_ptr<IOrvixSrvSyncHost> const& connection) {
    uint32_t const socket_id = connection->session().socket_id();
    std::optional<ConnectionEntry> taken;
    {
        MutexLock const lock(request_mutex_);
        if (auto const it = connections_.find(socket_id); it != connections_.end()) {
            taken = std::move(it->second);
            connections_.erase(it);
        }
    }
    taken.reset();
    // This comes last, when session_connected no longer finds this socket in the table. The
    // caller's reference keeps the connection usable for reading its session id.
    expire_orphaned_guest(connection->session_id());
}

// Makes the socket known before or after its first request; register_request may have created the
// entry already. A connection that is already set is kept.
void SessionManager::register_socket(uint32_t socket_id, std::shared_ptr<IOrvixSrvSyncHost> const& connection) {
    MutexLock const lock(request_mutex_);
    ConnectionEntry& entry = connections_[socket_id];
    if (!entry.connection) entry.connection = connection;
}

// The caller gets its own reference, so the connection stays alive after the lock is released even
// if the socket is removed. An unknown socket gives null.
std::shared_ptr<IOrvixSrvSyncHost> SessionManager::find_connection(uint32_t socket_id) {
    MutexLock const lock(request_mutex_);
    auto const found = connections_.find(socket_id);
    return found != connections_.end() ? found->second.connection : nullptr;
}

bool SessionManager::has_socket(uint32_t socket_id) {
    MutexLock const lock(request_mutex_);
    return connections_.contains(socket_id);
}

// Empties the tables by swapping them into locals, which are destroyed on return, after both locks
// are released. The locks are taken one after the other, never together, so no lock order arises
// here.
void SessionManager::clear_tables() {
    std::map<uint32_t, ConnectionEntry> sockets;
    SessionMap sessions;
    std::map<std::string, SessionData, std::less<>> pending;
    {
        MutexLock const lock(request_mutex_);
        sockets.swap(connections_);
    }
    {
        MutexLock const lock(session_mutex_);
        // The order lists and digests are cleared under the same lock as the sessions, so no other
        // holder of session_mutex_ sees them refer to sessions that have gone.
        session_order_.clear();
        guest_order_.clear();
        session_digests_.clear();
        sessions.swap(sessions_);
        pending.swap(pending_sessions_);
    }
}

std::size_t SessionManager::request_count() {
    MutexLock const lock(request_mutex_);
    return requests_.size();
}

}  // namespace OrvixSrv
