#pragma once

// The embedded default store: every domain's "default" configuration kept as one row per value node in a
// single SQLite database file (the storage name with ".db" in the storage directory), every domain as one
// row with its name, version and GUID.
//
// Two locks: the connection lock serialises opening, closing and copying the file; the data lock serialises
// every statement that reads or changes rows. A write keeps its transaction open on the shared connection
// under the data lock, so any statement run on that connection by another thread meanwhile would become part
// of that transaction; that is why every row statement, also those of a load, runs under the data lock.
// Where both are needed the connection lock is taken first.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/mutex.h"
#include "Helper/server_names.h"
#include "Helper/sqlite_database.h"
#include "Helper/sqlite_statement.h"
#include "Helper/thread_annotations.h"
#include "storage_entry_points.h"

namespace OrvixSrv {

namespace SqliteStorageText {
using OrvixSrv::kDefaultConfiguration;
inline constexpr char kMultipleConfigurations[] =
    "Multiple configurations are only used in the engineering and therefore only supported by the "
    "OrvixTextStorage extension.";
inline constexpr char kReadOnly[] = "Attempt to write a readonly database.";
inline constexpr char kNotInitialized[] = "Unable to initialize storage.db.";
inline constexpr char kDomainIdPrefix[] = "Domain ID for ";
inline constexpr char kDomainIdSuffix[] = " not found in the database.";
inline constexpr char kNewerVersionPrefix[] = "The project has been created with a newer version of ";
inline constexpr char kCommitFailed[] = "Database transaction commit failed.";
inline constexpr char kOpenFailed[] = "Unable to open the storage database.";
inline constexpr char kEmptyFilePrefix[] = "The storage file ";
inline constexpr char kEmptyFileSuffix[] = " was empty and is started with defaults.";
inline constexpr char kFileLabel[] = "; File: ";
// A database whose tables are all another program's: "<kOpenFailed> <path>: it holds the tables invoices and
// none of the storage's (domain, value); the file is left as it is."
inline constexpr char kForeignTablesStart[] = ": it holds the tables ";
inline constexpr char kForeignTablesEnd[] = " and none of the storage's (domain, value); the file is left as it is.";
inline constexpr char kDatabaseError[] = "Database error ";
inline constexpr char kDeleteFailedPrefix[] = "Database error: Unable to delete ";
inline constexpr char kDeleteFailedReadOnly[] = "read-only ";
inline constexpr char kDeleteFailedSuffix[] = "database file";
inline constexpr char kDatabaseSuffix[] = ".db";
inline constexpr char kDomainVersion[] = "1.0";

// "Domain ID for D not found in the database."
inline std::string domain_id_text(char const* domain) {
    return std::string(kDomainIdPrefix) + domain + kDomainIdSuffix;
}

// The text followed by the database file and SQLite's own text for the connection's last error, so that an
// operator sees which file failed and why ("... /data/storage.db: database or disk is full").
inline std::string with_cause(std::string text, SqliteDatabase const& database) {
    return text.append(" ").append(database.path()).append(": ").append(database.error_message());
}
}  // namespace SqliteStorageText

// A domain's row: id 0 when the domain has no usable row.
struct DomainRecord {
    int64_t id = 0;
    std::string version;
};

// The prepared statements of the write path, prepared once on the store's connection and reused for every
// node of every write; the row deletions of a write are gathered into one list and run as one statement.
class StatementCache {
public:
    void prepare(SqliteDatabase& database);
    // Finalises everything, so that the connection can close.
    void reset() noexcept;
    bool prepared() const noexcept { return prepared_; }

