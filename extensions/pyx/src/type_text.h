#pragma once

// Type texts as the runtime writes them ("POINTER TO ", "REFERENCE TO ", "ARRAY [" bounds "] OF " around a
// base or user type name) and their identifier-safe dashed form, in which no blank, square bracket or angle
// bracket is left: the name under which a type's schema definition is filed. Methods and properties get a
// signature text built from the dashed forms of their types. Nothing here fails: text that is not recognised
// reads as names and is copied with the name rewrite.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "datatype.h"

namespace OrvixPyx {

enum class TypeTextToken : uint8_t {
    End = 0,
    // A word up to and including the next blank, or the rest of the text.
    Name = 1,
    PointerTo = 2,
    ReferenceTo = 3,
    ArrayOpen = 4,
    // One dimension's bounds, up to the next ',' or ']' outside nested brackets; may be empty.
    Bounds = 5,
    // ", " or "," between two dimensions.
    Separator = 6,
    // "] OF ".
    ArrayOf = 7,
};

struct TypeToken {
    TypeTextToken kind = TypeTextToken::End;
    std::size_t length = 0;

    bool operator==(TypeToken const&) const = default;
};

// The token at the position, read after a token of the previous kind (End for the first). A prefix counts only
// when at least one character follows it.
TypeToken next_type_token(std::string_view type_text, std::size_t position, TypeTextToken previous);
// ARRAY [0..10] OF STRING(80) gives ARRAY_0..10_OF-STRING-80; REFERENCE TO FB_Motor gives
// REFERENCE-TO-FB_Motor.
std::string to_dashed_type_text(std::string_view type_text);
// METHOD-RETURNING-BOOL-PARAMETERS-nIn-INT--bDone-OUT-BOOL: the parameters grouped into inputs, outputs and
// in-outs, each group sorted.
std::string method_signature_text(MethodInfo const& method);
// PROPERTY-GET-SET-LREAL, or PROPERTY-VOID without a type or accessors.
std::string property_signature_text(PropertyAccessors const& property);

}  // namespace OrvixPyx
