/*
 * Builds a named domain that starts out in the Initialized state.
 */
#include "remote_domain.h"

#include <utility>

namespace OrvixSrv {

RemoteDomain::RemoteDomain(std::string name)
    : IDomain(nullptr, this, nullptr, DomainState::Initialized), name_(std::move(name)) {}

}  // namespace OrvixSrv
