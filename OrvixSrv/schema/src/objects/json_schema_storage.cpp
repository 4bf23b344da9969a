/*
 * Carries the store's operations over to the C-style engine bridge. A typical method copies its
 * text arguments with c_text, gives up with its "no" answer when one is refused, calls one bridge
 * function on the shared store_ handle and turns the integer it gets back into a bool or a
 * ResultPair. The methods that answer from a namespace's contents read its whole document into a
 * local Value and look at "definitions" there. Errors written by report_error are read back by
 * namespace_error, and track_errors must have switched the namespace on before that.
 */
#include "objects/json_schema_storage.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "Helper/path_validation.h"
#include "Helper/server_names.h"
#include "Helper/value_hash.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Views.h"
#include "bridge/schema_bridge.h"
#include "engine/schema_vocabulary.h"
#include "objects/schema_object_support.h"

namespace OrvixSrv {

using ObjectSupport::c_text;
using ObjectSupport::node_of;

namespace {

// The namespace document as clients keep it: definitions written out in full, "definitions" kept.
constexpr uint32_t kDefinitionsDocumentFlags = 0x1020;

// A Null value, an empty container or an empty text holds nothing a caller could lose.
bool holds_nothing(ConstValueRef value) noexcept {
    // The size test is kept to containers and Binary; a scalar such as false or 0 is content and
    // makes the answer false.
    ValueType const type = value.type();
    if (type == ValueType::Null) return true;
    if (is_object_type(type) || type == ValueType::Vector || type == ValueType::Binary) return value.size() == 0;
    return false;
}

}  // namespace

SchemaKey server_schema_key(std::string_view namespace_id) {
    return SchemaKey{std::string(namespace_id), kServerDomain};
}

bool is_valid_schema_file_path(char const* text, std::size_t length) noexcept {
    // A null pointer is settled before the view is built: with length 0 it passes as an absent
    // path, with any other length it is refused. A non-null empty text still goes through the path
    // rules.
    if (text == nullptr) return length == 0;
    std::string_view const path(text, length);
    // A NUL names no file on Linux; the name rules refuse it as a control character.
    return File::is_valid_full_path(path, false);
}

JsonSchemaStorage::JsonSchemaStorage() : store_(Schema::schema_store_create()) {
    Schema::schema_set_file_name_check(&is_valid_schema_file_path);
}

JsonSchemaStorage::~JsonSchemaStorage() { Schema::schema_store_release(store_); }

bool JsonSchemaStorage::set_definition(SchemaKey const& key, std::string_view definition_name, ConstValueRef schema,
                                       bool built_in) {
    // The copies are named locals because the bridge gets their c_str() pointers, which must stay
    // valid until the call returns.
    std::optional<std::string> const id = c_text(key.namespace_id);
    std::optional<std::string> const domain = c_text(key.domain);
    std::optional<std::string> const name = c_text(definition_name);
    if (!id || !domain || !name) return false;
    // Only the code 1 counts as registered; whatever else the engine answers becomes false.
    return Schema::schema_store_add_definition(store_, id->c_str(), domain->c_str(), name->c_str(), node_of(schema),
                                               built_in ? 1 : 0) == 1;
}

bool JsonSchemaStorage::add_definitions(SchemaKey const& key, ConstValueRef document, bool option) {
    std::optional<std::string> const id = c_text(key.namespace_id);
    std::optional<std::string> const domain = c_text(key.domain);
    if (!id || !domain) return false;
    // Success is 0 here, while set_definition and remove_definition test for 1, so the comparisons
    // cannot be made uniform. The two null arguments mean that no sink is given for the error
    // text.
    return Schema::schema_store_add_document(store_, id->c_str(), domain->c_str(), node_of(document), option ? 1 : 0,
                                             nullptr, nullptr) == 0;
}

bool JsonSchemaStorage::remove_definition(std::string_view namespace_id, std::string_view definition_name) {
    std::optional<std::string> const id = c_text(namespace_id);
    std::optional<std::string> const name = c_text(definition_name);
    if (!id || !name) return false;
    return Schema::schema_store_remove_definition(store_, id->c_str(), name->c_str()) == 1;
}

void JsonSchemaStorage::remove_namespace(std::string_view namespace_id) {
    std::optional<std::string> const id = c_text(namespace_id);
    if (!id) return;
    Schema::schema_store_remove_namespace(store_, id->c_str());
}

bool JsonSchemaStorage::is_built_in(std::string_view namespace_id, std::string_view definition_name) const {
    std::optional<std::string> const id = c_text(namespace_id);
    std::optional<std::string> const name = c_text(definition_name);
    if (!id || !name) return false;
    return Schema::schema_store_is_builtin_definition(store_, id->c_str(), name->c_str()) == 1;
}

bool JsonSchemaStorage::has_definition(std::string_view namespace_id, std::string_view definition_name) const {
    std::optional<std::string> const id = c_text(namespace_id);
    if (!id) return false;
    Value document;
    Schema::schema_store_namespace_to_value(store_, id->c_str(), kDefinitionsDocumentFlags, node_of(document));
    // The lookup goes through a const reference, and bound() covers a namespace whose document has
    // no "definitions" member.
    ConstValueRef const definitions = ConstValueRef(document)[Schema::Keyword::kDefinitions.data()];
    return definitions.bound() && definitions.contains(std::string(definition_name).c_str());
}

int32_t JsonSchemaStorage::change_count() const {
    int32_t const count = Schema::schema_store_generation(store_);
    // A negative answer is folded into 0, so callers never see a count below zero.
    return count < 0 ? 0 : count;
}

DefinitionsState JsonSchemaStorage::definitions_if_changed(std::string_view namespace_id, Value& target,
                                                           uint32_t flags) const {
    DefinitionsState state;
    // The count is read before the document. A registration that lands between the two reads then
    // pairs an older count with a newer document, which costs a caller comparing counts one extra
    // read; in the opposite order it would miss that change.
    state.change_count = change_count();
    Value document;
    if (std::optional<std::string> const id = c_text(namespace_id)) {
        // The caller's flags are ORed with the fixed ones, so they can add bits but cannot switch
        // off the form that the hash comparison below relies on.
        Schema::schema_store_namespace_to_value(store_, id->c_str(), flags | kDefinitionsDocumentFlags,
                                                node_of(document));
    }
    ValueRef const definitions = ValueRef(document)[Schema::Keyword::kDefinitions.data()];
    // An id refused by c_text leaves the document as constructed, so it ends here just like a
    // namespace without definitions: the target is emptied.
    if (!definitions.bound() || holds_nothing(definitions)) {
        // This has to be worked out before the target is cleared. A Null target turns into an
        // empty Struct yet reports no change, since nothing was lost.
        state.changed = !holds_nothing(target);
        target.set_type(ValueType::Struct);
        target.clear();
        return state;
    }
    // Converting comes before hashing so that the hash is taken of the very form that gets stored
    // and compared on the next call.
    definitions.convert(ValueType::Map);
    // Equal hashes leave the target untouched and `changed` false, even when the change count has
    // moved, for example because a different namespace was altered.
    if (Hash::value_hash(document) != Hash::value_hash(target)) {
        target = std::move(document);
        state.changed = true;
    }
    return state;
}

void JsonSchemaStorage::track_errors(std::string_view namespace_id, bool on) {
    std::optional<std::string> const id = c_text(namespace_id);
    if (!id) return;
    Schema::schema_store_track_errors(store_, id->c_str(), on ? 1 : 0);
}

ResultPair JsonSchemaStorage::namespace_error(std::string_view namespace_id) const {
    std::optional<std::string> const id = c_text(namespace_id);
    if (!id) return ResultPair();
    std::string text;
    // The sink appends, so the text has to start out empty.
    int32_t const code = Schema::schema_store_get_error(store_, id->c_str(), &text, &ObjectSupport::append_to_string);
    // Code 0 is what a freshly tracked namespace holds; it and negative codes give SUCCESS, and
    // any text collected is dropped.
    if (code <= 0) return ResultPair();
    return ResultPair(static_cast<ErrorValue>(code), text);
}

void JsonSchemaStorage::report_error(std::string_view namespace_id, ResultPair const& result) {
    std::optional<std::string> const id = c_text(namespace_id);
    if (!id) return;
    char const* const text = result.text();
    // The length comes from strlen, so result.text() must be a NUL-terminated text. The code is
    // stored as the plain number that namespace_error casts back to ErrorValue.
    Schema::schema_store_report_error(store_, id->c_str(), static_cast<int32_t>(result.result()), text,
                                      std::strlen(text));
}

}  // namespace OrvixSrv
