/*
 * Builds, takes apart and converts symbol paths as text, such as a::b[1]. elements and element_at
 * go through the SymbolPath walker, while split_last and drop_first search the string directly.
 * Names are set off by "::" and indices by brackets, with no "::" before the "[". The last
 * functions turn paths into dotted identifiers, and schema pointers or command names into paths.
 */
#include "Helper/symbol_path.h"

#include <algorithm>

#include "Helper/numbers.h"
#include "Helper/string_helper.h"

namespace OrvixSrv {

namespace {

constexpr std::string_view kSeparator = "::";
constexpr char kIndexOpen = '[';
constexpr char kIndexClose = ']';
constexpr std::string_view kIndexCloseText = "]";

// Schema locations: what a member, a map entry and an array item look like in a JSON pointer into a
// schema document, and what they become in a path pattern.
constexpr std::string_view kSchemaAdditionalProperties = "/additionalProperties/";
constexpr std::string_view kSchemaProperties = "/properties/";
constexpr std::string_view kSchemaItems = "/items/";
constexpr std::string_view kSchemaAnyMember = "/*/";
constexpr std::string_view kSchemaSlash = "/";
constexpr std::string_view kSchemaRoot = "#::";

constexpr char kIdentifierDot = '.';
constexpr std::string_view kIdentifierDotText = ".";

template <class Text>
std::string join_elements(std::vector<Text> const& elements) {
    // An element that begins with "[" attaches directly, so "a", "[1]" and "b" join to a[1]::b.
    auto const needs_separator = [](std::string_view element) {
        return element.empty() || element.front() != kIndexOpen;
    };
    // The length is added up first so that the path is allocated at most once.
    std::size_t length = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        std::string_view const element(elements[i]);
        length += element.size();
        if (i != 0 && needs_separator(element)) {
            length += kSeparator.size();
        }
    }
    std::string path;
    path.reserve(length);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        std::string_view const element(elements[i]);
        if (i != 0 && needs_separator(element)) {
            path += kSeparator;
        }
        path += element;
    }
    return path;
}

}  // namespace

// With bracketed set, indices come back as "[1]" and the list can be handed to join; otherwise
// a[1] gives "a" and "1", and join would put "::" between them. A path with an empty segment gives
// an empty list.
std::vector<std::string> SymbolPath::elements(char const* path, bool bracketed) {
    std::vector<std::string> result;
    SymbolPath walker(path);
    while (walker.next()) {
        if (!walker.is_index()) {
            result.push_back(walker.current());
            continue;
        }
        std::string element = Strings::int64_to_string(walker.index());
        if (bracketed) {
            element.insert(element.begin(), kIndexOpen);
            element.push_back(kIndexClose);
        }
        result.push_back(std::move(element));
    }
    return result;
}

// n counts from 1: for a[3], 1 gives "a" and 2 gives "3" without brackets. 0 and positions past
// the end give an empty string.
std::string SymbolPath::element_at(char const* path, uint64_t n) {
    if (n == 0) {
        return {};
    }
    SymbolPath walker(path);
    for (uint64_t i = 0; i < n; ++i) {
        if (!walker.next()) {
            return {};
        }
    }
    return walker.current();
}

std::string SymbolPath::join(std::vector<std::string> const& elements) { return join_elements(elements); }

std::string SymbolPath::join(std::vector<std::string_view> const& elements) { return join_elements(elements); }

void SymbolPath::append_element(std::string& path, std::string_view element, ValueType kind) {
    switch (kind) {
    case ValueType::Vector:
        path += kIndexOpen;
        path += element;
        path += kIndexClose;
        break;
    case ValueType::Map:
    case ValueType::Struct:
        if (!path.empty()) {
            path += kSeparator;
        }
        path += element;
        break;
    // Any other kind leaves the path unchanged.
    default: break;
    }
}

void SymbolPath::append_index(std::string& path, int64_t index) {
    path += kIndexOpen;
    path += Strings::int64_to_string(index);
    path += kIndexClose;
}

std::string SymbolPath::append_child(std::string_view path, std::string_view element, ValueType kind) {
    std::string child(path);
    append_element(child, element, kind);
    return child;
}

std::string SymbolPath::with_index(std::string_view path, uint64_t index) {
    std::string indexed(path);
    indexed += kIndexOpen;
    indexed += Strings::uint64_to_string(index);
    indexed += kIndexClose;
    return indexed;
}

void SymbolPath::split_last(std::string& path, std::string& last) {
    std::size_t const separator = path.rfind(kSeparator);
    std::size_t const bracket = path.rfind(kIndexOpen);
    if (separator == std::string::npos && bracket == std::string::npos) {
        last = std::move(path);
        // The value of a moved-from string is unspecified, so the clear is needed for the path to
        // be empty.
        path.clear();
    } else if (separator == std::string::npos) {
        last = path.substr(bracket + 1);
        Strings::remove_suffix(last, kIndexCloseText);
        path.erase(bracket);
    } else if (bracket == std::string::npos || bracket < separator) {
        // The bracket belongs to an earlier element: a[1]::b leaves a[1] and gives "b".
        last = path.substr(separator + kSeparator.size());
        path.erase(separator);
    } else {
        last = path.substr(bracket);
        path.erase(bracket);
    }
}

void SymbolPath::drop_first(std::string& path) {
    std::size_t const separator = path.find(kSeparator);
    std::size_t const bracket = path.find(kIndexOpen);
    if (separator == std::string::npos && bracket == std::string::npos) {
        path.clear();
    } else if (separator == std::string::npos) {
        path.erase(0, bracket);
    } else {
        // Cuts at whichever comes first: a[1]::b becomes [1]::b, and a::b[1] becomes b[1]. Without
        // a bracket, npos is the larger value and the separator decides.
        path.erase(0, std::min(bracket, separator + kSeparator.size()));
    }
}

// For example, a[1]::b-c becomes a.1.b_c.
std::string SymbolPath::to_identifier(std::string path) {
    Strings::replace_char(path, kIndexOpen, kIdentifierDot);
    Strings::replace_all(path, kSeparator, kIdentifierDotText);
    Strings::replace_all(path, kIndexCloseText, "");
    Strings::replace_char(path, '-', '_');
    return path;
}

std::string SymbolPath::from_schema_pointer(std::string_view pointer) {
    std::string path(pointer);
    Strings::replace_all(path, kSchemaAdditionalProperties, kSchemaAnyMember);
    Strings::replace_all(path, kSchemaProperties, kSchemaSlash);
    Strings::replace_all(path, kSchemaItems, kSchemaAnyMember);
    Strings::replace_all(path, kSchemaSlash, kSeparator);
    Strings::erase_all(path, kSchemaRoot);
    return path;
}

// The command must have a mapper. Removing a source name "plc" from plc.start under the prefix
// "app" gives app.start; no separator is added.
std::string SymbolPath::mapped_path(Command const& command, std::string_view prefix) {
    std::string name(command.name());
    char const* const mapped = command.mapper()->source_name();
    if (mapped != nullptr && *mapped != '\0') {
        Strings::replace_first(name, mapped, "");
    }
    std::string path(prefix);
    path += name;
    return path;
}

}  // namespace OrvixSrv
