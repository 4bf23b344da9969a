// What the host answers a web connection through its server-internal interfaces when what an operation needs
// is missing, and the symbol store and timers it serves.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Helper/client_info.h"
#include "host/ext_host.h"
#include "patience.h"
#include "requests/request_data.h"

namespace OrvixSrv {
namespace {

// Through the interfaces the web server holds: a missing connection or request, a session the host does not
// know and a client without a connection are refused plainly.
TEST(ExtHostConnectionFace, operations_refuse_missing_connections_and_unknown_sessions) {
    ExtHost host;
    ICommandHost& commands = host;
    IInternalExtHost& internal = host;
    Session session;
    session.set_id("unknown");
    ClientInfo const client;
    ResultPair out;

    struct Case {
        char const* operation;
        std::function<ErrorValue()> call;
        ErrorValue expected;
    };
    std::vector<Case> const cases = {
        {"admit_client", [&] { return commands.admit_client(nullptr).result(); }, ErrorValue::INVALID_PARAMETER},
        {"request_dequeue_command", [&] { return commands.request_dequeue_command(nullptr); },
         ErrorValue::INVALID_PARAMETER},
        {"update_session_record", [&] { return commands.update_session_record(session, client); },
         ErrorValue::SESSION_NOT_FOUND},
        {"preprocess_request",
         [&] { return commands.preprocess_request(out, nullptr, std::make_shared<RequestData>(), session).result(); },
         ErrorValue::INVALID_PARAMETER},
        {"preprocess_request's out answer", [&] { return out.result(); }, ErrorValue::INVALID_PARAMETER},
        {"execute_request",
         [&] { return commands.execute_request(nullptr, std::make_shared<RequestData>(), host.threading()); },
         ErrorValue::INVALID_PARAMETER},
        {"check_flood_protection with a name",
         [&] { return internal.check_flood_protection("10.0.0.1", std::string("/index.html"), 1).result(); },
         ErrorValue::FAIL},
        {"check_flood_protection without one",
         [&] { return internal.check_flood_protection("10.0.0.1", std::nullopt, 0).result(); }, ErrorValue::FAIL},
    };
    for (auto const& c : cases) EXPECT_EQ(c.call(), c.expected) << c.operation;
}

TEST(ExtHostConnectionFace, symbol_storage_is_the_configuration_store) {
    ExtHost host;
    ICommandHost& commands = host;
    EXPECT_EQ(commands.symbol_storage(), static_cast<ISymbolStorage*>(&host.config_handler()));
}

// A connection's timers live in the host pool; cancelling one through the host removes it, so its job runs at
// once as aborted instead of waiting for its delay.
TEST(ExtHostConnectionFace, cancel_delayed_removes_the_timer_from_the_host_pool) {
    // Declared before the host, so that they outlive its pool.
    std::mutex mutex;
    std::condition_variable ran;
    std::optional<TimerError> outcome;
    ExtHost host;
    uint64_t const id = host.threading().post_delayed(60000, [&](TimerError error) {
        std::lock_guard<std::mutex> lock(mutex);
        outcome = error;
        ran.notify_all();
    });
    ASSERT_NE(id, 0u);

    static_cast<ICommandHost&>(host).cancel_delayed(id);

    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(ran.wait_for(lock, Testing::kPatience, [&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, TimerError::Aborted);
}

}  // namespace
}  // namespace OrvixSrv
