/*
 * Builds a tar archive in memory and writes it to a file, compressed with gzip if asked. Each
 * entry is a 512-byte header followed by the content, filled up with zeros to a whole block.
 * Entries are added first; write_to_file() comes last, because it appends the end mark to the same
 * buffer.
 */
#include "tar_archive_writer.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Helper/compression.h"
#include "Helper/file.h"
#include "Helper/file_buffer.h"
#include "Helper/string_helper.h"

namespace OrvixSrv::SqliteLogger {
namespace {

constexpr std::size_t kBlockSize = 512;
constexpr std::size_t kEndBlocksSize = 2 * kBlockSize;

constexpr std::size_t kNameOffset = 0;
constexpr std::size_t kModeOffset = 100;
constexpr std::size_t kOwnerOffset = 108;
constexpr std::size_t kGroupOffset = 116;
constexpr std::size_t kSizeOffset = 124;
constexpr std::size_t kTimeOffset = 136;
constexpr std::size_t kChecksumOffset = 148;
constexpr std::size_t kChecksumLength = 8;
constexpr std::size_t kTypeOffset = 156;

constexpr char kMode[] = "00100777";
constexpr char kOwnerOrGroup[] = "00000000";
constexpr char kRegularFile = '0';

// The archives favour speed over size: they are written on the diagnostics writer's thread while records wait.
constexpr int kCompressionLevel = 1;

using Header = std::array<uint8_t, kBlockSize>;

void put_text(Header& header, std::size_t offset, std::string_view text) {
    // Copies without a bounds check or a terminator, so the caller must keep the text within its
    // field.
    std::memcpy(header.data() + offset, text.data(), text.size());
}

// `digits` octal digits with leading zeros, no terminator (the byte after is left 0 by the caller).
void put_octal(Header& header, std::size_t offset, uint64_t value, int digits) {
    // Room for the longest case: a 64-bit value has at most 22 octal digits, plus the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
    put_text(header, offset, std::string_view(text, static_cast<std::size_t>(digits)));
}

}  // namespace

bool TarArchive::add_entry(std::vector<uint8_t> const& content, std::string_view name) {
    // Checked before anything is appended, so a refused entry leaves the archive unchanged. The
    // limits also protect the fixed header fields, which put_text() and put_octal() do not check.
    if (name.size() > kMaxNameLength || content.size() > kMaxContentSize) return false;
    Header header{};
    put_text(header, kNameOffset, name);
    put_text(header, kModeOffset, kMode);
    put_text(header, kOwnerOffset, kOwnerOrGroup);
    put_text(header, kGroupOffset, kOwnerOrGroup);
    // Eleven digits leave the last byte of the 12-byte field at zero as its terminator: 1,000
    // bytes are written as 00000001750.
    put_octal(header, kSizeOffset, content.size(), 11);
    std::time_t const now = std::time(nullptr);
    put_octal(header, kTimeOffset, now > 0 ? static_cast<uint64_t>(now) : 0, 11);
    header[kTypeOffset] = static_cast<uint8_t>(kRegularFile);
    // The checksum is taken while its own field holds blanks.
    std::memset(header.data() + kChecksumOffset, ' ', kChecksumLength);
    uint64_t checksum = 0;
    for (uint8_t const byte : header) checksum += byte;
    put_octal(header, kChecksumOffset, checksum, static_cast<int>(kChecksumLength));

    bytes_.insert(bytes_.end(), header.begin(), header.end());
    bytes_.insert(bytes_.end(), content.begin(), content.end());
    std::size_t const tail = content.size() % kBlockSize;
    // Content of 1,000 bytes leaves a tail of 488 and gets 24 zeros. Content that ends on a block
    // boundary, or is empty, gets none.
    if (tail != 0) bytes_.insert(bytes_.end(), kBlockSize - tail, 0);
    ++entries_;
    return true;
}

bool TarArchive::add_file(std::string const& path, std::string const& base_directory) {
    File::FileContent file;
    if (!file.load(path)) return false;
    std::string name = path;
    if (!base_directory.empty()) {
        // The second attempt serves a base that already ends in a slash: both "logs" and "logs/"
        // turn "logs/a.yaml" into "a.yaml".
        if (!Strings::remove_prefix(name, base_directory + '/')) Strings::remove_prefix(name, base_directory);
    }
    return add_entry(file.data, name);
}

bool TarArchive::write_to_file(std::string const& target, bool compress) {
    // Two blocks of zeros mark the end of a tar archive, so no entry may be added after this.
    bytes_.insert(bytes_.end(), kEndBlocksSize, 0);
    File::FileHandle handle = File::open(target, File::kModeWrite, File::kShareRead);
    if (handle == File::kNullHandle) {
        // A target that cannot be opened is deleted and created afresh before the write counts as
        // failed.
        File::delete_file(target, 0);
        handle = File::open(target, File::kModeWrite, 0);
        if (handle == File::kNullHandle) return false;
    }
    bool written = false;
    if (compress) {
        Compression::Deflater deflater;
        std::vector<uint8_t> compressed;
        bool const compressed_ok =
            deflater.init(Compression::kGzipWindowBits, kCompressionLevel) &&
            deflater.deflate(BinaryView{bytes_.size(), bytes_.data()}, &compressed, Compression::kLastPiece);
        written = compressed_ok && File::write_all(handle, compressed.size(), compressed.data());
    } else {
        written = File::write_all(handle, bytes_.size(), bytes_.data());
    }
    File::close(handle);
    // False if compression or writing failed; the target may then exist without being complete, so
    // the caller must keep its source.
    return written;
}

}  // namespace OrvixSrv::SqliteLogger
