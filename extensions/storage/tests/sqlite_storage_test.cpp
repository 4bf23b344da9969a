// The SQLite store through its library, as the server loads it: every test opens a store of its own on a
// database in a fresh temporary directory, and checks the file through a connection of its own.
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvixSrvExt.h"
#include "json_values.h"
#include "null_host.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

constexpr char kSqliteGuid[] = "6D1A2B3C-0000-4000-8000-00000000000A";
constexpr char kOtherGuid[] = "6D1A2B3C-0000-4000-8000-00000000000B";
constexpr char kMultiple[] =
    "Multiple configurations are only used in the engineering and therefore only supported by the "
    "OrvixTextStorage extension.";

using Testing::json_text;
using Testing::json_value;

// A connection of the test's own to the store's file; its waits outlast the store's transactions.
class Raw {
public:
    explicit Raw(std::string const& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db_, 60000);
    }
    ~Raw() { sqlite3_close_v2(db_); }
    Raw(Raw const&) = delete;
    Raw& operator=(Raw const&) = delete;

    void exec(std::string const& sql) {
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << sql << ": " << (message != nullptr ? message : "");
        sqlite3_free(message);
    }
    // The first column of every row as text, "NULL" for SQL NULL.
    std::vector<std::string> column(std::string const& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, 0));
            out.emplace_back(text != nullptr ? text : "NULL");
        }
        sqlite3_finalize(statement);
        return out;
    }
    std::string one(std::string const& sql) {
        std::vector<std::string> const rows = column(sql);
        return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
    }

private:
    sqlite3* db_ = nullptr;
};

std::string domain_rows(char const* domain) {
    return std::string("(SELECT id FROM domain WHERE name = '") + domain + "')";
}

// Opened once and kept for the whole run, as the server keeps its store until it exits: the helper code
// inside the library keeps process-lifetime objects (the file-system seam) that are never freed, and would
// show as leaks once the library were unloaded.
void* storage_library() {
    static void* const handle = dlopen(ORVIX_SQLITE_STORAGE_PATH, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

class SqliteStore : public ::testing::Test {
protected:
    void SetUp() override {
        void* const handle = storage_library();
        ASSERT_NE(handle, nullptr) << dlerror();
        create_ = reinterpret_cast<StorageCreateFunction>(dlsym(handle, kStorageCreateEntry));
        ASSERT_NE(create_, nullptr);
        ASSERT_TRUE(scratch_.valid());
        store_ = make_store();
        ASSERT_NE(store_, nullptr);
        ASSERT_EQ(store_->open(Context("OrvixSqliteStorage"), dir_.c_str(), "Storage"), ErrorValue::FIRST_INIT);
    }
    void TearDown() override {
        delete store_;
        store_ = nullptr;
    }

    IOrvixSrvStorageExt* make_store() {
        IOrvixSrvStorageExt* store = nullptr;
        EXPECT_EQ(create_(reinterpret_cast<IStorageHost*>(&host_), &host_, &store), ErrorValue::SUCCESS);
        return store;
    }
    std::string database() const { return dir_ + "/Storage.db"; }

    ResultPair write(char const* domain, Value value, uint32_t flags = kStorageWriteImmediate, char const* path = "",
                     char const* guid = kSqliteGuid, char const* version = "1.0.0.0") {
        return store_->write_values(Context(domain), guid, "default", version, path, &value, flags);
    }
    Value read(char const* domain, char const* guid = kSqliteGuid) {
        Value out;
        ResultPair const result = store_->read_domain(Context(domain), guid, "default", &out, kStorageLoadDefault);
        EXPECT_EQ(result.result(), ErrorValue::SUCCESS) << result.text();
        return out;
    }
    ResultPair load(char const* domain, char const* version, uint32_t flags = kStorageLoadDefault,
                    char const* guid = kSqliteGuid) {
        Value out;
        return store_->load_domain(Context(domain), guid, "default", &out, version, flags);
    }
    std::vector<std::string> paths(char const* domain) {
        Raw raw(database());
        return raw.column("SELECT path FROM value WHERE domainid = " + domain_rows(domain) + " ORDER BY path");
    }

    Testing::NullHost host_;
    StorageCreateFunction create_ = nullptr;
    File::testing::ScratchDirectory const scratch_;
    std::string const dir_ = scratch_.path();
    IOrvixSrvStorageExt* store_ = nullptr;
};

TEST_F(SqliteStore, OpenCreatesTheSchemaOnceAndRefusesUnsafeNames) {
    Raw raw(database());
    EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
              (std::vector<std::string>{"sqlite_autoindex_domain_1", "value_index", "value_parent_index",
                                        "value_path_index"}));
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_table_info('domain') WHERE name = 'guid'"), "1");
    ASSERT_EQ(write("D", json_value(R"({"A":1})")).result(), ErrorValue::SUCCESS);

    // A later run opens the same file, keeps what is stored and answers FIRST_INIT again.
    IOrvixSrvStorageExt* again = make_store();
    EXPECT_EQ(again->open(Context("OrvixSqliteStorage"), dir_.c_str(), "Storage"), ErrorValue::FIRST_INIT);
    Value out;
    EXPECT_EQ(again->read_domain(Context("D"), kSqliteGuid, "default", &out, 0).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(out, json_value(R"({"A":1})"));
    delete again;

    struct Case {
        char const* directory;
        char const* name;
        ErrorValue expected;
    };
    std::string const missing = dir_ + "/missing";
    Case const cases[] = {
        {missing.c_str(), "Storage", ErrorValue::DATABASE},
        {dir_.c_str(), "../Escape", ErrorValue::INVALID_PARAMETER},
        {dir_.c_str(), "sub/Storage", ErrorValue::INVALID_PARAMETER},
        {dir_.c_str(), "sub\\Storage", ErrorValue::INVALID_PARAMETER},
        {dir_.c_str(), ".hidden", ErrorValue::INVALID_PARAMETER},
        {dir_.c_str(), "a..b", ErrorValue::INVALID_PARAMETER},
        {dir_.c_str(), "", ErrorValue::INVALID_PARAMETER},
    };
    auto const before = std::distance(std::filesystem::directory_iterator(dir_), {});
    for (Case const& c : cases) {
        IOrvixSrvStorageExt* store = make_store();
        EXPECT_EQ(store->open(Context("OrvixSqliteStorage"), c.directory, c.name), c.expected) << c.name;
        delete store;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), before) << "nothing was created";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_).parent_path() / "Escape.db"));
}

