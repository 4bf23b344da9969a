// The host's steps of a server start: the system context and the server's manifest, the storage extension
// with the server domain's stored configuration, the ordered commit of that configuration (which loads the
// extensions and starts the endpoints), the wait for the built-in extensions, and the first administrator
// password from the command line.

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/directory.h"
#include "Helper/encoding.h"
#include "Helper/error_values.h"
#include "Helper/file.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/json_text.h"
#include "Helper/log.h"
#include "Helper/path_text.h"
#include "Helper/secure_random.h"
#include "Helper/shared_library.h"
#include "Helper/value_hash.h"
#include "config/extension_config.h"
#include "config/server_config_keys.h"
#include "extension_entry.h"
#include "file_handler_link.h"
#include "files/file_handler.h"
#include "files/server_page.h"
#include "host/ext_host.h"
#include "host/extension_dll.h"
#include "host/host_domain_init.h"
#include "host_names.h"
#include "objects/filter.h"
#include "startup_commit_phase.h"
#include "storage_config_adapter.h"

namespace OrvixSrv {

namespace {

// Domain and user name joined by "::", the form the system context's session takes; the session
// record in initialize_host carries the same two parts as separate fields.
constexpr char kQualifiedAdministrator[] = "OrvixUserManagement::__SystemAdministrator";

constexpr char kEndpointsKey[] = "ENDPOINTS";
constexpr char kThreadPoolSizeKey[] = "THREADPOOLSIZE";
constexpr char kAbsolutePath[] = "absolutePath";
constexpr char kConfigOverwriteFile[] = "config.overwrite.json";

constexpr char kInitializingStorageFailed[] = "Initializing storage failed.";
constexpr char kStorageNoCreateExport[] = "The storage extension reported a compatible API version but does not export "
                                          "'OrvixSrvExt_CreateStorageInterface'.";
constexpr char kStorageCreateFailedPrefix[] = "Creating the storage extension failed with error ";
constexpr char kNoStorageObject[] = "Not a valid HMI server storage extension.";
constexpr char kStorageLoadFailedPrefix[] = "Loading storage extension failed with error ";
constexpr char kInvalidData[] = "Storage contains invalid data.";
constexpr char kInvalidEndpoints[] = "Invalid endpoint configuration";
// First part of the text that wait_for_required_extensions builds; the name, ": " and a reason
// follow, as in "Unable to load extension X: Extension is offline".
constexpr char kUnableToLoad[] = "Unable to load extension ";
constexpr char kExtensionOffline[] = "Extension is offline";
constexpr char kExtensionLoading[] = "Extension is still loading";
constexpr char kEmptyPassword[] = "Initializing password failed: Password cannot be empty";
constexpr char kPasswordFailed[] = "Initializing password failed";
constexpr char kPasswordInitialized[] = "Password initialized\n";

constexpr char kLogEndpointsOverwritten[] = "ENDPOINTS_OVERWRITTEN_MSG";
constexpr char kLogServerStarted[] = "START_SRV";

// The events the configuration manager acts on.
constexpr char const* kConfigHandlerFilters[] = {
    R"(domain == "OrvixSrv" && (name == "CONFIGURATION_HINT"))",
    R"(domain == "OrvixSrv" && name == "DOMAIN_INITIALIZED" && parameters::domain=="OrvixUserManagement")",
    R"(domain == "OrvixSrv" && name == "RELOAD_DOMAIN")",
};

// Throws and leaves the host state alone, so code after a call may rely on the tested condition.
// The startup commit mostly goes through fail_start, which also marks the host as failed.
[[noreturn]] void fail(ResultPair const& result) { throw HmiSrvException(result); }

// The directory that holds the storage library: the resolved one, a relative one below the program's
// directory. The build places every plug-in beside the program, so when the resolved directory holds no
// library of that name the program's directory is taken.
std::string storage_library_directory(std::string const& resolved, std::string const& name) {
    // With the program in /app, a resolved "ext" becomes /app/ext, while an absolute path is kept.
    // Whether the program's directory really holds the library is not checked here; load_storage
    // finds that out when it loads it.
    std::string const program = File::application_directory();
    std::string directory = resolved;
    if (directory.empty() || File::is_relative(directory)) directory = File::combine(program, directory);
    if (!File::is_file(File::combine(directory, name + Library::kLibrarySuffix))) return program;
    return directory;
}

// "0x" and eight lower-case hexadecimal digits.
std::string hex_code(ErrorValue code) {
    // Ten characters and the terminating zero fit into the 16 bytes; a code of 5 gives
    // "0x00000005".
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(code));
    return text;
}

// The result's text, "\r\n", and the code's message with its name.
std::string startup_failure_text(ResultPair const& result) {
    std::string text;
    if (result.text() != nullptr && *result.text() != '\0') {
        text = result.text();
        text += "\r\n";
    }
    text += error_value_message(result.result(), true);
    return text;
}

// Describes an extension as enabled and required for the temporary domain record in load_storage.
// PATH is left out, not set to an empty value, when no path is given.
Value struct_entry(std::string const& name, std::optional<std::string> const& path) {
    Value entry;
    entry.set_type(ValueType::Struct);
    ObjectView const members = entry.get_object();
    members.insert("ENABLED", Value(true));
    members.insert("REQUIRED", Value(true));
    members.insert("NAME", Value(name));
    if (path) members.insert("PATH", Value(*path));
    return entry;
}

}  // namespace

