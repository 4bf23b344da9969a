#pragma once

// The throttle of the log entries of repeated refusals, per client and kind of refusal: the first refusal of a
// client and kind goes out at once, those after it are counted and go out as one entry per log interval with
// their count, and a record quiet for a whole interval is forgotten, so that the client's next refusal goes
// out at once again. A client refused without pause thus writes one entry per interval instead of one per
// refusal, and cannot push the event log's history out with them.
//
// Every client address makes a record, so the table is bounded: a new record beyond the bound first drops the
// quiet records whose interval has passed, then the one logged longest ago, whose count goes out early rather
// than being lost.
//
// The throttle has no lock of its own: its owner holds one around every call. The entries it makes go into
// the caller's list, to be raised once that lock is released.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

class Log;

class RefusalThrottle {
public:
    // The client's address text and the kind of refusal (an entry name, a result code).
    using Key = std::pair<std::string, std::string>;
    struct Record {
        // When the last entry went out, or the record was opened.
        int64_t last_entry = 0;
        // The refusals counted since then.
        int32_t pending = 0;
        // What the latest refusal handed in.
        Value parameters;
        // The distinct names the counted refusals gave (the user names tried), in the order they came, at most
        // the throttle's bound, each cut to its length bound.
        std::vector<std::string> names;
    };
    using PendingLogs = std::vector<std::unique_ptr<Log>>;
    // The entry that stands for `count` refusals of the record; null for none.
    using Writer = std::function<std::unique_ptr<Log>(Key const& key, Record const& record, int32_t count)>;

    // What becomes of the refusal that opens a record.
    enum class FirstRefusal : uint8_t {
        // The writer's entry for it (a count of 1) goes out at once.
        Logged,
        // note() answers true: the caller logs it at once, in a form of its own.
        ByCaller,
        // It has no entry of its own: it is counted into the record's next entry.
        Counted,
    };

    // `max_records` bounds the table; `max_names` and `max_name_length` (in characters) bound what each record
    // keeps of the names.
    RefusalThrottle(std::size_t max_records, std::size_t max_names, std::size_t max_name_length, Writer writer);

    // One refusal of the kind for the client, with its parameters and the name it gave (empty for none), at
    // `now` with the log interval `interval` (both in ms). A refusal that finds its record's interval passed
    // sends the count at once, itself included. True when the caller is to log it (FirstRefusal::ByCaller).
    bool note(Key const& key, FirstRefusal first, Value parameters, std::string_view name, int64_t now,
              int64_t interval, PendingLogs& logs);
    // Sends the counts of the records whose interval has passed and forgets the records that counted nothing
    // in it, so that a count goes out also when its client has gone quiet. With `all` (the server stops) every
    // count goes out, whatever is left of its interval.
    void flush(int64_t now, int64_t interval, PendingLogs& logs, bool all = false);
    std::size_t size() const noexcept { return records_.size(); }

private:
    void send(Key const& key, Record& record, int64_t now, PendingLogs& logs) const;
    void keep_name(Record& record, std::string_view name) const;
    void make_room(int64_t now, int64_t interval, PendingLogs& logs);

    std::size_t const max_records_;
    std::size_t const max_names_;
    std::size_t const max_name_length_;
    Writer const writer_;
    std::map<Key, Record> records_;
};

}  // namespace OrvixSrv
