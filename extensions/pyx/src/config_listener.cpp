#include "config_listener.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "device_addresses.h"
#include "path_text.h"
#include "pyx_ports.h"

namespace OrvixPyx {

using OrvixSrv::ConstValueRef;
using OrvixSrv::Context;
using OrvixSrv::ResultPair;
using OrvixSrv::Value;
using OrvixSrv::ValueType;

namespace {

constexpr char kRuntimesKey[] = "RUNTIMES";
constexpr char kSymbolsKey[] = "SYMBOLS";
constexpr char kTimeoutKey[] = "TIMEOUT";
constexpr char kCheckTimeoutKey[] = "RUNTIME_STATE_CHECK_TIMEOUT";
constexpr char kCheckIntervalKey[] = "RUNTIME_STATE_CHECK_INTERVAL";
constexpr char kIgnoredAttributesKey[] = "IGNORED_PLC_ATTRIBUTES";
constexpr char kVisiblePortsKey[] = "VISIBLE_RUNTIME_PORTS";
constexpr char kResponseSizeLimitKey[] = "RESPONSE_SIZE_LIMIT";
constexpr char kSumRequestLimitKey[] = "SUM_REQUEST_LIMIT";
constexpr char kNewHandlesLimitKey[] = "NEW_HANDLES_PER_SUM_REQUEST_LIMIT";
constexpr char kReadBeforeWriteKey[] = "ENABLE_READ_BEFORE_WRITE";
constexpr char kNetIdKey[] = "NETID";
constexpr char kPortKey[] = "PORT";
constexpr char kEnabledKey[] = "ENABLED";
constexpr char kWhitelistingKey[] = "USE_WHITELISTING";
constexpr char kReadOnlyKey[] = "READ_ONLY";
constexpr char kVmcKey[] = "VMC";
constexpr char kUseVmcKey[] = "USE_VMC";
constexpr char kVmcFileKey[] = "DATA_SYMBOLUPANDDOWNLOAD";

bool is_object(ConstValueRef value) { return value.type() == ValueType::Map || value.type() == ValueType::Struct; }

bool set_and_true(ConstValueRef value) { return value.isset() && value.get_bool(); }

// A time span as the configuration holds it: a Timespan, or the ISO 8601 text of one.
OrvixSrv::Timespan timespan_of(Value value) {
    if (value.type() != ValueType::Timespan) value.convert(ValueType::Timespan);
    return value.get_timespan();
}

std::unordered_set<std::string> string_set_from_value(ConstValueRef value) {
    std::unordered_set<std::string> names;
    if (value.type() != ValueType::Vector) return names;
    for (ConstValueRef const element : value.get_vector()) names.insert(element.get_string());
    return names;
}

std::unordered_set<uint16_t> port_set_from_value(ConstValueRef value) {
    std::unordered_set<uint16_t> ports;
    if (value.type() != ValueType::Vector) return ports;
    for (ConstValueRef const element : value.get_vector()) ports.insert(static_cast<uint16_t>(element.get_uint32()));
    return ports;
}

}  // namespace

void ConfigListener::setup(OrvixSrv::IOrvixSrvExtHost* host, Context const& context, ExtensionState* state,
                           DynamicSymbolsHelper* schema_cache, ILoggingAdapter* logger) {
    context_ = context;
    host_ = host;
    state_ = state;
    schema_cache_ = schema_cache;
    logger_ = logger;
    for (char const* key : {kTimeoutKey, kCheckTimeoutKey, kCheckIntervalKey, kIgnoredAttributesKey, kVisiblePortsKey,
                            kResponseSizeLimitKey, kSumRequestLimitKey, kNewHandlesLimitKey}) {
        store_setting(context_, key);
    }
    for (std::string const& name : runtime_names()) load_user_symbols(name);
}

Value ConfigListener::read(Context const& context, std::string const& path) const {
    if (host_ == nullptr) return Value();
    return host_->get_config_value(context, path.c_str());
}

bool ConfigListener::read_before_write_enabled() const {
    return ConstValueRef(read(context_, kReadBeforeWriteKey)).get_bool();
}

void ConfigListener::store_setting(Context const& context, std::string const& key) {
    if (state_ == nullptr) return;
    Value const value = read(context, key);
    if (key == kTimeoutKey) {
        state_->set_timeout(timespan_of(value));
    } else if (key == kCheckTimeoutKey) {
        state_->set_runtime_state_check_timeout(timespan_of(value));
    } else if (key == kCheckIntervalKey) {
        state_->set_runtime_state_check_interval(timespan_of(value));
    } else if (key == kIgnoredAttributesKey) {
        state_->set_ignored_plc_attributes(string_set_from_value(value));
    } else if (key == kVisiblePortsKey) {
        state_->set_visible_runtime_ports(port_set_from_value(value));
    } else if (key == kResponseSizeLimitKey) {
        state_->set_response_size_limit(value.get_int32());
    } else if (key == kSumRequestLimitKey) {
        state_->set_sum_request_limit(value.get_int32());
    } else if (key == kNewHandlesLimitKey) {
        state_->set_new_handles_per_sum_request_limit(value.get_int32());
    }
}

// The user symbols come with their manager; until then a runtime has none.
void ConfigListener::load_user_symbols(std::string const&) {}

RuntimeSettings ConfigListener::parse_runtime_settings(std::string const& name, ConstValueRef entry,
                                                       bool read_before_write) const {
    RuntimeSettings settings;
    if (entry.empty()) return settings;
    settings.name = name;

    std::string net_id = entry[kNetIdKey].get_string();
    if (std::count(net_id.begin(), net_id.end(), '.') == 3) net_id += ".1.1";
    settings.net_id_text = net_id;
    settings.address.port = static_cast<uint16_t>(entry[kPortKey].get_int64());

    if (set_and_true(entry[kEnabledKey])) settings.flags |= RuntimeFlag::kEnabled;
    if (set_and_true(entry[kWhitelistingKey])) settings.flags |= RuntimeFlag::kUseWhitelisting;
    if (set_and_true(entry[kReadOnlyKey])) settings.flags |= RuntimeFlag::kReadOnly;

    ConstValueRef const vmc = entry[kVmcKey];
    if (is_object(vmc)) {
        ConstValueRef const use_vmc = vmc[kUseVmcKey];
        if (use_vmc.type() == ValueType::Bool) {
            if (use_vmc.get_bool()) {
                settings.flags |= RuntimeFlag::kUseVmc;
            } else {
                settings.flags &= static_cast<uint8_t>(~RuntimeFlag::kUseVmc);
            }
        }
        ConstValueRef const file = vmc[kVmcFileKey];
        if (settings.use_vmc() && file.type() == ValueType::String) {
            std::string const path = file.get_string();
            VmcData data = read_vmc_data(path);
            if (data.refusal) report_refused_vmc_data(name, path, *data.refusal);
            settings.upload_info_blob = std::move(data.upload_info);
            settings.symbol_blob = std::move(data.symbols);
            settings.datatype_blob = std::move(data.datatypes);
        }
    }

    if (!read_before_write) settings.flags |= RuntimeFlag::kNoReadBeforeWrite;
    parse_qel_net_id(settings.net_id_text, settings.address);
    return settings;
}

void ConfigListener::report_refused_vmc_data(std::string const& runtime_name, std::string const& path,
                                             std::string const& reason) const {
    {
        OrvixSrv::MutexLock lock(reported_mutex_);
        if (!reported_vmc_refusals_.insert(runtime_name + '\n' + path + '\n' + reason).second) return;
    }
    if (logger_ == nullptr) return;
    OrvixSrv::Message message =
        make_message(OrvixSrv::Severity::Error, "VMC_DATA_REFUSED", {Value(runtime_name), Value(path), Value(reason)});
    logger_->log(message);
}

ConfiguredRuntimes ConfigListener::configured_runtimes() const {
    ConfiguredRuntimes runtimes;
    Value const configured = read(context_, kRuntimesKey);
    if (!is_object(configured)) return runtimes;
    bool const read_before_write = read_before_write_enabled();
    for (auto const& [name, entry] : ConstValueRef(configured).get_object().entries()) {
        std::string const key(name);
        runtimes.insert_or_assign(key, parse_runtime_settings(key, entry, read_before_write));
    }
    return runtimes;
}

std::vector<std::string> ConfigListener::runtime_names() const {
    std::vector<std::string> names;
    Value const configured = read(context_, kRuntimesKey);
    if (!is_object(configured)) return names;
    for (auto const& entry : ConstValueRef(configured).get_object().entries()) names.emplace_back(entry.first);
    return names;
}

FoundRuntime ConfigListener::find_runtime(std::string const& name) const {
    Value const entry = read(context_, SplitPath(kRuntimesKey, name).text());
    if (!entry.isset() || state_ == nullptr) return {};
    RuntimeSettings const settings = parse_runtime_settings(name, entry, read_before_write_enabled());
    RuntimeConfigPtr runtime = state_->get_or_add_runtime(name);
    bool const unchanged = runtime->settings() == settings;
    return {std::move(runtime), unchanged};
}

std::set<std::string> ConfigListener::enabled_runtime_net_ids() const {
    std::set<std::string> net_ids;
    if (config_status_.result().failed()) {
        TemporaryPort const port = open_temporary_port();
        config_status_.refresh(port.port());
        if (config_status_.result().failed()) return net_ids;
    }
    std::string const local_text = config_status_.text();
    Value const configured = read(context_, kRuntimesKey);
    if (!is_object(configured)) return net_ids;
    for (auto const& entry : ConstValueRef(configured).get_object().entries()) {
        ConstValueRef const runtime = entry.second;
        if (runtime[kNetIdKey].type() != ValueType::String || !set_and_true(runtime[kEnabledKey])) continue;
        add_route_net_id(net_ids, runtime[kNetIdKey].get_string(), local_text);
    }
    return net_ids;
}

ResultPair ConfigListener::on_change(Context const& context, char const* path, char const*) {
    SplitPath const split(path != nullptr ? path : "");
    std::size_t const count = split.element_count();
    // A user symbol added or changed: followed once the user symbols are built.
    if (count == 4 && split.element(0) == kRuntimesKey && split.element(2) == kSymbolsKey) return ResultPair();
    std::string const& whole = split.text();
    if (whole == kTimeoutKey || whole == kCheckTimeoutKey || whole == kCheckIntervalKey) {
        store_setting(context, whole);
        return ResultPair();
    }
    if (count == 0) return ResultPair();
    for (char const* key :
         {kIgnoredAttributesKey, kVisiblePortsKey, kResponseSizeLimitKey, kSumRequestLimitKey, kNewHandlesLimitKey}) {
        if (split.element(0) == key) {
            store_setting(context, key);
            break;
        }
    }
    return ResultPair();
}

// A user symbol removed: followed once the user symbols are built.
ResultPair ConfigListener::on_delete(Context const&, char const*, ConstValueRef, char const*) { return ResultPair(); }

ResultPair ConfigListener::on_rename(Context const& context, char const* old_path, char const* new_path, char const*) {
    bool const read_before_write = read_before_write_enabled();
    SplitPath const from(old_path != nullptr ? old_path : "");
    SplitPath const to(new_path != nullptr ? new_path : "");
    if (from.element_count() == 2 && to.element_count() == 2 && from.element(0) == kRuntimesKey &&
        to.element(0) == kRuntimesKey && from.element(1) != to.element(1)) {
        std::string const& name = to.element(1);
        Value const entry = read(context, SplitPath(kRuntimesKey, name).text());
        RuntimeSettings const settings = parse_runtime_settings(name, entry, read_before_write);
        if (schema_cache_ != nullptr) schema_cache_->apply_runtime_settings(settings);
    }
    // A user symbol renamed or moved: followed once the user symbols are built.
    return ResultPair();
}

}  // namespace OrvixPyx
