// A page run: the variables a page template is handed for its request, its session and the server, and the
// server pages that answer when no extension runs the page or the page fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Helper/ssl/digests.h"
#include "files_test_support.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

using OrvixWebSrv::HeaderMode;

// Keeps a copy of the variables of every page it runs and answers with the result it is given.
class RecordingScripts final : public IOrvixSrvScriptListener {
public:
    ErrorValue cancel(Context const&) override { return ErrorValue::SUCCESS; }
    // The recorder builds a Value of its own from the reference, so tests can still read the
    // variables once the run is over. It writes nothing to the request: with SUCCESS as the
    // result, whatever turns up in a served request's `sent` came from the handler.
    ErrorValue execute(Context const&, IOrvixSrvHost*, ValueRef variables, IBinaryData*) override {
        std::lock_guard<std::mutex> const lock(mutex);
        seen.emplace_back(Value(ConstValueRef(variables)));
        return result;
    }
    Timespan timeout() override { return Timespan(0); }

    // Guards `seen` while a page runs. Tests read `seen` and set `result` without it, so they must
    // do so only between requests, after `serve` has returned.
    std::mutex mutex;
    std::vector<Value> seen;
    // What the next runs answer; a test may change it between two requests. FAIL makes the handler
    // send its 500 page, SUCCESS leaves the answer to the page.
    ErrorValue result = ErrorValue::SUCCESS;
};

// A handler with one page, index.lp, and the recorder registered for "lp" files, so a request for
// /index.lp ends in RecordingScripts::execute. The members are public because tests change
// settings and results between runs.
class PageFixture {
public:
    PageFixture() {
        record_.name = "OrvixLua";
        record_.registrar = "OrvixLua";
        record_.type = ListenerType::Script;
        record_.listener = &scripts;
        files.files()->add_script_listener("lp", "OrvixLua", record_);
        files.write("index.lp", "<p>the page's source</p>");
        // These stand for what the connection knows about itself. They are expected among the
        // page's variables beside the handler's own, which is where the tests' PROTOCOL "http"
        // comes from.
        files.connection_variables = Testing::json_value(R"({"PROTOCOL": "http", "SERVER_PORT": "8080"})");
    }

    // The variables of one page run of the target.
    Value variables_of(std::string const& uri, std::string const& method = "GET",
                       std::function<void(OrvixWebSrv::HttpRequest&)> const& prepare = {},
                       Context const& context = Context("OrvixSrv")) {
        // The count before the request tells this run's record from earlier ones. If the page did
        // not run, the check below fails and a default Value is returned, so neither an older
        // record nor `back()` of an empty vector is used.
        std::size_t const before = scripts.seen.size();
        files.serve(
            uri, {}, method,
            [&](BinaryData&, OrvixWebSrv::HttpRequest& request) {
                // `prepare` may be an empty function, and calling one would throw; requests
                // without preparation go out as `serve` built them.
                if (prepare) prepare(request);
            },
            true, context);
        EXPECT_EQ(scripts.seen.size(), before + 1) << uri;
        return scripts.seen.size() > before ? scripts.seen.back() : Value();
    }

    Testing::HandlerFixture files;
    RecordingScripts scripts;

private:
    Listener record_;
};

// Gives a copy of a text member, or nullopt when the member is absent or of another type, null
// included. So a comparison with "" holds only for a member that is there and empty, and the
// result outlives a temporary Value passed in.
std::optional<std::string> text(ConstValueRef variables, char const* name) {
    ConstValueRef const member = variables[name];
    if (!member.bound() || member.type() != ValueType::String) return std::nullopt;
    return std::string(member.get_string());
}

}  // namespace

TEST(PageVariables, the_page_of_a_request_is_told_its_path_domain_configuration_and_method) {
    PageFixture fixture;
    struct Case {
        char const* uri;
        char const* domain;
        char const* configuration;
        char const* request_uri;
    };
    // The query is cut from both the domain and REQUEST_URI, and of its parameters only
    // Configuration is looked at here: "/index.lp?Configuration=Test&x=1" gives "/index.lp" and
    // "Test". Without that parameter the configuration is "default".
    Case const cases[] = {
        {"/index.lp", "/index.lp", "default", "/index.lp"},
        {"/index.lp?Configuration=Test&x=1", "/index.lp", "Test", "/index.lp"},
    };
    for (Case const& c : cases) {
        // The method is sent in lower case on purpose. A page still runs for "get" and is told
        // "GET", while a plain file refuses the same spelling with 405, as the UnroutedRequests
        // test shows.
        Value const variables = fixture.variables_of(c.uri, "get");
        EXPECT_EQ(text(variables, "CURRENT_DOMAIN"), c.domain) << c.uri;
        EXPECT_EQ(text(variables, "CURRENT_CONFIGURATION"), c.configuration) << c.uri;
        EXPECT_EQ(text(variables, "REQUEST_URI"), c.request_uri) << c.uri;
        EXPECT_EQ(text(variables, "REQUEST_METHOD"), "GET") << "upper-cased";
        EXPECT_EQ(text(variables, "SERVER_SOFTWARE"), "OrvixSrv");
        EXPECT_EQ(text(variables, "PROTOCOL"), "http") << "the connection's own variables come first";
        // The variable holds the resolved path, so the project folder is made canonical too; a
        // temporary directory reached through a symbolic link would otherwise compare unequal.
        EXPECT_EQ(text(variables, "DOCUMENT_ROOT"), std::filesystem::canonical(fixture.files.project()).string());
        EXPECT_EQ(ConstValueRef(variables).type(), ValueType::Struct);
        EXPECT_FALSE(ConstValueRef(variables)["POST_DATA"].bound()) << "a GET has no body";
    }
    // The domain of a configuration page, from its path alone.
    struct Domain {
        char const* path;
        char const* domain;
    };
    // Under "/Config/" the prefix is dropped, and a following "Extensions/" with it, so
    // "/Config/Extensions/Ext1" gives "Ext1" and "/Config/" an empty text. Any other path is its
    // own domain: "/Extensions/X" keeps its first part because it is not below "/Config/".
    Domain const domains[] = {{"/Config/Extensions/Ext1", "Ext1"},
                              {"/Config/OrvixSrv", "OrvixSrv"},
                              {"/Config/", ""},
                              {"/Config/Log", "Log"},
                              {"/index.lp", "/index.lp"},
                              {"/Extensions/X", "/Extensions/X"}};
    for (Domain const& d : domains) EXPECT_EQ(page_domain_of(d.path), d.domain) << d.path;
}

TEST(PageVariables, a_posted_body_loses_the_one_zero_byte_the_parser_leaves_behind_it) {
    PageFixture fixture;
    struct Case {
        std::string body;
        std::string expected;
    };
    // The lengths are given because a literal alone would end at its first zero byte. Just one
    // trailing zero goes: three bytes "a\0\0" become two, "a\0", and a body without a trailing
    // zero stays whole.
    Case const cases[] = {
        {std::string("ab\0", 3), "ab"}, {"ab", "ab"}, {std::string("a\0\0", 3), std::string("a\0", 2)}};
    for (Case const& c : cases) {
        Value const variables = fixture.variables_of("/index.lp", "POST", [&](OrvixWebSrv::HttpRequest& request) {
            request.data().assign(c.body.begin(), c.body.end());
        });
        ConstValueRef const data = ConstValueRef(variables)["POST_DATA"];
        // The check has to stop the test here, since the view below is only meaningful for binary
        // data. The text is then built with the view's size, as the body itself may hold zero
        // bytes.
        ASSERT_EQ(data.type(), ValueType::Binary);
        BinaryView const bytes = data.binary_view();
        EXPECT_EQ(std::string(reinterpret_cast<char const*>(bytes.data), bytes.size), c.expected);
    }
}