// ---- initialize_host

ResultPair Lifecycle::initialize_host() {
    host_.system_context_.set_domain(kServerDomain);
    // The system context and the session table must carry the same id, so it is generated once and
    // used for both. A failed generator ends the step before a session is added; failures here are
    // returned, not thrown as in load_storage.
    std::string session_id;
    ErrorValue const generated = SSL::generate_random_hex(session_id);
    if (generated != ErrorValue::SUCCESS) return ResultPair(generated);
    host_.system_context_.session().set_id(session_id.c_str());
    host_.system_context_.session().set_user(kQualifiedAdministrator);
    SessionData administrator;
    administrator.user_name = kSystemAdministrator;
    administrator.auth_domain = kUserManagementDomain;
    host_.sessions_.add_session(session_id, administrator);

    // A file handler that is already set is kept; the steps below need one in either case, since
    // the server version and the definitions go to it.
    if (!host_.file_handler_) {
        host_.file_handler_ =
            std::make_shared<FileHandler>(make_file_handler_link(host_), File::application_directory());
    }
    // The web connections' own status pages are the file handler's server pages from now on.
    install_status_page_writer(make_status_page_writer(host_.file_handler_));
    // The factory is optional. Whichever branch runs, file_listener_ keeps the listener alive,
    // because register_server_domain_listeners later hands out its raw pointer.
    if (startup_services_.make_file_listener) {
        FileListenerParts parts = startup_services_.make_file_listener(host_);
        file_host_ = std::move(parts.file_host);
        file_listener_ = std::move(parts.listener);
    } else {
        // The file handler answers the plain HTTP requests itself.
        file_host_ = host_.file_handler_;
        file_listener_ = host_.file_handler_;
    }

    std::shared_ptr<HostExtension> const& own = host_.own_domain();
    if (!own) return ResultPair(ErrorValue::INVALID_POINTER);
    ResultPair result;
    Value manifest;
    {
        // The server's manifest lies beside the program.
        GuardedDomainData& record = own->domain_data();
        // The manifest is loaded and taken into a local under the record's mutex, so the members
        // below are read after the lock has ended.
        MutexLock const lock(record.mutex);
        std::string const directory = File::application_directory();
        result = record.data.load_manifest(host_.schema_store_, directory, directory);
        manifest = record.data.manifest;
    }
    if (result != ErrorValue::SUCCESS) return result;
    // A manifest can load without error and still be no object; its members could not be looked up
    // then, so the start ends here.
    if (manifest.type() != ValueType::Map && manifest.type() != ValueType::Struct) {
        return ResultPair(ErrorValue::STORAGE, kInitializingStorageFailed);
    }
    // A member that is missing or no string reads as an empty text: a manifest with the number 3
    // as "version" leaves the version empty. Only the product and package versions get "0.0.0" in
    // that case.
    auto text = [&manifest](char const* member) {
        ConstValueRef const value = ConstValueRef(manifest)[member];
        return value.bound() && value.type() == ValueType::String ? std::string(value.get_string()) : std::string();
    };
    host_.version_ = text("version");
    host_.product_version_ = text("productVersion");
    if (host_.product_version_.empty()) host_.product_version_ = "0.0.0";
    host_.package_version_ = text("packageVersion");
    if (host_.package_version_.empty()) host_.package_version_ = "0.0.0";
    host_.config_version_ = text("configVersion");
    host_.guid_ = text("guid");
    // Comes after the fallback above, so the file handler sees "0.0.0" and not an empty version.
    host_.file_handler_->set_server_version(host_.product_version_);
    // Messages about the definitions are collected in the host's buffered entries and go out with
    // the first flush_buffered_logs of the startup commit.
    host_.file_handler_->load_definitions_logged(host_.buffered_log_entries_, "general");
    return result;
}

