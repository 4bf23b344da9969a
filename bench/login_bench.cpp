// Logins with the right password through the user management extension, loaded with dlopen as the server
// loads it, on 8 threads at once; for comparison the same Argon2id hash (2 passes, 19456 KiB, 1 lane, 32 bytes
// over a 64-byte salt) computed with libargon2 directly on 8 threads. The host behind the extension serves
// its configuration from memory. The ratio line (bench_ratio.h) gives the raw time divided by the login's.
//
// "login through the server": the real program (built beside this benchmark) in a working directory of its
// own on a free port of 127.0.0.1, its administrator's password set by --initializeAdminPassword, a login
// required of every client, its flood limit and host pool raised as a user raises them; 8 WebSocket connections, one per
// thread, each sending a Login with the right password (kept for its request, so that each one is checked
// and not answered "already logged in") and waiting for its answer. The whole request path runs for each:
// frames, decoding, session binding, the lockout table, the extension's hash, the new session and its end.
// Besides the wall-clock ratio it prints the server's CPU time per login against the CPU time of one raw
// hash, which a busy machine does not distort as much.

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OrvixSrvExt.h"
#include "bench_ratio.h"
#include "null_host.h"

extern char** environ;

namespace {

using namespace OrvixSrv;

constexpr char kDomain[] = "OrvixUserManagement";
constexpr char kPassword[] = "correct horse battery staple";
constexpr int kThreads = 8;

// The configuration lives in one value; reads walk it by the "::" path, writes are accepted and dropped.
class MemoryHost : public Testing::NullHost {
public:
    using IOrvixSrvExtHost::register_listener;
    Value get_config_value(Context const&, char const* path) override {
        ConstValueRef node(config);
        std::string_view rest(path != nullptr ? path : "");
        while (!rest.empty() && node.isset()) {
            std::size_t const cut = rest.find("::");
            std::string const key(rest.substr(0, cut));
            node = node[key.c_str()];
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
        }
        return Value(node);
    }
    ErrorValue set_config_value(Context const&, char const*, ConstValueRef) override { return ErrorValue::SUCCESS; }
    ErrorValue set_config_value(Context const&, char const*, Value const*) override { return ErrorValue::SUCCESS; }
    ErrorValue register_listener(Context const&, IOrvixSrvListener* listener, char const*, Value const*) override {
        if (listener->type() == ListenerType::Auth) auth = static_cast<IOrvixSrvAuthListener*>(listener);
        return ErrorValue::SUCCESS;
    }
    void unregister_listener(Context const&, IOrvixSrvListener*) override {}

