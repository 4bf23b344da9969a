/*
 * Checks ResponseCache's size limits, lookups by key, encoding and tag, file copies, timed purges
 * and use from several threads. Entries come from make_entry, which takes the size as a number of
 * its own, so a one-byte body can stand for gigabytes. The caches read one shared atomic clock
 * that the tests move, which makes ages and walk times exact to a single tick. An insert or lookup
 * may itself run a purge walk when an interval has passed, so the order of clock steps and calls
 * decides what a test sees. A walk also recounts the total from the bodies, so totals before and
 * after it can differ.
 */
#include "WebSrv/response_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "WebSrv/web_server_settings.h"
#include "test_time_units.h"

namespace OrvixWebSrv {
namespace {

using OrvixSrv::Timespan;
using OrvixSrv::Timestamp;
using OrvixSrv::Testing::kHour;
using OrvixSrv::Testing::kSecond;

// Counted in the clock's own ticks, so a test can stop one tick short of a walk and then step onto
// it.
constexpr int64_t kInterval = ResponseCache::kPurgeInterval;
// A clock reading well after 1970, so that the first walk is due at once as it is in the server.
constexpr int64_t kStart = 1'700'000'000 * kSecond;

// The bytes are const and shared, so an entry, its copies and the hits can hold the same vector
// without copying it.
CacheBody bytes(std::string const& text) {
    return std::make_shared<std::vector<uint8_t> const>(text.begin(), text.end());
}

// A null body becomes a visible text, so a failed comparison prints it instead of dereferencing a
// null pointer.
std::string text_of(CacheBody const& body) { return body ? std::string(body->begin(), body->end()) : "<null>"; }

// The size is stored as given and not derived from the bodies. The key "" in bodies stands for the
// plain form. With no bodies given, the entry still has a size but can answer no lookup.
CacheEntry make_entry(std::string key, uint64_t size, int64_t stored, std::map<std::string, std::string> bodies = {},
                      std::string etag = {}) {
    CacheEntry entry;
    entry.key = std::move(key);
    entry.content_type = "text/html";
    entry.etag = std::move(etag);
    entry.size = size;
    entry.stored = Timestamp(stored);
    for (auto const& [encoding, text] : bodies) {
        entry.bodies.emplace(encoding, bytes(text));
    }
    return entry;
}

// A cache on a clock that only the test moves.
class ResponseCacheTest : public ::testing::Test {
protected:
    // Both sizes are int32_t, so swapped arguments would compile unnoticed: the total comes first,
    // then the limit for one entry. The age is in clock ticks, and a negative size means no limit.
    void set_limits(int32_t max_size, int32_t max_entry_size, int64_t max_age) {
        WebServerSettings settings;
        settings.cache_max_size = max_size;
        settings.cache_max_entry_size = max_entry_size;
        settings.cache_max_age = Timespan(max_age);
        cache_.set_limits(settings);
    }
    // The addition is atomic because the concurrency test moves the clock while other threads read
    // it through the cache.
    void advance(int64_t nanoseconds) { now_ += nanoseconds; }
    int64_t now() const { return now_.load(); }

