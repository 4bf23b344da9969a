// The factory reset over scratch directories and a moved machine data directory: which directories it
// takes, what it deletes and keeps, what it prints, the question, and the refusal while a server holds a
// directory.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/error_values.h"
#include "Helper/sqlite_database.h"
#include "fake_startup_host.h"
#include "scratch_directory.h"
#include "server_startup.h"

namespace OrvixSrv {
namespace {

namespace fs = std::filesystem;
using File::testing::put_file;
using File::testing::ScratchDirectory;
using testing::FakeStartupHost;

// What one run left for the checks: the exit code, the text of the output stream, and how often
// the confirmation was asked.
struct ResetRun {
    int exit_code = 0;
    std::string out;
    int questions = 0;
};

// A storage database of the server's layout that holds the given endpoints.
void put_storage_with_endpoints(std::string const& path, std::vector<std::string> const& endpoints) {
    SqliteDatabase database;
    database.open(path, false);
    // A fatal assertion leaves only this helper; the calling test is marked as failed but goes on.
    ASSERT_TRUE(database.is_open());
    // The fresh domain table numbers its rows from 1, so 'OrvixSrv' is domain 1 and 'Other' domain
    // 2. The value rows below rely on these numbers in `domainid`.
    std::string sql =
        "CREATE TABLE value (id INTEGER PRIMARY KEY, path CHAR(255) NOT NULL, name CHAR(255) NOT NULL, domainid "
        "INTEGER NOT NULL, value BLOB, type INTEGER, parentid INTEGER, updated INTEGER NOT NULL);"
        "CREATE TABLE domain (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name CHAR(255) NOT NULL UNIQUE, "
        "version CHAR(255) NOT NULL);"
        "INSERT INTO domain (name, version) VALUES ('OrvixSrv', '3.0.0.1'), ('Other', '1');";
    // Stored in an order that a sort by path would change; another domain's endpoints are not the server's.
    for (std::size_t i = endpoints.size(); i-- > 0;) {
        // The loop tests `i` before it lowers it, so the unsigned index stops at 0 and an empty
        // list adds no row. Three endpoints are inserted with the ids 12, 11 and 10, for
        // ENDPOINTS[2], [1] and [0].
        sql += "INSERT INTO value (id, path, name, domainid, value, type, updated) VALUES (" + std::to_string(10 + i) +
               ", 'ENDPOINTS[" + std::to_string(i) + "]', '" + std::to_string(i) + "', 1, '" + endpoints[i] +
               "', 4, 0);";
    }
    // The same path as the server's first endpoint, told apart by domain 2 alone. Id 99 stays free
    // as long as a test gives at most 89 endpoints, since theirs count up from 10.
    sql += "INSERT INTO value (id, path, name, domainid, value, type, updated) VALUES (99, 'ENDPOINTS[0]', '0', 2, "
           "'http://elsewhere:1', 4, 0);";
    // For `exec` false is the good result.
    ASSERT_FALSE(database.exec(sql.c_str(), false));
    database.close();
}

// Gives each test its own scratch directory, with the machine data directory moved into it by an
// environment variable. Only `work_` is created; a test that needs instances makes them below
// `machine_`.
class FactoryResetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failure here ends the set-up and keeps the test body from running, so no reset starts
        // without a scratch directory.
        ASSERT_TRUE(scratch_.valid());
        ::setenv(File::kMachineDataDirVariable, machine_.c_str(), 1);
        fs::create_directories(work_);
    }
    // The variable belongs to the whole process; left set, it would reach the tests that run
    // afterwards.
    void TearDown() override { ::unsetenv(File::kMachineDataDirVariable); }

    // The program's run in `work_` (the working directory, whose lock the run takes), answering `answer`
    // to the question.
    ResetRun run(std::vector<std::string> words, bool answer = false) {
        std::ostringstream out;
        std::ostringstream err;
        ResetRun result;
        StartupEnvironment environment;
        environment.out = &out;
        environment.err = &err;
        environment.lock_file = "OrvixSrv.lock";
        // A single attempt, so a lock held by another is refused at once, without a wait between
        // tries.
        environment.lock_tries = 1;
        // The question goes into the same stream as the rest of the output, marked with "? ", so
        // that a comparison of the text also proves where it was asked.
        environment.confirm = [&result, answer](std::ostream& stream, std::string const& question) {
            ++result.questions;
            stream << "? " << question << "\n";
            return answer;
        };
        // The lock file's name is relative and is resolved when the lock is taken, so the process
        // must stand in `work_` during the run. The old directory is put back because the current
        // directory is shared by the whole process.
        fs::path const previous = fs::current_path();
        fs::current_path(work_);
        words.insert(words.begin(), "--factoryReset");
        // A new host for each run, so a second run in one test starts without anything left from
        // the first.
        FakeStartupHost host;
        result.exit_code = run_program(host, words, environment);
        fs::current_path(previous);
        result.out = out.str();
        // Checked for refused runs too: their error text is expected on the output stream. A
        // failure here does not keep the result from the caller.
        EXPECT_EQ(err.str(), "");
        return result;
    }

