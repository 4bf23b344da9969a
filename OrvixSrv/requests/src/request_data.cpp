#include "requests/request_data.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

#include "Helper/string_helper.h"
#include "Helper/user_names.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Time.h"
#include "command_json_form.h"

namespace OrvixSrv {

namespace {

// Process-wide; the first record gets 1.
std::atomic<uint32_t> request_counter{0};

bool key_less(CommandOrder::value_type const& a, CommandOrder::value_type const& b) noexcept {
    return a.first < b.first;
}

// Option bit 1 (SendWriteValue): the client form carries the write value.
constexpr uint32_t kCopyWithWriteValue = 1;

// The client form of an authenticating command that a log may show: no password, the user qualified.
Value log_safe_copy(IOrvixSrvExtHost& host, Command command) {
    command.set_options(static_cast<CommandOption>(static_cast<uint32_t>(command.options()) | kCopyWithWriteValue));
    ValueRef const written = command.write_value();
    if (is_object_type(written.type())) {
        ObjectView const members = written.get_object();
        members.insert_or_update("password", Value(""));
        if (ConstValueRef const user = ConstValueRef(written)["userName"]; user.bound()) {
            auto const [domain, name] = split_user_name(host, user.get_string());
            members.insert_or_update("userName", Value(domain + "::" + name));
        }
    }
    Value copy;
    command_to_json_without_session(command, ValueRef(copy), kCommandClientForm | kCommandNoTimes);
    return copy;
}

}  // namespace

void RequestData::set_group_mapper_values(uint32_t value) {
    for (auto& [domain, group] : command_groups) group.mapper()->set_state(value);
}

void RequestData::keep_reauthentication_command(IOrvixSrvExtHost& host, Command command) {
    reauthentication = log_safe_copy(host, std::move(command));
}

void RequestData::keep_reviewer_command(IOrvixSrvExtHost& host, Command command) {
    reviewer = log_safe_copy(host, std::move(command));
}

template <class Range>
void CommandPositions::assign(Range const& positions) {
    count_ = positions.size();
    many_.clear();
    if (count_ == 1) {
        single_ = *positions.begin();
    } else {
        many_.assign(positions.begin(), positions.end());
    }
}

CommandPositions::CommandPositions(std::initializer_list<uint64_t> positions) { assign(positions); }

CommandPositions& CommandPositions::operator=(std::vector<uint64_t> const& positions) {
    assign(positions);
    return *this;
}

CommandPositions& CommandPositions::operator=(std::initializer_list<uint64_t> positions) {
    assign(positions);
    return *this;
}

void CommandPositions::push_back(uint64_t position) {
    if (count_ == 0) {
        single_ = position;
    } else {
        if (count_ == 1) many_.assign(1, single_);
        many_.push_back(position);
    }
    ++count_;
}

void CommandPositions::append(CommandPositions const& other) {
    // Copied first: `other` may be this list.
    std::vector<uint64_t> const added(other.begin(), other.end());
    for (uint64_t const position : added) push_back(position);
}

CommandPositions& CommandOrder::operator[](int32_t key) {
    auto const at = std::lower_bound(entries_.begin(), entries_.end(), value_type(key, {}), key_less);
    if (at != entries_.end() && at->first == key) return at->second;
    auto const added = entries_.emplace(at, key, CommandPositions());
    settled_ = entries_.size();
    return added->second;
}

CommandPositions& CommandOrder::at(int32_t key) { return const_cast<CommandPositions&>(std::as_const(*this).at(key)); }

CommandPositions const& CommandOrder::at(int32_t key) const {
    auto const found = std::lower_bound(entries_.begin(), entries_.end(), value_type(key, {}), key_less);
    if (found == entries_.end() || found->first != key) throw std::out_of_range("CommandOrder::at");
    return found->second;
}

void CommandOrder::append(int32_t key, uint64_t position) { entries_.emplace_back(key, CommandPositions(position)); }

void CommandOrder::settle() {
    if (settled_ == entries_.size()) return;
    // The keys with their places are sorted, not the entries with their lists; the place breaks ties, so
    // the lists of one key keep the order in which they were added. A request's keys fit on the stack.
    using Place = std::pair<int32_t, std::size_t>;
    constexpr std::size_t kStackPlaces = 64;
    std::size_t const count = entries_.size();
    Place stack_places[kStackPlaces];
    std::vector<Place> heap_places;
    Place* places = stack_places;
    if (count > kStackPlaces) {
        heap_places.resize(count);
        places = heap_places.data();
    }
    // The keys come in the same sequence whenever a request has the same groups of the same sizes, as the
    // requests of one client mostly have: the order found for the thread's last sequence of distinct keys
    // is tried first, which takes one compare per key instead of a sort.
    struct KnownOrder {
        std::size_t count = 0;
        int32_t keys[kStackPlaces];
        uint8_t order[kStackPlaces];
    };
    static_assert(kStackPlaces <= 256, "an entry's index fits a byte");
    thread_local KnownOrder known;
    bool repeated = count <= kStackPlaces && known.count == count;
    for (std::size_t i = 0; repeated && i < count; ++i) repeated = entries_[i].first == known.keys[i];
    bool unique = true;
    if (repeated) {
        for (std::size_t k = 0; k < count; ++k) places[k] = Place(entries_[known.order[k]].first, known.order[k]);
    } else {
        for (std::size_t i = 0; i < count; ++i) places[i] = Place(entries_[i].first, i);
        std::sort(places, places + count);
        for (std::size_t i = 1; i < count; ++i) unique &= places[i].first != places[i - 1].first;
        if (unique && count <= kStackPlaces) {
            known.count = count;
            for (std::size_t i = 0; i < count; ++i) known.keys[i] = entries_[i].first;
            for (std::size_t k = 0; k < count; ++k) known.order[k] = static_cast<uint8_t>(places[k].second);
        }
    }
    if (unique && count <= kStackPlaces) {
        // Every key once, as a decode nearly always leaves them: the entries are put in key order in place,
        // one cycle of the order after the other, without a list of their own. places[k].second is the entry
        // that goes to place k; a place is marked done by pointing at itself.
        for (std::size_t start = 0; start < count; ++start) {
            if (places[start].second == start) continue;
            value_type held = std::move(entries_[start]);
            std::size_t at = start;
            for (;;) {
                std::size_t const from = places[at].second;
                places[at].second = at;
                if (from == start) {
                    entries_[at] = std::move(held);
                    break;
                }
                entries_[at] = std::move(entries_[from]);
                at = from;
            }
        }
        settled_ = count;
        return;
    }
    std::vector<value_type> settled;
    settled.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto const [key, place] = places[i];
        CommandPositions& positions = entries_[place].second;
        if (!settled.empty() && settled.back().first == key) {
            settled.back().second.append(positions);
        } else {
            settled.emplace_back(key, std::move(positions));
        }
    }
    entries_ = std::move(settled);
    settled_ = entries_.size();
}

