// The query, sub-schema, version and validation entries of the bridge. Each checks its arguments, takes the
// store's read lock where it reads the store, runs the engine query and hands the answer out as a code,
// an out node, a fresh handle or sink texts.

#include <array>
#include <limits>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "OrvixSrv/raw/node_ops.h"
#include "bridge/schema_bridge.h"
#include "bridge/schema_bridge_internal.h"
#include "engine/function_versions.h"
#include "engine/referenced_definitions.h"
#include "engine/schema_queries.h"
#include "engine/schema_validation.h"
#include "engine/symbol_paths.h"

namespace OrvixSrv::Schema {

using Bridge::guarded;
using Bridge::node_of;
using Bridge::send;
using Bridge::text_argument;

namespace {

// The ValueType code of each engine type number.
constexpr std::array<int32_t, 18> kValueTypeOfEngineType{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 64, 65, 66, 256};

// Engine numbers are indexes into the table: 13 stays 13, 14 becomes 64 and 17 becomes 256. From
// 18 on the index would leave the table, so the answer is 256 too.
int32_t value_type_code(uint8_t engine_type) noexcept {
    return engine_type < kValueTypeOfEngineType.size() ? kValueTypeOfEngineType[engine_type] : 256;
}

// One sink call per text, in list order. An empty list makes no call at all, so the caller learns
// of success from the entry's return code.
void send_texts(void* context, TextSink callback, std::vector<std::string> const& texts) noexcept {
    for (std::string const& text : texts) send(context, callback, text);
}

// The code of a reported error; an error must never read as success.
int32_t error_code(ValidationError const& error) noexcept {
    // Kind 0 would be the same number that report_validation returns for a valid value, so it is
    // replaced by the invalid-schema kind.
    return error.kind == 0 ? static_cast<int32_t>(kErrorKindInvalidSchema) : static_cast<int32_t>(error.kind);
}

// Both sinks once: empty texts for a valid value.
int32_t report_validation(std::optional<ValidationError> const& error, void* context, TextSink location_sink,
                          TextSink message_sink) noexcept {
    if (!error) {
        send(context, location_sink, {});
        send(context, message_sink, {});
        return 0;
    }
    // The location is sent before the message, in the same order as for a valid value, so a caller
    // can rely on the sequence when both sinks share one context.
    send(context, location_sink, error->path);
    send(context, message_sink, error->message);
    return error_code(*error);
}

int32_t report_member_validation(MemberValidation const& result, void* context, TextSink location_sink,
                                 TextSink message_sink) noexcept {
    // A path that leads nowhere is reported as -2 without calling a sink, which keeps it apart
    // from the -1 of refused arguments and from a validation error.
    if (result.outcome == MemberCheck::NotFound) return -2;
    // The stored error counts only when the outcome is Invalid. With any other outcome left here
    // an empty optional is passed on, and the member reads as valid.
    return report_validation(result.outcome == MemberCheck::Invalid ? result.error : std::nullopt, context,
                             location_sink, message_sink);
}

// Splits the line-feed separated namespace ids; empty pieces name nothing.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    // For the text "a\n\nb" the first round adds "a" and leaves "\nb", the second finds an empty
    // piece and leaves "b", and the third adds "b" and stops.
    while (!text.empty()) {
        std::size_t const end = text.find('\n');
        std::string_view const line = text.substr(0, end);
        if (!line.empty()) lines.emplace_back(line);
        // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and
        // repeat the last piece forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Saturates instead of wrapping: 2147483648 becomes 2147483647. A plain cast could give a negative
// number, which callers would read as the failure code.
int32_t clamp_count(uint64_t count) noexcept {
    return count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                              : static_cast<int32_t>(count);
}

}  // namespace

// ---- Types and sub-schemas.

int32_t schema_type(SchemaStore* store, CompiledSchema const* schema, NodeTag const* value,
                    CompiledSchema** out_branch) noexcept {
    // -1 can stand for failure because the codes in the type table start at 0.
    if (store == nullptr || schema == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::shared_lock lock(store->context_lock);
        // Without a value there is nothing to choose a branch by, so the type of the schema itself
        // is the answer. The branch slot is cleared so that the caller does not take an old
        // pointer for a result.
        if (value == nullptr) {
            if (out_branch != nullptr) *out_branch = nullptr;
            return value_type_code(schema_type_query(store->context, *schema));
        }
        BranchSelection selection = select_branch_for_value(store->context, *schema, node_of(value));
        // Ownership of the branch passes to the caller. When no slot was given, the branch stays
        // in the selection and is freed with it.
        if (out_branch != nullptr) *out_branch = selection.branch.release();
        return value_type_code(selection.type);
    });
}

CompiledSchema* schema_child(SchemaStore* store, CompiledSchema const* schema, char const* member_name) noexcept {
    // Null is the one answer for every failure: missing arguments, a name that is not UTF-8, an
    // exception, or a query that yields no schema. A null member name is not refused; it is looked
    // up as the empty name.
    if (store == nullptr || schema == nullptr) return nullptr;
    return guarded<CompiledSchema*>(nullptr, [&]() -> CompiledSchema* {
        std::optional<std::string_view> const name = text_argument(member_name);
        if (!name) return nullptr;
        // Taken after the name has been checked, so a bad argument is turned away without waiting
        // for a registration that holds the lock exclusively.
        std::shared_lock lock(store->context_lock);
        return member_schema(store->context, *schema, *name).release();
    });
}

CompiledSchema* schema_item(SchemaStore* store, CompiledSchema const* schema, uint64_t index) noexcept {
    if (store == nullptr || schema == nullptr) return nullptr;
    return guarded<CompiledSchema*>(nullptr, [&]() -> CompiledSchema* {
        std::shared_lock lock(store->context_lock);
        // The index is passed on unchecked, so it is the engine query that decides what an index
        // past the last item means. The released handle belongs to the caller.
        return item_schema(store->context, *schema, index).release();
    });
}

CompiledSchema* schema_subschema_for_path(SchemaStore* store, CompiledSchema const* schema, char const* path,
                                          int32_t path_options) noexcept {
    if (store == nullptr || schema == nullptr) return nullptr;
    return guarded<CompiledSchema*>(nullptr, [&]() -> CompiledSchema* {
        std::optional<std::string_view> const text = text_argument(path);
        if (!text) return nullptr;
        std::shared_lock lock(store->context_lock);
        // The cast keeps the bit pattern of the options, so a negative number arrives as a word
        // with its high bit set and is not refused here.
        return subschema_at_path(store->context, *schema, *text, static_cast<uint32_t>(path_options)).schema.release();
    });
}

int32_t schema_canonical_path(SchemaStore* store, CompiledSchema const* schema, char const* path, void* context,
                              TextSink sink) noexcept {
    // Three answers: -1 for refused arguments or an exception, 0 when the query yields no path,
    // and 1 after the path has gone to the sink.
    if (store == nullptr || schema == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const text = text_argument(path);
        if (!text) return -1;
        std::optional<std::string> normalised;
        {
            // The inner block ends the lock before the sink runs. The sink is the caller's code
            // and may enter the bridge again, and a thread must not lock a shared_mutex that it
            // already holds.
            std::shared_lock lock(store->context_lock);
            normalised = canonical_path(store->context, *schema, *text);
        }
        if (!normalised) return 0;
        send(context, sink, *normalised);
        return 1;
    });
}

