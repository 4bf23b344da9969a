#pragma once

// The analysis of a runtime's types and symbols after an upload. `analyze_alias_types` completes the types
// without a value type, marks the top-level symbols, tells the aliases apart (enumeration 0x10, structure
// 0x80, forwarding 0x4000, pointer or reference 0x8000, plain 0x20000), gives enumeration aliases their values
// and "DEREF OF" types the methods of what they dereference. `analyze_method_types` builds the four path sets
// (hidden, shown recursively, without visibility attribute, read-only) that the access rules walk: a type's
// members under its name, the top-level symbols under the empty name, each node linked to its type.
//
// Every change replaces a whole cache entry. Locks, in this order: the symbol cache's mutex, the data-type
// cache's, the path-set mutex; the tree building never holds the path-set mutex while it takes another. An
// alias chain or a tree chain that comes back to a type already on its way ends there (a runtime's aliases
// can name each other).

#include <set>
#include <string>

#include "datatype.h"
#include "extension_state.h"
#include "plc_attributes.h"
#include "runtime_config.h"

namespace OrvixPyx {

class TypeAnalyzer {
public:
    TypeAnalyzer(ExtensionState& state, RuntimeConfigPtr runtime) : state_(state), runtime_(std::move(runtime)) {}

    void complete_null_types();
    void mark_top_level_symbols();
    void classify_aliases();
    void materialize_enum_aliases();
    void copy_deref_methods();
    void build_attribute_trees();

private:
    void complete_null_type(std::string const& name);
    bool classify_alias(DatatypePtr const& type, std::set<std::string>& on_the_way);
    void mark_alias(Datatype const& alias, uint32_t mark);
    void reset();
    void analyze_type(std::string const& name, std::set<std::string>& on_the_way);

    ExtensionState& state_;
    RuntimeConfigPtr runtime_;
};

// The passes after the data types and symbols are stored: completion, top-level marks, alias marks,
// enumeration aliases, "DEREF OF" methods.
void analyze_alias_types(ExtensionState& state, RuntimeConfigPtr const& runtime);
// The placeholder type, then the path sets.
void analyze_method_types(ExtensionState& state, RuntimeConfigPtr const& runtime);

}  // namespace OrvixPyx
