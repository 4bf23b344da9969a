#pragma once

// The configuration of every domain and of the named configurations, and the configured symbols of the
// server. The host holds one by value.
//
// Each domain has one store: a left-right lock over two copies of the domain's data, so that readers (on
// the road of every request) never block and never see half of a change, while the writers of one domain
// are serialised. Reads never fail loudly: a missing domain, configuration or value reads as Null.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/left_right_lock.h"
#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Listeners.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/String.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"
#include "WebSrv/endpoint_status.h"
#include "WebSrv/file_host.h"
#include "auth/session_data.h"
#include "config/change_set.h"
#include "config/command_mapping.h"
#include "config/commit_queue.h"
#include "config/config_apply_host.h"
#include "config/config_hints.h"
#include "config/domain_lookup.h"
#include "config/endpoint_listeners.h"
#include "config/file_access.h"
#include "config/publish_state.h"
#include "config/symbol_storage.h"
#include "config/value_record.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"
#include "values/symbol_definition.h"

namespace OrvixSrv {

class ConfigEditor;
class IConfigCommitter;
class IConfigFlowHost;
class Log;

// The data of one domain, twice in its store.
struct DataPair {
    DataPair();

    // "default" is the configuration in force; the others are named configurations beside it.
    std::map<std::string, Value, std::less<>> configurations;
    // Empty until the domain is loaded.
    JsonSchemaPtr schema;
    // Nanoseconds since 1970 of the last change; the time the pair was made until then.
    int64_t timestamp = 0;
    // A configuration other than "default" is being loaded from the storage.
    bool loading_named_configuration = false;
    // Keys of entries that the checks removed or amended while the server starts.
    std::vector<std::string> invalid_entries;
};

using DomainStore = LeftRightLock<DataPair>;
using DomainStorePtr = std::shared_ptr<DomainStore>;

// What a connection stated in its framework handshake.
struct FrameworkRecord {
    std::string version = "0.0.0.0";
    uint32_t value = 0;
};

// A lookup's result code (kept for the callers that care) and the value found, Null when none.
struct ConfigLookup {
    ErrorValue result = ErrorValue::SUCCESS;
    Value value;
};

// A request with a client-given id that waits for the asynchronous commits it started: how many still run,
// whether the request itself has finished, and what runs once both are true.
struct PendingCallback {
    int32_t running = 0;
    bool done = false;
    std::function<void()> continuation;
};

class ConfigHandler : public IOrvixSrvConfigListener, public IOrvixSrvExportListener, public ISymbolStorage {
public:
    static constexpr auto const& kDefaultConfiguration = OrvixSrv::kDefaultConfiguration;
    // Handshake versions a client framework may state, and what a stated one stores.
    static constexpr uint32_t kFrameworkHandshakeValue = 8192;

    ConfigHandler();
    ConfigHandler(ConfigHandler const&) = delete;
    ConfigHandler& operator=(ConfigHandler const&) = delete;
    ~ConfigHandler() override;

    // The host's domain registry, for the status texts of domains; set once before the host runs. Without
    // it only the server's own domain has status texts.
    void set_domain_lookup(IDomainLookup const* lookup) noexcept { domain_lookup_.store(lookup); }

    // What the change flow needs of the host; set once before the first change. Without it a change is
    // published but neither stored nor committed, and no domain has an extension GUID.
    void set_flow_host(IConfigFlowHost* host) noexcept { flow_host_.store(host); }
    IConfigFlowHost* flow_host() const noexcept { return flow_host_.load(); }

    // ---- The change flow
    //
    // A change holds the domain's write guard while the editor runs and publishes; it is committed after the
    // guard is released. Commits of one domain run one after the other in the order of their changes,
    // whether synchronous or not, so that what the committer persists never goes back to an older value.

    // One configuration command of the context's domain: a write when it has a write value or the option
    // Replace or Delete, else a read (with the option Config, the value read together with its schema).
    // A synchronous commit's failure is the result. `guid` is the domain's extension GUID as the caller
    // found it (a caller without one does not get here); the storage key is the host's domain key.
    ErrorValue execute_config_command(Context const& context, Command* command, ConfigWriteOptions const& options,
                                      std::string const& guid, bool create_missing, std::optional<double> request_id);
    // The configuration commands of a group (state Config set, Skip clear): as one change when they are all
    // of one domain and one of them writes, else one by one.
    ErrorValue execute_config_group(Context const& context, CommandGroup& group, std::string const& configuration,
                                    ChangeSet* collect, bool commit_synchronously, bool create_missing,
                                    std::optional<double> request_id);
    // Creates the named configuration in every domain that has a "default" one, in memory and in the storage,
    // from the values of the domain's schema defaults that are marked configurable (an empty object when none
    // is). A domain whose change fails stops the loop: its result, with a text that names the domain.
    ResultPair create_named_configuration(Context const& context, std::string const& name);

    // ---- Named configurations going away
    //
    // Both work on the host's domains and then the server's own, one domain's store at a time, and answer
    // RECURSION (stopping there) when the calling thread is already writing a domain's store.

    // Drops the named configuration from every domain, in the storage and in memory. A domain without an
    // extension GUID is left out and gives EXTENSION_CONFIG; the first failure is the result.
    ErrorValue remove_configuration(Context const& context, std::string const& name);
    // Copies every domain's configuration `old_name` to `new_name`, renames the entry of CONFIGURATIONS and
    // drops the old name in memory. ENTRY_NOT_FOUND when CONFIGURATIONS does not list `old_name`,
    // EXTENSION_CONFIG when a domain has no GUID or no data under it; a failed copy or CONFIGURATIONS write
    // removes the new name again.
    ErrorValue rename_configuration(Context const& context, std::string const& old_name, std::string const& new_name);

    // ---- Loading stored configurations
    //
    // The domain initialisation loads each configuration of a domain into the domain's DataPair before the
    // host's start-up commit, on its own thread; it passes its load flags and the domain's version text on
    // to the storage unchanged and chooses whether the checks collect.

    // Load flag: the caller has already placed the configuration's value in the DataPair; it is stored, not
    // read.
    static constexpr uint32_t kLoadValuePlaced = 0x08;

    // Reads the configuration `name` from the storage into `pair` (under the domain's `storage_key`), or
    // stores its start value when nothing is stored (or the caller placed one) and reads that back: FIRST_INIT
    // then. The loaded configuration is checked (check_loaded_configuration, with `collect`); entries the
    // checks dropped are written back and reported in one entry of `log`. UPGRADE and every other failure of
    // the read end the load unchecked; a failed store is logged and is the result. Without storage: STORAGE.
    ResultPair load_stored_configuration(DataPair& pair, Context const& context, std::string const& storage_key,
                                         std::string const& name, std::string const& version, uint32_t flags,
                                         bool collect, std::vector<std::shared_ptr<Log>>& log,
                                         ChangeSet* changes = nullptr);
    // Walks a freshly loaded configuration along `schema` as a change from nothing (converting it to the
    // schema's types and asking the domain's listeners before every node), then validates the whole of it as
    // the change flow does. With `collect`, the server's own checks may drop failing entries and record
    // their keys in `invalid_entries` (collect_invalid_entry) instead of refusing. Nothing to check without
    // a schema. `flags` are the load flags.
    ResultPair check_loaded_configuration(IConfigFlowHost& host, Context const& context, Value& configuration,
                                          std::string const& name, JsonSchemaPtr const& schema, uint32_t flags,
                                          bool collect, std::vector<std::string>& invalid_entries,
                                          ChangeSet* changes = nullptr) EXCLUDES(collect_mutex_);
    // For the server's own before-change checks: while a loaded configuration of the context's domain is
    // checked in collect mode, `key` joins its invalid entries and the answer is true: the check then
    // removes the entry from the value itself and lets the value pass. False otherwise: the check refuses.
    bool collect_invalid_entry(Context const& context, std::string key) EXCLUDES(collect_mutex_);

    // ---- The stores

    // The domain's store, made empty on first use; never null.
    DomainStorePtr find_domain_config(char const* domain) EXCLUDES(handler_mutex_);

