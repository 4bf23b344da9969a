// One plain HTTP request through the file handler: the route a path reaches, what a path resolves to, the
// entity tag, the default document, ranges, pieces, the answers of missing files and pages, and the
// response-cache decision.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "Helper/numbers.h"
#include "files_test_support.h"

namespace OrvixSrv {
namespace {

namespace fs = std::filesystem;
using OrvixWebSrv::HttpRequestFlag;

// A script listener that counts the pages it runs and answers none of them itself.
class IdleScripts final : public IOrvixSrvScriptListener {
public:
    ErrorValue cancel(Context const&) override { return ErrorValue::SUCCESS; }
    // Reports success without sending anything through the host, so whatever a test sees sent
    // comes from the handler itself.
    ErrorValue execute(Context const&, IOrvixSrvHost*, ValueRef, IBinaryData*) override {
        ++runs;
        return ErrorValue::SUCCESS;
    }
    Timespan timeout() override { return Timespan(0); }
    // Atomic, so the count holds whichever thread the handler runs a page on.
    std::atomic<int> runs{0};
};

}  // namespace

// A route matches the path itself or a path that continues with '/', so "/ExportAll" does not
// count as "/Export" and "/ConfigX" not as "/Config". Case matters: "/config" has no route.
// Because the first match wins, "/Config/ExtensionData" and "/Config/ServerState" must stand
// before "/Config" in the list, or the shorter route would take their requests.
TEST(FileRequests, a_path_reaches_the_first_route_that_is_it_or_lies_below_it) {
    struct Case {
        char const* path;
        std::optional<std::string> route;
    };
    Case const cases[] = {
        {"/ExportCertificate", "/ExportCertificate"},
        {"/ExportAll", std::nullopt},
        {"/Export", "/Export"},
        {"/Export/Log.csv", "/Export"},
        {"/ExportLocalization/x", "/ExportLocalization"},
        {"/Login/", "/Login"},
        {"/Logout", "/Logout"},
        {"/Config/ExtensionData/Ext/x", "/Config/ExtensionData"},
        {"/Config/ServerState/v2", "/Config/ServerState"},
        {"/Config/css/config.css", "/Config"},
        {"/Config", "/Config"},
        {"/config", std::nullopt},
        {"/ConfigX", std::nullopt},
        {"/index.html", std::nullopt},
    };
    for (Case const& c : cases) {
        // The result is an index into `route_paths()`, so the two must be used together; an empty
        // result is kept as "no route" and never used as an index.
        std::optional<std::size_t> const index = FileHandler::route_index(c.path);
        std::optional<std::string> const route =
            index ? std::optional<std::string>(FileHandler::route_paths()[*index]) : std::nullopt;
        EXPECT_EQ(route, c.route) << c.path;
    }
}

// `file_information` turns a URI into the kind and length of what it names, without sending
// anything. In the table kind 0 is an ordinary file, and the other kinds have length 0. The files
// differ in content so that the length shows which one was found: 5 for a.txt, 10 for
// sub/index.html.
TEST(FileRequests, a_path_resolves_inside_its_virtual_directory_or_to_an_embedded_file) {
    Testing::HandlerFixture fixture(Testing::ArchiveEntries{{"css/config.css", "body{}"}});
    fixture.write("a.txt", "12345");
    fixture.write("sub/index.html", "<p>sub</p>");
    fixture.write("app-folder/x.txt", "in app");
    fs::create_directories(fixture.path("empty"));
    // Two links lead out of the project, one to a file and one to a folder, and both must be
    // refused. The third stays inside and is followed to a.txt, so it is the destination that
    // decides, not the link.
    fs::create_symlink("/etc/passwd", fixture.path("out-link"));
    fs::create_symlink("/etc", fixture.path("out-dir"));
    fs::create_symlink("a.txt", fixture.path("in-link.txt"));
    // "/app" maps a folder that also lies below "/". "/gone" depends on a variable that is not
    // set; its requests are refused and do not fall back to the "/" mapping.
    fixture.state().set_json("VIRTUALDIRECTORIES", "{\"/\": \"" + fixture.project() + "\", \"/app\": \"" +
                                                       fixture.path("app-folder") +
                                                       "\", \"/gone\": \"@{ORVIX_NO_SUCH_VARIABLE}\"}");
    struct Case {
        char const* uri;
        uint32_t kind;
        int64_t length;
    };
    // The query is not part of the path, so "/a.txt?x=1" finds the same 5 bytes. Steps upward,
    // written plainly or as %2e%2e, end at the root: "/../../a.txt" is still the project's a.txt.
    // "/sub" without its '/' stays a directory.
    Case const cases[] = {
        {"/a.txt", 0, 5},
        {"/a.txt?x=1", 0, 5},
        {"/missing.txt", kFileKindMissing, 0},
        {"/sub", kFileKindDirectory, 0},
        // A folder named with its '/' is its default document.
        {"/sub/", 0, 10},
        {"/empty/", kFileKindDirectory, 0},
        {"/%2e%2e/a.txt", 0, 5},
        {"/../../a.txt", 0, 5},
        {"/in-link.txt", 0, 5},
        {"/out-link", kFileKindRefused, 0},
        {"/out-dir/passwd", kFileKindRefused, 0},
        {"/%00x", kFileKindRefused, 0},
        // The longest virtual directory wins, and only a whole component matches.
        {"/app/x.txt", 0, 6},
        {"/apple", kFileKindMissing, 0},
        // A folder that names no place maps nothing.
        {"/gone/x", kFileKindRefused, 0},
        // "/Config" is never mapped: the rest names an embedded file.
        {"/Config/css/config.css", 0, 6},
        {"/Config/css/none.css", kFileKindMissing, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.uri);
        BinaryData answer;
        answer.set_uri(c.uri);
        FileFacts const facts = fixture.files()->file_information(answer);
        EXPECT_EQ(facts.kind, c.kind) << c.uri;
        EXPECT_EQ(facts.length, c.length) << c.uri;
        if (c.uri == std::string("/Config/css/config.css")) {
            EXPECT_EQ(facts.modified, 0) << "embedded files have no time";
        }
    }
}

TEST(FileRequests, the_entity_tag_is_size_and_time_in_hexadecimal_and_weak_within_the_current_second) {
    // Read once and passed in, so a clock tick between two calls cannot change whether a tag comes
    // out weak.
    int64_t const now = Timestamp::now().seconds();
    // 255 bytes are ff and the time 200 is c8, giving "ff-c8". A content encoding is appended, so
    // the compressed and the plain form of one file never share a tag.
    EXPECT_EQ(FileHandler::make_entity_tag(FileFacts{200, 255, 0, 0}, "", now), "\"ff-c8\"");
    EXPECT_EQ(FileHandler::make_entity_tag(FileFacts{200, 255, 0, 0}, "gzip", now), "\"ff-c8-gzip\"");
    // A file written within the current second can change again without its time moving, so size
    // and time do not prove equal bytes yet. The tag therefore gets the W/ prefix; the size 16 is
    // written as 10.
    EXPECT_EQ(FileHandler::make_entity_tag(FileFacts{now, 16, 0, 0}, "", now),
              "W/\"10-" + Strings::uint64_to_hex(static_cast<uint64_t>(now)) + "\"");
    EXPECT_EQ(FileHandler::make_entity_tag(FileFacts{0, 16, 0, 0}, "", now), "") << "an embedded file";
    EXPECT_EQ(FileHandler::make_entity_tag(FileFacts{200, 0, 0, kFileKindDirectory}, "", now), "");
    EXPECT_EQ(FileHandler::make_entity_tag(FileFacts{200, 0, 0, kFileKindMissing}, "", now), "");

    Testing::HandlerFixture fixture(Testing::ArchiveEntries{{"css/config.css", "body{}"}});
    // A real file with the same size and time as the facts above, so the served answer must carry
    // the very same tag, both in its field and in its ETag header.
    fixture.write("f.bin", Testing::pattern(255), 200);
    Testing::Served const served = fixture.serve("/f.bin");
    EXPECT_EQ(served.answer->entity_tag(), "\"ff-c8\"");
    ASSERT_TRUE(served.answer->headers());
    EXPECT_STREQ(ConstValueRef(*served.answer->headers())["ETag"].get_string(), "\"ff-c8\"");
    BinaryData embedded;
    embedded.set_uri("/Config/css/config.css");
    FileFacts const facts = fixture.files()->file_information(embedded);
    EXPECT_EQ(fixture.files()->entity_tag(embedded, 0, "", facts), "");
    // The same facts gave a tag above; the NoStore flag alone makes it empty.
    EXPECT_EQ(fixture.files()->entity_tag(*served.answer, HttpRequestFlag::NoStore, "", FileFacts{200, 255, 0, 0}), "");
}

TEST(FileRequests, a_missing_file_is_logged_once_with_its_uri_and_answered_by_the_404_page) {
    // Declared before the fixture and so destroyed after it, which keeps the recorder in place for
    // as long as the handler exists.
    Testing::LogRecorder log;
    Testing::HandlerFixture fixture;
    Testing::Served const missing = fixture.serve("/missing.txt?q=1");
    ASSERT_EQ(missing.sent.size(), 1u);
    EXPECT_EQ(missing.status(), 404);
    EXPECT_TRUE(missing.answer->status_page());
    std::string const page(missing.answer->body().begin(), missing.answer->body().end());
    EXPECT_NE(page.find("<b>The resource cannot be found</b>"), std::string::npos) << page;
    // The page is complete in this one send, so it must also end the message.
    EXPECT_EQ(missing.sent[0].flags & HttpRequestFlag::FinalChunk, HttpRequestFlag::FinalChunk);
    std::vector<Testing::LogRecorder::Entry> const entries = log.named("FILE_ERROR_NOT_FOUND");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].severity, Severity::Diagnostics);
    // The URI is logged as it was asked for, query included, and it is the only parameter.
    EXPECT_EQ(entries[0].parameters, std::vector<std::string>{"/missing.txt?q=1"});

    // A target that does not parse is not found either, and logs nothing.
    Testing::Served const unparsed = fixture.serve("/%00x");
    EXPECT_EQ(unparsed.status(), 404);
    // Still the one entry of the first request: the refused target added none.
    EXPECT_EQ(log.named("FILE_ERROR_NOT_FOUND").size(), 1u);
}

