// The browser gates and client-certificate login, end to end: the test server on 127.0.0.1 driven by curl,
// openssl s_client and raw sockets.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../Helper/ssl_helper/tests/ssl_test_support.h"
#include "test_server_process.h"

namespace {

using OrvixWebSrv::testing::port_of;
using OrvixWebSrv::testing::put_file;
using OrvixWebSrv::testing::stdout_of;
using OrvixWebSrv::testing::TestServer;

// One request on a fresh connection (named apart from std::exchange, which argument lookup would find).
std::string answer_to(uint16_t port, std::string const& request) {
    return OrvixWebSrv::testing::exchange(port, request);
}

// Occurrences may overlap, because the search resumes one character after the last hit: "aaa"
// holds "aa" twice. Digits or words in a response body count like any other text.
std::size_t count_of(std::string const& text, std::string const& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Counts lines, not occurrences: a line that holds the part twice still adds one.
std::size_t lines_with(std::vector<std::string> const& lines, std::string const& part) {
    std::size_t found = 0;
    for (std::string const& line : lines) found += line.find(part) != std::string::npos ? 1 : 0;
    return found;
}

// Members only, without the enclosing braces: both fixtures put "{" before it and append their own
// members after a comma, so it must not end in a comma itself.
constexpr char kBaseConfig[] = R"("MAXHTTPHEADERSIZE": 8192, "MAXREQUESTSIZE": 1000, "MAXSESSIONS": -1,
                                  "KEEP_ALIVE": 5000, "SOCKET_TIMEOUT": 5000)";

// A test server on one plain endpoint with the given ALLOWED_ORIGINS (a JSON list).
class GatesTest : public ::testing::Test {
protected:
    // Each test calls this itself, because the origin list differs per test and port_ and base_
    // are usable only afterwards. It has to return void, since the ASSERT macros return from the
    // function they stand in.
    void start(std::string const& allowed_origins) {
        ASSERT_TRUE(scratch_.valid());
        std::string const config = scratch_.path() + "/config.json";
        // The list is pasted in as raw JSON, so the caller supplies the brackets, the quotes and
        // the JSON escaping.
        put_file(config, std::string("{") + kBaseConfig + ", \"ALLOWED_ORIGINS\": " + allowed_origins + "}");
        server_ = std::make_unique<TestServer>(scratch_.path(), std::vector<std::string>{"--config", config});
        ASSERT_TRUE(server_->started());
        std::vector<std::string> const listening = server_->listening(1);
        ASSERT_EQ(listening.size(), 1u);
        // The configuration names no port, so the port is read back from what the server reports
        // it is listening on.
        port_ = port_of(listening[0]);
        base_ = "http://127.0.0.1:" + std::to_string(port_);
    }

    // curl's status code and body for the request, with the extra curl arguments.
    std::string curl(std::string const& arguments) {
        // The -w format puts the status on a line of its own after the body, which is why callers
        // test for an ending such as "\n200"; with two URLs it is written after each. The
        // arguments pass through a shell, so callers put header values in single quotes.
        return stdout_of("curl -s --max-time 60 -w '\\n%{http_code}' " + arguments + " 2>/dev/null");
    }

