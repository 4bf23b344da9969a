// Uploads written part by part: the sequence of part kinds, the running checksum, what a refused or failed
// part leaves behind, the time-out of a stalled upload, and the upkeep of the table of file locks.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "Helper/ssl/digests.h"
#include "files_test_support.h"
#include "patience.h"

namespace OrvixSrv {
namespace {

namespace fs = std::filesystem;

// The kind tells write_upload_part where a part belongs: a whole file at once, or a first part,
// middle parts and a last one. A value outside these four, such as the 7 in a scenario below, is
// refused with UNEXPECTED.
constexpr int32_t kWhole = 0;
constexpr int32_t kFirst = 1;
constexpr int32_t kMiddle = 2;
constexpr int32_t kLast = 3;

// Gives the sum as hex text, the form in which write_upload_part takes the expected checksum and
// reports a mismatch.
std::string md5_of(std::string const& bytes) {
    SSL::Md5Digest digest;
    digest.update(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
    uint8_t sum[SSL::kMd5Length];
    digest.finish(sum);
    return SSL::hex_of_bytes(sum, sizeof sum);
}

// A file that cannot be opened gives nullopt, while an empty file gives an empty string, so a
// scenario can tell "deleted" from "there but empty".
std::optional<std::string> read_file(std::string const& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The span only borrows the bytes. In calls such as view_of("x") the temporary string lives until
// the end of the full expression, which covers the write_upload_part call but nothing after it.
std::span<uint8_t const> view_of(std::string const& bytes) {
    return {reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()};
}

// One part of a scenario: "<md5 of all>" stands for the checksum of every part's bytes so far.
struct Part {
    int32_t kind;
    std::string data;
    std::string checksum;
    ErrorValue result;
};

// Part::checksum is a std::string, so comparing it with this marker compares the text and not the
// addresses.
constexpr char kSumOfAll[] = "<md5 of all>";

// before and after use nullopt for "no file", which lets a scenario demand that a failed upload
// leaves nothing at the path.
struct Scenario {
    char const* name;
    std::optional<std::string> before;  // the file at the path before the first part
    bool checksums;
    std::vector<Part> parts;
    std::optional<std::string> after;  // the file afterwards; none when there is none
};

// The setting holds a Timespan, counted in nanoseconds: 100 ms becomes 100,000,000.
Value timeout_of(int64_t milliseconds) {
    Value value;
    ValueRef(value).set(Timespan(milliseconds * 1'000'000));
    return value;
}

}  // namespace

// Each scenario plays its parts in order against one path and compares three things: the result of
// every part, the file left at the end, and the number of failures logged.
TEST(FileUploads, parts_are_written_in_order_with_their_checksum_and_a_refused_part_changes_nothing) {
    std::string const all = "one|two|three|four";
    Scenario const scenarios[] = {
        {"1 2 2 3",
         std::nullopt,
         true,
         {{kFirst, "one|", "", ErrorValue::SUCCESS},
          {kMiddle, "two|", "", ErrorValue::SUCCESS},
          {kMiddle, "three|", "", ErrorValue::SUCCESS},
          {kLast, "four", kSumOfAll, ErrorValue::SUCCESS}},
         all},
        {"whole with its sum", std::string("old"), true, {{kWhole, all, kSumOfAll, ErrorValue::SUCCESS}}, all},
        {"whole with a wrong sum",
         std::string("old"),
         true,
         {{kWhole, all, "00112233445566778899aabbccddeeff", ErrorValue::CHECKSUM_MATCH}},
         std::string("old")},
        {"last part with a wrong sum",
         std::nullopt,
         true,
         {{kFirst, "one|", "", ErrorValue::SUCCESS},
          {kLast, "four", "00112233445566778899aabbccddeeff", ErrorValue::CHECKSUM_MATCH}},
         std::nullopt},
        {"first part of the file already there",
         all,
         true,
         {{kFirst, "one|", md5_of(all), ErrorValue::UNCHANGED}, {kMiddle, "two|", "", ErrorValue::UNEXPECTED}},
         all},
        {"middle part without an upload",
         std::string("kept"),
         true,
         {{kMiddle, "two|", "", ErrorValue::UNEXPECTED}, {kLast, "x", "", ErrorValue::UNEXPECTED}},
         std::string("kept")},
        {"a second first part while one runs",
         std::nullopt,
         true,
         {{kFirst, "one|", "", ErrorValue::SUCCESS},
          {kFirst, "other", "", ErrorValue::FILE_LOCK},
          {kWhole, "other", "", ErrorValue::FILE_LOCK},
          {kMiddle, "two|", "", ErrorValue::SUCCESS},
          {kLast, "four", "", ErrorValue::SUCCESS}},
         std::string("one|two|four")},
        // Without checksums an upload runs all the same once its first part has opened the file.
        {"without checksums",
         std::nullopt,
         false,
         {{kFirst, "one|", "", ErrorValue::SUCCESS},
          {kMiddle, "two|", "", ErrorValue::SUCCESS},
          {kLast, "four", "ignored", ErrorValue::SUCCESS}},
         std::string("one|two|four")},
        {"an unknown kind", std::nullopt, true, {{7, "x", "", ErrorValue::UNEXPECTED}}, std::nullopt},
    };
    for (Scenario const& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // A new recorder and fixture for each scenario keep log entries and files of one scenario
        // out of the next.
        Testing::LogRecorder log;
        Testing::HandlerFixture fixture;
        std::string const path = fixture.path("upload.txt");
        if (scenario.before) fixture.write("upload.txt", *scenario.before);
        std::string sent;
        int failures = 0;
        for (Part const& part : scenario.parts) {
            // The part is added before the sum is taken because a checksum covers the part it
            // comes with. In "1 2 2 3" the last part therefore carries the sum of
            // "one|two|three|four".
            sent += part.data;
            std::string const checksum = part.checksum == kSumOfAll ? md5_of(sent) : part.checksum;
            ResultPair const result = fixture.files()->write_upload_part(path, view_of(part.data), Context("OrvixSrv"),
                                                                         part.kind, scenario.checksums, checksum);
            EXPECT_EQ(result.result(), part.result) << "part " << part.kind << " " << part.data;
            // UNCHANGED is an answer and not a failure. The scenario with the file already there
            // yields UNCHANGED and then UNEXPECTED, and so expects one log entry.
            if (part.result != ErrorValue::SUCCESS && part.result != ErrorValue::UNCHANGED) ++failures;
            if (part.result == ErrorValue::CHECKSUM_MATCH) {
                // The text names the sum that was given and then the sum of the bytes received.
                // For the last part with a wrong sum the second one is taken over "one|four", the
                // whole upload and not just that part.
                EXPECT_EQ(std::string(result.text()), checksum + " <> " + md5_of(sent));
            }
            // A refused part is not part of the file.
            if (part.result == ErrorValue::FILE_LOCK || part.result == ErrorValue::UNEXPECTED) {
                // After the refused "other", "one|other" shrinks back to "one|"; otherwise a sum
                // taken for a later part would cover bytes that never reached the file.
                sent.resize(sent.size() - part.data.size());
            }
        }
        // A wrong sum ends differently for the two ways of sending: a whole part leaves the "old"
        // file as it was, while a wrong sum on the last part removes the file that the first part
        // had begun.
        EXPECT_EQ(read_file(path), scenario.after);
        std::vector<Testing::LogRecorder::Entry> const logged = log.named("UPLOAD_FAILED");
        // One entry for each failed part, not for each upload: the scenario with a second first
        // part expects two, one for each FILE_LOCK.
        EXPECT_EQ(logged.size(), static_cast<std::size_t>(failures));
        for (auto const& entry : logged) {
            EXPECT_EQ(entry.severity, Severity::Error);
            // This has to be an ASSERT, since the next line indexes the parameters.
            ASSERT_EQ(entry.parameters.size(), 2u);
            EXPECT_EQ(entry.parameters[0], path);
        }
    }
}

// The folders in the path are never created, so the file cannot be opened for writing. The last
// part sent afterwards would need a running upload, and its UNEXPECTED shows that the failure left
// none.
TEST(FileUploads, a_part_that_cannot_be_written_ends_the_upload_with_the_system_s_reason) {
    Testing::HandlerFixture fixture;
    std::string const path = fixture.path("no/such/folder/f.txt");
    ResultPair const result =
        fixture.files()->write_upload_part(path, view_of("x"), Context("OrvixSrv"), kWhole, true, "");
    EXPECT_EQ(result.result(), ErrorValue::FILE_NOT_FOUND);
    // Nothing runs afterwards.
    EXPECT_EQ(fixture.files()->write_upload_part(path, view_of("x"), Context("OrvixSrv"), kLast, true, "").result(),
              ErrorValue::UNEXPECTED);
}

TEST(FileUploads, a_stalled_upload_is_deleted_and_its_client_told_with_an_unrequested_answer) {
    Testing::HandlerFixture fixture;
    // The limit is set before the first part is sent, so it applies to this upload from its start.
    fixture.state().set("SOCKET_TIMEOUT", timeout_of(100));
    auto const connection = std::make_shared<Testing::RecordingConnection>();
    Context context("OrvixSrv");
    context.session().set_socket_id(42);
    {
        // The table of connections is guarded by the state's mutex. The id 42 matches the one in
        // the context, which ties the upload to the connection that is told of the time-out. The
        // lock is let go before the upload starts.
        std::lock_guard<std::mutex> const lock(fixture.state().mutex);
        fixture.state().connections[42] = connection;
    }
    std::string const path = fixture.path("stalled.txt");
    ASSERT_EQ(fixture.files()->write_upload_part(path, view_of("one|"), context, kFirst, true, "").result(),
              ErrorValue::SUCCESS);
    ASSERT_EQ(fixture.files()->write_upload_part(path, view_of("two|"), context, kMiddle, true, "").result(),
              ErrorValue::SUCCESS);
    // No further part is sent, so the answer comes from the time-out alone and has to be polled
    // for.
    ASSERT_TRUE(Testing::eventually([&] { return connection->answer_count() == 1; }));
    std::shared_ptr<RequestData> const answer = connection->answers.front();
    EXPECT_EQ(answer->error_code, ErrorValue::UPLOAD_TIMER_EXPIRED);
    // The commands of an answer are grouped by domain. The ASSERT comes first because at() throws
    // for a missing key.
    ASSERT_EQ(answer->command_groups.count("OrvixSrv"), 1u);
    CommandGroup const& group = answer->command_groups.at("OrvixSrv");
    ASSERT_EQ(group.size(), 1u);
    EXPECT_STREQ(group[0]->name(), "Upload");
    // The error stands twice, on the answer as a whole and on the single Upload command in it.
    EXPECT_EQ(group[0]->result(), ErrorValue::UPLOAD_TIMER_EXPIRED);
    EXPECT_FALSE(fs::exists(path));
    // The expired upload is gone, so a late middle part is refused like one that never had a first
    // part, and it causes no second answer.
    EXPECT_EQ(fixture.files()->write_upload_part(path, view_of("late"), context, kMiddle, true, "").result(),
              ErrorValue::UNEXPECTED);
    EXPECT_EQ(connection->answer_count(), 1u) << "one time-out, one answer";
}

// A part that arrives in time re-arms the time-out: an upload whose parts keep coming is never cut off.
TEST(FileUploads, parts_that_keep_coming_keep_the_upload_alive) {
    Testing::HandlerFixture fixture;
    // Five pauses of 800 ms make at least 4000 ms, more than this limit of 3000 ms, while a single
    // pause stays well below it. With a time-out counted from the first part only, the upload
    // would be cut off before the loop ends.
    fixture.state().set("SOCKET_TIMEOUT", timeout_of(3000));
    auto const connection = std::make_shared<Testing::RecordingConnection>();
    Context context("OrvixSrv");
    context.session().set_socket_id(7);
    {
        std::lock_guard<std::mutex> const lock(fixture.state().mutex);
        fixture.state().connections[7] = connection;
    }
    std::string const path = fixture.path("kept.txt");
    ASSERT_EQ(fixture.files()->write_upload_part(path, view_of("a"), context, kFirst, true, "").result(),
              ErrorValue::SUCCESS);
    // Together the parts take longer than the time-out; each comes well within it.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        ASSERT_EQ(fixture.files()->write_upload_part(path, view_of("b"), context, kMiddle, true, "").result(),
                  ErrorValue::SUCCESS);
    }
    EXPECT_EQ(fixture.files()->write_upload_part(path, view_of("c"), context, kLast, true, "").result(),
              ErrorValue::SUCCESS);
    // One "a", five times "b" from the loop and the closing "c": no part was lost or written
    // twice.
    EXPECT_EQ(read_file(path), std::string("abbbbbc"));
    EXPECT_EQ(connection->answer_count(), 0u);
}

// The first half checks that refused parts for many paths do not make the table of locks grow. The
// second half follows one lock from its creation, through a running upload, to its release.
TEST(FileUploads, locks_nothing_holds_do_not_pile_up_and_a_running_upload_keeps_its_lock) {
    Testing::HandlerFixture fixture;
    for (int i = 0; i < 1000; ++i) {
        // Each round uses another path and so asks for another lock; the middle part is refused
        // because no upload runs there.
        std::string const path = fixture.path("missing-" + std::to_string(i) + "/f.txt");
        fixture.files()->write_upload_part(path, view_of("x"), Context("OrvixSrv"), kMiddle, true, "");
    }
    // The bound is loose on purpose of the check: some unused locks may still be in the table, but
    // their number must not follow the thousand paths.
    EXPECT_LT(FileHandler::file_mutex_count(), 200u) << "a thousand paths asked for once";

    std::string const path = fixture.path("running.txt");
    bool created = false;
    {
        // While held is alive, a second request for the path has to return the same object and
        // report created as false. The inner block drops held, so that afterwards the test no
        // longer keeps the lock alive itself.
        std::shared_ptr<FileMutex> const held = fixture.files()->file_mutex(path, &created);
        EXPECT_TRUE(created);
        EXPECT_EQ(fixture.files()->file_mutex(path, &created), held);
        EXPECT_FALSE(created);
    }
    ASSERT_EQ(fixture.files()->write_upload_part(path, view_of("a"), Context("OrvixSrv"), kFirst, true, "").result(),
              ErrorValue::SUCCESS);
    // Between its parts nobody but the upload holds the lock, and it is the same one.
    fixture.files()->file_mutex(path, &created);
    EXPECT_FALSE(created);
    ASSERT_EQ(fixture.files()->write_upload_part(path, view_of("b"), Context("OrvixSrv"), kLast, true, "").result(),
              ErrorValue::SUCCESS);
    // The returned pointer is dropped here and in the request before it. Had the earlier one been
    // kept, the test itself would hold the lock and created would be false here.
    fixture.files()->file_mutex(path, &created);
    EXPECT_TRUE(created) << "the ended upload let its lock go";
}

// An upload waits for the deliveries of its path, which hold the lock until their last piece.
TEST(FileUploads, an_upload_waits_until_the_deliveries_of_its_path_have_ended) {
    Testing::HandlerFixture fixture;
    fixture.write("shared.txt", "old");
    // Asked for by the same path that the upload uses, so that both meet at one lock.
    std::shared_ptr<FileMutex> const lock = fixture.files()->file_mutex(fixture.path("shared.txt"));
    // Stands in for a delivery in progress: a shared hold is enough to keep the upload, which
    // writes, from going ahead.
    lock->lock_shared();
    // Atomic because the upload thread sets it while this thread reads it.
    std::atomic<bool> written{false};
    std::thread upload([&] {
        fixture.files()->write_upload_part(fixture.path("shared.txt"), view_of("new"), Context("OrvixSrv"), kWhole,
                                           true, "");
        written = true;
    });
    // Gives an upload that does not wait the time to overwrite the file, which the two checks
    // below would then notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(written.load());
    EXPECT_EQ(read_file(fixture.path("shared.txt")), std::string("old"));
    // Released from another thread, as a connection lets a delivery go.
    std::thread([&] { lock->unlock_shared(); }).join();
    // The join makes the checks below certain: the upload has returned by then, so the flag is set
    // and the new content can be read.
    upload.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(read_file(fixture.path("shared.txt")), std::string("new"));
}

}  // namespace OrvixSrv