// Only the three paths spelled out here give the document. A query does not matter, but a further
// version, a trailing '/' or another case leads to 404.
TEST(FileRequests, the_server_state_is_one_json_document_at_three_exact_paths) {
    Testing::HandlerFixture fixture;
    fixture.state().server_state = R"({"state":1,"frameworkApiVersion":"1.0.0.1"})";
    for (char const* target : {"/Config/ServerState", "/Config/ServerState/v1", "/Config/ServerState/v2?x=1"}) {
        Testing::Served const served = fixture.serve(target);
        EXPECT_EQ(served.status(), 200) << target;
        std::string const body(served.answer->body().begin(), served.answer->body().end());
        EXPECT_EQ(body, fixture.state().server_state) << target;
        EXPECT_EQ(served.answer->content_type(), "application/json; charset=utf-8") << target;
    }
    // The host notes the version it is asked for: the path without one counts as version 1, so the
    // three requests give 1, 1 and 2.
    EXPECT_EQ(fixture.state().state_versions, (std::vector<int>{1, 1, 2}));
    for (char const* target : {"/Config/ServerState/v3", "/Config/ServerState/", "/Config/serverstate"}) {
        Testing::Served const served = fixture.serve(target);
        EXPECT_EQ(served.status(), 404) << target;
    }
    // The count has not grown, so the three wrong paths were turned down before the host was asked
    // for a state.
    EXPECT_EQ(fixture.state().state_versions.size(), 3u);
}

