// The logger's files and connections: what start-up finds in the working directory and leaves there, the
// durability modes, and the order of init.

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "logger/logger_schema.h"
#include "logger_fixture.h"

namespace OrvixSrv::Testing {
namespace {

using SqliteLogger::DatabasePair;

std::string single(Rows const& rows) { return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "<none>"; }

// Whether this process holds a descriptor on the file.
bool holds_open(std::string const& path) {
    // On Linux each entry here is a symbolic link to what the descriptor has open. The targets are
    // compared as text, so the path has to be absolute and in the form the kernel reports.
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A descriptor can be gone between the listing and this read. The error code turns that
        // into a skipped entry where the other overload would throw and end the test.
        auto const target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == path) return true;
    }
    return false;
}

void make_outdated(std::string const& path, char const* sql) { file_exec(path, sql); }

// Reads in binary, byte for byte. A file that cannot be opened gives an empty string, not an
// error, so callers that care have to check that it exists.
std::string file_bytes(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A current log of some dozen pages whose pages past the first carry 512 random bytes every 8 KiB: the
// header reads well, the rows do not.
void make_broken_pages(std::string const& path) {
    std::string script;
    // The logger's own statements build the tables, so start-up is not stopped by an old layout or
    // version and gets as far as the damaged rows. The expected reason for this case is the
    // malformed image, not a version.
    for (int i = 0; i < SqliteLogger::kSchemaStatementCount; ++i)
        script += SqliteLogger::schema_statement(i, "255") + ";";
    // The count and the text length set the file size: 300 parameters of 300 characters are 90000
    // bytes of text alone, over 21 pages of 4096 bytes. Far fewer rows would leave little past the
    // first page to damage.
    for (int i = 1; i <= 300; ++i) {
        script += "INSERT INTO event_with_msg_or_alarm_as_payload (pendingChange, payloadType, severity, eventName, "
                  "payloadName, timeRaised, timeReceived) VALUES (0, 3, 1, 'E', 'M', 1, " +
                  std::to_string(i) + ");INSERT INTO msg_or_alarm_parameter VALUES (" + std::to_string(i) +
                  ", 1, 'p', 4, '" + std::string(300, 'z') + "');";
    }
    file_exec(path, script);
    std::string bytes = file_bytes(path);
    // The fixed seed gives the same damage on every run, so the reason SQLite reports does not
    // vary.
    std::mt19937 bits(7);
    // The damage falls at 4096, 12288, 20480 and so on. Starting at 4096 leaves the SQLite header
    // at the front of the file intact; with pages of 4096 bytes each hit also overwrites the start
    // of a page, where its b-tree header lies. The bound keeps the last 512 bytes inside the
    // buffer.
    for (std::size_t at = 4096; at + 512 <= bytes.size(); at += 8192) {
        for (std::size_t i = 0; i < 512; ++i) bytes[at + i] = static_cast<char>(bits());
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // damaged file is complete when the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Adds nothing to the fixture; it gives these cases a suite name of their own.
class LoggerDatabaseTest : public LoggerTest {};

TEST_F(LoggerDatabaseTest, entry_points_check_their_arguments) {
    void* const library = logger_library();
    ASSERT_NE(library, nullptr) << dlerror();
    auto const version = reinterpret_cast<ExtGetApiVersionFunction>(dlsym(library, kExtGetApiVersionEntry));
    auto const create = reinterpret_cast<ExtCreateFunction>(dlsym(library, kExtCreateEntry));
    ASSERT_NE(version, nullptr);
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(version(nullptr), ErrorValue::INVALID_PARAMETER);
    // Starts at 0, so the 25 expected below has to come from the call.
    int32_t written = 0;
    EXPECT_EQ(version(&written), ErrorValue::SUCCESS);
    EXPECT_EQ(written, 25);
    IOrvixSrvExt* extension = reinterpret_cast<IOrvixSrvExt*>(this);
    EXPECT_EQ(create(nullptr, &extension), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(create(&host_, nullptr), ErrorValue::INVALID_PARAMETER);
    // Nothing but the two entry points leaves the library.
    EXPECT_EQ(dlsym(library, "_ZN8OrvixSrv12SqliteLogger17OrvixSqliteLoggerD0Ev"), nullptr);
}

// What start-up does with what it finds in the working directory.
TEST_F(LoggerDatabaseTest, start_keeps_a_current_file_and_sets_others_aside) {
    // One situation and its expected outcome. The prepare function gets the path of logger.db in a
    // fresh directory and may leave it absent. The text is compared exactly and is empty on
    // success.
    struct Case {
        char const* name;
        std::function<void(std::string const&)> prepare;
        ErrorValue result;
        char const* text;
        bool backed_up;
        // What the backup holds, when there is one: the old version (or "junk" for a file that is no database).
        char const* backup_holds;
        // Why the file was set aside, as the console line and the Warning in the new log say; "" for none.
        char const* reason;
    };
    std::vector<Case> const cases = {
        {"empty directory", [](std::string const&) {}, ErrorValue::SUCCESS, "", false, "", ""},
        {"version 52",
         [](std::string const& path) {
             // Version 52 is one below the current 53, the nearest outdated value. The reason
             // expected for this case names both numbers.
             make_outdated(path,
                           "CREATE TABLE state_variables (name CHAR(255) UNIQUE NOT NULL, value INTEGER NOT NULL);"
                           "INSERT INTO state_variables VALUES ('current_db_schema_version', 52);");
         },
         ErrorValue::SUCCESS, "", true, "52", "its schema version is 52, not 53"},
        {"table log",
         [](std::string const& path) { make_outdated(path, "CREATE TABLE log (x); INSERT INTO log VALUES (1);"); },
         ErrorValue::SUCCESS, "", true, "log", "it has the layout of an old version (a table named log)"},
        {"no version row",
         [](std::string const& path) {
             // The table exists but has no row, which has to be told apart from a wrong version:
             // the reason says that no version is named.
             make_outdated(path,
                           "CREATE TABLE state_variables (name CHAR(255) UNIQUE NOT NULL, value INTEGER NOT NULL);");
         },
         ErrorValue::SUCCESS, "", true, "", "it names no schema version"},
        {"not a database",
         [](std::string const& path) {
             // The text does not begin with SQLite's header string, so the failure comes from
             // SQLite itself. The reason here and the one for broken pages are SQLite's own error
             // texts, passed on unchanged.
             std::ofstream(path) << "junk that is no SQLite database, long enough to be read";
         },
         ErrorValue::SUCCESS, "", true, "junk", "file is not a database"},
        {"broken pages", make_broken_pages, ErrorValue::SUCCESS, "", true, "same", "database disk image is malformed"},
        {"read-only outdated",
         [](std::string const& path) {
             // The table has to be written before the mode is changed to read-only. This case
             // expects a backup although init fails, and an empty reason, because neither the
             // console nor the host is told.
             make_outdated(path, "CREATE TABLE log (x);");
             ::chmod(path.c_str(), 0444);
         },
         ErrorValue::FILESYSTEM, "Database error: Unable to delete read-only database file", true, "log", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the host and the logger, so it is destroyed after them.
        ScratchDirectory const directory;
        std::string const path = directory.file("logger.db");
        c.prepare(path);
        // Taken before init, since the start moves the file away; the broken pages case later
        // compares its backup with these bytes.
        std::string const prepared = std::filesystem::exists(path) ? file_bytes(path) : "";
        LoggerHost host;
        std::string said;
        {
            // The logger lives in this inner block, so it is gone before the files are examined
            // below, while the host and its collected messages remain.
            SqliteLogger::OrvixSqliteLogger logger(&host);
            ::testing::internal::CaptureStdout();
            // The output is captured around init alone and compared whole further down, so any
            // additional line printed during start-up fails the case.
            ResultPair const result = logger.init(Context(kLoggerDomain), Value());
            said = ::testing::internal::GetCapturedStdout();
            // The Warning goes with the first event the host hands over.
            if (result == ErrorValue::SUCCESS) {
                ASSERT_EQ(host.events()->on_change(Context("Plant"), make_message_event({}), String("")),
                          ErrorValue::SUCCESS);
                // The second event shows that the Warning is not repeated: the list of warnings is
                // expected to hold exactly one entry after both calls. It also brings the entry
                // counter to the 2 checked below.
                ASSERT_EQ(host.events()->on_change(Context("Plant"), make_message_event({}), String("")),
                          ErrorValue::SUCCESS);
            }
            EXPECT_EQ(result.result(), c.result);
            EXPECT_STREQ(result.text(), c.text);
            if (result == ErrorValue::SUCCESS) {
                // Reached only after a successful init, as a failed one leaves no listener to ask
                // for. The shutdown comes before the entry counter is read from the file.
                auto* const shutdown = host.listener<IOrvixSrvShutdownListener>(ListenerType::Shutdown);
                ASSERT_NE(shutdown, nullptr);
                EXPECT_EQ(shutdown->on_shutdown(Context(kLoggerDomain)), ErrorValue::SUCCESS);
            }
        }
        std::vector<std::string> const backups = directory.backups();
        // Ends the test on a wrong count, because the code below takes the first backup without a
        // further check.
        ASSERT_EQ(backups.size(), c.backed_up ? 1U : 0U);
        ASSERT_TRUE(std::filesystem::exists(path));
        // Each matching message becomes one string of four parts joined by "|": the logger's
        // domain, the path of the log, the path of the backup and the reason. One comparison then
        // checks the count, the order and the content.
        std::vector<std::string> told;
        for (Message const& message : host.sent_messages) {
            if (std::string(message.name()) != "LOG_DATABASE_SET_ASIDE") continue;
            EXPECT_EQ(message.severity(), Severity::Warning);
            ConstValueRef const parameters = message.parameters();
            told.push_back(std::string(parameters["0"].get_string()) + "|" + parameters["1"].get_string() + "|" +
                           parameters["2"].get_string() + "|" + parameters["3"].get_string());
        }
        // An empty reason covers two cases: the empty directory, where nothing was set aside, and
        // the read-only file, where a backup exists but start-up failed.
        if (*c.reason == '\0') {
            EXPECT_TRUE(told.empty());
            EXPECT_EQ(said, "");
        } else {
            std::string const backup = directory.file(backups.at(0).c_str());
            EXPECT_EQ(told, (std::vector<std::string>{std::string(kLoggerDomain) + "|" + path + "|" + backup + "|" +
                                                      c.reason}));
            EXPECT_EQ(said, "The logger database " + path + " (" + c.reason + ") was set aside as " + backup +
                                "; a new log begins.\n");
        }
        if (c.result == ErrorValue::SUCCESS) {
            EXPECT_EQ(
                single(file_rows(path, "SELECT value FROM state_variables WHERE name = 'current_db_schema_version'")),
                "53");
            // A new log, with only the two events of the test.
            EXPECT_EQ(single(file_rows(path, "SELECT value FROM state_variables WHERE name = 'current_log_entry'")),
                      "2");
        } else {
            // Never deleted: the read-only file is still the old one.
            EXPECT_EQ(file_rows(path, "SELECT name FROM sqlite_master WHERE name = 'log'").size(), 1U);
        }
        if (!backups.empty()) {
            std::string const backup = directory.file(backups[0].c_str());
            // "backup_" + the time with '_' for ':' + ".logger.db".
            EXPECT_EQ(backups[0].find(':'), std::string::npos);
            // The suffix ".logger.db" has 10 characters, hence the 10 taken from the end.
            EXPECT_EQ(backups[0].substr(backups[0].size() - 10), ".logger.db");
            // Selects how the backup is examined; with an empty value its content is not compared.
            std::string const holds = c.backup_holds;
            if (holds == "junk") {
                std::ifstream in(backup);
                std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_EQ(content.rfind("junk", 0), 0U);
            } else if (holds == "log") {
                EXPECT_EQ(file_rows(backup, "SELECT name FROM sqlite_master WHERE name = 'log'").size(), 1U);
            } else if (holds == "52") {
                EXPECT_EQ(single(file_rows(backup, "SELECT value FROM state_variables")), "52");
            } else if (holds == "same") {
                // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not
                // two whole binary files.
                EXPECT_TRUE(file_bytes(backup) == prepared) << "the file was not kept as it was";
            }
        }
    }
}

TEST_F(LoggerDatabaseTest, a_restart_keeps_the_stored_events_and_backs_nothing_up) {
    ASSERT_EQ(start().result(), ErrorValue::SUCCESS);
    Value parameters;
    parameters.ensure_object().insert("0", Value("zero"));
    MessageFields fields;
    fields.parameters = parameters;
    change(make_message_event(fields));
    flush();
    stop();
    // The second start has to load the file into the memory database, which is why the checks
    // below read memory. The event keeps id 1 and its parameter comes back with it.
    ASSERT_EQ(start().result(), ErrorValue::SUCCESS);
    EXPECT_TRUE(scratch_.backups().empty());
    EXPECT_EQ(memory("SELECT id, eventName FROM event_with_msg_or_alarm_as_payload"), (Rows{{"1", "Event"}}));
    EXPECT_EQ(memory("SELECT name, data FROM msg_or_alarm_parameter"), (Rows{{"0", "zero"}}));
}

TEST_F(LoggerDatabaseTest, vacuum_on_startup_keeps_the_events) {
    ASSERT_EQ(start().result(), ErrorValue::SUCCESS);
    change(make_message_event({}));
    flush();
    stop();
    // Set between the two starts, so the vacuum meets a file that already holds an event. The next
    // event has to get id 2 in both databases, which shows that the numbering went on.
    host_.config["VACUUM_ON_STARTUP"] = Value(true);
    ASSERT_EQ(start().result(), ErrorValue::SUCCESS);
    change(make_message_event({}));
    flush();
    EXPECT_EQ(file("SELECT id FROM event_with_msg_or_alarm_as_payload ORDER BY id"), (Rows{{"1"}, {"2"}}));
    EXPECT_EQ(memory("SELECT id FROM event_with_msg_or_alarm_as_payload ORDER BY id"), (Rows{{"1"}, {"2"}}));
}

TEST_F(LoggerDatabaseTest, a_mode_outside_zero_to_four_fails_and_closes_both) {
    // 5 and -1 are the nearest values outside the range, 17 lies well beyond it.
    for (int const mode : {5, -1, 17}) {
        SCOPED_TRACE(mode);
        ScratchDirectory const directory;
        LoggerHost host;
        host.config["MODE"] = Value(mode);
        SqliteLogger::OrvixSqliteLogger logger(&host);
        EXPECT_EQ(logger.init(Context(kLoggerDomain), Value()).result(), ErrorValue::INVALID_FIELD);
        // The logger still exists here, so the closing has to be done by the failing init and not
        // by the destructor.
        EXPECT_FALSE(logger.databases().persistent().is_open());
        EXPECT_FALSE(logger.databases().memory().is_open());
        EXPECT_FALSE(holds_open(directory.file("logger.db")));
        // With no listener left at the host, no later event can reach the closed databases.
        EXPECT_TRUE(host.registered.empty());
    }
}

TEST_F(LoggerDatabaseTest, modes_set_the_file_and_memory_runs_without_sync_or_journal_file) {
    struct Case {
        int mode;
        char const* synchronous;  // 0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA
        char const* journal;
    };
    // Modes 1 and 2 have the same sync level and differ in the journal alone; modes 0, 1, 3 and 4
    // keep the persistent journal and step the sync level down from 3 to 0.
    for (Case const c : {Case{0, "3", "persist"}, Case{1, "2", "persist"}, Case{2, "2", "memory"},
                         Case{3, "1", "persist"}, Case{4, "0", "persist"}}) {
        SCOPED_TRACE(c.mode);
        ScratchDirectory const directory;
        DatabasePair pair("logger.db");
        ASSERT_EQ(pair.open().result(), ErrorValue::SUCCESS);
        ASSERT_EQ(pair.set_modes(c.mode).result(), ErrorValue::SUCCESS);
        // The sync level and the foreign key switch belong to a connection, not to the file. They
        // have to be asked through the pair's own handles; a second connection would report its
        // own settings.
        EXPECT_EQ(single(query_rows(pair.persistent().handle(), "PRAGMA synchronous")), c.synchronous);
        EXPECT_EQ(single(query_rows(pair.persistent().handle(), "PRAGMA journal_mode")), c.journal);
        EXPECT_EQ(single(query_rows(pair.persistent().handle(), "PRAGMA foreign_keys")), "1");
        EXPECT_EQ(single(query_rows(pair.memory().handle(), "PRAGMA synchronous")), "0");
        EXPECT_EQ(single(query_rows(pair.memory().handle(), "PRAGMA journal_mode")), "memory");
        EXPECT_EQ(single(query_rows(pair.memory().handle(), "PRAGMA foreign_keys")), "1");
        pair.close();
    }
}

TEST_F(LoggerDatabaseTest, the_width_goes_into_new_tables_only) {
    host_.config["MAXENTRYLENGTH"] = Value(40);
    ASSERT_EQ(start().result(), ErrorValue::SUCCESS);
    stop();
    // The second start finds tables made with 40 and has to leave them so. SQLite keeps the text
    // of CREATE TABLE in sqlite_master, which is why the width can be read back from there.
    host_.config["MAXENTRYLENGTH"] = Value(80);
    ASSERT_EQ(start().result(), ErrorValue::SUCCESS);
    std::string const table =
        single(file("SELECT sql FROM sqlite_master WHERE name = 'event_with_msg_or_alarm_as_payload'"));
    EXPECT_NE(table.find("eventName CHAR(40) NOT NULL"), std::string::npos) << table;
    EXPECT_NE(table.find("payloadName CHAR(40) NOT NULL"), std::string::npos) << table;
}

// A listener call may come the moment the listener is registered: the schema and the statements are there.
TEST_F(LoggerDatabaseTest, listeners_are_registered_after_the_schema_and_the_statements) {
    std::vector<std::size_t> tables_at_registration;
    // The hook runs during registration, so while init is still at work. It records 1 when the
    // event table is already in the file and 0 when it is not.
    host_.on_register = [&](IOrvixSrvListener* listener) {
        tables_at_registration.push_back(
            file("SELECT name FROM sqlite_master WHERE name = 'event_with_msg_or_alarm_as_payload'").size());
        if (listener->type() == ListenerType::Event) {
            // Stored at once, before init has returned.
            auto* const events = static_cast<IOrvixSrvEventListener*>(listener);
            EXPECT_EQ(events->on_change(Context("Plant"), make_message_event({}), String("")), ErrorValue::SUCCESS);
            EXPECT_EQ(events->on_remove_event(Context("Plant"), Event(), String("")), ErrorValue::SUCCESS);
        }
    };
    ASSERT_EQ(start(Kind::Module).result(), ErrorValue::SUCCESS);
    // Five listeners are registered for this kind, and each has to find the table present; a
    // registration moved ahead of the schema would show as a 0 at its position.
    EXPECT_EQ(tables_at_registration, (std::vector<std::size_t>{1, 1, 1, 1, 1}));
    EXPECT_EQ(file("SELECT eventName, pendingChange FROM event_with_msg_or_alarm_as_payload"), (Rows{{"Event", "0"}}));
}

TEST_F(LoggerDatabaseTest, a_failed_registration_leaves_no_listener_and_closes_the_file) {
    // The first, a middle and the last of the five registrations, counted from 0.
    for (int const failing : {0, 3, 4}) {
        SCOPED_TRACE(failing);
        ScratchDirectory const directory;
        LoggerHost host;
        host.fail_registration_at = failing;
        SqliteLogger::OrvixSqliteLogger logger(&host);
        ResultPair const result = logger.init(Context(kLoggerDomain), Value());
        EXPECT_EQ(result.result(), ErrorValue::ENTRY_NOT_FOUND);
        EXPECT_STREQ(result.text(), "Failed to register listeners");
        EXPECT_TRUE(host.registered.empty());
        // Five in every round, even when the first registration fails: the clean-up unregisters
        // all the listeners without regard to which were accepted.
        EXPECT_EQ(host.unregistered, 5);
        EXPECT_FALSE(holds_open(directory.file("logger.db")));
    }
}

TEST_F(LoggerDatabaseTest, the_files_beside_the_library_read_as_json) {
    // The files are looked for in the directory of the built library, so the build has to place
    // them there.
    std::filesystem::path const directory = std::filesystem::path(ORVIX_SQLITE_LOGGER_PATH).parent_path();
    for (char const* name :
         {"OrvixSqliteLogger.Config.json", "OrvixSqliteLogger.Schema.json", "OrvixSqliteLogger.Language.en.json"}) {
        SCOPED_TRACE(name);
        std::ifstream in(directory / name);
        ASSERT_TRUE(in.good());
        std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Value value;
        EXPECT_EQ(value.parse_json(text.data(), text.size()).result(), ErrorValue::SUCCESS);
        if (std::string(name) == "OrvixSqliteLogger.Config.json") {
            // Only administrators may clear.
            for (char const* command : {"Clear", "ClearLocalizations"}) {
                ConstValueRef const groups = ConstValueRef(value)["symbols"][command]["userGroups"];
                // Exactly one group, so a second one added to either command fails here; the size
                // also has to hold before the first element is read.
                ASSERT_EQ(groups.size(), 1U) << command;
                EXPECT_STREQ(groups[0].get_string(), "__SystemAdministrators");
            }
        }
        if (std::string(name) == "OrvixSqliteLogger.Schema.json") {
            // The schema has to refuse a limit of 0 entries.
            EXPECT_EQ(ConstValueRef(value)["properties"]["MAXENTRIES"]["minimum"].get_int32(), 1);
        }
    }
}

}  // namespace
}  // namespace OrvixSrv::Testing
