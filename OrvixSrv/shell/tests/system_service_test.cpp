// The service manager's records, supervision, configuration file and web interface. The cases marked "real" run
// the server program itself as the instances and the child runs, on ports of the test on 127.0.0.1; the others
// run a stand-in program that records its arguments and waits, which shows what the manager starts and stops
// without a server's start-up time.

#include "system_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/directory.h"
#include "Helper/file.h"
#include "Helper/file_system.h"
#include "Helper/json_text.h"
#include "OrvixSrv/Views.h"
#include "instance_storage.h"
#include "local_pipe.h"
#include "named_pipes.h"
#include "patience.h"
#include "process/process_launcher.h"
#include "scratch_directory.h"
#include "service_pipes.h"
#include "service_test_support.h"
#include "service_web_server.h"
#include "system_service_systemd.h"
#include "system_service_user.h"
#include "systemd_notify.h"
#include "working_directory_lock.h"

namespace OrvixSrv {
namespace {

namespace fs = std::filesystem;
using ServiceTesting::DatagramRecorder;
using ServiceTesting::HeldPort;
using ServiceTesting::listens;
using ServiceTesting::LockedFolderFileSystem;
using ServiceTesting::put_storage_with_endpoints;
using ServiceTesting::ScopedVariable;
using Testing::eventually;
using Words = std::vector<std::string>;

// A manager driven by the test: it never runs a loop of its own.
class TestManager final : public SystemService {
public:
    // Only the web interface case passes true; it goes on to read the console token from the web
    // server.
    explicit TestManager(bool print_web_url = false) : SystemService(print_web_url) {}
    ResultPair run() override { return ResultPair(); }
    ResultPair install() override { return ResultPair(); }
    ResultPair restart() override { return ResultPair(); }
    bool request_stop() override { return false; }
};

// The stand-in for the program: writes its arguments, one per line, and its working directory into "argv" in
// its working directory, then waits; with the file "exit" beside it, it ends at once with code 3.
constexpr char kStandIn[] = "#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" > argv\n"
                            "pwd >> argv\n"
                            "[ -f \"$(dirname \"$0\")/exit\" ] && exit 3\n"
                            "exec sleep 60\n";

std::string entry_text(std::string const& entry) {
    // An entry begins with a header that ends in "]: ". For "x[12]: Shutting down Plant1" the
    // result is "Shutting down Plant1", because the three characters of the mark are skipped too.
    // An entry without the mark is returned whole.
    std::size_t const colon = entry.find("]: ");
    return colon == std::string::npos ? entry : entry.substr(colon + 3);
}

// Compares the whole text after the header. Searching for a part would count "Starting service
// instance 'Plant1' failed 5 times. Disabling." as another start of Plant1 and spoil the exact
// numbers the tests rely on.
std::size_t exact_entries(DatagramRecorder const& log, std::string const& text) {
    std::size_t found = 0;
    for (std::string const& entry : log.entries()) found += entry_text(entry) == text ? 1 : 0;
    return found;
}

// A file that does not exist gives an empty text and no error, so a test can poll for a file that
// another process has yet to write.
std::string read_file(std::string const& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool process_alive(pid_t pid) {
    // Signal 0 sends nothing and only asks whether the process exists. Zero and negative numbers
    // must not get that far, since kill takes them as process groups; pid_of returns 0 when there
    // is no process, so that case does occur.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The line reads like "12 (sh) S 1", and the program name in parentheses may itself contain
    // spaces or parentheses. The last ")" is therefore the only firm mark, and the state letter
    // stands two places after it. If the process went away after the kill call, the line is empty
    // and the answer is false.
    std::size_t const close = line.rfind(')');
    // A zombie has ended.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Gives each test a service directory of its own, with the instances under D/service, and points
// the runtime, machine, user and log variables at scratch places, so that nothing on the machine
// itself is touched. The order of the members matters: the directories come first because the
// later members are built from their paths, and manager_ comes last so that it is created with the
// variables set. Destruction runs the other way, so the manager goes before the variables are
// restored and the directories are deleted.
class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.valid());
        ASSERT_TRUE(runtime_.valid());
        // Creates the service directory as well, since it is the parent of the instances
        // directory.
        fs::create_directories(instances_);
        manager_->set_service_dir(service_dir_);
    }
    void TearDown() override { manager_->terminate_instances(); }

    std::string instance_dir(std::string const& name) const { return instances_ + "/" + name; }

    // An instance directory with a storage database of the given endpoints.
    std::string put_instance(std::string const& name, Words const& endpoints) {
        std::string const directory = instance_dir(name);
        fs::create_directories(directory);
        // With an empty list only the directory is made. The cases of an instance without a
        // storage database depend on that.
        if (!endpoints.empty()) put_storage_with_endpoints(directory + "/storage.db", endpoints);
        return directory;
    }

    // The stand-in program becomes the program the manager runs.
    void use_stand_in() {
        std::string const bin = scratch_ / "bin";
        fs::create_directories(bin);
        // The temporary stream closes the file at the end of this statement. On Linux a program
        // file that is still open for writing cannot be executed, so a stream kept open here would
        // make the starts fail.
        std::ofstream(bin + "/OrvixSrv") << kStandIn;
        // A new file has no execute permission, and the manager starts this one as a program.
        fs::permissions(bin + "/OrvixSrv", fs::perms::owner_all);
        manager_->set_program_dir(bin);
    }