    // Members are destroyed in reverse order, so the server object goes before the scratch
    // directory that holds its configuration.
    OrvixSrv::SSL::testing::ScratchDirectory scratch_;
    std::unique_ptr<TestServer> server_;
    uint16_t port_ = 0;
    std::string base_;
};

TEST_F(GatesTest, the_host_check_refuses_malformed_hosts_and_passes_names_and_addresses) {
    start("[]");
    struct Case {
        // Complete header lines with their line ends, so that a case can send no Host at all, or
        // two.
        std::string host_lines;
        int status;
    };
    // The close pairs mark the limits. An empty value passes but an absent header does not; an
    // empty port after the colon passes; an IPv6 address needs its brackets, and brackets around
    // an IPv4 address are refused; a repeated Host is refused even when both values agree.
    std::vector<Case> const cases{
        {"Host: panel\r\n", 200},
        {"Host: panel.example_1-a.com:8080\r\n", 200},
        {"Host: 127.0.0.1:80\r\n", 200},
        {"Host: [::1]:8080\r\n", 200},
        {"Host: [::1]\r\n", 200},
        {"Host: panel:\r\n", 200},
        {"Host: \r\n", 200},
        {"", 400},
        {"Host: ::1\r\n", 400},
        {"Host: fe80::1\r\n", 400},
        {"Host: [::1\r\n", 400},
        {"Host: [127.0.0.1]\r\n", 400},
        {"Host: a b\r\n", 400},
        {"Host: .panel\r\n", 400},
        {"Host: panel-\r\n", 400},
        {"Host: pa/nel\r\n", 400},
        {"Host: a;b\r\n", 400},
        {"Host: a\r\nHost: a\r\n", 400},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.host_lines);
        std::string const answer = answer_to(port_, "GET / HTTP/1.1\r\n" + c.host_lines + "\r\n");
        // "HTTP/1.1 " is nine characters and the status three, so twelve cover both. An empty
        // answer yields an empty string here and fails the comparison instead of throwing.
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << answer;
        if (c.status == 400) {
            EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
        }
    }
    // With curl as a client sends it.
    std::string const refused = curl("-H 'Host: ::1' " + base_ + "/");
    // The -H option replaces the Host header curl would send on its own, so the server sees just
    // the malformed one. The body is checked too, to tell this refusal from another 400.
    EXPECT_NE(refused.find("Invalid Host"), std::string::npos) << refused;
    EXPECT_TRUE(refused.ends_with("\n400")) << refused;
}