    // The value at the symbol path inside the domain's named configuration; the whole configuration for an
    // empty or null path. Codes: INVALID_POINTER without a domain name, EXTENSION_CONFIG for a missing or
    // Null configuration, INVALID_SUBSYMBOL when nothing is at the path.
    ConfigLookup lookup_value(char const* path, char const* domain, char const* configuration = kDefaultConfiguration);
    // As lookup_value, each key selecting a member of the value reached so far; a Null configuration is
    // not refused.
    ConfigLookup lookup_value_at(std::vector<std::string> const& keys, char const* domain,
                                 char const* configuration = kDefaultConfiguration);
    // The value found, or Null: `target` is replaced either way.
    void get_value(ValueRef target, char const* path, char const* domain,
                   char const* configuration = kDefaultConfiguration);
    void get_value_at(ValueRef target, std::vector<std::string> const& keys, char const* domain,
                      char const* configuration = kDefaultConfiguration);
    // The domain's configuration schema for an empty path, else the schema of the element at the symbol
    // path, whose first element is the configuration's symbol name ("OrvixSrv.Config::USERS"); empty when
    // the domain has no schema or the path leads nowhere.
    JsonSchemaPtr get_schema(char const* domain, char const* path);

    // ---- Schemas of configured symbols (symbol_schemas.cpp)

    // The symbol's schema for `version`, or its current schema without one; empty for a name that is not
    // configured. The schema is shared and may be used after the table changed.
    JsonSchemaPtr get_symbol_schema(char const* name, std::optional<double> version) EXCLUDES(symbol_mutex_);
    // The schema of what a function symbol is called with (its "writeValue"), found as get_symbol_schema
    // finds the symbol's; empty for a symbol that is no function or is not configured.
    JsonSchemaPtr get_write_value_schema(char const* name, std::optional<double> version) EXCLUDES(symbol_mutex_);

    // ---- Configured symbols

    // The number of changes of the configured-symbol map.
    uint32_t symbol_version() const EXCLUDES(symbol_mutex_);
    // The symbol's (MAPPING, SUBSYMBOL_MAPPING) for the name the command had before it was mapped, with
    // the mapping resolved; none when that name is not configured.
    std::optional<std::pair<std::string, std::string>> resolve_command_mapping(Command const& command)
        EXCLUDES(symbol_mutex_);

    // ---- Entries and values of configured symbols (symbol_entries.cpp; execute_stored_symbol in
    // symbol_checks.cpp)

    // Writes `entry` as SYMBOLS::<name> of the server's "default" in the caller's name, with the caller's
    // user groups, through the host's access check and the checks before a change: INVALID_PATH for a name
    // the key rules refuse. NAME is taken out of the entry for the write and put back whatever the outcome.
    // With a SUBSYMBOL_MAPPING (one leading "::" dropped) SCHEMA becomes the part of the schema at that
    // path, compiled under ("orvix:server", `schema_namespace`); a schema that does not compile ends it with
    // its code. An entry equal to the stored one writes nothing. A refusal's reason goes into `command`.
    ErrorValue add_symbol(Context const& caller, ValueRecord const& groups, Command& command, ValueRef entry,
                          std::string const& name, std::string const& schema_namespace);
    // The definition a domain's manifest gives one of its symbols: the schema document of its readValue,
    // or only "type": "null" for a schema of Null, with the visibility the entry asks for. A writeValue is
    // first folded into readValue as its member "writeValue", which changes `entry`. Kept per entry: equal
    // entries share one definition.
    Value manifest_symbol_definition(std::string const& symbol, std::string const& domain, ValueRef entry)
        EXCLUDES(symbol_mutex_);
    // For tests: how many manifest definitions are kept, and the hash that files them (the structural hash
    // of the entry when unset). The hash is set before the first definition is asked for.
    std::size_t manifest_cache_size() const EXCLUDES(symbol_mutex_);
    void set_manifest_entry_hash(std::function<uint32_t(ConstValueRef)> hash);

    // ---- Hints, definitions and configured symbols (hint_definition_checks.cpp)
    //
    // The configured symbols are the built-in ones and the entries of SYMBOLS in the server's "default",
    // compiled in the host's shared schema store. The apply steps enter a committed entry (and drop a
    // removed one) one by one; the check before a change only compiles it, so a refused change leaves the
    // table as it was.

    // What a look-up among the active hints found; `found` is clear (and the rest empty) when nothing.
    struct ActiveHint {
        std::string name;
        Event event;
        bool found = false;
    };
    // The caller holds the mutex that guards `hints`.
    static ActiveHint find_active_hint(std::map<std::string, Event> const& hints, std::string const& name);
    // As find_active_hint; a found hint leaves the map.
    static ActiveHint take_active_hint(std::map<std::string, Event>& hints, std::string const& name);
    // Inserts or replaces the server alarm of that name.
    void store_server_alarm(std::string const& name, Event const& event) EXCLUDES(server_alarm_mutex_);
    // Refills the server alarms from the event store: every CONFIGURATION_HINT of the server domain that
    // still waits for confirmation or is confirmed. Run once at start-up, before requests are served; a
    // failed listing restores nothing.
    void restore_active_hints() EXCLUDES(server_alarm_mutex_);

    // The check before a change of DISABLED_CONFIGURATION_HINTS elements, DEFINITIONS, USEINT64STRING,
    // SYMBOLS, CUSTOM_CSS and EXTENSIONS keys of the server configuration; none for any other key. The value
    // may be rewritten (a normalised PATH, a built-in definition dropped while the server starts). Nothing
    // is registered here: the apply steps register what was committed.
    std::optional<ResultPair> validate_hint_and_definition_settings(Context const& context, std::string const& key,
                                                                    ValueRef value, bool starting)
        EXCLUDES(server_alarm_mutex_, symbol_mutex_);

    // Enters the committed SYMBOLS entry of that name (compiled again, keeping the value of the definition it
    // replaces), or drops the name when the entry is gone and came from SYMBOLS. A built-in symbol is never
    // replaced. Every change of the table raises the symbol version.
    void register_configured_symbol(std::string const& name) EXCLUDES(symbol_mutex_);
    // Brings the table in line with the whole committed SYMBOLS: entries compiled again, names no longer
    // there dropped.
    void reload_configured_symbols() EXCLUDES(symbol_mutex_);
    // Registers the committed DEFINITIONS below `path` ("DEFINITIONS", one namespace or one definition) in
    // "orvix:server", each under its name without the "<namespace>-" prefix; one that does not compile or
    // replaces a built-in one is left out.
    void register_committed_definitions(std::string const& path);
    // Drops from "orvix:server" the definitions that `removed`, the value deleted at `path`, held.
    void remove_committed_definitions(std::string const& path, ConstValueRef removed);
    // INT64 and UINT64 of the server namespace refer to the string forms for true, the binary forms for
    // false; a refusal is ignored.
    void register_int64_forms(bool as_string);

    // Before a symbol is added: SUCCESS without a schema; INVALID_SYMBOL when the schema forbids mapping;
    // with CHECKCOMPLEXITY true, REQUEST_TOO_LARGE when the schema counts more symbols than
    // SYMBOL_COMPLEXITY_LIMIT (the counts go into the command's read value). The entry is completed (ACCESS
    // of a read-only schema, HIDDEN) and the definitions the schema refers to that the server namespace
    // lacks are written into DEFINITIONS in the caller's name, with the caller's `groups`. The first
    // failing write ends it; the writes before it stay.
    ErrorValue check_symbol_complexity(Context const& caller, ValueRecord const& groups, Command& add_symbol,
                                       ValueRef entry, JsonSchemaPtr const& schema);
    // The configured symbols as the symbol listing shows them: one member per symbol, in name order.
    void list_symbols(ValueRef target) EXCLUDES(symbol_mutex_);
    // Completes one symbol's listing entry: no empty SUBSYMBOL_MAPPING, its VERSIONS, and as SCHEMA the
    // domain's configuration schema for a "Config" symbol, else its own schema document.
    void symbol_list_entry(Value& entry, SymbolDefinition& definition);

    // While a configuration other than "default" of the domain is loaded from the storage.
    bool loading_named_configuration(char const* domain) EXCLUDES(collect_mutex_);
    // The load's mark of the above, set and cleared around the load.
    void mark_named_load(std::string const& domain, bool loading) EXCLUDES(collect_mutex_);

