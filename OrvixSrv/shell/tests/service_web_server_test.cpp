// The service manager's web interface without a socket: requests handed to a connection of a real listener
// (bound to 127.0.0.1, never started) whose pages come from the program's data archive, over a manager whose
// records the test plants. The token pipe runs on a clock the test moves.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Helper/file_system.h"
#include "Helper/threading.h"
#include "OrvixSrv/Views.h"
#include "scratch_directory.h"
#include "service_pipes.h"
#include "service_test_support.h"
#include "service_web_server.h"
#include "system_service.h"

namespace OrvixSrv {
namespace {

namespace fs = std::filesystem;

// Stands in for the real manager: every operation on the service itself does nothing, so a test
// decides the state through `plant` alone. The results are default ones, which the row test below
// shows as no error.
class PlantedManager final : public SystemService {
public:
    PlantedManager() : SystemService(false) {}
    ResultPair run() override { return ResultPair(); }
    ResultPair install() override { return ResultPair(); }
    ResultPair restart() override { return ResultPair(); }
    bool request_stop() override { return false; }

    // Puts a finished record straight into the manager's map, under the same mutex that guards it
    // elsewhere. A record planted under a name already present replaces the old one.
    void plant(ServiceInstance record) {
        MutexLock const lock(mutex());
        // The key gets its own copy first, so that it does not depend on the record that the next
        // call moves from.
        std::string name = record.service_name;
        instances().insert_or_assign(std::move(name), std::move(record));
    }
};

// A response split for checking. `head` keeps the line break after its last header but not the
// blank line, so that a search for a header between two line breaks finds the last one too.
struct WebAnswer {
    int status = 0;
    std::string head;
    std::string body;

    // The body with its numeric character references decoded, as a browser shows it.
    std::string text() const {
        // Only decimal references are decoded; named ones such as `&lt;` stay as they are. In
        // "A&#60;b" the reference starts at 1 and its semicolon is at 5, so "60" becomes '<' and
        // reading goes on at 6.
        std::string out;
        for (std::size_t at = 0; at < body.size();) {
            std::size_t const end = body.compare(at, 2, "&#") == 0 ? body.find(';', at) : std::string::npos;
            // At most four digits count as a reference. An "&#" without a semicolon, or with one
            // further off, is copied character by character like other text.
            if (end != std::string::npos && end - at <= 6) {
                out += static_cast<char>(std::stoi(body.substr(at + 2, end - at - 2)));
                at = end + 1;
            } else {
                out += body[at++];
            }
        }
        return out;
    }
    // Matches a whole header line, in its exact case. The status line can never match, since no
    // line break stands before it.
    bool has_header(std::string const& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
    // The value of the session cookie this answer sets; empty when it sets none.
    std::string session_cookie() const {
        // Anchored at a line break so that only a header of this exact name counts. The value runs
        // to the first semicolon, where the cookie's attributes begin.
        std::string const mark = "\r\nSet-Cookie: service-sessionId=";
        std::size_t const at = head.find(mark);
        if (at == std::string::npos) return "";
        std::size_t const end = head.find(';', at);
        return head.substr(at + mark.size(), end - at - mark.size());
    }
};

// The members are built in the order they are declared: the token pipe needs the pool and reads
// `now_` through its clock, so both stand before it. The server comes last, made in `SetUp` from
// all of them, and `TearDown` releases it first.
class ServiceWebTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.valid());
        fs::create_directories(scratch_ / "D/service");
        // The manager gets its directory before the server is created over it, so no request can
        // meet a manager without one.
        manager_->set_service_dir(scratch_ / "D");
        server_ =
            SystemServiceHttpServer::create("127.0.0.1", port_, pool_->io_context(), tokens_, manager_.get(), true);
    }
    void TearDown() override {
        // The server goes before the pool is stopped, because it was created on the pool's
        // io_context.
        server_->stop();
        server_.reset();
        (void)pool_->stop(5000, false);
    }

