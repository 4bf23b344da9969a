#pragma once

// The registry of a schema store: registering a document's definitions, adding, replacing and removing
// single definitions and whole namespaces, compiling documents and named definitions through the store's
// caches, and the staleness rule that every query applies to a compiled schema before it reads its table.
//
// Every operation runs under the store lock that the calling entry holds: the changing ones (registration,
// add, insert, remove, compile_into_store) under the write lock, the others under at least the read lock.
// Several readers may compile at once; they meet only in the caches, which lock themselves, and no cache lock
// is ever held while compiling.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/document_hash.h"
#include "engine/engine_node_helpers.h"
#include "engine/schema_compiler.h"
#include "engine/schema_store.h"

namespace OrvixSrv::Schema {

// Kind of a document that passed the syntax check but gave the compiler nothing to build (the syntax kind).
inline constexpr uint32_t kErrorKindCompile = 16;
inline constexpr std::string_view kSchemaNotCompiledText{"Schema could not be compiled"};
// What a query reports when a stale compiled table cannot be rebuilt.
inline constexpr std::string_view kCompiledSchemaUnavailableText{"compiled schema unavailable"};

// The option byte with which registered and listed definitions are normalised: keep nested "definitions"
// and write definitions as whole documents.
inline constexpr uint32_t kDefinitionNormaliseOptions = 0x44;

struct EngineError {
    std::string text;
    uint32_t kind = 0;
};

// A document refused because one of its definitions would replace a built-in one; the server reports it
// with the qualified name.
struct BuiltinRefusal {
    std::string qualified_name;
};

// A compiled schema handle, owned by the caller (never null in a result), or the error.
using CompileResult = std::variant<std::unique_ptr<CompiledSchema>, EngineError>;
using StoreCompileResult = std::variant<std::unique_ptr<CompiledSchema>, BuiltinRefusal, EngineError>;

// ---- The structural hash of the document cache.
// SipHash with `CompressionRounds` rounds per 8-byte block and `FinalizationRounds` at the end, fed through
// the StructuralHasher interface. The document cache uses the 1-3 variant with both keys 0: the hash is only
// ever compared inside one process, and a fixed key keeps it deterministic.
template <int CompressionRounds, int FinalizationRounds>
class SipHasher final : public StructuralHasher {
public:
    SipHasher(uint64_t key0, uint64_t key1) noexcept
        : v0_(key0 ^ 0x736f6d6570736575ULL), v1_(key1 ^ 0x646f72616e646f6dULL), v2_(key0 ^ 0x6c7967656e657261ULL),
          v3_(key1 ^ 0x7465646279746573ULL) {}

    void write(void const* data, std::size_t length) noexcept override {
        auto const* bytes = static_cast<unsigned char const*>(data);
        total_length_ += length;
        for (std::size_t i = 0; i < length; ++i) {
            tail_ |= static_cast<uint64_t>(bytes[i]) << (8 * tail_length_);
            if (++tail_length_ == 8) {
                compress(tail_);
                tail_ = 0;
                tail_length_ = 0;
            }
        }
    }

