/*
 * Keeps prepared statements for reuse by SQL text. An item leaves the idle list when it is handed
 * out and returns through give_back(), so two users of the same text at once get two items. The
 * mutex guards the idle list only; preparing a new statement happens outside it.
 */
#include "logger/query_cache.h"

#include <functional>

namespace OrvixSrv::SqliteLogger {
namespace {

uint32_t text_hash(std::string const& text) { return static_cast<uint32_t>(std::hash<std::string>{}(text)); }

}  // namespace

QueryCache::QueryCache(SqliteDatabase& database, uint64_t capacity) : capacity_(capacity), database_(&database) {
    // One place more than the capacity, because give_back() adds the item before it evicts one.
    idle_.reserve(capacity + 1);
}

std::shared_ptr<QueryCache::CacheItem> QueryCache::get(std::string const& sql) {
    uint32_t const hash = text_hash(sql);
    std::shared_ptr<CacheItem> item;
    {
        std::lock_guard<std::mutex> const lock(mutex_);
        // Newest first: a subscription's statement went back last.
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if ((*it)->hash == hash && (*it)->sql == sql) {
                item = std::move(*it);
                // base() of a reverse iterator points one element further on, so the next one's
                // base is the element just found.
                idle_.erase(std::next(it).base());
                break;
            }
        }
    }
    if (item) {
        item->statement.reset();
        return item;
    }
    item = std::make_shared<CacheItem>();
    item->sql = sql;
    item->hash = hash;
    item->last_use = Timestamp::now();
    // A text that does not prepare still gives an item; its statement fails when it runs.
    item->statement.prepare(*database_, sql);
    return item;
}

void QueryCache::give_back(std::shared_ptr<CacheItem> item) {
    item->last_use = Timestamp::now();
    item->statement.reset();
    // Declared before the lock, so the evicted item is let go after the mutex is released; clear()
    // does the same with its list.
    std::shared_ptr<CacheItem> evicted;
    std::lock_guard<std::mutex> const lock(mutex_);
    idle_.push_back(std::move(item));
    if (idle_.size() > capacity_) {
        auto oldest = idle_.begin();
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            // On equal times the earlier entry goes. With a capacity of 0 the item just added is
            // itself evicted.
            if ((*it)->last_use < (*oldest)->last_use) oldest = it;
        }
        evicted = std::move(*oldest);
        idle_.erase(oldest);
    }
}

void QueryCache::clear() {
    std::vector<std::shared_ptr<CacheItem>> dropped;
    std::lock_guard<std::mutex> const lock(mutex_);
    dropped.swap(idle_);
}

std::size_t QueryCache::idle_count() {
    std::lock_guard<std::mutex> const lock(mutex_);
    return idle_.size();
}

void QueryCache::Handle::acquire(std::string const& sql) {
    release();
    item_ = cache_->get(sql);
}

void QueryCache::Handle::release() {
    if (item_) cache_->give_back(std::move(item_));
    item_.reset();
}

}  // namespace OrvixSrv::SqliteLogger
