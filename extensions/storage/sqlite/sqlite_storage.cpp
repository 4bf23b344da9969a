// The store object: opening and closing the database file, loading with its version bookkeeping, backup and
// removal. The schema is in sqlite_schema.cpp, reading in sqlite_read.cpp, writing in sqlite_write.cpp.
#include "sqlite_storage.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Helper/error_values.h"
#include "Helper/file.h"
#include "Helper/path_text.h"
#include "storage_paths.h"

namespace OrvixSrv {

namespace {

using SqliteStorageText::kDatabaseError;
using SqliteStorageText::kDatabaseSuffix;
using SqliteStorageText::kDefaultConfiguration;
using SqliteStorageText::kDeleteFailedPrefix;
using SqliteStorageText::kDeleteFailedReadOnly;
using SqliteStorageText::kDeleteFailedSuffix;
using SqliteStorageText::kDomainVersion;
using SqliteStorageText::kEmptyFilePrefix;
using SqliteStorageText::kEmptyFileSuffix;
using SqliteStorageText::kForeignTablesEnd;
using SqliteStorageText::kForeignTablesStart;
using SqliteStorageText::kMultipleConfigurations;
using SqliteStorageText::kNewerVersionPrefix;
using SqliteStorageText::kNotInitialized;
using SqliteStorageText::kOpenFailed;
using SqliteStorageText::kReadOnly;

char const* or_empty(char const* text) noexcept { return text != nullptr ? text : ""; }

bool is_default_configuration(char const* configuration) noexcept {
    return configuration != nullptr && std::strcmp(configuration, kDefaultConfiguration) == 0;
}

// The file exists and holds no bytes.
bool is_empty_file(std::string const& path) {
    // The system's own call, not the file-system seam: open runs before the server keeps the library, and
    // the seam's first use in the library's copy of the helper makes objects that would outlive a library
    // unloaded after a failed open.
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_size == 0;
}

}  // namespace

bool is_read_only_file(std::string const& path) {
    if (path.empty()) return false;
    File::FileInfo const info = File::file_info(path);
    return (info.kind & File::kKindMissing) == 0 && (info.kind & File::kKindDirectory) == 0 &&
           (info.kind & File::kKindReadOnly) != 0;
}

OrvixSqliteStorage::OrvixSqliteStorage(IOrvixSrvExtHost* host) : StorageBase(host) {}

OrvixSqliteStorage::~OrvixSqliteStorage() {
    MutexLock lock(data_mutex_);
    statements_.reset();
}

ErrorValue OrvixSqliteStorage::open(Context const&, char const* directory, char const* name) {
    if (directory == nullptr || name == nullptr) return ErrorValue::INVALID_PARAMETER;
    // The storage name becomes the database's file name: a name that could leave the directory is refused
    // before anything is created.
    if (!StorageEntry::is_storable_name(name)) return ErrorValue::INVALID_PARAMETER;
    MutexLock lock(connection_mutex_);
    // Multi-thread mode (each connection serialises itself, Helper opens them so); the process may already
    // have initialised SQLite, which answers SQLITE_MISUSE and keeps its mode.
    int const configured = sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    if (configured == SQLITE_OK) {
        if (sqlite3_initialize() != SQLITE_OK) return ErrorValue::DATABASE;
    } else if (configured != SQLITE_MISUSE) {
        return ErrorValue::DATABASE;
    }
    std::string const path = File::combine(directory, std::string(name) + kDatabaseSuffix);
    // SQLite takes a file of no bytes for a new database, so the start goes on with the defaults; checked
    // before the open, which creates a missing file empty.
    bool const was_empty = is_empty_file(path);
    database_.open(path, false);
    // Nothing is written before the file is known to be ours and whole: a file of another program, or one
    // with broken pages, stays as it was for whoever can still use or mend it.
    if (std::string const foreign = foreign_tables(); !foreign.empty()) {
        open_result_ = ErrorValue::STORAGE;
        open_error_ = std::string(kOpenFailed) + " " + path + kForeignTablesStart + foreign + kForeignTablesEnd;
        return open_result_;
    }
    // A file that did not open fails the check, and so does a file that is no database (cut short, random
    // bytes, a text) or one whose pages are broken: SQLite reads every page there.
    ErrorValue result = ErrorValue::DATABASE;
    // The whole file is read, which the storage file, small as it is, affords at every start.
    std::string const cause = database_.broken_pages();
    if (cause.empty() && !database_.exec("PRAGMA journal_mode=WAL;", false) &&
        !database_.exec("PRAGMA synchronous=OFF;", false)) {
        result = create_schema();
    }
    if (result != ErrorValue::FIRST_INIT) {
        open_result_ = result;
        open_error_ = cause.empty() ? SqliteStorageText::with_cause(kOpenFailed, database_)
                                    : std::string(kOpenFailed) + " " + path + ": " + cause;
        return result;
    }
    open_result_ = ErrorValue::SUCCESS;
    open_error_.clear();
    if (was_empty) {
        std::string const line = kEmptyFilePrefix + path + kEmptyFileSuffix + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    return result;
}

String OrvixSqliteStorage::error_string(ErrorValue code) {
    MutexLock lock(connection_mutex_);
    return code == open_result_ ? String(open_error_.c_str()) : String();
}

ResultPair OrvixSqliteStorage::load_domain(Context const& context, char const* guid, char const* configuration,
                                           Value* out, char const* version, uint32_t flags) {
    {
        MutexLock connection(connection_mutex_);
        if (is_read_only_file(database_.path())) {
            MutexLock data(data_mutex_);
            statements_.reset();
            database_.close();
            return ResultPair(ErrorValue::INIT, kReadOnly);
        }
    }
    if (!is_default_configuration(configuration))
        return ResultPair(ErrorValue::NOT_IMPLEMENTED, kMultipleConfigurations);
    {
        MutexLock connection(connection_mutex_);
        if (!database_.is_open() || database_.state() != kSqliteStateOk) {
            return ResultPair(ErrorValue::STORAGE, kNotInitialized);
        }
    }
    if (out == nullptr) return ErrorValue::INVALID_PARAMETER;

    char const* const domain = context.domain();
    guid = or_empty(guid);
    MutexLock data(data_mutex_);
    out->set_type(ValueType::Null);
    ResultPair read = read_stored(domain, guid, out);
    if (read.result() != ErrorValue::SUCCESS) return ResultPair(ErrorValue::STORAGE_FILE_NOT_FOUND, read.text());

    DomainRecord stored;
    try {
        stored = find_domain(domain, guid);
    } catch (DatabaseException const&) {
        stored = {};
    }
    if (stored.id == 0) return ResultPair(ErrorValue::INVALID_DOMAIN, domain);

    int const order = Strings::compare_versions(or_empty(version), stored.version.c_str());
    if (order == 2 || (flags & kStorageLoadAfterUpgrade) != 0) {
        if (!migrate_vector_names()) return ResultPair(ErrorValue::STORAGE, kNotInitialized);
        return ResultPair(ErrorValue::UPGRADE, stored.version);
    }
    if (order == 1) return ResultPair();
    return ResultPair(ErrorValue::STORAGE, std::string(kNewerVersionPrefix) + domain + ".");
}

ResultPair OrvixSqliteStorage::read_domain(Context const& context, char const* guid, char const* configuration,
                                           Value* out, uint32_t) {
    if (!is_default_configuration(configuration))
        return ResultPair(ErrorValue::NOT_IMPLEMENTED, kMultipleConfigurations);
    if (out == nullptr) return ErrorValue::INVALID_PARAMETER;
    MutexLock data(data_mutex_);
    return read_stored(context.domain(), or_empty(guid), out);
}

ResultPair OrvixSqliteStorage::write_values(Context const& context, char const* guid, char const* configuration,
                                            char const* version, char const* path, Value* value, uint32_t flags) {
    if (!is_default_configuration(configuration))
        return ResultPair(ErrorValue::NOT_IMPLEMENTED, kMultipleConfigurations);
    if (value == nullptr) return ErrorValue::INVALID_PARAMETER;
    MutexLock data(data_mutex_);
    return write_locked(context.domain(), or_empty(guid), or_empty(version), or_empty(path), *value, flags);
}

String OrvixSqliteStorage::domain_version(Context const&) { return String(kDomainVersion); }

// Every write is committed before write_values returns.
ErrorValue OrvixSqliteStorage::flush(Context const&) { return ErrorValue::SUCCESS; }

ErrorValue OrvixSqliteStorage::release_domain(Context const&) { return ErrorValue::SUCCESS; }

Value OrvixSqliteStorage::list_configurations(int) {
    Value names;
    names.ensure_vector() << Value(kDefaultConfiguration);
    return names;
}

ErrorValue OrvixSqliteStorage::backup(Context const& context, char const* backup_name) {
    if (backup_name == nullptr) return ErrorValue::INVALID_PARAMETER;
    char const* const domain = context.domain();
    // Both names become part of the copy's file name. The server passes a bare backup name, so the copy lies in
    // the process's current directory, where an operator finds the copies of every store.
    if (!StorageEntry::is_storable_name(backup_name) || !StorageEntry::is_storable_name(domain))
        return ErrorValue::INVALID_PARAMETER;
    MutexLock connection(connection_mutex_);
    // The online copy reads through the shared connection; a write's open transaction must not be copied.
    MutexLock data(data_mutex_);
    std::string const& source = database_.path();
    std::string const target_name = std::string(backup_name) + "." + File::file_name(source) + "." + domain;
    if (database_.backup(target_name) != SQLITE_OK) {
        return ErrorValue::STORAGE_BACKUP;
    }
    return ErrorValue::SUCCESS;
}

ResultPair OrvixSqliteStorage::remove_configuration(Context const&, char const* guid, char const* configuration) {
    char const* const name = or_empty(configuration);
    bool const whole_store =
        (*name == '\0' || std::strcmp(name, kDefaultConfiguration) == 0) && *or_empty(guid) == '\0';
    if (!whole_store) return ErrorValue::NOT_IMPLEMENTED;

    MutexLock connection(connection_mutex_);
    MutexLock data(data_mutex_);
    statements_.reset();
    std::string const path = database_.path();
    int const closed = database_.close();
    if (closed != SQLITE_OK && closed != SQLITE_MISUSE) {
        return ResultPair(ErrorValue::UNEXPECTED, kDatabaseError + std::to_string(closed));
    }
    if (!File::delete_file(path, 0)) {
        std::string text = kDeleteFailedPrefix;
        if (is_read_only_file(path)) text += kDeleteFailedReadOnly;
        text += kDeleteFailedSuffix;
        return ResultPair(ErrorValue::UNEXPECTED, text);
    }
    // A journal left by another connection would otherwise be replayed into a new database of the same name.
    for (char const* suffix : {"-wal", "-shm"}) {
        if (File::is_file(path + suffix)) File::delete_file(path + suffix, 0);
    }
    return ResultPair();
}

ErrorValue OrvixSqliteStorage::on_shutdown(Context const&) {
    MutexLock connection(connection_mutex_);
    MutexLock data(data_mutex_);
    statements_.reset();
    return database_.close() == SQLITE_OK ? ErrorValue::SUCCESS : ErrorValue::DATABASE;
}

}  // namespace OrvixSrv

ORVIX_STORAGE_ENTRY_POINTS(OrvixSrv::OrvixSqliteStorage)
