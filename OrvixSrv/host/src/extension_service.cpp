// The extension service. Loading and unloading extensions: how an EXTENSIONS entry of the server configuration becomes a running
// domain and how a domain is taken out of service again, with the registry entry of its name kept up to date
// all the way. Two operations on one name exclude each other through the entry's Pending status; the
// registry mutex is held only for the short reads and writes of the map, never while extension code runs.

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/directory.h"
#include "Helper/environment.h"
#include "Helper/log.h"
#include "Helper/path_text.h"
#include "Helper/symbol_path.h"
#include "config/extension_config.h"
#include "config/extension_files.h"
#include "config/server_config_keys.h"
#include "dotnet/extension_container_dotnet.h"
#include "event_handler.h"
#include "extension_kind.h"
#include "files/file_handler.h"
#include "host/ext_host.h"
#include "host/extension_dll.h"
#include "host/extension_service.h"
#include "host/host_domain_init.h"
#include "scriptext/extension_container_node.h"
#include "scriptext/extension_container_python.h"

namespace OrvixSrv {

namespace {

using ShutdownEvents = EventHandler<IOrvixSrvShutdownListener, ErrorValue, Context const&>;

constexpr char kEnabledKey[] = "ENABLED";
constexpr char kSymbolSeparator[] = "::";
constexpr char kManifestGuid[] = "guid";

constexpr char kLogPathExpanded[] = "EXTENSION_PATH_EXPANDED";
constexpr char kLogRuntimeNotFound[] = "RUNTIME_NOT_FOUND";
constexpr char kLogShutdownFail[] = "EXTENSION_SHUTDOWN_FAIL";

// The override that stands for every extension.
constexpr char kAllExtensions[] = "all";

constexpr char kPathKey[] = "PATH";
constexpr char kSymbolCategoriesMember[] = "symbolCategories";
constexpr char kFileExtensionsMember[] = "fileExtensions";

// A candidate directory is the extension's when it holds the extension's manifest.
bool holds_manifest(std::string const& directory, std::string const& name) {
    return File::is_file(File::combine(directory, name + kManifestFileSuffix));
}

// The registry's record of a domain built from its data: the entry's NAME and PATH and the manifest's GUID.
DomainEntry make_entry(GuardedDomainData const& record, DomainEntryStatus status, ResultPair result,
                       std::shared_ptr<IDomain> domain) {
    DomainEntry entry;
    {
        MutexLock const lock(record.mutex);
        entry.extension_name = extension_entry_name(record.data.entry);
        entry.path = extension_entry_path(record.data.entry);
        entry.guid = record.data.manifest[kManifestGuid].get_string();
    }
    entry.status = status;
    entry.result = std::move(result);
    entry.domain = std::move(domain);
    return entry;
}

void store_entry(DomainRegistry& registry, std::string const& name, GuardedDomainData const& record,
                 DomainEntryStatus status, ResultPair result, std::shared_ptr<IDomain> domain = nullptr) {
    // Built before the lock: the record's own mutex is never taken under the registry's.
    DomainEntry entry = make_entry(record, status, std::move(result), std::move(domain));
    MutexLock const lock(registry.mutex());
    registry.upsert_domain_entry(name, std::move(entry));
}

// The names of the configurations the storage extension keeps for the domain. No storage extension is
// joined to the host yet, so it lists none.
std::vector<std::string> stored_configuration_names(std::string const&) { return {}; }

}  // namespace

void ExtensionService::set_native_extension_factory(NativeExtensionFactory factory) {
    MutexLock const lock(native_extension_factory_mutex_);
    native_extension_factory_ = std::move(factory);
}

ResultPair ExtensionService::load_extensions(std::string const& name) {
    // Whatever is loaded under the name goes first; FAIL means another load or unload still runs.
    ErrorValue unloaded = unload_extension(name, true);
    for (int attempt = 1; unloaded == ErrorValue::FAIL && attempt < kUnloadAttempts; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(unload_retry_interval_ms_.load()));
        unloaded = unload_extension(name, true);
    }
    if (unloaded == ErrorValue::FAIL) return ResultPair(ErrorValue::DOMAIN_ACTIVE);
    ResultPair result(unloaded);

    // The entry of the name; once the host has stopped there is none to read.
    Value entry;
    if (host_.is_active()) entry = host_.config_handler_.lookup_value_at({kExtensionsKey, name}, kServerDomain).value;
    if (entry.type() == ValueType::Null) {
        MutexLock const lock(host_.domains_.mutex());
        host_.domains_.erase(name);
        return result;
    }

    GuardedDomainData record(name, entry);
    std::string const path = extension_entry_path(entry);

