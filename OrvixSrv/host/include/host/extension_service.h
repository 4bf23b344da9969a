#pragma once

// The host's extensions: loading and unloading them (an EXTENSIONS entry of the server configuration
// becomes a running domain and is taken out of service again, with the registry entry of its name kept up
// to date), the native extension factory, and where an extension's files are (its configured PATH through
// the directory overrides of the command line, and reads of its manifest).
//
// It works on the host's registry, configuration and listeners through the host it belongs to, which it
// never outlives.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Helper/mutex.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrvExt.h"
#include "config/domain_data.h"

namespace OrvixSrv {

class ExtHost;
class ExtensionConfig;

class ExtensionService {
public:
    // Makes the domain object of a native extension library from the domain's record; null when it cannot.
    using NativeExtensionFactory = std::function<std::shared_ptr<ExtensionConfig>(GuardedDomainData const&)>;

    // A load that meets a running load or unload of the same name tries its unload this often in all, with
    // the retry interval between two tries, before it gives up with DOMAIN_ACTIVE.
    static constexpr int kUnloadAttempts = 99;
    static constexpr std::chrono::milliseconds kUnloadRetryInterval{100};

    explicit ExtensionService(ExtHost& host) noexcept : host_(host) {}
    ExtensionService(ExtensionService const&) = delete;
    ExtensionService& operator=(ExtensionService const&) = delete;

    // ---- Loading and unloading

    // Loads the extension configured under the domain name in EXTENSIONS of the server configuration, after
    // unloading what is loaded under that name; keeps the registry entry of the name up to date throughout.
    ResultPair load_extensions(std::string const& name);
    // Takes the domain out of service. With reload the entry stays Pending for the load that follows; without
    // it the entry goes. ENTRY_NOT_FOUND for an unknown name, FAIL while a load or unload of it runs, and
    // the prepare-unload's failure, which leaves the domain registered with state Invalid.
    ErrorValue unload_extension(std::string const& name, bool reload);
    // Switches the extension off through its configuration entry; SUCCESS without writing for an unknown name.
    ErrorValue disable_extension(std::string const& name);
    // The domain's initialisation (ExtensionConfig::init_config); its log entries go out when it returns.
    ResultPair initialize_domain(ExtensionConfig& config, Context const& context);

    // The default factory of native extension libraries.
    static std::shared_ptr<ExtensionConfig> create_native_extension(GuardedDomainData const& data);
    void set_native_extension_factory(NativeExtensionFactory factory) EXCLUDES(native_extension_factory_mutex_);
    // Shortens the pause between unload tries (tests); kUnloadRetryInterval otherwise.
    void set_unload_retry_interval(std::chrono::milliseconds interval) noexcept {
        unload_retry_interval_ms_.store(interval.count());
    }

    // ---- Directories and manifests

    // Extension name, or "all" for every extension -> the directory it is taken from. Start-up only.
    void set_directory_override(std::string const& name, std::string const& directory);
    // The directory of an extension from its configured PATH: environment references expanded, then moved
    // by the overrides; a relative PATH without an override stays relative.
    std::string extension_config_file(std::string const& name, std::string const& domain, std::string const& path);
    // As extension_config_file with the domain's configured PATH (empty once the host has stopped).
    std::string extension_path(std::string const& name, std::string const& domain);
    // The extension's absolute directory: its configured PATH moved by the overrides.
    std::string extension_directory_of(GuardedDomainData const& data);
    // The file in the extension's absolute directory.
    std::string extension_file_path(GuardedDomainData const& data, std::string const& file);
    // The manifest's "symbolCategories"; Null for an unknown domain or one without a configuration object.
    Value& symbol_categories(Value& out, char const* domain);
    // The manifest's "fileExtensions" when it is a vector, else Null.
    static Value domain_file_extensions(GuardedDomainData const& data);

private:
    ExtHost& host_;
    mutable Mutex native_extension_factory_mutex_;
    NativeExtensionFactory native_extension_factory_ GUARDED_BY(native_extension_factory_mutex_) =
        &ExtensionService::create_native_extension;
    std::atomic<int64_t> unload_retry_interval_ms_{kUnloadRetryInterval.count()};
    // Extension name (or "all") -> directory, from the command line.
    std::map<std::string, std::string> extension_directories_;
};

}  // namespace OrvixSrv