    // Returns a copy, so it shows the moment of the call and has to be fetched again after a pass.
    // An unknown name gives a default record, which looks like an instance without process or
    // failures; has_record tells the two apart.
    ServiceInstance record(std::string const& name) const {
        auto const records = manager_->copy_instances();
        auto const found = records.find(name);
        return found == records.end() ? ServiceInstance{} : found->second;
    }
    bool has_record(std::string const& name) const { return manager_->copy_instances().contains(name); }
    // Looks the instance up in the same list that the manager gives to others. The numbers the
    // tests compare are 1 for running, 3 for disabled and 4 for failed; -1 comes from here alone
    // and means that no such instance is listed.
    int32_t state_of(std::string const& name) const {
        for (Value const& state : manager_->instance_states()) {
            if (ConstValueRef(state)["serviceName"].get_string() == name)
                return ConstValueRef(state)["state"].get_int32();
        }
        return -1;
    }
    pid_t pid_of(std::string const& name) const {
        ServiceInstance const found = record(name);
        // 0 covers both an unknown name and an instance without a process. process_alive takes 0
        // as ended, so callers need no check of their own.
        return found.process ? found.process->process_id() : 0;
    }
    std::string config_text() const { return read_file(service_dir_ + "/OrvixSrv.Service.Config.json"); }

    // Passes until the condition holds; false when it did not within the patience.
    template <class Condition>
    bool supervise_until(Condition condition, std::chrono::seconds limit = std::chrono::seconds(240)) {
        // The condition is tested before each pass, so one that already holds causes no pass at
        // all. The deadline is checked between passes only, so a single long pass can run beyond
        // it. The steady clock keeps a change of the system time from shortening or lengthening
        // the wait.
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            manager_->supervise(service_dir_);
        }
        return true;
    }

    // Passes, each once the instance's last process has ended, until the condition holds: a pass that finds the
    // process still running counts it as running (and clears the failures), which a slow start would make
    // happen at random.
    template <class Condition>
    bool supervise_ends_until(std::string const& name, Condition condition) {
        // The inner function also returns true when the process does not end in time, because that
        // is the way to leave the loop. The final condition() then tells the two apart: it is
        // false after such a wait, and so is the result. Before the first start the pid is 0,
        // which counts as ended, so the first pass runs at once.
        return supervise_until([&] {
                   if (condition()) return true;
                   pid_t const pid = pid_of(name);
                   return !eventually([&] { return !process_alive(pid); });
               }) &&
               condition();
    }

    File::testing::ScratchDirectory const scratch_;
    // Socket names are short: the runtime directory and the log socket lie in /tmp.
    File::testing::ScratchDirectory const runtime_{"/tmp"};
    std::string const service_dir_ = scratch_ / "D";
    std::string const instances_ = service_dir_ + "/service";
    ScopedVariable const runtime_variable_{kRuntimeDirVariable, runtime_ / "run"};
    ScopedVariable const machine_variable_{File::kMachineDataDirVariable, scratch_ / "machine"};
    ScopedVariable const user_variable_{File::kUserDataDirVariable, scratch_ / "user"};
    DatagramRecorder const log_{runtime_ / "log"};
    ScopedVariable const log_variable_{"ORVIX_EVENT_LOG_SOCKET", runtime_ / "log"};
    std::shared_ptr<TestManager> manager_ = std::make_shared<TestManager>();
};

TEST(ServiceInstanceState, follows_the_flags_then_the_results_then_the_process) {
    struct Case {
        bool disabled;
        bool pending_removal;
        bool failed_start;
        bool failed_storage;
        bool process;
        ServiceInstanceState state;
    };
    // The order of precedence, row by row: disabled or pending removal hides everything else, then
    // an error of the start or the storage gives Failed even while a process is there, and only
    // then does the process decide between Running and Stopped. The fifth row sets nearly
    // everything at once and still has to be Disabled.
    std::vector<Case> const cases = {
        {false, false, false, false, false, ServiceInstanceState::Stopped},
        {false, false, false, false, true, ServiceInstanceState::Running},
        {false, false, true, false, true, ServiceInstanceState::Failed},
        {false, false, false, true, false, ServiceInstanceState::Failed},
        {true, false, true, true, true, ServiceInstanceState::Disabled},
        {false, true, false, false, true, ServiceInstanceState::Disabled},
    };
    for (Case const& c : cases) {
        ServiceInstance record;
        record.disabled = c.disabled;
        record.pending_removal = c.pending_removal;
        if (c.failed_start) record.last_error = ResultPair(ErrorValue::UNEXPECTED, "start");
        if (c.failed_storage) record.storage_result = ResultPair(ErrorValue::STORAGE, "storage");
        // The process is never run; that the record holds one is enough for Running. This is why
        // other tests also check the port or the pid before they take an instance as working.
        if (c.process) record.process = std::make_shared<Process>("true", "", "", "");
        EXPECT_EQ(record.state(), c.state);
        // The start's error comes first.
        if (c.failed_start) {
            EXPECT_STREQ(record.result().text(), "start");
        }
    }
}