TEST_F(SqliteStore, OnlyTheDefaultConfigurationIsStored) {
    ASSERT_EQ(write("D", json_value(R"({"A":1})")).result(), ErrorValue::SUCCESS);
    for (char const* name : {"engineering", "", "Default"}) {
        Value out;
        Value value = json_value(R"({"A":2})");
        ResultPair const results[] = {
            store_->load_domain(Context("D"), kSqliteGuid, name, &out, "1.0.0.0", kStorageLoadNamed),
            store_->read_domain(Context("D"), kSqliteGuid, name, &out, kStorageLoadNamed),
            store_->write_values(Context("D"), kSqliteGuid, name, "1.0.0.0", "", &value, kStorageWriteNamed),
        };
        for (ResultPair const& result : results) {
            EXPECT_EQ(result.result(), ErrorValue::NOT_IMPLEMENTED) << name;
            EXPECT_STREQ(result.text(), kMultiple) << name;
        }
    }
    EXPECT_EQ(read("D"), json_value(R"({"A":1})")) << "nothing changed";
    ResultPair const named = store_->remove_configuration(Context("D"), "", "engineering");
    EXPECT_EQ(named.result(), ErrorValue::NOT_IMPLEMENTED);
    EXPECT_STREQ(named.text(), "");
    Value const names = store_->list_configurations(0);
    EXPECT_EQ(json_text(names), R"(["default"])");
    EXPECT_STREQ(store_->domain_version(Context("D")).name(), "1.0");
}

TEST_F(SqliteStore, EveryTypeIsStoredInItsColumnFormAndReadBack) {
    uint8_t const bytes[] = {0, 1, 2, 250, 255};
    struct Case {
        char const* name;
        Value value;
        char const* sql_type;
        char const* stored;
    };
    Case const cases[] = {
        {"Int", Value(42), "real", "42.0"},
        {"Double", Value(2.5), "real", "2.5"},
        {"Bool", Value(true), "integer", "1"},
        {"String", Value("it's"), "text", "it's"},
        {"Binary", Value(Binary{sizeof bytes, bytes}), "text", "AAEC+v8="},
        {"Int64", Value(static_cast<long long>(-5000000000LL)), "integer", "-5000000000"},
        {"UInt64", Value(~0ULL), "integer", "-1"},
        {"DateTime", Value(Timestamp(1700000000123456789LL)), "integer", "1700000000123456789"},
        {"Timespan", Value(Timespan(-1500)), "integer", "-1500"},
        {"Null", Value(), "text", ""},
        {"Empty", json_value("[]"), "text", ""},
    };
    Value config;
    for (Case const& c : cases) config.ensure_object().insert(c.name, c.value);
    ASSERT_EQ(write("Types", config).result(), ErrorValue::SUCCESS);

    Value const back = read("Types");
    Raw raw(database());
    for (Case const& c : cases) {
        EXPECT_EQ(back[c.name].type(), c.value.type()) << c.name;
        EXPECT_EQ(Value(back[c.name]), c.value) << c.name;
        std::string const where = std::string(" FROM value WHERE path = '") + c.name + "'";
        EXPECT_EQ(raw.one("SELECT typeof(value)" + where), c.sql_type) << c.name;
        EXPECT_EQ(raw.one("SELECT value" + where), c.stored) << c.name;
        EXPECT_EQ(raw.one("SELECT type" + where), std::to_string(static_cast<int>(c.value.type()))) << c.name;
    }

    // A Binary text that is not base64 (written by hand) reads back as the bytes of the text.
    raw.exec("UPDATE value SET value = 'not base64!' WHERE path = 'Binary'");
    Value const again = read("Types");
    BinaryView const view = again["Binary"].binary_view();
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(view.data), view.size), "not base64!");
}