    SqliteStatement insert;
    SqliteStatement update;
    SqliteStatement select_changed;
    SqliteStatement select_children;
    SqliteStatement select_id;
    // Deletes the rows whose ids are listed and every row below them.
    SqliteStatement remove;
    // The ids of rows to delete before the commit, as a JSON array text ("[4,17]"), bound to `remove`; "" when
    // there are none.
    std::string pending;
    // The base64 text of a Binary node while it is bound (the statements bind it without a copy).
    std::string scratch;

private:
    bool prepared_ = false;
};

// The file exists and nobody may write it by its mode bits (root passes every access check, so the mode is
// what tells a file that was made read-only).
bool is_read_only_file(std::string const& path);
// "A::B[2]" gives "A::B" and "2", "A[0]::N" gives "A[0]" and "N", "N" gives "" and "N".

class OrvixSqliteStorage final : public StorageEntry::StorageBase {
public:
    explicit OrvixSqliteStorage(IOrvixSrvExtHost* host);
    ~OrvixSqliteStorage() override;

    ResultPair load_domain(Context const& context, char const* guid, char const* configuration, Value* out,
                           char const* version, uint32_t flags) override;
    ErrorValue open(Context const& context, char const* directory, char const* name) override;
    String domain_version(Context const& context) override;
    ResultPair write_values(Context const& context, char const* guid, char const* configuration, char const* version,
                            char const* path, Value* value, uint32_t flags) override;
    ErrorValue flush(Context const& context) override;
    ErrorValue backup(Context const& context, char const* backup_name) override;
    ResultPair remove_configuration(Context const& context, char const* guid, char const* configuration) override;
    ErrorValue release_domain(Context const& context) override;
    ResultPair read_domain(Context const& context, char const* guid, char const* configuration, Value* out,
                           uint32_t flags) override;
    Value list_configurations(int only_loaded) override;
    ErrorValue on_shutdown(Context const& context) override;
    // The file and SQLite's text behind the last failed open, for the code that open answered; "" for
    // every other code.
    String error_string(ErrorValue code) override;

private:
    // sqlite_schema.cpp
    // The names of the tables of a database that has tables and none of the store's, joined by ", "; ""
    // for a database of the store, an empty one, and a file SQLite cannot read (which `check_pages` tells).
    std::string foreign_tables();
    ErrorValue create_schema();
    DomainRecord find_domain(char const* domain, char const* guid) REQUIRES(data_mutex_);
    bool migrate_vector_names() REQUIRES(data_mutex_);

    // sqlite_read.cpp
    ResultPair read_stored(char const* domain, char const* guid, Value* out) REQUIRES(data_mutex_);

    // sqlite_write.cpp
    ResultPair write_locked(char const* domain, char const* guid, char const* version, std::string const& path,
                            Value& value, uint32_t flags) REQUIRES(data_mutex_);
    bool write_node(int64_t domain_id, ConstValueRef node, std::string& path, std::string_view name, int64_t parent_id)
        REQUIRES(data_mutex_);
    bool write_row(int64_t domain_id, ConstValueRef node, std::string const& path, std::string_view name,
                   int64_t parent_id, int64_t& row_id) REQUIRES(data_mutex_);
    void bind_value_and_type(SqliteStatement& statement, ConstValueRef node) REQUIRES(data_mutex_);
    void collect_removed_children(int64_t row_id, ConstValueRef node, int64_t domain_id) REQUIRES(data_mutex_);
    int64_t row_id_of(std::string const& path, int64_t domain_id) REQUIRES(data_mutex_);

    Mutex connection_mutex_;
    // Taken after connection_mutex_ where both are held.
    Mutex data_mutex_;
    SqliteDatabase database_;
    // The code and text of the last open that failed; SUCCESS and "" after one that succeeded.
    ErrorValue open_result_ GUARDED_BY(connection_mutex_) = ErrorValue::SUCCESS;
    std::string open_error_ GUARDED_BY(connection_mutex_);
    StatementCache statements_ GUARDED_BY(data_mutex_);
    // The time written into rows changed by the running write, whole seconds since 1970.
    int64_t write_time_ GUARDED_BY(data_mutex_) = 0;
    // The running write stores a domain that has no rows yet: every row is new, none is looked up or removed.
    bool known_empty_ GUARDED_BY(data_mutex_) = false;
};

}  // namespace OrvixSrv
