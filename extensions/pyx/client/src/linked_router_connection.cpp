#include <utility>

#include "router_connection.h"

namespace ZtPyx {

namespace {

// The router answers at once; its latency only decides whether the answer counts as come in time, so tests of
// timeouts run without waiting for them.
class LinkedRouterConnection final : public RouterConnection {
public:
    explicit LinkedRouterConnection(std::unique_ptr<IRouterConnection> link) : link_(std::move(link)) {}

    ExchangeOutcome exchange(Wire::Request const& request, Wire::Reply& reply, uint32_t timeout_ms) override {
        std::vector<uint8_t> answer;
        uint32_t latency_ms = 0;
        if (!link_->exchange(Wire::encode(request), answer, latency_ms)) return ExchangeOutcome::Lost;
        if (latency_ms > timeout_ms) return ExchangeOutcome::TimedOut;
        Wire::Reply decoded;
        if (!Wire::decode(answer, decoded) || decoded.invoke_id != request.invoke_id) return ExchangeOutcome::Lost;
        reply = std::move(decoded);
        return ExchangeOutcome::Answered;
    }

private:
    std::unique_ptr<IRouterConnection> const link_;
};

}  // namespace

std::unique_ptr<RouterConnection> connect_linked_router(IRouterLink& link) {
    std::unique_ptr<IRouterConnection> connection = link.connect();
    if (!connection) return nullptr;
    return std::make_unique<LinkedRouterConnection>(std::move(connection));
}

}  // namespace ZtPyx
