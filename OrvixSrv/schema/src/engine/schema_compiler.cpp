/*
 * Compiles a schema object graph into a flat table of nodes that name one another by index, and
 * offers lookups over finished tables. compile_node numbers a schema on first sight, then hands
 * its keywords to the logic, object, array and scalar builders, which call compile_node again for
 * sub-schemas. A "$ref" within the document becomes a link inside the table; one that names a
 * document usually becomes a separate table obtained through the store's reference cache. When the
 * root is done, link shortens chains of plain references, drops unreachable nodes and renumbers
 * the rest, so an index taken before link means nothing after it. The lookups at the end follow
 * references and branches of linked tables up to a depth bound.
 */
#include "engine/schema_compiler.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/engine_helpers.h"
#include "engine/schema_engine_helpers.h"
#include "engine/schema_value_type.h"
#include "engine/schema_vocabulary.h"
#include "regex/pattern_cache.h"

namespace OrvixSrv::Schema {
namespace {

constexpr char kPointerMark = '#';
constexpr std::size_t kReservedNodes = 32;

bool is_schema_object(ValueNode const* node) noexcept { return Detail::is_map_node(node); }

// Both the type code and the storage kind must say Bool; a value that matches in just one of them
// is no boolean schema and no boolean rule.
bool is_bool_node(ValueNode const* node) noexcept {
    return node != nullptr && node->type_code == Detail::kCodeBool && node->storage == Detail::StorageKind::Bool;
}

// An object or a boolean: the forms a sub-schema keyword takes.
bool is_schema_form(ValueNode const* node) noexcept { return is_schema_object(node) || is_bool_node(node); }

// How a compilation ended. A failure caused by the depth bound depends on where the compilation started, so
// the reference cache does not record it.
struct Outcome {
    // Null when the compilation failed. Both flags stay false when the document or the pointer was
    // not found, and when the failure came out of the reference cache.
    CompiledNodeTableRef table;
    bool depth_exceeded = false;
    bool references_exceeded = false;  // the reason was a reference chain beyond kMaxCompileReferenceChain
};

// Where a nested cross-document compilation starts: the depth and the references followed above it.
struct StartDepth {
    // compile_node adds its own depth to this before it compares with kMaxCompileDepth, so a chain
    // through several documents is measured as one nesting.
    uint32_t depth = 0;
    uint32_t references = 0;
};

Outcome compile_table(SchemaContext& store, ValueNode const* schema, ValueNode const* document,
                      std::string_view document_name, std::vector<std::string>& keys_in_progress, StartDepth base,
                      std::optional<uint8_t> root_record_type);
// Declared ahead because a cross-document reference closes a circle: compile_node leads to
// reference_target, compile_cached, compile_definition_at, compile_table and back to compile_node.
Outcome compile_cached(SchemaContext& store, std::string_view document_name, std::string_view pointer,
                       std::vector<std::string>& keys_in_progress, StartDepth base);

// (schema object identity, document number)
struct ObjectKey {
    ValueNode const* object;
    // Part of the key because a "#..." reference inside an object resolves against the document
    // under which the object was reached. The same object met under two document names therefore
    // gets two nodes.
    uint32_t document;
    bool operator==(ObjectKey const&) const = default;
};
struct ObjectKeyHash {
    std::size_t operator()(ObjectKey const& key) const noexcept {
        // The multiplication spreads small document numbers over the high bits before they are
        // mixed in. Document 0 leaves the pointer hash as it is.
        return std::hash<ValueNode const*>{}(key.object) ^
               (static_cast<std::size_t>(key.document) * 0x9E3779B97F4A7C15ull);
    }
};

// The state of one table's compilation, shared by the mutually recursive functions below. A nested
// cross-document compilation builds a context of its own and shares just the store and
// keys_in_progress; depth and reference count reach it as start values, and its failure flags come
// back in the Outcome.
struct CompileContext {
    SchemaContext& store;
    // The cache keys of the definitions being compiled up the stack, pushed and popped by
    // compile_cached. A reference to one of them must not start another nested compilation.
    std::vector<std::string>& keys_in_progress;
    // Grows while sub-schemas are compiled, which can move its storage. Hold a node by its index
    // across a call to compile_node, never by reference or pointer.
    std::vector<SchemaNode> nodes;
    // The document names seen; the index of a name is its document number.
    std::vector<std::string> document_names;
    // Runs parallel to document_names: the same number finds the name in one and the root node in
    // the other.
    std::vector<ValueNode const*> documents;
    // An entry is made before the node's own sub-schemas are compiled, so it may lead to a node
    // whose rules are not filled in yet. That is enough to store its index, and it ends recursion
    // in cyclic schemas.
    std::unordered_map<ObjectKey, NodeIndex, ObjectKeyHash> compiled;
    // Depth at which this compilation started: nested cross-document compilations continue the count.
    uint32_t base_depth = 0;
    // Copied into the finished table, where it also decides whether the store's compile generation
    // is noted.
    bool uses_references = false;
    bool depth_exceeded = false;
    // References being followed on the current path, counting those of the compilations up the stack.
    uint32_t references_on_path = 0;
    bool references_exceeded = false;

    // Before following one more reference: false (and the compilation fails) beyond the chain bound.
    bool enter_reference() noexcept {
        // On success the caller owes one decrement of references_on_path once the target is
        // compiled, since the count covers the current path and not the whole table. Running out
        // also sets depth_exceeded, because this failure too depends on how many references came
        // before and must stay out of the reference cache.
        if (references_on_path >= kMaxCompileReferenceChain) {
            depth_exceeded = true;
            references_exceeded = true;
            return false;
        }
        ++references_on_path;
        return true;
    }

