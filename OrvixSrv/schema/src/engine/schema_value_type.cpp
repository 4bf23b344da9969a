/*
 * Works out the value type a schema prescribes and, given a value, which "anyOf" or "oneOf" branch
 * it matches. Each schema_value_type call builds an Evaluation whose run() tries its sources in a
 * fixed order and stops at the first answer: "convert", "type", "$ref", "allOf", "anyOf"/"oneOf",
 * then the kind implied by other keywords. References and branches recurse with depth + 1, and the
 * compiled node is followed in step so that branches can be validated. Evaluations write only to
 * the SelectedBranch record, which the caller arms beforehand. target_type_of gives a narrower
 * answer that follows neither references nor combinators.
 */
#include "engine/schema_value_type.h"

#include <span>
#include <vector>

#include "OrvixSrv/raw/node_convert.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/schema_engine_helpers.h"
#include "engine/schema_validation.h"
#include "engine/schema_vocabulary.h"

namespace OrvixSrv::Schema {
namespace {

using Detail::TypeCode;

// Within one evaluation: no type found yet.
constexpr uint8_t kNothing = kNoTypeCode;

enum class Combinator : uint8_t { AllOf, AnyOf, OneOf };

std::string_view combinator_keyword(Combinator which) noexcept {
    switch (which) {
    case Combinator::AllOf: return Keyword::kAllOf;
    case Combinator::AnyOf: return Keyword::kAnyOf;
    case Combinator::OneOf: return Keyword::kOneOf;
    }
    // Reached only for a value outside the enumeration, since each enumerator returns above.
    return Keyword::kAllOf;
}

// Carried as strings in JSON, so compatible with String and more specific than it.
bool is_string_like(uint8_t code) noexcept {
    return code == Detail::kCodeBinary || code == Detail::kCodeInt64 || code == Detail::kCodeDateTime ||
           code == Detail::kCodeTimespan || code == Detail::kCodeUInt64;
}

// Int64 and UInt64 are string-like as well: merging "allOf" treats them as refinements of String,
// while branch_accepts converts them as numbers.
bool is_numeric(uint8_t code) noexcept {
    return code == Detail::kCodeInt || code == Detail::kCodeDouble || code == Detail::kCodeInt64 ||
           code == Detail::kCodeUInt64 || code == Detail::kCodeUInt32;
}

bool is_object_schema(ValueNode const* schema) noexcept { return schema != nullptr && Detail::is_map_node(schema); }

// The type that one "type" name prescribes; none for a name outside the JSON type names.
std::optional<uint8_t> type_of_name(ValueNode const* schema, std::string_view name) noexcept {
    switch (json_type_from_name(name)) {
    case JsonType::Null: return Detail::kCodeNull;
    case JsonType::Array: return Detail::kCodeVector;
    case JsonType::Object: return object_type_of(schema);
    case JsonType::String: return format_type_of(schema);
    case JsonType::Number: return Detail::kCodeDouble;
    case JsonType::Integer: return Detail::kCodeInt;
    case JsonType::Boolean: return Detail::kCodeBool;
    case JsonType::Unknown: break;
    }
    return std::nullopt;
}

// The node must not be null. Storage and type code are checked before the boolean is read, so a
// number 0 or the string "false" does not count as false.
bool is_false(ValueNode const* node) noexcept {
    return node->storage == Detail::StorageKind::Bool && node->type_code == Detail::kCodeBool && node->boolean == 0;
}

// An empty span stands for a missing list as well as for an empty one, so callers just loop zero
// times.
std::span<ValueNode const> elements_of(ValueNode const* schema, std::string_view keyword) noexcept {
    auto const elements = member_elements(schema, keyword);
    return elements ? *elements : std::span<ValueNode const>{};
}

// The compiled node of element `index` of a combinator of the current node; none when the compiled table
// does not hold the branches one for one as the document lists them.
std::optional<CompiledNodeContext> branch_context(CompiledNodeContext const* compiled, Combinator which,
                                                  std::size_t index, std::size_t count) {
    if (compiled == nullptr || !compiled->table || compiled->node >= compiled->table->nodes.size()) {
        return std::nullopt;
    }
    auto const& logic = compiled->table->nodes[compiled->node].logic;
    if (!logic) return std::nullopt;
    std::vector<NodeIndex> const& nodes = which == Combinator::AllOf   ? logic->all_of_nodes
                                          : which == Combinator::AnyOf ? logic->any_of_nodes
                                                                       : logic->one_of_nodes;
    // With three listed branches but two compiled nodes, an index could point at the node of
    // another branch, so no node is given at all. branch_accepts then rejects the branch instead
    // of validating it against the wrong rules.
    if (nodes.size() != count || index >= count) return std::nullopt;
    return CompiledNodeContext{compiled->table, nodes[index]};
}

// Finds the compiled counterpart of a "$ref" target: a local reference stays in the same table, an
// external one moves to the other table and starts at its root. Without a result the target is
// still evaluated, but its own branches cannot be validated.
std::optional<CompiledNodeContext> reference_context(CompiledNodeContext const* compiled) {
    if (compiled == nullptr || !compiled->table || compiled->node >= compiled->table->nodes.size()) {
        return std::nullopt;
    }
    auto const& logic = compiled->table->nodes[compiled->node].logic;
    if (!logic) return std::nullopt;
    if (logic->kind == LogicKind::LocalRef) {
        if (auto const* target = std::get_if<NodeIndex>(&logic->target)) {
            return CompiledNodeContext{compiled->table, *target};
        }
    }
    if (logic->kind == LogicKind::ExternalRef) {
        if (auto const* target = std::get_if<CompiledNodeTableRef>(&logic->target); target != nullptr && *target) {
            return CompiledNodeContext{*target, (*target)->root};
        }
    }
    return std::nullopt;
}

// The pointer leads into `context`, so the optional has to outlive its use; callers keep it in a
// named local for that reason.
CompiledNodeContext const* pointer_of(std::optional<CompiledNodeContext> const& context) noexcept {
    return context ? &*context : nullptr;
}

// The first writer wins: once the record is filled, later calls return at once. A null `selected`
// is allowed and means that nobody wants the decision.
void record_branch(SelectedBranch* selected, ValueNode const* branch, std::string_view namespace_id,
                   CompiledNodeContext const* compiled) {
    if (selected == nullptr || !selected->empty_and_armed()) return;
    // A deep copy, so the recorded schema does not depend on the store's document staying in
    // place.
    selected->schema = OwnedNode::clone_of(branch);
    selected->namespace_id = std::string(namespace_id);
    if (auto const reference = schema_text(Detail::map_get(branch, Keyword::kRef))) {
        selected->reference = std::string(*reference);
    }
    if (compiled != nullptr && compiled->table && compiled->node < compiled->table->nodes.size()) {
        selected->table = compiled->table;
        selected->node = compiled->node;
    }
    selected->filled = true;
}

// A branch that says what kind of value it describes without naming a type or a constant: it competes by its
// type alone and is never validated.
bool is_type_candidate(ValueNode const* branch) noexcept {
    if (!is_object_schema(branch)) return false;
    ValueNode const* type = Detail::map_get(branch, Keyword::kType);
    if (type != nullptr && (schema_text(type) || Detail::is_vector_node(type))) return false;
    if (Detail::map_get(branch, Keyword::kConst) != nullptr) return false;
    // Any keyword with a kind counts here, decisive or not. {"minLength": 1} is therefore a
    // candidate, while a branch holding only "$ref" is not and has to pass validation.
    for (uint64_t index = 0;; ++index) {
        auto const name = member_name_at(branch, index);
        if (!name) return false;
        if (keyword_kind(*name)) return true;
    }
}

// The context must have a table and a node within it; branch_accepts checks this first. validate
// returns an error or nothing, so an empty result means that the value passed.
bool passes(CompiledNodeContext const& compiled, ValueNode const* value) {
    ValidationScope scope;
    scope.root = value;
    scope.options = kValidateNoRequiredFill;
    return !validate(*compiled.table, compiled.node, value, nullptr, WalkGuard{}, scope).has_value();
}

// Whether `value`, converted to `type` where that loses nothing, passes the branch's compiled node.
bool branch_accepts(ValueNode const* value, uint8_t type, CompiledNodeContext const* compiled) {
    if (compiled == nullptr || !compiled->table || compiled->node >= compiled->table->nodes.size()) return false;
    uint8_t const own = value->type_code;
    if (own == type) return passes(*compiled, value);
    // Conversions work on a copy, because the caller's value must stay unchanged whatever the
    // outcome.
    OwnedNode copy = OwnedNode::clone_of(value);
    if (is_numeric(own) && is_numeric(type)) {
        if (!Detail::value_convert(copy.get(), Detail::code_to_value_type(type))) return false;
        // The round trip detects loss. A Double 2.5 tried as Int becomes a whole number, which
        // converted back cannot equal 2.5, so the branch is refused; 2.0 comes back equal and goes
        // on to validation.
        OwnedNode back = OwnedNode::clone_of(copy.get());
        if (!Detail::value_convert(back.get(), Detail::code_to_value_type(own)) || !values_equal(back.get(), value)) {
            return false;
        }
    } else if ((own == Detail::kCodeMap && type == Detail::kCodeStruct) ||
               (own == Detail::kCodeStruct && type == Detail::kCodeMap)) {
        // The result can be ignored here, because a failed conversion leaves a type code that the
        // check below refuses.
        Detail::value_convert(copy.get(), Detail::code_to_value_type(type));
    }
    // Pairs with no conversion above arrive with their own type and end here, for example a String
    // value against a DateTime branch.
    if (copy->type_code != type) return false;
    return passes(*compiled, copy.get());
}

// State of one evaluation step. It refers to the caller's arguments without owning them, so it
// must not outlive the call. In the optional results, none means "try the next source", whereas an
// explicit Any is an answer and ends run().
struct Evaluation {
    SchemaContext const& store;
    LookupContext const& context;
    ValueNode const* schema;
    std::string_view namespace_id;
    ValueNode const* value;
    uint32_t depth;
    SelectedBranch* selected;
    CompiledNodeContext const* compiled;

