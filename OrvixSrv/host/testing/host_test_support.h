#pragma once

// What the tests of a real host share: a signing-key source that has no key, so a host is made without the
// machine's key store, a poll with a deadline for what happens on the host pool, and the seeding of a
// domain's schema and default configuration, and an initialised domain put online in the registry.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "ext_host.h"
#include "idle_extension.h"
#include "json_values.h"
#include "objects/json_schema.h"

namespace OrvixSrv::Testing {

inline ResultPair no_signing_key(std::vector<uint8_t>&) { return ResultPair(ErrorValue::CERTIFICATE); }

inline bool eventually(std::function<bool()> const& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Compiles `schema` under `key` and makes it and `config` the domain's schema and default configuration.
inline void seed_domain(ExtHost& host, char const* domain, SchemaKey const& key, std::string_view schema,
                        Value const& config) {
    JsonSchemaResult compiled = JsonSchema::from_text(host.schema_storage(), key, schema, 0);
    ASSERT_TRUE(compiled.schema) << domain << ": " << compiled.result.text();
    host.config_handler().find_domain_config(domain)->write([&](DataPair* data, UpdateIndex) {
        data->schema = compiled.schema;
        data->configurations["default"] = config;
        return ErrorValue::SUCCESS;
    });
}

// The same with the configuration as JSON text.
inline void seed_domain(ExtHost& host, char const* domain, SchemaKey const& key, std::string_view schema,
                        std::string const& config) {
    seed_domain(host, domain, key, schema, json_value(config));
}
inline void seed_domain(ExtHost& host, char const* domain, SchemaKey const& key, std::string_view schema,
                        char const* config) {
    seed_domain(host, domain, key, schema, std::string(config));
}

// The domain (an idle extension when none is given) initialised and online in the registry under its name,
// so that listeners may be registered for it.
inline std::shared_ptr<IDomain> add_online_domain(ExtHost& host, std::string const& name,
                                                  std::shared_ptr<IDomain> domain = nullptr) {
    if (!domain) domain = std::make_shared<IdleExtension>(GuardedDomainData(name, Value()));
    domain->set_state(DomainState::Initialized);
    DomainEntry entry;
    entry.extension_name = name;
    entry.status = DomainEntryStatus::Online;
    entry.domain = domain;
    MutexLock const lock(host.domain_registry().mutex());
    host.domain_registry().upsert_domain_entry(name, std::move(entry));
    return domain;
}

}  // namespace OrvixSrv::Testing
