#include "host/extension_dll.h"

#include <chrono>
#include <string_view>

#include "Helper/data_directories.h"
#include "Helper/encoding.h"
#include "Helper/environment.h"
#include "Helper/path_text.h"
#include "auth/user_settings.h"
#include "extension_entry.h"
#include "host/data_provider.h"

namespace OrvixSrv {

namespace {

constexpr char kPathVariable[] = "PATH";
constexpr char kSearchPathSeparator = ':';
// A configured PATH of a single backslash stands for "no directory of its own".
constexpr std::string_view kNoDirectory = "\\";

constexpr char kEmptyNames[] = "Empty extension and domain name.";
constexpr char kPathNotSet[] = "Unable to add the extension path to the PATH environment variable.";
constexpr char kLoadFailedPrefix[] = "Loading extension failed with error ";
constexpr char kNoCreateExport[] = "The extension reported a compatible API version but does not export 'ext_create'.";
constexpr char kNoExtensionObject[] = "Not a valid HMI server extension.";
constexpr char kCreateFailedPrefix[] = "Creating the extension failed with error ";

IDataProvider* configuration_reader() { return dynamic_cast<IDataProvider*>(host()); }

// SHUTDOWNTIMEOUT of the server; 0 (no wait) when the host cannot read its configuration.
std::chrono::milliseconds configured_shutdown_timeout() {
    IDataProvider* const reader = configuration_reader();
    if (reader == nullptr) return std::chrono::milliseconds::zero();
    return std::chrono::milliseconds(reader->shutdown_timeout_ms());
}

// The library's directory as a full path: a relative one lies below the program's directory, as it does
// for PATH.
std::string library_directory(std::string const& directory) {
    if (directory.empty() || !File::is_relative(directory)) return directory;
    return File::combine(File::application_directory(), directory);
}

ResultPair load_failure(Library::LoadResult const& loaded) {
    // A missing import is what an extension built for another interface version runs into.
    if (loaded.error == Library::kErrorProcedureNotFound) return ResultPair(ErrorValue::INTERFACE_VERSION);
    if (!loaded.message.empty()) return ResultPair(ErrorValue::UNEXPECTED, loaded.message);
    return ResultPair(ErrorValue::UNEXPECTED, kLoadFailedPrefix + std::to_string(loaded.error));
}

}  // namespace

ExtensionDll::ExtensionDll(GuardedDomainData const& data) : IExtensionDll(data) {}

ExtensionDll::~ExtensionDll() { unload_library(); }

ResultPair ExtensionDll::load(IOrvixSrvExtHost* host, std::string const& directory) {
    std::string extension_name;
    {
        // One name for the record, so that the analysis sees the lock taken on the mutex of the data read.
        GuardedDomainData const& guarded = domain_data();
        MutexLock const lock(guarded.mutex);
        DomainData const& data = guarded.data;
        extension_name = extension_entry_name(data.entry);
        if (data.domain.empty() && extension_name.empty()) {
            return ResultPair(ErrorValue::INVALID_PARAMETER, kEmptyNames);
        }
    }

    ResultPair result = [&]() -> ResultPair {
        if (!directory.empty() && directory != kNoDirectory && !add_directory_to_path(directory)) {
            return ResultPair(ErrorValue::UNEXPECTED, kPathNotSet);
        }
        Library::LoadResult const loaded = Library::load_in_directory(Encoding::to_wide(library_directory(directory)),
                                                                      Encoding::to_wide(extension_name));
        if (loaded.module == nullptr || loaded.error != 0) {
            if (loaded.module != nullptr) Library::free(loaded.module);
            return load_failure(loaded);
        }
        module_ = loaded.module;

        auto const entry =
            reinterpret_cast<ExtGetApiVersionFunction>(Library::get_proc_address(module_, kExtGetApiVersionEntry));
        int32_t version = -1;
        ResultPair checked = check_api_entry(entry, kExtGetApiVersionEntry, &version);
        api_version_.store(version);
        if (checked.result() != ErrorValue::SUCCESS) return checked;
        return create_extension(host);
    }();

    if (result.result() != ErrorValue::SUCCESS) {
        unload_library();
        return result;
    }
    set_state(DomainState::Loaded);
    return result;
}

ResultPair ExtensionDll::create_extension(IOrvixSrvExtHost* host) {
    auto const create = reinterpret_cast<ExtCreateFunction>(Library::get_proc_address(module_, kExtCreateEntry));
    if (create == nullptr) return ResultPair(ErrorValue::INTERFACE_VERSION, kNoCreateExport);
    IOrvixSrvExt* made = nullptr;
    ErrorValue const code = create(host, &made);
    // Kept even when the call failed: what a failing ext_create left behind is destroyed with the library.
    extension_.store(made);
    if (code != ErrorValue::SUCCESS) {
        return ResultPair(ErrorValue::EXTENSION_LOAD,
                          kCreateFailedPrefix + std::to_string(static_cast<uint32_t>(code)) + ".");
    }
    if (made == nullptr) return ResultPair(ErrorValue::INTERFACE_POINTER, kNoExtensionObject);
    return ResultPair();
}

ResultPair ExtensionDll::init(Context const& context, Value const& data) {
    IOrvixSrvExt* const extension = extension_.load();
    if (extension == nullptr) {
        unload_library();
        return ResultPair(ErrorValue::EXTENSION_LOAD);
    }
    // The extension starts in the server's default locale; the caller's context stays as it was.
    Context localized = context;
    if (IDataProvider* const reader = configuration_reader()) {
        Value const locale = reader->get_value(kDefaultLocaleKey, kServerDomain);
        if (locale.type() == ValueType::String) localized.session().set_locale(locale.get_string());
    }
    ResultPair result = extension->init(localized, data);
    if (result.result() != ErrorValue::SUCCESS) unload_library();
    return result;
}

ErrorValue ExtensionDll::prepare_unload() {
    CallGate& gate = call_gate();
    if (!gate.try_lock_for(configured_shutdown_timeout())) return ErrorValue::SESSION_TIMEOUT;
    // Every call that was inside the extension has returned; from now on gated calls skip the domain.
    gate.set_closed();
    gate.unlock();
    return ErrorValue::SUCCESS;
}

String ExtensionDll::error_string(ErrorValue code) const {
    IOrvixSrvExt* const extension = extension_.load();
    return extension != nullptr ? extension->error_string(code) : String();
}

void ExtensionDll::unload_library() {
    if (IOrvixSrvExt* const extension = extension_.exchange(nullptr)) delete extension;
    if (module_ != nullptr) {
        Library::free(module_);
        module_ = nullptr;
    }
    api_version_.store(-1);
}

bool add_directory_to_path(std::string directory) {
    if (directory.find(kSearchPathSeparator) != std::string::npos) return true;
    if (File::is_relative(directory)) directory = File::combine(File::application_directory(), directory);

    std::lock_guard const lock(Environment::mutex());
    std::string const current = Environment::get_unlocked(kPathVariable);
    if (current.empty()) {
        // Not the directory and a ':' as elsewhere: an empty entry of PATH is the working directory here.
        return Environment::set_unlocked(kPathVariable, directory, true);
    }
    std::string path = current;
    if (path.front() != kSearchPathSeparator) path.insert(path.begin(), kSearchPathSeparator);
    std::string const needle = kSearchPathSeparator + directory + kSearchPathSeparator;
    if ((path + kSearchPathSeparator).find(needle) != std::string::npos) return true;
    return Environment::set_unlocked(kPathVariable, directory + path, true);
}

}  // namespace OrvixSrv
