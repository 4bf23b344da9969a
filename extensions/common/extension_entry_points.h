#pragma once

// The two entry points of a plug-in that the host loads as a native extension; each library expands them
// once, in the one source its version script exports from.

#include "OrvixSrvExt.h"

// `Type` is constructed from the host; a construction that throws is reported as EXTENSION_LOAD.
#define ORVIX_EXTENSION_ENTRY_POINTS(Type)                                                                             \
    ORVIX_EXTENSION_ENTRY OrvixSrv::ErrorValue ext_get_api_version(int32_t* version) {                                 \
        if (version == nullptr) return OrvixSrv::ErrorValue::INVALID_PARAMETER;                                        \
        *version = OrvixSrv::kApiVersion;                                                                              \
        return OrvixSrv::ErrorValue::SUCCESS;                                                                          \
    }                                                                                                                  \
    ORVIX_EXTENSION_ENTRY OrvixSrv::ErrorValue ext_create(OrvixSrv::IOrvixSrvExtHost* host,                            \
                                                          OrvixSrv::IOrvixSrvExt** extension) {                        \
        if (host == nullptr || extension == nullptr) return OrvixSrv::ErrorValue::INVALID_PARAMETER;                   \
        *extension = nullptr;                                                                                          \
        try {                                                                                                          \
            OrvixSrv::initialize_api(host);                                                                            \
            *extension = new Type(host);                                                                               \
        } catch (...) {                                                                                                \
            return OrvixSrv::ErrorValue::EXTENSION_LOAD;                                                               \
        }                                                                                                              \
        return OrvixSrv::ErrorValue::SUCCESS;                                                                          \
    }
