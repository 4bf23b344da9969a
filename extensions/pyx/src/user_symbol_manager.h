#pragma once

// The hand-configured symbols of one runtime: a name, a common type and a raw device address (index group and
// offset) each, reached below the runtime as __Manual.<name> without any upload. The manager types them with
// the common types, contributes their schemas under the runtime node's member "__Manual", and reads and writes
// them with plain sum requests: all user-symbol commands of one request cost one sum write and one sum read.
//
// One mutex guards the symbols; `process_commands` holds it across its device requests, so the requests for
// the user symbols of a runtime are serialised and a configuration change waits for a running one.

#include <cstdint>
#include <map>
#include <string>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/Value.h"
#include "common_types.h"
#include "extension_result.h"
#include "runtime_config.h"
#include "schema_build_context.h"

namespace OrvixPyx {

class ExtensionState;

struct UserSymbol {
    std::string name;
    // Upper-cased; always a common type.
    std::string type_text;
    uint32_t index_group = 0;
    uint32_t index_offset = 0;

    bool operator==(UserSymbol const&) const = default;
};

// A runtime's commands split into those on user symbols (with the bare symbol name) and the rest (with their
// path unchanged).
struct CommandPartition {
    OrvixSrv::CommandTexts user_symbols;
    OrvixSrv::CommandTexts rest;
};

inline constexpr char kUserSymbolsNode[] = "__Manual";

class UserSymbolManager {
public:
    explicit UserSymbolManager(ExtensionState& state);
    UserSymbolManager(UserSymbolManager const&) = delete;
    UserSymbolManager& operator=(UserSymbolManager const&) = delete;

    std::string const& name() const { return name_; }

    // Registers the symbol, replacing one of that name. False (nothing stored) for a name with '#', ',', '.' or
    // '[', an empty name or type, a type that is no common type, and an index group of the device's own
    // services (handles, uploads, sum requests), which a raw address must not reach.
    bool add_symbol(std::string const& name, std::string const& type_text, uint32_t index_group, uint32_t index_offset)
        EXCLUDES(mutex_);
    // Why `add_symbol` would refuse the entry, empty when it would take it; nothing is stored, so a change can be
    // refused before it is kept.
    static std::string refusal(std::string const& name, std::string const& type_text, uint32_t index_group);
    void remove_symbol(std::string const& name) EXCLUDES(mutex_);
    // A copy of the symbol of that name; an empty record when there is none.
    UserSymbol rename_symbol(std::string const& name) const EXCLUDES(mutex_);
    bool contains(std::string const& name) const EXCLUDES(mutex_);
    bool empty() const EXCLUDES(mutex_);
    // The path without a leading "__Manual.".
    std::string qualified_name(std::string const& path) const;

    CommandPartition partition_commands(OrvixSrv::CommandTexts const& commands) const EXCLUDES(mutex_);
    // Reads (and first writes) the commands' user symbols over the port: one sum write of every write, then one
    // sum read of every symbol, so that a written symbol reads its new value back. Every command gets its own
    // result; a request that fails as a whole gives its code to every command not answered yet. The result is
    // that of the device requests.
    OrvixSrv::ExtensionResult process_commands(OrvixSrv::CommandTexts const& commands, RuntimeConfigPtr const& runtime,
                                               int32_t port) EXCLUDES(mutex_);
    // The runtime's "__Manual" node into the target schema, and its definition with one schema per symbol into
    // the returned definitions (empty without symbols).
    SchemaDefinitionsPtr write_schemas(RuntimeConfigPtr const& runtime, OrvixSrv::ValueRef target) EXCLUDES(mutex_);

private:
    bool contains_locked(std::string const& name) const REQUIRES(mutex_);

    mutable OrvixSrv::Mutex mutex_;
    std::string const name_ = kUserSymbolsNode;
    std::map<std::string, UserSymbol> symbols_ GUARDED_BY(mutex_);
    ExtensionState& state_;
    CommonTypes common_types_ GUARDED_BY(mutex_);
};

}  // namespace OrvixPyx
