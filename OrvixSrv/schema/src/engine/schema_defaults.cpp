/*
 * Composes the default value that a JSON schema describes and adds missing members to values that
 * exist already. DefaultProvider follows a value path to the schema of a missing member and starts
 * compose_default there; this settles "$ref", "default" and "const" itself and leaves the rest to
 * a Composer, whose steps call compose_default again for sub-schemas. One DefaultsWalk passes
 * through the whole recursion and carries the element budget, the references being followed and
 * the memo of composed references. A depth limit, the reference stack and the budget keep the
 * recursion finite. An exhausted budget travels up as an engine error, while a schema that yields
 * nothing gives a plain Null.
 */
#include "engine/schema_defaults.h"

#include "OrvixSrv/raw/node_convert.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/engine_helpers.h"
#include "engine/implicit_access.h"
#include "engine/node_checks.h"
#include "engine/schema_engine_helpers.h"
#include "engine/schema_value_type.h"
#include "engine/schema_vocabulary.h"

namespace OrvixSrv::Schema {
namespace {

using Detail::StorageKind;

constexpr std::string_view kObjectName{"object"};
constexpr std::string_view kArrayName{"array"};
constexpr std::string_view kStringName{"string"};
constexpr std::string_view kNumberName{"number"};
constexpr std::string_view kIntegerName{"integer"};
constexpr std::string_view kBooleanName{"boolean"};

// Both fields must say Null: a node with Null storage but another type code already has a type, so
// later steps must not overwrite it as if it were unset.
bool is_null(ValueNode const* node) noexcept {
    return node->storage == StorageKind::Null && node->type_code == Detail::kCodeNull;
}

bool is_empty_string(ValueNode const* node) noexcept {
    auto const text = schema_text(node);
    return text && text->empty();
}

bool has_string_member(ValueNode const* schema, std::string_view keyword) noexcept {
    return schema_text(Detail::map_get(schema, keyword)).has_value();
}

// A "$ref" that counts: a string holding valid UTF-8.
std::optional<std::string_view> reference_of(ValueNode const* schema) noexcept {
    auto const text = schema_text(Detail::map_get(schema, Keyword::kRef));
    if (!text || !utf8_is_valid(*text)) return std::nullopt;
    return text;
}

// Resets `node` to the empty value of a declared-type code.
void set_empty_of_code(ValueNode* node, uint8_t code) noexcept {
    Detail::value_set_type(node, Detail::code_to_value_type(code));
}

// The empty value that a JSON type name stands for; other names (and "null") leave the node Null.
void set_empty_of_name(ValueNode* node, std::string_view name) noexcept {
    // "object" has no branch here because Composer::run sends an object type without combinators
    // to fill_members and calls this function only for the other types.
    if (name == kArrayName) {
        Detail::value_set_type(node, ValueType::Vector);
    } else if (name == kNumberName) {
        Detail::value_set_double(node, 0.0);
    } else if (name == kStringName) {
        Detail::value_set_string(node, "", 0);
    } else if (name == kIntegerName) {
        Detail::value_set_int32(node, 0);
    } else if (name == kBooleanName) {
        Detail::value_set_bool(node, false);
    }
}

// The value of the result stays at its initial state; callers test engine_error first and pass it
// up without using the value.
DefaultResult failed(std::string_view error) noexcept {
    DefaultResult result;
    result.engine_error = error;
    return result;
}

// The elements and members below `node`, at every level: what a copy of it adds to a default.
uint64_t nested_entries(ValueNode const* node) noexcept {
    // The node itself is not counted, so a scalar gives 0. For {"a":[1,2]} the count is 3: one for
    // the member "a" and two for the elements below it. Callers that also add the node as a new
    // member add 1 themselves.
    uint64_t count = 0;
    if (is_vector(node)) {
        for (uint64_t i = 0; i < node->vec.count; ++i) count += 1 + nested_entries(&node->vec.elements[i]);
    } else if (is_object(node)) {
        for (uint64_t i = 0; i < node->map.count; ++i) count += 1 + nested_entries(&node->map.members[i]->value);
    }
    return count;
}

// Takes `entries` elements or members from the walk's budget before they are built; false when they do
// not fit, and the default fails.
bool take_budget(DefaultsWalk& walk, uint64_t entries) noexcept {
    // Comparing with what is left, instead of adding first, avoids overflow for a huge `entries`.
    // The subtraction cannot wrap as long as fill_elements stays within the limit, which is why
    // code that raises it elsewhere makes the same check first.
    if (entries > kMaxDefaultFillElements - walk.fill_elements) return false;
    walk.fill_elements += entries;
    return true;
}

// fill_missing_members within the walk's budget: each copy is counted before it is made.
std::optional<std::string_view> fill_missing_members_counted(DefaultsWalk& walk, ValueNode* target,
                                                             ValueNode const* source) {
    // Members that the target has are kept whole and not merged deeper: target {"a":{}} with
    // source {"a":{"x":1},"b":2} becomes {"a":{},"b":2}. When the budget runs out halfway, members
    // inserted so far stay in the target, so the caller has to give up the whole default.
    if (!is_object(target) || !is_object(source)) return std::nullopt;
    for (uint64_t i = 0; i < source->map.count; ++i) {
        Detail::MapMember const* from = source->map.members[i];
        std::string_view const key = Detail::key_text(from->key);
        if (Detail::map_get(target, key) != nullptr) continue;
        if (!take_budget(walk, 1 + nested_entries(&from->value))) return kDefaultFillTooLarge;
        OwnedNode copy = OwnedNode::clone_of(&from->value);
        member_insert(target, key, copy.get());
    }
    return std::nullopt;
}

// Converts `value` to the type that the schema prescribes; when that is refused the value becomes the type's
// empty value.
void fix_type(SchemaContext const& store, LookupContext const& context, ValueNode const* schema,
              std::string_view namespace_id, ValueNode* value) {
    // A schema that prescribes no particular type leaves the value alone, and so does a type code
    // that matches already. Otherwise the value has the prescribed code afterwards or is reset to
    // its empty value, so an unconvertible default is lost rather than kept with the wrong type.
    uint8_t const prescribed = schema_value_type_plain(store, context, schema, namespace_id);
    if (prescribed == Detail::kCodeAny || value->type_code == prescribed) return;
    if (!Detail::value_convert(value, Detail::code_to_value_type(prescribed))) set_empty_of_code(value, prescribed);
}

// Steps of one composition after "$ref", "default" and "const" were handled; each returns an engine error
// or nothing.
class Composer {
public:
    Composer(DefaultsWalk& walk, LookupContext const& context, ValueNode const* schema, std::string_view namespace_id,
             bool all_members, uint32_t depth) noexcept
        : walk_(walk), context_(context), schema_(schema), namespace_id_(namespace_id), all_members_(all_members),
          depth_(depth) {}

