// The active-session listing: the requests in flight with their subscriptions, and per client address the
// sessions its connections run under.

#include <set>
#include <string>
#include <utility>

#include "Helper/integral_doubles.h"
#include "Helper/json_text.h"
#include "Helper/string_helper.h"
#include "requests/request_data.h"
#include "sessions/session_manager.h"

namespace OrvixSrv {

namespace {

// Builds the answer that shows which requests are in flight and which sessions stand behind each
// client address. list_active_sessions holds request_mutex_ while list_clients turns the
// connections into one list per address and subscription_entry describes each request. It then
// walks the requests again to attach their symbols to the listed sessions, matching by full
// session id. Only after that are the ids shortened and the caller's session marked, on local
// values and without the lock.
constexpr char kListUserName[] = "userName";
constexpr char kListSessionId[] = "sessionId";
constexpr char kListIsRemote[] = "isRemoteClient";
constexpr char kListIsExtension[] = "isExtensionContainer";
constexpr char kListCommands[] = "commands";
constexpr char kListIsCurrent[] = "isCurrentSession";
constexpr char kListSymbol[] = "symbol";
constexpr char kListId[] = "id";
constexpr char kListJsonLength[] = "readValueJsonLength";
// The listing's own command keeps no sent time: it would always show the moment of the listing.
constexpr char kListActiveSessionsCommand[] = "ListActiveSessions";

// A session without a user name counts as a guest too, and list_clients then lists it under the
// guest name.
bool is_guest_user(std::string_view user) { return user.empty() || user == kGuestUser; }

// Adds the length of this command's value to length_sum, so the caller gets the total without a
// second pass: values of 4 and 2 characters leave 6. The value is turned into JSON only when
// lengths are asked for, as that is work done under the caller's lock.
Value command_entry(Command const& command, bool json_length, uint64_t& length_sum) {
    Value entry;
    ObjectView const members = entry.set_type(ValueType::Map).get_object();
    std::string_view const name = command.name() != nullptr ? command.name() : "";
    members.insert(kListSymbol, Value(name));
    if (json_length) {
        uint64_t const length = Json::to_string(command.read_value()).size();
        length_sum += length;
        members.insert(kListJsonLength, integer_value(length));
    }
    // A zero end time means the command has not been processed yet, so the member is left out
    // rather than shown as a zero date.
    if (name != kListActiveSessionsCommand && command.processed_end().nanoseconds() != 0) {
        members.insert("lastSent", Value(command.processed_end()));
    }
    return entry;
}

// A subscription id of 0 marks a plain read or write request. Until a first answer exists the
// entry has just id, client count and type, so readers of the listing must cope with missing
// commands and interval.
Value subscription_entry(RequestInFlight const& entry, bool json_length, bool duration) {
    Value object;
    ObjectView const members = object.set_type(ValueType::Map).get_object();
    members.insert(kListId, Value(entry.subscription_id));
    members.insert("clientCount", integer_value(entry.clients.size()));
    members.insert("type", Value(entry.subscription_id != 0 ? "Subscription" : "ReadWrite"));
    if (!entry.last_answer) return object;
    RequestData const& answer = *entry.last_answer;
    members.insert("intervalTime", Value(answer.interval_time));
    Value commands;
    VectorView const list = commands.set_type(ValueType::Vector).get_vector();
    uint64_t length_sum = 0;
    for (auto const& [domain, group] : answer.command_groups) {
        for (std::size_t i = 0; i < group.size(); ++i) {
            // A group can hold null slots; they are skipped and do not appear in the list.
            if (Command const* const command = group[i]) list << command_entry(*command, json_length, length_sum);
        }
    }
    members.insert(kListCommands, std::move(commands));
    if (json_length) members.insert(kListJsonLength, integer_value(length_sum));
    if (duration) {
        // Without a run the mean is reported as 0. The cast drops the fraction, so 1500.7 becomes
        // 1500.
        double const mean = answer.run_count != 0 ? answer.duration_mean : 0.0;
        members.insert("averageDuration", Value(Timespan(static_cast<int64_t>(mean))));
    }
    return object;
}

}  // namespace

// Call with request_mutex_ held, since it walks connections_. Per address, a guest is listed only
// while the list is empty, and a named user removes guests listed earlier. With guest A, guest B
// and then a named user, A is added, B is skipped and the user replaces A. Internal connections
// are exempt from both rules and from the duplicate check.
void SessionManager::list_clients(Value& out) {
    out = Value();
    ObjectView const clients = out.set_type(ValueType::Map).get_object();
    // Address -> the session and user keys already listed for it.
    std::map<std::string, std::set<std::string>> seen;
    for (auto const& [socket_id, entry] : connections_) {
        if (!entry.connection) continue;
        IOrvixSrvSyncHost& connection = *entry.connection;
        std::string const address = connection.client_info().client_ip;
        bool const internal = connection.is_internal();
        Session const session = connection.session();
        std::string const user = session.user();
        std::string const id = session.id();

        // Looking up an address that has no entry gives an unbound reference; the list is then
        // created and the same reference points to it.
        ValueRef sessions = ValueRef(out)[address];
        if (!sessions.bound()) {
            sessions = clients.emplace(address);
            sessions.set_type(ValueType::Vector);
        }
        // The insert comes before the internal test, so the key is recorded for internal
        // connections as well. Id and user together form the key, so one session id under two
        // users gives two entries.
        if (!seen[address].insert(id + "::" + user).second && !internal) continue;
        bool const guest = is_guest_user(user);
        if (guest && !internal && sessions.size() != 0) continue;
        if (!guest) {
            // A user who logged in from the address stands for it instead of its guest tabs.
            Value kept;
            VectorView const remaining = kept.set_type(ValueType::Vector).get_vector();
            // The list is rebuilt rather than edited while it is being walked. The command lists
            // are still empty at this point, so no attached command is lost with a removed guest.
            for (ConstValueRef const listed : ConstValueRef(sessions).get_vector()) {
                bool const guest_tab = std::string_view(listed[kListUserName].get_string()) == kGuestUser &&
                                       !listed[kListIsExtension].get_bool();
                if (!guest_tab) remaining << Value(listed);
            }
            sessions.set(std::move(kept));
        }
        Value object;
        ObjectView const members = object.set_type(ValueType::Map).get_object();
        members.insert(kListUserName, Value(guest ? std::string_view(kGuestUser) : std::string_view(user)));
        members.insert(kListSessionId, Value(id));
        members.insert(kListIsRemote, Value((session.endpoint_info() & EndpointInfo::Remote) == EndpointInfo::Remote));
        members.insert(kListIsExtension, Value(internal));
        // Created empty so that list_active_sessions can append to it without checking for the
        // member.
        members.insert(kListCommands, Value().set_type(ValueType::Vector));
        sessions.get_vector() << std::move(object);
    }
}

ErrorValue SessionManager::list_active_sessions(ValueRef result, bool json_length, bool duration,
                                                std::string const& caller_session_id) {
    Value subscriptions;
    Value clients;
    {
        // One lock covers both passes, so the connections and requests in the answer belong to the
        // same moment.
        MutexLock const lock(request_mutex_);
        list_clients(clients);
        ObjectView const by_hash = subscriptions.set_type(ValueType::Map).get_object();
        for (auto const& [hash, entry] : requests_) {
            by_hash.insert(std::to_string(hash), subscription_entry(entry, json_length, duration));
        }
        for (auto const& [hash, entry] : requests_) {
            // Requests without a symbol still show among the subscriptions, but have nothing to
            // attach to a session.
            if (entry.symbol.empty()) continue;
            for (auto const& [socket_id, records] : entry.clients) {
                // The records of one socket are represented by the first of them, whose connection
                // supplies the address and session id.
                if (records.empty() || !records.begin()->second.connection) continue;
                IOrvixSrvSyncHost& connection = *records.begin()->second.connection;
                ValueRef const sessions = ValueRef(clients)[connection.client_info().client_ip];
                if (!sessions.bound()) continue;
                std::string const id = connection.session_id();
                for (ValueRef const listed : sessions.get_vector()) {
                    // A session that list_clients left out, such as a second guest at an address,
                    // finds no match and its command is not shown under the clients. If several
                    // entries share the id, each gets the command.
                    if (id != listed[kListSessionId].get_string()) continue;
                    Value command;
                    ObjectView const members = command.set_type(ValueType::Map).get_object();
                    members.insert(kListSymbol, Value(entry.symbol));
                    members.insert(kListId, Value(entry.subscription_id));
                    listed[kListCommands].get_vector() << std::move(command);
                }
            }
        }
    }
    for (ValueRef const sessions : ValueRef(clients).get_object().values()) {
        for (ValueRef const listed : sessions.get_vector()) {
            // The full id is copied first because the member is overwritten with the short form
            // two lines on. Shortening any earlier would break both this comparison and the
            // matching above.
            std::string const id = listed[kListSessionId].get_string();
            listed.get_object().insert_or_update(kListIsCurrent, Value(id == caller_session_id));
            listed.get_object().insert_or_update(kListSessionId, Value(Strings::abbreviate(id)));
        }
    }
    Value answer;
    ObjectView const members = answer.set_type(ValueType::Map).get_object();
    members.insert("subscriptions", std::move(subscriptions));
    members.insert("clients", std::move(clients));
    // The result is set once, when the answer is complete, so the caller's value never holds a
    // half-built listing.
    result.set(std::move(answer));
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv
