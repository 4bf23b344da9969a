// Who may have a plain HTTP request and what a caller who may not gets: the access fields of the answer, the
// login pages of the login step, the answer to a posted login form and the redirect of "/Logout".

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Helper/json_text.h"
#include "files_test_support.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

using OrvixWebSrv::HttpRequestFlag;

constexpr char kAdmin[] = "__SystemAdministrator";

// Notes the template each page run was for.
class LoginPageScripts final : public IOrvixSrvScriptListener {
public:
    ErrorValue cancel(Context const&) override { return ErrorValue::SUCCESS; }
    ErrorValue execute(Context const&, IOrvixSrvHost*, ValueRef, IBinaryData* answer) override {
        std::lock_guard<std::mutex> const lock(mutex);
        pages.emplace_back(answer != nullptr ? answer->file_name() : std::string());
        return ErrorValue::SUCCESS;
    }
    Timespan timeout() override { return Timespan(0); }

    std::mutex mutex;
    std::vector<std::string> pages;
};

// A server that requires a login: the anonymous caller gets nothing, "anna" everything; the session "s1"
// is hers (or the administrator's), with the pending steps a case sets.
class LoginFixture {
public:
    LoginFixture()
        : files({{"css/config.css", "body {}"}, {"css/config_dark.css", "body {}"}, {"js/login.js", "// login"}}) {
        record_.name = "OrvixLua";
        record_.registrar = "OrvixLua";
        record_.type = ListenerType::Script;
        record_.listener = &scripts;
        files.files()->add_script_listener("lp", "OrvixLua", record_);
        files.write("index.html", "<p>the project's page</p>");
        Testing::FileHandlerTestHost::State& state = files.state();
        state.auth_required = true;
        state.access_of["anna"] = FileAccess{};
        state.access_of[kAdmin] = FileAccess{};
        state.passwords["anna"] = "pw";
        context.session().set_id("s1");
    }

    SessionData& session(std::string const& user = "anna") {
        SessionData& data = files.state().sessions["s1"];
        data.user_name = user;
        data.auth_domain = "OrvixUserManagement";
        return data;
    }
    std::string token() { return files.files()->host().csrf_token(context.session()); }

    // The request as the connection hands it on, with a form body for a POST.
    Testing::Served serve(std::string const& uri, std::string const& method = "GET", std::string const& form = {},
                          std::string const& agent = {}) {
        return files.serve(
            uri, {}, method,
            [&](BinaryData&, OrvixWebSrv::HttpRequest& request) {
                request.data().assign(form.begin(), form.end());
                if (!agent.empty()) request.add_header("User-Agent", agent, OrvixWebSrv::HeaderMode::Replace);
            },
            true, context);
    }
    // The template the request's page ran, or empty when no page ran.
    std::string page_of(std::string const& uri) {
        std::size_t const before = scripts.pages.size();
        serve(uri);
        return scripts.pages.size() > before ? scripts.pages.back() : std::string();
    }

    Testing::HandlerFixture files;
    LoginPageScripts scripts;
    Context context{"OrvixSrv"};

private:
    Listener record_;
};

std::string text_of(std::vector<uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string location_of(Testing::Served const& served) {
    if (served.sent.empty() || !served.sent.front().headers) return {};
    ConstValueRef const location = ConstValueRef(*served.sent.front().headers)["Location"];
    return location.type() == ValueType::String ? location.get_string() : std::string();
}

}  // namespace

