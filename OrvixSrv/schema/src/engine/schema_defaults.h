#pragma once

// The default value that a schema document implies: built by one walk over the document (not over compiled
// nodes) and the documents of other namespaces in the store, for the initial value of a domain or symbol and
// for the members that a partial write leaves out. Where no default can be composed the answer is Null; the
// one failure is a default that would build more than kMaxDefaultFillElements elements and members, which
// the composition reports as an engine error instead of allocating it.
//
// Everything reads the store under the caller's read lock; composed values are owned by the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/engine_node_helpers.h"
#include "engine/schema_references.h"
#include "engine/schema_store.h"

namespace OrvixSrv::Schema {

// A level nested deeper than this composes nothing, which ends cyclic or absurdly deep documents quietly.
inline constexpr uint32_t kMaxDefaultDepth = 256;
// The type-name lookup follows at most this many references in a row.
inline constexpr uint32_t kMaxDefaultReferenceHops = 256;
// "minItems" is the schema author's and may be any size, and a definition that several properties refer to
// is built once per reference, so definitions sharing one below them double the default per level. A default
// that would build more than this many elements and members fails instead of exhausting the heap (which would
// end the process). The budget holds for the whole default, not per array or object: every element a fill
// pushes, every member inserted, and every element and member of a "default", "const", enum entry or item
// default copied into it counts, before it is built.
inline constexpr uint64_t kMaxDefaultFillElements = 1048576;
inline constexpr std::string_view kDefaultFillTooLarge{"default of minItems exceeds 1048576 elements"};

struct DefaultResult {
    OwnedNode value;
    // The value, or its start, came from a "default" keyword; steers how branch results combine.
    bool explicit_default = false;
    // Set when the composition failed as a whole; the value is then Null.
    std::optional<std::string_view> engine_error;
};

// The defaults of referenced definitions composed so far in one walk. A definition that several properties
// or branches refer to would otherwise be composed once per reference, doubling per level of such sharing.
// A composition depends only on what the key holds (the store is read only), so a remembered one is copied
// and charged to the budget with what its composition built, exactly as composing it again would.
struct ReferenceMemo {
    struct Key {
        ValueNode const* target;
        std::string domain;
        ValueNode const* document;
        std::string namespace_id;
        bool all_members;
        uint32_t depth;
        // The reference stack before the target is entered: it decides which references end as cycles.
        std::vector<ValueNode const*> stack;
        bool operator==(Key const&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(Key const& key) const noexcept;
    };
    struct Composed {
        OwnedNode value;
        bool explicit_default;
        uint64_t cost;  // elements and members its composition built
    };

    Composed const* find(Key const& key) const;
    // Keeps a copy of `value`, unless the copies held would pass kMaxDefaultFillElements entries: the memo
    // never holds more than one budget's worth, and what it drops is composed again.
    void remember(Key key, ValueNode const* value, bool explicit_default, uint64_t cost);

private:
    std::unordered_map<Key, Composed, KeyHash> entries_;
    uint64_t held_ = 0;
};

// Shared by every level of one composition.
struct DefaultsWalk {
    SchemaContext const& store;
    // The schema nodes entered through "$ref" on the current chain; a target already here is a cycle.
    std::vector<ValueNode const*> reference_stack;
    // Elements and members built so far, against kMaxDefaultFillElements.
    uint64_t fill_elements = 0;
    ReferenceMemo reference_memo{};
};

DefaultResult compose_default(DefaultsWalk& walk, LookupContext const& context, ValueNode const* schema,
                              std::string_view namespace_id, bool all_members, uint32_t depth);

// Fills `member` (a value under an "additionalProperties" schema `additional`) with the members that the
// schema's default adds; a Null member becomes that default. Answers the engine error of a failed
// composition, if any.
std::optional<std::string_view> fill_additional_defaults(DefaultsWalk& walk, LookupContext const& context,
                                                         ValueNode const* additional, std::string_view namespace_id,
                                                         bool all_members, ValueNode* member, uint32_t depth);

// Inserts deep copies of the members of `source` whose keys `target` lacks; nested maps are not merged.
// Nothing unless both are maps (Map or Struct).
void fill_missing_members(ValueNode* target, ValueNode const* source) noexcept;

// The JSON type name that a schema states or implies ("object", "array", ...), following "$ref" and asking the
// branches when it names none; empty when it names none. The text views the document or a constant.
std::string_view schema_type_name(DefaultsWalk const& walk, LookupContext const& context, ValueNode const* schema,
                                  std::string_view namespace_id, uint32_t depth);

// "items" when it is an object schema, the first element of an "items" array, else null.
ValueNode const* items_schema(ValueNode const* schema) noexcept;

// Whether the inherited "function" keyword of the schema is the boolean true.
bool is_function_schema(SchemaContext const& store, LookupContext const& context, ValueNode const* schema,
                        std::string_view namespace_id) noexcept;

// One step of the path of a value being prepared: a member key or an item index.
using PreparedPathSegment = std::variant<std::string, uint64_t>;
using PathStack = std::vector<PreparedPathSegment>;

// Answers the default of a member missing from the object at a path below a root schema. Holds references
// only: the store, root and document must outlive it (the store's read lock held throughout).
class DefaultProvider {
public:
    DefaultProvider(SchemaContext const& store, ValueNode const* root_schema, ValueNode const* namespace_document,
                    std::string namespace_id) noexcept
        : store_(store), root_schema_(root_schema), namespace_document_(namespace_document),
          namespace_id_(std::move(namespace_id)) {}

    // The default of `member` of the object at `path`: Null when its schema composes none; nothing when no
    // schema describes the member (or the path), or when its default cannot be composed.
    std::optional<OwnedNode> member_default(PathStack const& path, std::string_view member) const;

private:
    SchemaContext const& store_;
    ValueNode const* root_schema_;
    ValueNode const* namespace_document_;
    std::string namespace_id_;
};

}  // namespace OrvixSrv::Schema
