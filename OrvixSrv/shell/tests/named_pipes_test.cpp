// The pipes over the local channels of a scratch runtime directory: serving and polling cycles, the sender,
// the reading of every state pipe, the error numbers, the names' ownership, the runtime directory's checks,
// the accounts that may talk, and the token store.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Helper/error_values.h"
#include "Helper/threading.h"
#include "local_pipe.h"
#include "named_pipes.h"
#include "patience.h"
#include "scratch_directory.h"
#include "service_pipes.h"
#include "tray_pipes.h"

namespace OrvixSrv {
namespace {

using File::testing::ScratchDirectory;
using Testing::eventually;

// The pool the pipes take as the host pool, the host's state and what the handlers asked of it.
class FakePipeHost : public IPipeHost {
public:
    Threading& threading() override { return pool; }
    bool is_active() const override {
        ++active_checks;
        return active.load();
    }
    std::string server_state_json() override { return R"({"state":1,"test":"host"})"; }
    void stop(int32_t status) override {
        std::lock_guard<std::mutex> const lock(mutex);
        stops.push_back(status);
    }
    void restart() override { ++restarts; }

    std::vector<int32_t> stop_calls() {
        std::lock_guard<std::mutex> const lock(mutex);
        return stops;
    }

    Threading pool{3};
    std::atomic<bool> active{true};
    mutable std::atomic<int> active_checks{0};
    std::atomic<int> restarts{0};
    std::mutex mutex;
    std::vector<int32_t> stops;
};

// A serving pipe of a name of the test's choosing and a fixed text.
class TextPipe final : public ReadOnlyPipe {
public:
    TextPipe(std::shared_ptr<IPipeHost> host, std::string const& name, std::string text,
             std::optional<uint32_t> also = std::nullopt)
        : ReadOnlyPipe(std::move(host), name, 0, nullptr), text_(std::move(text)) {
        if (also) allow_account(*also);
    }
    std::string message() override { return text_; }

private:
    std::string const text_;
};

class PipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime_.valid());
        // Socket names are short: the scratch directory lies in /tmp whatever TMPDIR says.
        ::setenv(kRuntimeDirVariable, runtime_.path().c_str(), 1);
    }
    void TearDown() override {
        // The cycles end with the pool; the pipes they hold go with them.
        host_->pool.stop(5000, false);
        ::unsetenv(kRuntimeDirVariable);
    }

    std::string full(std::string const& name) const { return runtime_ / name; }

    ScratchDirectory const runtime_{"/tmp"};
    std::shared_ptr<FakePipeHost> const host_ = std::make_shared<FakePipeHost>();
};

