// Delivering a file: in one piece or in pieces of CHUNKSIZE, a byte range in one piece of at most
// VIDEOSEGMENTSIZE, through the ActiveFile that carries it across the pieces.

#include <algorithm>
#include <limits>
#include <utility>

#include "Helper/server_names.h"
#include "WebSrv/http_request.h"
#include "file_paths.h"
#include "files/file_handler.h"

namespace OrvixSrv {

namespace {

constexpr int32_t kDeliveryOk = 200;
constexpr int32_t kDeliveryPartial = 206;

File::FileInfo file_info_of(FileFacts const& facts) {
    File::FileInfo info;
    info.modified = facts.modified;
    info.size = facts.length > 0 ? static_cast<uint64_t>(facts.length) : 0;
    info.kind = facts.kind;
    return info;
}

}  // namespace

ActiveFile::ActiveFile(std::shared_ptr<FileHandler> files, std::shared_ptr<BinaryData> answer, int32_t page_id,
                       Context context, std::string extension, std::string path)
    : files_(std::move(files)), path_(std::move(path)), page_id_(page_id), context_(std::move(context)),
      extension_(std::move(extension)), answer_(std::move(answer)) {}

ActiveFile::~ActiveFile() {
    if (handle_ != File::kNullHandle) File::close(handle_);
    if (files_) {
        MutexLock const lock(FileHandler::page_mutex_);
        // A plain delivery has no extension, which makes this a call that does nothing.
        files_->cancel_script(extension_.c_str(), page_id_, &context_);
    }
    if (lock_) lock_->unlock_shared();
}

bool ActiveFile::send_next_chunk(OrvixWebSrv::HttpRequest& request) {
    request.clear_flags(OrvixWebSrv::HttpRequestFlag::HeaderPending);
    // A released object cannot read on; the connection holds it while it asks.
    std::shared_ptr<ActiveFile> self = shared_from_this();
    if (files_ && files_->deliver_file(path_, answer_, context_, self, nullptr)) {
        if (!has_more()) request.add_flags(OrvixWebSrv::HttpRequestFlag::FinalChunk);
        return has_more();
    }
    // The file could not be read on: the head and the first pieces are out, so no page can take their
    // place, and a page's bytes sent as the rest of the file would corrupt it. The message ends here and the
    // connection closes, so that the client sees a message cut short instead of another one's bytes.
    Log(Severity::Diagnostics, "FILE_ERROR_NOT_FOUND", kServerDomain) << answer_->uri();
    answer_->set_body({});
    next_offset_ = 0;
    request.add_flags(OrvixWebSrv::HttpRequestFlag::FinalChunk);
    if (std::shared_ptr<IOrvixSrvHost> const connection = request.host()) connection->close(0, "file unreadable");
    return false;
}

std::shared_ptr<ActiveFile> FileHandler::make_active_file(std::shared_ptr<BinaryData> answer, Context const& context,
                                                          std::string extension, std::string path, int32_t page_id) {
    return make_active_file(*settings(), std::move(answer), context, std::move(extension), std::move(path), page_id);
}

std::shared_ptr<ActiveFile> FileHandler::make_active_file(Settings const& current, std::shared_ptr<BinaryData> answer,
                                                          Context const& context, std::string extension,
                                                          std::string path, int32_t page_id) {
    auto file = std::make_shared<ActiveFile>(shared_from_this(), std::move(answer), page_id, context,
                                             std::move(extension), path);
    file->chunk_size_ = current.chunk_size;
    file->segment_size_ = current.segment_size;
    file->lock_ = file_mutex(path);
    file->lock_->lock_shared();
    return file;
}

bool FileHandler::deliver_file(std::string const& path, std::shared_ptr<BinaryData> const& answer,
                               Context const& context, std::shared_ptr<ActiveFile>& file,
                               OrvixWebSrv::HttpRequest* request) {
    if (!file) file = make_active_file(answer, context, std::string(), path, 0);
    files_detail::BodyBuffer body(answer->mutable_body());
    if (file->handle_ == File::kNullHandle) {
        // The first piece: the file is opened once, under the containment rule of the head step, and what
        // the open file says of itself is what the answer's length is taken from.
        // The folder the path must lie in: the longest mapped folder that holds it.
        std::string real_root;
        std::shared_ptr<Settings const> const current = settings();
        for (auto const& [given, real] : current->real_folders) {
            if (real.size() > real_root.size() && files_detail::lies_inside(path, real)) real_root = real;
        }
        FileFacts facts;
        file->handle_ = files_detail::open_inside(path, real_root, &facts);
        if (file->handle_ == File::kNullHandle) return false;
        if (request != nullptr) request->set_file_info(file_info_of(facts));
        if (auto const& stored = answer->range()) {
            int64_t const length = facts.length;
            // A range that starts at or past the end is ignored: the whole file goes out.
            bool const beyond_end = length <= 0 || (stored->has_first && stored->first >= length);
            auto const resolved_range = beyond_end ? std::nullopt : answer->resolve_range(length);
            if (resolved_range) {
                int64_t const first = static_cast<int64_t>(resolved_range->first);
                int64_t last = static_cast<int64_t>(resolved_range->second);
                // A range answer holds at most one segment, so that media are streamed piece by piece.
                if (file->segment_size_ > 0) last = std::min(last, first + file->segment_size_ - 1);
                file->range_ = File::ByteRange{first, true, last, true};
                answer->set_range(file->range_);
                if (answer->status_code() == kDeliveryOk) answer->set_status_code(kDeliveryPartial);
            } else {
                answer->set_range(std::nullopt);
            }
        }
    }
    // A range goes out whole in its one piece: its Content-Length is the piece's.
    int64_t const limit = file->range_ ? 0 : (answer->rule_chunking() ? file->chunk_size_ : 0);
    if (request != nullptr && (request->flags() & OrvixWebSrv::HttpRequestFlag::FileSendable) != 0 &&
        request->method() != "HEAD") {
        // Only what already goes out with the length of the file facts, never compressed nor cached: a range,
        // or a file larger than one piece.
        int64_t const length = static_cast<int64_t>(request->file_info().size);
        file->from_file_ = file->range_ || (limit > 0 && length > limit);
    }
    if (file->from_file_) {
        std::optional<File::ChunkExtent> const extent =
            File::chunk_extent(file->handle_, file->next_offset_, limit, file->range_);
        if (!extent) {
            file->piece_.reset();
            answer->set_body({});
            file->next_offset_ = 0;
            return false;
        }
        answer->mutable_body().clear();
        file->piece_ = IActiveFile::FilePiece{file->handle_, extent->position, extent->count};
        file->next_offset_ = extent->next_offset;
        return true;
    }
    if (!File::read_chunk(body, file->handle_, file->next_offset_, limit, file->range_)) {
        answer->set_body({});
        file->next_offset_ = 0;
        return false;
    }
    if (file->next_offset_ == 0) {
        File::close(file->handle_);
        file->handle_ = File::kNullHandle;
    }
    return true;
}

}  // namespace OrvixSrv