    // Members are initialised in this order, and it matters: now_ refers into the clock state and
    // cache_ captures it, so the state must exist first. The captured shared_ptr keeps the counter
    // alive for as long as the cache's clock function exists.
    std::shared_ptr<std::atomic<int64_t>> clock_state_ = std::make_shared<std::atomic<int64_t>>(kStart);
    std::atomic<int64_t>& now_ = *clock_state_;
    ResponseCache cache_{[state = clock_state_] { return Timestamp(state->load()); }};
};

// Each case gets a cache of its own, so totals start at 0 and no case inherits the entries of
// another.
TEST_F(ResponseCacheTest, LimitsStoreUpToTheBoundAndRefuseOneByteMore) {
    // Adding 1 to this wraps to 0, so a check that simply compared the sum with the limit would
    // let the second entry in.
    constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
    struct Case {
        char const* name;
        int32_t max_size;
        int32_t max_entry_size;
        std::vector<uint64_t> sizes;  // inserted in turn, each under a key of its own
        std::vector<bool> stored;
    };
    // In "one byte over the total", 60 is stored, 41 would make 101 and is refused, and 40 then
    // fits at exactly 100, which shows that the refusal left the total alone. A limit of 0 is a
    // real limit: size 0 passes and size 1 does not. The five entries of 2^30 add up to 5 * 2^30,
    // beyond what 32 bits hold.
    for (Case const& c : {
             Case{"entry at the entry limit", 1000, 100, {100}, {true}},
             Case{"one byte over the entry limit", 1000, 100, {101}, {false}},
             Case{"total exactly at the limit", 100, 1000, {60, 40}, {true, true}},
             Case{"one byte over the total", 100, 1000, {60, 41, 40}, {true, false, true}},
             Case{"limits of 0 as at start", 0, 0, {0, 1}, {true, false}},
             // Past 2^32 bytes, so a limit widened without its sign would show.
             Case{"negative total size sets no limit",
                  -1,
                  1 << 30,
                  {1 << 30, 1 << 30, 1 << 30, 1 << 30, 1 << 30},
                  {true, true, true, true, true}},
             Case{"negative entry size sets no limit", -1, -1, {uint64_t{1} << 33}, {true}},
             Case{"negative entry size under a total limit", 1 << 20, -1, {1 << 20, 1}, {true, false}},
             Case{"most negative limit is still no limit", INT32_MIN, INT32_MIN, {uint64_t{1} << 40}, {true}},
             Case{"a total that would wrap round is refused", -1, -1, {kAll, 1}, {true, false}},
         }) {
        ResponseCache cache([state = clock_state_] { return Timestamp(state->load()); });
        WebServerSettings settings;
        settings.cache_max_size = c.max_size;
        settings.cache_max_entry_size = c.max_entry_size;
        cache.set_limits(settings);
        // Grows by accepted sizes alone, so a refused insert that still changed the cache's total
        // would fail at that very step.
        uint64_t expected_total = 0;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            std::string const key = "/file" + std::to_string(i);
            // The body is one byte whatever the declared size, so entries of 2^40 bytes can be
            // tried without the memory for them.
            EXPECT_EQ(cache.insert(make_entry(key, c.sizes[i], now(), {{"", "x"}})), c.stored[i])
                << c.name << " #" << i;
            EXPECT_EQ((cache.find(key, "") != nullptr), c.stored[i]) << c.name << " #" << i;
            if (c.stored[i]) {
                expected_total += c.sizes[i];
            }
            EXPECT_EQ(cache.total_size(), expected_total) << c.name << " #" << i;
        }
    }
}

// The new version is one byte over the entry limit of 50. The refusal has to come before the old
// entry is touched, or the key would lose its answer or carry a wrong size.
TEST_F(ResponseCacheTest, RefusedReplacementKeepsTheStoredEntry) {
    set_limits(100, 50, kHour);
    ASSERT_TRUE(cache_.insert(make_entry("/a", 10, now(), {{"", "old"}}, "\"1\"")));
    EXPECT_FALSE(cache_.insert(make_entry("/a", 51, now(), {{"", "new"}}, "\"2\"")));
    auto const found = cache_.find("/a", "");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->etag, "\"1\"");
    EXPECT_EQ(text_of(found->bodies.at("")), "old");
    EXPECT_EQ(cache_.total_size(), 10u);
}

