#pragma once

// What the file handler and the directory file host share about files on disk: the facts of a file that
// must lie inside a folder, opening it under the same rule, the answer's body as the buffer a piece is read
// into, and the names of file extensions and content types. Any thread; no state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/file.h"
#include "Helper/file_buffer.h"
#include "WebSrv/file_host.h"

namespace OrvixSrv::files_detail {

// The path of a request target without its query and fragment.
std::string_view target_path(std::string_view target);

// The real path of a folder, every link resolved; a relative folder is taken from the working directory.
// Empty when it does not exist.
std::string real_folder_of(std::string const& folder);

// Whether `path` lies inside `root`: for a path that is the root followed by '/' and components none of
// which is empty, "." or "..", by its text alone; for any other, as `File::is_inside` decides. A file served
// is joined from its folder's real path and a normalised request path, so the first answers nearly always.
bool lies_inside(std::string_view path, std::string_view root);

// The facts of the file at `path`, which must lie inside the folder whose real path is `real_root`, with
// every link on the way resolved: kind 4 when it lies outside (or the path is empty), 2 when it is missing, 1
// for a directory. One open without reading rights and one fstat.
FileFacts facts_of(std::string const& path, std::string const& real_root);

// The file opened for reading under the rule of `facts_of`; a directory, or anything outside, does not
// open. `facts`, when given, receives what the open file says of itself.
File::FileHandle open_inside(std::string const& path, std::string const& real_root, FileFacts* facts = nullptr);

// The extension of a path's last component after its last '.', in lower case; "" without one.
std::string last_extension(std::string_view path);
// The key of a script extension: lower case, without a leading '.'.
std::string script_key(std::string_view extension);

// The content type of a file name by its extension; "application/octet-stream" for any other.
std::string content_type_for(std::string_view name);

// The answer's own body as the buffer a piece is read into, so that the bytes are not copied once more.
class BodyBuffer final : public File::IBinaryContainer {
public:
    explicit BodyBuffer(std::vector<uint8_t>& body) : body_(body) {}

    uint8_t* allocate(uint64_t size) override;
    uint64_t size() const override { return body_.size(); }
    uint8_t* data() override { return body_.data(); }
    uint8_t const* data() const override { return body_.data(); }
    void assign(uint8_t const* data, uint64_t size) override;
    uint64_t total_size() const override { return total_size_; }
    void set_total_size(uint64_t value) override { total_size_ = value; }
    // A body is bytes, never text with a closing zero.
    int32_t is_binary() const override { return 1; }
    void set_binary(int32_t /*flag*/) override {}

private:
    std::vector<uint8_t>& body_;
    uint64_t total_size_ = 0;
};

}  // namespace OrvixSrv::files_detail
