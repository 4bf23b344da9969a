// The throttled log entries of repeated refusals, per client and kind.

#include "auth/refusal_throttle.h"

#include <algorithm>
#include <cstdint>

#include "Helper/log.h"
#include "auth/login_lockout_table.h"

namespace OrvixSrv {

RefusalThrottle::RefusalThrottle(std::size_t max_records, std::size_t max_names, std::size_t max_name_length,
                                 Writer writer)
    : max_records_(std::max<std::size_t>(max_records, 1)), max_names_(max_names), max_name_length_(max_name_length),
      writer_(std::move(writer)) {}

// Returns true only when this refusal opens a record and the caller is to write the entry itself.
// Otherwise the refusal is logged here or counted for a later entry.
bool RefusalThrottle::note(Key const& key, FirstRefusal first, Value parameters, std::string_view name, int64_t now,
                           int64_t interval, PendingLogs& logs) {
    auto found = records_.find(key);
    // A record that counted nothing for a whole interval is as good as gone (the next flush would drop it).
    bool const opens =
        found == records_.end() || (found->second.pending == 0 && now - found->second.last_entry >= interval);
    if (found == records_.end()) {
        // Room is made before the insertion, so the table never exceeds its limit.
        make_room(now, interval, logs);
        found = records_.emplace(key, Record{}).first;
    }
    Record& record = found->second;
    // A later summary carries the parameters of the latest refusal.
    record.parameters = std::move(parameters);
    if (opens) {
        record.last_entry = now;
        record.pending = 0;
        record.names.clear();
        switch (first) {
        case FirstRefusal::Logged:
            // This entry stands for one refusal and leaves the count at 0, so the next summary
            // does not count it twice. The writer may return null, and then nothing is queued.
            if (std::unique_ptr<Log> entry = writer_(found->first, record, 1)) logs.push_back(std::move(entry));
            return false;
        case FirstRefusal::ByCaller: return true;
        // Goes on to the counting below, so even the first refusal appears only in a summary.
        case FirstRefusal::Counted: break;
        }
    }
    // Saturates rather than wrapping into a negative count.
    if (record.pending < INT32_MAX) ++record.pending;
    keep_name(record, name);
    // Comes after the counting, so the summary includes this refusal and its name. A record just
    // opened is excluded, which matters for an interval of 0.
    if (!opens && now - record.last_entry >= interval) send(found->first, record, now, logs);
    return false;
}

// A due record with a count is sent and kept for another interval; a due one without is dropped.
// With all set, counts go out early, but records not yet due stay.
void RefusalThrottle::flush(int64_t now, int64_t interval, PendingLogs& logs, bool all) {
    for (auto it = records_.begin(); it != records_.end();) {
        Record& record = it->second;
        bool const due = now - record.last_entry >= interval;
        if (record.pending > 0 && (due || all)) {
            send(it->first, record, now, logs);
            ++it;
        } else if (due) {
            it = records_.erase(it);
        } else {
            ++it;
        }
    }
}

void RefusalThrottle::send(Key const& key, Record& record, int64_t now, PendingLogs& logs) const {
    if (std::unique_ptr<Log> entry = writer_(key, record, record.pending)) logs.push_back(std::move(entry));
    record.last_entry = now;
    record.pending = 0;
    record.names.clear();
}

void RefusalThrottle::keep_name(Record& record, std::string_view name) const {
    if (name.empty() || record.names.size() >= max_names_) return;
    // Cut before the search, so names that differ only beyond the limit are kept once.
    name = name.substr(0, utf8_prefix_length(name, max_name_length_));
    if (std::find(record.names.begin(), record.names.end(), name) == record.names.end())
        record.names.emplace_back(name);
}

void RefusalThrottle::make_room(int64_t now, int64_t interval, PendingLogs& logs) {
    if (records_.size() < max_records_) return;
    // Idle records go first, as they lose nothing.
    std::erase_if(records_, [&](auto const& entry) {
        return entry.second.pending == 0 && now - entry.second.last_entry >= interval;
    });
    if (records_.size() < max_records_) return;
    auto const oldest = std::min_element(records_.begin(), records_.end(), [](auto const& a, auto const& b) {
        return a.second.last_entry < b.second.last_entry;
    });
    // The evicted record's count is sent rather than lost. The constructor's minimum of one record
    // ensures that there is an oldest one here.
    if (oldest->second.pending > 0) send(oldest->first, oldest->second, now, logs);
    records_.erase(oldest);
}

}  // namespace OrvixSrv
