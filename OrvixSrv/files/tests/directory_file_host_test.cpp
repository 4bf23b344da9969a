// The file host over one directory: which file a target names, the answer record it fills, its entity tags,
// and the answer it sends: a range, the whole file, or the file in CHUNKSIZE pieces.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/binary_data.h"
#include "OrvixSrv/ConnectionHost.h"
#include "WebSrv/connection_interfaces.h"
#include "WebSrv/http_request.h"
#include "WebSrv/range_requests.h"
#include "files/directory_file_host.h"
#include "files_test_support.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

namespace fs = std::filesystem;

// Runs a file host over a scratch directory and checks the two halves of an answer: handle_request
// fills the answer record from the target, then on_file_request opens the file and sends it
// through a recording connection. A range, where there is one, has to be applied between the two.
// The tests also change the disk between the halves, since the file opened need not be the one
// first looked at. The modification time is fixed here because the entity tags are compared as
// exact text.
constexpr int64_t kModified = 784111777;

using Testing::make_request;
using Testing::pattern;
using Testing::RecordingConnection;

// Each test gets its own scratch directory, holding the served root and, beside it, places that
// must stay out of reach. The helpers create files with a known time and take a target through the
// whole answer.
class DirectoryFileHostTest : public ::testing::Test {
protected:
    // Order matters here: an output stream creates no directories, so the root and "sub" must
    // exist before files are written into them. "empty" is left without an index.html, so that
    // "/empty/" has nothing to serve.
    void SetUp() override {
        ASSERT_TRUE(scratch_.valid());
        fs::create_directory(root_);
        write("page.html", "<p>hi</p>");
        write("data.bin", pattern(500));
        write("big.txt", pattern(1000));
        fs::create_directories(root_ / "sub");
        write("sub/index.html", "<p>index</p>");
        fs::create_directories(root_ / "empty");
        write("sp ace.txt", "x");
        // A sibling whose name starts like the root: containment compares components, not text.
        fs::create_directories(root_.string() + "-sibling");
        std::ofstream(root_.string() + "-sibling/secret.txt") << "secret";
    }

    void write(std::string const& name, std::string const& bytes) {
        // The stream is a temporary, closed at the end of this statement. The bytes are therefore
        // written out before utime sets the time; a later flush would replace it with the current
        // one.
        std::ofstream(root_ / name, std::ios::binary) << bytes;
        utimbuf const times{kModified, kModified};
        // A fatal assertion leaves just this helper, not the test that called it, so a test goes
        // on after a failure here, though it is marked as failed.
        ASSERT_EQ(utime((root_ / name).c_str(), &times), 0);
    }

    // The record starts with nothing but its target. Status, content type and file name are left
    // for handle_request to fill in.
    std::shared_ptr<BinaryData> answer_for(std::string const& uri) {
        auto answer = std::make_shared<BinaryData>();
        answer->set_uri(uri);
        return answer;
    }

    // handle_request, then the answer on the pool as the connection would run it.
    RecordingConnection serve(DirectoryFileHost& host, std::shared_ptr<BinaryData> const& answer,
                              std::string const& range = {}) {
        // The same request passes through all three steps, because apply_range puts the range
        // where on_file_request later finds it.
        auto const request = make_request();
        RecordingConnection connection;
        host.handle_request(Context("OrvixSrv"), connection, *answer, *request, nullptr);
        // The range is applied after the record is filled and before the file is sent, as it is
        // judged by the facts of the file, such as its length. An empty text stands for a request
        // without a range.
        if (!range.empty()) OrvixWebSrv::apply_range(request, range, answer, host.file_information(*answer));
        auto shared = std::make_shared<RecordingConnection>();
        host.on_file_request(Context("OrvixSrv"), request, answer, shared);
        return *shared;
    }

    // The root lies one level down, so that its sibling lies inside the scratch directory too.
    File::testing::ScratchDirectory const scratch_;
    // Members are initialised in the order of their declaration, so this must stay below scratch_,
    // from which it is built.
    fs::path const root_ = scratch_ / "files";
};

