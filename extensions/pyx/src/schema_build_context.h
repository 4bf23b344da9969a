#pragma once

// The JSON schemas of controller types. One `SchemaBuildContext` serves one build (all symbols of a runtime, or
// one symbol path): named types become entries of its shared definitions map, generated once and referenced by
// "$ref" from every schema that uses them; a symbol's schema is such a reference or an inline schema, plus the
// symbol's own keywords (comment, position, read-only mark, attributes, borders, what AddSymbol asks for).
//
// Schemas are Struct values, so the order in which keywords go in is the order of the JSON text. A Null schema
// means that the element is not visible (a hidden or not whitelisted path, a type that cannot be found) and is
// left out by its parent. Nothing here fails as a whole and nothing throws for controller data: a part that
// cannot be described comes out Null, and so does whatever lies deeper than `kMaxTypeNesting` levels.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "OrvixSrv/Value.h"
#include "datatype.h"
#include "plc_attributes.h"
#include "runtime_config.h"

namespace OrvixPyx {

class ExtensionState;

// Definition key text -> schema; entries are created empty when first needed, filled in place and never
// removed during a build. A std::map keeps every value where it is while others are added.
using SchemaDefinitions = std::map<std::string, OrvixSrv::Value>;
using SchemaDefinitionsPtr = std::shared_ptr<SchemaDefinitions>;

inline constexpr char kLocalDefinitionPrefix[] = "#/definitions/";
inline constexpr char kGeneralDefinitionPrefix[] = "orvix:general#/definitions/";

// "#/definitions/" and the key, percent-encoded (letters, digits and "-._~" stay).
std::string local_definition_ref(std::string const& key);
// "orvix:general#/definitions/" and the name, percent-encoded.
std::string general_definition_ref(std::string const& name);
// The runtime's name, '.', and the dashed form of the type text.
std::string definition_key(RuntimeConfig const& runtime, std::string const& type_text);

// The keywords of the "OrvixSymbol.AddSymbol..." attributes ("addSymbol", "visibility", "userGroups"), only
// when the list carries the AddSymbol flag.
void add_symbol_keys(PlcAttributes const& attributes, OrvixSrv::ValueRef schema);
// The source's members go into the target: a reference or choice is combined with the target under "allOf", an
// "allOf" source takes the target's members into its first plain element and replaces the target, any other
// source has its members written over the target's.
void merge_schema_into(OrvixSrv::Value source, OrvixSrv::ValueRef target);
// {"allOf": [first, second]} when both are objects, the one that is an object otherwise, else an empty object.
void combine_schemas(OrvixSrv::ValueRef target, OrvixSrv::Value first, OrvixSrv::Value second);
// {"type": "object", "additionalProperties": false, "required": [names] (when asked), "properties": members}.
void object_schema_of(OrvixSrv::ValueRef target, OrvixSrv::Value members, bool with_required);
// The finished answer of GetSchema may not be mapped: its own keyword object gets "allowMapping": false (a
// reference is wrapped into "allOf" first, "definitions" kept behind it).
void disallow_schema_mapping(OrvixSrv::ValueRef schema);

class SchemaBuildContext {
public:
    using Entry = SchemaDefinitions::value_type;

    SchemaBuildContext(ExtensionState& state, SchemaDefinitionsPtr definitions);

    SchemaDefinitions& definitions() { return *definitions_; }
    // Data types are looked up in this runtime instead of the one a schema is written for (user symbols,
    // whose common types live in a pseudo runtime of their own); the rules of paths stay the written one's.
    void set_type_source(RuntimeConfigPtr runtime) { type_source_ = std::move(runtime); }
    SchemaDefinitionsPtr const& shared_definitions() const { return definitions_; }

    // The schema of the type for the symbol path, into the target. The merge flag takes the type's own
    // attributes together with the symbol's; the read-only-known flag says that the caller has settled the
    // read-only mark (no "readOnly" is added here then).
    void write_type_schema(RuntimeConfigPtr const& runtime, std::string const& path, OrvixSrv::ValueRef target,
                           DatatypePtr const& type, std::string const& comment, PlcAttributes const& symbol_attributes,
                           bool merge_attributes, bool read_only_known, std::optional<uint32_t> property_order);
    // The definitions entry of a named type, created and filled on first need; none for base types, flag
    // suffixes and aliases that stand for a base type.
    Entry* ensure_definition(RuntimeConfigPtr const& runtime, std::string const& path, DatatypePtr const& type,
                             bool read_only_known);
    // The schema of the value a type stands for: what an indirect type points to, else the type's own schema.
    OrvixSrv::Value value_schema(RuntimeConfigPtr const& runtime, std::string const& path, DatatypePtr const& type,
                                 bool read_only_known);
    // The schema of the type reached through pointers, references and their aliases; the path becomes the
    // path with the dereference marks of the lookup.
    OrvixSrv::Value dereferenced_schema(RuntimeConfigPtr const& runtime, std::string& path, DatatypePtr const& type,
                                        bool read_only_known);
    // For the attribute of that name in the map (type names separated by ';'): the list of references to their
    // definitions under the schema key, each definition created when missing.
    void add_type_references(std::string const& attribute_name, std::string const& schema_key,
                             RuntimeConfigPtr const& runtime, std::string const& path,
                             OrvixSrv::ValueRef attribute_map);

private:
    // The kind writers, tried in this order by `write_type_schema`; each answers whether it handled the type.
    bool write_indirect_schema(RuntimeConfigPtr const& runtime, std::string path, DatatypePtr const& type,
                               bool read_only_known, OrvixSrv::ValueRef target, bool& indirect_read_only);
    bool write_array_schema(RuntimeConfigPtr const& runtime, std::string const& path, DatatypePtr const& type,
                            bool read_only_known, OrvixSrv::ValueRef target);
    bool write_alias_schema(RuntimeConfigPtr const& runtime, std::string const& path, DatatypePtr const& type,
                            bool read_only_known, OrvixSrv::ValueRef target);
    bool write_deref_schema(RuntimeConfigPtr const& runtime, std::string const& path, DatatypePtr const& type,
                            bool read_only_known, OrvixSrv::ValueRef target);
    bool write_structured_schema(RuntimeConfigPtr const& runtime, std::string const& path, DatatypePtr const& type,
                                 bool read_only_known, OrvixSrv::ValueRef target);
    void write_base_type_schema(RuntimeConfig const& runtime, DatatypePtr const& type, OrvixSrv::ValueRef target);
    void write_enum_schema(DatatypePtr const& type, OrvixSrv::ValueRef target);

    // Parts of the structured writer.
    void write_method_reference(RuntimeConfigPtr const& runtime, std::string const& path, MethodInfo const& method,
                                OrvixSrv::Value& properties);
    void write_property_reference(RuntimeConfigPtr const& runtime, std::string const& path,
                                  PropertyAccessors const& property, bool read_only_known, OrvixSrv::Value& properties);
    // The return or output-parameter schema of a method; Null when it cannot be given.
    OrvixSrv::Value method_result_schema(RuntimeConfigPtr const& runtime, std::string const& method_path,
                                         std::string const& type_text, std::string const& comment, bool read_only);
    RuntimeConfig& types_of(RuntimeConfigPtr const& runtime) const {
        return type_source_ != nullptr ? *type_source_ : *runtime;
    }
    // The entry of the key, created Null when absent.
    Entry& definition_entry(std::string const& key);

    ExtensionState& state_;
    SchemaDefinitionsPtr definitions_;
    RuntimeConfigPtr type_source_;
    uint32_t nesting_ = 0;
};

}  // namespace OrvixPyx
