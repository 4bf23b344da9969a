#pragma once

#include <cstddef>
#include <cstdint>

#include "OrvixSrv/Export.h"

namespace OrvixSrv {

class ConstSessionView;

// What kind of connection a session came through; a set of bits.
enum class EndpointInfo : uint8_t {
    None = 0,
    Local = 1,
    Remote = 2,
    Internal = 4,
    Persistent = 8,
};

constexpr EndpointInfo operator|(EndpointInfo a, EndpointInfo b) noexcept {
    return static_cast<EndpointInfo>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr EndpointInfo operator&(EndpointInfo a, EndpointInfo b) noexcept {
    return static_cast<EndpointInfo>(static_cast<uint8_t>(a) & static_cast<uint8_t>(b));
}

// Who caused an operation: the session a Context carries. The same five fields as the session map inside
// an event (see SessionView), held in plain fields.
class ORVIX_SDK_API Session {
public:
    static constexpr std::size_t kSessionStorageSize = 128;
    static constexpr std::size_t kSessionStorageAlign = 8;

    Session();
    Session(Session const& other);
    Session(Session&& other) noexcept;
    // Copies the view's fields as its getters read them (the locale as the effective locale).
    explicit Session(ConstSessionView view);
    Session& operator=(Session const& other);
    Session& operator=(Session&& other) noexcept;
    virtual ~Session();

    char const* id() const noexcept;
    char const* user() const noexcept;
    // The effective locale: "en" when the stored text is empty or "client".
    char const* locale() const noexcept;
    uint32_t socket_id() const noexcept;
    EndpointInfo endpoint_info() const noexcept;

    // The texts are stored unchanged and must not be null.
    void set_id(char const* id);
    void set_user(char const* user);
    void set_locale(char const* locale);
    void set_socket_id(uint32_t socket_id) noexcept;
    void set_endpoint_info(EndpointInfo endpoint_info) noexcept;

    // Compares id, user, effective locale, socket id and endpoint info.
    bool operator==(Session const& other) const noexcept;
    bool operator!=(Session const& other) const noexcept;

private:
    struct Impl;
    Impl* impl_;
    alignas(kSessionStorageAlign) unsigned char storage_[kSessionStorageSize];
};

}  // namespace OrvixSrv
