/*
 * Reads three facts from a SQLite database with fixed queries: the endpoint texts, the project
 * name and whether a password is stored. Each query runs through one helper that collects the
 * first column of its rows as text. A failed open returns before any output is touched, while a
 * failed close is reported after all three have been filled. Endpoints are added to what the
 * caller's vector holds; the other two outputs are overwritten.
 */
#include "instance_storage.h"

#include "Helper/sqlite_database.h"
#include "Helper/sqlite_statement.h"

namespace OrvixSrv {

namespace {

// The value rows of one domain whose path matches; in the order they were stored (a path order would put
// "ENDPOINTS[10]" before "ENDPOINTS[2]").
constexpr char kEndpointsQuery[] = "SELECT value FROM value LEFT JOIN domain ON domain.id = value.domainid "
                                   "WHERE value.path LIKE 'ENDPOINTS[%' AND domain.name = 'OrvixSrv' ORDER BY value.id";
// LIKE without a wildcard compares the whole path, but ignores ASCII case: 'ProjectName' matches
// too.
constexpr char kProjectNameQuery[] =
    "SELECT value FROM value LEFT JOIN domain ON domain.id = value.domainid "
    "WHERE value.path LIKE 'PROJECTNAME' AND domain.name = 'OrvixSrv' ORDER BY value.id";
// Compared with '=' because '_' in a LIKE pattern stands for any one character.
constexpr char kAdminPasswordQuery[] =
    "SELECT value FROM value LEFT JOIN domain ON domain.id = value.domainid "
    "WHERE value.path = 'USERS::__SystemAdministrator::PASSWORD' AND domain.name = 'OrvixUserManagement'";

constexpr char kUnableToOpen[] = "Unable to open storage database at '";
constexpr char kUnableToClose[] = "Unable to close storage database at '";
constexpr char kQuoteEnd[] = "'.";

// The first column of every row; stops at the first row that cannot be read.
std::vector<std::string> first_column(SqliteDatabase& database, char const* sql) {
    std::vector<std::string> texts;
    // Local to this call, so no statement outlives its query and is still open when the database
    // is closed.
    SqliteStatement statement(database, sql);
    while (statement.step()) {
        std::string text;
        statement >> text;
        texts.push_back(std::move(text));
    }
    return texts;
}

}  // namespace

ResultPair read_instance_storage(std::string const& database_path, std::vector<std::string>& endpoints,
                                 std::string& project_name, bool& admin_password_set) {
    SqliteDatabase database;
    database.open(database_path, true);
    if (!database.is_open()) return ResultPair(ErrorValue::STORAGE, kUnableToOpen + database_path + kQuoteEnd);
    {
        std::vector<std::string> const stored = first_column(database, kEndpointsQuery);
        endpoints.insert(endpoints.end(), stored.begin(), stored.end());
        std::vector<std::string> const names = first_column(database, kProjectNameQuery);
        project_name = names.empty() ? std::string() : names.front();
        std::vector<std::string> const passwords = first_column(database, kAdminPasswordQuery);
        // A missing row and an empty stored text both count as no password.
        admin_password_set = !passwords.empty() && !passwords.front().empty();
    }
    if (database.close() != 0) return ResultPair(ErrorValue::STORAGE, kUnableToClose + database_path + kQuoteEnd);
    return ResultPair();
}

}  // namespace OrvixSrv
