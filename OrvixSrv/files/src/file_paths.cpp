#include "file_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "Helper/file_system.h"
#include "Helper/path_text.h"
#include "Helper/string_helper.h"

namespace OrvixSrv::files_detail {

namespace {

constexpr char kDefaultType[] = "application/octet-stream";

struct TypeOfExtension {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array<TypeOfExtension, 22> kTypes = {{
    {"css", "text/css"},          {"csv", "text/csv"},         {"gif", "image/gif"},
    {"htm", "text/html"},         {"html", "text/html"},       {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},       {"jpg", "image/jpeg"},       {"js", "application/javascript"},
    {"json", "application/json"}, {"map", "application/json"}, {"mjs", "application/javascript"},
    {"pdf", "application/pdf"},   {"png", "image/png"},        {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},          {"txt", "text/plain"},       {"wasm", "application/wasm"},
    {"webp", "image/webp"},       {"woff", "font/woff"},       {"woff2", "font/woff2"},
    {"xml", "application/xml"},
}};

// Whether the file behind an open descriptor lies inside the directory whose real path is `real_root`. The
// kernel's own name of the descriptor has every link of the path resolved at the moment of opening, so a link
// (to a file, to a directory, or ".." in a link's target) that leads out is seen whatever the path text said,
// and a link swapped in after the check cannot redirect what was opened.
bool opened_inside(int descriptor, std::string const& real_root) {
    if (real_root.empty()) return false;
    std::string const link = "/proc/self/fd/" + std::to_string(descriptor);
    std::array<char, PATH_MAX> resolved{};
    ssize_t const length = File::current_file_system()->readlink(link.c_str(), resolved.data(), resolved.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= resolved.size()) return false;
    return File::is_inside(std::string_view(resolved.data(), static_cast<std::size_t>(length)), real_root);
}

void fill_facts(struct stat const& status, FileFacts& facts) {
    facts.modified = static_cast<int64_t>(status.st_mtime);
    if (S_ISDIR(status.st_mode)) {
        facts.kind = kFileKindDirectory;
    } else {
        facts.length = static_cast<int64_t>(status.st_size);
    }
}

}  // namespace

bool lies_inside(std::string_view path, std::string_view root) {
    while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
    bool plain = !root.empty() && root.front() == '/' && path.size() > root.size() && path.starts_with(root) &&
                 (root == "/" || path[root.size()] == '/');
    if (plain) {
        // Every component below the root is a name: no "", "." or "..".
        std::string_view rest = path.substr(root == "/" ? 1 : root.size() + 1);
        while (plain && !rest.empty()) {
            std::size_t const slash = rest.find('/');
            std::string_view const component = rest.substr(0, slash);
            plain = !component.empty() && component != "." && component != "..";
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
    }
    return plain || File::is_inside(path, root);
}

std::string_view target_path(std::string_view target) {
    std::size_t const end = target.find_first_of("?#");
    return end == std::string_view::npos ? target : target.substr(0, end);
}

std::string real_folder_of(std::string const& folder) {
    std::string const full = File::long_path(folder);
    if (full.empty()) return {};
    return File::current_file_system()->real_path(File::without_trailing_separators(full).c_str());
}

// One open without reading rights and one fstat: the facts need no link or permission attributes, so the
// second look-up that `File::file_info` makes for them is left out of every request. A target that resolves
// outside the directory is refused like a target whose text leaves it.
FileFacts facts_of(std::string const& path, std::string const& real_root) {
    if (path.empty()) return FileFacts{0, 0, 0, kFileKindRefused};
    FileFacts facts;
    if (path.find('\0') != std::string::npos) {
        facts.kind = kFileKindMissing;
        return facts;
    }
    auto const& system = File::current_file_system();
    // An absolute path with no link on its way names the file as the kernel would: its text alone says
    // whether the file lies inside, and the kernel's name of the descriptor need not be asked for. Any other
    // path, or a file system that cannot open so, is opened plainly and checked by what was opened.
    int descriptor = path.front() == '/' ? system->open_without_links(path.c_str(), O_PATH | O_CLOEXEC) : -1;
    bool inside = descriptor >= 0 && lies_inside(path, real_root);
    if (descriptor < 0) {
        descriptor = system->open(path.c_str(), O_PATH | O_CLOEXEC, 0);
        if (descriptor < 0) {
            facts.kind = kFileKindMissing;
            return facts;
        }
        inside = opened_inside(descriptor, real_root);
    }
    struct stat status {};
    if (!inside) {
        facts.kind = kFileKindRefused;
    } else if (system->fstat(descriptor, &status) != 0) {
        facts.kind = kFileKindMissing;
    } else {
        fill_facts(status, facts);
    }
    system->close(descriptor);
    return facts;
}

// Under the rule of `facts_of`: an absolute path with no link on its way lies inside by its text, so the
// kernel's name of the descriptor is asked only for any other path.
File::FileHandle open_inside(std::string const& path, std::string const& real_root, FileFacts* facts) {
    if (path.empty() || path.find('\0') != std::string::npos) return File::kNullHandle;
    auto const& system = File::current_file_system();
    int descriptor = path.front() == '/' ? system->open_without_links(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    bool inside = descriptor >= 0 && lies_inside(path, real_root);
    if (descriptor < 0) {
        descriptor = File::open(path, File::kModeRead, File::kShareRead);
        if (descriptor == File::kNullHandle) return File::kNullHandle;
        // What was opened is checked, not the name again, so a link changed between the two cannot lead out.
        inside = opened_inside(descriptor, real_root);
    }
    struct stat status {};
    if (!inside || system->fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        system->close(descriptor);
        return File::kNullHandle;
    }
    if (facts != nullptr) {
        *facts = FileFacts{};
        fill_facts(status, *facts);
    }
    return descriptor;
}

std::string last_extension(std::string_view path) {
    std::size_t const slash = path.find_last_of('/');
    std::string_view const last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t const dot = last.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    return Strings::to_lower(std::string(last.substr(dot + 1)));
}

std::string script_key(std::string_view extension) {
    if (extension.starts_with('.')) extension.remove_prefix(1);
    return Strings::to_lower(std::string(extension));
}

std::string content_type_for(std::string_view name) {
    std::string const extension = last_extension(name);
    if (extension.empty()) return kDefaultType;
    for (auto const& entry : kTypes) {
        if (entry.extension == extension) return std::string(entry.type);
    }
    return kDefaultType;
}

uint8_t* BodyBuffer::allocate(uint64_t size) {
    body_.clear();
    body_.resize(static_cast<std::size_t>(size));
    return body_.data();
}

void BodyBuffer::assign(uint8_t const* data, uint64_t size) {
    if (data == nullptr || size == 0) {
        body_.clear();
    } else {
        body_.assign(data, data + size);
    }
}

}  // namespace OrvixSrv::files_detail
