#pragma once

// A subscriber of the host's own event subscriptions inside the server (the configuration manager, the
// script containers on behalf of their extensions): the host hands every matching event to it as a request
// record, localised for the subscriber's locale, on behalf of the subscriber's session.

#include <memory>
#include <string>

#include "OrvixSrv/Session.h"

namespace OrvixSrv {

struct RequestData;

class IOrvixEvent {
public:
    IOrvixEvent() = default;
    IOrvixEvent(IOrvixEvent const&) = delete;
    IOrvixEvent& operator=(IOrvixEvent const&) = delete;

    // One matching event, as the answer of the subscription's request.
    virtual void on_event(std::shared_ptr<RequestData> const& event) = 0;
    // The locale in which the subscriber wants its events localised.
    virtual std::string locale() const = 0;
    // The session on whose behalf the subscriber receives events.
    virtual Session session() const = 0;
    virtual ~IOrvixEvent() = default;
};

}  // namespace OrvixSrv
