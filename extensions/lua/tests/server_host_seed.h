#pragma once

// What the tests that load the extension into the server's own host share: the part of the server schema
// that the loading reads, a key source the host never asks, a host for the time between tests, and a domain
// given its schema and "default" configuration as the configuration component leaves them after start-up.

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "ext_host.h"
#include "null_host.h"
#include "objects/json_schema.h"

namespace OrvixLua::Testing {

inline constexpr std::string_view kServerSchema = R"({
    "type": "object",
    "properties": {
        "REQUIREAUTH": {"type": "integer"},
        "AUTO_LOGINUSER": {"type": "string"},
        "USERGROUPUSERS": {"type": "object"},
        "SYMBOLS": {"type": "object", "additionalProperties": {
            "type": "object",
            "properties": {"ACCESS": {"type": "integer"}, "DOMAIN": {"type": "string"}, "MAPPING": {"type": "string"}}}},
        "EXTENSIONS": {"type": "object", "additionalProperties": {
            "type": "object",
            "properties": {"NAME": {"type": "string"}, "PATH": {"type": "string"}, "ENABLED": {"type": "boolean"}},
            "additionalProperties": false}}
    }
})";

inline OrvixSrv::ResultPair no_key(std::vector<uint8_t>&) {
    return OrvixSrv::ResultPair(OrvixSrv::ErrorValue::CERTIFICATE, "not needed here");
}

// The API's host while no server host runs.
inline OrvixSrv::Testing::NullHost& resting_host() {
    static auto* const host = new OrvixSrv::Testing::NullHost;
    return *host;
}

// The domain's schema compiled under key and its "default" configuration, in the current and the published
// state of its store.
inline void seed_domain(OrvixSrv::ExtHost& host, char const* domain, OrvixSrv::SchemaKey const& key,
                        std::string_view schema, OrvixSrv::Value const& config) {
    OrvixSrv::JsonSchemaResult compiled = OrvixSrv::JsonSchema::from_text(host.schema_storage(), key, schema, 0);
    ASSERT_TRUE(compiled.schema) << domain << ": " << compiled.result.text();
    OrvixSrv::DomainStore::WriteGuard guard(host.config_handler().find_domain_config(domain));
    for (int pass = 0; pass < 2; ++pass) {
        guard->schema = compiled.schema;
        guard->configurations["default"] = config;
        if (pass == 0) guard.publish();
    }
}

}  // namespace OrvixLua::Testing