TEST(LoginAccess, resources_of_the_pages_pass_without_login_and_nothing_else_does) {
    LoginFixture fixture;
    struct Case {
        char const* path;
        bool allowed;
        bool resource;
    };
    Case const cases[] = {
        {"/Config/css/config.css", true, true},
        {"/Config/js/login.js", true, true},
        {"/Logout", true, true},
        // The extension in upper case is no resource of the pages, nor a file the server has.
        {"/Config/css/config.CSS", false, false},
        // A resource's name that the server has no file of, and an extension's own URL, keep the gate.
        {"/Config/css/other.css", false, false},
        {"/Config/ExtensionData/Dom/app.js", false, false},
        {"/Config/OrvixSrv", false, false},
        {"/index.html", false, false},
    };
    for (Case const& c : cases) {
        BinaryData answer;
        answer.set_uri(c.path);
        fixture.files.files()->prepare_access(fixture.context, answer, c.path, FileRule{});
        EXPECT_EQ((answer.rule_access() & 1) != 0, c.allowed) << c.path;
        EXPECT_EQ((answer.flags() & kMarkPageResource) != 0, c.resource) << c.path;
    }

    // A caller who need not authenticate may have everything, and no rule's login page guards it.
    fixture.files.state().auth_required = false;
    BinaryData answer;
    fixture.files.files()->prepare_access(fixture.context, answer, "/index.html",
                                          FileRule{{}, "/mine.html", {}, {}, 0, false, true, true, 0});
    EXPECT_EQ(answer.rule_access() & 1, 1);
    EXPECT_TRUE(answer.login_page().empty());
    EXPECT_NE(answer.flags() & kMarkNoAuthRequired, 0u);
}

TEST(LoginAccess, a_pending_step_leaves_only_the_resources_and_logout_and_never_holds_for_the_administrator) {
    struct Case {
        char const* user;
        bool password_change;
        bool two_factor;
        char const* path;
        char const* page;  // empty: the request goes through
    };
    Case const cases[] = {
        {"anna", false, false, "/Config/OrvixSrv", "/Config/config.lp"},
        {"anna", true, false, "/Config/OrvixSrv", "/Config/login_password_change.lp"},
        {"anna", true, false, "/index.html", "/Config/login_password_change.lp"},
        {"anna", false, true, "/Config/OrvixSrv", "/Config/login_init_totp.lp"},
        // With both pending the two-factor set-up comes first.
        {"anna", true, true, "/Config/OrvixSrv", "/Config/login_init_totp.lp"},
        {"anna", true, true, "/Config/css/config.css", ""},
        {kAdmin, true, true, "/Config/OrvixSrv", "/Config/config.lp"},
    };
    for (Case const& c : cases) {
        LoginFixture fixture;
        SessionData& data = fixture.session(c.user);
        data.force_password_change = c.password_change;
        data.force_two_factor_init = c.two_factor;
        EXPECT_EQ(fixture.page_of(c.path), c.page) << c.user << " " << c.path;
    }

    // The user's configuration that no longer asks for the set-up clears the session's flag.
    LoginFixture fixture;
    fixture.session().force_two_factor_init = true;
    fixture.files.state().set_json("USERGROUPUSERS",
                                   R"({"OrvixUserManagement": {"anna": {"USERGROUPUSERS_FORCE_2FA_INIT": false}}})");
    EXPECT_EQ(fixture.page_of("/Config/OrvixSrv"), "/Config/config.lp");
    EXPECT_FALSE(fixture.files.state().sessions["s1"].force_two_factor_init);
}

TEST(LoginRoute, a_caller_without_login_gets_the_login_page_and_a_denied_resource_its_status) {
    LoginFixture fixture;
    EXPECT_EQ(fixture.page_of("/Config/OrvixSrv"), "/Config/login.lp");
    EXPECT_EQ(fixture.page_of("/index.html"), "/Config/login.lp");
    EXPECT_EQ(fixture.page_of("/Login"), "/Config/login.lp");
    // A POST that creates the first user is no login attempt.
    std::size_t const before = fixture.scripts.pages.size();
    fixture.serve("/Login?method=AddUser", "POST", "userName=x");
    ASSERT_EQ(fixture.scripts.pages.size(), before + 1);
    EXPECT_EQ(fixture.scripts.pages.back(), "/Config/login.lp");

    // A rule that names a login page of the project: served with 401, except to a browser that cannot run it.
    fixture.files.write("mylogin.html", "<form>mine</form>");
    fixture.files.state().anonymous_access.login_page = "/mylogin.html";
    Testing::Served const own = fixture.serve("/index.html");
    EXPECT_EQ(own.status(), 401);
    EXPECT_EQ(own.body(), "<form>mine</form>");
    EXPECT_EQ(fixture.page_of("/index.html"), "");
    std::size_t const counted = fixture.scripts.pages.size();
    fixture.serve("/index.html", "GET", {}, "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1)");
    ASSERT_EQ(fixture.scripts.pages.size(), counted + 1);
    EXPECT_EQ(fixture.scripts.pages.back(), "/Config/login.lp");
    fixture.files.state().anonymous_access.login_page.clear();

    // A rule's 403 stands.
    fixture.files.state().anonymous_access.status_code = 403;
    EXPECT_EQ(fixture.serve("/index.html").status(), 403);
}