// ---- Documents.

int32_t schema_path_to_value(SchemaStore* store, CompiledSchema const* schema, char const* path, int32_t path_options,
                             uint32_t resolution_flags, NodeTag* out) noexcept {
    // Success is 0 here, as in the other entries that always fill out on success; the entries that
    // may find nothing use 1 for found and 0 for absent.
    if (store == nullptr || schema == nullptr || out == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const text = text_argument(path);
        std::optional<uint32_t> const flags = translate_resolution_flags(resolution_flags);
        // Both arguments are judged before the store is touched. Flags that do not translate are
        // refused as a whole, not masked down to the known bits.
        if (!text || !flags) return -1;
        // The value is built in a local node, so a query that throws leaves out unchanged and the
        // write happens after the lock is released.
        OwnedNode value;
        {
            std::shared_lock lock(store->context_lock);
            value = path_schema_to_value(store->context, *schema, *text, static_cast<uint32_t>(path_options), *flags);
        }
        Bridge::write_out(out, std::move(value));
        return 0;
    });
}

int32_t schema_to_value(SchemaStore* store, CompiledSchema const* schema, uint32_t resolution_flags,
                        NodeTag* out) noexcept {
    if (store == nullptr || schema == nullptr || out == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<uint32_t> const flags = translate_resolution_flags(resolution_flags);
        // Without this check the dereference of flags below would read an empty optional.
        if (!flags) return -1;
        OwnedNode value;
        {
            std::shared_lock lock(store->context_lock);
            value = schema_document_value(*schema, &store->context, *flags);
        }
        Bridge::write_out(out, std::move(value));
        return 0;
    });
}

