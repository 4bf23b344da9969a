// The device extension's batched read of 1,000 controller variables against one raw sum read of the same
// handles: a generated description (INT, LREAL, STRING(20) and a small structure, 250 each) served by
// pyx_runtime_sim over TCP on 127.0.0.1 (started here on a free port, ended by its process id), uploaded and
// its handles fetched once. `read_1000` is one command group through `read_symbol_values` (resolution from
// its cache, the plan, one sum read, the online-change counter read, the decoding); `raw_sum_read` is the same
// 1,000 handles in one 0xF080 sum read through the client library on the same port.
//
//     pyx_read_bench [benchmark options]

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "ZtPyxDll.h"
#include "bench_ratio.h"
#include "device_addresses.h"
#include "device_states.h"
#include "port_pool.h"
#include "pyx_ports.h"
#include "symbol_cache.h"
#include "symbol_values.h"
#include "upload_info_parser.h"

// Times the batched symbol read of the extension against one hand-built sum read of the same
// handles. main writes the generated description to a temporary file, starts the simulator on it,
// publishes the router address in the environment, and then uploads the symbols. One untimed read
// checks each command before the raw request is built from the uploaded handles. Both benchmarks
// borrow main's locals by reference, so they have to run inside the block that owns the simulator
// and the port. The index modulo 4 ties together a symbol's type, its value and its byte size.
extern char** environ;

