/*
 * Finds schema nodes inside JSON-like documents: the target of a reference, and the child schema
 * that applies to a member name or an array index. child_schema looks at a schema's own keywords
 * first, then follows its reference through resolve_reference, resolve_in_namespace and
 * resolve_pointer, and otherwise searches its branches. The namespace and LookupContext travel
 * along, because they decide in which document the next "#" reference is looked up. Nodes found
 * point into the existing documents rather than to copies, and a miss is a null or empty result.
 * The UTF-8 helpers repair decoded pointer tokens, and the last two functions build reference
 * texts and join schemas.
 */
#include "engine/schema_references.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/engine_helpers.h"
#include "engine/node_checks.h"
#include "engine/schema_vocabulary.h"
#include "regex/pattern_cache.h"

namespace OrvixSrv::Schema {

namespace {

constexpr char kPointerSeparator = '/';
constexpr std::string_view kDefinitionsPrefix{"definitions/"};
// Used both by definition_reference when it writes a name and by resolve_in_namespace when it
// looks one up, so the two must keep sharing it.
constexpr std::string_view kDomainJoin{"-"};
constexpr std::string_view kReplacementCharacter{"\xEF\xBF\xBD"};

using Detail::StorageKind;

// The member named exactly `name`. The node operations drop one trailing NUL from a name, and no stored name
// ends with one, so such a name matches nothing here.
ValueNode const* exact_member(ValueNode const* node, std::string_view name) noexcept {
    if (!name.empty() && name.back() == '\0') return nullptr;
    return Detail::map_get(node, name);
}

// The -1 for a non-hex character lets percent_decode keep a malformed escape as plain text.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of the well-formed UTF-8 sequence at `at`, or 0 when it is ill-formed; then `subpart` is the
// length of its maximal ill-formed subpart (at least 1).
std::size_t sequence_length(std::string_view text, std::size_t at, std::size_t& subpart) noexcept {
    auto const lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    std::size_t trail = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; leads
    // above 0xF4 would pass U+10FFFF. Both end in the last branch as a subpart of one byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        // The narrowed ranges for the second byte refuse overlong three-byte forms (after 0xE0)
        // and the surrogates U+D800 to U+DFFF (after 0xED).
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        // Likewise, 0xF0 must not start an overlong form and 0xF4 must not go beyond U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        subpart = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= trail; ++k) {
        if (at + k >= text.size()) {
            // The text ends inside the sequence. For E2 82 at the end, k is 2 here, so both bytes
            // count as one ill-formed subpart and give one replacement character.
            subpart = k;
            return 0;
        }
        auto const byte = static_cast<unsigned char>(text[at + k]);
        if (byte < low || byte > high) {
            // The offending byte is not part of the subpart, so the caller looks at it again as a
            // possible lead: in E2 41 only E2 is replaced and "A" survives.
            subpart = k;
            return 0;
        }
        // Only the second byte can have a narrowed range; later ones take the full continuation
        // range.
        low = 0x80;
        high = 0xBF;
    }
    return trail + 1;
}

// A decimal index: digits with an optional single leading "+", within 64 bits.
std::optional<uint64_t> parse_pointer_index(std::string_view token) noexcept {
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        auto const digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. With value 1844674407370955161 the digit
        // 5 still fits and gives UINT64_MAX, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// "maxItems" as an integer of at least 0; none for any other value.
std::optional<uint64_t> max_items(ValueNode const* schema) noexcept {
    ValueNode const* limit = exact_member(schema, Keyword::kMaxItems);
    if (limit == nullptr) return std::nullopt;
    switch (limit->type_code) {
    case Detail::kCodeInt:
        // The type code and the storage must agree before the number is read from the node. A
        // negative limit gives none, which own_child treats as no limit.
        if (limit->storage == StorageKind::Int32 && limit->i32 >= 0) return static_cast<uint64_t>(limit->i32);
        return std::nullopt;
    case Detail::kCodeInt64:
        if (limit->storage == StorageKind::Int64 && limit->i64 >= 0) return static_cast<uint64_t>(limit->i64);
        return std::nullopt;
    case Detail::kCodeUInt64:
        if (limit->storage == StorageKind::UInt64) return limit->u64;
        return std::nullopt;
    case Detail::kCodeUInt32:
        if (limit->storage == StorageKind::UInt32) return limit->u32;
        return std::nullopt;
    default: return std::nullopt;
    }
}

ChildLookup found_child(ChildKind kind, ValueNode const* schema, std::string_view namespace_id,
                        LookupContext const& context) {
    return ChildLookup{kind, schema, std::string(namespace_id), context};
}

// The child in the schema's own keywords, without references or branches.
ChildLookup own_child(ValueNode const* schema, std::string_view namespace_id, LookupContext const& context,
                      PathStep const& step, bool objects_only) {
    // For a name the order is "properties", then "patternProperties", then "additionalProperties";
    // the first hit wins. A property is returned whatever kind of node it is.
    if (auto const* name = std::get_if<std::string_view>(&step)) {
        ValueNode const* properties = exact_member(schema, Keyword::kProperties);
        if (is_object(properties)) {
            if (ValueNode const* property = exact_member(properties, *name)) {
                return found_child(ChildKind::Properties, property, namespace_id, context);
            }
        }
        ValueNode const* patterns = exact_member(schema, Keyword::kPatternProperties);
        if (is_object(patterns)) {
            for (uint64_t i = 0; i < patterns->map.count; ++i) {
                Detail::MapMember const* pattern = patterns->map.members[i];
                // A pattern for which no regex is available is skipped, and the first matching one
                // in stored order decides.
                auto const regex = cached_pattern(Detail::key_text(pattern->key));
                if (regex != nullptr && regex->search(*name)) {
                    return found_child(ChildKind::PatternProperties, &pattern->value, namespace_id, context);
                }
            }
        }
        ValueNode const* additional = exact_member(schema, Keyword::kAdditionalProperties);
        // "additionalProperties": true counts as a child only when the caller also accepts
        // non-objects; false is never one.
        if (is_object(additional) || (!objects_only && is_bool_true(additional))) {
            return found_child(ChildKind::AdditionalProperties, additional, namespace_id, context);
        }
        return {};
    }
    uint64_t const index = std::get<uint64_t>(step);
    // With "maxItems" 3, indexes 0 to 2 go on and 3 stops here. This ends only the search in the
    // schema's own keywords; child_schema still goes on to its reference and branches.
    if (auto const limit = max_items(schema); limit && index >= *limit) return {};
    ValueNode const* items = exact_member(schema, Keyword::kItems);
    // An object "items" serves every index, whereas a Vector "items" gives each position its own
    // schema.
    if (is_object(items)) return found_child(ChildKind::Items, items, namespace_id, context);
    if (ValueNode const* element = Detail::vector_element_at(items, index)) {
        return found_child(ChildKind::ItemsElement, element, namespace_id, context);
    }
    return {};
}

// Null, an empty Vector and an empty object state no constraint. A boolean is not empty, so
// combine_all_of keeps a false schema.
bool is_empty_schema(ValueNode const* node) noexcept {
    if (node->storage == StorageKind::Null) return true;
    if (Detail::is_vector_node(node)) return node->vec.count == 0;
    if (Detail::is_map_node(node)) return node->map.count == 0;
    return false;
}

}  // namespace

// The stored length counts one closing byte beyond the text, so length 5 gives a view of 4
// characters. Length 0 is handled first, because subtracting 1 from it would give no usable size.
// The view points into the node and must not outlive it.
std::optional<std::string_view> schema_text(ValueNode const* node) noexcept {
    if (node == nullptr || node->storage != StorageKind::Bytes) return std::nullopt;
    if (node->type_code != Detail::kCodeString && node->type_code != Detail::kCodeAny) return std::nullopt;
    if (node->bytes.length == 0) return std::string_view{};
    return std::string_view{reinterpret_cast<char const*>(node->bytes.data),
                            static_cast<std::size_t>(node->bytes.length - 1)};
}

namespace {

// The length of the leading run of ASCII bytes, read eight at a time: keys and most texts are all ASCII.
std::size_t ascii_prefix(std::string_view text) noexcept {
    std::size_t at = 0;
    for (; at + sizeof(uint64_t) <= text.size(); at += sizeof(uint64_t)) {
        uint64_t word = 0;
        // memcpy reads the word without needing the text to be aligned.
        std::memcpy(&word, text.data() + at, sizeof word);
        // A set top bit in some byte means non-ASCII. The word loop only stops here; the byte loop
        // below finds the exact position.
        if ((word & 0x8080808080808080ULL) != 0) break;
    }
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
    return at;
}

}  // namespace

bool utf8_is_valid(std::string_view text) noexcept {
    std::size_t subpart = 0;
    for (std::size_t at = ascii_prefix(text); at < text.size();) {
        std::size_t const length = sequence_length(text, at, subpart);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// Each maximal ill-formed subpart becomes one U+FFFD, and well-formed sequences are copied
// unchanged. The result can be longer than the input, since a single bad byte turns into three.
std::string utf8_with_replacement(std::string_view text) noexcept {
    std::size_t const plain = ascii_prefix(text);
    if (plain == text.size()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    out.append(text.substr(0, plain));
    std::size_t subpart = 0;
    for (std::size_t at = plain; at < text.size();) {
        std::size_t const length = sequence_length(text, at, subpart);
        if (length == 0) {
            out.append(kReplacementCharacter);
            at += subpart;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

// ---- References

ValueNode const* resolve_in_namespace(SchemaContext const& store, LookupContext const& context,
                                      std::string_view namespace_id, std::string_view reference) noexcept {
    std::size_t const mark = reference.find(kFragmentMark);
    // Without a mark the fragment is empty, and resolve_pointer then answers with the whole
    // document.
    std::string_view const fragment = mark == std::string_view::npos ? std::string_view{} : reference.substr(mark + 1);
    bool const local = !reference.empty() && reference.front() == kFragmentMark;

    // A local reference tries the context's document first, as that may differ from the one the
    // store holds for the namespace. A miss falls through to the store's document.
    if (local && context.document != nullptr) {
        if (ValueNode const* found = resolve_pointer(context.document, fragment)) return found;
    }
    ValueNode const* document = store.namespace_document_node(namespace_id);
    if (document == nullptr) return nullptr;
    if (ValueNode const* found = resolve_pointer(document, fragment)) return found;
    if (!local) return nullptr;

    // Definitions of other domains may be stored under "domain-name" in a shared namespace.
    std::string_view const domain = context.domain;
    // The last attempt is only for definitions of a domain other than the server's, since
    // definition_reference writes no domain for that one.
    if (domain.empty() || domain == kServerDomain || !fragment.starts_with(kDefinitionsPointer)) return nullptr;
    std::string qualified;
    qualified.reserve(fragment.size() + domain.size() + kDomainJoin.size());
    // For domain "sales" the definition name "Order" is looked up as "sales-Order"; anything after
    // the name in the pointer is kept.
    qualified.append(kDefinitionsPointer).append(domain).append(kDomainJoin);
    qualified.append(fragment.substr(kDefinitionsPointer.size()));
    return resolve_pointer(document, qualified);
}

std::optional<ResolvedReference> resolve_reference(SchemaContext const& store, LookupContext const& context,
                                                   std::string_view namespace_id, std::string_view reference) noexcept {
    // The part before the mark names the namespace. "other#/x" searches "other", "#/x" stays in
    // namespace_id, and "other" without a mark means that namespace's whole document.
    std::string_view const named = reference.substr(0, reference.find(kFragmentMark));
    std::string_view const target_namespace = named.empty() ? namespace_id : named;
    ValueNode const* node = resolve_in_namespace(store, context, target_namespace, reference);
    if (node == nullptr) return std::nullopt;
    return ResolvedReference{node, std::string(target_namespace)};
}

ValueNode const* reference_document(SchemaContext const& store, ValueNode const* current_document,
                                    std::string_view reference, std::string_view namespace_id) noexcept {
    if (!reference.empty() && reference.front() == kFragmentMark) return current_document;
    return store.namespace_document_node(namespace_id);
}

// A local reference keeps the context, domain included. Any other reference moves to the target
// namespace's document with an empty domain, so "#" references met there resolve against that
// document and not the one just left.
LookupContext followed_context(SchemaContext const& store, LookupContext const& context, std::string_view reference,
                               std::string_view namespace_id) noexcept {
    if (!reference.empty() && reference.front() == kFragmentMark) return context;
    return LookupContext{std::string(), reference_document(store, context.document, reference, namespace_id)};
}

// ---- Pointers

std::string percent_decode(std::string_view token) noexcept {
    std::string bytes;
    bytes.reserve(token.size());
    for (std::size_t at = 0; at < token.size(); ++at) {
        // An escape needs two hex digits after the percent sign; otherwise the sign is copied as
        // it is, so "50%" stays "50%".
        if (token[at] == '%' && at + 2 < token.size()) {
            int const high = hex_value(token[at + 1]);
            int const low = hex_value(token[at + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>((high << 4) | low));
                at += 2;
                continue;
            }
        }
        bytes.push_back(token[at]);
    }
    // Decoded bytes can be ill-formed UTF-8 even when the token was plain ASCII, as with "%FF",
    // which becomes U+FFFD.
    return utf8_with_replacement(bytes);
}

// The node decides how the token is read: "0" is a member name in an object and an index in a
// Vector. Any other node has no children and gives null.
ValueNode const* pointer_step(ValueNode const* node, std::string_view token) noexcept {
    if (is_object(node)) return exact_member(node, token);
    if (!is_vector(node)) return nullptr;
    auto const index = parse_pointer_index(token);
    if (!index) return nullptr;
    return Detail::vector_element_at(node, *index);
}

ValueNode const* resolve_pointer(ValueNode const* node, std::string_view pointer) noexcept {
    // An empty pointer means the node itself, while "/" leaves one empty token and so looks up the
    // member with the empty name.
    if (pointer.empty()) return node;
    if (pointer.front() == kPointerSeparator) pointer.remove_prefix(1);
    while (node != nullptr) {
        std::size_t const end = pointer.find(kPointerSeparator);
        // The pointer is split before decoding, so an escaped slash stays inside its token:
        // "a%2Fb" and "a~1b" both name the member "a/b".
        std::string_view const token = pointer.substr(0, end);
        if (token.find_first_of("~%") == std::string_view::npos) {
            node = pointer_step(node, token);
        } else {
            std::string decoded = percent_decode(token);
            replace_all(decoded, "~1", "/");
            // "~0" must be replaced last. "~01" stands for "~1"; in the reverse order it would
            // first turn into "~1" and then wrongly into "/".
            replace_all(decoded, "~0", "~");
            node = pointer_step(node, decoded);
        }
        if (end == std::string_view::npos) break;
        pointer.remove_prefix(end + 1);
    }
    return node;
}

// ---- Child schemas

ChildLookup child_schema(SchemaContext const& store, LookupContext const& context, ValueNode const* schema,
                         std::string_view namespace_id, PathStep step, bool objects_only, uint32_t depth) noexcept {
    // Bounds the recursion, since references can form a cycle; beyond the limit the child counts
    // as not found.
    if (depth > kMaxLookupDepth) return {};
    // Own keywords win over references and branches, so a schema with an object
    // "additionalProperties" answers for an unlisted name even if one of its "allOf" branches
    // lists that name.
    ChildLookup own = own_child(schema, namespace_id, context, step, objects_only);
    if (own.found()) return own;

    if (auto const reference = schema_text(exact_member(schema, Keyword::kRef))) {
        if (auto resolved = resolve_reference(store, context, namespace_id, *reference)) {
            LookupContext const followed = followed_context(store, context, *reference, resolved->namespace_id);
            // Once the reference resolves, its target's answer is final, even when it is a miss.
            // The branches below are tried only if there is no reference or it leads nowhere.
            return child_schema(store, followed, resolved->node, resolved->namespace_id, step, objects_only, depth + 1);
        }
    }
    // The first branch that knows the child wins, in the order "allOf", "anyOf", "oneOf" and then
    // by position. No value is checked here, so this does not tell which branch a value would
    // match.
    for (std::string_view const keyword : {Keyword::kAllOf, Keyword::kAnyOf, Keyword::kOneOf}) {
        ValueNode const* branches = exact_member(schema, keyword);
        if (!is_vector(branches)) continue;
        for (uint64_t i = 0; i < branches->vec.count; ++i) {
            ChildLookup branch =
                child_schema(store, context, &branches->vec.elements[i], namespace_id, step, objects_only, depth + 1);
            if (branch.found()) return branch;
        }
    }
    return {};
}

// ---- Definitions and combination

std::string definition_reference(std::string_view namespace_id, std::string_view domain, std::string_view name,
                                 bool without_prefix) noexcept {
    std::string text;
    text.append(namespace_id).append(kPointerStart);
    if (!without_prefix) text.append(kDefinitionsPrefix);
    // Server definitions carry no domain. Name "Order" in domain "sales" is written as
    // "definitions/sales-Order" after the pointer start, which is the key that
    // resolve_in_namespace tries last.
    if (!domain.empty() && domain != kServerDomain) text.append(domain).append(kDomainJoin);
    text.append(name);
    return text;
}

// Joins two schemas so that both apply, taking ownership of both. An empty one is dropped and the
// other returned unchanged; if both are empty, base comes back.
OwnedNode combine_all_of(OwnedNode base, OwnedNode extra) noexcept {
    if (is_empty_schema(extra.get())) return base;
    if (is_empty_schema(base.get())) return extra;
    ValueNode* list = Detail::map_get(base.get(), Keyword::kAllOf);
    if (is_vector(list)) {
        // An existing "allOf" list is extended instead of nested: {"allOf": [A]} with B becomes
        // {"allOf": [A, B]}, and other members of base stay beside it.
        Detail::vector_push_moved(list, extra.get());
        return base;
    }
    OwnedNode combined;
    OwnedNode branches;
    Detail::value_set_type(branches.get(), ValueType::Vector);
    // Base goes in before extra, which matters because child_schema takes the first branch that
    // answers.
    Detail::vector_push_moved(branches.get(), base.get());
    Detail::vector_push_moved(branches.get(), extra.get());
    member_insert(combined.get(), Keyword::kAllOf, branches.get());
    return combined;
}

}  // namespace OrvixSrv::Schema