    // A disabled extension is not loaded, and its named configurations leave the memory.
    if (!extension_is_enabled(entry)) {
        if (result.result() == ErrorValue::ENTRY_NOT_FOUND) result = ResultPair();
        std::vector<std::string> const names = stored_configuration_names(name);
        if (!names.empty()) {
            ErrorValue const erased =
                host_.config_handler_.find_domain_config(name.c_str())->write([&names](DataPair* data, UpdateIndex) {
                    for (std::string const& configuration : names) data->configurations.erase(configuration);
                    return ErrorValue::SUCCESS;
                });
            if (erased == ErrorValue::RECURSION) return ResultPair(ErrorValue::RECURSION);
        }
        store_entry(host_.domains_, name, record, DomainEntryStatus::Offline, result);
        return result;
    }

    // Environment references in PATH must all name defined variables.
    if (ResultPair checked = check_extension_path(path); checked.result() != ErrorValue::SUCCESS) {
        store_entry(host_.domains_, name, record, DomainEntryStatus::Offline, checked);
        return checked;
    }
    ExtensionDirectoryResolver const resolve = [this](std::string const& extension, std::string const& domain,
                                                      std::string const& configured) {
        return extension_config_file(extension, domain, configured);
    };
    std::string directory;
    {
        MutexLock const lock(record.mutex);
        directory = extension_directory(record.data, resolve);
    }
    if (Environment::contains_reference(path)) {
        Log(Severity::Info, kLogPathExpanded, kServerDomain) << name << path << directory;
    }

    // The manifest with its symbols normalised and its policies taken.
    Value manifest;
    ResultPair manifest_result;
    {
        MutexLock const lock(record.mutex);
        manifest_result = record.data.load_manifest(host_.schema_store_, File::application_directory(), directory);
        manifest = record.data.manifest;
    }
    if (manifest_result.result() != ErrorValue::SUCCESS) {
        store_entry(host_.domains_, name, record, DomainEntryStatus::Offline, manifest_result);
        return manifest_result;
    }

    // The kind of domain object.
    std::shared_ptr<IDomain> domain;
    bool native = false;
    switch (choose_extension_kind(directory, manifest)) {
    case ExtensionKind::DotNetFramework: {
        std::string const version = dotnet_framework_version(manifest);
        if (find_dotnet_framework_runtime(version).empty()) {
            Log(Severity::Error, kLogRuntimeNotFound, kServerDomain) << version;
            // The unload left the entry Pending for this load; left so, no later load or unload of the name
            // could ever pass it again.
            {
                MutexLock const lock(host_.domains_.mutex());
                auto const found = host_.domains_.entries().find(name);
                if (found != host_.domains_.entries().end() && found->second.status == DomainEntryStatus::Pending) {
                    found->second.status = DomainEntryStatus::Offline;
                    found->second.domain.reset();
                }
            }
            return ResultPair(ErrorValue::CRT_NOT_FOUND, version);
        }
        // With its runtime found it runs in the .NET container.
        [[fallthrough]];
    }
    case ExtensionKind::DotNet: {
        try {
            domain = make_dotnet_container(record, &host_, &host_.config_access());
        } catch (std::exception const& failure) {
            ResultPair const failed(ErrorValue::EXTENSION_LOAD, failure.what());
            store_entry(host_.domains_, name, record, DomainEntryStatus::Offline, failed);
            return failed;
        }
        break;
    }
    case ExtensionKind::Node: {
        // The container runs the extension as a child process of its own; its failures end up in its status.
        try {
            domain = std::make_shared<ExtensionContainerNode>(record, &host_);
        } catch (std::exception const& failure) {
            ResultPair const failed(ErrorValue::EXTENSION_LOAD, failure.what());
            store_entry(host_.domains_, name, record, DomainEntryStatus::Offline, failed);
            return failed;
        }
        break;
    }
    case ExtensionKind::Python: {
        try {
            domain = std::make_shared<ExtensionContainerPython>(record, &host_);
        } catch (std::exception const& failure) {
            ResultPair const failed(ErrorValue::EXTENSION_LOAD, failure.what());
            store_entry(host_.domains_, name, record, DomainEntryStatus::Offline, failed);
            return failed;
        }
        break;
    }
    case ExtensionKind::Native: {
        NativeExtensionFactory factory;
        {
            MutexLock const lock(native_extension_factory_mutex_);
            factory = native_extension_factory_;
        }
        domain = factory ? factory(record) : nullptr;
        native = true;
        if (!domain) {
            ResultPair const failed(ErrorValue::EXTENSION_LOAD);
            store_entry(host_.domains_, name, record, DomainEntryStatus::Offline, failed);
            return failed;
        }
        break;
    }
    }

