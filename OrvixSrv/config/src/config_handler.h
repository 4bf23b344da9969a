#pragma once

// The configuration of every domain and of the named configurations. The host holds one by value; the
// configuration store, its checks and the change flow come with the configuration part.

namespace OrvixSrv {

class ConfigHandler {
public:
    ConfigHandler() = default;
    ConfigHandler(ConfigHandler const&) = delete;
    ConfigHandler& operator=(ConfigHandler const&) = delete;
};

}  // namespace OrvixSrv
