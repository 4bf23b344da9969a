// The token exchange and verification against the stand-in identity provider (oauth_idp.py): its tokens come
// from an independent signer, over HTTPS with the CA it made.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../../../Libraries/Helper/ssl_helper/tests/ssl_test_support.h"
#include "Helper/json_text.h"
#include "Helper/url.h"
#include "auth/http_request.h"
#include "auth/oauth_login.h"
#include "auth/oauth_token.h"

namespace OrvixSrv {
namespace oauth_idp_test {

// Runs the OAuth code exchange against a Python identity provider started as a child process. The
// child works in a scratch directory, where it leaves its port and its CA certificate as files.
// SetUp turns these into provider settings for a test, and set_mode switches the behaviour of the
// running child through its control URL. A code read from the authorization page then goes to
// exchange_token, which yields claims or an error text to compare. One child serves the whole
// suite, so a mode stays in force until another is set.
std::string read_file(std::string const& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Owns the child process and the write end of the pipe that is the child's standard input. The
// open pipe lasts as long as this object; closing it gives the child end of input.
class StandInProvider {
public:
    explicit StandInProvider(std::string directory) : directory_(std::move(directory)) {
        int pipe_ends[2];
        // After a failed pipe the members keep their defaults: running() is false and the
        // destructor has nothing to close or wait for.
        if (::pipe(pipe_ends) != 0) return;
        pid_ = ::fork();
        // The child must close its copy of the write end, or it would hold its own input open and
        // never see it end. _exit is reached only if execl fails, and it skips the exit handlers
        // inherited from the test process.
        if (pid_ == 0) {
            ::dup2(pipe_ends[0], 0);
            ::close(pipe_ends[1]);
            ::execl("/usr/bin/python3", "python3", ORVIX_OAUTH_IDP, "--dir", directory_.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(pipe_ends[0]);
        input_ = pipe_ends[1];
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // A file that does not exist yet reads as an empty string, so an empty port means "not
            // ready" and the loop tries again for up to 60 seconds.
            port_ = read_file(directory_ + "/port");
            if (!port_.empty()) break;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // This waitpid has already reaped the child, so its pid may be reused; -1 keeps
                // the destructor from waiting for it or killing it.
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~StandInProvider() {
        // The pipe is closed before the wait, since the end of input is the only signal to stop
        // that the child gets before SIGKILL.
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            int status = 0;
            // With WNOHANG a result of 0 means the child still runs. After 20 seconds it is
            // killed, and the blocking wait then reaps it so that no zombie stays behind.
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    // A copy would close the same descriptor and wait for the same pid a second time.
    StandInProvider(StandInProvider const&) = delete;
    StandInProvider& operator=(StandInProvider const&) = delete;

    bool running() const { return !port_.empty(); }
    // The port is inserted as the text read from the file, and the path must bring its own leading
    // slash.
    std::string url(std::string const& path) const { return "https://127.0.0.1:" + port_ + path; }
    std::string ca() const { return read_file(directory_ + "/ca.pem"); }

private:
    std::string directory_;
    std::string port_;
    pid_t pid_ = -1;
    int input_ = -1;
};

class OAuthStandIn : public SSL::testing::MachineDataTest {
protected:
    static void SetUpTestSuite() {
        SSL::OpenSslInit::instance();
        directory_ = new SSL::testing::ScratchDirectory();
        // The directory has to exist before the child starts, as it is passed to it on the command
        // line.
        std::filesystem::create_directories(*directory_ / "idp");
        idp_ = new StandInProvider(*directory_ / "idp");
    }
    static void TearDownTestSuite() {
        // The child is stopped first because it was started on a directory inside the scratch
        // directory.
        delete idp_;
        delete directory_;
    }
    void SetUp() override {
        MachineDataTest::SetUp();
        // Stops here if the child gave no port, before URLs are built with an empty one.
        ASSERT_TRUE(idp_->running());
        OAuth::clear_jwks_cache();
        std::string const ca = idp_->ca();
        provider_ = Json::parse(R"({"OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT":")" + idp_->url("/authorize") +
                                R"(","OAUTHAUTHORIZATION_TOKENENDPOINT":")" + idp_->url("/token") +
                                R"(","OAUTHAUTHORIZATION_KEYSENDPOINT":")" + idp_->url("/keys") +
                                R"(","OAUTHAUTHORIZATION_CLIENTID":"orvix-client",
                                   "OAUTHAUTHORIZATION_CLIENTSECRET":"orvix-secret",
                                   "OAUTHAUTHORIZATION_RESPONSETYPE":0,
                                   "OAUTHAUTHORIZATION_EXPECTEDISSUER":"https://idp.orvix.test",
                                   "OAUTHAUTHORIZATION_EXPECTEDAUDIENCE":"orvix-client"})");
        // The certificate is added after parsing because it is stored as a binary value, not as
        // JSON text.
        Value bytes;
        ValueRef(bytes).set(Binary{ca.size(), reinterpret_cast<uint8_t const*>(ca.data())});
        ValueRef(provider_).ensure_object().insert_or_update(kOAuthCaCertificateKey, std::move(bytes));
    }
    // The mode is put into the JSON unescaped, so it must be a plain word. The function is void
    // because ASSERT_EQ returns from it on failure.
    void set_mode(char const* mode) {
        std::string body;
        ResultPair const posted =
            Http::post(body, idp_->url("/control"), "", std::string("{\"mode\":\"") + mode + "\"}", "application/json",
                       {}, provider_[kOAuthCaCertificateKey]);
        ASSERT_EQ(posted, ErrorValue::SUCCESS) << posted.text();
    }
    // A code from the authorization page, as the browser would post it.
    std::string code() {
        std::string page;
        ResultPair const got = Http::get(page,
                                         idp_->url("/authorize?client_id=orvix-client&response_type=code&state=s"
                                                   "&redirect_uri=https%3A%2F%2F127.0.0.1%2Fcb"),
                                         "", {}, provider_[kOAuthCaCertificateKey]);
        EXPECT_EQ(got, ErrorValue::SUCCESS) << got.text();
        // The code is the text from the end of this marker to the next quote: name="code"
        // value="abc" gives abc. A page without the marker gives an empty code.
        std::string const marker = "name=\"code\" value=\"";
        std::size_t const at = page.find(marker);
        if (at == std::string::npos) return {};
        std::size_t const start = at + marker.size();
        return page.substr(start, page.find('"', start) - start);
    }

    static inline SSL::testing::ScratchDirectory* directory_ = nullptr;
    static inline StandInProvider* idp_ = nullptr;
    Value provider_;
};

TEST_F(OAuthStandIn, code_exchange_and_verification) {
    struct Case {
        char const* mode;
        ErrorValue code;
        std::string text;
    };
    Case const cases[] = {
        {"normal", ErrorValue::SUCCESS, ""},
        {"no_exp", ErrorValue::AUTH_FAILED, "JWT has no expiration."},
        {"unknown_kid", ErrorValue::AUTH_FAILED, "JWT key ID not found in JWKS."},
        {"hs256", ErrorValue::AUTH_FAILED, "JWT algorithm is not allowed: HS256."},
        {"expired", ErrorValue::AUTH_FAILED, "JWT has expired."},
    };
    for (Case const& c : cases) {
        set_mode(c.mode);
        // The code is fetched after the mode is set, so the page and the token exchange of a round
        // both run in that mode.
        std::map<std::string, std::string> const form{{"code", code()}};
        Value claims;
        ResultPair const result = OAuth::exchange_token("StandIn", provider_, "https%3A%2F%2F127.0.0.1%2Fcb",
                                                        "OrvixTest", form, ValueRef(claims));
        EXPECT_EQ(result, c.code) << c.mode << ": " << result.text();
        if (c.code == ErrorValue::SUCCESS) {
            EXPECT_STREQ(ConstValueRef(claims)["sub"].get_string(), "alice");
        } else {
            EXPECT_EQ(std::string(result.text()), c.text) << c.mode;
        }
    }
    // A wrong client secret is refused by the provider and the text carries its answer.
    set_mode("normal");
    // Changes only this test's settings, as SetUp builds provider_ anew for each test.
    ValueRef(provider_)[kOAuthClientSecretKey].set(Value("wrong"));
    Value claims;
    ResultPair const refused =
        OAuth::exchange_token("StandIn", provider_, "", "", {{"code", code()}}, ValueRef(claims));
    EXPECT_EQ(refused, ErrorValue::FAIL);
    EXPECT_EQ(std::string(refused.text()), R"(HTTP error: 401 Unauthorized - {"error": "invalid_client"})");
}

TEST_F(OAuthStandIn, token_endpoint_that_never_answers) {
    set_mode("silent");
    // The timeout applies beyond this call, so it is lowered only after the control request for
    // "silent" and restored before the one for "normal"; both control requests run with the usual
    // limit.
    Http::set_step_timeout(std::chrono::milliseconds(500));
    Value claims;
    ResultPair const result = OAuth::exchange_token("StandIn", provider_, "", "", {{"code", "c"}}, ValueRef(claims));
    Http::set_step_timeout(Http::kStepTimeout);
    set_mode("normal");
    EXPECT_EQ(result, ErrorValue::REMOTE_TIMEOUT);
    // Only the start of the text is fixed here; what follows the colon may vary.
    EXPECT_TRUE(std::string_view(result.text()).starts_with("Failed to read the response from the stream: "))
        << result.text();
}

}  // namespace oauth_idp_test
}  // namespace OrvixSrv
