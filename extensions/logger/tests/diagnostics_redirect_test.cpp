// Diagnostics messages redirected to YAML files: which file each kind goes to, the record text, the notice,
// and the rotation of a file into numbered gzip-compressed tar archives.

#include <fstream>
#include <set>
#include <sstream>

#include "logger/redirect_to_yaml_file.h"
#include "logger_fixture.h"
#include "scratch_directory.h"

namespace OrvixSrv::Testing {
namespace {

using SqliteLogger::RedirectToYamlFile;

using File::testing::file_text;
using File::testing::put_file;

std::set<std::string> log_files() {
    std::set<std::string> names;
    // With the error code given, a missing "logs" directory yields an empty set where the other
    // overload would throw. The path is relative, so the answer depends on the working directory
    // at the time of the call.
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("logs", error)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Domain and name go into both the event and its message, so the record needs no separate payload
// line. The received time is in nanoseconds: 1000000000 appears in a record as 00:00:01.
Event diagnostics_event(char const* domain, char const* name, Value parameters = Value(), int64_t received = 0) {
    Message message;
    message.set_name(name);
    message.set_domain(domain);
    message.set_severity(Severity::Diagnostics);
    // Null means no parameters: the message's own are then left as they were created.
    if (parameters.type() != ValueType::Null) message.parameters().set(parameters);
    Event event;
    event.set_name(name);
    event.set_domain(domain);
    event.set_time_received(Timestamp(received));
    event.set_payload(Value(static_cast<ConstMessageView>(message)));
    return event;
}

Value container_parameter(Value flag) {
    Value parameters;
    // A null flag returns a null value, which diagnostics_event() takes as a message without
    // parameters.
    if (flag.type() != ValueType::Null) ValueRef(parameters).ensure_object().insert("0", flag);
    return parameters;
}

class DiagnosticsRedirectTest : public LoggerTest {
protected:
    void SetUp() override {
        // A test that needs other settings overwrites these before it calls start(). The size
        // limit of 1048576 bytes is far above the few short records written here, so no file is
        // rotated unless a test changes it.
        host_.config["REDIRECT_DIAGNOSTICS_MESSAGES_TO_FILE"] = Value(true);
        host_.config["MAX_DIAGNOSTICS_MESSAGES_FILE_SIZE"] = Value(1048576.0);
        host_.config["MAX_DIAGNOSTICS_ARCHIVE_FILE_COUNT"] = Value(3.0);
    }

    int64_t stored_events() {
        Rows const rows = file("SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload");
        // -1 stands for a query that did not give exactly one row, so a failed read cannot pass
        // for an empty table.
        return rows.size() == 1 ? std::stoll(rows[0][0]) : -1;
    }

    std::vector<std::pair<std::string, std::string>> notices() {
        std::vector<std::pair<std::string, std::string>> found;
        for (auto const& sent : host_.sent) {
            // Other messages sent to the host are passed over; the whole pair is kept so that the
            // path in the notice can be compared too.
            if (sent.first == "REDIRECTING_DIAGNOSTICS_MESSAGES_TO_FILE") found.push_back(sent);
        }
        return found;
    }
};

TEST_F(DiagnosticsRedirectTest, each_kind_of_message_goes_to_its_own_file_and_not_into_the_databases) {
    struct Case {
        char const* domain;
        char const* name;
        Value parameters;
        char const* file;
    };
    // The UPnP file needs the OrvixSrv domain and a name with the underscore: "UPNP" alone goes to
    // the general file. Parameter "0" selects the container file only as a boolean true; the
    // number 1 counts as a client. SOCKET_ERROR_OPEN is kept out of the client file, unlike
    // SOCKET_ACCEPT.
    Case const cases[] = {
        {"OrvixSrv", "UPNP_X", Value(), "OrvixSqliteLogger-Diagnostics.UPnP.yaml"},
        {"OrvixSrv", "UPNP", Value(), "OrvixSqliteLogger-Diagnostics.yaml"},
        {"Plant", "UPNP_X", Value(), "OrvixSqliteLogger-Diagnostics.yaml"},
        {"OrvixSrv", "SESSION_START", container_parameter(Value(true)),
         "OrvixSqliteLogger-Diagnostics.ExtensionContainer.yaml"},
        {"OrvixSrv", "SESSION_START", container_parameter(Value(false)), "OrvixSqliteLogger-Diagnostics.Client.yaml"},
        {"OrvixSrv", "SESSION_START", container_parameter(Value(1)), "OrvixSqliteLogger-Diagnostics.Client.yaml"},
        {"OrvixSrv", "SOCKET_ACCEPT", Value(), "OrvixSqliteLogger-Diagnostics.Client.yaml"},
        {"OrvixSrv", "SOCKET_ERROR_OPEN", Value(), "OrvixSqliteLogger-Diagnostics.yaml"},
        {"OrvixSrv", "EXTENSION_PROCESS_START", Value(), "OrvixSqliteLogger-Diagnostics.ExtensionProcess.yaml"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " " + c.name);
        // A new directory for each case, made before the start, keeps the files of one case out of
        // the next one's listing.
        ScratchDirectory scratch;
        // The host outlives the cases, so a notice from the previous one would be counted again.
        host_.sent.clear();
        ASSERT_EQ(start(Kind::Module), ErrorValue::SUCCESS);
        Event const event = diagnostics_event(c.domain, c.name, c.parameters);
        ASSERT_EQ(host_.events()->on_change(Context(c.domain), event, String("")), ErrorValue::SUCCESS);
        // A diagnostics message of another severity is stored as always.
        MessageFields stored;
        change(make_message_event(stored));
        // The files and the database are read only after the stop, when the records posted before
        // it have been written.
        stop();
        EXPECT_EQ(log_files(), std::set<std::string>{c.file});
        // One row is the ordinary message; a second would mean that the redirected one had been
        // stored as well.
        EXPECT_EQ(file_rows(scratch.file("logger.db"), "SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload"),
                  (Rows{{"1"}}));
        // The notice names the general file whatever file the message went to.
        EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                                 {"REDIRECTING_DIAGNOSTICS_MESSAGES_TO_FILE", "logs/OrvixSqliteLogger-Diagnostics"}}));
    }
}

