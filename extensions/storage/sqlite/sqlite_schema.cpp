// The database's tables and indexes, the domain rows with their GUIDs, and the one migration of stored rows.
#include <sqlite3.h>

#include <vector>

#include "sqlite_checks.h"
#include "sqlite_storage.h"

namespace OrvixSrv {

namespace {

constexpr char kCreateValueTable[] =
    "CREATE TABLE IF NOT EXISTS value (id INTEGER PRIMARY KEY, path CHAR(255) NOT NULL, name CHAR(255) NOT NULL, "
    "domainid INTEGER NOT NULL, value BLOB, type INTEGER, parentid INTEGER REFERENCES id ON DELETE CASCADE, "
    "updated INTEGER NOT NULL)";
constexpr char kCreateDomainTable[] =
    "CREATE TABLE IF NOT EXISTS domain (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name CHAR(255) NOT NULL "
    "UNIQUE, version CHAR(255) NOT NULL)";
// Files written before domains carried a GUID lack the column; their rows keep a NULL GUID, which matches
// every GUID.
constexpr char kCountGuidColumn[] = "SELECT COUNT(*) FROM pragma_table_info('domain') WHERE name='guid'";
constexpr char kAddGuidColumn[] = "ALTER TABLE domain ADD COLUMN guid CHAR(40)";
constexpr char const* kCreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS value_index ON value (id, domainid)",
    "CREATE INDEX IF NOT EXISTS value_parent_index ON value (parentid, domainid)",
    "CREATE UNIQUE INDEX IF NOT EXISTS value_path_index ON value (path, domainid)",
};

constexpr char kSelectDomain[] = "SELECT id, guid, version FROM domain WHERE name = ?";
constexpr char kSelectDomainWithoutGuid[] = "SELECT id, version FROM domain WHERE name = ?";
constexpr char kDeleteDomain[] = "DELETE FROM domain WHERE id = ?";
constexpr char kDeleteDomainValues[] = "DELETE FROM value WHERE domainid = ?";

// Older versions stored a vector element's name with the closing bracket of its index ("2]"); the element
// names are bare indices now, which the removal of vanished elements compares against.
constexpr char kMigrateVectorNames[] =
    "UPDATE value SET name = REPLACE(name, ']', '') WHERE parentid IN(SELECT id FROM value WHERE type = 5) AND "
    "instr(name, ']') > 0";

std::string column_text(sqlite3_stmt* statement, int column) {
    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, column));
    return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                           : std::string();
}

// The tables of the store; a database holding tables and none of these is another program's.
constexpr char const* kStoreTables[] = {"value", "domain"};
constexpr char kSelectTables[] =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name";

}  // namespace

std::string OrvixSqliteStorage::foreign_tables() {
    SqliteStatement select(database_, kSelectTables);
    std::string names;
    while (select.step()) {
        std::string const name = column_text(select.handle(), 0);
        for (char const* own : kStoreTables) {
            if (name == own) return {};
        }
        if (!names.empty()) names += ", ";
        names += name;
    }
    // A query that failed (no database, broken pages) says nothing about whose the file is.
    return select.last_result() == SQLITE_DONE ? names : std::string();
}

ErrorValue OrvixSqliteStorage::create_schema() {
    if (database_.exec(kCreateValueTable, true) || database_.exec(kCreateDomainTable, true)) {
        return ErrorValue::STORAGE_CREATE;
    }
    {
        SqliteStatement count(database_, kCountGuidColumn);
        if (!count.step()) return ErrorValue::STORAGE_CREATE;
        bool const has_guid = sqlite3_column_int64(count.handle(), 0) != 0;
        count.finalize();
        if (!has_guid && database_.exec(kAddGuidColumn, true)) return ErrorValue::STORAGE_CREATE;
    }
    for (char const* index : kCreateIndexes) {
        if (database_.exec(index, true)) return ErrorValue::STORAGE_CREATE;
    }
    return ErrorValue::FIRST_INIT;
}

DomainRecord OrvixSqliteStorage::find_domain(char const* domain, char const* guid) {
    SqliteStatement select(database_, kSelectDomain);
    bool with_guid = true;
    if (select.last_result() != SQLITE_OK) {
        select.prepare(database_, kSelectDomainWithoutGuid);
        with_guid = false;
        if (select.last_result() != SQLITE_OK) throw InvalidArgumentException(database_, select, select.last_result());
    }
    check(database_, select, select.bind(domain));

    DomainRecord record;
    std::vector<int64_t> stale;
    std::string_view const wanted(guid);
    while (select.step()) {
        sqlite3_stmt* const row = select.handle();
        int64_t const id = sqlite3_column_int64(row, 0);
        std::string const stored_guid = with_guid ? column_text(row, 1) : std::string();
        // Rows of the same domain name under another extension's GUID belong to that extension: they are
        // dropped and the domain starts anew.
        if (!stored_guid.empty() && stored_guid != wanted) {
            stale.push_back(id);
            continue;
        }
        record.id = id;
        record.version = column_text(row, with_guid ? 2 : 1);
    }
    select.finalize();

    for (int64_t const id : stale) {
        SqliteStatement remove_domain(database_, kDeleteDomain);
        check(database_, remove_domain, remove_domain.bind(id));
        if (!remove_domain.execute(SqliteStatement::kFinalize)) continue;
        SqliteStatement remove_values(database_, kDeleteDomainValues);
        check(database_, remove_values, remove_values.bind(id));
        remove_values.execute(SqliteStatement::kFinalize);
    }
    return record;
}

bool OrvixSqliteStorage::migrate_vector_names() {
    SqliteStatement migrate(database_, kMigrateVectorNames);
    return migrate.execute(SqliteStatement::kFinalize);
}

}  // namespace OrvixSrv