int32_t schema_collect_references(CompiledSchema const* schema, SchemaStore* store, uint32_t resolution_flags,
                                  char const* excluded_namespaces, NodeTag* output, void* context,
                                  ReferenceCallback callback) noexcept {
    if (store == nullptr || schema == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const excluded_text = text_argument(excluded_namespaces);
        std::optional<uint32_t> const flags = translate_resolution_flags(resolution_flags);
        if (!excluded_text || !flags) return -1;
        // A null or empty argument becomes an empty list here, so nothing is excluded.
        std::vector<std::string> const excluded = split_lines(*excluded_text);
        OwnedNode collected;
        std::vector<ReferencedDefinition> definitions;
        {
            std::shared_lock lock(store->context_lock);
            // The collector gets a null document when the caller gave no output node. The
            // definitions are returned either way, so the callback can be used without the output.
            definitions = collect_referenced_definitions(*schema, store->context, *flags, excluded,
                                                         output != nullptr ? collected.get() : nullptr);
        }
        // Written before the first callback, so a callback can already read the finished output
        // node.
        if (output != nullptr) Bridge::write_out(output, std::move(collected));
        if (callback != nullptr) {
            for (ReferencedDefinition const& definition : definitions) {
                // The key and fragment pointers borrow from the local list, which is gone when
                // this entry returns, so a callback that needs the texts later must copy them. The
                // lock is already released at this point.
                callback(context, definition.key.data(), definition.key.size(), definition.fragment.data(),
                         definition.fragment.size(), definition.general ? 1 : 0);
            }
        }
        return 0;
    });
}

// ---- Keywords, attributes and members.

int32_t schema_keyword_value(SchemaStore* store, CompiledSchema const* schema, char const* keyword,
                             NodeTag* out) noexcept {
    if (store == nullptr || schema == nullptr || out == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const name = text_argument(keyword);
        if (!name) return -1;
        // Held until the return, unlike in the entries that build their own value: found is a
        // borrowed node, and a registration must not change what it points to before copy_out has
        // cloned it.
        std::shared_lock lock(store->context_lock);
        ValueNode const* const found = keyword_value_query(store->context, *schema, *name);
        // An absent keyword leaves the out node with its old content, so the caller must look at
        // the code before reading it.
        if (found == nullptr) return 0;
        Bridge::copy_out(out, found);
        return 1;
    });
}

int32_t schema_has_attribute(SchemaStore* store, CompiledSchema const* schema, int32_t kind) noexcept {
    // A negative kind is refused here because the cast below would turn -1 into 4294967295.
    if (store == nullptr || schema == nullptr || kind < 0) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::shared_lock lock(store->context_lock);
        std::optional<bool> const answer = has_attribute(store->context, *schema, static_cast<uint32_t>(kind));
        // The query can decline to answer, and that shares -1 with refused arguments. A 0 is
        // therefore a definite no.
        if (!answer) return -1;
        return *answer ? 1 : 0;
    });
}

