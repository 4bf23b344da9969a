#pragma once

// The configuration manager as a subscriber of the host's own event subscriptions. The host hands every
// matching event over as a request record, which the configuration, below the request records, never sees:
// this face reads the event out of the record and passes it on to the handler.

#include <memory>
#include <string>

#include "OrvixSrv/Session.h"
#include "WebSrv/orvix_event.h"

namespace OrvixSrv {

class ConfigHandler;

class ConfigHandlerEvents final : public IOrvixEvent {
public:
    explicit ConfigHandlerEvents(ConfigHandler& handler) noexcept : handler_(handler) {}

    void on_event(std::shared_ptr<RequestData> const& event) override;
    // The handler reads names and parameters, no localized text.
    std::string locale() const override;
    Session session() const override { return {}; }

private:
    ConfigHandler& handler_;
};

}  // namespace OrvixSrv
