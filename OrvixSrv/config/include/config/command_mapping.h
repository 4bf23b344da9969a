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
#include "config/symbol_storage.h"
#include "values/json_enum_form.h"
#include "values/symbol_definition.h"

namespace OrvixSrv {

// Bits of a command's state word that the mapping sets, and the ones the change flow and the access check
// read or clear. The word's bit 0 (changed) and bit 12 (change cleared) belong to the SDK; only the access
// check clears them, when it starts on a command.
inline constexpr uint32_t kCommandStateChanged = static_cast<uint32_t>(CommandStateFlag::Changed);
inline constexpr uint32_t kCommandStateInvalid = static_cast<uint32_t>(CommandStateFlag::Invalid);
inline constexpr uint32_t kCommandStateUnchanged = static_cast<uint32_t>(CommandStateFlag::Unchanged);
inline constexpr uint32_t kCommandStateNotFound = static_cast<uint32_t>(CommandStateFlag::NotFound);
inline constexpr uint32_t kCommandStateSkip = static_cast<uint32_t>(CommandStateFlag::Skip);
inline constexpr uint32_t kCommandStatePrepared = static_cast<uint32_t>(CommandStateFlag::Prepared);
inline constexpr uint32_t kCommandStateMapped = static_cast<uint32_t>(CommandStateFlag::Mapped);
inline constexpr uint32_t kCommandStateOffline = static_cast<uint32_t>(CommandStateFlag::Offline);
inline constexpr uint32_t kCommandStateMethod = static_cast<uint32_t>(CommandStateFlag::Method);
inline constexpr uint32_t kCommandStateSub = static_cast<uint32_t>(CommandStateFlag::Sub);
inline constexpr uint32_t kCommandStateConfig = static_cast<uint32_t>(CommandStateFlag::Config);
inline constexpr uint32_t kCommandStateKeyAccess = static_cast<uint32_t>(CommandStateFlag::KeyAccess);
inline constexpr uint32_t kCommandStateConfigSymbol = 0x10000;
// The request carried a write value; the access check then validates the value written even when it is Null.
inline constexpr uint32_t kCommandStateWriteGiven = 0x20000;
inline constexpr uint32_t kCommandStateKeepNullRead = 0x40000;
inline constexpr uint32_t kCommandStateSubsymbolMapping = static_cast<uint32_t>(CommandStateFlag::SubsymbolMapping);

// Command option bits the SDK's CommandOption does not name: the command is one of a batch (a transaction of
// its group's domain); the change is an import.
inline constexpr uint32_t kCommandOptionBatch = 0x1000;
inline constexpr uint32_t kCommandOptionImport = 0x4000;

// The command's state word, 0 without a state object; and its option word.
inline uint32_t command_state(Command const& command) {
    ICommandMapper const* const state = command.mapper();
    return state != nullptr ? state->state_flags() : 0;
}
inline uint32_t command_options(Command const& command) { return static_cast<uint32_t>(command.options()); }

// The path element that stands for every key of a map.
inline constexpr char const kAnyKeyElement[] = "{key}";

// A path of one element without indices, which walks to itself: most commands name a symbol directly, most
// mappings name one member, and most configuration reads one key.
bool is_plain_element(std::string_view path);

// The parked paging values of one request's commands, keyed by the command's state object (which stays
// with the command when the command is moved). Belongs to the request, which runs on one strand: no lock.
using CommandPagingStore = std::unordered_map<ICommandMapper const*, Value>;

// Maps `command` onto the configured symbol that its name's first element names, and writes the outcome
// into the command's state. `settings` receives the symbol's settings with the elements of the command's
// name below the symbol appended to `further_list`; it is empty for an unknown symbol. `paging` may be
// null: then a command below a versioned path keeps its paging. `schema`, when given, receives the
// symbol's schema for the command's version as the storage gave it for the mapping (empty when the symbol
// has none or is unknown), so that a caller needs no second lookup.
// INVALID_PATH for a name that is no valid symbol path or has an empty element; SYMBOL_NOT_MAPPED when no
// configured symbol has the name (state bits NotFound and Skip set).
ErrorValue map_command_symbol(ISymbolStorage& storage, Command& command, std::optional<SymbolSettings>& settings,
                              CommandPagingStore* paging, JsonSchemaPtr* schema = nullptr);

// What the mapping found for a command: the symbol's settings as the store shares them (null for an unknown
// symbol), and their further list with the elements of the command's name below the symbol appended.
struct MappedSymbol {
    std::shared_ptr<SymbolSettings const> settings;
    std::vector<std::string> further_list;
};
// As above, without a copy of the settings for the command: the access check of every command takes this.
ErrorValue map_command_symbol(ISymbolStorage& storage, Command& command, MappedSymbol& mapped,
                              CommandPagingStore* paging, JsonSchemaPtr* schema = nullptr);

// The part of `member_path` below the symbol that one version of the symbol's functions answers as a
// whole: the path down to and including the first function on it, as the schema writes it; "" for a
// symbol that is a function itself. None without a schema for the version or without a function on the
// path.
std::optional<std::string> versioned_symbol_path(ISymbolStorage& storage, char const* symbol_name, double version,
                                                 std::string const& member_path);
// As above, with the symbol's schema for the version that was looked up.
std::optional<std::string> versioned_symbol_path(JsonSchemaPtr const& schema, std::string const& member_path);

// Parks the command's paging in `store` when the command has any, and leaves the command an empty Struct
// as paging.
void save_command_paging(CommandPagingStore& store, Command& command);
// Gives a parked paging back to the command and forgets it; nothing happens when none is parked.
void restore_command_paging(CommandPagingStore& store, Command& command);

}  // namespace OrvixSrv