int32_t schema_is_required(CompiledSchema const* schema, SchemaStore* store, char const* member_name) noexcept {
    if (store == nullptr || schema == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const name = text_argument(member_name);
        if (!name) return -1;
        std::shared_lock lock(store->context_lock);
        // The query answers a plain yes or no, so this entry has no code of its own for a name
        // that the schema does not know.
        return is_member_required(store->context, *schema, *name) ? 1 : 0;
    });
}

int32_t schema_default_value(SchemaStore* store, CompiledSchema const* schema, int32_t all_members,
                             NodeTag* out) noexcept {
    if (store == nullptr || schema == nullptr || out == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        DefaultValue composed;
        {
            std::shared_lock lock(store->context_lock);
            // Any non-zero number switches all_members on, not just 1.
            composed = default_value_query(store->context, *schema, all_members != 0);
        }
        // A composition that failed as a whole leaves Null: no default could be composed.
        if (composed.error) composed.value = OwnedNode();
        // The code is 0 even when the composition failed, so a caller recognises that case by the
        // Null in out and not by the return value.
        Bridge::write_out(out, std::move(composed.value));
        return 0;
    });
}

int32_t schema_configurable_members(CompiledSchema const* schema, NodeTag const* input, NodeTag* out) noexcept {
    // There is no store argument and so no lock: the members are worked out from the compiled
    // schema and the input alone.
    if (schema == nullptr || input == nullptr || out == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        Bridge::write_out(out, configurable_members(*schema, node_of(input)));
        return 0;
    });
}

int32_t schema_min_items(CompiledSchema const* schema, SchemaStore* store, int32_t* out) noexcept {
    if (store == nullptr || schema == nullptr || out == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::shared_lock lock(store->context_lock);
        std::optional<int32_t> const found = min_items_query(store->context, *schema);
        // With 0 the out number is not written, so a caller that wants a fallback can set it
        // before the call.
        if (!found) return 0;
        *out = *found;
        return 1;
    });
}

int32_t schema_user_groups(SchemaStore* store, CompiledSchema const* schema, NodeTag* out) noexcept {
    if (store == nullptr || schema == nullptr || out == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        // The optional keeps two cases apart: no groups at all, which returns 0 and leaves out
        // untouched, and a groups value, which is moved to the caller even if it is empty.
        std::optional<OwnedNode> groups;
        {
            std::shared_lock lock(store->context_lock);
            groups = user_groups_query(store->context, *schema);
        }
        if (!groups) return 0;
        Bridge::write_out(out, std::move(*groups));
        return 1;
    });
}

// ---- Symbols and property names.

int32_t schema_symbol_count(SchemaStore* store, CompiledSchema const* schema, uint32_t* out_masked, int32_t* out_count,
                            uint8_t* out_structured) noexcept {
    // All three outputs are required, so after a 0 the caller can read each of them without a
    // further check.
    if (store == nullptr || schema == nullptr || out_masked == nullptr || out_count == nullptr ||
        out_structured == nullptr) {
        return -1;
    }
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::shared_lock lock(store->context_lock);
        // One query fills all three outputs, so they describe the same state of the store. Plain
        // stores call no outside code, which is why the lock can stay held here.
        SymbolCount const count = symbol_count_query(store->context, *schema);
        *out_masked = count.masked ? 1 : 0;
        *out_count = count.count;
        *out_structured = count.structured ? 1 : 0;
        return 0;
    });
}

int32_t schema_string_list(SchemaStore* store, CompiledSchema const* schema, uint8_t selection, uint64_t maximum,
                           void* context, TextSink callback) noexcept {
    if (store == nullptr || schema == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::vector<std::string> texts;
        {
            std::shared_lock lock(store->context_lock);
            // The selection and the maximum go to the query unchecked. The texts are collected
            // into a local list first, so the callback runs without the lock.
            texts = added_symbol_strings(store->context, *schema, selection, maximum);
        }
        send_texts(context, callback, texts);
        return 0;
    });
}