TEST(FileRequests, every_page_of_the_handler_carries_the_style_sheet_configured_now) {
    Testing::HandlerFixture fixture;
    // This request comes before the style sheet is set, so the handler has already worked with
    // settings that lack it. Without it the loop below would not show that a running handler picks
    // up the change.
    Testing::Served const first = fixture.serve("/missing.txt");
    std::string const before(first.answer->body().begin(), first.answer->body().end());
    EXPECT_EQ(before.find("h1{color:red}"), std::string::npos);
    // Set while the handler runs: it is taken with the settings once the configuration's time moves.
    fixture.state().set_json("CUSTOM_CSS", R"("h1{color:red}")");
    // Three ways to a 404 page: a missing file, a target that does not parse and a folder that is
    // not there. The style sheet must be on all of them.
    for (char const* target : {"/missing.txt", "/%00x", "/none/"}) {
        Testing::Served const served = fixture.serve(target);
        EXPECT_EQ(served.status(), 404) << target;
        std::string const page(served.answer->body().begin(), served.answer->body().end());
        EXPECT_NE(page.find("<style>h1{color:red}</style>"), std::string::npos) << target << page;
    }
}

TEST(FileRequests, a_folder_is_answered_by_its_first_default_document_that_exists) {
    Testing::HandlerFixture fixture;
    // The order of the list decides: "both" holds the two documents and answers with Start.html,
    // while "app" has only the second and falls through to index.html.
    fixture.state().set_json("DEFAULTDOCUMENT", R"(["Start.html", "index.html"])");
    fixture.write("app/index.html", "<p>app</p>");
    fixture.write("both/Start.html", "<p>start</p>");
    fixture.write("both/index.html", "<p>index</p>");
    fs::create_directories(fixture.path("none"));

    Testing::Served const app = fixture.serve("/app/?x=1");
    EXPECT_EQ(app.status(), 200);
    EXPECT_EQ(app.body(), "<p>app</p>");
    // The answer's URI is rewritten to the document that was found, with the query kept, and the
    // file name follows it. What is decided from the URI afterwards sees a file and not a folder.
    EXPECT_EQ(app.answer->uri(), "/app/index.html?x=1");
    EXPECT_EQ(app.answer->file_name(), fixture.path("app/index.html"));
    // Masking with both marks and comparing with both requires the two together; a plain test for
    // non-zero would pass with one of them.
    EXPECT_EQ(app.answer->flags() & (kMarkDefaultDocument | kMarkGenerated), kMarkDefaultDocument | kMarkGenerated);
    EXPECT_EQ(app.sent[0].content_type, "text/html");
    EXPECT_EQ(fixture.serve("/both/").body(), "<p>start</p>");
    EXPECT_EQ(fixture.serve("/").status(), 200) << "the project itself has no default document: the start page";
    EXPECT_EQ(fixture.serve("/none/").status(), 404);

    // A folder found without one keeps answering without one until the caches are purged; with the
    // engineering tools the files are looked at as they are.
    fixture.write("none/index.html", "<p>late</p>");
    EXPECT_EQ(fixture.serve("/none/").status(), 404);
    fixture.state().tools = true;
    EXPECT_EQ(fixture.serve("/none/").body(), "<p>late</p>");
}

