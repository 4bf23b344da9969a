#pragma once

// The device extension's configuration as the extension reads it: the runtimes under RUNTIMES and the
// extension-wide settings. `ConfigListener` reads the settings into the extension state at start and on every
// change the server reports, parses a runtime's entry into its `RuntimeSettings`, and answers the other parts'
// questions about the configured runtimes (`ICurrentRuntimeList`); each answer reads the current configuration
// through the host and keeps nothing. A change of a runtime's own entry is not acted on here: the state
// watcher compares the configured settings with the runtime's at every check and takes them over.
//
// The user symbols configured below a runtime (RUNTIMES::<runtime>::SYMBOLS::<name>) are loaded into the
// runtime's manager at start and followed on every change; a symbol added or changed is also mapped as the
// server symbol <runtime>.__Manual.<name>, so that clients reach it without configuring it by hand.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrvExt.h"
#include "config_status.h"
#include "dynamic_symbols_helper.h"
#include "extension_state.h"
#include "logging_adapter.h"
#include "path_text.h"
#include "runtime_settings.h"

namespace OrvixPyx {

// Runtime name -> the settings its configuration entry gives, in the byte order of the names.
using ConfiguredRuntimes = std::map<std::string, RuntimeSettings>;

struct FoundRuntime {
    // None when the configuration has no entry of that name.
    RuntimeConfigPtr runtime;
    // The runtime runs with the settings its entry gives now.
    bool unchanged = false;
};

class ICurrentRuntimeList {
public:
    ICurrentRuntimeList() = default;
    ICurrentRuntimeList(ICurrentRuntimeList const&) = delete;
    ICurrentRuntimeList& operator=(ICurrentRuntimeList const&) = delete;
    virtual ~ICurrentRuntimeList() = default;

    virtual ConfiguredRuntimes configured_runtimes() const = 0;
    // In the order of the configuration.
    virtual std::vector<std::string> runtime_names() const = 0;
    // The runtime of a configured name (registered when missing); none, and nothing registered, otherwise.
    virtual FoundRuntime find_runtime(std::string const& name) const = 0;
};

// A VMC data file may be this large at most.
inline constexpr uint64_t kMaxVmcDataFileSize = 64u * 1024u * 1024u;

// The three blobs taken from a VMC data file; `refusal` says why a file was not read.
struct VmcData {
    std::vector<uint8_t> upload_info;
    std::vector<uint8_t> symbols;
    std::vector<uint8_t> datatypes;
    std::optional<std::string> refusal;
};

// Reads the VMC data file at the path, resolved against the working directory; a file outside it (links
// followed) or larger than `kMaxVmcDataFileSize` is refused. A file that cannot be read or is shorter than
// its 64-byte header gives empty blobs without a refusal.
VmcData read_vmc_data(std::string const& path);
// The blobs of a VMC data file's bytes.
VmcData vmc_data_of(std::string_view file);

class ConfigListener : public ICurrentRuntimeList, public OrvixSrv::IOrvixSrvConfigListener {
public:
    ConfigListener() = default;

    // Called once, by the extension's init, before the listener is registered: keeps what it is given, reads
    // the extension-wide settings into the state and loads the user symbols of every configured runtime.
    void setup(OrvixSrv::IOrvixSrvExtHost* host, OrvixSrv::Context const& context, ExtensionState* state,
               DynamicSymbolsHelper* schema_cache, ILoggingAdapter* logger);

    // An empty entry gives default settings without the name. A VMC data file that is refused is reported once
    // per runtime, path and reason (VMC_DATA_REFUSED).
    RuntimeSettings parse_runtime_settings(std::string const& name, OrvixSrv::ConstValueRef entry,
                                           bool read_before_write) const;

    // ---- ICurrentRuntimeList
    ConfiguredRuntimes configured_runtimes() const override;
    std::vector<std::string> runtime_names() const override;
    FoundRuntime find_runtime(std::string const& name) const override;

    // The normalised net ids of the enabled runtimes, each 127.0.0.1 or 0.0.0.0 replaced by the local
    // router's address; empty while the local router's address is not known.
    std::set<std::string> enabled_runtime_net_ids() const;
    ConfigStatus const& config_status() const { return config_status_; }

    // ---- IOrvixSrvConfigListener
    // Refuses a user-symbol entry the extension could not serve, before it is stored.
    OrvixSrv::ResultPair before_change(OrvixSrv::Context const& context, char const* path, OrvixSrv::ValueRef value,
                                       char const* reference) override;
    // The notifications after a change
    OrvixSrv::ResultPair on_change(OrvixSrv::Context const& context, char const* path, char const* reference) override;
    OrvixSrv::ResultPair on_delete(OrvixSrv::Context const& context, char const* path, OrvixSrv::ConstValueRef value,
                                   char const* reference) override;
    OrvixSrv::ResultPair on_rename(OrvixSrv::Context const& context, char const* old_path, char const* new_path,
                                   char const* reference) override;

private:
    OrvixSrv::Value read(OrvixSrv::Context const& context, std::string const& path) const;
    bool read_before_write_enabled() const;
    // Reads the key (one of the extension-wide settings) and stores it in the state.
    void store_setting(OrvixSrv::Context const& context, std::string const& key);
    void load_user_symbols(std::string const& runtime_name);
    OrvixSrv::ResultPair change_user_symbol(OrvixSrv::Context const& context, std::string const& runtime_name,
                                            std::string const& symbol_name, std::string const& path);
    OrvixSrv::ResultPair move_user_symbol(OrvixSrv::Context const& context, SplitPath const& from, SplitPath const& to);
    // Parses the runtime's current entry and has the schema cache build its item again.
    void refresh_runtime_schema(OrvixSrv::Context const& context, std::string const& runtime_name);
    // Maps the user symbol as a server symbol; a failure is reported as AUTOMAP_FAILED, never returned.
    void automap_user_symbol(OrvixSrv::Context const& context, std::string const& runtime_name,
                             std::string const& symbol_name);
    // The server symbol of the mapping path (its "::" written as '.') is looked up and, when it does not exist,
    // added; the code of the first command that failed.
    OrvixSrv::ErrorValue map_user_symbol(OrvixSrv::Context const& context, std::string const& mapping_path);
    void report_refused_vmc_data(std::string const& runtime_name, std::string const& path,
                                 std::string const& reason) const EXCLUDES(reported_mutex_);

    OrvixSrv::IOrvixSrvExtHost* host_ = nullptr;
    OrvixSrv::Context context_;
    ExtensionState* state_ = nullptr;
    DynamicSymbolsHelper* schema_cache_ = nullptr;
    ILoggingAdapter* logger_ = nullptr;
    mutable ConfigStatus config_status_;

    mutable OrvixSrv::Mutex reported_mutex_;
    mutable std::set<std::string> reported_vmc_refusals_ GUARDED_BY(reported_mutex_);
};

}  // namespace OrvixPyx
