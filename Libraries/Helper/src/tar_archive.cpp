/*
 * Reads tar archives, plain or gzip-compressed, into a list of files and directories held in
 * memory. read_archive loads the file, archive_entries inflates it if asked, and parse_archive
 * calls read_tar_entry again and again, moving on by the number of bytes it returns. A return of 0
 * stops the walk, be it for a zero block, a wrong checksum, a size beyond the data or a refused
 * name; the entries read until then are kept.
 */
#include "Helper/tar_archive.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Helper/compression.h"
#include "Helper/path_text.h"
#include "archive_entries.h"
#include "inflate_outcome.h"

namespace OrvixSrv::File {

namespace {

constexpr std::size_t kNameLength = 100;
constexpr std::size_t kSizeOffset = 124;
constexpr std::size_t kSizeDigitsEnd = 135;  // the twelfth byte of the field is its terminator
constexpr std::size_t kChecksumOffset = 148;
constexpr std::size_t kChecksumLength = 8;
constexpr std::size_t kTypeflagOffset = 156;
constexpr char kDirectoryType = '5';
constexpr std::string_view kPaxHeaderSuffix = "@PaxHeader";

bool is_zero_block(uint8_t const* block) {
    return std::all_of(block, block + kTarBlockSize, [](uint8_t byte) { return byte == 0; });
}

// The stored sum is octal, blank- or NUL-terminated; the sum itself counts the checksum field as eight
// blanks. Old writers summed signed bytes, so either sum is accepted.
bool checksum_matches(uint8_t const* block) {
    uint64_t stored = 0;
    std::size_t position = kChecksumOffset;
    std::size_t const field_end = kChecksumOffset + kChecksumLength;
    while (position < field_end && block[position] == ' ') {
        ++position;
    }
    std::size_t digits = 0;
    for (; position < field_end && block[position] >= '0' && block[position] <= '7'; ++position, ++digits) {
        stored = stored * 8 + (block[position] - '0');
    }
    if (digits == 0) {
        return false;
    }
    int64_t unsigned_sum = 0;
    int64_t signed_sum = 0;
    for (std::size_t i = 0; i < kTarBlockSize; ++i) {
        uint8_t const byte = (i >= kChecksumOffset && i < field_end) ? uint8_t{' '} : block[i];
        unsigned_sum += byte;
        signed_sum += static_cast<int8_t>(byte);
    }
    return static_cast<int64_t>(stored) == unsigned_sum || static_cast<int64_t>(stored) == signed_sum;
}

// A name that a caller could join with a target directory without leaving it: not empty (a directory of
// that name would become "/", the root itself), relative, no ".." component, no '\' (a separator to
// clients, which could hide a ".."), and nothing after the NUL that ends the field's text, so that the name
// read here is the name every other reader sees.
bool is_safe_name(uint8_t const* field, std::size_t length) {
    if (length == 0 || std::any_of(field + length, field + kNameLength, [](uint8_t byte) { return byte != 0; })) {
        return false;
    }
    std::string_view const name(reinterpret_cast<char const*>(field), length);
    if (name.front() == '/') {
        return false;
    }
    if (name.find('\\') != std::string_view::npos) {
        return false;
    }
    std::size_t begin = 0;
    // Components are compared whole, so "a..b" passes and "a/.." does not.
    while (begin <= name.size()) {
        std::size_t const slash = std::min(name.find('/', begin), name.size());
        if (name.substr(begin, slash - begin) == "..") {
            return false;
        }
        begin = slash + 1;
    }
    return true;
}

}  // namespace

uint64_t read_tar_entry(uint8_t const* start, uint8_t const* end, FileContent& entry) {
    // Cleared first and filled only after the last check, so a return of 0 leaves an empty entry.
    entry = FileContent{};
    if (start == nullptr || end < start) {
        return 0;
    }
    uint64_t const available = static_cast<uint64_t>(end - start);
    // At least one byte must follow the header; the test also keeps available - kTarBlockSize
    // below from wrapping.
    if (available < kTarBlockSize + 1 || is_zero_block(start)) {
        return 0;
    }
    if (!checksum_matches(start)) {
        return 0;
    }
    // The low three bits of an ASCII octal digit are its value, and a blank or NUL gives 0 here.
    // Eleven digits of three bits each fit in 64 bits; a field of zeros ending in 17 gives 1 * 8 +
    // 7 = 15.
    uint64_t size = start[kSizeOffset] & 7u;
    for (std::size_t i = kSizeOffset + 1; i < kSizeDigitsEnd; ++i) {
        if (start[i] != ' ') {
            size = size * 8 + (start[i] & 7u);
        }
    }
    // The data must lie wholly before end, or the copy below would read past it.
    if (size > available - kTarBlockSize) {
        return 0;
    }
    auto const* name_end = static_cast<uint8_t const*>(std::memchr(start, 0, kNameLength));
    // A name that fills all 100 bytes has no NUL, so its length is the field's.
    std::size_t const name_length = name_end == nullptr ? kNameLength : static_cast<std::size_t>(name_end - start);
    if (!is_safe_name(start, name_length)) {
        return 0;
    }
    entry.path.assign(reinterpret_cast<char const*>(start), name_length);
    entry.data.assign(start + kTarBlockSize, start + kTarBlockSize + size);
    entry.size = size;
    if (start[kTypeflagOffset] == kDirectoryType) {
        entry.flags |= kFileContentDirectory;
        // back() needs a path that is not empty, which is_safe_name has already checked.
        if (entry.path.back() != '/') {
            entry.path.push_back('/');
        }
    }
    // Header and data, rounded up to whole blocks: with 512-byte blocks, size 0 gives 512, 1 gives
    // 1024 and 513 gives 1536. If the final padding is cut off, this leads past the end, which the
    // loop in parse_archive takes as done.
    return (kTarBlockSize + size + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize;
}

std::vector<FileContent> parse_archive(std::vector<uint8_t> const& bytes) {
    std::vector<FileContent> entries;
    uint8_t const* const end = bytes.data() + bytes.size();
    uint64_t position = 0;
    while (position < bytes.size()) {
        FileContent entry;
        uint64_t const advance = read_tar_entry(bytes.data() + position, end, entry);
        if (advance == 0) {
            break;
        }
        bool const pax_header =
            entry.path.size() > kPaxHeaderSuffix.size() - 1 && std::string_view(entry.path).ends_with(kPaxHeaderSuffix);
        // A skipped entry still advances the position by its full length.
        if (!pax_header) {
            entries.push_back(std::move(entry));
        }
        position += advance;
    }
    return entries;
}

std::vector<FileContent> detail::archive_entries(std::vector<uint8_t> const& bytes, bool gzip, uint64_t inflate_limit) {
    if (!gzip) {
        return parse_archive(bytes);
    }
    std::vector<uint8_t> inflated;
    // Only OverLimit throws the output away; after any other outcome, whatever inflated holds is
    // parsed.
    if (Compression::Detail::inflate_with_outcome(bytes, inflated, Compression::kGzipWindowBits, 0, inflate_limit) ==
        Compression::Detail::InflateOutcome::OverLimit) {
        return {};
    }
    return parse_archive(inflated);
}

std::vector<FileContent> read_archive(std::string const& path, bool gzip, uint64_t inflate_limit) {
    std::vector<uint8_t> bytes;
    // An unreadable file gives the same empty list as an archive without entries.
    if (!read_file_bytes(bytes, path)) {
        return {};
    }
    return detail::archive_entries(bytes, gzip, inflate_limit);
}

void sort_by_file_name(std::vector<FileContent>& entries) {
    // The sort is stable, so entries with equal file names keep the order they had.
    std::stable_sort(entries.begin(), entries.end(),
                     [](FileContent const& a, FileContent const& b) { return file_name(a.path) < file_name(b.path); });
}

}  // namespace OrvixSrv::File
