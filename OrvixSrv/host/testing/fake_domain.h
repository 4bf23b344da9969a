#pragma once

// A domain object for tests and benchmarks of the host's registries and listener calls: a name, a state, and
// the two switches those need (remote, and a failed configuration that makes the state read Invalid).

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "config/domain.h"

namespace OrvixSrv::Testing {

class FakeDomain : public IDomain {
public:
    explicit FakeDomain(std::string name, DomainState state = DomainState::Initialized, bool remote = false)
        : IDomain(nullptr, nullptr, nullptr, state), name_(std::move(name)), remote_(remote) {}

    bool is_valid() const override { return true; }
    bool is_remote() const override { return remote_; }
    bool is_host_extension() const override { return false; }
    char const* name() const override { return name_.c_str(); }
    bool is_auth_extension() const override { return auth_.load(); }
    void set_auth_extension(bool value) override { auth_.store(value); }
    std::string friendly_name() const override { return name_; }
    void set_friendly_name(char const*) override {}
    // A configured domain whose last load failed: Invalid, whatever its stored state says.
    DomainState state() const override { return invalid_configuration ? DomainState::Invalid : stored_state(); }

    // Closes the gate as an unload does; false when calls inside did not leave within a second.
    bool close() {
        if (!call_gate().try_lock_for(std::chrono::seconds(1))) return false;
        call_gate().set_closed();
        call_gate().unlock();
        return true;
    }

    bool invalid_configuration = false;

private:
    std::string name_;
    bool remote_;
    std::atomic<bool> auth_{false};
};

}  // namespace OrvixSrv::Testing