    // Not enabled, or too late: the object is dropped unused.
    if (!domain->is_valid() || host_.is_stopping()) {
        store_entry(host_.domains_, name, record, DomainEntryStatus::Offline, ResultPair());
        return ResultPair();
    }

    // From here requests and listeners of the name reach the new object.
    store_entry(host_.domains_, name, record, DomainEntryStatus::Pending, ResultPair(), domain);
    host_.rebind_domain_listeners(name, domain);

    // Nothing loaded under the name before is no reason not to load it now.
    if (result.result() == ErrorValue::ENTRY_NOT_FOUND) result = ResultPair();
    ExtensionConfig* const config = domain_extension_config(*domain);
    if (result.result() == ErrorValue::SUCCESS) {
        result = config != nullptr ? initialize_domain(*config, host_.system_context_)
                                   : ResultPair(ErrorValue::EXTENSION_LOAD);
    }

    // The configuration pages are served for a first initialisation too, though the load counts it a failure.
    ErrorValue const code = result.result();
    if ((code == ErrorValue::SUCCESS || code == ErrorValue::FIRST_INIT) && host_.file_handler_) {
        std::string const extension = config != nullptr ? config->extension_name() : std::string();
        host_.file_handler_->add_config_resources(extension_path(extension, name), name, name);
    }

    // A failed initialisation takes the listeners the domain registered on its way with it.
    if (code != ErrorValue::SUCCESS) {
        host_.unregister_domain_listeners(domain->name());
        domain.reset();
        store_entry(host_.domains_, name, record, DomainEntryStatus::Offline, result);
        return result;
    }

    store_entry(host_.domains_, name, record, DomainEntryStatus::Online, ResultPair(), domain);
    if (native) {
        Context context(host_.system_context_);
        context.set_domain(name.c_str());
        host_.reset_temporary_events(context);
    }
    host_.config_access().update_auth_extension_hint(name.c_str());
    return ResultPair();
}

ResultPair ExtensionService::initialize_domain(ExtensionConfig& config, Context const& context) {
    HostDomainInit init(host_);
    std::vector<std::shared_ptr<Log>> logs;
    return config.init_config(init, context, logs);
}

ErrorValue ExtensionService::unload_extension(std::string const& name, bool reload) {
    {
        std::shared_ptr<IDomain> running;
        {
            MutexLock const lock(host_.domains_.mutex());
            auto const found = host_.domains_.entries().find(name);
            if (found == host_.domains_.entries().end()) {
                if (reload) {
                    // Waiters see the extension as still loading until the load that asked is through.
                    DomainEntry entry;
                    entry.guid = kEmptyGuid;
                    entry.status = DomainEntryStatus::Pending;
                    host_.domains_.upsert_domain_entry(name, std::move(entry));
                }
                return ErrorValue::ENTRY_NOT_FOUND;
            }
            DomainEntry& entry = found->second;
            if (!entry.domain && entry.status == DomainEntryStatus::Offline) {
                if (reload) {
                    entry.status = DomainEntryStatus::Pending;
                } else {
                    host_.domains_.erase(found);
                }
                return ErrorValue::SUCCESS;
            }
            if (entry.status == DomainEntryStatus::Pending) {
                running = entry.domain;
                if (!running) return ErrorValue::FAIL;
            } else {
                entry.status = DomainEntryStatus::Pending;
                if (entry.domain) entry.domain->set_state(DomainState::Unloading);
            }
        }
        if (running) {
            // A retrying process start gives up sooner, so that the load or unload that runs can finish.
            // Asked outside the registry mutex, like every call into a domain.
            if (IExtensionProcess* const process = running->process()) process->reset_retry();
            return ErrorValue::FAIL;
        }
    }

    // No new call reaches the domain's listeners once they are unregistered.
    Context const context(name.c_str());
    std::shared_ptr<IDomain> const domain = host_.get_domain(name.c_str());
    std::vector<Listener> const shutdown_listeners = host_.get_listeners(ListenerType::Shutdown, name.c_str());
    host_.unregister_domain_listeners(name.c_str());

    // A debugger that the extension's process reported keeps no wait of the unload open from here on.
    if (domain && domain->process() != nullptr) domain->process()->release_debugger_wait();
    // One after the other; the call gate limits each to the shutdown timeout, and their answers do not
    // change the unload.
    for (Listener const& record : shutdown_listeners) {
        if (record.listener == nullptr) continue;
        ShutdownEvents::create(host_)
            ->notify_one(record, &IOrvixSrvShutdownListener::on_shutdown,
                         std::make_shared<HmiRef<Context const&>>(context))
            ->wait_result(std::nullopt);
    }

    // No answer of an asynchronous execution may reach the extension after this.
    host_.cancellable_callbacks_.cancel_domain(name);

    if (ExtensionConfig* const config = domain ? domain_extension_config(*domain) : nullptr) {
        if (host_.file_handler_) {
            host_.file_handler_->erase_export_listener(name);
            host_.file_handler_->erase_http_listener(name);
            host_.file_handler_->remove_domain_listeners(name);
        }
        ErrorValue const prepared = config->prepare_unload();
        if (prepared != ErrorValue::SUCCESS) {
            if (prepared == ErrorValue::DOMAIN_ACTIVE) Log(Severity::Error, kLogShutdownFail, kServerDomain) << name;
            // Calls are still inside the extension: it stays registered, marked Invalid.
            domain->set_state(DomainState::Invalid);
            host_.domains_.set_domain_entry_status(name, DomainEntryStatus::Online);
            return prepared;
        }
        host_.domains_.set_domain_entry_status(name, reload ? DomainEntryStatus::Pending : DomainEntryStatus::Offline);
    }

    if (domain) {
        MutexLock const lock(host_.domains_.mutex());
        auto const found = host_.domains_.entries().find(name);
        if (found != host_.domains_.entries().end()) {
            DomainEntry& entry = found->second;
            if (!reload && (domain->is_remote() || (!entry.domain && entry.status == DomainEntryStatus::Offline))) {
                host_.domains_.erase(found);
            } else if (entry.domain || entry.status != DomainEntryStatus::Offline) {
                entry.status = DomainEntryStatus::Pending;
            }
        }
        // The storage extension would be told here that the domain is gone; none is joined to the host yet.
    }

    host_.events().erase_language_texts(name);
    if (host_.file_handler_) host_.file_handler_->remove_config_resources(name);
    return ErrorValue::SUCCESS;
}