    Value config;
    IOrvixSrvAuthListener* auth = nullptr;
};

struct Loaded {
    MemoryHost host;
    void* library = nullptr;
    IOrvixSrvExt* extension = nullptr;
    std::vector<uint8_t> salt = std::vector<uint8_t>(64, 0x5c);
};

Loaded& loaded() {
    static Loaded* const state = [] {
        auto* made = new Loaded;
        constexpr char kConfig[] = R"({"USERS": {}, "HASH_ITERATIONS": 500000})";
        made->host.config.parse_json(kConfig, sizeof kConfig - 1);
        made->library = ::dlopen(ORVIX_USER_MANAGEMENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (made->library == nullptr) {
            std::fprintf(stderr, "%s\n", ::dlerror());
            std::abort();
        }
        auto const create = reinterpret_cast<ExtCreateFunction>(::dlsym(made->library, kExtCreateEntry));
        if (create == nullptr || create(&made->host, &made->extension) != ErrorValue::SUCCESS) std::abort();
        made->extension->init(Context(kDomain), Value());
        return made;
    }();
    return *state;
}

// A record as AddUser writes it, kept in the host's configuration.
void make_account(Loaded& state) {
    static bool const made = [&] {
        // The hash of the record is computed here with the peer library, so that the login has a record to
        // check without a writing host.
        uint8_t hash[32];
        argon2id_hash_raw(2, 19456, 1, kPassword, std::strlen(kPassword), state.salt.data(), state.salt.size(), hash,
                          sizeof hash);
        static char const digits[] = "0123456789abcdef";
        std::string hex;
        for (uint8_t const byte : hash) {
            hex.push_back(digits[byte >> 4]);
            hex.push_back(digits[byte & 15]);
        }
        ObjectView const record = ValueRef(state.host.config)["USERS"].ensure_object().emplace("bob").ensure_object();
        record.insert("ENABLED", Value(true));
        record.insert("TWO_FACTOR_AUTHENTICATION_ENABLED", Value(false));
        record.insert("ALGORITHM", Value(3));
        record.insert("ITERATIONS", Value(2));
        record.insert("MEMORY_COST", Value(19456));
        record.insert("PARALLELISM", Value(1));
        record.insert("PASSWORD", Value(hex));
        record.insert("SALT", Value(Binary{state.salt.size(), state.salt.data()}));
        record.insert("LAST_PASSWORD_CHANGE", Value(Timestamp::now()));
        return true;
    }();
    (void)made;
}

void BM_Login(benchmark::State& state) {
    Loaded& extension = loaded();
    if (state.thread_index() == 0) make_account(extension);
    Context const context(kDomain);
    for (auto _ : state) {
        Value credentials;
        ObjectView const fields = ValueRef(credentials).ensure_object();
        fields.insert("userName", Value("bob"));
        fields.insert("password", Value(kPassword));
        ErrorValue const answer = extension.host.auth->on_login(context, credentials);
        if (answer != ErrorValue::SUCCESS) state.SkipWithError("the login failed");
    }
}

// CPU time of the calling thread, in nanoseconds.
int64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::atomic<int64_t> raw_cpu_ns{0};
std::atomic<int64_t> raw_hashes{0};

void BM_RawArgon2id(benchmark::State& state) {
    std::vector<uint8_t> const salt(64, 0x5c);
    uint8_t hash[32];
    int64_t const cpu_before = thread_cpu_ns();
    int64_t hashes = 0;
    for (auto _ : state) {
        if (argon2id_hash_raw(2, 19456, 1, kPassword, std::strlen(kPassword), salt.data(), salt.size(), hash,
                              sizeof hash) != ARGON2_OK) {
            state.SkipWithError("libargon2 failed");
        }
        benchmark::DoNotOptimize(hash);
        ++hashes;
    }
    raw_cpu_ns += thread_cpu_ns() - cpu_before;
    raw_hashes += hashes;
}

// ---- The real server

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr char kAdministrator[] = "__SystemAdministrator";
constexpr char kServerPassword[] = "Bench-login-Pw-7q";
constexpr int kStartSeconds = 120;

int run_program(std::vector<std::string> const& arguments, std::string const& directory, std::string const& output,
                bool wait, pid_t& started) {
    std::vector<char*> argv;
    for (std::string const& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int const spawned = posix_spawn(&started, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    if (!wait) return 0;
    int status = 0;
    waitpid(started, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// User and system time of a process, in nanoseconds, from /proc/<pid>/stat.
int64_t process_cpu_ns(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t const after_name = text.rfind(')');
    if (after_name == std::string::npos) return 0;
    std::istringstream fields(text.substr(after_name + 2));
    std::string field;
    int64_t user = 0;
    int64_t system = 0;
    // Fields 3 onwards; utime and stime are the 14th and 15th.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) user = std::stoll(field);
        if (index == 15) system = std::stoll(field);
    }
    return (user + system) * (1'000'000'000 / sysconf(_SC_CLK_TCK));
}

class RealServer {
public:
    RealServer() {
        // In memory where the machine has it: the event logger commits the session events of every login, and a
        // disk that other work shares would time its syncs rather than the logins.
        std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        pattern += "/orvix-login-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) fail("no working directory");
        work_ = pattern.c_str();
        log_ = work_ + "/server.log";
        std::string const program = ORVIX_SERVER_PROGRAM;
        std::string const storage = "--storageDir=" + work_;
        pid_t once = 0;
        if (run_program({program, storage, std::string("--initializeAdminPassword=") + kServerPassword}, work_, log_,
                        true, once) != 0) {
            fail("--initializeAdminPassword failed");
        }
        // The flood limit would refuse 8 clients that log in as fast as they can. The session listeners (the
        // event logger's session log among them) run on the host pool and hold a thread while their entries
        // reach the disk, so the pool gets threads enough for the 8 logins beside them, as a server that
        // expects many logins at once is set up.
        for (char const* setting : {"--setConfig=FLOODPROTECTION=2147483647", "--setConfig=THREADPOOLSIZE=16"}) {
            if (run_program({program, storage, setting}, work_, log_, true, once) != 0) fail("--setConfig failed");
        }
        port_ = free_port();
        if (run_program({program, storage, "--endpoint=http://127.0.0.1:" + std::to_string(port_), "--requireAuth=2"},
                        work_, log_, false, pid_) != 0) {
            fail("the server did not start");
        }
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
        while (!listening()) {
            if (std::chrono::steady_clock::now() > deadline) fail("the server did not listen");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        cpu_start_ = process_cpu_ns(pid_);
    }
    ~RealServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(work_, ignored);
    }
    unsigned short port() const { return port_; }
    int64_t cpu_used_ns() const { return process_cpu_ns(pid_) - cpu_start_; }

    [[noreturn]] void fail(char const* what) const {
        std::fprintf(stderr, "login through the server: %s (see %s)\n", what, log_.c_str());
        std::abort();
    }

private:
    static unsigned short free_port() {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
        return probe.local_endpoint().port();
    }
    bool listening() const {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect({asio::ip::address_v4::loopback(), port_}, error);
        return !error;
    }

    std::string work_;
    std::string log_;
    unsigned short port_ = 0;
    pid_t pid_ = 0;
    int64_t cpu_start_ = 0;
};

RealServer& real_server() {
    static RealServer server;
    return server;
}

std::atomic<int64_t> server_logins{0};

// One client of the server: a WebSocket on which each Login waits for its answer.
class LoginClient {
public:
    explicit LoginClient(unsigned short port) : stream_(io_) {
        stream_.next_layer().connect({asio::ip::address_v4::loopback(), port});
        stream_.handshake("127.0.0.1:" + std::to_string(port), "/");
        stream_.text(true);
    }
    bool login() {
        std::string const request = R"({"requestType":"ReadWrite","id":)" + std::to_string(++id_) +
                                    R"(,"commands":[{"symbol":"Login","writeValue":{"userName":")" + kAdministrator +
                                    R"(","password":")" + kServerPassword + R"(","persistPreviousSession":true}}]})";
        stream_.write(asio::buffer(request));
        buffer_.clear();
        stream_.read(buffer_);
        std::string const answer = beast::buffers_to_string(buffer_.data());
        return answer.find("\"error\"") == std::string::npos && answer.find("\"readValue\":\"") != std::string::npos;
    }

private:
    asio::io_context io_;
    websocket::stream<asio::ip::tcp::socket> stream_;
    beast::flat_buffer buffer_;
    uint64_t id_ = 0;
};

