// Logins with the right password through the user management extension, loaded with dlopen as the server
// loads it, on 8 threads at once; for comparison the same Argon2id hash (2 passes, 19456 KiB, 1 lane, 32 bytes
// over a 64-byte salt) computed with libargon2 directly on 8 threads. The host behind the extension serves
// its configuration from memory. The ratio line (bench_ratio.h) gives the raw time divided by the login's.

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"
#include "bench_ratio.h"
#include "null_host.h"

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

void BM_RawArgon2id(benchmark::State& state) {
    std::vector<uint8_t> const salt(64, 0x5c);
    uint8_t hash[32];
    for (auto _ : state) {
        if (argon2id_hash_raw(2, 19456, 1, kPassword, std::strlen(kPassword), salt.data(), salt.size(), hash,
                              sizeof hash) != ARGON2_OK) {
            state.SkipWithError("libargon2 failed");
        }
        benchmark::DoNotOptimize(hash);
    }
}
// Registered in turns, so that a load on the machine that comes and goes falls on both alike; each side counts
// with the median of its runs.
int const registered = [] {
    for (int round = 0; round < 3; ++round) {
        benchmark::RegisterBenchmark("BM_Login", BM_Login)->Threads(kThreads)->UseRealTime()->MinTime(1.0);
        benchmark::RegisterBenchmark("BM_RawArgon2id", BM_RawArgon2id)->Threads(kThreads)->UseRealTime()->MinTime(1.0);
    }
    return 0;
}();

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::run(argc, argv, {{"login on 8 threads", "libargon2", "BM_Login", "BM_RawArgon2id"}});
}
