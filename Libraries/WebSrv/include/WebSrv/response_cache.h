#pragma once

// The process-wide cache of answer bodies, so that a file many browsers load is read and compressed once.
// An entry belongs to one request URI and holds one body per content encoding. The limits come from the
// settings of the last listener created; entries expire by age, but the map is walked at most once every
// ten minutes (`kPurgeInterval`), so an entry may outlive its age by up to that much and the running total
// is only approximate between walks.
//
// Entries are immutable once stored, so a lookup hands out a shared reference to the stored entry instead
// of copying it (its strings, its map of bodies) while other readers wait; a later insert or a stale drop
// replaces the map's reference and leaves every reference handed out whole.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/Time.h"

namespace OrvixWebSrv {

struct WebServerSettings;

// The bytes of one cached body; never changed once stored.
using CacheBody = std::shared_ptr<std::vector<uint8_t> const>;

// The content encoding of the plain body in `CacheEntry::bodies`; the compressed one is "gzip".
inline constexpr char kPlainEncoding[] = "";
inline constexpr char kGzipEncoding[] = "gzip";

// A body's bytes once more, in a sealed memory file, for the plain connections that send it with sendfile:
// the kernel then hands the file's pages to the socket instead of allocating socket buffers and copying
// the bytes into them, which for a large body costs more than all the rest of its answer. Only bodies of
// at least `kSendableBodySize` bytes get one; below that the copy is cheaper than the extra system call.
// The copy doubles the memory of those bodies (the limits count each body once).
class CacheFile {
public:
    static constexpr std::size_t kSendableBodySize = 16 * 1024;
    // Each copy holds a descriptor; no more than these are open at once, so that the copies never take the
    // descriptors that connections need. The bodies beyond them go out from their bytes.
    static constexpr int kMaxOpen = 256;

    // A sealed file holding `bytes`; null when `kMaxOpen` copies are open, or when the system gives no
    // memory file or cannot fill it, and the body then goes out from its bytes.
    static std::shared_ptr<CacheFile const> make(std::vector<uint8_t> const& bytes);
    CacheFile(int handle, int64_t size) noexcept : handle_(handle), size_(size) {}
    ~CacheFile();
    // The copies open now.
    static int open_count() noexcept;
    CacheFile(CacheFile const&) = delete;
    CacheFile& operator=(CacheFile const&) = delete;

    int handle() const noexcept { return handle_; }
    int64_t size() const noexcept { return size_; }

private:
    int const handle_;
    int64_t const size_;
};

struct CacheEntry {
    std::string key;  // the request URI of the answer
    std::string content_type;
    std::string etag;            // the entity tag when the entry was stored; may be empty
    uint64_t size = 0;           // bytes of the plain body: what the entry counts against the limits
    OrvixSrv::Timestamp stored;  // 0: the entry never expires
    // By content encoding; a null body reads as empty.
    std::map<std::string, CacheBody, std::less<>> bodies;
    // By content encoding, the file copies of the large bodies (add_file_copies).
    std::map<std::string, std::shared_ptr<CacheFile const>, std::less<>> files;
};

// Gives each body of `entry` of at least `CacheFile::kSendableBodySize` bytes its file copy, as far as
// copies can be made; the web server does so for the answers it stores.
void add_file_copies(CacheEntry& entry);

// A stored entry as a lookup hands it out; null: no entry.
using CacheHit = std::shared_ptr<CacheEntry const>;

class ResponseCache {
public:
    using Clock = std::function<OrvixSrv::Timestamp()>;

    // The walk over the map that drops expired entries and recounts the total runs at most this often.
    static constexpr int64_t kPurgeInterval = 600LL * 1'000'000'000LL;

    // The one instance of the process, created on first use.
    static ResponseCache& instance();

    // Without a clock the instance reads the coarse system clock (a few milliseconds behind at most, which the
    // walk of every ten minutes and the entries' age in seconds never notice, at a third of the precise clock's
    // cost on every lookup); a test gives its own.
    explicit ResponseCache(Clock clock = {});
    ResponseCache(ResponseCache const&) = delete;
    ResponseCache& operator=(ResponseCache const&) = delete;

    // Stores the entry under its key, over any entry of that key; false when the limits refuse it.
    bool insert(CacheEntry const& entry) EXCLUDES(mutex_);
    // The entry of `key` when it holds a body for `encoding`.
    CacheHit find(std::string_view key, std::string_view encoding) EXCLUDES(mutex_);
    // As find; an entry whose entity tag differs from a non-empty validator is stale: its bodies are
    // dropped, so it answers nothing until an insert replaces it.
    CacheHit find_valid(std::string_view key, std::string_view encoding, std::string_view validator) EXCLUDES(mutex_);
    // Whether find_valid would answer an entry (and the same stale entry loses its bodies), without taking
    // a reference to it: the connection asks this of every cacheable request before it takes the body.
    bool holds_valid(std::string_view key, std::string_view encoding, std::string_view validator) EXCLUDES(mutex_);
    // Drops the entries older than the maximum age and recounts the total, unless the last walk is less
    // than `kPurgeInterval` ago; gives the number of entries dropped.
    std::size_t purge() EXCLUDES(mutex_);

    // The limits, as a listener sets them from its settings. The settings are 32-bit signed: a negative
    // size widens to the largest unsigned number and so sets no limit.
    void set_max_size(int32_t bytes) EXCLUDES(mutex_);
    void set_max_entry_size(int32_t bytes) EXCLUDES(mutex_);
    void set_max_age(OrvixSrv::Timespan age) EXCLUDES(mutex_);
    // All three from CACHEMAXSIZE, CACHEMAXENTRYSIZE and CACHEMAXAGE of a listener's settings.
    void set_limits(WebServerSettings const& settings) EXCLUDES(mutex_);

    // The bytes counted against the maximum size.
    uint64_t total_size() const EXCLUDES(mutex_);

private:
    bool purge_due(int64_t now) const REQUIRES_SHARED(mutex_);
    std::size_t purge_locked() REQUIRES(mutex_);
    // The entry of `key` when it holds a body for `encoding`; null otherwise.
    CacheHit const* lookup_locked(std::string_view key, std::string_view encoding) const REQUIRES_SHARED(mutex_);
    // `read` of lookup_locked's answer under the lock, after the walk of purge when one is due.
    template <class Read>
    auto read_entry(std::string_view key, std::string_view encoding, Read&& read) EXCLUDES(mutex_);
    // A stale entry of `key` (its tag differs from the validator) loses its bodies.
    void drop_stale(std::string_view key, std::string_view validator) EXCLUDES(mutex_);
    int64_t now_nanoseconds() const;

    Clock const clock_;
    mutable OrvixSrv::SharedMutex mutex_;
    std::map<std::string, CacheHit, std::less<>> entries_ GUARDED_BY(mutex_);
    uint64_t total_size_ GUARDED_BY(mutex_) = 0;
    uint64_t max_size_ GUARDED_BY(mutex_) = 0;
    uint64_t max_entry_size_ GUARDED_BY(mutex_) = 0;
    int64_t max_age_ GUARDED_BY(mutex_) = 0;     // nanoseconds
    int64_t last_purge_ GUARDED_BY(mutex_) = 0;  // nanoseconds since 1970; 0: never
};

}  // namespace OrvixWebSrv
