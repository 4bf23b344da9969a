/*
 * Checks an array or an object against compiled container rules and runs the combinators allOf,
 * anyOf, oneOf, not and if/then/else. The checks return the first error found, and an empty
 * optional means the value passed. Children go back into validate or validate_child, so the walk
 * recurses through this code with the same scope, whose options, focus, branch memo and counters
 * steer it on every level. The object walk relies on members and property rules being sorted in
 * the same key order. The uniqueItems check uses hashes only to narrow down which items
 * values_equal must compare.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/node_checks.h"
#include "engine/schema_references.h"
#include "engine/schema_validation.h"

namespace OrvixSrv::Schema {
namespace {

namespace Text = ValidationText;

// Below this many items the plain pairwise scan is cheaper than hashing and sorting.
constexpr uint64_t kHashedUniqueThreshold = 16;
// Containers nested deeper than this contribute only their kind and size to an item's hash.
constexpr uint32_t kHashDepthLimit = 4;
// Room the branch memo starts with, so that a walk with a few dozen failing branches does not rehash.
constexpr std::size_t kMemoInitialFailures = 64;

// ---- uniqueItems

uint64_t mix(uint64_t seed, uint64_t value) noexcept {
    // The shifted seed makes the result depend on the order of the calls, so a list and its
    // reverse usually hash apart.
    return seed ^ (value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2));
}

// Every number that compares equal to another converts to the same double, so the double's bits (with the
// two zeros made one) are a hash that agrees with the numeric equality across all number types.
uint64_t number_hash(ValueNode const* value) noexcept {
    std::optional<NumericValue> const number = number_of(value);
    double real = 0.0;
    // An Int32 1 and a double 1.0 both become 1.0 here and so hash alike. Large integers may round
    // to the same double, as 2^53 and 2^53 + 1 do; such a collision costs one more values_equal
    // call and no wrong answer. A value that yields no number hashes as zero.
    if (number) real = number->is_double ? number->real : static_cast<double>(number->integer);
    // Looks idle but is needed: -0.0 compares equal to 0.0, so this replaces the negative zero,
    // whose bits would otherwise give a different hash.
    if (real == 0.0) real = 0.0;
    uint64_t bits = 0;
    std::memcpy(&bits, &real, sizeof bits);
    return mix(Detail::kCodeDouble, bits);
}

// The text that equality reads: the bytes before the first NUL of a text node, empty for anything else.
std::string_view compared_text(ValueNode const* value) noexcept {
    // The zero length must be sorted out here, because the stored length counts the closing NUL
    // and is reduced by one below.
    if ((value->type_code != Detail::kCodeString && value->type_code != Detail::kCodeAny) ||
        value->storage != Detail::StorageKind::Bytes || value->bytes.length == 0) {
        return {};
    }
    std::string_view const stored(reinterpret_cast<char const*>(value->bytes.data),
                                  static_cast<std::size_t>(value->bytes.length - 1));
    // Four stored bytes a, NUL, b, NUL give the three bytes before the closing NUL and are then
    // cut to "a". Without an inner NUL, find gives npos and the whole text stays.
    return stored.substr(0, stored.find('\0'));
}

uint64_t text_hash(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }

uint64_t container_hash(ValueNode const* value, uint64_t seed, uint32_t depth) noexcept;

// Items inside containers are matched by their own type codes (the any flag plays no part there).
uint64_t nested_hash(ValueNode const* value, uint32_t depth) noexcept {
    uint8_t const code = value->type_code;
    if (is_numeric_code(code)) return number_hash(value);
    if (code == Detail::kCodeString || code == Detail::kCodeAny) return mix(code, text_hash(compared_text(value)));
    // A map and a struct start from the same seed, so that two objects with the same members fall
    // into one group whichever of the two codes they carry, and values_equal decides.
    uint8_t const kind = code == Detail::kCodeMap ? static_cast<uint8_t>(Detail::kCodeStruct) : code;
    return container_hash(value, kind, depth);
}

// Anything that is neither a vector nor a map-stored object returns the bare seed: true and false,
// for example, share one hash and are told apart by values_equal. The count is mixed in first, so
// containers cut off by the depth limit still differ by size.
uint64_t container_hash(ValueNode const* value, uint64_t seed, uint32_t depth) noexcept {
    if (Detail::is_vector_node(value) && value->type_code == Detail::kCodeVector) {
        uint64_t hash = mix(seed, value->vec.count);
        // The item itself is depth 0, so containers at depths 0 to 3 are entered and one at depth
        // 4 adds its kind and count alone. This bounds the recursion of hashing; deeper
        // differences are left to values_equal.
        if (depth >= kHashDepthLimit) return hash;
        for (uint64_t i = 0; i < value->vec.count; ++i) {
            hash = mix(hash, nested_hash(&value->vec.elements[i], depth + 1));
        }
        return hash;
    }
    bool const is_object = value->type_code == Detail::kCodeMap || value->type_code == Detail::kCodeStruct;
    if (is_object && Detail::is_map_node(value)) {
        uint64_t hash = mix(seed, value->map.count);
        if (depth >= kHashDepthLimit) return hash;
        // Members are mixed in stored order. Equal objects hash alike because their members are
        // held sorted by key, not in the order of insertion.
        for (uint64_t i = 0; i < value->map.count; ++i) {
            Detail::MapMember const* member = value->map.members[i];
            hash = mix(hash, text_hash(Detail::key_text(member->key)));
            hash = mix(hash, nested_hash(&member->value, depth + 1));
        }
        return hash;
    }
    return seed;
}

// Agrees with values_equal: equal items always hash alike, so only items of one hash need comparing.
uint64_t item_hash(ValueNode const* value) noexcept {
    if (is_numeric_code(value->type_code)) return number_hash(value);
    // The item itself is classed by its reported code, unlike the values inside it, which
    // nested_hash classes by their own type code. Mixing up the two would put equal items into
    // different groups and hide a duplicate.
    uint8_t const reported = Detail::reported_code(value);
    if (reported == Detail::kCodeString || reported == Detail::kCodeAny) {
        return mix(reported, text_hash(compared_text(value)));
    }
    uint8_t const kind = reported == Detail::kCodeMap ? static_cast<uint8_t>(Detail::kCodeStruct) : reported;
    return container_hash(value, kind, 0);
}

// The later item of the first equal pair (i, j), i < j, in the order i first, then j; null when none. Only
// items of one hash are compared, each group in index order, so the pair found is the one a full pairwise
// scan would find.
ValueNode const* first_duplicate(ValueNode const* vector) {
    uint64_t const count = vector->vec.count;
    if (count < kHashedUniqueThreshold) return find_duplicate(vector);
    ValueNode const* items = vector->vec.elements;
    std::vector<std::pair<uint64_t, uint64_t>> keyed;
    keyed.reserve(count);
    for (uint64_t i = 0; i < count; ++i) keyed.emplace_back(item_hash(&items[i]), i);
    // Pairs sort by hash and then by index, which brings items of one hash together and keeps the
    // indexes inside each group ascending, as the search below needs.
    std::sort(keyed.begin(), keyed.end());

    // An index equal to count stands for "no pair yet", which lets the first real pair win the
    // comparison in the loop.
    uint64_t best_i = count;
    uint64_t best_j = count;
    for (std::size_t begin = 0; begin < keyed.size();) {
        std::size_t end = begin + 1;
        while (end < keyed.size() && keyed[end].first == keyed[begin].first) ++end;
        // A group is left as soon as its index reaches best_i, since it can no longer hold an
        // earlier pair. With equal pairs (2, 9) and (4, 5) in different groups the answer is item
        // 9 in either group order: 2 replaces 4, while 4 is not tried after 2. The last item of a
        // group has no partner left and is not tried.
        for (std::size_t a = begin; a + 1 < end && keyed[a].second < best_i; ++a) {
            uint64_t const i = keyed[a].second;
            std::size_t b = a + 1;
            while (b < end && !values_equal(&items[i], &items[keyed[b].second])) ++b;
            if (b < end) {
                best_i = i;
                best_j = keyed[b].second;
                // Later entries of this group have larger indexes, so the first pair found is the
                // best the group can offer.
                break;
            }
        }
        begin = end;
    }
    return best_j < count ? &items[best_j] : nullptr;
}

// ---- Objects

bool focus_takes(ValidationScope const& scope, std::string_view key, ValueNode const* value) noexcept {
    // Without a focus value all members are checked. With one, a member counts only if its value
    // equals the focus value and, when a focus key is set too, its key matches; without the key,
    // equal values under several names are all taken.
    if (scope.focus_value == nullptr) return true;
    if (!values_equal(value, scope.focus_value)) return false;
    return !scope.focus_key || *scope.focus_key == key;
}

// Below this many members a scan that compares lengths first is cheaper than the sorted lookup.
constexpr uint64_t kScannedMemberLimit = 8;

bool has_member(ValueNode const* object, std::string_view name) noexcept {
    // A node without map storage also goes to map_get, so that the scan below reads the member
    // array of real map nodes only.
    if (!Detail::is_map_node(object) || object->map.count > kScannedMemberLimit) {
        return Detail::map_get(object, name) != nullptr;
    }
    // The same name that the lookup compares: without a trailing NUL.
    std::string_view const wanted = Detail::key_name(name);
    for (uint64_t i = 0; i < object->map.count; ++i) {
        if (Detail::key_text(object->map.members[i]->key) == wanted) return true;
    }
    return false;
}

// A rule applies only when its key is present and inside the focus. Its schema form tests the
// whole object, not the member that triggered it, and errors therefore carry the object's path;
// its list form asks for the presence of further names.
std::optional<ValidationError> check_dependencies(ObjectRules const& rules, CompiledNodeTable const& table,
                                                  ValueNode const* object, ValuePath const* path,
                                                  WalkGuard const& guard, ValidationScope const& scope) {
    for (DependencyRule const& rule : rules.dependencies) {
        ValueNode const* member = Detail::map_get(object, rule.key);
        if (member == nullptr || !focus_takes(scope, rule.key, member)) continue;
        if (rule.node) {
            if (auto error = validate(table, *rule.node, object, path, guard, scope)) return error;
            continue;
        }
        for (std::string const& name : rule.required_names) {
            if (!has_member(object, name)) {
                return make_validation_error(
                    path, kErrorKindRequiredField,
                    joined({Text::kDependencyHead, utf8_with_replacement(name), Text::kMissingTail}));
            }
        }
    }
    return std::nullopt;
}

// Checks one member against its property, then against all matching patterns, and against
// additionalProperties only when none of those took it. The cursor next_property is shared by the
// calls for one object and moves forward only, so the keys must arrive in key_compare order. With
// properties a, c, e and keys b, c, the call for b stops at c without a match and the call for c
// then finds it there.
std::optional<ValidationError> check_member(ObjectRules const& rules, std::size_t& next_property,
                                            CompiledNodeTable const& table, std::string_view key,
                                            ValueNode const* member, ValuePath const* path, WalkGuard const& guard,
                                            ValidationScope const& scope) {
    ValuePath const member_path = ValuePath::member(path, key);
    bool matched = false;
    std::vector<PropertyRule> const& properties = rules.properties;
    while (next_property < properties.size() && Detail::key_compare(properties[next_property].name, key) < 0) {
        ++next_property;
    }
    if (next_property < properties.size() && properties[next_property].name == key) {
        PropertyRule const& property = properties[next_property];
        matched = true;
        // A marker that yields a message refuses the member whatever its value is. The error sits
        // on the object's path, not on the member's.
        if (std::optional<std::string> message = implicit_access_message(property.marker, key)) {
            return make_validation_error(path, kErrorKindUnexpectedField, *message);
        }
        if (auto error = validate_child(table, property.node, member, &member_path, guard, scope)) return error;
    }
    if (!rules.pattern_properties.empty()) {
        // Patterns read the key as text; most keys are well-formed already and need no readable copy.
        std::string replaced;
        std::string_view readable = key;
        if (!utf8_is_valid(key)) {
            replaced = utf8_with_replacement(key);
            readable = replaced;
        }
        // Patterns apply in addition to the property rule and to one another, so a key may have to
        // satisfy several schemas. A rule without an expression matches nothing.
        for (PatternRule const& pattern : rules.pattern_properties) {
            if (pattern.expression == nullptr || !pattern.expression->search(readable)) continue;
            matched = true;
            if (auto error = validate_child(table, pattern.node, member, &member_path, guard, scope)) return error;
        }
    }
    if (matched) return std::nullopt;
    AdditionalRule const& additional = rules.additional_properties;
    // An additionalProperties of false refuses the key by name without looking at its value; true
    // or an absent rule falls through to acceptance.
    if (additional.kind == AdditionalKind::Boolean && !additional.boolean) {
        return make_validation_error(&member_path, kErrorKindUnexpectedField,
                                     joined({Text::kUnexpectedFieldHead, utf8_with_replacement(key), Text::kQuote}));
    }
    if (additional.kind == AdditionalKind::Schema) {
        return validate_child(table, additional.node, member, &member_path, guard, scope);
    }
    return std::nullopt;
}

}  // namespace

// Checks the size, then uniqueness, then the items in order, then contains. A value that is not a
// vector passes, since reporting a wrong type is not done here.
std::optional<ValidationError> check_array(ArrayRules const& rules, CompiledNodeTable const& table,
                                           ValueNode const* vector, ValuePath const* path, WalkGuard const& guard,
                                           ValidationScope const& scope) {
    if (!Detail::is_vector_node(vector)) return std::nullopt;
    uint64_t const count = vector->vec.count;
    int64_t const n = static_cast<int64_t>(count);
    if (rules.min_items.present && (scope.options & kValidateSkipMinItems) == 0 && n < rules.min_items.limit) {
        return make_validation_error(
            path, kErrorKindRangeMismatch,
            joined({Text::kExpected, std::to_string(rules.min_items.limit), Text::kGot, std::to_string(n)}));
    }
    if (rules.max_items.present && n > rules.max_items.limit) {
        return make_validation_error(
            path, kErrorKindRangeMismatch,
            joined({Text::kExpected, std::to_string(rules.max_items.limit), Text::kGot, std::to_string(n)}));
    }
    ValueNode const* items = vector->vec.elements;
    // A shallow walk leaves out uniqueness and the item schemas, but the size limits above and the
    // contains rules below still apply.
    if ((scope.options & kValidateShallow) == 0) {
        if (rules.unique_items) {
            if (ValueNode const* duplicate = first_duplicate(vector)) {
                return make_validation_error(path, kErrorKindNotUnique, value_text(duplicate));
            }
        }
        for (uint64_t i = 0; i < count; ++i) {
            ValuePath const item_path = ValuePath::element(path, i);
            if (!rules.items_is_tuple) {
                // Without an items schema no item can fail, so the first round ends the loop.
                if (!rules.items) break;
                // The marker is looked at inside the loop, so an empty array passes even when its
                // items may not be used.
                if (rules.items_marker != ImplicitMarker::Free) {
                    return make_validation_error(path, kErrorKindUnexpectedField, Text::kItemsImplicit);
                }
                if (auto error = validate_child(table, *rules.items, &items[i], &item_path, guard, scope)) {
                    return error;
                }
                continue;
            }
            // With two tuple entries and four items, items 0 and 1 use their own entries and items
            // 2 and 3 fall to additionalItems. If that is false, the error names index 2, the
            // first item beyond the tuple.
            if (i < rules.tuple_items.size()) {
                if (auto error = validate_child(table, rules.tuple_items[i], &items[i], &item_path, guard, scope)) {
                    return error;
                }
                continue;
            }
            AdditionalRule const& additional = rules.additional_items;
            if (additional.kind == AdditionalKind::Boolean) {
                if (additional.boolean) break;
                return make_validation_error(&item_path, kErrorKindRangeMismatch, value_text(&items[i]));
            }
            if (additional.kind != AdditionalKind::Schema) break;
            if (rules.additional_items_marker != ImplicitMarker::Free) {
                return make_validation_error(path, kErrorKindUnexpectedField, Text::kItemsImplicit);
            }
            if (auto error = validate_child(table, additional.node, &items[i], &item_path, guard, scope)) {
                return error;
            }
        }
    }
    // Each contains schema needs at least one item that passes, so an empty array fails as soon as
    // there is one such rule. The errors of items that do not match are dropped, which is why they
    // get the array's path and no path of their own.
    for (NodeIndex contained : rules.contains) {
        bool found = false;
        for (uint64_t i = 0; i < count && !found; ++i) {
            found = !validate_child(table, contained, &items[i], path, guard, scope);
        }
        if (!found) return make_validation_error(path, kErrorKindRangeMismatch, Text::kNoContainsMatch);
    }
    return std::nullopt;
}

// Runs from the cheap checks to the deep ones: required names, member counts, dependencies, then
// key names and member values. Non-map values pass, as non-vectors do in check_array.
std::optional<ValidationError> check_object(ObjectRules const& rules, CompiledNodeTable const& table,
                                            ValueNode const* object, ValuePath const* path, WalkGuard const& guard,
                                            ValidationScope const& scope) {
    if (!Detail::is_map_node(object)) return std::nullopt;
    if ((scope.options & kValidateSkipRequired) == 0) {
        for (std::string const& name : rules.required) {
            if (!has_member(object, name)) {
                return make_validation_error(
                    path, kErrorKindRequiredField,
                    joined({Text::kMissingRequiredHead, utf8_with_replacement(name), Text::kQuote}));
            }
        }
    }
    uint64_t const count = object->map.count;
    int64_t const m = static_cast<int64_t>(count);
    if (rules.min_properties.present && m < rules.min_properties.limit) {
        return make_validation_error(
            path, kErrorKindRangeMismatch,
            joined({Text::kExpected, std::to_string(rules.min_properties.limit), Text::kGot, std::to_string(m)}));
    }
    if (rules.max_properties.present && m > rules.max_properties.limit) {
        return make_validation_error(
            path, kErrorKindRangeMismatch,
            joined({Text::kExpected, std::to_string(rules.max_properties.limit), Text::kGot, std::to_string(m)}));
    }
    // Stands before the shallow return on purpose of order: dependency rules are checked in a
    // shallow walk too, while key names and member values are not.
    if (auto error = check_dependencies(rules, table, object, path, guard, scope)) return error;
    if ((scope.options & kValidateShallow) != 0) return std::nullopt;

    if (rules.property_names) {
        for (uint64_t i = 0; i < count; ++i) {
            Detail::MapMember const* member = object->map.members[i];
            std::string_view const key = Detail::key_text(member->key);
            if (!focus_takes(scope, key, &member->value)) continue;
            // The key becomes a string node that lives for this round only, and the next round may
            // get the same address for another key.
            OwnedNode const name = string_from_bytes(key.data(), key.size());
            // While this counter is above zero, check_branch neither reads nor fills its memo. The
            // memo knows values by address, so a failure stored for one temporary name could
            // otherwise be given for the next.
            ++scope.temporary_values;
            auto error = validate_child(table, *rules.property_names, name.get(), path, guard, scope);
            // Lowered before the error is returned, because a failing branch of an anyOf is
            // followed by others that use the same scope.
            --scope.temporary_values;
            if (error) return error;
        }
    }
    // Starts at zero for each object and is advanced by check_member. Members skipped by the focus
    // do no harm, since the next call catches up.
    std::size_t next_property = 0;
    for (uint64_t i = 0; i < count; ++i) {
        Detail::MapMember const* member = object->map.members[i];
        std::string_view const key = Detail::key_text(member->key);
        if (!focus_takes(scope, key, &member->value)) continue;
        if (auto error = check_member(rules, next_property, table, key, &member->value, path, guard, scope)) {
            return error;
        }
    }
    return std::nullopt;
}

// One anyOf or oneOf branch: a failure remembered in this walk is given again without the walk.
std::optional<ValidationError> check_branch(CompiledNodeTable const& table, NodeIndex branch, ValueNode const* value,
                                            ValuePath const* path, WalkGuard const& guard,
                                            ValidationScope const& scope) {
    bool const rememberable = scope.temporary_values == 0;
    // The key holds the value's address, so the value must not change or move while the scope is
    // in use. The reference depth is part of it, so a branch reached through a different number of
    // references is judged anew.
    BranchMemo::Key const key{&table, branch, value, guard.ref_depth};
    if (rememberable && scope.memo) {
        auto const found = scope.memo->failures.find(key);
        if (found != scope.memo->failures.end())
            return make_validation_error(path, found->second.kind, found->second.message);
    }
    // A branch that read from the context may fail for a reason the key does not hold. Comparing
    // the counter before and after keeps such failures out of the memo.
    uint64_t const reads = scope.context_reads;
    std::optional<ValidationError> error = validate(table, branch, value, path, guard, scope);
    if (error && rememberable && scope.context_reads == reads) {
        // Created at the first failure worth keeping, so a walk in which no branch fails allocates
        // nothing. Passes are not remembered.
        if (!scope.memo) {
            scope.memo = std::make_unique<BranchMemo>();
            // A walk that fails one branch usually fails many; start with room for them.
            scope.memo->failures.reserve(kMemoInitialFailures);
        }
        scope.memo->failures.emplace(key, BranchMemo::Failure{error->kind, error->message});
    }
    return error;
}

std::optional<ValidationError> check_combinators(LogicRules const& rules, bool skip_all_of,
                                                 CompiledNodeTable const& table, ValueNode const* value,
                                                 ValuePath const* path, WalkGuard const& guard,
                                                 ValidationScope const& scope) {
    if (!skip_all_of) {
        for (NodeIndex branch : rules.all_of_nodes) {
            // An allOf failure is returned as the branch reported it, with its own path and
            // message, whereas anyOf replaces the branch errors with one general message.
            if (auto error = validate(table, branch, value, path, guard, scope)) return error;
        }
    }
    if (!rules.any_of_nodes.empty()) {
        bool accepted = false;
        for (std::size_t i = 0; i < rules.any_of_nodes.size() && !accepted; ++i) {
            accepted = !check_branch(table, rules.any_of_nodes[i], value, path, guard, scope);
        }
        if (!accepted) return make_validation_error(path, kErrorKindNoMatch, Text::kNoAnyOfMatch);
    }
    if (!rules.one_of_nodes.empty()) {
        uint64_t matches = 0;
        std::string last_message;
        // All branches are tried even after a second match, because the message reports the count:
        // two matches out of three give the multiple-matches error with the number 2. With no
        // match, the message of the last failing branch is used, or the count 0 if that message is
        // empty.
        for (NodeIndex branch : rules.one_of_nodes) {
            if (auto error = check_branch(table, branch, value, path, guard, scope)) {
                last_message = std::move(error->message);
            } else {
                ++matches;
            }
        }
        if (matches == 0 && !last_message.empty()) {
            return make_validation_error(path, kErrorKindNoMatch, joined({Text::kNoOneOfMatchHead, last_message}));
        }
        if (matches != 1) {
            return make_validation_error(
                path, matches == 0 ? kErrorKindNoMatch : kErrorKindMultipleMatches,
                joined({Text::kOneOfCountHead, std::to_string(matches), Text::kOneOfCountTail}));
        }
    }
    // An error from the inner schema is the good outcome here and is dropped; its absence makes
    // the value fail.
    if (rules.not_node && !validate(table, *rules.not_node, value, path, guard, scope)) {
        return make_validation_error(path, kErrorKindInvalidSchema, Text::kNotMatched);
    }
    if (rules.conditional) {
        ConditionalRule const& conditional = *rules.conditional;
        // The error of the condition only selects the side and is not reported. When the selected
        // side is absent, the value passes.
        bool const passed = !validate(table, conditional.if_node, value, path, guard, scope);
        std::optional<NodeIndex> const next = passed ? conditional.then_node : conditional.else_node;
        if (next) return validate(table, *next, value, path, guard, scope);
    }
    return std::nullopt;
}

}  // namespace OrvixSrv::Schema
