#pragma once

// What the tests of a real host share: a signing-key source that has no key, so a host is made without the
// machine's key store, a poll with a deadline for what happens on the host pool, and the seeding of a
// domain's schema and default configuration, the configuration manager registered as the server domain's
// configuration listener, and an initialised domain put online in the registry.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Helper/server_names.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "host/ext_host.h"
#include "idle_extension.h"
#include "json_values.h"
#include "objects/json_schema.h"
#include "patience.h"

namespace OrvixSrv::Testing {

inline ResultPair no_signing_key(std::vector<uint8_t>&) { return ResultPair(ErrorValue::CERTIFICATE); }

// A schema that lets every configuration through, for a domain whose contents a test does not check.
inline constexpr std::string_view kOpenSchema = R"({"type": "object", "additionalProperties": true})";

// Compiles `schema` under `key` and makes it and `config` the domain's schema and default configuration.
// A schema that does not compile leaves the domain as it was and is answered with the compiler's failure.
// It asserts nothing, so that the benchmarks seed their hosts with it too.
inline ResultPair try_seed_domain(ExtHost& host, char const* domain, SchemaKey const& key, std::string_view schema,
                                  Value const& config) {
    JsonSchemaResult compiled = JsonSchema::from_text(host.schema_storage(), key, schema, 0);
    if (!compiled.schema) return compiled.result;
    host.config_handler().find_domain_config(domain)->write([&](DataPair* data, UpdateIndex) {
        data->schema = compiled.schema;
        data->configurations[kDefaultConfiguration] = config;
        return ErrorValue::SUCCESS;
    });
    // Placed without a commit: the symbol table takes the server's SYMBOLS as a committed change gives them.
    if (std::string_view(domain) == kServerDomain) host.config_handler().reload_configured_symbols();
    return ResultPair();
}

// The same inside a test: a schema that does not compile fails the test.
inline void seed_domain(ExtHost& host, char const* domain, SchemaKey const& key, std::string_view schema,
                        Value const& config) {
    ResultPair const seeded = try_seed_domain(host, domain, key, schema, config);
    ASSERT_EQ(seeded.result(), ErrorValue::SUCCESS) << domain << ": " << seeded.text();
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

// The same for the benchmarks, which have no test to fail: a schema or a configuration text that does not
// read names the domain and the failure and ends the process.
inline void seed_domain_or_abort(ExtHost& host, char const* domain, SchemaKey const& key, std::string_view schema,
                                 Value const& config) {
    ResultPair const seeded = try_seed_domain(host, domain, key, schema, config);
    if (seeded.result() == ErrorValue::SUCCESS) return;
    std::fprintf(stderr, "%s: %s\n", domain, seeded.text() != nullptr ? seeded.text() : "");
    std::abort();
}
inline void seed_domain_or_abort(ExtHost& host, char const* domain, SchemaKey const& key, std::string_view schema,
                                 std::string const& config) {
    Value parsed;
    ResultPair const read = parsed.parse_json(config.data(), config.size());
    if (read.result() != ErrorValue::SUCCESS) {
        std::fprintf(stderr, "%s: %s\n", domain, read.text() != nullptr ? read.text() : "");
        std::abort();
    }
    seed_domain_or_abort(host, domain, key, schema, parsed);
}
inline void seed_domain_or_abort(ExtHost& host, char const* domain, SchemaKey const& key, std::string_view schema,
                                 char const* config) {
    seed_domain_or_abort(host, domain, key, schema, std::string(config));
}

// The configuration manager as the server domain's configuration listener for every path, as the start-up
// registers it: committed server changes then reach its apply steps.
inline ErrorValue register_config_handler(ExtHost& host) {
    Value const settings = json_value(R"([{"flags": 255, "paths": ["*"]}])");
    return host.register_listener(host.server_context(), host.config_handler().config_listener(), kServerDomain,
                                  &settings);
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