    // Hands the text of one request to a new connection and takes the answer apart. As no
    // connection serves twice, whatever carries over between two calls (sessions, tokens, records)
    // lives in the server, the token pipe or the manager.
    WebAnswer ask(std::string const& request) {
        auto const connection = std::static_pointer_cast<SystemServiceTcpConnection>(server_->create_connection());
        OrvixWebSrv::RequestAnswer answer;
        connection->handle_request(answer, request);
        // A refused request leaves the response empty and only fills in the error; the bytes a
        // client would see are then built by `error_response`, so refusals are checked in their
        // final form as well.
        std::vector<uint8_t> const response =
            answer.response.empty() ? connection->error_response(answer.error) : answer.response;
        std::string const bytes(response.begin(), response.end());
        WebAnswer parsed;
        // The end is the blank line. Adding 2 leaves the last header's line break in the head, and
        // adding 4 starts the body behind the blank line.
        std::size_t const end = bytes.find("\r\n\r\n");
        parsed.head = bytes.substr(0, end + 2);
        parsed.body = end == std::string::npos ? "" : bytes.substr(end + 4);
        // The status follows "HTTP/1.1 ", which is nine characters long: in "HTTP/1.1 401" the
        // three digits at offset 9 are 401.
        parsed.status = std::stoi(bytes.substr(9, 3));
        return parsed;
    }
    // The port belongs to the name: a host without one is admitted only when the server's port is
    // 80.
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // With no cookie given, the header is left out altogether, which is a different request from
    // one that sends the cookie with an empty value.
    WebAnswer get(std::string const& target, std::string const& cookie = "") {
        return ask("GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
                   (cookie.empty() ? "" : "Cookie: service-sessionId=" + cookie + "\r\n") + "\r\n");
    }
    // Sends the server's own address as the origin, so that the origin check passes and the test
    // reaches what comes after it. The body goes out as given; the caller does the
    // percent-encoding.
    WebAnswer post(std::string const& cookie, std::string const& body) {
        return ask("POST / HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
                   "\r\nContent-Type: application/x-www-form-urlencoded\r\nCookie: service-sessionId=" + cookie +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // The token's age counts from the present `now_`. It is returned so that a request can be
    // written in one expression.
    std::string issue(std::string const& token) {
        tokens_->tokens().issue(token, now_);
        return token;
    }
    // A session opened with a one-time token: its cookie and its CSRF token.
    std::pair<std::string, std::string> open_session() {
        // A token opens one session only, so the counter gives each call a new one: "t1", then
        // "t2". The CSRF token is asked of the server by the cookie, not read from the page.
        WebAnswer const page = get("/?token=" + issue("t" + std::to_string(++issued_)));
        std::string const cookie = page.session_cookie();
        return {cookie, server_->csrf_token_of(cookie)};
    }

    File::testing::ScratchDirectory const scratch_;
    std::shared_ptr<Threading> const pool_ = std::make_shared<Threading>(1);
    // The token pipe's clock reads this at each call, so adding to it ages the tokens already
    // issued without any waiting.
    int64_t now_ = 1000;
    int issued_ = 0;
    std::shared_ptr<ServiceNamedPipe> const tokens_ =
        std::make_shared<ServiceNamedPipe>(make_pool_pipe_host(pool_), pool_, [this] { return now_; });
    std::shared_ptr<PlantedManager> const manager_ = std::make_shared<PlantedManager>();
    uint16_t const port_ = ServiceTesting::free_port();
    std::shared_ptr<SystemServiceHttpServer> server_;
};

TEST(ServiceWebAdmission, hosts_and_origins) {
    struct HostCase {
        char const* host;
        uint16_t port;
        bool allowed;
    };
    for (HostCase const& c : std::vector<HostCase>{{"localhost:19800", 19800, true},
                                                   {"LocalHost:19800", 19800, true},
                                                   {"127.0.0.1:19800", 19800, true},
                                                   {"[::1]:19800", 19800, true},
                                                   {"127.0.0.1", 19800, false},
                                                   {"127.0.0.1", 80, true},
                                                   {"127.0.0.2:19800", 19800, false},
                                                   {"localhost:19801", 19800, false},
                                                   {"evil.example:19800", 19800, false},
                                                   {"localhost.evil:19800", 19800, false},
                                                   {"", 19800, false}}) {
        EXPECT_EQ(SystemServiceTcpConnection::is_allowed_host(c.host, c.port), c.allowed) << c.host << " " << c.port;
    }
    using Headers = std::map<std::string, std::string>;
    // A missing origin is admitted, but one that is sent must fit fully: the right host and port
    // with https instead of http is refused, and so is the literal "null".
    EXPECT_TRUE(SystemServiceTcpConnection::is_allowed_origin(Headers{}, 19800));
    EXPECT_TRUE(SystemServiceTcpConnection::is_allowed_origin(Headers{{"ORIGIN", "http://localhost:19800"}}, 19800));
    EXPECT_FALSE(SystemServiceTcpConnection::is_allowed_origin(Headers{{"ORIGIN", "https://localhost:19800"}}, 19800));
    EXPECT_FALSE(SystemServiceTcpConnection::is_allowed_origin(Headers{{"ORIGIN", "null"}}, 19800));
}

TEST_F(ServiceWebTest, refusals_carry_their_status_and_message_in_the_main_page) {
    std::string const good = "Host: " + host() + "\r\n";
    struct Refusal {
        std::string request;
        int status;
        char const* message;
    };
    // The statuses also fix the order of the checks, as none of these requests has a session. A
    // request without its closing blank line fails before its host is looked at; a wrong host
    // gives 400 and a wrong origin 403 rather than 401; an unknown path gives 404 without asking
    // for a token. Paths are compared with their case.
    std::vector<Refusal> const refusals = {
        {"GET / HTTP/1.1", 500, "Invalid data"},
        {"GET / HTTP/1.1\r\n" + good, 500, "Invalid data"},
        {"GET / HTTP/1.1\r\n\r\n", 400, "Invalid host"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(port_) + "\r\n\r\n", 400, "Invalid host"},
        {"POST / HTTP/1.1\r\n" + good + "Origin: https://localhost:" + std::to_string(port_) + "\r\n\r\n", 403,
         "Invalid origin"},
        {"GET / HTTP/1.1\r\n" + good + "\r\n", 401,
         "Invalid token - Please confirm your access rights by reopening this page using the SysTray"},
        {"GET /?token=nothing HTTP/1.1\r\n" + good + "\r\n", 401, "Invalid token"},
        {"GET /system_service_list_servers/json HTTP/1.1\r\n" + good + "Cookie: service-sessionId=\r\n\r\n", 401,
         "Invalid token"},
        {"GET /system_service.lp HTTP/1.1\r\n" + good + "\r\n", 404, "Invalid path"},
        {"GET /SYSTEM_SERVICE_LIST_SERVERS HTTP/1.1\r\n" + good + "\r\n", 404, "Invalid path"},
        {"GET /nothing.css HTTP/1.1\r\n" + good + "\r\n", 404, "Invalid path"},
    };
    for (Refusal const& refusal : refusals) {
        WebAnswer const answer = ask(refusal.request);
        EXPECT_EQ(answer.status, refusal.status) << refusal.request;
        // The closing tag is not part of the search, so the expected message need only be the
        // beginning of the one shown: "Invalid token" also fits the longer text that asks to
        // reopen the page.
        EXPECT_NE(answer.text().find("<p class=\"error\">" + std::string(refusal.message)), std::string::npos)
            << refusal.request << "\n"
            << answer.body;
        EXPECT_NE(answer.text().find("<h3>Error</h3>"), std::string::npos);
        EXPECT_TRUE(answer.has_header("Server: Velmar HMI Server"));
        // A refusal must not open a session, or the next request could get in with its cookie.
        EXPECT_TRUE(answer.session_cookie().empty());
    }
    // A POST without Origin passes the origin step.
    EXPECT_EQ(ask("POST / HTTP/1.1\r\n" + good + "\r\n").status, 401);
}

TEST_F(ServiceWebTest, static_files_need_no_session) {
    for (auto const& [path, type] :
         std::vector<std::pair<std::string, std::string>>{{"/css/system_service.css", "text/css"},
                                                          {"/js/system_service.js", "text/javascript"},
                                                          {"/favicon.ico", "image/x-icon"}}) {
        WebAnswer const answer = get(path);
        EXPECT_EQ(answer.status, 200) << path;
        // Only the beginning of the value is compared, so a charset may follow the type.
        EXPECT_NE(answer.head.find("Content-Type: " + type), std::string::npos) << answer.head;
        EXPECT_FALSE(answer.body.empty()) << path;
    }
}

TEST_F(ServiceWebTest, tokens_are_good_once_within_300_seconds_and_the_console_token_always) {
    std::string const first = issue("first");
    WebAnswer const page = get("/?token=" + first);
    ASSERT_EQ(page.status, 200) << page.body;
    std::string const cookie = page.session_cookie();
    EXPECT_EQ(cookie.size(), 128u);
    EXPECT_TRUE(page.has_header("Set-Cookie: service-sessionId=" + cookie + "; path=/; SameSite=Lax; HttpOnly;"));
    // The first request used the token up. Without the cookie that it brought, the same address is
    // refused.
    EXPECT_EQ(get("/?token=" + first).status, 401);
    // The cookie admits without a token and sets no new cookie.
    WebAnswer const again = get("/", cookie);
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.session_cookie().empty());

    // Both are issued at 1000. At 1300 the first is exactly 300 old and still good; at 1301 the
    // second is 301 old and refused.
    std::string const old = issue("old");
    std::string const older = issue("older");
    now_ += 300;
    EXPECT_EQ(get("/system_service_list_servers?token=" + old).status, 200);
    now_ += 1;
    EXPECT_EQ(get("/system_service_list_servers?token=" + older).status, 401);
    // The expired token is also gone from the store, not just refused.
    EXPECT_FALSE(tokens_->tokens().contains(older));

    // No cookie is sent, so each of the three requests is admitted by the console token itself,
    // which use does not consume.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/?token=" + server_->console_token()).status, 200);
}

TEST_F(ServiceWebTest, the_101st_session_drops_the_first) {
    std::string const first = open_session().first;
    ASSERT_FALSE(first.empty());
    // One session is open already, so 99 more make 100, the most that are kept.
    for (int i = 1; i < 100; ++i) ASSERT_TRUE(server_->add_session());
    // At the limit the first session still works. Using it here does not save it: the next one
    // added drops the oldest session, not the one unused for longest.
    EXPECT_EQ(get("/", first).status, 200);
    ASSERT_TRUE(server_->add_session());
    EXPECT_EQ(server_->session_count(), 100u);
    EXPECT_EQ(get("/", first).status, 401);
    // The dropped cookie falls back to the token.
    EXPECT_EQ(get("/?token=" + issue("fallback"), first).status, 200);
}

TEST_F(ServiceWebTest, a_post_runs_one_command_after_its_checks) {
    ServiceInstance plant;
    plant.service_name = "Plant1";
    plant.endpoints = {"http://127.0.0.1:2010"};
    manager_->plant(plant);
    auto const [cookie, csrf] = open_session();
    ASSERT_EQ(csrf.size(), 128u);
    // A second session supplies a CSRF token that is genuine but belongs to another cookie.
    auto const [other_cookie, other_csrf] = open_session();

    struct Check {
        std::string body;
        std::string shown;
    };
    std::string const token = "csrf_token=" + csrf;
    // Each add command mends what the one before it lacked, so that the next check is reached:
    // name, password, port, then ssl port. Ports are refused at 0, at 65536 and when they are not
    // numbers. The token comes before everything: with the other session's token, `disable` is not
    // carried out.
    std::vector<Check> const checks = {
        {"", "Session expired"},
        {"csrf_token=" + other_csrf + "&disable=Plant1", "Session expired"},
        {token + "&add_name=", "data-field=\"name\""},
        {token + "&add_name=P2", "data-field=\"password\""},
        {token + "&add_name=P2&add_password=x&add_port=0", "data-field=\"port\""},
        {token + "&add_name=P2&add_password=x&add_port=abc", "data-field=\"port\""},
        {token + "&add_name=P2&add_password=x&add_port=65536", "data-field=\"port\""},
        {token + "&add_name=P2&add_password=x&add_port=2011&add_port_ssl=0", "data-field=\"ssl port\""},
        {token + "&enable=Nowhere", "Failed to enable service: "},
    };
    for (Check const& check : checks) {
        WebAnswer const answer = post(cookie, check.body);
        // A command that fails is still answered with the normal page and 200; the message stands
        // in the page.
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.text().find(check.shown), std::string::npos) << check.body << "\n" << answer.body;
        // Still enabled after each body, so neither the refused `disable` nor a failed command
        // touched the planted record.
        EXPECT_FALSE(manager_->copy_instances().at("Plant1").disabled) << check.body;
    }
    // The form comes back with what was sent, the password left out.
    WebAnswer const echoed = post(cookie, token + "&add_name=P%2B2&add_password=secret&add_port=2011&add_port_ssl=0");
    // The name was sent as "P%2B2" and comes back decoded, so the form shows what the user typed.
    EXPECT_NE(echoed.text().find("value=\"P+2\""), std::string::npos);
    EXPECT_NE(echoed.text().find("value=\"2011\""), std::string::npos);
    EXPECT_EQ(echoed.text().find("secret"), std::string::npos);
    EXPECT_NE(echoed.text().find("Invalid Parameter: ssl port"), std::string::npos);

