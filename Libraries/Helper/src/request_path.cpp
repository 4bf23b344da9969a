#include "Helper/request_path.h"

#include <vector>

#include "Helper/hex_pair.h"
#include "Helper/string_helper.h"
#include "path_components.h"

namespace OrvixSrv::File {

namespace {

// Decodes only the escapes of the bytes that give a path its structure. Every other escape stays for the
// caller's own decoding, and since "%25" is kept too, that decoding cannot produce a new '.', '/' or '\'.
std::string decode_structure_escapes(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        uint8_t byte = 0;
        if (path[i] == '%' && i + 2 < path.size() && decode_hex_pair(path[i + 1], path[i + 2], byte) &&
            (byte == '.' || byte == '/' || byte == '\\')) {
            out += static_cast<char>(byte);
            i += 2;
        } else {
            out += path[i];
        }
    }
    return out;
}

}  // namespace

std::string sanitize_request_path(std::string_view raw) {
    std::string path = decode_structure_escapes(raw);
    // Without a separator to unify, an empty segment or a dot segment, the path stays as it is.
    if (path.find('\\') == std::string::npos && path.find("//") == std::string::npos &&
        !detail::has_dot_segment(path)) {
        return path;
    }
    Strings::replace_char(path, '\\', '/');
    bool const absolute = !path.empty() && path.front() == '/';

    std::vector<std::string_view> stack;
    for (std::string_view const segment : Strings::split_views(path, "/")) {
        if (segment.empty() || segment == ".") {
            continue;
        }
        if (segment == "..") {
            if (!stack.empty() && stack.back() != "..") {
                stack.pop_back();
            } else if (!absolute) {
                stack.push_back(segment);
            }
            continue;
        }
        stack.push_back(segment);
    }

    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (i != 0) {
            result += '/';
        }
        result += stack[i];
    }
    if (path.back() == '/' && (result.empty() || result.back() != '/')) {
        result += '/';
    }
    return result;
}

bool is_valid_virtual_directory(std::string_view name) {
    if (name.empty() || name.front() != '/') {
        return false;
    }
    if (name.size() > 1 && name.back() == '/') {
        return false;
    }
    return name.find('\\') == std::string_view::npos && name.find("//") == std::string_view::npos;
}

}  // namespace OrvixSrv::File
