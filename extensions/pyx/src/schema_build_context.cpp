/*
 * Turns a controller type into a JSON schema. write_type_schema is the centre: it asks
 * ensure_definition for a named entry to point at with "$ref", tries the kind writers in turn when
 * there is none, and then adds the keywords of the symbol. ensure_definition and
 * add_type_references put an entry into the shared map first and fill it through write_type_schema
 * afterwards, so types that refer to each other do not recurse without end. The free functions
 * around the class build keys and references and combine finished schemas.
 */
#include "schema_build_context.h"

#include <cstdlib>
#include <utility>

#include "Helper/integral_doubles.h"
#include "Helper/url.h"
#include "base_types.h"
#include "datatype_cache.h"
#include "extension_state.h"
#include "schema_values.h"
#include "type_text.h"
#include "value_writer.h"

namespace OrvixPyx {

using namespace SchemaValues;

namespace SchemaBuild {

// A border attribute's text as a number; a text that is not wholly a number counts as 0.0.
double border_number(std::string const& text) {
    if (text.empty()) return 0.0;
    char* end = nullptr;
    double const number = std::strtod(text.c_str(), &end);
    // strtod leaves the end pointer at the first character it could not use: "10" is used up and
    // gives 10.0, while "10 mm" stops after two characters and gives 0.0.
    return end == text.c_str() + text.size() ? number : 0.0;
}

constexpr uint32_t kAliasClasses = DatatypeFlag::kEnumAlias | DatatypeFlag::kStructureAlias | DatatypeFlag::kPlainAlias;

// The kind is the number of a ValueType. Int is accepted beside the containers, so working_copy
// renumbers an Int type without a device id as well.
bool is_structured_or_listed_kind(uint16_t kind) {
    auto const type = static_cast<ValueType>(kind);
    return type == ValueType::Int || type == ValueType::Vector || type == ValueType::Map || type == ValueType::Struct;
}

// The type as the writers see it: a list-shaped type without a device id (or a pointer or reference to one)
// counts as a structured one (65).
DatatypePtr working_copy(DatatypePtr const& type) {
    bool const unnumbered =
        type->data_type_id() == 0 || (type->flags() & (DatatypeFlag::kReference | DatatypeFlag::kPointer)) != 0;
    // A type that already has the id is returned as it is, which saves the copy.
    if (!unnumbered || !is_structured_or_listed_kind(type->kind()) || type->data_type_id() == PyxTypeId::kBigType) {
        return type;
    }
    // The id is changed in a copy; the type object of the caller keeps its own.
    DatatypeData data = DatatypeData::from_datatype(*type);
    data.data_type_id = PyxTypeId::kBigType;
    return make_datatype(std::move(data));
}

}  // namespace SchemaBuild

std::string local_definition_ref(std::string const& key) {
    // Only the reference text is encoded. The definitions map is keyed by the plain text, so
    // lookups must use the key and not this result.
    return kLocalDefinitionPrefix + OrvixSrv::Http::url_encode(key, false);
}

std::string general_definition_ref(std::string const& name) {
    return kGeneralDefinitionPrefix + OrvixSrv::Http::url_encode(name, false);
}

std::string definition_key(RuntimeConfig const& runtime, std::string const& type_text) {
    // The runtime's name keeps types of the same name from two runtimes apart when they share one
    // definitions map.
    return runtime.name() + "." + to_dashed_type_text(type_text);
}

void add_symbol_keys(PlcAttributes const& attributes, ValueRef schema) {
    if (!attributes.has_flags(PlcAttributeFlag::kAddSymbol)) return;
    std::optional<AddSymbolInfo> const info = PlcAttributes::add_symbol_info(attributes);
    put(schema, "addSymbol", Value(true));
    // The flag without further details still gives "addSymbol": true, but no visibility and no
    // groups.
    if (!info) return;
    if (info->hidden) put(schema, "visibility", Value("HideInEngineering"));
    if (info->user_groups.empty()) return;
    // The map is ordered by name already.
    Value groups;
    // Without read groups the names alone are listed, as in ["A", "B"]; with them each name
    // carries its access as a number, as in {"A": 1, "B": 2}.
    if (!info->has_read_groups) {
        groups = vector_value();
        for (auto const& entry : info->user_groups) groups.get_vector() << text_value(entry.first);
    } else {
        groups = object_value();
        for (auto const& [name, access] : info->user_groups) put(groups, name, Value(static_cast<int>(access)));
    }
    put(schema, "userGroups", std::move(groups));
}

void merge_schema_into(Value source, ValueRef target) {
    if (source.contains("$ref") || source.contains("oneOf") || source.contains("anyOf")) {
        // The old content is taken out before the target is overwritten, and becomes the first
        // element of "allOf" with the source behind it.
        Value old;
        target.swap(old);
        Value list = vector_value();
        list.get_vector() << std::move(old) << std::move(source);
        Value combined = object_value();
        put(combined, "allOf", std::move(list));
        target.set(std::move(combined));
        return;
    }
    if (source.contains("allOf")) {
        // The element lies inside the source, so the target's members have to be written into it
        // before the source is moved away. On equal names the target's value wins here, whereas in
        // the plain merge below the source's value wins.
        ValueRef const element = plain_element_of(source["allOf"]);
        for (auto const& [name, value] : target.get_object().entries()) {
            element.ensure_object().insert_or_update(std::string(name), ConstValueRef(value));
        }
        target.set(std::move(source));
        return;
    }
    target.ensure_object();
    for (auto const& [name, value] : ConstValueRef(source).get_object().entries()) {
        target.get_object().insert_or_update(std::string(name), value);
    }
}

void combine_schemas(ValueRef target, Value first, Value second) {
    // Starting from an empty object settles the case in which neither part is an object.
    target.set(object_value());
    bool const first_object = is_object(first);
    bool const second_object = is_object(second);
    if (first_object && second_object) {
        Value list = vector_value();
        list.get_vector() << std::move(first) << std::move(second);
        put(target, "allOf", std::move(list));
    } else if (first_object) {
        target.set(std::move(first));
    } else if (second_object) {
        target.set(std::move(second));
    }
}

void object_schema_of(ValueRef target, Value members, bool with_required) {
    Value schema = object_value();
    put(schema, "type", Value("object"));
    put(schema, "additionalProperties", Value(false));
    // The names are collected before the members are moved into "properties" below. When asked
    // for, each member becomes required, none is treated as optional.
    if (with_required) {
        Value names = vector_value();
        for (auto const& entry : ConstValueRef(members).get_object().entries()) {
            names.get_vector() << text_value(std::string(entry.first));
        }
        put(schema, "required", std::move(names));
    }
    put(schema, "properties", std::move(members));
    target.set(std::move(schema));
}

void disallow_schema_mapping(ValueRef schema) {
    if (!is_object(schema)) return;
    if (schema.contains("$ref")) {
        Value definitions;
        bool const had_definitions = schema.contains("definitions");
        // The definitions are taken out before the wrapping and put back at the top level, because
        // references such as "#/definitions/X" are resolved from the root of the schema.
        if (had_definitions) {
            definitions = Value(ConstValueRef(schema["definitions"]));
            schema.get_object().remove("definitions");
        }
        wrap_in_all_of(schema);
        if (had_definitions) put(schema, "definitions", std::move(definitions));
    }
    // In a combined schema the keyword goes into an element of "allOf", not beside it.
    ValueRef const chosen = schema.contains("allOf") ? plain_element_of(schema["allOf"], true) : schema;
    put(chosen, "allowMapping", Value(false));
}

// A map that is passed in is shared, so several contexts can add to the same definitions; without
// one the context starts its own.
SchemaBuildContext::SchemaBuildContext(ExtensionState& state, SchemaDefinitionsPtr definitions)
    : state_(state),
      definitions_(definitions != nullptr ? std::move(definitions) : std::make_shared<SchemaDefinitions>()) {}

SchemaBuildContext::Entry& SchemaBuildContext::definition_entry(std::string const& key) {
    // An existing entry is returned untouched. The reference stays valid while nested types add
    // more entries, since a std::map does not move its elements.
    return *definitions_->try_emplace(key).first;
}

void SchemaBuildContext::write_type_schema(RuntimeConfigPtr const& runtime, std::string const& path, ValueRef target,
                                           DatatypePtr const& original, std::string const& comment,
                                           PlcAttributes const& symbol_attributes, bool merge_attributes,
                                           bool read_only_known, std::optional<uint32_t> property_order) {
    // This test must come first, as the type is dereferenced right after it.
    if (original == nullptr || runtime->is_hidden_or_not_whitelisted(path)) {
        target.set(Value());
        return;
    }
    target.set(object_value());
    DatatypePtr const type = SchemaBuild::working_copy(original);

    // Set when the target only points at a definition, which already carries the type's own
    // attributes and decides below which attributes still have to be written.
    bool referenced = false;
    bool indirect_read_only = false;
    // The blob flag on either the type or the symbol wins over the type's real structure.
    // Otherwise a definition is preferred, then the first kind writer that answers true ends the
    // chain, and the base type writer takes what is left.
    if (type->attributes().has_flags(PlcAttributeFlag::kBlob) || symbol_attributes.has_flags(PlcAttributeFlag::kBlob)) {
        put(target, "$ref", Value("orvix:general#/definitions/BINARY"));
    } else if (Entry* const entry = ensure_definition(runtime, path, type, read_only_known);
               entry != nullptr && ValueRef(entry->second).native_handle() != target.native_handle()) {
        // Reached only if the entry is not the target itself. While ensure_definition fills an
        // entry, this method gets that same entry back, and without the handle comparison it would
        // write a definition that refers to itself.
        put(target, "$ref", text_value(local_definition_ref(entry->first)));
        referenced = true;
    } else if (!write_indirect_schema(runtime, path, type, read_only_known, target, indirect_read_only) &&
               !write_array_schema(runtime, path, type, read_only_known, target) &&
               !write_alias_schema(runtime, path, type, read_only_known, target) &&
               !write_deref_schema(runtime, path, type, read_only_known, target) &&
               !write_structured_schema(runtime, path, type, read_only_known, target)) {
        write_base_type_schema(*runtime, type, target);
        write_enum_schema(type, target);
    }
    // Too deep a nesting: the part is not described.
    if (target.type() == ValueType::Null) return;

    PlcAttributes const& own = type->attributes();
    // A reference needs just the symbol's attributes. An inline schema takes both sets when
    // merging is asked for, otherwise the type's own, and the symbol's are then left out.
    PlcAttributes const attributes = referenced         ? symbol_attributes
                                     : merge_attributes ? PlcAttributes::merged(own, symbol_attributes)
                                                        : own;
    Value attribute_map = PlcAttributes::to_value(attributes, state_);
    // Both calls extend the map before it is tested for emptiness and moved into the schema
    // further down.
    add_type_references("ZtExtends", "$extends", runtime, path, attribute_map);
    add_type_references("ZtImplements", "$implements", runtime, path, attribute_map);

    std::optional<double> minimum;
    std::optional<double> maximum;
    if (auto const lower = attributes.lower_border()) minimum = SchemaBuild::border_number(lower->get());
    if (auto const upper = attributes.upper_border()) maximum = SchemaBuild::border_number(upper->get());
    bool const read_only = !read_only_known && !referenced && (indirect_read_only || runtime->is_read_only_path(path));

    bool const add_symbol = attributes.has_flags(PlcAttributeFlag::kAddSymbol);
    // With nothing to add, a bare {"$ref": ...} stays as it is and is not wrapped below.
    if (!read_only && comment.empty() && !property_order && attribute_map.empty() && !add_symbol && !minimum &&
        !maximum) {
        return;
    }

    ValueRef keywords = target;
    // Up to draft 7 of JSON Schema, keywords beside "$ref" are ignored. The reference therefore
    // moves into "allOf" and the keywords go into a second element: {"allOf": [{"$ref": "..."},
    // {"comment": "..."}]}.
    if (target.contains("$ref")) {
        Value reference = Value(ConstValueRef(target["$ref"]));
        target.get_object().remove("$ref");
        Value list = vector_value();
        Value first = object_value();
        put(first, "$ref", std::move(reference));
        list.get_vector() << std::move(first) << object_value();
        put(target, "allOf", std::move(list));
        keywords.rebind(target["allOf"][1]);
    } else {
        // A choice is wrapped first, so that the next test finds its "allOf" and the keywords land
        // in a plain element.
        if (target.contains("oneOf") || target.contains("anyOf")) wrap_in_all_of(target);
        if (target.contains("allOf")) keywords.rebind(plain_element_of(target["allOf"]));
    }

    if (!comment.empty()) put(keywords, "comment", text_value(comment));
    // The optional is tested for presence, not for its value, so position 0 is written; the same
    // holds for a border of 0.0.
    if (property_order) put(keywords, "propertyOrder", OrvixSrv::integer_value(*property_order));
    if (read_only) put(keywords, "readOnly", Value(true));
    if (!attribute_map.empty()) put(keywords, "attributes", std::move(attribute_map));
    if (minimum) put(keywords, "minimum", Value(*minimum));
    if (maximum) put(keywords, "maximum", Value(*maximum));
    add_symbol_keys(attributes, keywords);
}

// A null result tells write_type_schema to describe the type in place. Otherwise the entry is
// returned, possibly one that is still being filled further up the call chain.
SchemaBuildContext::Entry* SchemaBuildContext::ensure_definition(RuntimeConfigPtr const& runtime,
                                                                 std::string const& path, DatatypePtr const& type,
                                                                 bool read_only_known) {
    bool const alias_classed = (type->flags() & SchemaBuild::kAliasClasses) != 0;
    bool const unmapped = (type->data_type_id() == 0 || type->is_pointer_or_reference()) &&
                          static_cast<ValueType>(type->kind()) == ValueType::Null;
    if (is_type_flag_suffix(type->name())) return nullptr;
    if (alias_classed) {
        uint16_t kind = 0;
        uint32_t id = 0;
        int64_t const size = type->size();
        // An alias goes on to get an entry only when the classification of its type text returns 0
        // and yields an id other than 0.
        if (classify_base_type(size, type->type_name().c_str(), kind, id) != 0 || id == 0) return nullptr;
    }
    if (is_base_type_name(without_type_flags(type->name()))) return nullptr;

    std::string const key = definition_key(*runtime, type->name());
    if (auto const found = definitions_->find(key); found != definitions_->end()) return &*found;
    // The entry goes in before it is filled. A structure that holds a pointer to itself finds it
    // on the way down and gets a reference, instead of being expanded again and again.
    Entry& entry = *definitions_->emplace(key, object_value()).first;

    // An alias or unmapped type is filled from the type its text names. An alias with attributes
    // of its own is filled under its own name instead.
    bool by_type_text = (alias_classed || unmapped) && !is_type_flag_suffix(type->type_name());
    if (by_type_text && alias_classed) by_type_text = PlcAttributes::to_value(type->attributes(), state_).empty();
    DatatypePtr const filling = find_datatype(types_of(runtime), path, by_type_text ? type->type_name() : type->name(),
                                              read_only_known, LookupOption::kCreate | LookupOption::kLock);
    // If alias A is filled from structure S, this call creates the definition of S under its own
    // key, and the entry of A becomes a reference to it. The alias's attributes are handed over as
    // symbol attributes with merging on.
    write_type_schema(runtime, path, entry.second, filling, std::string(),
                      by_type_text ? type->attributes() : PlcAttributes(), by_type_text, read_only_known, std::nullopt);
    return &entry;
}

Value SchemaBuildContext::value_schema(RuntimeConfigPtr const& runtime, std::string const& path,
                                       DatatypePtr const& type, bool read_only_known) {
    if (type != nullptr && type->is_indirect()) {
        // dereferenced_schema rewrites the path it is given, so it gets a copy and the caller's
        // path stays unchanged.
        std::string lookup_path = path;
        return dereferenced_schema(runtime, lookup_path, type, read_only_known);
    }
    Value schema;
    write_type_schema(runtime, path, schema, type, std::string(), PlcAttributes(), false, read_only_known,
                      std::nullopt);
    return schema;
}

Value SchemaBuildContext::dereferenced_schema(RuntimeConfigPtr const& runtime, std::string& path,
                                              DatatypePtr const& type, bool read_only_known) {
    TypeLookup const lookup =
        follow_type(types_of(runtime), path, type, true, false,
                    TypeFollow::kReferenceAliases | TypeFollow::kIndirections, kUnlimitedDereferences);
    Value schema;
    // The path and attributes are those the lookup arrived at, and merging is on, so attributes
    // returned by the lookup are joined with those of the final type.
    write_type_schema(runtime, lookup.path, schema, lookup.datatype, std::string(), lookup.attributes, true,
                      read_only_known, std::nullopt);
    path = lookup.path;
    return schema;
}

void SchemaBuildContext::add_type_references(std::string const& attribute_name, std::string const& schema_key,
                                             RuntimeConfigPtr const& runtime, std::string const& path,
                                             ValueRef attribute_map) {
    if (!attribute_map.contains(attribute_name)) return;
    std::string const text = attribute_map[attribute_name].get_string();
    Value references = vector_value();
    std::size_t start = 0;
    while (true) {
        std::size_t const end = text.find(';', start);
        // For "A;B" the first round takes "A" and goes on at position 2; the second finds no
        // further separator, takes "B" up to the end and leaves the loop.
        std::string const part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string const key = definition_key(*runtime, part);
        references.get_vector() << text_value(local_definition_ref(key));
        DatatypePtr const type = lookup_datatype(types_of(runtime), part, LookupOption::kCreate | LookupOption::kLock);
        // The entry is created before the schema is written, which ends the recursion when the
        // named type leads back here through its own attributes. An entry that exists already is
        // not written again.
        if (definitions_->find(key) == definitions_->end()) {
            Entry& entry = definition_entry(key);
            write_type_schema(runtime, path, entry.second, type, std::string(), PlcAttributes(), false, false,
                              std::nullopt);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The list goes into the attribute map beside the original text, which stays.
    attribute_map.ensure_object().insert(schema_key, std::move(references));
}

}  // namespace OrvixPyx
