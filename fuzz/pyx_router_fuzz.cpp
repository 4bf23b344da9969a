// Fuzz target of the simulated router's readers: the frames of the client library, the control lines and the
// descriptions. The first byte chooses what the rest is. Whatever it is, nothing may crash, leak or read past
// its input; a request frame that reads must be answered with a reply frame that reads again, and every
// control line must be answered with one JSON object that says whether it worked.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Helper/json_text.h"
#include "pyx_wire/frames.h"
#include "simulator.h"

namespace {

[[noreturn]] void fault(char const* what) {
    std::fprintf(stderr, "pyx_router_fuzz: %s\n", what);
    std::abort();
}

// A small world with the shapes the router serves: a local system, a route, a device with a runtime that holds
// memory, an array, a structure and a pointer.
constexpr char kWorld[] = R"x({"local_net_id":"192.168.0.10.1.1","routes":[{"name":"PLC","net_id":"5.23.100.7.1.1"}],
  "devices":[{"name":"PLC","net_id":"5.23.100.7.1.1","runtimes":[{"port":851,"max_handles":8,
    "memory":[{"group":16416,"offset":0,"hex":"000102030405060708090a0b0c0d0e0f"}],
    "types":[{"name":"S","kind":"struct","members":[{"name":"a","type":"INT"},{"name":"p","type":"POINTER TO INT"}]}],
    "symbols":[{"name":"MAIN.n","type":"INT","value":7},{"name":"MAIN.a","type":"ARRAY [1..3, 0..1] OF BYTE"},
               {"name":"MAIN.s","type":"S","value":{"a":1,"p":"MAIN.n"}}]}]}]})x";

PyxSim::Simulator& simulator() {
    static std::unique_ptr<PyxSim::Simulator> const instance = [] {
        std::string error;
        std::unique_ptr<PyxSim::Simulator> made = PyxSim::Simulator::from_text(kWorld, error);
        if (!made) fault(error.c_str());
        return made;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<uint8_t const> const rest(data + 1, size - 1);
    std::string_view const text(reinterpret_cast<char const*>(rest.data()), rest.size());
    switch (data[0] % 4) {
    case 0: {
        ZtPyx::Wire::Request request;
        if (!ZtPyx::Wire::decode(rest, request)) return 0;
        PyxSim::Simulator::Outcome const outcome = simulator().handle(request);
        ZtPyx::Wire::Reply reply;
        if (!ZtPyx::Wire::decode(ZtPyx::Wire::encode(outcome.reply), reply)) fault("a reply frame does not read");
        if (reply.invoke_id != request.invoke_id) fault("a reply lost its invoke id");
        break;
    }
    case 1: {
        ZtPyx::Wire::Reply reply;
        ZtPyx::Wire::decode(rest, reply);
        break;
    }
    case 2: {
        // Loading names a file, which an input must not choose.
        if (text.find("load") != std::string_view::npos) return 0;
        OrvixSrv::Value const answer = OrvixSrv::Json::parse(simulator().control(text));
        if (!answer.contains("ok")) fault("a control answer without \"ok\"");
        break;
    }
    default: {
        std::string error;
        PyxSim::Simulator::from_text(text, error);
        break;
    }
    }
    // Faults and the log of one input do not carry over to the next.
    simulator().clear_faults();
    simulator().clear_calls();
    return 0;
}