    // A name seen before keeps its number and the document node first registered with it; the
    // `document` argument is then ignored.
    uint32_t document_number(std::string_view name, ValueNode const* document) {
        for (std::size_t i = 0; i < document_names.size(); ++i) {
            if (document_names[i] == name) return static_cast<uint32_t>(i);
        }
        document_names.emplace_back(name);
        documents.push_back(document);
        return static_cast<uint32_t>(document_names.size() - 1);
    }
};

using Compiled = std::optional<NodeIndex>;

Compiled compile_node(CompileContext& context, ValueNode const* schema, uint32_t document, uint32_t depth);

// ---- The members of one schema object

// The keywords an ordinary schema object is compiled from. Most schema objects hold a handful of members
// while the compiler reads some forty keywords, so the members are read once, each dispatched on its name
// into a fixed table, instead of searching the object once per keyword.
enum class Key : uint8_t {
    WriteValue,
    Convert,
    Ref,
    Function,
    AllOf,
    AnyOf,
    OneOf,
    Not,
    If,
    Then,
    Else,
    Enum,
    Const,
    Properties,
    AdditionalProperties,
    PatternProperties,
    Dependencies,
    PropertyNames,
    Required,
    MinProperties,
    MaxProperties,
    Items,
    AdditionalItems,
    Contains,
    MinItems,
    MaxItems,
    UniqueItems,
    // The keywords of ScalarRules run from MinLength to FormatMaximum.
    Type,
    MinLength,
    MaxLength,
    Minimum,
    Maximum,
    MultipleOf,
    ExclusiveMinimum,
    ExclusiveMaximum,
    ContentEncoding,
    ContentMediaType,
    Pattern,
    Format,
    FormatMinimum,
    FormatMaximum,
    // Read only to tell whether the implicit-access lookup can find anything.
    AllowImplicitAccess,
    // Serves both as the number of keywords and as the answer for an unknown name, so it must stay
    // last. A keyword added above it needs its name at the same position in kKeyNames.
    Count
};
constexpr std::size_t kKeyCount = static_cast<std::size_t>(Key::Count);

// The names, in Key order.
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    Keyword::kWriteValue,
    Keyword::kConvert,
    Keyword::kRef,
    Keyword::kFunction,
    Keyword::kAllOf,
    Keyword::kAnyOf,
    Keyword::kOneOf,
    Keyword::kNot,
    Keyword::kIf,
    Keyword::kThen,
    Keyword::kElse,
    Keyword::kEnum,
    Keyword::kConst,
    Keyword::kProperties,
    Keyword::kAdditionalProperties,
    Keyword::kPatternProperties,
    Keyword::kDependencies,
    Keyword::kPropertyNames,
    Keyword::kRequired,
    Keyword::kMinProperties,
    Keyword::kMaxProperties,
    Keyword::kItems,
    Keyword::kAdditionalItems,
    Keyword::kContains,
    Keyword::kMinItems,
    Keyword::kMaxItems,
    Keyword::kUniqueItems,
    Keyword::kType,
    Keyword::kMinLength,
    Keyword::kMaxLength,
    Keyword::kMinimum,
    Keyword::kMaximum,
    Keyword::kMultipleOf,
    Keyword::kExclusiveMinimum,
    Keyword::kExclusiveMaximum,
    Keyword::kContentEncoding,
    Keyword::kContentMediaType,
    Keyword::kPattern,
    Keyword::kFormat,
    Keyword::kFormatMinimum,
    Keyword::kFormatMaximum,
    Keyword::kAllowImplicitAccess,
};

constexpr std::string_view key_name(Key key) noexcept { return kKeyNames[static_cast<std::size_t>(key)]; }

// The keys grouped by the length of their names, so that a member name is compared only with the few
// keywords of its own length.
constexpr std::size_t kLongestKeyName = 20;
// With a longest name of 20 bytes, first has 22 entries: one for each length from 0 to 20 and a
// closing one, so that first[n + 1] can be read for n = 20 as well.
struct KeysByLength {
    // The keys of names of length n are keys[first[n]] up to keys[first[n + 1]].
    std::array<uint8_t, kLongestKeyName + 2> first{};
    std::array<Key, kKeyCount> keys{};
};

// Fills the groups with one pass over the names for each length, at compile time. Where no name
// has length n, first[n] equals first[n + 1] and the group is empty. Within a group the keys keep
// their enum order. The 42 keywords fit the uint8_t positions.
constexpr KeysByLength keys_by_length() noexcept {
    KeysByLength index;
    std::size_t at = 0;
    for (std::size_t length = 0; length <= kLongestKeyName; ++length) {
        index.first[length] = static_cast<uint8_t>(at);
        for (std::size_t key = 0; key < kKeyCount; ++key) {
            if (kKeyNames[key].size() == length) index.keys[at++] = static_cast<Key>(key);
        }
    }
    index.first[kLongestKeyName + 1] = static_cast<uint8_t>(at);
    return index;
}
constexpr KeysByLength kKeysByLength = keys_by_length();
// A name beyond the bound would fall into no group and key_of could never find it. The closing
// entry would then be smaller than kKeyCount, which this check turns into a build error.
static_assert(kKeysByLength.first[kLongestKeyName + 1] == kKeyCount, "a keyword is longer than kLongestKeyName");

// Key::Count for a name that is none of the keywords.
Key key_of(std::string_view name) noexcept {
    // Both tests guard what follows: the length indexes kKeysByLength.first, and the comparison
    // below reads name[0].
    if (name.empty() || name.size() > kLongestKeyName) return Key::Count;
    for (std::size_t i = kKeysByLength.first[name.size()]; i < kKeysByLength.first[name.size() + 1]; ++i) {
        Key const key = kKeysByLength.keys[i];
        // Keywords of one length mostly differ in their first byte, which spares most full comparisons.
        if (key_name(key)[0] == name[0] && key_name(key) == name) return key;
    }
    return Key::Count;
}

// The members of a Map or Struct schema object by keyword; null for an absent keyword. Member names are
// unique, so each keyword names at most one member, as a lookup by name would find it.
class SchemaMembers {
public:
    explicit SchemaMembers(ValueNode const* schema) noexcept : schema_(schema) {
        for (uint64_t i = 0;; ++i) {
            std::optional<MemberRef> const member = member_at(schema, i);
            if (!member) break;
            Key const key = key_of(member->name);
            if (key != Key::Count) found_[static_cast<std::size_t>(key)] = member->value;
        }
    }