// Each case stores `first` whole, then `second` with the path and flags given, and lists the paths stored.
TEST_F(SqliteStore, WritesKeepRowsByPathAndDeleteWhatIsGone) {
    struct Case {
        char const* name;
        char const* first;
        char const* second;
        char const* path;
        uint32_t flags;
        ErrorValue result;
        std::vector<std::string> paths;
        char const* read_back;  // null: the second value
    };
    std::vector<Case> const cases = {
        {"vector shrunk to two",
         R"({"L":[{"X":1},{"X":2},{"X":3}]})",
         R"({"L":[{"X":1},{"X":2}]})",
         "",
         0,
         ErrorValue::SUCCESS,
         {"", "L", "L[0]", "L[0]::X", "L[1]", "L[1]::X"},
         nullptr},
        {"member removed with its subtree",
         R"({"A":{"B":{"C":1}},"K":2})",
         R"({"K":2})",
         "",
         0,
         ErrorValue::SUCCESS,
         {"", "K"},
         nullptr},
        {"deleted member written through its parent",
         R"({"A":{"B":{"C":1},"E":2}})",
         R"({"A":{"E":2}})",
         "A::B",
         kStorageWriteDelete,
         ErrorValue::SUCCESS,
         {"", "A", "A::E"},
         nullptr},
        {"a path that names nothing",
         R"({"A":{"B":{"C":1},"E":2}})",
         R"({"A":{"E":2}})",
         "A::B",
         0,
         ErrorValue::STORAGE_STORE,
         {"", "A", "A::B", "A::B::C", "A::E"},
         R"({"A":{"B":{"C":1},"E":2}})"},
        {"string becomes a map",
         R"({"S":"text"})",
         R"({"S":{"M":1}})",
         "S",
         0,
         ErrorValue::SUCCESS,
         {"", "S", "S::M"},
         nullptr},
        {"a map becomes a string: its rows stay but are not read",
         R"({"S":{"M":1}})",
         R"({"S":"text"})",
         "",
         0,
         ErrorValue::SUCCESS,
         {"", "S", "S::M"},
         nullptr},
        {"one element of a nested vector",
         R"({"A":[[1,2],[3]]})",
         R"({"A":[[1,5],[3]]})",
         "A[0][1]",
         0,
         ErrorValue::SUCCESS,
         {"", "A", "A[0]", "A[0][0]", "A[0][1]", "A[1]", "A[1][0]"},
         nullptr},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Case const& c = cases[i];
        std::string const domain = "Shapes" + std::to_string(i);
        ASSERT_EQ(write(domain.c_str(), json_value(c.first)).result(), ErrorValue::SUCCESS) << c.name;
        EXPECT_EQ(write(domain.c_str(), json_value(c.second), c.flags, c.path).result(), c.result) << c.name;
        EXPECT_EQ(paths(domain.c_str()), c.paths) << c.name;
        EXPECT_EQ(read(domain.c_str()), json_value(c.read_back != nullptr ? c.read_back : c.second)) << c.name;
    }

    // An element keeps its row when the vector shrinks; the map that replaced a string got type 6 or 7.
    Raw raw(database());
    EXPECT_EQ(
        raw.one("SELECT typeof(value) || type FROM value WHERE path = 'S' AND domainid = " + domain_rows("Shapes4")),
        "text7");
}

