// Where an extension's files are: its configured PATH resolved through the directory overrides, files inside
// that directory, and the host's reads of manifest data and of single server configuration values.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "Helper/data_directories.h"
#include "Helper/directory.h"
#include "Helper/environment.h"
#include "Helper/path_text.h"
#include "Helper/symbol_path.h"
#include "command_mapping.h"
#include "ext_host.h"
#include "extension_config.h"
#include "extension_files.h"
#include "server_config_keys.h"

namespace OrvixSrv {

namespace {

// The override that stands for every extension.
constexpr char kAllExtensions[] = "all";

constexpr char kPathKey[] = "PATH";
constexpr char kSymbolCategoriesMember[] = "symbolCategories";
constexpr char kFileExtensionsMember[] = "fileExtensions";
constexpr char kFloodProtectionKey[] = "FLOODPROTECTION";
constexpr char kHttpFloodProtectionKey[] = "HTTP_FLOODPROTECTION";
constexpr char kSubscriptionFloodProtectionKey[] = "SUBSCRIPTION_FLOODPROTECTION";
constexpr char kFloodProtectionLogIntervalKey[] = "FLOODPROTECTION_LOG_INTERVAL";

// A candidate directory is the extension's when it holds the extension's manifest.
bool holds_manifest(std::string const& directory, std::string const& name) {
    return File::is_file(File::combine(directory, name + kManifestFileSuffix));
}

}  // namespace

void ExtHost::set_directory_override(std::string const& name, std::string const& directory) {
    extension_directories_[name] = directory;
}

std::string ExtHost::extension_config_file(std::string const& name, std::string const&, std::string const& path) {
    // Undefined references stay in the text: the loading has refused such a PATH before it gets here.
    std::string expanded = path;
    Environment::expand_references(expanded);
    bool const relative = File::is_relative(expanded);

    // A per-extension override names the directory itself, whatever PATH says: the developer who gave it
    // on the command line wants that copy of the extension, also when the configuration names an
    // absolute place.
    if (auto const own = extension_directories_.find(name); own != extension_directories_.end()) return own->second;
    if (!relative) return expanded;

    // Without an "all" override the program's own directory takes its place: the built-in extensions are
    // installed beside the program, and a server started from a project folder must still find them.
    auto const all = extension_directories_.find(kAllExtensions);
    std::string const base = all != extension_directories_.end() ? all->second : File::application_directory();
    if (!base.empty()) {
        // A relative PATH from a stored configuration may use '\' between its parts. The candidates get no
        // separator at the end, so that the language search can tell one directory from another by text.
        std::string const below = File::to_forward_slashes(expanded);
        std::string const in_working_directory = File::combine(File::current_directory(), below);
        if (holds_manifest(in_working_directory, name)) return in_working_directory;
        std::string in_base = File::combine(base, below);
        while (in_base.size() > 1 && in_base.back() == '/') in_base.pop_back();
        if (holds_manifest(in_base, name)) return in_base;
    }
    return expanded;
}

std::string ExtHost::extension_path(std::string const& name, std::string const& domain) {
    std::string path;
    if (is_active()) {
        std::string symbol;
        symbol.reserve(sizeof(kExtensionsKey) + domain.size() + sizeof(kPathKey) + 4);
        char const* const separator = SymbolPath::separator();
        symbol.append(kExtensionsKey).append(separator).append(domain).append(separator);
        symbol.append(kPathKey);
        ConfigLookup const found = config_handler_.lookup_value(symbol.c_str(), kServerDomain);
        if (found.value.type() == ValueType::String) path = found.value.get_string();
    }
    return extension_config_file(name, domain, path);
}

std::string ExtHost::extension_file_path(GuardedDomainData const& data, std::string const& file) {
    std::string directory;
    {
        MutexLock const lock(data.mutex);
        directory =
            extension_directory(data.data, [this](std::string const& n, std::string const& d, std::string const& p) {
                return extension_config_file(n, d, p);
            });
    }
    return File::combine(directory, file);
}

Value& ExtHost::get_symbol_categories(Value& out, char const* domain) {
    out = Value();
    if (domain == nullptr) return out;
    std::shared_ptr<IDomain> const found = get_domain(domain);
    ExtensionConfig* const config = found ? domain_extension_config(*found) : nullptr;
    if (config == nullptr) return out;
    GuardedDomainData const& data = config->domain_data();
    MutexLock const lock(data.mutex);
    if (ConstValueRef const categories = ConstValueRef(data.data.manifest)[kSymbolCategoriesMember];
        categories.bound()) {
        out = Value(categories);
    }
    return out;
}

Value ExtHost::domain_file_extensions(GuardedDomainData const& data) {
    MutexLock const lock(data.mutex);
    ConstValueRef const manifest(data.data.manifest);
    if (manifest.type() != ValueType::Map && manifest.type() != ValueType::Struct) return Value();
    ConstValueRef const extensions = manifest[kFileExtensionsMember];
    if (!extensions.bound() || extensions.type() != ValueType::Vector) return Value();
    return Value(extensions);
}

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
