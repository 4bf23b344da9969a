// The device server comes from a library of its own beside the program, opened through the helper's library
// seam the first time a server is made and kept open while the factory lives.

#include <memory>
#include <utility>

#include "Helper/mutex.h"
#include "Helper/shared_library.h"
#include "pyx/pyx_result_codes.h"
#include "pyx/pyx_server_provider.h"

namespace OrvixSrv {

namespace {

class DeviceServerLibrary {
public:
    explicit DeviceServerLibrary(std::string name) : name_(std::move(name)) {}
    ~DeviceServerLibrary() {
        if (module_ != nullptr) Library::free(module_);
    }
    DeviceServerLibrary(DeviceServerLibrary const&) = delete;
    DeviceServerLibrary& operator=(DeviceServerLibrary const&) = delete;

    int32_t create(IPyxDeviceServer** server) {
        *server = nullptr;
        CreatePyxDeviceServer entry = nullptr;
        {
            MutexLock lock(mutex_);
            if (module_ == nullptr && !tried_) {
                tried_ = true;
                module_ = Library::load(std::string(), name_).module;
            }
            if (module_ != nullptr) {
                entry = reinterpret_cast<CreatePyxDeviceServer>(
                    Library::get_proc_address(module_, kCreatePyxDeviceServerName));
            }
        }
        if (entry == nullptr) return pyx_com_form(PYXERR_DEVICE_SRVNOTSUPP);
        return entry(server);
    }

private:
    std::string const name_;
    Mutex mutex_;
    // One attempt: a library that is missing at the start stays missing for the process.
    bool tried_ GUARDED_BY(mutex_) = false;
    Library::ModuleHandle module_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace

PyxDeviceServerFactory library_device_server_factory(std::string library) {
    auto const loaded = std::make_shared<DeviceServerLibrary>(std::move(library));
    return [loaded](IPyxDeviceServer** server) { return loaded->create(server); };
}

}  // namespace OrvixSrv
