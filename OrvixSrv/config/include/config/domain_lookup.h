#pragma once

// What the configuration manager needs of the host's domain registry. The host implements it; tests give a
// fake.

#include <memory>

#include "config/domain.h"

namespace OrvixSrv {

class IDomainLookup {
public:
    IDomainLookup() = default;
    IDomainLookup(IDomainLookup const&) = delete;
    IDomainLookup& operator=(IDomainLookup const&) = delete;
    virtual ~IDomainLookup() = default;

    // The server's own domain for "OrvixSrv", else the registered domain of that name; null when unknown.
    virtual std::shared_ptr<IDomain> get_domain(char const* name) const = 0;
};

}  // namespace OrvixSrv
