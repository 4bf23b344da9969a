// The systemd side of the service manager: the words of the unit's ExecStart= line, the installation's files and
// systemctl runs, the messages on the socket NOTIFY_SOCKET names, and what the manager reads from its start
// parameters and standard input.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "patience.h"
#include "scratch_directory.h"
#include "service_options.h"
#include "service_test_support.h"
#include "systemd_notify.h"
#include "systemd_unit.h"

namespace OrvixSrv {
namespace {

using ServiceTesting::DatagramRecorder;
using ServiceTesting::ScopedVariable;
using Words = std::vector<std::string>;

TEST(SystemdUnit, words_are_quoted_so_that_systemd_reads_them_back_unchanged) {
    struct Row {
        std::string word;
        std::optional<std::string> quoted;  // none: the word cannot stand in a unit file
    };
    Row const rows[] = {
        {"/opt/orvix/OrvixSrv", R"("/opt/orvix/OrvixSrv")"},
        {"/opt/my programs/OrvixSrv", R"("/opt/my programs/OrvixSrv")"},
        // Specifiers and variables are not expanded, quotes and backslashes are escaped.
        {"/srv/100%/$HOME", R"("/srv/100%%/$$HOME")"},
        {R"(/a"b\c)", R"("/a\"b\\c")"},
        {"", R"("")"},
        // A line break would end the setting and start another: refused, as is any control character.
        {"/srv/a\nExecStartPre=/bin/rm", std::nullopt},
        {std::string("/srv/a\tb"), std::nullopt},
        {std::string("/srv/\x7f"), std::nullopt},
    };
    // The answer and the text are checked apart: a refused word pins down nothing about what is
    // left in `quoted`, while an accepted one must match to the character. The empty word comes
    // out as a pair of quotes, so it still counts as an argument on the line.
    for (Row const& row : rows) {
        std::string quoted;
        bool const fits = quote_unit_word(row.word, quoted);
        EXPECT_EQ(fits, row.quoted.has_value()) << row.word;
        if (row.quoted) {
            EXPECT_EQ(quoted, *row.quoted) << row.word;
        }
    }
}

// Installs into a scratch directory and replaces systemctl with a recorder, so the tests can
// compare the exact runs and their order without touching the machine's units. GoogleTest builds a
// new fixture for each test, so a unit left by one test does not turn the next test's install into
// a reinstall.
class SystemdInstallTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_.valid()); }

    // The space in the program's path makes the ExecStart= quoting matter. The returned object
    // holds a lambda that captures `this`, so it must not outlive the fixture.
    UnitInstallation installation(bool run_systemctl) {
        UnitInstallation made;
        made.program = scratch_ / "my programs/OrvixSrv";
        made.service_dir = scratch_ / "D";
        made.unit_dir = scratch_ / "units";
        made.run_systemctl = run_systemctl;
        made.systemctl = [this](Words const& arguments) {
            runs_.push_back(arguments);
            // `failing_` is read when the run happens, so a test sets it before calling
            // install_unit. While it is empty, no run that has arguments matches it, and those
            // runs report 0.
            return arguments == failing_ ? 1 : 0;
        };
        return made;
    }
    // A unit file that cannot be opened yields an empty string, so a missing unit shows up as a
    // failed search in the caller.
    std::string unit_text() const {
        std::ifstream in(scratch_ / "units/OrvixSrv.service");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    File::testing::ScratchDirectory const scratch_;
    std::vector<Words> runs_;
    Words failing_;
};

