#pragma once

// What the change flow needs of the host, which the configuration part never reaches directly (the host
// holds the configuration manager): the storage extension's writes, the committer, the host pool for
// asynchronous commits, the server's schema store and the facts of a domain. The host implements it; tests
// give fakes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Value.h"
#include "auth/session_data.h"
#include "config/config_committer.h"
#include "config/storage_host.h"
#include "config/value_record.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv {

// The storage extension's writes as the editor uses them, its reads of a stored configuration at start-up,
// and its removal of a named configuration; the host forwards them to its storage interface.
class IConfigStorage {
public:
    IConfigStorage() = default;
    IConfigStorage(IConfigStorage const&) = delete;
    IConfigStorage& operator=(IConfigStorage const&) = delete;
    virtual ~IConfigStorage() = default;

    // Stores the node at `path` of `configuration_value` (the whole named configuration) under the domain's
    // storage key; `flags` are the walk flags of the command that wrote it.
    virtual ResultPair write_values(Context const& context, char const* storage_key, char const* configuration,
                                    char const* version, char const* path, Value* configuration_value,
                                    uint32_t flags) = 0;
    // Persists the pending writes of the context's domain.
    virtual ErrorValue flush(Context const& context) = 0;
    // Reads the stored named configuration into `configuration_value`, with the store's version bookkeeping
    // for the domain's `version`: STORAGE_FILE_NOT_FOUND when nothing is stored, UPGRADE (with the older
    // version as its text) when an older version of the domain stored it. `flags` are the load flags.
    virtual ResultPair load_domain(Context const& context, char const* storage_key, char const* configuration,
                                   Value* configuration_value, char const* version, uint32_t flags) = 0;
    // As load_domain, without the version bookkeeping: right after the server stored a configuration itself.
    virtual ResultPair read_domain(Context const& context, char const* storage_key, char const* configuration,
                                   Value* configuration_value, uint32_t flags) = 0;
    // Removes the named configuration of the domain whose extension GUID is `guid` from the storage.
    virtual ResultPair remove_configuration(Context const& context, std::string const& guid,
                                            std::string const& configuration) = 0;
    // The names of the configurations the storage keeps (texts, "default" among them), in its order.
    virtual Value list_configurations(uint32_t /*flags*/) {
        Value names;
        names.set_type(ValueType::Vector);
        return names;
    }
    // Copies the whole storage under the name, before an upgrade changes what it holds.
    virtual ErrorValue backup(Context const& /*context*/, std::string const& /*name*/) {
        return ErrorValue::NOT_IMPLEMENTED;
    }
};

class IConfigFlowHost {
public:
    IConfigFlowHost() = default;
    IConfigFlowHost(IConfigFlowHost const&) = delete;
    IConfigFlowHost& operator=(IConfigFlowHost const&) = delete;
    virtual ~IConfigFlowHost() = default;

    // The domain's extension GUID; none for a domain without a configuration.
    virtual std::optional<std::string> extension_guid(char const* domain) = 0;
    // The session registry's record of the session; an unknown session leaves `out` as it is.
    virtual void find_session_data(Session const& session, SessionData& out) = 0;
    // The key under which the domain's configuration is stored; empty for the server's own domain.
    virtual std::string domain_key(char const* domain) = 0;
    // The names of the registered domains, the server's own not among them.
    virtual std::vector<std::string> domain_names() = 0;
    // A copy of the server's own context (domain "OrvixSrv"), in which the server changes its configuration.
    virtual Context server_context() = 0;
    // The server runs in creator or IDE mode: schema reads then show what is otherwise hidden.
    virtual bool creator_mode() = 0;
    // The server runs in IDE mode: every remote client must authenticate.
    virtual bool ide_mode() { return false; }
    // Whole seconds since the host was made.
    virtual int64_t uptime_seconds() { return 0; }

    // Null when absent: then nobody is asked, nothing is stored or nothing is committed.
    virtual IStorageHost* storage_host() = 0;
    virtual IConfigStorage* storage() = 0;
    virtual IConfigCommitter* committer() = 0;
    // The schema store of the server, in which schema references are found.
    virtual JsonSchemaStorage& schema_store() = 0;

    // Runs the job later on a thread of the host pool.
    virtual void post(std::function<void()> job) = 0;

    // Checks the command's write access for the caller's groups (when `check` is true) and runs it as a
    // configuration command of the command's domain; the command's own result and reason are set by the
    // run. A command marked Skip is left alone.
    virtual ErrorValue check_write_access_for_command(Context const& context, ValueRecord const& groups,
                                                      Command& command, bool check, ConfigWriteOptions const& options,
                                                      std::optional<double> request_id) = 0;
};

}  // namespace OrvixSrv