TEST(PageVariables, headers_settings_and_the_session_reach_the_page_as_the_server_has_them) {
    PageFixture fixture;
    // `set_json` takes JSON text, so this is the number 2, which the page nevertheless gets as the
    // text "2". A text setting such as CUSTOM_CSS needs its own quotes inside the raw string.
    fixture.files.state().set_json("USERSELECTTYPE", "2");
    fixture.files.state().set_json("CUSTOM_CSS", R"("main{}")");
    fixture.files.state().set_json("ENDPOINTS", R"(["http://127.0.0.1:8080"])");
    // This setting belongs to the OrvixLua domain and not to the server, and it reaches the page
    // under another name, CONFIG_ARRAY_LIMIT, still as a number.
    fixture.files.state().domain_settings["OrvixLua"]["CONFIG_PAGE_ARRAY_LIMIT"] = Value(100);
    // The stamp is in nanoseconds since 1970 and is filed under the page's domain, here its path.
    // 1,700,000,000 seconds is 2023-11-14T22:13:20Z, the text expected in CONFIG_UPDATED.
    fixture.files.state().domain_stamps["/index.lp"] = Timestamp(1'700'000'000'000'000'000);
    Value const variables = fixture.variables_of("/index.lp", "GET", [](OrvixWebSrv::HttpRequest& request) {
        request.add_header("User-Agent", "probe/1", HeaderMode::Append);
        request.add_header("Host", "127.0.0.1:8080", HeaderMode::Append);
    });
    ConstValueRef const members(variables);
    EXPECT_EQ(text(members, "USER_AGENT"), "probe/1");
    EXPECT_EQ(text(members, "CONTENT_TYPE"), "") << "a missing header is an empty text";
    EXPECT_EQ(text(members, "USERSELECTTYPE"), "2");
    EXPECT_EQ(text(members, "CUSTOM_CSS"), "main{}");
    EXPECT_EQ(members["ENDPOINTS"].type(), ValueType::Vector);
    EXPECT_EQ(members["CONFIG_ARRAY_LIMIT"].get_int32(), 100);
    EXPECT_EQ(members["MAX_LOG_ENTRIES"].type(), ValueType::Null) << "an unset setting is a null member";
    EXPECT_EQ(text(members, "CONFIG_UPDATED"), "2023-11-14T22:13:20Z");
    EXPECT_EQ(text(members, "HTML_ERRORS"), "false");
    // Unlike MAX_LOG_ENTRIES, which is there as null, this member is left out altogether when its
    // setting is missing. A page has to tell the two apart.
    EXPECT_FALSE(members["SAME_SITE_ATTR"].bound());
    // Without the proxy's header no HOST, whatever the Host header says.
    EXPECT_FALSE(members["HOST"].bound());
    EXPECT_FALSE(members["CUSTOM_REVERSE_PROXY_HOST_URI"].bound());
    EXPECT_EQ(members["SERVER_OPCODE"].type(), ValueType::Int);
    EXPECT_EQ(text(members, "CONFIG_DIRECTORY"), fixture.files.files()->base_directory());

    Value const proxied = fixture.variables_of("/index.lp", "GET", [](OrvixWebSrv::HttpRequest& request) {
        request.add_header("Host", "inner:8080", HeaderMode::Append);
        request.add_header("X-Custom-Reverse-Proxy-Host-Uri", "https://proxy.example:8443/hmi/?x=<b>",
                           HeaderMode::Append);
    });
    // The first run sent a Host header as well and got no HOST, so it is the proxy's header that
    // brings this member in. The proxy's address keeps its scheme, host, port and path, and loses
    // the query "?x=<b>".
    EXPECT_EQ(text(proxied, "HOST"), "http://inner:8080");
    EXPECT_EQ(text(proxied, "CUSTOM_REVERSE_PROXY_HOST_URI"), "https://proxy.example:8443/hmi/")
        << "the proxy's address is rebuilt from its parts";
}

TEST(PageVariables, the_samesite_setting_s_low_bits_name_its_attribute) {
    struct Case {
        int32_t setting;
        char const* text;
    };
    // High bits do not count: 0x10001 reads as 1, "Lax", and 0x10000 as 0, "None". 7 has the low
    // bits of both 1 and 2 set and reads as "Strict", like 2 alone.
    Case const cases[] = {{0, "None"}, {1, "Lax"}, {2, "Strict"}, {7, "Strict"}, {0x10001, "Lax"}, {0x10000, "None"}};
    for (Case const& c : cases) EXPECT_EQ(same_site_text(c.setting), c.text) << c.setting;

    PageFixture fixture;
    fixture.files.state().set_json("SAMESITE_ATTRIBUTE", "2");
    EXPECT_EQ(text(fixture.variables_of("/index.lp"), "SAME_SITE_ATTR"), "Strict");
}

TEST(PageVariables, html_errors_are_shown_to_the_built_in_administrator_alone_and_only_when_set) {
    PageFixture fixture;
    Context administrator("OrvixSrv");
    administrator.session().set_user("OrvixUserManagement::__SystemAdministrator");
    Context operator_user("OrvixSrv");
    operator_user.session().set_user("OrvixUserManagement::operator");
    struct Case {
        bool setting;
        Context const* context;
        char const* shown;
    };
    // The setting and the user are varied separately: the administrator sees false without the
    // setting, and the operator sees false in spite of it.
    Case const cases[] = {
        {false, &administrator, "false"}, {true, &administrator, "true"}, {true, &operator_user, "false"}};
    for (Case const& c : cases) {
        // The setting is a boolean in the OrvixLua domain and is written anew for each case, as
        // one fixture serves them all. The page gets it as the text "true" or "false".
        fixture.files.state().domain_settings["OrvixLua"]["HTML_ERRORS"] = Value(c.setting);
        EXPECT_EQ(text(fixture.variables_of("/index.lp", "GET", {}, *c.context), "HTML_ERRORS"), c.shown)
            << c.setting << " " << c.context->session().user();
    }
}

TEST(PageVariables, a_session_keeps_one_csrf_token_and_its_digest_is_the_oauth_state) {
    PageFixture fixture;
    Context session("OrvixSrv");
    session.session().set_id("session-1");
    // Both runs are handed the same Context, hence the same session id. The first makes the token
    // and the second must find it again, which the count in `csrf_made` confirms at the end.
    Value const first = fixture.variables_of("/index.lp", "GET", {}, session);
    Value const second = fixture.variables_of("/index.lp", "GET", {}, session);
    std::optional<std::string> const token = text(first, "CSRF_TOKEN");
    // Stops the test if there is no token, because `*token` is read below.
    ASSERT_TRUE(token && token->size() == 128);
    EXPECT_EQ(text(second, "CSRF_TOKEN"), token);
    // The state is the hexadecimal SHA-256 of the token's text, not a second random value. It
    // therefore needs no storage of its own and stays the same as long as the token does.
    EXPECT_EQ(text(first, "OAUTH_STATE_TOKEN"), SSL::sha256_hex_of(*token));
    EXPECT_EQ(text(second, "OAUTH_STATE_TOKEN"), text(first, "OAUTH_STATE_TOKEN"));
    EXPECT_EQ(fixture.files.state().csrf_made, 1);
}

TEST(PageRuns, a_page_that_fails_is_answered_by_the_500_page_and_never_by_its_source) {
    PageFixture page;
    Testing::HandlerFixture& fixture = page.files;
    RecordingScripts& scripts = page.scripts;
    scripts.result = ErrorValue::FAIL;
    Testing::Served const failed = fixture.serve("/index.lp");
    EXPECT_EQ(failed.status(), 500);
    EXPECT_NE(failed.body().find("<b>Internal server error</b>"), std::string::npos) << failed.body();
    EXPECT_EQ(failed.body().find("the page's source"), std::string::npos);
    ASSERT_EQ(failed.sent.size(), 1u) << "one answer";

    scripts.result = ErrorValue::SUCCESS;
    Testing::Served const ran = fixture.serve("/index.lp");
    // The recorder sends nothing, so an answer here would be one the handler added to a page that
    // had already run.
    EXPECT_TRUE(ran.sent.empty()) << "a page that ran answered by itself";
}

}  // namespace OrvixSrv