int32_t schema_property_names(CompiledSchema const* schema, SchemaStore* store, void* context,
                              TextSink callback) noexcept {
    if (store == nullptr || schema == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::vector<std::string> names;
        {
            std::shared_lock lock(store->context_lock);
            names = property_names_query(store->context, *schema);
        }
        // Sent after the lock is released, from a list this entry owns. Each text is good for the
        // length of its callback; a caller that keeps names must copy them.
        send_texts(context, callback, names);
        return 0;
    });
}

// ---- Entries on the handle alone (no store lock).

int32_t schema_array_keyword_length(CompiledSchema const* schema, char const* keyword) noexcept {
    if (schema == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const name = text_argument(keyword);
        if (!name) return -1;
        // The clamp keeps a very large count positive, so it cannot be mistaken for the -1 above.
        return clamp_count(array_keyword_length(*schema, *name));
    });
}

int32_t schema_keyword_schemas(CompiledSchema const* schema, char const* keyword, void* context,
                               SchemaCallback callback) noexcept {
    if (schema == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const name = text_argument(keyword);
        if (!name) return -1;
        // The keyword is looked up directly in the schema's own node. Anything but a vector under
        // it answers 0 and makes no callback.
        ValueNode const* const list = Detail::map_get(handle_node(*schema), *name);
        if (!Detail::is_vector_node(list)) return 0;
        uint64_t const count = list->vec.count;
        for (uint64_t index = 0; index < count; ++index) {
            // A fresh handle is made for each element of the list, addressed by keyword and index.
            SchemaHandle handle = branch_schema_at(list, *schema, *name, index);
            if (!handle) break;
            // The release hands the schema to the callback, which then owns it. With no callback
            // the handle is freed at the end of the round.
            if (callback != nullptr) callback(context, handle.release());
        }
        // This is the length of the list, so a call without a callback can serve to count the
        // elements.
        return clamp_count(count);
    });
}

int32_t schema_text(CompiledSchema const* schema, int32_t kind, char const* argument, void* context,
                    TextSink sink) noexcept {
    // Kinds above 3 are refused here, so the default case below stands for kind 3 alone.
    if (schema == nullptr || kind < 0 || kind > 3) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const text = text_argument(argument);
        // The argument is checked for every kind although kind 3 alone reads it, so text that is
        // not UTF-8 fails the other kinds as well.
        if (!text) return -1;
        switch (kind) {
        case 0: send(context, sink, namespace_id_text(*schema)); return 1;
        case 1: send(context, sink, domain_text(*schema)); return 1;
        case 2: {
            std::optional<std::string> const format = string_format_query(*schema);
            // A schema without a string format gives 0 and no sink call, which differs from a
            // format that is an empty text.
            if (!format) return 0;
            send(context, sink, *format);
            return 1;
        }
        default: {
            // The argument names the domain the reference is seen from; without one it is not qualified for
            // any other domain.
            std::optional<std::string_view> domain;
            // text_argument has already turned a null argument into empty text, so null and ""
            // both mean that no domain was given.
            if (!text->empty()) domain = *text;
            send(context, sink, schema_reference_for_domain(*schema, domain));
            return 1;
        }
        }
    });
}

uint64_t schema_node_identity(CompiledSchema const* schema) noexcept {
    // 0 is free to mean no identity, since the address of an existing node is never null. The
    // bounds check keeps a root outside the table from being used as an index.
    if (schema == nullptr || !schema->table || schema->root >= schema->table->nodes.size()) return 0;
    // The identity is the address of the root node, so handles that share a table and a root
    // compare equal. It holds while that table lives; afterwards the same address may belong to
    // another node.
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&schema->table->nodes[schema->root]));
}

// ---- Versions and write values.

