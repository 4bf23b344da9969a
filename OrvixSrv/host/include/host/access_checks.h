#pragma once

// The host's access checks: what a caller's user groups allow on a command's symbol, the runner of
// configuration commands behind it, the access entries of groups for new symbols, the two-factor setup
// question and the validation of values against symbol schemas or given schemas.
//
// Access values: bit 1 reads, bit 2 writes. A session that need not authenticate may do everything;
// otherwise the enabled groups of the caller grant access, each by its SYMBOLS entry for the symbol or
// else by the symbol's ACCESS masked with the group's SYMBOLACCESS ("__SystemAdministrators": always 3).
// The outcome stays in the command: a checked command (Prepared) passes at once later, one whose symbol
// was not found is checked again once 10 s have passed, and a refused one carries Invalid and Skip.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrvExt.h"
#include "config/config_handler.h"
#include "host/domain_registry.h"
#include "host/group_access_cache.h"
#include "host/host_state.h"
#include "objects/json_schema_storage.h"
#include "requests/request_data.h"
#include "sessions/login.h"

namespace OrvixSrv {

class AccessChecks {
public:
    // Reads the configuration and the schemas, the registry for a domain's GUID and the host state, which
    // decides whether the configuration may still be read; the login service checks reauthentication.
    AccessChecks(ConfigHandler& config, JsonSchemaStorage& schemas, DomainRegistry const& domains,
                 std::atomic<HostState> const& state, LoginService& login) noexcept
        : config_(config), schemas_(schemas), domains_(domains), state_(state), login_(login) {}
    AccessChecks(AccessChecks const&) = delete;
    AccessChecks& operator=(AccessChecks const&) = delete;

    // The check of one command (version, access, reauthentication, the value written). `request` may be
    // null; a command with an empty name is refused with INVALID_SYMBOL.
    ErrorValue check_write_access(Context const& context, ValueRecord const& groups, Command& command,
                                  GroupAccessCache& cache, RequestData* request);
    // has_symbol_access (config/user_group_access.h) for the caller's user-group record.
    bool has_symbol_access(ValueRecord const& groups, std::string const& symbol, int32_t default_access,
                           uint8_t required);
    // Puts the configuration of every existing group of `groups` into the cache.
    void fill_group_access_cache(GroupAccessCache& cache, ValueRecord const& groups);
    // Checks every command of the group with one cache; a refused command gets its code as server result
    // and Skip. Sets the group's NoSymbols when none passed, and ContainsMethodSubsymbolAccess.
    void check_group_write_access(Context const& context, RequestData& request, CommandGroup& group);
    // Checks (when `check`) and runs a configuration command: an offline one from the symbol's kept value,
    // a Config one against the configuration of its domain. A command marked Skip is passed over.
    ErrorValue check_write_access_for_command(Context const& context, ValueRecord const& groups, Command& command,
                                              bool check, ConfigWriteOptions const& options,
                                              std::optional<double> request_id);
    // As above with the request's groups and id.
    ErrorValue check_request_write_access(Context const& context, RequestData& request, Command& command, bool check,
                                          ConfigWriteOptions const& options);
    // Writes the access of user groups to a symbol into the server configuration: `groups` is a list of group
    // names (each given `access`) or an object of group name -> access (Int 0 to 3; other members are
    // passed over). Without `continue_on_error` the first failed write ends it with its code; with it every
    // entry is written that can be, and the first failure is answered afterwards, with its text.
    ResultPair write_symbol_group_access(Context const& context, std::string const& symbol, ConstValueRef groups,
                                         int8_t access, bool continue_on_error);
    ErrorValue set_symbol_group_access(Context const& context, std::string const& symbol, ConstValueRef groups,
                                       int8_t access, bool continue_on_error) {
        return write_symbol_group_access(context, symbol, groups, access, continue_on_error).result();
    }
    // Whether the user still has to set up two-factor authentication: it is required (for everyone or for
    // the user) and the user has no secret yet.
    bool two_factor_setup_required(std::string const& user);
    // Validates a value against a configured symbol's schema for a version (validation option 2, plus
    // `flags`).
    ResultPair check_symbol_value(char const* symbol, double version, ConstValueRef value);
    ResultPair check_symbol_value(char const* symbol, double version, ConstValueRef value, int32_t flags);
    // Validates a value against a schema given as a value, whole or as its member `member`.
    ResultPair validate_with_schema(ConstValueRef schema, ConstValueRef value, char const* member);

private:
    ConfigHandler& config_;
    JsonSchemaStorage& schemas_;
    DomainRegistry const& domains_;
    std::atomic<HostState> const& state_;
    LoginService& login_;
};

}  // namespace OrvixSrv