// Range ends are inclusive: "bytes=10-19" is 10 bytes from offset 10, "bytes=-5" the last 5, from
// offset 495. A segment size of 4 cuts the first to bytes 10 to 13, and 0 sets no limit. A range
// that starts at 500 or later lies outside the 500 bytes and gives the whole file with status 200.
TEST(FileRequests, a_range_is_answered_206_in_one_segment_and_a_range_past_the_end_gets_the_whole_file) {
    Testing::HandlerFixture fixture;
    fixture.write("f.bin", Testing::pattern(500));
    struct Case {
        char const* range;
        int64_t segment;
        int32_t status;
        std::string body;
    };
    std::string const whole = Testing::pattern(500);
    Case const cases[] = {
        {"bytes=10-19", 0, 206, whole.substr(10, 10)},
        {"bytes=490-", 0, 206, whole.substr(490)},
        {"bytes=-5", 0, 206, whole.substr(495)},
        // At most one segment: the answer's range is narrowed to what it holds.
        {"bytes=10-19", 4, 206, whole.substr(10, 4)},
        {"bytes=0-", 100, 206, whole.substr(0, 100)},
        // Starting at or past the end: the range is ignored.
        {"bytes=500-", 0, 200, whole},
        {"bytes=600-700", 0, 200, whole},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.range) + " segment " + std::to_string(c.segment));
        Value segment;
        ValueRef(segment).set(c.segment);
        // Changed between requests to the same running fixture, so each case also relies on the
        // handler taking up the new setting.
        fixture.state().set("VIDEOSEGMENTSIZE", segment);
        Testing::Served const served = fixture.serve("/f.bin", c.range);
        ASSERT_EQ(served.sent.size(), 1u);
        EXPECT_EQ(served.status(), c.status);
        EXPECT_EQ(served.body(), c.body);
        EXPECT_EQ(served.pieces.size(), 1u) << "a range goes out in one piece";
        if (c.status == 206) {
            auto const resolved = served.answer->resolve_range(500);
            ASSERT_TRUE(resolved);
            // `resolve_range` gives first and last byte, both included, hence the + 1. With a
            // segment of 4 that is 13 - 10 + 1 = 4, the size of the body sent.
            EXPECT_EQ(resolved->second - resolved->first + 1, c.body.size()) << "the range says what is sent";
        }
    }
}