void BM_LoginThroughServer(benchmark::State& state) {
    static std::mutex start_mutex;
    unsigned short port = 0;
    {
        std::lock_guard const lock(start_mutex);
        port = real_server().port();
    }
    LoginClient client(port);
    if (!client.login()) state.SkipWithError("the first login failed");
    int64_t logins = 1;
    for (auto _ : state) {
        if (!client.login()) {
            state.SkipWithError("a login failed");
            break;
        }
        ++logins;
    }
    server_logins += logins;
}

// Registered in turns, so that a load on the machine that comes and goes falls on both alike; each side counts
// with the median of its runs.
int const registered = [] {
    for (int round = 0; round < 3; ++round) {
        benchmark::RegisterBenchmark("BM_Login", BM_Login)->Threads(kThreads)->UseRealTime()->MinTime(1.0);
        benchmark::RegisterBenchmark("BM_RawArgon2id", BM_RawArgon2id)->Threads(kThreads)->UseRealTime()->MinTime(1.0);
        benchmark::RegisterBenchmark("BM_LoginThroughServer", BM_LoginThroughServer)
            ->Threads(kThreads)
            ->UseRealTime()
            ->MinTime(1.0);
    }
    return 0;
}();

}  // namespace

int main(int argc, char** argv) {
    int const result =
        bench_ratio::run(argc, argv,
                         {{"login on 8 threads", "libargon2", "BM_Login", "BM_RawArgon2id"},
                          {"login through the server", "libargon2", "BM_LoginThroughServer", "BM_RawArgon2id"}});
    int64_t const logins = server_logins.load();
    int64_t const hashes = raw_hashes.load();
    if (logins > 0 && hashes > 0) {
        double const per_login = static_cast<double>(real_server().cpu_used_ns()) / static_cast<double>(logins);
        double const per_hash = static_cast<double>(raw_cpu_ns.load()) / static_cast<double>(hashes);
        std::printf("cpu login through the server: %.2f ms per login, libargon2: %.2f ms per hash\n", per_login / 1e6,
                    per_hash / 1e6);
        std::printf("cpu ratio login through the server vs libargon2: %.2f\n", per_hash / per_login);
    }
    return result;
}
