// The store entries of the bridge: the store's life, the file-name check, the error slots, registration and
// compilation, and the translation of the two flag sets that the other entry files share.

#include "bridge/schema_bridge.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "bridge/schema_bridge_internal.h"
#include "engine/schema_registry.h"

namespace OrvixSrv::Schema {

using Bridge::guarded;
using Bridge::guarded_void;
using Bridge::node_of;
using Bridge::send;
using Bridge::text_argument;

// ---- Flag translation.

std::optional<uint32_t> translate_validation_flags(uint32_t flags) noexcept {
    if ((flags & kValidationFlagsRefused) != 0) return std::nullopt;
    // Bits 3 to 6 and bit 7 move down by one place to close the gap that the refused bit 2 leaves.
    // For example 0x88 (bits 3 and 7) gives 0x04 | 0x40 = 0x44.
    return (flags & 0x03) | ((flags >> 1) & 0x3c) | ((flags >> 1) & 0x40);
}

std::optional<uint32_t> translate_resolution_flags(uint32_t flags) noexcept {
    // One bit outside the set refuses the whole value, so a caller learns of it instead of having
    // the bit dropped. Zero flags pass and translate to 0, which is a different answer from none.
    if ((flags & ~kResolutionFlagsAccepted) != 0) return std::nullopt;
    // The two masks drop the accepted bits 8, 10 and 14. For example 0x0808 (bits 3 and 11) gives
    // 0x01 | 0x20 = 0x21, and 0x0100 alone gives 0.
    return ((flags >> 3) & 0x1f) | ((flags >> 6) & 0x60);
}

// ---- The store.

SchemaStore* schema_store_create() noexcept {
    return guarded<SchemaStore*>(nullptr, [] { return new SchemaStore(); });
}

// Takes no lock, so the caller must make sure that no other thread is still inside an entry with
// this store. A null store is a no-op, as delete allows it.
void schema_store_release(SchemaStore* store) noexcept { delete store; }

// The first non-null check stays installed for the life of the process; format_patterns keeps the cell and
// refuses every file name while it is empty.
void schema_set_file_name_check(FileNameCheck check) noexcept {
    if (check == nullptr) return;
    install_file_name_check(check);
}

// ---- Error slots (the slot mutex only).

void schema_store_track_errors(SchemaStore* store, char const* namespace_id, int32_t enable) noexcept {
    if (store == nullptr) return;
    guarded_void([&] {
        std::optional<std::string_view> const id = text_argument(namespace_id);
        if (!id) return;
        std::lock_guard guard(store->slots_lock);
        // Only the low byte of the flag counts: 1 and -1 switch tracking on, while 0x100 is cut to
        // 0 and switches it off.
        if (static_cast<uint8_t>(enable) != 0) {
            // Enabling a namespace that is already tracked replaces its slot, so an error recorded
            // earlier is lost. The key is copied because the view points into the caller's text.
            store->error_slots.insert_or_assign(std::string(*id), SchemaErrorSlot{});
        } else {
            auto const found = store->error_slots.find(*id);
            if (found != store->error_slots.end()) store->error_slots.erase(found);
        }
    });
}

void schema_store_report_error(SchemaStore* store, char const* namespace_id, int32_t code, char const* text,
                               std::size_t length) noexcept {
    if (store == nullptr) return;
    guarded_void([&] {
        std::optional<std::string_view> const id = text_argument(namespace_id);
        if (!id) return;
        std::string_view message;
        if (text != nullptr) {
            message = std::string_view(text, length);
            // A message that is not UTF-8 is emptied rather than refused, so the code below still
            // reaches the slot. A bad namespace id, by contrast, drops the whole report.
            if (!utf8_is_valid(message)) message = {};
        }
        std::lock_guard guard(store->slots_lock);
        auto const found = store->error_slots.find(*id);
        // Reporting does not create a slot: errors of a namespace that is not tracked are dropped.
        if (found == store->error_slots.end()) return;
        // The slot holds one error, so a later report overwrites the code and the text of the one
        // before it.
        found->second.code = code;
        found->second.text.assign(message);
    });
}

int32_t schema_store_get_error(SchemaStore* store, char const* namespace_id, void* context, TextSink sink) noexcept {
    if (store == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const id = text_argument(namespace_id);
        if (!id) return -1;
        SchemaErrorSlot slot;
        {
            std::lock_guard guard(store->slots_lock);
            auto const found = store->error_slots.find(*id);
            // An untracked namespace answers 0 without calling the sink; -1 is kept for a null
            // store or a bad id.
            if (found == store->error_slots.end()) return 0;
            // The copy lets the text outlive the mutex, since another thread may overwrite or
            // erase the slot while the sink runs. Reading does not clear the slot, so the same
            // error can be fetched again.
            slot = found->second;
        }
        // The sink is the caller's code; it runs without the mutex.
        send(context, sink, slot.text);
        return slot.code;
    });
}

