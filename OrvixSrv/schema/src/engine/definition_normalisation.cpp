#include "engine/definition_normalisation.h"

#include <utility>
#include <vector>

#include "OrvixSrv/raw/node_convert.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/engine_helpers.h"
#include "engine/engine_node_helpers.h"
#include "engine/node_checks.h"
#include "engine/schema_engine_helpers.h"
#include "engine/schema_references.h"
#include "engine/schema_store.h"
#include "engine/schema_vocabulary.h"

namespace OrvixSrv::Schema {

namespace {

constexpr std::string_view kLocalPrefix{"#/"};
constexpr std::string_view kStringTypeName{"string"};

bool is_foreign_domain(std::string_view domain) noexcept { return !domain.empty() && domain != kServerDomain; }

// A String node holding a "#/" reference becomes its absolute form.
void rewrite_reference_node(ValueNode* node, std::string_view namespace_id, std::string_view domain) {
    auto const text = valid_text(node);
    if (!text) return;
    if (auto rewritten = rewrite_local_reference(*text, namespace_id, domain)) set_text(node, *rewritten);
}

void rewrite_reference_list(ValueNode* list, std::string_view namespace_id, std::string_view domain) {
    if (!Detail::is_vector_node(list)) return;
    for (uint64_t i = 0; i < list->vec.count; ++i) rewrite_reference_node(&list->vec.elements[i], namespace_id, domain);
}

bool is_key(std::string_view name, std::initializer_list<std::string_view> keys) noexcept {
    for (std::string_view const key : keys) {
        if (name == key) return true;
    }
    return false;
}

// Numeric bounds are compared as doubles; a wide integer that a double holds exactly is stored as one.
void widen_bound(ValueNode* value) noexcept {
    uint8_t const code = value->type_code;
    if (code != Detail::kCodeUInt32 && code != Detail::kCodeUInt64 && code != Detail::kCodeInt64) return;
    if (!exact_as_double(value)) return;
    auto const number = number_of(value);
    if (!number || number->is_double) return;
    Detail::value_set_double(value, static_cast<double>(number->integer));
}

// Size bounds are integers; a whole Double within the signed 32-bit range is stored as an Int.
void narrow_size(ValueNode* value) noexcept {
    if (value->type_code != Detail::kCodeDouble || value->storage != Detail::StorageKind::Double) return;
    double const real = value->dbl;
    if (!(real >= -2147483648.0 && real <= 2147483647.0)) return;
    auto const whole = static_cast<int32_t>(real);
    if (static_cast<double>(whole) != real) return;
    Detail::value_set_int32(value, whole);
}

// The legacy text form of an option method names its symbol only and stands for version 0; an object form
// without a version is version 1.
void normalise_option_method(ValueNode* value) noexcept {
    if (schema_text(value)) {
        OwnedNode method;
        Detail::value_set_type(method.get(), ValueType::Struct);
        Detail::map_emplace(method.get(), Keyword::kReadValue);
        OwnedNode symbol(value);
        member_insert(method.get(), Keyword::kSymbol, symbol.get());
        OwnedNode version;
        Detail::value_set_double(version.get(), 0.0);
        member_insert(method.get(), Keyword::kVersion, version.get());
        Detail::node_move(value, method.get());
        return;
    }
    if (Detail::is_map_node(value) && Detail::map_get(value, Keyword::kVersion) == nullptr) {
        OwnedNode version;
        Detail::value_set_double(version.get(), 1.0);
        member_insert(value, Keyword::kVersion, version.get());
    }
}

// A "default" given as text for a typed format (a date-time, a 64-bit integer, ...) is stored in that type.
void convert_default(ValueNode* node) noexcept {
    ValueNode const* type = Detail::map_get(node, Keyword::kType);
    if (type != nullptr && schema_text(type) != kStringTypeName) return;
    auto const format = schema_text(Detail::map_get(node, Keyword::kFormat));
    if (!format) return;
    auto const target = format_value_type(*format);
    if (!target) return;
    ValueNode* value = Detail::map_get(node, Keyword::kDefault);
    if (value == nullptr || value->type_code == Detail::kCodeNull || value->type_code == *target) return;
    Detail::value_convert(value, Detail::code_to_value_type(*target));
}

void normalise_object(ValueNode* node, std::string_view namespace_id, std::string_view domain, uint32_t flags) {
    if ((flags & kNormaliseDropDefaultConfigurable) != 0) Detail::map_remove(node, Keyword::kDefaultConfigurable);
    convert_default(node);
    ValueNode* attributes = Detail::map_get(node, Keyword::kAttributes);
    if (Detail::is_map_node(attributes) && !namespace_id.empty()) {
        rewrite_reference_list(Detail::map_get(attributes, Keyword::kExtends), namespace_id, domain);
        rewrite_reference_list(Detail::map_get(attributes, Keyword::kImplements), namespace_id, domain);
    }
    for (uint64_t i = 0; i < node->map.count; ++i) {
        Detail::MapMember* member = node->map.members[i];
        std::string_view const name = Detail::key_text(member->key);
        ValueNode* value = &member->value;
        if (name == Keyword::kRef) {
            if (!namespace_id.empty()) rewrite_reference_node(value, namespace_id, domain);
        } else if (is_key(name, {Keyword::kMinimum, Keyword::kMaximum, Keyword::kMultipleOf, Keyword::kExclusiveMinimum,
                                 Keyword::kExclusiveMaximum})) {
            widen_bound(value);
        } else if (is_key(name, {Keyword::kMinItems, Keyword::kMaxItems, Keyword::kMinLength, Keyword::kMaxLength,
                                 Keyword::kMinProperties, Keyword::kMaxProperties})) {
            narrow_size(value);
        } else if (is_key(name, {Keyword::kOptionMethod, Keyword::kKeyOptionMethod})) {
            normalise_option_method(value);
        }
    }
}

// Moves the members of `from` (a Map or Struct) into `into`, each over an earlier one of the same name.
void merge_members(ValueNode* into, ValueNode* from) noexcept {
    if (!Detail::is_map_node(from)) return;
    for (uint64_t i = 0; i < from->map.count; ++i) {
        Detail::MapMember* member = from->map.members[i];
        member_insert(into, Detail::key_text(member->key), &member->value);
    }
}

// The node is the caller's own and is replaced as a whole, so its parts are moved rather than copied: a deep
// chain of merges then costs time linear in the document.
void merge_all_of(ValueNode* node) {
    ValueNode* all_of = Detail::map_get(node, Keyword::kAllOf);
    if (!Detail::is_vector_node(all_of)) return;
    OwnedNode elements(all_of);
    Detail::map_remove(node, Keyword::kAllOf);
    OwnedNode merged;
    Detail::value_set_type(merged.get(), ValueType::Struct);
    for (uint64_t i = 0; i < elements->vec.count; ++i) merge_members(merged.get(), &elements->vec.elements[i]);
    merge_members(merged.get(), node);
    Detail::value_drop(node);
    Detail::node_move(node, merged.get());
}

}  // namespace

std::optional<std::string> rewrite_local_reference(std::string_view text, std::string_view namespace_id,
                                                   std::string_view domain) {
    if (!text.starts_with(kLocalPrefix)) return std::nullopt;
    std::string_view prefix = kLocalPrefix;
    if (text.starts_with(kDefinitionsReference)) prefix = kDefinitionsReference;
    std::string_view const rest = text.substr(prefix.size());
    std::string result;
    result.reserve(namespace_id.size() + prefix.size() + domain.size() + 1 + rest.size());
    result.append(namespace_id).append(prefix);
    if (is_foreign_domain(domain)) result.append(domain).push_back('-');
    result.append(rest);
    return result;
}

void normalise_document(ValueNode* node, std::string_view namespace_id, std::string_view domain, uint32_t flags) {
    // Each node is rewritten before its children are queued, and only its own members change, so the queued
    // pointers stay valid.
    std::vector<ValueNode*> pending;
    if (node != nullptr) pending.push_back(node);
    while (!pending.empty()) {
        ValueNode* current = pending.back();
        pending.pop_back();
        if (Detail::is_vector_node(current)) {
            for (uint64_t i = current->vec.count; i > 0; --i) pending.push_back(&current->vec.elements[i - 1]);
        } else if (Detail::is_map_node(current)) {
            normalise_object(current, namespace_id, domain, flags);
            for (uint64_t i = current->map.count; i > 0; --i) pending.push_back(&current->map.members[i - 1]->value);
        }
    }
}

void normalise_for_namespace(ValueNode* node, std::string_view namespace_id, std::string_view domain, uint32_t flags) {
    normalise_document(node, namespace_id, domain, flags);
    if (is_foreign_domain(domain)) {
        ValueNode* definitions = Detail::map_get(node, Keyword::kDefinitions);
        if (Detail::is_map_node(definitions)) {
            OwnedNode qualified;
            Detail::value_set_type(qualified.get(), ValueType::Struct);
            for (uint64_t i = 0; i < definitions->map.count; ++i) {
                Detail::MapMember const* member = definitions->map.members[i];
                OwnedNode copy = OwnedNode::clone_of(&member->value);
                member_insert(qualified.get(), qualified_name(domain, Detail::key_text(member->key)), copy.get());
            }
            member_insert(node, Keyword::kDefinitions, qualified.get());
        }
    }
    if ((flags & kNormaliseMergeAllOf) != 0) flatten_all_of(node);
}

void flatten_all_of(ValueNode* node) {
    // Post-order on an explicit stack: a node is merged once all its members are, so nested "allOf" merge
    // from the inside out. Merging replaces only the node itself, never a node still on the stack above it.
    struct Frame {
        ValueNode* node;
        bool children_done;
    };
    std::vector<Frame> pending;
    if (node != nullptr) pending.push_back({node, false});
    while (!pending.empty()) {
        Frame& top = pending.back();
        ValueNode* current = top.node;
        if (top.children_done) {
            pending.pop_back();
            if (Detail::is_map_node(current)) merge_all_of(current);
            continue;
        }
        top.children_done = true;
        if (Detail::is_vector_node(current)) {
            for (uint64_t i = current->vec.count; i > 0; --i) pending.push_back({&current->vec.elements[i - 1], false});
        } else if (Detail::is_map_node(current)) {
            for (uint64_t i = current->map.count; i > 0; --i) {
                pending.push_back({&current->map.members[i - 1]->value, false});
            }
        } else {
            pending.pop_back();
        }
    }
}

}  // namespace OrvixSrv::Schema
