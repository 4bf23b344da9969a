#include "OrvixSrv/StorageExt.h"

namespace OrvixSrv {

// Defined here so that the library owns the interface's run-time type information, as it does for the
// listener interfaces: the server and the storage library see the same type.
IOrvixSrvStorageExt::~IOrvixSrvStorageExt() = default;

}  // namespace OrvixSrv
