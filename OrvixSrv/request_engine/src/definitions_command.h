#pragma once

// The server command that hands a client the definitions of a schema namespace, and the process's cache of
// resolved definitions behind it. A client asks again with the symbol options of its last answer (and a
// subscription keeps its read value between runs), so an unchanged namespace is answered without sending
// the definitions again.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "objects/json_schema_storage.h"
#include "request_engine/command_handler.h"

namespace OrvixSrv {

// Resolved definitions of schema namespaces, one copy per namespace and flag word, for the life of the
// process. Entries are never removed: there is one per namespace id a client asked for, with at most three
// slots (the flag words GetDefinitions makes). A namespace without definitions keeps only an empty object.
class DefinitionsCache {
public:
    // The schema store as the cache asks it; tests count the calls.
    struct Source {
        // Writes the namespace's definitions document into the target; tells whether the target changed.
        std::function<DefinitionsState(std::string_view id, Value& target, uint32_t flags)> resolve;
        // The store's change count.
        std::function<int32_t()> version;
    };

    // Answers `command` for the namespace: the cached document is resolved again when `stamp` (the
    // modification time of the namespace's definitions file) grew past the slot's or the store changed.
    // The read value is replaced, and "symbolVersion" written into the command's symbol options (when it
    // has any), unless the read value already holds the cached document of this store version. True when
    // the read value was replaced.
    bool answer(std::string const& id, uint32_t flags, int64_t stamp, Source const& source, Command& command)
        EXCLUDES(mutex_);

    // The one cache of the process, made on first use.
    static DefinitionsCache& process();

private:
    struct Slot {
        Value cached;
        int64_t stamp = 0;
        uint32_t hash = 0;
        bool hashed = false;
    };
    struct Entry {
        std::map<uint32_t, Slot> slots;  // by flag word
        int32_t store_version = -1;
    };

    // Held for the whole answer, the store call included, so that two clients never resolve one slot at once.
    Mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mutex_);
};

// The member of the symbol options that carries the version a client holds (of the definitions, or of the
// symbol listings).
inline constexpr char kSymbolVersionOption[] = "symbolVersion";

// The version the command's symbol options say the client holds; none when the member is missing or no integer.
std::optional<int64_t> held_symbol_version(Command const& command);

ErrorValue get_definitions_command(CommandHandler& handler, Context const& context,
                                   CommandHandlerRequestPtr const& request, Command& command);

}  // namespace OrvixSrv
