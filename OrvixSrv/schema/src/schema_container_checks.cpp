#include "schema_validation.h"

// Placeholders until the array, object and combinator checks are built: they accept every value, so only the
// scalar keywords, types, enum, const, references, conversions and functions are enforced for now.

namespace OrvixSrv::Schema {

std::optional<ValidationError> check_array(ArrayRules const&, CompiledNodeTable const&, ValueNode const*,
                                           ValuePath const*, WalkGuard const&, ValidationScope const&) {
    return std::nullopt;
}

std::optional<ValidationError> check_object(ObjectRules const&, CompiledNodeTable const&, ValueNode const*,
                                            ValuePath const*, WalkGuard const&, ValidationScope const&) {
    return std::nullopt;
}

std::optional<ValidationError> check_combinators(LogicRules const&, bool, CompiledNodeTable const&, ValueNode const*,
                                                 ValuePath const*, WalkGuard const&, ValidationScope const&) {
    return std::nullopt;
}

}  // namespace OrvixSrv::Schema
