// The registry of event subscriptions: client connections (SubscribeEvents) and the server's own
// subscribers, matched against every event when its request is made.

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "ext_host.h"

namespace OrvixSrv {

// Registers a client's subscription under its socket and its own id. The caller has already set
// the filter in info, while the connection is filled in here from the session's socket, so a
// socket without a connection is refused before the table is touched.
ErrorValue ExtHost::subscribe_connection_events(Context const& context, SubscriptionInformation info) {
    uint32_t const socket = context.session().socket_id();
    std::shared_ptr<IOrvixSrvSyncHost> const connection = sessions_.find_connection(socket);
    if (!connection) return ErrorValue::INVALID_POINTER;
    {
        MutexLock const lock(sessions_.request_mutex());
        // An id held by a request on this socket is refused, but the id of an existing
        // subscription is not: that entry is replaced below.
        if (sessions_.has_request_id(socket, info.id)) return ErrorValue::ID_IN_USE;
    }
    info.connection = connection;
    return event_subscriptions_.write([&](EventSubscriptionTable* table, UpdateIndex) {
        auto& subscriptions = (*table)[socket];
        // The limit applies to new ids only. A connection already at the limit can still replace
        // one of its subscriptions, while one more id gets TOO_MANY_CONNECTIONS.
        if (!subscriptions.contains(info.id) && subscriptions.size() >= kMaxEventSubscriptionsPerConnection) {
            return ErrorValue::TOO_MANY_CONNECTIONS;
        }
        subscriptions.insert_or_assign(info.id, info);
        return ErrorValue::SUCCESS;
    });
}

// Changes an existing subscription and never creates one: an unknown socket or id gives
// INVALID_PARAMETER. The filter is parsed before the write, so a bad filter leaves the stored
// subscription as it was.
ErrorValue ExtHost::update_connection_subscription(Context const& context, double id, std::string const& customer_data,
                                                   ConstValueRef filter) {
    uint32_t const socket = context.session().socket_id();
    std::shared_ptr<IOrvixSrvSyncHost> const connection = sessions_.find_connection(socket);
    if (!connection) return ErrorValue::INVALID_PARAMETER;
    SubscriptionInformation info;
    info.connection = connection;
    info.customer_data = customer_data;
    info.id = id;
    ResultPair const parsed = info.set_filter(filter);
    if (parsed.result() != ErrorValue::SUCCESS) return parsed.result();
    return event_subscriptions_.write([&](EventSubscriptionTable* table, UpdateIndex) {
        auto const subscriptions = table->find(socket);
        if (subscriptions == table->end()) return ErrorValue::INVALID_PARAMETER;
        auto const found = subscriptions->second.find(id);
        if (found == subscriptions->second.end()) return ErrorValue::INVALID_PARAMETER;
        // The entry is replaced whole, so nothing of the old filter or customer data carries over.
        found->second = info;
        return ErrorValue::SUCCESS;
    });
}

ErrorValue ExtHost::subscribe_events(IOrvixEvent* listener, Value const& filter) {
    SubscriptionInformation info;
    ResultPair const parsed = info.set_filter(filter);
    if (parsed.result() != ErrorValue::SUCCESS) return parsed.result();
    return subscribe_events(listener, info);
}

// Server subscribers share the table with the clients, under one reserved socket, so matching
// covers both. The per-connection limit is not applied here.
ErrorValue ExtHost::subscribe_events(IOrvixEvent* listener, SubscriptionInformation const& info) {
    if (listener == nullptr) return ErrorValue::INVALID_POINTER;
    SubscriptionInformation copy = info;
    copy.listener = listener;
    copy.id = 0;
    double key = info.id;
    // An id of zero asks for a generated key: with the counter at 4, the entry gets key 5. An id
    // of 7 stays key 7 and replaces an earlier entry there. Either way the stored copy carries id
    // 0, so removal and lookup go by the key.
    if (std::abs(key) < std::numeric_limits<double>::epsilon()) key = ++internal_subscription_counter_;
    event_subscriptions_.write([&](EventSubscriptionTable* table, UpdateIndex) {
        (*table)[kInternalSubscriptionSocket].insert_or_assign(key, copy);
        return ErrorValue::SUCCESS;
    });
    return ErrorValue::SUCCESS;
}

ErrorValue ExtHost::unsubscribe_events(uint32_t socket_id, double id) {
    return event_subscriptions_.write([&](EventSubscriptionTable* table, UpdateIndex) {
        auto const subscriptions = table->find(socket_id);
        if (subscriptions == table->end() || subscriptions->second.erase(id) == 0) return ErrorValue::INVALID_PARAMETER;
        // The last removal also drops the socket's entry, so no empty map stays behind. This ends
        // the iterator's validity and has to come last.
        if (subscriptions->second.empty()) table->erase(subscriptions);
        return ErrorValue::SUCCESS;
    });
}

// Drops all subscriptions of a socket at once; a socket that has none is left without effect.
void ExtHost::remove_event_subscriptions(uint32_t socket_id) {
    event_subscriptions_.write([&](EventSubscriptionTable* table, UpdateIndex) {
        table->erase(socket_id);
        return ErrorValue::SUCCESS;
    });
}

// Returns copies, so the caller can work through the result after the read has ended, even if the
// table changes meanwhile.
std::vector<SubscriptionInformation> ExtHost::matching_subscriptions(Event const& event) const {
    return event_subscriptions_.read([&](EventSubscriptionTable const& table) {
        std::vector<SubscriptionInformation> matched;
        for (auto const& [socket, subscriptions] : table) {
            for (auto const& [id, subscription] : subscriptions) {
                FilterEventMatch const match = subscription.filter().match_event(event);
                // A filter that fails on this event counts as not matching, and the remaining
                // subscriptions are still tested.
                if (match.result.result() == ErrorValue::SUCCESS && match.matched) matched.push_back(subscription);
            }
        }
        return matched;
    });
}

bool ExtHost::has_event_subscription(uint32_t socket_id, double id) const {
    return event_subscriptions_.read([&](EventSubscriptionTable const& table) {
        auto const subscriptions = table.find(socket_id);
        return subscriptions != table.end() && subscriptions->second.contains(id);
    });
}

// A socket without an entry counts as 0, and asking does not create one.
std::size_t ExtHost::event_subscription_count(uint32_t socket_id) const {
    return event_subscriptions_.read([&](EventSubscriptionTable const& table) -> std::size_t {
        auto const subscriptions = table.find(socket_id);
        return subscriptions != table.end() ? subscriptions->second.size() : 0;
    });
}

}  // namespace OrvixSrv