    // Passes no record, so a combinator inside a branch cannot fill `selected` with a choice of
    // its own. The namespace is kept, because a branch belongs to the same document as its parent.
    uint8_t nested(ValueNode const* branch, ValueNode const* with_value, CompiledNodeContext const* branch_node) const {
        return schema_value_type(store, context, branch, namespace_id, with_value, depth + 1, nullptr, branch_node);
    }

    // A "$ref" that does not resolve gives none, and run() goes on to the other keywords. One that
    // resolves decides alone, even when its target answers Any.
    std::optional<uint8_t> through_reference() const {
        auto const reference = schema_text(Detail::map_get(schema, Keyword::kRef));
        if (!reference) return std::nullopt;
        auto const resolved = resolve_reference(store, context, namespace_id, *reference);
        if (!resolved) return std::nullopt;
        LookupContext const next = followed_context(store, context, *reference, resolved->namespace_id);
        auto const target_node = reference_context(compiled);
        uint8_t const type = schema_value_type(store, next, resolved->node, resolved->namespace_id, value, depth + 1,
                                               selected, pointer_of(target_node));
        // Recorded after the recursion on purpose: if the target itself chose a branch or followed
        // a further reference, that inner decision already fills the record and this call does
        // nothing. Recording first would keep the outer target instead.
        record_branch(selected, resolved->node, resolved->namespace_id, pointer_of(target_node));
        return type;
    }

