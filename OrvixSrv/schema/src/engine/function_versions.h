#pragma once

// The versions of a function symbol: the numbers that its schema variants declare in "versions", the variant
// that serves one version, and the schema of the value written to the function ("writeValue").
//
// Everything runs under the store's read lock held by the caller. Lookups that lead nowhere answer none.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "engine/schema_queries.h"
#include "engine/schema_store.h"

namespace OrvixSrv::Schema {

inline constexpr std::string_view kVersionOnlyForFunctionsError{"Version property is only allowed for functions"};

// The declared versions in ascending order ([1.0] when none are declared), or the error text.
std::variant<std::vector<double>, std::string> function_versions(SchemaContext const& store,
                                                                 CompiledSchema const& schema);

// The schema of version `version` (0: the newest declared one); none when it is not declared or its compiled
// node is not known.
SchemaHandle schema_for_version_number(SchemaContext& store, CompiledSchema const& schema, double version);

// The schema's own "writeValue", with the compiled node of its function rule; needs no store and no refresh.
SchemaHandle direct_write_value_schema(CompiledSchema const& schema);

// The "writeValue" schema found through the schema's references and "allOf" elements.
SchemaHandle find_write_value_schema(SchemaContext& store, CompiledSchema const& schema);

}  // namespace OrvixSrv::Schema
