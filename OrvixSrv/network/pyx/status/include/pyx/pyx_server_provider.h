#pragma once

// The device-protocol status server as the service manager holds it: `start` once with the server's product
// version text registers device-protocol port 19800, and `update_status` (every 500 ms) replaces the records
// that local device-protocol clients read, one per service instance. Without a device-server library the start
// fails silently and the records are still kept; destroying the provider ends the registration.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OrvixSrv/Value.h"
#include "pyx/pyx_device_server.h"

namespace OrvixSrv {

// The port the service manager's status server serves.
inline constexpr uint16_t kPyxStatusServerPort = 19800;

// Makes a device server: the created object in `*server`, or a negative code.
using PyxDeviceServerFactory = std::function<int32_t(IPyxDeviceServer** server)>;

// The factory that loads `library` (a base name, looked for in the program's own directory) on first use and
// calls its create_pyx_device_server; a missing library or entry point is a failed creation. The library stays
// loaded while the factory or a copy of it lives.
PyxDeviceServerFactory library_device_server_factory(std::string library = kPyxDeviceServerLibrary);

class PyxServerProvider {
public:
    // The device server from the library beside the program.
    PyxServerProvider();
    explicit PyxServerProvider(PyxDeviceServerFactory factory);
    ~PyxServerProvider();
    PyxServerProvider(PyxServerProvider const&) = delete;
    PyxServerProvider& operator=(PyxServerProvider const&) = delete;

    // Records the product version (the device-info answer) and registers port 19800; a failure is dropped.
    void start(std::string const& product_version);
    // Replaces the status records; records without a String "serviceName" are left out.
    void update_status(std::vector<Value> const& records);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace OrvixSrv
