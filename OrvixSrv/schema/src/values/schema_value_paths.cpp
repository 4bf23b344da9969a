#include "values/schema_value_paths.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "Helper/numbers.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Views.h"
#include "bridge/schema_bridge.h"
#include "objects/schema_object_support.h"

namespace OrvixSrv {

using ObjectSupport::node_of;

namespace {

// Creates the missing element and gives it the schema's default; an unbound node when nothing was created.
ValueRef create_with_default(ValueRef parent, std::string const& element, PathElementKind kind,
                             JsonSchema const& schema) {
    SymbolStep const made = SymbolPath::child(parent, element, true, kind);
    if (made.node.bound()) {
        schema.default_value(made.node, 0);
    }
    return made.node;
}

// Leading white space, an optional sign, then at least one digit: what the index reader takes as a number.
bool starts_with_number(std::string const& text) noexcept {
    std::size_t position = 0;
    while (position < text.size() && (text[position] == ' ' || (text[position] >= '\t' && text[position] <= '\r'))) {
        ++position;
    }
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        ++position;
    }
    return position < text.size() && text[position] >= '0' && text[position] <= '9';
}

}  // namespace

Value value_keys(ConstValueRef node) {
    Value keys;
    VectorView const list = keys.set_type(ValueType::Vector).get_vector();
    ValueType const type = node.type();
    if (type == ValueType::Vector) {
        uint64_t const size = node.size();
        list.reserve(size);
        for (uint64_t index = 0; index < size; ++index) list << Value(static_cast<int>(index));
    } else if (is_object_type(type)) {
        ConstObjectView const members = node.get_object();
        list.reserve(members.size());
        for (std::string_view const name : members.keys()) list << Value(name);
    }
    return keys;
}

SymbolQuery SymbolPath::query(char const* path, std::string const& key, ValueRef root, JsonSchemaPtr schema,
                              uint32_t flags, uint64_t skip) {
    bool const stop_before_last = key.empty() && (flags & kQueryStopBeforeLast) != 0;
    bool const key_step = !key.empty() && (flags & kQueryStopBeforeLast) == 0;
    bool const create = (flags & kQueryCreate) != 0;
    if (!key_step && !create) {
        schema.reset();
    }

    SymbolPath walker(path != nullptr ? path : "");
    if (!walker.is_valid()) {
        return {};
    }
    ValueRef current = root;
    bool created = false;
    while (walker.next()) {
        // Skipped elements name the symbol whose value the root is; they move neither node nor schema.
        if (skip > 0) {
            --skip;
            continue;
        }
        if (stop_before_last && walker.is_last()) {
            break;
        }
        std::string const& element = walker.current();
        if (element == kKeyPlaceholder) {
            if (!current.bound()) {
                return {ValueRef(), created};
            }
            current.set(value_keys(current));
            continue;
        }
        bool const is_index = walker.is_index();
        if (current.type() == ValueType::Vector && !is_index) {
            return {};
        }
        PathElementKind const kind = is_index ? PathElementKind::Index : PathElementKind::Name;
        SymbolStep step = child(current, element, false, kind);
        if (schema) {
            schema = schema->child(element);
        }
        if (!step.node.bound()) {
            if (!schema || !step.applicable || !create) {
                return {ValueRef(), created};
            }
            step.node = create_with_default(current, element, kind, *schema);
            if (!step.node.bound()) {
                return {ValueRef(), created};
            }
            created = true;
        }
        if (!step.applicable) {
            return {ValueRef(), created};
        }
        current = step.node;
    }

    if (key_step) {
        SymbolStep const step = child(current, key, false, PathElementKind::Any);
        if (schema) {
            schema = schema->child(key);
        }
        ValueRef found = step.node;
        if (!found.bound() && schema && create) {
            found = create_with_default(current, key, PathElementKind::Any, *schema);
            created = created || found.bound();
        }
        current = found;
    }
    return {current, created};
}

ErrorValue remove_value_by_schema_path(ValueRef node, std::string const& text, JsonSchema const& schema) {
    ValueType const type = node.type();
    if (type == ValueType::Vector) {
        // The index reader answers 0 for a text without digits; removing element 0 for «name» or «» would
        // delete an element the path never named. Such a text names no element, so it is answered like an
        // index beyond the end, which callers already handle.
        if (!starts_with_number(text)) {
            return ErrorValue::ENTRY_NOT_FOUND;
        }
        int64_t const index = Strings::leading_int32(text);
        // A negative index wraps beyond every size, so the vector reports it as an element that does not exist.
        return node.get_vector().remove(static_cast<uint64_t>(index));
    }
    if (type == ValueType::Map) {
        ObjectView const members = node.get_object();
        auto const found = members.find(text);
        if (found != members.end()) {
            members.remove(found);
        }
        return ErrorValue::SUCCESS;
    }
    if (type != ValueType::Struct) {
        return ErrorValue::TYPE_MISMATCH;
    }
    ObjectView const members = node.get_object();
    auto const found = members.find(text);
    if (found == members.end()) {
        return ErrorValue::SUCCESS;
    }
    ValueRef const member = *found;
    switch (member.type()) {
    case ValueType::Null:
        if (!schema.is_required(text)) {
            members.remove(found);
        } else if (JsonSchemaPtr const member_schema = schema.child(text)) {
            member.set_type(member_schema->type());
        }
        return ErrorValue::SUCCESS;
    // Only a member that holds neither children nor Null is refused. Objects read from JSON are Structs,
    // so a nested object is emptied like a map; refusing it would make every nested object unremovable.
    case ValueType::Map:
    case ValueType::Struct:
    case ValueType::Vector: member.clear(); return ErrorValue::SUCCESS;
    default: return ErrorValue::TYPE_MISMATCH;
    }
}

std::optional<Value> value_at_path(char const* path, ConstValueRef value) {
    if (!value.bound() || path == nullptr) {
        return std::nullopt;
    }
    Value found;
    if (Schema::event_value_at_path(node_of(value), path, std::strlen(path), node_of(found)) != 1) {
        return std::nullopt;
    }
    return found;
}

}  // namespace OrvixSrv