    ValueNode const* schema() const noexcept { return schema_; }
    ValueNode const* operator[](Key key) const noexcept { return found_[static_cast<std::size_t>(key)]; }

private:
    // Kept for helpers that look a member up by name again in order to convert it, as count_limit,
    // format_bound and function_of need.
    ValueNode const* schema_;
    // Pointers into the schema, not copies: the schema must outlive this object and stay
    // unchanged.
    std::array<ValueNode const*, kKeyCount> found_{};
};

// The text of a String or Any member in text storage, when it is valid UTF-8.
std::optional<std::string_view> text_of(ValueNode const* member) noexcept {
    // Callers treat an empty answer as an absent keyword. A "$ref" or "pattern" whose text is not
    // UTF-8 therefore sets no rule, and the compilation goes on.
    std::optional<std::string_view> const text = schema_text(member);
    if (!text || !utf8_is_valid(*text)) return std::nullopt;
    return text;
}

// One sub-schema into `out`; false when it fails to compile, and the schema holding it fails.
bool compile_into(CompileContext& context, ValueNode const* schema, uint32_t document, uint32_t depth,
                  std::optional<NodeIndex>& out) {
    out = compile_node(context, schema, document, depth);
    return out.has_value();
}

// Sub-schemas of one keyword: every element of a Vector, each of which must compile, or the schema holding
// them fails. Anything that is not a Vector has none.
bool compile_elements(CompileContext& context, ValueNode const* list, uint32_t document, uint32_t depth,
                      std::vector<NodeIndex>& out) {
    if (!Detail::is_vector_node(list)) return true;
    out.reserve(static_cast<std::size_t>(list->vec.count));
    for (uint64_t i = 0; i < list->vec.count; ++i) {
        // The element's address becomes its identity in context.compiled, so the list's storage
        // must stay in place until the whole compilation has ended.
        Compiled index = compile_node(context, &list->vec.elements[i], document, depth);
        if (!index) return false;
        out.push_back(*index);
    }
    return true;
}

LookupContext lookup_context(CompileContext const& context, uint32_t document) {
    return LookupContext{std::string(), context.documents[document]};
}

// Whether `schema` has a member that the implicit-access lookup reads: its two keywords, "$ref" or a branch
// list. Without one the lookup finds nothing.
bool has_access_keywords(ValueNode const* schema) noexcept {
    for (uint64_t i = 0;; ++i) {
        std::optional<MemberRef> const member = member_at(schema, i);
        if (!member) return false;
        switch (key_of(member->name)) {
        case Key::AllowImplicitAccess:
        case Key::Function:
        case Key::Ref:
        case Key::AllOf:
        case Key::AnyOf:
        case Key::OneOf: return true;
        default: break;
        }
    }
}

ImplicitMarker marker_of(CompileContext const& context, ValueNode const* schema, uint32_t document) {
    // Most property schemas have none of those members; only the others need the lookup through references.
    if (!has_access_keywords(schema)) return ImplicitMarker::Free;
    // The one document number selects both the root in which local references resolve and the name
    // that goes with it, so the two agree.
    return member_access_kind(context.store, lookup_context(context, document), schema,
                              context.document_names[document]);
}

// An Int member 10 gives tag Integer with integer 10 and real 10.0; a Double member 2.5 gives tag
// Double with real 2.5. The exact integer is kept beside the real because a double rounds integers
// beyond 2^53. A null member, one of another type, or an object without a kData text leaves the
// tag Absent, which means no bound and no failure.
NumberBound number_bound(ValueNode const* member) {
    NumberBound bound;
    if (member == nullptr) return bound;
    uint8_t const code = member->type_code;
    bool const numeric = code == Detail::kCodeInt || code == Detail::kCodeDouble || code == Detail::kCodeInt64 ||
                         code == Detail::kCodeUInt64 || code == Detail::kCodeUInt32;
    if (numeric) {
        if (std::optional<NumericValue> number = number_of(member)) {
            bound.tag = number->is_double ? BoundTag::Double : BoundTag::Integer;
            bound.real = number->is_double ? number->real : static_cast<double>(number->integer);
            bound.integer = number->integer;
        }
        return bound;
    }
    // The bound is named here instead of given. The reference is stored as text and not resolved
    // during compilation.
    if (is_schema_object(member)) {
        if (std::optional<std::string_view> reference = member_as_text(member, Keyword::kData)) {
            bound.tag = BoundTag::DataReference;
            bound.data_reference = std::string(*reference);
        }
    }
    return bound;
}

// The member table answers the usual case, an absent keyword, without a search by name. A member
// that does not convert to an integer leaves `present` false, so it sets no limit and does not
// fail the schema.
CountLimit count_limit(SchemaMembers const& members, Key key) {
    CountLimit limit;
    if (members[key] == nullptr) return limit;
    if (std::optional<int64_t> value = member_as_integer(members.schema(), key_name(key))) {
        limit.present = true;
        limit.limit = *value;
    }
    return limit;
}

// A "formatMinimum" or "formatMaximum" text as a count of `value_type`.
std::optional<int64_t> format_bound(SchemaMembers const& members, Key key, uint8_t value_type) {
    // Empty as well when the member does not convert to `value_type`; format_rule then leaves that
    // side of the range open.
    if (members[key] == nullptr) return std::nullopt;
    return member_as_converted_scalar(members.schema(), key_name(key), value_type);
}

// Date-time and timespan are told apart by tag and value type and leave rule.name empty; other
// formats keep their name. The two range keywords are read just for these two, so beside another
// format, or without "format", they have no effect.
FormatRule format_rule(SchemaMembers const& members) {
    FormatRule rule;
    std::optional<std::string_view> const name = text_of(members[Key::Format]);
    if (!name) return rule;
    if (*name == FormatName::kDateTime || *name == FormatName::kTimespan) {
        bool const date_time = *name == FormatName::kDateTime;
        rule.tag = date_time ? FormatTag::DateTime : FormatTag::Timespan;
        rule.value_type = date_time ? Detail::kCodeDateTime : Detail::kCodeTimespan;
        if (std::optional<int64_t> minimum = format_bound(members, Key::FormatMinimum, rule.value_type)) {
            rule.has_minimum = true;
            rule.minimum = *minimum;
        }
        if (std::optional<int64_t> maximum = format_bound(members, Key::FormatMaximum, rule.value_type)) {
            rule.has_maximum = true;
            rule.maximum = *maximum;
        }
        return rule;
    }
    rule.name = std::string(*name);
    rule.tag = *name == FormatName::kInt64 || *name == FormatName::kUInt64 || *name == FormatName::kBase64 ||
                       *name == FormatName::kCertificate
                   ? FormatTag::BinaryCoded
                   : FormatTag::Named;
    return rule;
}

std::optional<ScalarRules> scalar_rules(SchemaMembers const& members) {
    // Absent when none of its keywords is present, as in most object and array schemas.
    bool present = false;
    // Relies on the enum order: a scalar keyword placed outside the run from MinLength to
    // FormatMaximum would go unnoticed here when it is the only one present.
    for (std::size_t key = static_cast<std::size_t>(Key::MinLength);
         key <= static_cast<std::size_t>(Key::FormatMaximum); ++key) {
        present |= members[static_cast<Key>(key)] != nullptr;
    }
    if (!present) return std::nullopt;
    ScalarRules rules;
    // A keyword can be present and still yield nothing, for example a "minLength" that is no
    // integer. `any` tracks whether a rule came out, and without one the node gets no scalar block
    // at all.
    bool any = false;
    auto limit = [&](CountLimit& field, Key key) {
        field = count_limit(members, key);
        any |= field.present;
    };
    auto bound = [&](NumberBound& field, ValueNode const* member) {
        field = number_bound(member);
        any |= field.tag != BoundTag::Absent;
    };
    limit(rules.min_length, Key::MinLength);
    limit(rules.max_length, Key::MaxLength);
    bound(rules.minimum, members[Key::Minimum]);
    bound(rules.maximum, members[Key::Maximum]);
    bound(rules.multiple_of, members[Key::MultipleOf]);
    // A boolean exclusive keyword qualifies "minimum"/"maximum"; a number is a bound of its own.
    ValueNode const* exclusive_minimum = members[Key::ExclusiveMinimum];
    // With "minimum" 5 and "exclusiveMinimum" true, the 5 stays in rules.minimum and the flag is
    // set. With "exclusiveMinimum" 5 alone, rules.minimum stays Absent and rules.exclusive_minimum
    // holds the 5. A false value restricts nothing and does not count as a rule.
    if (is_bool_node(exclusive_minimum)) {
        rules.minimum_is_exclusive = Detail::value_get_bool(exclusive_minimum);
        any |= rules.minimum_is_exclusive;
    } else {
        bound(rules.exclusive_minimum, exclusive_minimum);
    }
    ValueNode const* exclusive_maximum = members[Key::ExclusiveMaximum];
    if (is_bool_node(exclusive_maximum)) {
        rules.maximum_is_exclusive = Detail::value_get_bool(exclusive_maximum);
        any |= rules.maximum_is_exclusive;
    } else {
        bound(rules.exclusive_maximum, exclusive_maximum);
    }
    if (std::optional<std::string_view> encoding = text_of(members[Key::ContentEncoding])) {
        // Base64 is the one encoding that makes a rule, in upper or lower case; another encoding
        // name is dropped here.
        rules.content_base64 = ascii_iequal(*encoding, FormatName::kBase64);
        any |= rules.content_base64;
    }
    if (std::optional<std::string_view> media_type = text_of(members[Key::ContentMediaType])) {
        rules.content_media_type = std::string(*media_type);
        any = true;
    }
    if (std::optional<std::string_view> pattern = text_of(members[Key::Pattern])) {
        StringPattern compiled{std::string(*pattern), nullptr};
        // The rule is kept even when no expression comes back: the pattern text stays in it
        // together with compiled.refusal. Readers must expect a null expression here, unlike in
        // pattern_properties, where object_block leaves refused keys out.
        compiled.expression = cached_pattern(*pattern, compiled.refusal);
        rules.pattern = std::move(compiled);
        any = true;
    }
    rules.format = format_rule(members);
    any |= rules.format.tag != FormatTag::None;
    if (!any) return std::nullopt;
    return rules;
}

// Either keyword alone makes the rule. An "enum" that is not a Vector counts as absent, while
// "const" is taken whatever the type of its value.
std::optional<EnumRule> enum_rule(SchemaMembers const& members) {
    EnumRule rule;
    ValueNode const* list = members[Key::Enum];
    if (Detail::is_vector_node(list)) rule.enum_values = element_copies(list);
    if (ValueNode const* value = members[Key::Const]) rule.const_value = OwnedNode::clone_of(value);
    if (!rule.enum_values && !rule.const_value) return std::nullopt;
    return rule;
}

// Keeps the first occurrence of each name in list order: "a", "b", "a" becomes "a", "b", so a name
// listed twice is required once.
std::vector<std::string> required_names(ValueNode const* list) {
    std::vector<std::string> names;
    for (std::string& name : owned_string_elements(list)) {
        if (!name_list_contains(names, name)) names.push_back(std::move(name));
    }
    return names;
}

// A schema object without "allOf", "function" and "writeValue" is no function and has no writeValue to give,
// so the search through its "allOf" elements is left out.
FunctionInfo function_of(SchemaMembers const& members) noexcept {
    if (members[Key::AllOf] == nullptr && members[Key::Function] == nullptr && members[Key::WriteValue] == nullptr) {
        return {};
    }
    return function_info(members.schema());
}

// "additionalProperties" / "additionalItems".
bool additional_rule(CompileContext& context, ValueNode const* member, uint32_t document, uint32_t depth,
                     AdditionalRule& rule) {
    // The result tells whether a sub-schema failed, not whether a rule was found. A null member or
    // one of another type returns true and leaves the kind None. A boolean is stored in the rule
    // itself and costs no node.
    if (is_bool_node(member)) {
        rule.kind = AdditionalKind::Boolean;
        rule.boolean = Detail::value_get_bool(member);
    } else if (is_schema_object(member)) {
        Compiled index = compile_node(context, member, document, depth);
        if (!index) return false;
        rule.kind = AdditionalKind::Schema;
        rule.node = *index;
    }
    return true;
}

// The logic block of an ordinary schema object; nothing is set when none of its keywords is present.
bool logic_block(CompileContext& context, SchemaMembers const& members, uint32_t document, uint32_t depth,
                 std::optional<NodeIndex> write_value, std::optional<LogicRules>& out) {
    LogicRules logic;
    logic.write_value = write_value;
    FunctionInfo const function = function_of(members);
    if (function.is_function) {
        FunctionRule rule;
        rule.void_only = function.void_only;
        if (function.write_value != nullptr) {
            // When this is the same object that compile_object has compiled as the node's write
            // value, compile_node answers with the index it already has, so no second node arises.
            if (!compile_into(context, function.write_value, document, depth, rule.write_value)) return false;
        }
        logic.function = rule;
    }
    if (!compile_elements(context, members[Key::AllOf], document, depth, logic.all_of_nodes) ||
        !compile_elements(context, members[Key::AnyOf], document, depth, logic.any_of_nodes) ||
        !compile_elements(context, members[Key::OneOf], document, depth, logic.one_of_nodes)) {
        return false;
    }
    ValueNode const* not_schema = members[Key::Not];
    if (is_schema_form(not_schema)) {
        if (!compile_into(context, not_schema, document, depth, logic.not_node)) return false;
    }
    ValueNode const* if_schema = members[Key::If];
    ValueNode const* then_schema = members[Key::Then];
    ValueNode const* else_schema = members[Key::Else];
    bool const has_then = is_schema_form(then_schema);
    bool const has_else = is_schema_form(else_schema);
    // An "if" without a usable "then" or "else" decides nothing and is not even compiled, so an
    // error inside it cannot fail the schema. Likewise "then" and "else" are ignored without a
    // usable "if".
    if (is_schema_form(if_schema) && (has_then || has_else)) {
        ConditionalRule rule;
        Compiled if_index = compile_node(context, if_schema, document, depth);
        if (!if_index) return false;
        rule.if_node = *if_index;
        if (has_then) {
            if (!compile_into(context, then_schema, document, depth, rule.then_node)) return false;
        }
        if (has_else) {
            if (!compile_into(context, else_schema, document, depth, rule.else_node)) return false;
        }
        logic.conditional = rule;
    }
    logic.values = enum_rule(members);
    // An empty block stays unset, so that readers can tell from node.logic alone that there is
    // nothing to follow. A write value by itself is enough to keep the block.
    bool const empty = !logic.not_node && !logic.write_value && logic.all_of_nodes.empty() &&
                       logic.any_of_nodes.empty() && logic.one_of_nodes.empty() && !logic.conditional &&
                       !logic.values && !logic.function;
    if (!empty) out = std::move(logic);
    return true;
}

bool object_block(CompileContext& context, SchemaMembers const& members, uint32_t document, uint32_t depth,
                  std::optional<ObjectRules>& out) {
    ObjectRules rules;
    ValueNode const* properties = members[Key::Properties];
    if (is_schema_object(properties)) {
        rules.properties.reserve(static_cast<std::size_t>(properties->map.count));
        for (uint64_t i = 0;; ++i) {
            std::optional<MemberRef> member = member_at(properties, i);
            if (!member) break;
            // A value that is neither an object nor a boolean gets a node without rules instead of
            // failing, so the property is still listed under its name.
            Compiled index = compile_node(context, member->value, document, depth);
            if (!index) return false;
            // marker_of may look through this reference even where compile_object does not follow
            // it, for example beside "convert". The table then depends on the referenced
            // definition and has to say so.
            if (Detail::map_get(member->value, Keyword::kRef) != nullptr) context.uses_references = true;
            rules.properties.push_back(
                PropertyRule{std::string(member->name), *index, marker_of(context, member->value, document)});
        }
        // The validator matches properties against members in one merge pass over both sorted sequences.
        // Members come in that order already, so the sort is only a safeguard.
        auto const by_name = [](PropertyRule const& a, PropertyRule const& b) {
            return Detail::key_compare(a.name, b.name) < 0;
        };
        if (!std::is_sorted(rules.properties.begin(), rules.properties.end(), by_name)) {
            std::stable_sort(rules.properties.begin(), rules.properties.end(), by_name);
        }
    }
    if (!additional_rule(context, members[Key::AdditionalProperties], document, depth, rules.additional_properties)) {
        return false;
    }
    ValueNode const* patterns = members[Key::PatternProperties];
    if (is_schema_object(patterns)) {
        for (uint64_t i = 0;; ++i) {
            std::optional<MemberRef> member = member_at(patterns, i);
            if (!member) break;
            // A key the expression engine refuses has no rule; the syntax check reports it.
            std::shared_ptr<Regex const> expression = cached_pattern(utf8_with_replacement(member->name));
            if (expression == nullptr) continue;
            Compiled index = compile_node(context, member->value, document, depth);
            if (!index) return false;
            // own_child addresses this list by position among the kept rules, not among the
            // schema's members. With three keys of which the second is refused, index 1 is the
            // third key.
            rules.pattern_properties.push_back(PatternRule{std::move(expression), *index});
        }
    }
    ValueNode const* dependencies = members[Key::Dependencies];
    if (is_schema_object(dependencies)) {
        for (uint64_t i = 0;; ++i) {
            std::optional<MemberRef> member = member_at(dependencies, i);
            if (!member) break;
            DependencyRule rule;
            rule.key = std::string(member->name);
            // A dependency takes three forms: one text is a single required name, a Vector is a
            // list of required names, and an object or boolean is a schema for the whole value. A
            // member of another type is skipped without failing.
            if (std::optional<std::string_view> name = schema_text(member->value)) {
                rule.required_names.emplace_back(*name);
            } else if (Detail::is_vector_node(member->value)) {
                rule.required_names = owned_string_elements(member->value);
            } else if (is_schema_form(member->value)) {
                if (!compile_into(context, member->value, document, depth, rule.node)) return false;
            } else {
                continue;
            }
            rules.dependencies.push_back(std::move(rule));
        }
    }
    ValueNode const* property_names = members[Key::PropertyNames];
    if (is_schema_form(property_names)) {
        if (!compile_into(context, property_names, document, depth, rules.property_names)) return false;
    }
    rules.required = required_names(members[Key::Required]);
    rules.min_properties = count_limit(members, Key::MinProperties);
    rules.max_properties = count_limit(members, Key::MaxProperties);
    // A boolean "additionalProperties" keeps the block even when it is true, since the test looks
    // at the kind of the rule and not at its value.
    bool const empty = !rules.property_names && !rules.min_properties.present && !rules.max_properties.present &&
                       rules.required.empty() && rules.properties.empty() && rules.pattern_properties.empty() &&
                       rules.dependencies.empty() && rules.additional_properties.kind == AdditionalKind::None;
    if (!empty) out = std::move(rules);
    return true;
}

bool array_block(CompileContext& context, SchemaMembers const& members, uint32_t document, uint32_t depth,
                 std::optional<ArrayRules>& out) {
    ArrayRules rules;
    ValueNode const* items = members[Key::Items];
    if (is_schema_form(items)) {
        if (!compile_into(context, items, document, depth, rules.items)) return false;
        // A boolean schema has no members in which the lookup could find access keywords, so the
        // marker keeps its default.
        if (is_schema_object(items)) rules.items_marker = marker_of(context, items, document);
    } else if (Detail::is_vector_node(items)) {
        // Recorded apart from the list because an empty "items" Vector leaves tuple_items empty
        // too; the flag alone then keeps the array block alive.
        rules.items_is_tuple = true;
        if (!compile_elements(context, items, document, depth, rules.tuple_items)) return false;
    }
    ValueNode const* additional = members[Key::AdditionalItems];
    if (!additional_rule(context, additional, document, depth, rules.additional_items)) return false;
    if (rules.additional_items.kind == AdditionalKind::Schema) {
        rules.additional_items_marker = marker_of(context, additional, document);
    }
    ValueNode const* contains = members[Key::Contains];
    if (is_schema_form(contains)) {
        Compiled index = compile_node(context, contains, document, depth);
        if (!index) return false;
        rules.contains.push_back(*index);
    } else if (Detail::is_vector_node(contains)) {
        for (uint64_t i = 0; i < contains->vec.count; ++i) {
            ValueNode const* element = &contains->vec.elements[i];
            // Elements that are no schema are passed over here, whereas compile_elements gives
            // them a node without rules. The positions in rules.contains can therefore differ from
            // those in the schema.
            if (!is_schema_form(element)) continue;
            Compiled index = compile_node(context, element, document, depth);
            if (!index) return false;
            rules.contains.push_back(*index);
        }
    }
    rules.min_items = count_limit(members, Key::MinItems);
    rules.max_items = count_limit(members, Key::MaxItems);
    ValueNode const* unique = members[Key::UniqueItems];
    rules.unique_items = is_bool_node(unique) && Detail::value_get_bool(unique);
    bool const empty = !rules.min_items.present && !rules.max_items.present && rules.contains.empty() && !rules.items &&
                       !rules.items_is_tuple && rules.additional_items.kind == AdditionalKind::None &&
                       !rules.unique_items;
    if (!empty) out = std::move(rules);
    return true;
}

// A record definition's node. The validator checks record types only in the full walk; a scalar-only node is
// checked on the short path of members and items, which would skip it.
void give_record_type(SchemaNode& node, uint8_t record_type) noexcept {
    node.record_type = record_type;
    if (node.shape == NodeShape::ScalarOnly) node.shape = NodeShape::Full;
}

// A "$ref" whose target is compiled into this table, found by reference_target.
struct LocalTarget {
    ValueNode const* node = nullptr;
    uint32_t document = 0;
    // A view into the reference text, valid as long as that text. It is carried along because
    // set_local_reference reads the record type from the form of the pointer.
    std::string_view pointer;
};

// Sets the logic of node `index` for "$ref" `reference` when the target is not compiled into this table (the
// meta-schema, a cross-document table, an unresolved reference) and answers none; otherwise answers the local
// target, which compile_reference follows. `ok` is false when a cross-document target failed to compile.
[[gnu::noinline]] std::optional<LocalTarget> reference_target(CompileContext& context, NodeIndex index,
                                                              std::string_view reference, uint32_t document,
                                                              uint32_t depth, std::optional<NodeIndex> write_value,
                                                              bool& ok) {
    ok = true;
    LogicRules logic;
    logic.write_value = write_value;
    // The meta-schema is marked by kind alone and looked up nowhere, so this path leaves
    // uses_references untouched.
    if (is_draft_uri(reference)) {
        logic.kind = LogicKind::MetaSchema;
        context.nodes[index].logic = std::move(logic);
        return std::nullopt;
    }
    context.uses_references = true;
    // "#/definitions/A" has an empty document part and stays in the current document;
    // "doc#/definitions/A" names another one. Without a mark the whole text is the document part
    // and the pointer is empty.
    std::size_t const mark = reference.find(kPointerMark);
    std::string_view const document_part = reference.substr(0, mark);
    std::string_view const pointer = mark == std::string_view::npos ? std::string_view() : reference.substr(mark + 1);

    ValueNode const* target_document = context.documents[document];
    std::string target_name = context.document_names[document];
    if (!document_part.empty()) {
        target_document = context.store.namespace_document_node(document_part);
        target_name = std::string(document_part);
        std::string const key = reference_cache_key(document_part, pointer);
        bool const in_progress = name_list_contains(context.keys_in_progress, key);
        // A key in progress has no table yet, and compiling it again would never end, so its
        // target goes into the current table. If A refers to B and B back to A, B's table receives
        // its own nodes for A, whose reference to B then meets B's root in context.compiled and
        // closes the circle. A pointer that does not resolve must not reach compile_cached either,
        // as its null result would fail this schema.
        if (!in_progress && resolve_pointer(target_document, pointer) != nullptr) {
            if (!context.enter_reference()) {
                ok = false;
                return std::nullopt;
            }
            // The nested count continues from here: with a base depth of 10 and a local depth of
            // 4, the root of the other document is tested as depth 14.
            Outcome outcome = compile_cached(context.store, document_part, pointer, context.keys_in_progress,
                                             StartDepth{context.base_depth + depth, context.references_on_path});
            --context.references_on_path;
            if (outcome.table == nullptr) {
                // Handed up so that the compile_cached calls further up the stack do not record a
                // failure that depends on where the compilation started.
                context.depth_exceeded |= outcome.depth_exceeded;
                context.references_exceeded |= outcome.references_exceeded;
                ok = false;
                return std::nullopt;
            }
            logic.kind = LogicKind::ExternalRef;
            // The other table keeps its own numbering. The node holds the table and not an index,
            // which is why link need not touch this target.
            logic.target = std::move(outcome.table);
            context.nodes[index].logic = std::move(logic);
            return std::nullopt;
        }
    }
    ValueNode const* target = target_document != nullptr ? resolve_pointer(target_document, pointer) : nullptr;
    // An unresolved reference is no compile error: the node keeps the full reference text, and the
    // rest of the schema stays usable.
    if (target == nullptr) {
        logic.kind = LogicKind::UnresolvedRef;
        logic.target = std::string(reference);
        context.nodes[index].logic = std::move(logic);
        return std::nullopt;
    }
    return LocalTarget{target, context.document_number(target_name, target_document), pointer};
}

[[gnu::noinline]] void set_local_reference(CompileContext& context, NodeIndex index, NodeIndex target,
                                           std::string_view pointer, std::optional<NodeIndex> write_value) {
    // The record type belongs to the definition and so goes onto the target node. link may later
    // bypass the referring node, and a type stored there would be lost with it.
    if (std::optional<Detail::TypeCode> record = record_type_of_definition(pointer)) {
        give_record_type(context.nodes[target], *record);
    }
    LogicRules logic;
    // A write value makes this more than a pure reference, so link keeps the node instead of
    // redirecting its users to the target.
    logic.write_value = write_value;
    logic.kind = LogicKind::LocalRef;
    logic.target = target;
    context.nodes[index].logic = std::move(logic);
}

// "$ref" of node `index`. Sets the node's logic; false when a target failed to compile. A chain of references
// recurses through this function and compile_node alone, so both keep their frames small: the work with
// large locals happens in the helpers, which have returned when the recursion goes on.
bool compile_reference(CompileContext& context, NodeIndex index, std::string_view reference, uint32_t document,
                       uint32_t depth, std::optional<NodeIndex> write_value) {
    bool ok = true;
    std::optional<LocalTarget> const target =
        reference_target(context, index, reference, document, depth, write_value, ok);
    if (!target) return ok;
    // A target compiled before (an ancestor, or a shared definition) costs no recursion.
    bool const recurses = !context.compiled.contains(ObjectKey{target->node, target->document});
    if (recurses && !context.enter_reference()) return false;
    // Each link also uses up a level of depth, because compile_node passes its depth plus one as
    // `depth`. A chain is thus held by the depth bound as well as by the chain bound.
    Compiled target_index = compile_node(context, target->node, target->document, depth);
    if (recurses) --context.references_on_path;
    if (!target_index) return false;
    set_local_reference(context, index, *target_index, target->pointer, write_value);
    return true;
}

// What compile_object leaves to compile_node: the "$ref" to follow, with the writeValue compiled before it.
struct ObjectStep {
    bool ok = true;
    std::optional<std::string_view> reference;
    std::optional<NodeIndex> write_value;
};

// Compiles the schema object `schema` into node `index`, except the target of its "$ref": its member table
// and rule blocks would otherwise stay on the stack for every link of a reference chain.
[[gnu::noinline]] ObjectStep compile_object(CompileContext& context, NodeIndex index, ValueNode const* schema,
                                            uint32_t document, uint32_t below) {
    // Set before the early returns below, so that nodes with "convert" or "$ref" carry their
    // target type too.
    context.nodes[index].target_type = target_type_of(schema);
    SchemaMembers const members(schema);

    ObjectStep step;
    ValueNode const* write_schema = members[Key::WriteValue];
    // Compiled before "convert" and "$ref" are looked at, because the write value is kept beside
    // either of them.
    if (is_schema_object(write_schema)) {
        step.write_value = compile_node(context, write_schema, document, below);
        if (!step.write_value) return ObjectStep{false, std::nullopt, std::nullopt};
    }
    std::optional<NodeIndex> const write_value = step.write_value;
    // "convert" wins over "$ref", and each of the two ends the reading of this object: sibling
    // keywords such as "type" or "properties" then set no rules.
    if (std::optional<std::string_view> name = text_of(members[Key::Convert])) {
        LogicRules logic;
        logic.kind = LogicKind::Convert;
        logic.target = std::string(*name);
        logic.write_value = write_value;
        context.nodes[index].logic = std::move(logic);
        return step;
    }
    if (std::optional<std::string_view> reference = text_of(members[Key::Ref])) {
        step.reference = reference;
        return step;
    }

    std::optional<LogicRules> logic;
    std::optional<ObjectRules> object;
    std::optional<ArrayRules> array;
    if (!logic_block(context, members, document, below, write_value, logic) ||
        !object_block(context, members, document, below, object) ||
        !array_block(context, members, document, below, array)) {
        step.ok = false;
        return step;
    }
    // Taken only now: the three blocks above append to context.nodes, and a reference obtained
    // earlier could point into storage that has been given up.
    SchemaNode& node = context.nodes[index];
    if (members[Key::Type] != nullptr) node.types = type_list(schema);
    node.scalar = scalar_rules(members);
    node.object = std::move(object);
    node.array = std::move(array);
    node.logic = std::move(logic);
    // Must come last, since the shape is derived from the rules just stored in the node.
    node.shape = derive_shape(node);
    return step;
}

[[gnu::noinline]] void set_boolean(CompileContext& context, NodeIndex index, bool value) {
    LogicRules logic;
    logic.kind = LogicKind::Boolean;
    logic.boolean = value;
    context.nodes[index].logic = std::move(logic);
    context.nodes[index].shape = NodeShape::Full;
}

Compiled compile_node(CompileContext& context, ValueNode const* schema, uint32_t document, uint32_t depth) {
    ObjectKey const key{schema, document};
    if (auto found = context.compiled.find(key); found != context.compiled.end()) return found->second;
    // Documents built in memory or stored definitions may nest without the syntax check's limit.
    if (context.base_depth + depth > kMaxCompileDepth) {
        context.depth_exceeded = true;
        return std::nullopt;
    }
    NodeIndex const index = static_cast<NodeIndex>(context.nodes.size());
    context.nodes.emplace_back();
    // Entered before the sub-schemas are compiled: a schema that contains a reference to itself
    // finds its own index above, and the recursion ends there.
    context.compiled.emplace(key, index);
    uint32_t const below = depth + 1;

    if (is_bool_node(schema)) {
        set_boolean(context, index, Detail::value_get_bool(schema));
        return index;
    }
    // Anything else, such as a number in the place of a schema, becomes a node without rules
    // instead of an error.
    if (!is_schema_object(schema)) {
        context.nodes[index].shape = derive_shape(context.nodes[index]);
        return index;
    }
    ObjectStep const step = compile_object(context, index, schema, document, below);
    // The half-built node and its entry in context.compiled stay behind. This works because each
    // caller passes the failure on until compile_table discards the whole context.
    if (!step.ok) return std::nullopt;
    if (step.reference && !compile_reference(context, index, *step.reference, document, below, step.write_value)) {
        return std::nullopt;
    }
    return index;
}

// ---- Linking

// Calls `visit` with a reference to every node index stored in `node`.
template <typename Visit>
void for_each_index(SchemaNode& node, Visit&& visit) {
    // link depends on this list being complete. An index field added to the node types but not
    // visited here would keep its old number after renumbering, and its target could be dropped as
    // unreachable. The indices are passed by reference so that the visitor can rewrite them.
    if (node.logic) {
        LogicRules& logic = *node.logic;
        if (logic.kind == LogicKind::LocalRef) {
            if (NodeIndex* target = std::get_if<NodeIndex>(&logic.target)) visit(*target);
        }
        for (NodeIndex& branch : logic.all_of_nodes) visit(branch);
        for (NodeIndex& branch : logic.any_of_nodes) visit(branch);
        for (NodeIndex& branch : logic.one_of_nodes) visit(branch);
        if (logic.not_node) visit(*logic.not_node);
        if (logic.conditional) {
            visit(logic.conditional->if_node);
            if (logic.conditional->then_node) visit(*logic.conditional->then_node);
            if (logic.conditional->else_node) visit(*logic.conditional->else_node);
        }
        if (logic.function && logic.function->write_value) visit(*logic.function->write_value);
        if (logic.write_value) visit(*logic.write_value);
    }
    if (node.object) {
        ObjectRules& rules = *node.object;
        for (PropertyRule& property : rules.properties) visit(property.node);
        if (rules.additional_properties.kind == AdditionalKind::Schema) visit(rules.additional_properties.node);
        for (PatternRule& pattern : rules.pattern_properties) visit(pattern.node);
        for (DependencyRule& dependency : rules.dependencies) {
            if (dependency.node) visit(*dependency.node);
        }
        if (rules.property_names) visit(*rules.property_names);
    }
    if (node.array) {
        ArrayRules& rules = *node.array;
        if (rules.items) visit(*rules.items);
        for (NodeIndex& item : rules.tuple_items) visit(item);
        for (NodeIndex& item : rules.contains) visit(item);
        if (rules.additional_items.kind == AdditionalKind::Schema) visit(rules.additional_items.node);
    }
}

// Nodes with a write value or an external target do not qualify; skipping them would lose the
// value or lead out of the table.
bool is_pure_reference(SchemaNode const& node) noexcept {
    return node.logic && node.logic->kind == LogicKind::LocalRef && !node.logic->write_value &&
           std::holds_alternative<NodeIndex>(node.logic->target);
}

// Call it just for nodes that pass is_pure_reference: with another kind of target std::get throws,
// and in a noexcept function that ends the program.
NodeIndex reference_target(SchemaNode const& node) noexcept { return std::get<NodeIndex>(node.logic->target); }

// Each node's alias: the first node on its chain of pure references that is not one itself; a node whose
// chain runs into a cycle of pure references keeps its own index.
std::vector<NodeIndex> reference_aliases(std::vector<SchemaNode> const& nodes) {
    constexpr NodeIndex kUnknown = static_cast<NodeIndex>(-1);
    std::vector<NodeIndex> alias(nodes.size(), kUnknown);
    std::vector<uint8_t> on_chain(nodes.size(), 0);
    std::vector<NodeIndex> chain;
    // Walks each chain once and gives its members the same result. If 0 refers to 1, 1 to 2, and 2
    // is no reference, then 0 and 1 both get alias 2. If 1 refers to itself, 0 and 1 each keep
    // their own index. Later walks stop at the first node with a known alias, so the total work
    // stays linear in the number of nodes.
    for (NodeIndex start = 0; start < nodes.size(); ++start) {
        if (alias[start] != kUnknown) continue;
        if (!is_pure_reference(nodes[start])) {
            alias[start] = start;
            continue;
        }
        chain.clear();
        NodeIndex at = start;
        NodeIndex result = kUnknown;
        bool cycle = false;
        for (;;) {
            if (alias[at] != kUnknown) {
                // A known pure reference that keeps its own index lies on or leads into a cycle.
                cycle = alias[at] == at && is_pure_reference(nodes[at]);
                result = alias[at];
                break;
            }
            if (!is_pure_reference(nodes[at])) {
                result = at;
                break;
            }
            // Met for the second time on this walk, so the references run in a circle and there is
            // no final node to stand for them.
            if (on_chain[at] != 0) {
                cycle = true;
                break;
            }
            on_chain[at] = 1;
            chain.push_back(at);
            at = reference_target(nodes[at]);
        }
        // Clears the marks again as well, so that the next start finds on_chain all zero.
        for (NodeIndex node : chain) {
            alias[node] = cycle ? node : result;
            on_chain[node] = 0;
        }
        // Covers the node at which the walk stopped when it is an ordinary node not yet visited.
        // In a cycle the node is part of the chain and has its alias already.
        if (alias[at] == kUnknown) alias[at] = at;
    }
    return alias;
}

// Works in three steps whose order matters. The aliases are put in place first, so that bypassed
// reference nodes lose their users. The walk from the root then numbers what is still reachable,
// and finally those nodes are moved over with their indices rewritten.
std::shared_ptr<CompiledNodeTable> link(std::vector<SchemaNode> nodes, NodeIndex root) {
    std::vector<NodeIndex> const alias = reference_aliases(nodes);
    for (SchemaNode& node : nodes) {
        for_each_index(node, [&alias](NodeIndex& index) { index = alias[index]; });
    }
    // The root may itself be a pure reference, and then its target becomes the root.
    root = alias[root];

    // Depth-first from the root with an explicit stack; a node's new index is its place in visiting order.
    constexpr NodeIndex kUnreached = static_cast<NodeIndex>(-1);
    std::vector<NodeIndex> renumbered(nodes.size(), kUnreached);
    std::vector<NodeIndex> order;
    std::vector<NodeIndex> stack{root};
    std::vector<NodeIndex> children;
    while (!stack.empty()) {
        NodeIndex const at = stack.back();
        stack.pop_back();
        // A node can lie on the stack more than once, since the test before pushing sees just the
        // nodes already numbered.
        if (renumbered[at] != kUnreached) continue;
        renumbered[at] = static_cast<NodeIndex>(order.size());
        order.push_back(at);
        children.clear();
        for_each_index(nodes[at], [&children](NodeIndex& index) { children.push_back(index); });
        // Pushed in reverse so that the first child is popped first: children 5 and 7 are pushed
        // as 7, 5, and 5 receives the next number.
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            if (renumbered[*child] == kUnreached) stack.push_back(*child);
        }
    }

