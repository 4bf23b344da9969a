#pragma once

// The domain object of every domain that stems from an EXTENSIONS entry: the server's own domain, native
// extensions and the script and .NET containers derive from it and supply load, init and prepare_unload.

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "config/change_set.h"
#include "config/domain.h"
#include "config/domain_data.h"
#include "config/domain_init_host.h"
#include "config/extension_process.h"

namespace OrvixSrv {

class Log;
struct DataPair;

class ExtensionConfig : public IDomain {
public:
    // ENABLED of the entry.
    bool is_valid() const override;
    bool is_remote() const override { return false; }
    char const* name() const override;
    bool is_auth_extension() const override { return auth_extension_.load(); }
    void set_auth_extension(bool value) override { auth_extension_.exchange(value); }
    std::string friendly_name() const override;
    // A null name clears it.
    void set_friendly_name(char const* name) override;
    // Invalid while the load result is an error, whatever was stored.
    DomainState state() const override;

    // Makes the extension ready to be initialised from its directory; Loaded on success.
    virtual ResultPair load(IOrvixSrvExtHost* host, std::string const& directory) = 0;
    // Initialises the extension with the initialisation data (absolutePath, creatorMode, ...).
    virtual ResultPair init(Context const& context, Value const& data) = 0;
    // Ends the domain's calls before it is unloaded: SUCCESS, or SESSION_TIMEOUT when calls still inside
    // it do not leave in time.
    virtual ErrorValue prepare_unload() = 0;

    // The record with its mutex, for callers that lock it themselves.
    GuardedDomainData& domain_data() const noexcept { return domain_data_; }

    char const* domain_name() const;
    std::string extension_name() const;
    char const* entry_path() const;
    Value manifest() const;
    // The manifest's "configVersion".
    std::string config_version() const;
    ResultPair load_result() const;

    Value symbol_categories() const;
    void set_symbol_categories(Value categories);

    // ---- The manifest's symbols and categories (extension_manifest.cpp)

    // Maps every manifest symbol that is neither automap nor addSymbol false into `symbols` (the SYMBOLS value
    // being built) and its name into `names`, gives its userGroups access, and adds the domain's "Config"
    // symbol. EXTENSION_CONFIG for a manifest that is no Struct; the first failing compile or group write
    // ends it, with what was added so far left in place.
    ResultPair register_manifest_symbols(IDomainInitHost& host, Context const& context, Value& symbols,
                                         std::set<std::string>& names);
    // Rebuilds the symbol categories from the manifest's "symbolCategories".
    void load_symbol_categories();

    // ---- Initialisation (config_domain_init.cpp)

    // Brings the constructed domain to a running, configured one: loads the extension, refuses reserved
    // names, loads its schema (and, for the server's own domain, checks the data archive), loads, upgrades and
    // migrates its stored configurations, maps its manifest symbols, loads its language files, initialises
    // it, commits the changes and announces it. Every log entry goes into `logs`; with a `command`, the changes
    // of the default configuration go into `collect` instead of being committed here.
    ResultPair init_config(IDomainInitHost& host, Context const& context, std::vector<std::shared_ptr<Log>>& logs,
                           ChangeSet* collect = nullptr);
    // Compiles NAME + ".Schema.json" of the directory into `slot`; a missing file sets no_schema and succeeds.
    ResultPair load_schema(IDomainInitHost& host, std::string const& directory, JsonSchemaPtr& slot, bool is_server);
    // Validates the stored "default" configuration against the domain's schema.
    ResultPair validate_default_configuration(IDomainInitHost& host);

    // Whether the last initialisation found the domain's configuration just created with its defaults.
    bool first_initialized() const noexcept { return first_initialized_.load(); }
    void set_first_initialized(bool value) noexcept { first_initialized_.exchange(value); }

protected:
    // Copies the creator's record under the creator's mutex. A domain without an extension process is its
    // own configuration owner; a container passes its process part and has none. Throws what the TLS
    // library's initialisation throws.
    ExtensionConfig(IExtensionProcess* process, GuardedDomainData const& creator);

private:
    ResultPair init_config_run(IDomainInitHost& host, Context const& context, std::vector<std::shared_ptr<Log>>& logs,
                               ChangeSet* collect);
    // Loads every stored configuration of the domain into `pair`, upgrading and migrating what an older version
    // stored. An answer that ends the run at once (no GUID, a migrated configuration that could not be put in
    // place) is returned; otherwise the run's result is left in `last_load_result_`.
    std::optional<ResultPair> load_configurations(IDomainInitHost& host, DataPair& pair, Context const& domain_context,
                                                  std::string const& config_version, ChangeSet& changes, bool& upgraded,
                                                  std::vector<std::shared_ptr<Log>>& logs, ChangeSet* collect);

    // Written and read by the thread that runs init_config only.
    ResultPair last_load_result_;
    mutable GuardedDomainData domain_data_;
    std::atomic<bool> auth_extension_{false};
    std::atomic<bool> first_initialized_{false};
    // Its own lock, so that an extension setting its display name never waits for the record's.
    mutable Mutex friendly_name_mutex_;
    std::string friendly_name_ GUARDED_BY(friendly_name_mutex_);
    mutable Mutex categories_mutex_;
    Value symbol_categories_ GUARDED_BY(categories_mutex_);
};

// The configuration object of a domain: its process's for a container, else its own; null for a remote domain.
ExtensionConfig* domain_extension_config(IDomain const& domain);

// Whether the policies of the domain's configuration object share a bit with `bits`; false without one.
bool domain_has_policy(IDomain const& domain, uint32_t bits);
bool domain_has_strict_property_validation(IDomain const& domain);
bool domain_has_strict_config_listener_filter(IDomain const& domain);
bool domain_hides_on_login_page(IDomain const& domain);

}  // namespace OrvixSrv