TEST(FileRequests, a_file_above_chunksize_goes_out_in_pieces_unless_its_rule_turns_chunking_off) {
    Testing::HandlerFixture fixture;
    std::string const whole = Testing::pattern(1000);
    fixture.write("big.txt", whole);
    fixture.write("one/big.txt", whole);
    Value chunk;
    // With 300 bytes a piece, the 1000 bytes leave as 300, 300, 300 and 100. The rule below
    // exempts only paths under /one/, where a copy of the same file must go out whole.
    ValueRef(chunk).set(int64_t{300});
    fixture.state().set("CHUNKSIZE", chunk);
    fixture.state().set_json("FILESREGEX", R"([{"REGEX": "/one/.*", "ENABLE_CHUNKING": false}])");

    Testing::Served const pieces = fixture.serve("/big.txt");
    ASSERT_EQ(pieces.sent.size(), 1u);
    EXPECT_EQ(pieces.pieces.size(), 4u) << "ceil(1000 / 300)";
    EXPECT_EQ(pieces.body(), whole);
    EXPECT_NE(pieces.sent[0].flags & HttpRequestFlag::FileLength, 0u) << "the length comes from the file";
    // `sent` holds the flags as they were when the head went out, with more pieces to follow. The
    // request is looked at after the delivery, when the last piece has set the flag. Ending the
    // message already with the head would cut the body off.
    EXPECT_EQ(pieces.sent[0].flags & HttpRequestFlag::FinalChunk, 0u);
    EXPECT_NE(pieces.request->flags() & HttpRequestFlag::FinalChunk, 0u) << "the last piece ends the message";
    EXPECT_EQ(pieces.request->file_info().size, 1000u);

    Testing::Served const one = fixture.serve("/one/big.txt");
    EXPECT_EQ(one.pieces.size(), 1u);
    EXPECT_EQ(one.body(), whole);
    EXPECT_NE(one.sent[0].flags & HttpRequestFlag::FinalChunk, 0u);
}

