#include "config_editor.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "Helper/symbol_path.h"
#include "Helper/value_paths.h"
#include "OrvixSrv/Time.h"
#include "auth/oauth_helper.h"
#include "config/command_mapping.h"
#include "config/config_change_walk.h"
#include "config/domain_data.h"
#include "values/schema_value_paths.h"

namespace OrvixSrv {

namespace {

bool is_config_command(Command const& command) { return (command_state(command) & kCommandStateConfig) != 0; }

void fail_command(Command& command, ErrorValue error, std::string const& reason) {
    command.set_server_result(error);
    command.set_reason(reason);
}

// The node at the path inside the configuration, without creating anything; unbound when absent.
ValueRef node_at(Value& configuration, std::string const& path) {
    if (path.empty()) return ValueRef(configuration);
    return SymbolPath::query(path.c_str(), std::string(), ValueRef(configuration), nullptr, 0, 0).node;
}

std::optional<Value> committed_node(Value const& configuration, std::string const& path) {
    if (path.empty()) return configuration;
    return value_at_path(path.c_str(), ConstValueRef(configuration));
}

// Moves the entries of `from` into `into`; a path in both takes the entry of `from`.
void merge_moved_changes(ChangeSet& into, ChangeSet& from) {
    for (auto& [path, change] : from) into[path] = std::move(change);
}

}  // namespace

namespace {

// A domain's hidden keys, cut into their elements once, and the first elements among them: a read at a
// place whose first element is none of those hides nothing there and is handed out as it is.
struct ExcludedKeyPatterns {
    std::vector<std::string> keys;
    std::vector<std::vector<std::string>> patterns;
    std::set<std::string, std::less<>> heads;
};

ExcludedKeyPatterns make_patterns(std::vector<std::string> keys) {
    ExcludedKeyPatterns made;
    made.keys = std::move(keys);
    for (std::string const& key : made.keys) {
        made.patterns.push_back(SymbolPath::split_segments(key.c_str()));
        if (!made.patterns.back().empty()) made.heads.insert(made.patterns.back().front());
    }
    return made;
}

ExcludedKeyPatterns const& excluded_key_patterns(char const* domain) {
    static ExcludedKeyPatterns const kDefault;
    static std::map<std::string, ExcludedKeyPatterns, std::less<>> const kTable = {
        // The passphrase of the key is as secret as the key itself, and so is the password with which the
        // server logs in at a remote server.
        {"OrvixSrv", make_patterns({"CERTIFICATE", "KEY", "TEMPDH", "SELFSIGNEDROOTCA", "SELFSIGNEDROOTCAKEY",
                                    "ENDPOINTS", "KEYPASSWORD", "REMOTESERVERS::*::REMOTE_PASSWORD"})},
        // Each account's password hash with its salt, and the hashes and salts of its earlier passwords: with
        // them a reader could guess the passwords offline. The extension reads them from the store itself.
        {"OrvixUserManagement", make_patterns({"USERS::*::PASSWORD", "USERS::*::SALT", "USERS::*::PASSWORD_HISTORY"})},
    };
    auto const found = kTable.find(std::string_view(domain != nullptr ? domain : ""));
    return found != kTable.end() ? found->second : kDefault;
}

}  // namespace

std::vector<std::string> const& excluded_config_keys(char const* domain) { return excluded_key_patterns(domain).keys; }

namespace {

// The pattern element that stands for every member of an object.
constexpr std::string_view kAnyMember = "*";

// Where a domain keeps the secrets that reads show as the mask: the server its OAuth 2.0 client secrets,
// every other domain its users' two-factor secrets.
std::vector<std::string> const& masked_secret_pattern(char const* domain) {
    static std::vector<std::string> const kServer = {kOAuthSettingsKey, std::string(kAnyMember), kOAuthClientSecretKey};
    static std::vector<std::string> const kUsers = {kUsersKey, std::string(kAnyMember), kSecretKey, kSecretValueKey};
    return std::string_view(domain != nullptr ? domain : "") == kServerDomain ? kServer : kUsers;
}

// A place that holds nothing (Null, an empty text) shows as it is: the mask stands for a secret that is there.
bool holds_secret(ConstValueRef secret) {
    if (!secret.bound() || secret.type() == ValueType::Null) return false;
    return secret.type() != ValueType::String || *secret.get_string() != '\0';
}

// Calls `leaf` with the parent object and the member name of every place below `node` that the pattern
// names from its element `at` on; the member need not exist.
template <class Leaf>
void walk_pattern(ValueRef node, std::vector<std::string> const& pattern, std::size_t at, Leaf const& leaf) {
    if (!node.bound() || !node.get_object().bound() || at >= pattern.size()) return;
    if (at + 1 == pattern.size()) {
        leaf(node, pattern[at]);
        return;
    }
    if (pattern[at] != kAnyMember) {
        walk_pattern(node[pattern[at]], pattern, at + 1, leaf);
        return;
    }
    for (auto const& [name, child] : node.get_object().entries()) walk_pattern(ValueRef(child), pattern, at + 1, leaf);
}

// As walk_pattern over a written value, with the stored node at the same place beside it; a place the
// stored configuration does not have is left out.
template <class Leaf>
void walk_pattern_beside(ValueRef written, ConstValueRef stored, std::vector<std::string> const& pattern,
                         std::size_t at, Leaf const& leaf) {
    if (!written.bound() || !written.get_object().bound() || !stored.bound() || at >= pattern.size()) return;
    if (at + 1 == pattern.size()) {
        leaf(written, stored, pattern[at]);
        return;
    }
    if (pattern[at] != kAnyMember) {
        walk_pattern_beside(written[pattern[at]], SymbolPath::const_child(stored, pattern[at]), pattern, at + 1, leaf);
        return;
    }
    for (auto const& [name, child] : written.get_object().entries()) {
        walk_pattern_beside(ValueRef(child), SymbolPath::const_child(stored, std::string(name)), pattern, at + 1, leaf);
    }
}

// The elements of a read or write path, up to a read's "{key}" step: what follows that step walks the list
// of member names, not the configuration.
std::vector<std::string> path_elements(char const* path, bool& lists_keys) {
    std::vector<std::string> elements = SymbolPath::elements(path != nullptr ? path : "", false);
    auto const keys = std::find(elements.begin(), elements.end(), kKeyPlaceholder);
    lists_keys = keys != elements.end();
    elements.erase(keys, elements.end());
    return elements;
}

// Makes `root` a configuration that holds nothing but an empty node at the place the path names, and
// answers that node.
ValueRef place_at(Value& root, std::vector<std::string> const& elements) {
    ValueRef slot(root);
    for (std::string const& element : elements) {
        slot.ensure_object();
        slot = slot.get_object().emplace(element);
    }
    return slot;
}

// The node at the place the path names inside what place_at built; unbound once a walk removed it.
ValueRef placed_node(Value& root, std::vector<std::string> const& elements) {
    ValueRef node(root);
    for (std::string const& element : elements) node = node[element];
    return node;
}

}  // namespace

void remove_excluded_config_keys(std::vector<std::string> const& default_keys, char const* domain, ValueRef value) {
    if (!value.bound() || !value.get_object().bound()) return;
    auto const remove = [](ValueRef parent, std::string const& member) { parent.get_object().remove(member); };
    ExcludedKeyPatterns const& own = excluded_key_patterns(domain);
    if (!own.patterns.empty()) {
        for (std::vector<std::string> const& pattern : own.patterns) walk_pattern(value, pattern, 0, remove);
    } else {
        for (std::string const& key : default_keys) {
            walk_pattern(value, SymbolPath::split_segments(key.c_str()), 0, remove);
        }
    }
    mask_config_secrets(domain, value);
}

void mask_config_secrets(char const* domain, ValueRef value) {
    walk_pattern(value, masked_secret_pattern(domain), 0, [](ValueRef parent, std::string const& member) {
        if (holds_secret(parent[member])) parent.get_object().insert_or_update(member, Value(kMaskedSecret));
    });
}

bool remove_excluded_config_keys_at(char const* domain, char const* path, Value& value) {
    bool lists_keys = false;
    std::vector<std::string> const elements = path_elements(path, lists_keys);
    // Below a top-level member that no hidden key starts with (and that is not where the domain keeps masked
    // secrets) nothing is hidden: the usual read of one setting needs no filtering.
    if (!elements.empty()) {
        std::string const& head = elements.front();
        ExcludedKeyPatterns const& own = excluded_key_patterns(domain);
        bool const may_mask = head == masked_secret_pattern(domain).front();
        if (!may_mask && !own.heads.contains(head) && !own.heads.contains(kAnyMember)) return true;
    }
    // The value goes back to its place in an otherwise empty configuration, so that a read below the top
    // hides just what a read of the whole configuration hides there. A list of member names holds no value,
    // but the names of a hidden member's members are as hidden as the member.
    Value root;
    ValueRef const slot = place_at(root, elements);
    if (lists_keys) {
        slot.set_type(ValueType::Map);
    } else {
        slot.swap(value);
    }
    remove_excluded_config_keys({}, domain, ValueRef(root));
    ValueRef const kept = placed_node(root, elements);
    if (!kept.bound()) {
        value = Value();
        return false;
    }
    if (!lists_keys) kept.swap(value);
    return true;
}

void keep_excluded_keys(char const* domain, char const* path, ConstValueRef stored, ValueRef write_value,
                        bool replace) {
    bool lists_keys = false;
    std::vector<std::string> const elements = path_elements(path, lists_keys);
    if (!write_value.bound() || lists_keys) return;
    Value root;
    ValueRef const slot = place_at(root, elements);
    slot.swap(write_value);
    if (replace) {
        for (std::vector<std::string> const& pattern : excluded_key_patterns(domain).patterns) {
            walk_pattern_beside(ValueRef(root), stored, pattern, 0,
                                [](ValueRef written, ConstValueRef kept, std::string const& member) {
                                    ConstValueRef const old = kept[member];
                                    if (old.bound() && !written[member].bound()) {
                                        written.get_object().insert(member, old);
                                    }
                                });
        }
    }
    walk_pattern_beside(ValueRef(root), stored, masked_secret_pattern(domain), 0,
                        [](ValueRef written, ConstValueRef kept, std::string const& member) {
                            ConstValueRef const given = written[member];
                            ConstValueRef const old = kept[member];
                            if (old.bound() && given.type() == ValueType::String &&
                                std::string_view(given.get_string()) == kMaskedSecret) {
                                written.get_object().insert_or_update(member, old);
                            }
                        });
    slot.swap(write_value);
}

uint32_t config_validation_options(std::string_view configuration) {
    return configuration == ConfigHandler::kDefaultConfiguration ? 0 : 2;
}

ConfigEditor::ConfigEditor(Context const& context, std::string domain, ConfigWriteOptions const& options,
                           std::string storage_key, ConfigDeleteCallback delete_callback,
                           DomainStore::WriteGuard& store, IStorageHost* storage_host, IConfigStorage* storage,
                           JsonSchemaStorage& schema_store)
    : context_(context), domain_(std::move(domain)), configuration_name_(options.configuration),
      subscribed_(options.subscribed), storage_key_(std::move(storage_key)),
      delete_callback_(std::move(delete_callback)), store_(store), storage_host_(storage_host), storage_(storage),
      schema_store_(schema_store) {}

Value& ConfigEditor::working_configuration() { return store_->configurations[configuration_name_]; }

uint32_t ConfigEditor::walk_flags_for_command(Command const& command) const {
    uint32_t const options = command_options(command);
    uint32_t flags = 0;
    if ((options & ConfigWriteOption::kReplace) != 0) flags |= ConfigWalkFlag::kReplace;
    if ((options & ConfigWriteOption::kDelete) != 0) flags |= ConfigWalkFlag::kDelete;
    if ((options & kCommandOptionImport) != 0) flags |= ConfigWalkFlag::kImport;
    if (configuration_name_ != ConfigHandler::kDefaultConfiguration) flags |= ConfigWalkFlag::kNamedConfiguration;
    return flags;
}

ConfigEditResult ConfigEditor::edit_command(Command& command, ConfigEditMode mode) {
    ConfigEditResult result;
    if (!is_config_command(command)) return result;

    uint32_t const flags = walk_flags_for_command(command);
    uint32_t const validation = config_validation_options(configuration_name_);
    Value& working = working_configuration();
    JsonSchemaPtr const schema = store_->schema;
    std::string const path = command.path() != nullptr ? command.path() : "";
    uint32_t const options = command_options(command);

    // What configuration reads hid, the client never saw: a replace keeps it, and a masked secret written
    // back is the stored one.
    ValueRef write_value = command.write_value();
    if ((options & ConfigWriteOption::kDelete) == 0) {
        keep_excluded_keys(domain_.c_str(), path.c_str(), ConstValueRef(working), write_value,
                           (options & ConfigWriteOption::kReplace) != 0);
    }

    ConfigWriteResult const written =
        write_config_value(context_, path, &working, schema, result.position, write_value, options, delete_callback_);
    if (written.result != ErrorValue::SUCCESS) {
        result.error = written.result.result();
        std::string const text = written.result.text();
        fail_command(command, result.error, text.empty() ? written.path : text);
        return result;
    }
    result.written_path = written.path;
    if (!result.position.element.empty() && result.position.root != nullptr) {
        result.written_path = result.position.parent_path;
        SymbolPath::append_element(result.written_path, result.position.element,
                                   node_at(working, result.position.parent_path).type());
    }

    // The written member on its own when it is there; else (removed) the whole configuration.
    ValueRef target = result.position.schema ? node_at(working, result.written_path) : ValueRef();
    ResultPair checked;
    if (target.bound() && mode != ConfigEditMode::TransactionLast) {
        // The member is checked on its own: its path goes into the error, which would name nothing for a
        // setting at the top (REQUIREAUTH 5 out of range) and only the part below it for a deeper one.
        checked = result.position.schema->validate(target, validation, result.written_path);
        if (checked == ErrorValue::REQUIRED_FIELD) checked = ResultPair();
        if (checked != ErrorValue::SUCCESS &&
            (options & (ConfigWriteOption::kAdd | ConfigWriteOption::kReplace)) != 0 &&
            command.write_value().type() == ValueType::Null) {
            checked.set_text(std::string("Command option '") +
                             ((options & ConfigWriteOption::kAdd) != 0 ? "Add" : "Replace") +
                             "' is used without writeValue. " + checked.text());
        }
    } else {
        result.whole_validated = true;
        if (mode != ConfigEditMode::TransactionPart && !subscribed_ && schema) {
            checked = schema->validate(ValueRef(working), validation);
        }
    }
    if (checked != ErrorValue::SUCCESS) {
        result.error = checked.result();
        fail_command(command, result.error, checked.text());
        return result;
    }

    std::optional<SymbolPath> filter;
    if (!path.empty()) {
        filter.emplace(path.c_str());
        if (!filter->is_valid()) {
            result.error = ErrorValue::INVALID_PARAMETER;
            fail_command(command, result.error, path);
            return result;
        }
    }
    Value const* const committed = published_configuration();
    ConstValueRef const old_root = committed != nullptr ? ConstValueRef(*committed) : ConstValueRef();
    ResultPair const walked =
        ConfigChangeWalker::run(storage_host_, schema_store_, context_, ValueRef(working), filter ? &*filter : nullptr,
                                old_root, "", schema, flags, result.changes, suppress_notifications_);
    if (walked != ErrorValue::SUCCESS) {
        result.error = walked.result();
        if (result.error == ErrorValue::EXTENSION) command.set_extension_result(static_cast<uint32_t>(result.error));
        fail_command(command, result.error, walked.text());
        return result;
    }

    if (result.position.root != nullptr) {
        ValueRef const parent = node_at(working, result.position.parent_path);
        if (!parent.bound()) {
            result.position.root = nullptr;
            result.position.type = ValueType::Null;
            result.error = ErrorValue::UNEXPECTED;
            fail_command(command, result.error, "Can't resolve insert position in extension configuration.");
            return result;
        }
        result.position.type = parent.type();
    }
    return result;
}

Value const* ConfigEditor::published_configuration() const {
    auto const& published = store_.published().configurations;
    auto const found = published.find(configuration_name_);
    return found != published.end() ? &found->second : nullptr;
}

void ConfigEditor::revert_working_copy() {
    Value const* const published = published_configuration();
    working_configuration() = published != nullptr ? *published : Value();
}

ErrorValue ConfigEditor::flush() { return storage_ != nullptr ? storage_->flush(context_) : ErrorValue::SUCCESS; }

ErrorValue ConfigEditor::commit_edits(CommandGroup& group, ChangeSet& changes,
                                      std::vector<ConfigEditResult> const& edits, Value* previous) {
    std::vector<Command*> commands;
    std::vector<ConfigEditResult const*> positions;
    std::size_t next = 0;
    for (std::size_t index = 0; index < group.size(); ++index) {
        Command* const command = group[index];
        if (!is_config_command(*command)) continue;
        if (next >= edits.size()) break;
        commands.push_back(command);
        positions.push_back(&edits[next++]);
    }
    return commit_commands(commands, changes, positions, previous);
}

ErrorValue ConfigEditor::commit_commands(std::vector<Command*> const& commands, ChangeSet& changes,
                                         std::vector<ConfigEditResult const*> const& edits, Value* previous) {
    ErrorValue result = ErrorValue::SUCCESS;
    Value& working = working_configuration();
    if (!changes.empty()) {
        store_->timestamp = Timestamp::now().nanoseconds();
        // Stored before readers see anything: a change the storage refused is neither live nor lost at the
        // next start.
        std::size_t stored = 0;
        for (; stored < commands.size() && storage_ != nullptr; ++stored) {
            ResultPair const written = storage_->write_values(
                context_, storage_key_.c_str(), configuration_name_.c_str(), "", edits[stored]->written_path.c_str(),
                &working, walk_flags_for_command(*commands[stored]));
            if (written != ErrorValue::SUCCESS) {
                result = written.result();
                fail_command(*commands[stored], result, written.text());
                break;
            }
        }
        if (result != ErrorValue::SUCCESS) {
            // The nodes stored before the failure go back to their committed state, which the writer side
            // holds again once reverted.
            revert_working_copy();
            for (std::size_t index = 0; index < stored; ++index) {
                storage_->write_values(context_, storage_key_.c_str(), configuration_name_.c_str(), "",
                                       edits[index]->written_path.c_str(), &working,
                                       walk_flags_for_command(*commands[index]));
            }
            store_->timestamp = store_.published().timestamp;
            changes.clear();
            return result;
        }
    }

    store_.publish();
    published_ = true;
    DataPair const& committed_pair = store_.published();
    Value const& committed = committed_pair.configurations.at(configuration_name_);

    if (!changes.empty() && !in_batch_) result = flush();

    // The writer side still holds the configuration before the change: the removed values come from it.
    Value& before = working_configuration();
    for (auto const& [path, change] : changes) {
        if (change.type != ConfigChangeType::Delete || previous == nullptr) continue;
        ValueRef const old_node = node_at(before, path);
        if (!old_node.bound()) continue;
        if (previous->type() != ValueType::Map) previous->set_type(ValueType::Map);
        previous->get_object().insert_or_update(path, ConstValueRef(old_node));
    }

    for (std::size_t index = 0; index < commands.size(); ++index) {
        Command& command = *commands[index];
        if ((command_options(command) & ConfigWriteOption::kDelete) != 0) {
            command.set_read_value(Value());
            continue;
        }
        std::string const path = command.path() != nullptr ? command.path() : "";
        std::optional<Value> node = committed_node(committed, path);
        Value read = node ? std::move(*node) : Value();
        // The answer of a write is a configuration read as well; a write of a hidden member answers nothing.
        remove_excluded_config_keys_at(domain_.c_str(), path.c_str(), read);
        command.set_read_value(std::move(read));
    }

    // The next edit starts from the committed state.
    before = committed;
    store_->timestamp = committed_pair.timestamp;

    if (configuration_name_ != ConfigHandler::kDefaultConfiguration) changes.clear();
    return result;
}

ErrorValue ConfigEditor::run_command(Command& command, ChangeSet* changes, Value* previous) {
    ConfigEditResult edit = edit_command(command, ConfigEditMode::Single);
    if (edit.error != ErrorValue::SUCCESS) {
        revert_working_copy();
        return edit.error;
    }
    if (!is_config_command(command)) return ErrorValue::SUCCESS;
    ErrorValue const committed = commit_commands({&command}, edit.changes, {&edit}, previous);
    if (committed != ErrorValue::SUCCESS) {
        command.set_server_result(committed);
        return committed;
    }
    if (changes != nullptr) merge_moved_changes(*changes, edit.changes);
    return committed;
}

ErrorValue ConfigEditor::run_commands(CommandGroup& group, ChangeSet* changes, Value* previous) {
    bool const was_in_batch = in_batch_;
    in_batch_ = true;
    ErrorValue result = ErrorValue::SUCCESS;
    for (std::size_t index = 0; index < group.size(); ++index) {
        Command& command = *group[index];
        if (!is_config_command(command)) continue;
        ChangeSet own;
        ErrorValue const ran = run_command(command, &own, previous);
        if (ran != ErrorValue::SUCCESS) {
            result = ran;
            continue;
        }
        if (changes != nullptr) merge_moved_changes(*changes, own);
    }
    in_batch_ = was_in_batch;
    if (!was_in_batch) {
        ErrorValue const flushed = flush();
        if (result == ErrorValue::SUCCESS) result = flushed;
    }
    return result;
}

ErrorValue ConfigEditor::run_transaction(CommandGroup& group, ChangeSet* changes, Value* previous) {
    std::vector<std::size_t> members;
    for (std::size_t index = 0; index < group.size(); ++index) {
        if (is_config_command(*group[index])) members.push_back(index);
    }
    std::vector<Command*> commands;
    std::vector<ConfigEditResult> edits;
    edits.reserve(members.size());
    ChangeSet collected;
    for (std::size_t n = 0; n < members.size(); ++n) {
        Command& command = *group[members[n]];
        ConfigEditMode const mode =
            n + 1 == members.size() ? ConfigEditMode::TransactionLast : ConfigEditMode::TransactionPart;
        ConfigEditResult edit = edit_command(command, mode);
        if (edit.error != ErrorValue::SUCCESS) {
            revert_working_copy();
            return edit.error;
        }
        merge_moved_changes(collected, edit.changes);
        edit.changes.clear();
        commands.push_back(&command);
        edits.push_back(std::move(edit));
    }
    if (commands.empty()) return ErrorValue::SUCCESS;
    std::vector<ConfigEditResult const*> positions;
    for (ConfigEditResult const& edit : edits) positions.push_back(&edit);
    ErrorValue const result = commit_commands(commands, collected, positions, previous);
    if (changes != nullptr && result == ErrorValue::SUCCESS) merge_moved_changes(*changes, collected);
    return result;
}

}  // namespace OrvixSrv
