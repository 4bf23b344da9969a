#pragma once

// What the logger keeps about sessions: the extension session IDs of the domains that deliver temporary
// events, the locales whose stored events are all localized, and the log of logins and logouts with the
// locales of the open sessions.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Helper/sqlite_statement.h"
#include "OrvixSrvExt.h"

namespace OrvixSrv::SqliteLogger {

class DatabasePair;
class EntryLimits;

enum class ExtensionSessionStep : uint8_t { Waiting = 0, DeletingOutdated = 1, Storing = 2, Stored = 3, Failed = 4 };

struct DomainSessionState {
    std::string current;
    uint8_t state = 0;
    std::set<std::string> waiting;
};

class ExtensionSessionIds {
public:
    explicit ExtensionSessionIds(DatabasePair& pair) : pair_(&pair) {}

    void prepare();
    ResultPair transition(std::string const& id, std::string const& domain, ExtensionSessionStep step);
    bool is_change_waiting(std::string const& domain);
    std::vector<std::string> current_ids();
    ResultPair delete_outdated(std::string const& domain, std::string const& id);
    void clear();

private:
    std::mutex mutex_;
    std::map<std::string, DomainSessionState> domains_;
    SqliteStatement delete_outdated_events_;
    DatabasePair* pair_;
};

class LocalizedLocales {
public:
    bool contains(std::string const& locale);
    void insert(std::string const& locale);
    void clear();
    // Keeps only the locales the other set holds and answers what is left.
    std::set<std::string> retain(std::set<std::string> const& other);
    // The locales of this set that are not keys of the map.
    std::set<std::string> difference(std::map<std::string, std::string> const& other);

private:
    std::mutex mutex_;
    std::set<std::string> locales_;
};

enum class SessionAction : int32_t { Login = 0, Logout = 1, Close = 2 };

class SessionLog {
public:
    SessionLog(EntryLimits& limits, DatabasePair& pair) : limits_(&limits), pair_(&pair) {}

    void prepare();
    void finalize_all();
    ResultPair on_session_event(Context const& context, SessionAction action);
    void remember_locale(Context const& context);
    std::set<std::string> locales();

private:
    ResultPair record(Context const& context, SessionAction action);

    std::mutex mutex_;
    EntryLimits* limits_;
    DatabasePair* pair_;
    SqliteStatement count_sessions_;
    SqliteStatement select_oldest_session_;
    SqliteStatement overwrite_session_;
    SqliteStatement insert_session_;
    std::map<std::string, std::string> session_locales_;
};

}  // namespace OrvixSrv::SqliteLogger