void schema_store_remove_namespace(SchemaStore* store, char const* namespace_id) noexcept {
    if (store == nullptr) return;
    guarded_void([&] {
        std::optional<std::string_view> const id = text_argument(namespace_id);
        if (!id) return;
        {
            // This block ends before the store lock is taken, which keeps the two locks from being
            // held together. In between, another thread can find the slot gone while the
            // definitions are still there.
            std::lock_guard guard(store->slots_lock);
            auto const found = store->error_slots.find(*id);
            if (found != store->error_slots.end()) store->error_slots.erase(found);
        }
        std::unique_lock lock(store->context_lock);
        remove_namespace(store->context, *id);
    });
}

// ---- Registration.

int32_t schema_store_generation(SchemaStore* store) noexcept {
    if (store == nullptr) return -1;
    return guarded<int32_t>(-1, [&] {
        std::shared_lock lock(store->context_lock);
        return static_cast<int32_t>(store->context.store_generation());
    });
}

int32_t schema_store_is_builtin_definition(SchemaStore* store, char const* namespace_id,
                                           char const* definition_name) noexcept {
    if (store == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const id = text_argument(namespace_id);
        std::optional<std::string_view> const name = text_argument(definition_name);
        // Bad input gives -1, so a caller can tell it apart from 0, a definition that is not built
        // in.
        if (!id || !name) return -1;
        std::shared_lock lock(store->context_lock);
        return store->context.is_builtin_definition(*id, *name) ? 1 : 0;
    });
}

int32_t schema_store_add_definition(SchemaStore* store, char const* namespace_id, char const* domain,
                                    char const* definition_name, NodeTag const* definition, int32_t builtin) noexcept {
    if (store == nullptr || definition == nullptr) return 0;
    return guarded<int32_t>(0, [&]() -> int32_t {
        std::optional<std::string_view> const id = text_argument(namespace_id);
        std::optional<std::string_view> const dom = text_argument(domain);
        std::optional<std::string_view> const name = text_argument(definition_name);
        if (!id || !dom || !name) return 0;
        // The texts are checked before the exclusive lock is taken, so bad input returns without
        // waiting for readers or holding them up.
        std::unique_lock lock(store->context_lock);
        // A 0 here means that the engine did not add the definition, and it looks the same to the
        // caller as bad input.
        return add_definition(store->context, *id, *dom, *name, node_of(definition), builtin != 0) ? 1 : 0;
    });
}

int32_t schema_store_add_document(SchemaStore* store, char const* namespace_id, char const* domain,
                                  NodeTag const* document, int32_t builtin, void* context, TextSink sink) noexcept {
    if (store == nullptr || document == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const id = text_argument(namespace_id);
        std::optional<std::string_view> const dom = text_argument(domain);
        if (!id || !dom) return -1;
        // Empty means success. The text is held by value, so it stays usable after the lock is
        // gone.
        std::optional<std::string> refused;
        {
            std::unique_lock lock(store->context_lock);
            refused = register_document_definitions(store->context, *id, *dom, node_of(document), builtin != 0);
        }
        if (!refused) return 0;
        // The lock is released by now because the sink is the caller's code: if it called back
        // into the store on this thread, it would lock a mutex that is not recursive.
        send(context, sink, *refused);
        return 1;
    });
}