    // ---- The checks of a command's symbol, which the host's access check runs
    //
    // The configured symbols are the built-in ones and the committed entries of SYMBOLS in the server's
    // "default" configuration (register_configured_symbol). A built-in symbol is never replaced by a SYMBOLS
    // entry of its name.

    // Maps the command onto its configured symbol (map_command_symbol): Prepared is set first, Config for a
    // configuration symbol and Skip when the settings say so.
    ErrorValue resolve_command_symbol(Command& command, std::optional<SymbolSettings>& settings,
                                      CommandPagingStore* paging, JsonSchemaPtr* schema = nullptr);
    // The same with the settings as the store shares them.
    ErrorValue resolve_command_symbol(Command& command, MappedSymbol& mapped, CommandPagingStore* paging,
                                      JsonSchemaPtr* schema = nullptr);
    // Checks what the command writes to the configured symbol `symbol`: SYMBOL_NOT_MAPPED when it is not
    // configured; a symbol mapping the configuration itself ("Config") is left to the change flow. The
    // schema of the command's version (a function's write-value schema) is followed down `segments`, up to
    // the first function on the way; a segment without a schema is ENTRY_NOT_FOUND. A paged write first
    // reads the whole current value through the flow host and is validated as a write of all of it. The
    // validator's failure text becomes the command's reason.
    ErrorValue check_symbol_write_value(Context const& context, Command& command,
                                        std::vector<std::string> const& segments, std::string const& symbol)
        EXCLUDES(symbol_mutex_);
    // Reads or writes a symbol whose value the server keeps (one that does not use its mapping), at the
    // command's path below the symbol. A Null value first takes "persistedOfflineValue", then the schema's
    // default; a write puts the write value at the path (members the schema describes are made on the way)
    // and stores the whole value only when its schema takes it, and a symbol with "persistedOfflineValue"
    // writes the value there as well. A Null write is a write for a function symbol or with
    // kCommandStateWriteGiven. "previousValue" in the extension data's "OrvixSrv" gets the value before the
    // command. INVALID_SUBSYMBOL for an unknown symbol or a path that leads nowhere. The server result is the
    // answer; a failed persistence is reported there while the value in memory stays changed.
    ErrorValue execute_stored_symbol(Command& command) EXCLUDES(symbol_mutex_);
    // Checks `value` against the schema of the symbol that the symbol path names, for `version`, at the
    // member the path names below it (the whole value when the schema has no such member), without changing
    // it; `flags` are the schema's validation options. SYMBOL_SCHEMA_MISSING for a symbol that is not
    // configured or has no schema of that version. (config_lookups.cpp)
    ResultPair validate_symbol_value(char const* symbol, double version, ConstValueRef value, int32_t flags);

    // ---- Applying committed changes (config_apply.cpp; dispatch_commit in config_flow.cpp)

    // The one hand-over of a committed change set to the host's committer, which tells the domain's on_*
    // listeners (for the server domain this handler's own apply steps): every commit of the change flow and
    // of a domain's initialisation comes here from its domain's commit queue, on the thread that runs the
    // queue. True when the committer took the change; `result` is its answer, UNEXPECTED when it threw.
    static bool dispatch_commit(IConfigCommitter& committer, Context const& context, ChangeSet const& changes,
                                Value const& value, std::string const& path, std::optional<double> request_id,
                                ResultPair& result);
    // Commits a change set that a domain's initialisation published outside the change flow: synchronously,
    // after the commits of the domain's earlier changes. The committer's answer; SUCCESS without one.
    ResultPair commit_published_changes(Context const& context, ChangeSet changes);
    // Removes every stored named configuration other than "default" that CONFIGURATIONS of the server's
    // "default" no longer lists, in the storage's order, from every domain; the first failure, or SUCCESS.
    ErrorValue apply_configurations(Context const& context);
    // For every configured symbol of the domain: whether its manifest asks for strict property validation,
    // and the NAME of the extension behind it. Nothing for a domain the host does not know.
    void refresh_domain_symbols(char const* domain) EXCLUDES(symbol_mutex_);

    // ---- What a domain's initialisation writes of the server configuration (config_domain_init.cpp)

    // Writes EXTENSIONS::<domain>::METADATA::<key> of the server's "default" in the server's context; the
    // write is stored without a commit, so no listener hears of it and the extension is not loaded again.
    ResultPair set_extension_metadata(std::string const& domain, std::string const& key, Value const& value);
    // Removes the non-dynamic SYMBOLS entries of the domain whose MAPPING is not among `provided_mappings`,
    // each with its own synchronous deletion in the server's context, and their definitions; the symbol
    // version rises once per removed symbol. A deletion that fails leaves its entry and the others go on.
    void prune_unmapped_symbols(std::string const& domain, std::set<std::string> const& provided_mappings)
        EXCLUDES(symbol_mutex_);

    // ---- Look-ups of the configured symbols, user groups and a domain's change time (config_lookups.cpp).
    // Each takes one mutex for its own duration; a name is looked up exactly.

    // The symbol's DOMAIN; none when the name is not configured.
    std::optional<std::string> find_symbol_domain(char const* name) EXCLUDES(symbol_mutex_);
    // A copy of the symbol's definition; none when the name is not configured.
    std::optional<SymbolDefinition> symbol_definition(char const* name) EXCLUDES(symbol_mutex_);
    // The symbol's MAPPING; none when the name is not configured.
    std::optional<std::string> find_symbol_mapping(char const* name) EXCLUDES(symbol_mutex_);
    // The symbol's FLOODPROTECTION_LEVEL (-1 without one); none when the name is not configured.
    std::optional<int8_t> find_symbol_flood_level(char const* name) EXCLUDES(symbol_mutex_);
    // As find_symbol_domain; `is_config` tells whether it is a configuration symbol and is left alone for a
    // name that is not configured.
    std::optional<std::string> find_symbol_domain_and_kind(char const* name, bool& is_config) EXCLUDES(symbol_mutex_);
    // The member path as the symbol's schema of that version writes it: "" for a function symbol, none for
    // a symbol that is not configured, has no schema of the version or lacks a step of the path.
    std::optional<std::string> canonical_symbol_path(char const* name, double version, std::string_view path) override
        EXCLUDES(symbol_mutex_);
    // The group's entry of USERGROUPS in the server's "default"; AUTH_GROUP_NOT_FOUND when it is Null, and
    // `out` is then left as it was.
    ErrorValue get_user_group(std::string const& group, Value& out);
    // Group name -> its entry, for every name of the vector that get_user_group finds.
    Value get_user_groups_map(ConstValueRef groups);
    // The change time kept with the domain's committed configuration; the default time when the domain has
    // no store or its store holds no configuration.
    Timestamp config_timestamp(char const* domain);
    // Whether the configuration path names no remote server that is also an extension, and no extension
    // that is also a remote server.
    bool is_domain_name_free(std::string_view path);
    // ";" before each element's text.
    static std::string join_with_semicolons(ConstValueRef list);

    // ---- Framework handshake

    // Stores the version a connection's client framework states: "1.0.0.0" or "1.0.0.1", else
    // INTERFACE_VERSION and nothing is stored.
    ResultPair framework_handshake(Session const& session, std::string_view version) EXCLUDES(symbol_mutex_);
    // The stated version of the session's connection, "0.0.0.0" without a handshake.
    std::string framework_version(Session const& session) const EXCLUDES(symbol_mutex_);
    // A connection has ended: its socket's handshake record goes.
    void remove_socket(uint32_t socket_id) EXCLUDES(symbol_mutex_);

    // ---- Connection statistics

    int64_t active_sessions() const EXCLUDES(statistics_mutex_);
    uint32_t active_sockets() const EXCLUDES(statistics_mutex_);
    uint32_t accepted_sockets() const EXCLUDES(statistics_mutex_);
    void add_active_sockets(int32_t delta) EXCLUDES(statistics_mutex_);
    void add_accepted_sockets(int32_t delta) EXCLUDES(statistics_mutex_);
    void add_traffic_in(double bytes) EXCLUDES(statistics_mutex_);
    void add_traffic_out(double bytes) EXCLUDES(statistics_mutex_);
    double traffic_in() const EXCLUDES(statistics_mutex_);
    double traffic_out() const EXCLUDES(statistics_mutex_);
    // A web connection's report: the two socket deltas are added (truncated) when they are not zero, the
    // traffic when it is positive.
    void add_connection_statistics(double active, double accepted, double received, double sent);

