#include "auth/http_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "http_test_peer.h"

namespace OrvixSrv {
namespace http_request_test {

using Testing::HttpTestPeer;
using Testing::TestAuthority;

constexpr char kOk[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

Value binary_of(std::string const& text) {
    Value value;
    ValueRef(value).set(Binary{text.size(), reinterpret_cast<uint8_t const*>(text.data())});
    return value;
}

std::string text_of(std::vector<uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool starts_with(ResultPair const& result, std::string const& prefix) {
    return std::string_view(result.text()).starts_with(prefix);
}

struct Answer {
    ResultPair result;
    int status = -1;
    std::string reason;
    std::string body;
};

Answer ask(Http::Verb verb, std::string const& url, std::string const& body = "", std::string const& type = "",
           ConstValueRef verify = {}, ConstValueRef ca = {}, std::string const& agent = "OrvixTest/1") {
    Answer answer;
    answer.result = Http::request(answer.status, answer.reason, answer.body, verb, url, agent, body, type, verify, ca);
    return answer;
}

// Each request as it reached the peer: the request line and exactly the fields of the table, nothing else.
TEST(HttpRequest, request_line_and_fields_as_sent) {
    HttpTestPeer peer({.response = kOk});
    std::string const port = std::to_string(peer.port());
    struct Case {
        Http::Verb verb;
        std::string url;
        std::string body;
        std::string type;
        std::string agent;
        std::string expected;
    };
    Case const cases[] = {
        {Http::Verb::get, "http://127.0.0.1:" + port + "/a?b=1", "", "", "OrvixTest/1",
         "GET /a?b=1 HTTP/1.0\r\nUser-Agent: OrvixTest/1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"},
        // The scheme in capitals is accepted; no path gives "/"; no agent sends no User-Agent.
        {Http::Verb::get, "HTTP://LOCALHOST:" + port, "", "", "",
         "GET / HTTP/1.0\r\nHost: localhost:" + port + "\r\n\r\n"},
        // An empty POST has no Content-Length.
        {Http::Verb::post, "http://127.0.0.1:" + port + "/t", "", "text/plain", "",
         "POST /t HTTP/1.0\r\nHost: 127.0.0.1:" + port + "\r\nContent-Type: text/plain\r\n\r\n"},
        {Http::Verb::post, "http://127.0.0.1:" + port + "/t", "a=1&b=2", "application/x-www-form-urlencoded", "",
         "POST /t HTTP/1.0\r\nHost: 127.0.0.1:" + port +
             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\na=1&b=2"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Case const& c = cases[i];
        Answer const answer = ask(c.verb, c.url, c.body, c.type, {}, {}, c.agent);
        ASSERT_EQ(answer.result, ErrorValue::SUCCESS) << c.url << ": " << answer.result.text();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "ok");
        ASSERT_EQ(peer.requests().size(), i + 1);
        EXPECT_EQ(peer.requests()[i], c.expected) << c.url;
    }
}

TEST(HttpRequest, ipv6_host_is_bracketed_in_the_host_field) {
    HttpTestPeer peer({.response = kOk, .ipv6 = true});
    if (!peer.bound()) GTEST_SKIP() << "no ::1 on this machine";
    Answer const answer = ask(Http::Verb::get, peer.url("/x"), "", "", {}, {}, "");
    ASSERT_EQ(answer.result, ErrorValue::SUCCESS) << answer.result.text();
    EXPECT_EQ(peer.requests().at(0), "GET /x HTTP/1.0\r\nHost: [::1]:" + std::to_string(peer.port()) + "\r\n\r\n");
}

TEST(HttpRequest, unusable_urls_and_unreachable_peers) {
    // A port nobody listens on: the peer is made and gone again.
    std::string closed;
    {
        HttpTestPeer gone({.response = kOk});
        closed = gone.url("/");
    }
    struct Case {
        std::string url;
        ErrorValue code;
        std::string text_start;
    };
    Case const cases[] = {
        {"ftp://x", ErrorValue::INVALID_PARAMETER, "Invalid endpoint: ftp://x"},
        {"http://", ErrorValue::INVALID_PARAMETER, "Invalid endpoint: http://"},
        {"/only/a/path", ErrorValue::INVALID_PARAMETER, "Invalid endpoint: /only/a/path"},
        {closed, ErrorValue::FAIL, "Failed to connect to the endpoint: "},
    };
    for (Case const& c : cases) {
        int status = 7;
        std::string reason = "kept";
        std::string body = "kept";
        ResultPair const result =
            Http::request(status, reason, body, Http::Verb::get, c.url, "", "", "", ConstValueRef(), ConstValueRef());
        EXPECT_EQ(result, c.code) << c.url;
        EXPECT_TRUE(starts_with(result, c.text_start)) << c.url << ": " << result.text();
        // A failure leaves the outputs alone.
        EXPECT_EQ(status, 7);
        EXPECT_EQ(reason + body, "keptkept");
    }
}

TEST(HttpRequest, answers_and_the_status_rule_of_the_wrappers) {
    struct Case {
        std::string response;
        ErrorValue request_code;
        int status;
        std::string reason;
        std::string body;
        ErrorValue get_code;
        std::string get_text;
    };
    Case const cases[] = {
        {"HTTP/1.0 404 Not Found\r\nContent-Length: 1\r\n\r\nb", ErrorValue::SUCCESS, 404, "Not Found", "b",
         ErrorValue::FAIL, "HTTP error: 404 Not Found - b"},
        {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", ErrorValue::SUCCESS, 404, "Not Found", "",
         ErrorValue::FAIL, "HTTP error: 404 Not Found"},
        // No reason phrase: the standard one.
        {"HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n", ErrorValue::SUCCESS, 503, "Service Unavailable", "",
         ErrorValue::FAIL, "HTTP error: 503 Service Unavailable"},
        // A body read to the end of the connection, and a chunked one.
        {"HTTP/1.0 201 Made\r\n\r\nuntil close", ErrorValue::SUCCESS, 201, "Made", "until close", ErrorValue::SUCCESS,
         ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", ErrorValue::SUCCESS,
         200, "OK", "abcde", ErrorValue::SUCCESS, ""},
        // A head above 8192 bytes is refused.
        {"HTTP/1.0 200 OK\r\nX-Big: " + std::string(9000, 'x') + "\r\n\r\n", ErrorValue::FAIL, -1, "", "",
         ErrorValue::FAIL, "Failed to read the response from the stream: "},
        {"not http at all\r\n\r\n", ErrorValue::FAIL, -1, "", "", ErrorValue::FAIL,
         "Failed to read the response from the stream: "},
    };
    for (Case const& c : cases) {
        HttpTestPeer peer({.response = c.response});
        Answer const answer = ask(Http::Verb::get, peer.url("/"));
        EXPECT_EQ(answer.result, c.request_code) << c.response.substr(0, 40) << ": " << answer.result.text();
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.reason, c.reason);
        EXPECT_EQ(answer.body, c.body);
        std::string body;
        ResultPair const got = Http::get(body, peer.url("/"), "", {}, {});
        EXPECT_EQ(got, c.get_code) << c.response.substr(0, 40);
        if (c.get_code == ErrorValue::SUCCESS) {
            EXPECT_EQ(body, c.body);
        } else {
            EXPECT_TRUE(starts_with(got, c.get_text)) << got.text();
            if (c.request_code == ErrorValue::SUCCESS) {
                EXPECT_EQ(got.text(), c.get_text);
            }
        }
    }
}

TEST(HttpRequest, body_above_the_limit_is_refused) {
    std::string const big(Http::kResponseBodyLimit + 1, 'z');
    HttpTestPeer peer(
        {.response = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big});
    Answer const answer = ask(Http::Verb::get, peer.url("/"));
    EXPECT_EQ(answer.result, ErrorValue::FAIL);
    EXPECT_TRUE(starts_with(answer.result, "Failed to read the response from the stream: ")) << answer.result.text();
}

TEST(HttpRequest, silent_peer_ends_with_the_step_timeout) {
    HttpTestPeer peer({.silent = true});
    Http::set_step_timeout(std::chrono::milliseconds(300));
    auto const started = std::chrono::steady_clock::now();
    std::string body;
    ResultPair const result = Http::post(body, peer.url("/token"), "", "a=1", "text/plain", {}, {});
    auto const took = std::chrono::steady_clock::now() - started;
    Http::set_step_timeout(Http::kStepTimeout);
    EXPECT_EQ(result, ErrorValue::REMOTE_TIMEOUT);
    EXPECT_TRUE(starts_with(result, "Failed to read the response from the stream: ")) << result.text();
    // The call ends at its limit, not at the peer's pleasure.
    EXPECT_LT(took, std::chrono::seconds(20));
}

class HttpsRequest : public SSL::testing::MachineDataTest {
protected:
    void SetUp() override {
        MachineDataTest::SetUp();
        leaf_ = authority_.leaf(leaf_key_.get(), "IP:127.0.0.1, DNS:localhost", 77);
        other_ = authority_.leaf(leaf_key_.get(), "DNS:other.test", 78);
        ca_ = binary_of(text_of(SSL::testing::to_pem(authority_.certificate.get())));
    }
    void TearDown() override {
        for (SSL_CTX* context : contexts_) SSL_CTX_free(context);
    }
    SSL_CTX* context_for(X509* certificate) {
        contexts_.push_back(Testing::server_context(certificate, leaf_key_.get()));
        return contexts_.back();
    }
    void write_file(std::string const& folder, std::string const& name, std::string const& text) {
        std::filesystem::create_directories(machine_directory() + "/" + folder);
        std::ofstream(machine_directory() + "/" + folder + "/" + name) << text;
    }

    TestAuthority authority_;
    SSL::testing::Key leaf_key_ = SSL::testing::rsa_key();
    SSL::testing::Certificate leaf_;
    SSL::testing::Certificate other_;
    Value ca_;
    Value off_{false};
    Value on_{true};
    std::vector<SSL_CTX*> contexts_;
};

TEST_F(HttpsRequest, verification_of_the_peer) {
    SSL::testing::Key self_key = SSL::testing::rsa_key();
    SSL::testing::Certificate self_signed = SSL::testing::make_certificate(self_key.get());
    SSL_CTX* self_context = Testing::server_context(self_signed.get(), self_key.get());
    contexts_.push_back(self_context);
    struct Case {
        char const* what;
        SSL_CTX* server;
        ConstValueRef verify;
        ConstValueRef ca;
        bool passes;
    };
    Case const cases[] = {
        {"verification off accepts a self-signed certificate", self_context, off_, {}, true},
        {"the test CA vouches for the leaf", context_for(leaf_.get()), on_, ca_, true},
        {"verification on without the CA refuses it", context_for(leaf_.get()), on_, {}, false},
        {"a certificate for another host fails", context_for(other_.get()), on_, ca_, false},
        {"a CA given checks the peer even with verification off", context_for(other_.get()), off_, ca_, false},
    };
    for (Case const& c : cases) {
        HttpTestPeer peer({.response = kOk, .tls = c.server});
        Answer const answer = ask(Http::Verb::get, peer.url("/keys"), "", "", c.verify, c.ca);
        if (c.passes) {
            EXPECT_EQ(answer.result, ErrorValue::SUCCESS) << c.what << ": " << answer.result.text();
            EXPECT_EQ(answer.body, "ok") << c.what;
            EXPECT_EQ(peer.requests().at(0).rfind("GET /keys HTTP/1.0\r\n", 0), 0u) << c.what;
        } else {
            EXPECT_EQ(answer.result, ErrorValue::FAIL) << c.what;
            EXPECT_TRUE(starts_with(answer.result, "Failed to perform the SSL handshake: "))
                << c.what << ": " << answer.result.text();
        }
    }
}

// A peer that never closes TLS after a complete answer: the shutdown runs into its limit, and the answer
// stands.
TEST_F(HttpsRequest, complete_answer_stands_when_the_tls_shutdown_times_out) {
    HttpTestPeer peer({.response = kOk, .linger = true, .tls = context_for(leaf_.get())});
    Http::set_step_timeout(std::chrono::milliseconds(300));
    Answer const answer = ask(Http::Verb::get, peer.url("/"), "", "", on_, ca_);
    Http::set_step_timeout(Http::kStepTimeout);
    EXPECT_EQ(answer.result, ErrorValue::SUCCESS) << answer.result.text();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "ok");
}

TEST_F(HttpsRequest, unusable_ca_certificate) {
    HttpTestPeer peer({.response = kOk, .tls = context_for(leaf_.get())});
    Value const broken = binary_of("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    Answer const answer = ask(Http::Verb::get, peer.url("/"), "", "", on_, broken);
    EXPECT_EQ(answer.result, ErrorValue::CERTIFICATE);
    EXPECT_TRUE(starts_with(answer.result, "Failed to add certificate authority: ")) << answer.result.text();
}

// The local revocation data: a list of the leaf's own issuer naming its serial, or the leaf filed as
// distrusted, refuses it; a list naming other serials, or one signed by someone else, does not.
TEST_F(HttpsRequest, local_revocation_lists_and_distrusted_leaves) {
    TestAuthority stranger;
    struct Case {
        char const* what;
        std::function<void()> prepare;
        bool passes;
    };
    Case const cases[] = {
        {"no local data", [] {}, true},
        {"a list of other serials",
         [&] {
             write_file("crl", "a.pem", authority_.revocation_list({5, 6}));
         },
         true},
        {"a list not signed by the issuer",
         [&] {
             // Same issuer name, another key: it cannot speak for the issuer.
             std::string list = stranger.revocation_list({77});
             write_file("crl", "b.pem", list);
         },
         true},
        {"the issuer revoked the leaf",
         [&] {
             write_file("crl", "c.pem", authority_.revocation_list({9, 77}));
         },
         false},
    };
    for (Case const& c : cases) {
        c.prepare();
        HttpTestPeer peer({.response = kOk, .tls = context_for(leaf_.get())});
        Answer const answer = ask(Http::Verb::get, peer.url("/"), "", "", on_, ca_);
        EXPECT_EQ(answer.result == ErrorValue::SUCCESS, c.passes) << c.what << ": " << answer.result.text();
        if (!c.passes) {
            EXPECT_TRUE(starts_with(answer.result, "Failed to perform the SSL handshake: ")) << answer.result.text();
        }
    }
    std::filesystem::remove_all(machine_directory() + "/crl");
    write_file("distrusted", "leaf.pem", text_of(SSL::testing::to_pem(leaf_.get())));
    HttpTestPeer peer({.response = kOk, .tls = context_for(leaf_.get())});
    EXPECT_EQ(ask(Http::Verb::get, peer.url("/"), "", "", on_, ca_).result, ErrorValue::FAIL);
    // With verification off nothing is checked, the distrust list neither.
    EXPECT_EQ(ask(Http::Verb::get, peer.url("/"), "", "", off_, {}).result, ErrorValue::SUCCESS);
}

}  // namespace http_request_test
}  // namespace OrvixSrv