TEST_F(DiagnosticsRedirectTest, without_redirection_diagnostics_messages_are_stored_and_no_file_is_made) {
    host_.config["REDIRECT_DIAGNOSTICS_MESSAGES_TO_FILE"] = Value(false);
    ASSERT_EQ(start(Kind::Module), ErrorValue::SUCCESS);
    change(diagnostics_event("OrvixSrv", "UPNP_X"));
    stop();
    // Not even the directory is made when nothing is redirected.
    EXPECT_FALSE(std::filesystem::exists("logs"));
    EXPECT_EQ(stored_events(), 1);
    EXPECT_TRUE(notices().empty());
}

TEST_F(DiagnosticsRedirectTest, records_are_yaml_items_and_the_notice_is_sent_once) {
    ASSERT_EQ(start(Kind::Module), ErrorValue::SUCCESS);
    Value session;
    ObjectView const members = ValueRef(session).ensure_object();
    // Member "0" is the container flag, and false sends the record to the client file. Member "1"
    // is the number shown as the socket id.
    members.insert("0", Value(false));
    members.insert("1", Value(7));
    members.insert("2", Value("GET / HTTP/1.1\nHost: a"));
    change(diagnostics_event("OrvixSrv", "SESSION_START", session, 1000000000));
    // Without parameters the socket id falls back to 0 and the parameters heading stands with
    // nothing below it.
    change(diagnostics_event("OrvixSrv", "SESSION_DIAG", Value(), 2000000000));

    // A payload of another domain and name than its event's, with a text of two lines but no connection.
    Event other = diagnostics_event("Plant", "Pump: state", Value());
    Value parameters;
    ValueRef(parameters).ensure_object().insert("a", Value("two\nlines"));
    // The message is taken from the event's payload, changed, and set as the payload again further
    // down; the event keeps its own domain and name, which is what brings out the payload line.
    Message message(other.payload().get_message());
    message.set_name("PUMP");
    message.set_domain("Pumps");
    message.parameters().set(parameters);
    other.set_payload(Value(static_cast<ConstMessageView>(message)));
    change(other);
    stop();

    // Both session records share one file, in the order they were posted. The two-line request
    // text is written plain, with its second line indented to continue the item.
    EXPECT_EQ(file_text("logs/OrvixSqliteLogger-Diagnostics.Client.yaml"), "- time: '1970-01-01T00:00:01Z'\n"
                                                                           "  event: 'OrvixSrv::SESSION_START'\n"
                                                                           "  localized: SESSION_START\n"
                                                                           "  socket id: 7\n"
                                                                           "  parameters:\n"
                                                                           "    - false\n"
                                                                           "    - 7\n"
                                                                           "    - GET / HTTP/1.1\n"
                                                                           "      Host: a\n"
                                                                           "- time: '1970-01-01T00:00:02Z'\n"
                                                                           "  event: 'OrvixSrv::SESSION_DIAG'\n"
                                                                           "  socket id: 0\n"
                                                                           "  parameters:\n");
    // Here the two-line text becomes a literal block after "|", in contrast to the request text of
    // the session record. The colon inside the event name is why its quotes matter.
    EXPECT_EQ(file_text("logs/OrvixSqliteLogger-Diagnostics.yaml"), "- time: '1970-01-01T00:00:00Z'\n"
                                                                    "  event: 'Plant::Pump: state'\n"
                                                                    "  payload: 'Pumps::PUMP'\n"
                                                                    "  localized: PUMP\n"
                                                                    "  parameters:\n"
                                                                    "    - |\n"
                                                                    "      two\n"
                                                                    "      lines\n");
    // Three records in two files still bring a single notice.
    EXPECT_EQ(notices().size(), 1u);
}

