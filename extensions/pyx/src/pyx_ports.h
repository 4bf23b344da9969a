#pragma once

// Opening and closing device-library ports: every open and close of the extension runs under one module-wide
// mutex (and nothing else does), the timeout of a port is set without it. A temporary port closes itself.

#include <cstdint>

namespace OrvixPyx {

// 0 when no port could be opened.
int32_t open_pyx_port();
// Port 0 is ignored.
void close_pyx_port(int32_t port);
// The library's result; callers do not look at it.
int32_t set_pyx_timeout(int32_t port, uint32_t milliseconds);

class TemporaryPort {
public:
    explicit TemporaryPort(int32_t port) : port_(port) {}
    ~TemporaryPort() { close_pyx_port(port_); }
    TemporaryPort(TemporaryPort&& other) noexcept : port_(other.port_) { other.port_ = 0; }
    TemporaryPort(TemporaryPort const&) = delete;
    TemporaryPort& operator=(TemporaryPort const&) = delete;
    TemporaryPort& operator=(TemporaryPort&&) = delete;

    int32_t port() const { return port_; }

private:
    int32_t port_;
};

// A port that is not pooled; port 0 when none could be opened.
TemporaryPort open_temporary_port();

// The operations the port pool opens, closes and times its ports with.
struct PortPoolImplementation {
    int32_t open_pyx_port() { return OrvixPyx::open_pyx_port(); }
    void close_pyx_port(int32_t port) { OrvixPyx::close_pyx_port(port); }
    void set_pyx_timeout(int32_t port, uint32_t milliseconds) { OrvixPyx::set_pyx_timeout(port, milliseconds); }
};

}  // namespace OrvixPyx