TEST_F(SqliteStore, AnUnchangedRewriteKeepsTheUpdatedTime) {
    char const* const config = R"({"A":1,"B":{"C":"x","D":[true,false]}})";
    ASSERT_EQ(write("D", json_value(config)).result(), ErrorValue::SUCCESS);
    Raw raw(database());
    raw.exec("UPDATE value SET updated = 1");
    std::string const ids = raw.one("SELECT group_concat(id) FROM (SELECT id FROM value ORDER BY id)");

    EXPECT_EQ(write("D", json_value(config), 0).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM value WHERE updated != 1"), "0");

    // A changed node gets a new time, in place; the others keep theirs.
    EXPECT_EQ(write("D", json_value(R"({"A":1,"B":{"C":"y","D":[true,false]}})"), 0).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(raw.column("SELECT path FROM value WHERE updated != 1"), std::vector<std::string>{"B::C"});
    EXPECT_GT(std::stoll(raw.one("SELECT updated FROM value WHERE path = 'B::C'")), 1600000000);
    EXPECT_EQ(raw.one("SELECT group_concat(id) FROM (SELECT id FROM value ORDER BY id)"), ids);
}

TEST_F(SqliteStore, AnotherGuidDropsTheDomainsRows) {
    ASSERT_EQ(write("D", json_value(R"({"A":{"B":1}})")).result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("Other", json_value(R"({"A":1})")).result(), ErrorValue::SUCCESS);

    ResultPair const loaded = load("D", "1.0.0.0", kStorageLoadDefault, kOtherGuid);
    EXPECT_EQ(loaded.result(), ErrorValue::STORAGE_FILE_NOT_FOUND);
    EXPECT_STREQ(loaded.text(), "Domain ID for D not found in the database.");
    Raw raw(database());
    EXPECT_EQ(raw.column("SELECT name FROM domain"), std::vector<std::string>{"Other"});
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM value"), "2") << "only the other domain's rows stay";

    // The new owner starts anew; a write without the recording flags cannot make the domain row.
    ResultPair const unrecorded = write("D", json_value(R"({"A":2})"), 0, "", kOtherGuid);
    EXPECT_EQ(unrecorded.result(), ErrorValue::INVALID_DOMAIN);
    EXPECT_STREQ(unrecorded.text(), "Domain ID for D not found in the database.");
    EXPECT_EQ(write("D", json_value(R"({"A":2})"), kStorageWriteImmediate, "", kOtherGuid).result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(read("D", kOtherGuid), json_value(R"({"A":2})"));
}

TEST_F(SqliteStore, LoadComparesTheStoredVersion) {
    ASSERT_EQ(write("D", json_value(R"({"A":1})")).result(), ErrorValue::SUCCESS);
    struct Case {
        char const* version;
        uint32_t flags;
        ErrorValue result;
        char const* text;
    };
    Case const cases[] = {
        {"1.0.0.1", kStorageLoadDefault, ErrorValue::UPGRADE, "1.0.0.0"},
        {"2", kStorageLoadDefault, ErrorValue::UPGRADE, "1.0.0.0"},
        {"1.0.0.0", kStorageLoadDefault, ErrorValue::SUCCESS, ""},
        {"1.0", kStorageLoadDefault, ErrorValue::SUCCESS, ""},
        {"1.0.0.0", kStorageLoadDefault | kStorageLoadAfterUpgrade, ErrorValue::UPGRADE, "1.0.0.0"},
        {"0.9.0.0", kStorageLoadDefault, ErrorValue::STORAGE,
         "The project has been created with a newer version of D."},
    };
    for (Case const& c : cases) {
        Value out;
        ResultPair const result = store_->load_domain(Context("D"), kSqliteGuid, "default", &out, c.version, c.flags);
        EXPECT_EQ(result.result(), c.result) << c.version;
        EXPECT_STREQ(result.text(), c.text) << c.version;
        EXPECT_EQ(out, json_value(R"({"A":1})")) << c.version;
    }
    ResultPair const never = load("Never", "1.0.0.0");
    EXPECT_EQ(never.result(), ErrorValue::STORAGE_FILE_NOT_FOUND);
    EXPECT_STREQ(never.text(), "Domain ID for Never not found in the database.");
    EXPECT_EQ(store_->load_domain(Context("D"), kSqliteGuid, "default", nullptr, "1.0.0.0", 0).result(),
              ErrorValue::INVALID_PARAMETER);

    // Recording a new version (after an upgrade the server writes with 0x0A) makes it the reference.
    ASSERT_EQ(write("D", json_value(R"({"A":1})"), kStorageWriteImmediate | kStorageWriteServerSupplied, "",
                    kSqliteGuid, "1.0.0.1")
                  .result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(load("D", "1.0.0.1").result(), ErrorValue::SUCCESS);
}

TEST_F(SqliteStore, AReadOnlyFileIsRefusedAndTheConnectionClosed) {
    ASSERT_EQ(write("D", json_value(R"({"A":1})")).result(), ErrorValue::SUCCESS);
    ASSERT_EQ(::chmod(database().c_str(), 0444), 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        ResultPair const result = load("D", "1.0.0.0");
        EXPECT_EQ(result.result(), ErrorValue::INIT) << attempt;
        EXPECT_STREQ(result.text(), "Attempt to write a readonly database.") << attempt;
    }
    Value out;
    EXPECT_EQ(store_->read_domain(Context("D"), kSqliteGuid, "default", &out, 0).result(),
              ErrorValue::STORAGE_FILE_NOT_FOUND)
        << "closed";
    ::chmod(database().c_str(), 0644);
    ResultPair const closed = load("D", "1.0.0.0");
    EXPECT_EQ(closed.result(), ErrorValue::STORAGE);
    EXPECT_STREQ(closed.text(), "Unable to initialize storage.db.");
    EXPECT_EQ(write("D", json_value(R"({"A":2})")).result(), ErrorValue::DATABASE);
}

TEST_F(SqliteStore, BackupCopiesTheDatabaseIntoTheCurrentDirectoryUnderCheckedNames) {
    ASSERT_EQ(write("D", json_value(R"({"A":1})")).result(), ErrorValue::SUCCESS);
    // The copy goes to the current directory; the test's own directory stands in for the server's.
    std::filesystem::path const previous = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    struct Restore {
        std::filesystem::path path;
        ~Restore() { std::filesystem::current_path(path); }
    } const restore{previous};
    std::string const target = dir_ + "/B.Storage.db.D";
    ASSERT_EQ(store_->backup(Context("D"), "B"), ErrorValue::SUCCESS);
    EXPECT_EQ(Raw(target).one("SELECT COUNT(*) FROM value"), "2");

    // A second backup under the same name overwrites the first.
    ASSERT_EQ(write("D", json_value(R"({"A":1,"B":2})")).result(), ErrorValue::SUCCESS);
    ASSERT_EQ(store_->backup(Context("D"), "B"), ErrorValue::SUCCESS);
    EXPECT_EQ(Raw(target).one("SELECT COUNT(*) FROM value"), "3");

    struct Case {
        char const* domain;
        char const* backup;
    };
    Case const unsafe[] = {{"D", "../B"}, {"D", "x/B"}, {"D", "x\\B"}, {"D", ".B"}, {"D", ""},
                           {"../D", "B"}, {"x/D", "B"}, {".D", "B"},   {"D..", "B"}};
    auto const before = std::distance(std::filesystem::directory_iterator(dir_), {});
    for (Case const& c : unsafe) {
        EXPECT_EQ(store_->backup(Context(c.domain), c.backup), ErrorValue::INVALID_PARAMETER)
            << c.domain << " " << c.backup;
    }
    EXPECT_EQ(store_->backup(Context("D"), nullptr), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), before);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_).parent_path() / "B.Storage.db.D"));
}

