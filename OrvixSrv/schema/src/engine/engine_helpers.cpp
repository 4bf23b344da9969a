/*
 * Reads schema nodes into lists, either as pointers and views into the document or as owned
 * copies, and adds a few text helpers for names. The vector readers all start from
 * vector_elements, and those that want text then filter with is_string and cut the NUL with
 * stored_text. Member copies go through schema_member_at, which leaves out "allOf". Elements of
 * the wrong kind are skipped without any signal, so a result can be shorter than its source.
 */
#include "engine/engine_helpers.h"

#include "OrvixSrv/raw/node_ops.h"
#include "engine/node_checks.h"
#include "engine/schema_vocabulary.h"

namespace OrvixSrv::Schema {

namespace {

// Type code String or Any in Bytes storage: a node that holds a text (a Binary marked Any does not).
inline bool is_string(ValueNode const* node) noexcept {
    // The type code alone is not enough: stored_text reads bytes, which holds the payload only
    // under Bytes storage.
    return node != nullptr && node->storage == Detail::StorageKind::Bytes &&
           (node->type_code == Detail::kCodeString || node->type_code == Detail::kCodeAny);
}

// The stored text without its NUL (the length counts the NUL).
inline std::string_view stored_text(ValueNode const* node) noexcept {
    // Without this guard a length of 0 would wrap around at length - 1 and give a huge view. A
    // stored length of 3 gives a text of 2 bytes.
    if (node->bytes.length == 0) return {};
    return {reinterpret_cast<char const*>(node->bytes.data), static_cast<std::size_t>(node->bytes.length - 1)};
}

// The lead byte sets how many continuation bytes follow and supplies the top bits of cp; each
// continuation byte adds six more. E2 82 AC starts with cp 0x2, goes to 0x82 and ends at 0x20AC.
// Empty text is valid.
bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        auto const b = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            // Lead bytes C0 and C1 are left out of this range because they could only start
            // overlong forms of ASCII, so the check below needs no case for two-byte sequences.
            extra = 1;
            cp = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            cp = b & 0x0Fu;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            cp = b & 0x07u;
        } else {
            return false;
        }
        // The remaining size includes the lead byte, so a sequence needs extra + 1 bytes; a
        // three-byte form with two bytes left stops here, before the loop would read past the end.
        if (text.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto const c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0u) != 0x80u) return false;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        // Overlong forms, surrogates and code points beyond U+10FFFF.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::vector<ValueNode const*> vector_elements(ValueNode const* node) {
    std::vector<ValueNode const*> elements;
    if (!is_vector(node)) return elements;
    elements.reserve(static_cast<std::size_t>(node->vec.count));
    for (uint64_t i = 0; i < node->vec.count; ++i) elements.push_back(&node->vec.elements[i]);
    return elements;
}

// Unlike owned_string_elements this does not check the encoding, so a view may hold invalid UTF-8.
// Null pointers in the span are skipped by is_string.
std::vector<std::string_view> string_elements(std::span<ValueNode const* const> elements) {
    std::vector<std::string_view> texts;
    for (ValueNode const* element : elements) {
        if (is_string(element)) texts.push_back(stored_text(element));
    }
    return texts;
}

std::vector<std::string> owned_string_elements(ValueNode const* node) {
    std::vector<std::string> texts;
    for (ValueNode const* element : vector_elements(node)) {
        if (!is_string(element)) continue;
        std::string_view const text = stored_text(element);
        if (is_valid_utf8(text)) texts.emplace_back(text);
    }
    return texts;
}

std::vector<OwnedNode> element_copies(ValueNode const* node) {
    std::vector<OwnedNode> copies;
    for (ValueNode const* element : vector_elements(node)) copies.push_back(OwnedNode::clone_of(element));
    return copies;
}

// The walk ends at the first index for which member_name_at gives no name, so no count is read
// here.
std::vector<std::string_view> map_keys(ValueNode const* node) {
    std::vector<std::string_view> keys;
    for (uint64_t i = 0;; ++i) {
        std::optional<std::string_view> const name = member_name_at(node, i);
        if (!name) break;
        keys.push_back(*name);
    }
    return keys;
}

std::vector<std::string> key_copies(ValueNode const* node) {
    std::vector<std::string> keys;
    for (std::string_view const key : map_keys(node)) keys.emplace_back(key);
    return keys;
}

// None can mean the end of the map or just an "allOf" member, so a caller walking by index must
// not take it as the end.
std::optional<SchemaMember> schema_member_at(ValueNode const* node, uint64_t index) {
    std::optional<MemberRef> const member = member_at(node, index);
    if (!member || member->name == Keyword::kAllOf) return std::nullopt;
    return SchemaMember{std::string(member->name), OwnedNode::clone_of(member->value)};
}

std::vector<SchemaMember> schema_members_except_allof(ValueNode const* node) {
    std::vector<SchemaMember> members;
    if (!Detail::is_map_node(node)) return members;
    // Runs to the map's own count for that reason: with members a, allOf, b the result is a and b.
    for (uint64_t i = 0; i < node->map.count; ++i) {
        if (std::optional<SchemaMember> member = schema_member_at(node, i)) members.push_back(std::move(*member));
    }
    return members;
}

bool name_list_contains(std::span<std::string const> names, std::string_view name) noexcept {
    for (std::string const& entry : names) {
        if (entry == name) return true;
    }
    return false;
}

bool name_list_contains(std::span<std::string_view const> names, std::string_view name) noexcept {
    for (std::string_view const entry : names) {
        if (entry == name) return true;
    }
    return false;
}

// Set elements are const, so moving from an iterator would copy the string. Extracting the first
// node gives a mutable value that can be moved, and taking the first each time keeps the set's
// order.
std::vector<std::string> sorted_texts_to_list(std::set<std::string>&& texts) {
    std::vector<std::string> list;
    list.reserve(texts.size());
    while (!texts.empty()) list.push_back(std::move(texts.extract(texts.begin()).value()));
    return list;
}

// Folds by arithmetic on A to Z, so the locale plays no part: 'K' (0x4B) becomes 0x6B. Bytes of
// non-ASCII characters must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace OrvixSrv::Schema
