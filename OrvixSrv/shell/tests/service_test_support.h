#pragma once

// What the service manager's tests share with the other shell tests: a storage database of the server's layout
// with chosen endpoints, a variable set for a test's life, the datagram socket where the system-log entries
// arrive, free ports on 127.0.0.1 and a look at whether one listens, and a file system whose deletions below a
// folder fail as long as the test holds it locked.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Helper/file_system.h"
#include "Helper/sqlite_database.h"

namespace OrvixSrv::ServiceTesting {

// A storage database of the server's layout that holds the given endpoints, stored in an order that a sort by
// path would change; another domain's endpoint beside them is not the server's.
inline void put_storage_with_endpoints(std::string const& path, std::vector<std::string> const& endpoints) {
    SqliteDatabase database;
    database.open(path, false);
    ASSERT_TRUE(database.is_open());
    std::string sql =
        "CREATE TABLE value (id INTEGER PRIMARY KEY, path CHAR(255) NOT NULL, name CHAR(255) NOT NULL, domainid "
        "INTEGER NOT NULL, value BLOB, type INTEGER, parentid INTEGER, updated INTEGER NOT NULL);"
        "CREATE TABLE domain (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name CHAR(255) NOT NULL UNIQUE, "
        "version CHAR(255) NOT NULL);"
        "INSERT INTO domain (name, version) VALUES ('OrvixSrv', '3.0.0.1'), ('Other', '1');";
    for (std::size_t i = endpoints.size(); i-- > 0;) {
        sql += "INSERT INTO value (id, path, name, domainid, value, type, updated) VALUES (" + std::to_string(10 + i) +
               ", 'ENDPOINTS[" + std::to_string(i) + "]', '" + std::to_string(i) + "', 1, '" + endpoints[i] +
               "', 4, 0);";
    }
    sql += "INSERT INTO value (id, path, name, domainid, value, type, updated) VALUES (99, 'ENDPOINTS[0]', '0', 2, "
           "'http://elsewhere:1', 4, 0);";
    ASSERT_FALSE(database.exec(sql.c_str(), false));
    database.close();
}

// Sets (or, with no value, removes) a variable for the object's life, then puts back what was there.
class ScopedVariable {
public:
    ScopedVariable(std::string name, std::optional<std::string> const& value) : name_(std::move(name)) {
        if (char const* const before = std::getenv(name_.c_str())) before_ = before;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedVariable() {
        if (before_) {
            ::setenv(name_.c_str(), before_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedVariable(ScopedVariable const&) = delete;
    ScopedVariable& operator=(ScopedVariable const&) = delete;

private:
    std::string name_;
    std::optional<std::string> before_;
};

// A datagram socket bound at `path` that keeps every datagram it receives, as text, in order.
class DatagramRecorder {
public:
    explicit DatagramRecorder(std::string path) : path_(std::move(path)) {
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        bool const fits = path_.size() < sizeof address.sun_path;
        EXPECT_TRUE(fits) << path_;
        if (socket_ < 0 || !fits) return;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        // An abstract name: its leading '@' stands for the NUL byte, and it is exactly as long as given.
        socklen_t size = static_cast<socklen_t>(sizeof(sa_family_t) + path_.size() + 1);
        if (path_.front() == '@') {
            address.sun_path[0] = '\0';
            size = static_cast<socklen_t>(sizeof(sa_family_t) + path_.size());
        }
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), size), 0) << std::strerror(errno);
        reader_ = std::thread([this] { read(); });
    }
    ~DatagramRecorder() {
        done_ = true;
        if (reader_.joinable()) reader_.join();
        if (socket_ >= 0) ::close(socket_);
        if (path_.front() == '/') ::unlink(path_.c_str());
    }
    DatagramRecorder(DatagramRecorder const&) = delete;
    DatagramRecorder& operator=(DatagramRecorder const&) = delete;

    std::string const& path() const { return path_; }
    // Every datagram sent before the call: what is still queued is taken first.
    std::vector<std::string> entries() const {
        std::lock_guard const lock(mutex_);
        drain();
        return entries_;
    }
    // The entries that hold the text.
    std::size_t count(std::string const& part) const {
        std::size_t found = 0;
        for (std::string const& entry : entries()) found += entry.find(part) != std::string::npos ? 1 : 0;
        return found;
    }
    std::string joined() const {
        std::string text;
        for (std::string const& entry : entries()) text.append(entry).append("\n");
        return text;
    }

private:
    // The thread keeps the queue short, so that a sender never waits for room; a datagram is taken off the
    // queue and kept in one step under the mutex, so that `entries` sees each one that was sent.
    void read() {
        while (!done_) {
            pollfd wait{socket_, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) continue;
            std::lock_guard const lock(mutex_);
            drain();
        }
    }
    void drain() const {
        char buffer[65536];
        for (ssize_t got; (got = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) {
            entries_.emplace_back(buffer, static_cast<std::size_t>(got));
        }
    }

    std::string path_;
    int socket_ = -1;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    mutable std::vector<std::string> entries_;
    std::thread reader_;
};

// A port free on 127.0.0.1 now, drawn below the ephemeral range, where only another pick of this kind competes.
inline uint16_t free_port() {
    int low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(10000, std::max(10001, std::min(low, 32768) - 1));
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto const port = static_cast<uint16_t>(pick(random));
        int const probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool const free = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (free) return port;
    }
    return 0;
}

// Something accepts connections on 127.0.0.1 at the port.
inline bool listens(uint16_t port) {
    int const probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool const connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return connected;
}

// A listening socket on 127.0.0.1 that the test holds, so that a server cannot bind the port.
class HeldPort {
public:
    HeldPort() {
        for (int attempt = 0; attempt < 20 && socket_ < 0; ++attempt) {
            port_ = free_port();
            socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(socket_, 4) != 0) {
                ::close(socket_);
                socket_ = -1;
            }
        }
    }
    ~HeldPort() {
        if (socket_ >= 0) ::close(socket_);
    }
    HeldPort(HeldPort const&) = delete;
    HeldPort& operator=(HeldPort const&) = delete;
    uint16_t port() const { return port_; }
    bool held() const { return socket_ >= 0; }

private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

// The system's file system, except that deleting anything below `folder` fails with EBUSY while `locked`.
class LockedFolderFileSystem final : public File::FileSystem {
public:
    explicit LockedFolderFileSystem(std::string folder) : folder_(std::move(folder) + "/") {}
    std::atomic<bool> locked{true};

    int open(char const* path, int flags, mode_t mode) override { return real().open(path, flags, mode); }
    int open_without_links(char const* path, int flags) override { return real().open_without_links(path, flags); }
    int close(int descriptor) override { return real().close(descriptor); }
    ssize_t read(int descriptor, void* buffer, std::size_t count) override {
        return real().read(descriptor, buffer, count);
    }
    ssize_t pread(int descriptor, void* buffer, std::size_t count, off_t position) override {
        return real().pread(descriptor, buffer, count, position);
    }
    ssize_t write(int descriptor, void const* buffer, std::size_t count) override {
        return real().write(descriptor, buffer, count);
    }
    off_t lseek(int descriptor, off_t offset, int whence) override { return real().lseek(descriptor, offset, whence); }
    int fsync(int descriptor) override { return real().fsync(descriptor); }
    int ftruncate(int descriptor, off_t length) override { return real().ftruncate(descriptor, length); }
    int fstat(int descriptor, struct stat* status) override { return real().fstat(descriptor, status); }
    int fchmod(int descriptor, mode_t mode) override { return real().fchmod(descriptor, mode); }
    int futimens(int descriptor, timespec const times[2]) override { return real().futimens(descriptor, times); }
    int stat(char const* path, struct stat* status) override { return real().stat(path, status); }
    int lstat(char const* path, struct stat* status) override { return real().lstat(path, status); }
    std::string real_path(char const* path) override { return real().real_path(path); }
    ssize_t readlink(char const* path, char* buffer, std::size_t size) override {
        return real().readlink(path, buffer, size);
    }
    int symlink(char const* text, char const* path) override { return real().symlink(text, path); }
    int rename(char const* from, char const* to) override { return real().rename(from, to); }
    int unlink(char const* path) override { return refused(path) ? -1 : real().unlink(path); }
    int mkdir(char const* path, mode_t mode) override { return real().mkdir(path, mode); }
    int rmdir(char const* path) override { return refused(path) ? -1 : real().rmdir(path); }

private:
    static File::FileSystem& real() { return File::posix_file_system(); }
    bool refused(char const* path) {
        if (!locked || std::string(path).rfind(folder_, 0) != 0) return false;
        errno = EBUSY;
        return true;
    }

    std::string const folder_;
};

}  // namespace OrvixSrv::ServiceTesting