// ---- load_storage

bool Lifecycle::load_storage(ChangeSet& stored, std::string const& storage_extension,
                             std::string const& storage_directory, std::string const& storage_name,
                             bool validate_only) {
    {
        // An active host that already has a storage library is left untouched and the call returns
        // false. Otherwise false means that the store opened without reporting STORAGE_VERSION,
        // and true that it did; failures leave the function as exceptions.
        MutexLock const lock(host_.domains_.mutex());
        if (host_.is_active() && host_.storage_library_ != nullptr) return false;
    }

    std::string const directory = storage_library_directory(
        host_.extensions_.extension_config_file(storage_extension, storage_extension, storage_extension),
        storage_extension);
    host_.storage_directory_ = storage_directory;
    host_.storage_name_ = storage_name;
    host_.storage_extension_name_ = storage_extension;
    Library::LoadResult const loaded =
        Library::load_in_directory(Encoding::to_wide(directory), Encoding::to_wide(storage_extension));
    // The loader can report an error and still hand back a module. Such a module is freed at once
    // and treated as not loaded, so the code below needs to test just one pointer.
    Library::ModuleHandle const module = loaded.error == 0 ? loaded.module : nullptr;
    if (module == nullptr && loaded.module != nullptr) Library::free(loaded.module);
    host_.storage_context_.set_domain(storage_extension.c_str());

    bool version_reported = false;
    IOrvixSrvStorageExt* storage = nullptr;
    // Run as a lambda so that each failed step simply returns its result, and the one branch after
    // it undoes whatever had been built by then.
    ResultPair result = [&]() -> ResultPair {
        if (module == nullptr) return ResultPair(ErrorValue::REQUIRED_EXTENSION_MISSING);
        auto const version_entry =
            reinterpret_cast<ExtGetApiVersionFunction>(Library::get_proc_address(module, kStorageGetApiVersionEntry));
        int32_t version = -1;
        if (ResultPair checked = check_api_entry(version_entry, kStorageGetApiVersionEntry, &version);
            checked != ErrorValue::SUCCESS) {
            return checked;
        }
        auto const create =
            reinterpret_cast<StorageCreateFunction>(Library::get_proc_address(module, kStorageCreateEntry));
        // Reached only when the version check has passed, which is why the text speaks of a
        // compatible version with a missing export.
        if (create == nullptr) return ResultPair(ErrorValue::INTERFACE_VERSION, kStorageNoCreateExport);
        ErrorValue const created = create(static_cast<IStorageHost*>(&host_.config_access()),
                                          static_cast<IOrvixSrvExtHost*>(&host_), &storage);
        // The code appears in decimal here, so a value of 5 ends the text with "error 5."; the
        // line printed further down shows the EXTENSION_LOAD result in hexadecimal instead.
        if (created != ErrorValue::SUCCESS) {
            return ResultPair(ErrorValue::EXTENSION_LOAD,
                              kStorageCreateFailedPrefix + std::to_string(static_cast<uint32_t>(created)) + ".");
        }
        // A successful return without an object still counts as a failure, since the next step
        // calls into the object.
        if (storage == nullptr) return ResultPair(ErrorValue::INTERFACE_POINTER, kNoStorageObject);

        // Three results let the start go on: SUCCESS, FIRST_INIT and STORAGE_VERSION. The last one
        // is only remembered in version_reported and becomes the return value of load_storage.
        ErrorValue const opened =
            storage->open(host_.storage_context_, host_.storage_directory_.c_str(), host_.storage_name_.c_str());
        if (opened == ErrorValue::STORAGE_VERSION) version_reported = true;
        if (opened != ErrorValue::SUCCESS && opened != ErrorValue::FIRST_INIT &&
            opened != ErrorValue::STORAGE_VERSION) {
            // The store's own account of the failure (its file and the database's text), when it gives one.
            String const reason = storage->error_string(opened);
            return ResultPair(opened, reason.name());
        }
        // The configuration flow reads and writes through the store from here on: the storage domain's own
        // initialisation below already lists the store's configurations.
        storage_adapter_ = std::make_unique<StorageConfigAdapter>(*storage);
        host_.config_access().set_config_storage(storage_adapter_.get());

        // The storage extension's domain: its manifest and, without an extension object of its own, its
        // domain initialisation.
        GuardedDomainData const record(storage_extension, struct_entry(storage_extension, directory));
        // Lives only until the lambda returns. It gives the manifest load and the domain
        // initialisation an extension to work on, although no extension object comes from the
        // library itself.
        ExtensionDll temporary(record);
        ResultPair initialized;
        {
            GuardedDomainData& data = temporary.domain_data();
            // Held for the manifest load alone; initialize_domain gets the same object after the
            // lock has ended.
            MutexLock const lock(data.mutex);
            initialized = data.data.load_manifest(host_.schema_store_, File::application_directory(), directory);
        }
        if (initialized == ErrorValue::SUCCESS)
            initialized = host_.extensions_.initialize_domain(temporary, host_.system_context_);
        return initialized;
    }();

    // Library and storage object are published together under the registry mutex, the same lock
    // under which finish_stop takes them out again. From here on the host owns the storage object.
    if (result == ErrorValue::SUCCESS) {
        MutexLock const lock(host_.domains_.mutex());
        host_.storage_library_ = module;
        host_.storage_ = storage;
    } else {
        // Out of the flow before it goes.
        host_.config_access().set_config_storage(nullptr);
        // The order matters: the adapter refers to the storage object, and that object's code, its
        // destructor included, lies in the library. So the adapter goes first, then the object,
        // and the library last. Both the object and the module may still be null here.
        storage_adapter_.reset();
        delete storage;
        if (module != nullptr) Library::free(module);
        // The store's or the step's own text is preferred; without one the extension's name stands
        // in. For code 5 and an extension X the printed line ends with "error 0x00000005(X)".
        std::string const text =
            result.text() != nullptr && *result.text() != '\0' ? std::string(result.text()) : storage_extension;
        std::string const line = kStorageLoadFailedPrefix + hex_code(result.result()) + "(" + text + ")\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        fail(ResultPair(result.result(), text));
    }

    // The startup commit accepts only a host in this state, and a stop request that arrives now
    // waits a limited number of checks for the state to move on.
    host_.exchange_state(HostState::Starting);

    Value settings;
    // The store is told the directory of its library as an absolute path, not the directory of the
    // stored data, which it already got with open.
    settings.set_type(ValueType::Map).get_object().insert(kAbsolutePath, Value(File::make_absolute(directory)));
    ResultPair const initialized = storage->init(host_.storage_context_, settings);
    if (initialized != ErrorValue::SUCCESS) {
        char const* const text = initialized.text();
        fail(ResultPair(initialized.result(), text != nullptr && *text != '\0'
                                                  ? std::string(text)
                                                  : std::string(kInitializingStorageFailed)));
    }

    register_config_listener();

    // Fills the caller's change set with the server domain's stored configuration;
    // commit_startup_configuration later sorts such a set into phases and empties it.
    if (std::shared_ptr<HostExtension> const& own = host_.own_domain()) {
        HostDomainInit init(host_);
        ResultPair const own_initialized =
            own->init_config(init, host_.system_context_, host_.buffered_log_entries_, &stored);
        if (own_initialized != ErrorValue::SUCCESS) fail(own_initialized);
    }
    // These values come from the server domain's configuration, so they are read only after
    // init_config has run. Until then the lifecycle's timeouts keep what they held before.
    refresh_server_timeouts();
    host_.config_access().refresh_flood_protection();

    // A value of 0 or below leaves the pool as it is.
    Value const pool_size = host_.get_value(kThreadPoolSizeKey, kServerDomain);
    if (int64_t const threads = pool_size.get_int64(); threads > 0)
        host_.pool_.add_threads(static_cast<unsigned>(threads));

    // A default result equals SUCCESS, so a run with nothing to validate or to load passes the
    // check below.
    ResultPair loaded_events;
    // A validating run checks the server's default configuration and loads no event extension
    // here.
    if (validate_only) {
        if (std::shared_ptr<HostExtension> const& own = host_.own_domain()) {
            HostDomainInit init(host_);
            loaded_events = own->validate_default_configuration(init);
        }
    } else {
        // Without a name there is nothing to load; the commit refuses such a configuration.
        std::string const event_extension = host_.config_access().default_event_extension();
        if (!event_extension.empty()) {
            {
                // Covers the status write only; the load that follows runs without the registry's
                // mutex.
                MutexLock const lock(host_.domains_.mutex());
                host_.domains_.domain_entry(event_extension).status = DomainEntryStatus::Offline;
            }
            loaded_events = host_.extensions().load_extensions(event_extension);
        }
    }
    if (loaded_events != ErrorValue::SUCCESS) fail(loaded_events);
    return version_reported;
}