    auto table = std::make_shared<CompiledNodeTable>();
    table->nodes.reserve(order.size());
    for (NodeIndex old_index : order) {
        SchemaNode& node = nodes[old_index];
        // No index can become kUnreached here: the walk has numbered the children of each node it
        // reached.
        for_each_index(node, [&renumbered](NodeIndex& index) { index = renumbered[index]; });
        table->nodes.push_back(std::move(node));
    }
    // Comes out as 0, because the root is the first node the walk visits.
    table->root = renumbered[root];
    return table;
}

Outcome compile_table(SchemaContext& store, ValueNode const* schema, ValueNode const* document,
                      std::string_view document_name, std::vector<std::string>& keys_in_progress, StartDepth base,
                      std::optional<uint8_t> root_record_type) {
    CompileContext context{store, keys_in_progress, {}, {}, {}, {}, base.depth, false, false};
    context.references_on_path = base.references;
    // Room for a schema of a few dozen objects without regrowing; larger ones grow as usual.
    context.nodes.reserve(kReservedNodes);
    context.compiled.reserve(kReservedNodes);
    // The first name registered in a new context, so the root document has number 0.
    uint32_t const root_document = context.document_number(document_name, document);
    Compiled root = compile_node(context, schema, root_document, 0);
    if (!root) return Outcome{nullptr, context.depth_exceeded, context.references_exceeded};
    if (root_record_type) give_record_type(context.nodes[*root], *root_record_type);
    std::shared_ptr<CompiledNodeTable> table = link(std::move(context.nodes), *root);
    table->uses_references = context.uses_references;
    // A table with references depends on definitions outside its own schema and so notes the
    // store's generation; one without gets 0.
    table->compile_generation = context.uses_references ? store.compile_generation() : 0;
    return Outcome{std::move(table), false, false};
}

