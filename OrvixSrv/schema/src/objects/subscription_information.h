#pragma once

// The host's record of one event subscription. The host fills the connection, the listener, the
// localisation flag and the customer data and reads the id (0 lets the host's event subscription assign
// the next number of its own counter); this record owns the filter part. The filter is held as a shared
// pointer to a constant Filter, so a record can be copied into the host's tables while the filter is
// shared; setting a filter swaps in a new pointer.

#include <memory>
#include <string>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "objects/filter.h"

namespace OrvixSrv {

// The host's interfaces of a client connection and of an internal event subscriber; only the host
// defines them.
class IOrvixSrvHost;
class IOrvixEvent;

struct SubscriptionInformation {
    // The client connection that subscribed; empty for an internal subscriber.
    std::shared_ptr<IOrvixSrvHost> connection;
    // The internal subscriber, not owned (it unsubscribes before it goes away); null for a connection.
    IOrvixEvent* listener = nullptr;
    // Set by a subscriber that may go away while an event is already on its way to it: every copy of the
    // record holds the listener alive, so a delivery that took its copy before the unsubscription still
    // reaches a living object. Empty for subscribers that outlive the host's tables.
    std::shared_ptr<void const> listener_keepalive;
    bool no_localization = false;
    double id = 0;
    // Empty: every event matches. Read it through filter(), which stands in the shared empty filter (the
    // accessor has the plain name).
    std::shared_ptr<Filter const> filter_;
    std::string customer_data;

    // The stored filter, or one process-wide empty filter when none is stored.
    Filter const& filter() const noexcept;
    // Parses the JSON form into a new filter and stores it; on failure the previous filter stays and the
    // parse result is returned.
    ResultPair set_filter(ConstValueRef json_form);
    void set_parsed_filter(Filter filter);
};

}  // namespace OrvixSrv
