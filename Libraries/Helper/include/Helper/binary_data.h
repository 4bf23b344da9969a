#pragma once

// The answer record of an HTTP request: its status, headers and body, and what the web server and the file
// host note on it while they answer. The file host and the web server fill it, an extension's HTTP listener
// answer becomes one part by part, and the connection writes it. It has two faces: the byte buffer the file
// readers fill (`File::IBinaryContainer`, its body), and the SDK's face `IBinaryData` through which script
// listeners fill it. A copy copies every field: the connection sends a copy of the record it is handed.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <OrvixSrv/BinaryData.h>
#include <OrvixSrv/Value.h>

#include "Helper/file_buffer.h"

namespace OrvixSrv {

class BinaryData : public File::IBinaryContainer, public IBinaryData {
public:
    // ---- The byte buffer of the file readers: the body.
    // Null when the room cannot be had; the body is then empty.
    uint8_t* allocate(uint64_t size) override;
    uint64_t size() const override { return body_.size(); }
    uint8_t* data() override { return body_.empty() ? nullptr : body_.data(); }
    uint8_t const* data() const override { return body_.empty() ? nullptr : body_.data(); }
    void assign(uint8_t const* data, uint64_t size) override;
    uint64_t total_size() const override { return total_size_; }
    void set_total_size(uint64_t value) override { total_size_ = value; }
    // 0 (text mode, as a new record is) lets a reader of a whole file put one zero byte behind it.
    int32_t is_binary() const override { return binary_mode_; }
    void set_binary(int32_t flag) override { binary_mode_ = flag; }

    // ---- The SDK's face, through which a script listener fills the answer.
    void set_header(char const* name, char const* value) override { add_header(name, value); }
    void set_data(std::size_t size, void const* data) override;
    void set_status(int32_t status) override { set_status_code(status); }
    BinaryData* binary_data() override { return this; }

    // Adds one response header ("ETag", "Location", "Set-Cookie", ...). The headers are a map created on
    // first use; a name that is already there keeps its first value.
    void add_header(char const* name, char const* value);
    // Replaces all response headers by a copy of `headers` (the page templates set their whole header
    // object this way).
    void set_headers(Value const& headers);

    // Absent until the first header is set: a map of name to value, or (an extension listener's answer) a
    // vector of header objects in their order.
    std::optional<Value> const& headers() const noexcept { return headers_; }

    // The status code of the answer; 0 until one is set.
    int32_t status_code() const noexcept { return status_code_; }
    void set_status_code(int32_t code) noexcept { status_code_ = code; }
    // The status code that the file-access rule matching the request configures; 0 when it sets none.
    int32_t rule_status_code() const noexcept { return rule_status_code_; }
    void set_rule_status_code(int32_t code) noexcept { rule_status_code_ = code; }
    // A generated status page was rendered into the answer, so its status code belongs to that page.
    bool status_page() const noexcept { return status_page_; }
    void set_status_page(bool rendered) noexcept { status_page_ = rendered; }
    // What the file rules say of the request: the login page that guards the path, its access bits (bit 0
    // read, bit 1 write) and whether its answer may be compressed, kept in caches and sent in pieces.
    std::string const& login_page() const noexcept { return login_page_; }
    void set_login_page(std::string page) { login_page_ = std::move(page); }
    uint8_t rule_access() const noexcept { return rule_access_; }
    void set_rule_access(uint8_t access) noexcept { rule_access_ = access; }
    bool rule_gzip() const noexcept { return rule_gzip_; }
    void set_rule_gzip(bool on) noexcept { rule_gzip_ = on; }
    bool rule_cache() const noexcept { return rule_cache_; }
    void set_rule_cache(bool on) noexcept { rule_cache_ = on; }
    bool rule_chunking() const noexcept { return rule_chunking_; }
    void set_rule_chunking(bool on) noexcept { rule_chunking_ = on; }

