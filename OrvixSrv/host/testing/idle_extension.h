#pragma once

// An extension domain whose load, init and prepare_unload succeed without doing anything: for tests that
// need a configured domain object rather than an extension.

#include <string>

#include "config/extension_config.h"

namespace OrvixSrv::Testing {

class IdleExtension : public ExtensionConfig {
public:
    // A container's domain passes its process part.
    explicit IdleExtension(GuardedDomainData const& data, IExtensionProcess* process = nullptr)
        : ExtensionConfig(process, data) {}

    bool is_host_extension() const override { return false; }
    ResultPair load(IOrvixSrvExtHost*, std::string const&) override { return {}; }
    ResultPair init(Context const&, Value const&) override { return {}; }
    ErrorValue prepare_unload() override { return ErrorValue::SUCCESS; }
};

}  // namespace OrvixSrv::Testing