Outcome compile_definition_at(SchemaContext& store, ValueNode const* document, std::string_view document_name,
                              std::string_view pointer, std::vector<std::string>& keys_in_progress, StartDepth base) {
    // A missing document or pointer gives a null table with both flags false, which compile_cached
    // records, since this failure does not depend on depth.
    if (document == nullptr) return {};
    ValueNode const* target = resolve_pointer(document, pointer);
    if (target == nullptr) return {};
    std::optional<uint8_t> record;
    // A definition compiled as a root has no referring node in this table through which
    // set_local_reference could mark it, so the record type is read from the pointer here.
    if (std::optional<Detail::TypeCode> type = record_type_of_definition(pointer)) record = *type;
    return compile_table(store, target, document, document_name, keys_in_progress, base, record);
}

Outcome compile_cached(SchemaContext& store, std::string_view document_name, std::string_view pointer,
                       std::vector<std::string>& keys_in_progress, StartDepth base) {
    std::string const key = reference_cache_key(document_name, pointer);
    ReferenceLookup const cached = store.reference_cache_get(key);
    if (cached.state == CachedReference::Compiled) return Outcome{cached.table, false};
    if (cached.state == CachedReference::Failed) return {};
    // Must enclose the whole compilation and be undone before returning. While the key is listed,
    // reference_target compiles references back to this definition into the table at hand instead
    // of calling this function again.
    keys_in_progress.push_back(key);
    Outcome outcome = compile_definition_at(store, store.namespace_document_node(document_name), document_name, pointer,
                                            keys_in_progress, base);
    keys_in_progress.pop_back();
    // A null table is put as well, so that a failing definition is not compiled again at each
    // reference. Failures from the depth or chain bound stay out, as the same definition may
    // compile when reached from a shallower place.
    if (!outcome.depth_exceeded) store.reference_cache_put(key, outcome.table);
    return outcome;
}

