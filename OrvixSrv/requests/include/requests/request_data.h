#pragma once

// One client request in flight, from its decoding until its answer is encoded and, for a subscription,
// for as long as it is re-run. Every holder shares it through a std::shared_ptr and may read and write
// it; the record carries no lock because it is owned by one thread at a time (the connection while
// decoding, the request entry on the host pool, then one run at a time).
//
// Requests that do not come from a connection (an extension's command execution, the HTTP bridge, the
// extension-process and server-to-server channels, nested requests) use the same record and fill only
// what they need.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Helper/url.h"
#include "OrvixSrv/Command.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Value.h"
#include "config/value_record.h"

namespace OrvixSrv {

// A time mark of the connection's server timing: what happened and when (wall clock, nanoseconds).
struct ServerTimingMark {
    std::string name;
    int64_t time = 0;
};

// The positions of one command key in the client's "commands" array, in the order added. A key nearly
// always has one position, which is kept inline: a request of tens of commands would otherwise make and
// free a block per command.
class CommandPositions {
public:
    CommandPositions() = default;
    explicit CommandPositions(uint64_t position) noexcept : count_(1), single_(position) {}
    CommandPositions(std::initializer_list<uint64_t> positions);
    CommandPositions& operator=(std::vector<uint64_t> const& positions);
    CommandPositions& operator=(std::initializer_list<uint64_t> positions);

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    uint64_t front() const noexcept { return *begin(); }
    uint64_t const* begin() const noexcept { return count_ == 1 ? &single_ : many_.data(); }
    uint64_t const* end() const noexcept { return begin() + count_; }

    void push_back(uint64_t position);
    void append(CommandPositions const& other);

