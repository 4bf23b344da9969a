#pragma once

// SchemaBridge: the plain-function door into the schema engine and the filter engine. The server's schema,
// schema-store and filter classes call nothing else of either engine.
//
// What crosses it: opaque handles (SchemaStore, CompiledSchema, FilterHandle), SDK value nodes
// (Detail::ValueNodeTag, read in place or overwritten as a whole), NUL-terminated UTF-8 texts (null is the
// empty text), byte ranges with a length, and plain integers. Every entry answers a result code and hands
// its texts out through the caller's TextSink; no exception ever leaves an entry, and an allocation failure
// ends the process as everywhere in the engines.
//
// Bad input (a null handle, node or out pointer that the entry needs, a text that is not UTF-8, a flag bit
// outside its set) yields -1 or the entry's failure value, changes nothing and calls no sink, except where
// an entry says otherwise ("null filter text", "null output filter").
//
// Locks: entries that change a store's tables take its write lock, queries and validation its read lock; the
// error slots have a mutex of their own that is never held together with the reader/writer lock. Entries
// without a store touch only their handles and nodes, which one thread at a time may write.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/schema_store.h"
#include "regex/format_patterns.h"

namespace OrvixSrv::Detail {
struct ValueNodeTag;
}  // namespace OrvixSrv::Detail

