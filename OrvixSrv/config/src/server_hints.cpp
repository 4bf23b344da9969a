// The hints of the server configuration: settings that are legal but risky (remote clients without a login,
// plain HTTP on a public address, a group with administrator rights, an auto-login user who may change the
// configuration, diagnostics being logged) raise their hint while they hold and clear it once they no longer do.

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Helper/net_address.h"
#include "Helper/url.h"
#include "Helper/user_names.h"
#include "config/config_handler.h"
#include "config/domain_data.h"
#include "config/server_config_keys.h"

namespace OrvixSrv {

namespace {

constexpr char kGroupEnabled[] = "ENABLED";
// A group's default access bits, used for symbols that have no entry of their own in the group's
// SYMBOLS map.
constexpr char kGroupSymbolAccess[] = "SYMBOLACCESS";
constexpr char kGroupSymbolMap[] = "SYMBOLS";
// The local addresses as REQUIREAUTH_REMOTE_HINT compares them: the host text of the URL, literally.
constexpr std::string_view kLocalHosts[] = {"127.0.0.1", "::1"};
constexpr uint8_t kWriteBit = 2;
// Includes kWriteBit: 3 & 2 is 2, so a value equal to this mask also passes a test for writing.
constexpr uint8_t kReadWrite = 3;

// An absent ENABLED, or one that is not a Bool, counts as disabled, so such a group neither raises
// a hint nor grants access.
bool group_enabled(ConstValueRef group) {
    ConstValueRef const enabled = group[kGroupEnabled];
    return enabled.type() == ValueType::Bool && enabled.get_bool();
}

bool is_record(ValueType type) { return type == ValueType::Map || type == ValueType::Struct; }

// Builds a Map whose single entry, under key "0", is the text of the hint. The text is copied, so
// the caller's view need not outlive the call.
Value hint_parameter(std::string_view text) {
    Value parameters;
    parameters.set_type(ValueType::Map).get_object().insert("0", Value(std::string(text)));
    return parameters;
}

AlarmConfirmationState hint_action(bool raised) {
    return raised ? AlarmConfirmationState::Wait : AlarmConfirmationState::Reset;
}

}  // namespace

// Stops at the first enabled group other than the administrators' own whose SYMBOLACCESS has the
// write bit, and names only that one. A value of 3 or 2 raises the hint, 1 does not. If usergroups
// is not a record, nothing offends and the hint is reset.
void ConfigHandler::evaluate_usergroup_admin_hint(ConstValueRef usergroups) {
    std::optional<std::string> offending;
    if (is_record(usergroups.type())) {
        for (auto const& [name, group] : usergroups.get_object().entries()) {
            if (!is_record(group.type()) || !group_enabled(group) || name == std::string_view(kAdministratorsGroup))
                continue;
            if ((group[kGroupSymbolAccess].get_int32() & kWriteBit) == 0) continue;
            offending = std::string(name);
            break;
        }
    }
    update_hint(hint_action(offending.has_value()), ConfigurationHint::UsergroupIsAdmin, Severity::Error,
                offending ? hint_parameter(*offending) : Value());
}

void ConfigHandler::evaluate_diagnostics_hint() {
    Value list;
    get_value(ValueRef(list), kDiagnosticsDomainsKey, kServerDomain);
    bool const empty = list.type() != ValueType::Vector || list.size() == 0;
    // The list is handed over even when it is empty, so that removing the last domain reaches the
    // host too. Without a host only the hint is updated.
    if (IConfigApplyHost* const host = apply_host_.load()) host->set_diagnostics_domains(list);
    update_hint(hint_action(!empty), ConfigurationHint::DiagnosticsLogged, Severity::Info, Value());
}

void ConfigHandler::apply_disabled_hints() {
    // The pointer is loaded once into a local, so the null check and the call below use the same
    // host.
    IConfigApplyHost* const host = apply_host_.load();
    if (host == nullptr) return;
    Value list;
    get_value(ValueRef(list), kDisabledHintsKey, kServerDomain);
    host->set_disabled_hints(list);
}

void ConfigHandler::evaluate_requireauth_remote_hint(ConstValueRef requireauth, ConstValueRef endpoints) {
    std::optional<std::string> offending;
    // No REQUIREAUTH at all makes every client log in (is_auth_required), as 2 does.
    bool const nobody_logs_in = requireauth.type() != ValueType::Null && requireauth.get_int32() == 0;
    if (nobody_logs_in && endpoints.type() == ValueType::Vector) {
        // Held for the whole scan, because each endpoint that is not local is looked up in
        // forced_auth_endpoints_.
        MutexLock const lock(forced_auth_mutex_);
        for (uint64_t index = 0; index < endpoints.size() && !offending; ++index) {
            ConstValueRef const element = endpoints[index];
            if (element.type() != ValueType::String) continue;
            std::string_view const endpoint = element.get_string();
            std::string const host = Http::parse_url(endpoint).host;
            // Only the two literal texts match, so a host written as "localhost" counts as remote
            // here. The HTTPS check below uses Net::is_loopback_address instead, and the two can
            // differ on the same endpoint.
            bool const local = std::ranges::find(kLocalHosts, host) != std::end(kLocalHosts);
            if (!local && !forced_auth_endpoints_.contains(endpoint)) offending = std::string(endpoint);
        }
    }
    update_hint(hint_action(offending.has_value()), ConfigurationHint::RequireAuthRemote, Severity::Error,
                offending ? hint_parameter(*offending) : Value());
}

// Login settings play no part here: an endpoint offends when its scheme is not secure and its host
// is not loopback. The first such endpoint becomes the hint's parameter.
void ConfigHandler::evaluate_https_remote_hint(ConstValueRef endpoints) {
    std::optional<std::string> offending;
    if (endpoints.type() == ValueType::Vector) {
        for (uint64_t index = 0; index < endpoints.size(); ++index) {
            ConstValueRef const element = endpoints[index];
            if (element.type() != ValueType::String) continue;
            std::string_view const endpoint = element.get_string();
            Http::Url const url = Http::parse_url(endpoint);
            if (Http::is_secure_scheme(url.scheme) || Net::is_loopback_address(url.host) != 0) continue;
            offending = std::string(endpoint);
            break;
        }
    }
    update_hint(hint_action(offending.has_value()), ConfigurationHint::HttpsRemote, Severity::Warning,
                offending ? hint_parameter(*offending) : Value());
}

// Reads the endpoints once and passes the same value to both checks, so they judge the same list.
void ConfigHandler::evaluate_endpoint_hints() {
    Value endpoints;
    get_value(ValueRef(endpoints), kEndpoints, kServerDomain);
    Value requireauth;
    get_value(ValueRef(requireauth), kRequireAuthKey, kServerDomain);
    evaluate_requireauth_remote_hint(ConstValueRef(requireauth), ConstValueRef(endpoints));
    evaluate_https_remote_hint(ConstValueRef(endpoints));
}

// Combines what the auto-login user's groups grant on the symbol kServerConfigSymbol. With no
// host, or with a missing or empty user name, access stays 0 and the hint is reset.
void ConfigHandler::evaluate_auto_login_hint() {
    uint8_t access = 0;
    Value user_name;
    get_value(ValueRef(user_name), kAutoLoginUserKey, kServerDomain);
    IConfigApplyHost* const host = apply_host_.load();
    if (host != nullptr && user_name.type() == ValueType::String && user_name.get_string()[0] != '\0') {
        auto const [domain, user] = split_user_name(host->ext_host(), user_name.get_string());
        Value entry;
        // The user's entry lies under USERGROUPUSERS::domain::user; the names of the groups are in
        // its USERGROUPUSERS_GROUPS list.
        get_value(ValueRef(entry), (std::string(kUserGroupUsers) + "::" + domain + "::" + user).c_str(), kServerDomain);
        Value groups;
        get_value(ValueRef(groups), kUserGroups, kServerDomain);
        std::optional<SymbolSettings> const settings = symbol_settings(kServerConfigSymbol);
        // Without settings for the symbol the limit is 3, which leaves both access bits of a
        // group's SYMBOLACCESS in place.
        uint8_t const limit = settings ? static_cast<uint8_t>(settings->access) : kReadWrite;
        ConstValueRef const names = ConstValueRef(entry)[kUserGroupUsersGroups];
        // The type test is part of the loop condition, so an entry without a group list gives no
        // rounds at all.
        for (uint64_t index = 0; names.type() == ValueType::Vector && index < names.size(); ++index) {
            if (names[index].type() != ValueType::String) continue;
            std::string_view const name = names[index].get_string();
            ConstValueRef const group = ConstValueRef(groups)[std::string(name).c_str()];
            if (!is_record(group.type()) || !group_enabled(group)) continue;
            // Membership in the enabled administrators group counts as full access, whatever its
            // SYMBOLACCESS or SYMBOLS say.
            if (name == std::string_view(kAdministratorsGroup)) {
                access |= kReadWrite;
                continue;
            }
            // An entry for this symbol replaces the group's SYMBOLACCESS and is taken without the
            // limit. Otherwise the limit masks the general value: SYMBOLACCESS 3 with limit 1 adds
            // only 1.
            ConstValueRef const own = group[kGroupSymbolMap][kServerConfigSymbol];
            access |= own.bound() ? static_cast<uint8_t>(own.get_int32())
                                  : static_cast<uint8_t>(group[kGroupSymbolAccess].get_int32() & limit);
        }
    }
    // Both bits must be set, but they may come from different groups: 1 from one and 2 from
    // another make 3 and raise the hint, while 2 alone does not.
    update_hint(hint_action((access & kReadWrite) == kReadWrite), ConfigurationHint::AutoLoginConfigAccess,
                Severity::Warning, Value());
}

}  // namespace OrvixSrv