    // ---- Server alarms waiting for confirmation

    // The stored event of the alarm of that name.
    std::optional<Event> find_server_alarm(ConstAlarmView const& alarm) const EXCLUDES(server_alarm_mutex_);
    // An alarm that waits for confirmation or is confirmed is stored under its name; any other removes the
    // entry of its name.
    void update_server_alarm(Context const& context, ConstAlarmView const& alarm) EXCLUDES(server_alarm_mutex_);

    // The name of a configuration hint; "" for a code that names none.
    static char const* hint_name(ConfigurationHint hint) noexcept;
    // Whether a matching FILES key of `key_length` takes the slot's setting over the rule that holds it: the
    // longer key wins; between equally long ones an exact-case match beats a case-insensitive one, and among
    // case-insensitive matches the key that sorts first (byte order) wins.
    static bool file_rule_precedes(FileRuleSlot const& slot, std::size_t key_length, std::string_view key, bool exact);

    // ---- Requests working on a domain's configuration

    void add_subscription_hash(char const* domain, uint32_t hash) EXCLUDES(handler_mutex_);
    // True when this was the hash's last use.
    bool remove_subscription_hash(char const* domain, uint32_t hash) EXCLUDES(handler_mutex_);
    bool has_request_hashes(char const* domain) const EXCLUDES(handler_mutex_);

    // Raised for the duration of server-side symbol maintenance and of a publish; while it is above zero
    // the guards of the SYMBOLS entries let changes through.
    std::atomic<int32_t>& internal_change_count() noexcept { return internal_changes_; }
    // Who is publishing the project; a running publish holds a reference on the internal-change count.
    PublishState& publish_state() noexcept { return publish_state_; }

    // ---- Requests that wait for their commits
    //
    // A request with a client-given id registers a continuation before it starts; every asynchronous commit
    // it causes is counted up before it is handed to the committer and down when it has finished; the
    // continuation runs once, after the request has finished and no commit of it runs any more, on the
    // thread of whichever came last and never under the table's mutex. Ids are compared exactly.

    // Registers the continuation of the request (an earlier one of the same id is replaced).
    void on_commits_done(double request_id, std::function<void()> continuation) EXCLUDES(pending_mutex_);
    // One more running commit; nothing without an id or an entry.
    void count_pending_commit(std::optional<double> request_id) EXCLUDES(pending_mutex_);
    // One running commit fewer (never below 0); may run the continuation.
    void finish_pending_commit(std::optional<double> request_id) EXCLUDES(pending_mutex_);
    // The request has finished (its API callback has completed): its entry is marked done and, unless
    // commits of it still run, its continuation runs once. An unknown id does nothing.
    void complete_pending_callback(double request_id) EXCLUDES(pending_mutex_);

    // ---- ISymbolStorage

    String symbol_domain(char const* name, bool& is_config) override EXCLUDES(symbol_mutex_);
    std::optional<SymbolSettings> symbol_settings(char const* name) override EXCLUDES(symbol_mutex_);
    JsonSchemaPtr symbol_schema(char const* name, double version) override EXCLUDES(symbol_mutex_);
    void symbol_settings_and_schema(char const* name, double version, std::optional<SymbolSettings>& settings,
                                    JsonSchemaPtr& schema) override EXCLUDES(symbol_mutex_);
    std::shared_ptr<SymbolSettings const> shared_symbol_settings(char const* name, double version,
                                                                 JsonSchemaPtr& schema) override
        EXCLUDES(symbol_mutex_);
    String domain_status_text(char const* domain, int32_t code) override;
    uint32_t handshake_value(Session const& session) override EXCLUDES(symbol_mutex_);
    ErrorValue export_symbol_definition(char const* domain, Value& symbols,
                                        SymbolDefinition const& definition) override;
    // The key of a symbol in SYMBOLS: the server's own symbols by their bare name (its configuration symbol
    // excepted), every other one as "<domain>.<name>".
    static std::string symbol_entry_key(std::string_view domain, SymbolSettings const& settings);
    // Writes `symbols` as SYMBOLS of the server's "default" configuration in the server's context, committed
    // synchronously; `symbols` is given back. The result is the run's failure, else the command's own result.
    ErrorValue write_symbols(Value& symbols) override;
    // As above; with `collect` the change set is copied there and the caller commits it.
    ErrorValue write_symbols(Value& symbols, ChangeSet* collect);

    // ---- Server events (the host hands over those of its subscriptions for the handler)

    // One event as a subscriber reads it ("name", "payload"): DOMAIN_INITIALIZED of the user management
    // lets remote endpoints start once the administrator is usable (allow_remote_endpoints_when_ready),
    // and discovery begin once the server's own session passes check_admin_password; RELOAD_DOMAIN with a
    // domain name reloads that domain (reload_extension_domain); any other event
    // changes nothing here.
    void on_server_event(ConstValueRef event);
    // A loaded domain whose EXTENSIONS entry names none of the built-in extensions is loaded again by a job on
    // the host pool (whose result nobody reads); an unknown domain, one without an extension configuration
    // and a built-in extension are left alone.
    void reload_extension_domain(std::string const& name);

    // ---- Configuration writes of the server and the user groups of a session
    //
    // The server writes configuration as a client would: write_value builds the configuration command of the
    // context's domain ("<domain>.Config::<path>") and hands it with the caller's user groups to the host's
    // access check and runner, so validation, listeners, commit and apply run as for a client's write. No
    // lock of the handler is held on the way: apply steps call it and re-enter the change flow.

    // INVALID_SUBSYMBOL for a path that begins or ends with ':' or holds ":::"; without a value the path is
    // deleted (command options are then not used); without options the configuration is "default". The
    // result is the runner's failure, else the command's own result, with the command's reason as text.
    ResultPair write_value(Context const& context, std::string const& path, std::optional<Value> const& value,
                           std::optional<ConfigWriteOptions> const& options = {},
                           std::optional<uint32_t> command_options = {});
    ResultPair run_config_command(Context const& context, std::string const& path, std::optional<Value> const& value,
                                  std::optional<ConfigWriteOptions> const& options,
                                  std::optional<uint32_t> command_options);

    // Fills the record: now, the client's endpoint, whether the session must authenticate, and then the
    // groups (Null when it need not): the session's cached group set, sorted, when it has one, else
    // USERGROUPUSERS::<auth domain>::<user>::USERGROUPUSERS_GROUPS of the server's "default" (an empty list
    // gives Null). ENTRY_NOT_FOUND when that is missing or no list.
    ErrorValue get_user_groups(Session const& session, SessionData const& data, ValueRecord& record);
    // The same for a session by its record in the session registry (through the flow host); an unknown
    // session reads with an empty SessionData.
    ErrorValue get_session_user_groups(Session const& session, ValueRecord& record);
    // For the session registry's matching of sessions by group: a session of that id whose endpoint is Local
    // for a loopback client address and Remote otherwise.
    ErrorValue get_user_groups_for_client(std::string const& session_id, SessionData const& data, ValueRecord& record);
    // Whether the session must authenticate, by the first rule that applies: a remote client in IDE mode
    // always; a client of a forced-authentication endpoint always; never once set_auth_not_required was
    // called; else by REQUIREAUTH of the server's "default": 0 never, 1 unless the session came in through a
    // local endpoint, any other number or none at all always.
    bool is_auth_required(Session const& session, std::string const& endpoint) EXCLUDES(forced_auth_mutex_);
    // From the start-up parameter REQUIREAUTH 0; never taken back.
    void set_auth_not_required() noexcept { auth_not_required_.store(true); }
    // The endpoints whose clients always authenticate; the endpoint handling replaces the set as a whole.
    void set_forced_auth_endpoints(std::set<std::string, std::less<>> endpoints) EXCLUDES(forced_auth_mutex_);

    // ---- Hints of the server configuration (server_hints.cpp)
    //
    // Each evaluation reads the server's "default" and raises or clears one hint: raised again with the same
    // parameters it is sent again, cleared while not raised it sends nothing. None reports to its caller.

