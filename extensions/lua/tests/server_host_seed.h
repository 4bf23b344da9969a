#pragma once

// What the tests that load the extension into the server's own host share besides the host's own test
// support: the part of the server schema that the loading reads, and a host for the API between tests.

#include <string_view>

#include "host_test_support.h"
#include "null_host.h"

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

using OrvixSrv::Testing::resting_host;

}  // namespace OrvixLua::Testing
