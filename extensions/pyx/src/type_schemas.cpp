// The kind writers of pointers and references, arrays, aliases, generated dereference types, base types,
// strings and enumerations.

#include <algorithm>
#include <limits>

#include "Helper/integral_doubles.h"
#include "base_types.h"
#include "datatype_cache.h"
#include "schema_build_context.h"
#include "schema_values.h"
#include "value_writer.h"

namespace OrvixPyx {

using namespace SchemaValues;

namespace KindSchemas {

constexpr char kVoidRef[] = "orvix:general#/definitions/VOID";
constexpr char kStringRef[] = "orvix:general#/definitions/String";
constexpr char kDerefPrefix[] = "DEREF OF ";
// With kCreate, a name the cache lacks yields a placeholder type instead of nothing.
constexpr int kLookupOptions = LookupOption::kCreate | LookupOption::kLock;
// Integers a double holds exactly.
constexpr int64_t kLargestExactInteger = 9007199254740991;

bool empty_or_no_object(ConstValueRef value) { return !is_object(value) || value.empty(); }

bool is_number_time_or_bit(uint32_t id) {
    return (id >= PyxTypeId::kInt16 && id <= PyxTypeId::kLReal) ||
           (id >= PyxTypeId::kInt8 && id <= PyxTypeId::kUInt64) || id == PyxTypeId::kReal80 || id == PyxTypeId::kBit ||
           (id >= PyxTypeId::kInt24 && id <= PyxTypeId::kLDateAndTime);
}

}  // namespace KindSchemas

// Describes a pointer, reference or reference alias by the schema of what it leads to. A false
// result means another kind and an untouched target. path is a private copy that
// dereferenced_schema receives first; the read-only question uses it as that call left it, so the
// two must keep their order. indirect_read_only keeps the caller's value when no object comes
// back.
bool SchemaBuildContext::write_indirect_schema(RuntimeConfigPtr const& runtime, std::string path,
                                               DatatypePtr const& type, bool read_only_known, ValueRef target,
                                               bool& indirect_read_only) {
    if (!type->is_pointer_or_reference() && (type->flags() & DatatypeFlag::kReferenceAlias) == 0) return false;
    NestingLevel const level(nesting_);
    if (level.too_deep()) {
        // Null stands for a nesting that goes too deep. It still counts as handled; the writer of
        // a structure then drops the member, and the array writer puts VOID in its place.
        target.set(Value());
        return true;
    }
    target.set(object_value());
    put(target, "allowImplicitAccess", Value(false));
    Value pointed = dereferenced_schema(runtime, path, type, read_only_known);
    if (is_object(pointed)) {
        indirect_read_only = runtime->is_read_only_path(path);
        if (indirect_read_only && !read_only_known) put(target, "readOnly", Value(true));
        merge_schema_into(std::move(pointed), target);
    }
    return true;
}

// Keeps one definition per array type name and lets target refer to it. entry stays in use while
// write_type_schema may add further definitions, so definitions_ must be a container whose
// references survive an insertion.
bool SchemaBuildContext::write_array_schema(RuntimeConfigPtr const& runtime, std::string const& path,
                                            DatatypePtr const& type, bool read_only_known, ValueRef target) {
    if (static_cast<ValueType>(type->kind()) != ValueType::Vector) return false;
    NestingLevel const level(nesting_);
    if (level.too_deep()) {
        target.set(Value());
        return true;
    }
    Entry& entry = definition_entry(definition_key(*runtime, type->name()));
    // The outer node becomes a non-empty object before the element type is followed, so an element
    // that leads back to this array type finds the entry filled and ends in a reference.
    if (KindSchemas::empty_or_no_object(entry.second)) {
        std::vector<ArrayDimension> const& dimensions = type->array_info().dimensions;
        ValueRef node = entry.second;
        // One nested array schema per dimension, outermost first. ARRAY [0..2, 1..4] gives an
        // outer node with displayAsMatrix 2 and minItems and maxItems 3; its items node has
        // allowMapping false, minItems and maxItems 4 and startOffset 1. A lower bound of 0 writes
        // no startOffset.
        for (std::size_t i = 0; i < dimensions.size(); ++i) {
            node.set(object_value());
            put(node, "type", Value("array"));
            if (dimensions.size() > 1) {
                if (i == 0) {
                    put(node, "displayAsMatrix", Value(static_cast<int>(dimensions.size())));
                } else {
                    put(node, "allowMapping", Value(false));
                }
            }
            uint64_t const count = dimensions[i].element_count;
            put(node, "minItems", Value(static_cast<int32_t>(count)));
            if (static_cast<int32_t>(count) > 0) put(node, "maxItems", Value(static_cast<int32_t>(count)));
            if (dimensions[i].lower_bound != 0) put(node, "startOffset", Value(dimensions[i].lower_bound));
            put(node, "items", Value());
            // Moves node to the empty items slot, which the next dimension fills or, after the
            // last one, the element's schema.
            node.rebind(node["items"]);
        }
        DatatypePtr const element = find_datatype(types_of(runtime), path, type->array_info().element_type,
                                                  read_only_known, KindSchemas::kLookupOptions);
        write_type_schema(runtime, path, node, element, std::string(), PlcAttributes(), false, read_only_known,
                          std::nullopt);
        // An element without a schema, for instance one nested too deep, becomes VOID, so items is
        // not left null.
        if (node.type() == ValueType::Null) node.set(ref_value(KindSchemas::kVoidRef));
    }
    // target can be the definition's own node, when that entry is what is being filled; a $ref
    // there would point at itself.
    if (ValueRef(entry.second).native_handle() != target.native_handle()) {
        put(target, "$ref", text_value(local_definition_ref(entry.first)));
    }
    return true;
}

// Does two things for an alias: an empty target gets a $ref to the aliased type's definition, and
// the entry under the alias's own name is filled with the aliased type's schema. The path is the
// same for both, as an alias adds no step to it.
bool SchemaBuildContext::write_alias_schema(RuntimeConfigPtr const& runtime, std::string const& path,
                                            DatatypePtr const& type, bool read_only_known, ValueRef target) {
    constexpr uint32_t kAliasFlags =
        DatatypeFlag::kStructureAlias | DatatypeFlag::kEnumAlias | DatatypeFlag::kForwardingAlias;
    if ((type->flags() & kAliasFlags) == 0) return false;
    std::string const name_key = definition_key(*runtime, type->name());
    std::string const target_key = definition_key(*runtime, type->type_name());
    // Must be asked before the $ref goes in, which makes target non-empty; the test below needs
    // the earlier answer.
    bool const own_empty = KindSchemas::empty_or_no_object(target);
    if (own_empty) put(target, "$ref", text_value(local_definition_ref(target_key)));
    Entry& named = definition_entry(name_key);
    if (!is_object(named.second) || own_empty || definitions_->find(target_key) == definitions_->end()) {
        DatatypePtr const aliased =
            find_datatype(types_of(runtime), path, type->type_name(), read_only_known, KindSchemas::kLookupOptions);
        write_type_schema(runtime, path, named.second, aliased, std::string(), PlcAttributes(), false, false,
                          std::nullopt);
    }
    return true;
}

// Works like write_alias_schema with the generated type in the role of the aliased one: a type
// FB_A with the attribute refers to the definition of "DEREF OF FB_A", and its own entry is filled
// from that type.
bool SchemaBuildContext::write_deref_schema(RuntimeConfigPtr const& runtime, std::string const& path,
                                            DatatypePtr const& type, bool read_only_known, ValueRef target) {
    if (!type->attributes().contains(kGenerateDerefTypeAttribute)) return false;
    std::string const deref_text = KindSchemas::kDerefPrefix + type->name();
    std::string const name_key = definition_key(*runtime, type->name());
    std::string const deref_key = definition_key(*runtime, deref_text);
    bool const own_empty = KindSchemas::empty_or_no_object(target);
    if (own_empty) put(target, "$ref", text_value(local_definition_ref(deref_key)));
    Entry& named = definition_entry(name_key);
    if (!is_object(named.second) || own_empty || definitions_->find(deref_key) == definitions_->end()) {
        // Only a cached "DEREF OF" type: no placeholder is made for it.
        DatatypePtr const deref =
            find_datatype(types_of(runtime), path, deref_text, read_only_known, LookupOption::kLock);
        write_type_schema(runtime, path, named.second, deref, std::string(), PlcAttributes(), false, false,
                          std::nullopt);
    }
    return true;
}

void SchemaBuildContext::write_base_type_schema(RuntimeConfig const& runtime, DatatypePtr const& type,
                                                ValueRef target) {
    // Types with enumeration values are left to write_enum_schema, which tests the same count the
    // other way round, so the two do not both describe a type.
    if (type->enum_value_count() != 0) return;
    uint32_t const id = type->data_type_id();
    if (id == PyxTypeId::kNone) {
        if (!KindSchemas::empty_or_no_object(target)) return;
        if (is_type_flag_suffix(type->name())) {
            target.set(ref_value(KindSchemas::kVoidRef));
            return;
        }
        std::string const key = definition_key(runtime, type->name());
        auto found = definitions_->find(key);
        if (found == definitions_->end()) {
            definitions_->emplace(key, ref_value(KindSchemas::kVoidRef));
            put(target, "$ref", text_value(local_definition_ref(key)));
        } else if (ValueRef(found->second).native_handle() == target.native_handle() ||
                   KindSchemas::empty_or_no_object(found->second)) {
            // When target is itself the definition under this key, it takes the VOID reference
            // directly; a $ref to its own key would lead back to itself.
            ValueRef(found->second).set(ref_value(KindSchemas::kVoidRef));
        } else {
            put(target, "$ref", text_value(local_definition_ref(key)));
        }
        return;
    }
    if (KindSchemas::is_number_time_or_bit(id)) {
        std::string const plain = without_type_flags(type->name());
        std::string const name = is_base_type_name(plain) ? plain : base_type_name(id);
        put(target, "$ref", text_value(general_definition_ref(name)));
        return;
    }
    if (id == PyxTypeId::kString || id == PyxTypeId::kWString) {
        uint32_t const size = type->size();
        // The size in bytes includes the terminator: 81 is 80 characters plus one, 162 is 81
        // characters of two bytes. Both share one general definition.
        if ((id == PyxTypeId::kString && size == 81) || (id == PyxTypeId::kWString && size == 162)) {
            put(target, "$ref", text_value(general_definition_ref("STRING(80)")));
            return;
        }
        // STRING(20) has size 21 and WSTRING(20) size 42; both give 20. In 64 bits a size of 0
        // comes out as -1, which the clamp turns into 0, where unsigned 32-bit arithmetic would
        // wrap around.
        int64_t const characters = id == PyxTypeId::kString ? int64_t{size} - 1 : int64_t{size} / 2 - 1;
        Value length = object_value();
        put(length, "maxLength", OrvixSrv::integer_value(std::max<int64_t>(characters, 0)));
        Value list = vector_value();
        list.get_vector() << std::move(length) << ref_value(KindSchemas::kStringRef);
        put(target, "allOf", std::move(list));
    }
}

void SchemaBuildContext::write_enum_schema(DatatypePtr const& type, ValueRef target) {
    if (type->enum_value_count() == 0) return;
    Value schema = object_value();
    put(schema, "enum", vector_value());
    put(schema, "options", vector_value());
    // Types for which is_enum holds have their values cut to 32 bits and read as signed, so a
    // stored 4294967295 is written as -1.
    bool const small = type->is_enum();
    int64_t smallest = std::numeric_limits<int64_t>::max();
    int64_t largest = std::numeric_limits<int64_t>::min();
    for (EnumValue const& item : type->enum_values()) {
        smallest = std::min(smallest, item.value);
        largest = std::max(largest, item.value);
    }
    // Within 2^53 the schema says "integer" and the values are plain numbers (a 64-bit node would be written as
    // text); only the allOf form beyond that keeps them 64-bit, as its reference to the 64-bit base type does.
    bool const exact = smallest >= -KindSchemas::kLargestExactInteger && largest <= KindSchemas::kLargestExactInteger;
    for (EnumValue const& item : type->enum_values()) {
        Value const number = small   ? Value(static_cast<int32_t>(static_cast<uint32_t>(item.value)))
                             : exact ? OrvixSrv::integer_value(item.value)
                                     : Value(static_cast<long long>(item.value));
        Value option = object_value();
        put(option, "label", text_value(item.label));
        put(option, "value", number);
        schema["options"].get_vector() << std::move(option);
        schema["enum"].get_vector() << ConstValueRef(number);
    }
    if (exact) {
        put(schema, "type", Value("integer"));
        target.set(std::move(schema));
        return;
    }
    // Reached, for instance, with a value of 9007199254740992, one past the limit. The lists are
    // joined with the base type's definition, and no "type": "integer" is written.
    Value list = vector_value();
    list.get_vector() << std::move(schema) << ref_value(general_definition_ref(base_type_name(type->data_type_id())));
    target.ensure_object();
    put(target, "allOf", std::move(list));
}

}  // namespace OrvixPyx
