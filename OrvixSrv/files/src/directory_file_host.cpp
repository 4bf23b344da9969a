#include "files/directory_file_host.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "Helper/binary_data.h"
#include "Helper/compiler_warnings.h"
#include "Helper/file.h"
#include "Helper/file_buffer.h"
#include "Helper/file_system.h"
#include "Helper/numbers.h"
#include "Helper/path_text.h"
#include "Helper/request_path.h"
#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "WebSrv/connection_interfaces.h"
#include "WebSrv/http_request.h"
#include "file_paths.h"

namespace OrvixSrv {

namespace {

using files_detail::BodyBuffer;
using files_detail::facts_of;
using files_detail::open_inside;
using files_detail::target_path;

constexpr char kIndexFile[] = "index.html";
// The answer flags of a file answer: 4 and 8 together with a body; 8 marks it as a file.
constexpr int32_t kFileAnswerFlags = 4 | 8;
// The response flags of the parts of an answer: the first writes the head, the last ends the message, and
// an answer in several pieces (or a range) goes out under the Content-Length of the file facts.
constexpr uint32_t kFirstPart = OrvixWebSrv::HttpRequestFlag::HeaderPending;
constexpr uint32_t kLastPart = OrvixWebSrv::HttpRequestFlag::FinalChunk;
constexpr uint32_t kFileLength = OrvixWebSrv::HttpRequestFlag::FileLength;
constexpr int32_t kStatusOk = 200;
constexpr int32_t kStatusPartial = 206;
constexpr int32_t kStatusNotFound = 404;

// The bytes of one answer after the head, read piece by piece from the open file into the answer record.
class FilePieces final : public IActiveFile {
public:
    FilePieces(Context context, std::shared_ptr<BinaryData> answer, File::FileHandle handle,
               std::optional<File::ByteRange> range, int64_t chunk_size)
        : context_(std::move(context)), answer_(std::move(answer)), handle_(handle), range_(range),
          chunk_size_(chunk_size) {}
    FilePieces(FilePieces const&) = delete;
    FilePieces& operator=(FilePieces const&) = delete;
    ~FilePieces() override { File::close(handle_); }

    // False when the read fails; the answer then holds no bytes.
    bool read_piece() {
        BodyBuffer piece(answer_->mutable_body());
        if (!File::read_chunk(piece, handle_, offset_, chunk_size_, range_)) {
            answer_->set_body({});
            offset_ = 0;
            return false;
        }
        return true;
    }

