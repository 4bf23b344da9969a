#pragma once

// The storage extension's side of the contract: the interface through which the server loads and stores
// every domain's configuration, the flags of its loads, reads and writes, and the two entry points a storage
// library exports. As in Listeners.h and Host.h, the order of the virtual functions is part of the library's
// interface: the server and every storage extension are built against this header, so an operation is never
// inserted between others or reordered.

#include <cstdint>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Export.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/Listeners.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/String.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// The server's interface that OrvixSrvExt_CreateStorageInterface receives. The server defines it; the SDK
// only passes the pointer on, so it stays opaque here and the SDK does not depend on the server.
class IStorageHost;

// Flags of load_domain and read_domain; read_domain receives the flags of the load that led to it.
// The configuration being loaded is "default".
inline constexpr uint32_t kStorageLoadDefault = 0x04;
// read_domain only: the server has just stored a configuration that it supplied itself.
inline constexpr uint32_t kStorageLoadServerSupplied = 0x08;
// The configuration being loaded is a named configuration.
inline constexpr uint32_t kStorageLoadNamed = 0x10;
// An earlier configuration of the same domain answered UPGRADE during the same load of the domain.
inline constexpr uint32_t kStorageLoadAfterUpgrade = 0x20;

// Flags of write_values.
// The command replaces the node (command option Replace).
inline constexpr uint32_t kStorageWriteReplace = 0x01;
// Write at once and record the domain's GUID and version.
inline constexpr uint32_t kStorageWriteImmediate = 0x02;
// The value is a whole configuration that the server supplied; record the domain's GUID and version.
inline constexpr uint32_t kStorageWriteServerSupplied = 0x08;
// The configuration is a named configuration.
inline constexpr uint32_t kStorageWriteNamed = 0x10;
// The command deletes the node (command option Delete).
inline constexpr uint32_t kStorageWriteDelete = 0x80;

// The store of every domain's configuration. The object is also the shutdown listener that the store
// registers in init, as its second base; the server calls on_shutdown after the ordinary extensions'.
// Every text is NUL-terminated UTF-8; every Value, String and ResultPair crossing it is an SDK object, so
// either side may destroy what the other made. The server owns the object and destroys it through the
// deleting destructor of the first base before it unloads the library.
class ORVIX_SDK_API IOrvixSrvStorageExt : public IOrvixSrvExt, public IOrvixSrvShutdownListener {
public:
    ~IOrvixSrvStorageExt() override;

    // Reads the stored configuration of the context's domain into *out and does the version bookkeeping:
    // UPGRADE (with the older version as text) when an older version of the domain recorded it,
    // STORAGE_FILE_NOT_FOUND when nothing is stored.
    virtual ResultPair load_domain(Context const& context, char const* guid, char const* configuration, Value* out,
                                   char const* version, uint32_t flags) = 0;
    // Opens the store, creating it when it does not exist; FIRST_INIT counts as success.
    virtual ErrorValue open(Context const& context, char const* directory, char const* name) = 0;
    virtual String domain_version(Context const& context) = 0;
    // value is the domain's whole configuration as it shall be; path names the node to store ("" for all).
    // The store may take over the value's content.
    virtual ResultPair write_values(Context const& context, char const* guid, char const* configuration,
                                    char const* version, char const* path, Value* value, uint32_t flags) = 0;
    // Makes durable what write_values deferred.
    virtual ErrorValue flush(Context const& context) = 0;
    virtual ErrorValue backup(Context const& context, char const* backup_name) = 0;
    // An empty guid asks to remove everything the store holds.
    virtual ResultPair remove_configuration(Context const& context, char const* guid, char const* configuration) = 0;
    // Makes the domain's deferred writes durable and forgets what the store holds of it in memory.
    virtual ErrorValue release_domain(Context const& context) = 0;
    // As load_domain, without the version bookkeeping.
    virtual ResultPair read_domain(Context const& context, char const* guid, char const* configuration, Value* out,
                                   uint32_t flags) = 0;
    // A vector of configuration names, "default" always first; only_loaded 1 lists only what is in memory.
    virtual Value list_configurations(int only_loaded) = 0;
};

// The entry points a storage library exports by name with C linkage, and the names the server looks them up
// by. The version call writes the storage API version (the major version in the low 16 bits, the minor in
// the high 16 bits). The create call hands host to initialize_api and stores a new storage object in
// *storage, which the server then owns; it does not keep storage_host. Both answer SUCCESS or the reason
// they failed.
using StorageGetApiVersionFunction = ErrorValue (*)(int32_t* version);
using StorageCreateFunction = ErrorValue (*)(IStorageHost* storage_host, IOrvixSrvExtHost* host,
                                             IOrvixSrvStorageExt** storage);
inline constexpr char kStorageGetApiVersionEntry[] = "OrvixSrvExt_GetStorageApiVersion";
inline constexpr char kStorageCreateEntry[] = "OrvixSrvExt_CreateStorageInterface";

}  // namespace OrvixSrv

// Declared here so that a storage library's definitions are checked against these types and exported: a
// storage library defines both, and no other module does.
ORVIX_EXTENSION_ENTRY OrvixSrv::ErrorValue OrvixSrvExt_GetStorageApiVersion(int32_t* version);
ORVIX_EXTENSION_ENTRY OrvixSrv::ErrorValue OrvixSrvExt_CreateStorageInterface(OrvixSrv::IStorageHost* storage_host,
                                                                              OrvixSrv::IOrvixSrvExtHost* host,
                                                                              OrvixSrv::IOrvixSrvStorageExt** storage);