TEST_F(GatesTest, without_patterns_loopback_origins_on_the_servers_ports_and_the_proxy_pass) {
    start("[]");
    std::string const port = std::to_string(port_);
    std::string const proxy = "X-Custom-Reverse-Proxy-Host-Uri: https://proxy.example.com\r\n";
    struct Case {
        std::string lines;
        int status;
        // Text the answer must contain; left empty, the status alone is checked.
        std::string text = {};
    };
    // Built after start(), because the passing loopback origins must carry the port the server
    // really got. Scheme and host match in any letter case, while another port, no port, a
    // trailing slash or a user part is refused. For the proxy, https without a port equals port
    // 443, so ":443" passes and ":8443" does not.
    std::vector<Case> const cases{
        {"", 200},
        {"Origin: http://localhost:" + port + "\r\n", 200},
        {"Origin: HTTP://LocalHost:" + port + "\r\n", 200},
        {"Origin: ws://127.0.0.1:" + port + "\r\n", 200},
        {"Origin: http://[::1]:" + port + "\r\n", 200},
        {"Origin: http://localhost:1\r\n", 400, "Disallowed Origin"},
        {"Origin: http://localhost\r\n", 400, "Disallowed Origin"},
        {"Origin: http://localhost:" + port + "/\r\n", 400, "Disallowed Origin"},
        {"Origin: http://user@localhost:" + port + "\r\n", 400, "Disallowed Origin"},
        {"Origin: ftp://localhost:" + port + "\r\n", 400, "Disallowed Origin"},
        {"Origin: https://panel.example.com\r\n", 400, "Disallowed Origin"},
        // Refused by the header parser already, before the Origin check could say "Invalid Origin".
        {"Origin:\r\n", 400},
        {"Origin: a;b\r\n", 400, "Multiple Origin"},
        {proxy + "Origin: https://proxy.example.com\r\n", 200},
        {proxy + "Origin: https://proxy.example.com:443\r\n", 200},
        {proxy + "Origin: https://proxy.example.com:8443\r\n", 400, "Disallowed Origin"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.lines);
        std::string const answer = answer_to(port_, "GET / HTTP/1.1\r\nHost: a\r\n" + c.lines + "\r\n");
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << answer;
        if (!c.text.empty()) {
            EXPECT_NE(answer.find(c.text), std::string::npos) << answer;
        }
    }
    // The OAuth callback takes the origin "null" only when posted to.
    std::string const post = "POST /oauth/2.0/AUTHORIZATIONCALLBACK HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n";
    // This path and the one in the GET below are spelled in different letter case. The POST
    // passing in capitals shows that the path is matched without regard to case, so the GET is
    // refused for its method, not its spelling.
    EXPECT_EQ(answer_to(port_, post + "Origin: null\r\n\r\n").substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(answer_to(port_, "GET /OAuth/2.0/AuthorizationCallback HTTP/1.1\r\nHost: a\r\nOrigin: null\r\n\r\n")
                  .substr(0, 12),
              "HTTP/1.1 400");

    // And with curl.
    std::string const local = curl("-H 'Origin: http://localhost:" + port + "' " + base_ + "/");
    EXPECT_TRUE(local.ends_with("\n200")) << local;
    std::string const foreign = curl("-H 'Origin: https://foreign.example' " + base_ + "/");
    EXPECT_NE(foreign.find("Disallowed Origin"), std::string::npos) << foreign;
    EXPECT_TRUE(foreign.ends_with("\n400")) << foreign;
    // The refusal says which origin it refused and which setting lets it in, the origin escaped for the page.
    EXPECT_NE(foreign.find("https://foreign.example until"), std::string::npos) << foreign;
    EXPECT_NE(foreign.find("ALLOWED_ORIGINS"), std::string::npos) << foreign;
    std::string const marked = curl("-H 'Origin: https://<b>x</b>.example' " + base_ + "/");
    EXPECT_NE(marked.find("https://&lt;b&gt;x&lt;/b&gt;.example"), std::string::npos) << marked;
    // Checked as well as the escaped form, since a page could contain both the escaped and the raw
    // origin.
    EXPECT_EQ(marked.find("<b>"), std::string::npos) << marked;
    // Two Origin headers are refused even when each would pass.
    std::string const twice =
        curl("-H 'Origin: http://localhost:" + port + "' -H 'Origin: http://localhost:" + port + "' " + base_ + "/");
    EXPECT_NE(twice.find("Multiple Origin"), std::string::npos) << twice;
    EXPECT_TRUE(twice.ends_with("\n400")) << twice;
}

TEST_F(GatesTest, patterns_decide_first_and_a_broken_one_is_reported_and_ignored) {
    std::string const long_pattern = "https://" + std::string(505, 'a');
    ASSERT_EQ(long_pattern.size(), 513u);
    // The one usable pattern comes last, so a match on it shows that the too long, the empty and
    // the uncompilable entries before it are skipped and do not end the search. Backslashes pass
    // through two layers: four in this source are two in the JSON and one in the regular
    // expression, giving "panel\.example\.com".
    start("[\"" + long_pattern + "\", \"\", \"https://(?=x)y\", \"https://panel\\\\.example\\\\.com(:\\\\d+)?\"]");
    std::string const port = std::to_string(port_);
    std::string const proxy = "X-Custom-Reverse-Proxy-Host-Uri: https://proxy.example.com\r\n";
    struct Case {
        std::string lines;
        int status;
    };
    // The pattern has to cover the entire origin, or the ".evil.test" suffix would pass, and its
    // dots are literal, or "panelxexample" would. Letter case is ignored.
    std::vector<Case> const cases{
        {"Origin: https://panel.example.com\r\n", 200},
        {"Origin: https://PANEL.example.com:8443\r\n", 200},
        {"Origin: https://panel.example.com.evil.test\r\n", 400},
        {"Origin: https://panelxexample.com\r\n", 400},
        // The loopback rule still holds; the proxy's is not used once a pattern is configured.
        {"Origin: http://localhost:" + port + "\r\n", 200},
        {proxy + "Origin: https://proxy.example.com\r\n", 400},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.lines);
        std::string const answer = answer_to(port_, "GET / HTTP/1.1\r\nHost: a\r\n" + c.lines + "\r\n");
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << answer;
    }

    // Two requests on one connection (curl keeps it for both), then a new connection: the unsafe pattern is
    // reported once per connection, the one that does not compile at every request.
    std::size_t const unsafe_before = lines_with(server_->errors(), "SESSION_ORIGIN_REGEX_UNSAFE");
    // The cases above have already caused such reports, so the checks below compare differences
    // with these counts, not totals.
    std::size_t const error_before = lines_with(server_->errors(), "SESSION_ORIGIN_REGEX_ERROR");
    std::string const origin = "-H 'Origin: https://panel.example.com' ";
    std::string const two = curl(origin + base_ + "/a " + base_ + "/b");
    // One 200 for each URL. The whole output is searched, so the bodies must not contain "200"
    // themselves.
    EXPECT_EQ(count_of(two, "200"), 2u) << two;
    std::string const one = curl(origin + base_ + "/c");
    EXPECT_TRUE(one.ends_with("\n200")) << one;
    std::vector<std::string> const errors = server_->errors();
    // /a and /b share the first connection and /c opens the second: two connections give two of
    // these reports, three requests give three of the other kind.
    EXPECT_EQ(lines_with(errors, "SESSION_ORIGIN_REGEX_UNSAFE") - unsafe_before, 2u);
    EXPECT_EQ(lines_with(errors, "SESSION_ORIGIN_REGEX_ERROR") - error_before, 3u);
    // Goes through all the lines so far, including those from the cases above, so every report has
    // to have this form. Fields are separated by tabs, and the pattern is reported in full.
    for (std::string const& line : errors) {
        if (line.starts_with("SESSION_ORIGIN_REGEX_UNSAFE")) {
            EXPECT_TRUE(line.ends_with("\t" + long_pattern + "\tpattern too long")) << line;
            EXPECT_NE(line.find("\tWarning\t"), std::string::npos) << line;
        }
        if (line.starts_with("SESSION_ORIGIN_REGEX_ERROR")) {
            EXPECT_NE(line.find("\thttps://(?=x)y\t"), std::string::npos) << line;
        }
    }
}