TEST_F(DiagnosticsRedirectTest, sizes_beyond_the_integer_range_saturate) {
    // Cut without a bound, 1e300 would wrap to a negative limit and archive the file at every record.
    host_.config["MAX_DIAGNOSTICS_MESSAGES_FILE_SIZE"] = Value(1e300);
    // The count is taken out of range at the other end, so both limits are tested in one run.
    host_.config["MAX_DIAGNOSTICS_ARCHIVE_FILE_COUNT"] = Value(-1e300);
    ASSERT_EQ(start(Kind::Module), ErrorValue::SUCCESS);
    change(diagnostics_event("Plant", "ONE"));
    change(diagnostics_event("Plant", "TWO"));
    change(diagnostics_event("Plant", "THREE"));
    stop();
    // Three records and no archive beside them show that the limit stayed large and positive; one
    // record would not do, as a file is archived only when a later record arrives.
    EXPECT_EQ(log_files(), std::set<std::string>{"OrvixSqliteLogger-Diagnostics.yaml"});
}

// The archive as Python reads it, reduced to the entry name and the content's length.
std::string archived(std::string const& path) {
    // The output starts with "inflated", the size, the entry name and its length, so "inflated
    // 2560", "a.yaml 600" is reduced to "a.yaml 600". Reading by blanks works only for names that
    // contain none.
    std::istringstream lines(python_reads(path));
    std::string inflated;
    std::string count;
    std::string name;
    std::string size;
    lines >> inflated >> count >> name >> size;
    // Any other first word means that Python could not read the archive; its whole output is
    // returned so that the failed comparison shows the reason.
    return inflated == "inflated" ? name + " " + size : "unreadable: " + lines.str();
}

TEST(DiagnosticsRotationTest, a_file_past_its_size_becomes_archive_1_and_older_archives_move_up) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
    ScratchDirectory scratch;
    {
        // Size 0: every record after the first of a file archives it, so each file holds one record.
        RedirectToYamlFile writer;
        // The prefix, the kind and the suffix join into the base "logs/D-Diagnostics.UPnP", to
        // which ".yaml" or a number with ".yaml.tar.gz" is added.
        writer.configure(0, 3, "D", ".UPnP");
        EXPECT_EQ(writer.file_base("Diagnostics"), "logs/D-Diagnostics.UPnP");
        // The texts differ in length, 6, 8 and 8 bytes, so the sizes tell the first record from
        // the later ones. The second record sends "first" to archive 1; the third moves that to
        // archive 2 and puts "second!" into archive 1.
        writer.post("Diagnostics", "first\n");
        writer.post("Diagnostics", "second!\n");
        writer.post("Diagnostics", "third!!\n");
        writer.stop(SqliteLogger::kWriterStopLimitMs);
    }
    EXPECT_EQ(log_files(), (std::set<std::string>{"D-Diagnostics.UPnP.yaml", "D-Diagnostics.UPnP.1.yaml.tar.gz",
                                                  "D-Diagnostics.UPnP.2.yaml.tar.gz"}));
    EXPECT_EQ(file_text("logs/D-Diagnostics.UPnP.yaml"), "third!!\n");
    // The entry is named without "logs/", and the 8 bytes are those of "second!" with its line
    // end.
    EXPECT_EQ(archived("logs/D-Diagnostics.UPnP.1.yaml.tar.gz"), "D-Diagnostics.UPnP.yaml 8");
    EXPECT_EQ(archived("logs/D-Diagnostics.UPnP.2.yaml.tar.gz"), "D-Diagnostics.UPnP.yaml 6");
}

