/*
 * Follows a log file written by another process, turning its tagged records into log entries or
 * into lines for a waiting caller. Once create has opened the file, a chain of delayed pool jobs
 * reads what was appended, passes on whole records and posts the next job. Jobs hold the log
 * weakly, so dropping its last owner ends the chain. When the process has ended or a job is
 * cancelled, finish queues an empty line as the end mark and deletes the file. The line queue is
 * shared with wait_line callers under its own mutex.
 */
#include "dotnet/extension_process_file_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "Helper/log.h"
#include "Helper/server_names.h"
#include "Helper/threading.h"
#include "process/child_process.h"

namespace OrvixSrv {

namespace {

struct TagSeverity {
    std::string_view tag;
    Severity severity;
};

constexpr std::array<TagSeverity, 7> kTags{{
    {"[DD]", Severity::Diagnostics},
    {"[VV]", Severity::Verbose},
    {"[II]", Severity::Info},
    {"[WW]", Severity::Warning},
    {"[EE]", Severity::Error},
    {"[CC]", Severity::Critical},
    // A line for the server, never logged.
    {"[EC]", Severity::Info},
}};

// Shared by each tag in kTags; the lookups cut text to this length, so a tag of another size would
// not match.
constexpr std::size_t kTagLength = 4;

TagSeverity const* find_tag(std::string_view text) {
    for (TagSeverity const& tag : kTags) {
        if (text.substr(0, kTagLength) == tag.tag) return &tag;
    }
    return nullptr;
}

// Whether `text` could still become the start of a record once more is appended.
bool could_begin_record(std::string_view text) {
    // Longer text is already decided by find_tag. "[I" passes as the start of "[II]", while "[X"
    // fails.
    if (text.size() > kTagLength) return false;
    for (TagSeverity const& tag : kTags) {
        if (tag.tag.substr(0, text.size()) == text) return true;
    }
    return false;
}

bool is_regular_file(std::string const& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Passed from one job to the next. A job posts its successor as its last step, so two never
// overlap and no lock is needed.
struct ExtensionProcessFileLog::PollState {
    // Closed by hand: in finish, or in schedule or poll when the log is gone.
    int fd = -1;
    std::string path;
    // What the last reads left that is not a whole record yet.
    std::string carry;
};

ExtensionProcessFileLog::ExtensionProcessFileLog(std::string name, Threading& pool,
                                                 std::shared_ptr<ChildProcess> process)
    : name_(std::move(name)), pool_(pool), process_(std::move(process)) {}

ExtensionProcessFileLog::~ExtensionProcessFileLog() = default;

// Sets log once the file is open and leaves it untouched on failure. With a stopped pool the
// result is still success, but the end mark is already queued.
void ExtensionProcessFileLog::create(ResultPair& result, std::string const& path, std::string const& name,
                                     Threading& pool, std::shared_ptr<ChildProcess> process,
                                     std::shared_ptr<ExtensionProcessFileLog>& log) {
    int64_t const start = now_ms();
    while (!is_regular_file(path)) {
        // Without a process there is nothing to wait for, so a missing file fails on the first
        // pass.
        if (now_ms() - start > kFileWaitMs || process == nullptr || !process->running()) {
            // One last look: the process may have written the file right before it ended.
            if (is_regular_file(path)) break;
            result = ResultPair(ErrorValue::FILE_NOT_FOUND, path);
            return;
        }
        sleep_ms(kPollMs);
    }
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result = ResultPair(ErrorValue::FILE_IN_USE, path);
        return;
    }
    log = std::make_shared<ExtensionProcessFileLog>(name, pool, std::move(process));
    auto state = std::make_shared<PollState>();
    state->fd = fd;
    state->path = path;
    schedule(log, std::move(state));
    result = ResultPair();
}

void ExtensionProcessFileLog::schedule(std::weak_ptr<ExtensionProcessFileLog> weak, std::shared_ptr<PollState> state) {
    std::shared_ptr<ExtensionProcessFileLog> const self = weak.lock();
    if (self == nullptr) {
        ::close(state->fd);
        return;
    }
    uint64_t const id = self->pool_.post_delayed(
        kPollMs, [weak, state](TimerError error) { poll(weak, state, error != TimerError::Expired); });
    // A stopped pool runs no job: the polling ends here.
    if (id == 0) self->finish(*state);
}

void ExtensionProcessFileLog::poll(std::weak_ptr<ExtensionProcessFileLog> const& weak,
                                   std::shared_ptr<PollState> const& state, bool cancelled) {
    std::shared_ptr<ExtensionProcessFileLog> const self = weak.lock();
    if (self == nullptr) {
        ::close(state->fd);
        return;
    }
    // Looked at before the read, so that what a process wrote right before it ended is still read.
    bool const alive = !cancelled && self->process_ != nullptr && self->process_->running();
    uint64_t taken = 0;
    char buffer[65536];
    // At the end of the file read gives 0 and the descriptor keeps its offset, so the next job
    // continues there. The limit is tested before each read, so it can be passed by less than one
    // buffer.
    while (taken < kReadLimit) {
        ssize_t const got = ::read(state->fd, buffer, sizeof buffer);
        if (got <= 0) break;
        state->carry.append(buffer, static_cast<std::size_t>(got));
        taken += static_cast<uint64_t>(got);
    }
    if (taken > 0) self->handle(state->carry);
    if (alive) {
        schedule(weak, state);
    } else {
        self->finish(*state);
    }
}

// Takes whole records off the front of carry and leaves an unfinished tail for the next job. In
// "[II] hello [II]\r\n" the closing marker is found at 10, the body is the 5 characters from 5 on,
// and position moves by 10 + 7 to 17.
void ExtensionProcessFileLog::handle(std::string& carry) {
    std::size_t position = 0;
    std::string_view const text(carry);
    while (position < text.size()) {
        std::string_view const rest = text.substr(position);
        TagSeverity const* tag = rest.size() > kTagLength ? find_tag(rest) : nullptr;
        if (tag == nullptr || rest[kTagLength] != ' ') {
            if (could_begin_record(rest)) break;
            // Text that cannot start a record has no known end, so all that remains is reported as
            // one error and dropped.
            Log(Severity::Error, "EXTENSION_ERROR", kServerDomain) << name_ << std::string(rest);
            position = text.size();
            break;
        }
        std::string marker(" ");
        marker += tag->tag;
        marker += "\r\n";
        // Just the record's own tag closes it, so a body may hold line breaks and other tags.
        std::size_t const end = rest.find(marker, kTagLength + 1);
        if (end == std::string_view::npos) {
            // Not written to its end yet; a record that never ends is given up once it fills a whole read.
            if (rest.size() >= kReadLimit) {
                Log(Severity::Error, "EXTENSION_ERROR", kServerDomain) << name_ << std::string(rest);
                position = text.size();
            }
            break;
        }
        std::string const body(rest.substr(kTagLength + 1, end - kTagLength - 1));
        // An empty "[EC]" body would queue an empty line, which wait_line callers take for the
        // end.
        if (!body.empty()) handle_record(std::string(tag->tag), body);
        position += end + marker.size();
    }
    // text and rest point into carry, so it is cut after their last use.
    carry.erase(0, position);
}

// tag must come from kTags, as handle ensures, because found is used without a null test.
void ExtensionProcessFileLog::handle_record(std::string const& tag, std::string const& text) {
    if (tag == "[EC]") {
        push_line(text);
        return;
    }
    TagSeverity const* found = find_tag(tag);
    if (tag == "[EE]") {
        MutexLock const lock(error_mutex_);
        // Keeps the first line of the first error: "bad\r\nat x" gives "bad". Without a line
        // break, find returns npos and the whole text is kept.
        if (!error_capture_stopped_.load() && first_error_.empty()) first_error_ = text.substr(0, text.find("\r\n"));
    }
    Log(found->severity, text.c_str(), name_.c_str());
}

void ExtensionProcessFileLog::push_line(std::string text) {
    {
        std::lock_guard<std::mutex> const lock(queue_mutex_);
        lines_.push_back(std::move(text));
    }
    queue_changed_.notify_all();
}

void ExtensionProcessFileLog::finish(PollState& state) {
    if (finished_.exchange(true)) return;
    if (!state.carry.empty()) {
        // The process ended in the middle of a record: what it wrote is reported rather than lost.
        Log(Severity::Error, "EXTENSION_ERROR", kServerDomain) << name_ << state.carry;
        state.carry.clear();
    }
    // Queued before the deletion below, which may sleep, so waiters learn of the end without that
    // delay.
    push_line(std::string());
    ::close(state.fd);
    state.fd = -1;
    // Three tries with two pauses between them; a path that no longer names a regular file counts
    // as deleted.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::unlink(state.path.c_str()) == 0 || !is_regular_file(state.path)) return;
        if (attempt < 2) sleep_ms(kPollMs);
    }
    Log(Severity::Error, "EXTENSION_ERROR_LOG_FILE", kServerDomain) << name_ << state.path;
}

// True with an empty line means the end; false means that nothing came in time or nothing is left.
bool ExtensionProcessFileLog::wait_line(std::string& line, int64_t timeout_ms) {
    if (finished_.load()) {
        // What was queued before the end is still handed out, and the end (an empty line) once, to whichever
        // caller comes first, waiting or not; every later call gets nothing.
        std::lock_guard<std::mutex> const lock(queue_mutex_);
        if (lines_.empty()) return false;
        line = std::move(lines_.front());
        lines_.pop_front();
        return true;
    }
    // Lets one caller wait at a time. The deadline is set after this lock is taken, so queuing for
    // it does not count towards timeout_ms.
    std::lock_guard<std::mutex> const waiter(waiter_mutex_);
    std::unique_lock<std::mutex> lock(queue_mutex_);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    queue_changed_.wait_until(lock, deadline, [this] { return !lines_.empty(); });
    if (lines_.empty()) return false;
    line = std::move(lines_.front());
    lines_.pop_front();
    return true;
}

std::string ExtensionProcessFileLog::first_error() const {
    MutexLock const lock(error_mutex_);
    return first_error_;
}

}  // namespace OrvixSrv
