#pragma once

// The service manager's token channel and the handshake's forward channel:
//
// - "OrvixServicePipe" (`ServiceNamedPipe`): every client gets a fresh one-time token for the manager's web
//   interface, which the interface accepts once (`TokenStore::take`) within 300 seconds of its issue;
// - "OrvixServiceForwardPipe" (`ServiceForwardPipe`): the handshake run of the program hands a text (the
//   token, or the error) on to the account that started it, once.
//
// Only this account and root may read either; the forward pipe also the one account it is made for.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Helper/mutex.h"
#include "named_pipes.h"

namespace OrvixSrv {

// The tokens issued and not yet used, each with the steady-clock second of its issue. Any thread.
class TokenStore {
public:
    static constexpr std::size_t kMaxCount = 100;
    static constexpr int64_t kMaxAgeSeconds = 300;

    // Drops the entries older than 300 s; then, while 100 are held and the token is not among them, the
    // oldest; then records the token as issued at `now` (a token held already only gets the new time).
    void issue(std::string const& token, int64_t now) EXCLUDES(mutex_);
    // The web interface's check: removes the token and answers whether it was issued no more than 300 s
    // before `now`. A token is good once.
    bool take(std::string const& token, int64_t now) EXCLUDES(mutex_);

    std::size_t size() const EXCLUDES(mutex_);
    bool contains(std::string const& token) const EXCLUDES(mutex_);

private:
    mutable Mutex mutex_;
    std::map<std::string, int64_t> entries_ GUARDED_BY(mutex_);
};

class ServiceNamedPipe final : public ReadOnlyPipe {
public:
    // Whole seconds of the steady clock.
    using Clock = std::function<int64_t()>;
    static int64_t steady_seconds();

    ServiceNamedPipe(std::shared_ptr<IPipeHost> host, std::shared_ptr<Threading> pool, Clock clock = &steady_seconds)
        : ReadOnlyPipe(std::move(host), kServicePipeName, kAdministratorsOnly, std::move(pool)),
          clock_(std::move(clock)) {}

    // A new token of 32 random bytes in base64 (44 characters, one "=" at the end) with "-" for "+" and "_"
    // for "/", recorded in the store; empty, so that nothing is written, when no random bytes can be had.
    std::string message() override;

    TokenStore& tokens() noexcept { return tokens_; }
    // The pipe's clock, in whole seconds.
    int64_t now() const { return clock_(); }

private:
    Clock const clock_;
    TokenStore tokens_;
};

class ServiceForwardPipe final : public ReadOnlyPipe {
public:
    // `handshake_uid`: the account that started the handshake, which may read the text besides this one.
    ServiceForwardPipe(std::shared_ptr<IPipeHost> host, std::shared_ptr<Threading> pool, std::string text,
                       std::optional<uint32_t> handshake_uid);

    std::string message() override { return text_; }

private:
    std::string const text_;
};

}  // namespace OrvixSrv