    // USERGROUP_IS_ADMIN for the first enabled group in map order other than the administrators whose
    // SYMBOLACCESS has the write bit; its name is parameter "0".
    void evaluate_usergroup_admin_hint(ConstValueRef usergroups) EXCLUDES(server_alarm_mutex_, hint_mutex_);
    // DIAGNOSTICS_DOMAINS goes to the host; DIAGNOSTICS_LOGGED_HINT while it lists a domain.
    void evaluate_diagnostics_hint() EXCLUDES(server_alarm_mutex_, hint_mutex_);
    // DISABLED_CONFIGURATION_HINTS goes to the host.
    void apply_disabled_hints();
    // REQUIREAUTH_REMOTE_HINT while REQUIREAUTH is 0 and an endpoint other than 127.0.0.1 and ::1 (as
    // written: other loopback spellings count as remote) is not one whose clients always authenticate.
    void evaluate_requireauth_remote_hint(ConstValueRef requireauth, ConstValueRef endpoints)
        EXCLUDES(forced_auth_mutex_, server_alarm_mutex_, hint_mutex_);
    // HTTPS_REMOTE_HINT for the first endpoint that is neither https/wss nor on a loopback address.
    void evaluate_https_remote_hint(ConstValueRef endpoints) EXCLUDES(server_alarm_mutex_, hint_mutex_);
    // The two endpoint hints for the stored ENDPOINTS and REQUIREAUTH, at start-up: a stored REQUIREAUTH 0
    // with remote endpoints is otherwise told only at its next change.
    void evaluate_endpoint_hints() EXCLUDES(forced_auth_mutex_, server_alarm_mutex_, hint_mutex_);
    // AUTO_LOGIN_CONFIG_ACCESS_HINT while the auto-login user's enabled groups together may read and write
    // the server configuration.
    void evaluate_auto_login_hint() EXCLUDES(symbol_mutex_, server_alarm_mutex_, hint_mutex_);
    // The checks of ENDPOINTS, the certificate and key settings, CLIENTCERTIFICATES and ALLOWED_ORIGINS
    // before a change (config_endpoints.cpp). Certificate and key bytes are rewritten protected; CERTIFICATE
    // and KEYPASSWORD become the pending certificate. Nothing for any other key.
    std::optional<ResultPair> validate_endpoint_settings(Context const& context, std::string const& key, ValueRef value,
                                                         bool starting) EXCLUDES(pending_certificate_mutex_);

    // Whether a client may go on while the built-in administrator has no password: SUCCESS when the session
    // need not authenticate, the administrator is excluded from the check or has PASSWORD and SALT;
    // otherwise INITIALIZE_PASSWORD within the first 300 s (always in creator and IDE mode), after that
    // RESTART_REQUIRED.
    ErrorValue check_admin_password(Session const& session, std::string const& endpoint);
    // Whether the built-in administrator has PASSWORD and SALT: SUCCESS, else INITIALIZE_PASSWORD or
    // RESTART_REQUIRED as above. The lockout exclusion is not asked: it says nothing about a password.
    ErrorValue administrator_password_state();

    // ---- Persisted sessions (SESSIONSTORAGE of the server's "default", keyed by the SHA-256 of the id)

    // A persistent record writes {"userName", "domain", "created"} under its key; any other record removes
    // the entry unless `keep`. Results of the writes are ignored.
    void persist_session(std::string const& session_id, SessionData const& record, bool keep);
    // Deletes SESSIONSTORAGE::<key> in the server context; a missing entry is no error.
    void remove_session_entry(std::string const& key);

    // Makes `entry` the map of a new user group: no symbols, no files, disabled, no access.
    static void default_user_group(Value& entry);
    static std::set<std::string> const& builtin_group_names();

    // ---- Users and their groups
    //
    // A user's entry is USERGROUPUSERS::<auth domain>::<user> of the server's "default". These writers take no
    // lock of their own: they read committed values and write through write_value, so the checks before a
    // change keep the built-in users and groups consistent for them as for a client.

    // Writes the record's force-password-change flag (resp. its force-two-factor-set-up flag) as a bool into
    // the user's entry, in a copy of the caller's context, option Replace; the write's result.
    ErrorValue set_force_password_change(Context const& caller, SessionData const& record);
    ErrorValue set_force_2fa_init(Context const& caller, SessionData const& record);
    // Merges `settings` into the entry of `user_key` ("<auth domain>::<user>") and answers with the user's
    // settings ("locale", "timeFormatLocale", "timeZone", "groups", "autoLogoff"): as the command's read value,
    // or with `answer_under_settings` as its member "settings". NO_MATCHES for a user without an entry; with
    // `own_settings_only` UNEXPECTED_FIELD for any member other than the user's own settings, before anything
    // is written. Changed entries are written whole in the server's context; a failed write is returned.
    ErrorValue update_user_group_users(Value const& settings, std::string const& user_key, Command& command,
                                       bool own_settings_only, bool answer_under_settings);
    // Bits of group_file_access's match flags: asked for, case-sensitive matches only; set by it, a rule
    // matched only without regard to case.
    static constexpr uint32_t kFileMatchCaseSensitiveOnly = 1;
    static constexpr uint32_t kFileMatchIgnoredCase = 2;
    // The file access one group grants for `path`: 3 for the administrators; else the longest rule of FILES the
    // path begins with ('/' and '\' alike), rules of equal length ANDed, and an exact-case rule over one that
    // matched only without regard to case; without a rule `default_access & FILEACCESS`.
    static uint8_t group_file_access(ConstValueRef group, std::string_view group_name, std::string_view path,
                                     uint8_t default_access, uint32_t& match_flags);
    // ---- Virtual directories and file access (file_access.cpp; the checks of moves and of changes in
    // file_settings_checks.cpp)
    //
    // Every reading is of the server's "default". Nothing here keeps state between calls but the compiled
    // FILESREGEX patterns.

    // The member of VIRTUALDIRECTORIES the path lies in ("/Config" and below never do): the longest name that
    // is "/", the path itself or the path's beginning up to a '/'; of equally long names the first in map
    // order. The rest of the path ('\' read as '/') names the target inside the member's folder; a rest with
    // a "." or ".." component, a path holding NUL, or a target that (links resolved) leads out of the folder
    // gives an empty match. References that do not expand leave only the name.
    static VirtualDirectoryMatch resolve_virtual_directory(std::string_view path, ConstValueRef virtual_directories);
    // The same match as text alone: the target is not looked at on disk. The file handler checks what it
    // opens itself, with every link on the way resolved, and needs no look-up of the folder per request.
    static VirtualDirectoryMatch match_virtual_directory(std::string_view path, ConstValueRef virtual_directories);
    // As above with the current VIRTUALDIRECTORIES.
    VirtualDirectoryMatch resolve_virtual_directory(std::string_view path);
    // The path with its part below the virtual directory spelled as on disk; none when the path lies in no
    // virtual directory or the part cannot be spelled.
    static std::optional<std::string> canonical_virtual_path(std::string_view path, ConstValueRef virtual_directories);
    // Whether every entry below the physical directory, at its request path below `request_path`, grants a bit
    // of `required`; true when the physical path is no directory.
    bool directory_fully_accessible(std::string const& request_path, std::string const& physical,
                                    FileSettings const& settings, uint8_t required);
    // The access of the path for a caller of these groups (a vector of names), with the current FILES,
    // FILESREGEX and VIRTUALDIRECTORIES.
    FileAccess get_file_access(std::string_view path, ConstValueRef groups);
    // The same with settings read once by the caller.
    FileAccess get_file_access_with(std::string_view path, FileSettings const& settings);
    // One entry per String of the vector, in order, with the group's settings (Null for a missing group).
    std::vector<UserGroupSettings> collect_group_settings(ConstValueRef groups);
    // FILES, FILESREGEX and VIRTUALDIRECTORIES with the groups' settings.
    FileSettings file_settings(ConstValueRef groups);
    // The FILESREGEX rules, then the FILES rules, then the groups (their access ORed). A match that needed
    // case folding is checked again on the path as spelled on disk, matching case-sensitively, and only
    // what both grant stays. An unbound `virtual_directories` reads the current ones when they are needed.
    FileAccess evaluate_file_access(std::string_view path, ConstValueRef files, ConstValueRef files_regex,
                                    std::vector<UserGroupSettings> const& groups, ConstValueRef virtual_directories);
    // The checks of the Copy (`copy`) and Rename commands for paths below the virtual directories, and the
    // copy or move itself: SKIP when the old path is a virtual directory itself (the caller handles its
    // configuration entry), the refusal's code and text, FAIL when the file system refuses, else SUCCESS.
    // The access checks apply when the record says that the caller must authenticate.
    ResultPair check_move(std::string const& old_path, std::string const& new_path, ValueRecord const& groups,
                          bool copy);
    // The check before a change of a CONFIGURATIONS entry, VIRTUALDIRECTORIES or a FILESREGEX entry; none for
    // any other key. While the server starts, failing virtual directories are dropped and failing patterns
    // emptied, and their keys recorded, instead of refusing.
    std::optional<ResultPair> validate_file_settings(Context const& context, std::string const& key, ValueRef value,
                                                     bool starting);
    // Forgets the compiled FILESREGEX patterns (the process's, which the file handler shares): the next
    // evaluation compiles what the configuration holds.
    static void clear_regex_cache();

