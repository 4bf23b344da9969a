// ListDomains: every domain that the server configuration names (remote servers and extensions, an extension
// winning over a remote server of the same name), with what the host knows of it, and the server's own domain.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Helper/error_values.h"
#include "Helper/user_names.h"
#include "Helper/value_types.h"
#include "auth/oauth_helper.h"
#include "config/domain_data.h"
#include "config/extension_config.h"
#include "config/server_config_keys.h"
#include "host/ext_host.h"
#include "oauth_config_member.h"
#include "session_queries.h"
#include "sessions/session_manager.h"

namespace OrvixSrv {
namespace {
// Its own namespace: a unity build joins the engine's files.
namespace domain_listing {

constexpr char kRemoteServersKey[] = "REMOTESERVERS";
constexpr char kRemoteEnabled[] = "REMOTE_ENABLED";
constexpr char kAlwaysShow[] = "AlwaysShow";
constexpr char kAlwaysHide[] = "AlwaysHide";

// One domain the configuration names.
struct ConfiguredDomain {
    // The defaults hold for a name whose configuration entry is not an object: such a domain
    // counts as disabled and, as an extension, has an empty name.
    bool enabled = false;
    bool extension = false;
    std::string name;
    // The EXTENSIONS entry of an extension.
    Value entry;
};

// Gives "" for an unbound reference and for a value of another type, so callers can read an
// optional member without testing it first.
std::string text_of(ConstValueRef value) {
    return value.bound() && value.type() == ValueType::String ? std::string(value.get_string()) : std::string();
}

// A member of the manifest as text; "" when it is no text.
std::string manifest_text(ConstValueRef manifest, char const* member) {
    return is_object_type(manifest.type()) ? text_of(manifest[member]) : std::string();
}

// Used while the configuration enables the domain. The four listed states are reported as they are
// and the rest as NotLoaded, so a domain caught in Unloading although enabled reads as NotLoaded.
char const* enabled_state_text(DomainState state) {
    switch (state) {
    case DomainState::Loaded:
    case DomainState::Initialized:
    case DomainState::Invalid:
    case DomainState::NotRunning: return domain_state_text(state);
    default: return domain_state_text(DomainState::NotLoaded);
    }
}

// The counterpart for a domain the configuration disables: it reads as Disabled whatever its
// state, for instance still Initialized, except while it is Unloading.
char const* disabled_state_text(DomainState state) {
    return domain_state_text(state == DomainState::Unloading ? DomainState::Unloading : DomainState::Disabled);
}

// Collects the names in two passes over one map, remote servers first. The order matters: the
// second pass overwrites what the first one stored under the same name.
std::map<std::string, ConfiguredDomain> configured_domains(ConfigHandler& config) {
    std::map<std::string, ConfiguredDomain> domains;
    Value remote;
    config.get_value_at(ValueRef(remote), {kRemoteServersKey}, kServerDomain);
    // The result of the read is not checked. The type test decides instead, so a setting that is
    // no object simply adds no domains.
    if (is_object_type(remote.type())) {
        for (auto const& [key, member] : ConstValueRef(remote).get_object().entries()) {
            ConfiguredDomain& domain = domains[std::string(key)];
            // An entry that is no object gets an unbound reference here, and the bound() test in
            // the next statement then makes the domain disabled.
            ConstValueRef const enabled = is_object_type(member.type()) ? member[kRemoteEnabled] : ConstValueRef();
            domain.enabled = enabled.bound() && enabled.get_bool();
        }
    }
    Value extensions;
    config.get_value_at(ValueRef(extensions), {kExtensionsKey}, kServerDomain);
    if (is_object_type(extensions.type())) {
        for (auto const& [key, member] : ConstValueRef(extensions).get_object().entries()) {
            ConfiguredDomain& domain = domains[std::string(key)];
            // Clears what the remote pass may have left under this name. Without it, a remote
            // server "A" with enabled = true and an extension "A" whose entry is no object would
            // yield an enabled extension.
            domain = ConfiguredDomain();
            domain.extension = true;
            if (is_object_type(member.type())) {
                domain.enabled = extension_is_enabled(member);
                domain.name = extension_entry_name(member);
                // The entry is kept as a Value of its own because `extensions` ends with this
                // function, while the map goes on to describe_domain.
                domain.entry = Value(member);
            }
        }
    }
    return domains;
}

// A second put under the same name replaces the first. The listing relies on this: a default
// "visibility" is written first and may be overwritten later.
void put(ObjectView const& members, char const* name, Value value) { members.insert_or_update(name, std::move(value)); }

Value text(std::string const& value) { return Value(std::string_view(value)); }

// Turns a failed result into a map of number, name and text. A null text becomes "", so "position"
// is present in each error.
Value error_member(ResultPair const& error) {
    Value member;
    ObjectView const fields = member.set_type(ValueType::Map).get_object();
    put(fields, "code", Value(static_cast<int32_t>(error.result())));
    put(fields, "message", Value(error_value_name(error.result())));
    put(fields, "position", Value(error.text() != nullptr ? error.text() : ""));
    return member;
}

// The members of one configured domain that the host has a domain object for.
void describe_domain(ExtHost& host, IDomain const& domain, std::string const& name, ConfiguredDomain const& configured,
                     bool full, ObjectView const& members) {
    // State and origin are left out of the short listing, which list_domains_command selects
    // through `full`.
    if (full) {
        DomainState const state = domain.state();
        put(members, "state", Value(configured.enabled ? enabled_state_text(state) : disabled_state_text(state)));
        put(members, "remote", Value(domain.is_remote()));
    }
    put(members, "authExtension", Value(domain.is_auth_extension()));
    put(members, "hideDomainOnLoginPage", Value(domain_hides_on_login_page(domain)));
    ExtensionConfig const* const config = domain_extension_config(domain);
    // Without an extension configuration the description ends here, so "extension", the versions
    // and "required" are all absent.
    if (config == nullptr) return;
    put(members, "extension", text(config->extension_name()));
    // The manifest is read in this state only. In any other state the entry keeps the default
    // visibility that the caller wrote and has no version members.
    if (domain.state() == DomainState::Initialized) {
        Value const manifest = config->manifest();
        ConstValueRef const read(manifest);
        put(members, "version", text(manifest_text(read, "version")));
        // These two are left out when the manifest lacks them, whereas "version" above is written
        // even when it is empty.
        for (char const* member : {"productVersion", "packageVersion"}) {
            std::string const value = manifest_text(read, member);
            if (!value.empty()) put(members, member, text(value));
        }
        std::string const visibility = manifest_text(read, "visibility");
        // Replaces the default of the caller. A manifest that names no visibility gives
        // AlwaysShow.
        put(members, "visibility", visibility.empty() ? Value(kAlwaysShow) : text(visibility));
        put(members, "configVersion", text(config->config_version()));
        if (full) {
            put(members, "guid", text(manifest_text(read, "guid")));
            put(members, "updated", Value(host.config_handler().config_timestamp(name.c_str())));
        }
        std::string const friendly = domain.friendly_name();
        put(members, "friendlyName", text(friendly.empty() ? name : friendly));
    }
    if (full) put(members, "required", Value(extension_is_required(configured.entry)));
}

// The members of one configured domain that the host has no domain object for.
void describe_missing_domain(ExtHost& host, std::string const& name, ConfiguredDomain const& configured, bool full,
                             ObjectView const& members) {
    // With no domain object to ask, the extension's name comes from its configuration entry.
    if (configured.extension) put(members, "extension", text(configured.name));
    if (full) put(members, "remote", Value(!configured.extension));
    std::optional<DomainEntry> const entry = host.get_loaded_domain_entry(name.c_str());
    // The host holds no load record of this name, so the state is NotLoaded whether or not the
    // domain is enabled.
    if (!entry) {
        if (full) put(members, "state", Value(domain_state_text(DomainState::NotLoaded)));
        return;
    }
    if (full) {
        // Disabled needs both a successful result and a disabled configuration. A domain that is
        // enabled but has no object is Invalid even when its recorded result is SUCCESS.
        bool const invalid = entry->result.result() != ErrorValue::SUCCESS || configured.enabled;
        put(members, "state", Value(domain_state_text(invalid ? DomainState::Invalid : DomainState::Disabled)));
    }
    // Outside the `full` test: the short listing also tells why a domain failed to load.
    if (entry->result.result() != ErrorValue::SUCCESS) put(members, "error", error_member(entry->result));
}

// Most of the state members are constants, since a server that answers this command is running.
// Only its versions, guid and configuration time are asked from the host.
void describe_server(ExtHost& host, bool full, ObjectView const& members) {
    put(members, "extension", Value(kServerDomain));
    put(members, "visibility", Value(kAlwaysShow));
    if (full) {
        put(members, "loaded", Value(true));
        put(members, "state", Value(domain_state_text(DomainState::Initialized)));
        put(members, "guid", text(host.guid()));
        put(members, "required", Value(true));
        put(members, "updated", Value(host.config_handler().config_timestamp(kServerDomain)));
    }
    put(members, "version", text(host.server_version()));
    put(members, "packageVersion", text(host.package_version()));
    put(members, "productVersion", text(host.product_version()));
    put(members, "configVersion", text(host.config_version()));
    put(members, "authExtension", Value(false));
}

}  // namespace domain_listing
}  // namespace

// Builds one map entry per configured domain, taking the details from the domain object if there
// is one and from the host's load record otherwise, then adds the server's own entry.
ErrorValue list_domains_command(CommandHandler& handler, Context const& context,
                                CommandHandlerRequestPtr const& request, Command& command) {
    using domain_listing::put;
    ExtHost& host = handler.host();
    char const* const user = context.session().user();
    bool const guest = user != nullptr && std::string_view(user) == kGuestUser;
    // The short listing goes to the guest user while authentication is required; a guest on a
    // server without that requirement gets the full one. The request is read only for a guest, and
    // must not be null then.
    bool const full = !(guest && request->request_data()->user_groups.auth_required);

    Value providers;
    host.config_handler().get_value(ValueRef(providers), kOAuthSettingsKey, kServerDomain);
    auto const oauth = providers_by_auth_domain(providers);

    Value listing;
    ObjectView const domains = listing.set_type(ValueType::Map).get_object();
    for (auto const& [name, configured] : domain_listing::configured_domains(host.config_handler())) {
        Value entry;
        ObjectView const members = entry.set_type(ValueType::Map).get_object();
        // Written before the description, so that an initialized extension can replace it with the
        // value from its manifest.
        put(members, "visibility",
            Value(configured.extension ? domain_listing::kAlwaysShow : domain_listing::kAlwaysHide));
        // The shared pointer keeps the domain object alive while it is described, even if the host
        // drops it meanwhile.
        if (std::shared_ptr<IDomain> const domain = host.get_domain(name.c_str())) {
            domain_listing::describe_domain(host, *domain, name, configured, full, members);
        } else {
            domain_listing::describe_missing_domain(host, name, configured, full, members);
        }
        if (auto const provider = oauth.find(name); provider != oauth.end()) {
            put_oauth_config(members, provider->second.first, provider->second.second);
        }
        // `members` is a view into `entry`, so everything must be put before the entry is moved
        // into the listing.
        put(domains, name.c_str(), std::move(entry));
    }
    Value server;
    domain_listing::describe_server(host, full, server.set_type(ValueType::Map).get_object());
    // Put last, so a configured domain that bears the server's own name is replaced by this entry.
    put(domains, kServerDomain, std::move(server));
    command.set_read_value(std::move(listing));
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv
