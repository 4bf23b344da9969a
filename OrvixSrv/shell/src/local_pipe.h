#pragma once

// The local channels between the processes of one machine (server, tray, service manager), each channel a
// name in the runtime directory. A channel carries one UTF-8 text message per connection, with its
// boundaries kept (sockets of type SOCK_SEQPACKET), at most kMaxMessageBytes long.
//
// The runtime directory is ORVIX_RUNTIME_DIR, else "$XDG_RUNTIME_DIR/OrvixSrv", else "/run/OrvixSrv" for root;
// it is made with mode 0700 and refused when it is not a directory of this account (or is writable by others).
// Every instance is made 0600, and every peer, on either end, must run under this account or as root (or
// under the one further account an instance names); any other is closed unserved.
//
// The server end of a channel is an instance: made by `create_instance`, it waits for a client, exchanges
// texts with it, lets it go and waits for the next. The client end is one call, `read_message`. Failures
// carry the error numbers the pipe callers compare against (kFileNotFound and the rest below).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OrvixSrv {

// Where the channels of this process's account live.
inline constexpr char kRuntimeDirVariable[] = "ORVIX_RUNTIME_DIR";

// Error numbers of the channel operations.
inline constexpr uint32_t kPipeFileNotFound = 2;  // no server end under the name
inline constexpr uint32_t kPipeAccessDenied = 5;  // the peer's account is not one that may talk to us
inline constexpr uint32_t kPipeBusy = 231;        // the server end takes no client now
inline constexpr uint32_t kPipeMoreData = 234;    // the message was longer than the reader takes
inline constexpr uint32_t kPipeTimeout = 1460;    // the peer said nothing in time
inline constexpr uint32_t kPipeUnidentified = 1287;

inline constexpr std::size_t kMaxPipeMessageBytes = 131070;

struct PipeReadResult {
    std::string text;
    uint32_t error = 0;
};

// The server end of one channel, bound under its name while the object lives; removed by its destructor.
class PipeInstance {
public:
    ~PipeInstance();
    PipeInstance(PipeInstance const&) = delete;
    PipeInstance& operator=(PipeInstance const&) = delete;

    std::string const& path() const noexcept { return path_; }
    bool has_client() const noexcept { return client_ >= 0; }

private:
    friend class LocalPipe;
    PipeInstance() = default;

    std::string path_;
    // The listening socket, the lock that marks the name as taken, the client being served (-1: none).
    int listener_ = -1;
    int lock_ = -1;
    int client_ = -1;
    int io_timeout_ms_ = 0;
    std::optional<uint32_t> also_allowed_uid_;
};

using PipeHandle = std::unique_ptr<PipeInstance>;

struct PipeWaitResult {
    bool connected = false;
    uint32_t error = 0;
};

// The channel operations; plain functions over the system's sockets, callable from any thread.
class LocalPipe {
public:
    // The runtime directory without a trailing '/', made when `create` is set; "" when there is none fit for
    // use.
    static std::string runtime_directory(bool create);
    // The runtime directory and the name; "" when there is no runtime directory.
    static std::string full_name(std::string const& name, bool create);

    // A server end under the full name; null when the name is taken by a live instance or anything fails.
    // `io_timeout_ms` bounds each send and receive of an exchange, so that a client that stops talking cannot
    // hold the instance. A stale name (its maker ended without removing it) is taken over.
    static PipeHandle create_instance(std::string const& full_name, int io_timeout_ms,
                                      std::optional<uint32_t> also_allowed_uid = std::nullopt);
    // Connected at once while a client is still held; else waits up to the time for one that may talk to us.
    static PipeWaitResult wait_for_client(PipeInstance& instance, int timeout_ms);
    // One message to the client held; false when it did not go out whole.
    static bool write_to_client(PipeInstance& instance, std::string const& text);
    // One message from the client held.
    static PipeReadResult read_from_client(PipeInstance& instance);
    // Lets the client go.
    static void disconnect(PipeInstance& instance);

    // The client end of one exchange: connects, reads one message, answers "Success". An empty message with
    // no error gives kPipeUnidentified.
    static PipeReadResult read_message(std::string const& full_name);
    // The full names of the channels whose names begin with `full_name`'s last component, in byte order.
    static std::vector<std::string> list_channels(std::string const& full_name);
};

}  // namespace OrvixSrv