    // Narrows the element types to one that fits them all. String with DateTime gives DateTime in
    // either order, and Int with Double gives Int; Int with String conflicts and gives Any.
    std::optional<uint8_t> combined_all_of() const {
        auto const elements = elements_of(schema, Keyword::kAllOf);
        uint8_t result = kNothing;
        for (std::size_t index = 0; index < elements.size(); ++index) {
            auto const element_node = branch_context(compiled, Combinator::AllOf, index, elements.size());
            uint8_t const type = nested(&elements[index], value, pointer_of(element_node));
            // An element without a type of its own places no constraint on the result, so it is
            // skipped rather than treated as a conflict.
            if (type == Detail::kCodeAny || type == result) continue;
            if (result == kNothing) {
                result = type;
            } else if ((result == Detail::kCodeInt && type == Detail::kCodeDouble) ||
                       (result == Detail::kCodeDouble && type == Detail::kCodeInt)) {
                result = Detail::kCodeInt;
            } else if (result == Detail::kCodeString && is_string_like(type)) {
                result = type;
            } else if (!(is_string_like(result) && type == Detail::kCodeString)) {
                // A conflict is a final answer, not none: run() returns this Any and does not look
                // at "anyOf", "oneOf" or the implied kind.
                return Detail::kCodeAny;
            }
        }
        if (result == kNothing) return std::nullopt;
        return result;
    }