// Builds the settings as a vector holding one map, {"flags": 255, "paths": ["*"]}, and registers
// the configuration handler's listener for the server domain with them.
ErrorValue Lifecycle::register_config_listener() {
    // One setting: every notification (flags 255) for every path.
    Value settings;
    Value setting;
    ObjectView const members = setting.set_type(ValueType::Map).get_object();
    members.insert("flags", Value(int32_t{255}));
    Value paths;
    // The vector is filled before it is moved into the map, and the map before it is moved into
    // the settings. "members" is a view of that map, so it must not be used after the second move.
    paths.set_type(ValueType::Vector).get_vector() << Value("*");
    members.insert("paths", std::move(paths));
    settings.set_type(ValueType::Vector).get_vector() << std::move(setting);
    return host_.register_listener(Context(kServerDomain), host_.config_handler_.config_listener(), kServerDomain,
                                   &settings);
}

// ---- commit_startup_configuration

void Lifecycle::fail_start(ResultPair const& result) {
    // The state changes first, so whoever reacts to the flushed entries already sees a failed
    // host. It also ends the wait of a pending stop request, which then returns false because the
    // host is neither running nor stopping.
    host_.exchange_state(HostState::Failed);
    // Whatever failed, the entries collected so far go out before the start ends.
    flush_buffered_logs();
    fail(result);
}