    // Remove comes first when several commands are sent: the instance has no directory, so it just goes.
    WebAnswer const removed = post(cookie, token + "&enable=Plant1&remove=Plant1");
    // This element carries the error of a failed command, so its absence means that the command
    // succeeded.
    EXPECT_EQ(removed.body.find("id=\"post_error\""), std::string::npos) << removed.body;
    // Had `enable` run in place of `remove`, the instance would still be here.
    EXPECT_FALSE(manager_->copy_instances().contains("Plant1"));
    EXPECT_NE(removed.text().find("No entries"), std::string::npos);
}

TEST_F(ServiceWebTest, the_json_list_and_the_rows_of_the_pages) {
    ServiceInstance running;
    // Markup characters in the name show which outputs escape it: the JSON must keep it as it is,
    // the HTML must not.
    running.service_name = "A<b>";
    running.project_name = "Line 1";
    running.endpoints = {"https://0.0.0.0:2020", "http://0.0.0.0:2010"};
    running.admin_password_set = true;
    manager_->plant(running);
    // Unlike the first record, this one has neither a project name nor an admin password.
    ServiceInstance disabled;
    disabled.service_name = "B";
    disabled.disabled = true;
    disabled.endpoints = {"http://127.0.0.1:2030"};
    manager_->plant(disabled);
    auto const [cookie, csrf] = open_session();

    WebAnswer const json = get("/system_service_list_servers/json", cookie);
    EXPECT_EQ(json.status, 200);
    EXPECT_NE(json.head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(json.body.find(R"("serviceName":"A<b>")"), std::string::npos) << json.body;
    EXPECT_NE(json.body.find(R"("state":3)"), std::string::npos);
    EXPECT_NE(json.body.find(R"("architecture":"linux-x64")"), std::string::npos);
    EXPECT_NE(json.body.find(R"("state":0)"), std::string::npos);
    // Neither record has a process. The JSON then leaves the field out, whereas a page row shows
    // "0".
    EXPECT_EQ(json.body.find(R"("pid")"), std::string::npos);

    WebAnswer const list = get("/system_service_list_servers", cookie);
    EXPECT_EQ(list.status, 200);
    // The name is escaped wherever it stands.
    EXPECT_NE(list.body.find("data-name=\"A&#60;b&#62;\""), std::string::npos) << list.body;
    // Searched in the raw body, because `text` would decode the escaped name back into this very
    // string.
    EXPECT_EQ(list.body.find("A<b>"), std::string::npos);
    std::string const shown = list.text();
    // The first endpoint, with its wildcard made loopback: no later one is a plain-HTTP loopback endpoint.
    EXPECT_NE(shown.find("href=\"https://127.0.0.1:2020/Config\""), std::string::npos) << shown;
    // The button offers the opposite of the present state: the disabled B can be enabled, the
    // other one disabled.
    EXPECT_NE(shown.find("name=\"enable\" value=\"B\""), std::string::npos);
    EXPECT_NE(shown.find("name=\"disable\" value=\"A<b>\""), std::string::npos);
    // The page carries the CSRF token of the session that asked for it, which a later POST has to
    // send back.
    EXPECT_NE(shown.find("value=\"" + csrf + "\""), std::string::npos);
    EXPECT_NE(shown.find("Server is not initialized"), std::string::npos);
    EXPECT_NE(shown.find("No project published"), std::string::npos);
}

TEST(ServiceWebRows, endpoint_choice_errors_and_age) {
    struct EndpointCase {
        std::vector<std::string> endpoints;
        std::string chosen;
    };
    for (EndpointCase const& c : std::vector<EndpointCase>{
             {{"http://0.0.0.0:2010", "https://0.0.0.0:2020"}, "http://127.0.0.1:2010"},
             {{"https://[::]:2020"}, "https://[::1]:2020"},
             {{"https://127.0.0.1:2020", "http://127.0.0.1:2010"}, "http://127.0.0.1:2010"},
             {{"http://10.1.2.3:2010", "https://0.0.0.0:2020"}, "http://10.1.2.3:2010"},
         }) {
        ServiceInstance instance;
        instance.endpoints = c.endpoints;
        // The row is built from the record, the text for a pending removal and the present time in
        // milliseconds, so no server or manager is needed.
        Value const row = SystemServiceTcpConnection::instance_row(instance, "", 0);
        EXPECT_EQ(ConstValueRef(row)["ENDPOINT"].get_string(), c.chosen) << c.endpoints.front();
    }

    ServiceInstance instance;
    instance.disabled = true;
    instance.endpoints = {"http://127.0.0.1:2010", "https://0.0.0.0:2020"};
    instance.created = Timestamp::from_milliseconds(1000000);
    Value row = SystemServiceTcpConnection::instance_row(instance, "", 1000000 + 4999);
    EXPECT_FALSE(ConstValueRef(row)["ENABLED"].get_bool());
    // A disabled instance gets no link, though it has a loopback endpoint. The full list is still
    // shown, with its wildcard unchanged and a break after each entry.
    EXPECT_EQ(ConstValueRef(row)["ENDPOINT"].get_string(), std::string());
    EXPECT_EQ(ConstValueRef(row)["ENDPOINTS"].get_string(),
              std::string("http://127.0.0.1:2010<br>https://0.0.0.0:2020<br>"));
    EXPECT_EQ(ConstValueRef(row)["PID"].get_string(), std::string("0"));
    // Recent means less than 5000 ms old: created at 1000000, the instance counts as new at
    // 1004999 and no longer at 1005000.
    EXPECT_TRUE(ConstValueRef(row)["RECENTLY_ADDED"].get_bool());
    row = SystemServiceTcpConnection::instance_row(instance, "", 1000000 + 5000);
    EXPECT_FALSE(ConstValueRef(row)["RECENTLY_ADDED"].get_bool());

    struct ErrorCase {
        ResultPair start;
        ResultPair storage;
        bool pending;
        std::string shown;
    };
    // A start error gets a prefix and is escaped, while its line breaks become `<br>` and a `<br>`
    // already in it survives. A storage error is shown without the prefix. A pending removal shows
    // the text passed in, in place of the start error.
    for (ErrorCase const& c : std::vector<ErrorCase>{
             {ResultPair(ErrorValue::UNEXPECTED, "no <port>\r\nnow<br>later"), ResultPair(), false,
              "Unable to start server: no &lt;port&gt;<br>now<br>later"},
             {ResultPair(), ResultPair(ErrorValue::STORAGE, "no database"), false, "no database"},
             {ResultPair(), ResultPair(), false, ""},
             {ResultPair(ErrorValue::UNEXPECTED, "x"), ResultPair(), true, "pending text"},
         }) {
        ServiceInstance failing;
        failing.admin_password_set = true;
        failing.last_error = c.start;
        failing.storage_result = c.storage;
        failing.pending_removal = c.pending;
        Value const shown = SystemServiceTcpConnection::instance_row(failing, "pending text", 0);
        EXPECT_EQ(ConstValueRef(shown)["LAST_ERROR_HTML"].get_string(), c.shown);
        EXPECT_EQ(ConstValueRef(shown)["PENDING_REMOVAL"].get_bool(), c.pending);
    }
}

}  // namespace
}  // namespace OrvixSrv
