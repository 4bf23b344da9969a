#include "files/directory_file_host.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

namespace OrvixSrv {

namespace {

constexpr char kIndexFile[] = "index.html";
constexpr char kDefaultType[] = "application/octet-stream";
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

// The path of a target without its query and fragment.
std::string_view target_path(std::string_view target) {
    std::size_t const end = target.find_first_of("?#");
    return end == std::string_view::npos ? target : target.substr(0, end);
}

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
    bool inside = descriptor >= 0 && File::is_inside(path, real_root);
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
        facts.modified = static_cast<int64_t>(status.st_mtime);
        if (S_ISDIR(status.st_mode)) {
            facts.kind = kFileKindDirectory;
        } else {
            facts.length = static_cast<int64_t>(status.st_size);
        }
    }
    system->close(descriptor);
    return facts;
}

// The file opened to read its bytes, under the rule of `facts_of`: an absolute path with no link on its way
// lies inside by its text, so the kernel's name of the descriptor is asked only for any other path. A
// directory, or anything that lies outside, does not open.
File::FileHandle open_inside(std::string const& path, std::string const& real_root) {
    if (path.empty()) return File::kNullHandle;
    auto const& system = File::current_file_system();
    int const descriptor = path.front() == '/' && path.find('\0') == std::string::npos
                               ? system->open_without_links(path.c_str(), O_RDONLY | O_CLOEXEC)
                               : -1;
    if (descriptor >= 0) {
        struct stat status {};
        if (File::is_inside(path, real_root) && system->fstat(descriptor, &status) == 0 && !S_ISDIR(status.st_mode)) {
            return descriptor;
        }
        system->close(descriptor);
        return File::kNullHandle;
    }
    File::FileHandle handle = File::open(path, File::kModeRead, File::kShareRead);
    // What was opened is checked, not the name again, so a link changed between the two cannot lead out.
    if (handle != File::kNullHandle && !opened_inside(handle, real_root)) {
        File::close(handle);
        handle = File::kNullHandle;
    }
    return handle;
}

// The answer's own body as the buffer a piece is read into, so that the bytes are not copied once more.
class BodyBuffer final : public File::IBinaryContainer {
public:
    explicit BodyBuffer(std::vector<uint8_t>& body) : body_(body) {}

    uint8_t* allocate(uint64_t size) override {
        body_.clear();
        body_.resize(static_cast<std::size_t>(size));
        return body_.data();
    }
    uint64_t size() const override { return body_.size(); }
    uint8_t* data() override { return body_.data(); }
    uint8_t const* data() const override { return body_.data(); }
    void assign(uint8_t const* data, uint64_t size) override {
        if (data == nullptr || size == 0) {
            body_.clear();
        } else {
            body_.assign(data, data + size);
        }
    }
    uint64_t total_size() const override { return total_size_; }
    void set_total_size(uint64_t value) override { total_size_ = value; }
    // A body is bytes, never text with a closing zero.
    int32_t is_binary() const override { return 1; }
    void set_binary(int32_t /*flag*/) override {}

private:
    std::vector<uint8_t>& body_;
    uint64_t total_size_ = 0;
};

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

std::string file_extension_of(std::string_view name) {
    std::size_t const slash = name.find_last_of('/');
    std::string_view const last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::size_t const dot = last.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    return Strings::to_lower(std::string(last.substr(dot + 1)));
}

std::string content_type_for(std::string_view name) {
    std::string const extension = file_extension_of(name);
    if (extension.empty()) return kDefaultType;
    for (auto const& entry : kTypes) {
        if (entry.extension == extension) return std::string(entry.type);
    }
    return kDefaultType;
}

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