TEST_F(SqliteStore, RemovingEverythingDeletesTheFile) {
    ASSERT_EQ(write("D", json_value(R"({"A":1})")).result(), ErrorValue::SUCCESS);
    ResultPair const with_guid = store_->remove_configuration(Context("D"), kSqliteGuid, "default");
    EXPECT_EQ(with_guid.result(), ErrorValue::NOT_IMPLEMENTED);
    EXPECT_TRUE(std::filesystem::exists(database()));

    {
        // Another connection keeps the journal files alive; they go with the database.
        Raw other(database());
        EXPECT_EQ(other.one("SELECT COUNT(*) FROM value"), "2");
        EXPECT_EQ(store_->remove_configuration(Context("D"), "", "default").result(), ErrorValue::SUCCESS);
    }
    for (char const* suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(std::filesystem::exists(database() + suffix)) << suffix;
    EXPECT_EQ(write("D", json_value(R"({"A":1})")).result(), ErrorValue::DATABASE);
    Value out;
    EXPECT_EQ(store_->read_domain(Context("D"), kSqliteGuid, "default", &out, 0).result(),
              ErrorValue::STORAGE_FILE_NOT_FOUND);
    EXPECT_EQ(store_->on_shutdown(Context("OrvixSqliteStorage")), ErrorValue::SUCCESS);
}

// A failed node must not leave the nodes written before it (nor the recorded version) in the database.
TEST_F(SqliteStore, AFailedNodeWriteRollsTheWholeWriteBack) {
    ASSERT_EQ(write("D", json_value(R"({"A":1})")).result(), ErrorValue::SUCCESS);
    Raw raw(database());
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON value WHEN NEW.name = 'refused' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");

    ResultPair const result = write("D", json_value(R"({"A":2,"B":{"C":1},"N":{"refused":3}})"), kStorageWriteImmediate,
                                    "", kSqliteGuid, "1.0.0.1");
    EXPECT_EQ(result.result(), ErrorValue::STORAGE_STORE);
    EXPECT_EQ(std::string(result.text()), "N::refused: " + database() + ": refused");
    EXPECT_EQ(read("D"), json_value(R"({"A":1})"));
    EXPECT_EQ(paths("D"), (std::vector<std::string>{"", "A"}));
    EXPECT_EQ(raw.one("SELECT version FROM domain WHERE name = 'D'"), "1.0.0.0");

    // The store is still usable afterwards.
    raw.exec("DROP TRIGGER refuse");
    EXPECT_EQ(write("D", json_value(R"({"A":2,"N":{"refused":3}})"), 0).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(read("D"), json_value(R"({"A":2,"N":{"refused":3}})"));
}

// A member written by its own path hangs below the root's row, so it is read back as a member, not as the
// root itself.
TEST_F(SqliteStore, AMemberWrittenByPathHangsBelowTheRoot) {
    ASSERT_EQ(write("D", json_value(R"({"A":1,"B":{"C":1}})")).result(), ErrorValue::SUCCESS);
    Value config = json_value(R"({"A":1,"B":{"C":1,"E":[7]},"N":5})");
    ASSERT_EQ(write("D", config, 0, "N").result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("D", config, 0, "B::E").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(read("D"), config);
    Raw raw(database());
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM value WHERE parentid = 0"), "1");
    EXPECT_EQ(raw.one("SELECT parentid FROM value WHERE path = 'N'"), raw.one("SELECT id FROM value WHERE path = ''"));

    // Replacing a member directly below the root writes the root whole.
    Value replaced = json_value(R"({"A":1,"N":6})");
    ASSERT_EQ(write("D", replaced, kStorageWriteReplace, "B").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(read("D"), replaced);
    EXPECT_EQ(paths("D"), (std::vector<std::string>{"", "A", "N"}));
}

TEST_F(SqliteStore, NamesAreBoundNeverWrittenIntoStatements) {
    char const* const domain = "D'); DROP TABLE value; --";
    Value config;
    config.ensure_object().insert("x'); DELETE FROM domain; --", Value("it's \"quoted\""));
    config.ensure_object().insert("[0]::odd", Value(1));
    ASSERT_EQ(write(domain, config).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(read(domain), config);
    EXPECT_EQ(load(domain, "1.0.0.0").result(), ErrorValue::SUCCESS);
    Raw raw(database());
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM domain"), "1");
}

// A file of an older version: no guid column, vector elements named with their closing bracket.
TEST_F(SqliteStore, AnOlderFileIsMigrated) {
    delete store_;
    store_ = nullptr;
    std::filesystem::remove(database());
    std::filesystem::remove(database() + "-wal");
    std::filesystem::remove(database() + "-shm");
    {
        Raw old(database());
        old.exec("CREATE TABLE value (id INTEGER PRIMARY KEY, path CHAR(255) NOT NULL, name CHAR(255) NOT NULL, "
                 "domainid INTEGER NOT NULL, value BLOB, type INTEGER, parentid INTEGER REFERENCES id ON DELETE "
                 "CASCADE, updated INTEGER NOT NULL)");
        old.exec("CREATE TABLE domain (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name CHAR(255) NOT NULL "
                 "UNIQUE, version CHAR(255) NOT NULL)");
        old.exec("INSERT INTO domain (name, version) VALUES ('D', '1.0.0.0')");
        old.exec("INSERT INTO value VALUES (1, '', '', 1, '', 7, 0, 5), (2, 'L', 'L', 1, '', 5, 1, 5), "
                 "(3, 'L[0]', '0]', 1, '', 7, 2, 5), (4, 'L[0]::X', 'X', 1, 1.0, 2, 3, 5), "
                 "(5, 'L[1]', '1]', 1, '', 7, 2, 5), (6, 'L[1]::X', 'X', 1, 2.0, 2, 5, 5)");
    }
    store_ = make_store();
    ASSERT_EQ(store_->open(Context("OrvixSqliteStorage"), dir_.c_str(), "Storage"), ErrorValue::FIRST_INIT);
    Raw raw(database());
    EXPECT_EQ(raw.one("SELECT guid FROM domain"), "NULL");

    // A NULL GUID matches every GUID; the newer version migrates the element names.
    ResultPair const loaded = load("D", "1.0.0.1", kStorageLoadDefault, kOtherGuid);
    EXPECT_EQ(loaded.result(), ErrorValue::UPGRADE);
    EXPECT_STREQ(loaded.text(), "1.0.0.0");
    EXPECT_EQ(raw.column("SELECT name FROM value WHERE parentid = 2 ORDER BY id"),
              (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(read("D", kOtherGuid), json_value(R"({"L":[{"X":1},{"X":2}]})"));

    // Shrinking the vector now removes only the vanished element; the kept one keeps its row.
    ASSERT_EQ(write("D", json_value(R"({"L":[{"X":1}]})"), kStorageWriteImmediate | kStorageWriteServerSupplied, "",
                    kOtherGuid, "1.0.0.1")
                  .result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(raw.column("SELECT id FROM value ORDER BY id"), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(raw.one("SELECT version || ' ' || ifnull(guid, 'NULL') FROM domain"), std::string("1.0.0.1 NULL"));
}

// Loads run statements on the connection that a write keeps a transaction open on; outside the data lock
// they would join that transaction and vanish with its rollback.
TEST_F(SqliteStore, ALoadNeverJoinsAnotherThreadsTransaction) {
    Value big;
    for (int i = 0; i < 2000; ++i) big.ensure_object().insert("m" + std::to_string(i), Value(i));
    ASSERT_EQ(write("Big", big).result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("Old", json_value(R"({"L":[{"X":1},{"X":2}]})")).result(), ErrorValue::SUCCESS);
    Raw raw(database());
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON value WHEN NEW.name = 'refused' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");

    std::atomic<bool> done{false};
    std::atomic<int> finished{0};
    std::thread writer([&] {
        Value failing = big;
        failing.ensure_object().insert("refused", Value(1));
        for (int round = 0; !done.load() && round < 100000; ++round) {
            // Every member changes, so the transaction stays open while 2000 rows are updated.
            for (int i = 0; i < 2000; ++i) failing["m" + std::to_string(i)] = round * 2000 + i;
            ResultPair const result = write("Big", failing, 0);
            EXPECT_EQ(result.result(), ErrorValue::STORAGE_STORE);
            finished.fetch_add(1);
            // A pause between the writes lets the test's own connection in.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::string const old_elements =
        "parentid IN (SELECT id FROM value WHERE type = 5 AND domainid = " + domain_rows("Old") + ")";
    for (int round = 0; round < 10; ++round) {
        raw.exec("UPDATE value SET name = name || ']' WHERE " + old_elements);
        ASSERT_EQ(load("Old", "2.0.0.0").result(), ErrorValue::UPGRADE);
        // Once the write that ran meanwhile has ended, the migration must still be there.
        int const seen = finished.load();
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (finished.load() < seen + 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(raw.one("SELECT COUNT(*) FROM value WHERE instr(name, ']') > 0 AND " + old_elements), "0")
            << "round " << round;
    }
    done = true;
    writer.join();
    EXPECT_EQ(read("Big"), big);
}

// Files that are no database end the open with the file and SQLite's own reason, which the server shows
// when its start ends; a file of no bytes is a new database, and the open says so.
TEST_F(SqliteStore, ABrokenFileIsRefusedWithItsPathAndSqlitesReason) {
    // Rows enough for some dozen pages, so that pages past the first can break.
    Value filled;
    for (int i = 0; i < 200; ++i) {
        filled.ensure_object().insert(("K" + std::to_string(i)).c_str(), Value(std::string(400, 'a' + i % 26)));
    }
    ASSERT_EQ(write("D", filled).result(), ErrorValue::SUCCESS);
    // Closing the store folds its write-ahead log into the file.
    delete store_;
    store_ = nullptr;
    std::string real;
    {
        std::ifstream file(database(), std::ios::binary);
        real.assign(std::istreambuf_iterator<char>(file), {});
    }
    ASSERT_GT(real.size(), 16 * 4096u);
    std::string random(8192, '\0');
    std::mt19937 bits(49);
    for (char& byte : random) byte = static_cast<char>(bits());
    // 512 random bytes every 8 KiB past the first page: the header and the table list read well, the rows do not.
    std::string broken_pages = real;
    for (std::size_t at = 4096; at + 512 <= broken_pages.size(); at += 8192) {
        for (std::size_t i = 0; i < 512; ++i) broken_pages[at + i] = static_cast<char>(bits());
    }

    struct Case {
        char const* name;
        std::string content;
        char const* reason;
    };
    Case const cases[] = {
        {"HalfOfARealFile", real.substr(0, real.size() / 2), "database disk image is malformed"},
        {"ItsFirstHundredBytes", real.substr(0, 100), "database disk image is malformed"},
        {"RandomBytes", random, "file is not a database"},
        {"AText", "PROJECTNAME=42\nThis is a text file, not a database.\n", "file is not a database"},
        {"BrokenPages", broken_pages, "database disk image is malformed"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const path = dir_ + "/" + c.name + ".db";
        std::ofstream(path, std::ios::binary) << c.content;
        IOrvixSrvStorageExt* const store = make_store();
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->open(Context("OrvixSqliteStorage"), dir_.c_str(), c.name), ErrorValue::DATABASE);
        EXPECT_EQ(std::string(store->error_string(ErrorValue::DATABASE).name()),
                  "Unable to open the storage database. " + path + ": " + c.reason);
        EXPECT_STREQ(store->error_string(ErrorValue::STORAGE_WRITE).name(), "");
        delete store;
        // Refused before anything was written to it.
        std::ifstream file(path, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(file), {}) == c.content);
    }

    std::string const empty = dir_ + "/Empty.db";
    std::ofstream(empty, std::ios::binary).flush();
    for (bool const first : {true, false}) {
        IOrvixSrvStorageExt* const store = make_store();
        ASSERT_NE(store, nullptr);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(store->open(Context("OrvixSqliteStorage"), dir_.c_str(), "Empty"), ErrorValue::FIRST_INIT);
        std::string const said = ::testing::internal::GetCapturedStdout();
        EXPECT_STREQ(store->error_string(ErrorValue::DATABASE).name(), "");
        // Only the open that found the file empty says so; the next finds the schema it made.
        EXPECT_EQ(said, first ? "The storage file " + empty + " was empty and is started with defaults.\n" : "");
        Value out;
        EXPECT_EQ(
            store->load_domain(Context("D"), kSqliteGuid, "default", &out, "1.0.0.0", kStorageLoadDefault).result(),
            ErrorValue::STORAGE_FILE_NOT_FOUND);
        delete store;
    }
}

// A disk that fills up: while `full` is set, every write of a file opened through SQLite's default file
// system answers SQLITE_FULL, as a disk without free space does. It is registered as the default, so the
// store's connection, opened through the same SQLite library, uses it. Each file keeps the methods that the
// default gave it but for the write, which finds the file's own write again by the copy the file holds.
// The database, its journal and its write-ahead log each come with methods of their own kind.
struct FileKind {
    sqlite3_io_methods const* base = nullptr;
    sqlite3_io_methods copy{};
};

class FullDisk {
public:
    FullDisk() {
        base_ = sqlite3_vfs_find(nullptr);
        vfs_ = *base_;
        vfs_.zName = "orvix-full-disk";
        vfs_.xOpen = &FullDisk::open;
        EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
    }
    ~FullDisk() { sqlite3_vfs_unregister(&vfs_); }
    FullDisk(FullDisk const&) = delete;
    FullDisk& operator=(FullDisk const&) = delete;

    static inline std::atomic<bool> full{false};

private:
    static constexpr std::size_t kKinds = 8;

    static int open(sqlite3_vfs*, char const* name, sqlite3_file* file, int flags, int* out_flags) {
        int const opened = base_->xOpen(base_, name, file, flags, out_flags);
        if (opened != SQLITE_OK || file->pMethods == nullptr) return opened;
        std::lock_guard const lock(kinds_mutex_);
        for (FileKind& kind : kinds_) {
            if (kind.base == nullptr) {
                kind.base = file->pMethods;
                kind.copy = *kind.base;
                kind.copy.xWrite = &FullDisk::write;
            }
            if (kind.base == file->pMethods) {
                file->pMethods = &kind.copy;
                break;
            }
        }
        return opened;
    }
    static int write(sqlite3_file* file, void const* data, int amount, sqlite3_int64 offset) {
        if (full.load()) return SQLITE_FULL;
        sqlite3_io_methods const* base = nullptr;
        {
            std::lock_guard const lock(kinds_mutex_);
            for (FileKind const& kind : kinds_) {
                if (&kind.copy == file->pMethods) base = kind.base;
            }
        }
        return base != nullptr ? base->xWrite(file, data, amount, offset) : SQLITE_IOERR_WRITE;
    }

    static inline sqlite3_vfs* base_ = nullptr;
    static inline sqlite3_vfs vfs_{};
    static inline std::mutex kinds_mutex_;
    static inline FileKind kinds_[kKinds]{};
};

// Sets the page limit of every connection opened while it lives; SQLite answers SQLITE_FULL for a write
// that would need a page beyond it, as for a full disk.
class PageLimit {
public:
    PageLimit() { EXPECT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(&PageLimit::limit)), SQLITE_OK); }
    ~PageLimit() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&PageLimit::limit)); }
    PageLimit(PageLimit const&) = delete;
    PageLimit& operator=(PageLimit const&) = delete;

private:
    static int limit(sqlite3* connection, char const**, sqlite3_api_routines const*) {
        return sqlite3_exec(connection, "PRAGMA max_page_count = 24;", nullptr, nullptr, nullptr);
    }
};

// A write that the disk refuses answers with the file and SQLite's text, says the same on standard output
// (the server's console and a service's journal), keeps nothing of itself, and the store writes again
// once there is room.
// A database with tables and none of the store's is another program's: the open refuses it with the file
// and the tables it found, and leaves it as it was to the byte. One that holds a table of the store is the
// store's, and one without tables starts anew, as an empty file does.
TEST_F(SqliteStore, AnotherProgramsDatabaseIsRefusedAndLeftAsItIs) {
    struct Case {
        char const* name;
        char const* sql;
        ErrorValue opened;
        char const* text;
    };
    Case const cases[] = {
        {"Invoices",
         "CREATE TABLE invoices (number INTEGER PRIMARY KEY, total REAL); INSERT INTO invoices VALUES (1, 9.5);",
         ErrorValue::STORAGE, "invoices"},
        {"TwoTables", "CREATE TABLE b (x); CREATE TABLE a (y); CREATE INDEX a_y ON a (y);", ErrorValue::STORAGE,
         "a, b"},
        {"OneOfOurs",
         "CREATE TABLE invoices (x); CREATE TABLE domain (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
         "name CHAR(255) NOT NULL UNIQUE, version CHAR(255) NOT NULL);",
         ErrorValue::FIRST_INIT, nullptr},
        {"NoTables", "PRAGMA user_version = 7;", ErrorValue::FIRST_INIT, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const path = dir_ + "/" + c.name + ".db";
        Raw(path).exec(c.sql);
        std::string before;
        {
            std::ifstream file(path, std::ios::binary);
            before.assign(std::istreambuf_iterator<char>(file), {});
        }
        IOrvixSrvStorageExt* const store = make_store();
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->open(Context("OrvixSqliteStorage"), dir_.c_str(), c.name), c.opened);
        if (c.text != nullptr) {
            EXPECT_EQ(std::string(store->error_string(c.opened).name()),
                      "Unable to open the storage database. " + path + ": it holds the tables " + c.text +
                          " and none of the storage's (domain, value); the file is left as it is.");
        } else {
            Value out;
            EXPECT_EQ(
                store->load_domain(Context("D"), kSqliteGuid, "default", &out, "1.0.0.0", kStorageLoadDefault).result(),
                ErrorValue::STORAGE_FILE_NOT_FOUND);
        }
        delete store;
        std::ifstream file(path, std::ios::binary);
        std::string const after(std::istreambuf_iterator<char>(file), {});
        if (c.text != nullptr) {
            EXPECT_TRUE(after == before) << "the file changed";
            EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
        } else {
            EXPECT_EQ(Raw(path).one("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('value', 'domain')"), "2");
        }
    }
}

TEST_F(SqliteStore, AFullDiskIsAnsweredWithTheFileAndSqlitesText) {
    std::string const filler(200000, 'x');
    struct Case {
        char const* name;
        bool page_limit;
        ErrorValue code;
        char const* lead;
    };
    // A full disk shows when the commit grows the write-ahead log; the page limit already when a row needs
    // another page.
    Case const cases[] = {
        {"FullAtTheCommit", false, ErrorValue::STORAGE_WRITE, "Database transaction commit failed."},
        {"FullAtThePageLimit", true, ErrorValue::STORAGE_STORE, "B:"},
    };
    FullDisk const disk;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const path = dir_ + "/" + c.name + ".db";
        IOrvixSrvStorageExt* store = nullptr;
        {
            std::optional<PageLimit> const limit = c.page_limit ? std::make_optional<PageLimit>() : std::nullopt;
            store = make_store();
            ASSERT_NE(store, nullptr);
            ASSERT_EQ(store->open(Context("OrvixSqliteStorage"), dir_.c_str(), c.name), ErrorValue::FIRST_INIT);
        }
        auto const store_value = [&](char const* json) {
            Value value = json_value(json);
            return store->write_values(Context("D"), kSqliteGuid, "default", "1.0.0.0", "", &value,
                                       kStorageWriteImmediate);
        };
        ASSERT_EQ(store_value(R"({"A":1})").result(), ErrorValue::SUCCESS);

        Value big = json_value(R"({"A":2})");
        big.ensure_object().insert("B", Value(filler));
        FullDisk::full = !c.page_limit;
        ::testing::internal::CaptureStdout();
        ResultPair const refused =
            store->write_values(Context("D"), kSqliteGuid, "default", "1.0.0.0", "", &big, kStorageWriteImmediate);
        std::string const said = ::testing::internal::GetCapturedStdout();
        FullDisk::full = false;
        std::string const expected = std::string(c.lead) + " " + path + ": database or disk is full";
        EXPECT_EQ(refused.result(), c.code);
        EXPECT_EQ(std::string(refused.text()), expected);
        EXPECT_EQ(said, expected + "\n");

        Value out;
        EXPECT_EQ(store->read_domain(Context("D"), kSqliteGuid, "default", &out, 0).result(), ErrorValue::SUCCESS);
        EXPECT_EQ(out, json_value(R"({"A":1})"));
        EXPECT_EQ(store_value(R"({"A":3})").result(), ErrorValue::SUCCESS);
        delete store;
    }
}

TEST_F(SqliteStore, PythonReadsTheStoredDatabase) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
    ASSERT_EQ(write("D", json_value(R"({"A":1,"B":{"C":[1,2,{"E":"x"}]},"F":"y"})")).result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("D", json_value(R"({"A":1,"B":{"C":[1,{"E":"x"}]},"N":2})"), 0).result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("Other", json_value(R"({"A":1})"), kStorageWriteImmediate, "", kOtherGuid).result(),
              ErrorValue::SUCCESS);
    std::string const script = std::string(ORVIX_STORAGE_TESTS_DIR) + "/python/check_sqlite_store.py";
    // root, A, B, B::C, B::C[0], B::C[1], B::C[1]::E, N
    std::string const command = "/usr/bin/python3 '" + script + "' '" + database() + "' D '" + kSqliteGuid + "' 8 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    EXPECT_EQ(pclose(pipe), 0) << output;
    EXPECT_EQ(output, "ok\n");
}

}  // namespace
}  // namespace OrvixSrv