namespace {

constexpr int kSymbols = 1000;
// Must agree with the net_id and port that description() writes, or the upload addresses a runtime
// the simulator does not serve.
QelAddr const kBenchRuntime = OrvixPyx::make_qel_addr({5, 23, 100, 7, 1, 1}, 851);

// The order of kTypes is shared with the cases of value_of and the sizes table in main; change all
// three together. Symbol 6 gives 6 % 4 = 2, so a STRING(20) with the value "text 6" and 21 bytes.
char const* type_of(int i) {
    static char const* const kTypes[] = {"INT", "LREAL", "STRING(20)", "ST_Small"};
    return kTypes[i % 4];
}

// Returns JSON text, not a bare value, which is why the string case carries its own quotes. The
// modulo 30000 keeps INT values inside 16 signed bits, should kSymbols grow.
std::string value_of(int i) {
    switch (i % 4) {
    case 0: return std::to_string(i % 30000);
    case 1: return std::to_string(i) + ".5";
    case 2: return "\"text " + std::to_string(i) + "\"";
    default: return "{\"nCount\": " + std::to_string(i % 30000) + ", \"fLevel\": 1.25}";
    }
}

// The raw literal leaves the symbols array open; the tail closes, in turn, symbols, runtime,
// runtimes, device, devices and the root object.
std::string description() {
    std::string symbols;
    for (int i = 0; i < kSymbols; ++i) {
        if (i != 0) symbols += ",\n";
        symbols += "{\"name\": \"MAIN.v" + std::to_string(i) + "\", \"type\": \"" + type_of(i) +
                   "\", \"value\": " + value_of(i) + "}";
    }
    return R"({"local_net_id": "192.168.0.10.1.1", "devices": [{"name": "PLC-A", "net_id": "5.23.100.7.1.1",
      "runtimes": [{"port": 851, "types": [{"name": "ST_Small", "kind": "struct",
        "members": [{"name": "nCount", "type": "INT"}, {"name": "fLevel", "type": "LREAL"}]}],
      "symbols": [)" +
           symbols + "]}]}]}";
}

// pyx_runtime_sim on a free port of 127.0.0.1 for the life of the benchmark.
class SimulatorProcess {
public:
    // Blocks until the child prints its first line or closes its output. Any failure leaves
    // router_ empty, which is how the caller learns of it.
    explicit SimulatorProcess(std::string const& description_path) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // argv needs writable char pointers, so each argument gets its own string that lives until
        // the spawn is done.
        std::string program = ORVIX_PYX_SIMULATOR;
        std::string description_option = "--description";
        std::string listen_option = "--listen";
        std::string listen = "127.0.0.1:0";
        std::string path = description_path;
        char* argv[] = {program.data(), description_option.data(), path.data(), listen_option.data(), listen.data(),
                        nullptr};
        // posix_spawn returns an error number rather than -1, and does not search PATH.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end before reading; otherwise a child that exits without
        // printing would never produce end of file, and the loop would hang.
        close(out[1]);
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        std::string const prefix = "listening ";
        if (line.rfind(prefix, 0) == 0) router_ = line.substr(prefix.size());
    }
    // The check on pid_ matters: kill with -1 would signal every process the user may signal.
    // Waiting reaps the child, so no zombie remains.
    ~SimulatorProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    // A copy would signal and wait for the same process twice.
    SimulatorProcess(SimulatorProcess const&) = delete;
    SimulatorProcess& operator=(SimulatorProcess const&) = delete;

    std::string const& router() const { return router_; }

private:
    pid_t pid_ = -1;
    std::string router_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string const path = "/tmp/pyx_read_bench_" + std::to_string(getpid()) + ".json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // simulator opens it.
    std::ofstream(path) << description();
    int result = 1;
    {
        SimulatorProcess const simulator(path);
        if (simulator.router().empty()) {
            std::fprintf(stderr, "pyx_runtime_sim did not start\n");
            std::remove(path.c_str());
            return 1;
        }
        setenv("ZTPYX_ROUTER", simulator.router().c_str(), 1);

        OrvixPyx::ExtensionState state;
        // The int64_t keeps the product, 5,000,000,000, from overflowing a 32-bit int.
        state.set_timeout(OrvixSrv::Timespan(int64_t{5000} * 1000000));
        OrvixPyx::RuntimeConfigPtr runtime = state.get_or_add_runtime("PLC1");
        OrvixPyx::RuntimeSettings settings;
        settings.name = "PLC1";
        settings.address = kBenchRuntime;
        settings.flags |= OrvixPyx::RuntimeFlag::kEnabled;
        runtime->set_settings(settings);
        auto pool = std::make_shared<OrvixPyx::PortPool>();
        OrvixPyx::UploadInfoParser parser(state, pool);
        OrvixPyx::UploadOutcome const uploaded = parser.upload(runtime, OrvixPyx::SymbolsChanged::Changed);
        if (uploaded.first.failed()) {
            std::fprintf(stderr, "upload failed: %s\n", uploaded.first.text.c_str());
            std::remove(path.c_str());
            return 1;
        }
        OrvixPyx::RuntimeStatusMap statuses;
        OrvixPyx::RuntimeStatus status;
        status.online_change_count = 0;
        statuses.store(runtime->key(), status);
        int32_t const port = OrvixPyx::open_pyx_port();

        std::deque<OrvixSrv::Command> commands(kSymbols);
        OrvixSrv::CommandTexts texts;
        // Texts are keyed by command address, so the commands must stay where they are while texts
        // is in use.
        for (int i = 0; i < kSymbols; ++i) texts[&commands[i]] = "MAIN.v" + std::to_string(i);
        // Handles fetched once; every command must read.
        OrvixPyx::read_symbol_values(state, statuses, texts, runtime, port, nullptr);
        int failures = 0;
        for (OrvixSrv::Command const& command : commands) failures += command.extension_result() != 0 ? 1 : 0;
        if (failures != 0) {
            std::fprintf(stderr, "%d of the reads failed: %s\n", failures, commands.front().reason());
            std::remove(path.c_str());
            return 1;
        }

        std::vector<uint8_t> request;
        // Four bytes per symbol come on top of the values: 4,000 + 250 * (2 + 8 + 21 + 16) =
        // 15,750 bytes.
        uint32_t read_length = 4 * kSymbols;
        for (int i = 0; i < kSymbols; ++i) {
            OrvixPyx::SymbolInfoPtr const symbol =
                OrvixPyx::find_symbol_info(runtime->symbols, "MAIN.v" + std::to_string(i), true);
            // STRING(20) takes one byte more for its terminator; the structure is 2 bytes, 6 of
            // padding and 8.
            uint32_t const sizes[] = {2, 8, 21, 16};
            // Each entry is three 32-bit fields: group, handle and length. The request is
            // therefore 12,000 bytes.
            uint8_t entry[12];
            OrvixPyx::write_u32(entry, OrvixPyx::kValueByHandleGroup);
            OrvixPyx::write_u32(entry + 4, symbol != nullptr ? symbol->handle : 0);
            OrvixPyx::write_u32(entry + 8, sizes[i % 4]);
            request.insert(request.end(), entry, entry + 12);
            read_length += sizes[i % 4];
        }
        std::vector<uint8_t> reply(read_length);
        QelAddr address = kBenchRuntime;

        benchmark::RegisterBenchmark("read_1000", [&](benchmark::State& run) {
            for (auto _ : run) {
                OrvixSrv::ExtensionResult const read =
                    OrvixPyx::read_symbol_values(state, statuses, texts, runtime, port, nullptr);
                if (read.failed()) run.SkipWithError(read.text.c_str());
                benchmark::DoNotOptimize(commands.back().read_value().type());
            }
        })->UseRealTime();
        // Real time is used because a round trip is largely waiting, which CPU time would leave
        // out.
        benchmark::RegisterBenchmark("raw_sum_read", [&](benchmark::State& run) {
            for (auto _ : run) {
                uint32_t bytes = 0;
                int32_t const code =
                    PyxSyncReadWriteReqEx2(port, &address, OrvixPyx::kSumReadGroup, kSymbols, read_length, reply.data(),
                                           static_cast<uint32_t>(request.size()), request.data(), &bytes);
                // The length is checked too, so that a short reply cannot pass as a fast read.
                if (code != 0 || bytes != read_length) run.SkipWithError("the raw sum read failed");
                benchmark::DoNotOptimize(reply.data());
            }
        })->UseRealTime();
        result = bench_ratio::run(argc, argv, {{"read_1000", "raw_sum_read", "read_1000", "raw_sum_read"}});
        // Closed while the simulator still runs; its destructor ends it at the close of this
        // block.
        OrvixPyx::close_pyx_port(port);
    }
    std::remove(path.c_str());
    return result;
}