int32_t schema_versions(CompiledSchema const* schema, SchemaStore* store, NodeTag* out, void* context,
                        TextSink sink) noexcept {
    if (store == nullptr || schema == nullptr || out == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::variant<std::vector<double>, std::string> versions;
        {
            std::shared_lock lock(store->context_lock);
            versions = function_versions(store->context, *schema);
        }
        // The text alternative carries the reason why there are no versions. It returns 1, which
        // is a failure here, and leaves out untouched.
        if (auto const* error = std::get_if<std::string>(&versions)) {
            send(context, sink, *error);
            return 1;
        }
        OwnedNode list;
        // The node has to be a vector before anything is pushed. An empty version list therefore
        // still gives the caller an empty vector, with code 0.
        Detail::value_set_type(list.get(), ValueType::Vector);
        for (double const version : std::get<std::vector<double>>(versions)) {
            // A new node for each round, because the push moves its content into the list.
            OwnedNode number;
            Detail::value_set_double(number.get(), version);
            Detail::vector_push_moved(list.get(), number.get());
        }
        Bridge::write_out(out, std::move(list));
        return 0;
    });
}

CompiledSchema* schema_for_version(SchemaStore* store, CompiledSchema const* schema, double version) noexcept {
    if (store == nullptr || schema == nullptr) return nullptr;
    return guarded<CompiledSchema*>(nullptr, [&]() -> CompiledSchema* {
        std::shared_lock lock(store->context_lock);
        // The version goes to the query as the double it came as, and a null result covers both a
        // version without a schema and an exception.
        return schema_for_version_number(store->context, *schema, version).release();
    });
}

CompiledSchema* schema_write_value_schema(CompiledSchema const* schema) noexcept {
    // Works on the handle alone, so no lock is taken; schema_find_write_value_schema is the
    // variant that consults the store.
    if (schema == nullptr) return nullptr;
    return guarded<CompiledSchema*>(nullptr, [&] { return direct_write_value_schema(*schema).release(); });
}

CompiledSchema* schema_find_write_value_schema(SchemaStore* store, CompiledSchema const* schema) noexcept {
    if (store == nullptr || schema == nullptr) return nullptr;
    return guarded<CompiledSchema*>(nullptr, [&]() -> CompiledSchema* {
        std::shared_lock lock(store->context_lock);
        // The handle is released to the caller while the lock is still held, which is harmless
        // because no outside code runs in between.
        return find_write_value_schema(store->context, *schema).release();
    });
}

// ---- Validation.

namespace {

// Validation of a whole value, in place (`Node` mutable: defaults and conversions land in the value) or on
// a copy (`Node` const).
template <typename Node, typename Validate>
int32_t validate_whole(SchemaStore* store, CompiledSchema const* schema, Node* value, uint32_t validation_flags,
                       void* context, TextSink location_sink, TextSink message_sink, Validate validate) noexcept {
    if (store == nullptr || schema == nullptr || value == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<uint32_t> const flags = translate_validation_flags(validation_flags);
        if (!flags) return -1;
        // Declared outside the locked block so that the error outlives the lock and both sinks can
        // run without it.
        std::optional<ValidationError> error;
        {
            // A shared lock is enough even for validation in place, because it guards the store
            // and not the value. Keeping other threads away from a value that is being changed is
            // up to the caller.
            std::shared_lock lock(store->context_lock);
            // node_of keeps the constness of Node, so the read-only entry cannot pass its value to
            // a validator that wants a mutable node.
            error = validate(store->context, *schema, node_of(value), *flags);
        }
        return report_validation(error, context, location_sink, message_sink);
    });
}

}  // namespace

int32_t schema_validate(SchemaStore* store, CompiledSchema const* schema, NodeTag* value, uint32_t validation_flags,
                        void* context, TextSink location_sink, TextSink message_sink) noexcept {
    // The mutable NodeTag makes Node non-const, and the lambda's ValueNode* parameter matches
    // that.
    return validate_whole(store, schema, value, validation_flags, context, location_sink, message_sink,
                          [](auto& engine, CompiledSchema const& compiled, ValueNode* node, uint32_t flags) {
                              return validate_in_place(engine, compiled, node, flags);
                          });
}