namespace OrvixSrv {
namespace {

// A handler whose data archive holds the configuration pages' template and style sheet, with a listener for
// ".lp" that records each page it runs.
class ConfigFixture {
public:
    // The entries are named relative to the archive's root and are requested below "/Config/":
    // "css/config.css" is served as /Config/css/config.css. The listener record is only filled in
    // here; until `listen` is called no extension runs ".lp" pages.
    ConfigFixture()
        : files(Testing::ArchiveEntries{{"config.lp", "<p>the template's source</p>"},
                                        {"css/config.css", "main{}"},
                                        {"css/config_dark.css", "body{}"},
                                        {"script/config.js", "let x;"}}) {
        record_.name = "OrvixLua";
        record_.type = ListenerType::Script;
        record_.listener = &scripts;
    }
    // Kept apart from the constructor so that a test can ask for a page while no listener is
    // registered and see the waiting page.
    void listen() { files.files()->add_script_listener("lp", "OrvixLua", record_); }

    Testing::HandlerFixture files;
    RecordingScripts scripts;

private:
    Listener record_;
};

}  // namespace

TEST(ConfigPages, every_page_that_exists_is_a_template_and_every_other_is_not_found) {
    ConfigFixture fixture;
    fixture.listen();
    // An extension's page exists only for a known domain. This line is why
    // /Config/Extensions/OrvixLua is found while /Config/Extensions/Unknown is answered with 404.
    fixture.files.state().domains.insert("OrvixLua");
    struct Case {
        char const* uri;
        char const* page;  // the template run, or nullptr: not found
    };
    char const kConfig[] = "/Config/config.lp";
    // The order matters: the first eight cases each run a template, and the checks after the loop
    // read `seen[6]` and `seen[7]` by position. A new case that runs a page belongs after those
    // two. The names are case-sensitive, so "Log" is a page and "log" is not.
    Case const cases[] = {
        {"/Config", kConfig},
        {"/Config/", kConfig},
        {"/Config/Log", kConfig},
        {"/Config/Sessions", kConfig},
        {"/Config/Client", kConfig},
        {"/Config/OrvixSrv", kConfig},
        {"/Config/Extensions/OrvixLua", kConfig},
        {"/Config/OrvixSrv?Configuration=x", kConfig},
        // The accounts page has its own template.
        {"/Config/Users", "/Config/users.lp"},
        {"/Config/users", nullptr},
        {"/Config/Users/x", nullptr},
        {"/Config/log", nullptr},
        {"/Config/Log/x", nullptr},
        {"/Config/Extensions/", nullptr},
        {"/Config/Extensions/Unknown", nullptr},
        {"/Config/Unknown", nullptr},
    };
    for (Case const& c : cases) {
        std::size_t const runs = fixture.scripts.seen.size();
        Testing::Served const served = fixture.files.serve(c.uri);
        if (c.page != nullptr) {
            EXPECT_EQ(fixture.scripts.seen.size(), runs + 1) << c.uri;
            EXPECT_EQ(served.answer->file_name(), c.page) << c.uri;
            EXPECT_TRUE(served.sent.empty()) << c.uri;
        } else {
            EXPECT_EQ(fixture.scripts.seen.size(), runs) << c.uri;
            EXPECT_EQ(served.status(), 404) << c.uri;
            EXPECT_NE(served.body().find("<b>The resource cannot be found</b>"), std::string::npos) << c.uri;
        }
    }
    EXPECT_EQ(text(fixture.scripts.seen[6], "CURRENT_DOMAIN"), "OrvixLua");
    EXPECT_EQ(text(fixture.scripts.seen[7], "CURRENT_CONFIGURATION"), "x");
}

TEST(ConfigPages, the_pages_resources_come_from_the_embedded_files_typed_by_their_names) {
    // `listen` is not called, as style sheets and scripts are served without any extension.
    ConfigFixture fixture;
    struct Case {
        char const* uri;
        int32_t status;
        char const* type;
        char const* body;
    };
    Case const cases[] = {
        {"/Config/css/config.css", 200, "text/css", "main{}"},
        {"/Config/script/config.js", 200, "application/javascript", "let x;"},
        {"/Config/css/missing.css", 404, nullptr, nullptr},
    };
    for (Case const& c : cases) {
        Testing::Served const served = fixture.files.serve(c.uri);
        EXPECT_EQ(served.status(), c.status) << c.uri;
        if (c.type == nullptr) continue;
        // Only the beginning is compared, so the type may be followed by parameters such as a
        // character set.
        EXPECT_EQ(served.sent.front().content_type.substr(0, std::string(c.type).size()), c.type) << c.uri;
        EXPECT_EQ(served.body(), c.body) << c.uri;
    }
}

TEST(ConfigPages, before_an_extension_runs_pages_the_template_answers_the_waiting_page) {
    ConfigFixture fixture;
    Testing::Served const served = fixture.files.serve("/Config/OrvixSrv");
    EXPECT_EQ(served.status(), 464);
    EXPECT_NE(served.body().find("<b>Waiting for the server to start. Reloading in 5 seconds...</b>"),
              std::string::npos)
        << served.body();
    // The text is escaped as character references: "&#32;" is a space and "&#46;" a dot, so a
    // browser shows "Server starting...".
    EXPECT_NE(served.body().find("Server&#32;starting&#46;&#46;&#46;"), std::string::npos) << served.body();
    EXPECT_NE(served.body().find("http-equiv=\"refresh\""), std::string::npos);
    // Without a listener the template must not be served like an ordinary file, which would hand
    // out its source.
    EXPECT_EQ(served.body().find("the template's source"), std::string::npos);
}

TEST(ConfigPages, an_extension_s_page_lists_its_configuration_resources) {
    ConfigFixture fixture;
    fixture.listen();
    Testing::HandlerFixture& files = fixture.files;
    files.state().domains.insert({"Ext1", "Bare"});
    for (char const* name : {"a.css", "b.css", "main.js", "Ext1.html", "notes.txt"}) {
        files.write(std::string("ext/ConfigResources/") + name, "x");
    }
    // A folder whose name ends in ".css" must not appear in CSS_FILES. Likewise notes.txt above
    // fits none of the three variables.
    std::filesystem::create_directories(files.path("ext/ConfigResources/folder.css"));
    std::filesystem::create_directories(files.path("bare/ConfigResources"));
    // EXTENSION_DIR is expected to be this directory, not the "PATH" of the EXTENSIONS entry
    // below, which is deliberately a different text.
    files.state().extension_directories["Ext1"] = files.path("ext");
    files.state().extension_directories["Bare"] = files.path("bare");
    files.state().set_json("EXTENSIONS", R"({"Ext1": {"NAME": "Ext1", "PATH": "x"}, "Bare": {"NAME": "Bare"}})");

    files.serve("/Config/Extensions/Ext1");
    files.serve("/Config/Extensions/Bare");
    files.serve("/Config/OrvixSrv");
    // The three records are read by position from here on, in the order of the requests above.
    ASSERT_EQ(fixture.scripts.seen.size(), 3u);
    ConstValueRef const ext(fixture.scripts.seen[0]);
    EXPECT_EQ(text(ext, "EXTENSION_DIR"), files.path("ext"));
    EXPECT_EQ(text(ext, "CSS_FILES"), "a.css;b.css") << "files only, in name order";
    EXPECT_EQ(text(ext, "JS_FILES"), "main.js");
    EXPECT_EQ(text(ext, "HTML_FILE"), files.path("ext/ConfigResources/Ext1.html"));
    ConstValueRef const bare(fixture.scripts.seen[1]);
    EXPECT_EQ(text(bare, "EXTENSION_DIR"), files.path("bare"));
    // Bare has a ConfigResources folder with nothing in it. Its lists are then absent, not empty
    // texts, although EXTENSION_DIR is set.
    for (char const* name : {"CSS_FILES", "JS_FILES", "HTML_FILE"}) EXPECT_FALSE(bare[name].bound()) << name;
    EXPECT_FALSE(ConstValueRef(fixture.scripts.seen[2])["EXTENSION_DIR"].bound()) << "no entry of its own";
}

TEST(UnroutedRequests, only_get_and_head_pass_and_the_root_without_a_document_is_the_start_page) {
    ConfigFixture fixture;
    fixture.files.write("a.txt", "a");
    struct Case {
        char const* method;
        int32_t status;
        char const* text;
    };
    // Methods are compared as they are written, so "get" is refused like DELETE and PUT.
    Case const cases[] = {{"GET", 200, nullptr},
                          {"HEAD", 200, nullptr},
                          {"DELETE", 405, "<b>Method not allowed</b>"},
                          {"PUT", 405, "<b>Method not allowed</b>"},
                          {"get", 405, "<b>Method not allowed</b>"}};
    for (Case const& c : cases) {
        Testing::Served const served = fixture.files.serve("/a.txt", {}, c.method);
        EXPECT_EQ(served.status(), c.status) << c.method;
        if (c.text != nullptr) {
            EXPECT_NE(served.body().find(c.text), std::string::npos) << c.method;
        }
    }

    // The project folder has no index.html: the server's own start page, with its link.
    Testing::Served const start = fixture.files.serve("/");
    EXPECT_EQ(start.status(), 200);
    EXPECT_NE(start.body().find("<!DOCTYPE html>"), std::string::npos) << start.body();
    EXPECT_NE(start.body().find("href=\"/\""), std::string::npos) << start.body();
    fixture.files.write("index.html", "<p>home</p>");
    fixture.files.state().tools = true;
    // A document in the project folder takes the place of the server's start page, also with
    // `tools` set.
    EXPECT_EQ(fixture.files.serve("/").body(), "<p>home</p>");

    // A rule's status stands for the file.
    fixture.files.state().set_json("FILESREGEX", R"([{"REGEX": "/a\\.txt", "HTTPSTATUSCODE": "403"}])");
    // The rule is JSON in a raw string, where two backslashes make one, so the pattern is
    // "/a\.txt" with a literal dot. The file still exists and gave 200 at the start of this test.
    EXPECT_EQ(fixture.files.serve("/a.txt").status(), 403);
}

TEST(ExternalUrl, the_address_comes_from_the_proxy_or_the_host_header_with_the_endpoint_s_scheme) {
    ConfigFixture fixture;
    // Two usable endpoints, https on port 1010 and http without a port, followed by two entries
    // that are no addresses. Those must be passed over without disturbing the others.
    fixture.files.state().set_json("ENDPOINTS", R"(["https://0.0.0.0:1010", "http://0.0.0.0", 7, "bad"])");
    auto const connection = std::make_shared<Testing::RecordingConnection>();
    // The scheme to fall back on when no endpoint has the port of the Host header.
    connection->variables = Testing::json_value(R"({"PROTOCOL": "http"})");
    struct Case {
        char const* host;
        char const* proxy;
        char const* path;
        char const* url;
    };
    // "h:1010" has the port of the https endpoint, so the address is https although the connection
    // says http. A usable proxy address wins over Host, and "/base//" joined with "/x" becomes
    // "/base/x". One without a scheme, or with "javascript:", is ignored. A Host containing a
    // path, or none at all, gives an empty address.
    Case const cases[] = {
        {"h:1010", nullptr, "/x", "https://h:1010/x"},
        {"h:80", nullptr, "/x", "http://h:80/x"},
        // Without a port nothing equals the endpoints' ports: the connection's protocol decides.
        {"h", nullptr, "/x", "http://h/x"},
        {"h:9", "https://[fe80::1]:8443/base//", "/x", "https://[fe80::1]:8443/base/x"},
        {"h:9", "no-scheme", "/x", "http://h:9/x"},
        {"h:9", "javascript:alert(1)", "/x", "http://h:9/x"},
        {"h:9/evil?x", nullptr, "/x", ""},
        {nullptr, nullptr, "/x", ""},
        {"h:1010", nullptr, "", "https://h:1010/asked?q=1"},
    };
    for (Case const& c : cases) {
        auto request = Testing::make_request();
        // This matters for the last case only: with an empty path the request's own target is
        // used, query included.
        request->set_uri("/asked?q=1");
        if (c.host != nullptr) request->add_header("Host", c.host, HeaderMode::Append);
        if (c.proxy != nullptr) request->add_header("X-Custom-Reverse-Proxy-Host-Uri", c.proxy, HeaderMode::Append);
        // The result comes back URL-encoded, so the expected address goes through the same
        // encoding and the table can stay readable.
        EXPECT_EQ(fixture.files.files()->external_url(*connection, *request, c.path), Http::url_encode(c.url, false))
            << (c.host ? c.host : "-") << " " << (c.proxy ? c.proxy : "-");
    }
}

}  // namespace OrvixSrv
