#pragma once

// Schema documents as plain value trees, apart from the schema engine: the definitions a document refers
// to, references between the server namespace and the document-local form, merging an extension into a
// schema, a member's schema found through "allOf" and "$ref" without compiling, and the member paths of a
// schema to a depth. Odd input (non-objects, members of unexpected types, references that resolve nowhere)
// is skipped or gives an empty answer; nothing here fails. No state; any thread.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/Value.h"

namespace OrvixSrv::Schema {

inline constexpr char const kServerNamespace[] = "orvix:server";
inline constexpr char const kServerDefinitionsPrefix[] = "orvix:server#/definitions/";
inline constexpr char const kLocalDefinitionsPrefix[] = "#/definitions/";

// Bit of find_member's flags: a function schema ("function": true), or one that forbids implicit access
// ("allowImplicitAccess": false), shows no members.
inline constexpr uint32_t kFindMemberExplicitOnly = 1;

// One property: its path (member names joined with "::") and its schema (unbound when it has none).
struct PropertyEntry {
    std::string path;
    ConstValueRef schema;
};

// Adds the percent-decoded definition names that "$ref" texts (and the texts of "$extends" and
// "$implements" arrays) refer to through one of the prefixes, tried in order. Arrays are followed only
// under "allOf", "oneOf" and "anyOf", so examples under "enum" or "default" add nothing.
void collect_references(ConstValueRef schema, std::vector<std::string> const& prefixes, std::set<std::string>& out);

// Removes "orvix:server" from the front of every "$ref" reached, making server references document-local.
void strip_server_prefix(ValueRef schema);

// True when the schema has "allOf", "$ref", "anyOf" or "oneOf".
bool has_combinator(ConstValueRef schema);

// Moves every member of the extension into the schema, replacing members of the same name. A schema with
// a combinator is merged through "allOf": into its first plain object element, or a new one.
void extend_all_of(ValueRef schema, Value& extension);

// A schema with a combinator becomes a struct holding that combinator (the first of has_combinator's
// order), with the schema's other members merged in by extend_all_of.
void split_combinator(ValueRef schema);

// The member's schema: a direct member, else through the "allOf" elements in order, else through "$ref"
// into the definitions root. "anyOf" and "oneOf" are not searched; a definition is never followed twice on
// one path, so cyclic definitions end. Unbound when not found.
ConstValueRef find_member(ConstValueRef root, ConstValueRef schema, std::string_view name, uint32_t flags);

// Appends one entry per property of the schema ("properties" found with kFindMemberExplicitOnly), the path
// being the member name or prefix "::" name; returns how many it appended.
std::size_t list_properties(std::vector<PropertyEntry>& out, std::string_view prefix, ConstValueRef schema,
                            ConstValueRef root);

// `out` becomes a Vector of the property paths of the schema and, level by level, of `extra_levels` more
// levels below them, sorted byte-wise.
void list_member_paths(Value& out, ConstValueRef schema, ConstValueRef root, uint32_t extra_levels);

}  // namespace OrvixSrv::Schema
