/*
 * Gives the client library a connection that decodes each request frame, has the simulator handle
 * it in the same process and encodes the outcome as the reply.
 */
#include "in_process_router.h"

namespace PyxSim {

namespace {

class InProcessConnection final : public ZtPyx::IRouterConnection {
public:
    explicit InProcessConnection(Simulator& simulator) : simulator_(simulator) {}

    bool exchange(std::vector<uint8_t> const& frame, std::vector<uint8_t>& reply, uint32_t& latency_ms) override {
        ZtPyx::Wire::Request request;
        if (!ZtPyx::Wire::decode(frame, request)) return false;
        Simulator::Outcome const outcome = simulator_.handle(request);
        // A dropped request returns before reply and latency_ms are written, just as a frame that
        // does not decode.
        if (outcome.drop) return false;
        reply = ZtPyx::Wire::encode(outcome.reply);
        latency_ms = outcome.latency_ms;
        return true;
    }

private:
    Simulator& simulator_;
};

}  // namespace

std::unique_ptr<ZtPyx::IRouterConnection> InProcessRouter::connect() {
    if (!accepting_) return nullptr;
    return std::make_unique<InProcessConnection>(simulator_);
}

}  // namespace PyxSim