// Client-certificate login over TLS: the certificates of the entries made with openssl, the client
// openssl s_client.
class ClientCertificateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.valid());
        // Each name gets its own key and certificate. "unknown" is made like the others but
        // start() gives it no entry, so it stands for a well-formed certificate that the server
        // was not told of. The -nodes option leaves the keys unencrypted, so s_client never stops
        // to ask for a passphrase.
        for (char const* name : {"panel", "operator", "disabled", "twice", "anonymous", "unknown"}) {
            std::string const base = scratch_.path() + "/" + name;
            stdout_of("timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=" +
                      std::string(name) + " -keyout " + base + ".key -out " + base + ".pem 2>/dev/null");
            // The error output of openssl is discarded, so a failed run shows up here: a file that
            // cannot be opened reads as an empty string.
            ASSERT_FALSE(pem(name).empty()) << name;
        }
    }

    std::string pem(std::string const& name) {
        std::ifstream in(scratch_.path() + "/" + name + ".pem");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text;
    }

    // The SHA-256 fingerprint as the server writes it: lower-case hex without separators.
    std::string fingerprint(std::string const& name) {
        std::string const line =
            stdout_of("openssl x509 -noout -fingerprint -sha256 -in " + scratch_.path() + "/" + name + ".pem");
        std::string hex;
        // Only the part after "=" is used, because the label openssl prints before it contains hex
        // digits of its own, as in "sha256". The filter then drops the colons and the line end:
        // "AB:0C" becomes "ab0c".
        for (char const c : line.substr(line.find('=') + 1)) {
            if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
        }
        return hex;
    }

    // JSON strings cannot hold a raw line break, so each becomes a backslash and an "n". Nothing
    // else is escaped, which is enough for PEM text, as it has no quotes or backslashes.
    static std::string escaped(std::string const& text) {
        std::string out;
        for (char const c : text) {
            if (c == '\n') {
                out += "\\n";
            } else {
                out += c;
            }
        }
        return out;
    }

    std::string entry(std::string const& name, bool enabled, std::string const& user) {
        return R"({"ENABLECLIENTCERTIFICATE": )" + std::string(enabled ? "true" : "false") +
               R"(, "CLIENTCERTIFICATE": ")" + escaped(pem(name)) + R"(", "DEFAULTUSER": ")" + user + "\"}";
    }

    void start() {
        std::string const config = scratch_.path() + "/config.json";
        // The two "twice" entries carry the same certificate with different users, and their order
        // matters: the test expects the user of the second. The "operator" user has no domain, so
        // that DEFAULTAUTHEXTENSION has to supply one.
        put_file(config, std::string("{") + kBaseConfig +
                             R"(, "REQUIRE_CLIENT_CERTIFICATE": true, "DEFAULTAUTHEXTENSION": "Accounts",
                               "AUTO_LOGINUSER": "", "CLIENTCERTIFICATES": [)" +
                             entry("panel", true, "Users::panel") + ", " + entry("operator", true, "operator") + ", " +
                             entry("disabled", false, "Users::disabled") + ", " + entry("twice", true, "Users::first") +
                             ", " + entry("twice", true, "Users::second") + ", " + entry("anonymous", true, "") + "]}");
        // Port 0 lets the system choose a free port, which is read back below.
        server_ = std::make_unique<TestServer>(
            scratch_.path(), std::vector<std::string>{"--config", config, "--endpoint", "https://127.0.0.1:0",
                                                      "--self-signed", "--unbound-start"});
        ASSERT_TRUE(server_->started());
        std::vector<std::string> const listening = server_->listening(1);
        ASSERT_EQ(listening.size(), 1u);
        port_ = port_of(listening[0]);
    }

    // One request over s_client with the named certificate (none for ""); what the server answered.
    std::string request_with(std::string const& name) {
        std::string const files = name.empty() ? std::string()
                                               : " -cert " + scratch_.path() + "/" + name + ".pem -key " +
                                                     scratch_.path() + "/" + name + ".key";
        // With -ign_eof, s_client goes on reading after printf has ended its input; "Connection:
        // close" makes the server end the exchange, and the timeout bounds a run that hangs.
        return stdout_of("printf 'GET / HTTP/1.1\\r\\nHost: a\\r\\nConnection: close\\r\\n\\r\\n' | timeout 60 openssl "
                         "s_client -quiet -ign_eof -connect 127.0.0.1:" +
                         std::to_string(port_) + files + " 2>/dev/null");
    }

    // Returns all the bindings since the server started, oldest first, so callers compare the
    // count before and after a request.
    std::vector<std::string> bindings() {
        std::vector<std::string> found;
        for (std::string const& line : server_->errors()) {
            if (line.starts_with("BIND\t")) found.push_back(line);
        }
        return found;
    }

    OrvixSrv::SSL::testing::ScratchDirectory scratch_;
    // Initialised from scratch_.path(), so scratch_ has to stay declared above it.
    OrvixSrv::SSL::testing::ScopedEnvironment machine_{OrvixSrv::File::kMachineDataDirVariable,
                                                       scratch_.path() + "/machine"};
    std::unique_ptr<TestServer> server_;
    uint16_t port_ = 0;
};

