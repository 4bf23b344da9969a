#pragma once

// The nested requests of the server commands that need other domains' answers: each sends its groups, turns
// the answers into the parent command's result, reason, read value and configuration changes, and only then
// lets the parent's server group finish.
//
//   AddSymbolsNestedRequest                 AddSymbols: the domain's symbol tree and the server's symbol names
//   ListSymbolsNestedRequest                ListInternalSymbols: every listed domain's symbol tree
//   ListUsersNestedRequest                  ListUsers: every authentication domain's users
//   OutdatedSymbolsNestedRequest            ListOutdatedSymbols: IsSymbolOutdated of every listed symbol
//   AddOrChangeUserNestedRequest            AddOrChangeUser with "parameters": the domain's AddUser
//   AddSymbolGetSchemaNestedRequest         AddSymbol with AUTOMAP: the target's schema from its domain
//   IsSymbolOutdatedGetSchemaNestedRequest  IsSymbolOutdated: the target's schema from its domain
//
// The first four work once every group has answered (`finish`, under the request's lock); the last three
// have one group of one command and work when it has answered (`on_group_answered`).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "objects/json_schema.h"
#include "request_engine/command_handler.h"
#include "request_engine/request_objects.h"
#include "symbol_commands.h"

namespace OrvixSrv {

// One symbol AddSymbols collects, kept by the new symbol's name.
struct AddedSymbol {
    // Null when the sub-symbol's schema names no groups.
    Value user_groups;
    // 1 read, 3 read and write; 0 while no user groups were found.
    uint8_t access = 0;
    JsonSchemaPtr schema;
};

class AddSymbolsNestedRequest : public NestedAsyncRequest {
public:
    static std::shared_ptr<AddSymbolsNestedRequest> create(CommandHandler& handler, NestedRequestParent parent,
                                                           Context context, std::shared_ptr<RequestData> request,
                                                           std::string domain);

    // Names of the server's symbols from the ListSymbolNames answer; UNEXPECTED without it.
    ResultPair collect_existing_names() REQUIRES(mutex_);
    // The domain's symbol tree as a schema document with its internal symbols under "properties"; none (and
    // the parent failed with EXTENSION_CONFIG) when the domain's configuration data is missing.
    std::optional<Value> build_symbol_tree() REQUIRES(mutex_);
    // The symbols to add below the compiled tree into `symbols` (SYMBOLS entries by name) and `entries`;
    // the parent's read value lists every name met with whether it is added.
    void collect_symbols(ResultPair& out, JsonSchemaPtr const& tree, int64_t limit, double version, Value& symbols,
                         std::map<std::string, AddedSymbol>& entries) REQUIRES(mutex_);
    // The strings of the parent write value's "ignore" array.
    std::set<std::string> ignore_set() const;
    // The parent write value has a member of that name whose value converts to true.
    bool write_flag(char const* name) const;

    std::string const& domain() const noexcept { return domain_; }

protected:
    bool finish() override REQUIRES(mutex_);

private:
    AddSymbolsNestedRequest(CommandHandler& handler, NestedRequestParent parent, Context context,
                            std::shared_ptr<RequestData> request, std::string domain);

    std::string domain_;
    std::set<std::string> existing_names_ GUARDED_BY(mutex_);
};

class ListSymbolsNestedRequest : public NestedAsyncRequest {
public:
    static std::shared_ptr<ListSymbolsNestedRequest> create(CommandHandler& handler, NestedRequestParent parent,
                                                            Context context, std::shared_ptr<RequestData> request,
                                                            std::vector<std::string> domains);

protected:
    bool finish() override REQUIRES(mutex_);

private:
    ListSymbolsNestedRequest(CommandHandler& handler, NestedRequestParent parent, Context context,
                             std::shared_ptr<RequestData> request, std::vector<std::string> domains);

