/*
 * Builds retries and repeated serving or polling on top of the local channels. A sender makes the
 * server end itself and waits for the receiver to connect, read and answer. ReadOnlyPipe keeps a
 * server end and gives its current text to each client it serves, while InputOutputPipe connects
 * as a client again and again and passes on what it reads. Both repeat through a delayed pool task
 * that holds a shared pointer to its object and arms the next one only after its own work, so the
 * steps of a cycle never overlap.
 */
#include "named_pipes.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include <boost/thread/thread.hpp>

#include "Helper/error_values.h"
#include "Helper/threading.h"
#include "requests/json_protocol.h"

namespace OrvixSrv {

namespace {

constexpr char kPipeSource[] = "pipe";
constexpr char kMessageTooLong[] = "The message is longer than a pipe message may be.";

// Retries the read every 100 ms while `retry` holds, for at most `budget_ms` of retries.
template <class Retry>
PipeReadResult read_retrying(std::string const& full_name, int budget_ms, Retry retry) {
    PipeReadResult result = Pipe::read_message(full_name);
    // Only the pauses count against the budget, not the time spent inside the reads. The first
    // read is always made: a budget of 250 gives pauses at 0, 100 and 200, so up to four reads.
    for (int waited = 0; waited < budget_ms && retry(result); waited += Pipe::kBusyRetryMs) {
        sleep_ms(Pipe::kBusyRetryMs);
        result = Pipe::read_message(full_name);
    }
    return result;
}

bool is_busy(PipeReadResult const& result) { return result.error == kPipeBusy; }

}  // namespace

// ---- Pipe

PipeReadResult Pipe::read_message_with_retry(std::string const& full_name, bool retry_on_any_error, int budget_ms) {
    return read_retrying(full_name, budget_ms, [retry_on_any_error](PipeReadResult const& result) {
        // Retrying on any error also waits for a channel that does not exist yet; otherwise a
        // missing one is returned at once.
        return retry_on_any_error ? result.error != 0 : is_busy(result);
    });
}

std::vector<Value> Pipe::read_all_messages(std::string const& full_name) {
    std::vector<Value> values;
    OrvixJsonProtocol protocol(false);
    for (std::string const& path : LocalPipe::list_channels(full_name)) {
        PipeReadResult const read = read_message_with_retry(path, false, kBusyBudgetMs);
        // A channel that vanished since the listing, stayed busy or failed is skipped, so one bad
        // channel does not cost the others' values.
        if (read.text.empty()) continue;
        Value value;
        ResultPair parsed;
        protocol.parse_payload(parsed, read.text, value, nullptr, nullptr, kPipeSource);
        if (parsed.result() == ErrorValue::SUCCESS && value.type() != ValueType::Null)
            values.push_back(std::move(value));
    }
    return values;
}

ResultPair Pipe::send_message(std::string const& full_name, std::string const& text, uint32_t attempts) {
    if (text.size() > kMaxPipeMessageBytes) return ResultPair(ErrorValue::INVALID_PARAMETER, kMessageTooLong);
    // Also the result when `attempts` is 0.
    ResultPair result(ErrorValue::REMOTE_TIMEOUT);
    for (; attempts > 0; --attempts) {
        bool delivered = false;
        // Null while another live instance holds the name; that uses up an attempt as well. The
        // instance ends with this block, which frees the name during the pause.
        if (PipeHandle const instance = create_instance(full_name, kSendWaitMs)) {
            if (wait_for_client(*instance, kSendWaitMs).connected && LocalPipe::write_to_client(*instance, text)) {
                // The answer's text is not looked at: that one came means the receiver has the message.
                PipeReadResult const answer = LocalPipe::read_from_client(*instance);
                // A lost answer counts as not delivered and the text is sent again, so a receiver
                // can get the same message twice. An empty text is never answered by read_message
                // and so cannot succeed with it.
                delivered = answer.error == 0 && !answer.text.empty();
            }
            LocalPipe::disconnect(*instance);
        }
        if (delivered) {
            result = ResultPair(ErrorValue::SUCCESS);
            break;
        }
        sleep_ms(kBusyRetryMs);
    }
    return result;
}

// ---- BasePipe

BasePipe::BasePipe(std::shared_ptr<IPipeHost> host, std::string const& pipe_name, uint32_t flags,
                   std::shared_ptr<Threading> pool)
    : host_(std::move(host)), name_(LocalPipe::full_name(pipe_name, true)), flags_(flags), pool_(std::move(pool)) {}

BasePipe::~BasePipe() = default;

std::string BasePipe::instance_name() const {
    // An empty name stays empty, so a missing runtime directory is not hidden behind a bare
    // process id. With the flag set, process 4711 appends "4711", and list_channels still finds
    // the channel by the common prefix.
    if (name_.empty() || (flags_ & kProcessIdSuffix) == 0) return name_;
    return name_ + std::to_string(::getpid());
}

Threading& BasePipe::pool() { return pool_ ? *pool_ : host_->threading(); }

// ---- ReadOnlyPipe

ReadOnlyPipe::~ReadOnlyPipe() = default;

bool ReadOnlyPipe::make_instance() {
    // The handle is kept between clients, so the name stays taken for as long as this object holds
    // it.
    if (handle_) return true;
    handle_ = Pipe::create_instance(instance_name(), Pipe::kServeWaitMs, also_allowed_uid_);
    return handle_ != nullptr;
}

bool ReadOnlyPipe::start() {
    // A held handle means no new cycle is armed, so repeated calls do not start a second one. This
    // includes a handle made by serve_once.
    if (handle_) return true;
    if (!make_instance()) return false;
    arm();
    return true;
}

bool ReadOnlyPipe::serve_once() {
    if (!make_instance()) return false;
    return serve_step(Pipe::kServeOnceWaitMs);
}

void ReadOnlyPipe::arm() {
    std::shared_ptr<ReadOnlyPipe> self = shared_from_this();
    (void)pool().post_delayed(kServeDelayMs, [self](TimerError error) {
        // A timer that did not expire normally ends the cycle, and the task's shared pointer goes
        // with it.
        if (error != TimerError::Expired) return;
        try {
            self->serve_step(Pipe::kServeWaitMs);
            self->arm();
        } catch (boost::thread_interrupted const&) {
            // The pool stops: the cycle ends here.
        }
    });
}

bool ReadOnlyPipe::serve_step(int wait_ms) {
    PipeWaitResult const waited = Pipe::wait_for_client(*handle_, wait_ms);
    // Looked at after the wait because the poll inside it is no interruption point; a stop request
    // is noticed only once the wait returns.
    bool const stopping = boost::this_thread::interruption_requested() || !host().is_active();
    // A client taken while stopping stays connected, and is served by the next step if there is one.
    if (!waited.connected || stopping) return false;
    // Asked for only when a client is there, so it gets the text of that moment. An empty text
    // sends nothing, and the client just sees the connection close.
    std::string const text = message();
    bool const written = !text.empty() && LocalPipe::write_to_client(*handle_, text);
    LocalPipe::disconnect(*handle_);
    return written;
}

// ---- InputOutputPipe

bool InputOutputPipe::start() {
    // Binds no name and cannot fail; every call arms a cycle of its own, so call it once.
    arm();
    return true;
}

bool InputOutputPipe::pool_stopped() {
    if (has_own_pool()) return pool().is_stopped();
    std::shared_ptr<boost::asio::io_context> const context = pool().io_context();
    // The host's pool is judged by its io_context, and having none counts as stopped.
    return context == nullptr || context->stopped();
}

void InputOutputPipe::arm() {
    std::shared_ptr<InputOutputPipe> self = shared_from_this();
    int64_t const delay = has_own_pool() ? kOwnPoolPollMs : kHostPoolPollMs;
    (void)pool().post_delayed(delay, [self](TimerError error) {
        if (error != TimerError::Expired || self->pool_stopped()) return;
        try {
            // A missing channel is not busy, so it comes back at once with empty text; on_message
            // must therefore accept an empty string on any poll.
            PipeReadResult const read = read_retrying(self->instance_name(), Pipe::kBusyBudgetMs, is_busy);
            self->on_message(read.text);
            self->arm();
        } catch (boost::thread_interrupted const&) {
            // The pool stops: the cycle ends here.
        }
    });
}

}  // namespace OrvixSrv