TEST(ServiceInstanceNames, one_plain_path_component) {
    // The name becomes a directory below the instances directory and part of the --storageDir
    // argument, so it must not lead elsewhere or need quoting. Only the exact names "." and ".."
    // are special; "..x" and "x.." are ordinary names. Letters outside ASCII are refused along
    // with spaces, quotes, slashes and line feeds.
    for (char const* good : {"Plant1", "a.b-c_D", "..x", "x.."}) EXPECT_TRUE(is_valid_instance_name(good)) << good;
    for (char const* bad : {"", ".", "..", "a/b", "../x", "a\"b", "a b", "a\\b", "a\nb", "Pl\xc3\xa4nt", "*"}) {
        EXPECT_FALSE(is_valid_instance_name(bad)) << bad;
    }
}

TEST_F(ServiceManagerTest, instances_run_with_the_arguments_of_their_directory_and_the_managers_flags) {
    use_stand_in();
    std::string const directory = put_instance("Plant1", {"http://127.0.0.1:2010"});
    // The first flag becomes --webserverDiagnostics and the second --extensionProcessDiagnostics.
    // Each is set once without the other in this test, so a mix-up of the two would show.
    manager_->set_diagnostics(true, false);
    manager_->supervise(service_dir_);
    ASSERT_TRUE(eventually([&] { return read_file(directory + "/argv").find(directory + "\n") != std::string::npos; }));
    std::string const program_dir = scratch_ / "bin";
    // The arguments stand one per line in the order they were passed, and the last line is the
    // working directory, which has to be the instance's own directory.
    EXPECT_EQ(read_file(directory + "/argv"),
              "--asService\n--silent\n--webserverDiagnostics\n--storageDir=" + directory +
                  "\n--extensionDir=all=" + program_dir + "\n" + directory + "\n");
    EXPECT_EQ(state_of("Plant1"), 1);
    ServiceInstance const plant = record("Plant1");
    EXPECT_EQ(plant.endpoints, Words{"http://127.0.0.1:2010"});
    EXPECT_EQ(exact_entries(log_, "Starting service instance 'Plant1'"), 1u);

    // The state list, as the tray and the status provider get it.
    std::vector<Value> const states = manager_->instance_states();
    ASSERT_EQ(states.size(), 1u);
    ConstValueRef const state(states.front());
    EXPECT_EQ(state["pid"].get_int32(), plant.process->process_id());
    EXPECT_EQ(std::string(state["architecture"].get_string()), "linux-x64");
    EXPECT_TRUE(state["serviceMode"].get_bool());
    EXPECT_EQ(state["endpoints"].size(), 1u);
    EXPECT_EQ(state["serverTime"].type(), ValueType::DateTime);

    // Without diagnostics, and with the other flag.
    manager_->set_diagnostics(false, true);
    // Asks for the arguments without starting anything. --asService, first in the argv file above,
    // is missing from this list, so the start adds it on top of what instance_arguments returns.
    EXPECT_EQ(manager_->instance_arguments(plant),
              (Words{"--silent", "--extensionProcessDiagnostics", "--storageDir=" + directory,
                     "--extensionDir=all=" + program_dir}));
}

