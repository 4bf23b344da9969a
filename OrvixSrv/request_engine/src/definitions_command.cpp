/*
 * Answers a client's request for the definitions of one schema namespace and sends the document
 * only when the client's copy is out of date. The command validates the write value, turns it into
 * a namespace id and a flag word, and lets the store reject a bad namespace first. The server's
 * own namespace is then compared by the store directly, while the others go through the shared
 * cache, which judges its copy by file stamp and store version. On both paths the version in the
 * client's symbol options takes part in the decision, and the outcome ends up in the command's
 * changed mark.
 */
#include "definitions_command.h"

#include <optional>
#include <string>

#include "Helper/value_hash.h"
#include "Helper/value_types.h"
#include "files/file_handler.h"
#include "host/ext_host.h"

namespace OrvixSrv {
namespace {

constexpr char kDefinitionsTypeMember[] = "type";
constexpr char kDefinitionsResolveMember[] = "resolve";
constexpr char kDefinitionsAddAllRefs[] = "AddAllRefs";
constexpr char kDefinitionsSimplify[] = "Simplify";
constexpr char kDefinitionsNamespacePrefix[] = "orvix:";
// The server's own definitions change with its configuration, not with a file: the store alone tells.
constexpr char kDefinitionsServerNamespace[] = "server";

constexpr uint32_t kDefinitionsAddAllRefsFlag = 0x400;
constexpr uint32_t kDefinitionsSimplifyFlag = 0x800;
// Every definitions document is read in the configuration form.
constexpr uint32_t kDefinitionsConfigFlag = 0x10;

// Only into symbol options the client sent: a command without them gets none.
void write_symbol_version(Command& command, int32_t version) {
    if (!command.has_symbol_options() || !is_object_type(command.symbol_options()->type())) return;
    ValueRef(*command.symbol_options()).get_object().insert_or_update(kSymbolVersionOption, Value(version));
}

// The flag word also selects the cache slot. "AddAllRefs" gives 0x410, "Simplify" gives 0x810, and
// a missing, differently spelled or non-text member gives the plain 0x10.
uint32_t definitions_flags(ConstValueRef write) {
    ConstValueRef const resolve = write[kDefinitionsResolveMember];
    uint32_t flags = 0;
    if (resolve.type() == ValueType::String) {
        std::string_view const how = resolve.get_string();
        if (how == kDefinitionsAddAllRefs) flags |= kDefinitionsAddAllRefsFlag;
        if (how == kDefinitionsSimplify) flags |= kDefinitionsSimplifyFlag;
    }
    return flags | kDefinitionsConfigFlag;
}

void set_definitions_reason(Command& command, ResultPair const& result) {
    if (result.result() != ErrorValue::SUCCESS && result.text() != nullptr && *result.text() != '\0') {
        command.set_reason(result.text());
    }
}

}  // namespace

// An empty result equals no store version, so a client that sends no usable version is treated as
// holding nothing and gets the document.
std::optional<int64_t> held_symbol_version(Command const& command) {
    if (!command.has_symbol_options()) return std::nullopt;
    ConstValueRef const version = ConstValueRef(*command.symbol_options())[kSymbolVersionOption];
    switch (version.type()) {
    case ValueType::Int:
    case ValueType::Int64:
    case ValueType::UInt32:
    case ValueType::UInt64: return version.get_int64();
    default: return std::nullopt;
    }
}

DefinitionsCache& DefinitionsCache::process() {
    static DefinitionsCache cache;
    return cache;
}

bool DefinitionsCache::answer(std::string const& id, uint32_t flags, int64_t stamp, Source const& source,
                              Command& command) {
    MutexLock const lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) found = entries_.emplace(id, Entry{}).first;
    Entry& entry = found->second;
    // A first request for this flag word creates the slot here, with nothing cached, which makes
    // it unusable below and forces a resolve.
    Slot& slot = entry.slots[flags];

    bool fresh = false;
    // A stamp that is equal or older keeps the slot: with 200 stored, a request with 150 or 200
    // reuses it and one with 250 resolves again.
    bool const usable = slot.stamp >= stamp && !slot.cached.empty() && entry.store_version == source.version();
    if (!usable) {
        slot.stamp = stamp;
        // The old document is passed in as the target, so the store can report whether it differs.
        // If it does not, the hash is kept and hashing the document again is spared.
        DefinitionsState const state = source.resolve(id, slot.cached, flags);
        entry.store_version = state.change_count;
        if (state.changed || !slot.hashed) {
            slot.hash = Hash::value_hash(slot.cached);
            slot.hashed = true;
            fresh = true;
        }
    }

    // The client already holds this document of this store version: nothing is copied or sent again.
    if (!fresh && held_symbol_version(command) == entry.store_version &&
        Hash::value_hash(command.read_value()) == slot.hash) {
        return false;
    }
    // A new store version alone also leads here. If the store moves from 7 to 8 and this document
    // stays the same, the hash still matches but the client's 7 does not, so it is sent once more
    // together with 8. A client that returns both next time is then answered with false.
    write_symbol_version(command, entry.store_version);
    command.set_read_value(slot.cached);
    return true;
}

ErrorValue get_definitions_command(CommandHandler& handler, Context const&, CommandHandlerRequestPtr const&,
                                   Command& command) {
    ConstValueRef const write = command.write_value();
    ConstValueRef const type = is_object_type(write.type()) ? write[kDefinitionsTypeMember] : ConstValueRef();
    if (type.type() != ValueType::String) return ErrorValue::INVALID_PARAMETER;
    std::string const name = type.get_string();
    uint32_t const flags = definitions_flags(write);
    std::string const id = kDefinitionsNamespacePrefix + name;

    JsonSchemaStorage& store = handler.host().schema_storage();
    // Asked before the cache, because `answer` makes an entry for whatever id it is given and
    // entries stay for the life of the process.
    ResultPair const checked = store.namespace_error(id);
    if (checked.result() != ErrorValue::SUCCESS) {
        command.set_changed(false);
        set_definitions_reason(command, checked);
        return checked.result();
    }

    bool changed = false;
    if (name == kDefinitionsServerNamespace) {
        // The store compares the client's read value itself; swapped out and back, it is not copied.
        Value current;
        command.read_value().swap(current);
        DefinitionsState const state = store.definitions_if_changed(id, current, flags);
        command.read_value().swap(current);
        // The document may be the same while the client's version is behind; that counts as
        // changed too, so that the new version reaches the client.
        changed = state.changed || held_symbol_version(command) != state.change_count;
        if (changed) write_symbol_version(command, state.change_count);
    } else {
        std::shared_ptr<FileHandler> const files = handler.host().file_handler();
        // Without a file handler the stamp is 0, the same as in a new slot, so the store's version
        // alone decides when to resolve again.
        int64_t const stamp = files ? files->schema_file_info(name).modified : 0;
        DefinitionsCache::Source const source{
            [&store](std::string_view namespace_id, Value& target, uint32_t resolve_flags) {
                return store.definitions_if_changed(namespace_id, target, resolve_flags);
            },
            [&store] { return store.change_count(); }};
        changed = DefinitionsCache::process().answer(id, flags, stamp, source, command);
    }
    command.set_changed(changed);
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv
