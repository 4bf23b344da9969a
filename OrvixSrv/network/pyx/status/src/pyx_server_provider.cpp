#include "pyx/pyx_server_provider.h"

#include <utility>

#include "Helper/mutex.h"
#include "status_server.h"

namespace OrvixSrv {

struct PyxServerProvider::Impl {
    explicit Impl(PyxDeviceServerFactory factory) : server(std::move(factory)) {}

    Server server;
    // Serialises start, the table replacements and the disconnect at the end; taken before the server's lock.
    Mutex mutex;
};

PyxServerProvider::PyxServerProvider() : PyxServerProvider(library_device_server_factory()) {}

PyxServerProvider::PyxServerProvider(PyxDeviceServerFactory factory)
    : impl_(std::make_shared<Impl>(std::move(factory))) {}

PyxServerProvider::~PyxServerProvider() {
    MutexLock lock(impl_->mutex);
    impl_->server.disconnect();
}

void PyxServerProvider::start(std::string const& product_version) {
    MutexLock lock(impl_->mutex);
    impl_->server.set_product_version(product_version);
    // Without a device server the status server just stays unreachable; the service manager runs on.
    impl_->server.connect(kPyxStatusServerPort);
}

void PyxServerProvider::update_status(std::vector<Value> const& records) {
    MutexLock lock(impl_->mutex);
    impl_->server.set_status(records);
}

}  // namespace OrvixSrv
