#pragma once

// The pipes between the server processes, the service manager and the tray of one machine, over the local
// channels of local_pipe.h. Two kinds:
//
// - a serving pipe (`ReadOnlyPipe`) is made by the process that owns some state; it waits for clients in a
//   cycle and writes one text, made fresh for each client (`message`), to every client that connects;
// - a polling pipe (`InputOutputPipe`) is the receiving end of a command channel: the sender makes the
//   channel only when it has something to say (`Pipe::send_message`), the receiver connects to it on a timer,
//   reads the text, answers "Success" and hands the text to `on_message`.
//
// The cycles run as delayed jobs on the pipe's pool, or on the host pool when it has none; the steps of one
// pipe never overlap, since a step arms the next only when it ends. A pending job holds the pipe, so a pipe
// lives until its pool stops.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "local_pipe.h"

namespace OrvixSrv {

class Threading;

// The pipe names; the state pipe and the tray's command pipe carry the process id of their server.
inline constexpr char kTrayPipeName[] = "OrvixTrayPipe";
inline constexpr char kServerStatePipeName[] = "OrvixSrvPipe";
inline constexpr char kServicePipeName[] = "OrvixServicePipe";
inline constexpr char kServiceForwardPipeName[] = "OrvixServiceForwardPipe";

// What the pipes ask of the process they run in: the host pool, whether the host still runs, and the
// server's answers to the tray. The shell answers it over the host object (ext_host_pipes.cpp).
class IPipeHost {
public:
    IPipeHost() = default;
    IPipeHost(IPipeHost const&) = delete;
    IPipeHost& operator=(IPipeHost const&) = delete;
    virtual ~IPipeHost() = default;

    virtual Threading& threading() = 0;
    // Created, starting, running or stopping.
    virtual bool is_active() const = 0;
    // The server-state object as JSON text; empty once the host has stopped.
    virtual std::string server_state_json() = 0;
    // Asks the host to stop with the status.
    virtual void stop(int32_t status) = 0;
    // Starts the successor with the recorded command line and stops; nothing when no successor started.
    virtual void restart() = 0;
};

// The pipe operations that are not a cycle of one pipe object.
namespace Pipe {

// How long a server end waits for its client, and how often a sender tries.
inline constexpr int kServeWaitMs = 1000;
inline constexpr int kServeOnceWaitMs = 5000;
inline constexpr int kSendWaitMs = 5000;
// Busy pipes are tried again this often, for at most this long in one go.
inline constexpr int kBusyRetryMs = 100;
inline constexpr int kBusyBudgetMs = 3000;

inline PipeHandle create_instance(std::string const& full_name, int timeout_ms,
                                  std::optional<uint32_t> also_allowed_uid = std::nullopt) {
    return LocalPipe::create_instance(full_name, timeout_ms, also_allowed_uid);
}
inline PipeWaitResult wait_for_client(PipeInstance& instance, int timeout_ms) {
    return LocalPipe::wait_for_client(instance, timeout_ms);
}
inline PipeReadResult read_message(std::string const& full_name) { return LocalPipe::read_message(full_name); }

// Reads once, then again every 100 ms while the pipe is busy (or, with `retry_on_any_error`, while any
// error stays) until `budget_ms` of retries have passed; the last result.
PipeReadResult read_message_with_retry(std::string const& full_name, bool retry_on_any_error, int budget_ms);
// One parsed value per serving pipe whose name begins with the given full name, in name order; pipes that
// give no text, or a text that is no JSON value, are left out.
std::vector<Value> read_all_messages(std::string const& full_name);
// The sending end of one command: up to `attempts` times makes the pipe, waits 5000 ms for the receiver,
// writes the text and reads its answer. SUCCESS once delivered; REMOTE_TIMEOUT when no receiver took it
// (at once for 0 attempts); INVALID_PARAMETER for a text longer than a message may be.
ResultPair send_message(std::string const& full_name, std::string const& text, uint32_t attempts);

}  // namespace Pipe

class BasePipe {
public:
    // Flag bits.
    static constexpr uint32_t kAdministratorsOnly = 1;
    static constexpr uint32_t kProcessIdSuffix = 2;

    // `pool` may be empty: the host pool then runs the cycle. The pipe keeps `host` as long as it lives.
    BasePipe(std::shared_ptr<IPipeHost> host, std::string const& pipe_name, uint32_t flags,
             std::shared_ptr<Threading> pool);
    virtual ~BasePipe();
    BasePipe(BasePipe const&) = delete;
    BasePipe& operator=(BasePipe const&) = delete;

    virtual bool start() = 0;

    // The full name without the suffix; "" when this account has no runtime directory.
    std::string const& name() const noexcept { return name_; }
    // The name of this process's instance: with the process id when the flags ask for it.
    std::string instance_name() const;
    uint32_t flags() const noexcept { return flags_; }

protected:
    Threading& pool();
    bool has_own_pool() const noexcept { return pool_ != nullptr; }
    IPipeHost& host() noexcept { return *host_; }

private:
    std::shared_ptr<IPipeHost> const host_;
    std::string const name_;
    uint32_t const flags_;
    std::shared_ptr<Threading> const pool_;
};

class ReadOnlyPipe : public BasePipe, public std::enable_shared_from_this<ReadOnlyPipe> {
public:
    // Between the steps of the serving cycle.
    static constexpr int64_t kServeDelayMs = 100;

    using BasePipe::BasePipe;
    ~ReadOnlyPipe() override;

    // Makes the instance and arms the cycle; false when the instance cannot be made. Once only: a pipe that
    // serves answers true again.
    bool start() override;
    // Makes the instance and serves one client within 5000 ms, without a cycle; whether a text was written.
    bool serve_once();

    // The text for the client that just connected; an empty one writes nothing.
    virtual std::string message() = 0;

protected:
    // The one account besides this one and root that may read the pipe.
    void allow_account(uint32_t uid) noexcept { also_allowed_uid_ = uid; }

private:
    bool make_instance();
    void arm();
    // Whether a text was written.
    bool serve_step(int wait_ms);

    std::optional<uint32_t> also_allowed_uid_;
    // Made by start or serve_once before the first step; only the steps use it afterwards.
    PipeHandle handle_;
};

class InputOutputPipe : public BasePipe, public std::enable_shared_from_this<InputOutputPipe> {
public:
    // Between two polls on a pool of the pipe's own, and on the host pool.
    static constexpr int64_t kOwnPoolPollMs = 1000;
    static constexpr int64_t kHostPoolPollMs = 100;

    using BasePipe::BasePipe;

    // Arms the polling cycle; always true.
    bool start() override;

    // The text read in one poll: empty when no sender was waiting.
    virtual void on_message(std::string const& text) = 0;

private:
    void arm();
    bool pool_stopped();
};

}  // namespace OrvixSrv