// Called before the overrides are applied, so the endpoints read here are still the stored ones
// and the comparison means something.
void Lifecycle::note_overwritten_endpoints(Value const& overrides) {
    // Command-line endpoints that differ from the stored ones are worth a note.
    Value const stored_endpoints = host_.get_value(kEndpointsKey, kServerDomain);
    if (overrides.type() == ValueType::Struct || overrides.type() == ValueType::Map) {
        ConstValueRef const given = ConstValueRef(overrides)[kEndpointsKey];
        // Hashes stand for the two values. No note is made when the command line gives no
        // ENDPOINTS or the configuration holds none; equal endpoints give none either.
        if (given.bound() && stored_endpoints.type() != ValueType::Null &&
            Hash::value_hash(given) != Hash::value_hash(ConstValueRef(stored_endpoints))) {
            // The unnamed entry is destroyed, and with that sent, at the end of the statement; it
            // does not pass through the buffered entries.
            Log(Severity::Info, kLogEndpointsOverwritten, host_.system_context_);
        }
    }
}

// The file name is relative, so the file is looked for in the working directory, not beside the
// program. Text that does not parse, or that is just a JSON null, raises no hint and does not stop
// the start.
void Lifecycle::announce_config_overwrite_file() {
    // The overwrite file is only announced here.
    if (File::is_file(kConfigOverwriteFile)) {
        std::ifstream file(kConfigOverwriteFile, std::ios::binary);
        std::string const text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        Value parsed;
        if (Json::parse_into(text, ValueRef(parsed), kConfigOverwriteFile) == ErrorValue::SUCCESS &&
            parsed.type() != ValueType::Null) {
            host_.config_handler_.set_configuration_hint(
                ConfigHandler::HintState::Raise, ConfigurationHint::ConfigOverwriteUsed, Severity::Info, Value());
        }
    }
}

// Takes the overrides by reference, so the access layer may change them. A refused parameter ends
// the start with the host marked as failed.
void Lifecycle::apply_command_line_parameters(Value& overrides) {
    ChangeSet parameter_changes;
    if (ResultPair applied = host_.config_access().apply_startup_parameters(overrides, parameter_changes);
        applied != ErrorValue::SUCCESS) {
        fail_start(applied);
    }
}