TEST(LoginRoute, a_provider_s_answer_reaches_the_callback_whatever_the_rules_give_guests) {
    constexpr char kCallback[] = "/OAuth/2.0/AuthorizationCallback";
    struct Case {
        char const* uri;
        char const* method;
        uint8_t guest_access;  // what the rules give a caller without login
        bool auth_required;
        bool offered;  // handed to the OAuth 2.0 callback
    };
    Case const cases[] = {
        {kCallback, "POST", 0, true, true},
        // Files granted to guests (the path's access 1) must not turn the provider's answer into a file request.
        {kCallback, "POST", 1, true, true},
        {kCallback, "POST", 1, false, true},
        {kCallback, "GET", 1, true, false},
        // Any other denied POST is offered as well (and is none); one to a granted file goes on to the files.
        {"/index.html", "POST", 0, true, true},
        {"/index.html", "POST", 1, true, false},
    };
    for (Case const& c : cases) {
        LoginFixture fixture;
        Testing::FileHandlerTestHost::State& state = fixture.files.state();
        state.anonymous_access.access = c.guest_access;
        state.auth_required = c.auth_required;
        Testing::Served const served = fixture.serve(c.uri, c.method, "state=s&id_token=t");
        std::string const label = std::string(c.method) + " " + c.uri + " access " + std::to_string(c.guest_access);
        EXPECT_EQ(!state.oauth_callbacks.empty(), c.offered) << label;
        if (c.offered && c.uri == std::string(kCallback)) {
            EXPECT_EQ(served.status(), 200) << label;
            EXPECT_EQ(served.body(), "callback") << label;
        }
    }
}

TEST(LoginRoute, login_on_a_server_without_authentication_is_the_server_page_with_its_link) {
    LoginFixture fixture;
    fixture.files.state().auth_required = false;
    Testing::Served const served = fixture.serve("/Login");
    EXPECT_EQ(served.status(), 200);
    EXPECT_NE(served.body().find("href="), std::string::npos) << served.body();
    EXPECT_TRUE(fixture.scripts.pages.empty());
}

