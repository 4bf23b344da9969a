#pragma once

// The simulated message router and the runtimes behind it: answers the frames of the client library, applies
// the faults a test asks for, keeps a log of the requests it was sent, and takes the control operations of
// the simulator's control channel. One lock guards the whole world; every operation may come from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/Value.h"
#include "pyx_wire/frames.h"
#include "sim_world.h"

namespace PyxSim {

enum class FaultKind {
    // Opening a port fails.
    Open,
    // The request is answered with `code` (6, 7, 13, 18, PYXERR_CLIENT_SYNCTIMEOUT, ...) and nothing else.
    Result,
    // The router drops the connection instead of answering: the client sees -1 and ECONNABORTED.
    Disconnect,
    // The answer comes `ms` milliseconds late.
    Latency,
    // Sum requests (0xF080 to 0xF082) answer `code` (PYXERR_DEVICE_SRVNOTSUPP unless given).
    SumUnsupported,
    // The newer handle write (0xF018) answers `code` (PYXERR_DEVICE_SRVNOTSUPP unless given).
    HandleWriteUnsupported,
    // A sum request of more than `entries` entries answers PYXERR_DEVICE_NOMEMORY.
    SumLimit,
    // A sub-request of a sum that matches answers `code` in its own result word.
    EntryError,
    // Read answers report no byte count.
    UnsetCount,
    // The runtime's online-change counter moves while it serves a matching sum request (a program download
    // in the middle of a request).
    OnlineChange,
};

// A fault applies to the requests it matches: every field that is set must be equal. It applies `remaining`
// times (for ever when negative).
struct Fault {
    FaultKind kind = FaultKind::Result;
    std::optional<NetId> net_id{};
    std::optional<uint16_t> port{};
    std::optional<uint32_t> group{};
    std::optional<uint32_t> offset{};
    std::optional<ZtPyx::Wire::Command> command{};
    int64_t remaining = -1;
    uint32_t code = 0;
    uint32_t ms = 0;
    uint32_t entries = 0;
};

// One request as the router received it.
struct LoggedCall {
    ZtPyx::Wire::Command command = ZtPyx::Wire::Command::Open;
    NetId net_id{};
    uint16_t port = 0;
    uint32_t group = 0;
    uint32_t offset = 0;
    uint32_t read_length = 0;
    uint32_t write_length = 0;
};

// The log holds this many calls at most; older ones are dropped.
inline constexpr std::size_t kMaxLoggedCalls = 100000;

class Simulator {
public:
    // Null with a text when the description cannot be read.
    static std::unique_ptr<Simulator> from_text(std::string_view description, std::string& error);
    static std::unique_ptr<Simulator> from_file(std::string const& path, std::string& error);

    // What the router does with one request frame.
    struct Outcome {
        bool drop = false;
        uint32_t latency_ms = 0;
        ZtPyx::Wire::Reply reply;
    };
    Outcome handle(ZtPyx::Wire::Request const& request);

    // One control operation (a JSON object of one line) and its answer (one line, without the line feed).
    std::string control(std::string_view line);

    void add_fault(Fault fault);
    void clear_faults();
    std::vector<LoggedCall> calls() const;
    void clear_calls();
    std::size_t live_handles() const;
    // Runs `work` on the world under the lock.
    template <typename F>
    auto with_world(F&& work) {
        std::lock_guard lock(mutex_);
        return work(*world_);
    }

private:
    explicit Simulator(std::unique_ptr<World> world) : world_(std::move(world)) {}

    Fault* matching_fault(FaultKind kind, ZtPyx::Wire::Request const& request, std::optional<uint32_t> group,
                          std::optional<uint32_t> offset);
    void use(Fault* fault);
    Answer device_request(Device& device, ZtPyx::Wire::Request const& request, ZtPyx::Wire::Reply& reply);
    Answer runtime_request(Runtime& runtime, ZtPyx::Wire::Request const& request);
    Answer sum_request(Runtime& runtime, ZtPyx::Wire::Request const& request);
    Answer router_read(Device& device, uint32_t group, uint32_t offset, uint32_t length);
    Answer service_read(Device& device, uint32_t group, uint32_t offset, uint32_t length);
    std::string control_locked(OrvixSrv::ConstValueRef operation);

    mutable std::mutex mutex_;
    std::unique_ptr<World> world_;
    std::vector<Fault> faults_;
    std::vector<LoggedCall> calls_;
};

}  // namespace PyxSim
