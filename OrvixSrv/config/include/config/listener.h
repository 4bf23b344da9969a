#pragma once

// The registry record of one registered listener. Callers always work on copies, so no registry lock is held
// while extension code runs.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OrvixSrv/Listeners.h"
#include "config/domain.h"

namespace OrvixSrv {

// One entry of a configuration listener's settings: the paths it is interested in and how.
struct ConfigListenerSetting {
    std::vector<std::string> paths;
    int32_t flags = 0;
};

// A strand of the host pool that keeps the pool's I/O context alive as long as the strand can be used.
struct StrandWithKeepalive {
    explicit StrandWithKeepalive(std::shared_ptr<boost::asio::io_context> context)
        : io_context(std::move(context)), strand(boost::asio::make_strand(*io_context)) {}

    std::shared_ptr<boost::asio::io_context> io_context;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
};

struct Listener {
    // Requests, configuration changes and files of the domain with this name reach the listener.
    std::string name;
    // The domain of the context that registered the listener.
    std::string registrar;
    // The domain registered under `name`; null for the special names.
    std::shared_ptr<IDomain> domain;
    // The domain whose call gate and state guard the calls; null when no ordinary domain stands behind it.
    std::shared_ptr<IDomain> owner;
    // Not owned: the extension keeps it alive until it unregisters it or is unloaded.
    IOrvixSrvListener* listener = nullptr;
    ListenerType type = ListenerType::Config;
    std::shared_ptr<std::vector<ConfigListenerSetting>> config_settings;
    bool handle_diagnostics = false;
    // Event listeners only: events reach the listener one at a time on this strand.
    std::shared_ptr<StrandWithKeepalive> strand;
};

}  // namespace OrvixSrv