int32_t schema_store_remove_definition(SchemaStore* store, char const* namespace_id,
                                       char const* definition_name) noexcept {
    if (store == nullptr) return 0;
    return guarded<int32_t>(0, [&]() -> int32_t {
        std::optional<std::string_view> const id = text_argument(namespace_id);
        std::optional<std::string_view> const name = text_argument(definition_name);
        if (!id || !name) return 0;
        std::unique_lock lock(store->context_lock);
        return remove_definition(store->context, *id, *name) ? 1 : 0;
    });
}

int32_t schema_store_namespace_to_value(SchemaStore* store, char const* namespace_id, uint32_t resolution_flags,
                                        NodeTag* out) noexcept {
    if (store == nullptr || out == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const id = text_argument(namespace_id);
        std::optional<uint32_t> const flags = translate_resolution_flags(resolution_flags);
        // A refused flag set, such as 0x1, ends here with -1 and leaves the out node untouched.
        if (!id || !flags) return -1;
        OwnedNode value;
        {
            std::shared_lock lock(store->context_lock);
            value = namespace_to_value(store->context, *id, *flags);
        }
        // The finished value moves into the caller's node after the lock is released, as the
        // store's tables are no longer needed.
        Bridge::write_out(out, std::move(value));
        return 0;
    });
}

// ---- Compilation.

int32_t schema_compile(SchemaStore* store, char const* namespace_id, char const* domain, NodeTag const* document,
                       int32_t builtin, void* context, TextSink sink, uint32_t* out_kind,
                       CompiledSchema** out_schema) noexcept {
    if (store == nullptr || document == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const id = text_argument(namespace_id);
        std::optional<std::string_view> const dom = text_argument(domain);
        if (!id || !dom) return -1;
        // The lambda limits the lock to the compilation: the result is complete before the lock
        // goes, and the sinks below run without it. The lock is exclusive because compiling also
        // registers the document.
        StoreCompileResult result = [&] {
            std::unique_lock lock(store->context_lock);
            return compile_into_store(store->context, *id, *dom, node_of(document), builtin != 0);
        }();
        if (auto* handle = std::get_if<std::unique_ptr<CompiledSchema>>(&result)) {
            // Without an out pointer the handle goes at once; the document stays registered.
            if (out_schema != nullptr) *out_schema = handle->release();
            return 0;
        }
        // Answer 1 is the refusal over a built-in definition; the sink gets its qualified name and
        // out_kind is not written.
        if (auto const* refusal = std::get_if<BuiltinRefusal>(&result)) {
            send(context, sink, refusal->qualified_name);
            return 1;
        }
        // The other two alternatives are ruled out above; std::get would throw if the result held
        // anything but an EngineError.
        EngineError const& error = std::get<EngineError>(result);
        send(context, sink, error.text);
        // A kind of 0 is not written, and neither are answers 0 and 1, so a caller that reads
        // out_kind should set it beforehand.
        if (out_kind != nullptr && error.kind != 0) *out_kind = error.kind;
        return 2;
    });
}

CompiledSchema* schema_compile_definition(SchemaStore* store, char const* default_namespace_id,
                                          char const* reference) noexcept {
    if (store == nullptr) return nullptr;
    return guarded<CompiledSchema*>(nullptr, [&]() -> CompiledSchema* {
        std::optional<std::string_view> const id = text_argument(default_namespace_id);
        std::optional<std::string_view> const ref = text_argument(reference);
        if (!id || !ref) return nullptr;
        std::shared_lock lock(store->context_lock);
        // The compilation runs while the shared lock is held, beside other readers. The caller
        // then owns the handle and ends it with schema_free; null stands for bad input as well as
        // for an empty result.
        return compile_named_definition(store->context, *id, *ref).release();
    });
}

// Ends handles given out by schema_compile and schema_compile_definition. It takes no store, hence
// no lock, and accepts null.
void schema_free(CompiledSchema* schema) noexcept { delete schema; }

}  // namespace OrvixSrv::Schema