// The head and the first pieces are out: a page cannot take the rest's place, and its bytes must not pass
// for the file's.
TEST(FileRequests, a_file_cut_short_during_its_delivery_ends_its_message_without_foreign_bytes) {
    Testing::LogRecorder log;
    Testing::HandlerFixture fixture;
    fixture.write("cut.txt", Testing::pattern(1000));
    Value chunk;
    ValueRef(chunk).set(int64_t{300});
    fixture.state().set("CHUNKSIZE", chunk);
    // The last argument stops the fixture after the first piece, so the test can change the file
    // in the middle of its delivery.
    Testing::Served const served = fixture.serve("/cut.txt", {}, "GET", {}, false);
    ASSERT_EQ(served.pieces.size(), 1u);
    std::shared_ptr<IActiveFile> const file = served.sent.back().file;
    ASSERT_TRUE(file && file->has_more());
    // 300 bytes are already out, so the next piece would begin at offset 300, beyond the new end
    // at 100.
    fs::resize_file(fixture.path("cut.txt"), 100);
    // Three things must hold after the failed piece: nothing more is pending, the answer's body
    // has no page in it, and the request carries the final flag so that the message still ends.
    EXPECT_FALSE(file->send_next_chunk(*served.request));
    EXPECT_FALSE(file->has_more());
    EXPECT_TRUE(served.answer->body().empty());
    EXPECT_NE(served.request->flags() & HttpRequestFlag::FinalChunk, 0u);
    EXPECT_EQ(log.named("FILE_ERROR_NOT_FOUND").size(), 1u);
}

// The facts of a file are kept for a while; the length an answer announces is always that of the file
// it reads.
TEST(FileRequests, a_file_changed_under_its_kept_facts_announces_its_own_length) {
    Testing::HandlerFixture fixture;
    fixture.write("f.txt", "short");
    EXPECT_EQ(fixture.serve("/f.txt").body(), "short");
    fixture.write("f.txt", "a longer text");
    // The second request comes while the facts of the 5-byte file may still be kept. Announcing 5
    // for a body of 13 bytes would put the length and the bytes of the message at odds.
    Testing::Served const again = fixture.serve("/f.txt");
    EXPECT_EQ(again.body(), "a longer text");
    EXPECT_EQ(again.request->file_info().size, 13u);
}

TEST(FileRequests, a_login_page_is_delivered_with_its_status_unless_the_status_is_404) {
    Testing::HandlerFixture fixture;
    fixture.write("login.html", "<form>login</form>");
    // Builds the step that prepares the answer before the handler serves it. `status` is captured
    // by value because it is gone once this function returns; `fixture` outlives the step and is
    // captured by reference.
    auto with_status = [&](int32_t status) {
        return [&fixture, status](BinaryData& answer, OrvixWebSrv::HttpRequest&) {
            answer.set_login_page("/login.html");
            answer.set_file_name(fixture.path("login.html"));
            answer.set_status_code(status);
        };
    };
    Testing::Served const unauthorised = fixture.serve("/secret.html", {}, "GET", with_status(401));
    EXPECT_EQ(unauthorised.status(), 401);
    EXPECT_EQ(unauthorised.body(), "<form>login</form>");
    // The same login page is set as in the 401 case, yet the not-found page is sent, so only the
    // status makes the difference.
    Testing::Served const missing = fixture.serve("/secret.html", {}, "GET", with_status(404));
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.body().find("login"), std::string::npos);
    // Without a login page a status of 400 to 499 is its own page.
    Testing::Served const forbidden = fixture.serve(
        "/secret.html", {}, "GET", [](BinaryData& answer, OrvixWebSrv::HttpRequest&) { answer.set_status_code(403); });
    EXPECT_EQ(forbidden.status(), 403);
    EXPECT_TRUE(forbidden.answer->status_page());
}

