#pragma once

// The checks the upload and the type analysis apply to data types: the normalisation of an uploaded builder
// (subrange borders, the pointee's type text) and the alias tests on built types.

#include "datatype.h"

namespace OrvixPyx {

// An integer subrange type named like 'INT (0..100)' gets the attributes LowerBorder '0' and UpperBorder '100',
// unless it is an array, its id is no integer id (2, 3, 16 to 21, 257 to 262 and 264) or it carries a border
// already.
void apply_subrange_borders(DatatypeData& data);
// `apply_subrange_borders`; then a pointer or reference whose name equals its type text gets the pointee's
// text as type text.
void normalize_type_texts(DatatypeData& data);

// Not an array, named other than its type text, and not indirect.
bool is_alias_type(Datatype const& type);
bool alias_target_is_pointer_or_reference(Datatype const& alias, Datatype const& target);
// The target is an enumeration (not an array) and the alias, not structured, has no values of its own.
bool alias_lacks_enum_values(Datatype const& alias, Datatype const& target);
// The target is structured with members and the alias has none.
bool alias_lacks_members(Datatype const& alias, Datatype const& target);

}  // namespace OrvixPyx
