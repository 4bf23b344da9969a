// The two entry points of the logger library; the version script exports these and nothing else.

#include <new>

#include "OrvixSrvExt.h"
#include "orvix_sqlite_logger.h"

ORVIX_EXTENSION_ENTRY OrvixSrv::ErrorValue ext_get_api_version(int32_t* version) {
    if (version == nullptr) return OrvixSrv::ErrorValue::INVALID_PARAMETER;
    *version = OrvixSrv::kApiVersion;
    return OrvixSrv::ErrorValue::SUCCESS;
}

ORVIX_EXTENSION_ENTRY OrvixSrv::ErrorValue ext_create(OrvixSrv::IOrvixSrvExtHost* host,
                                                      OrvixSrv::IOrvixSrvExt** extension) {
    if (host == nullptr || extension == nullptr) return OrvixSrv::ErrorValue::INVALID_PARAMETER;
    *extension = nullptr;
    try {
        OrvixSrv::initialize_api(host);
        *extension = new OrvixSrv::SqliteLogger::OrvixSqliteLogger(host);
    } catch (...) {
        *extension = nullptr;
        return OrvixSrv::ErrorValue::EXTENSION_LOAD;
    }
    return OrvixSrv::ErrorValue::SUCCESS;
}
