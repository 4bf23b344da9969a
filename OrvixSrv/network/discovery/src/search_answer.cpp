// The search-answer rule of an SSDP instance: which M-SEARCH requests it answers, when, and to whom.

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>

#include "Helper/http_request_text.h"
#include "Helper/log.h"
#include "Helper/numbers.h"
#include "Helper/random_source.h"
#include "Helper/server_names.h"
#include "Helper/string_helper.h"
#include "discovery_host.h"
#include "discovery_texts.h"
#include "provider.h"

namespace OrvixSrv::Discovery {

namespace asio = boost::asio;

namespace {

constexpr char kSearchTargetHeader[] = "ST";
constexpr char kDelayHeader[] = "MX";
constexpr char kNoSearchTarget[] = "none";
constexpr int64_t kReplyDelayStepMs = 500;
constexpr std::chrono::seconds kBudgetWindow{1};

}  // namespace

// Tries four rules in turn: the search-all target, the device UUID, service type plus version, and
// the notification types. The first two look at the target as received, the others at lower-case
// text.
bool search_is_answered(std::string const& search_target, SearchIdentity const& identity) {
    std::string const lower = Strings::to_lower(search_target);
    if (Strings::contains(search_target, kSearchAll)) return true;
    if (Strings::contains(search_target, identity.uuid)) return true;
    std::string const type = Strings::to_lower(identity.service_type);
    std::size_t const colon = lower.rfind(':');
    std::string const last = colon == std::string::npos ? lower : lower.substr(colon + 1);
    // With type "abc" and version 1, a target ending in "abc:1" matches here, while one ending in
    // "abc:2" goes on to the last rule.
    if (Strings::contains(lower, type) && last == std::to_string(identity.version)) return true;
    return std::any_of(identity.notification_types.begin(), identity.notification_types.end(),
                       [&](std::string const& notification_type) {
                           std::string const candidate = Strings::to_lower(notification_type);
                           // Either text may contain the other, so "rootdevice" matches
                           // "upnp:rootdevice". An empty target would be contained in every
                           // candidate; on_msearch returns before that can happen.
                           return Strings::contains(lower, candidate) || Strings::contains(candidate, lower);
                       });
}

int32_t search_delay_limit(std::map<std::string, std::string> const& headers) {
    int64_t seconds = 0;
    auto const found = headers.find(kDelayHeader);
    if (found != headers.end() && Strings::is_digits(found->second)) {
        std::optional<uint64_t> const value = Strings::parse_uint64(found->second);
        // A number the parser gives no value for counts as the largest one. After the clamp "0"
        // gives 1, "3" gives 3 and "120" gives 5.
        seconds = value && *value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                      ? static_cast<int64_t>(*value)
                      : std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(std::clamp<int64_t>(seconds, 1, Provider::kMaxSearchDelay));
}

// Counts in fixed windows: a sender's first request opens one, and the 21st within that second is
// refused. The first request a second or more after the opening starts a new window. There is no
// lock of its own; the Provider calls it under its mutex.
bool SenderBudget::take(std::string const& sender, std::chrono::steady_clock::time_point now) {
    auto found = windows_.find(sender);
    if (found == windows_.end()) {
        if (windows_.size() >= kMaxSenders) {
            // Expired senders are swept only when the table is full, so other calls cost just a
            // lookup. If all 1024 are still within their second, the new sender is refused.
            std::erase_if(windows_, [&](auto const& entry) { return now - entry.second.start >= kBudgetWindow; });
            if (windows_.size() >= kMaxSenders) return false;
        }
        found = windows_.emplace(sender, Window{now, 0}).first;
    }
    Window& window = found->second;
    // Must precede the check below, or a sender that had used up its answers would stay refused.
    if (now - window.start >= kBudgetWindow) window = Window{now, 0};
    if (window.answers >= kAnswersPerSecond) return false;
    ++window.answers;
    return true;
}

// Runs under the Provider's mutex and calls into the Protocol from there, which is the documented
// lock order.
void Provider::on_msearch(std::string const& message, std::string const& local_address,
                          std::string const& sender_address, uint16_t sender_port) {
    MutexLock const lock(mutex_);
    // A stopped instance passes nothing on, also a datagram that was on its way when it stopped.
    if (!started_) return;
    std::map<std::string, std::string> const headers = Http::parse_header_lines(message);
    auto const target = headers.find(kSearchTargetHeader);
    Log(Severity::Diagnostics, kLogMSearchReceived, kServerDomain)
        << sender_address << std::to_string(sender_port)
        << (target != headers.end() ? target->second : std::string(kNoSearchTarget));
    if (target == headers.end() || target->second.empty()) return;
    std::string const& search_target = target->second;

    SearchIdentity const identity{protocol_->uuid(), protocol_->service_type(), protocol_->version(),
                                  protocol_->notification_types()};
    if (!search_is_answered(search_target, identity)) return;
    if (!is_local_sender(local_address, sender_address)) return;
    // Tested after target and sender, so requests refused for those reasons neither use up budget
    // nor take a place in the sender table.
    if (!budget_.take(sender_address, std::chrono::steady_clock::now())) return;

    int32_t const delay_limit = search_delay_limit(headers);
    // A missing MX counts as 1 and is answered within this call, without a timer, so such replies
    // do not count towards the pending limit.
    if (delay_limit <= 1) {
        protocol_->send_search_reply(local_address, sender_address, sender_port, search_target);
        return;
    }
    if (reply_timers_.size() >= kMaxPendingReplies) return;
    // The upper bound is half the limit: MX 3 gives a random delay between 10 and 1500 ms, MX 5 or
    // more one between 10 and 2500 ms.
    uint64_t const delay_ms = RandomSource::instance().in_range(
        kMinReplyDelayMs, static_cast<uint64_t>(delay_limit) * static_cast<uint64_t>(kReplyDelayStepMs));
    auto timer = std::make_shared<asio::steady_timer>(*io_context_, std::chrono::milliseconds(delay_ms));
    reply_timers_.insert(timer);
    std::shared_ptr<Provider> self = shared_from_this();
    // The handler owns copies of all it needs, as the header map is gone by then. Its timer
    // pointer is also the key reply_due looks up in the set. The mutex is held until this call
    // returns, so even a very short wait finds its timer listed.
    timer->async_wait([self, timer, local_address, sender_address, sender_port,
                       search_target](boost::system::error_code const& error) {
        self->reply_due(error, timer, local_address, sender_address, sender_port, search_target);
    });
}

void Provider::reply_due(boost::system::error_code const& error, std::shared_ptr<asio::steady_timer> const& timer,
                         std::string const& local, std::string const& sender, uint16_t port,
                         std::string const& target) {
    if (error == asio::error::operation_aborted) return;
    std::shared_ptr<Protocol> protocol;
    {
        MutexLock const lock(mutex_);
        // Gone from the set: a stop came first.
        if (reply_timers_.erase(timer) == 0) return;
        // Sent after the mutex is released; the copied pointer keeps the Protocol alive meanwhile.
        // If a stop slips in between, the endpoint list may already be empty, and then nothing is
        // sent.
        protocol = protocol_;
    }
    try {
        protocol->send_search_reply(local, sender, port, target);
    } catch (std::exception const&) {
        // Nothing leaves a timer's handler; the reply set is lost like a datagram that never arrived.
    }
}

}  // namespace OrvixSrv::Discovery