// An encoding must match exactly: a gzip request does not fall back to the plain body, nor a plain
// request to the gzip one. Keys are exact too, so "/plain/" misses "/plain".
TEST_F(ResponseCacheTest, LookupNeedsABodyOfThatEncoding) {
    set_limits(-1, -1, kHour);
    ASSERT_TRUE(cache_.insert(make_entry("/plain", 5, now(), {{"", "plain"}}, "\"p\"")));
    ASSERT_TRUE(cache_.insert(make_entry("/both", 5, now(), {{"", "plain"}, {"gzip", "zz"}})));
    ASSERT_TRUE(cache_.insert(make_entry("/gzip-only", 5, now(), {{"gzip", "zz"}})));
    ASSERT_TRUE(cache_.insert(make_entry("/none", 5, now())));
    struct Case {
        char const* key;
        char const* encoding;
        bool found;
    };
    for (Case const& c : {
             Case{"/plain", "", true},
             Case{"/plain", "gzip", false},
             Case{"/both", "", true},
             Case{"/both", "gzip", true},
             Case{"/gzip-only", "", false},
             Case{"/gzip-only", "gzip", true},
             Case{"/none", "", false},
             Case{"/missing", "", false},
             Case{"/plain/", "", false},
         }) {
        // The three lookups must agree. The empty validator asks for no comparison of tags, which
        // is why "/plain" is found although it carries the tag "p".
        EXPECT_EQ((cache_.find(c.key, c.encoding) != nullptr), c.found) << c.key << " '" << c.encoding << "'";
        EXPECT_EQ((cache_.find_valid(c.key, c.encoding, "") != nullptr), c.found) << c.key << " '" << c.encoding << "'";
        EXPECT_EQ(cache_.holds_valid(c.key, c.encoding, ""), c.found) << c.key << " '" << c.encoding << "'";
    }
    // A hit is the whole entry, every body included.
    auto const both = cache_.find("/both", "gzip");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->key, "/both");
    EXPECT_EQ(both->content_type, "text/html");
    EXPECT_EQ(both->size, 5u);
    EXPECT_EQ(both->stored, Timestamp(kStart));
    ASSERT_EQ(both->bodies.size(), 2u);
    EXPECT_EQ(text_of(both->bodies.at("")), "plain");
    EXPECT_EQ(text_of(both->bodies.at("gzip")), "zz");
}

// An empty validator accepts any tag; any other must equal the stored tag character for character.
// So W/"v1" does not match "v1", and an entry without a tag fails against a validator that is not
// empty.
TEST_F(ResponseCacheTest, ADifferentValidatorDropsTheBodiesButKeepsTheEntry) {
    struct Case {
        char const* etag;
        char const* validator;
        bool valid;
    };
    // The question without the copy of the entry (holds_valid) answers and drops alike.
    for (bool const copies : {true, false}) {
        for (Case const& c : {
                 Case{"\"v1\"", "", true},
                 Case{"", "", true},
                 Case{"\"v1\"", "\"v1\"", true},
                 Case{"\"v1\"", "\"v2\"", false},
                 Case{"\"v1\"", "W/\"v1\"", false},
                 Case{"", "\"v1\"", false},
             }) {
            // A mismatch changes the cache, so each case needs a fresh one.
            ResponseCache cache([state = clock_state_] { return Timestamp(state->load()); });
            cache.set_max_size(-1);
            cache.set_max_entry_size(-1);
            ASSERT_TRUE(cache.insert(make_entry("/a", 4, now(), {{"", "body"}, {"gzip", "gz"}}, c.etag)));
            // The question is put for gzip, while the next check asks for the plain body, so a
            // drop that removed just the encoding asked for would be noticed.
            bool const answered = copies ? (cache.find_valid("/a", "gzip", c.validator) != nullptr)
                                         : cache.holds_valid("/a", "gzip", c.validator);
            EXPECT_EQ(answered, c.valid) << c.etag << " " << c.validator << " " << copies;
            // A stale entry answers no encoding afterwards, not even with its own tag, but it is still counted.
            EXPECT_EQ((cache.find("/a", "") != nullptr), c.valid) << c.etag << " " << c.validator;
            EXPECT_EQ((cache.find_valid("/a", "gzip", c.etag) != nullptr), c.valid) << c.etag << " " << c.validator;
            EXPECT_EQ(cache.total_size(), 4u);
            // An insert brings it back.
            ASSERT_TRUE(cache.insert(make_entry("/a", 4, now(), {{"", "body"}}, c.validator)));
            // The new entry carries the validator as its tag, so the lookup that may have just
            // failed now succeeds.
            EXPECT_TRUE(cache.find_valid("/a", "", c.validator)) << c.etag << " " << c.validator;
        }
    }
}

