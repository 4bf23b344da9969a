#pragma once

// The editor of one domain's named configuration for one command group: each configuration command's write
// value goes into the writer side of the domain's store (the copy readers do not see), is validated against
// the domain's schema and walked against the committed configuration (which converts it, completes it, asks
// the domain's listeners and records the change set); then the changed nodes are stored and the writer side
// is published, so that readers see the whole change at once. Commands run one by one, each committed on
// its own, or as a transaction, of which nothing is committed unless every command succeeded.
//
// The editor holds nothing of its own beyond the group: the caller holds the store's write guard for the
// editor's whole life.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Value.h"
#include "config/change_set.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/configuration_reads.h"
#include "config/storage_host.h"
#include "config_write.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv {

// Puts back into the write value for `path` what reads hid from the writer, from the stored configuration:
// with `replace` the hidden members that the value leaves out, and a stored two-factor secret wherever the
// value carries its mask.
void keep_excluded_keys(char const* domain, char const* path, ConstValueRef stored, ValueRef write_value, bool replace);

// The schema's validation options for a configuration of that name: a named configuration holds only part
// of what "default" must have.
uint32_t config_validation_options(std::string_view configuration);

// The outcome of one command's edit.
struct ConfigEditResult {
    ErrorValue error = ErrorValue::SUCCESS;
    ChangeSet changes;
    ConfigInsertPosition position;
    // The path of the node the write reached, inside the configuration: what is stored and read back.
    std::string written_path;
    bool whole_validated = false;
};

// How edit_command is run.
enum class ConfigEditMode : int32_t {
    Single = 0,
    // A command of a transaction that is not the last: the whole configuration is checked with the last.
    TransactionPart = 1,
    TransactionLast = 2,
};

class ConfigEditor {
public:
    ConfigEditor(Context const& context, std::string domain, ConfigWriteOptions const& options, std::string storage_key,
                 ConfigDeleteCallback delete_callback, DomainStore::WriteGuard& store, IStorageHost* storage_host,
                 IConfigStorage* storage, JsonSchemaStorage& schema_store);
    ConfigEditor(ConfigEditor const&) = delete;
    ConfigEditor& operator=(ConfigEditor const&) = delete;

    // A command without the configuration-command state bit is left alone (SUCCESS).
    ConfigEditResult edit_command(Command& command, ConfigEditMode mode);
    // Stores the changed nodes of the group's configuration commands (one position each, in command order),
    // publishes the writer side and fills the commands' read values. A failing storage write reverts the
    // writer side and publishes nothing. `previous`, when given, receives the old value of each removed node.
    ErrorValue commit_edits(CommandGroup& group, ChangeSet& changes, std::vector<ConfigEditResult> const& edits,
                            Value* previous);
    // `changes` and `previous` may be null.
    ErrorValue run_command(Command& command, ChangeSet* changes, Value* previous);
    ErrorValue run_commands(CommandGroup& group, ChangeSet* changes, Value* previous);
    ErrorValue run_transaction(CommandGroup& group, ChangeSet* changes, Value* previous);
    // The writer side's configuration becomes the one readers see.
    void revert_working_copy();
    uint32_t walk_flags_for_command(Command const& command) const;

    void set_suppress_notifications(bool suppress) noexcept { suppress_notifications_ = suppress; }
    // The writer side was published at least once.
    bool published() const noexcept { return published_; }

private:
    ErrorValue commit_commands(std::vector<Command*> const& commands, ChangeSet& changes,
                               std::vector<ConfigEditResult const*> const& edits, Value* previous);
    ErrorValue flush();
    Value& working_configuration();
    // The configuration readers see; null when it does not exist.
    Value const* published_configuration() const;

    Context const& context_;
    std::string domain_;
    std::string configuration_name_;
    bool subscribed_ = false;
    bool suppress_notifications_ = false;
    bool in_batch_ = false;
    bool published_ = false;
    std::string storage_key_;
    ConfigDeleteCallback delete_callback_;
    DomainStore::WriteGuard& store_;
    IStorageHost* storage_host_;
    IConfigStorage* storage_;
    JsonSchemaStorage& schema_store_;
};

}  // namespace OrvixSrv
