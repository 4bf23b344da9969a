#pragma once

// The server domain's symbol commands: adding symbols, whether a symbol is outdated, the symbol listings and
// the definitions upkeep, and what they share.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "objects/json_schema.h"
#include "request_engine/command_handler.h"

namespace OrvixSrv {

class ConfigHandler;
class ExtHost;
class IDomain;

ErrorValue add_symbol_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                              Command& command);
ErrorValue add_symbols_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                               Command& command);
ErrorValue is_symbol_outdated_command(CommandHandler& handler, Context const& context,
                                      CommandHandlerRequestPtr const& request, Command& command);
ErrorValue list_symbols_command(CommandHandler& handler, Context const& context,
                                CommandHandlerRequestPtr const& request, Command& command);
ErrorValue list_symbol_names_command(CommandHandler& handler, Context const& context,
                                     CommandHandlerRequestPtr const& request, Command& command);
ErrorValue list_internal_symbols_command(CommandHandler& handler, Context const& context,
                                         CommandHandlerRequestPtr const& request, Command& command);
ErrorValue list_outdated_symbols_command(CommandHandler& handler, Context const& context,
                                         CommandHandlerRequestPtr const& request, Command& command);
ErrorValue refresh_definitions_command(CommandHandler& handler, Context const& context,
                                       CommandHandlerRequestPtr const& request, Command& command);
ErrorValue remove_unused_definitions_command(CommandHandler& handler, Context const& context,
                                             CommandHandlerRequestPtr const& request, Command& command);

// What IsSymbolOutdated finds for a symbol.
enum class SymbolState : uint8_t { UpToDate = 0, SchemaDifference = 1, InvalidDomain = 2, InvalidSymbol = 3 };

// The state's text; a number that names no state reads as a schema difference.
char const* symbol_state_name(int state);
char const* symbol_state_name(SymbolState state);

// The internal server group that asks IsSymbolOutdated (version 1) of each name.
CommandGroup build_outdated_symbols_group(std::vector<std::string> const& names);

// A symbol entry's mapping resolved against its domain: the result and the schema the entry ends up with.
struct SymbolMappingResolution {
    ResultPair result;
    JsonSchemaPtr schema;
};
SymbolMappingResolution resolve_symbol_mapping(ExtHost& host, Value& entry, std::shared_ptr<IDomain> const& domain);
// The symbols a domain provides by its manifest, with the configuration symbol, as schema properties into
// `target`.
ErrorValue build_domain_symbol_list(ConfigHandler& config, ValueRef target, std::string const& domain, Value manifest,
                                    Value config_symbol);
// The configured symbol names the parameters select (domain, hidden, offline, dynamic), into `out` (an
// array); with a "depth" above 1 each name is followed by the paths below the symbol to that depth.
// INVALID_PARAMETER when SYMBOLS is no object.
ErrorValue list_symbol_names(ExtHost& host, Value& out, ConstValueRef parameters);
// Whether the kept schema and the current one describe the same, references into `definitions` (name ->
// schema) followed and numbers compared by value.
bool schemas_equal(ConstValueRef definitions, Value const& kept, Value const& current);

// One definition of DEFINITIONS: its group and its name.
struct DefinitionName {
    std::string group;
    std::string name;
    bool operator==(DefinitionName const& other) const = default;
};
// The definitions of DEFINITIONS (group -> name -> schema) that no symbol of SYMBOLS uses, directly or through
// other used definitions, and that `ignore` does not keep, in name order; they are removed from `definitions`.
void find_unused_definitions(std::vector<DefinitionName>& out, std::set<std::string> const& ignore,
                             ConstValueRef symbols, Value& definitions);

}  // namespace OrvixSrv