// Listeners are registered by raw pointer, so their owners, file_listener_ and command_listener_,
// must hold them for as long as the host may call them.
void Lifecycle::register_server_domain_listeners() {
    Context const server(kServerDomain);
    if (file_listener_) host_.register_listener(server, file_listener_.get(), kServerDomain, nullptr);
    // Optional like the file listener's factory; without it the server domain has no command
    // listener. Listener and runner may each be missing from the parts, hence the separate tests.
    if (startup_services_.make_command_listener) {
        CommandListenerParts parts = startup_services_.make_command_listener(host_);
        host_.command_handler_ = std::move(parts.handler);
        command_listener_ = std::move(parts.listener);
        if (command_listener_) host_.register_listener(server, command_listener_.get(), kServerDomain, nullptr);
        if (parts.runner) host_.requests().set_exec_runner(std::move(parts.runner));
    }
    // The cast picks the export listener interface of the configuration handler, which decides
    // what kind of listener is registered here.
    host_.register_listener(server, static_cast<IOrvixSrvExportListener*>(&host_.config_handler_), kServerDomain,
                            nullptr);
}

void Lifecycle::read_diagnostics_settings() {
    host_.config_handler_.evaluate_diagnostics_hint();
    host_.config_handler_.apply_disabled_hints();
    host_.config_handler_.evaluate_endpoint_hints();
}

// Run for a normal start only; a one-shot run gets no tray pipes, no discovery and no expiry
// sweep.
void Lifecycle::start_running_services() {
    // The state pipe shows the start to the tray from the beginning; the command pipe takes a stop at once.
    if (startup_services_.start_tray_pipes) host_.tray_pipes_ = startup_services_.start_tray_pipes(host_);
    // Has to come before the commit phases, since the Endpoints phase starts the endpoints. Its
    // log entries are buffered until the phases are through.
    host_.config_handler_.ensure_server_certificate(host_.buffered_log_entries_);
    update_discovery();
    host_.requests().start_session_expiry_sweep();
}

// Gives each filter a subscription of its own, all with the same receiver. A text that does not
// parse and a refused subscription both end the start with SYNTAX.
void Lifecycle::subscribe_config_handler_events() {
    for (char const* const text : kConfigHandlerFilters) {
        SubscriptionInformation info;
        info.no_localization = true;
        try {
            info.set_parsed_filter(Filter::parse_text(text));
        } catch (HmiSrvException const&) {
            // Throws out of the handler, so the new exception leaves the function and is not
            // caught by this same catch.
            fail_start(ResultPair(ErrorValue::SYNTAX));
        }
        if (host_.subscribe_events(&host_.config_handler_events_, info) != ErrorValue::SUCCESS) {
            fail_start(ResultPair(ErrorValue::SYNTAX));
        }
    }
}

// Refuses a stored configuration that cannot carry a start: an empty one, one without an object of
// extensions or without a default event extension, and one that lacks a built-in extension. Only
// the emptiness test looks at "stored"; the rest asks the host's current values.
Lifecycle::StoredExtensions Lifecycle::check_stored_extensions(ChangeSet const& stored) {
    if (stored.empty()) {
        fail_start(ResultPair(ErrorValue::INIT, kInvalidData));
    }
    StoredExtensions found{host_.config_access().default_event_extension(),
                           host_.get_value(kExtensionsKey, kServerDomain)};
    Value const& extensions = found.extensions;
    if ((extensions.type() != ValueType::Map && extensions.type() != ValueType::Struct) ||
        found.event_extension.empty()) {
        fail_start(ResultPair(ErrorValue::INVALID_TYPE));
    }
    for (std::string const& name : ConfigHandler::builtin_extension_names()) {
        // Presence of the name is enough here; whether the extension gets online is settled later
        // by wait_for_required_extensions.
        if (!extensions.contains(name.c_str())) {
            fail_start(ResultPair(ErrorValue::REQUIRED_EXTENSION_MISSING, name));
        }
    }
    return found;
}