TEST(DiagnosticsRotationTest, the_archive_past_the_count_is_removed) {
    struct Case {
        int32_t count;
        std::set<std::string> files;
        std::string second;
        std::string third;
    };
    // With a count of 3, archives 1 and 2 move up to 2 and 3, and the old 3 is lost. With a count
    // of 0 the old archive 1 is lost, yet the current file still becomes the new archive 1.
    Case const cases[] = {
        {3,
         {"D-Diagnostics.yaml", "D-Diagnostics.1.yaml.tar.gz", "D-Diagnostics.2.yaml.tar.gz",
          "D-Diagnostics.3.yaml.tar.gz"},
         "old 1",
         "old 2"},
        {0, {"D-Diagnostics.yaml", "D-Diagnostics.1.yaml.tar.gz"}, "", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.count);
        ScratchDirectory scratch;
        std::filesystem::create_directory("logs");
        put_file("logs/D-Diagnostics.yaml", "kept\n");
        put_file("logs/D-Diagnostics.1.yaml.tar.gz", "old 1");
        put_file("logs/D-Diagnostics.2.yaml.tar.gz", "old 2");
        put_file("logs/D-Diagnostics.3.yaml.tar.gz", "old 3");
        // For a count of 0 only archive 1 exists beforehand, which matches the two files expected
        // afterwards.
        if (c.count == 0) {
            std::filesystem::remove("logs/D-Diagnostics.2.yaml.tar.gz");
            std::filesystem::remove("logs/D-Diagnostics.3.yaml.tar.gz");
        }
        {
            RedirectToYamlFile writer;
            // The size is checked before the record is added: the 5 bytes already there exceed 4,
            // so they are archived. The new record's own 4 bytes then start the next file.
            writer.configure(4, c.count, "D", "");
            writer.post("Diagnostics", "new\n");
            writer.stop(SqliteLogger::kWriterStopLimitMs);
        }
        EXPECT_EQ(log_files(), c.files);
        EXPECT_EQ(file_text("logs/D-Diagnostics.yaml"), "new\n");
        // Only this check needs Python, so the rest of the case runs without it.
        if (::access("/usr/bin/python3", X_OK) == 0) {
            EXPECT_EQ(archived("logs/D-Diagnostics.1.yaml.tar.gz"), "D-Diagnostics.yaml 5");
        }
        // An empty text stands for an archive that the case does not expect, and there is nothing
        // to read.
        if (!c.second.empty()) {
            EXPECT_EQ(file_text("logs/D-Diagnostics.2.yaml.tar.gz"), c.second);
        }
        if (!c.third.empty()) {
            EXPECT_EQ(file_text("logs/D-Diagnostics.3.yaml.tar.gz"), c.third);
        }
    }
}

TEST(DiagnosticsRotationTest, a_file_whose_archive_cannot_be_written_is_kept) {
    ScratchDirectory scratch;
    // A directory occupies the name of archive 1, so no archive file can be opened there.
    std::filesystem::create_directories("logs/D-Diagnostics.1.yaml.tar.gz");
    put_file("logs/D-Diagnostics.yaml", "kept\n");
    {
        RedirectToYamlFile writer;
        writer.configure(4, 0, "D", "");
        writer.post("Diagnostics", "new\n");
        writer.stop(SqliteLogger::kWriterStopLimitMs);
    }
    // The new record joins the old one although the file is past its limit of 4 bytes: growing too
    // large is preferred to losing records that were not archived.
    EXPECT_EQ(file_text("logs/D-Diagnostics.yaml"), "kept\nnew\n");
}

TEST(DiagnosticsRotationTest, an_empty_archive_ends_the_rotation_and_a_missing_directory_is_made) {
    ScratchDirectory scratch;
    {
        RedirectToYamlFile writer;
        writer.configure(1048576, 3, "D", ".Client");
        // The first record of a fresh working directory is kept: the directory is made for it.
        writer.post("Diagnostics", "first\n");
        writer.stop(SqliteLogger::kWriterStopLimitMs);
        // A record posted after the stop is dropped, not run on a dead thread.
        writer.post("Diagnostics", "late\n");
    }
    EXPECT_EQ(file_text("logs/D-Diagnostics.Client.yaml"), "first\n");

    // An archive of no bytes takes up number 1, with a filled one above it.
    put_file("logs/D-Diagnostics.Client.1.yaml.tar.gz", "");
    put_file("logs/D-Diagnostics.Client.2.yaml.tar.gz", "two");
    RedirectToYamlFile writer;
    writer.configure(0, 3, "D", ".Client");
    // Called directly, without a record, with the base name and the number to begin at. The empty
    // archive stops the move at once, so number 2 is not pushed up to 3.
    writer.rotate_archives("logs/D-Diagnostics.Client", 1);
    EXPECT_EQ(file_text("logs/D-Diagnostics.Client.1.yaml.tar.gz"), "");
    EXPECT_EQ(file_text("logs/D-Diagnostics.Client.2.yaml.tar.gz"), "two");
    EXPECT_FALSE(std::filesystem::exists("logs/D-Diagnostics.Client.3.yaml.tar.gz"));
}

}  // namespace
}  // namespace OrvixSrv::Testing
