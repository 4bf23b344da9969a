#pragma once

// The validation walk: one value tree and one compiled schema side by side, stopping at the first violation.
// A valid value costs no allocation beyond the guard chain on the stack; error texts are built only on
// failure. The walk changes nothing, so any number of threads may validate against one table at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/schema_engine_helpers.h"
#include "engine/schema_node.h"
#include "engine/schema_syntax.h"

namespace OrvixSrv::Schema {

// Kinds of validation errors beyond those of the syntax check; the server maps each to its ErrorValue.
inline constexpr uint32_t kErrorKindInvalidSchema = 1;
inline constexpr uint32_t kErrorKindRequiredField = 4;
inline constexpr uint32_t kErrorKindUnexpectedField = 5;
inline constexpr uint32_t kErrorKindEnumMismatch = 6;
inline constexpr uint32_t kErrorKindStringLength = 7;
inline constexpr uint32_t kErrorKindMultipleMatches = 8;
inline constexpr uint32_t kErrorKindNoMatch = 9;
inline constexpr uint32_t kErrorKindNotUnique = 10;
inline constexpr uint32_t kErrorKindFormat = 11;
inline constexpr uint32_t kErrorKindRegex = 13;
inline constexpr uint32_t kErrorKindConversion = 14;
inline constexpr uint32_t kErrorKindReference = 15;

// Option bits of a validation.
inline constexpr uint32_t kValidatePrepare = 0x01;
inline constexpr uint32_t kValidateSkipRequired = 0x02;
inline constexpr uint32_t kValidateNoRequiredFill = 0x04;
inline constexpr uint32_t kValidateSkipMinItems = 0x08;
inline constexpr uint32_t kValidatePlainFunctions = 0x10;
inline constexpr uint32_t kValidateVoidFunctions = 0x20;
inline constexpr uint32_t kValidateShallow = 0x40;

// Values are checked down to this depth below the root; a member or item of a container at this depth fails
// unless its node is scalar-only. Together with kMaxReferenceDepth it bounds the walk's use of the stack.
inline constexpr uint32_t kMaxValueNesting = 128;
// References followed for one value before the walk gives up.
inline constexpr uint32_t kMaxReferenceDepth = 256;

// The texts of validation errors. Messages with inserted parts are built from a head and a tail.
namespace ValidationText {
inline constexpr std::string_view kInvalidNode{"invalid compiled schema node"};
inline constexpr std::string_view kReferenceRecursion{"schema reference recursion too deep"};
inline constexpr std::string_view kNestingTooDeep{"value nesting too deep"};
inline constexpr std::string_view kExpected{"Expected "};
inline constexpr std::string_view kGot{", got "};
inline constexpr std::string_view kExpectedVoid{"Expected VOID, got "};
inline constexpr std::string_view kTypeOr{" or "};
inline constexpr std::string_view kFalseSchema{"value rejected by boolean 'false' schema"};
inline constexpr std::string_view kUnresolvedHead{"unresolved $ref '"};
inline constexpr std::string_view kConversionHead{"Unable to use conversion '"};
inline constexpr std::string_view kQuote{"'"};
inline constexpr std::string_view kNotInEnum{"value is not one of the enum values"};
inline constexpr std::string_view kNotConst{"value does not equal the const value"};
// Followed by the reason (regex_refusal_reason) and kUnsupportedPatternEnd.
inline constexpr std::string_view kUnsupportedPatternTail{"' is not a supported regular expression ("};
inline constexpr std::string_view kUnsupportedPatternEnd{")"};
inline constexpr std::string_view kDoesNotMatch{"' does not match '"};
inline constexpr std::string_view kNotValidHead{"string is not valid "};
inline constexpr std::string_view kNotAValid{"' is not a valid "};
inline constexpr std::string_view kNotA{"' is not a "};
inline constexpr std::string_view kStringTail{"-string"};
inline constexpr std::string_view kBase64Content{"string is not valid base64 content"};
inline constexpr std::string_view kContentTail{" content"};
inline constexpr std::string_view kNotTimeText{"string is not a valid date-time/timespan"};
inline constexpr std::string_view kNotUtf8{"string is not valid UTF-8"};
inline constexpr std::string_view kAtLeast{">="};
inline constexpr std::string_view kAbove{">"};
inline constexpr std::string_view kAtMost{"<="};
inline constexpr std::string_view kBelow{"<"};
inline constexpr std::string_view kMultiple{"%"};
inline constexpr std::string_view kItemsImplicit{
    "The items of this array cannot be read or written implicitly. They must be accessed directly."};
inline constexpr std::string_view kNoContainsMatch{"no array item matched 'contains'"};
inline constexpr std::string_view kMissingRequiredHead{"missing required field '"};
inline constexpr std::string_view kDependencyHead{"dependency '"};
inline constexpr std::string_view kMissingTail{"' missing"};
inline constexpr std::string_view kUnexpectedFieldHead{"unexpected field '"};
inline constexpr std::string_view kNoAnyOfMatch{"value did not match any anyOf branch"};
inline constexpr std::string_view kNoOneOfMatchHead{"value matched no oneOf branch, last: "};
inline constexpr std::string_view kOneOfCountHead{"value matched "};
inline constexpr std::string_view kOneOfCountTail{" oneOf branches (expected exactly 1)"};
inline constexpr std::string_view kNotMatched{"value matched a 'not' schema"};
}  // namespace ValidationText

// One node entered for the current value; the chain lives on the walk's stack, newest first.
struct GuardLink {
    NodeIndex node;
    GuardLink const* next;
};

struct WalkGuard {
    GuardLink const* chain = nullptr;
    uint32_t depth = 0;      // of the current value: 0 for the root, container depth + 1 below
    uint32_t ref_depth = 0;  // references followed for the current value
};

// The anyOf and oneOf branches that failed in one walk, by (table, branch node, value, references followed):
// combinators nested in combinators would otherwise evaluate the same pair once per path through the
// levels above, doubling per level. The walk changes nothing and the guard's depth follows from the value's
// place, so such a result depends on the pair alone, except where the walk met the guard's chain or reference
// limit, read a "$data" value relative to the path, or checked a temporary value (propertyNames keys); those
// results are not remembered (ValidationScope counts them).
struct BranchMemo {
    struct Key {
        CompiledNodeTable const* table;
        NodeIndex node;
        ValueNode const* value;
        uint32_t ref_depth;
        bool operator==(Key const&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(Key const& key) const noexcept {
            std::size_t const h = std::hash<void const*>{}(key.value) ^ std::hash<void const*>{}(key.table);
            return h ^ ((static_cast<std::size_t>(key.node) << 20) + key.ref_depth) * 0x9E3779B97F4A7C15ull;
        }
    };
    struct Failure {
        uint32_t kind;
        std::string message;
    };
    std::unordered_map<Key, Failure, KeyHash> failures;
};

// Shared by the whole walk. The focus narrows the member checks of objects to members equal to the focus
// value (and, with a key, of that name); every caller but the focused validation leaves both unset.
struct ValidationScope {
    ValueNode const* root = nullptr;  // the value at the empty path, which "$data" references start from
    uint32_t options = 0;
    ValueNode const* focus_value = nullptr;
    std::optional<std::string_view> focus_key;
    // Results that depend on more than (branch node, value): raised at every chain or reference-limit error
    // and every "$data" read, so that a branch evaluated without a change is safe to remember.
    mutable uint64_t context_reads = 0;
    // Above 0 while temporary values are checked; their addresses are reused, so nothing is remembered.
    mutable uint32_t temporary_values = 0;
    // Made at the first failing branch; a walk without one allocates nothing.
    mutable std::unique_ptr<BranchMemo> memo = nullptr;
};

// Nothing when `value` (at `path`, with `guard`) is valid under node `node` of `table`, else the first error.
std::optional<ValidationError> validate(CompiledNodeTable const& table, NodeIndex node, ValueNode const* value,
                                        ValuePath const* path, WalkGuard const& guard, ValidationScope const& scope);

// The descent into a member or item: the nesting limit, then the walk with a fresh guard.
std::optional<ValidationError> validate_child(CompiledNodeTable const& table, NodeIndex node, ValueNode const* child,
                                              ValuePath const* child_path, WalkGuard const& parent_guard,
                                              ValidationScope const& scope);

std::optional<ValidationError> check_types(SchemaNode const& node, ValueNode const* value, ValuePath const* path,
                                           uint32_t options);

// Rules of numbers, strings, date-times and time spans; other values pass. Null rules pass everything.
std::optional<ValidationError> check_scalar(ScalarRules const* rules, ValueNode const* value, ValuePath const* path,
                                            ValidationScope const& scope);

// Whether `value` may stand under "convert" with the conversion `name`.
bool conversion_applies(ValueNode const* value, std::string_view name) noexcept;

// ---- The container and combinator checks, which run inside the same walk (schema_container_checks.cpp).
std::optional<ValidationError> check_array(ArrayRules const& rules, CompiledNodeTable const& table,
                                           ValueNode const* vector, ValuePath const* path, WalkGuard const& guard,
                                           ValidationScope const& scope);
std::optional<ValidationError> check_object(ObjectRules const& rules, CompiledNodeTable const& table,
                                            ValueNode const* object, ValuePath const* path, WalkGuard const& guard,
                                            ValidationScope const& scope);
// `guard` already holds the current node at the head of its chain; `skip_all_of` is set for function nodes
// that are validated as functions.
std::optional<ValidationError> check_combinators(LogicRules const& rules, bool skip_all_of,
                                                 CompiledNodeTable const& table, ValueNode const* value,
                                                 ValuePath const* path, WalkGuard const& guard,
                                                 ValidationScope const& scope);

}  // namespace OrvixSrv::Schema