    // ---- What the web server reads when it writes the answer.
    // 0 in a new record; the web server's answer makers set it to 1 (the file handler reads it).
    uint32_t marker() const noexcept { return marker_; }
    void set_marker(uint32_t marker) noexcept { marker_ = marker; }
    // The path actually served when it differs from the URI (login pages, exports); empty otherwise.
    std::string const& served_path() const noexcept { return served_path_; }
    void set_served_path(std::string path) { served_path_ = std::move(path); }
    // The answer's own header text (applied over the standard headers unless the answer is a status page)
    // and the header text of its file rule (applied under them).
    std::string const& header_text() const noexcept { return header_text_; }
    void set_header_text(std::string text) { header_text_ = std::move(text); }
    std::string const& rule_header_text() const noexcept { return rule_header_text_; }
    void set_rule_header_text(std::string text) { rule_header_text_ = std::move(text); }
    // The header lines of the FILES entry that applies to the request; a login page it names carries them.
    std::string const& files_header_text() const noexcept { return files_header_text_; }
    void set_files_header_text(std::string text) { files_header_text_ = std::move(text); }
    // The status line of an extension listener's answer ("HTTP/1.1 502 Bad Gateway"); empty otherwise.
    std::string const& status_line() const noexcept { return status_line_; }
    void set_status_line(std::string line) { status_line_ = std::move(line); }
    // The body, to be moved out or filled in place.
    std::vector<uint8_t>& mutable_body() noexcept { return body_; }

private:
    uint32_t marker_ = 0;
    std::string served_path_;
    std::string header_text_;
    std::string rule_header_text_;
    std::string files_header_text_;
    std::string status_line_;

public:
    // The payload of an answer made whole in memory (a download), with its content type and file name.
    std::vector<uint8_t> const& body() const noexcept { return body_; }
    void set_body(std::vector<uint8_t> body) { body_ = std::move(body); }
    std::string const& content_type() const noexcept override { return content_type_; }
    void set_content_type(std::string type) override { content_type_ = std::move(type); }
    std::string const& file_name() const noexcept override { return file_name_; }
    void set_file_name(std::string name) override { file_name_ = std::move(name); }
    // The answer's flag bits as the file handler sets them; 8 marks a file answer, `kBinaryDataErrorTemplate`
    // one to render inside the error template.
    uint32_t flags() const noexcept override { return flags_; }
    void set_flags(uint32_t flags) noexcept override { flags_ = flags; }

    // ---- Answer side used by the range step, the cache and the file host. A stand-in until the web server's
    // answer side completes the record with the rest of its fields.

    // The request target this record answers (also the cache key and the redirect location).
    std::string const& uri() const noexcept { return uri_; }
    void set_uri(std::string uri) { uri_ = std::move(uri); }
    // "gzip" when the client accepts gzip, else empty.
    std::string const& content_encoding() const noexcept { return content_encoding_; }
    void set_content_encoding(std::string encoding) { content_encoding_ = std::move(encoding); }
    std::string const& entity_tag() const noexcept { return entity_tag_; }
    void set_entity_tag(std::string tag) { entity_tag_ = std::move(tag); }
    // Bit 0 of the file host's flag byte: the answer may be kept by the response cache.
    bool cacheable() const noexcept { return cacheable_; }
    void set_cacheable(bool cacheable) noexcept { cacheable_ = cacheable; }

    // At most one byte range, stored by the range step and read by the file host and the Content-Range writer.
    std::optional<File::ByteRange> const& range() const noexcept { return range_; }
    void set_range(std::optional<File::ByteRange> range) noexcept { range_ = range; }
    // The first and the last byte position that the stored range selects of a file of `size` bytes; none
    // without a range, for `size` <= 0 or for a range that is not valid for that size (`range_valid_for`).
    // A first position at or beyond the end resolves to the last byte: the caller tells that case by the
    // stored range itself. "0-0" is the first byte only, as HTTP defines it.
    std::optional<std::pair<uint64_t, uint64_t>> resolve_range(int64_t size) const noexcept;

private:
    std::string uri_;
    std::string content_encoding_;
    std::string entity_tag_;
    bool cacheable_ = false;
    std::optional<File::ByteRange> range_;

    std::optional<Value> headers_;
    int32_t status_code_ = 0;
    int32_t rule_status_code_ = 0;
    bool status_page_ = false;
    std::string login_page_;
    uint8_t rule_access_ = 3;
    bool rule_gzip_ = false;
    bool rule_cache_ = true;
    bool rule_chunking_ = true;
    std::vector<uint8_t> body_;
    std::string content_type_;
    std::string file_name_;
    uint32_t flags_ = 0;
    uint64_t total_size_ = 0;
    int32_t binary_mode_ = 0;
};

// A range may be stored for a file of `size` bytes: a suffix of 1 to `size` bytes (an empty suffix selects
// nothing and is refused, so the whole file is served), an open end always, first and last when the first
// lies at or before both the last and the end. A range without positions never.
bool range_valid_for(File::ByteRange const& range, int64_t size) noexcept;

}  // namespace OrvixSrv