    // Appends `group` to the user's group list and writes it back (option Replace) in the caller's context;
    // SUCCESS without a write when the user is already a member.
    ErrorValue add_user_to_group(Context const& context, std::string const& domain, std::string const& group,
                                 std::string const& user);
    // Removes the first occurrence of `group` from the user's USERGROUPUSERS_GROUPS and writes the list back
    // (option Replace) in the caller's name; SUCCESS with nothing written when the user lacks the group.
    ErrorValue remove_user_group_membership(Context const& context, std::string const& domain, std::string const& group,
                                            std::string const& user);
    // Writes SYMBOLS::<symbol>::OPTIONS::persistedOfflineValue of the server's "default" as the server, without
    // an access check.
    ResultPair set_persisted_offline_value(std::string const& symbol, Value const& value);

    // ---- Configuration hints

    enum class HintState : uint32_t { Raise = 2, Reset = 4 };
    // The host's way to raise or clear a hint: `update_hint` with Wait or Reset, so that the hint is sent as
    // its alarm with the severity given here, and not only recorded.
    void set_configuration_hint(HintState state, ConfigurationHint hint, Severity severity, Value const& parameters)
        EXCLUDES(server_alarm_mutex_, hint_mutex_);
    bool is_configuration_hint_raised(ConfigurationHint hint) const EXCLUDES(hint_mutex_);
    // The host hands every CONFIGURATION_HINT event here: the hint is kept under its alarm's name (with the
    // event) while the alarm waits for confirmation or is confirmed, and dropped otherwise.
    void record_configuration_hint(Event const& event) EXCLUDES(hint_mutex_);
    std::optional<Event> configuration_hint(std::string const& name) const EXCLUDES(hint_mutex_);

    // ---- Applying committed changes of the server configuration (config_server_changes.cpp)

    // What the apply steps need of the host; set once before the first change. Without it the rows that
    // need the host answer NOT_IMPLEMENTED and hints are kept here only.
    void set_apply_host(IConfigApplyHost* host) noexcept { apply_host_.store(host); }

    // The face under which the host's listener registration takes this handler as the configuration
    // listener of the server domain (registered under "OrvixSrv" with the filter [{"flags": 255, "paths":
    // ["*"]}]): the handler is several listeners at once, so a plain pointer to it names none of them. The
    // host's committer then brings every committed change of the server configuration to the three slots
    // below.
    IOrvixSrvListener* config_listener() noexcept { return static_cast<IOrvixSrvConfigListener*>(this); }

    ResultPair on_change(Context const& context, char const* path, char const* reference) override;
    ResultPair on_delete(Context const& context, char const* path, ConstValueRef value, char const* reference) override;
    ResultPair on_rename(Context const& context, char const* old_path, char const* new_path,
                         char const* reference) override;
    // Every user listing `old_group` lists `new_group` in its place (once), one write per user in the caller's
    // context; the first write that fails ends the walk with its code.
    ResultPair carry_group_members(Context const& context, std::string_view old_group, std::string_view new_group);
    // The CONFIGURATIONS check notes a name whose entry another name replaced; the next change of a
    // CONFIGURATIONS entry removes that configuration.
    void add_pending_configuration(std::string name) EXCLUDES(pending_configurations_mutex_);

    // ---- Checks before a change of the server configuration (server_change_checks.cpp)
    //
    // The change flow asks these while it holds the server store's write guard, so they take no lock of the
    // store: "current" is the committed value, read as every reader reads it. A refusal stops the change and
    // reaches the client with its code and text. They may amend the incoming value (complete, protect or
    // raise it) but change no running state: what a change sets in motion happens once it is committed.

    // The pipeline below; afterwards a refusal, or a change of the whole configuration, drops the pending
    // certificate.
    ResultPair before_change(Context const& context, char const* path, ValueRef value, char const* reference) override;
    // As before_change; an import is never the server's own write.
    ResultPair before_import(Context const& context, char const* path, ValueRef value, ConstValueRef root,
                             char const* reference) override;
    ResultPair before_delete(Context const& context, char const* path, ConstValueRef value,
                             char const* reference) override;
    ResultPair before_rename(Context const& context, char const* old_path, char const* new_path,
                             char const* reference) override;
    // For the whole configuration only: the certificate and key settings are taken out of the exported value
    // and the client secrets masked. Always SUCCESS.
    ResultPair before_export(Context const& context, char const* path, ValueRef value, ConstValueRef root,
                             char const* reference) override;

    // The change pipeline of before_change and before_import.
    ResultPair validate_server_change(Context const& context, std::string const& path, ValueRef value, bool import);
    // The guards of SYMBOLS: the server's own configuration symbol stays, and a non-dynamic mapped symbol
    // keeps its mapping. Skipped while starting, and (but for the whole table) while the server itself
    // changes its symbols.
    ResultPair check_symbol_mapping_change(std::string const& path, ConstValueRef value, bool starting);
    // INVALID_PATH for the built-in users' entries and the server's configuration symbol, and for the maps
    // that hold them, whose loss would take them along.
    static ResultPair check_protected_path(std::string_view path);
    // Users, groups, OAuth 2.0 providers, flood protection and the upload timeout; none for another key.
    std::optional<ResultPair> validate_access_settings(Context const& context, std::string const& key, ValueRef value,
                                                       bool starting);
    // The key validators in their fixed order; the first that claims the key decides, SUCCESS included.
    std::optional<ResultPair> ask_key_validators(Context const& context, std::string const& key, ValueRef value,
                                                 bool starting);
    // Sets the certificate and key settings of an exported whole configuration to Null; in creator and IDE
    // mode the client certificate stays.
    static void strip_export_secrets(ValueRef exported, bool creator_or_ide);
    // The extensions that ship with the server, in name order: a new set on every call.
    static std::set<std::string> builtin_extension_names();
    bool has_pending_certificate() EXCLUDES(pending_certificate_mutex_);
    // The context acts for the server itself: its session id is the server context's (a client's or an
    // extension's bare context has another, or none once the server has one).
    bool is_server_context(Context const& context);

    // ---- Endpoints and the server certificate (config_endpoints.cpp)
    //
    // One listener per ENDPOINTS URL, plain for "http" and TLS for "https", each map under its own mutex,
    // which is never held while a listener starts or stops.

    static constexpr int32_t kStopTlsListeners = 4;
    static constexpr int32_t kStopPlainListeners = 8;
    static constexpr int64_t kEndpointStopTimeoutMs = 5000;