    Context const& context() const override { return context_; }
    std::shared_ptr<BinaryData> request_data() const override { return answer_; }
    bool send_next_chunk(OrvixWebSrv::HttpRequest& request) override {
        request.clear_flags(OrvixWebSrv::HttpRequestFlag::HeaderPending);
        read_piece();
        if (!has_more()) request.add_flags(OrvixWebSrv::HttpRequestFlag::FinalChunk);
        return has_more();
    }
    bool has_more() const override { return offset_ > 0; }

private:
    Context context_;
    std::shared_ptr<BinaryData> answer_;
    File::FileHandle handle_;
    std::optional<File::ByteRange> range_;
    int64_t chunk_size_;
    int64_t offset_ = 0;
};

}  // namespace

std::string file_extension_of(std::string_view name) { return files_detail::last_extension(name); }

std::string content_type_for(std::string_view name) { return files_detail::content_type_for(name); }

ORVIX_IGNORE_GCC_RESTRICT_BEGIN
DirectoryFileHost::DirectoryFileHost(std::string const& root, int64_t chunk_size,
                                     ScriptExtensionTest is_script_extension, HttpListenerMaker make_bridge)
    : root_(File::without_trailing_separators(File::long_path(root))), chunk_size_(std::max<int64_t>(chunk_size, 0)),
      is_script_extension_(std::move(is_script_extension)), make_bridge_(std::move(make_bridge)) {
    if (root_.empty()) root_ = "/";
    real_root_ = File::current_file_system()->real_path(root_.c_str());
}
ORVIX_IGNORE_GCC_RESTRICT_END

std::string DirectoryFileHost::real_root() const {
    // A directory made after the host is looked up on each request until it exists.
    return real_root_.empty() ? File::current_file_system()->real_path(root_.c_str()) : real_root_;
}

std::string DirectoryFileHost::file_path(std::string_view target) const {
    std::string_view const raw = target_path(target);
    // Decoding comes first so that an encoded separator or dot is normalised like a plain one; a control
    // byte (NUL among them) never reaches the file system.
    std::optional<std::string> const decoded = Http::try_url_decode(raw, false, true);
    if (!decoded || decoded->empty() || decoded->front() != '/') return {};
    std::string const normalised = File::sanitize_request_path(*decoded);
    std::string path = File::combine(root_, normalised);
    if (!File::is_inside(path, root_)) return {};
    if (normalised.ends_with('/')) path = File::combine(path, kIndexFile);
    return path;
}

std::string DirectoryFileHost::served_path(std::string_view target) const {
    std::string path = file_path(target);
    if (!path.empty() && is_script_extension_) {
        std::string const extension = file_extension_of(path);
        if (!extension.empty() && is_script_extension_(extension)) path.clear();
    }
    return path;
}

void DirectoryFileHost::handle_request(Context const& /*context*/, IOrvixSrvHost& /*connection*/, BinaryData& answer,
                                       OrvixWebSrv::HttpRequest const& /*request*/, FileFacts const* known) {
    if (make_bridge_ && is_extension_data_target(answer.uri())) {
        // The extension answers on the pool.
        answer.set_status_code(kStatusOk);
        return;
    }
    std::string const path = served_path(answer.uri());
    FileFacts const facts = known != nullptr ? *known : facts_of(path, real_root());
    if (facts.kind == kFileKindDirectory) {
        // The connection redirects a directory named without its trailing '/'.
        answer.set_status_code(kStatusOk);
        return;
    }
    if (facts.kind != 0) {
        answer.set_status_code(kStatusNotFound);
        return;
    }
    answer.set_status_code(kStatusOk);
    answer.set_content_type(content_type_for(path));
    answer.set_file_name(path);
    answer.set_cacheable(true);
    answer.set_flags(answer.flags() | kFileAnswerFlags);
}

FileRule DirectoryFileHost::find_rule(std::string_view /*path*/) {
    FileRule rule;
    rule.enable_gzip = true;
    rule.enable_cache = true;
    rule.enable_chunking = true;
    return rule;
}

FileFacts DirectoryFileHost::file_information(BinaryData const& answer) {
    return facts_of(served_path(answer.uri()), real_root());
}

ORVIX_IGNORE_GCC_RESTRICT_BEGIN
std::string DirectoryFileHost::entity_tag(BinaryData const& /*answer*/, uint32_t request_flags,
                                          std::string_view encoding, FileFacts const& facts) {
    if ((request_flags & OrvixWebSrv::HttpRequestFlag::NoStore) != 0 || facts.kind != 0) return {};
    // A compressed body is another representation, so it has a tag of its own.
    std::string tag = "\"" + Strings::uint64_to_hex(static_cast<uint64_t>(facts.length)) + "-" +
                      Strings::uint64_to_hex(static_cast<uint64_t>(facts.modified));
    if (!encoding.empty()) {
        tag += '-';
        tag += encoding;
    }
    tag += '"';
    return tag;
}
ORVIX_IGNORE_GCC_RESTRICT_END

void DirectoryFileHost::on_file_request(Context context, std::shared_ptr<OrvixWebSrv::HttpRequest> request,
                                        std::shared_ptr<BinaryData> answer, std::shared_ptr<IOrvixSrvHost> connection) {
    if (!answer || !connection) return;
    if (make_bridge_ && is_extension_data_target(answer->uri())) {
        forward_extension_data(std::move(context), connection, request, answer, make_bridge_);
        return;
    }
    // Opening refuses what is missing or a directory by itself, so the file is not looked up by name again;
    // the path that `handle_request` resolved for the target is not worked out again either.
    std::string const path = answer->file_name().empty() ? served_path(answer->uri()) : answer->file_name();
    uint32_t flags = (request ? request->flags() : 0U) | kFirstPart;
    File::FileHandle const handle = open_inside(path, real_root());
    if (handle == File::kNullHandle) {
        answer->set_status_code(kStatusNotFound);
        answer->set_body({});
        connection->send_response(answer, context.session(), flags | kLastPart, request, nullptr);
        return;
    }

    // The client's validator for its next conditional request.
    if (!answer->entity_tag().empty()) answer->add_header("ETag", answer->entity_tag().c_str());
    std::optional<File::ByteRange> range;
    answer->set_status_code(kStatusOk);
    if (auto const& stored = answer->range()) {
        // The length of the file as opened, so that the range fits the bytes that are read.
        int64_t const length = File::file_size(handle);
        bool const beyond_end = length <= 0 || (stored->has_first && stored->first >= length);
        if (auto const resolved = beyond_end ? std::nullopt : answer->resolve_range(length)) {
            range = File::ByteRange{static_cast<int64_t>(resolved->first), true, static_cast<int64_t>(resolved->second),
                                    true};
            answer->set_status_code(kStatusPartial);
        }
    }

    // The Content-Range writer takes the range's length from the first part, so a range goes out whole.
    int64_t const piece_size = range ? 0 : chunk_size_;
    auto pieces = std::make_shared<FilePieces>(context, answer, handle, range, piece_size);
    if (!pieces->read_piece()) {
        answer->set_status_code(kStatusNotFound);
        connection->send_response(answer, context.session(), flags | kLastPart, request, nullptr);
        return;
    }
    if (pieces->has_more() || range) flags |= kFileLength;
    if (!pieces->has_more()) {
        connection->send_response(answer, context.session(), flags | kLastPart, request, nullptr);
        return;
    }
    connection->send_response(answer, context.session(), flags, request, std::move(pieces));
}

}  // namespace OrvixSrv
