#include "WebSrv/response_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <utility>

#include "WebSrv/web_server_settings.h"

namespace OrvixWebSrv {

namespace {

// The sign is kept on widening, so -1 becomes the largest unsigned number: no limit.
uint64_t widen_limit(int32_t bytes) { return static_cast<uint64_t>(static_cast<int64_t>(bytes)); }

// now - age without wrapping round: an age beyond the clock's range keeps every entry, a negative one that
// far drops every entry.
int64_t cutoff_before(int64_t now, int64_t age) {
    int64_t cutoff = 0;
    if (__builtin_sub_overflow(now, age, &cutoff)) {
        return age > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return cutoff;
}

// The file copies open now (CacheFile::kMaxOpen).
std::atomic<int> open_cache_files{0};

}  // namespace

std::shared_ptr<CacheFile const> CacheFile::make(std::vector<uint8_t> const& bytes) {
    if (open_cache_files.fetch_add(1) >= kMaxOpen) {
        open_cache_files.fetch_sub(1);
        return nullptr;
    }
    int const handle = ::memfd_create("orvix-cache-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (handle < 0) {
        open_cache_files.fetch_sub(1);
        return nullptr;
    }
    // From here on the object owns the descriptor and its place in the count.
    auto file = std::make_shared<CacheFile const>(handle, static_cast<int64_t>(bytes.size()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t const written = ::write(handle, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return nullptr;
        done += static_cast<std::size_t>(written);
    }
    // Sealed, so that nothing can change or cut the bytes while a send takes its pages.
    if (::fcntl(handle, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return nullptr;
    return file;
}

CacheFile::~CacheFile() {
    ::close(handle_);
    open_cache_files.fetch_sub(1);
}

int CacheFile::open_count() noexcept { return open_cache_files.load(); }

void add_file_copies(CacheEntry& entry) {
    for (auto const& [encoding, body] : entry.bodies) {
        if (!body || body->size() < CacheFile::kSendableBodySize || entry.files.contains(encoding)) continue;
        if (auto file = CacheFile::make(*body)) entry.files.emplace(encoding, std::move(file));
    }
}

ResponseCache& ResponseCache::instance() {
    static ResponseCache cache;
    return cache;
}

ResponseCache::ResponseCache(Clock clock) : clock_(std::move(clock)) {}

int64_t ResponseCache::now_nanoseconds() const {
    if (clock_) return clock_().nanoseconds();
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool ResponseCache::purge_due(int64_t now) const {
    // The first walk runs at once, since last_purge_ starts at 0.
    return cutoff_before(now, kPurgeInterval) >= last_purge_;
}

std::size_t ResponseCache::purge_locked() {
    int64_t const now = now_nanoseconds();
    if (!purge_due(now)) {
        return 0;
    }
    last_purge_ = now;
    int64_t const cutoff = cutoff_before(now, max_age_);
    std::size_t removed = 0;
    total_size_ = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        int64_t const stored = it->second->stored.nanoseconds();
        if (stored != 0 && stored < cutoff) {
            it = entries_.erase(it);
            ++removed;
            continue;
        }
        // Only the first body counts, which is the plain one when there is one (its encoding sorts first):
        // compressed copies are not charged against the limit.
        auto const& bodies = it->second->bodies;
        if (!bodies.empty() && bodies.begin()->second) {
            total_size_ += bodies.begin()->second->size();
        }
        ++it;
    }
    return removed;
}

std::size_t ResponseCache::purge() {
    OrvixSrv::WriterLock lock(mutex_);
    return purge_locked();
}

bool ResponseCache::insert(CacheEntry const& entry) {
    // The copy is made before the lock, so readers never wait for it.
    auto stored = std::make_shared<CacheEntry const>(entry);
    OrvixSrv::WriterLock lock(mutex_);
    purge_locked();
    // Written so that the sum cannot wrap round when the limits are the largest number.
    if (entry.size > max_entry_size_ || total_size_ > max_size_ || entry.size > max_size_ - total_size_) {
        return false;
    }
    // A replaced entry's size stays counted until the next walk recounts the total.
    total_size_ += entry.size;
    entries_.insert_or_assign(entry.key, std::move(stored));
    return true;
}

CacheHit const* ResponseCache::lookup_locked(std::string_view key, std::string_view encoding) const {
    auto const it = entries_.find(key);
    if (it == entries_.end() || !it->second->bodies.contains(encoding)) {
        return nullptr;
    }
    return &it->second;
}

template <class Read>
auto ResponseCache::read_entry(std::string_view key, std::string_view encoding, Read&& read) {
    // Readers share the lock; only the one lookup in ten minutes that finds a walk due takes it
    // exclusively, and the walk checks again under that lock whether another thread ran it meanwhile.
    int64_t const now = now_nanoseconds();
    {
        OrvixSrv::ReaderLock lock(mutex_);
        if (!purge_due(now)) {
            return read(lookup_locked(key, encoding));
        }
    }
    {
        OrvixSrv::WriterLock lock(mutex_);
        purge_locked();
    }
    OrvixSrv::ReaderLock lock(mutex_);
    return read(lookup_locked(key, encoding));
}

CacheHit ResponseCache::find(std::string_view key, std::string_view encoding) {
    return read_entry(key, encoding, [](CacheHit const* entry) { return entry != nullptr ? *entry : CacheHit(); });
}

void ResponseCache::drop_stale(std::string_view key, std::string_view validator) {
    OrvixSrv::WriterLock lock(mutex_);
    // The entry may have been replaced since the lookup; a replacement that carries the validator's tag
    // keeps its bodies.
    // References handed out keep the entry as it was; the map's own becomes a copy without bodies.
    auto const it = entries_.find(key);
    if (it != entries_.end() && it->second->etag != validator && !it->second->bodies.empty()) {
        auto emptied = std::make_shared<CacheEntry>(*it->second);
        emptied->bodies.clear();
        emptied->files.clear();
        it->second = std::move(emptied);
    }
}

CacheHit ResponseCache::find_valid(std::string_view key, std::string_view encoding, std::string_view validator) {
    CacheHit found = find(key, encoding);
    if (!found || validator.empty() || found->etag == validator) {
        return found;
    }
    drop_stale(key, validator);
    return nullptr;
}

bool ResponseCache::holds_valid(std::string_view key, std::string_view encoding, std::string_view validator) {
    enum class Held { None, Valid, Stale };
    Held const held = read_entry(key, encoding, [validator](CacheHit const* entry) {
        if (entry == nullptr) return Held::None;
        return validator.empty() || (*entry)->etag == validator ? Held::Valid : Held::Stale;
    });
    if (held == Held::Stale) drop_stale(key, validator);
    return held == Held::Valid;
}

void ResponseCache::set_max_size(int32_t bytes) {
    OrvixSrv::WriterLock lock(mutex_);
    max_size_ = widen_limit(bytes);
}

void ResponseCache::set_max_entry_size(int32_t bytes) {
    OrvixSrv::WriterLock lock(mutex_);
    max_entry_size_ = widen_limit(bytes);
}

void ResponseCache::set_max_age(OrvixSrv::Timespan age) {
    OrvixSrv::WriterLock lock(mutex_);
    max_age_ = age.nanoseconds();
}

void ResponseCache::set_limits(WebServerSettings const& settings) {
    set_max_size(settings.cache_max_size);
    set_max_entry_size(settings.cache_max_entry_size);
    set_max_age(settings.cache_max_age);
}

uint64_t ResponseCache::total_size() const {
    OrvixSrv::ReaderLock lock(mutex_);
    return total_size_;
}

}  // namespace OrvixWebSrv
