/*
 * Wraps one compiled schema of the engine and turns the engine's integer answers and text
 * callbacks into values, schema pointers, ResultPairs or exceptions. from_file, from_text and any
 * prepare a value for from_value, which compiles it and reports a failure to the store. An object
 * owns its handle but holds a plain pointer to the store, which must outlive the queries made
 * through it. Names and paths go through c_text first; where that gives nothing, the engine is not
 * asked. Attribute answers are kept in one atomic word, tied to the store's change count.
 */
#include "objects/json_schema.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "Helper/file.h"
#include "Helper/json_text.h"
#include "Helper/symbol_path.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Views.h"
#include "bridge/schema_bridge.h"
#include "engine/schema_vocabulary.h"
#include "objects/schema_object_support.h"

namespace OrvixSrv {

using ObjectSupport::append_to_string;
using ObjectSupport::c_text;
using ObjectSupport::node_of;

namespace {

// schema_has_attribute kinds.
constexpr int32_t kAttributeReadOnly = 0;
constexpr int32_t kAttributeHidden = 1;
// Kind 2 has no name here, yet has_attribute accepts it and keeps its answer like the other kinds
// below kAttributeKinds.
constexpr int32_t kAttributeFunction = 3;
constexpr int32_t kAttributeDescribesSchema = 4;
constexpr int32_t kAttributeWriteValue = 5;
// The kinds whose answers a schema keeps.
constexpr int32_t kAttributeKinds = 6;
// schema_text kinds.
constexpr int32_t kTextNamespaceId = 0;
constexpr int32_t kTextDomain = 1;
constexpr int32_t kTextReference = 3;
// The kind a compile error has when the engine names none: it reads as SYNTAX.
constexpr uint32_t kUnsetCompileKind = 16;
// The engine's answer for a member path that names no member.
constexpr int32_t kMemberNotFound = -2;

// The context of one validation call: the engine's callbacks append to these strings and the
// caller reads them once the call is back. Each call needs a fresh one, because the callbacks
// append and would add to older text.
struct ValidationTexts {
    std::string path;
    std::string detail;
};

void append_path(void* context, char const* text, std::size_t length) noexcept {
    append_to_string(&static_cast<ValidationTexts*>(context)->path, text, length);
}

void append_detail(void* context, char const* text, std::size_t length) noexcept {
    append_to_string(&static_cast<ValidationTexts*>(context)->detail, text, length);
}

// A negative code reads as Null, so a failed query looks the same as the type Null. Other codes
// are cast as they stand and must already be ValueType numbers.
ValueType value_type_of(int32_t code) noexcept { return code < 0 ? ValueType::Null : static_cast<ValueType>(code); }

// The store is told first, under the namespace id alone, and the result is moved out afterwards;
// the other order would report a moved-from result.
JsonSchemaResult failed(JsonSchemaStorage& store, SchemaKey const& key, ResultPair result) {
    store.report_error(key.namespace_id, result);
    return JsonSchemaResult{nullptr, std::move(result)};
}

// Inserts every member of `from` into the object `target`, replacing members of the same name.
void merge_value_members(ValueRef target, Value&& from) {
    // Both values must already be objects; the callers test or set the types first. Members that
    // `from` lacks stay: {"a":1,"b":2} merged with {"b":3,"c":4} gives {"a":1,"b":3,"c":4}.
    ObjectView const members = target.get_object();
    for (auto&& [name, value] : ValueRef(from).get_object().entries()) {
        members.insert_or_update(std::string(name), ConstValueRef(value));
    }
}

// Engine callback with the collector as its context. A zero length swaps the pointer for an empty
// literal, so a null pointer never reaches a string constructor. A key reported again replaces its
// earlier entry.
void collect_reference(void* context, char const* key, std::size_t key_length, char const* fragment,
                       std::size_t fragment_length, int32_t kind) noexcept {
    auto& collector = *static_cast<SchemaPathCollector*>(context);
    std::string_view const reference(fragment_length != 0 ? fragment : "", fragment_length);
    collector.insert_or_assign(std::string(key_length != 0 ? key : "", key_length),
                               SchemaPathEntry{ObjectSupport::collected_reference(reference), kind});
}

// Being noexcept, this callback ends the process when an allocation fails, instead of letting an
// exception unwind through the engine's frames.
void collect_text(void* context, char const* text, std::size_t length) noexcept {
    static_cast<std::vector<std::string>*>(context)->emplace_back(length != 0 ? text : "", length);
}

// The digits of a decimal index; none for any other text or a number beyond the signed 64-bit range.
std::optional<int64_t> decimal_index(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    int64_t number = 0;
    for (char const c : text) {
        // A sign is refused too, so a number that comes back is never negative. Leading zeros
        // pass: "007" gives 7.
        if (c < '0' || c > '9') return std::nullopt;
        int const digit = c - '0';
        // The test runs before the multiplication, which could overflow. At 922337203685477580 a
        // digit 7 is accepted and gives the largest int64_t, 9223372036854775807, while a digit 8
        // lowers the limit to 922337203685477579 and is refused.
        if (number > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

}  // namespace

// ---- Life.

JsonSchema::JsonSchema(JsonSchemaStorage& store, Schema::CompiledSchema* handle) noexcept
    : store_(&store), handle_(handle) {}

// The object owns its handle, so a handle may be wrapped once; two objects around the same one
// would free it twice.
JsonSchema::~JsonSchema() { Schema::schema_free(handle_); }

JsonSchemaPtr JsonSchema::wrap(JsonSchemaStorage& store, Schema::CompiledSchema* handle) {
    // A null handle becomes a null pointer, so a JsonSchema made here has a handle and its methods
    // need not test for one.
    if (handle == nullptr) return nullptr;
    return JsonSchemaPtr(new JsonSchema(store, handle));
}

// ---- Creation.

JsonSchemaResult JsonSchema::from_file(JsonSchemaStorage& store, SchemaKey const& key, std::string const& path,
                                       uint32_t flags) {
    std::string text;
    if (!File::read_text_file(text, path)) return failed(store, key, ResultPair(ErrorValue::FILE_NOT_FOUND, path));
    // A file must hold an object. from_text has no such test and from_value also takes a Bool, so
    // the text `true` reaches the compiler from there but is a SYNTAX failure in a file.
    Value root;
    // A broken text is never compiled, whatever the parser left behind.
    if (Json::parse_into(text, root, path) != ErrorValue::SUCCESS || !is_object_type(root.type())) {
        return failed(store, key, ResultPair(ErrorValue::SYNTAX, std::string(kInvalidJsonSchema)));
    }
    // The member may be missing, but if present it must be a string; the failure text is then the
    // keyword itself. Passing data() requires the keyword constant to end in a zero byte.
    ConstValueRef const declared = ConstValueRef(root)[Schema::Keyword::kSchema.data()];
    if (declared.bound() && declared.type() != ValueType::String) {
        return failed(store, key, ResultPair(ErrorValue::SYNTAX, std::string(Schema::Keyword::kSchema)));
    }
    return from_value(store, key, root, flags, {});
}

JsonSchemaResult JsonSchema::from_text(JsonSchemaStorage& store, SchemaKey const& key, std::string_view text,
                                       uint32_t flags) {
    if (text.empty()) return failed(store, key, ResultPair(ErrorValue::SYNTAX, std::string(kEmptySchemaText)));
    Value root;
    // The parser's own result is passed on here, with its code and text, whereas from_file answers
    // a broken text with one fixed message.
    ResultPair parsed = Json::parse_buffer_into(text.data(), text.size(), root, {});
    if (parsed != ErrorValue::SUCCESS) return failed(store, key, std::move(parsed));
    return from_value(store, key, root, flags, {});
}

JsonSchemaResult JsonSchema::from_value(JsonSchemaStorage& store, SchemaKey const& key, ConstValueRef schema,
                                        uint32_t flags, std::string_view display_name) {
    if (!schema.bound()) {
        return failed(store, key, ResultPair(ErrorValue::SCHEMA, std::string(kSchemaWithoutEngineNode)));
    }
    ValueType const type = schema.type();
    if (!is_object_type(type) && type != ValueType::Bool) {
        return failed(store, key, ResultPair(ErrorValue::SCHEMA, std::string(kInvalidJsonSchema)));
    }
    std::optional<std::string> const id = c_text(key.namespace_id);
    std::optional<std::string> const domain = c_text(key.domain);
    std::string text;
    uint32_t kind = kUnsetCompileKind;
    Schema::CompiledSchema* handle = nullptr;
    // If the id or the domain has no C text, the engine is not called and -1 stands for the
    // failure. The kind is then still 16 and the text empty, so the caller gets SYNTAX with the
    // fallback message below.
    int32_t const compiled = id && domain
                                 ? Schema::schema_compile(store.handle(), id->c_str(), domain->c_str(), node_of(schema),
                                                          (flags & kSchemaCompileBuiltIn) != 0 ? 1 : 0, &text,
                                                          &append_to_string, &kind, &handle)
                                 : -1;
    if (compiled == 0 && handle != nullptr) return JsonSchemaResult{wrap(store, handle), ResultPair()};
    // A handle that came with a non-zero answer has no owner yet and must be freed here, before
    // the failure returns.
    Schema::schema_free(handle);
    // Answer 1 ignores the kind and gives INVALID_PATH, with the engine's text behind the fixed
    // message.
    if (compiled == 1) {
        return failed(store, key, ResultPair(ErrorValue::INVALID_PATH, std::string(kBuiltInOverwritten) + text));
    }
    // Without a text from the engine the message names the schema, by the display name if there is
    // one and otherwise by the namespace id. The display name has no other use.
    if (text.empty()) {
        text.assign(kSchemaNotCompiled)
            .append(display_name.empty() ? std::string_view(key.namespace_id) : display_name);
    }
    return failed(store, key, ResultPair(schema_error_value(kind), text));
}

JsonSchemaResult JsonSchema::any(JsonSchemaStorage& store, SchemaKey const& key) {
    Value empty;
    // An object without keywords sets no constraint, so by the rules of JSON Schema it accepts any
    // value. The type must be set because from_value takes nothing but objects and Bools.
    empty.set_type(ValueType::Struct);
    return from_value(store, key, empty, 0, {});
}

JsonSchemaPtr JsonSchema::from_definition(JsonSchemaStorage& store, SchemaKey const& key,
                                          std::string_view definition_name) {
    std::optional<std::string> const id = c_text(key.namespace_id);
    std::optional<std::string> const name = c_text(definition_name);
    // Unlike the other ways to create a schema, a failure here is a bare null pointer: no code, no
    // text, and no report to the store from this function.
    if (!id || !name) return nullptr;
    return wrap(store, Schema::schema_compile_definition(store.handle(), id->c_str(), name->c_str()));
}

// ---- Derived schemas.

JsonSchemaPtr JsonSchema::subschema_for_path(std::string_view path, int32_t path_mode) const {
    std::optional<std::string> const text = c_text(path);
    if (!text) return nullptr;
    return derived(Schema::schema_subschema_for_path(store_->handle(), handle_, text->c_str(), path_mode));
}

JsonSchemaPtr JsonSchema::child(std::string_view name) const {
    std::optional<std::string> const text = c_text(name);
    if (!text) return nullptr;
    // A property wins over an index. For the name "3" a property called 3 is tried first, and item
    // 3 is asked for when there is none.
    if (JsonSchemaPtr property = derived(Schema::schema_child(store_->handle(), handle_, text->c_str()))) {
        return property;
    }
    std::optional<int64_t> const index = decimal_index(name);
    if (!index) return nullptr;
    return item(*index);
}

JsonSchemaPtr JsonSchema::item(int64_t index) const {
    // The test must come before the cast, which would turn -1 into the index 18446744073709551615.
    if (index < 0) return nullptr;
    return derived(Schema::schema_item(store_->handle(), handle_, static_cast<uint64_t>(index)));
}

JsonSchemaPtr JsonSchema::write_value_schema() const { return derived(Schema::schema_write_value_schema(handle_)); }

JsonSchemaPtr JsonSchema::function_definition() const {
    return derived(Schema::schema_find_write_value_schema(store_->handle(), handle_));
}

JsonSchemaPtr JsonSchema::for_version(double version) const {
    return derived(Schema::schema_for_version(store_->handle(), handle_, version));
}

std::vector<JsonSchemaPtr> JsonSchema::alternatives(std::string_view keyword) const {
    // The callback below captures nothing so that it can be passed as a plain function pointer;
    // the store and the list reach it through this context.
    struct Alternatives {
        JsonSchemaStorage* store;
        std::vector<JsonSchemaPtr> list;
    } collected{store_, {}};
    std::optional<std::string> const name = c_text(keyword);
    if (!name) return {};
    Schema::schema_keyword_schemas(handle_, name->c_str(), &collected,
                                   [](void* context, Schema::CompiledSchema* schema) noexcept {
                                       auto& into = *static_cast<Alternatives*>(context);
                                       // wrap makes the list entry the owner of the schema handed
                                       // in; a null schema would become a null entry.
                                       into.list.push_back(wrap(*into.store, schema));
                                   });
    // A member of a local object is not moved by a plain return, so without std::move the whole
    // list would be copied.
    return std::move(collected.list);
}

ValueType JsonSchema::select_for_value(ConstValueRef value, JsonSchemaPtr& branch) const {
    Schema::CompiledSchema* selected = nullptr;
    // One call answers both the type for this value and the branch behind it. type() passes
    // neither a value nor a branch, and type_for_value leaves out the branch. `branch` is
    // overwritten on every call, also when the type comes back as Null.
    int32_t const code = Schema::schema_type(store_->handle(), handle_, node_of(value), &selected);
    branch = derived(selected);
    return value_type_of(code);
}

// ---- Types, attributes, keywords.

ValueType JsonSchema::type() const {
    return value_type_of(Schema::schema_type(store_->handle(), handle_, nullptr, nullptr));
}

ValueType JsonSchema::type_for_value(ConstValueRef value) const {
    return value_type_of(Schema::schema_type(store_->handle(), handle_, node_of(value), nullptr));
}

bool JsonSchema::has_attribute(int32_t kind) const {
    // Every access check asks a symbol's schema whether it is a function and whether it takes a write value,
    // and the engine walks the schema and its references for each answer. What a reference reaches changes
    // only with a registration, which moves the store's change count, so the answers are kept for that count.
    if (kind < 0 || kind >= kAttributeKinds) return Schema::schema_has_attribute(store_->handle(), handle_, kind) == 1;
    // The upper 32 bits of attributes_ hold the change count, the lower ones two bits per kind:
    // "known" at bit 2 * kind and the answer just above it. Six kinds fill bits 0 to 11; kind 3
    // has bit 6 (64) and bit 7 (128). The cast cuts the count to the 32 bits it has room for.
    uint64_t const count = static_cast<uint32_t>(store_->change_count());
    uint64_t const known = uint64_t{1} << (2 * kind);
    uint64_t const set = known << 1;
    uint64_t kept = attributes_.load(std::memory_order_acquire);
    // Both tests are needed: the count tells that the kept answers still hold, the known bit that
    // this kind was asked. Without the second, a kind not yet asked would read as false.
    if ((kept >> 32) == count && (kept & known) != 0) return (kept & set) != 0;
    // The count was read before this query, so an answer overtaken by a registration is stored
    // under the old count and later calls ask again. Reading the count afterwards could keep an
    // outdated answer under the new one.
    int32_t const answer = Schema::schema_has_attribute(store_->handle(), handle_, kind);
    // A failed query is not kept: it answers false and is asked again next time.
    if (answer < 0) return false;
    // For count 5, kind 3 and the answer 1 this is 0x5000000C0: the 5 above bit 32, then 64 and
    // 128.
    uint64_t const fresh = (count << 32) | known | (answer == 1 ? set : 0);
    // Another thread may store an answer for a different kind meanwhile. A failed exchange loads
    // the current word into `kept`, and the merge is made again from it, so answers of the same
    // count are not lost.
    while (true) {
        // This kind's two bits are cleared first, or an older set bit would survive a new false
        // answer. A word of another count is replaced whole, which at worst costs a repeated
        // query.
        uint64_t const merged = (kept >> 32) == count ? (kept & ~(known | set)) | fresh : fresh;
        if (attributes_.compare_exchange_weak(kept, merged, std::memory_order_acq_rel, std::memory_order_acquire)) {
            break;
        }
    }
    return answer == 1;
}

bool JsonSchema::is_read_only() const { return has_attribute(kAttributeReadOnly); }
bool JsonSchema::is_hidden() const { return has_attribute(kAttributeHidden); }
bool JsonSchema::is_function() const { return has_attribute(kAttributeFunction); }
bool JsonSchema::describes_schema() const { return has_attribute(kAttributeDescribesSchema); }
bool JsonSchema::has_write_value() const { return has_attribute(kAttributeWriteValue); }

Value JsonSchema::keyword_value(std::string_view keyword) const {
    Value found;
    std::optional<std::string> const name = c_text(keyword);
    if (!name || Schema::schema_keyword_value(store_->handle(), handle_, name->c_str(), node_of(found)) != 1) {
        // A new Value is returned rather than `found`, so nothing the engine may have written
        // before failing gets out.
        return Value();
    }
    return found;
}

bool JsonSchema::is_required(std::string_view member_name) const {
    std::optional<std::string> const name = c_text(member_name);
    return name && Schema::schema_is_required(handle_, store_->handle(), name->c_str()) == 1;
}

bool JsonSchema::has_array_keyword(std::string_view keyword) const {
    std::optional<std::string> const name = c_text(keyword);
    // A length of 0 and a negative answer both give false, so an empty array counts as if the
    // keyword were not there.
    return name && Schema::schema_array_keyword_length(handle_, name->c_str()) > 0;
}

std::vector<std::string> JsonSchema::property_names() const {
    std::vector<std::string> names;
    Schema::schema_property_names(handle_, store_->handle(), &names, &collect_text);
    return names;
}

std::optional<int32_t> JsonSchema::min_items() const {
    int32_t count = 0;
    // No answer is kept apart from a limit of 0, which a caller gets as a count.
    if (Schema::schema_min_items(handle_, store_->handle(), &count) != 1) return std::nullopt;
    return count;
}

std::optional<Value> JsonSchema::user_groups() const {
    Value groups;
    if (Schema::schema_user_groups(store_->handle(), handle_, node_of(groups)) != 1) return std::nullopt;
    return groups;
}

Value JsonSchema::versions() const {
    Value list;
    std::string text;
    int32_t const result = Schema::schema_versions(handle_, store_->handle(), node_of(list), &text, &append_to_string);
    if (result == 0) return list;
    // Answer 1 brings the engine's own text; any other non-zero answer gets the fixed text. This
    // query throws, where most of its neighbours answer a failure with an empty result.
    throw GeneralException({}, ErrorValue::SCHEMA, result == 1 ? std::string_view(text) : kValueWithoutEngineNode);
}

std::string JsonSchema::reference_of(std::string_view member_name) const {
    std::string reference;
    if (std::optional<std::string> const name = c_text(member_name)) {
        // The engine's answer is not looked at: if it writes nothing, the reference stays empty,
        // just as for a name without C text. origin() treats its two texts the same way.
        Schema::schema_text(handle_, kTextReference, name->c_str(), &reference, &append_to_string);
    }
    return reference;
}

SchemaOrigin JsonSchema::origin() const {
    SchemaOrigin origin;
    Schema::schema_text(handle_, kTextNamespaceId, nullptr, &origin.namespace_id, &append_to_string);
    Schema::schema_text(handle_, kTextDomain, nullptr, &origin.domain, &append_to_string);
    return origin;
}

SchemaSymbolCount JsonSchema::symbol_count(JsonSchemaPtr const& schema) {
    SchemaSymbolCount result;
    // The function is static so that a null schema can be passed. It gives the same default result
    // as a failed query.
    if (!schema) return result;
    uint32_t masked = 0;
    int32_t count = 0;
    uint8_t structured = 0;
    if (Schema::schema_symbol_count(schema->store_->handle(), schema->handle_, &masked, &count, &structured) == 0) {
        result.masked = masked != 0;
        result.count = static_cast<uint32_t>(count);
        result.structured = structured != 0;
    }
    return result;
}

std::vector<std::vector<std::string>> JsonSchema::symbol_paths(uint8_t mode, uint64_t depth) const {
    // The engine delivers each path as one text, and the splitting into elements waits until its
    // call is over.
    std::vector<std::string> texts;
    Schema::schema_string_list(store_->handle(), handle_, mode, depth, &texts, &collect_text);
    std::vector<std::vector<std::string>> paths;
    paths.reserve(texts.size());
    for (std::string const& text : texts) paths.push_back(SymbolPath::elements(text.c_str(), true));
    return paths;
}

std::optional<std::string> JsonSchema::canonical_path(std::string_view path) const {
    std::optional<std::string> const text = c_text(path);
    if (!text) return std::nullopt;
    std::string normalised;
    if (Schema::schema_canonical_path(store_->handle(), handle_, text->c_str(), &normalised, &append_to_string) != 1) {
        return std::nullopt;
    }
    return normalised;
}

void JsonSchema::configurable_values(ValueRef target, ConstValueRef value) const {
    // The engine writes into a temporary, so a failure or a Null answer leaves the target as it
    // was.
    Value members;
    if (Schema::schema_configurable_members(handle_, node_of(value), node_of(members)) != 0) return;
    if (members.type() == ValueType::Null) return;
    target.set(std::move(members));
}

bool JsonSchema::default_value(ValueRef target, uint32_t options) const {
    if (!target.bound()) return false;
    Value composed;
    int32_t const all_members = (options & kSchemaDefaultAllMembers) != 0 ? 1 : 0;
    // If the engine composes no default, the target keeps its content and the answer is still
    // true; false means that the target was not bound.
    if (Schema::schema_default_value(store_->handle(), handle_, all_members, node_of(composed)) == 0) {
        target.set(std::move(composed));
    }
    return true;
}

// ---- The schema as a document.

void JsonSchema::to_value(ValueRef target, uint32_t query_options) const {
    Value document;
    if (Schema::schema_to_value(store_->handle(), handle_, query_options, node_of(document)) != 0) return;
    // Two objects are merged, so members the target already has and the document lacks stay. In
    // any other case, such as a document that is a bare Bool, the target is replaced whole.
    if (is_object_type(target.type()) && is_object_type(document.type())) {
        merge_value_members(target, std::move(document));
    } else {
        target.set(std::move(document));
    }
}

Value JsonSchema::path_to_value(std::string_view path, int32_t path_mode, uint32_t query_options) const {
    Value document;
    std::optional<std::string> const text = c_text(path);
    if (!text || Schema::schema_path_to_value(store_->handle(), handle_, text->c_str(), path_mode, query_options,
                                              node_of(document)) != 0) {
        return Value();
    }
    return document;
}

void JsonSchema::collect_paths(SchemaPathCollector& collector, ValueRef target, uint32_t query_options,
                               std::vector<std::string> const& path_parts) const {
    // The parts are joined by line feeds: "A" and "b" give "A\nb", and an empty list gives an
    // empty prefix.
    std::string prefix;
    for (std::size_t index = 0; index < path_parts.size(); ++index) {
        if (index != 0) prefix.push_back('\n');
        prefix.append(path_parts[index]);
    }
    std::optional<std::string> const text = c_text(prefix);
    if (!text) return;
    Value produced;
    // The references go into the collector while this call runs, and nothing takes them out again
    // if it then fails.
    if (Schema::schema_collect_references(handle_, store_->handle(), query_options, text->c_str(), node_of(produced),
                                          &collector, &collect_reference) != 0) {
        return;
    }
    // An unbound target, as list_paths passes it, wants the references without the document.
    if (!target.bound()) return;
    // The merge needs an object, so any other target is made a Map first, even when nothing was
    // produced to put into it.
    if (!is_object_type(target.type())) target.set_type(ValueType::Map);
    if (is_object_type(produced.type())) merge_value_members(target, std::move(produced));
}

void JsonSchema::list_paths(SchemaPathCollector& collector, std::vector<std::string> const& path_parts) const {
    collect_paths(collector, ValueRef(), 0, path_parts);
}

// ---- Validation.

ResultPair JsonSchema::validate(ValueRef value, uint32_t options, std::string_view location) const {
    if (!value.bound()) return ResultPair(ErrorValue::SCHEMA, std::string(kValueWithoutEngineNode));
    ValidationTexts texts;
    // The value goes in writable here; check() serves callers with a constant value and uses the
    // engine's read-only entry. Zero means valid, and a negative answer falls through to the
    // default row of the kind table, SCHEMA.
    int32_t const kind = Schema::schema_validate(store_->handle(), handle_, node_of(value), options, &texts,
                                                 &append_path, &append_detail);
    if (kind == 0) return ResultPair();
    return schema_error_result(location, kind, texts.path, texts.detail);
}

void JsonSchema::validate_or_throw(ValueRef value, uint32_t options, std::string_view location) const {
    // The location becomes part of this message, while validate() returns the bare text for an
    // unbound value.
    if (!value.bound()) throw GeneralException(location, ErrorValue::SCHEMA, kValueWithoutEngineNode);
    ValidationTexts texts;
    int32_t const kind = Schema::schema_validate(store_->handle(), handle_, node_of(value), options, &texts,
                                                 &append_path, &append_detail);
    if (kind != 0) throw schema_error_exception(location, kind, texts.path, texts.detail);
}

ResultPair JsonSchema::check(ConstValueRef value, uint32_t options, std::string_view location) const {
    if (!value.bound()) return ResultPair(ErrorValue::SCHEMA, std::string(kValueWithoutEngineNode));
    ValidationTexts texts;
    int32_t const kind = Schema::schema_validate_readonly(store_->handle(), handle_, node_of(value), options, &texts,
                                                          &append_path, &append_detail);
    if (kind == 0) return ResultPair();
    return schema_error_result(location, kind, texts.path, texts.detail);
}

ResultPair JsonSchema::validate_member(std::string_view member_name, int32_t path_mode, ValueRef value,
                                       uint32_t options, bool whole_value_fallback) const {
    if (!value.bound()) return ResultPair(ErrorValue::SCHEMA, std::string(kValueWithoutEngineNode));
    std::optional<std::string> const path = c_text(member_name);
    if (!path) return ResultPair(ErrorValue::INVALID_PATH, std::string(member_name));
    ValidationTexts texts;
    int32_t const kind = Schema::schema_validate_member(store_->handle(), handle_, path->c_str(), path_mode,
                                                        node_of(value), options, &texts, &append_path, &append_detail);
    if (kind == 0) return ResultPair();
    // This must be tested before the general negative case below, since -2 would otherwise be
    // taken for an engine failure.
    if (kind == kMemberNotFound) {
        // The fallback checks the value against this whole schema instead of one member's, and
        // without a location.
        if (whole_value_fallback) return validate(value, options);
        return ResultPair(ErrorValue::INVALID_PATH, *path);
    }
    if (kind < 0) return ResultPair(ErrorValue::SCHEMA, *path);
    return schema_error_result({}, kind, texts.path, texts.detail);
}

ResultPair JsonSchema::validate_child(std::string_view location, ConstValueRef parent, std::optional<ValueRef> element,
                                      uint32_t options, std::optional<std::string_view> element_path) const {
    if (!parent.bound()) return ResultPair(ErrorValue::SCHEMA, std::string(location));
    // Without an element the parent itself is checked, read-only and with an empty location, so
    // the caller's location does not appear in the message.
    if (!element) return check(parent, options, {});
    if (!element->bound()) return ResultPair(ErrorValue::SCHEMA, std::string(location));
    std::optional<std::string> key;
    if (element_path) {
        key = c_text(*element_path);
        if (!key) return ResultPair(ErrorValue::SCHEMA, std::string(location));
    }
    ValidationTexts texts;
    // A null key tells the engine that the element has no name. Since an unusable name has already
    // returned above, null here means that no path was given.
    int32_t const kind =
        Schema::schema_validate_value_at(store_->handle(), handle_, "", 0, node_of(parent), node_of(*element), options,
                                         key ? key->c_str() : nullptr, &texts, &append_path, &append_detail);
    if (kind < 0) return ResultPair(ErrorValue::SCHEMA, std::string(location));
    if (kind > 0) return schema_error_result(location, kind, texts.path, texts.detail);
    // Reached after a successful validation. Without a path the schema of item 0 is used, whatever
    // position the element has in its parent.
    JsonSchemaPtr const element_schema = element_path ? child(*element_path) : item(0);
    if (element_schema) {
        // The step's answer is not looked at, and it is skipped when no element schema is found;
        // the validation's success stands either way.
        Schema::schema_post_process_member(store_->handle(), element_schema->handle_, "", 0, node_of(*element),
                                           options);
    }
    return ResultPair();
}

}  // namespace OrvixSrv
