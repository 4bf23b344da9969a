// The two entry points of the library; everything else stays hidden behind the version script.

#include <exception>

#include "OrvixSrvExt.h"
#include "user_management.h"

ORVIX_EXTENSION_ENTRY OrvixSrv::ErrorValue ext_get_api_version(int32_t* version) {
    if (version == nullptr) return OrvixSrv::ErrorValue::INVALID_PARAMETER;
    *version = OrvixSrv::kApiVersion;
    return OrvixSrv::ErrorValue::SUCCESS;
}

ORVIX_EXTENSION_ENTRY OrvixSrv::ErrorValue ext_create(OrvixSrv::IOrvixSrvExtHost* host,
                                                      OrvixSrv::IOrvixSrvExt** extension) {
    // On this refusal *extension stays untouched; past it, the pointer is nulled first, so a
    // failed load leaves null.
    if (host == nullptr || extension == nullptr) return OrvixSrv::ErrorValue::INVALID_PARAMETER;
    *extension = nullptr;
    try {
        // Runs before the constructor, which receives the same host.
        OrvixSrv::initialize_api(host);
        *extension = new OrvixUserManagement::OrvixUserManagement(host);
    } catch (...) {
        // Whatever was thrown becomes an error code, so no exception crosses the library boundary.
        return OrvixSrv::ErrorValue::EXTENSION_LOAD;
    }
    return OrvixSrv::ErrorValue::SUCCESS;
}