TEST(FileRequests, a_file_of_a_script_extension_is_never_sent_as_it_is) {
    Testing::HandlerFixture fixture;
    IdleScripts scripts;
    Listener record;
    record.name = "OrvixLua";
    record.type = ListenerType::Script;
    record.listener = &scripts;
    // One extension is registered without its dot and one with it; the files below also vary the
    // case, and CODE.LUA must still count as a script.
    fixture.files()->add_script_listener("lp", "OrvixLua", record);
    fixture.files()->add_script_listener(".lua", "OrvixLua", record);
    std::string const source = "-- the script's source";
    for (char const* name : {"page.lp", "code.lua", "CODE.LUA", "x.min.lua"}) {
        fixture.write(name, source);
        // Taken before the request, so that each file is judged by its own increase and not by the
        // running total.
        int const runs = scripts.runs;
        Testing::Served const served = fixture.serve(std::string("/") + name);
        // "x.min.lua" is of the type "min.lua", which no listener runs: the page that waits for one.
        bool const runnable = std::string_view(name) != "x.min.lua";
        EXPECT_EQ(scripts.runs, runs + (runnable ? 1 : 0)) << name << " runs as a page";
        EXPECT_EQ(served.sent.empty(), runnable) << name << ": a page's listener answers, the handler sends nothing";
        if (!runnable) EXPECT_EQ(served.status(), 464);
        EXPECT_EQ(served.body().find(source), std::string::npos) << name;
        // A tag from the file's size and time would describe the source and not the page made from
        // it, so a script page gets none and is not cacheable.
        EXPECT_TRUE(served.answer->entity_tag().empty()) << name;
        EXPECT_FALSE(served.answer->cacheable()) << name;
    }
    // The same text under an extension no listener has registered is sent as it is: the extension
    // decides, not the content.
    fixture.write("notes.txt", source);
    EXPECT_EQ(fixture.serve("/notes.txt").body(), source);
}

// Each refused row breaks one condition: method, missing tag, the rule's switch, a forbidding
// Cache-Control, or a path of the server's own. Directives match in any case, as "Private" shows.
// With an Authorization header the answer may be stored only if public, s-maxage or
// must-revalidate allows it; max-age alone does not. Paths match by whole components, so
// "/OrvixServerX" is stored although "/OrvixServer" is not.
TEST(FileRequests, only_a_tagged_get_or_head_that_no_rule_or_header_forbids_may_be_stored) {
    struct Case {
        char const* path;
        char const* method;
        char const* cache_control;
        char const* authorization;
        bool cache_switch;
        char const* tag;
        bool stored;
    };
    Case const cases[] = {
        {"/a.js", "GET", "", "", true, "\"1-2\"", true},
        {"/a.js", "HEAD", "", "", true, "\"1-2\"", true},
        {"/a.js", "POST", "", "", true, "\"1-2\"", false},
        {"/a.js", "GET", "", "", true, "", false},
        {"/a.js", "GET", "", "", false, "\"1-2\"", false},
        {"/a.js", "GET", "no-store", "", true, "\"1-2\"", false},
        {"/a.js", "GET", "Private", "", true, "\"1-2\"", false},
        {"/a.js", "GET", "max-age=60", "Basic x", true, "\"1-2\"", false},
        {"/a.js", "GET", "public", "Basic x", true, "\"1-2\"", true},
        {"/a.js", "GET", "s-maxage=60", "Basic x", true, "\"1-2\"", true},
        {"/a.js", "GET", "must-revalidate", "Basic x", true, "\"1-2\"", true},
        {"/Config/x.css", "GET", "", "", true, "\"1-2\"", false},
        {"/Login", "GET", "", "", true, "\"1-2\"", false},
        {"/Logout/x", "GET", "", "", true, "\"1-2\"", false},
        {"/Export/Log.csv", "GET", "", "", true, "\"1-2\"", false},
        {"/OrvixServer", "GET", "", "", true, "\"1-2\"", false},
        {"/OrvixServerX", "GET", "", "", true, "\"1-2\"", true},
    };
    for (Case const& c : cases) {
        auto const request = Testing::make_request(c.method);
        // An empty text in the table stands for a request without the header, which is not the
        // same as a header with an empty value.
        if (*c.cache_control != '\0')
            request->add_header("Cache-Control", c.cache_control, OrvixWebSrv::HeaderMode::Append);
        if (*c.authorization != '\0')
            request->add_header("Authorization", c.authorization, OrvixWebSrv::HeaderMode::Append);
        BinaryData answer;
        answer.set_rule_cache(c.cache_switch);
        answer.set_entity_tag(c.tag);
        EXPECT_EQ(FileHandler::may_store_response(c.path, answer, *request), c.stored)
            << c.path << " " << c.method << " [" << c.cache_control << "] [" << c.authorization << "]";
    }

    // What a request decides reaches the connection as the flag that keeps its answer out of the cache.
    Testing::HandlerFixture fixture;
    fixture.write("a.js", "x");
    fixture.state().set_json("FILESREGEX", R"([{"REGEX": "/nocache/.*", "ENABLE_CACHE": false}])");
    fixture.write("nocache/a.js", "x");
    // The flag has the opposite sense of the decision: not set means that the answer may be
    // stored. The second file has the same content and differs only in the rule that its path
    // matches.
    EXPECT_EQ(fixture.serve("/a.js").sent[0].flags & HttpRequestFlag::NoCache, 0u);
    EXPECT_NE(fixture.serve("/nocache/a.js").sent[0].flags & HttpRequestFlag::NoCache, 0u);
}

