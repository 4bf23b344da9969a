// The per-path file locks and the uploads written through them: part by part, with a running MD5, ended by
// the last part, a failed part or a time-out.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "Helper/file_system.h"
#include "Helper/server_names.h"
#include "Helper/ssl/digests.h"
#include "Helper/string_helper.h"
#include "Helper/threading.h"
#include "OrvixSrv/Command.h"
#include "files/file_handler.h"
#include "requests/request_data.h"

namespace OrvixSrv {

namespace {

constexpr char kUploadFailedLog[] = "UPLOAD_FAILED";
constexpr char kUploadCommand[] = "Upload";
constexpr char kSocketTimeoutKey[] = "SOCKET_TIMEOUT";

constexpr int32_t kUploadWhole = 0;
constexpr int32_t kUploadFirst = 1;
constexpr int32_t kUploadMiddle = 2;
constexpr int32_t kUploadLast = 3;

// Every arming of an upload's timer has a number of its own, so that a time-out that fired just before a
// part arrived, or that belongs to an upload that has ended, finds a newer number and does nothing.
std::atomic<uint64_t> next_upload_generation{1};

void log_upload_failure(std::string const& path, ErrorValue result) {
    Log(Severity::Error, kUploadFailedLog, kServerDomain) << path << static_cast<int32_t>(result);
}

}  // namespace

// The upload in progress on one path.
struct FileMutex::UploadState {
    // Present while the checksum runs.
    std::unique_ptr<SSL::Md5Digest> md5;
    File::FileHandle handle = File::kNullHandle;
    // The host pool's timer of the time-out and the number of its current arming; 0 when not armed.
    Threading* pool = nullptr;
    uint64_t timer = 0;
    uint64_t generation = 0;

    UploadState() = default;
    UploadState(UploadState const&) = delete;
    UploadState& operator=(UploadState const&) = delete;
    ~UploadState() {
        if (handle != File::kNullHandle) File::close(handle);
        cancel_timer();
    }
    void cancel_timer() {
        if (timer != 0 && pool != nullptr) pool->remove_timer(timer);
        timer = 0;
        generation = 0;
    }
    // An upload runs once its first part has opened the file.
    bool running() const noexcept { return handle != File::kNullHandle; }
};

// ---- The lock

FileMutex::~FileMutex() = default;

void FileMutex::lock_shared() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !writer_ && !writer_waiting_; });
    ++readers_;
}

void FileMutex::unlock_shared() {
    std::lock_guard<std::mutex> const lock(mutex_);
    if (readers_ > 0 && --readers_ == 0) changed_.notify_all();
}

void FileMutex::lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !writer_; });
    writer_waiting_ = true;
    changed_.wait(lock, [this] { return readers_ == 0; });
    writer_waiting_ = false;
    writer_ = true;
}

void FileMutex::unlock() {
    std::lock_guard<std::mutex> const lock(mutex_);
    writer_ = false;
    changed_.notify_all();
}

// ---- The table of locks

std::shared_ptr<FileMutex> FileHandler::file_mutex(std::string const& path, bool* created) {
    MutexLock const lock(page_mutex_);
    auto entry = file_mutexes_.find(path);
    std::shared_ptr<FileMutex> found = entry != file_mutexes_.end() ? entry->second.lock() : nullptr;
    if (created != nullptr) *created = !found;
    if (found) return found;
    found = std::make_shared<FileMutex>();
    if (entry != file_mutexes_.end()) {
        entry->second = found;
        return found;
    }
    // Paths asked for once must not stay: once the table has doubled since its last sweep, the entries whose
    // lock has gone (no delivery, no upload) are dropped, which keeps it at most twice what is in use.
    if (file_mutexes_.size() >= 2 * file_mutexes_swept_ + 64) {
        std::erase_if(file_mutexes_, [](auto const& held) { return held.second.expired(); });
        file_mutexes_swept_ = file_mutexes_.size();
    }
    file_mutexes_.emplace(path, found);
    return found;
}

std::size_t FileHandler::file_mutex_count() {
    MutexLock const lock(page_mutex_);
    return file_mutexes_.size();
}

// ---- Writing a part

void FileHandler::keep_upload_lock(std::string const& path, std::shared_ptr<FileMutex> const& lock, bool keep) {
    MutexLock const guard(page_mutex_);
    if (keep) {
        uploading_.insert_or_assign(path, lock);
    } else if (auto const found = uploading_.find(path); found != uploading_.end() && found->second == lock) {
        uploading_.erase(found);
    }
}