// Runs the second half of the start: overrides, listeners, services, then the stored changes phase
// by phase, then the project's definitions and the wait for the built-in extensions. It needs the
// Starting state that load_storage sets; in another state it throws without marking the host as
// failed. The stored set is used up on the way.
void Lifecycle::commit_startup_configuration(bool one_shot, Value overrides, ChangeSet& stored) {
    // Idle clients leave the connected-session list from the start on.
    host_.requests().start_connected_session_purge();
    note_overwritten_endpoints(overrides);
    host_.events_.reset_subscription_counter();
    // Only a host whose storage is open commits the configuration stored in it.
    if (host_.host_state() != HostState::Starting) fail(ResultPair(ErrorValue::UNEXPECTED));
    announce_config_overwrite_file();
    apply_command_line_parameters(overrides);
    register_server_domain_listeners();
    read_diagnostics_settings();
    if (!one_shot) start_running_services();
    subscribe_config_handler_events();
    // Checked after the overrides have been applied, so a command line that damages these settings
    // is refused too. The two references below point into this local, which has to outlive the
    // sorting.
    StoredExtensions const stored_extensions = check_stored_extensions(stored);
    Value const& extensions = stored_extensions.extensions;
    std::string const& event_extension = stored_extensions.event_extension;

    // The phases.
    std::map<StartupCommitPhase, ChangeSet> phases;
    // A std::map iterates in key order, so the order of the StartupCommitPhase values is the order
    // of the commits. Changes are moved out of the stored set; a key without a phase is dropped
    // and not committed in this run.
    for (auto& [key, change] : stored) {
        StartupKeyPhase const phase = startup_commit_phase(key, one_shot, ConstValueRef(extensions), event_extension);
        // One key that names an unknown extension stops the whole start before the first phase is
        // committed.
        if (phase.unknown_extension) {
            fail_start(ResultPair(ErrorValue::INVALID_TYPE, *phase.unknown_extension));
        }
        if (phase.phase) phases[*phase.phase].insert_or_assign(key, std::move(change));
    }
    stored.clear();
    // The storage loading has loaded the default event extension already.
    phases.erase(StartupCommitPhase::DefaultEventExtension);
    // The event store is up: the hints still active from the last run are known before anything raises one.
    host_.config_handler_.restore_active_hints();

    ResultPair result;
    for (auto& [phase, changes] : phases) {
        // The host counts as running just before its endpoints are committed, so the first
        // requests already meet a running host. If no stored change falls into this phase, the
        // state stays Starting, which the completion check below reports as an invalid endpoint
        // configuration.
        if (!one_shot && phase == StartupCommitPhase::Endpoints) host_.exchange_state(HostState::Running);
        ChangeSet const committed = std::move(changes);
        result = host_.config_access().commit(Context(host_.system_context_), committed, Value(), std::string(),
                                              std::nullopt);
        // IGNORE is no failure. Without this line the loop would break there, skip the later
        // phases and fail the start.
        if (result == ErrorValue::IGNORE) result = ResultPair();
        // Later phases are not committed after a failure. The error is raised only after the loop,
        // once the entries buffered so far have been sent.
        if (result != ErrorValue::SUCCESS) break;
    }

    // Completion.
    if (!one_shot && result == ErrorValue::SUCCESS && host_.host_state() == HostState::Starting) {
        result = ResultPair(ErrorValue::INIT, kInvalidEndpoints);
    }
    flush_buffered_logs();
    if (result != ErrorValue::SUCCESS) {
        // The caller sees INIT whatever went wrong; the code and text of the real failure survive
        // only in the composed message.
        fail_start(ResultPair(ErrorValue::INIT, startup_failure_text(result)));
    }
    // The project's definitions, which the committed virtual directories now find; the publish files have
    // served their purpose once the project is in place, except while the engineering tools work on it.
    if (std::shared_ptr<FileHandler> const files = host_.file_handler_) {
        // Loaded after the phases, since the project's files are found through the committed
        // virtual directories; the messages go out with the flush that follows.
        files->load_definitions_logged(host_.buffered_log_entries_, "project");
        files->load_definitions_logged(host_.buffered_log_entries_, "framework");
        if (!start_flags_.is_creator_or_ide_mode()) files->remove_publish_files();
    }
    flush_buffered_logs();
    if (!one_shot) {
        wait_for_required_extensions();
        // Started only once the built-in extensions are online. It uses the host pool's
        // io_context, and shutdown accordingly stops it before it stops the pool.
        host_.server_to_server_.start(&host_, &host_.config_handler_, host_.pool_.io_context());
        Log(Severity::Info, kLogServerStarted, kServerDomain) << host_.product_version();
        // Both hints are set explicitly at each normal start, because restore_active_hints may
        // have brought one back from the last run. The diagnostics hint follows the start flag;
        // the other is always reset.
        host_.config_handler_.set_configuration_hint(
            start_flags_.webserver_diagnostics() ? ConfigHandler::HintState::Raise : ConfigHandler::HintState::Reset,
            ConfigurationHint::WebserverDiagnosticsLogged, Severity::Info, Value());
        host_.config_handler_.set_configuration_hint(ConfigHandler::HintState::Reset,
                                                     ConfigurationHint::EndpointsOverwritten, Severity::Info, Value());
    }
}

