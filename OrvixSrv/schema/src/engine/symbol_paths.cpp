/*
 * Parses sub-symbol paths such as "a::b[2]" into names and indexes and finds the schema they lead
 * to. resolve_member_path does the walk, advancing the document node and the compiled node side by
 * side, because lookup needs the first and validation the second. Its target serves the functions
 * that build a subschema handle, validate a value or post-process it, and these test for NotFound
 * before they touch the target. canonical_path instead goes from handle to handle through
 * member_schema and item_schema, since it must inspect the schema after each segment.
 */
#include "engine/symbol_paths.h"

#include <charconv>
#include <limits>
#include <utility>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/function_versions.h"
#include "engine/implicit_access.h"
#include "engine/schema_conversion.h"
#include "engine/schema_defaults.h"
#include "engine/schema_registry.h"
#include "engine/schema_validation.h"
#include "engine/schema_vocabulary.h"

namespace OrvixSrv::Schema {

namespace {

constexpr std::string_view kSeparator{"::"};

// An index in brackets: an optional "+" and decimal digits that fit 64 bits.
std::optional<uint64_t> parse_index(std::string_view text) noexcept {
    // The sign is dropped by hand because std::from_chars does not accept a "+". A "-" fails the
    // digit test below, so "[-1]" is no valid index here.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone do not guarantee a fit: 18446744073709551615 is accepted, and one more makes
    // std::from_chars report an out-of-range error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits one piece at its "[" characters. For "m[2][7]" the name is "m" and the rest "2][7]" is
// cut into "2]" and "7]", which gives the segments "m", 2 and 7. Text after a bracket, as in
// "m[2]x", fails because the part does not end in "]", and "m[]" fails for want of digits.
bool parse_piece(std::string_view piece, std::vector<SymbolPathSegment>& segments) {
    std::size_t const bracket = piece.find('[');
    std::string_view const name = piece.substr(0, bracket);
    if (!name.empty()) segments.emplace_back(name);
    if (bracket == std::string_view::npos) return true;
    std::string_view rest = piece.substr(bracket + 1);
    while (true) {
        std::size_t const next = rest.find('[');
        std::string_view const part = rest.substr(0, next);
        if (!part.empty()) {
            if (part.back() != ']') return false;
            std::optional<uint64_t> const index = parse_index(part.substr(0, part.size() - 1));
            if (!index) return false;
            segments.emplace_back(*index);
        }
        if (next == std::string_view::npos) return true;
        rest = rest.substr(next + 1);
    }
}

// The empty text and texts made of "::" separators only designate the schema itself.
bool separators_only(std::string_view text) noexcept {
    // Separators are two characters long, so "::::" passes and ":::" does not.
    if (text.size() % 2 != 0) return false;
    for (char c : text) {
        if (c != ':') return false;
    }
    return true;
}

std::string_view segment_name(SymbolPathSegment const& segment) noexcept {
    auto const* name = std::get_if<std::string_view>(&segment);
    return name != nullptr ? *name : std::string_view();
}

uint64_t segment_index(SymbolPathSegment const& segment) noexcept {
    auto const* index = std::get_if<uint64_t>(&segment);
    return index != nullptr ? *index : 0;
}

// The document in which "#" references of a found child resolve: its own context's, else the schema's.
ValueNode const* child_document(CompiledSchema const& schema, LookupContext const& context) noexcept {
    if (context.document != nullptr) return context.document;
    return schema.document ? schema.document.get() : nullptr;
}

// The compiled node of a child found below `at`. A pattern-properties child is compiled on its own: the
// compiled table numbers only the patterns that compiled, so the document's position does not name it.
std::optional<CompiledRef> compiled_child_node(SchemaContext& store, CompiledSchema const& schema,
                                               CompiledRef const& at, ChildLookup const& child,
                                               SymbolPathSegment const& segment) {
    // The table below `at` is tried first. When it has no such child, or the child came from a
    // pattern, the child's schema is compiled into a table of its own, and the returned node is
    // that table's root.
    if (child.kind != ChildKind::PatternProperties) {
        if (auto found = compiled_child(at, child.kind, segment_index(segment), segment_name(segment))) return found;
    }
    CompiledNodeTableRef table =
        compile_schema(store, child.schema, child_document(schema, child.context), child.namespace_id);
    if (!table) return std::nullopt;
    // Read before the table is moved into the result, which leaves `table` null.
    NodeIndex const root = table->root;
    return CompiledRef{std::move(table), root};
}

MemberPathTarget own_target(CompiledSchema const& schema, CompiledRef compiled) {
    MemberPathTarget target;
    target.node = handle_node(schema);
    target.namespace_id = std::string(namespace_id_text(schema));
    target.context = handle_context(schema);
    target.compiled = std::move(compiled);
    return target;
}

// A handle for a child that child_schema found below the schema's own node.
SchemaHandle child_handle(SchemaContext& store, CompiledSchema const& schema, ChildLookup const& child,
                          SymbolPathSegment const& segment) {
    std::optional<CompiledRef> const at = compiled_node_of(store, schema);
    if (!at || !at->table) return nullptr;
    std::optional<CompiledRef> const compiled = compiled_child_node(store, schema, *at, child, segment);
    if (!compiled) return nullptr;
    return subschema_with_compiled_node(store, schema, child.schema, child.context.document, child.namespace_id,
                                        compiled->table, compiled->node);
}

bool describes_schema_either_way(SchemaContext& store, CompiledSchema const& schema) noexcept {
    return describes_schema_query(nullptr, schema) || describes_schema_query(&store, schema);
}

ValueNode const* target_document(SchemaContext const& store, MemberPathTarget const& target) noexcept {
    if (target.context.document != nullptr) return target.context.document;
    return store.namespace_document_node(target.namespace_id);
}

// Dereferences the compiled table, so the target must come from a result whose outcome is Root or
// Found.
std::optional<ValidationError> validate_target(MemberPathTarget const& target, ValueNode const* value,
                                               ValidationScope const& scope) {
    return validate(*target.compiled.table, target.compiled.node, value, nullptr, WalkGuard{}, scope);
}

}  // namespace

// The name segments are views into `text`, which must outlive the result. An empty piece fails the
// whole parse, so "", "::a" and "a::" all give none; resolve_member_path treats paths made of
// separators alone as a separate case.
std::optional<std::vector<SymbolPathSegment>> parse_symbol_path(std::string_view text) {
    std::vector<SymbolPathSegment> segments;
    std::size_t start = 0;
    while (true) {
        std::size_t const separator = text.find(kSeparator, start);
        std::string_view const piece =
            text.substr(start, separator == std::string_view::npos ? std::string_view::npos : separator - start);
        if (piece.empty() || !parse_piece(piece, segments)) return std::nullopt;
        if (separator == std::string_view::npos) return segments;
        start = separator + kSeparator.size();
    }
}

// Outcome Root means that the path designates the schema itself, Found that the walk used up every
// segment. A failed lookup or a child that does not compile ends the walk at once, without a
// partial target.
MemberPathResult resolve_member_path(SchemaContext& store, CompiledSchema const& schema, std::string_view path,
                                     uint32_t path_options) {
    MemberPathResult result;
    std::optional<CompiledRef> const compiled = compiled_node_of(store, schema);
    if (!compiled || !compiled->table) return result;
    std::optional<std::vector<SymbolPathSegment>> parsed = parse_symbol_path(path);
    if (!parsed) {
        if (separators_only(path)) {
            result.outcome = PathOutcome::Root;
            result.target = own_target(schema, *compiled);
        }
        return result;
    }
    std::vector<SymbolPathSegment>& segments = *parsed;
    std::size_t first = 0;
    // Only a leading name can be the symbol's: with the option, "Sym::a[1]" is walked as "a", 1,
    // while "[1]::a" keeps both segments. The emptiness test matters because a lone "[" parses to
    // no segments, and front() needs one.
    if ((path_options & kPathSkipSymbolName) != 0 && !segments.empty() &&
        std::holds_alternative<std::string_view>(segments.front())) {
        first = 1;
    }
    MemberPathTarget current = own_target(schema, *compiled);
    if (first == segments.size()) {
        result.outcome = PathOutcome::Root;
        result.target = std::move(current);
        return result;
    }
    for (std::size_t i = first; i < segments.size(); ++i) {
        SymbolPathSegment const& segment = segments[i];
        ChildLookup child = child_schema(store, current.context, current.node, current.namespace_id, segment, false, 0);
        if (!child.found()) {
            // A schema that describes schema documents admits anything below it.
            if (describes_schema(&store, current.context, current.node, current.namespace_id)) continue;
            return result;
        }
        // Runs while `current.compiled` is still the parent's node and before the child's
        // namespace and context are moved out. The four fields of `current` then change together;
        // if one lagged behind, the next step would look up one schema and validate with another.
        std::optional<CompiledRef> next = compiled_child_node(store, schema, current.compiled, child, segment);
        if (!next) return result;
        current.node = child.schema;
        current.namespace_id = std::move(child.namespace_id);
        current.context = std::move(child.context);
        current.compiled = std::move(*next);
    }
    result.outcome = PathOutcome::Found;
    result.target = std::move(current);
    return result;
}

// A root answer is a clone of the whole schema and sets is_root, which path_schema_to_value uses
// to leave the function marker out. For any other path found, the handle is built on the compiled
// node that the walk reached.
SubschemaAtPath subschema_at_path(SchemaContext& store, CompiledSchema const& schema, std::string_view path,
                                  uint32_t path_options) {
    SubschemaAtPath answer;
    MemberPathResult const found = resolve_member_path(store, schema, path, path_options);
    switch (found.outcome) {
    case PathOutcome::Root:
        answer.schema = compiled_schema_clone(schema);
        answer.is_root = true;
        break;
    case PathOutcome::Found: {
        MemberPathTarget const& target = found.target;
        answer.schema = subschema_with_compiled_node(store, schema, target.node, target.context.document,
                                                     target.namespace_id, target.compiled.table, target.compiled.node);
        break;
    }
    case PathOutcome::NotFound: break;
    }
    return answer;
}

SchemaHandle member_schema(SchemaContext& store, CompiledSchema const& schema, std::string_view name) {
    SymbolPathSegment const segment{name};
    ChildLookup const child =
        child_schema(store, handle_context(schema), handle_node(schema), namespace_id_text(schema), segment, false, 0);
    if (child.found()) return child_handle(store, schema, child, segment);
    // The same rule as in resolve_member_path: a schema that describes schemas accepts any member,
    // and the member is described by that schema again.
    if (describes_schema_either_way(store, schema)) return compiled_schema_clone(schema);
    return nullptr;
}

SchemaHandle item_schema(SchemaContext& store, CompiledSchema const& schema, uint64_t index) {
    SymbolPathSegment const segment{index};
    LookupContext const context = handle_context(schema);
    ChildLookup const child =
        child_schema(store, context, handle_node(schema), namespace_id_text(schema), segment, false, 0);
    if (child.found()) return child_handle(store, schema, child, segment);
    if (describes_schema_either_way(store, schema)) return compiled_schema_clone(schema);
    // An "items" anywhere means the index lies outside what the schema allows; without any, every item is
    // accepted, which an empty schema of its own says.
    if (find_keyword(store, context, handle_node(schema), namespace_id_text(schema), Keyword::kItems, 0, true) !=
        nullptr) {
        return nullptr;
    }
    // A struct without keywords puts no constraint on the item. It is compiled against the
    // parent's document and namespace, and the handle copies the parent's namespace, domain and
    // document, so that it stands in the same context. The handle also takes ownership of the
    // node.
    OwnedNode empty;
    Detail::value_set_type(empty.get(), ValueType::Struct);
    SharedNode empty_schema = make_shared_moved(empty.get());
    CompiledNodeTableRef table = compile_schema(
        store, empty_schema.get(), schema.document ? schema.document.get() : nullptr, namespace_id_text(schema));
    if (!table) return nullptr;
    auto handle = std::make_unique<CompiledSchema>();
    handle->schema_node = std::move(empty_schema);
    handle->namespace_id = schema.namespace_id;
    handle->domain = schema.domain;
    handle->document = schema.document;
    // The root has to be read before the next line moves the table away.
    handle->root = table->root;
    handle->table = std::move(table);
    return handle;
}

// Rewrites the path in one spelling and cuts it after the first segment whose schema is marked as
// a function. If the item schema is the function, "a::b::[+02]::c" grows as "a", "a::b", "a::b[2]"
// and is returned there, without "::c". The flag on the starting schema itself is not consulted. A
// step that leads nowhere, or a path that meets no function, gives none.
std::optional<std::string> canonical_path(SchemaContext& store, CompiledSchema const& schema, std::string_view path) {
    std::optional<std::vector<SymbolPathSegment>> const parsed = parse_symbol_path(path);
    if (!parsed) return std::nullopt;
    SchemaHandle current = compiled_schema_clone(schema);
    std::string text;
    for (SymbolPathSegment const& segment : *parsed) {
        if (auto const* name = std::get_if<std::string_view>(&segment)) {
            if (!text.empty()) text.append(kSeparator);
            text.append(*name);
            current = member_schema(store, *current, *name);
        } else {
            uint64_t const index = std::get<uint64_t>(segment);
            text.push_back('[');
            text.append(std::to_string(index));
            text.push_back(']');
            current = item_schema(store, *current, index);
        }
        if (!current) return std::nullopt;
        ValueNode const* function = find_keyword(store, handle_context(*current), handle_node(*current),
                                                 namespace_id_text(*current), Keyword::kFunction, 0, true);
        if (is_bool_true(function)) return text;
    }
    return std::nullopt;
}

// A path that leads to no schema yields an empty struct in place of an error. Below the root the
// result may still be combined with the function marker, which is taken from the starting schema
// and not from the schema at the path.
OwnedNode path_schema_to_value(SchemaContext& store, CompiledSchema const& schema, std::string_view path,
                               uint32_t path_options, uint32_t resolution_flags) {
    SubschemaAtPath const at = subschema_at_path(store, schema, path, path_options);
    OwnedNode document;
    if (at.schema) {
        document = schema_document_value(*at.schema, &store, resolution_flags);
    } else {
        Detail::value_set_type(document.get(), ValueType::Struct);
    }
    if (at.is_root) return document;
    // A path into a function keeps what makes it one: the function flag and its write value.
    SchemaHandle const write_value = find_write_value_schema(store, schema);
    ValueNode const* function = find_keyword(store, handle_context(schema), handle_node(schema),
                                             namespace_id_text(schema), Keyword::kFunction, 0, true);
    // Either sign is enough: a write value without the function flag also produces a marker, and
    // the marker always sets the flag to true.
    if (!write_value && !is_bool_true(function)) return document;
    OwnedNode marker;
    OwnedNode flag;
    Detail::value_set_bool(flag.get(), true);
    member_insert(marker.get(), Keyword::kFunction, flag.get());
    if (write_value) {
        OwnedNode written = schema_document_value(*write_value, &store, resolution_flags);
        member_insert(marker.get(), Keyword::kWriteValue, written.get());
    }
    return combine_all_of(std::move(document), std::move(marker));
}

// Runs in a fixed order: prepare, validate, post-process. Preparation works on `value` in place,
// so validation sees its result, and nothing here undoes it when validation then fails.
// Post-processing is reached only by a value that passed.
MemberValidation validate_member(SchemaContext& store, CompiledSchema const& schema, std::string_view path,
                                 uint32_t path_options, ValueNode* value, uint32_t flags) {
    MemberValidation answer;
    MemberPathResult const found = resolve_member_path(store, schema, path, path_options);
    if (found.outcome == PathOutcome::NotFound) return answer;
    MemberPathTarget const& target = found.target;
    CompiledNodeTable const& table = *target.compiled.table;
    if ((flags & kValidatePrepare) != 0) {
        DefaultProvider const provider(store, target.node, target_document(store, target), target.namespace_id);
        PathStack stack;
        prepare_value(table, target.compiled.node, value, stack, &provider, flags, true, 0);
    }
    ValidationScope scope;
    scope.root = value;
    scope.options = flags;
    answer.error = validate_target(target, value, scope);
    if (answer.error) {
        answer.outcome = MemberCheck::Invalid;
        return answer;
    }
    post_process(table, target.compiled.node, value, flags, (flags & kValidateNoRequiredFill) != 0, 0);
    answer.outcome = MemberCheck::Valid;
    return answer;
}

MemberValidation validate_value_at(SchemaContext& store, CompiledSchema const& schema, std::string_view path,
                                   uint32_t path_options, ValueNode const* value, ValueNode const* focus_value,
                                   std::optional<std::string_view> focus_key, uint32_t flags) {
    MemberValidation answer;
    MemberPathResult const found = resolve_member_path(store, schema, path, path_options);
    if (found.outcome == PathOutcome::NotFound) return answer;
    // Preparing needs a value that may be changed, and this one is const, so the flag is answered
    // with an error. The path is resolved first, so a path that is not found returns before this
    // test.
    if ((flags & kValidatePrepare) != 0) {
        answer.outcome = MemberCheck::Invalid;
        answer.error = make_validation_error(nullptr, kErrorKindInvalidSchema, kUpgradeSingleChildError);
        return answer;
    }
    ValidationScope scope;
    scope.root = value;
    scope.options = flags;
    scope.focus_value = focus_value;
    scope.focus_key = focus_key;
    answer.error = validate_target(found.target, value, scope);
    answer.outcome = answer.error ? MemberCheck::Invalid : MemberCheck::Valid;
    return answer;
}

// Applies post-processing without validating first. The result tells only whether the path was
// resolved, not whether the value changed; on false the value is untouched.
bool post_process_member(SchemaContext& store, CompiledSchema const& schema, std::string_view path,
                         uint32_t path_options, ValueNode* value, uint32_t flags) {
    MemberPathResult const found = resolve_member_path(store, schema, path, path_options);
    if (found.outcome == PathOutcome::NotFound) return false;
    MemberPathTarget const& target = found.target;
    post_process(*target.compiled.table, target.compiled.node, value, flags, (flags & kValidateNoRequiredFill) != 0, 0);
    return true;
}

}  // namespace OrvixSrv::Schema
