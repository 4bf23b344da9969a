// The output log against the stand-in container as a real child: its records become log entries of the
// extension's domain, its "[EC]" lines are handed to the waiter, and the file is found late, missed, and
// deleted once the process has ended.

#include "dotnet/extension_process_file_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Helper/threading.h"
#include "dotnet_test_support.h"

namespace OrvixSrv {
namespace {

using DotnetTesting::LoggedEntry;
using DotnetTesting::RecordingHost;
using DotnetTesting::StandIn;
using Testing::eventually;
using Testing::kPatience;

// Follows the child's output file from its creation to its removal.
// ExtensionProcessFileLog::create() waits for the file and yields a log object; what is read then
// goes two ways, to the host as log entries or into a queue that wait_line() empties. Problems
// with the reading itself are logged under the server's own domain, so the cases look at both
// domains. Reading goes on beside the test, so entries are awaited before they are compared.
constexpr char kLogDomain[] = "DotnetLog";

class FileLog : public ::testing::Test {
protected:
    // Uses EXPECT because a function that returns a value cannot use ASSERT; callers check the
    // pointer themselves before going on.
    std::shared_ptr<ExtensionProcessFileLog> open(StandIn& stand_in) {
        std::shared_ptr<ExtensionProcessFileLog> log;
        ResultPair result;
        ExtensionProcessFileLog::create(result, stand_in.output_path(), kLogDomain, pool_, stand_in.process, log);
        EXPECT_EQ(result.result(), ErrorValue::SUCCESS) << result.text();
        return log;
    }
    // The entries of the extension's domain once `count` have arrived.
    std::vector<LoggedEntry> domain_entries(std::size_t count) {
        // Waiting for at least `count` lets surplus entries through, so a caller's check for the
        // exact size can fail on them.
        EXPECT_TRUE(eventually([&] { return host_.entries_of(kLogDomain).size() >= count; })) << count;
        return host_.entries_of(kLogDomain);
    }
    // Looks in the domain "OrvixSrv", where the log reports its own trouble, and not in that of
    // the extension.
    std::vector<LoggedEntry> errors_named(char const* name) {
        std::vector<LoggedEntry> found;
        for (LoggedEntry const& entry : host_.entries_of("OrvixSrv")) {
            if (entry.name == name) found.push_back(entry);
        }
        return found;
    }

    RecordingHost& host_ = RecordingHost::fresh();
    File::testing::ScratchDirectory directory_;
    // Declared last, so it is destroyed before the directory and the host reference.
    Threading pool_{2};
};

// Nine records give seven entries: the "[EC]" one goes to the queue and the empty one is dropped.
// Inside the raw string \r\n is a JSON escape, which the child turns into a real line break, so
// the last text is one record of two lines.
TEST_F(FileLog, tags_become_severities_and_server_lines_are_queued) {
    StandIn stand_in(directory_, R"({"records": [
        {"tag": "[DD]", "text": "diagnostics"}, {"tag": "[VV]", "text": "verbose"}, {"tag": "[II]", "text": "info"},
        {"tag": "[WW]", "text": "warning"}, {"tag": "[EE]", "text": "error"}, {"tag": "[CC]", "text": "critical"},
        {"tag": "[EC]", "text": "for the server"}, {"tag": "[II]", "text": ""},
        {"tag": "[WW]", "text": "two\r\nlines"}]})");
    auto log = open(stand_in);
    ASSERT_NE(log, nullptr);
    std::string line;
    // The address line comes through the same queue and ahead of the record, so it has to be taken
    // first.
    ASSERT_TRUE(log->wait_line(line, kPatience.count()));
    EXPECT_EQ(line.rfind("ws://127.0.0.1:", 0), 0u) << line;
    ASSERT_TRUE(log->wait_line(line, kPatience.count()));
    EXPECT_EQ(line, "for the server");

    struct Expected {
        char const* name;
        Severity severity;
    };
    Expected const expected[] = {
        {"diagnostics", Severity::Diagnostics}, {"verbose", Severity::Verbose}, {"info", Severity::Info},
        {"warning", Severity::Warning},         {"error", Severity::Error},     {"critical", Severity::Critical},
        {"two\r\nlines", Severity::Warning}};
    // The two records that must not be logged stand before the last expected one, so a wrong entry
    // for either would already show when seven have arrived.
    std::vector<LoggedEntry> const entries = domain_entries(std::size(expected));
    // The empty record and the server line are not logged.
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, expected[i].name);
        EXPECT_EQ(entries[i].severity, expected[i].severity) << expected[i].name;
    }
    EXPECT_TRUE(errors_named("EXTENSION_ERROR").empty());
}