int32_t schema_validate_readonly(SchemaStore* store, CompiledSchema const* schema, NodeTag const* value,
                                 uint32_t validation_flags, void* context, TextSink location_sink,
                                 TextSink message_sink) noexcept {
    // Same checks, lock and report as schema_validate; what differs is the const node and the
    // validator it is given to.
    return validate_whole(store, schema, value, validation_flags, context, location_sink, message_sink,
                          [](auto& engine, CompiledSchema const& compiled, ValueNode const* node, uint32_t flags) {
                              return validate_copy(engine, compiled, node, flags);
                          });
}

int32_t schema_validate_member(SchemaStore* store, CompiledSchema const* schema, char const* path, int32_t path_options,
                               NodeTag* value, uint32_t validation_flags, void* context, TextSink location_sink,
                               TextSink message_sink) noexcept {
    if (store == nullptr || schema == nullptr || value == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const text = text_argument(path);
        std::optional<uint32_t> const flags = translate_validation_flags(validation_flags);
        if (!text || !flags) return -1;
        MemberValidation result;
        {
            std::shared_lock lock(store->context_lock);
            // The value is passed mutable, so the engine may change it. The result is held outside
            // the lock and reported afterwards: 0 for valid, -2 for a path not found, otherwise
            // the code of the error.
            result = validate_member(store->context, *schema, *text, static_cast<uint32_t>(path_options),
                                     node_of(value), *flags);
        }
        return report_member_validation(result, context, location_sink, message_sink);
    });
}

int32_t schema_validate_value_at(SchemaStore* store, CompiledSchema const* schema, char const* path,
                                 uint64_t path_options, NodeTag const* value, NodeTag const* focus_value,
                                 uint32_t validation_flags, char const* focus_key, void* context,
                                 TextSink location_sink, TextSink message_sink) noexcept {
    // Both the value and the focus value are required; the focus key below is optional.
    if (store == nullptr || schema == nullptr || value == nullptr || focus_value == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const text = text_argument(path);
        std::optional<uint32_t> const flags = translate_validation_flags(validation_flags);
        if (!text || !flags) return -1;
        std::optional<std::string_view> key;
        // Null has to be tested before text_argument, which would turn it into the empty text.
        // This way null means no key, while "" stays a key that is the empty name.
        if (focus_key != nullptr) {
            key = text_argument(focus_key);
            if (!key) return -1;
        }
        // The path options are a 32-bit word inside the engine; higher bits name no option.
        MemberValidation result;
        {
            std::shared_lock lock(store->context_lock);
            result = validate_value_at(store->context, *schema, *text, static_cast<uint32_t>(path_options),
                                       node_of(value), node_of(focus_value), key, *flags);
        }
        return report_member_validation(result, context, location_sink, message_sink);
    });
}

int32_t schema_post_process_member(SchemaStore* store, CompiledSchema const* schema, char const* path,
                                   int32_t path_options, NodeTag* value, uint32_t validation_flags) noexcept {
    if (store == nullptr || schema == nullptr || value == nullptr) return -1;
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::optional<std::string_view> const text = text_argument(path);
        std::optional<uint32_t> const flags = translate_validation_flags(validation_flags);
        if (!text || !flags) return -1;
        // No sink is called in this entry, so the lock can stay until the return.
        std::shared_lock lock(store->context_lock);
        // The engine answers with a plain success or failure, so every failure of the processing
        // becomes -2 and no text explains it; -1 stays reserved for refused arguments and
        // exceptions.
        return post_process_member(store->context, *schema, *text, static_cast<uint32_t>(path_options), node_of(value),
                                   *flags)
                   ? 0
                   : -2;
    });
}

}  // namespace OrvixSrv::Schema