// The three installs share one directory on purpose: the unit file written by the first is what
// makes the later two reinstalls.
TEST_F(SystemdInstallTest, installs_then_reinstalls_with_the_matching_systemctl_runs) {
    std::ostringstream out;
    ASSERT_EQ(install_unit(installation(true), out).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(runs_, (std::vector<Words>{{"daemon-reload"}, {"enable", "--now", "OrvixSrv"}}));
    std::string const text = unit_text();
    // The line breaks at both ends pin the whole line, so an extra argument would fail the search.
    // The option and its path are quoted together as one word.
    EXPECT_NE(text.find("\nExecStart=\"" + scratch_.path() +
                        "/my programs/OrvixSrv\" --serviceRun \"--serviceDir=" + scratch_.path() + "/D\"\n"),
              std::string::npos)
        << text;
    for (char const* line : {"\nType=notify\n", "\nKillSignal=SIGTERM\n", "\nTimeoutStopSec=60\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // Masking with perms::all leaves the set-user-ID, set-group-ID and sticky bits out of the
    // comparison.
    EXPECT_EQ(std::filesystem::status(scratch_ / "units/OrvixSrv.service").permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));

    runs_.clear();
    std::ostringstream again;
    ASSERT_EQ(install_unit(installation(true), again).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(again.str(), "Service already installed, reinstalling\n");
    // A reinstall needs a restart because `enable --now` would leave an already running service on
    // its old process.
    EXPECT_EQ(runs_, (std::vector<Words>{{"daemon-reload"}, {"enable", "OrvixSrv"}, {"restart", "OrvixSrv"}}));

    // A failing run stops the installation and says which one it was.
    runs_.clear();
    failing_ = {"enable", "OrvixSrv"};
    std::ostringstream failed;
    ResultPair const result = install_unit(installation(true), failed);
    EXPECT_EQ(result.result(), ErrorValue::INIT);
    EXPECT_STREQ(result.text(), "systemctl enable OrvixSrv failed (1)");
    // The two runs are daemon-reload and the failing enable; the restart that would come third is
    // never reached. The (1) in the message is the status the recorder returned.
    EXPECT_EQ(runs_.size(), 2u);
}

TEST_F(SystemdInstallTest, without_systemd_the_commands_are_printed_and_nothing_is_run) {
    std::ostringstream out;
    ASSERT_EQ(install_unit(installation(false), out).result(), ErrorValue::SUCCESS);
    EXPECT_TRUE(runs_.empty());
    EXPECT_NE(out.str().find("\n  systemctl daemon-reload\n  systemctl enable --now OrvixSrv\n"), std::string::npos)
        << out.str();

    // A service directory that cannot stand in a unit file leaves no unit behind.
    std::filesystem::remove(scratch_ / "units/OrvixSrv.service");
    // The first half of the test wrote a unit, so it had to be removed for the existence check
    // below to show anything about this install.
    UnitInstallation broken = installation(false);
    broken.service_dir += "\n[Service]";
    std::ostringstream refused;
    EXPECT_EQ(install_unit(broken, refused).result(), ErrorValue::UNEXPECTED);
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "units/OrvixSrv.service"));
}

TEST(SystemdNotify, messages_reach_the_named_socket_path_or_abstract_name) {
    // A socket path has to fit into sockaddr_un, 108 bytes on Linux, so the directory sits under a
    // short base.
    File::testing::ScratchDirectory const runtime("/tmp");
    ASSERT_TRUE(runtime.valid());
    // Abstract names live outside the file system and are shared by the processes of a network
    // namespace; the process id keeps parallel test runs apart.
    std::string const abstract_name = "@orvix-notify-test-" + std::to_string(::getpid());
    for (std::string const& name : {runtime / "notify", abstract_name}) {
        DatagramRecorder const recorder(name);
        ScopedVariable const socket(kNotifySocketVariable, name);
        {
            // A notify socket alone is not enough to count as started by systemd; the invocation
            // id must be set too.
            ScopedVariable const invocation(kInvocationIdVariable, std::nullopt);
            EXPECT_FALSE(started_by_systemd());
        }
        ScopedVariable const invocation(kInvocationIdVariable, "0123456789abcdef");
        EXPECT_TRUE(started_by_systemd());
        EXPECT_TRUE(notify_systemd("READY=1")) << name;
        EXPECT_TRUE(notify_systemd("STOPPING=1")) << name;
        EXPECT_EQ(recorder.entries(), (Words{"READY=1", "STOPPING=1"})) << name;
    }
    ScopedVariable const none(kNotifySocketVariable, std::nullopt);
    EXPECT_FALSE(started_by_systemd());
    EXPECT_FALSE(notify_systemd("READY=1"));
}

TEST(ServiceStartParameters, the_last_loopback_http_endpoint_names_the_web_port) {
    struct Row {
        char const* parameters;
        uint16_t port;  // 0: the default stays
    };
    // Port 70000 is above 65535 and would wrap to 4464 in a uint16_t, and the 30-digit number
    // overflows even 64 bits; both must give 0 instead of a wrong port. With two endpoints, 9090
    // wins over 8080 because it comes later.
    Row const rows[] = {
        {"--serviceRun --endpoint=http://127.0.0.1:8080", 8080},
        {"--endpoint=http://127.0.0.1:8080 --serviceRun", 8080},
        {"--endpoint=http://127.0.0.1:8080 --endpoint=http://127.0.0.1:9090", 9090},
        {"--endpoint=http://127.0.0.1:70000", 0},
        {"--endpoint=http://127.0.0.1:123456789012345678901234567890", 0},
        {"--endpoint=http://0.0.0.0:8080", 0},
        {"--endpoint=http://127.0.0.1:8080/x", 0},
        {"--endpoint=https://127.0.0.1:8080", 0},
        {"--endpoint=http://127.0.0.1:", 0},
        {"", 0},
    };
    for (Row const& row : rows) EXPECT_EQ(web_port_parameter(row.parameters), row.port) << row.parameters;
}

TEST(ServicePasswordInput, the_first_line_of_standard_input_is_the_password) {
    // The carriage return goes with the line break, while the space inside the password stays.
    std::istringstream two_lines("Fj3 secret\r\nsecond\n");
    EXPECT_EQ(read_password_from_input(two_lines, "password"), "Fj3 secret");
    std::istringstream unterminated("last");
    EXPECT_EQ(read_password_from_input(unterminated, "password"), "last");
    // An empty first line throws instead of returning an empty password, and "\r\n" counts as
    // empty because its carriage return is dropped first.
    for (char const* nothing : {"", "\n", "\r\n"}) {
        std::istringstream in(nothing);
        EXPECT_THROW(read_password_from_input(in, "password"), std::runtime_error) << nothing;
    }
}

}  // namespace
}  // namespace OrvixSrv
