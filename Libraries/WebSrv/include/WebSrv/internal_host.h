#pragma once

// The first part of the host's server-internal face: what the web server, the file handler and the network
// services read of the running host.

#include <cstdint>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

class JsonSchemaStorage;

class IInternalHost {
public:
    IInternalHost() = default;
    IInternalHost(IInternalHost const&) = delete;
    IInternalHost& operator=(IInternalHost const&) = delete;

    // Whole seconds of the steady clock since the host's constructor ended.
    virtual int64_t uptime() const = 0;
    // A copy of the system context (domain "OrvixSrv" once the host has been initialised).
    virtual Context server_context() const = 0;
    // The one schema store of the server, in which every schema of the server resolves its references.
    virtual JsonSchemaStorage& schema_storage() = 0;
    // The "symbolCategories" of the domain's extension manifest (a Vector of maps, each with a "name"); Null
    // for an unknown domain. The configuration pages offer them for navigation.
    virtual Value& get_symbol_categories(Value& out, char const* domain) = 0;
    // Every text of the domain for the locale (its language part, then "en"), as a Map of key -> text.
    virtual void get_localizations(Value& out, char const* locale, char const* domain) = 0;
    virtual ~IInternalHost() = default;
};

}  // namespace OrvixSrv