RequestData::RequestData() {
    request_number = request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    request_hash = request_number;
}

RequestData::RequestData(RequestData const& other) = default;

RequestData::~RequestData() = default;

std::shared_ptr<RequestData> RequestData::create() { return std::make_shared<RequestData>(); }

std::shared_ptr<RequestData> RequestData::copy(RequestData const& other) {
    return std::make_shared<RequestData>(other);
}

void RequestData::finish_run() {
    add_run_duration(static_cast<double>(Timestamp::steady_now().nanoseconds()) - run_started);
}

void RequestData::add_run_duration(double elapsed) {
    uint64_t const n = run_count;
    run_count = n + 1;
    if (n == 0) {
        duration_mean = elapsed;
        duration_m2 = 0;
    } else {
        double const mean = duration_mean;
        duration_mean = mean + (elapsed - mean) / static_cast<double>(n + 1);
        duration_m2 += (elapsed - mean) * (elapsed - duration_mean);
    }
    duration_mean_last = duration_mean;
    duration_m2_last = duration_m2;
    duration_max = std::max(duration_max, elapsed);
    duration_min = std::min(duration_min, elapsed);
}

void RequestData::set_uri(char const* text) {
    uri = text != nullptr ? text : "";
    // An absolute URL keeps its "//"; in a plain target every run of slashes is one separator.
    if (!Strings::contains(uri, "http://") && !Strings::contains(uri, "https://")) {
        Strings::replace_char(uri, '\\', '/');
        uri.erase(std::unique(uri.begin(), uri.end(), [](char a, char b) { return a == '/' && b == '/'; }), uri.end());
    }
    parsed_url.url.reset();
}

Http::Url& RequestData::url() {
    if (!parsed_url.url) {
        Http::Url parsed = Http::parse_url(uri);
        if (parsed.valid) {
            parsed.query_params = Http::parse_query(parsed.query);
            parsed.path = Http::url_decode(parsed.path, false);
        }
        parsed_url.url = std::make_unique<Http::Url>(std::move(parsed));
    }
    return *parsed_url.url;
}

}  // namespace OrvixSrv