ResultPair FileHandler::write_upload_part(std::string const& path, std::span<uint8_t const> data,
                                          Context const& context, int32_t kind, bool checksum_enabled,
                                          std::string const& checksum) {
    ResultPair result;
    std::shared_ptr<FileMutex> const lock = file_mutex(path);
    lock->lock();
    FileMutex::UploadState* state = lock->upload.get();
    bool const running = state != nullptr && state->running();

    // The sequence: a middle or last part needs a running upload, a first or whole one needs none. A refused
    // part leaves the running upload, its file, its checksum and its time-out as they are.
    bool const continues = kind == kUploadMiddle || kind == kUploadLast;
    bool const starts = kind == kUploadWhole || kind == kUploadFirst;
    if ((continues && !running) || (starts && running) || (!continues && !starts)) {
        ErrorValue const refused = starts && running ? ErrorValue::FILE_LOCK : ErrorValue::UNEXPECTED;
        // A lock without a running upload keeps no state.
        if (!running && lock->upload) {
            lock->upload.reset();
            keep_upload_lock(path, lock, false);
        }
        lock->unlock();
        log_upload_failure(path, refused);
        return ResultPair(refused);
    }
    if (state == nullptr) {
        lock->upload = std::make_unique<FileMutex::UploadState>();
        state = lock->upload.get();
        state->pool = &host_->threading();
        // The handler keeps the lock while the upload runs, so that its state outlives the parts in between.
        keep_upload_lock(path, lock, true);
    }
    state->cancel_timer();

    // The file at the path is already the one sent.
    if (starts && !checksum.empty()) {
        std::optional<std::string> const current = SSL::file_md5_hex(path);
        if (current && Strings::iequals(*current, checksum.c_str())) result = ResultPair(ErrorValue::UNCHANGED);
    }

    auto checksum_failed = [&state, &result] {
        state->md5.reset();
        result = ResultPair(ErrorValue::CHECKSUM_UNEXPECTED);
    };
    if (result == ErrorValue::SUCCESS && checksum_enabled) {
        bool const given = !checksum.empty();
        bool const start = kind == kUploadFirst || (kind == kUploadWhole && given);
        bool const feed = kind == kUploadFirst || kind == kUploadMiddle || given;
        bool const finish = (kind == kUploadWhole || kind == kUploadLast) && given;
        // A digest that could not start refuses the bytes it is fed.
        if (start) state->md5 = std::make_unique<SSL::Md5Digest>();
        if (feed && state->md5 && !state->md5->update(data.data(), data.size())) {
            checksum_failed();
        }
        if (result == ErrorValue::SUCCESS && finish) {
            uint8_t digest[SSL::kMd5Length];
            bool const finished = state->md5 && state->md5->finish(digest);
            state->md5.reset();
            if (!finished) {
                result = ResultPair(ErrorValue::CHECKSUM_UNEXPECTED);
            } else {
                std::string const computed = SSL::hex_of_bytes(digest, sizeof digest);
                // Compared before the part is written: a wrong sum leaves the path as it was.
                if (!Strings::iequals(computed, checksum.c_str())) {
                    result = ResultPair(ErrorValue::CHECKSUM_MATCH, checksum + " <> " + computed);
                }
            }
        }
    }

    if (result == ErrorValue::SUCCESS) {
        if (starts) {
            if (state->handle != File::kNullHandle) File::close(state->handle);
            state->handle = File::open(path, File::kModeWrite, File::kShareRead);
        }
        if (state->handle == File::kNullHandle) {
            result = ResultPair(File::last_error_value(ErrorValue::HANDLE));
        } else if (!File::write_all(state->handle, data.size(), data.data())) {
            result = ResultPair(File::last_error_value(ErrorValue::FILE_WRITE));
        }
    }

    bool const ended = kind == kUploadWhole || kind == kUploadLast || result != ErrorValue::SUCCESS;
    if (ended) {
        lock->upload.reset();
        keep_upload_lock(path, lock, false);
        // A failed middle or last part takes the partly written file with it, under the path's lock.
        if (continues && result != ErrorValue::SUCCESS && result != ErrorValue::UNCHANGED) {
            File::delete_file(path, 0);
        }
    } else if (int64_t const timeout = host_->server_setting(kSocketTimeoutKey).get_timespan().milliseconds();
               timeout > 0) {
        // Without a time-out (none set, or 0) a stalled upload waits for its next part.
        uint64_t const generation = next_upload_generation.fetch_add(1);
        std::weak_ptr<FileHandler> const owner = weak_from_this();
        state->generation = generation;
        state->timer = state->pool->post_delayed(timeout, [owner, context, path, generation](TimerError outcome) {
            if (std::shared_ptr<FileHandler> const files = owner.lock()) {
                files->on_upload_timeout(outcome, context, path, generation);
            }
        });
    }
    lock->unlock();
    if (ended && result != ErrorValue::SUCCESS && result != ErrorValue::UNCHANGED) {
        log_upload_failure(path, result.result());
    }
    return result;
}

// ---- The time-out

void FileHandler::on_upload_timeout(TimerError result, Context context, std::string path, uint64_t generation) {
    if (result != TimerError::Expired) return;
    std::shared_ptr<FileMutex> const lock = file_mutex(path);
    lock->lock();
    FileMutex::UploadState* const state = lock->upload.get();
    // Only the arming that fired ends the upload: a part that came since, or a newer upload, has re-armed.
    bool const current = state != nullptr && state->generation == generation;
    if (current) {
        // The timer is the one running this job; it is forgotten once the job returns.
        state->timer = 0;
        lock->upload.reset();
        keep_upload_lock(path, lock, false);
        if (File::is_file(path)) File::delete_file(path, 0);
    }
    lock->unlock();
    if (current) send_upload_timeout(context);
}

void FileHandler::send_upload_timeout(Context const& context) {
    std::shared_ptr<IOrvixSrvSyncHost> const connection = host_->find_connection(context.session().socket_id());
    if (!connection) return;
    std::shared_ptr<RequestData> const request = RequestData::create();
    request->session = context.session();
    CommandGroup group(kServerDomain);
    Command* const command = group.add(Command(kUploadCommand));
    command->set_server_result(ErrorValue::UPLOAD_TIMER_EXPIRED);
    request->command_groups.emplace(kServerDomain, std::move(group));
    request->error_code = ErrorValue::UPLOAD_TIMER_EXPIRED;
    connection->send_answer(request);
}

}  // namespace OrvixSrv
