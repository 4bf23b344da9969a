#pragma once

// The domain object of a domain that a remote server offers; the server-to-server part serves its requests.
// It has no configuration of its own here, so it is always valid and its state has no Invalid rule.

#include <string>

#include "config/domain.h"

namespace OrvixSrv {

class RemoteDomain final : public IDomain {
public:
    // Throws what the TLS library's initialisation throws.
    explicit RemoteDomain(std::string name);

    bool is_valid() const override { return true; }
    bool is_remote() const override { return true; }
    bool is_host_extension() const override { return false; }
    char const* name() const override { return name_.c_str(); }
    bool is_auth_extension() const override { return false; }
    void set_auth_extension(bool) override {}
    std::string friendly_name() const override { return {}; }
    void set_friendly_name(char const*) override {}

private:
    std::string const name_;
};

}  // namespace OrvixSrv