    // The builder of the listeners; set once before the first endpoint starts. Without it no endpoint starts.
    void set_endpoint_factory(std::shared_ptr<IEndpointFactory> factory) EXCLUDES(plain_listener_mutex_);
    // SUCCESS when the listener runs (or already ran), WEBSERVER_UNEXPECTED when it did not start, SHUTDOWN
    // when the host stops meanwhile. The endpoint's start record is kept (endpoint_status).
    ErrorValue start_endpoint(std::string const& url) EXCLUDES(plain_listener_mutex_, tls_listener_mutex_);
    // ENTRY_NOT_FOUND when no listener of that URL is known ("https..." is looked for among the TLS ones).
    ErrorValue stop_endpoint(std::string const& url) EXCLUDES(plain_listener_mutex_, tls_listener_mutex_);
    // The listener of `url` ("https..." among the TLS ones), taken out of its table when `take`; nullopt when
    // the table holds none.
    std::optional<std::shared_ptr<IEndpointListener>> find_endpoint_listener(std::string const& url, bool take)
        EXCLUDES(plain_listener_mutex_, tls_listener_mutex_);
    // `selection`: kStopTlsListeners, kStopPlainListeners, or 0 (or both) for all. Without `forget` the
    // entries stay with an empty listener, which counts as not running.
    // Listeners that a write took off and that still wait for its answer stop with them.
    void stop_endpoints(int32_t selection, bool forget, int64_t timeout_ms)
        EXCLUDES(plain_listener_mutex_, tls_listener_mutex_, retiring_mutex_);
    // Stops the listeners of URLs no longer listed and starts the listed ones (only loopback ones until
    // remote endpoints are allowed); raises ENDPOINT_NOT_STARTED_HINT with the URLs that did not start.
    // `request` is the number (Context::hash) of the request whose write changed the list, 0 for none: the
    // listeners such a write takes off stop accepting at once, which frees their ports for the new list, and
    // keep their connections until release_retired_endpoints of that request, so that the writer hears the
    // outcome on the connection it wrote on, whichever listener that came through.
    void apply_endpoints(ConstValueRef endpoints, uint32_t request = 0)
        EXCLUDES(handler_mutex_, plain_listener_mutex_, tls_listener_mutex_, retiring_mutex_);
    // The answer of that request has been handed to its connections (or it has none): the listeners its
    // write took off close their connections now, on the host pool, as the stop waits for them.
    void release_retired_endpoints(uint32_t request) EXCLUDES(retiring_mutex_);
    // Makes KEY and CERTIFICATE usable: when they are missing or unreadable a self-signed server certificate
    // (with a root CA when none is stored) is written into the server configuration, and so it is when the
    // stored root issued the certificate and the ENDPOINTS name a host it lacks. Entries go to `log`.
    bool ensure_server_certificate(std::vector<std::shared_ptr<Log>>& log);
    // After ENDPOINTS changed: a certificate the stored root issued that lacks a host of theirs is issued
    // again from that root; its KEY and CERTIFICATE restart the TLS listeners once. Any other certificate,
    // one of the operator's own above all, stays.
    void renew_certificate_for_endpoints();
    // The check of the certificate that a pending change brings, with its passphrase or KEYPASSWORD.
    ResultPair check_certificate(Context const& context) EXCLUDES(pending_certificate_mutex_);
    // What the change check keeps of a pending certificate change for check_certificate.
    void set_pending_certificate(std::vector<uint8_t> certificate, std::optional<std::string> passphrase)
        EXCLUDES(pending_certificate_mutex_);
    std::optional<OrvixWebSrv::EndpointStatus> endpoint_status(std::string const& url) const
        EXCLUDES(plain_listener_mutex_);
    // The URLs with a running listener, plain and TLS.
    std::vector<std::string> running_endpoints() const EXCLUDES(plain_listener_mutex_, tls_listener_mutex_);
    // The summary of the endpoints' start records: SUCCESS when at least one endpoint listens, else the code
    // of the last failed one; the text names every failed endpoint, each of which is logged as
    // UNABLE_TO_LISTEN.
    ResultPair listen_status() const EXCLUDES(plain_listener_mutex_);
    // From the first usable administrator on, endpoints on other than loopback addresses start too; never
    // taken back.
    void allow_remote_endpoints() EXCLUDES(handler_mutex_);
    bool remote_endpoints_allowed() const EXCLUDES(handler_mutex_);
    // Allows them once a remote client could log in: the administrator has a password, or remote clients
    // need not log in. Outside the start-up commit ENDPOINTS is applied again at once; the commit's own
    // endpoint phase applies it otherwise. True when they are allowed.
    bool allow_remote_endpoints_when_ready() EXCLUDES(handler_mutex_);

    // A start of an endpoint threw: what the start passes to report_endpoint_start_failure.
    struct EndpointStart {
        OrvixWebSrv::EndpointStatus& status;
        // 3 in the first attempt, counting down.
        int& attempts;
        std::string const& url;
        std::string const& service_name;
    };
    // Marks the start Failed with the exception's text; the first attempt's failure is logged as
    // EXCEPTION_STARTING_WEBSERVER (and, for a service instance, in the service log).
    static void report_endpoint_start_failure(EndpointStart const& start, std::exception const& error);

    // ---- Configuration hints as server alarms (config_hints.cpp)

    // Raises (Wait) or clears (Reset) the hint: the alarm "CONFIGURATION_HINT" of the server
    // domain with the hint's name; clearing a hint that is not active sends nothing.
    void update_hint(AlarmConfirmationState state, ConfigurationHint hint, Severity severity, Value parameters)
        EXCLUDES(server_alarm_mutex_, hint_mutex_);
    void raise_hint(AlarmConfirmationState state, ConfigurationHint hint, char const* event_name, char const* hint_name,
                    Severity severity, Value parameters) EXCLUDES(server_alarm_mutex_);

private:
    // A symbol's settings with its mapping resolved into `settings` (none for an unknown name), and its schema
    // for `version` when `schema` is given: one lock and one search for both.
    void find_symbol_settings(char const* name, double version, std::optional<SymbolSettings>& settings,
                              JsonSchemaPtr* schema) EXCLUDES(symbol_mutex_);
    // A symbol that no configuration names, of a remote domain ("<domain>.<the remote server's name>"):
    // served under its remote name, like the domain's other symbols. None for any other name.
    std::optional<SymbolSettings> remote_symbol_settings(std::string_view name) const EXCLUDES(symbol_mutex_);
    // The domain's store, made on first use, without a reference of its own: valid while the handler lives.
    DomainStore& store_of(char const* domain) EXCLUDES(handler_mutex_);
    // Makes the four built-in symbols; called once by the constructor.
    void add_built_in_symbols() REQUIRES(symbol_mutex_);
    // Puts the built-in definition of `name` (back) into the table; false for a name that is not built in.
    bool restore_built_in_symbol(std::string_view name) REQUIRES(symbol_mutex_);
    // The store the configured symbols compile in: the host's shared one, the built-in one without a host.
    JsonSchemaStorage& configured_schema_store();
    // Enters (or drops, for an absent entry) one configured symbol; true when the table changed. A SYMBOLS
    // entry of a built-in name replaces the built-in definition, which comes back when the entry goes.
    bool enter_configured_symbol(std::string const& name, ConstValueRef entry) REQUIRES(symbol_mutex_);

    mutable Mutex statistics_mutex_;
    mutable Mutex symbol_mutex_;
    // The built-in symbols are compiled here; declared before the map whose schemas point into it.
    JsonSchemaStorage built_in_schema_store_;
    SymbolDefinitionMap symbols_ GUARDED_BY(symbol_mutex_);
    uint32_t symbol_version_ GUARDED_BY(symbol_mutex_) = 0;
    std::map<uint32_t, FrameworkRecord> framework_records_ GUARDED_BY(symbol_mutex_);
    // The names of the map whose definition came from SYMBOLS, a built-in name's among them.
    std::set<std::string, std::less<>> configured_symbol_names_ GUARDED_BY(symbol_mutex_);
    // The finished manifest definitions by the hash of their entry. A hit compares the entry itself, so two
    // entries that hash alike keep a definition each. Nothing is ever removed: the bound is one definition per
    // distinct symbol entry of the manifests the server has read.
    struct CachedManifestDefinition {
        Value entry;
        Value definition;
    };
    std::map<uint32_t, std::vector<CachedManifestDefinition>> manifest_cache_ GUARDED_BY(symbol_mutex_);
    std::function<uint32_t(ConstValueRef)> manifest_entry_hash_;

    int64_t active_sessions_ GUARDED_BY(statistics_mutex_) = 0;
    uint32_t active_sockets_ GUARDED_BY(statistics_mutex_) = 0;
    uint32_t accepted_sockets_ GUARDED_BY(statistics_mutex_) = 0;
    double traffic_in_ GUARDED_BY(statistics_mutex_) = 0;
    double traffic_out_ GUARDED_BY(statistics_mutex_) = 0;

    // Serialises the making of stores and guards the request hashes; never held while a store is entered.
    mutable Mutex handler_mutex_;
    // Stores are made on first use and never replaced or removed while the handler lives, so the handler's
    // own reads keep a plain pointer to a store and pay neither this mutex nor a reference count; the table
    // is behind a left-right lock of its own for the same reason.
    LeftRightLock<std::map<std::string, DomainStorePtr, std::less<>>> stores_;
    std::map<std::string, std::map<uint32_t, int32_t>, std::less<>> request_hashes_ GUARDED_BY(handler_mutex_);