    // Meant for one call per Composer, since it moves value_ into the result. `start` is the
    // schema's own "default" or Null, and `found` tells which of the two it is.
    DefaultResult run(OwnedNode start, bool found);

private:
    // Sub-schemas stand in the same document and namespace as schema_, so context and namespace
    // pass on unchanged; only a "$ref" inside compose_default switches them. The raised depth is
    // what ends the recursion for deeply nested schemas.
    DefaultResult compose(ValueNode const* schema) {
        return compose_default(walk_, context_, schema, namespace_id_, all_members_, depth_ + 1);
    }

    // "allOf": answers a finished result when a branch with its own default decides alone.
    std::optional<DefaultResult> combine_all_of_branches(ValueNode const* branches);
    std::optional<std::string_view> combine_choice(ValueNode const* branches);
    std::optional<std::string_view> fill_members(ValueNode const* properties, ValueNode const* additional);
    std::optional<std::string_view> fill_array();
    std::optional<std::string_view> apply_enum();

    // The walk and the context are held by reference and the schema by pointer, so a Composer must
    // not outlive the compose_default call that creates it.
    DefaultsWalk& walk_;
    LookupContext const& context_;
    ValueNode const* schema_;
    std::string_view namespace_id_;
    bool all_members_;
    uint32_t depth_;
    // The value under construction. The steps of run read it to see what earlier ones left: Null
    // means that nothing has supplied a value yet.
    OwnedNode value_;
    // True once value_ stems from a "default" keyword rather than from a type or from members. It
    // becomes explicit_default of the result, by which an enclosing "allOf", "oneOf" or "anyOf"
    // prefers this value.
    bool found_ = false;
};

std::optional<DefaultResult> Composer::combine_all_of_branches(ValueNode const* branches) {
    for (uint64_t i = 0; i < branches->vec.count; ++i) {
        ValueNode const* branch = &branches->vec.elements[i];
        // A branch with its own "default" ends the composition: run returns this result at once,
        // without the later branches, the member filling or the "enum" step. The value is
        // converted to the type of the enclosing schema, not of the branch, and a refused
        // conversion leaves it as it is.
        if (Detail::map_get(branch, Keyword::kDefault) != nullptr) {
            DefaultResult decided = compose(branch);
            if (decided.engine_error) return decided;
            uint8_t const prescribed = schema_value_type_plain(walk_.store, context_, schema_, namespace_id_);
            if (prescribed != Detail::kCodeAny && decided.value->type_code != prescribed) {
                Detail::value_convert(decided.value.get(), Detail::code_to_value_type(prescribed));
            }
            // Set by hand because compose does not report it in every case: when the branch also
            // has a "$ref", the reference is followed and the "default" beside it is not read.
            decided.explicit_default = true;
            return decided;
        }
        DefaultResult part = compose(branch);
        if (part.engine_error) return part;
        // Reached when the branch has no "default" of its own but one was found deeper, for
        // example behind its "$ref". The first such value replaces what implied parts have built
        // up; later ones are dropped, as is one that follows the schema's own default.
        if (part.explicit_default) {
            if (!found_) {
                value_ = std::move(part.value);
                found_ = true;
            }
        } else if (is_object(part.value.get())) {
            // Object parts are merged and the earlier branch wins: {"a":0} followed by
            // {"a":5,"b":0} gives {"a":0,"b":0}. A part that is no object counts only while there
            // is no value yet.
            if (is_null(value_.get())) {
                value_ = std::move(part.value);
            } else if (is_object(value_.get())) {
                if (auto const error = fill_missing_members_counted(walk_, value_.get(), part.value.get())) {
                    return failed(*error);
                }
            }
        } else if (is_null(value_.get())) {
            value_ = std::move(part.value);
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> Composer::combine_choice(ValueNode const* branches) {
    if (branches->vec.count == 0) return std::nullopt;
    DefaultResult candidate;
    for (uint64_t i = 0; i < branches->vec.count; ++i) {
        DefaultResult part = compose(&branches->vec.elements[i]);
        if (part.engine_error) return part.engine_error;
        // An explicit default is never displaced by an implied one, but a later explicit one
        // displaces an earlier one. Branches with the defaults 1, none and 2 therefore yield 2;
        // without any explicit default the last branch remains.
        if (!part.explicit_default && candidate.explicit_default) continue;
        candidate = std::move(part);
    }
    if (candidate.explicit_default) {
        value_ = std::move(candidate.value);
        // An explicit default of a branch replaces value_ even if that was set before. As run
        // handles "oneOf" first, an explicit default from "anyOf" has the last word.
        found_ = true;
    } else if (is_null(value_.get())) {
        // Without an explicit default only the type of the last branch is used: value_ becomes the
        // empty value of that type, and members or elements composed for the branch are discarded.
        set_empty_of_code(value_.get(), candidate.value->type_code);
    }
    return std::nullopt;
}

std::optional<std::string_view> Composer::fill_members(ValueNode const* properties, ValueNode const* additional) {
    // Any value that is not an object, including an explicit default of another type, gives way to
    // an empty object, because the code below reads the map directly.
    if (!is_object(value_.get())) {
        value_ = OwnedNode();
        Detail::value_set_type(value_.get(), ValueType::Struct);
    }
    ValueNode* object = value_.get();
    if (additional != nullptr) {
        // Only the members present now: those that "properties" adds below are complete already.
        for (uint64_t i = 0; i < object->map.count; ++i) {
            auto const error = fill_additional_defaults(walk_, context_, additional, namespace_id_, all_members_,
                                                        &object->map.members[i]->value, depth_ + 1);
            if (error) return error;
        }
    }
    if (properties == nullptr) return std::nullopt;

    std::vector<ValueNode const*> const required_elements =
        vector_elements(Detail::map_get(schema_, Keyword::kRequired));
    std::vector<std::string_view> const required = string_elements(required_elements);
    // With all_members_ each declared property is a candidate, otherwise only the names in
    // "required". A required name that "properties" does not declare has no schema to compose from
    // and is skipped below.
    std::vector<std::string_view> const candidates = all_members_ ? map_keys(properties) : required;
    for (std::string_view const name : candidates) {
        if (Detail::map_get(object, name) != nullptr) continue;
        ValueNode const* property = Detail::map_get(properties, name);
        if (property == nullptr) continue;
        // These exclusions hold only when optional members are filled too: a property whose
        // implicit access keyword is present and not true stays out, and so does a function. In
        // the other mode a required member is added regardless of both.
        if (all_members_) {
            ValueNode const* access =
                find_keyword(walk_.store, context_, property, namespace_id_, Keyword::kAllowImplicitAccess, 0, true);
            if (access != nullptr && !is_bool_true(access)) continue;
            if (is_function_schema(walk_.store, context_, property, namespace_id_)) continue;
        }
        DefaultResult member = compose(property);
        if (member.engine_error) return member.engine_error;
        // An optional text that must match a pattern or format is better absent than empty and invalid.
        if (all_members_ && !name_list_contains(std::span<std::string_view const>(required), name) &&
            is_empty_string(member.value.get()) &&
            (has_string_member(property, Keyword::kFormat) || has_string_member(property, Keyword::kPattern))) {
            continue;
        }
        // Only the member itself is counted here; whatever lies below it was taken from the budget
        // while compose built it.
        if (!take_budget(walk_, 1)) return kDefaultFillTooLarge;
        member_insert(object, name, member.value.get());
    }
    return std::nullopt;
}

std::optional<std::string_view> Composer::fill_array() {
    ValueNode* array = value_.get();
    // The test for a positive number comes before the cast, since a negative "minItems" would turn
    // into a huge unsigned count. ["x"] with "minItems" 3 lacks 2 elements and first becomes
    // ["x",null,null]; if the item default is an empty string, the loop below makes it
    // ["x","",""].
    if (auto const min_items = member_as_integer(schema_, Keyword::kMinItems);
        min_items && *min_items > 0 && static_cast<uint64_t>(*min_items) > array->vec.count) {
        uint64_t const missing = static_cast<uint64_t>(*min_items) - array->vec.count;
        // The budget is checked before capacity is reserved, so a huge "minItems" fails without
        // allocating.
        if (missing > kMaxDefaultFillElements - walk_.fill_elements) return kDefaultFillTooLarge;
        walk_.fill_elements += missing;
        Detail::vector_ensure_capacity(array, static_cast<uint64_t>(*min_items));
        while (array->vec.count < static_cast<uint64_t>(*min_items)) push_null_element(array);
    }
    if (array->vec.count == 0) return std::nullopt;
    ValueNode const* items = items_schema(schema_);
    if (items == nullptr) return std::nullopt;
    DefaultResult item = compose(items);
    if (item.engine_error) return item.engine_error;
    ValueNode const* pattern = item.value.get();
    // A Null pattern gives nothing to fill in, so the padding elements stay Null and existing
    // elements keep their types.
    if (is_null(pattern)) return std::nullopt;
    // The copies are counted before any is made, so that a default beyond the budget fails without building.
    uint64_t replaced = 0;
    for (uint64_t i = 0; i < array->vec.count; ++i) {
        ValueNode const* element = &array->vec.elements[i];
        // Counts the elements whose type differs from the pattern. Objects under an object pattern
        // are left out, because the loop below first converts them in place to keep their members.
        if (element->type_code != pattern->type_code && !(is_object(pattern) && is_object(element))) ++replaced;
    }
    uint64_t const copy_cost = nested_entries(pattern);
    uint64_t const left = kMaxDefaultFillElements - walk_.fill_elements;
    // Dividing avoids an overflow in copy_cost * replaced: with 10 entries left and a cost of 3,
    // at most 3 copies fit, and a fourth is refused. A cost of 0, as for a scalar pattern, must
    // skip the division; such copies need no further budget, since they only take over slots that
    // exist.
    if (copy_cost > 0 && replaced > left / copy_cost) return kDefaultFillTooLarge;
    walk_.fill_elements += copy_cost * replaced;
    for (uint64_t i = 0; i < array->vec.count; ++i) {
        ValueNode* element = &array->vec.elements[i];
        if (is_object(pattern) && is_object(element) && element->type_code != pattern->type_code) {
            Detail::value_convert(element, Detail::code_to_value_type(pattern->type_code));
        }
        if (element->type_code != pattern->type_code) {
            Detail::value_drop(element);
            Detail::value_clone(element, pattern);
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> Composer::apply_enum() {
    ValueNode const* entries = Detail::map_get(schema_, Keyword::kEnum);
    if (!is_vector(entries) || entries->vec.count == 0) return std::nullopt;
    // A value outside the list is replaced by the first entry, even if it came from an explicit
    // default: with ["a","b"] both "" and "c" become "a". An empty or missing list restricts
    // nothing.
    for (uint64_t i = 0; i < entries->vec.count; ++i) {
        if (values_equal(value_.get(), &entries->vec.elements[i])) return std::nullopt;
    }
    if (!take_budget(walk_, nested_entries(&entries->vec.elements[0]))) return kDefaultFillTooLarge;
    value_ = OwnedNode::clone_of(&entries->vec.elements[0]);
    return std::nullopt;
}

DefaultResult Composer::run(OwnedNode start, bool found) {
    value_ = std::move(start);
    found_ = found;
    ValueNode const* all_of = Detail::map_get(schema_, Keyword::kAllOf);
    ValueNode const* one_of = Detail::map_get(schema_, Keyword::kOneOf);
    ValueNode const* any_of = Detail::map_get(schema_, Keyword::kAnyOf);
    bool const combinator = is_vector(all_of) || is_vector(one_of) || is_vector(any_of);

    // The order matters: combinators supply a value first, then members or an empty value complete
    // it, then array elements are filled, and "enum" judges the finished value.
    if (is_vector(all_of)) {
        if (auto decided = combine_all_of_branches(all_of)) return std::move(*decided);
    }
    for (ValueNode const* choice : {one_of, any_of}) {
        if (!is_vector(choice)) continue;
        if (auto const error = combine_choice(choice)) return failed(*error);
    }

    ValueNode const* properties = Detail::map_get(schema_, Keyword::kProperties);
    if (!is_object(properties)) properties = nullptr;
    ValueNode const* additional = Detail::map_get(schema_, Keyword::kAdditionalProperties);
    if (!is_object(additional)) additional = nullptr;
    // With a combinator but neither "properties" nor an "additionalProperties" schema, there are
    // no members to add at this level, so the value from the branches is kept and not forced into
    // an object.
    std::string_view const type_name = schema_type_name(walk_, context_, schema_, namespace_id_, depth_);
    bool const object_schema =
        type_name == kObjectName && (properties != nullptr || !combinator || additional != nullptr);

    if (object_schema) {
        if (auto const error = fill_members(properties, additional)) return failed(*error);
        // The type is enforced only without combinators; with one, the type that the branches gave
        // stands.
        if (!combinator) fix_type(walk_.store, context_, schema_, namespace_id_, value_.get());
    } else if (!combinator) {
        if (is_null(value_.get())) set_empty_of_name(value_.get(), type_name);
        fix_type(walk_.store, context_, schema_, namespace_id_, value_.get());
    }

    // fill_array reads the vector storage directly, so the storage kind has to match in addition
    // to the type code.
    if (value_->type_code == Detail::kCodeVector && value_->storage == StorageKind::Vector) {
        if (auto const error = fill_array()) return failed(*error);
    }
    if (auto const error = apply_enum()) return failed(*error);

    DefaultResult result;
    result.value = std::move(value_);
    result.explicit_default = found_;
    return result;
}

}  // namespace

DefaultResult compose_default(DefaultsWalk& walk, LookupContext const& context, ValueNode const* schema,
                              std::string_view namespace_id, bool all_members, uint32_t depth) {
    // A schema that is no object, such as true or false, and one nested too deeply both give Null
    // without an error, so the surrounding default can still be completed.
    if (depth > kMaxDefaultDepth || !is_object(schema)) return {};

    // A usable "$ref" decides alone: keywords beside it, including "default" and "const", are not
    // read.
    if (auto const reference = reference_of(schema)) {
        auto const resolved = resolve_reference(walk.store, context, namespace_id, *reference);
        if (!resolved) return {};
        // A target that is already being followed closes a cycle. If A refers to B and B back to
        // A, the inner A yields Null instead of recursing.
        for (ValueNode const* entered : walk.reference_stack) {
            if (entered == resolved->node) return {};
        }
        LookupContext const followed = followed_context(walk.store, context, *reference, resolved->namespace_id);
        // Depth and reference stack are part of the key because they change the result: the same
        // target can be cut off by the depth limit or by a cycle in one place and be composed in
        // full in another. The key is made before the target is pushed, so lookup and storing see
        // the same stack.
        ReferenceMemo::Key key{resolved->node, followed.domain, followed.document,   resolved->namespace_id,
                               all_members,    depth,           walk.reference_stack};
        if (ReferenceMemo::Composed const* known = walk.reference_memo.find(key)) {
            // A hit costs as much budget as composing did the first time, so whether a default is
            // too large does not depend on the memo.
            if (!take_budget(walk, known->cost)) return failed(kDefaultFillTooLarge);
            DefaultResult result;
            result.value = OwnedNode::clone_of(known->value.get());
            result.explicit_default = known->explicit_default;
            return result;
        }
        uint64_t const built_before = walk.fill_elements;
        walk.reference_stack.push_back(resolved->node);
        DefaultResult result =
            compose_default(walk, followed, resolved->node, resolved->namespace_id, all_members, depth + 1);
        // Popped before the error check, so that the stack is balanced on failure as well.
        walk.reference_stack.pop_back();
        if (!result.engine_error) {
            // The cost is the growth of fill_elements, which includes parts that were built and
            // then discarded and can thus exceed the size of the value. Failures are not
            // remembered.
            walk.reference_memo.remember(std::move(key), result.value.get(), result.explicit_default,
                                         walk.fill_elements - built_before);
        }
        return result;
    }

    OwnedNode start;
    bool found = false;
    if (ValueNode const* given = Detail::map_get(schema, Keyword::kDefault)) {
        if (!take_budget(walk, nested_entries(given))) return failed(kDefaultFillTooLarge);
        start = OwnedNode::clone_of(given);
        found = true;
        // An explicit null is final: it returns before "const", the type correction and the
        // filling of members, and explicit_default tells it apart from a Null that means no
        // default.
        if (is_null(start.get())) {
            DefaultResult result;
            result.explicit_default = true;
            return result;
        }
    }
    // "const" supplies the value even beside a "default", which then only sets the flag: default 1
    // with const 2 gives 2 as explicit, const 2 alone gives 2 as implied. The constant is returned
    // as it stands, without type correction.
    if (ValueNode const* fixed = Detail::map_get(schema, Keyword::kConst)) {
        if (!take_budget(walk, nested_entries(fixed))) return failed(kDefaultFillTooLarge);
        DefaultResult result;
        result.value = OwnedNode::clone_of(fixed);
        result.explicit_default = found;
        return result;
    }
    return Composer(walk, context, schema, namespace_id, all_members, depth).run(std::move(start), found);
}

ReferenceMemo::Composed const* ReferenceMemo::find(Key const& key) const {
    auto const found = entries_.find(key);
    return found == entries_.end() ? nullptr : &found->second;
}

void ReferenceMemo::remember(Key key, ValueNode const* value, bool explicit_default, uint64_t cost) {
    // held_ limits the total size of the remembered values; the extra 1 makes scalars count too. A
    // value that no longer fits is simply not stored, and the next use of the reference composes
    // it again.
    uint64_t const size = 1 + nested_entries(value);
    if (size > kMaxDefaultFillElements - held_) return;
    // An existing entry is kept, and held_ grows only for a real insertion, or the memo would seem
    // full too early.
    if (entries_.try_emplace(std::move(key), Composed{OwnedNode::clone_of(value), explicit_default, cost}).second) {
        held_ += size;
    }
}

std::size_t ReferenceMemo::KeyHash::operator()(Key const& key) const noexcept {
    // Equal keys must hash equally, so only fields of the key enter the hash. Depth and the flag
    // share one number, the flag in the lowest bit: depth 3 with all_members gives 7.
    std::size_t hash = std::hash<void const*>{}(key.target);
    auto mix = [&hash](std::size_t part) { hash = (hash ^ part) * 0x9E3779B97F4A7C15ull; };
    mix(std::hash<void const*>{}(key.document));
    mix(std::hash<std::string>{}(key.domain));
    mix(std::hash<std::string>{}(key.namespace_id));
    mix((static_cast<std::size_t>(key.depth) << 1) | (key.all_members ? 1u : 0u));
    for (ValueNode const* entered : key.stack) mix(std::hash<void const*>{}(entered));
    return hash;
}

std::optional<std::string_view> fill_additional_defaults(DefaultsWalk& walk, LookupContext const& context,
                                                         ValueNode const* additional, std::string_view namespace_id,
                                                         bool all_members, ValueNode* member, uint32_t depth) {
    // `member` is an existing value governed by the "additionalProperties" schema. An object gains
    // the members it lacks, a Null takes over the whole default, and any other value stays as it
    // is.
    if (depth > kMaxDefaultDepth || member == nullptr) return std::nullopt;
    DefaultResult composed = compose_default(walk, context, additional, namespace_id, all_members, depth);
    if (composed.engine_error) return composed.engine_error;
    if (is_object(member)) {
        if (auto const error = fill_missing_members_counted(walk, member, composed.value.get())) return error;
    } else if (is_null(member)) {
        Detail::node_move(member, composed.value.get());
        // The value moved in was composed from the same schema and needs no further descent.
        return std::nullopt;
    }
    // "additionalProperties" may itself hold such a schema, as in a map of maps; it then applies
    // to the members one level down, with the depth raised for each level.
    ValueNode const* nested = Detail::map_get(additional, Keyword::kAdditionalProperties);
    if (is_object(nested) && is_object(member)) {
        for (uint64_t i = 0; i < member->map.count; ++i) {
            auto const error = fill_additional_defaults(walk, context, nested, namespace_id, all_members,
                                                        &member->map.members[i]->value, depth + 1);
            if (error) return error;
        }
    }
    return std::nullopt;
}

void fill_missing_members(ValueNode* target, ValueNode const* source) noexcept {
    // Works like fill_missing_members_counted but takes nothing from a budget, so the size of
    // `source` is the only limit on what is copied.
    if (!is_object(target) || !is_object(source)) return;
    for (uint64_t i = 0; i < source->map.count; ++i) {
        Detail::MapMember const* from = source->map.members[i];
        std::string_view const key = Detail::key_text(from->key);
        if (Detail::map_get(target, key) != nullptr) continue;
        OwnedNode copy = OwnedNode::clone_of(&from->value);
        member_insert(target, key, copy.get());
    }
}

std::string_view schema_type_name(DefaultsWalk const& walk, LookupContext const& context, ValueNode const* schema,
                                  std::string_view namespace_id, uint32_t depth) {
    if (depth > kMaxDefaultDepth) return {};
    // Context and namespace are local copies because each followed reference changes them: the
    // next "$ref" is resolved from the place where it stands, not from where the search began.
    LookupContext current_context = context;
    std::string current_namespace(namespace_id);
    // The hop limit ends circular references, since no reference stack is kept here. After an
    // unresolved reference or the last hop, the type is read from the schema reached so far.
    for (uint32_t hops = 0; hops < kMaxDefaultReferenceHops; ++hops) {
        auto const reference = reference_of(schema);
        if (!reference) break;
        auto resolved = resolve_reference(walk.store, current_context, current_namespace, *reference);
        if (!resolved) break;
        // The context has to be computed before the next line moves the namespace out of
        // `resolved`.
        current_context = followed_context(walk.store, current_context, *reference, resolved->namespace_id);
        current_namespace = std::move(resolved->namespace_id);
        schema = resolved->node;
    }

    if (ValueNode const* type = Detail::map_get(schema, Keyword::kType)) {
        if (auto const name = schema_text(type)) return *name;
        // The first entry of a type list decides: ["null","string"] gives "null", for which the
        // default stays Null. A "type" that yields no name ends the search, without a look at
        // other keywords.
        if (is_vector(type) && type->vec.count > 0) {
            if (auto const first = schema_text(&type->vec.elements[0])) return *first;
        }
        return {};
    }
    if (auto const kind = implied_kind(schema)) {
        switch (*kind) {
        case KeywordKind::Object: return kObjectName;
        case KeywordKind::Array: return kArrayName;
        case KeywordKind::String: return kStringName;
        case KeywordKind::Number: return kNumberName;
        }
    }
    // Last resort: the first branch that names a type, with "allOf" before "anyOf" before "oneOf".
    // The branches are searched from the context reached through the references, since they stand
    // there.
    for (std::string_view const keyword : {Keyword::kAllOf, Keyword::kAnyOf, Keyword::kOneOf}) {
        ValueNode const* branches = Detail::map_get(schema, keyword);
        if (!is_vector(branches)) continue;
        for (uint64_t i = 0; i < branches->vec.count; ++i) {
            std::string_view const name =
                schema_type_name(walk, current_context, &branches->vec.elements[i], current_namespace, depth + 1);
            if (!name.empty()) return name;
        }
    }
    return {};
}

ValueNode const* items_schema(ValueNode const* schema) noexcept {
    ValueNode const* items = Detail::map_get(schema, Keyword::kItems);
    if (items == nullptr) return nullptr;
    if (is_object(items)) return items;
    // For a list of item schemas the first one stands for all elements, so fill_array needs a
    // single pattern.
    if (is_vector(items) && items->vec.count > 0) return &items->vec.elements[0];
    return nullptr;
}

bool is_function_schema(SchemaContext const& store, LookupContext const& context, ValueNode const* schema,
                        std::string_view namespace_id) noexcept {
    return is_bool_true(find_keyword(store, context, schema, namespace_id, Keyword::kFunction, 0, true));
}

std::optional<OwnedNode> DefaultProvider::member_default(PathStack const& path, std::string_view member) const {
    ValueNode const* schema = root_schema_;
    std::string namespace_id = namespace_id_;
    LookupContext context{std::string(), namespace_document_};
    // Descends from the root schema in step with the value: the path "orders", 2 looks up the key
    // "orders" and then the index 2 in the schema found for it. If any step has no schema, there
    // is no default to offer.
    for (PreparedPathSegment const& segment : path) {
        PathStep step = uint64_t{0};
        if (auto const* key = std::get_if<std::string>(&segment)) {
            if (!utf8_is_valid(*key)) return std::nullopt;
            step = std::string_view(*key);
        } else {
            step = std::get<uint64_t>(segment);
        }
        ChildLookup child = child_schema(store_, context, schema, namespace_id, step, false);
        if (!child.found()) return std::nullopt;
        schema = child.schema;
        namespace_id = std::move(child.namespace_id);
        context = std::move(child.context);
    }
    if (!utf8_is_valid(member)) return std::nullopt;
    ChildLookup const found = child_schema(store_, context, schema, namespace_id, member, true);
    if (!found.found()) return std::nullopt;

    // Composition starts with an empty domain and the document of the found schema; if the lookup
    // named no document, the schema itself serves as one.
    LookupContext const start{std::string(), found.context.document != nullptr ? found.context.document : found.schema};
    // A new walk for each call gives every missing member its own budget and an empty memo.
    DefaultsWalk walk{store_, {}};
    // all_members is false, so objects inside the default get only their required members.
    DefaultResult composed = compose_default(walk, start, found.schema, found.namespace_id, false, 0);
    // An engine error is reported as no default, while a composed Null is still returned as a
    // value.
    if (composed.engine_error) return std::nullopt;
    return std::move(composed.value);
}

}  // namespace OrvixSrv::Schema
