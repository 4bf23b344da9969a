/*
 * Decides whether commands may read or write their symbols, and carries out commands that the
 * configuration answers itself. A group of commands is checked one by one against a single cache
 * of the user's group settings; each command is resolved to its symbol first, then tested for
 * version, access level, reauthentication and the value to be written. The outcome travels in two
 * ways that callers must read together: the returned code and the state flags on the command's
 * mapper, where Skip keeps a command from being run. The remaining methods write access levels
 * into the group configuration, tell whether a user still has to set up a second factor, and
 * validate values against schemas.
 */
#include "host/access_checks.h"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/value_hash.h"
#include "Helper/value_types.h"
#include "auth/user_settings.h"
#include "config/command_mapping.h"
#include "host_names.h"
#include "values/json_enum_form.h"

namespace OrvixSrv {

namespace {

constexpr char kUserGroups[] = "USERGROUPS";
constexpr char kGroupEnabled[] = "ENABLED";
constexpr char kGroupSymbolAccess[] = "SYMBOLACCESS";
constexpr char kGroupSymbols[] = "SYMBOLS";
constexpr char kGroupFileAccess[] = "FILEACCESS";
constexpr char kGroupFiles[] = "FILES";
constexpr std::string_view kUserManagementPrefix{"OrvixUserManagement::"};

// The levels are bits, so a test is an AND: level 1 passes a read (1 & 1) but not a write (1 & 2
// is 0), and 3 passes both. The same numbers are stored in the group configuration, where 0 grants
// nothing.
constexpr uint8_t kReadAccess = 1;
constexpr uint8_t kWriteAccess = 2;
constexpr uint8_t kFullAccess = kReadAccess | kWriteAccess;
// A symbol that was not found is looked up again after this long.
constexpr int64_t kNotFoundRecheckNanoseconds = 10'000'000'000;
// The schema validation option of the symbol-value checks.

bool is_object(ConstValueRef value) { return value.bound() && is_object_type(value.type()); }

// An unbound reference and a bound Null both count as no value, so a Null write value does not
// turn a command into a write.
bool has_value(ConstValueRef value) { return value.bound() && value.type() != ValueType::Null; }

// Adds bits and keeps those already set; clearing needs set_state_flags with the full word.
void add_state(Command& command, uint32_t bits) {
    ICommandMapper* const state = command.mapper();
    state->set_state_flags(state->state_flags() | bits);
}

// Marks the command and hands the code back, so a check can refuse in one return statement. The
// code itself is not stored on the command here; that is left to the caller.
ErrorValue refuse(Command& command, ErrorValue code) {
    add_state(command, kCommandStateInvalid | kCommandStateSkip);
    return code;
}

// Uses the stream's default format: 2.0 becomes "2" and 1.5 stays "1.5", with at most six
// significant digits.
std::string version_text(double version) {
    std::ostringstream text;
    text << version;
    return text.str();
}

// Compares the doubles exactly, without tolerance. Anything but a vector lists no version, so a
// command that asks for one is then turned down.
bool lists_version(ConstValueRef versions, double version) {
    if (versions.type() != ValueType::Vector) return false;
    uint64_t const count = versions.size();
    for (uint64_t i = 0; i < count; ++i) {
        if (versions[i].get_double() == version) return true;
    }
    return false;
}

}  // namespace

// Returns SUCCESS also for commands that are not to run, so callers must look at the Skip flag as
// well. The cache may be shared between commands of the same user only, because it is filled once
// from the groups given here. The request may be null; then no paging is kept and no
// reauthentication is possible.
ErrorValue AccessChecks::check_write_access(Context const& context, ValueRecord const& groups, Command& command,
                                            GroupAccessCache& cache, RequestData* request) {
    ICommandMapper* const state = command.mapper();
    if (command.changed()) state->set_tag(Hash::command_hash(command));
    // The change marks belong to the previous pass and are dropped; the other flags carry over,
    // since Prepared and NotFound decide below how much work is repeated.
    uint32_t flags = state->state_flags() & ~(kCommandStateChanged | kCommandStateUnchanged);
    char const* const domain = context.domain();
    if (domain == nullptr || *domain == '\0') flags |= kCommandStateNotFound | kCommandStateSkip;
    bool recheck = false;
    if ((flags & kCommandStateNotFound) != 0) {
        int64_t const now = Timestamp::now().nanoseconds();
        // The stamp is renewed with each retry, which spaces the lookups of a missing symbol. At 4
        // s after the last one the command keeps NotFound; at 12 s both flags are cleared and the
        // check runs in full, even for a command already marked Prepared.
        if (now - state->time_stamp() > kNotFoundRecheckNanoseconds) {
            state->set_time_stamp(now);
            flags &= ~(kCommandStateNotFound | kCommandStateSkip);
            recheck = true;
        }
    }
    state->set_state_flags(flags);
    // A prepared command has been through the resolution, so repeating a command costs little. Its
    // flags have just been written back and still tell the caller whether to skip it.
    if ((flags & kCommandStatePrepared) != 0 && !recheck) return ErrorValue::SUCCESS;
    // A command without a symbol name addresses nothing that could be checked: it must not pass.
    if (*command.name() == '\0') return refuse(command, ErrorValue::INVALID_SYMBOL);

    // The symbol's settings as the store shares them: every command is checked, and a copy of its own for
    // each would cost more than the check.
    MappedSymbol mapped;
    CommandPagingStore parked;
    JsonSchemaPtr mapped_schema;
    ErrorValue const resolved =
        config_.resolve_command_symbol(command, mapped, request != nullptr ? &parked : nullptr, &mapped_schema);
    // Borrowed from the mapping, so it must not be used beyond the life of `mapped`.
    SymbolSettings const* const settings = mapped.settings.get();
    // Done before the result is looked at, so paging parked during a resolution that failed still
    // reaches the request.
    if (request != nullptr) {
        for (auto& [mapper, paging] : parked) request->saved_paging[mapper] = std::move(paging);
    }
    if (resolved != ErrorValue::SUCCESS) return resolved;
    // The resolution has marked the command Skip for these settings.
    if (settings->skips_commands()) return ErrorValue::SUCCESS;

    double const version = command.version();
    // Version 0 means that none was asked for and passes without a look at the list.
    if (version != 0 && !lists_version(settings->versions, version)) {
        command.set_reason("Invalid version: " + version_text(version));
        return ErrorValue::UNEXPECTED;
    }

    // Filled only when a command gets this far, and then reused by the following commands of the
    // group.
    if (cache.empty()) fill_group_access_cache(cache, groups);

    // A server action or a delete counts as a write even without a write value, so read access is
    // not enough for either.
    bool const writes = has_value(command.write_value()) || settings->maps_to_server_action() ||
                        (command_options(command) & static_cast<uint32_t>(CommandOption::Delete)) != 0;
    // Group rights are kept under the configured name where there is one; the mapper's source name
    // is the fallback. The schema and the value check below use the same name.
    std::string const symbol = !settings->name.empty() ? settings->name : std::string(state->source_name());
    uint8_t const access =
        groups.auth_required ? user_groups_symbol_access(cache, symbol, settings->access) : kFullAccess;
    if ((access & (writes ? kWriteAccess : kReadAccess)) == 0) return refuse(command, ErrorValue::INSUFFICIENT_ACCESS);

    // Plain reads never ask for reauthentication, function calls do even without a write value.
    // The confirmation comes from the request, so a caller without one is refused here.
    if ((settings->is_function || writes) && settings->reauthentication_required && groups.auth_required) {
        if (request == nullptr) return refuse(command, ErrorValue::INVALID_PARAMETER);
        ErrorValue const confirmed =
            login_.check_reauthentication(settings->reviewer_groups, command, *request, context);
        if (confirmed != ErrorValue::SUCCESS) return confirmed;
    }

    // The mapping looked the schema up under the command's symbol name and version already.
    char const* const mapped_name = state->source_name();
    JsonSchemaPtr const schema = mapped_name != nullptr && symbol == mapped_name
                                     ? std::move(mapped_schema)
                                     : config_.symbol_schema(symbol.c_str(), version);
    // With a schema for the write value, or a write marked as given, the check also runs when the
    // value is absent or Null; otherwise leaving the value out would get round the schema.
    bool const required =
        (schema && schema->has_write_value()) || (state->state_flags() & kCommandStateWriteGiven) != 0;
    if (has_value(command.write_value()) || required) {
        ErrorValue const valid = config_.check_symbol_write_value(context, command, mapped.further_list, symbol);
        if (valid != ErrorValue::SUCCESS) return refuse(command, valid);
    }
    return ErrorValue::SUCCESS;
}

// Without required authentication the cache stays empty and the groups are not read. The qualified
// call reaches the free function, which this member's name would otherwise hide.
bool AccessChecks::has_symbol_access(ValueRecord const& groups, std::string const& symbol, int32_t default_access,
                                     uint8_t required) {
    GroupAccessCache cache;
    if (groups.auth_required) fill_group_access_cache(cache, groups);
    return OrvixSrv::has_symbol_access(groups.auth_required, cache, symbol, default_access, required);
}

// Looks up USERGROUPS::<name> in the server domain for each name. Names that are not strings or
// have no configuration are left out and so grant nothing; if the list is no vector, the cache
// stays as it was.
void AccessChecks::fill_group_access_cache(GroupAccessCache& cache, ValueRecord const& groups) {
    ConstValueRef const names = groups.groups;
    if (names.type() != ValueType::Vector) return;
    uint64_t const count = names.size();
    for (uint64_t i = 0; i < count; ++i) {
        char const* const name = names[i].get_string();
        if (name == nullptr) continue;
        ConfigLookup found = config_.lookup_value_at({kUserGroups, name}, kServerDomain);
        if (found.result != ErrorValue::SUCCESS) continue;
        Value configuration = std::move(found.value);
        if (is_object(configuration)) {
            ObjectView const members = configuration.get_object();
            // Inserts a member only where the configuration has none, so stored settings win. The
            // defaults are the strict ones: a group without ENABLED gets false, and missing access
            // levels become 0.
            auto fill = [&](char const* member, Value value) {
                if (!ConstValueRef(configuration)[member].bound()) members.insert(member, std::move(value));
            };
            fill(kGroupEnabled, Value(false));
            fill(kGroupSymbolAccess, Value(0));
            fill(kGroupSymbols, Value().set_type(ValueType::Map));
            fill(kGroupFileAccess, Value(0));
            fill(kGroupFiles, Value().set_type(ValueType::Map));
        }
        // A name listed twice ends up as one entry, the later lookup replacing the earlier.
        cache.insert_or_assign(name, GroupEntry{std::move(configuration), name});
    }
}

// A failing command does not stop the loop: its result is stored on it and the others are still
// checked. The group's flags are read once before the loop and written once after it, so a change
// made to them in between would be lost.
void AccessChecks::check_group_write_access(Context const& context, RequestData& request, CommandGroup& group) {
    GroupAccessCache cache;
    bool passed = false;
    ICommandGroupMapper* const group_state = group.mapper();
    uint32_t group_flags = group_state->state_flags();
    for (std::size_t i = 0; i < group.size(); ++i) {
        Command& command = *group[i];
        ErrorValue const result = check_write_access(context, request.user_groups, command, cache, &request);
        // Read after the check, which may have changed them.
        uint32_t const flags = command.mapper()->state_flags();
        if ((flags & kCommandStateMethod) != 0 && (flags & (kCommandStateSub | kCommandStateSubsymbolMapping)) != 0) {
            group_flags |= static_cast<uint32_t>(CommandGroupFlag::ContainsMethodSubsymbolAccess);
        }
        if (result != ErrorValue::SUCCESS || (flags & kCommandStateSkip) != 0) {
            // A changed command that will not run still has to mark its group as changed.
            if (command.changed()) {
                group_state->set_state(group_state->state() | static_cast<uint32_t>(ChangeState::CHANGED));
            }
            if (result != ErrorValue::SUCCESS) {
                command.mapper()->set_server_result(result);
                add_state(command, kCommandStateSkip);
            }
        } else {
            passed = true;
        }
    }
    uint32_t const no_symbols = static_cast<uint32_t>(CommandGroupFlag::NoSymbols);
    // One command that may run is enough to clear NoSymbols. A group that is empty, or whose
    // commands all failed or are skipped, gets it set.
    group_flags = passed ? group_flags & ~no_symbols : group_flags | no_symbols;
    group_state->set_state_flags(group_flags);
}

// Runs a command that the configuration can answer: a stored symbol when it is Offline, otherwise
// a configuration command. One with neither flag is left untouched with SUCCESS. A refused check
// is only returned, while a failed execution is also stored as the command's server result.
ErrorValue AccessChecks::check_write_access_for_command(Context const& context, ValueRecord const& groups,
                                                        Command& command, bool check, ConfigWriteOptions const& options,
                                                        std::optional<double> request_id) {
    if ((command_state(command) & kCommandStateSkip) != 0) return ErrorValue::SUCCESS;
    if (check) {
        GroupAccessCache cache;
        ErrorValue const checked = check_write_access(context, groups, command, cache, nullptr);
        if (checked != ErrorValue::SUCCESS) return checked;
    }
    // A result from an earlier step stays on the command and is not reported again through the
    // return value.
    if (command.server_result() != ErrorValue::SUCCESS) return ErrorValue::SUCCESS;
    uint32_t const flags = command_state(command);
    ErrorValue result = ErrorValue::SUCCESS;
    if ((flags & kCommandStateOffline) != 0) {
        result = config_.execute_stored_symbol(command);
    } else if ((flags & kCommandStateConfig) != 0) {
        // The command runs in its own domain, which may differ from the domain of the caller's
        // context.
        Context const own = context.with_domain(command.domain());
        std::optional<std::string> const guid = domains_.get_extension_guid(command.domain());
        if (!guid) {
            result = ErrorValue::EXTENSION_CONFIG;
        } else {
            result = config_.execute_config_command(own, &command, options, *guid, false, request_id);
        }
    }
    if (result != ErrorValue::SUCCESS) command.mapper()->set_server_result(result);
    return result;
}

ErrorValue AccessChecks::check_request_write_access(Context const& context, RequestData& request, Command& command,
                                                    bool check, ConfigWriteOptions const& options) {
    return check_write_access_for_command(context, request.user_groups, command, check, options, request.id);
}

// Takes two forms of `groups`. A vector of names gives each group `access`; a map or struct brings
// a level per group and ignores `access`. With {"operators": 3, "guests": 7},
// USERGROUPS::operators::SYMBOLS::<symbol> becomes 3 and guests is passed over, as 7 is above full
// access. Entries of the wrong type are passed over without an error. Entries written before a
// failure stay written.
ResultPair AccessChecks::write_symbol_group_access(Context const& context, std::string const& symbol,
                                                   ConstValueRef groups, int8_t access, bool continue_on_error) {
    ConfigWriteOptions options;
    options.configuration = ConfigHandler::kDefaultConfiguration;
    options.commit_synchronously = true;
    // The entries are the server's configuration, whichever domain the caller's context names (a command's
    // context names its request's).
    Context const server = context.with_domain(kServerDomain);
    ResultPair first_failure;
    // Answers whether the walk goes on; a failure is kept, the first one answered.
    auto write = [&](char const* group, int32_t value) {
        std::string const path = std::string(kUserGroups) + "::" + group + "::" + kGroupSymbols + "::" + symbol;
        ResultPair written = config_.write_value(server, path, Value(value), options);
        if (written == ErrorValue::SUCCESS) return true;
        if (first_failure == ErrorValue::SUCCESS) {
            // Without a text of its own, the failure names the path, so the caller can tell which
            // group it concerns.
            if (written.text() == nullptr || *written.text() == '\0') written.set_text(path);
            first_failure = std::move(written);
        }
        return continue_on_error;
    };
    ValueType const type = groups.type();
    if (type == ValueType::Vector) {
        uint64_t const count = groups.size();
        for (uint64_t i = 0; i < count; ++i) {
            ConstValueRef const name = groups[i];
            if (name.type() != ValueType::String) continue;
            if (!write(name.get_string(), access)) break;
        }
    } else if (type == ValueType::Map || type == ValueType::Struct) {
        for (auto const& [name, value] : groups.get_object().entries()) {
            if (value.type() != ValueType::Int) continue;
            int32_t const level = value.get_int32();
            if (level < 0 || level > kFullAccess) continue;
            // The copy gives the name a terminating zero and lives until the call has returned.
            if (!write(std::string(name).c_str(), level)) break;
        }
    }
    return first_failure;
}

// True when a second factor is demanded, for everyone or for this user, and no secret is stored
// yet. "OrvixUserManagement::alice" and "alice" give the same answer, because users are stored
// without the prefix. The configuration is read only while the server's state is active.
bool AccessChecks::two_factor_setup_required(std::string const& user) {
    std::string_view name(user);
    if (name.starts_with(kUserManagementPrefix)) name.remove_prefix(kUserManagementPrefix.size());
    Value required;
    Value entry;
    if (is_active_state(state_.load())) {
        config_.get_value_at(ValueRef(required), {"ENABLE_TWO_FACTOR_AUTHENTICATION"}, kUserManagementDomain);
        config_.get_value_at(ValueRef(entry), {"USERS", std::string(name)}, kUserManagementDomain);
    }
    bool const for_everyone = required.type() == ValueType::Int && required.get_int32() != 0;
    bool const for_user = ConstValueRef(entry)["TWO_FACTOR_AUTHENTICATION_ENABLED"].get_bool();
    char const* const secret = ConstValueRef(entry)["SECRET"]["value"].get_string();
    return (for_everyone || for_user) && (secret == nullptr || *secret == '\0');
}

ResultPair AccessChecks::check_symbol_value(char const* symbol, double version, ConstValueRef value) {
    return check_symbol_value(symbol, version, value, 0);
}

ResultPair AccessChecks::check_symbol_value(char const* symbol, double version, ConstValueRef value, int32_t flags) {
    return config_.validate_symbol_value(symbol, version, value, flags);
}

// Compiles the schema anew on each call and returns the compiler's result if that fails. A null or
// empty member validates against the whole schema, otherwise only that member's part applies.
// Validation works on a Value of its own, since the caller's is only a constant view.
ResultPair AccessChecks::validate_with_schema(ConstValueRef schema, ConstValueRef value, char const* member) {
    JsonSchemaResult compiled =
        JsonSchema::from_value(schemas_, SchemaKey{std::string(kSymbolSchemaNamespace), kServerDomain}, schema, 0, {});
    if (!compiled.schema) return compiled.result;
    Value copy(value);
    if (member == nullptr || *member == '\0') return compiled.schema->validate(copy, 0);
    return compiled.schema->validate_member(member, 0, copy, 0, false);
}

}  // namespace OrvixSrv
