// The host's configuration access (see config_access.h).

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "Helper/error_values.h"
#include "Helper/log.h"
#include "Helper/mutex.h"
#include "Helper/string_helper.h"
#include "Helper/user_names.h"
#include "config/command_mapping.h"
#include "config/domain_data.h"
#include "config/extension_config.h"
#include "config/server_config_keys.h"
#include "event_handler.h"
#include "host/config_access.h"
#include "host/ext_host.h"
#include "host/host_extension.h"
#include "host/listener_call.h"
#include "requests/command_bits.h"
#include "requests/command_paging.h"

namespace OrvixSrv {

namespace {

// Connects the configuration handling to the host: it reads and writes configuration values, asks
// registered listeners before a change and tells them after it. The before_ methods run while a
// write can still be refused, and the first answer other than SUCCESS ends the round; commit runs
// afterwards with the finished change set and tells everybody interested. The start-up path writes
// the server's own configuration through commands and collects the changes instead of committing
// them. Much of the rest passes calls on to the host's sessions, extensions and lifecycle. The
// lists of diagnostics domains and disabled hints are shared state, each behind its own mutex.
constexpr char kDefaultEventExtension[] = "DEFAULTEVENTEXTENSION";
constexpr char kAsyncConfigError[] = "ASYNC_CONFIG_ERROR";
constexpr char kUnavailableMapping[] = "<UNAVAILABLE>";
constexpr char kInvalidStartupParameter[] = "Invalid startup parameter.";
constexpr char kFloodProtectionKey[] = "FLOODPROTECTION";
constexpr char kHttpFloodProtectionKey[] = "HTTP_FLOODPROTECTION";
constexpr char kSubscriptionFloodProtectionKey[] = "SUBSCRIPTION_FLOODPROTECTION";
constexpr char kFloodProtectionLogIntervalKey[] = "FLOODPROTECTION_LOG_INTERVAL";

// The notifications a config listener's filter flags select.
constexpr uint32_t kBeforeChange = 1;
constexpr uint32_t kBeforeDelete = 2;
constexpr uint32_t kBeforeRename = 4;
// The flags are separate bits, so one setting can ask for several notifications: 17 is 16 + 1 and
// selects both the question before a change and the news after it. The three lower bits are used
// by the before_ methods, these three by commit.
constexpr uint32_t kOnChange = 16;
constexpr uint32_t kOnDelete = 32;
constexpr uint32_t kOnRename = 64;

// True when one setting both carries the flag and has a pattern that fits the path. Flag and
// pattern must come from the same setting: a setting for deletes with pattern "A*" does not make a
// listener hear of changes below "A". A record without settings matches nothing.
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
    // A null text and an empty text both count as no text; a text the listener gave is kept as it
    // is.
    if (result.text() != nullptr && *result.text() != '\0') return result;
    return ResultPair(result.result(), path.c_str());
}

// Shared by before_change and before_import, so that both put the question to a listener with the
// same arguments.
ResultPair ask_before_change(IListenerHost const& host, Listener const& record, Context const& context,
                             char const* path, ValueRef value, char const* reference) {
    return gated_call(host, record, &IOrvixSrvConfigListener::before_change, SyncRef<Context const&>(context),
                      SyncRef<char const*>(path), SyncRef<ValueRef>(value), SyncRef<char const*>(reference));
}

// A configuration command of the server's own configuration, as the command line and the start-up write it.
Command server_config_command(std::string const& path, std::optional<Value> const& value) {
    // Builds the command only; nothing runs until the caller hands it to the config handler. With
    // a value the command replaces the one at the path, without a value it deletes the path.
    Command command(kServerConfigCommand);
    ICommandMapper& state = *command.mapper();
    state.set_path(path.c_str());
    // The flag is added to those already set, because assigning it alone would drop the state the
    // mapper holds.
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

// Only Stopped and Failed close the configuration. It stays open while the host is Starting, when
// the start-up still has to read its settings.
bool ConfigAccess::is_usable() const noexcept {
    HostState const state = host_.host_state();
    return state != HostState::Stopped && state != HostState::Failed;
}

// ---- Reads and writes

Value ConfigAccess::get_value(char const* name, char const* domain) {
    Value value;
    // An unusable host gives back a default-constructed value instead of an error, so a caller has
    // to check the type before it uses the content, as default_event_extension and
    // refresh_flood_protection do.
    if (!is_usable()) return value;
    host_.config_handler().get_value(ValueRef(value), name, domain, kDefaultConfiguration);
    return value;
}

// The host state is checked before the path, so a null path on a stopped host gives INIT and not
// INVALID_POINTER. Only the error code comes back; a text that the handler attached to the result
// is dropped.
ErrorValue ConfigAccess::set_config_value(Context const& context, char const* path, ConstValueRef value) {
    if (!is_usable()) return ErrorValue::INIT;
    if (path == nullptr) return ErrorValue::INVALID_POINTER;
    return host_.config_handler().write_value(Context(context), path, Value(value)).result();
}

ErrorValue ConfigAccess::set_config_value(Context const& context, char const* path, Value const* value) {
    if (!is_usable()) return ErrorValue::INIT;
    if (path == nullptr) return ErrorValue::INVALID_POINTER;
    // A null pointer is a permitted input and reaches the handler as an absent value, which is
    // distinct from a Value that is present but empty.
    std::optional<Value> const written = value != nullptr ? std::optional<Value>(*value) : std::nullopt;
    return host_.config_handler().write_value(Context(context), path, written).result();
}

// ---- Collecting the config listeners

void ConfigAccess::collect_config_listeners(uint32_t flag, char const* domain, char const* path,
                                            ListenerBuffer& out) const {
    // A null path is matched as an empty string, since a string_view must not be built from a null
    // pointer.
    std::string_view const where = path != nullptr ? path : "";
    // Without a domain the candidates come from the host's own list and can be moved out of it.
    // With a domain the records still belong to the registry, so the branch below has to copy
    // them.
    if (domain == nullptr) {
        for (Listener& record : host_.get_listeners(ListenerType::Config, nullptr)) {
            if (filters_match(record, flag, where)) out.push_back(std::move(record));
        }
        return;
    }
    // Records are compared by the listener key, not by the domain name as the caller wrote it.
    std::string const key = host_.listener_key_for_domain(domain);
    // Copied inside the read: nothing that points into the registry's map may leave it.
    host_.listener_registry().read([&](ListenerMap const& map) {
        auto const found = map.find(ListenerType::Config);
        // The 0 only gives the callback a return value; the matches leave through out.
        if (found == map.end()) return 0;
        for (Listener const& record : found->second) {
            if (record.name == key && filters_match(record, flag, where)) out.push_back(record);
        }
        return 0;
    });
}

// Tells whether at least one changed key fits the listener's patterns for this flag. A listener
// that is not strict needs just that answer, so the search stops at the first hit and keys stays
// empty. For a strict one the search goes through all patterns and gathers every matching key,
// because commit later filters by that set. The kind of each change is not looked at here.
bool ConfigAccess::config_listener_matches(Listener const& record, uint32_t flag, ChangeSet const& changes, bool strict,
                                           std::set<std::string, std::less<>>& keys) {
    if (!record.config_settings) return false;
    bool matched = false;
    // True when the caller needs no further key.
    auto take = [&](std::string const& key) {
        matched = true;
        if (!strict) return true;
        // The set absorbs duplicates, so a key that fits two patterns is still reported once.
        keys.insert(key);
        return false;
    };
    for (ConfigListenerSetting const& setting : *record.config_settings) {
        if ((static_cast<uint32_t>(setting.flags) & flag) == 0) continue;
        for (std::string const& pattern : setting.paths) {
            std::size_t const star = pattern.find('*');
            // A pattern without a star names exactly one key, so a lookup in the change set is
            // enough.
            if (star == std::string::npos) {
                if (changes.contains(pattern) && take(pattern)) return true;
            } else if (star + 1 == pattern.size()) {
                // A prefix: the keys that begin with it sit together in the ordered change set.
                std::string_view const prefix(pattern.data(), star);
                // For "A::B*" the star is at index 4 of 5 characters, so the prefix is "A::B": the
                // walk starts at the first key not less than it and ends at the first key that no
                // longer begins with it. A lone "*" gives an empty prefix and so visits every key.
                for (auto it = changes.lower_bound(std::string(prefix));
                     it != changes.end() && std::string_view(it->first).starts_with(prefix); ++it) {
                    if (take(it->first)) return true;
                }
            } else {
                // A star before the end, as in "A*B", allows no range search, so each changed key
                // is tested.
                for (auto const& [key, change] : changes) {
                    if (Strings::wildcard_match(pattern, key) && take(key)) return true;
                }
            }
        }
    }
    // Reached with true only in strict mode, since the other mode has returned at its first hit.
    return matched;
}

// Picks the listeners of the domain that commit has to tell for one flag, each with its strictness
// and, when strict, the keys it may hear about.
std::vector<CommitListener> ConfigAccess::collect_commit_listeners(uint32_t flag, char const* domain,
                                                                   ChangeSet const& changes) const {
    std::vector<CommitListener> interested;
    for (Listener& record : host_.get_listeners(ListenerType::Config, domain)) {
        CommitListener candidate;
        // Strictness is a policy of the listener's domain; a record without a domain counts as not
        // strict.
        candidate.strict =
            record.domain != nullptr && domain_has_policy(*record.domain, kPolicyStrictConfigListenerFilter);
        if (!config_listener_matches(record, flag, changes, candidate.strict, candidate.keys)) continue;
        // The record is moved only after the match, which still reads its settings.
        candidate.record = std::move(record);
        interested.push_back(std::move(candidate));
    }
    return interested;
}

// ---- IStorageHost

ResultPair ConfigAccess::before_change(Context const& context, std::string const& path, ValueRef value,
                                       std::string const& reference) {
    // The matching listeners are gathered first and called afterwards, so no listener runs inside
    // the registry's read.
    ListenerBuffer listeners;
    collect_config_listeners(kBeforeChange, context.domain(), path.c_str(), listeners);
    for (std::size_t index = 0; index < listeners.size(); ++index) {
        Listener const& record = listeners[index];
        if (record.listener == nullptr) continue;
        ResultPair result = ask_before_change(host_, record, context, path.c_str(), value, reference.c_str());
        // The first refusal decides: later listeners are not asked, and the result names the path
        // if the listener gave no text.
        if (result != ErrorValue::SUCCESS) return with_path_reason(std::move(result), path);
    }
    return ResultPair();
}

ResultPair ConfigAccess::before_rename(Context const& context, std::string const& old_path, std::string const& new_path,
                                       std::string const& reference) {
    ListenerBuffer listeners;
    // Only the old path selects the listeners. One whose pattern fits just the new path is not
    // asked; the new path is merely an argument of the call.
    collect_config_listeners(kBeforeRename, context.domain(), old_path.c_str(), listeners);
    char const* const old_text = old_path.c_str();
    char const* const new_text = new_path.c_str();
    char const* const reference_text = reference.c_str();
    for (std::size_t index = 0; index < listeners.size(); ++index) {
        Listener const& record = listeners[index];
        if (record.listener == nullptr) continue;
        ResultPair result = gated_call(host_, record, &IOrvixSrvConfigListener::before_rename,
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
ResultPair ConfigAccess::before_delete(Context const& context, std::string const& path, ConstValueRef value,
                                       std::string const& reference) {
    using Handler =
        EventHandler<IOrvixSrvConfigListener, ResultPair, Context const&, char const*, ConstValueRef, char const*>;
    ListenerBuffer listeners;
    collect_config_listeners(kBeforeDelete, context.domain(), path.c_str(), listeners);
    for (std::size_t index = 0; index < listeners.size(); ++index) {
        Listener const& record = listeners[index];
        if (record.listener == nullptr) continue;
        // The handler is created anew for each listener and its result awaited before the next one
        // starts, which keeps the order and lets a refusal end the loop. The waiting also keeps
        // path and reference alive, whose character pointers are handed over.
        ResultPair result = Handler::create(host_)
                                ->notify_one(record, &IOrvixSrvConfigListener::before_delete,
                                             std::make_shared<HmiRef<Context const&>>(context),
                                             std::make_shared<HmiRef<char const*>>(path.c_str()),
                                             std::make_shared<HmiRef<ConstValueRef>>(value),
                                             std::make_shared<HmiRef<char const*>>(reference.c_str()))
                                ->wait_result(WaitLimit());
        // The listener's result goes back unchanged; unlike before_change, no path is filled in
        // for a missing text.
        if (result != ErrorValue::SUCCESS) return result;
    }
    return ResultPair();
}

ResultPair ConfigAccess::before_import(Context const& context, std::string const& path, ValueRef value,
                                       ConstValueRef root, std::string const& reference) {
    std::vector<Listener> const exporters = host_.get_listeners(ListenerType::Export, nullptr);
    // With no export listener registered anywhere, an import is treated as an ordinary change,
    // including the path as a substitute text.
    if (exporters.empty()) return before_change(context, path, value, reference);

    char const* const domain = context.domain() != nullptr ? context.domain() : "";
    char const* const path_text = path.c_str();
    char const* const reference_text = reference.c_str();
    // A domain with an export listener sees the import through it alone.
    std::set<std::string, std::less<>> asked;
    for (Listener const& record : exporters) {
        // The list was fetched without a domain, so listeners of other domains are skipped here. A
        // context without a domain is compared as an empty name.
        if (record.listener == nullptr || record.name != domain) continue;
        // Noted before the call, so the name is on record for the second round whatever the
        // listener answers.
        asked.insert(record.name);
        ResultPair result =
            gated_call(host_, record, &IOrvixSrvExportListener::before_import, SyncRef<Context const&>(context),
                       SyncRef<char const*>(path_text), SyncRef<ValueRef>(value), SyncRef<ConstValueRef>(root),
                       SyncRef<char const*>(reference_text));
        if (result != ErrorValue::SUCCESS) return result;
    }

    ListenerBuffer listeners;
    collect_config_listeners(kBeforeChange, context.domain(), path_text, listeners);
    for (std::size_t index = 0; index < listeners.size(); ++index) {
        Listener const& record = listeners[index];
        // Config listeners whose name has already answered as an export listener are left out,
        // otherwise the same owner would be asked twice about one value.
        if (record.listener == nullptr || asked.contains(record.name)) continue;
        ResultPair result = ask_before_change(host_, record, context, path_text, value, reference_text);
        if (result != ErrorValue::SUCCESS) return result;
    }
    return ResultPair();
}

// ---- IConfigCommitter

// The configuration manager counts the request's pending commit down once this returns, whatever the
// result, so a request that waits for its commits completes also when nobody was interested.
ResultPair ConfigAccess::commit(Context const& context, ChangeSet const& changes, Value const& values,
                                std::string const& mapping, std::optional<double> request_id) {
    char const* const domain = context.domain();
    // The three lists are built before any listener is called, so a listener that registers or
    // leaves during the commit does not alter who is told in this round.
    std::vector<CommitListener> const changed = collect_commit_listeners(kOnChange, domain, changes);
    std::vector<CommitListener> const deleted = collect_commit_listeners(kOnDelete, domain, changes);
    std::vector<CommitListener> const renamed = collect_commit_listeners(kOnRename, domain, changes);
    if (changed.empty() && deleted.empty() && renamed.empty()) return ResultPair();

    ResultPair failure;
    std::string failed_key;
    // Calls every listener in the list for one key. A failure does not stop the round, since the
    // change has already been made and the others must still hear of it; when several fail, the
    // last failure and its key are the ones kept.
    auto tell = [&](std::vector<CommitListener> const& listeners, std::string const& key, auto&& call) {
        for (CommitListener const& interested : listeners) {
            if (interested.record.listener == nullptr) continue;
            // With changes to "A" and "B" and a filter on "A" alone, a strict listener hears only
            // of "A". One that is not strict hears of both, because a single match makes it
            // interested in the whole change set.
            if (interested.strict && !interested.keys.contains(key)) continue;
            ResultPair result = call(interested.record);
            if (result != ErrorValue::SUCCESS) {
                failure = std::move(result);
                failed_key = key;
            }
        }
    };
    ConstValueRef const entries(values);
    // Stands in for keys that have no entry in values. It is declared outside the loops because
    // the references made from it must stay valid during the calls.
    Value const none;

    // Deletions are told in a pass of their own, before all changes and renames. In one common
    // pass the key order would decide, and a listener could hear of a new entry before the removal
    // of an old one.
    for (auto const& [key, change] : changes) {
        if (change.type != ConfigChangeType::Delete) continue;
        char const* const key_text = key.c_str();
        char const* const reference = change.reference.c_str();
        // For a deleted key the entry in values is the value it had before.
        ConstValueRef const old_value = entries.contains(key_text) ? entries[key_text] : ConstValueRef(none);
        tell(deleted, key, [&](Listener const& record) {
            return gated_call(host_, record, &IOrvixSrvConfigListener::on_delete, SyncRef<Context const&>(context),
                              SyncRef<char const*>(key_text), SyncRef<ConstValueRef>(old_value),
                              SyncRef<char const*>(reference));
        });
    }
    for (auto const& [key, change] : changes) {
        char const* const key_text = key.c_str();
        char const* const reference = change.reference.c_str();
        if (change.type == ConfigChangeType::Change) {
            tell(changed, key, [&](Listener const& record) {
                return gated_call(host_, record, &IOrvixSrvConfigListener::on_change, SyncRef<Context const&>(context),
                                  SyncRef<char const*>(key_text), SyncRef<char const*>(reference));
            });
        } else if (change.type == ConfigChangeType::Rename) {
            // For a renamed key the entry in values holds the new path as a string. If the entry
            // is missing or has another type, the listener receives an empty new path.
            ConstValueRef const target = entries.contains(key_text) ? entries[key_text] : ConstValueRef(none);
            std::string const new_path =
                target.bound() && target.type() == ValueType::String ? target.get_string() : "";
            char const* const new_text = new_path.c_str();
            tell(renamed, key, [&](Listener const& record) {
                return gated_call(host_, record, &IOrvixSrvConfigListener::on_rename, SyncRef<Context const&>(context),
                                  SyncRef<char const*>(key_text), SyncRef<char const*>(new_text),
                                  SyncRef<char const*>(reference));
            });
        }
    }

    // IGNORE is returned to the caller like other results but is not worth an error in the log.
    if (failure != ErrorValue::SUCCESS && failure != ErrorValue::IGNORE) {
        // The log names the mapping if the caller gave one, then the key whose listener failed,
        // and the placeholder only if both are empty.
        std::string const shown = !mapping.empty()      ? mapping
                                  : !failed_key.empty() ? failed_key
                                                        : std::string(kUnavailableMapping);
        // The general message of the code comes first and the listener's own text follows in
        // parentheses, if it has one.
        std::string message = error_value_message(failure.result(), false);
        if (failure.text() != nullptr && *failure.text() != '\0') {
            message += " (";
            message += failure.text();
            message += ")";
        }
        // A commit without a request id is logged with 0, which keeps the number and position of
        // the log arguments the same.
        Log(Severity::Error, kAsyncConfigError, kServerDomain)
            << std::string_view(shown) << request_id.value_or(0.0) << std::string_view(domain != nullptr ? domain : "")
            << std::string_view(message);
    }
    return failure;
}

// ---- Values of the server domain

Value& ConfigAccess::server_manifest(Value& out) {
    // Before the host has its own domain the result is an empty value. The reference returned is
    // the caller's own out, which is overwritten in either case.
    std::shared_ptr<HostExtension> const& own = host_.own_domain();
    out = own ? own->manifest() : Value();
    return out;
}

// Reads one value of the server's configuration by running a command with no write value. out is
// assigned only on success and otherwise keeps what the caller had in it.
ResultPair ConfigAccess::read_server_config_value(std::string const& path, Value& out) {
    std::optional<std::string> const guid = host_.get_extension_guid(kServerDomain);
    if (!guid) return ResultPair(ErrorValue::EXTENSION_CONFIG);

    Command command(kServerConfigCommand);
    ICommandMapper* const mapper = command.mapper();
    mapper->set_path(path.c_str());
    mapper->set_state_flags(mapper->state_flags() | kCommandStateConfig);

    // The command always reads the server domain, also before the host's initialisation has named the
    // system context's domain.
    Context const context = host_.server_context().with_domain(kServerDomain);
    ResultPair result(host_.config_handler().execute_config_command(context, &command, ConfigWriteOptions{}, *guid,
                                                                    false, std::nullopt));
    // Two results exist: whether the command could be run, and what it came to. The command's own
    // result counts only when running it succeeded, so the earlier failure is not hidden.
    if (result.result() == ErrorValue::SUCCESS && command.result() != ErrorValue::SUCCESS) {
        result = ResultPair(command.result());
    }
    // A reason from the command replaces the text and leaves the code as it is.
    if (*command.reason() != '\0') result = ResultPair(result.result(), command.reason());
    if (result.result() == ErrorValue::SUCCESS) out = Value(command.read_value());
    return result;
}

// ---- The server configuration from the command line and the start-up

ResultPair ConfigAccess::write_server_config_value(std::string const& path, std::optional<Value> const& value,
                                                   ChangeSet& collected) {
    std::optional<std::string> const guid = host_.get_extension_guid(kServerDomain);
    if (!guid) return ResultPair(ErrorValue::EXTENSION_CONFIG);
    Command command = server_config_command(path, value);
    ConfigWriteOptions options;
    // With a collecting set the changes of this write end up in collected, and the caller decides
    // what becomes of them.
    options.collect = &collected;
    ErrorValue const ran = host_.config_handler().execute_config_command(server_context().with_domain(kServerDomain),
                                                                         &command, options, *guid, false, std::nullopt);
    // Collected, not committed: no commit tells the host of a timeout the write changed.
    refresh_server_timeouts();
    // The same precedence as in read_server_config_value: a failure to run the command outranks
    // the command's own result.
    ErrorValue const code = ran != ErrorValue::SUCCESS ? ran : command.result();
    char const* const reason = command.reason();
    return reason != nullptr && *reason != '\0' ? ResultPair(code, reason) : ResultPair(code);
}

void ConfigAccess::set_server_config_value(ResultPair& result, std::string const& path,
                                           std::optional<Value> const& value) {
    // The collected changes end with this call, so a caller that needs them for a later commit has
    // to use write_server_config_value itself.
    ChangeSet changes;
    result = write_server_config_value(path, value, changes);
}

// Writes each member of the struct as one configuration path and merges the resulting changes.
// Parameters that are not a struct count as none given and succeed. The first failure ends the
// loop; members written before it stay written, and their changes remain in changes.
ResultPair ConfigAccess::apply_startup_parameters(Value& parameters, ChangeSet& changes) {
    if (parameters.type() != ValueType::Struct) return ResultPair();
    ConstValueRef const members(parameters);
    // Done before the first write, so the handler knows that no authentication is required
    // whatever position the key has among the members.
    if (members.contains(kRequireAuthKey) && members[kRequireAuthKey].get_int64() == 0) {
        host_.config_handler().set_auth_not_required();
    }
    for (auto const& [name, member] : members.get_object().entries()) {
        std::string const key(name);
        ChangeSet own;
        if (ResultPair const written = write_server_config_value(key, Value(member), own);
            written != ErrorValue::SUCCESS) {
            char const* const reason = written.text();
            // The text always ends with the refused key on a line of its own. For INITTIMEOUT
            // without a reason it reads "Invalid startup parameter.", a line break and
            // "INITTIMEOUT".
            std::string text = reason != nullptr && *reason != '\0' ? reason : kInvalidStartupParameter;
            text += "\n";
            text += key;
            return ResultPair(written.result(), text.c_str());
        }
        for (auto& [path, change] : own) {
            // Later parameters win over earlier ones: a deletion takes back a change collected for
            // the same path, and any other change overwrites it, so changes holds at most one
            // entry per path.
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

std::string ConfigAccess::default_event_extension() {
    Value const value = get_value(kDefaultEventExtension, kServerDomain);
    return value.type() == ValueType::String ? std::string(value.get_string()) : std::string();
}

// Raises or clears the hint that no valid authentication extension is configured. With a name the
// call matters only if that is the configured extension, so the coming and going of other
// extensions leaves the hint alone; null forces the check.
void ConfigAccess::update_auth_extension_hint(char const* extension) {
    Value const configured = get_value(kDefaultAuthExtensionKey, kServerDomain);
    std::string const name = configured.type() == ValueType::String ? configured.get_string() : "";
    if (extension != nullptr && name != extension) return;
    std::shared_ptr<IDomain> const domain = host_.get_domain(name.c_str());
    // A configured name is not enough: the domain must be present at this moment and be an
    // authentication extension.
    bool const valid = domain != nullptr && domain->is_auth_extension();
    host_.config_handler().set_configuration_hint(valid ? ConfigHandler::HintState::Reset
                                                        : ConfigHandler::HintState::Raise,
                                                  ConfigurationHint::NoValidAuthExtension, Severity::Info, Value());
}

namespace {

void replace_name_set(Value& list, std::set<std::string, std::less<>>& names) {
    // The caller's own value is changed to a vector when it has another type, so the caller gets
    // back a value of the expected type.
    if (list.type() != ValueType::Vector) list.set_type(ValueType::Vector);
    // The set is replaced and not extended. Elements that are not strings are skipped and
    // duplicates collapse: "A", 5, "A" leaves just "A". The caller must hold the mutex of the set,
    // which is incomplete until the loop ends.
    names.clear();
    ConstValueRef const elements(list);
    for (uint64_t index = 0; index < elements.size(); ++index) {
        ConstValueRef const element = elements[index];
        if (element.type() == ValueType::String) names.emplace(element.get_string());
    }
}

}  // namespace

void ConfigAccess::set_diagnostics_domains(Value& list) {
    MutexLock const lock(diagnostics_domains_mutex_);
    replace_name_set(list, diagnostics_domains_);
}

bool ConfigAccess::is_diagnostics_domain(std::string_view name) const {
    // The same mutex as in the setter, because the set is cleared and refilled in place and a
    // reader without the lock could see it half filled.
    MutexLock const lock(diagnostics_domains_mutex_);
    return diagnostics_domains_.contains(name);
}

void ConfigAccess::set_disabled_configuration_hints(Value& list) {
    MutexLock const lock(disabled_configuration_hints_mutex_);
    replace_name_set(list, disabled_configuration_hints_);
}

bool ConfigAccess::is_configuration_hint_disabled(std::string_view name) const {
    MutexLock const lock(disabled_configuration_hints_mutex_);
    return disabled_configuration_hints_.contains(name);
}

// ---- Flood protection

void ConfigAccess::refresh_flood_protection() {
    // A key that is missing or not a number keeps the default (the schema gives every key one, so that is
    // a configuration the host could not read).
    auto limit = [this](char const* key, int32_t fallback) {
        Value const value = get_value(key, kServerDomain);
        ValueType const type = value.type();
        if (type != ValueType::Int && type != ValueType::Int64 && type != ValueType::UInt32 &&
            type != ValueType::UInt64 && type != ValueType::Double) {
            return fallback;
        }
        // The stored number can be wider than the limit's type, so it is clamped before the cast:
        // 3000000000 becomes 2147483647 instead of wrapping to a negative limit.
        return static_cast<int32_t>(std::clamp<int64_t>(value.get_int64(), INT32_MIN, INT32_MAX));
    };
    set_flood_protection(limit(kFloodProtectionKey, kDefaultFloodProtection));
    set_http_flood_protection(limit(kHttpFloodProtectionKey, kDefaultHttpFloodProtection));
    set_subscription_flood_protection(limit(kSubscriptionFloodProtectionKey, kDefaultSubscriptionFloodProtection));
    Value const interval = get_value(kFloodProtectionLogIntervalKey, kServerDomain);
    // There is no fallback here: a value of another type leaves the interval that is already in
    // force.
    if (interval.type() == ValueType::Timespan) set_flood_protection_log_interval(interval.get_timespan());
}

void ConfigAccess::set_flood_protection(int32_t limit) {
    // The limit is kept here and also handed to the connected sessions, so both have to be set
    // together; changing only one would make them disagree.
    flood_protection_.store(limit);
    host_.connected_sessions().set_flood_protection(limit);
}

void ConfigAccess::set_flood_protection_log_interval(Timespan interval) {
    host_.connected_sessions().set_flood_protection_log_interval(interval.milliseconds());
}

// ---- IConfigApplyHost: the session registry's persisted sessions and locale settings, and the host's
// state, extensions and timeouts

bool ConfigAccess::is_starting() const { return host_.host_state() == HostState::Starting; }

bool ConfigAccess::is_stopping() const { return host_.is_stopping(); }

std::string ConfigAccess::service_name() const { return host_.lifecycle().service_name(); }

bool ConfigAccess::endpoints_from_command_line() const { return host_.endpoints_from_command_line(); }

bool ConfigAccess::is_creator_or_ide_mode() const { return host_.is_creator_or_ide_mode(); }

IOrvixSrvExtHost& ConfigAccess::ext_host() { return host_; }

ResultPair ConfigAccess::load_extensions(std::string const& name) { return host_.extensions().load_extensions(name); }

ErrorValue ConfigAccess::unload_extension(std::string const& name) {
    return host_.extensions().unload_extension(name, false);
}

void ConfigAccess::add_remote_domain(std::string const& name) { host_.add_remote_domain(name); }

std::vector<std::string> ConfigAccess::remote_domain_names() const {
    std::vector<std::string> names;
    for (std::string const& name : host_.list_domain_names()) {
        std::shared_ptr<IDomain> const domain = host_.get_domain(name.c_str());
        // The names are a snapshot, so a domain may be gone by the time it is looked up; such a
        // name is skipped.
        if (domain && domain->is_remote()) names.push_back(name);
    }
    return names;
}

void ConfigAccess::update_remote_connections() { host_.server_to_server().update_connections(); }

void ConfigAccess::refresh_server_timeouts() { host_.lifecycle().refresh_server_timeouts(); }

void ConfigAccess::remember_persisted_session(std::string const& key, SessionData const& record) {
    // The record is read-only, so the user's settings are applied to a copy. That has to happen
    // before the session is loaded into the registry, which would otherwise receive it without
    // them.
    SessionData session = record;
    Value const settings = session_link_.user_settings(session);
    session.apply_user_settings(host_, session.qualified_user_name(), ConstValueRef(settings));
    host_.sessions().load_persisted_session(key, session);
}

void ConfigAccess::end_persisted_session(std::string const& key, Context const& context) {
    host_.sessions().drop_persisted_session(key, LogoutReason::NotPersistedAnymore, context);
}

void ConfigAccess::apply_settings_change(std::string const& path, std::string const& user, std::string const& locale,
                                         std::string const& time_format_locale, std::string const& time_zone) {
    host_.sessions().apply_locale_settings(path, user, locale, time_format_locale, time_zone);
}

ErrorValue ConfigAccess::set_session_locale(Session const& session) {
    return host_.requests().set_session_locale(session);
}

void ConfigAccess::set_auth_required_mark(bool some_clients_exempt) {
    host_.sessions().set_auth_required_mark(some_clients_exempt);
}

std::shared_ptr<boost::asio::io_context> ConfigAccess::pool_context() const { return host_.pool_context(); }

void ConfigAccess::update_discovery() { host_.lifecycle().update_discovery(); }

void ConfigAccess::apply_discovery_mode() { host_.lifecycle().apply_discovery_mode(); }

// ---- IConfigFlowHost

std::optional<std::string> ConfigAccess::extension_guid(char const* domain) {
    // A null domain has no extension and gives an empty optional without asking the host.
    return domain != nullptr ? host_.get_extension_guid(domain) : std::nullopt;
}

std::string ConfigAccess::domain_key(char const* domain) { return host_.get_domain_key(domain); }

// A stopped pool drops the job: nothing commits once the host has stopped.
void ConfigAccess::post(std::function<void()> job) { host_.threading().post(std::move(job)); }

void ConfigAccess::find_session_data(Session const& session, SessionData& out) {
    host_.sessions().get_session_data(session, out);
}

std::vector<std::string> ConfigAccess::domain_names() { return host_.list_domain_names(); }

Context ConfigAccess::server_context() { return host_.server_context(); }

bool ConfigAccess::ide_mode() { return host_.is_ide_mode(); }

int64_t ConfigAccess::uptime_seconds() { return host_.uptime(); }

JsonSchemaStorage& ConfigAccess::schema_store() { return host_.schema_storage(); }

ErrorValue ConfigAccess::check_write_access_for_command(Context const& context, ValueRecord const& groups,
                                                        Command& command, bool check, ConfigWriteOptions const& options,
                                                        std::optional<double> request_id) {
    return host_.access().check_write_access_for_command(context, groups, command, check, options, request_id);
}

// Reads the current value a paged write is aimed at, so that the written page can be merged into
// the whole. It works on a copy of the command with paging and write value cleared, and the
// caller's command keeps both for the merge.
ResultPair ConfigAccess::read_for_paged_write(Context const& context, Command& command) {
    Command current(command);
    *current.paging() = Value();
    current.set_write_value(Value());
    // Without clearing this bit the copy would still count as a command that carries a value to
    // write.
    current.mapper()->set_state_flags(current.mapper()->state_flags() & ~kCommandStateWriteGiven);
    ErrorValue executed = host_.exec(context, &current);
    // As with the server configuration, the command's own result is looked at only when running it
    // succeeded.
    if (executed == ErrorValue::SUCCESS) executed = current.server_result();
    if (executed != ErrorValue::SUCCESS) {
        return ResultPair(executed, current.reason() != nullptr ? current.reason() : "");
    }
    // If the read reports that paging was already dealt with, the mark is carried over to the
    // caller's command and no merge takes place here. The mark is added to the options the command
    // already has.
    if ((command_options(current) & CommandBits::kOptionPagingHandled) != 0) {
        command.set_options(static_cast<CommandOption>(command_options(command) | CommandBits::kOptionPagingHandled));
        return ResultPair();
    }
    ResultPair merged;
    return merge_paged_write(merged, command, current);
}

}  // namespace OrvixSrv