ErrorValue ExtensionService::disable_extension(std::string const& name) {
    {
        MutexLock const lock(host_.domains_.mutex());
        if (!host_.domains_.entries().contains(name)) return ErrorValue::SUCCESS;
    }
    // The commit of the change unloads the extension through load_extensions.
    std::string path = kExtensionsKey;
    path.append(kSymbolSeparator).append(name).append(kSymbolSeparator).append(kEnabledKey);
    return host_.config_handler_.write_value(Context(host_.system_context_), path, Value(false)).result();
}

std::shared_ptr<ExtensionConfig> ExtensionService::create_native_extension(GuardedDomainData const& data) {
    return std::make_shared<ExtensionDll>(data);
}

void ExtensionService::set_directory_override(std::string const& name, std::string const& directory) {
    extension_directories_[name] = directory;
}

std::string ExtensionService::extension_config_file(std::string const& name, std::string const&,
                                                    std::string const& path) {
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

std::string ExtensionService::extension_path(std::string const& name, std::string const& domain) {
    std::string path;
    if (host_.is_active()) {
        std::string symbol;
        symbol.reserve(sizeof(kExtensionsKey) + domain.size() + sizeof(kPathKey) + 4);
        char const* const separator = SymbolPath::separator();
        symbol.append(kExtensionsKey).append(separator).append(domain).append(separator);
        symbol.append(kPathKey);
        ConfigLookup const found = host_.config_handler_.lookup_value(symbol.c_str(), kServerDomain);
        if (found.value.type() == ValueType::String) path = found.value.get_string();
    }
    return extension_config_file(name, domain, path);
}

std::string ExtensionService::extension_directory_of(GuardedDomainData const& data) {
    MutexLock const lock(data.mutex);
    return extension_directory(data.data, [this](std::string const& n, std::string const& d, std::string const& p) {
        return extension_config_file(n, d, p);
    });
}

std::string ExtensionService::extension_file_path(GuardedDomainData const& data, std::string const& file) {
    return File::combine(extension_directory_of(data), file);
}

Value& ExtensionService::symbol_categories(Value& out, char const* domain) {
    out = Value();
    if (domain == nullptr) return out;
    std::shared_ptr<IDomain> const found = host_.get_domain(domain);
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

Value ExtensionService::domain_file_extensions(GuardedDomainData const& data) {
    MutexLock const lock(data.mutex);
    ConstValueRef const manifest(data.data.manifest);
    if (manifest.type() != ValueType::Map && manifest.type() != ValueType::Struct) return Value();
    ConstValueRef const extensions = manifest[kFileExtensionsMember];
    if (!extensions.bound() || extensions.type() != ValueType::Vector) return Value();
    return Value(extensions);
}

}  // namespace OrvixSrv