TEST(LoginRoute, a_posted_form_is_answered_in_json_and_a_login_renews_the_session) {
    LoginFixture fixture;
    Testing::FileHandlerTestHost::State& state = fixture.files.state();
    state.two_factor_users.insert("bert");
    state.passwords["bert"] = "pw";
    state.two_factor_users.insert("carl");
    state.passwords["carl"] = "pw";
    state.without_second_factor.insert("carl");
    std::string const token = fixture.token();
    struct Case {
        std::string form;
        int32_t status;
        char const* answer;
    };
    Case const cases[] = {
        {"userName=anna&password=pw", 503, R"({"error":"INVALID_PARAMETER","code":269})"},
        // The code tells the page which of its texts to show; the refusal's own text, when it has one, too.
        {"userName=anna&password=pw&CSRF_TOKEN=wrong", 400,
         R"({"error":"Invalid CSRF token","code":269,"reason":"Invalid CSRF token"})"},
        {"userName=anna&password=no&CSRF_TOKEN=" + token, 200, R"({"error":"Authentication failed","code":4099})"},
        {"userName=remote-admin&password=pw&CSRF_TOKEN=" + token, 200,
         R"({"error":"not from there","code":4110,"reason":"not from there"})"},
        {"userName=bert&password=pw&CSRF_TOKEN=" + token, 200, R"({"show2FAInterface":true})"},
        {"userName=carl&password=pw&CSRF_TOKEN=" + token, 200, R"({"show2FASetup":true})"},
    };
    for (Case const& c : cases) {
        Testing::Served const served = fixture.serve("/Login", "POST", c.form);
        ASSERT_EQ(served.sent.size(), 1u) << c.form;
        EXPECT_EQ(served.status(), c.status) << c.form;
        EXPECT_EQ(served.sent.front().content_type, "application/json");
        Value const answer = Testing::json_value(text_of(served.sent.front().body));
        if (c.answer != nullptr) {
            Value expected = Testing::json_value(c.answer);
            if (c.status == 503) {
                EXPECT_TRUE(ConstValueRef(answer)["error"].type() == ValueType::String) << c.form;
                EXPECT_EQ(ConstValueRef(answer)["code"].get_int32(), 269) << c.form;
            } else {
                EXPECT_EQ(Json::to_string(ConstValueRef(answer)), Json::to_string(ConstValueRef(expected))) << c.form;
            }
        } else {
            EXPECT_EQ(ConstValueRef(answer)["error"].type(), ValueType::String) << c.form;
        }
        EXPECT_STREQ(fixture.context.session().id(), "s1");
        EXPECT_EQ(served.request->flags() & HttpRequestFlag::SessionChanged, HttpRequestFlag::SessionChanged);
    }

    // The token is trimmed; the login answers the new session, which the answer is sent under.
    Testing::Served const served =
        fixture.serve("/Login", "POST", "userName=anna&password=pw&CSRF_TOKEN=+" + token + "+");
    EXPECT_EQ(served.status(), 200);
    Value const answer = Testing::json_value(text_of(served.sent.front().body));
    EXPECT_STREQ(ConstValueRef(answer)["sessionId"].get_string(), "s1+");
    EXPECT_EQ(served.request->flags() & HttpRequestFlag::SessionChanged, HttpRequestFlag::SessionChanged);
    EXPECT_EQ(fixture.files.state().sessions["s1+"].user_name, "anna");
}

TEST(LogoutRoute, the_target_is_a_path_of_this_server_with_the_name_encoded_into_it) {
    LoginFixture fixture;
    struct Case {
        char const* uri;
        char const* location;
    };
    Case const cases[] = {
        {"/Logout", "/"},
        {"/Logout?Location=/x&Name=n", "/x?Name=n"},
        {"/Logout?Name=n", "/?Name=n"},
        {"/Logout?LoginLocation=/Config/OrvixSrv&Name=a%20b", "/Login?Location=%2FConfig%2FOrvixSrv?Name=a%20b"},
        {"/Logout?Location=/x&Name=a%26b:c", "/x?Name=a%26b%3Ac"},
        {"/Logout?Location=/x&Name=a%0D%0ASet-Cookie:%20x", "/"},
        {"/Logout?Location=https://elsewhere/", "/"},
        {"/Logout?Location=//elsewhere", "/"},
        {"/Logout?Location=/%5Celsewhere", "/"},
        {"/Logout?Location=/x%0D%0ASet-Cookie:%20a=b", "/"},
        {"/Logout?LoginLocation=//elsewhere", "/"},
    };
    for (Case const& c : cases) {
        Testing::Served const served = fixture.serve(c.uri);
        EXPECT_EQ(served.status(), 302) << c.uri;
        EXPECT_EQ(location_of(served), c.location) << c.uri;
    }
    ASSERT_FALSE(fixture.files.state().commands.empty());
    EXPECT_EQ(fixture.files.state().commands.back(), "Logout");

    // A provider's end-session address, told the way back.
    fixture.files.state().command_answers["Logout"] = {
        ErrorValue::SUCCESS, Testing::json_value(R"({"redirectUrl": "https://idp.test/end?x=1"})")};
    Testing::Served const served = fixture.files.serve(
        "/Logout", {}, "GET",
        [](BinaryData&, OrvixWebSrv::HttpRequest& request) {
            request.add_header("Host", "127.0.0.1:8080", OrvixWebSrv::HeaderMode::Replace);
        },
        true, fixture.context);
    EXPECT_EQ(location_of(served),
              "https://idp.test/end?x=1&post_logout_redirect_uri=https%3A%2F%2F127.0.0.1%3A8080%2FLogout");
}

}  // namespace OrvixSrv