    // The branch that `value` passes, else the candidate that the branch types alone select.
    std::optional<uint8_t> selected_branch(Combinator which) const {
        auto const branches = elements_of(schema, combinator_keyword(which));
        uint8_t result = kNothing;
        std::optional<std::size_t> candidate;
        for (std::size_t index = 0; index < branches.size(); ++index) {
            ValueNode const* branch = &branches[index];
            auto const branch_node = branch_context(compiled, which, index, branches.size());
            uint8_t const type = nested(branch, value, pointer_of(branch_node));
            // A branch that leads to no type is passed over, neither validated nor kept as a
            // candidate.
            if (type == Detail::kCodeAny) continue;
            // Without a value each typed branch competes by type alone. The first one stays,
            // except that a String gives way to a later String or string-like type: [String,
            // DateTime] selects DateTime, but [Double, Int] keeps Double.
            if (value == nullptr || is_type_candidate(branch)) {
                if (result == kNothing) {
                    result = type;
                    candidate = index;
                } else if (result == Detail::kCodeString && (is_string_like(type) || type == Detail::kCodeString)) {
                    result = type;
                    candidate = index;
                }
                continue;
            }
            // The first branch that passes ends the walk, for OneOf too, and beats a candidate
            // found earlier.
            if (branch_accepts(value, type, pointer_of(branch_node))) {
                record_branch(selected, branch, namespace_id, pointer_of(branch_node));
                return type;
            }
        }
        if (!candidate) return std::nullopt;
        // The candidate is recorded only after the loop, because a later branch could still have
        // accepted the value, and the record can be filled only once.
        auto const candidate_node = branch_context(compiled, which, *candidate, branches.size());
        record_branch(selected, &branches[*candidate], namespace_id, pointer_of(candidate_node));
        return result;
    }

    // The type on which every branch agrees, judged without the value.
    std::optional<uint8_t> common_type(Combinator which) const {
        auto const branches = elements_of(schema, combinator_keyword(which));
        uint8_t result = Detail::kCodeAny;
        for (std::size_t index = 0; index < branches.size(); ++index) {
            auto const branch_node = branch_context(compiled, which, index, branches.size());
            uint8_t const type = nested(&branches[index], nullptr, pointer_of(branch_node));
            if (result != Detail::kCodeAny && result != type) return std::nullopt;
            result = type;
        }
        if (result == Detail::kCodeAny) return std::nullopt;
        return result;
    }