// The hit shares ownership of the entry it found. A replacement and then a stale drop under the
// same key must both leave that object as it was.
TEST_F(ResponseCacheTest, AHitKeepsItsBodiesWhenTheEntryChangesLater) {
    set_limits(-1, -1, kHour);
    ASSERT_TRUE(cache_.insert(make_entry("/a", 3, now(), {{"", "old"}}, "\"1\"")));
    auto const hit = cache_.find("/a", "");
    ASSERT_TRUE(hit);
    ASSERT_TRUE(cache_.insert(make_entry("/a", 3, now(), {{"", "new"}}, "\"2\"")));
    EXPECT_FALSE(cache_.find_valid("/a", "", "\"3\""));
    EXPECT_EQ(hit->etag, "\"1\"");
    EXPECT_EQ(text_of(hit->bodies.at("")), "old");
}

TEST_F(ResponseCacheTest, HitsShareTheStoredEntryAndAStaleDropLeavesThemWhole) {
    set_limits(-1, -1, kHour);
    ASSERT_TRUE(cache_.insert(make_entry("/a", 4, now(), {{"", "body"}, {"gzip", "gz"}}, "\"1\"")));
    auto const first = cache_.find("/a", "");
    auto const second = cache_.find_valid("/a", "gzip", "\"1\"");
    ASSERT_TRUE(first);
    // Equal pointers show that a hit hands out the stored entry itself, even for different
    // encodings, and not a copy made for each lookup.
    EXPECT_EQ(first.get(), second.get());
    // The drop empties the cache's entry, not the one the hits are still sending.
    EXPECT_FALSE(cache_.find_valid("/a", "", "\"2\""));
    EXPECT_FALSE(cache_.find("/a", ""));
    EXPECT_EQ(first->bodies.size(), 2u);
    EXPECT_EQ(text_of(first->bodies.at("gzip")), "gz");
    // The dropped bodies stay in the total until the next walk recounts it, and no interval has
    // passed here.
    EXPECT_EQ(cache_.total_size(), 4u);
}

// The two bodies sit on either side of the threshold: kSendableBodySize bytes get a file, one byte
// fewer does not.
TEST_F(ResponseCacheTest, LargeBodiesGetASealedFileCopyOfTheirBytes) {
    set_limits(-1, -1, kHour);
    std::string large(CacheFile::kSendableBodySize, '\0');
    // i * 31 alone repeats every 256 bytes; i / 509 shifts the pattern as it goes on. Byte 256 is
    // 0 like byte 0, but byte 512 is 1, so blocks copied from the wrong offset are likely to show.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + i / 509);
    std::string const small(CacheFile::kSendableBodySize - 1, 's');
    CacheEntry entry = make_entry("/a", large.size(), now(), {{"", large}, {"gzip", small}}, "\"1\"");
    // The copies are made on the entry before it is inserted, so the stored entry and its hits
    // carry them from the start.
    add_file_copies(entry);
    ASSERT_TRUE(cache_.insert(entry));
    auto const hit = cache_.find("/a", "");
    ASSERT_TRUE(hit);
    ASSERT_EQ(hit->files.size(), 1u);
    CacheFile const& file = *hit->files.at("");
    ASSERT_EQ(file.size(), static_cast<int64_t>(large.size()));
    // One byte more than the body, so a file with extra bytes at its end would make pread return
    // more than large.size().
    std::string copy(large.size() + 1, '\0');
    EXPECT_EQ(::pread(file.handle(), copy.data(), copy.size(), 0), static_cast<ssize_t>(large.size()));
    copy.resize(large.size());
    EXPECT_EQ(copy, large);
    // Nobody can change the bytes a send may be taking.
    EXPECT_EQ(::pwrite(file.handle(), "x", 1, 0), -1);
    // The length is fixed as well as the content: cutting the file down to one byte must fail too.
    EXPECT_EQ(::ftruncate(file.handle(), 1), -1);

    // A stale drop takes the copies with the bodies; the hit keeps its own.
    EXPECT_FALSE(cache_.find_valid("/a", "", "\"2\""));
    EXPECT_EQ(hit->files.size(), 1u);
    // The reference still points to a live file because the hit owns the entry that holds it.
    // Letting go of the hit before this line would leave it dangling.
    EXPECT_EQ(::pread(file.handle(), copy.data(), 1, 0), 1);
}

