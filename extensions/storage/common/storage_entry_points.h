#pragma once

// What both storage libraries share: the two entry points, which differ only in the object they create, and
// the parts of the storage object that are the same in both (init registers the object's shutdown listener,
// error_string knows no texts of its own). Each library compiles this into its own copy.

#include <cstdint>
#include <exception>

#include "OrvixSrvExt.h"

namespace OrvixSrv::StorageEntry {

// The storage API version: the major version in the low 16 bits, the minor (0) in the high 16 bits.
inline constexpr int32_t kStorageApiVersion = 25;

inline ErrorValue get_api_version(int32_t* version) noexcept {
    if (version == nullptr) return ErrorValue::INVALID_PARAMETER;
    *version = kStorageApiVersion;
    return ErrorValue::SUCCESS;
}

// Store is constructed from the host; the server owns the object from the moment *storage is set.
template <class Store>
ErrorValue create(IStorageHost* storage_host, IOrvixSrvExtHost* host, IOrvixSrvStorageExt** storage) noexcept {
    if (storage_host == nullptr || storage == nullptr) return ErrorValue::INVALID_PARAMETER;
    *storage = nullptr;
    try {
        initialize_api(host);
        *storage = new Store(host);
    } catch (std::exception const&) {
        return ErrorValue::EXTENSION_LOAD;
    } catch (...) {
        return ErrorValue::EXTENSION_LOAD;
    }
    return ErrorValue::SUCCESS;
}

// The operations both stores answer the same way.
class StorageBase : public IOrvixSrvStorageExt {
public:
    explicit StorageBase(IOrvixSrvExtHost* host) noexcept : host_(host) {}

    // Registers the shutdown listener (this object) under the server's context; the host's answer does not
    // fail the start, and the settings ("absolutePath") are not needed.
    ResultPair init(Context const& context, Value const&) override {
        if (host_ != nullptr) host_->register_listener(context, static_cast<IOrvixSrvShutdownListener*>(this));
        return ResultPair();
    }
    String error_string(ErrorValue) override { return String(); }

protected:
    IOrvixSrvExtHost* extension_host() const noexcept { return host_; }

private:
    IOrvixSrvExtHost* host_;
};

}  // namespace OrvixSrv::StorageEntry

// Defines the two exported entry points of a storage library whose storage object is Store.
#define ORVIX_STORAGE_ENTRY_POINTS(Store)                                                                              \
    OrvixSrv::ErrorValue OrvixSrvExt_GetStorageApiVersion(int32_t* version) {                                          \
        return OrvixSrv::StorageEntry::get_api_version(version);                                                       \
    }                                                                                                                  \
    OrvixSrv::ErrorValue OrvixSrvExt_CreateStorageInterface(OrvixSrv::IStorageHost* storage_host,                      \
                                                            OrvixSrv::IOrvixSrvExtHost* host,                          \
                                                            OrvixSrv::IOrvixSrvStorageExt** storage) {                 \
        return OrvixSrv::StorageEntry::create<Store>(storage_host, host, storage);                                     \
    }
