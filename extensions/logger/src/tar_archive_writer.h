#pragma once

// An archive of the old (version 7) tar form built in memory, then written once, plain or gzip-compressed:
// each diagnostics YAML file is packed into one such archive when it is rotated. Headers carry no magic and
// no owner names, so any tar reader takes them. Not locked: one owner at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace OrvixSrv::SqliteLogger {

class TarArchive {
public:
    // The header's name field holds at most this many bytes before its terminating 0.
    static constexpr std::size_t kMaxNameLength = 99;
    // The size field has 11 octal digits; larger contents cannot be described and are refused.
    static constexpr uint64_t kMaxContentSize = 077777777777ull;

    // Appends a header, the content and zero bytes up to the next multiple of 512. False, with nothing
    // written, for a name longer than `kMaxNameLength` or a content of more than `kMaxContentSize` bytes.
    bool add_entry(std::vector<uint8_t> const& content, std::string_view name);
    // Adds the whole file under its path with `base_directory` and the '/' after it taken off the front
    // (the base alone when no '/' follows it). False when the file cannot be read or the entry is refused.
    bool add_file(std::string const& path, std::string const& base_directory);
    // Ends the archive with its two empty blocks and writes it to `target` in one write, gzip-compressed
    // when asked; false when the target cannot be opened, the compression fails or a byte is not written.
    bool write_to_file(std::string const& target, bool compress);

    std::vector<uint8_t> const& bytes() const noexcept { return bytes_; }
    uint64_t entries() const noexcept { return entries_; }

private:
    std::vector<uint8_t> bytes_;
    uint64_t entries_ = 0;
};

}  // namespace OrvixSrv::SqliteLogger