TEST_F(ResponseCacheTest, FileCopiesStopAtTheirLimitAndALargeBodyBeyondItKeepsItsBytes) {
    set_limits(-1, -1, kHour);
    std::string const large(CacheFile::kSendableBodySize, 'l');
    // The count of open copies is shared by the whole process, so the test fills the places that
    // are left and does not assume that it starts from none.
    int const room = CacheFile::kMaxOpen - CacheFile::open_count();
    // The local entry ends with the call, so its own hold on the file copy goes too. If it lived
    // on, replacing the stored entry would not bring the open count down.
    auto const with_copies = [this](std::string key, std::string const& text) {
        CacheEntry entry = make_entry(std::move(key), text.size(), now(), {{"", text}});
        add_file_copies(entry);
        return cache_.insert(entry);
    };
    // The loop runs room + 1 times on purpose. With room for 3, "/f0" to "/f2" get files and "/f3"
    // finds no place left.
    for (int i = 0; i <= room; ++i) ASSERT_TRUE(with_copies("/f" + std::to_string(i), large));
    EXPECT_EQ(CacheFile::open_count(), CacheFile::kMaxOpen);
    auto const beyond = cache_.find("/f" + std::to_string(room), "");
    ASSERT_TRUE(beyond);
    // Running out of places is not an error: the insert has succeeded, and the entry simply has no
    // file beside its bytes.
    EXPECT_TRUE(beyond->files.empty());
    EXPECT_EQ(text_of(beyond->bodies.at("")), large);

    // A replaced entry gives its copy back, and the next large body takes the place.
    ASSERT_TRUE(with_copies("/f0", "s"));
    // The replacement "s" is far below the threshold and opens no file of its own, so the count
    // falls by exactly one.
    EXPECT_EQ(CacheFile::open_count(), CacheFile::kMaxOpen - 1);
    ASSERT_TRUE(with_copies("/g", large));
    EXPECT_EQ(cache_.find("/g", "")->files.size(), 1u);
}

TEST_F(ResponseCacheTest, PurgeDropsEntriesOlderThanTheMaximumAge) {
    // Each entry is stored after the first walk and judged by the next one, kInterval later, whose
    // cutoff is that moment minus the maximum age.
    int64_t const purge_time = kStart + kInterval;
    struct Case {
        char const* name;
        int64_t max_age;
        int64_t stored;
        bool kept;
    };
    // The comparison is strict: with an age of an hour, an entry stored at the cutoff stays and
    // one a tick earlier goes. A negative age puts the cutoff a second after the present, so even
    // an entry stored now is older than it. A stored time of 0 is exempt, although it lies before
    // the cutoff.
    for (Case const& c : {
             Case{"age 0 drops what was stored before", 0, kStart, false},
             Case{"age 0 keeps what is stored at that moment", 0, purge_time, true},
             Case{"a stored time of 0 never expires", 0, 0, true},
             Case{"stored exactly at the cutoff", kHour, purge_time - kHour, true},
             Case{"stored just before the cutoff", kHour, purge_time - kHour - 1, false},
             Case{"an age beyond the clock keeps everything", std::numeric_limits<int64_t>::max(), 1, true},
             Case{"a negative age drops even the present", -kSecond, purge_time, false},
         }) {
        // The clock is shared by all cases and each moves it on, so it goes back to the start
        // before the new cache reads it.
        now_ = kStart;
        ResponseCache cache([state = clock_state_] { return Timestamp(state->load()); });
        cache.set_max_size(-1);
        cache.set_max_entry_size(-1);
        cache.set_max_age(Timespan(c.max_age));
        // This insert also performs the cache's first walk, which starts the interval. Without it
        // the purge below would not be measured from kStart.
        ASSERT_TRUE(cache.insert(make_entry("/a", 1, c.stored, {{"", "a"}}))) << c.name;
        advance(kInterval);
        // purge returns the number of entries it dropped, not their bytes.
        EXPECT_EQ(cache.purge(), c.kept ? 0u : 1u) << c.name;
        EXPECT_EQ((cache.find("/a", "") != nullptr), c.kept) << c.name;
        EXPECT_EQ(cache.total_size(), c.kept ? 1u : 0u) << c.name;
    }
}

