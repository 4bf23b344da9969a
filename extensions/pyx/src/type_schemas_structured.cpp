// The kind writer of structured types: members inline, methods and properties as references to definitions
// of their own that describe them as callable functions or as values reached implicitly.

#include <algorithm>
#include <cctype>

#include "base_types.h"
#include "datatype_cache.h"
#include "extension_state.h"
#include "path_text.h"
#include "schema_build_context.h"
#include "schema_values.h"
#include "type_text.h"
#include "value_writer.h"

namespace OrvixPyx {

using namespace SchemaValues;

namespace StructuredSchemas {

constexpr char kVoidRef[] = "orvix:general#/definitions/VOID";
constexpr int kLookupOptions = LookupOption::kCreate | LookupOption::kLock;

bool is_void_text(std::string const& text) {
    if (text.size() != 4) return false;
    std::string lower = text;
    // The unsigned char parameter matters: std::tolower is undefined for negative char values,
    // which bytes above 127 can be.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "void";
}

// Types described by what they lead to: as members they are not required, and as method results or
// inputs they are dereferenced.
bool is_pointer_like(Datatype const& type) {
    return type.is_indirect() || (type.flags() & DatatypeFlag::kReferenceAlias) != 0;
}

// Works on a copy, so the parent's path can be reused for the next member: MAIN and fbPump give
// MAIN.fbPump.
std::string child_path(std::string const& path, std::string const& name) {
    std::string child = path;
    append_dotted(child, name);
    return child;
}

// The flag suffixes of a method's or property's definition key: its path's read-only and whitelist marks.
uint32_t signature_flags(RuntimeConfig const& runtime, std::string const& path, bool& read_only) {
    // Both marks go into the definition key, so the same signature on a read-only path and on a
    // writable one gets separate definitions. read_only is also handed back for the caller's own
    // lookups.
    read_only = runtime.is_read_only_path(path);
    return (read_only ? kTypeFlagReadOnly : 0) | (runtime.is_whitelisted(path) ? kTypeFlagShowRecursively : 0);
}

}  // namespace StructuredSchemas

// Builds the object schema aside and sets it into target at the end. Data members are written
// inline and recurse through write_type_schema, which the nesting limit bounds; methods and
// properties add references to shared definitions. Except after a null for too deep a nesting,
// true means a complete object schema.
bool SchemaBuildContext::write_structured_schema(RuntimeConfigPtr const& runtime, std::string const& path,
                                                 DatatypePtr const& type, bool read_only_known, ValueRef target) {
    if (type->data_type_id() != PyxTypeId::kBigType) return false;
    // target gets its integer type here, but the result is false all the same, so the caller does
    // not take the type as finished.
    if (static_cast<ValueType>(type->kind()) == ValueType::Int) {
        put(target, "type", Value("integer"));
        return false;
    }
    if (!is_structured_kind(type->kind())) return false;
    NestingLevel const level(nesting_);
    if (level.too_deep()) {
        target.set(Value());
        return true;
    }

    // With read_before_write on, no member is listed as required, so a written value may leave
    // members out and still match the schema.
    bool const list_required = !runtime->settings().read_before_write();
    Value properties = object_value();
    Value required = vector_value();
    std::vector<DatatypeMember> const& members = type->members();
    for (std::size_t k = 0; k < members.size(); ++k) {
        DatatypeMember const& member = members[k];
        std::string const member_path = StructuredSchemas::child_path(path, member.name);
        DatatypePtr const member_type =
            find_datatype(types_of(runtime), member_path, member.type_name, false, StructuredSchemas::kLookupOptions);
        Value schema;
        write_type_schema(runtime, member_path, schema, member_type, member.comment, member.attributes, true,
                          read_only_known, static_cast<uint32_t>(k + 1));
        // A member without a schema must be skipped before the required list is touched: a
        // required name that has no property, under additionalProperties false, could not be
        // satisfied by any value.
        if (schema.type() == ValueType::Null) continue;
        put(properties, member.name, std::move(schema));
        if (list_required && member_type != nullptr && !StructuredSchemas::is_pointer_like(*member_type)) {
            required.get_vector() << text_value(member.name);
        }
    }
    // Methods and properties go into the same map as the data members, but their names are not
    // added to the required list.
    for (MethodInfo const& method : type->methods()) write_method_reference(runtime, path, method, properties);
    for (PropertyAccessors const& property : type->properties()) {
        write_property_reference(runtime, path, property, read_only_known, properties);
    }

    Value schema = object_value();
    // Empty collections leave their key out, so a type that offers nothing is described as an
    // object that takes no properties.
    if (!required.empty()) put(schema, "required", std::move(required));
    if ((type->flags() & DatatypeFlag::kUnion) != 0) put(schema, "union", Value(true));
    put(schema, "type", Value("object"));
    put(schema, "additionalProperties", Value(false));
    if (!properties.empty()) put(schema, "properties", std::move(properties));
    target.set(std::move(schema));
    return true;
}

// Describes a return value or an output parameter. An empty or VOID type text becomes the VOID
// reference, a pointer-like type the schema of what it leads to, and the rest the type's own
// schema. A null result means there is no description, and write_method_reference then leaves the
// whole method out.
Value SchemaBuildContext::method_result_schema(RuntimeConfigPtr const& runtime, std::string const& method_path,
                                               std::string const& type_text, std::string const& comment,
                                               bool read_only) {
    if (type_text.empty() || StructuredSchemas::is_void_text(type_text)) return ref_value(StructuredSchemas::kVoidRef);
    DatatypePtr const type =
        find_datatype(types_of(runtime), method_path, type_text, read_only, StructuredSchemas::kLookupOptions);
    if (type != nullptr && StructuredSchemas::is_pointer_like(*type)) {
        std::string lookup_path = method_path;
        return dereferenced_schema(runtime, lookup_path, type, read_only);
    }
    Value schema;
    write_type_schema(runtime, method_path, schema, type, comment, PlcAttributes(), false, read_only, std::nullopt);
    return schema;
}

// Methods are described once per signature and path flags; a further method with the same key just
// adds a $ref under its own name. The definition is built in local values and entered at the end,
// so a return on the way leaves neither a partial definition nor a property for this method.
void SchemaBuildContext::write_method_reference(RuntimeConfigPtr const& runtime, std::string const& path,
                                                MethodInfo const& method, Value& properties) {
    std::string const method_path = StructuredSchemas::child_path(path, method.name);
    // A method that may not be called (hidden or not whitelisted path) is not offered at all, whatever its
    // signature.
    if (runtime->is_hidden_or_not_whitelisted(method_path)) return;
    bool read_only = false;
    uint32_t const flags = StructuredSchemas::signature_flags(*runtime, method_path, read_only);
    std::string const key = definition_key(*runtime, with_type_flags(method_signature_text(method), flags));

    if (definitions_->find(key) == definitions_->end()) {
        Value result = method_result_schema(runtime, method_path, method.return_type, method.comment, read_only);
        if (result.type() == ValueType::Null) return;

        bool const has_outputs = std::any_of(method.parameters.begin(), method.parameters.end(),
                                             [](auto const& p) { return (p.flags & MethodParameter::kOutput) != 0; });
        if (has_outputs) {
            Value outputs;
            Value in_outs;
            for (MethodParameter const& parameter : method.parameters) {
                if ((parameter.flags & MethodParameter::kOutput) == 0) continue;
                Value schema =
                    method_result_schema(runtime, method_path, parameter.type_name, parameter.comment, read_only);
                if (schema.type() == ValueType::Null) return;
                // An IN_OUT parameter carries both flags and goes to in_outs. It appears again
                // among the inputs below, because it is passed in as well as handed back.
                bool const in_out = (parameter.flags & MethodParameter::kInput) != 0;
                Value& map = in_out ? in_outs : outputs;
                // A map is created with its first entry, so null later means that there are no
                // parameters of its kind.
                if (map.type() == ValueType::Null) map = object_value();
                put(map, parameter.name, std::move(schema));
            }
            if ((outputs.type() != ValueType::Null) || (in_outs.type() != ValueType::Null)) {
                // With outputs, the result becomes an object around the return value. A method
                // returning INT with one output err has returnValue and outputParameters as
                // required keys and no inputOutputParameters. Without a return type, returnValue
                // is still there, described as VOID.
                Value combined = object_value();
                put(combined, "type", Value("object"));
                put(combined, "additionalProperties", Value(false));
                Value names = vector_value();
                names.get_vector() << Value("returnValue");
                if ((outputs.type() != ValueType::Null)) names.get_vector() << Value("outputParameters");
                if ((in_outs.type() != ValueType::Null)) names.get_vector() << Value("inputOutputParameters");
                put(combined, "required", std::move(names));
                Value parts = object_value();
                if ((outputs.type() != ValueType::Null)) {
                    Value wrapped;
                    object_schema_of(wrapped, std::move(outputs), true);
                    put(parts, "outputParameters", std::move(wrapped));
                }
                if ((in_outs.type() != ValueType::Null)) {
                    Value wrapped;
                    object_schema_of(wrapped, std::move(in_outs), true);
                    put(parts, "inputOutputParameters", std::move(wrapped));
                }
                put(parts, "returnValue", std::move(result));
                put(combined, "properties", std::move(parts));
                result = std::move(combined);
            }
        }

        Value function = object_value();
        put(function, "function", Value(true));
        // The test counts outputs too: a method with outputs alone gets a writeValue object
        // without properties, which accepts just an empty object.
        if (!method.parameters.empty()) {
            Value write_value = object_value();
            put(write_value, "type", Value("object"));
            put(write_value, "additionalProperties", Value(false));
            Value inputs = object_value();
            Value names = vector_value();
            for (MethodParameter const& parameter : method.parameters) {
                if ((parameter.flags & MethodParameter::kInput) == 0) continue;
                DatatypePtr type = find_datatype(types_of(runtime), method_path, parameter.type_name, read_only,
                                                 StructuredSchemas::kLookupOptions);
                if (type == nullptr) return;
                // The caller of a method passes a value, not an address, so an input is described
                // by the type at the end of its aliases and indirections, however many there are.
                // A chain that cannot be followed takes the method out.
                if (StructuredSchemas::is_pointer_like(*type)) {
                    TypeLookup const lookup =
                        follow_type(types_of(runtime), method_path, type, true, read_only,
                                    TypeFollow::kReferenceAliases | TypeFollow::kIndirections, kUnlimitedDereferences);
                    if (lookup.result.failed()) return;
                    type = lookup.datatype;
                }
                Value schema = object_value();
                write_type_schema(runtime, method_path, schema, type, parameter.comment, PlcAttributes(), false,
                                  read_only, std::nullopt);
                if (schema.type() == ValueType::Null) return;
                put(inputs, parameter.name, std::move(schema));
                names.get_vector() << text_value(parameter.name);
            }
            if (!inputs.empty()) {
                put(write_value, "properties", std::move(inputs));
                put(write_value, "required", std::move(names));
            }
            put(function, "writeValue", std::move(write_value));
        }
        Value definition;
        combine_schemas(definition, std::move(result), std::move(function));
        definitions_->emplace(key, std::move(definition));
    }
    put(properties, method.name, ref_value(local_definition_ref(key)));
}

// Follows the scheme of write_method_reference: a shared definition per signature and flags, and a
// $ref under the property's name. A property with a plain value is described as a function; one
// whose getter gives a pointer or reference gets allowImplicitAccess instead, with readOnly if it
// has no setter.
void SchemaBuildContext::write_property_reference(RuntimeConfigPtr const& runtime, std::string const& path,
                                                  PropertyAccessors const& property, bool read_only_known,
                                                  Value& properties) {
    std::string const property_path = StructuredSchemas::child_path(path, property.name);
    // As for methods: a property that may not be reached is not offered.
    if (runtime->is_hidden_or_not_whitelisted(property_path)) return;
    DatatypePtr const type = find_datatype(types_of(runtime), property_path, property.type_name, read_only_known,
                                           StructuredSchemas::kLookupOptions);
    bool read_only = false;
    uint32_t const flags = StructuredSchemas::signature_flags(*runtime, property_path, read_only);
    std::string const key = definition_key(*runtime, with_type_flags(property_signature_text(property), flags));

    if (definitions_->find(key) == definitions_->end()) {
        // Reading a property without a getter yields nothing, so its value is VOID even though its
        // type is known; that type then appears in writeValue.
        std::string const value_text = property.has_getter() ? property.type_name : std::string("VOID");
        bool const no_value = value_text.empty() || StructuredSchemas::is_void_text(value_text);
        Value value = no_value ? ref_value(StructuredSchemas::kVoidRef)
                               : value_schema(runtime, property_path, type, read_only_known);
        if (value.type() == ValueType::Null) return;
        bool const callable = no_value || (type != nullptr && !type->is_indirect());
        Value access = object_value();
        // One flag serves both keys: a callable property gets "function": true, another one
        // "allowImplicitAccess": false.
        put(access, callable ? "function" : "allowImplicitAccess", Value(callable));
        if (!callable && !property.has_setter()) put(access, "readOnly", Value(true));
        if (property.has_setter() && callable) {
            // The type is described anew, because for a property with a setter alone the value
            // above is VOID.
            Value written = value_schema(runtime, property_path, type, read_only_known);
            if (written.type() == ValueType::Null) return;
            put(access, "writeValue", std::move(written));
        }
        Value definition;
        combine_schemas(definition, std::move(value), std::move(access));
        definitions_->emplace(key, std::move(definition));
    }

    // Comment and attributes belong to one property, while the definition is shared by signature,
    // so they are placed beside the $ref in an allOf and not in the definition.
    Value entry = ref_value(local_definition_ref(key));
    if (!property.comment.empty() || !property.attributes.empty()) {
        Value attribute_map = PlcAttributes::to_value(property.attributes, state_);
        add_type_references("ZtExtends", "$extends", runtime, property_path, attribute_map);
        add_type_references("ZtImplements", "$implements", runtime, property_path, attribute_map);
        // A property with attributes can still end up with an empty map and no symbol mark; then
        // the plain $ref is kept.
        if (!property.comment.empty() || !attribute_map.empty() ||
            property.attributes.has_flags(PlcAttributeFlag::kAddSymbol)) {
            Value keywords = object_value();
            if (!property.comment.empty()) put(keywords, "comment", text_value(property.comment));
            if (!attribute_map.empty()) put(keywords, "attributes", std::move(attribute_map));
            add_symbol_keys(property.attributes, keywords);
            Value list = vector_value();
            list.get_vector() << std::move(keywords) << std::move(entry);
            entry = object_value();
            put(entry, "allOf", std::move(list));
        }
    }
    put(properties, property.name, std::move(entry));
}

}  // namespace OrvixPyx