namespace OrvixSrv::Schema {

struct SchemaStore;
// A caller-owned parsed filter; it owns one top-level FilterGroup.
struct FilterHandle;

using NodeTag = Detail::ValueNodeTag;

// Appends `length` bytes of UTF-8 (not NUL-terminated, valid only during the call) to the caller's text.
using TextSink = void (*)(void* context, char const* text, std::size_t length);
// One referenced definition: entry key, fragment, general flag.
using ReferenceCallback = void (*)(void* context, char const* key, std::size_t key_length, char const* fragment,
                                   std::size_t fragment_length, int32_t general);
// One compiled element; the receiver owns the handle.
using SchemaCallback = void (*)(void* context, CompiledSchema* schema);

// Texts of the filter entries.
inline constexpr std::string_view kNullFilterTextError{"null filter text"};
inline constexpr std::string_view kNullOutputFilterError{"null output filter"};

// ---- Flag translation (exposed for the wrappers' tests).
// ValidationFlags: every bit but 2 of the low byte. Bits 0-1 stay, bits 3-6 become 2-5, bit 7 becomes 6.
inline constexpr uint32_t kValidationFlagsRefused = ~uint32_t{0xfb};
// ResolutionFlags: bits 3-8, 10-12 and 14. Bits 3-7 become 0-4, bits 11-12 become 5-6; 8, 10, 14 reach nothing.
inline constexpr uint32_t kResolutionFlagsAccepted = 0x5df8;

// The engine validation options (kValidate* of schema_validation.h); none for a refused flag set.
std::optional<uint32_t> translate_validation_flags(uint32_t flags) noexcept;
// The engine resolution bits (kResolve... of schema_queries.h); none for a refused flag set.
std::optional<uint32_t> translate_resolution_flags(uint32_t flags) noexcept;

// ---- Store and compile entries.
SchemaStore* schema_store_create() noexcept;
void schema_store_release(SchemaStore* store) noexcept;
// Installs the process's file-name check once; later calls change nothing. The "filename" format fails
// every value until a check is installed.
void schema_set_file_name_check(FileNameCheck check) noexcept;
void schema_store_track_errors(SchemaStore* store, char const* namespace_id, int32_t enable) noexcept;
void schema_store_report_error(SchemaStore* store, char const* namespace_id, int32_t code, char const* text,
                               std::size_t length) noexcept;
int32_t schema_store_get_error(SchemaStore* store, char const* namespace_id, void* context, TextSink sink) noexcept;
void schema_store_remove_namespace(SchemaStore* store, char const* namespace_id) noexcept;
int32_t schema_store_generation(SchemaStore* store) noexcept;
int32_t schema_store_is_builtin_definition(SchemaStore* store, char const* namespace_id,
                                           char const* definition_name) noexcept;
int32_t schema_store_add_definition(SchemaStore* store, char const* namespace_id, char const* domain,
                                    char const* definition_name, NodeTag const* definition, int32_t builtin) noexcept;
int32_t schema_store_add_document(SchemaStore* store, char const* namespace_id, char const* domain,
                                  NodeTag const* document, int32_t builtin, void* context, TextSink sink) noexcept;
int32_t schema_store_remove_definition(SchemaStore* store, char const* namespace_id,
                                       char const* definition_name) noexcept;
int32_t schema_store_namespace_to_value(SchemaStore* store, char const* namespace_id, uint32_t resolution_flags,
                                        NodeTag* out) noexcept;
int32_t schema_compile(SchemaStore* store, char const* namespace_id, char const* domain, NodeTag const* document,
                       int32_t builtin, void* context, TextSink sink, uint32_t* out_kind,
                       CompiledSchema** out_schema) noexcept;
CompiledSchema* schema_compile_definition(SchemaStore* store, char const* default_namespace_id,
                                          char const* reference) noexcept;
void schema_free(CompiledSchema* schema) noexcept;

// ---- Queries on a compiled schema.
int32_t schema_type(SchemaStore* store, CompiledSchema const* schema, NodeTag const* value,
                    CompiledSchema** out_branch) noexcept;
CompiledSchema* schema_child(SchemaStore* store, CompiledSchema const* schema, char const* member_name) noexcept;
CompiledSchema* schema_item(SchemaStore* store, CompiledSchema const* schema, uint64_t index) noexcept;
CompiledSchema* schema_subschema_for_path(SchemaStore* store, CompiledSchema const* schema, char const* path,
                                          int32_t path_options) noexcept;
int32_t schema_canonical_path(SchemaStore* store, CompiledSchema const* schema, char const* path, void* context,
                              TextSink sink) noexcept;
int32_t schema_path_to_value(SchemaStore* store, CompiledSchema const* schema, char const* path, int32_t path_options,
                             uint32_t resolution_flags, NodeTag* out) noexcept;
int32_t schema_to_value(SchemaStore* store, CompiledSchema const* schema, uint32_t resolution_flags,
                        NodeTag* out) noexcept;
// `excluded_namespaces`: namespace ids separated by line feeds, or null.
int32_t schema_collect_references(CompiledSchema const* schema, SchemaStore* store, uint32_t resolution_flags,
                                  char const* excluded_namespaces, NodeTag* output, void* context,
                                  ReferenceCallback callback) noexcept;
int32_t schema_keyword_value(SchemaStore* store, CompiledSchema const* schema, char const* keyword,
                             NodeTag* out) noexcept;
int32_t schema_has_attribute(SchemaStore* store, CompiledSchema const* schema, int32_t kind) noexcept;
int32_t schema_is_required(CompiledSchema const* schema, SchemaStore* store, char const* member_name) noexcept;
int32_t schema_default_value(SchemaStore* store, CompiledSchema const* schema, int32_t all_members,
                             NodeTag* out) noexcept;
int32_t schema_configurable_members(CompiledSchema const* schema, NodeTag const* input, NodeTag* out) noexcept;
int32_t schema_min_items(CompiledSchema const* schema, SchemaStore* store, int32_t* out) noexcept;
int32_t schema_user_groups(SchemaStore* store, CompiledSchema const* schema, NodeTag* out) noexcept;
// out_masked: 1 when a "masked" format was met; out_structured: 1 when the schema had member schemas.
int32_t schema_symbol_count(SchemaStore* store, CompiledSchema const* schema, uint32_t* out_masked, int32_t* out_count,
                            uint8_t* out_structured) noexcept;
int32_t schema_string_list(SchemaStore* store, CompiledSchema const* schema, uint8_t selection, uint64_t maximum,
                           void* context, TextSink callback) noexcept;
int32_t schema_property_names(CompiledSchema const* schema, SchemaStore* store, void* context,
                              TextSink callback) noexcept;
int32_t schema_array_keyword_length(CompiledSchema const* schema, char const* keyword) noexcept;
int32_t schema_keyword_schemas(CompiledSchema const* schema, char const* keyword, void* context,
                               SchemaCallback callback) noexcept;
int32_t schema_text(CompiledSchema const* schema, int32_t kind, char const* argument, void* context,
                    TextSink sink) noexcept;
uint64_t schema_node_identity(CompiledSchema const* schema) noexcept;
int32_t schema_versions(CompiledSchema const* schema, SchemaStore* store, NodeTag* out, void* context,
                        TextSink sink) noexcept;
CompiledSchema* schema_for_version(SchemaStore* store, CompiledSchema const* schema, double version) noexcept;
CompiledSchema* schema_write_value_schema(CompiledSchema const* schema) noexcept;
CompiledSchema* schema_find_write_value_schema(SchemaStore* store, CompiledSchema const* schema) noexcept;

// ---- Validation. 0 valid, else the SchemaErrorKind of the first error; both sinks share `context`: the
// first receives the location (a symbol path), the second the message.
int32_t schema_validate(SchemaStore* store, CompiledSchema const* schema, NodeTag* value, uint32_t validation_flags,
                        void* context, TextSink location_sink, TextSink message_sink) noexcept;
int32_t schema_validate_readonly(SchemaStore* store, CompiledSchema const* schema, NodeTag const* value,
                                 uint32_t validation_flags, void* context, TextSink location_sink,
                                 TextSink message_sink) noexcept;
int32_t schema_validate_member(SchemaStore* store, CompiledSchema const* schema, char const* path, int32_t path_options,
                               NodeTag* value, uint32_t validation_flags, void* context, TextSink location_sink,
                               TextSink message_sink) noexcept;
// `focus_value` (required) and `focus_key` (null: no key) narrow the member checks of objects.
int32_t schema_validate_value_at(SchemaStore* store, CompiledSchema const* schema, char const* path,
                                 uint64_t path_options, NodeTag const* value, NodeTag const* focus_value,
                                 uint32_t validation_flags, char const* focus_key, void* context,
                                 TextSink location_sink, TextSink message_sink) noexcept;
int32_t schema_post_process_member(SchemaStore* store, CompiledSchema const* schema, char const* path,
                                   int32_t path_options, NodeTag* value, uint32_t validation_flags) noexcept;

// ---- Filters. A null filter stands for the empty filter (an empty group with logic AND).
int32_t filter_parse_text(char const* text, std::size_t length, FilterHandle** out_filter, void* context,
                          TextSink sink) noexcept;
int32_t filter_parse_value(NodeTag const* value, FilterHandle** out_filter, void* context, TextSink sink) noexcept;
FilterHandle* filter_clone(FilterHandle const* filter) noexcept;
void filter_free(FilterHandle* filter) noexcept;
int32_t filter_to_value(FilterHandle const* filter, NodeTag* out) noexcept;
// Thins `value` in place; the per-element results (non-zero = kept) go to `mask`, at most `mask_length` bytes.
int32_t filter_match_value(FilterHandle* filter, NodeTag* value, uint8_t* mask, std::size_t mask_length, void* context,
                           TextSink sink) noexcept;
// 1 match, 0 no match, 2 evaluation error (text to the sink).
int32_t filter_match_event(FilterHandle* filter, NodeTag const* event, void* context, TextSink sink) noexcept;
// Static NUL-terminated text; the empty text for a code that names no comparator.
char const* filter_comparator_name(int32_t code) noexcept;
int32_t event_value_at_path(NodeTag const* event, char const* path, std::size_t length, NodeTag* out) noexcept;

// ---- Filter inspection: the top level of a parsed filter, for callers that translate it rather than run
// it. Indexes outside the level give 0, the empty text or a null node. A null filter is the empty filter.
uint64_t filter_condition_count(FilterHandle const* filter) noexcept;
int32_t filter_condition_path(FilterHandle const* filter, uint64_t index, void* context, TextSink sink) noexcept;
uint16_t filter_condition_comparator(FilterHandle const* filter, uint64_t index) noexcept;
// Copies the condition's value into `out`; 0 when there is no such condition.
int32_t filter_condition_value(FilterHandle const* filter, uint64_t index, NodeTag* out) noexcept;
// 1 when the level is joined by OR, 0 for AND.
int32_t filter_logic_is_or(FilterHandle const* filter) noexcept;
uint64_t filter_group_count(FilterHandle const* filter) noexcept;
// A new handle holding a copy of nested group `index`, owned by the caller; null when there is none.
FilterHandle* filter_group(FilterHandle const* filter, uint64_t index) noexcept;
// Converts a copy of `value` to the ValueType number `value_type` by the filter's comparison rules and writes
// it to `out`: 1 converted, 0 not. Only the numbers 0 to 13, 64, 65, 66 and 256 are taken.
int32_t filter_convert_value(NodeTag const* value, int32_t value_type, NodeTag* out) noexcept;

}  // namespace OrvixSrv::Schema
