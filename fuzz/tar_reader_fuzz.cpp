// Feeds arbitrary bytes to the tar reader, as an uploaded or shipped archive would reach it, and checks the
// promises its callers rely on when they join entry names with a target directory: no name is empty or
// absolute, none holds a ".." component or a '\', none leads outside the target, a directory name ends
// with '/', and every entry's content lies within the archive (or, for a gzip archive, within the limit
// of its inflated size). The first input byte chooses plain (even) or gzip (odd); the rest is the archive.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/tar_archive.h"
#include "archive_entries.h"

namespace {

// Small enough that an inflated archive cannot exhaust the fuzzer's memory, large enough for many entries.
constexpr uint64_t kInflateLimit = 1 << 20;
constexpr char kTarget[] = "/target";

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

uint64_t blocks_for(uint64_t size) {
    using OrvixSrv::File::kTarBlockSize;
    return (size + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize;
}

void check_name(std::string const& name, bool directory) {
    require(!name.empty());
    require(name.front() != '/');
    require(name.find('\\') == std::string::npos);
    require(name.find('\0') == std::string::npos);
    std::size_t begin = 0;
    while (begin <= name.size()) {
        std::size_t const slash = std::min(name.find('/', begin), name.size());
        require(std::string_view(name).substr(begin, slash - begin) != "..");
        begin = slash + 1;
    }
    std::string const joined = (std::filesystem::path(kTarget) / name).lexically_normal().string();
    require(joined.rfind(std::string(kTarget) + "/", 0) == 0);
    require(!directory || name.back() == '/');
}

// The entries take a header block each and their content rounded up to whole blocks, in order, inside
// `bytes` (skipped extended headers take room too, so this is the least they can take).
void check_entries(std::vector<OrvixSrv::File::FileContent> const& entries, uint64_t bytes) {
    uint64_t used = 0;
    for (OrvixSrv::File::FileContent const& entry : entries) {
        bool const directory = (entry.flags & OrvixSrv::File::kFileContentDirectory) != 0;
        require((entry.flags & ~OrvixSrv::File::kFileContentDirectory) == 0);
        check_name(entry.path, directory);
        require(entry.size == entry.data.size());
        require(entry.modified == 0 && entry.attributes == 0);
        // The padding after the last content may be missing; the content itself may not.
        require(used + OrvixSrv::File::kTarBlockSize + entry.size <= bytes);
        used += OrvixSrv::File::kTarBlockSize + blocks_for(entry.size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    bool const gzip = (data[0] & 1) != 0;
    std::vector<uint8_t> const archive(data + 1, data + size);

    std::vector<OrvixSrv::File::FileContent> const entries =
        OrvixSrv::File::detail::archive_entries(archive, gzip, kInflateLimit);
    check_entries(entries, gzip ? kInflateLimit : archive.size());

    if (!gzip) {
        require(entries.size() == OrvixSrv::File::parse_archive(archive).size());
        // The first header alone: the offset of the next one lies within the bytes, on a block boundary.
        OrvixSrv::File::FileContent entry;
        uint64_t const next = OrvixSrv::File::read_tar_entry(archive.data(), archive.data() + archive.size(), entry);
        require(next % OrvixSrv::File::kTarBlockSize == 0);
        require(next == 0 || next <= blocks_for(archive.size()));
        require(next != 0 || entry.path.empty());
    }
    return 0;
}