// ---- Navigation

bool valid_at(CompiledNodeTable const* table, NodeIndex node) noexcept {
    return table != nullptr && node < table->nodes.size();
}

// Does not check the index: `at` must have passed valid_at. The pointer is valid as long as the
// table is held.
LogicRules const* logic_of(CompiledRef const& at) noexcept {
    SchemaNode const& node = at.table->nodes[at.node];
    return node.logic ? &*node.logic : nullptr;
}

// The target of a LocalRef or ExternalRef node; none for any other node.
std::optional<CompiledRef> reference_step(CompiledRef const& at) noexcept {
    LogicRules const* logic = logic_of(at);
    if (logic == nullptr) return std::nullopt;
    if (logic->kind == LogicKind::LocalRef) {
        if (NodeIndex const* target = std::get_if<NodeIndex>(&logic->target)) return CompiledRef{at.table, *target};
    }
    if (logic->kind == LogicKind::ExternalRef) {
        // From here on the index belongs to the other table. A CompiledRef therefore pairs the
        // index with its table, and the two must never be taken from different places.
        if (CompiledNodeTableRef const* target = std::get_if<CompiledNodeTableRef>(&logic->target)) {
            if (*target != nullptr) return CompiledRef{*target, (*target)->root};
        }
    }
    return std::nullopt;
}

