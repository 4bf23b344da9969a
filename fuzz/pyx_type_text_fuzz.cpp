// Fuzz target of the device extension's texts from the controller: type texts (the tokenizer, the dashed form,
// the method and property signatures, the base-type classification and string lengths) and symbol path texts
// (counting, splitting, joining, cleaning, index lists, configuration paths). Nothing may crash, leak, loop or
// read past its input, and the texts must keep what they promise: the tokens cover the text exactly, the dashed
// form holds no blank, bracket or angle bracket, and every split can be joined back into the path it came from.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base_types.h"
#include "datatype.h"
#include "path_text.h"
#include "type_text.h"

namespace {

[[noreturn]] void fault(char const* what, std::string const& text) {
    std::fprintf(stderr, "pyx_type_text_fuzz: %s on a text of %zu bytes\n", what, text.size());
    std::abort();
}

void check_type_text(std::string const& text) {
    using OrvixPyx::TypeTextToken;
    std::size_t position = 0;
    TypeTextToken previous = TypeTextToken::End;
    // Every token but a bounds token moves on by at least one byte, and no two bounds tokens follow each other.
    for (std::size_t steps = 0;; ++steps) {
        if (steps > 2 * text.size() + 2) fault("tokenizer does not advance", text);
        OrvixPyx::TypeToken const token = OrvixPyx::next_type_token(text, position, previous);
        if (token.kind == TypeTextToken::End) break;
        if (token.length > text.size() - position) fault("token past the end", text);
        position += token.length;
        previous = token.kind;
    }
    if (position != text.size()) fault("tokens do not cover the text", text);

    std::string const dashed = OrvixPyx::to_dashed_type_text(text);
    if (dashed.find_first_of(" []<>") != std::string::npos) fault("dashed form keeps a blank or bracket", text);

    // The text's lines as a method: name, return type, then parameters (name, type, flags from the first byte).
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size() && lines.size() < 32) {
        std::size_t const end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    OrvixPyx::MethodInfo method(lines[0], lines.size() > 1 ? lines[1] : std::string(), "", 0);
    for (std::size_t i = 2; i + 1 < lines.size(); i += 2) {
        uint32_t const flags = lines[i].empty() ? 0 : static_cast<uint8_t>(lines[i][0]) & 3u;
        method.parameters.emplace_back(lines[i], lines[i + 1], "", flags, 0);
    }
    std::string const signature = OrvixPyx::method_signature_text(method);
    if (!signature.starts_with("METHOD")) fault("method signature", text);
    OrvixPyx::PropertyAccessors property(lines[0], text, 0, 0, "", OrvixPyx::PlcAttributes());
    property.accessor_flags = text.empty() ? 0 : static_cast<uint8_t>(text.back()) & 3u;
    if (!OrvixPyx::property_signature_text(property).starts_with("PROPERTY-")) fault("property signature", text);

    for (int64_t size : {-1, 0, 1, 2, 3, 4, 8}) {
        uint16_t kind = 0;
        uint32_t id = 0;
        (void)OrvixPyx::classify_base_type(size, text.c_str(), kind, id, text.c_str() + text.size() / 2);
    }
    for (uint32_t id : {30u, 31u}) {
        std::optional<uint64_t> const length = OrvixPyx::string_type_length(text, id);
        if (length && *length > 0xFFFFFFFFu) fault("string length wraps the size", text);
    }
    OrvixPyx::DatatypeData data;
    if (OrvixPyx::DatatypeData::from_base_type_name(text, data) == 0 && data.name != text) {
        fault("base type builder lost its name", text);
    }
    OrvixPyx::Datatype const type(data);
    (void)type.find_member(text);
    (void)type.find_method(text);
    OrvixPyx::TypeDereference const marks = OrvixPyx::dereference_type_text(text, text.substr(text.size() / 2));
    if (marks.marks.size() > text.size()) fault("more marks than text", text);
    std::string const flagged = OrvixPyx::with_type_flags(text, 3);
    if (flagged != OrvixPyx::without_type_flags(text) + " ReadOnly ShowRecursively") fault("flag suffixes", text);
}

void check_path_text(std::string const& text) {
    (void)OrvixPyx::count_path_levels(text);
    (void)OrvixPyx::count_path_separators(text);
    if (OrvixPyx::count_trailing_dereferences(text) > text.size()) fault("more marks than text", text);
    (void)OrvixPyx::ends_with_index(text);
    (void)OrvixPyx::ends_with_method(text);
    (void)OrvixPyx::last_path_element(text);
    (void)OrvixPyx::parse_index_list(text);
    if (OrvixPyx::strip_array_indices(text).size() > text.size()) fault("stripping grew the path", text);
    (void)OrvixPyx::strip_path_marks(text);

    // Peeling elements off one by one ends, and each element joins back onto what is left.
    std::string path = text;
    for (std::size_t steps = 0;; ++steps) {
        if (steps > text.size() + 1) fault("last_access_element does not shrink the path", text);
        std::string const before = path;
        OrvixPyx::PathElement const element = OrvixPyx::last_access_element(path);
        if (element.separator == 0) {
            if (path != before) fault("an empty element changed the path", text);
            break;
        }
        if (path + element.separator + element.text != before) fault("element does not join back", text);
        (void)OrvixPyx::parse_index_list(element.text);
    }
    path = text;
    OrvixPyx::PathElement const last = OrvixPyx::split_last_path_element(path);
    if (last.separator != 0 && path + last.separator + last.text != text) fault("split_last_path_element", text);
    path = text;
    std::string const suffix = OrvixPyx::split_access_suffix(path);
    if (path + suffix != text) fault("split_access_suffix", text);
    path = text;
    std::string const marks = OrvixPyx::strip_trailing_dereferences(path);
    if (path + marks != text) fault("strip_trailing_dereferences", text);

    try {
        std::string joined = text;
        OrvixPyx::append_path_element(joined, text.empty() ? '.' : text[0], text);
    } catch (std::runtime_error const&) {
        if (!text.empty()) fault("append refused a path with a parent", text);
    }

    OrvixPyx::SplitPath const split(text);
    for (std::size_t i = 0; i < split.element_count(); ++i) (void)split.element(i);
    (void)split.dotted();
    (void)split.starts_with(text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    std::string const text(reinterpret_cast<char const*>(data), size);
    check_type_text(text);
    check_path_text(text);
    return 0;
}