TEST(FileRequests, the_rule_s_header_lines_and_switches_travel_with_the_answer) {
    Testing::HandlerFixture fixture;
    fixture.write("img/photo.png", "png");
    // The text is JSON inside a raw string, so the doubled backslashes reach the pattern as single
    // ones and \r\n becomes a real line end. For /img/photo.png the groups are "img" and "photo",
    // which replace $1 and $2 in the header lines.
    fixture.state().set_json("FILESREGEX",
                             R"([{"REGEX": "/(\\w+)/(\\w+)\\.png", "FILESHTTPHEADERS": "X-Folder: $1\r\nX-Name: $2",
                                  "ENABLE_GZIP": true, "ENABLE_CHUNKING": false, "LOGINPAGE": "/in.html"}])");
    Testing::Served const served = fixture.serve("/img/photo.png");
    EXPECT_EQ(served.answer->rule_header_text(), "X-Folder: img\r\nX-Name: photo");
    EXPECT_TRUE(served.answer->rule_gzip());
    // The two switches are set to opposite values, so mixing them up, or ignoring the rule, would
    // show.
    EXPECT_FALSE(served.answer->rule_chunking());
    // This server asks nobody to log in, so no login page guards the path.
    EXPECT_EQ(served.answer->login_page(), "");
    EXPECT_EQ(served.sent[0].content_type, "image/png");
}

TEST(FileRequests, remove_path_deletes_a_file_or_a_tree_and_names_what_is_neither) {
    Testing::HandlerFixture fixture;
    fixture.write("gone/a/b.txt", "x");
    fixture.write("c.txt", "x");
    EXPECT_EQ(FileHandler::remove_path(fixture.path("c.txt").c_str(), 0), ErrorValue::SUCCESS);
    EXPECT_FALSE(fs::exists(fixture.path("c.txt")));
    // The folder holds a subfolder with a file, so this passes only if the whole tree is removed
    // and not just an empty directory.
    EXPECT_EQ(FileHandler::remove_path(fixture.path("gone").c_str(), 0), ErrorValue::SUCCESS);
    EXPECT_FALSE(fs::exists(fixture.path("gone")));
    // A path that does not exist is reported as an error of its own, so a caller can tell it from
    // a deletion that took place.
    EXPECT_EQ(FileHandler::remove_path(fixture.path("nothing").c_str(), 0), ErrorValue::FILE_NOT_FOUND);
}

}  // namespace OrvixSrv