    // Declared first, because the initialisers of the two paths below use it and members are
    // initialised in the order of their declaration.
    ScratchDirectory const scratch_;
    std::string const machine_ = scratch_ / "machine";
    // Not const: a test may point it at another existing directory before it calls `run`.
    std::string work_ = scratch_ / "work";
};

// Without a named service directory, finding no instances is a success with exit code 0; the same
// finding under --serviceDir ends with 5.
TEST_F(FactoryResetTest, nothing_to_reset_names_the_machine_data_directory_without_instances) {
    ResetRun const result = run({"--silent"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Nothing to reset\nNo service instances found in " + machine_ + "\n");
    // The working directory's lock is let go.
    EXPECT_FALSE(fs::exists(work_ + "/OrvixSrv.lock"));
}

// With the name "other" the database other.db goes together with its -wal, -journal and -shm
// companions, while storage.db stays as a file of another name. The logger's files go whatever the
// storage name is.
TEST_F(FactoryResetTest, the_storage_name_chooses_the_files_and_the_rest_of_the_run_goes) {
    std::string const project = scratch_ / "project";
    fs::create_directories(project);
    for (char const* name : {"other.db", "other.db-wal", "other.db-journal", "other.db-shm", "storage.db", "logger.db",
                             "logger.db-wal", "keep.txt"}) {
        put_file(project + "/" + name, "x");
    }
    // Extension folders: a built-in one is the program's own and stays, an installed one goes, one without a
    // library is no extension.
    for (char const* folder : {"OrvixLua", "Installed", "NoLibrary"}) {
        fs::create_directories(project + "/" + folder);
        put_file(project + "/" + folder + "/Ext.Config.json", "{}");
        put_file(project + "/" + folder + "/Ext.Schema.json", "{}");
        // The library alone makes the difference between "Installed" and "NoLibrary": both have
        // the same two JSON files, but only the folder with libExt.so is deleted.
        if (std::string(folder) != "NoLibrary") put_file(project + "/" + folder + "/libExt.so", "");
    }
    fs::create_directories(project + "/storage/OrvixSrv");
    put_file(project + "/storage/OrvixSrv/OrvixSrv.Storage.json", "{}");
    fs::create_directories(project + "/historize/2024");
    fs::create_directories(project + "/www");

    // The project lies outside `work_`, so the files can only be reached through --storageDir.
    ResetRun const result = run({"--silent", "--storageDir=" + project, "--storageName=other"});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.questions, 0);
    // The printed command carries no --name here, since the project was given by its storage
    // directory and is not a service instance.
    EXPECT_EQ(result.out, "Factory reset successful for " + project +
                              "\nThe Velmar HMI Server instance has to be initialized again. Please run:\n\n"
                              "OrvixSrv --initialize --password=PASSWORD\n");
    for (char const* gone : {"other.db", "other.db-wal", "other.db-journal", "other.db-shm", "logger.db",
                             "logger.db-wal", "Installed", "storage", "historize", "www"}) {
        EXPECT_FALSE(fs::exists(project + "/" + gone)) << gone;
    }
    for (char const* stays : {"storage.db", "keep.txt", "OrvixLua/libExt.so", "NoLibrary"}) {
        EXPECT_TRUE(fs::exists(project + "/" + stays)) << stays;
    }
}

// Declining is no error: the exit code is 0 and the database is still there. The second run
// depends on that, as it resets the same file.
TEST_F(FactoryResetTest, the_question_comes_after_the_list_and_no_deletes_nothing) {
    std::string const project = scratch_ / "project";
    fs::create_directories(project);
    put_file(project + "/storage.db", "x");
    ResetRun const declined = run({"--storageDir=" + project}, false);
    EXPECT_EQ(declined.exit_code, 0);
    EXPECT_EQ(declined.questions, 1);
    EXPECT_EQ(declined.out, "Project to reset: " + project +
                                "\nThe instance will be stopped.\n? Do you really want to perform a factory reset?\n");
    EXPECT_TRUE(fs::exists(project + "/storage.db"));

    // Searched, not compared as a whole, because the list and the question come before this line
    // in the output.
    ResetRun const accepted = run({"--storageDir=" + project}, true);
    EXPECT_EQ(accepted.exit_code, 0);
    EXPECT_NE(accepted.out.find("Factory reset successful for " + project + "\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(project + "/storage.db"));
}

TEST_F(FactoryResetTest, instances_of_the_machine_and_the_working_directory_are_reset_once_each) {
    std::string const instances = machine_ + "/service";
    // "Empty" holds nothing to reset. It must appear neither in the output nor among the commands,
    // and its directory must remain.
    for (char const* name : {"Plant1", "Plant2", "Empty"}) fs::create_directories(instances + "/" + name);
    // These addresses must come back in this order as --endpoint words, so they have to be read
    // before the database is deleted. Plant2 has only a logger file, and its command therefore
    // names no endpoint.
    put_storage_with_endpoints(instances + "/Plant1/storage.db",
                               {"http://127.0.0.1:2010", "https://0.0.0.0:2020", "http://[::1]:2010"});
    put_file(instances + "/Plant2/logger.db", "x");
    // The working directory is one of the instances: reached twice, reset once, and locked by this run.
    work_ = instances + "/Plant2";

    ResetRun const result = run({"--silent"});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    // Two instances were reset, so the sentence is in the plural and one command follows for each.
    // Plant2 is listed once although it is both an instance and the working directory.
    EXPECT_EQ(result.out, "Factory reset successful for " + instances + "/Plant1\nFactory reset successful for " +
                              instances +
                              "/Plant2\nThe Velmar HMI Server instances have to be initialized again. Please run:\n\n"
                              "OrvixSrv --initialize --name=Plant1 --password=PASSWORD "
                              "--endpoint=http://127.0.0.1:2010 --endpoint=https://0.0.0.0:2020 "
                              "--endpoint=http://[::1]:2010\n"
                              "OrvixSrv --initialize --name=Plant2 --password=PASSWORD\n");
    EXPECT_FALSE(fs::exists(instances + "/Plant1/storage.db"));
    EXPECT_FALSE(fs::exists(instances + "/Plant2/logger.db"));
    EXPECT_TRUE(fs::exists(instances + "/Empty"));
}

// The instances are looked for in the "service" folder below the given directory. The command
// repeats the directory as it was given, without that folder.
TEST_F(FactoryResetTest, a_service_directory_elsewhere_is_named_in_the_command) {
    std::string const service = scratch_ / "services";
    ResetRun const none = run({"--silent", "--serviceDir=" + service});
    // Here the user named the directory, so finding no instances is an error: code 5, with the
    // ENTRY_NOT_FOUND text after the message.
    EXPECT_EQ(none.exit_code, 5);
    EXPECT_EQ(none.out, "[EE OrvixSrv] No service instances found in " + service + "/service\r\n" +
                            error_value_message(ErrorValue::ENTRY_NOT_FOUND, true) + "\n");

    fs::create_directories(service + "/service/Line1");
    fs::create_directories(service + "/service/Idle");
    // A storage that cannot be read as a database does not stop the reset. The file goes all the
    // same, and the command simply has no --endpoint.
    put_file(service + "/service/Line1/storage.db", "not a database");
    ResetRun const result = run({"--silent", "--serviceDir=" + service});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Factory reset successful for " + service +
                              "/service/Line1\nThe Velmar HMI Server instance has to be initialized again. Please "
                              "run:\n\nOrvixSrv --initialize --name=Line1 --serviceDir=" +
                              service + " --password=PASSWORD\n");
    // With Line1 already reset there is nothing left to delete, and the output says only that,
    // without the line about missing instances.
    ResetRun const again = run({"--silent", "--serviceDir=" + service});
    EXPECT_EQ(again.out, "Nothing to reset\n");
}

// One held instance stops the run for the free one as well, so a reset never ends half done for
// this reason.
TEST_F(FactoryResetTest, a_directory_a_server_holds_refuses_the_whole_reset_before_anything_goes) {
    std::string const instances = machine_ + "/service";
    fs::create_directories(instances + "/Free");
    fs::create_directories(instances + "/Running");
    put_file(instances + "/Free/storage.db", "x");
    put_file(instances + "/Running/storage.db", "x");
    // The running server's lock; taken by another open of the file, as another process would.
    WorkingDirectoryLock server(instances + "/Running/OrvixSrv.lock", true);
    // One attempt is enough, as nobody else uses the scratch directory. Without this lock the run
    // would reset both instances, so the test ends here if it fails. Taking it also writes the
    // .pid file checked at the end.
    ASSERT_TRUE(server.acquire(1, 0));

    ResetRun const result = run({"--silent"});
    EXPECT_EQ(result.exit_code, 18);
    EXPECT_EQ(result.out, "[EE OrvixSrv] A server is already running in working directory " + instances +
                              "/Running\r\n" + error_value_message(ErrorValue::SERVER_ALREADY_RUNNING, true) + "\n");
    // The free instance keeps its database, which shows that the locks are tried before the first
    // delete.
    EXPECT_TRUE(fs::exists(instances + "/Free/storage.db"));
    EXPECT_TRUE(fs::exists(instances + "/Running/storage.db"));
    // The probe's lock of the free directory is gone again; the server's is left alone.
    EXPECT_FALSE(fs::exists(instances + "/Free/OrvixSrv.lock"));
    // An attempt that did not get the lock holds nothing, and releasing it deletes nothing;
    // otherwise the probe would remove the running server's files.
    EXPECT_TRUE(fs::exists(instances + "/Running/OrvixSrv.lock.pid"));
}

}  // namespace
}  // namespace OrvixSrv
