// The host's reads of the server configuration that the command line and the request path use: single
// values by their symbol path, the server domain's manifest, and the flood-protection limits.

#include <algorithm>
#include <cstdint>
#include <string>

#include "command_mapping.h"
#include "ext_host.h"
#include "host_extension.h"
#include "server_config_keys.h"

namespace OrvixSrv {

namespace {

constexpr char kFloodProtectionKey[] = "FLOODPROTECTION";
constexpr char kHttpFloodProtectionKey[] = "HTTP_FLOODPROTECTION";
constexpr char kSubscriptionFloodProtectionKey[] = "SUBSCRIPTION_FLOODPROTECTION";
constexpr char kFloodProtectionLogIntervalKey[] = "FLOODPROTECTION_LOG_INTERVAL";

}  // namespace

Value& ExtHost::server_manifest(Value& out) {
    std::shared_ptr<HostExtension> const& own = own_domain();
    out = own ? own->manifest() : Value();
    return out;
}

ResultPair ExtHost::read_server_config_value(std::string const& path, Value& out) {
    std::optional<std::string> const guid = get_extension_guid(kServerDomain);
    if (!guid) return ResultPair(ErrorValue::EXTENSION_CONFIG);

    Command command(kServerConfigCommand);
    ICommandMapper* const mapper = command.mapper();
    mapper->set_path(path.c_str());
    mapper->set_state_flags(mapper->state_flags() | kCommandStateConfig);

    // The command always reads the server domain, also before the host's initialisation has named the
    // system context's domain.
    Context const context = system_context_.with_domain(kServerDomain);
    ResultPair result(
        config_handler_.execute_config_command(context, &command, ConfigWriteOptions{}, *guid, false, std::nullopt));
    if (result.result() == ErrorValue::SUCCESS && command.result() != ErrorValue::SUCCESS) {
        result = ResultPair(command.result());
    }
    if (*command.reason() != '\0') result = ResultPair(result.result(), command.reason());
    if (result.result() == ErrorValue::SUCCESS) out = Value(command.read_value());
    return result;
}

void ExtHost::refresh_flood_protection() {
    // A key that is missing or not a number keeps the default (the schema gives every key one, so that is
    // a configuration the host could not read).
    auto limit = [this](char const* key, int32_t fallback) {
        Value const value = get_value(key, kServerDomain);
        ValueType const type = value.type();
        if (type != ValueType::Int && type != ValueType::Int64 && type != ValueType::UInt32 &&
            type != ValueType::UInt64 && type != ValueType::Double) {
            return fallback;
        }
        return static_cast<int32_t>(std::clamp<int64_t>(value.get_int64(), INT32_MIN, INT32_MAX));
    };
    set_flood_protection(limit(kFloodProtectionKey, kDefaultFloodProtection));
    set_http_flood_protection(limit(kHttpFloodProtectionKey, kDefaultHttpFloodProtection));
    set_subscription_flood_protection(limit(kSubscriptionFloodProtectionKey, kDefaultSubscriptionFloodProtection));
    Value const interval = get_value(kFloodProtectionLogIntervalKey, kServerDomain);
    if (interval.type() == ValueType::Timespan) set_flood_protection_log_interval(interval.get_timespan());
}

void ExtHost::set_flood_protection(int32_t limit) {
    flood_protection_.store(limit);
    connected_sessions_.set_flood_protection(limit);
}

void ExtHost::set_flood_protection_log_interval(Timespan interval) {
    connected_sessions_.set_flood_protection_log_interval(interval.milliseconds());
}

}  // namespace OrvixSrv
