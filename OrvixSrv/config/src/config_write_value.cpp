// The server's own configuration writes, which go the way of a client's write, and the user groups of a
// session that decide what such a write (and every request) may touch.

#include <string_view>
#include <utility>

#include "Helper/symbol_path.h"
#include "OrvixSrv/Time.h"
#include "auth/user_settings.h"
#include "config/command_mapping.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/domain_data.h"
#include "config/server_config_keys.h"
#include "config_write.h"

namespace OrvixSrv {

namespace {

// Follows the domain in a command name: domain D gives "D.Config", and a path is added after a
// separator.
constexpr char kConfigSuffix[] = ".Config";

// A path element may itself hold "::", so only these shapes are refused: they leave an element without a name.
bool is_malformed_path(std::string_view path) {
    // Refuses ":a", "a:" and "a:::b" but accepts "a::b". An empty path passes, as it stands for
    // the whole configuration.
    return !path.empty() && (path.front() == ':' || path.back() == ':' || path.find(":::") != std::string_view::npos);
}

bool is_integer(ValueType type) {
    return type == ValueType::Int || type == ValueType::Int64 || type == ValueType::UInt32 || type == ValueType::UInt64;
}

// Joins the location of one user's group list. get_user_groups reads the same place as a list of
// elements, so the two must be kept in step.
std::string user_groups_path(std::string const& domain, std::string const& user) {
    std::string path(kUserGroupUsers);
    for (std::string const* element : {&domain, &user}) {
        path += SymbolPath::separator();
        path += *element;
    }
    path += SymbolPath::separator();
    path += kUserGroupUsersGroups;
    return path;
}

}  // namespace

ResultPair ConfigHandler::write_value(Context const& context, std::string const& path,
                                      std::optional<Value> const& value,
                                      std::optional<ConfigWriteOptions> const& options,
                                      std::optional<uint32_t> command_options) {
    // The command runs on copies of the context and options, so later changes to the caller's
    // objects do not reach it. path and value stay references and must live until the call
    // returns.
    Context const copy(context);
    std::optional<ConfigWriteOptions> const own_options = options;
    return run_config_command(copy, path, value, own_options, command_options);
}

// Builds a command from the path and value and hands it to the host together with the session's
// groups, so access is checked as part of running it. A missing value means Delete, which differs
// from a present value of type Null: that one is written.
ResultPair ConfigHandler::run_config_command(Context const& context, std::string const& path,
                                             std::optional<Value> const& value,
                                             std::optional<ConfigWriteOptions> const& options,
                                             std::optional<uint32_t> command_options) {
    char const* const domain = context.domain();
    std::string name = domain != nullptr ? domain : "";
    name += kConfigSuffix;
    if (!path.empty()) {
        if (is_malformed_path(path)) return ResultPair(ErrorValue::INVALID_SUBSYMBOL);
        name += SymbolPath::separator();
        name += path;
    }

    Command command(name.c_str());
    if (value) {
        command.set_write_value(*value);
        if (command_options) command.set_options(static_cast<CommandOption>(*command_options));
    } else {
        // command_options has no effect on a deletion.
        command.set_options(CommandOption::Delete);
    }

    ValueRecord groups;
    // The return code is not needed: even after ENTRY_NOT_FOUND the record carries the endpoint,
    // auth_required and empty groups, and it is passed on to the access check in that state.
    get_session_user_groups(context.session(), groups);

    IConfigFlowHost* const host = flow_host_.load();
    // Without the host nothing could run the command: no domain has a configuration GUID then.
    if (host == nullptr) return ResultPair(ErrorValue::EXTENSION_CONFIG);
    ErrorValue const ran = host->check_write_access_for_command(context, groups, command, true,
                                                                options.value_or(ConfigWriteOptions()), std::nullopt);
    // An error from the check or the run itself goes before the command's own result, which counts
    // only when the run succeeded.
    ResultPair result(ran != ErrorValue::SUCCESS ? ran : command.result());
    char const* const reason = command.reason();
    // A reason adds text but keeps the code chosen above.
    if (reason != nullptr && *reason != '\0') result = ResultPair(result.result(), reason);
    return result;
}

// Fills the record from the first source that applies: no groups at all if authentication is not
// required, then the groups carried by the session data, then the list configured for the user.
// auth_required is set before any of the returns, so it can be read whatever code comes back.
ErrorValue ConfigHandler::get_user_groups(Session const& session, SessionData const& data, ValueRecord& record) {
    record.read_at = Timestamp::now();
    record.endpoint = data.client.server_url;
    record.auth_required = is_auth_required(session, record.endpoint);
    // Clears groups left from an earlier use of the same record, since several returns below do
    // not set them.
    record.groups = Value();
    if (!record.auth_required) return ErrorValue::SUCCESS;

    if (!data.groups.empty()) {
        VectorView const list = record.groups.set_type(ValueType::Vector).get_vector();
        for (std::string const& group : data.groups) list << Value(std::string_view(group));
        return ErrorValue::SUCCESS;
    }

    Value configured;
    get_value_at(ValueRef(configured), {kUserGroupUsers, data.auth_domain, data.user_name, kUserGroupUsersGroups},
                 kServerDomain, kDefaultConfiguration);
    if (configured.type() != ValueType::Vector) return ErrorValue::ENTRY_NOT_FOUND;
    // A configured but empty list leaves groups Null and still succeeds, whereas a user with no
    // list at all gives ENTRY_NOT_FOUND.
    if (configured.size() != 0) record.groups = std::move(configured);
    return ErrorValue::SUCCESS;
}

ErrorValue ConfigHandler::get_session_user_groups(Session const& session, ValueRecord& record) {
    // An unknown session reads with an empty record.
    SessionData data;
    if (IConfigFlowHost* const host = flow_host_.load()) host->find_session_data(session, data);
    return get_user_groups(session, data, record);
}

ErrorValue ConfigHandler::get_user_groups_for_client(std::string const& session_id, SessionData const& data,
                                                     ValueRecord& record) {
    // A session made only for this lookup: the id and the endpoint info are all it gets, and the
    // latter decides the Local and Remote tests in is_auth_required.
    Session session;
    session.set_id(session_id.c_str());
    // A client behind a reverse proxy is Remote although the proxy connects over loopback.
    session.set_endpoint_info(data.client.endpoint_info());
    return get_user_groups(session, data, record);
}

// The order of the tests is the rule. A Remote session in IDE mode and a forced endpoint both
// require authentication before auth_not_required_ is looked at, so that switch cannot lift them.
// The configured mode is read last.
bool ConfigHandler::is_auth_required(Session const& session, std::string const& endpoint) {
    IConfigFlowHost* const host = flow_host_.load();
    if (host != nullptr && host->ide_mode() &&
        (session.endpoint_info() & EndpointInfo::Remote) == EndpointInfo::Remote) {
        return true;
    }
    {
        // The inner block releases the mutex before the configuration lookup below.
        MutexLock const lock(forced_auth_mutex_);
        if (forced_auth_endpoints_.contains(endpoint)) return true;
    }
    if (auth_not_required_.load()) return false;
    ConfigLookup const found = lookup_value(kRequireAuthKey, kServerDomain, kDefaultConfiguration);
    // A failed lookup or a value that is not an integer requires authentication, so a damaged
    // setting does not open access. The type test also guards the get_int64 that follows.
    if (found.result != ErrorValue::SUCCESS || !is_integer(found.value.type())) return true;
    int64_t const mode = found.value.get_int64();
    if (mode == 0) return false;
    // Mode 0 asks nobody and mode 1 exempts sessions with the Local flag; a mode of 2, or any
    // other number, falls through to true.
    if (mode == 1) return (session.endpoint_info() & EndpointInfo::Local) != EndpointInfo::Local;
    return true;
}

void ConfigHandler::set_forced_auth_endpoints(std::set<std::string, std::less<>> endpoints) {
    // The new set replaces the old one whole, under the mutex is_auth_required takes for its
    // lookup.
    MutexLock const lock(forced_auth_mutex_);
    forced_auth_endpoints_ = std::move(endpoints);
}

void ConfigHandler::default_user_group(Value& entry) {
    // Drops whatever entry held, so the result is the same for a new and a used value: a disabled
    // group with empty SYMBOLS and FILES and both access numbers 0.
    entry = Value();
    ObjectView members = entry.set_type(ValueType::Map).get_object();
    members.insert("SYMBOLS", Value().set_type(ValueType::Struct));
    members.insert("FILES", Value().set_type(ValueType::Struct));
    members.insert("ENABLED", Value(false));
    members.insert("SYMBOLACCESS", Value(int32_t{0}));
    members.insert("FILEACCESS", Value(int32_t{0}));
}

std::set<std::string> const& ConfigHandler::builtin_group_names() {
    // Built once on first use, which C++ makes thread-safe, so the returned reference stays valid
    // for later callers.
    static std::set<std::string> const names{"__SystemAdministrators", "__SystemGuests", "__SystemMaintenanceUsers",
                                             "__SystemUsers"};
    return names;
}

// Reads the list, removes one element and writes the whole list back through write_value, so the
// caller's context is subject to the usual access check. A user with no list, or one not in the
// group, is already in the wanted state and gives SUCCESS without a write.
ErrorValue ConfigHandler::remove_user_group_membership(Context const& context, std::string const& domain,
                                                       std::string const& group, std::string const& user) {
    std::string const path = user_groups_path(domain, user);
    Value list;
    get_value(ValueRef(list), path.c_str(), kServerDomain, kDefaultConfiguration);
    if (list.type() != ValueType::Vector) return ErrorValue::SUCCESS;
    uint64_t index = 0;
    for (; index < list.size(); ++index) {
        ConstValueRef const element = ConstValueRef(list)[index];
        // The type is tested before the text is read, and the search stops at the first match.
        if (element.type() == ValueType::String && group == element.get_string()) break;
    }
    if (index == list.size()) return ErrorValue::SUCCESS;
    list.get_vector().remove(index);
    // Replace is needed because a plain vector write merges by index and never shortens: removing
    // B from [A,B,C] and writing [A,C] would leave [A,C,C].
    return write_value(context, path, list, ConfigWriteOptions(), ConfigWriteOption::kReplace).result();
}

// Writes below SYMBOLS, the symbol, OPTIONS and persistedOfflineValue. Unlike write_value it calls
// execute_config_command directly under the host's server context, so no user groups are read and
// check_write_access_for_command is not involved.
ResultPair ConfigHandler::set_persisted_offline_value(std::string const& symbol, Value const& value) {
    std::string path("SYMBOLS");
    for (std::string_view element :
         {std::string_view(symbol), std::string_view("OPTIONS"), std::string_view("persistedOfflineValue")}) {
        path += SymbolPath::separator();
        path += element;
    }
    std::string const name = std::string(kServerDomain) + kConfigSuffix;
    Command command(name.c_str());
    ICommandMapper& state = *command.mapper();
    // The command name holds only the domain and suffix, so the path has to be given to the mapper
    // separately.
    state.set_path(path.c_str());
    // The config flag is added to the state and, on the next line, to the options; the or keeps
    // the bits already set in each.
    state.set_state_flags(state.state_flags() | kCommandStateConfig);
    command.set_options(command.options() | CommandOption::Config);
    command.set_write_value(value);

    IConfigFlowHost* const host = flow_host_.load();
    std::optional<std::string> const guid = host != nullptr ? host->extension_guid(kServerDomain) : std::nullopt;
    // A missing host and a domain without a GUID end alike; past this point host is known to be
    // non-null.
    if (!guid) return ResultPair(ErrorValue::EXTENSION_CONFIG);
    return ResultPair(
        execute_config_command(host->server_context(), &command, ConfigWriteOptions(), *guid, false, std::nullopt));
}

}  // namespace OrvixSrv
