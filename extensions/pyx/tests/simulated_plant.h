#pragma once

// The simulated runtime in the test's own process, attached to the client library for the life of the
// fixture: every port the code under test opens talks to it, and its call log shows what was sent.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Helper/json_text.h"
#include "ZtPyxRouterLink.h"
#include "device_addresses.h"
#include "in_process_router.h"
#include "pyx_ports.h"
#include "simulator.h"

namespace OrvixPyx::Testing {

inline std::string sample_description() {
    std::ifstream file(ORVIX_PYX_SAMPLE);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline QelAddr const kRuntime851 = make_qel_addr({5, 23, 100, 7, 1, 1}, 851);
inline QelAddr const kRuntime801 = make_qel_addr({5, 23, 100, 7, 1, 1}, 801);

class SimulatedPlant {
public:
    explicit SimulatedPlant(std::string const& description = sample_description()) {
        std::string error;
        simulator_ = PyxSim::Simulator::from_text(description, error);
        if (!simulator_) {
            ADD_FAILURE() << error;
            return;
        }
        router_ = std::make_unique<PyxSim::InProcessRouter>(*simulator_);
        ZtPyxAttachRouter(router_.get());
    }
    ~SimulatedPlant() { ZtPyxAttachRouter(nullptr); }
    SimulatedPlant(SimulatedPlant const&) = delete;
    SimulatedPlant& operator=(SimulatedPlant const&) = delete;

    PyxSim::Simulator& simulator() { return *simulator_; }
    PyxSim::InProcessRouter& router() { return *router_; }
    // A control operation; fails the test unless it succeeds.
    std::string control(std::string const& line) {
        std::string const answer = simulator_->control(line);
        OrvixSrv::Value const parsed = OrvixSrv::Json::parse(answer);
        EXPECT_TRUE(parsed.contains("ok") && parsed["ok"].get_bool()) << line << " -> " << answer;
        return answer;
    }

private:
    std::unique_ptr<PyxSim::Simulator> simulator_;
    std::unique_ptr<PyxSim::InProcessRouter> router_;
};

// A port of the client library for one test.
class OpenPort {
public:
    OpenPort() : port_(open_pyx_port()) {}
    ~OpenPort() { close_pyx_port(port_); }
    OpenPort(OpenPort const&) = delete;
    OpenPort& operator=(OpenPort const&) = delete;
    int32_t get() const { return port_; }

private:
    int32_t port_;
};

}  // namespace OrvixPyx::Testing