TEST_F(ResponseCacheTest, TheFirstLookupWalksAtOnceAndThenOnlyEveryTenMinutes) {
    // With an age of 0, entries stored an hour before the start are overdue as soon as they are
    // inserted. Nothing but the wait between walks keeps them alive.
    set_limits(-1, -1, 0);
    // The first lookup walks and so sets the time of the last walk: the entries stored halfway through the
    // interval survive every lookup until the interval counted from that first lookup has passed.
    EXPECT_FALSE(cache_.find("/a", ""));
    advance(kInterval / 2);
    ASSERT_TRUE(cache_.insert(make_entry("/a", 1, kStart - kHour, {{"", "a"}})));
    ASSERT_TRUE(cache_.insert(make_entry("/b", 1, kStart - kHour, {{"", "b"}})));
    // Together with the first step this makes exactly kInterval - 1, also when the interval is odd
    // and the halves are unequal.
    advance(kInterval - kInterval / 2 - 1);
    EXPECT_TRUE(cache_.find("/a", ""));
    EXPECT_TRUE(cache_.find_valid("/b", "", ""));
    // purge keeps to the interval as well. It is no forced walk, so one tick early it returns 0
    // although both entries are overdue.
    EXPECT_EQ(cache_.purge(), 0u);
    advance(1);
    EXPECT_EQ(cache_.purge(), 2u);
    // The walk just ran, so the next one waits a whole interval again.
    ASSERT_TRUE(cache_.insert(make_entry("/c", 1, kStart, {{"", "c"}})));
    advance(kInterval - 1);
    EXPECT_EQ(cache_.purge(), 0u);
    advance(1);
    // No purge is called here: the lookup itself runs the walk that is now due and then misses the
    // entry it has just dropped.
    EXPECT_FALSE(cache_.find("/c", ""));
}

TEST_F(ResponseCacheTest, TheWalkRecountsTheTotalFromTheFirstBodies) {
    set_limits(30, -1, kHour);
    ASSERT_TRUE(cache_.insert(make_entry("/a", 10, now(), {{"", "0123456789"}, {"gzip", "zz"}})));
    // Replacements are counted again: three stores of the same entry fill the limit.
    ASSERT_TRUE(cache_.insert(make_entry("/a", 10, now(), {{"", "0123456789"}, {"gzip", "zz"}})));
    ASSERT_TRUE(cache_.insert(make_entry("/a", 10, now(), {{"", "0123456789"}, {"gzip", "zz"}})));
    EXPECT_EQ(cache_.total_size(), 30u);
    // The total stands at 30, so even one more byte is refused, although the cache holds a single
    // entry of 10 bytes.
    EXPECT_FALSE(cache_.insert(make_entry("/b", 1, now(), {{"gzip", "gzip-only"}})));

    advance(kInterval);
    // The insert walks first: /a counts its plain body once and the total has room again.
    ASSERT_TRUE(cache_.insert(make_entry("/b", 1, now(), {{"gzip", "gzip-only"}})));
    // 10 for /a after the recount, plus the declared size 1 of /b, whose body is really 9 bytes
    // long.
    EXPECT_EQ(cache_.total_size(), 11u);
    // The walk counts the bytes of the first body, not the size the entry was stored with; an entry
    // without bodies, or whose bodies a changed tag dropped, counts nothing.
    ASSERT_TRUE(cache_.insert(make_entry("/c", 1, now(), {{"", "seven b"}})));
    ASSERT_TRUE(cache_.insert(make_entry("/d", 5, now())));
    ASSERT_TRUE(cache_.insert(make_entry("/e", 4, now(), {{"", "four"}}, "\"e\"")));
    EXPECT_FALSE(cache_.find_valid("/e", "", "\"other\""));
    // Until the next walk the declared sizes count, even for /d, which has no bodies, and /e,
    // whose bodies were dropped: 21 in all.
    EXPECT_EQ(cache_.total_size(), 11u + 1 + 5 + 4);
    advance(kInterval);
    EXPECT_EQ(cache_.purge(), 0u);
    // Now the bytes count: 10 for the plain body of /a, 9 for "gzip-only", 7 for "seven b" and
    // nothing for /d and /e. No entry was old enough to go, so the walk changed the total alone.
    EXPECT_EQ(cache_.total_size(), 10u + 9 + 7);
}

