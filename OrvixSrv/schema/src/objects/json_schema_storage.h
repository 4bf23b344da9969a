#pragma once

// The process-wide store of schema namespaces and their definitions, in which every compiled schema resolves
// its references. It owns one engine store; every JsonSchema compiled in it keeps a plain pointer to it, so
// the store must outlive them all. The engine guards its tables with a reader/writer lock (registration and
// removal exclusive, queries shared) and the table of tracked namespace errors with a mutex of its own, so
// any thread may call any operation.
//
// Bad arguments (a text that is not UTF-8 or holds a NUL) make an operation do nothing and give its "no"
// answer: false, 0, or SUCCESS for namespace_error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv::Schema {
struct SchemaStore;
}  // namespace OrvixSrv::Schema

namespace OrvixSrv {

// Where a schema belongs: its namespace id ("orvix:server") and the domain that owns it ("OrvixSrv" or an
// extension's name).
struct SchemaKey {
    std::string namespace_id;
    std::string domain;
};

// The key of one of the server's own schemas.
SchemaKey server_schema_key(std::string_view namespace_id);

// The check the engine applies to values whose schema asks for a file path, by the helper library's path
// rules (is_valid_full_path, not strict). Separators are read as the server reads client paths on Linux:
// '/' always, '\' in a relative path; a '\' inside a name of an absolute path is refused.
bool is_valid_schema_file_path(char const* text, std::size_t length) noexcept;

struct DefinitionsState {
    int32_t change_count = 0;
    bool changed = false;
};

class JsonSchemaStorage {
public:
    // A new, empty engine store; the server's file path check is installed with it (the engine keeps the
    // first one installed in the process).
    JsonSchemaStorage();
    ~JsonSchemaStorage();
    JsonSchemaStorage(JsonSchemaStorage const&) = delete;
    JsonSchemaStorage& operator=(JsonSchemaStorage const&) = delete;

    // Registers `schema` as the named definition of the key's namespace for the key's domain; with
    // `built_in` it joins the built-in set. A registration that would replace a built-in definition is
    // refused (false).
    bool set_definition(SchemaKey const& key, std::string_view definition_name, ConstValueRef schema, bool built_in);
    // Takes every member of the document's "definitions" as a definition of the key's namespace; `option`
    // is the engine's built-in flag. True when the engine reports no error (its text is dropped).
    bool add_definitions(SchemaKey const& key, ConstValueRef document, bool option);
    // Removes a definition that is not built-in; true when removed.
    bool remove_definition(std::string_view namespace_id, std::string_view definition_name);
    // Removes the namespace's document and its error entry.
    void remove_namespace(std::string_view namespace_id);
    bool is_built_in(std::string_view namespace_id, std::string_view definition_name) const;
    // The namespace holds a definition of that name, built-in or not.
    bool has_definition(std::string_view namespace_id, std::string_view definition_name) const;
    int32_t change_count() const;

    // Keeps a caller's copy of the namespace's document up to date: the target becomes the document (read
    // with `flags` plus 0x1020, its "definitions" as a Map) when its hash differs from the target's, or an
    // empty Struct when the namespace has no definitions. `changed` tells whether the target changed.
    DefinitionsState definitions_if_changed(std::string_view namespace_id, Value& target, uint32_t flags) const;

    // On: a tracked entry with code 0 and an empty text (an existing one is reset); off: the entry goes.
    void track_errors(std::string_view namespace_id, bool on);
    // The recorded code and text when a code above 0 is recorded; SUCCESS otherwise.
    ResultPair namespace_error(std::string_view namespace_id) const;
    // Records the code and text, only for a tracked namespace.
    void report_error(std::string_view namespace_id, ResultPair const& result);

    Schema::SchemaStore* handle() const noexcept { return store_; }

private:
    Schema::SchemaStore* store_;
};

}  // namespace OrvixSrv