TEST_F(ClientCertificateTest, an_enabled_entry_admits_and_signs_in_its_user_and_others_fail_the_handshake) {
    start();
    struct Case {
        char const* certificate;
        // The qualified user of the binding; none when the handshake must fail.
        std::optional<std::string> user;
    };
    std::vector<Case> const cases{
        {"panel", "Users::panel"},
        // A user without an authentication domain gets the configured default one.
        {"operator", "Accounts::operator"},
        // Of two entries with one certificate, the later one's user.
        {"twice", "Users::second"},
        // Admitted, but signed in as nobody: no certificate is recorded.
        {"anonymous", ""},
        {"disabled", std::nullopt},
        {"unknown", std::nullopt},
        {"", std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.certificate);
        std::size_t const before = bindings().size();
        std::string const answer = request_with(c.certificate);
        // No value and an empty string mean different things: without a value the handshake must
        // be refused, while an empty user is admitted and still leaves a BIND line.
        if (!c.user) {
            // Judged by the lack of an HTTP answer, not by the client's own result: in TLS 1.3 a
            // client can finish its side of the handshake before the server rejects the
            // certificate.
            EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos) << answer;
            EXPECT_EQ(bindings().size(), before);
            continue;
        }
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
        std::vector<std::string> const lines = bindings();
        // An ASSERT, because lines.back() below needs at least one line. Exactly one new line also
        // shows that a request binds once.
        ASSERT_EQ(lines.size(), before + 1);
        std::string const recorded = c.user->empty() ? std::string() : fingerprint(c.certificate);
        EXPECT_EQ(lines.back(), "BIND\t127.0.0.1\t" + *c.user + "\t" + recorded);
    }
    // The disabled, the unknown and the absent certificate each account for one failed handshake;
    // more lines than these three are tolerated.
    EXPECT_GE(lines_with(server_->errors(), "SESSION_ERROR_HANDSHAKE"), 3u);
}

}  // namespace