    // The hash of everything written so far; the hasher must not be written to afterwards.
    uint64_t finish() noexcept {
        compress(tail_ | (total_length_ << 56));
        v2_ ^= 0xff;
        rounds(FinalizationRounds);
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    static uint64_t rotate(uint64_t value, int bits) noexcept { return (value << bits) | (value >> (64 - bits)); }

    void rounds(int count) noexcept {
        for (int i = 0; i < count; ++i) {
            v0_ += v1_;
            v1_ = rotate(v1_, 13);
            v1_ ^= v0_;
            v0_ = rotate(v0_, 32);
            v2_ += v3_;
            v3_ = rotate(v3_, 16);
            v3_ ^= v2_;
            v0_ += v3_;
            v3_ = rotate(v3_, 21);
            v3_ ^= v0_;
            v2_ += v1_;
            v1_ = rotate(v1_, 17);
            v1_ ^= v2_;
            v2_ = rotate(v2_, 32);
        }
    }

    void compress(uint64_t block) noexcept {
        v3_ ^= block;
        rounds(CompressionRounds);
        v0_ ^= block;
    }

    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;  // pending bytes, little-endian
    std::size_t tail_length_ = 0;
    uint64_t total_length_ = 0;
};

using DocumentHasher = SipHasher<1, 3>;

// The document cache's key: namespace id, 0xFF, domain, 0xFF, then the document's structure. None when the
// document cannot be hashed (too deep, or holding types beyond Struct); it is then compiled every time.
std::optional<uint64_t> structural_document_hash(std::string_view namespace_id, std::string_view domain,
                                                 ValueNode const* document) noexcept;

// ---- Registration (store write lock).
// Adds every definition of `document`'s "definitions" (and, for each object-valued definition K, its
// object-valued members M as "K/M") with add_definition. Without `builtin`, a definition whose qualified name
// is built-in refuses the whole document before anything changes: the answer is that qualified name.
std::optional<std::string> register_document_definitions(SchemaContext& store, std::string_view namespace_id,
                                                         std::string_view domain, ValueNode const* document,
                                                         bool builtin) noexcept;

// Adds a copy of `node`, normalised for the namespace and domain, under the qualified name of `name`. False,
// with nothing changed, when that name is built-in and `builtin` is not set; with `builtin` the name becomes
// built-in.
bool add_definition(SchemaContext& store, std::string_view namespace_id, std::string_view domain, std::string_view name,
                    ValueNode const* node, bool builtin) noexcept;

// Sets "definitions"."qualified" of the namespace document to `prepared` (consumed), creating the namespace
// when needed. A shared document is copied first, so its other holders keep their snapshot. Unless the old
// member was equal, both generations rise by 1 and the reference and document caches are emptied.
void insert_definition(SchemaContext& store, std::string_view namespace_id, std::string_view qualified,
                       OwnedNode prepared) noexcept;

// Removes the definition `name` (taken as passed, not qualified). False when it is built-in or absent.
bool remove_definition(SchemaContext& store, std::string_view namespace_id, std::string_view name) noexcept;

// Drops the namespace and its built-in definitions; both generations rise by 1 and the reference and document
// caches are emptied. Holders of the namespace document keep it.
void remove_namespace(SchemaContext& store, std::string_view namespace_id) noexcept;

// ---- Compilation.
// Compiles `document` for the namespace and domain, or takes the document cache's table for an equal
// document compiled since the last change. Errors: the first syntax error, or kSchemaNotCompiledText.
CompileResult compile_document(SchemaContext& store, std::string_view namespace_id, std::string_view domain,
                               ValueNode const* document) noexcept;

// Registers the document's definitions and compiles it (store write lock). A refusal changes nothing; a
// compile error puts the namespace document, the built-in set (with `builtin`) and both generations back as
// they were, and empties the definition and reference caches.
StoreCompileResult compile_into_store(SchemaContext& store, std::string_view namespace_id, std::string_view domain,
                                      ValueNode const* document, bool builtin) noexcept;

// The definition that `reference` names (split_reference with `default_namespace_id`), compiled through the
// definition and reference caches. A name that the namespace lacks as a member is walked along its "/"-parts
// through "definitions". Null when it is not found or does not compile.
std::unique_ptr<CompiledSchema> compile_named_definition(SchemaContext& store, std::string_view default_namespace_id,
                                                         std::string_view reference) noexcept;

// {"definitions": {...}} with every definition of the namespace whose name holds no "/" (the "K/M" entries
// are reachable through their parent), each normalised for the server domain with `engine_flags` | 0x44.
OwnedNode namespace_to_value(SchemaContext const& store, std::string_view namespace_id, uint32_t engine_flags) noexcept;

// The compiled node of `schema` that is current for the store: its own table while that is current (or does
// not depend on the store), else the one in its recompile slot, else the schema node compiled again into the
// slot. None when that compilation fails (report kCompiledSchemaUnavailableText).
std::optional<CompiledRef> compiled_node_of(SchemaContext& store, CompiledSchema const& schema) noexcept;

// ---- Reference texts for another domain.
// `reference`, written inside `schema`, as `target_domain` must spell it: prefixed with the namespace id for
// a schema of the server domain; as it is within the schema's own domain; otherwise a definition reference
// qualified with the schema's namespace id and domain.
std::string reference_for_domain(CompiledSchema const& schema, std::string_view reference,
                                 std::string_view target_domain);

// The first "$ref" among the "allOf" elements of `node` (each element's own "$ref", then depth first into its
// "allOf", at most kMaxLookupDepth levels) whose reference_for_domain is not empty; the answer is that
// qualified text.
std::optional<std::string> find_branch_reference(CompiledSchema const& schema, ValueNode const* node,
                                                 std::string_view target_domain);

}  // namespace OrvixSrv::Schema
