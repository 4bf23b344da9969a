#pragma once

// The domain object of one native extension library.

#include <atomic>
#include <cstdint>
#include <string>

#include "Helper/shared_library.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/String.h"
#include "config/native_extension.h"

namespace OrvixSrv {

// One native extension: the library NAME + ".so" in the extension's directory, and the extension object
// its ext_create made. The object is destroyed before the library is freed, since its code and its vtable
// live in the library. A failed load or init leaves neither behind.
class ExtensionDll final : public IExtensionDll {
public:
    explicit ExtensionDll(GuardedDomainData const& data);
    ExtensionDll(ExtensionDll const&) = delete;
    ExtensionDll& operator=(ExtensionDll const&) = delete;
    ~ExtensionDll() override;

    bool is_host_extension() const override { return false; }
    // Puts the directory first on PATH, loads the library, checks its API version and creates the
    // extension object; Loaded on success.
    ResultPair load(IOrvixSrvExtHost* host, std::string const& directory) override;
    // The extension's own initialisation, in the server's default locale; releases the library when it fails.
    ResultPair init(Context const& context, Value const& data) override;
    // Waits at most SHUTDOWNTIMEOUT for the calls inside the extension to leave, then closes its call gate.
    ErrorValue prepare_unload() override;
    String error_string(ErrorValue code) const override;

    // Destroys the extension object, frees the library and forgets the API version.
    void unload_library();

    // The version the library reported; -1 while unknown and after the library was released.
    int32_t api_version() const noexcept { return api_version_.load(); }
    bool has_library() const noexcept { return module_ != nullptr; }

private:
    ResultPair create_extension(IOrvixSrvExtHost* host);

    std::atomic<int32_t> api_version_{-1};
    // error_string reads it from any thread without a lock.
    std::atomic<IOrvixSrvExt*> extension_{nullptr};
    Library::ModuleHandle module_ = nullptr;
};

// Puts the directory in front of the process's PATH (':' separated) unless it is there already. A relative
// directory is taken below the program's directory. A directory holding ':' cannot be one entry of PATH, so
// it is left out and the answer is true. False only when PATH cannot be set.
bool add_directory_to_path(std::string directory);

}  // namespace OrvixSrv