TEST_F(DirectoryFileHostTest, targets_are_decoded_normalised_and_kept_inside_the_directory) {
    DirectoryFileHost host(root_.string(), 0);
    std::string const root = root_.string();
    struct Case {
        std::string target;
        std::string path;
    };
    // The expected paths are text alone, and several name no file on the disk. Escapes are decoded
    // before the path is split: "/sub%2f..%2f..%2fpage.html" becomes "/sub/../../page.html", where
    // the first ".." takes away "sub" and the second has nothing left to take, which gives
    // "/page.html" under the root. The query and the fragment are cut off. An empty expected path
    // marks a refusal.
    Case const cases[] = {
        {"/page.html", root + "/page.html"},
        {"/page.html?x=1#top", root + "/page.html"},
        {"/sp%20ace.txt", root + "/sp ace.txt"},
        {"/sub/", root + "/sub/index.html"},
        {"/sub", root + "/sub"},
        {"/", root + "/index.html"},
        {"//sub/./x/../index.html", root + "/sub/index.html"},
        // Climbing, plain or encoded, stops at the root.
        {"/../page.html", root + "/page.html"},
        {"/%2e%2e/%2e%2e/page.html", root + "/page.html"},
        {"/sub%2f..%2f..%2fpage.html", root + "/page.html"},
        {"/../" + fs::path(root + "-sibling").filename().string() + "/secret.txt",
         root + "/" + fs::path(root + "-sibling").filename().string() + "/secret.txt"},
        // A broken escape is an ordinary byte of the name.
        {"/bad%zz", root + "/bad%zz"},
        // Refused outright.
        {"/a%00b", ""},
        {"/a%0d%0ab", ""},
        {"page.html", ""},
        {"", ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(host.file_path(c.target), c.path) << c.target;
    }
}

// Nothing outside the directory is served, whether the path text climbs out or a link leads out; links that
// stay inside are followed. Each target goes through the answer record and the open, as a request would.
TEST_F(DirectoryFileHostTest, nothing_outside_the_directory_is_served_by_text_or_by_link) {
    // This file lies beside the root, one step up, so a single ".." that got through would reach
    // it and show its bytes in the answer.
    std::ofstream(scratch_ / "storage.db") << "secret";
    fs::create_symlink("/etc/passwd", root_ / "passwd-link");
    fs::create_symlink("/etc", root_ / "etc-link");
    // A relative link is resolved from the directory that holds it, so this one leads to the
    // scratch directory, the parent of the root.
    fs::create_symlink("..", root_ / "link-up");
    fs::create_symlink("../storage.db", root_ / "db-link");
    // Seen from "sub", two steps up is the scratch directory, so "/sub/up-two/storage.db" would
    // name the file beside the root if the link were followed.
    fs::create_symlink("../..", root_ / "sub" / "up-two");
    fs::create_symlink("../files-sibling", root_ / "sibling-link");
    fs::create_symlink("page.html", root_ / "inside-link");
    fs::create_symlink(root_ / "page.html", root_ / "absolute-inside-link");
    fs::create_symlink("sub", root_ / "sub-link");
    // From "sub" one step up is the root itself. "/sub/back/page.html" therefore stays inside and
    // is served.
    fs::create_symlink("..", root_ / "sub" / "back");
    fs::create_symlink("missing-target", root_ / "dangling");
    struct Case {
        std::string target;
        int32_t status;
        std::string body;
    };
    // The first group fails because a climb ends at the root: "/../storage.db" becomes storage.db
    // inside the root, where no such file exists. Escapes are decoded once, so "%252e" ends as the
    // literal text "%2e" and not as a dot. The links need the real path instead:
    // "/link-up/files/page.html" goes up to the scratch directory and comes back through "files",
    // so its real path lies in the root.
    Case const cases[] = {
        // Climbs in the path text, plain, encoded, with either separator and doubled dots or slashes.
        {"/../storage.db", 404, ""},
        {"/../../../../etc/passwd", 404, ""},
        {"/%2e%2e/storage.db", 404, ""},
        {"/%2E%2E/storage.db", 404, ""},
        {"/%2e%2e%2fstorage.db", 404, ""},
        {"/..%2fstorage.db", 404, ""},
        {"/..%2Fstorage.db", 404, ""},
        {"/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd", 404, ""},
        {"/..\\storage.db", 404, ""},
        {"/..%5cstorage.db", 404, ""},
        {"/%2e%2e%5cstorage.db", 404, ""},
        {"/..%5C..%5Cetc%5Cpasswd", 404, ""},
        {"/sub/../../storage.db", 404, ""},
        {"/sub/%2e%2e/%2e%2e/storage.db", 404, ""},
        {"/./../storage.db", 404, ""},
        {"/.%2e/storage.db", 404, ""},
        {"/%2e./storage.db", 404, ""},
        {"//../storage.db", 404, ""},
        {"/sub//..//..//storage.db", 404, ""},
        {"/../files-sibling/secret.txt", 404, ""},
        {"/%2e%2e/files-sibling/secret.txt", 404, ""},
        {"/..;/storage.db", 404, ""},
        {"/%252e%252e/storage.db", 404, ""},
        {"/....//storage.db", 404, ""},
        {"/..%00/storage.db", 404, ""},
        {"/%c0%ae%c0%ae/storage.db", 404, ""},
        {"/..%c0%afstorage.db", 404, ""},
        {"/etc/passwd", 404, ""},
        {"/../../../../../../etc/passwd%00.html", 404, ""},
        {"/sub/..%2f..%2fstorage.db", 404, ""},
        {"/%2e%2e%2f%2e%2e%2fetc/passwd?x=1", 404, ""},
        {"/..%255cstorage.db", 404, ""},
        // Links whose target lies outside: a file, a directory, the parent, and climbs inside a link's target.
        {"/passwd-link", 404, ""},
        {"/etc-link", 404, ""},
        {"/etc-link/", 404, ""},
        {"/etc-link/passwd", 404, ""},
        {"/link-up/storage.db", 404, ""},
        {"/link-up", 404, ""},
        {"/db-link", 404, ""},
        {"/sub/up-two/storage.db", 404, ""},
        {"/sibling-link/secret.txt", 404, ""},
        {"/dangling", 404, ""},
        // Links that stay inside are served, even one that passes outside on its way back in.
        {"/link-up/files/page.html", 200, "<p>hi</p>"},
        {"/inside-link", 200, "<p>hi</p>"},
        {"/absolute-inside-link", 200, "<p>hi</p>"},
        {"/sub-link/", 200, "<p>index</p>"},
        {"/sub-link/index.html", 200, "<p>index</p>"},
        {"/sub/back/page.html", 200, "<p>hi</p>"},
    };
    for (auto const& c : cases) {
        // A new host for each target keeps an earlier case from influencing a later one.
        DirectoryFileHost host(root_.string(), 0);
        auto const answer = answer_for(c.target);
        RecordingConnection const connection = serve(host, answer);
        // A 404 must not be marked cacheable, or the refusal could be kept and given out again
        // after the file has changed.
        EXPECT_EQ(answer->cacheable(), c.status == 200) << c.target;
        ASSERT_EQ(connection.sent.size(), 1u) << c.target;
        EXPECT_EQ(connection.sent[0].status, c.status) << c.target;
        // The body is compared as well as the status, so bytes from outside would show up even
        // under a 404.
        EXPECT_EQ(std::string(connection.sent[0].body.begin(), connection.sent[0].body.end()), c.body) << c.target;
        if (c.status == 404) {
            // Whether a target is missing or refused differs from case to case. What counts here
            // is that its kind is not 0, the kind of an ordinary file.
            EXPECT_NE(host.file_information(*answer).kind, 0u) << c.target;
        }
    }
    // A directory link without its '/' is refused outright, not redirected into the place it leads.
    DirectoryFileHost host(root_.string(), 0);
    EXPECT_EQ(host.file_information(*answer_for("/etc-link")).kind, kFileKindRefused);
    // This link leads to a directory inside the root, so it keeps the directory kind, which the
    // connection answers with a redirect.
    EXPECT_EQ(host.file_information(*answer_for("/sub-link")).kind, kFileKindDirectory);
}

// The directory named through a link of its own is served, since containment compares real paths.
TEST_F(DirectoryFileHostTest, a_directory_named_through_a_link_serves_its_files) {
    // The alias lies beside the root, so its text differs from the real path of the files below
    // it. Comparing the two as text would refuse even page.html.
    fs::create_symlink(root_, scratch_ / "files-link");
    fs::create_symlink("/etc/passwd", root_ / "passwd-link");
    DirectoryFileHost host(scratch_ / "files-link", 0);
    RecordingConnection const page = serve(host, answer_for("/page.html"));
    ASSERT_EQ(page.sent.size(), 1u);
    EXPECT_EQ(page.sent[0].status, 200);
    // Accepting the alias must not loosen the check for links below it: this one still leads out
    // and gets a 404.
    RecordingConnection const outside = serve(host, answer_for("/passwd-link"));
    ASSERT_EQ(outside.sent.size(), 1u);
    EXPECT_EQ(outside.sent[0].status, 404);
}

// A link swapped in after the answer record was filled cannot lead the open out: what was opened is checked.
TEST_F(DirectoryFileHostTest, a_link_swapped_in_after_the_check_is_404) {
    DirectoryFileHost host(root_.string(), 0);
    auto const answer = answer_for("/page.html");
    RecordingConnection connection;
    host.handle_request(Context("OrvixSrv"), connection, *answer, *make_request(), nullptr);
    // The record is filled while page.html is still an ordinary file. Its 200 is what the later
    // open has to overrule.
    EXPECT_EQ(answer->status_code(), 200);
    fs::remove(root_ / "page.html");
    // The new link has the name that the record already holds, so nothing in the record tells the
    // two apart.
    fs::create_symlink("/etc/passwd", root_ / "page.html");
    auto shared = std::make_shared<RecordingConnection>();
    host.on_file_request(Context("OrvixSrv"), make_request(), answer, shared);
    ASSERT_EQ(shared->sent.size(), 1u);
    EXPECT_EQ(shared->sent[0].status, 404);
    EXPECT_TRUE(shared->sent[0].body.empty());
}

// Facts handed over stand for the file: the host fills the record by them, not by a look of its own.
TEST_F(DirectoryFileHostTest, handed_facts_stand_for_the_file) {
    DirectoryFileHost host(root_.string(), 0);
    struct Case {
        char const* uri;
        FileFacts facts;
        int32_t status;
    };
    // The disk says the opposite in both cases. page.html exists but is handed over as missing,
    // which gives 404; missing.txt does not exist but is handed over with kind 0, which gives 200.
    Case const cases[] = {
        {"/page.html", {0, 0, 0, kFileKindMissing}, 404},
        {"/missing.txt", {1, 10, 0, 0}, 200},
    };
    for (auto const& c : cases) {
        auto const answer = answer_for(c.uri);
        RecordingConnection connection;
        host.handle_request(Context("OrvixSrv"), connection, *answer, *make_request(), &c.facts);
        EXPECT_EQ(answer->status_code(), c.status) << c.uri;
    }
}

TEST_F(DirectoryFileHostTest, fills_the_answer_record_or_answers_404) {
    DirectoryFileHost host(root_.string(), 0);
    struct Case {
        char const* uri;
        int32_t status;
        char const* type;
        uint32_t kind;
    };
    // "/sub" has status 200 although it is no file. Its kind tells it apart, and with no content
    // to describe its content type stays empty.
    Case const cases[] = {
        {"/page.html", 200, "text/html", 0},
        {"/data.bin", 200, "application/octet-stream", 0},
        {"/sub/", 200, "text/html", 0},
        // A directory named without its '/' is the connection's to redirect.
        {"/sub", 200, "", kFileKindDirectory},
        {"/empty/", 404, "", kFileKindMissing},
        {"/missing.txt", 404, "", kFileKindMissing},
        {"/a%00b", 404, "", kFileKindRefused},
    };
    for (auto const& c : cases) {
        auto const answer = answer_for(c.uri);
        RecordingConnection connection;
        host.handle_request(Context("OrvixSrv"), connection, *answer, *make_request(), nullptr);
        EXPECT_EQ(answer->status_code(), c.status) << c.uri;
        EXPECT_EQ(answer->content_type(), c.type) << c.uri;
        // The status alone does not decide this: "/sub" has 200 but the directory kind, so it must
        // not be cacheable.
        EXPECT_EQ(answer->cacheable(), c.status == 200 && c.kind == 0) << c.uri;
        EXPECT_EQ(host.file_information(*answer).kind, c.kind) << c.uri;
        // Filling the record sends nothing, not even for a 404. The answer goes out in
        // on_file_request.
        EXPECT_TRUE(connection.sent.empty()) << c.uri;
        // Handed the facts of the connection's own look-up, the host fills the same record.
        FileFacts const facts = host.file_information(*answer_for(c.uri));
        auto const handed = answer_for(c.uri);
        host.handle_request(Context("OrvixSrv"), connection, *handed, *make_request(), &facts);
        EXPECT_EQ(handed->status_code(), c.status) << c.uri;
        EXPECT_EQ(handed->content_type(), c.type) << c.uri;
        EXPECT_EQ(handed->file_name(), answer->file_name()) << c.uri;
    }
    // These facts are what the entity tags and the ranges are worked out from, so the length and
    // the time must be those given to the file in SetUp.
    FileFacts const facts = host.file_information(*answer_for("/data.bin"));
    EXPECT_EQ(facts.length, 500);
    EXPECT_EQ(facts.modified, kModified);
    FileRule const rule = host.find_rule("/data.bin");
    EXPECT_TRUE(rule.enable_gzip && rule.enable_cache && rule.enable_chunking);
}

TEST_F(DirectoryFileHostTest, entity_tags_are_strong_and_follow_length_time_and_encoding) {
    DirectoryFileHost host(root_.string(), 0);
    auto const answer = answer_for("/data.bin");
    FileFacts const facts = host.file_information(*answer);
    // The tag is the length and the modification time in hexadecimal, joined by a hyphen: 500 is
    // 1f4 and 784111777 is 2ebc98a1. An encoding is added behind them, so the plain and the gzip
    // form of one file never share a tag. A strong tag has no W/ before its quotes.
    EXPECT_EQ(host.entity_tag(*answer, 0, "", facts), "\"1f4-2ebc98a1\"");
    EXPECT_EQ(host.entity_tag(*answer, 0, "gzip", facts), "\"1f4-2ebc98a1-gzip\"");
    FileFacts longer = facts;
    longer.length = 501;
    // One byte more or one second later is enough for another tag. Each field is changed alone, to
    // show that both take part.
    EXPECT_NE(host.entity_tag(*answer, 0, "", longer), host.entity_tag(*answer, 0, "", facts));
    FileFacts later = facts;
    later.modified += 1;
    EXPECT_NE(host.entity_tag(*answer, 0, "", later), host.entity_tag(*answer, 0, "", facts));
    // An empty text means that there is no tag. This flag suppresses it even for an ordinary file,
    // and the two kinds below have no content that a tag could stand for.
    EXPECT_EQ(host.entity_tag(*answer, 0x1000, "", facts), "");
    EXPECT_EQ(host.entity_tag(*answer, 0, "", FileFacts{0, 0, 0, kFileKindDirectory}), "");
    EXPECT_EQ(host.entity_tag(*answer, 0, "", FileFacts{0, 0, 0, kFileKindMissing}), "");
}

TEST_F(DirectoryFileHostTest, a_stored_range_is_served_206_unless_it_starts_beyond_the_end) {
    // The chunk size of 64 is smaller than most of the ranges below, so a range that was cut into
    // pieces would fail the comparison of its body.
    DirectoryFileHost host(root_.string(), 64);
    std::string const file = pattern(500);
    struct Case {
        char const* range;
        int32_t status;
        std::string body;
    };
    // Both ends of a range are included, so "bytes=0-99" is 100 bytes and "bytes=5-5" is one.
    // "bytes=-100" means the last 100 bytes, which start at 500 - 100 = 400. Two ranges are
    // answered as one that spans both: "0-99, 150-199" gives bytes 0 to 199, including the gap
    // from 100 to 149.
    Case const cases[] = {
        {"bytes=0-99", 206, file.substr(0, 100)},
        {"bytes=5-5", 206, file.substr(5, 1)},
        {"bytes=0-0", 206, file.substr(0, 1)},
        {"bytes=-100", 206, file.substr(400)},
        {"bytes=0-99, 150-199", 206, file.substr(0, 200)},
    };
    for (auto const& c : cases) {
        auto const answer = answer_for("/data.bin");
        RecordingConnection const connection = serve(host, answer, c.range);
        ASSERT_EQ(connection.sent.size(), 1u) << c.range;
        EXPECT_EQ(connection.sent[0].status, c.status) << c.range;
        EXPECT_EQ(std::string(connection.sent[0].body.begin(), connection.sent[0].body.end()), c.body) << c.range;
        // A range goes out in one part, under the Content-Length of its range.
        EXPECT_EQ(connection.sent[0].flags & (0x10 | 0x20 | OrvixWebSrv::HttpRequestFlag::FileLength),
                  0x10u | 0x20u | OrvixWebSrv::HttpRequestFlag::FileLength)
            << c.range;
    }
}

TEST_F(DirectoryFileHostTest, a_file_goes_out_whole_in_chunksize_pieces) {
    std::string const file = pattern(1000);
    struct Case {
        char const* uri;
        char const* range;
        int64_t chunk_size;
        std::size_t first_piece;
    };
    // A file is split when it is longer than the chunk size. At exactly 1000 bytes it still goes
    // out whole, and a chunk size of 0 turns splitting off. The last byte of the file is at 999,
    // so a range from 1000 has nothing to give and is ignored, with status 200 in place of 206.
    Case const cases[] = {
        {"/big.txt", "", 256, 256},
        {"/big.txt", "", 0, 1000},
        {"/big.txt", "", 1000, 1000},
        // Ranges that start at or beyond the end are answered with the whole file.
        {"/big.txt", "bytes=1000-", 256, 256},
        {"/big.txt", "bytes=1000-1010", 256, 256},
    };
    for (auto const& c : cases) {
        DirectoryFileHost host(root_.string(), c.chunk_size);
        auto const answer = answer_for(c.uri);
        RecordingConnection const connection = serve(host, answer, c.range);
        ASSERT_EQ(connection.sent.size(), 1u);
        auto const& first = connection.sent[0];
        EXPECT_EQ(first.status, 200);
        ASSERT_EQ(first.body.size(), c.first_piece) << c.chunk_size << c.range;
        std::string whole(first.body.begin(), first.body.end());
        auto const response = make_request();
        // The sent part carries a file when more pieces are to follow. Without one, the first body
        // is already the whole answer.
        if (first.file) {
            EXPECT_EQ(first.flags & 0x10, 0u);
            EXPECT_NE(first.flags & OrvixWebSrv::HttpRequestFlag::FileLength, 0u);
            // The count starts at 1 for the piece already sent.
            int pieces = 1;
            bool more = true;
            while (more) {
                // The result tells whether more pieces remain after this one. The call that
                // returns false has still delivered a body, so it is appended before the loop
                // ends.
                more = first.file->send_next_chunk(*response);
                auto const& body = first.file->request_data()->body();
                EXPECT_LE(body.size(), static_cast<std::size_t>(c.chunk_size));
                whole.append(body.begin(), body.end());
                ++pieces;
            }
            // With pieces of 256 bytes, 1000 bytes take three full ones, 768 in all, and a last
            // one of 232. The loop adds three to the piece sent first.
            EXPECT_EQ(pieces, 4);
            EXPECT_NE(response->flags() & OrvixWebSrv::HttpRequestFlag::FinalChunk, 0u);
        } else {
            EXPECT_NE(first.flags & 0x10, 0u);
        }
        EXPECT_EQ(whole, file) << c.chunk_size << c.range;
    }
}

TEST_F(DirectoryFileHostTest, a_file_gone_before_its_answer_is_404) {
    DirectoryFileHost host(root_.string(), 0);
    auto const answer = answer_for("/page.html");
    RecordingConnection connection;
    host.handle_request(Context("OrvixSrv"), connection, *answer, *make_request(), nullptr);
    // The record already says 200 at this point. The failed open has to turn that into a 404 with
    // no body.
    fs::remove(root_ / "page.html");
    auto shared = std::make_shared<RecordingConnection>();
    host.on_file_request(Context("OrvixSrv"), make_request(), answer, shared);
    ASSERT_EQ(shared->sent.size(), 1u);
    EXPECT_EQ(shared->sent[0].status, 404);
    EXPECT_TRUE(shared->sent[0].body.empty());
}

TEST_F(DirectoryFileHostTest, a_file_of_a_claimed_script_extension_is_404_without_its_source) {
    // The script files all contain the word "source", which the loop below looks for in each body.
    write("hello.lua", "return 'source'");
    write("HELLO.LUA", "return 'source'");
    write("page.lp", "<?lua -- source ?>");
    write("notes.txt", "notes");
    // The dot in this directory's name must not count as an extension: "/lua.d/" serves its
    // index.html, and that file's extension decides.
    fs::create_directories(root_ / "lua.d");
    write("lua.d/index.html", "<p>index</p>");
    std::vector<std::string> asked;
    // The host asks this function whether an extension belongs to a script, and passes it without
    // its dot. The list is captured by reference, so it is declared before the host and outlives
    // it.
    DirectoryFileHost host(root_.string(), 0, [&asked](std::string_view extension) {
        asked.emplace_back(extension);
        return extension == "lua" || extension == "lp";
    });
    struct Case {
        char const* uri;
        int32_t status;
    };
    // The query is no part of the name, so "/hello.lua?x=1" is refused like the plain target.
    Case const cases[] = {
        {"/hello.lua", 404}, {"/HELLO.LUA", 404}, {"/page.lp", 404}, {"/hello.lua?x=1", 404},
        {"/notes.txt", 200}, {"/page.html", 200}, {"/lua.d/", 200},  {"/missing.lua", 404},
    };
    for (auto const& c : cases) {
        auto const answer = answer_for(c.uri);
        RecordingConnection const sent = serve(host, answer);
        ASSERT_EQ(sent.sent.size(), 1u) << c.uri;
        EXPECT_EQ(sent.sent[0].status, c.status) << c.uri;
        EXPECT_EQ(answer->status_code(), c.status) << c.uri;
        std::string const body(sent.sent[0].body.begin(), sent.sent[0].body.end());
        EXPECT_EQ(body.find("source"), std::string::npos) << c.uri;
        // A claimed file exists on the disk, yet its facts must not show kind 0, or a caller that
        // goes by the facts would treat it as a file to serve.
        EXPECT_EQ(host.file_information(*answer).kind == 0, c.status == 200) << c.uri;
    }
    // The test is given the extension in lower case, whatever the target wrote.
    EXPECT_TRUE(std::find(asked.begin(), asked.end(), "LUA") == asked.end());
}

TEST(ContentType, follows_the_extension_of_the_last_component) {
    struct Case {
        char const* name;
        char const* type;
    };
    // The extension is matched without regard to case, as "app.JS" shows. Just the last one
    // counts, so "x.tar.gz" is judged by "gz", and a dot in a directory's name is not looked at. A
    // name with an unknown extension or none falls back to application/octet-stream.
    Case const cases[] = {
        {"/a/index.html", "text/html"},
        {"/a/app.JS", "application/javascript"},
        {"/a/style.css", "text/css"},
        {"/a/logo.svg", "image/svg+xml"},
        {"/a/x.tar.gz", "application/octet-stream"},
        {"/dir.d/readme", "application/octet-stream"},
        {"/a/data.json", "application/json"},
        {"/a/font.woff2", "font/woff2"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
    }
}

// A root named through a link still serves its files: the link-free open refuses such a path, so the file is
// opened plainly and what was opened is checked against the root's real path.
TEST_F(DirectoryFileHostTest, a_root_named_through_a_link_serves_its_files) {
    fs::path const alias = scratch_ / "alias";
    fs::create_directory_symlink(root_, alias);
    DirectoryFileHost host(alias.string(), 0);
    struct Case {
        char const* target;
        int32_t status;
        std::string body;
    };
    // The last target is stopped by its text: the climb ends at the root, and "files-sibling" is
    // then looked for inside it, where it does not exist.
    Case const cases[] = {
        {"/page.html", 200, "<p>hi</p>"},
        {"/sub/", 200, "<p>index</p>"},
        {"/missing.txt", 404, ""},
        {"/../files-sibling/secret.txt", 404, ""},
    };
    for (auto const& c : cases) {
        RecordingConnection const connection = serve(host, answer_for(c.target));
        ASSERT_EQ(connection.sent.size(), 1u) << c.target;
        EXPECT_EQ(connection.sent[0].status, c.status) << c.target;
        EXPECT_EQ(std::string(connection.sent[0].body.begin(), connection.sent[0].body.end()), c.body) << c.target;
    }
}

}  // namespace
}  // namespace OrvixSrv