// ---- wait_for_required_extensions

void Lifecycle::wait_for_required_extensions() {
    // The built-in extensions a normal run waits for, in name order.
    std::set<std::string> const required = ConfigHandler::builtin_extension_names();
    // Kept across the passes: an extension seen online once counts as ready and is not asked for
    // again.
    std::set<std::string> ready;
    // Overwritten for each extension that is not ready, so it ends up naming the last one in name
    // order. With A and B both missing, the error speaks of B.
    std::string last_message;
    std::size_t const count = required.size();
    for (int pass = 0; pass < kRequiredExtensionPasses; ++pass) {
        for (std::string const& name : required) {
            if (ready.contains(name)) continue;
            DomainEntry entry;
            {
                // The entry is copied under the registry's mutex and judged after it, so a load
                // that finishes meanwhile is noticed in the next pass.
                MutexLock const lock(host_.domains_.mutex());
                entry = host_.domains_.domain_entry(name);
            }
            if (entry.status == DomainEntryStatus::Online) {
                ready.insert(name);
                continue;
            }
            last_message = std::string(kUnableToLoad) + name + ": ";
            // A recorded load error says more than the status, so it comes first; only without one
            // does the text tell offline from still loading.
            if (entry.result != ErrorValue::SUCCESS) {
                last_message += error_value_message(entry.result.result(), false);
            } else if (entry.status == DomainEntryStatus::Offline) {
                last_message += kExtensionOffline;
            } else {
                last_message += kExtensionLoading;
            }
        }
        // A pass that finds them all ready ends the wait at once.
        if (ready.size() == count) break;
        // Also follows the last pass, so the longest wait is about passes times pause: 10 passes
        // with 500 ms would make 5 seconds. The pause is read anew each time, so a changed value
        // counts from the next pass on.
        std::this_thread::sleep_for(std::chrono::milliseconds(required_extension_pause_ms_.load()));
    }
    // Throws without touching the state, so the host is still marked as running when the caller
    // gets the error.
    if (ready.size() != count) fail(ResultPair(ErrorValue::REQUIRED_EXTENSION_MISSING, last_message));
}

// ---- initialize_admin_password

void Lifecycle::initialize_admin_password(std::string const& password) {
    // Refused before anything is loaded, so an empty password has no side effects.
    if (password.empty()) fail(ResultPair(ErrorValue::INVALID_PARAMETER, kEmptyPassword));
    // The user management hashes the password itself. A one-shot run commits no EXTENSIONS entry, so
    // nothing has loaded it yet: it is loaded for this one command and goes with the run's shutdown.
    bool online = false;
    {
        MutexLock const lock(host_.domains_.mutex());
        online = host_.domains_.domain_entry(kUserManagementDomain).status == DomainEntryStatus::Online;
    }
    if (!online) {
        ResultPair const loaded = host_.extensions().load_extensions(kUserManagementDomain);
        // The load's code is kept, but its own text gives way to the general password message.
        if (loaded != ErrorValue::SUCCESS) fail(ResultPair(loaded.result(), kPasswordFailed));
    }
    Command command(kFirstPasswordCommand);
    Value credentials;
    ObjectView const members = credentials.set_type(ValueType::Map).get_object();
    members.insert("userName", Value(kSystemAdministrator));
    members.insert("password", Value(password));
    command.set_write_value(credentials);
    ResultPair const ran =
        host_.requests().run_first_password_command(command, ErrorValue::INITIALIZE_PASSWORD, nullptr);
    // Two outcomes are checked: this one tells whether the command could be run, the next one what
    // the command itself reported. Only when both succeed is the confirmation printed.
    if (ran != ErrorValue::SUCCESS) fail(ResultPair(ran.result(), kPasswordFailed));
    if (command.result() != ErrorValue::SUCCESS) fail(ResultPair(ErrorValue::UNEXPECTED, kPasswordFailed));
    std::fputs(kPasswordInitialized, stdout);
    std::fflush(stdout);
}

// ---- flush_buffered_logs

void Lifecycle::flush_buffered_logs() {
    // Each entry is sent when it is destroyed; the list is emptied first, so an entry raised while they go
    // out waits for the next flush.
    std::vector<std::shared_ptr<Log>> entries;
    entries.swap(host_.buffered_log_entries_);
    // The entries are shared pointers, so one that is still held elsewhere goes out only when its
    // last holder lets go.
    entries.clear();
}

}  // namespace OrvixSrv
