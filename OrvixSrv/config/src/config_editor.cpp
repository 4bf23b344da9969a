#include "config_editor.h"

#include <map>
#include <optional>
#include <utility>

#include "Helper/symbol_path.h"
#include "Helper/value_paths.h"
#include "OrvixSrv/Time.h"
#include "command_mapping.h"
#include "config_change_walk.h"
#include "domain_data.h"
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

std::vector<std::string> const& excluded_config_keys(char const* domain) {
    static std::vector<std::string> const kDefault;
    static std::map<std::string, std::vector<std::string>, std::less<>> const kTable = {
        // The passphrase of the key is as secret as the key itself.
        {"OrvixSrv",
         {"CERTIFICATE", "KEY", "TEMPDH", "SELFSIGNEDROOTCA", "SELFSIGNEDROOTCAKEY", "ENDPOINTS", "KEYPASSWORD"}},
    };
    auto const found = kTable.find(std::string_view(domain != nullptr ? domain : ""));
    return found != kTable.end() ? found->second : kDefault;
}

void remove_excluded_keys(std::vector<std::string> const& default_keys, char const* domain, ValueRef value) {
    if (!value.bound() || !value.get_object().bound()) return;
    std::string_view const name(domain != nullptr ? domain : "");
    std::vector<std::string> const& own = excluded_config_keys(domain);
    std::vector<std::string> const& keys = own.empty() ? default_keys : own;
    for (std::string const& key : keys) value.get_object().remove(key);
    if (name == kServerDomainName) return;
    // A user's two-factor secret, wherever a domain keeps its users, is never given out.
    ValueRef users = value[kUsersKey];
    if (!users.bound() || !users.get_object().bound()) return;
    for (auto const& [user, entry] : users.get_object().entries()) {
        ValueRef secret = ValueRef(entry)[kSecretKey];
        if (!secret.bound() || !secret.get_object().bound()) continue;
        if (secret[kSecretValueKey].bound()) {
            secret.get_object().insert_or_update(kSecretValueKey, Value(kMaskedSecret));
        }
    }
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

    // Replacing the whole configuration keeps what configuration reads hide (the client never saw it).
    ValueRef write_value = command.write_value();
    if ((options & ConfigWriteOption::kReplace) != 0 && path.empty() && write_value.get_object().bound() &&
        working.get_object().bound()) {
        for (std::string const& key : excluded_config_keys(domain_.c_str())) {
            ConstValueRef const kept = ConstValueRef(working)[key];
            if (kept.bound() && !ConstValueRef(write_value)[key].bound()) {
                write_value.get_object().insert_or_update(key, kept);
            }
        }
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
        checked = result.position.schema->validate(target, validation);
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
        command.set_read_value(node ? std::move(*node) : Value());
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