// The text "first\r\nmore" is cut at its line break, and the later "second" does not replace it.
TEST_F(FileLog, keeps_the_first_line_of_the_first_error_only) {
    StandIn stand_in(directory_, R"({"records": [{"tag": "[EE]", "text": "first\r\nmore"},
                                                 {"tag": "[EE]", "text": "second"}]})");
    auto log = open(stand_in);
    ASSERT_NE(log, nullptr);
    // Waits for both errors, so that the second has been handled when first_error() is read.
    domain_entries(2);
    EXPECT_EQ(log->first_error(), "first");
}

// The child pauses 500 ms in the middle of the record. A reader that took the first half for a
// whole record would log it separately or report an EXTENSION_ERROR.
TEST_F(FileLog, a_record_split_across_writes_is_logged_once_and_whole) {
    StandIn stand_in(directory_, R"({"splitRecord": {"tag": "[II]", "text": "written in two halves", "pauseMs": 500},
                                     "records": [{"tag": "[II]", "text": "before"}]})");
    auto log = open(stand_in);
    ASSERT_NE(log, nullptr);
    std::vector<LoggedEntry> const entries = domain_entries(2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "before");
    EXPECT_EQ(entries[1].name, "written in two halves");
    EXPECT_TRUE(errors_named("EXTENSION_ERROR").empty());
}

// An unknown tag gives no entry to the extension; the report carries the extension's domain and
// the text, so the source can be found.
TEST_F(FileLog, a_record_that_is_no_record_is_reported_with_the_text_read) {
    StandIn stand_in(directory_, R"({"records": [{"tag": "[XX]", "text": "unknown tag"}]})");
    auto log = open(stand_in);
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(eventually([&] { return !errors_named("EXTENSION_ERROR").empty(); }));
    LoggedEntry const entry = errors_named("EXTENSION_ERROR").front();
    EXPECT_EQ(entry.severity, Severity::Error);
    EXPECT_NE(entry.parameters.find(kLogDomain), std::string::npos);
    EXPECT_NE(entry.parameters.find("unknown tag"), std::string::npos);
}

TEST_F(FileLog, a_file_made_late_is_found) {
    // The file appears only after 5000 ms, so create() has to go on looking while the child runs.
    StandIn stand_in(directory_, R"({"fileDelayMs": 5000})");
    auto log = open(stand_in);
    ASSERT_NE(log, nullptr);
    std::string line;
    EXPECT_TRUE(log->wait_line(line, kPatience.count()));
    EXPECT_EQ(line.rfind("ws://127.0.0.1:", 0), 0u) << line;
}

TEST_F(FileLog, a_process_that_ends_without_its_file_is_not_waited_for) {
    StandIn stand_in(directory_, R"({"exitAtOnce": true})");
    auto const start = std::chrono::steady_clock::now();
    std::shared_ptr<ExtensionProcessFileLog> log;
    ResultPair result;
    // Called directly, because open() expects success. On failure the result's text is the path
    // and `log` stays null.
    ExtensionProcessFileLog::create(result, stand_in.output_path(), kLogDomain, pool_, stand_in.process, log);
    EXPECT_EQ(result.result(), ErrorValue::FILE_NOT_FOUND);
    EXPECT_EQ(std::string(result.text()), stand_in.output_path());
    EXPECT_EQ(log, nullptr);
    // Well short of the 20 s the wait would take for a process that still runs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(FileLog, the_end_of_the_process_wakes_the_waiter_and_deletes_the_file) {
    StandIn stand_in(directory_, R"({"noAddressLine": true, "exitAfterMs": 300})");
    auto log = open(stand_in);
    ASSERT_NE(log, nullptr);
    // A value other than empty shows that the wake-up really overwrites the line.
    std::string line = "unchanged";
    // The end of the process counts as one last, empty line and returns true. The next call
    // returns false, as nothing more will come.
    ASSERT_TRUE(log->wait_line(line, kPatience.count()));
    EXPECT_EQ(line, "");
    EXPECT_FALSE(log->wait_line(line, 10));
    EXPECT_TRUE(log->finished());
    // Polled, since the file may be deleted only after the waiter has been woken.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(stand_in.output_path()); }));
    EXPECT_TRUE(errors_named("EXTENSION_ERROR_LOG_FILE").empty());
}

}  // namespace
}  // namespace OrvixSrv
