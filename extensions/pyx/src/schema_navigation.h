#pragma once

// Finding the schema of one part of a symbol inside the symbol's schema: a walk along an access path in the
// server's notation (member names and "[n]" indices, segments joined by "::") through "properties", "items",
// "allOf" and "$ref", and the names of every definition the part found refers to, directly or through other
// definitions. GetSchema answers that part with exactly those definitions.
//
// Nothing here throws or copies the schema: the node found refers into the given value.

#include <set>
#include <string>
#include <string_view>

#include "OrvixSrv/Value.h"

namespace OrvixPyx {

// How many "$ref" steps one keyword lookup follows. A definition that refers to itself (directly or around
// a cycle) would loop forever; no schema this extension writes needs more than a few.
inline constexpr unsigned kMaxKeywordReferenceSteps = 64;

struct SchemaLookup {
    // The names (without "#/definitions/", percent-decoded) of every definition the node refers to,
    // transitively; ascending.
    std::set<std::string> definitions;
    // The schema found; unbound when none. Valid while the walked value lives unchanged.
    OrvixSrv::ConstValueRef node;
    // Empty unless the walk failed.
    std::string error;
};

// The keyword of a schema object: its own member, else that of the first "allOf" entry that has it, else that
// of the definition its "$ref" names ("#/definitions/...", a leading "orvix:server" dropped), looked up in
// `definitions`. Unbound when absent, and after `kMaxKeywordReferenceSteps` references.
OrvixSrv::ConstValueRef find_keyword(OrvixSrv::ConstValueRef definitions, OrvixSrv::ConstValueRef schema,
                                     std::string_view keyword);

// The part of the schema the access path names (the whole schema for a path without elements) with the
// closure of its definitions. A schema without a "definitions" object fails before the path is looked at.
SchemaLookup find_schema_for_path(OrvixSrv::Value const& schema, std::string const& path);

}  // namespace OrvixPyx
