// The local channels on Linux: Unix-domain sockets of type SOCK_SEQPACKET (one message stays one message) in
// the runtime directory of the account.
//
// A name can be bound by one socket only, and a process that ends without removing its socket leaves the
// file behind. So every server end also holds an flock on a lock file beside it ("<name>.lock") for its whole
// life: whoever takes the lock owns the name, removes a stale socket there and binds a new one; whoever cannot
// take it finds the name in use. The lock file is deleted while still locked, before it is let go, as the
// working-directory lock does.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "Helper/directory.h"
#include "Helper/environment.h"
#include "Helper/path_text.h"
#include "local_pipe.h"

namespace OrvixSrv {

namespace {

constexpr char kXdgRuntimeDir[] = "XDG_RUNTIME_DIR";
constexpr char kRuntimeFolder[] = "OrvixSrv";
constexpr char kRootRuntimeDir[] = "/run/OrvixSrv";
constexpr char kLockSuffix[] = ".lock";
constexpr char kAnswer[] = "Success";
// Clients wait in the queue while the server end serves another; beyond it a client finds the channel busy.
constexpr int kBacklog = 16;
// How long a client waits for the server end's message: the serving side writes as soon as it takes the
// client, so this is only the bound for a server end that has stopped serving.
constexpr int kClientWaitMs = 5000;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The directory is fit when it is a real directory of this account that nobody else may write to: anyone
// who could would be able to put a socket of their own under a name we connect to.
bool is_private_directory(std::string const& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool fill_address(sockaddr_un& address, std::string const& path) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Only this account and root may talk on a channel (and the one further account an instance names).
bool peer_may_talk(int fd, std::optional<uint32_t> also_allowed_uid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::geteuid() || credentials.uid == 0 ||
           (also_allowed_uid && credentials.uid == *also_allowed_uid);
}

void set_io_timeout(int fd, int milliseconds) {
    timeval limit{};
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool set_blocking(int fd, bool blocking) {
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// One message, cut at its first NUL. A message longer than the limit is not taken at all: a cut one would
// be read as a whole.
PipeReadResult receive_message(int fd) {
    PipeReadResult result;
    std::vector<char> buffer(kMaxPipeMessageBytes);
    ssize_t received = 0;
    do {
        received = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        result.error = errno == EAGAIN || errno == EWOULDBLOCK ? kPipeTimeout : kPipeUnidentified;
        return result;
    }
    if (static_cast<std::size_t>(received) > buffer.size()) {
        result.error = kPipeMoreData;
        return result;
    }
    auto const end = buffer.begin() + received;
    result.text.assign(buffer.begin(), std::find(buffer.begin(), end, '\0'));
    return result;
}

bool send_message_bytes(int fd, std::string const& text) {
    if (text.size() > kMaxPipeMessageBytes) return false;
    ssize_t sent = 0;
    do {
        sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(text.size());
}

uint32_t connect_error(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED: return kPipeFileNotFound;
    case EAGAIN: return kPipeBusy;
    case EACCES:
    case EPERM: return kPipeAccessDenied;
    default: return kPipeUnidentified;
    }
}

// The lock of a name: open, locked and still the file at the path; -1 when another instance holds it.
int lock_name(std::string const& lock_path) {
    Descriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return -1;
    struct stat opened {};
    struct stat named {};
    // A holder that let the name go meanwhile has deleted the file we locked.
    if (::fstat(lock.get(), &opened) != 0 || ::stat(lock_path.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
        return -1;
    }
    return lock.release();
}

}  // namespace

PipeInstance::~PipeInstance() {
    if (client_ >= 0) ::close(client_);
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    if (lock_ >= 0) {
        ::unlink((path_ + kLockSuffix).c_str());
        ::close(lock_);
    }
}

std::string LocalPipe::runtime_directory(bool create) {
    std::string const moved = Environment::get(kRuntimeDirVariable);
    std::string directory;
    std::string parent;
    if (!moved.empty()) {
        directory = File::without_trailing_separators(File::make_absolute(moved));
    } else if (std::string const xdg = Environment::get(kXdgRuntimeDir); !xdg.empty() && !File::is_relative(xdg)) {
        parent = File::without_trailing_separators(xdg);
        directory = File::combine(parent, kRuntimeFolder);
    } else if (::geteuid() == 0) {
        directory = kRootRuntimeDir;
    } else {
        return {};
    }
    if (directory.empty()) return {};
    if (create && ::mkdir(directory.c_str(), 0700) != 0 && errno == ENOENT) {
        // A moved directory may lie below levels still to be made; the system's runtime directory must exist.
        if (!moved.empty() && File::create_directories(File::parent_path(directory))) {
            ::mkdir(directory.c_str(), 0700);
        }
    }
    return is_private_directory(directory) ? directory : std::string();
}

std::string LocalPipe::full_name(std::string const& name, bool create) {
    std::string const directory = runtime_directory(create);
    return directory.empty() ? std::string() : File::combine(directory, name);
}

PipeHandle LocalPipe::create_instance(std::string const& full_name, int io_timeout_ms,
                                      std::optional<uint32_t> also_allowed_uid) {
    sockaddr_un address{};
    if (!fill_address(address, full_name)) return nullptr;
    PipeHandle instance(new PipeInstance());
    instance->path_ = full_name;
    instance->io_timeout_ms_ = io_timeout_ms;
    instance->also_allowed_uid_ = also_allowed_uid;
    instance->lock_ = lock_name(full_name + kLockSuffix);
    if (instance->lock_ < 0) return nullptr;
    // Ours now: what lies under the name is a stale socket of an instance that ended without removing it.
    ::unlink(full_name.c_str());
    Descriptor listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) return nullptr;
    if (::bind(listener.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) return nullptr;
    instance->listener_ = listener.release();
    // The directory keeps everyone else out already; the mode is set before anyone may connect.
    if (::chmod(full_name.c_str(), 0600) != 0 || ::listen(instance->listener_, kBacklog) != 0) return nullptr;
    return instance;
}

PipeWaitResult LocalPipe::wait_for_client(PipeInstance& instance, int timeout_ms) {
    if (instance.client_ >= 0) return {true, 0};
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {false, kPipeTimeout};
        pollfd wait{instance.listener_, POLLIN, 0};
        int const ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return {false, kPipeUnidentified};
        if (ready <= 0) continue;
        int const client = ::accept4(instance.listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            return {false, kPipeUnidentified};
        }
        if (!peer_may_talk(client, instance.also_allowed_uid_)) {
            ::close(client);
            return {false, kPipeAccessDenied};
        }
        set_io_timeout(client, instance.io_timeout_ms_);
        instance.client_ = client;
        return {true, 0};
    }
}

bool LocalPipe::write_to_client(PipeInstance& instance, std::string const& text) {
    return instance.client_ >= 0 && send_message_bytes(instance.client_, text);
}

PipeReadResult LocalPipe::read_from_client(PipeInstance& instance) {
    if (instance.client_ < 0) return {{}, kPipeUnidentified};
    return receive_message(instance.client_);
}

void LocalPipe::disconnect(PipeInstance& instance) {
    if (instance.client_ < 0) return;
    ::shutdown(instance.client_, SHUT_RDWR);
    ::close(instance.client_);
    instance.client_ = -1;
}

PipeReadResult LocalPipe::read_message(std::string const& full_name) {
    PipeReadResult result;
    sockaddr_un address{};
    if (!fill_address(address, full_name)) {
        result.error = kPipeFileNotFound;
        return result;
    }
    // Not blocking while connecting: a server end whose queue is full answers at once that it is busy.
    Descriptor socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) {
        result.error = kPipeUnidentified;
        return result;
    }
    if (::connect(socket.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        result.error = connect_error(errno);
        return result;
    }
    if (!peer_may_talk(socket.get(), std::nullopt)) {
        result.error = kPipeAccessDenied;
        return result;
    }
    if (!set_blocking(socket.get(), true)) {
        result.error = kPipeUnidentified;
        return result;
    }
    set_io_timeout(socket.get(), kClientWaitMs);
    result = receive_message(socket.get());
    // The sender of a command waits for the answer; a serving end has let go already, which is no error.
    if (result.error == 0 && !result.text.empty()) (void)send_message_bytes(socket.get(), kAnswer);
    if (result.text.empty() && result.error == 0) result.error = kPipeUnidentified;
    return result;
}

std::vector<std::string> LocalPipe::list_channels(std::string const& full_name) {
    std::vector<std::string> channels;
    std::string const directory = File::parent_path(full_name);
    std::string const prefix = File::file_name(full_name);
    if (directory.empty() || prefix.empty()) return channels;
    DIR* const listing = ::opendir(directory.c_str());
    if (listing == nullptr) return channels;
    while (dirent const* entry = ::readdir(listing)) {
        std::string const name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string const path = File::combine(directory, name);
        // The lock files beside the sockets share their names.
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) channels.push_back(path);
    }
    ::closedir(listing);
    std::sort(channels.begin(), channels.end());
    return channels;
}

}  // namespace OrvixSrv
