// The change flow of the configuration manager: configuration commands and groups of them, their commits
// through the host's committer, and the making of named configurations.

#include <algorithm>
#include <memory>
#include <utility>

#include "Helper/symbol_path.h"
#include "OrvixSrv/Time.h"
#include "config/command_mapping.h"
#include "config/config_change_walk.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/domain_data.h"
#include "config_editor.h"

namespace OrvixSrv {

namespace {

// Schema document options of a schema read.
constexpr uint32_t kSchemaReadFlags = 0x420;
// The flag values are bit sets: 0x1c20 already contains 0x420 and 0x800 and adds 0x1000. That is
// why kSchemaConfigFlag is joined to the read flags further down but not to these.
constexpr uint32_t kSchemaDefinitionFlags = 0x1c20;
constexpr uint32_t kSchemaHideFlag = 0x40;
constexpr uint32_t kSchemaConfigFlag = 0x800;

// A skipped command does not count as part of the group, even with the configuration bit set: the
// group neither stamps it with a start time nor checks it against the batch rule.
bool is_group_config_command(Command const& command) {
    uint32_t const state = command_state(command);
    return (state & kCommandStateConfig) != 0 && (state & kCommandStateSkip) == 0;
}

// A null value alone means a read, so a delete, or a replace without a value, has to be recognised
// by its option bits. execute_config_command chooses between the editor and a plain lookup by this
// test.
bool is_write(Command const& command) {
    return command.write_value().type() != ValueType::Null ||
           (command_options(command) & (ConfigWriteOption::kReplace | ConfigWriteOption::kDelete)) != 0;
}

// A synchronous commit that failed after the editor had succeeded fails the command too: the apply step's
// refusal is what the caller reads.
void report_commit_failure(Command& command, ResultPair const& failure) {
    // A command that has already failed keeps its own result, which matters in a group, where one
    // commit failure is offered to several commands.
    if (failure == ErrorValue::SUCCESS || command.result() != ErrorValue::SUCCESS) return;
    command.set_server_result(failure.result());
    // The commit's text fills an empty reason but does not displace one the command already
    // carries.
    if (failure.text() != nullptr && *failure.text() != '\0' && *command.reason() == '\0') {
        command.set_reason(failure.text());
    }
}

// Null becomes the empty name, so commands without a domain compare as equal to each other in the
// group's domain check.
std::string domain_of(Command const& command) {
    char const* const domain = command.domain();
    return domain != nullptr ? domain : "";
}

// The schema of the node at the path: an index selects the item schema, a name the property schema. None
// for an unreadable path (`valid` false) or where no schema is left.
JsonSchemaPtr schema_along(JsonSchemaPtr schema, char const* path, bool& valid) {
    SymbolPath walker(path != nullptr ? path : "");
    valid = walker.is_valid();
    if (!valid) return {};
    // The walk ends as soon as a step finds no schema. valid stays true then, so the caller can
    // tell this case, in which it leaves the answer as it is, from a path it has to refuse.
    while (schema && walker.next()) {
        schema = walker.is_index() ? schema->item(walker.index()) : schema->child(walker.current());
    }
    return schema;
}

}  // namespace

// Finds or makes the queue of a domain under one lock, so two threads that ask for a new domain at
// the same time get the same queue and share one commit order. A null domain uses the entry of the
// empty name. The shared pointer keeps the queue alive for the caller once the lock is released.
std::shared_ptr<CommitQueue> ConfigHandler::commit_queue(char const* domain) {
    std::string_view const name = domain != nullptr ? domain : "";
    MutexLock const lock(commit_mutex_);
    auto found = commit_queues_.find(name);
    if (found == commit_queues_.end()) {
        found = commit_queues_.emplace(std::string(name), std::make_shared<CommitQueue>()).first;
    }
    return found->second;
}

// Turns an exception into a ResultPair, so the work built in commit_change has an answer to return
// and still reaches its bookkeeping after a throw. The return value only says whether result is a
// success; commit_change passes result itself on.
bool ConfigHandler::dispatch_commit(IConfigCommitter& committer, Context const& context, ChangeSet const& changes,
                                    Value const& value, std::string const& path, std::optional<double> request_id,
                                    ResultPair& result) {
    try {
        result = committer.commit(context, changes, value, path, request_id);
    } catch (...) {
        result = ResultPair(ErrorValue::UNEXPECTED, "The commit failed with an exception.");
    }
    return result.result() == ErrorValue::SUCCESS;
}

// Commits changes the caller has ready, such as a set gathered through options.collect, and asks
// for a synchronous commit. No removed value and no request go with it. The place in the order is
// taken at the time of this call, behind the places reserved earlier in the domain's queue.
ResultPair ConfigHandler::commit_published_changes(Context const& context, ChangeSet changes) {
    if (changes.empty()) return ResultPair();
    // Without a committer nothing is committed, as run_change does: no place in the order is taken.
    IConfigFlowHost* const host = flow_host_.load();
    if (host == nullptr || host->committer() == nullptr) return ResultPair();
    std::shared_ptr<CommitQueue> const queue = commit_queue(context.domain());
    return commit_change(queue, queue->reserve(), context, std::move(changes), Value(), true, std::nullopt);
}

// Hands a change set to the committer through the domain's queue. The slot must come from that
// same queue and is settled on both paths: by cancel where there is no committer, by submit
// otherwise. run_change reads the returned pair as the commit's outcome only when synchronously is
// set.
ResultPair ConfigHandler::commit_change(std::shared_ptr<CommitQueue> const& queue, CommitQueue::SlotPtr const& slot,
                                        Context const& context, ChangeSet changes, Value removed, bool synchronously,
                                        std::optional<double> request_id) {
    IConfigFlowHost* const host = flow_host_.load();
    IConfigCommitter* const committer = host != nullptr ? host->committer() : nullptr;
    CommitQueue::Post post = [host](std::function<void()> job) { host->post(std::move(job)); };
    if (committer == nullptr) {
        queue->cancel(slot, post);
        return ResultPair();
    }
    // The commit may outlive the call: it owns copies of everything it hands over.
    struct Arguments {
        Context context;
        ChangeSet changes;
        Value removed;
    };
    // The closure holds a shared pointer, so copying the work copies a pointer and not the change
    // set.
    auto arguments = std::make_shared<Arguments>(Arguments{context, std::move(changes), std::move(removed)});
    // The count goes up before the work is submitted. Were the commit to finish first,
    // finish_pending_commit would find running at 0 and leave it there; the later increment would
    // then make it 1 with nothing left to lower it, and the request's continuation would not run.
    if (!synchronously) count_pending_commit(request_id);
    CommitQueue::Work work = [this, committer, arguments, request_id, synchronously] {
        ResultPair result;
        dispatch_commit(*committer, arguments->context, arguments->changes, arguments->removed, std::string(),
                        request_id, result);
        if (!synchronously) {
            // The request waits for this commit whatever its outcome.
            finish_pending_commit(request_id);
            // Its answer may have gone before this commit ran; no connection waits on a commit of this
            // kind, so listeners the commit took off need not outlast it.
            release_retired_endpoints(arguments->context.hash());
        }
        return result;
    };
    return queue->submit(slot, std::move(work), synchronously, post);
}

// Runs one change of a domain: it opens the store for writing, lets the callback work through a
// ConfigEditor, reserves a place in the commit order and commits once the store is released. The
// result is the callback's, unless that succeeded and a synchronous commit failed; then it is the
// commit's, and commit_failure receives the full pair.
ErrorValue ConfigHandler::run_change(Context const& context, DomainStorePtr const& store,
                                     ConfigWriteOptions const& options,
                                     std::function<ErrorValue(ConfigEditor&, ChangeSet&, Value&)> const& run,
                                     std::optional<double> request_id, ResultPair* commit_failure) {
    char const* const domain = context.domain();
    IConfigFlowHost* const host = flow_host_.load();
    ChangeSet changes;
    Value removed;
    ErrorValue result = ErrorValue::SUCCESS;
    std::shared_ptr<CommitQueue> queue;
    CommitQueue::SlotPtr slot;
    {
        DomainStore::WriteGuard guard(store);
        // A nested guard is turned away before the editor exists, so the inner call changes
        // nothing and reserves no place.
        if (guard.nested()) return ErrorValue::RECURSION;
        IStorageHost* const storage_host = host != nullptr ? host->storage_host() : nullptr;
        JsonSchemaStorage& schemas = host != nullptr ? host->schema_store() : built_in_schema_store_;
        ensure_schema_ref_definition(schemas);
        // The editor asks this callback about deletes. Without a storage host it answers with a
        // default ResultPair, which this code also uses for success, so the delete goes ahead.
        ConfigDeleteCallback on_delete = [storage_host](Context const& asking, std::string const& path,
                                                        ConstValueRef value, std::string const& reference) {
            return storage_host != nullptr ? storage_host->before_delete(asking, path, value, reference) : ResultPair();
        };
        std::string key = host != nullptr ? host->domain_key(domain) : std::string();
        // The editor works on the open guard. It is declared after the guard and is therefore
        // destroyed before the guard releases the store.
        ConfigEditor editor(context, domain != nullptr ? domain : "", options, std::move(key), std::move(on_delete),
                            guard, storage_host, host != nullptr ? host->storage() : nullptr, schemas);
        result = run(editor, changes, removed);
        // The place in the commit order is taken before another change of the domain can publish.
        if (!changes.empty() && options.collect == nullptr && !options.skip_commit && host != nullptr &&
            host->committer() != nullptr) {
            // The result of the run plays no part here: a group that failed half way still commits
            // the changes it made. With options.collect set no place is taken, because the change
            // set goes to the caller instead.
            queue = commit_queue(domain);
            slot = queue->reserve();
        }
    }
    if (options.collect != nullptr) *options.collect = changes;
    if (slot) {
        // The write guard is gone by now, so the committer does not run under it. The slot taken
        // inside the guard still keeps the commits in the order of the changes.
        ResultPair const committed = commit_change(queue, slot, context, std::move(changes), std::move(removed),
                                                   options.commit_synchronously, request_id);
        // An editor failure takes precedence over a commit failure. The outcome of an asynchronous
        // commit is not known here and leaves the result alone.
        if (options.commit_synchronously && result == ErrorValue::SUCCESS && committed != ErrorValue::SUCCESS) {
            result = committed.result();
            if (commit_failure != nullptr) *commit_failure = committed;
        }
    }
    return result;
}

// Runs a single command. It checks that the configuration exists, fills in a requested previous
// value, then writes through run_change or reads through lookup_value, and finally wraps the
// answer with its schema if the command asks for that. A failed read is recorded in the command as
// well as returned.
ErrorValue ConfigHandler::execute_config_command(Context const& context, Command* command,
                                                 ConfigWriteOptions const& options, std::string const& /*guid*/,
                                                 bool create_missing, std::optional<double> request_id) {
    if (command == nullptr) return ErrorValue::INVALID_PARAMETER;
    char const* const domain = context.domain();
    ConfigWriteOptions own = options;
    if (has_request_hashes(domain)) own.subscribed = true;

    DomainStorePtr const store = find_domain_config(domain);
    {
        // This guard lives in a block of its own because run_change opens another one on the same
        // store. If it were still held there, that one would be nested and the write would end
        // with RECURSION.
        DomainStore::WriteGuard guard(store);
        if (guard.nested()) return ErrorValue::RECURSION;
        auto const found = guard->configurations.find(own.configuration);
        if (found == guard->configurations.end()) {
            // Only a caller that passes create_missing gets past this point without the
            // configuration; create_named_configuration does so, write_symbols does not.
            if (!create_missing) return ErrorValue::EXTENSION_CONFIG;
        } else {
            ConstValueRef const data = ConstValueRef(command->extension_data())[kServerDomain];
            // The previous value is supplied only where the extension data already has a member of
            // that name, so callers ask for it by putting one there. It is taken before the write,
            // as afterwards the old state would be gone.
            if (data.bound() && data["previousValue"].bound()) {
                // It goes back to the caller with the answer: as a read of the whole configuration shows it.
                Value previous(found->second);
                remove_excluded_config_keys({}, domain, ValueRef(previous));
                command->extension_data()[kServerDomain].get_object().insert_or_update("previousValue",
                                                                                       std::move(previous));
            }
        }
    }

    ErrorValue result = ErrorValue::SUCCESS;
    if (is_write(*command)) {
        ResultPair commit_failure;
        result = run_change(
            context, store, own,
            [command](ConfigEditor& editor, ChangeSet& changes, Value& removed) {
                return editor.run_command(*command, &changes, &removed);
            },
            request_id, &commit_failure);
        report_commit_failure(*command, commit_failure);
    } else {
        ConfigLookup found = lookup_value(command->path(), domain, own.configuration.c_str());
        // A read of a hidden member answers as a read of a member that is not there.
        if (found.result == ErrorValue::SUCCESS &&
            !remove_excluded_config_keys_at(domain, command->path(), found.value)) {
            found.result = ErrorValue::INVALID_SUBSYMBOL;
        }
        if (found.result != ErrorValue::SUCCESS) {
            command->set_server_result(found.result);
            result = found.result;
        } else {
            command->set_read_value(std::move(found.value));
        }
    }

    // With the Config option the answer becomes a map with "data", the value itself, and "schema",
    // the schema at the command's path. Without a schema there the plain value stays. This happens
    // after a successful write as well as after a read.
    if (result == ErrorValue::SUCCESS &&
        (command_options(*command) & static_cast<uint32_t>(CommandOption::Config)) != 0) {
        bool valid = true;
        JsonSchemaPtr const schema = schema_along(get_schema(domain, nullptr), command->path(), valid);
        if (!valid) return ErrorValue::INVALID_PARAMETER;
        if (schema) {
            IConfigFlowHost* const host = flow_host_.load();
            // Creator mode drops the hide flag. The schema is then read with 0x420 | 0x800 =
            // 0xc20, otherwise with 0xc60; without a host the flag stays on.
            uint32_t const hide = host != nullptr && host->creator_mode() ? 0 : kSchemaHideFlag;
            Value answer;
            ObjectView const members = answer.set_type(ValueType::Map).get_object();
            // The value is copied into the answer, since set_read_value replaces the command's
            // read value with that answer below.
            members.insert("data", Value(command->read_value()));
            ValueRef const document = members.emplace("schema");
            schema->to_value(document, kSchemaReadFlags | hide | kSchemaConfigFlag);
            // The definitions are added as a member, so a schema that was written as anything
            // other than an object is first turned into a map.
            if (document.type() != ValueType::Map && document.type() != ValueType::Struct) {
                document.set_type(ValueType::Map);
            }
            if (!ConstValueRef(document)["definitions"].bound()) {
                document.get_object().insert("definitions", Value().set_type(ValueType::Map));
            }
            SchemaPathCollector collector;
            // By now "definitions" exists, either from the schema itself or as the empty map just
            // inserted, and the collected definitions are written into it.
            schema->collect_paths(collector, document["definitions"], kSchemaDefinitionFlags | hide, {});
            command->set_read_value(std::move(answer));
        }
    }

    if (ICommandMapper* const state = command->mapper(); state != nullptr) {
        state->set_state_flags(state->state_flags() & ~kCommandStateMapped);
    }
    return result;
}

// Works in two passes. The first stamps the configuration commands, compares their domains and
// enforces the batch rule. The second either gives the whole group to one editor, when all
// commands share a domain and at least one writes, or runs the commands one by one.
ErrorValue ConfigHandler::execute_config_group(Context const& context, CommandGroup& group,
                                               std::string const& configuration, ChangeSet* collect,
                                               bool commit_synchronously, bool create_missing,
                                               std::optional<double> request_id) {
    ErrorValue result = ErrorValue::SUCCESS;
    std::string first_domain;
    bool seen = false;
    bool mixed = false;
    bool writes = false;
    bool batch = false;
    // The commands that broke a batch: answered with API here and not run.
    std::vector<Command*> refused;
    Command const* latest_batch = nullptr;
    for (std::size_t index = 0; index < group.size(); ++index) {
        Command& command = *group[index];
        if (!is_group_config_command(command)) continue;
        command.set_processed_start(Timestamp::now());
        // The state bit counts too: a command whose write value is null but which carries
        // kCommandStateWriteGiven still sends a group of one domain to the editor.
        if (is_write(command) || (command_state(command) & kCommandStateWriteGiven) != 0) writes = true;
        std::string const domain = domain_of(command);
        if (!seen) {
            seen = true;
            first_domain = domain;
        } else if (domain != first_domain) {
            mixed = true;
        }
        bool const in_batch = (command_options(command) & kCommandOptionBatch) != 0;
        if (latest_batch != nullptr && (!in_batch || domain_of(*latest_batch) != first_domain)) {
            // Once a batch has begun, every later command must belong to it, in the group's domain.
            command.set_server_result(ErrorValue::API);
            result = ErrorValue::API;
            // For the commands plain, batch, plain in one domain, the third ends here:
            // latest_batch stays on the second, refused holds one command, and the first two run
            // as separate commands, not as a transaction.
            refused.push_back(&command);
        } else if (in_batch) {
            latest_batch = &command;
        }
        batch = batch || in_batch;
    }
    if (!seen) return result;

    IConfigFlowHost* const host = flow_host_.load();
    // One editor run means one change set and one commit for the group. Two commands for one
    // domain and a third for another fail this test and become three runs, each with its own store
    // access and commit.
    if (!mixed && writes) {
        Context own(context);
        own.set_domain(first_domain.c_str());
        std::optional<std::string> const guid =
            host != nullptr ? host->extension_guid(first_domain.c_str()) : std::nullopt;
        if (!guid) {
            for (std::size_t index = 0; index < group.size(); ++index) {
                Command& command = *group[index];
                if (!is_group_config_command(command)) continue;
                command.set_reason("No configuration exists for this domain");
                command.set_server_result(ErrorValue::INVALID_DOMAIN);
            }
            return ErrorValue::EXTENSION_CONFIG;
        }
        ConfigWriteOptions options;
        options.configuration = configuration;
        options.collect = collect;
        options.commit_synchronously = commit_synchronously;
        options.subscribed = has_request_hashes(first_domain.c_str());
        // A group with a refused command is not run as a transaction, although it contains batch
        // commands.
        bool const transaction = batch && refused.empty();
        // The editor edits every command in the configuration state: the refused ones and those to skip leave
        // that state for the run.
        std::vector<Command*> hidden = refused;
        for (std::size_t index = 0; index < group.size(); ++index) {
            Command& command = *group[index];
            if ((command_state(command) & (kCommandStateConfig | kCommandStateSkip)) ==
                (kCommandStateConfig | kCommandStateSkip)) {
                // No command gets into the list twice: a refused command passed
                // is_group_config_command and so does not have the skip bit that is required here.
                hidden.push_back(&command);
            }
        }
        for (Command* command : hidden)
            command->mapper()->set_state_flags(command_state(*command) & ~kCommandStateConfig);
        ResultPair commit_failure;
        ErrorValue const ran = run_change(
            own, find_domain_config(first_domain.c_str()), options,
            [&group, transaction](ConfigEditor& editor, ChangeSet& changes, Value& removed) {
                return transaction ? editor.run_transaction(group, &changes, &removed)
                                   : editor.run_commands(group, &changes, &removed);
            },
            request_id, &commit_failure);
        // The group has one commit, so its failure goes to each command that wrote. The loop runs
        // before the hidden commands get their configuration bit back, so refused and skipped ones
        // are passed over.
        for (std::size_t index = 0; index < group.size(); ++index) {
            if (is_group_config_command(*group[index]) && is_write(*group[index])) {
                report_commit_failure(*group[index], commit_failure);
            }
        }
        // The state is read again and only the configuration bit is added, so other bits that
        // changed during the run are kept.
        for (Command* command : hidden)
            command->mapper()->set_state_flags(command_state(*command) | kCommandStateConfig);
        // A failure of the run hides the API result of a refused command; when the run succeeds,
        // that API result is still returned.
        return ran != ErrorValue::SUCCESS ? ran : result;
    }

    // This path serves groups of several domains and groups that only read. A failing command does
    // not stop the ones after it.
    for (std::size_t index = 0; index < group.size(); ++index) {
        Command& command = *group[index];
        if (!is_group_config_command(command) || std::find(refused.begin(), refused.end(), &command) != refused.end()) {
            continue;
        }
        std::string const domain = domain_of(command);
        Context own(context);
        own.set_domain(domain.c_str());
        std::optional<std::string> const guid = host != nullptr ? host->extension_guid(domain.c_str()) : std::nullopt;
        ErrorValue ran = ErrorValue::EXTENSION_CONFIG;
        if (guid) {
            ConfigWriteOptions options;
            options.configuration = configuration;
            options.collect = collect;
            options.commit_synchronously = commit_synchronously;
            ran = execute_config_command(own, &command, options, *guid, create_missing, request_id);
        }
        // The last failure is the one returned: if the first command fails with one code and the
        // third with another, the caller sees the third's, while each command keeps its own
        // result.
        if (ran != ErrorValue::SUCCESS) result = ran;
        if (ran == ErrorValue::EXTENSION_CONFIG) {
            command.set_reason(domain + " extension GUID not found.");
            command.set_server_result(ErrorValue::INVALID_DOMAIN);
        }
    }
    return result;
}

// Creates the configuration domain by domain, with the server's own domain last. The values
// written are the schema's configurable members taken from its defaults. The first failure ends
// the loop, and domains handled before it keep their new configuration.
ResultPair ConfigHandler::create_named_configuration(Context const& context, std::string const& name) {
    IConfigFlowHost* const host = flow_host_.load();
    std::vector<std::string> domains = host != nullptr ? host->domain_names() : std::vector<std::string>();
    domains.emplace_back(kServerDomain);
    for (std::string const& domain : domains) {
        Command command;
        bool exists = false;
        bool has_default = false;
        {
            // The read guard ends with this block, because execute_config_command opens the same
            // store for writing.
            DomainStore::ReadGuard const guard(find_domain_config(domain.c_str()));
            exists = guard->configurations.contains(name);
            has_default = guard->configurations.contains(kDefaultConfiguration);
            if (!exists && has_default && guard->schema) {
                command.mapper()->set_state_flags(kCommandStateConfig);
                Value defaults;
                guard->schema->default_value(ValueRef(defaults), 256);
                Value configurable;
                guard->schema->configurable_values(ValueRef(configurable), ConstValueRef(defaults));
                command.set_write_value(std::move(configurable));
            }
        }
        if (exists) return ResultPair();
        // Where no member is marked configurable the values are an empty object, so the configuration exists
        // there too; only a domain without a schema or a "default" configuration has nothing to hold it.
        if (!has_default || command.write_value().type() == ValueType::Null) continue;
        std::optional<std::string> const guid = host != nullptr ? host->extension_guid(domain.c_str()) : std::nullopt;
        // A domain without an extension GUID is passed over and not reported as a failure.
        if (!guid) continue;
        ConfigWriteOptions options;
        options.configuration = name;
        ErrorValue const result =
            execute_config_command(context.with_domain(domain.c_str()), &command, options, *guid, true, std::nullopt);
        // For the name "night" and the domain "Press" the text reads: The configuration 'night'
        // cannot be created in the domain 'Press', followed by a colon and the command's reason if
        // there is one.
        if (result != ErrorValue::SUCCESS) {
            std::string text = "The configuration '" + name + "' cannot be created in the domain '" + domain + "'";
            if (*command.reason() != '\0') text += std::string(": ") + command.reason();
            return ResultPair(result, text);
        }
    }
    return ResultPair();
}

}  // namespace OrvixSrv