// Looks at the node's own rules and follows nothing. `name` matters for Properties alone, `index`
// for PatternProperties and ItemsElement; the other kinds ignore both.
std::optional<NodeIndex> own_child(SchemaNode const& node, ChildKind kind, uint64_t index, std::string_view name) {
    switch (kind) {
    case ChildKind::Properties:
        if (!node.object) return std::nullopt;
        for (PropertyRule const& property : node.object->properties) {
            if (property.name == name) return property.node;
        }
        return std::nullopt;
    case ChildKind::PatternProperties:
        if (!node.object || index >= node.object->pattern_properties.size()) return std::nullopt;
        return node.object->pattern_properties[index].node;
    case ChildKind::AdditionalProperties:
        if (!node.object || node.object->additional_properties.kind != AdditionalKind::Schema) return std::nullopt;
        return node.object->additional_properties.node;
    case ChildKind::Items:
        if (!node.array) return std::nullopt;
        return node.array->items;
    case ChildKind::ItemsElement:
        if (!node.array) return std::nullopt;
        // Positions past the tuple fall to the additional items: with two tuple items, index 1 is
        // the second of them and index 2 gives the "additionalItems" schema. A single "items"
        // schema is not found here but through ChildKind::Items.
        if (index < node.array->tuple_items.size()) return node.array->tuple_items[index];
        if (node.array->additional_items.kind == AdditionalKind::Schema) return node.array->additional_items.node;
        return std::nullopt;
    case ChildKind::NotFound: break;
    }
    return std::nullopt;
}

