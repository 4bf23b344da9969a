// Configuration access through the host: reads and writes of extensions and of the server's own code, the
// questions to the config listeners before a change, the commit that tells them of a stored change, the
// command-line and start-up writes of the server configuration, and the values the host derives from it.

#include <string>
#include <string_view>
#include <utility>

#include "Helper/error_values.h"
#include "Helper/log.h"
#include "Helper/mutex.h"
#include "Helper/string_helper.h"
#include "command_mapping.h"
#include "domain_data.h"
#include "event_handler.h"
#include "ext_host.h"
#include "extension_config.h"
#include "listener_call.h"

namespace OrvixSrv {

namespace {

constexpr char kRequireAuth[] = "REQUIREAUTH";
constexpr char kDefaultEventExtension[] = "DEFAULTEVENTEXTENSION";
constexpr char kDefaultAuthExtension[] = "DEFAULTAUTHEXTENSION";
constexpr char kAsyncConfigError[] = "ASYNC_CONFIG_ERROR";
constexpr char kUnavailableMapping[] = "<UNAVAILABLE>";
constexpr char kInvalidStartupParameter[] = "Invalid startup parameter.";

// The notifications a config listener's filter flags select.
constexpr uint32_t kBeforeChange = 1;
constexpr uint32_t kBeforeDelete = 2;
constexpr uint32_t kBeforeRename = 4;
constexpr uint32_t kOnChange = 16;
constexpr uint32_t kOnDelete = 32;
constexpr uint32_t kOnRename = 64;

bool filters_match(Listener const& record, uint32_t flag, std::string_view path) {
    if (!record.config_settings) return false;
    for (ConfigListenerSetting const& setting : *record.config_settings) {
        if ((static_cast<uint32_t>(setting.flags) & flag) == 0) continue;
        for (std::string const& pattern : setting.paths) {
            if (Strings::wildcard_match(pattern, path)) return true;
        }
    }
    return false;
}

// A failure without a text of its own names the path it refused.
ResultPair with_path_reason(ResultPair result, std::string const& path) {
    if (result.text() != nullptr && *result.text() != '\0') return result;
    return ResultPair(result.result(), path.c_str());
}

ResultPair ask_before_change(IListenerHost const& host, Listener const& record, Context const& context,
                             char const* path, ValueRef value, char const* reference) {
    return gated_call(host, record, &IOrvixSrvConfigListener::before_change, SyncRef<Context const&>(context),
                      SyncRef<char const*>(path), SyncRef<ValueRef>(value), SyncRef<char const*>(reference));
}

// A configuration command of the server's own configuration, as the command line and the start-up write it.
Command server_config_command(std::string const& path, std::optional<Value> const& value) {
    Command command(kServerConfigCommand);
    ICommandMapper& state = *command.mapper();
    state.set_path(path.c_str());
    state.set_state_flags(state.state_flags() | kCommandStateConfig);
    if (value) {
        command.set_options(CommandOption::Replace);
        command.set_write_value(*value);
    } else {
        command.set_options(CommandOption::Delete);
    }
    return command;
}

}  // namespace

bool ExtHost::is_config_usable() const noexcept {
    HostState const state = host_state();
    return state != HostState::Stopped && state != HostState::Failed;
}

// ---- Reads and writes

Value ExtHost::get_value(char const* name, char const* domain) {
    Value value;
    if (!is_config_usable()) return value;
    config_handler_.get_value(ValueRef(value), name, domain, kDefaultConfiguration);
    return value;
}

Value ExtHost::get_config_value(Context const& context, char const* name) { return get_value(name, context.domain()); }

ErrorValue ExtHost::set_config_value(Context const& context, char const* path, ConstValueRef value) {
    if (!is_config_usable()) return ErrorValue::INIT;
    if (path == nullptr) return ErrorValue::INVALID_POINTER;
    return config_handler_.write_value(Context(context), path, Value(value)).result();
}

ErrorValue ExtHost::set_config_value(Context const& context, char const* path, Value const* value) {
    if (!is_config_usable()) return ErrorValue::INIT;
    if (path == nullptr) return ErrorValue::INVALID_POINTER;
    std::optional<Value> const written = value != nullptr ? std::optional<Value>(*value) : std::nullopt;
    return config_handler_.write_value(Context(context), path, written).result();
}

ErrorValue ExtHost::set_friendly_name(Context const& context, char const* name) {
    std::shared_ptr<IDomain> const domain = get_domain(context.domain());
    if (!domain) return ErrorValue::SUCCESS;
    MutexLock const lock(domains_.mutex());
    // A container's domains carry their display name in the container's record.
    ExtensionConfig* const config = domain_extension_config(*domain);
    IDomain& target = config != nullptr ? *config : *domain;
    target.set_friendly_name(name != nullptr ? name : "");
    return ErrorValue::SUCCESS;
}

// ---- Collecting the config listeners

void ExtHost::collect_config_listeners(uint32_t flag, char const* domain, char const* path, ListenerBuffer& out) const {
    std::string_view const where = path != nullptr ? path : "";
    if (domain == nullptr) {
        for (Listener& record : get_listeners(ListenerType::Config, nullptr)) {
            if (filters_match(record, flag, where)) out.push_back(std::move(record));
        }
        return;
    }
    std::string const key = listener_key_for_domain(domain);
    // Copied inside the read: nothing that points into the registry's map may leave it.
    listeners_.read([&](ListenerMap const& map) {
        auto const found = map.find(ListenerType::Config);
        if (found == map.end()) return 0;
        for (Listener const& record : found->second) {
            if (record.name == key && filters_match(record, flag, where)) out.push_back(record);
        }
        return 0;
    });
}

bool ExtHost::config_listener_matches(Listener const& record, uint32_t flag, ChangeSet const& changes, bool strict,
                                      std::set<std::string, std::less<>>& keys) {
    if (!record.config_settings) return false;
    bool matched = false;
    // True when the caller needs no further key.
    auto take = [&](std::string const& key) {
        matched = true;
        if (!strict) return true;
        keys.insert(key);
        return false;
    };
    for (ConfigListenerSetting const& setting : *record.config_settings) {
        if ((static_cast<uint32_t>(setting.flags) & flag) == 0) continue;
        for (std::string const& pattern : setting.paths) {
            std::size_t const star = pattern.find('*');
            if (star == std::string::npos) {
                if (changes.contains(pattern) && take(pattern)) return true;
            } else if (star + 1 == pattern.size()) {
                // A prefix: the keys that begin with it sit together in the ordered change set.
                std::string_view const prefix(pattern.data(), star);
                for (auto it = changes.lower_bound(std::string(prefix));
                     it != changes.end() && std::string_view(it->first).starts_with(prefix); ++it) {
                    if (take(it->first)) return true;
                }
            } else {
                for (auto const& [key, change] : changes) {
                    if (Strings::wildcard_match(pattern, key) && take(key)) return true;
                }
            }
        }
    }
    return matched;
}

std::vector<CommitListener> ExtHost::collect_commit_listeners(uint32_t flag, char const* domain,
                                                              ChangeSet const& changes) const {
    std::vector<CommitListener> interested;
    for (Listener& record : get_listeners(ListenerType::Config, domain)) {
        CommitListener candidate;
        candidate.strict =
            record.domain != nullptr && domain_has_policy(*record.domain, kPolicyStrictConfigListenerFilter);
        if (!config_listener_matches(record, flag, changes, candidate.strict, candidate.keys)) continue;
        candidate.record = std::move(record);
        interested.push_back(std::move(candidate));
    }
    return interested;
}

// ---- IStorageHost

ResultPair ExtHost::before_change(Context const& context, std::string const& path, ValueRef value,
                                  std::string const& reference) {
    ListenerBuffer listeners;
    collect_config_listeners(kBeforeChange, context.domain(), path.c_str(), listeners);
    for (std::size_t index = 0; index < listeners.size(); ++index) {
        Listener const& record = listeners[index];
        if (record.listener == nullptr) continue;
        ResultPair result = ask_before_change(*this, record, context, path.c_str(), value, reference.c_str());
        if (result != ErrorValue::SUCCESS) return with_path_reason(std::move(result), path);
    }
    return ResultPair();
}

ResultPair ExtHost::before_rename(Context const& context, std::string const& old_path, std::string const& new_path,
                                  std::string const& reference) {
    ListenerBuffer listeners;
    collect_config_listeners(kBeforeRename, context.domain(), old_path.c_str(), listeners);
    char const* const old_text = old_path.c_str();
    char const* const new_text = new_path.c_str();
    char const* const reference_text = reference.c_str();
    for (std::size_t index = 0; index < listeners.size(); ++index) {
        Listener const& record = listeners[index];
        if (record.listener == nullptr) continue;
        ResultPair result = gated_call(*this, record, &IOrvixSrvConfigListener::before_rename,
                                       SyncRef<Context const&>(context), SyncRef<char const*>(old_text),
                                       SyncRef<char const*>(new_text), SyncRef<char const*>(reference_text));
        if (result != ErrorValue::SUCCESS) return with_path_reason(std::move(result), old_path);
    }
    return ResultPair();
}

// Each listener runs on the host pool, one after the other, so that a listener that deletes does its work on a
// thread that holds no domain's write guard. A caller that is itself a pool thread cannot wait for the pool
// (every pool thread may be waiting so) and calls the listener in its own thread (see EventHandler::wait): a
// write of the guarded domain from there is refused as nested instead of waiting for the guard its caller holds.
ResultPair ExtHost::before_delete(Context const& context, std::string const& path, ConstValueRef value,
                                  std::string const& reference) {
    using Handler =
        EventHandler<IOrvixSrvConfigListener, ResultPair, Context const&, char const*, ConstValueRef, char const*>;
    ListenerBuffer listeners;
    collect_config_listeners(kBeforeDelete, context.domain(), path.c_str(), listeners);
    for (std::size_t index = 0; index < listeners.size(); ++index) {
        Listener const& record = listeners[index];
        if (record.listener == nullptr) continue;
        ResultPair result = Handler::create(*this)
                                ->notify_one(record, &IOrvixSrvConfigListener::before_delete,
                                             std::make_shared<HmiRef<Context const&>>(context),
                                             std::make_shared<HmiRef<char const*>>(path.c_str()),
                                             std::make_shared<HmiRef<ConstValueRef>>(value),
                                             std::make_shared<HmiRef<char const*>>(reference.c_str()))
                                ->wait(WaitLimit());
        if (result != ErrorValue::SUCCESS) return result;
    }
    return ResultPair();
}

ResultPair ExtHost::before_import(Context const& context, std::string const& path, ValueRef value, ConstValueRef root,
                                  std::string const& reference) {
    std::vector<Listener> const exporters = get_listeners(ListenerType::Export, nullptr);
    if (exporters.empty()) return before_change(context, path, value, reference);

    char const* const domain = context.domain() != nullptr ? context.domain() : "";
    char const* const path_text = path.c_str();
    char const* const reference_text = reference.c_str();
    // A domain with an export listener sees the import through it alone.
    std::set<std::string, std::less<>> asked;
    for (Listener const& record : exporters) {
        if (record.listener == nullptr || record.name != domain) continue;
        asked.insert(record.name);
        ResultPair result =
            gated_call(*this, record, &IOrvixSrvExportListener::before_import, SyncRef<Context const&>(context),
                       SyncRef<char const*>(path_text), SyncRef<ValueRef>(value), SyncRef<ConstValueRef>(root),
                       SyncRef<char const*>(reference_text));
        if (result != ErrorValue::SUCCESS) return result;
    }

    ListenerBuffer listeners;
    collect_config_listeners(kBeforeChange, context.domain(), path_text, listeners);
    for (std::size_t index = 0; index < listeners.size(); ++index) {
        Listener const& record = listeners[index];
        if (record.listener == nullptr || asked.contains(record.name)) continue;
        ResultPair result = ask_before_change(*this, record, context, path_text, value, reference_text);
        if (result != ErrorValue::SUCCESS) return result;
    }
    return ResultPair();
}

// ---- IConfigCommitter

// The configuration manager counts the request's pending commit down once this returns, whatever the
// result, so a request that waits for its commits completes also when nobody was interested.
ResultPair ExtHost::commit(Context const& context, ChangeSet const& changes, Value const& values,
                           std::string const& mapping, std::optional<double> request_id) {
    char const* const domain = context.domain();
    std::vector<CommitListener> const changed = collect_commit_listeners(kOnChange, domain, changes);
    std::vector<CommitListener> const deleted = collect_commit_listeners(kOnDelete, domain, changes);
    std::vector<CommitListener> const renamed = collect_commit_listeners(kOnRename, domain, changes);
    if (changed.empty() && deleted.empty() && renamed.empty()) return ResultPair();

    ResultPair failure;
    std::string failed_key;
    auto tell = [&](std::vector<CommitListener> const& listeners, std::string const& key, auto&& call) {
        for (CommitListener const& interested : listeners) {
            if (interested.record.listener == nullptr) continue;
            if (interested.strict && !interested.keys.contains(key)) continue;
            ResultPair result = call(interested.record);
            if (result != ErrorValue::SUCCESS) {
                failure = std::move(result);
                failed_key = key;
            }
        }
    };
    ConstValueRef const entries(values);
    Value const none;

    for (auto const& [key, change] : changes) {
        if (change.type != ConfigChangeType::Delete) continue;
        char const* const key_text = key.c_str();
        char const* const reference = change.reference.c_str();
        ConstValueRef const old_value = entries.contains(key_text) ? entries[key_text] : ConstValueRef(none);
        tell(deleted, key, [&](Listener const& record) {
            return gated_call(*this, record, &IOrvixSrvConfigListener::on_delete, SyncRef<Context const&>(context),
                              SyncRef<char const*>(key_text), SyncRef<ConstValueRef>(old_value),
                              SyncRef<char const*>(reference));
        });
    }
    for (auto const& [key, change] : changes) {
        char const* const key_text = key.c_str();
        char const* const reference = change.reference.c_str();
        if (change.type == ConfigChangeType::Change) {
            tell(changed, key, [&](Listener const& record) {
                return gated_call(*this, record, &IOrvixSrvConfigListener::on_change, SyncRef<Context const&>(context),
                                  SyncRef<char const*>(key_text), SyncRef<char const*>(reference));
            });
        } else if (change.type == ConfigChangeType::Rename) {
            ConstValueRef const target = entries.contains(key_text) ? entries[key_text] : ConstValueRef(none);
            std::string const new_path =
                target.bound() && target.type() == ValueType::String ? target.get_string() : "";
            char const* const new_text = new_path.c_str();
            tell(renamed, key, [&](Listener const& record) {
                return gated_call(*this, record, &IOrvixSrvConfigListener::on_rename, SyncRef<Context const&>(context),
                                  SyncRef<char const*>(key_text), SyncRef<char const*>(new_text),
                                  SyncRef<char const*>(reference));
            });
        }
    }

    if (failure != ErrorValue::SUCCESS && failure != ErrorValue::IGNORE) {
        std::string const shown = !mapping.empty()      ? mapping
                                  : !failed_key.empty() ? failed_key
                                                        : std::string(kUnavailableMapping);
        std::string message = error_value_message(failure.result(), false);
        if (failure.text() != nullptr && *failure.text() != '\0') {
            message += " (";
            message += failure.text();
            message += ")";
        }
        Log(Severity::Error, kAsyncConfigError, kServerDomain)
            << std::string_view(shown) << request_id.value_or(0.0) << std::string_view(domain != nullptr ? domain : "")
            << std::string_view(message);
    }
    return failure;
}

// ---- The server configuration from the command line and the start-up

ResultPair ExtHost::write_server_config_value(std::string const& path, std::optional<Value> const& value,
                                              ChangeSet& collected) {
    std::optional<std::string> const guid = get_extension_guid(kServerDomain);
    if (!guid) return ResultPair(ErrorValue::EXTENSION_CONFIG);
    Command command = server_config_command(path, value);
    ConfigWriteOptions options;
    options.collect = &collected;
    ErrorValue const ran = config_handler_.execute_config_command(server_context().with_domain(kServerDomain), &command,
                                                                  options, *guid, false, std::nullopt);
    // Collected, not committed: no commit tells the host of a timeout the write changed.
    refresh_server_timeouts();
    ErrorValue const code = ran != ErrorValue::SUCCESS ? ran : command.result();
    char const* const reason = command.reason();
    return reason != nullptr && *reason != '\0' ? ResultPair(code, reason) : ResultPair(code);
}

void ExtHost::set_server_config_value(ResultPair& result, std::string const& path, std::optional<Value> const& value) {
    ChangeSet changes;
    result = write_server_config_value(path, value, changes);
}

ResultPair ExtHost::apply_startup_parameters(Value& parameters, ChangeSet& changes) {
    if (parameters.type() != ValueType::Struct) return ResultPair();
    ConstValueRef const members(parameters);
    if (members.contains(kRequireAuth) && members[kRequireAuth].get_int64() == 0) {
        config_handler_.set_auth_not_required();
    }
    for (auto const& [name, member] : members.get_object().entries()) {
        std::string const key(name);
        ChangeSet own;
        if (ResultPair const written = write_server_config_value(key, Value(member), own);
            written != ErrorValue::SUCCESS) {
            char const* const reason = written.text();
            std::string text = reason != nullptr && *reason != '\0' ? reason : kInvalidStartupParameter;
            text += "\n";
            text += key;
            return ResultPair(written.result(), text.c_str());
        }
        for (auto& [path, change] : own) {
            if (change.type == ConfigChangeType::Delete) {
                changes.erase(path);
            } else {
                changes.insert_or_assign(path, change);
            }
        }
    }
    return ResultPair();
}

// ---- Values the host derives from the server configuration

std::string ExtHost::default_event_extension() {
    Value const value = get_value(kDefaultEventExtension, kServerDomain);
    return value.type() == ValueType::String ? std::string(value.get_string()) : std::string();
}

void ExtHost::update_auth_extension_hint(char const* extension) {
    Value const configured = get_value(kDefaultAuthExtension, kServerDomain);
    std::string const name = configured.type() == ValueType::String ? configured.get_string() : "";
    if (extension != nullptr && name != extension) return;
    std::shared_ptr<IDomain> const domain = get_domain(name.c_str());
    bool const valid = domain != nullptr && domain->is_auth_extension();
    config_handler_.set_configuration_hint(valid ? ConfigHandler::HintState::Reset : ConfigHandler::HintState::Raise,
                                           ConfigurationHint::NoValidAuthExtension, Severity::Info, Value());
}

namespace {

void replace_name_set(Value& list, std::set<std::string, std::less<>>& names) {
    if (list.type() != ValueType::Vector) list.set_type(ValueType::Vector);
    names.clear();
    ConstValueRef const elements(list);
    for (uint64_t index = 0; index < elements.size(); ++index) {
        ConstValueRef const element = elements[index];
        if (element.type() == ValueType::String) names.emplace(element.get_string());
    }
}

}  // namespace

void ExtHost::set_diagnostics_domains(Value& list) {
    MutexLock const lock(diagnostics_domains_mutex_);
    replace_name_set(list, diagnostics_domains_);
}

bool ExtHost::is_diagnostics_domain(std::string_view name) const {
    MutexLock const lock(diagnostics_domains_mutex_);
    return diagnostics_domains_.contains(name);
}

void ExtHost::set_disabled_configuration_hints(Value& list) {
    MutexLock const lock(disabled_configuration_hints_mutex_);
    replace_name_set(list, disabled_configuration_hints_);
}

bool ExtHost::is_configuration_hint_disabled(std::string_view name) const {
    MutexLock const lock(disabled_configuration_hints_mutex_);
    return disabled_configuration_hints_.contains(name);
}

// ---- IConfigFlowHost

std::optional<std::string> ExtHost::extension_guid(char const* domain) {
    return domain != nullptr ? get_extension_guid(domain) : std::nullopt;
}

std::string ExtHost::domain_key(char const* domain) { return get_domain_key(domain); }

// A stopped pool drops the job: nothing commits once the host has stopped.
void ExtHost::post(std::function<void()> job) { pool_.post(std::move(job)); }

}  // namespace OrvixSrv