    friend bool operator==(CommandPositions const& a, CommandPositions const& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(CommandPositions const& a, std::vector<uint64_t> const& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    template <class Range>
    void assign(Range const& positions);

    std::size_t count_ = 0;
    // The one position; with more than one, all of them are in `many_`.
    uint64_t single_ = 0;
    std::vector<uint64_t> many_;
};

// Key -> positions in the client's "commands" array, in key order, in one block instead of a tree node per
// command. A decode adds its entries at the end with `append` and puts them in key order once with
// `settle`; every other use sees the entries in key order, one entry per key.
class CommandOrder {
public:
    using value_type = std::pair<int32_t, CommandPositions>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    // The positions of `key`, a new empty list when it has none.
    CommandPositions& operator[](int32_t key);
    // Throws std::out_of_range when `key` has no entry.
    CommandPositions& at(int32_t key);
    CommandPositions const& at(int32_t key) const;

    // Adds `position` to `key` without ordering; settle() must follow before any other use.
    void append(int32_t key, uint64_t position);
    // Key order again; the lists of a key that was appended more than once are joined in the order added.
    void settle();

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void reserve(std::size_t count) { entries_.reserve(count); }
    void clear() noexcept { entries_.clear(); }
    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

private:
    std::vector<value_type> entries_;
    // Entries before this index are in key order with one entry per key.
    std::size_t settled_ = 0;
};

struct RequestData {
    static constexpr uint16_t kSubscription = 0;
    static constexpr uint16_t kReadWrite = 1;
    static constexpr uint16_t kEvent = 2;

    // Takes the next number of the process-wide request counter as `request_number` and `request_hash`.
    RequestData();
    // The one copy: every field, the statistics, number and hash included; the counter is not advanced.
    // The host keeps such a copy of a subscription's latest answered record.
    RequestData(RequestData const& other);
    RequestData& operator=(RequestData const&) = delete;
    RequestData(RequestData&&) = delete;
    RequestData& operator=(RequestData&&) = delete;
    ~RequestData();

    // The record is always shared; these are the two ways to make one.
    static std::shared_ptr<RequestData> create();
    static std::shared_ptr<RequestData> copy(RequestData const& other);

    // Adds the run that started at `run_started` and ends now (steady clock) to the run statistics.
    void finish_run();
    // Adds one run of `elapsed` nanoseconds to the run statistics (Welford's running mean and sum of
    // squared deviations, so a subscription's statistics take constant space over any number of runs).
    void add_run_duration(double elapsed);

    // Stores the URI; unless it holds "http://" or "https://" anywhere, every '\' becomes '/' and every
    // run of slashes one '/'.
    void set_uri(char const* text);
    // The parsed URI; when valid its path is percent-decoded (without form rules, so '+' stays) and its
    // `query_params` are filled. An invalid parse is cached and returned as it is.
    Http::Url& url();

    using CommandGroups = std::map<std::string, CommandGroup>;

    // The group of the domain in command_groups, or command_groups.end().
    CommandGroups::iterator find_domain_group(std::string const& domain) { return command_groups.find(domain); }
    CommandGroups::const_iterator find_domain_group(std::string const& domain) const {
        return command_groups.find(domain);
    }
    // The paging set aside per command while its answer is produced (saved_paging).
    std::map<ICommandMapper const*, Value>& command_paging() noexcept { return saved_paging; }
    // Sets `value` as the state of every command group of the request (ICommandGroupMapper::set_state).
    void set_group_mapper_values(uint32_t value);

    // Keep a log-safe copy of the command that re-authenticated the user for this request (a Login keeping
    // the previous session, or a "__ConfirmRequest"), and of a reviewer's "__ConfirmRequest": the client form
    // with "symbol" and "writeValue", the password blanked and "userName" qualified with its authentication
    // domain. A later copy replaces an earlier one of the same kind. `host` resolves the default domain.
    void keep_reauthentication_command(IOrvixSrvExtHost& host, Command command);
    void keep_reviewer_command(IOrvixSrvExtHost& host, Command command);

    // The copies kept by keep_reauthentication_command and keep_reviewer_command; Null until then.
    Value reauthentication;
    Value reviewer;
    ValueRecord user_groups;
    // The client's "id", whatever kind of JSON number it was.
    double id = 0;
    Session session;
    // The offending field's name, or the parser's text, of a request-level error.
    std::string error_reason;
    // By domain name; the byte-wise order is the order in which the groups run and are answered.
    std::map<std::string, CommandGroup> command_groups;
    std::string customer_data;
    // Paging set aside while a command's answer is produced, by the command's server-side state.
    std::map<ICommandMapper const*, Value> saved_paging;
    std::vector<ServerTimingMark> server_timing;
    // Key from the domain name and the command's index in its group -> positions in the client's
    // "commands" array, so that the answer keeps the client's order.
    CommandOrder command_order;
    std::string server_id;
    // Of a "__FrameworkHandshake" command of this request; empty is "not higher than 1.0.0.0".
    std::string framework_api_version;

    // Run statistics, in nanoseconds. `run_started` is the steady-clock start of the current run.
    uint64_t run_count = 0;
    double run_started = 0;
    double duration_m2 = 0;
    double duration_m2_last = 0;
    double duration_mean = 0;
    double duration_mean_last = 0;
    double duration_min = std::numeric_limits<double>::infinity();
    double duration_max = -std::numeric_limits<double>::infinity();

    // Milliseconds between the runs of a subscription.
    uint32_t interval_time = 0;
    ErrorValue error_code = ErrorValue::SUCCESS;
    // Identity in the session manager's registry; equal subscriptions of one session share it.
    uint32_t request_hash = 0;
    uint32_t request_number = 0;
    uint16_t request_type = kReadWrite;
    // Log the session out once this request has been answered for the last time.
    bool logout_after_answer = false;

    // The target of an HTTP request and its parsed form, parsed once on first use.
    std::string uri;
    // Filled by url() and dropped by set_uri(). Held on the heap: most requests never ask for it, and the
    // record stays small enough for the allocator's per-thread cache (one request record per message).
    struct ParsedUrl {
        ParsedUrl() = default;
        ParsedUrl(ParsedUrl const& other) : url(other.url ? std::make_unique<Http::Url>(*other.url) : nullptr) {}
        ParsedUrl& operator=(ParsedUrl const&) = delete;
        std::unique_ptr<Http::Url> url;
    };
    ParsedUrl parsed_url;
};

using RequestDataPtr = std::shared_ptr<RequestData>;

}  // namespace OrvixSrv