mode_t mode_of(std::string const& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// A socket file under the path that nobody listens on, as a process that ended without removing it leaves.
void leave_stale_socket(std::string const& path) {
    int const fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST_F(PipeTest, the_state_pipe_serves_every_client_its_fresh_text) {
    auto const pipe = std::make_shared<SysTrayServerStatePipe>(host_, nullptr);
    ASSERT_TRUE(pipe->start());
    EXPECT_TRUE(pipe->start());
    std::string const name = pipe->instance_name();
    EXPECT_EQ(name, full("OrvixSrvPipe") + std::to_string(::getpid()));
    EXPECT_EQ(mode_of(name), 0600u);
    for (int client = 0; client < 3; ++client) {
        PipeReadResult const read = Pipe::read_message(name);
        EXPECT_EQ(read.error, 0u);
        EXPECT_EQ(read.text, R"({"state":1,"test":"host"})");
    }
}

TEST_F(PipeTest, reading_all_state_pipes_keeps_the_json_values_in_name_order) {
    std::vector<std::shared_ptr<TextPipe>> const pipes = {
        std::make_shared<TextPipe>(host_, "OrvixSrvPipe2", R"({"second":2})"),
        std::make_shared<TextPipe>(host_, "OrvixSrvPipe1", R"({"first":1})"),
        std::make_shared<TextPipe>(host_, "OrvixSrvPipe3", "not json"),
        // Writes nothing at all.
        std::make_shared<TextPipe>(host_, "OrvixSrvPipe4", ""),
        std::make_shared<TextPipe>(host_, "OrvixOther5", R"({"other":5})"),
    };
    for (auto const& pipe : pipes) ASSERT_TRUE(pipe->start());
    // A stale socket of the same kind is passed over too.
    leave_stale_socket(full("OrvixSrvPipe9"));

    std::vector<Value> const values = Pipe::read_all_messages(full("OrvixSrvPipe"));
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(ConstValueRef(values[0])["first"].get_int32(), 1);
    EXPECT_EQ(ConstValueRef(values[1])["second"].get_int32(), 2);
}

TEST_F(PipeTest, reads_that_get_no_text_carry_their_error_numbers) {
    auto const empty = std::make_shared<TextPipe>(host_, "Empty", "");
    ASSERT_TRUE(empty->start());
    leave_stale_socket(full("Stale"));
    struct Case {
        std::string name;
        uint32_t error;
    };
    Case const cases[] = {
        {full("OrvixTrayPipe1"), kPipeFileNotFound},
        {full("Stale"), kPipeFileNotFound},
        {"", kPipeFileNotFound},
        {full("Empty"), kPipeUnidentified},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        PipeReadResult const read = Pipe::read_message(c.name);
        EXPECT_EQ(read.text, "");
        EXPECT_EQ(read.error, c.error);
    }
}

TEST_F(PipeTest, the_command_pipe_takes_whole_texts_only) {
    auto const pipe = std::make_shared<SysTrayCommandPipe>(host_, nullptr);
    ASSERT_TRUE(pipe->start());
    std::string const name = pipe->instance_name();
    EXPECT_EQ(name, full("OrvixTrayPipe") + std::to_string(::getpid()));
    for (char const* ignored : {"shutdown", "Shutdown ", "Restart\n", " Restart", "Stop"}) {
        SCOPED_TRACE(ignored);
        EXPECT_EQ(Pipe::send_message(name, ignored, 6).result(), ErrorValue::SUCCESS);
    }
    // A host that no longer runs takes nothing. The handler looks at the host after the answer went back, so the
    // host stays inactive until it has looked.
    EXPECT_TRUE(eventually([&] { return host_->active_checks.load() == 5; }));
    host_->active = false;
    EXPECT_EQ(Pipe::send_message(name, "Shutdown", 6).result(), ErrorValue::SUCCESS);
    EXPECT_TRUE(eventually([&] { return host_->active_checks.load() == 6; }));
    host_->active = true;
    EXPECT_EQ(Pipe::send_message(name, "Restart", 6).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(Pipe::send_message(name, "Shutdown", 6).result(), ErrorValue::SUCCESS);
    // The handler runs once the answer went back.
    EXPECT_TRUE(eventually([&] { return host_->stop_calls().size() == 1; }));
    EXPECT_EQ(host_->stop_calls(), std::vector<int32_t>{0});
    EXPECT_EQ(host_->restarts.load(), 1);
    // The sender's channel is gone after each message.
    EXPECT_TRUE(LocalPipe::list_channels(name).empty());
}

TEST_F(PipeTest, a_sender_without_attempts_or_with_too_long_a_text_makes_no_channel) {
    std::string const name = full("OrvixTrayPipe4711");
    EXPECT_EQ(Pipe::send_message(name, "Shutdown", 0).result(), ErrorValue::REMOTE_TIMEOUT);
    EXPECT_EQ(Pipe::send_message(name, std::string(kMaxPipeMessageBytes + 1, 'x'), 3).result(),
              ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(::access(name.c_str(), F_OK), -1);
}

TEST_F(PipeTest, a_name_belongs_to_one_live_instance_and_a_stale_one_is_taken_over) {
    std::string const name = full("Owned");
    PipeHandle first = Pipe::create_instance(name, 1000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Pipe::create_instance(name, 1000), nullptr);
    // The lock beside the socket is no channel.
    EXPECT_EQ(LocalPipe::list_channels(full("Own")), std::vector<std::string>{name});
    first.reset();
    EXPECT_EQ(::access(name.c_str(), F_OK), -1);
    EXPECT_EQ(::access((name + ".lock").c_str(), F_OK), -1);

    leave_stale_socket(name);
    PipeHandle const second = Pipe::create_instance(name, 1000);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(mode_of(name), 0600u);
}

TEST_F(PipeTest, the_runtime_directory_is_private_to_this_account) {
    std::string const moved = runtime_ / "a/b";
    ::setenv(kRuntimeDirVariable, moved.c_str(), 1);
    EXPECT_EQ(LocalPipe::runtime_directory(false), "");
    EXPECT_EQ(LocalPipe::runtime_directory(true), moved);
    EXPECT_EQ(mode_of(moved), 0700u);
    // Readable by others is no harm (the channels are 0600); writable is.
    ::chmod(moved.c_str(), 0755);
    EXPECT_EQ(LocalPipe::runtime_directory(false), moved);
    ::chmod(moved.c_str(), 0777);
    EXPECT_EQ(LocalPipe::runtime_directory(true), "");
    EXPECT_EQ(LocalPipe::full_name("OrvixSrvPipe", true), "");
    ::chmod(moved.c_str(), 0700);
    std::string const link = runtime_ / "link";
    ASSERT_EQ(::symlink(moved.c_str(), link.c_str()), 0);
    ::setenv(kRuntimeDirVariable, link.c_str(), 1);
    EXPECT_EQ(LocalPipe::runtime_directory(true), "");

    // Without the variable: the session's runtime directory.
    ::unsetenv(kRuntimeDirVariable);
    char const* const xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string const saved = xdg != nullptr ? xdg : "";
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    EXPECT_EQ(LocalPipe::runtime_directory(true), runtime_ / "OrvixSrv");
    EXPECT_EQ(mode_of(runtime_ / "OrvixSrv"), 0700u);
    if (saved.empty()) {
        ::unsetenv("XDG_RUNTIME_DIR");
    } else {
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    }
}

// ---- Other accounts (the test must run as root to be another account)

constexpr uid_t kOtherAccount = 65534;

// Runs `body` in a child under the other account; its exit status, -1 when it did not end normally.
template <class Body>
int as_other_account(Body body) {
    pid_t const child = ::fork();
    if (child == 0) {
        if (::setgid(kOtherAccount) != 0 || ::setuid(kOtherAccount) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// What a client of the other account gets from the channel: 0 for nothing (closed unserved), 1 for the text.
// It runs in a forked child of a process with threads, so it allocates nothing.
int other_account_reads(char const* path, char const* text) {
    int const fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) return 10;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 60000) != 1) return 11;
    char buffer[256] = {};
    ssize_t const got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) return 0;
    return got == static_cast<ssize_t>(std::strlen(text)) && std::memcmp(buffer, text, std::strlen(text)) == 0 ? 1 : 12;
}

TEST_F(PipeTest, peers_of_other_accounts_are_closed_unserved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another account";
    // Opened up, so that the other account reaches the sockets at all and only the peer check stands.
    ::chmod(runtime_.path().c_str(), 0755);
    auto const closed = std::make_shared<TextPipe>(host_, "Closed", "secret");
    auto const forwarded = std::make_shared<TextPipe>(host_, "Forward", "token", kOtherAccount);
    ASSERT_TRUE(closed->start());
    ASSERT_TRUE(forwarded->start());
    std::string const closed_path = full("Closed");
    std::string const forwarded_path = full("Forward");
    ::chmod(closed_path.c_str(), 0666);
    ::chmod(forwarded_path.c_str(), 0666);
    EXPECT_EQ(as_other_account([&] { return other_account_reads(closed_path.c_str(), "secret"); }), 0);
    EXPECT_EQ(as_other_account([&] { return other_account_reads(forwarded_path.c_str(), "token"); }), 1);
    // This account still is served.
    EXPECT_EQ(Pipe::read_message(full("Closed")).text, "secret");

    // A server end of another account is not read from either.
    std::string const foreign = runtime_ / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
    ASSERT_EQ(::chown(foreign.c_str(), kOtherAccount, kOtherAccount), 0);
    std::string const name = foreign + "/Channel";
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        if (::setgid(kOtherAccount) != 0 || ::setuid(kOtherAccount) != 0) ::_exit(100);
        int const listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, name.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(listener, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0) {
            ::_exit(101);
        }
        (void)::write(pipe_ends[1], "r", 1);
        int const client = ::accept(listener, nullptr, nullptr);
        (void)::send(client, "bait", 4, MSG_NOSIGNAL);
        char answer[16];
        (void)::recv(client, answer, sizeof answer, 0);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    char mark = 0;
    ASSERT_EQ(::read(pipe_ends[0], &mark, 1), 1);
    ::close(pipe_ends[0]);
    PipeReadResult const read = Pipe::read_message(name);
    EXPECT_EQ(read.error, kPipeAccessDenied);
    EXPECT_EQ(read.text, "");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- Tokens

TEST(PipeTokens, the_store_holds_100_tokens_of_at_most_300_seconds) {
    TokenStore store;
    for (int i = 0; i < 100; ++i) store.issue("t" + std::to_string(i), i);
    EXPECT_EQ(store.size(), 100u);
    // Issued again: only its time changes, nothing is evicted.
    store.issue("t0", 100);
    EXPECT_EQ(store.size(), 100u);
    // The 101st evicts the oldest, which now is t1.
    store.issue("t100", 101);
    EXPECT_EQ(store.size(), 100u);
    EXPECT_TRUE(store.contains("t0"));
    EXPECT_FALSE(store.contains("t1"));
    EXPECT_TRUE(store.contains("t2"));

    // 300 s of age still holds; older entries go at the next issue.
    TokenStore aging;
    aging.issue("old", 0);
    aging.issue("young", 1);
    aging.issue("next", 300);
    EXPECT_TRUE(aging.contains("old"));
    aging.issue("later", 301);
    EXPECT_FALSE(aging.contains("old"));
    EXPECT_TRUE(aging.contains("young"));

    // The web interface's check: once, and only within 300 s of the issue.
    EXPECT_TRUE(aging.take("young", 301));
    EXPECT_FALSE(aging.take("young", 301));
    EXPECT_FALSE(aging.take("next", 601));
    EXPECT_FALSE(aging.contains("next"));
    EXPECT_TRUE(aging.take("later", 601));
    EXPECT_FALSE(aging.take("never issued", 0));
}

TEST(PipeTokens, tokens_are_44_characters_of_the_url_alphabet_ending_in_one_pad) {
    std::atomic<int64_t> now{1000};
    ServiceNamedPipe pipe(std::make_shared<FakePipeHost>(), nullptr, [&now] { return now.load(); });
    bool replaced = false;
    for (int i = 0; i < 300; ++i) {
        std::string const token = pipe.message();
        SCOPED_TRACE(token);
        ASSERT_EQ(token.size(), 44u);
        EXPECT_EQ(token.find('='), 43u);
        EXPECT_EQ(token.find_first_of("+/"), std::string::npos);
        replaced = replaced || token.find_first_of("-_") != std::string::npos;
        EXPECT_TRUE(pipe.tokens().contains(token));
        ++now;
    }
    EXPECT_TRUE(replaced);
    EXPECT_EQ(pipe.tokens().size(), TokenStore::kMaxCount);
}

TEST_F(PipeTest, the_service_pipes_serve_a_token_per_client_and_the_web_interface_port) {
    auto const tokens = std::make_shared<ServiceNamedPipe>(host_, nullptr);
    auto const state = std::make_shared<SysTrayServiceStatePipe>(host_, nullptr, 8123);
    ASSERT_TRUE(tokens->start());
    ASSERT_TRUE(state->start());
    EXPECT_EQ(tokens->instance_name(), full("OrvixServicePipe"));
    std::string const first = Pipe::read_message_with_retry(tokens->instance_name(), true, 10000).text;
    std::string const second = Pipe::read_message(tokens->instance_name()).text;
    EXPECT_EQ(first.size(), 44u);
    EXPECT_NE(first, second);
    EXPECT_TRUE(tokens->tokens().take(first, ServiceNamedPipe::steady_seconds()));
    EXPECT_EQ(Pipe::read_message(state->instance_name()).text, R"({"webInterfacePort":8123})");
}

}  // namespace
}  // namespace OrvixSrv
