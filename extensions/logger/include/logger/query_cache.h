#pragma once

// Prepared ListEvents statements, kept by their SQL text. A request borrows a statement exclusively and
// gives it back; at most `capacity` idle statements are kept, the least recently used one goes beyond that.
// A re-run of a subscription, whose SQL text is the same every time, prepares nothing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Helper/sqlite_database.h"
#include "Helper/sqlite_statement.h"
#include "OrvixSrvExt.h"

namespace OrvixSrv::SqliteLogger {

class QueryCache : public std::enable_shared_from_this<QueryCache> {
public:
    struct CacheItem {
        std::string sql;
        uint32_t hash = 0;
        Timestamp last_use;
        SqliteStatement statement;
    };

    // Holds at most one borrowed item and keeps the cache alive while it does.
    class Handle {
    public:
        explicit Handle(std::shared_ptr<QueryCache> cache) : cache_(std::move(cache)) {}
        ~Handle() { release(); }
        Handle(Handle const&) = delete;
        Handle& operator=(Handle const&) = delete;

        void acquire(std::string const& sql);
        SqliteStatement* statement() const noexcept { return item_ ? &item_->statement : nullptr; }
        void release();

    private:
        std::shared_ptr<CacheItem> item_;
        std::shared_ptr<QueryCache> cache_;
    };

    // Statements are prepared on `database`, the in-memory connection.
    QueryCache(SqliteDatabase& database, uint64_t capacity);

    std::shared_ptr<CacheItem> get(std::string const& sql);
    void clear();
    std::size_t idle_count();

private:
    void give_back(std::shared_ptr<CacheItem> item);

    uint64_t capacity_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<CacheItem>> idle_;
    SqliteDatabase* database_;
};

}  // namespace OrvixSrv::SqliteLogger