    uint8_t run() const {
        if (depth > kMaxValueTypeDepth || !is_object_schema(schema)) return Detail::kCodeAny;
        // A conversion outranks the declared type, so {"convert": "number", "type": "string"}
        // gives Double.
        if (auto const converted = convert_target_type(schema)) return *converted;
        // A list of types is no text and an unknown name gives none; both fall through to the
        // sources below instead of ending the evaluation.
        if (auto const name = schema_text(Detail::map_get(schema, Keyword::kType))) {
            if (auto const declared = type_of_name(schema, *name)) return *declared;
        }
        if (auto const referenced = through_reference()) return *referenced;
        if (auto const combined = combined_all_of()) return *combined;

        bool selection_ran = false;
        for (Combinator const which : {Combinator::AnyOf, Combinator::OneOf}) {
            if (elements_of(schema, combinator_keyword(which)).empty()) continue;
            // Both combinators get their chance to select before common_type is asked, so a real
            // match in "oneOf" comes before mere agreement among the "anyOf" types.
            selection_ran = true;
            if (auto const chosen = selected_branch(which)) return *chosen;
        }
        if (selection_ran) {
            for (Combinator const which : {Combinator::OneOf, Combinator::AnyOf}) {
                if (auto const common = common_type(which)) return *common;
            }
        }

        // Last resort, for schemas such as {"minimum": 0}, which gives Double. With no decisive
        // keyword the schema is unconstrained and answers Any.
        auto const kind = implied_kind(schema);
        if (!kind) return Detail::kCodeAny;
        switch (*kind) {
        case KeywordKind::Object: return object_type_of(schema);
        case KeywordKind::Array: return Detail::kCodeVector;
        case KeywordKind::String: return format_type_of(schema);
        case KeywordKind::Number: return Detail::kCodeDouble;
        }
        return Detail::kCodeAny;
    }
};

}  // namespace

// The record is left disarmed, so a caller that wants to reuse it has to arm it again.
void drop_selected_branch(SelectedBranch& branch) noexcept {
    branch.schema = OwnedNode();
    branch.namespace_id.clear();
    branch.reference.reset();
    branch.table.reset();
    branch.node.reset();
    branch.filled = false;
    branch.armed = false;
}

uint8_t schema_value_type(SchemaContext const& store, LookupContext const& context, ValueNode const* schema,
                          std::string_view namespace_id, ValueNode const* value, uint32_t depth,
                          SelectedBranch* selected, CompiledNodeContext const* compiled) {
    // The temporary lives until run() returns, which is long enough for the references it holds.
    return Evaluation{store, context, schema, namespace_id, value, depth, selected, compiled}.run();
}

// With no value, "anyOf" and "oneOf" are settled by the branch types alone and no branch is
// validated.
uint8_t schema_value_type_plain(SchemaContext const& store, LookupContext const& context, ValueNode const* schema,
                                std::string_view namespace_id) {
    return schema_value_type(store, context, schema, namespace_id, nullptr, 0, nullptr, nullptr);
}

std::optional<Detail::TypeCode> convert_target_type(ValueNode const* schema) noexcept {
    if (!is_object_schema(schema)) return std::nullopt;
    auto const name = schema_text(Detail::map_get(schema, Keyword::kConvert));
    if (!name) return std::nullopt;
    if (*name == ConvertName::kNumber) return Detail::kCodeDouble;
    if (*name == ConvertName::kString) return Detail::kCodeString;
    if (*name == ConvertName::kBoolean) return Detail::kCodeBool;
    if (*name == ConvertName::kBigInt64) return Detail::kCodeInt64;
    if (*name == ConvertName::kUnsignedBigInt64) return Detail::kCodeUInt64;
    // None lets the caller go on to "type": {"convert": "bigint", "type": "string"} gives String
    // in run().
    return std::nullopt;
}

uint8_t target_type_of(ValueNode const* schema) noexcept {
    if (!is_object_schema(schema)) return kNoTypeCode;
    if (auto const converted = convert_target_type(schema)) return *converted;
    ValueNode const* type = Detail::map_get(schema, Keyword::kType);
    if (type == nullptr) {
        // Without "type" only a decisive string keyword gives a type here. {"pattern": "a"} gives
        // String, but {"minimum": 0} gives kNoTypeCode, although run() would answer Double. The
        // loop leaves only by returning, so `type` is not null below it.
        for (uint64_t index = 0;; ++index) {
            auto const name = member_name_at(schema, index);
            if (!name) return kNoTypeCode;
            auto const info = keyword_kind(*name);
            if (info && info->decisive && info->kind == KeywordKind::String) return format_type_of(schema);
        }
    }
    auto const name = schema_text(type);
    if (!name) return kSeveralTypeCodes;
    return type_of_name(schema, *name).value_or(kSeveralTypeCodes);
}

Detail::TypeCode object_type_of(ValueNode const* schema) noexcept {
    if (!is_object_schema(schema)) return Detail::kCodeStruct;
    // An object is enough, even an empty one; its patterns are not looked at.
    if (is_object_schema(Detail::map_get(schema, Keyword::kPatternProperties))) return Detail::kCodeMap;
    ValueNode const* additional = Detail::map_get(schema, Keyword::kAdditionalProperties);
    // An absent "additionalProperties" counts like false and gives Struct, while true or a schema
    // gives Map.
    if (additional != nullptr && !is_false(additional)) return Detail::kCodeMap;
    return Detail::kCodeStruct;
}

Detail::TypeCode format_type_of(ValueNode const* schema) noexcept {
    if (!is_object_schema(schema)) return Detail::kCodeString;
    auto const format = schema_text(Detail::map_get(schema, Keyword::kFormat));
    if (!format) return Detail::kCodeString;
    // A format without a value type of its own does not fail; the value simply stays a String.
    return format_value_type(*format).value_or(Detail::kCodeString);
}

}  // namespace OrvixSrv::Schema