TEST_F(ResponseCacheTest, ConcurrentReadersAndWritersSeeWholeEntries) {
    set_limits(1 << 20, 1 << 10, 30 * kSecond);
    constexpr int kKeys = 8;
    constexpr int kRounds = 2000;
    std::atomic<bool> torn{false};
    // Every body and tag names the key and the round that stored it, so a reader can tell whether it got
    // one entry whole.
    auto check = [&](std::string const& key, CacheHit const& hit) {
        // A miss is a proper outcome here, since a walk or a stale lookup may have emptied the
        // entry at any moment.
        if (!hit) {
            return;
        }
        std::string const expected = key + "@" + hit->etag;
        for (auto const& [encoding, body] : hit->bodies) {
            if (hit->key != key || text_of(body) != expected + encoding) {
                torn = true;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int writer = 0; writer < 2; ++writer) {
        threads.emplace_back([&, writer] {
            for (int round = 0; round < kRounds; ++round) {
                // The writers run one key apart over the same eight keys, so they keep replacing
                // each other's entries.
                std::string const key = "/k" + std::to_string((round + writer) % kKeys);
                std::string const etag = std::to_string(writer) + "." + std::to_string(round);
                std::string const plain = key + "@" + etag;
                cache_.insert(make_entry(key, plain.size(), now(), {{"", plain}, {"gzip", plain + "gzip"}}, etag));
            }
        });
    }
    for (int reader = 0; reader < 3; ++reader) {
        threads.emplace_back([&, reader] {
            for (int round = 0; round < kRounds; ++round) {
                // 3 and 8 share no factor, so each reader comes past all eight keys, in another
                // order than the writers.
                std::string const key = "/k" + std::to_string((round * 3 + reader) % kKeys);
                check(key, cache_.find(key, round % 2 ? "gzip" : ""));
                // "stale" equals none of the writers' tags, so every fifth round drops an entry's
                // bodies while other threads may be holding hits on it.
                auto const hit = cache_.find_valid(key, "", round % 5 == 0 ? "stale" : "");
                check(key, hit);
                (void)cache_.total_size();
            }
        });
    }
    // The clock runs while they work, so walks fall in between and drop entries as they age.
    threads.emplace_back([&] {
        // 200 steps of a fiftieth of an interval make about four intervals, so most of these
        // purges find no walk due and a few really run one.
        for (int round = 0; round < kRounds / 10; ++round) {
            advance(kInterval / 50);
            cache_.purge();
            // The age limit goes round 0, 10 and 20 seconds, so it changes while other threads may
            // be walking.
            cache_.set_max_age(Timespan((round % 3) * 10 * kSecond));
        }
    });
    // The threads use the test's locals by reference, so they must have ended before the flag is
    // read and the locals go away.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(torn);
    // The extra hour is longer than any age limit set above, so the last walk has to drop every
    // entry and bring the total to 0.
    advance(kInterval + kHour);
    cache_.purge();
    EXPECT_EQ(cache_.total_size(), 0u);
}

}  // namespace
}  // namespace OrvixWebSrv