    std::vector<std::string> domains_;
};

class ListUsersNestedRequest : public NestedAsyncRequest {
public:
    static std::shared_ptr<ListUsersNestedRequest> create(CommandHandler& handler, NestedRequestParent parent,
                                                          Context context, std::shared_ptr<RequestData> request);

protected:
    bool finish() override REQUIRES(mutex_);

private:
    using NestedAsyncRequest::NestedAsyncRequest;
};

class OutdatedSymbolsNestedRequest : public NestedAsyncRequest {
public:
    static std::shared_ptr<OutdatedSymbolsNestedRequest> create(CommandHandler& handler, NestedRequestParent parent,
                                                                Context context, std::shared_ptr<RequestData> request);

protected:
    bool finish() override REQUIRES(mutex_);

private:
    using NestedAsyncRequest::NestedAsyncRequest;
};

class AddOrChangeUserNestedRequest : public NestedAsyncRequest {
public:
    // Runs `command` (the authentication domain's AddUser) in `domain` with `context`, the server's.
    static std::shared_ptr<AddOrChangeUserNestedRequest> create(CommandHandler& handler, NestedRequestParent parent,
                                                                Context context, std::string const& domain,
                                                                std::string const& command, Value write_value);

protected:
    void on_group_answered(CommandGroup& group) override EXCLUDES(mutex_);

private:
    using NestedAsyncRequest::NestedAsyncRequest;
};

class AddSymbolGetSchemaNestedRequest : public NestedAsyncRequest {
public:
    static std::shared_ptr<AddSymbolGetSchemaNestedRequest> create(CommandHandler& handler, NestedRequestParent parent,
                                                                   Context context, std::string const& domain,
                                                                   Value mapping, std::string symbol_name,
                                                                   Value user_groups);

protected:
    void on_group_answered(CommandGroup& group) override EXCLUDES(mutex_);

private:
    AddSymbolGetSchemaNestedRequest(CommandHandler& handler, NestedRequestParent parent, Context context,
                                    Context caller, std::shared_ptr<RequestData> request, std::string symbol_name,
                                    Value user_groups);

    Context caller_context_;
    std::string symbol_name_;
    Value user_groups_;
};

class IsSymbolOutdatedGetSchemaNestedRequest : public NestedAsyncRequest {
public:
    static std::shared_ptr<IsSymbolOutdatedGetSchemaNestedRequest>
    create(CommandHandler& handler, NestedRequestParent parent, Context context, std::string const& domain,
           std::string const& mapping, Value mapped_schema, std::string subsymbol_mapping);

protected:
    void on_group_answered(CommandGroup& group) override EXCLUDES(mutex_);

private:
    IsSymbolOutdatedGetSchemaNestedRequest(CommandHandler& handler, NestedRequestParent parent, Context context,
                                           std::shared_ptr<RequestData> request, Value mapped_schema,
                                           std::string subsymbol_mapping);

    std::string subsymbol_mapping_;
    Value mapped_schema_;
};

// ---- What the nested requests share with the symbol commands

// The command a domain answers the schema of one of its symbols with: the domain's name followed by it.
inline constexpr char kGetSchemaSuffix[] = ".GetSchema";

// The paths one candidate path of a symbol tree stands for: "{key}" stands for nothing, "[-1]" for every
// index the array's "minItems" gives, any other element for itself; at most `cap` paths, in element order.
std::vector<std::vector<std::string>> expand_symbol_path(std::vector<std::string> const& elements,
                                                         JsonSchemaPtr const& root, std::size_t cap);
// "[0]" to "[n-1]" for an array schema whose "minItems" n is an integer above 0; none otherwise.
std::vector<std::string> array_index_elements(JsonSchema const& schema);
// An empty filter, the path itself, or the path beginning with the filter and then "::" or "[".
bool path_matches_filter(std::string const& filter, std::string const& path);

// One definition as a stored schema spells its reference (`from`) and as the current schema does (`to`).
struct DefinitionRename {
    std::string from;
    std::string to;
    uint32_t flags = 0;
    DefinitionRename(std::string from_text, std::string to_text);
};
using DefinitionRenames = std::map<std::string, DefinitionRename>;

// The renames of the definitions that the stored schema names with the domain's prefix and the current one
// without it.
DefinitionRenames build_definition_renames(std::string const& domain, ConstValueRef stored, ConstValueRef current);
// Rewrites every reference of the schema that the renames know.
void rename_references(DefinitionRenames const& renames, ValueRef schema);
// Moves the schema's definitions that the renames know to their new names.
void rename_definitions(DefinitionRenames const& renames, ValueRef schema);
// Whether the stored schema still describes what the current one does once the definitions are named alike,
// numbers compared by value (both are changed on the way).
bool schemas_match(DefinitionRenames const& renames, Value& stored, Value& current);
// The schema's compact text with whole numbers as integers and members in name order ("{}" for Null): two
// schemas that describe alike read alike.
std::string comparable_schema_text(Value schema);

// The IsSymbolOutdated answer in the command's form: the state's text below version 2, else {"state"} and,
// for a difference, both schemas.
void answer_symbol_state(Command& command, SymbolState state, Value const* mapped_schema, Value const* symbol_schema);

// The domain's manifest (the server's own for "OrvixSrv"); Null when the domain has none.
Value domain_manifest_of(ExtHost& host, std::string const& domain);
// The domain's internal symbols (its manifest's symbols and the configuration symbol) into `properties`,
// unless the domain is remote. False when the domain's configuration data is missing.
bool add_internal_symbols(ExtHost& host, std::string const& domain, ValueRef properties);

}  // namespace OrvixSrv
