#pragma once

// Mapping a command onto the configured symbol its name begins with. The mapping writes the command's
// server-side state (Command::mapper): the symbol name, the symbol's domain, the first element of the
// symbol's mapping, the mapped path and the state bits that the access check, the request run and the
// configuration editor read later. A command that addresses a part below a function's versioned path has
// its paging parked in the request until the answer is built, so that paging applies to the function's
// whole answer only once the part has been cut out of it.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Value.h"
#include "symbol_storage.h"
#include "values/symbol_definition.h"

namespace OrvixSrv {

// Bits of a command's state word that the mapping sets. The word's bit 0 (changed) and bit 12 (change
// cleared) belong to the SDK and are left alone.
inline constexpr uint32_t kCommandStateNotFound = 0x2;
inline constexpr uint32_t kCommandStateSkip = 0x8;
inline constexpr uint32_t kCommandStatePrepared = 0x10;
inline constexpr uint32_t kCommandStateOffline = 0x80;
inline constexpr uint32_t kCommandStateMethod = 0x100;
inline constexpr uint32_t kCommandStateSub = 0x200;
inline constexpr uint32_t kCommandStateConfig = 0x800;
inline constexpr uint32_t kCommandStateKeyAccess = 0x8000;
inline constexpr uint32_t kCommandStateConfigSymbol = 0x10000;
inline constexpr uint32_t kCommandStateKeepNullRead = 0x40000;
inline constexpr uint32_t kCommandStateSubsymbolMapping = 0x80000;

// The path element that stands for every key of a map.
inline constexpr char const kAnyKeyElement[] = "{key}";

// The parked paging values of one request's commands, keyed by the command's state object (which stays
// with the command when the command is moved). Belongs to the request, which runs on one strand: no lock.
using CommandPagingStore = std::unordered_map<ICommandMapper const*, Value>;

// Maps `command` onto the configured symbol that its name's first element names, and writes the outcome
// into the command's state. `settings` receives the symbol's settings with the elements of the command's
// name below the symbol appended to `further_list`; it is empty for an unknown symbol. `paging` may be
// null: then a command below a versioned path keeps its paging.
// INVALID_PATH for a name that is no valid symbol path or has an empty element; SYMBOL_NOT_MAPPED when no
// configured symbol has the name (state bits NotFound and Skip set).
ErrorValue map_command_symbol(ISymbolStorage& storage, Command& command, std::optional<SymbolSettings>& settings,
                              CommandPagingStore* paging);

// The part of `member_path` below the symbol that one version of the symbol's functions answers as a
// whole: the path down to and including the first function on it, as the schema writes it; "" for a
// symbol that is a function itself. None without a schema for the version or without a function on the
// path.
std::optional<std::string> versioned_symbol_path(ISymbolStorage& storage, char const* symbol_name, double version,
                                                 std::string const& member_path);

// Parks the command's paging in `store` when the command has any, and leaves the command an empty Struct
// as paging.
void save_command_paging(CommandPagingStore& store, Command& command);
// Gives a parked paging back to the command and forgets it; nothing happens when none is parked.
void restore_command_paging(CommandPagingStore& store, Command& command);

}  // namespace OrvixSrv