std::optional<CompiledRef> child_at(CompiledRef const& at, ChildKind kind, uint64_t index, std::string_view name,
                                    uint32_t depth) {
    // The depth bound is what ends the search in recursive schemas, as no visited nodes are
    // remembered. Being too deep looks the same to the caller as not being found.
    if (depth > kMaxLookupDepth || !valid_at(at.table.get(), at.node)) return std::nullopt;
    SchemaNode const& node = at.table->nodes[at.node];
    if (std::optional<NodeIndex> child = own_child(node, kind, index, name)) return CompiledRef{at.table, *child};
    // The order decides when several places define the child: the node itself first, then the
    // target of its reference, then the branches of allOf, anyOf and oneOf in list order. The
    // first match is returned.
    if (std::optional<CompiledRef> target = reference_step(at)) {
        if (auto found = child_at(*target, kind, index, name, depth + 1)) return found;
    }
    if (!node.logic) return std::nullopt;
    for (auto const* list : {&node.logic->all_of_nodes, &node.logic->any_of_nodes, &node.logic->one_of_nodes}) {
        for (NodeIndex branch : *list) {
            if (auto found = child_at(CompiledRef{at.table, branch}, kind, index, name, depth + 1)) return found;
        }
    }
    return std::nullopt;
}

std::vector<NodeIndex> const* branch_list(SchemaNode const& node, std::string_view keyword) noexcept {
    if (!node.logic || keyword.size() < Keyword::kAllOf.size()) return nullptr;
    // Compares just the beginning of the text, so a keyword followed by more text is accepted too.
    // One length serves for the three names because "allOf", "anyOf" and "oneOf" are equally long.
    std::string_view const head = keyword.substr(0, Keyword::kAllOf.size());
    if (head == Keyword::kAllOf) return &node.logic->all_of_nodes;
    if (head == Keyword::kAnyOf) return &node.logic->any_of_nodes;
    if (head == Keyword::kOneOf) return &node.logic->one_of_nodes;
    return nullptr;
}

std::optional<CompiledRef> write_value_at(CompiledRef const& at, uint32_t depth) {
    if (depth > kMaxLookupDepth || !valid_at(at.table.get(), at.node)) return std::nullopt;
    LogicRules const* logic = logic_of(at);
    if (logic == nullptr) return std::nullopt;
    if (logic->write_value) return CompiledRef{at.table, *logic->write_value};
    if (std::optional<CompiledRef> target = reference_step(at)) {
        if (auto found = write_value_at(*target, depth + 1)) return found;
    }
    // Unlike child_at this leaves anyOf and oneOf aside: an allOf branch applies in each case,
    // while the others may or may not apply to a given value.
    for (NodeIndex branch : logic->all_of_nodes) {
        if (auto found = write_value_at(CompiledRef{at.table, branch}, depth + 1)) return found;
    }
    return std::nullopt;
}

// Searches the node, then the target of its reference, then the allOf branches, and returns the
// first type code that is set. The tables are passed as plain references, since the node that
// names an external table keeps it alive meanwhile. kNoTypeCode also stands for a search cut off
// by the depth bound.
uint8_t target_type_at(CompiledNodeTable const& table, NodeIndex node, uint32_t depth) noexcept {
    if (depth > kMaxLookupDepth || node >= table.nodes.size()) return kNoTypeCode;
    SchemaNode const& schema = table.nodes[node];
    if (schema.target_type != kNoTypeCode) return schema.target_type;
    if (!schema.logic) return kNoTypeCode;
    LogicRules const& logic = *schema.logic;
    if (logic.kind == LogicKind::LocalRef) {
        if (NodeIndex const* target = std::get_if<NodeIndex>(&logic.target)) {
            uint8_t const type = target_type_at(table, *target, depth + 1);
            if (type != kNoTypeCode) return type;
        }
    } else if (logic.kind == LogicKind::ExternalRef) {
        if (CompiledNodeTableRef const* target = std::get_if<CompiledNodeTableRef>(&logic.target)) {
            if (*target != nullptr) {
                uint8_t const type = target_type_at(**target, (*target)->root, depth + 1);
                if (type != kNoTypeCode) return type;
            }
        }
    }
    for (NodeIndex branch : logic.all_of_nodes) {
        uint8_t const type = target_type_at(table, branch, depth + 1);
        if (type != kNoTypeCode) return type;
    }
    return kNoTypeCode;
}

}  // namespace

CompiledNodeTableRef compile_schema(SchemaContext& store, ValueNode const* schema, ValueNode const* document,
                                    std::string_view document_name, std::vector<std::string>& keys_in_progress) {
    // No record type is given, because the root is handed over as a node here and no definition
    // pointer says what it is.
    return compile_table(store, schema, document, document_name, keys_in_progress, StartDepth{}, std::nullopt).table;
}

CompiledNodeTableRef compile_schema(SchemaContext& store, ValueNode const* schema, ValueNode const* document,
                                    std::string_view document_name) {
    std::vector<std::string> keys_in_progress;
    return compile_schema(store, schema, document, document_name, keys_in_progress);
}

CompiledNodeTableRef compile_schema(SchemaContext& store, ValueNode const* schema, ValueNode const* document,
                                    std::string_view document_name, CompileFailure& failure) {
    std::vector<std::string> keys_in_progress;
    Outcome outcome =
        compile_table(store, schema, document, document_name, keys_in_progress, StartDepth{}, std::nullopt);
    if (!outcome.table) {
        // Written on failure alone, so the caller must look at the returned table first. Exceeding
        // the nesting depth is reported as Failed; just the reference chain has a value of its
        // own.
        failure = outcome.references_exceeded ? CompileFailure::ReferenceChainTooLong : CompileFailure::Failed;
    }
    return std::move(outcome.table);
}

CompiledNodeTableRef compile_definition(SchemaContext& store, ValueNode const* document, std::string_view document_name,
                                        std::string_view pointer, std::vector<std::string>& keys_in_progress) {
    // This definition itself is neither looked up in the reference cache nor recorded there, and
    // its key is not put into keys_in_progress. References met inside it still use both.
    return compile_definition_at(store, document, document_name, pointer, keys_in_progress, StartDepth{}).table;
}

CompiledNodeTableRef compile_definition_cached(SchemaContext& store, std::string_view document_name,
                                               std::string_view pointer, std::vector<std::string>& keys_in_progress) {
    return compile_cached(store, document_name, pointer, keys_in_progress, StartDepth{}).table;
}

std::optional<CompiledRef> compiled_follow_reference(CompiledRef const& at) noexcept {
    if (!valid_at(at.table.get(), at.node)) return std::nullopt;
    // Takes a single step. A node that is no reference, or whose reference is unresolved, is
    // answered with itself, so an empty result means that `at` was invalid.
    if (std::optional<CompiledRef> target = reference_step(at)) return target;
    return at;
}

std::optional<CompiledRef> compiled_child(CompiledRef const& at, ChildKind kind, uint64_t index,
                                          std::string_view name) noexcept {
    return child_at(at, kind, index, name, 0);
}

std::optional<CompiledRef> compiled_branch(CompiledRef const& at, std::string_view keyword, uint64_t index) noexcept {
    CompiledRef current = at;
    // A loop suffices because there is one way to go on, through the node's reference. The bound
    // ends it on circular references.
    for (uint32_t depth = 0; depth <= kMaxLookupDepth; ++depth) {
        if (!valid_at(current.table.get(), current.node)) return std::nullopt;
        std::vector<NodeIndex> const* list = branch_list(current.table->nodes[current.node], keyword);
        if (list != nullptr && !list->empty()) {
            // The first node with a non-empty list settles the search: an index beyond that list
            // gives nothing, even if a reference further on had more branches.
            if (index >= list->size()) return std::nullopt;
            return CompiledRef{current.table, (*list)[index]};
        }
        std::optional<CompiledRef> target = reference_step(current);
        if (!target) return std::nullopt;
        current = std::move(*target);
    }
    return std::nullopt;
}

std::optional<CompiledRef> compiled_write_value(CompiledRef const& at) noexcept { return write_value_at(at, 0); }

uint8_t resolved_target_type(CompiledNodeTable const& table, NodeIndex node) noexcept {
    return target_type_at(table, node, 0);
}

}  // namespace OrvixSrv::Schema
