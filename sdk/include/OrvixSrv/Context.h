#pragma once

// On whose behalf an operation runs: the acting domain, the client's session, the request's hash and
// subscription id, and the kind of request. Every host call and listener callback takes one; contexts are
// copied freely between threads.

#include <cstddef>
#include <cstdint>

#include "OrvixSrv/Export.h"
#include "OrvixSrv/Session.h"

namespace OrvixSrv {

enum class RequestType : uint16_t {
    Subscription = 0,
    ReadWrite = 1,
    Event = 2,
};

class ContextImpl;

class ORVIX_SDK_API Context {
public:
    static constexpr std::size_t kContextStorageSize = 224;
    static constexpr std::size_t kContextStorageAlign = 8;

    // An empty session and domain, hash and subscription id 0, a ReadWrite request.
    Context();
    explicit Context(char const* domain);
    Context(Context const& other);
    Context(Context&& other) noexcept;
    Context& operator=(Context const& other);
    Context& operator=(Context&& other) noexcept;
    virtual ~Context();

    // The text must not be null.
    char const* domain() const noexcept;
    void set_domain(char const* domain);

    Session const& session() const noexcept;
    Session& session() noexcept;
    void set_session(Session const& session);

    uint32_t hash() const noexcept;
    void set_hash(uint32_t hash) noexcept;
    uint32_t subscription_id() const noexcept;
    void set_subscription_id(uint32_t id) noexcept;
    RequestType request_type() const noexcept;
    void set_request_type(RequestType type) noexcept;

    // Copies of this context with another domain or session; this one is left as it is.
    Context with_domain(char const* domain) const;
    Context with_session(Session const& session) const;

    // Sessions compare by their effective locale, so "client" and "en" are the same.
    bool operator==(Context const& other) const noexcept;
    bool operator!=(Context const& other) const noexcept;

private:
    ContextImpl* impl_;
    alignas(kContextStorageAlign) unsigned char storage_[kContextStorageSize];
};

static_assert(Context::kContextStorageSize == 224 && Context::kContextStorageAlign == 8);

}  // namespace OrvixSrv