TEST_F(ServiceManagerTest, the_configuration_file_disables_and_its_members_follow_the_records) {
    use_stand_in();
    put_instance("Plant1", {"http://127.0.0.1:2010"});
    put_instance("Plant2", {"http://127.0.0.1:2011"});
    // What is not an instance: a plain file, a name no add could make, a link that leads elsewhere.
    std::ofstream(instances_ + "/notes.txt") << "x";
    put_instance("bad name", {"http://127.0.0.1:2012"});
    fs::create_directories(scratch_ / "elsewhere");
    // The linked directory gets a complete storage, and so does "bad name" above. Neither can be
    // left out for want of a database, so the test shows that the link and the name are the
    // reasons.
    put_storage_with_endpoints(scratch_ / "elsewhere/storage.db", {"http://127.0.0.1:2013"});
    fs::create_directory_symlink(scratch_ / "elsewhere", instances_ + "/Linked");
    std::ofstream(service_dir_ + "/OrvixSrv.Service.Config.json")
        << R"({"Plant1":{"enabled":false},"Gone":{"enabled":false}})";

    manager_->supervise(service_dir_);
    auto const records = manager_->copy_instances();
    // Five entries lie in the instances directory, but only Plant1 and Plant2 become records.
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(state_of("Plant1"), 3);
    EXPECT_FALSE(record("Plant1").process);
    EXPECT_EQ(state_of("Plant2"), 1);
    // The member of a name without a directory goes with that pass.
    EXPECT_EQ(Json::to_string(Json::parse(config_text())), R"({"Plant1":{"enabled":false}})");

    ASSERT_EQ(manager_->enable_instance("Plant1").result(), ErrorValue::SUCCESS);
    // Enabled is the normal state and is not written down, so the whole member goes instead of
    // turning into "enabled":true. The file changes within the call; the process follows with the
    // next pass, which is why supervise comes before the state is checked.
    EXPECT_EQ(config_text(), "{}");
    manager_->supervise(service_dir_);
    EXPECT_EQ(state_of("Plant1"), 1);
    ASSERT_EQ(manager_->disable_instance("Plant2").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(config_text(), R"({"Plant2":{"enabled":false}})");
    manager_->supervise(service_dir_);
    EXPECT_EQ(state_of("Plant2"), 3);
    // Plant2 was running, so the pass after disable_instance also has to stop it, not just refuse
    // the next start.
    EXPECT_FALSE(record("Plant2").process);

    EXPECT_EQ(manager_->enable_instance("Nobody").result(), ErrorValue::ENTRY_NOT_FOUND);
    EXPECT_EQ(manager_->disable_instance("Nobody").result(), ErrorValue::ENTRY_NOT_FOUND);
    // Removing what is not there succeeds, since the wanted end is already reached, while enabling
    // or disabling needs an existing instance.
    EXPECT_EQ(manager_->remove_instance("Nobody").result(), ErrorValue::SUCCESS);
    // A file that is no JSON object counts as none.
    std::ofstream(service_dir_ + "/OrvixSrv.Service.Config.json") << "[1,";
    // A new manager, because the first one already holds a configuration from its own calls, and
    // this case is about reading the file from the beginning. Broken text is no error: load_config
    // succeeds and the manager has no configuration.
    auto fresh = std::make_shared<TestManager>();
    fresh->set_service_dir(service_dir_);
    fresh->set_program_dir(scratch_ / "bin");
    EXPECT_EQ(fresh->load_config().result(), ErrorValue::SUCCESS);
    EXPECT_FALSE(fresh->service_config().has_value());
}

TEST_F(ServiceManagerTest, an_instance_without_storage_or_endpoints_fails_and_is_not_started) {
    use_stand_in();
    put_instance("Empty", {});
    std::string const no_endpoints = put_instance("Bare", {});
    {
        SqliteDatabase database;
        database.open(no_endpoints + "/storage.db", false);
        ASSERT_TRUE(database.is_open());
        // The tables are created without rows. The database can then be opened and read, and the
        // missing endpoints are the only thing left to complain about, unlike in "Empty", where
        // there is no file. exec returns a false value on success, hence ASSERT_FALSE.
        ASSERT_FALSE(database.exec("CREATE TABLE value (id INTEGER PRIMARY KEY, path, name, domainid, value, type, "
                                   "parentid, updated); CREATE TABLE domain (id INTEGER PRIMARY KEY, name, version);",
                                   false));
        database.close();
    }
    auto const begun = std::chrono::steady_clock::now();
    manager_->supervise(service_dir_);
    // Each waited its 2000 ms for what an add run might still write.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(4000));
    EXPECT_EQ(state_of("Empty"), 4);
    EXPECT_EQ(state_of("Bare"), 4);
    EXPECT_EQ(std::string(record("Empty").result().text()),
              "Storage database does not exist at '" + instance_dir("Empty") + "/storage.db'.");
    EXPECT_EQ(std::string(record("Bare").result().text()),
              "The storage database does not contain any webserver endpoints.");
    EXPECT_FALSE(record("Empty").process);
    EXPECT_FALSE(record("Bare").process);
    EXPECT_FALSE(fs::exists(no_endpoints + "/argv"));
    // Nothing to add it again with.
    ResultPair const reset = manager_->factory_reset_instance("Bare");
    EXPECT_EQ(reset.result(), ErrorValue::INVALID_PARAMETER);
    EXPECT_STREQ(reset.text(), "Unable to get endpoints");
    // An unknown name is reported as not found, in contrast to the known instance above, which
    // fails for lack of endpoints.
    EXPECT_EQ(manager_->factory_reset_instance("Nobody").result(), ErrorValue::ENTRY_NOT_FOUND);
}

TEST_F(ServiceManagerTest, a_running_instance_stops_when_its_storage_or_its_directory_goes) {
    use_stand_in();
    std::string const kept = put_instance("Plant1", {"http://127.0.0.1:2010"});
    std::string const gone = put_instance("Plant2", {"http://127.0.0.1:2011"});
    manager_->supervise(service_dir_);
    // The pids are taken before the pass, because the records no longer hold the processes
    // afterwards.
    pid_t const first = pid_of("Plant1");
    pid_t const second = pid_of("Plant2");
    // If a process had not been running here, the later check that it ended would pass without
    // proving anything.
    ASSERT_TRUE(process_alive(first) && process_alive(second));

    fs::remove(kept + "/storage.db");
    // The directory of the other is deleted by hand: its process must not run on unwatched.
    fs::remove_all(gone);
    manager_->supervise(service_dir_);
    // Plant1 keeps its record and loses only the process, because its directory is still there.
    // Plant2 has no directory any more, so its record goes too.
    EXPECT_FALSE(record("Plant1").process);
    EXPECT_FALSE(has_record("Plant2"));
    EXPECT_TRUE(eventually([&] { return !process_alive(first) && !process_alive(second); }));
    EXPECT_EQ(exact_entries(log_, "Shutting down Plant1"), 1u);
    EXPECT_EQ(exact_entries(log_, "Shutting down Plant2"), 1u);
}

TEST_F(ServiceManagerTest, an_instance_that_keeps_ending_is_started_six_times_then_disabled) {
    use_stand_in();
    std::ofstream(scratch_ / "bin/exit") << "";
    (void)put_instance("Plant1", {"http://127.0.0.1:2010"});
    std::string const starting = "Starting service instance 'Plant1'";
    ASSERT_TRUE(supervise_ends_until("Plant1", [&] { return record("Plant1").disabled; }));
    // The first start and five repeats make six. The exact comparison keeps the "failed 5 times"
    // entry of the next check out of this number.
    EXPECT_EQ(exact_entries(log_, starting), 6u) << log_.joined();
    EXPECT_EQ(exact_entries(log_, starting + " failed 5 times. Disabling."), 1u);
    EXPECT_EQ(state_of("Plant1"), 3);
    // The disabling is written to the configuration file, so that a manager started later does not
    // begin the series of failing starts again.
    EXPECT_EQ(config_text(), R"({"Plant1":{"enabled":false}})");
    // The error of the end is the exit code's (3 is SHUTDOWN's), logged once per change with the process's id.
    EXPECT_EQ(record("Plant1").last_error.result(), ErrorValue::SHUTDOWN);
    EXPECT_GE(log_.count("Starting service instance Plant1 [pid "), 1u);

    // A further pass must leave the disabled instance alone; the number of starts stays at six.
    manager_->supervise(service_dir_);
    EXPECT_EQ(exact_entries(log_, starting), 6u);
    ASSERT_EQ(manager_->enable_instance("Plant1").result(), ErrorValue::SUCCESS);
    // Enabling also clears the count of failures. If it stayed, the instance would not get its
    // full number of tries again.
    EXPECT_EQ(record("Plant1").failures, 0u);
    EXPECT_EQ(config_text(), "{}");
    fs::remove(scratch_ / "bin/exit");
    manager_->supervise(service_dir_);
    EXPECT_EQ(exact_entries(log_, starting), 7u);
    // The instance runs again (the pass also validates the storage, since the start still carries the error of
    // the ends before; the next pass clears it).
    pid_t const again = pid_of("Plant1");
    EXPECT_TRUE(process_alive(again));
    manager_->supervise(service_dir_);
    EXPECT_EQ(pid_of("Plant1"), again);
    EXPECT_EQ(state_of("Plant1"), 1);
    EXPECT_EQ(exact_entries(log_, starting), 7u);
}

TEST_F(ServiceManagerTest, add_refuses_names_before_any_run_and_names_in_use) {
    use_stand_in();
    put_instance("Plant1", {"http://127.0.0.1:2010"});
    // This directory has no storage.db, yet its name counts as in use: add must not write into a
    // directory that is already there.
    fs::create_directories(instance_dir("Unlisted"));
    manager_->supervise(service_dir_);
    // Each of these names breaks the rule of is_valid_instance_name, and the answer is the same
    // text for all, before the question whether the name is in use.
    for (char const* name : {"a\"b", "../x", ".", "..", "a/b", "", "a b", "x;id"}) {
        ResultPair const added = manager_->add_instance(name, 2020, 0, true, false, "");
        EXPECT_EQ(added.result(), ErrorValue::INVALID_PARAMETER) << name;
        EXPECT_STREQ(added.text(), "Invalid name.") << name;
    }
    for (char const* name : {"Plant1", "Unlisted"}) {
        ResultPair const added = manager_->add_instance(name, 2020, 0, true, false, "");
        EXPECT_EQ(added.result(), ErrorValue::INVALID_PARAMETER) << name;
        EXPECT_STREQ(added.text(), "Name in use.") << name;
    }
    // No entry about an add run in the log means that the names were refused before the program
    // was called.
    EXPECT_EQ(log_.count("Adding service instance"), 0u);
    EXPECT_FALSE(fs::exists(scratch_ / "x"));
}

TEST_F(ServiceManagerTest,
       real_an_added_instance_runs_is_restarted_after_a_kill_and_its_locked_directory_is_removed_later) {
    uint16_t const port = ServiceTesting::free_port();
    ResultPair const added = manager_->add_instance("Plant1", port, 0, true, true, "Initial-Admin-7");
    ASSERT_EQ(added.result(), ErrorValue::SUCCESS) << added.text() << "\n" << log_.joined();
    std::string const directory = instance_dir("Plant1");
    // The two loopback endpoints on the one port, and the password, which never stood on a command line.
    Words endpoints;
    std::string project;
    // Starts as false so that the check below proves the value was read from the storage; the
    // factory reset case starts with true for the same reason.
    bool admin = false;
    ASSERT_EQ(read_instance_storage(directory + "/storage.db", endpoints, project, admin).result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(endpoints, (Words{"http://127.0.0.1:" + std::to_string(port), "http://[::1]:" + std::to_string(port)}));
    EXPECT_TRUE(admin);
    EXPECT_EQ(log_.count("Adding service instance 'Plant1' [pid "), 1u);
    EXPECT_EQ(log_.count("] succeeded"), 1u);

    // State 1 says only that the manager holds a process. The server opens its port some time
    // later, so the test waits for both.
    ASSERT_TRUE(supervise_until([&] { return state_of("Plant1") == 1 && listens(port); })) << log_.joined();
    pid_t const first = pid_of("Plant1");
    // SIGKILL cannot be caught, so the server gets no chance to shut down in order, and the
    // manager has to notice the loss by itself.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // The pid must be neither 0, which is the gap between the end and the new start, nor the old
    // one, which the record may still show until a pass has seen the end.
    ASSERT_TRUE(supervise_until([&] { return pid_of("Plant1") != 0 && pid_of("Plant1") != first && listens(port); }))
        << log_.joined();
    EXPECT_EQ(exact_entries(log_, "Starting service instance 'Plant1'"), 2u);
    pid_t const second = pid_of("Plant1");

    // A file in the directory cannot be deleted: the instance stops, and its removal waits in the file.
    auto const locked = std::make_shared<LockedFolderFileSystem>(directory);
    {
        // The file system that refuses the deletion is in place for this block only. The successor
        // further down runs after the block and can delete the directory.
        File::ScopedFileSystem const seam(locked);
        ResultPair const removed = manager_->remove_instance("Plant1");
        // The call reports an error although half of the work is done: the process is stopped and
        // the removal is noted in the file. A caller must not take this result as "nothing
        // happened".
        EXPECT_EQ(removed.result(), ErrorValue::UNEXPECTED);
        EXPECT_EQ(std::string(removed.text()), "Unable to delete working directory '" + directory +
                                                   "' (error 16). Removing the instance is retried in the background.");
        EXPECT_TRUE(eventually([&] { return !process_alive(second); }));
        EXPECT_EQ(config_text(), R"({"Plant1":{"pendingRemoval":true}})");
        // A pending removal shows as disabled, so the pass that follows does not start the
        // instance again although its directory still exists.
        EXPECT_EQ(state_of("Plant1"), 3);
        manager_->supervise(service_dir_);
        EXPECT_FALSE(record("Plant1").process);
        EXPECT_EQ(state_of("Plant1"), 3);
        EXPECT_TRUE(fs::exists(directory));
        // While the removal is pending, enabling treats the instance as gone, and a start is
        // refused with the reason. Either one would otherwise bring back an instance whose files
        // are about to be deleted.
        EXPECT_EQ(manager_->enable_instance("Plant1").result(), ErrorValue::ENTRY_NOT_FOUND);
        EXPECT_EQ(std::string(manager_->start_instance("Plant1").text()), "Instance 'Plant1' is being removed");
    }
    // A manager that starts now picks the removal up from the file.
    auto successor = std::make_shared<TestManager>();
    successor->set_service_dir(service_dir_);
    // This manager has no records from before, so the pendingRemoval member is its only source.
    // One pass deletes the directory and then clears the member, which leaves "{}".
    successor->supervise(service_dir_);
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_FALSE(successor->copy_instances().contains("Plant1"));
    EXPECT_EQ(Json::to_string(*successor->service_config()), "{}");
    // The first manager still holds the record and drops it once its own pass finds the directory
    // gone.
    manager_->supervise(service_dir_);
    EXPECT_FALSE(has_record("Plant1"));
    EXPECT_FALSE(listens(port));
}

TEST_F(ServiceManagerTest, real_a_server_that_cannot_listen_is_started_six_times_then_disabled) {
    // Keeps the port occupied for the whole test, so the real server can never open it and ends
    // after each start.
    HeldPort const held;
    ASSERT_TRUE(held.held());
    // Adding succeeds although the port is taken, since it only prepares the storage; the conflict
    // shows when the instance is started.
    ASSERT_EQ(manager_->add_instance("Plant2", held.port(), 0, true, false, "").result(), ErrorValue::SUCCESS);
    // A real server needs time before it gives up. Waiting for each end before the next pass keeps
    // a slow start from being counted as running, which would clear the failures and change the
    // number of starts.
    ASSERT_TRUE(supervise_ends_until("Plant2", [&] { return record("Plant2").disabled; })) << log_.joined();
    EXPECT_EQ(exact_entries(log_, "Starting service instance 'Plant2'"), 6u) << log_.joined();
    EXPECT_EQ(exact_entries(log_, "Starting service instance 'Plant2' failed 5 times. Disabling."), 1u);
    EXPECT_EQ(state_of("Plant2"), 3);
    EXPECT_EQ(config_text(), R"({"Plant2":{"enabled":false}})");
    manager_->supervise(service_dir_);
    EXPECT_EQ(exact_entries(log_, "Starting service instance 'Plant2'"), 6u);
}

TEST_F(ServiceManagerTest, real_a_factory_reset_adds_wildcard_http_back_on_the_loopback_address) {
    uint16_t const http = ServiceTesting::free_port();
    uint16_t const https = ServiceTesting::free_port();
    std::string const http_text = std::to_string(http);
    std::string const https_text = std::to_string(https);
    // Added by hand with endpoints on every interface; disabled, so that nothing listens there.
    Process add(manager_->program_file(),
                Words{"--silent", "--serviceAddInstance=Plant3", "--endpoint=http://0.0.0.0:" + http_text,
                      "--endpoint=https://127.0.0.1:" + https_text, "--initializeAdminPassword=-",
                      "--serviceDir=" + service_dir_},
                service_dir_, "");
    add.set_standard_input("Initial-Admin-7\n");
    ASSERT_EQ(add.run(ProcessFlags::Capture, 60000).result(), ErrorValue::SUCCESS) << add.output();
    // Written before the first pass, so the manager learns of the instance as a disabled one and
    // does not start it on the wildcard address.
    std::ofstream(service_dir_ + "/OrvixSrv.Service.Config.json") << R"({"Plant3":{"enabled":false}})";
    manager_->supervise(service_dir_);
    ServiceInstance const before = record("Plant3");
    EXPECT_EQ(before.endpoints, (Words{"http://0.0.0.0:" + http_text, "https://127.0.0.1:" + https_text}));
    EXPECT_TRUE(before.admin_password_set);

    ResultPair const reset = manager_->factory_reset_instance("Plant3");
    ASSERT_EQ(reset.result(), ErrorValue::SUCCESS) << reset.text();
    Words endpoints;
    std::string project;
    // Starts as true, so that the check for false proves the reset storage has no password.
    bool admin = true;
    ASSERT_EQ(read_instance_storage(instance_dir("Plant3") + "/storage.db", endpoints, project, admin).result(),
              ErrorValue::SUCCESS);
    // The HTTPS endpoint first, then the wildcard one as a loopback one on its port; the password is gone.
    EXPECT_EQ(endpoints, (Words{"https://127.0.0.1:" + https_text, "http://127.0.0.1:" + http_text}));
    EXPECT_FALSE(admin);
    EXPECT_FALSE(listens(http));
}

TEST_F(ServiceManagerTest, the_web_interface_refuses_a_wrong_token_serves_its_port_and_takes_each_token_once) {
    // A manager of its own, created with true, so that the web server has a console token to
    // check.
    auto const manager = std::make_shared<TestManager>(true);
    uint16_t const port = ServiceTesting::free_port();
    manager->set_web_port(port);
    ASSERT_TRUE(manager->start_web_interface()) << log_.joined();
    ASSERT_TRUE(listens(port));

    std::string answer;
    {
        // A plain socket sends exactly these bytes and shows the status line and headers as they
        // arrive, with no client library between that could change or repeat the request.
        int const client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Port and address go into the structure in network byte order, whatever the order of the
        // machine.
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::string const request = "GET /?token=x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        // With MSG_NOSIGNAL a connection that the server has already closed gives an error here
        // instead of a SIGPIPE that would end the test program.
        ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        char buffer[4096];
        // Reads until recv returns 0, which is when the server closes the connection, or a
        // negative number on an error. The answer may arrive in pieces, so a single read would not
        // be enough.
        for (ssize_t got; (got = ::recv(client, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
        ::close(client);
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    EXPECT_NE(answer.find("Server: Velmar HMI Server\r\n"), std::string::npos);

    // The state pipe the tray reads, and a token of the token pipe, good once.
    PipeReadResult const state =
        Pipe::read_message(LocalPipe::full_name(kServerStatePipeName + std::to_string(::getpid()), false));
    EXPECT_EQ(state.text, R"({"webInterfacePort":)" + std::to_string(port) + "}");
    PipeReadResult const token = Pipe::read_message(LocalPipe::full_name(kServicePipeName, false));
    ASSERT_EQ(token.error, 0u);
    auto const server = manager->web_server();
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->check_token(token.text));
    // The first check used the token up, so the same text is refused the second time; an empty
    // text is not a token at all.
    EXPECT_FALSE(server->check_token(token.text));
    EXPECT_FALSE(server->check_token(""));
    ASSERT_EQ(server->console_token().size(), 128u);
    // The console token is the exception: it stays good for repeated use, while a token from the
    // pipe is taken once.
    EXPECT_TRUE(server->check_token(server->console_token()));
    EXPECT_TRUE(server->check_token(server->console_token()));

    // After stop the manager has no web server any more. The port may take a moment to close,
    // hence the wait.
    manager->stop();
    EXPECT_FALSE(manager->web_server());
    EXPECT_TRUE(eventually([&] { return !listens(port); }));

    // A port that is taken: the failure goes to the system log.
    HeldPort const held;
    manager->set_web_port(held.port());
    EXPECT_FALSE(manager->start_web_interface());
    EXPECT_EQ(log_.count("Failed to start service web interface: "), 1u) << log_.joined();
}

TEST_F(ServiceManagerTest, a_user_manager_runs_until_asked_to_stop_and_a_second_one_is_refused) {
    use_stand_in();
    std::string const directory = put_instance("Plant1", {"http://127.0.0.1:2010"});
    auto const manager = std::make_shared<SystemServiceImpl>();
    manager->set_service_dir(service_dir_);
    manager->set_program_dir(scratch_ / "bin");
    manager->set_web_port(ServiceTesting::free_port());
    // Starts as an error, so that the success checked at the end can only come from run.
    ResultPair result(ErrorValue::UNEXPECTED);
    // run returns only after a stop request, so it needs a thread of its own. The thread writes
    // result, and the test reads it after join, when the two can no longer meet.
    std::thread loop([&] { result = manager->run(); });
    // Both conditions are needed: the record shows that a pass has found the instance, and the
    // argv file shows that its program has really started.
    ASSERT_TRUE(
        eventually([&] { return manager->copy_instances().contains("Plant1") && fs::exists(directory + "/argv"); }));
    EXPECT_TRUE(manager->running());
    // Taken now, because the record holds no process after the stop.
    pid_t const pid = manager->copy_instances().at("Plant1").process->process_id();

    // The lock in the user's data directory keeps a second manager out.
    SystemServiceImpl second;
    second.set_service_dir(service_dir_);
    // Few and short tries, so that the refusal comes quickly; the lock is held by the running
    // manager all the time and waiting longer would change nothing.
    second.set_lock_tries(3, 10);
    ResultPair const refused = second.run();
    EXPECT_EQ(refused.result(), ErrorValue::SERVER_ALREADY_RUNNING);
    EXPECT_STREQ(refused.text(), "System service already running");

    // The return value tells whether a stop had been requested before: false for this first
    // request, true for the one after the loop has ended.
    EXPECT_FALSE(manager->request_stop());
    loop.join();
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS);
    // The stop ends the process but keeps the record, so at() still finds it.
    EXPECT_FALSE(manager->copy_instances().at("Plant1").process);
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
    EXPECT_TRUE(manager->request_stop());
}

// A stand-in instance that takes the command "Shutdown" on its command socket: in the directory "Ignores" it
// answers and runs on, deaf to SIGTERM; in "Fails" it answers and ends with code 1.
constexpr char kCommandStandIn[] =
    "#!/usr/bin/python3\n"
    "import os, signal, socket, sys, time\n"
    "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
    "path = os.path.join(os.environ['ORVIX_RUNTIME_DIR'], 'OrvixTrayPipe%d' % os.getpid())\n"
    "while True:\n"
    "    time.sleep(0.05)\n"
    "    try:\n"
    "        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:\n"
    "            s.connect(path)\n"
    "            if s.recv(65536) != b'Shutdown':\n"
    "                continue\n"
    "            s.send(b'OK')\n"
    "    except OSError:\n"
    "        continue\n"
    "    if os.path.basename(os.getcwd()) == 'Fails':\n"
    "        sys.exit(1)\n";

TEST_F(ServiceManagerTest, the_systemd_service_stops_its_instances_in_order_and_logs_each_stop_that_was_not_clean) {
    std::string const bin = scratch_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/OrvixSrv") << kCommandStandIn;
    fs::permissions(bin + "/OrvixSrv", fs::perms::owner_all);
    // The script picks its behaviour by the name of its working directory, so these two names are
    // part of the test and cannot be changed here alone.
    put_instance("Fails", {"http://127.0.0.1:2010"});
    put_instance("Ignores", {"http://127.0.0.1:2011"});
    // The recorder takes the place of systemd's notification socket. It has to exist before its
    // path goes into the variable and before the service runs, or the first message would be lost.
    DatagramRecorder const notify(runtime_ / "notify");
    ScopedVariable const socket(kNotifySocketVariable, notify.path());
    ScopedVariable const invocation(kInvocationIdVariable, "0123456789abcdef");

    auto const service = std::make_shared<SystemServiceSystemdImpl>();
    service->set_service_dir(service_dir_);
    service->set_program_dir(bin);
    service->set_web_port(ServiceTesting::free_port());
    ResultPair result(ErrorValue::UNEXPECTED);
    std::thread loop([&] { result = service->run(); });
    std::vector<pid_t> pids;
    ASSERT_TRUE(eventually([&] {
        // The condition is tried again and again, so the list is emptied each time; otherwise the
        // same process would be counted twice and the size of 2 reached too early.
        pids.clear();
        for (auto const& [name, record] : service->copy_instances()) {
            if (record.process && process_alive(record.process->process_id())) {
                pids.push_back(record.process->process_id());
            }
        }
        return pids.size() == 2;
    }));
    // Exactly one message by now: readiness is reported once, and nothing about stopping may come
    // before the request.
    EXPECT_EQ(notify.entries(), Words{"READY=1"});

    EXPECT_FALSE(service->request_stop());
    loop.join();
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS);
    // "Ignores" does not react to SIGTERM, so it can only have ended by a signal that a process
    // cannot ignore. The stop must not leave it running.
    for (pid_t const pid : pids) EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << pid;
    Words const messages = notify.entries();
    // Further messages may follow, so the number is only a lower bound. The order of the first two
    // is fixed.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[1], "STOPPING=1");
    // "Fails" took the command and answered it, then ended with code 1. The stop itself worked, so
    // the code is reported as an error that the instance returned, and the last check makes sure
    // that no failed shutdown is logged for it as well.
    EXPECT_EQ(exact_entries(log_, "Service returned error Fails failed with error 0x1"), 1u) << log_.joined();
    // "Ignores" also answered but did not end, so here it is the shutdown that failed, with an
    // error code of the manager and not an exit code.
    EXPECT_EQ(exact_entries(log_, "Shutting down Ignores failed with error 0x100b"), 1u) << log_.joined();
    EXPECT_EQ(log_.count("Shutting down Fails failed"), 0u) << log_.joined();
}

TEST(StopRequest, wakes_a_waiting_loop) {
    StopRequest stop;
    // Without a request the wait runs out after its 1 ms and returns false.
    EXPECT_FALSE(stop.wait_for(1));
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // request returns whether a stop had already been asked for, so the first call gives false
        // and the one after the join gives true.
        EXPECT_FALSE(stop.request());
    });
    auto const begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop.wait_for(60000));
    // The wait could last 60 seconds. Ending in under 30 shows that the request woke it and not
    // the timeout, with ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
    waker.join();
    EXPECT_TRUE(stop.request());
}

}  // namespace
}  // namespace OrvixSrv