    mutable Mutex server_alarm_mutex_;
    std::map<std::string, Event> server_alarms_ GUARDED_BY(server_alarm_mutex_);

    std::atomic<int32_t> internal_changes_{0};
    PublishState publish_state_{internal_changes_};

    // Makes `entries` the domain's invalid-entry collector (none for null) and gives the one it replaces.
    std::vector<std::string>* exchange_collector(std::string const& domain, std::vector<std::string>* entries)
        EXCLUDES(collect_mutex_);

    // The invalid-entry lists of the loads that collect, by domain; a load registers its list for the
    // duration of its check.
    Mutex collect_mutex_;
    std::map<std::string, std::vector<std::string>*, std::less<>> collecting_ GUARDED_BY(collect_mutex_);
    // The domains of which a named configuration is being loaded.
    std::set<std::string, std::less<>> named_loads_ GUARDED_BY(collect_mutex_);

    Mutex pending_mutex_;
    std::map<double, PendingCallback> pending_callbacks_ GUARDED_BY(pending_mutex_);

    std::atomic<IDomainLookup const*> domain_lookup_{nullptr};
    std::atomic<IConfigFlowHost*> flow_host_{nullptr};

    // Hands the domain's change set to the committer, after the commits of the domain's earlier changes.
    // The queue slot is taken by the caller while it still holds the domain's write guard.
    ResultPair commit_change(std::shared_ptr<CommitQueue> const& queue, CommitQueue::SlotPtr const& slot,
                             Context const& context, ChangeSet changes, Value removed, bool synchronously,
                             std::optional<double> request_id);
    std::shared_ptr<CommitQueue> commit_queue(char const* domain) EXCLUDES(commit_mutex_);
    // Runs the editor on the domain's write guard and commits what it changed. `run` is given the editor and
    // the change set and removed values to fill. A synchronous commit that fails after the editor succeeded
    // is the result; with `commit_failure` it also comes back there with its text.
    ErrorValue run_change(Context const& context, DomainStorePtr const& store, ConfigWriteOptions const& options,
                          std::function<ErrorValue(ConfigEditor&, ChangeSet&, Value&)> const& run,
                          std::optional<double> request_id, ResultPair* commit_failure = nullptr);

    Mutex commit_mutex_;
    std::map<std::string, std::shared_ptr<CommitQueue>, std::less<>> commit_queues_ GUARDED_BY(commit_mutex_);

    // ---- Configuration writes and hints
    std::atomic<bool> auth_not_required_{false};
    mutable Mutex forced_auth_mutex_;
    std::set<std::string, std::less<>> forced_auth_endpoints_ GUARDED_BY(forced_auth_mutex_);
    mutable Mutex hint_mutex_;
    // Raised hints -> their parameters.
    std::map<ConfigurationHint, Value> raised_hints_ GUARDED_BY(hint_mutex_);
    // Alarm name -> the CONFIGURATION_HINT event that raised it.
    std::map<std::string, Event, std::less<>> hint_events_ GUARDED_BY(hint_mutex_);

    // ---- Endpoints and the server certificate
    using ListenerMap = std::map<std::string, std::shared_ptr<IEndpointListener>, std::less<>>;
    mutable Mutex plain_listener_mutex_;
    ListenerMap plain_listeners_ GUARDED_BY(plain_listener_mutex_);
    std::map<std::string, OrvixWebSrv::EndpointStatus, std::less<>> endpoint_status_ GUARDED_BY(plain_listener_mutex_);
    std::shared_ptr<IEndpointFactory> endpoint_factory_ GUARDED_BY(plain_listener_mutex_);
    mutable Mutex tls_listener_mutex_;
    ListenerMap tls_listeners_ GUARDED_BY(tls_listener_mutex_);
    // One of the two listener tables with the mutex that guards it, so that code serving either is checked
    // against the right mutex.
    struct ListenerTable {
        Mutex& mutex;
        ListenerMap* listeners PT_GUARDED_BY(mutex);
    };
    // The TLS table for `tls`, the plain one otherwise.
    ListenerTable listener_table(bool tls) noexcept {
        return tls ? ListenerTable{tls_listener_mutex_, &tls_listeners_}
                   : ListenerTable{plain_listener_mutex_, &plain_listeners_};
    }
    // From a TLS start that found no certificate until that start ends: a second start does not repair
    // again, and the certificate the repair writes restarts no TLS listener.
    std::atomic<bool> repairing_certificate_{false};
    // From a CERTIFICATEEXPIRATION change, or a renewal for new endpoint hosts, until the first TLS restart
    // it would cause, which is skipped.
    std::atomic<bool> certificate_renewal_pending_{false};
    bool remote_endpoints_allowed_ GUARDED_BY(handler_mutex_) = false;
    // The endpoints held back for the administrator that the console was told of, each once.
    std::set<std::string, std::less<>> waiting_endpoints_told_ GUARDED_BY(handler_mutex_);
    Mutex pending_certificate_mutex_;
    std::vector<uint8_t> pending_certificate_ GUARDED_BY(pending_certificate_mutex_);
    std::optional<std::string> pending_key_password_ GUARDED_BY(pending_certificate_mutex_);
    std::atomic<IConfigApplyHost*> apply_host_{nullptr};
    // A listener taken off ENDPOINTS by a request's write: it accepts nothing more and keeps its
    // connections until the request's answer is out (`released`), then stops.
    struct RetiringListener {
        uint32_t request = 0;
        bool released = false;
        std::string url;
        std::shared_ptr<IEndpointListener> listener;
    };
    // At most one entry per listener that ran, since a listener leaves its map when it comes here.
    Mutex retiring_mutex_;
    std::vector<RetiringListener> retiring_listeners_ GUARDED_BY(retiring_mutex_);
    // stop_endpoint for a write of `request`, which keeps the connections until its answer is out; 0 stops
    // at once.
    ErrorValue retire_endpoint(std::string const& url, uint32_t request)
        EXCLUDES(plain_listener_mutex_, tls_listener_mutex_, retiring_mutex_);
    // Stops (outside the lock) the retiring listeners that `which` picks.
    void stop_retired(std::function<bool(RetiringListener const&)> const& which, int64_t timeout_ms)
        EXCLUDES(retiring_mutex_);
    // One console line for each endpoint held back for the administrator, the first time it is.
    void tell_waiting_endpoints(std::vector<std::string> const& waiting) EXCLUDES(handler_mutex_);
    // The passphrase of the stored key (KEYPASSWORD, unprotected outside creator and IDE mode); empty when
    // there is none or it does not read.
    std::string key_passphrase(Context const& context);
    // The TLS listeners are built again with the new certificate material (certificate change rows).
    ResultPair apply_certificate_change(Context const& context, std::string const& path);
    // What the stored KEY and CERTIFICATE need before the TLS listeners can use them for every endpoint.
    enum class CertificateNeed : uint8_t { None, Missing, Corrupted, EndpointHosts };
    CertificateNeed server_certificate_need(Context const& context);
    // Makes a server certificate for ENDPOINTS (from the stored root when it reads, else with a new root)
    // and writes it with the root; false, with SSL_INVALID_CERTIFICATE in `log`, when that fails.
    bool issue_server_certificate(Context const& context, CertificateNeed need, std::vector<std::shared_ptr<Log>>& log);
    Mutex pending_configurations_mutex_;
    std::set<std::string> pending_configurations_ GUARDED_BY(pending_configurations_mutex_);

    // ---- File access
    // The FILESREGEX pass, whose result every FILES and group evaluation starts from: the file handler's
    // evaluation of a rule list (orvix_file_rules, with the process's compiled patterns).
    static void apply_regex_rules(FileAccess& access, std::string_view path, ConstValueRef rules);
    // One pass of the FILESREGEX, FILES and group rules over the path ('/' separated); `match_flags` as for
    // group_file_access.
    FileAccess apply_file_rules(std::string_view path, ConstValueRef files, ConstValueRef files_regex,
                                std::vector<UserGroupSettings> const& groups, uint32_t& match_flags);
};

}  // namespace OrvixSrv
