/*
 * Issues one-time tokens and supplies the texts that the two read-only pipes write. Each message
 * of the service pipe is a new random token, recorded in the pipe's store before it is returned,
 * so that it can be redeemed as soon as a client has it. Whoever redeems it must pass a time from
 * the same clock, or the age check means nothing.
 */
#include "service_pipes.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "Helper/base64.h"
#include "Helper/secure_random.h"
#include "OrvixSrv/Time.h"

namespace OrvixSrv {

namespace {

constexpr std::size_t kTokenBytes = 32;

}  // namespace

// ---- TokenStore

void TokenStore::issue(std::string const& token, int64_t now) {
    MutexLock const lock(mutex_);
    // Exactly 300 seconds is still valid: a token issued at 100 survives at 400 and goes at 401.
    std::erase_if(entries_, [now](auto const& entry) { return now - entry.second > kMaxAgeSeconds; });
    // A token already held does not make the map grow, so nothing is evicted for it.
    while (entries_.size() >= kMaxCount && !entries_.contains(token)) {
        auto const oldest = std::min_element(entries_.begin(), entries_.end(),
                                             [](auto const& a, auto const& b) { return a.second < b.second; });
        entries_.erase(oldest);
    }
    entries_[token] = now;
}

bool TokenStore::take(std::string const& token, int64_t now) {
    MutexLock const lock(mutex_);
    auto const found = entries_.find(token);
    if (found == entries_.end()) return false;
    int64_t const issued = found->second;
    // Removed before the age is judged, so an expired token is used up too.
    entries_.erase(found);
    return now - issued <= kMaxAgeSeconds;
}

std::size_t TokenStore::size() const {
    MutexLock const lock(mutex_);
    return entries_.size();
}

bool TokenStore::contains(std::string const& token) const {
    MutexLock const lock(mutex_);
    return entries_.contains(token);
}

// ---- ServiceNamedPipe

int64_t ServiceNamedPipe::steady_seconds() { return Timestamp::steady_now().seconds(); }

std::string ServiceNamedPipe::message() {
    std::optional<std::vector<uint8_t>> const bytes = SSL::random_bytes(kTokenBytes);
    if (!bytes || bytes->size() != kTokenBytes) return {};
    std::string token = Encoding::base64_encode(*bytes);
    std::replace(token.begin(), token.end(), '+', '-');
    std::replace(token.begin(), token.end(), '/', '_');
    tokens_.issue(token, clock_());
    return token;
}

// ---- ServiceForwardPipe

ServiceForwardPipe::ServiceForwardPipe(std::shared_ptr<IPipeHost> host, std::shared_ptr<Threading> pool,
                                       std::string text, std::optional<uint32_t> handshake_uid)
    : ReadOnlyPipe(std::move(host), kServiceForwardPipeName, 0, std::move(pool)), text_(std::move(text)) {
    if (handshake_uid) allow_account(*handshake_uid);
}

}  // namespace OrvixSrv
