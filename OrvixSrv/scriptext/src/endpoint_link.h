#pragma once

// What one endpoint of a container calls: its events reach the container only while the endpoint is the
// container's current one, so that the late disconnect of an endpoint the container has already replaced or
// stopped cannot stop the new child or schedule a second start. An admission that the endpoint refused or that
// timed out (a client with the wrong token, one that said nothing) ends without a connection of the child and
// ends nothing of the container's: it is only logged.
//
// The container holds the link beside its endpoint; the endpoint holds it weakly, and the link holds the
// container weakly. The endpoint calls it on its strand, one event at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "config/extension_process.h"
#include "scriptext/extension_container_base.h"

namespace OrvixSrv {

class EndpointLink final : public IExtensionProcessConnection, public std::enable_shared_from_this<EndpointLink> {
public:
    EndpointLink(std::weak_ptr<ExtensionContainerBase> container, uint64_t generation)
        : container_(std::move(container)), generation_(generation) {}

    void on_message(std::string const& text) override {
        if (auto const container = current()) container->on_message(text);
    }
    void on_disconnect(std::string const& reason) override {
        auto const container = current();
        if (!container) return;
        if (connected_.load()) {
            container->on_disconnect(reason);
        } else {
            container->note_refused_admission(reason);
        }
    }
    void on_connect() override {
        if (auto const container = current()) {
            connected_.store(true);
            container->on_connect();
        }
    }
    void on_error(std::string const& text) override {
        if (auto const container = current()) container->on_error(text);
    }
    std::shared_ptr<IExtensionProcessConnection> connection() override { return shared_from_this(); }

private:
    std::shared_ptr<ExtensionContainerBase> current() const {
        std::shared_ptr<ExtensionContainerBase> container = container_.lock();
        if (!container || !container->is_current_endpoint(generation_)) return nullptr;
        return container;
    }

    std::weak_ptr<ExtensionContainerBase> const container_;
    uint64_t const generation_;
    std::atomic<bool> connected_{false};
};

}  // namespace OrvixSrv
