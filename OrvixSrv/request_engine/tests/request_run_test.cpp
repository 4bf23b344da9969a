// The request objects and the runs of requests and subscriptions: who owes how many answers, who receives
// a group, and when a subscription runs again.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace OrvixSrv {
namespace {

using namespace std::chrono_literals;
using Testing::AsyncRequestListener;
using Testing::EngineFixture;
using Testing::RecordingCallback;
using Testing::RecordingConnection;
using Testing::SyncRequestListener;

class RequestRun : public EngineFixture {};

TEST_F(RequestRun, each_domain_owes_the_answers_of_the_listeners_that_receive_its_group) {
    add_domain("Line");
    add_domain("Press");
    add_domain("Drill");
    add_domain("Saw");
    SyncRequestListener line_first;
    SyncRequestListener line_second;
    AsyncRequestListener press_per_command(true);
    AsyncRequestListener press_second(true);
    AsyncRequestListener drill_per_group(false);
    listen("Line", line_first);
    listen("Line", line_second);
    listen("Press", press_per_command);
    listen("Press", press_second);
    listen("Drill", drill_per_group);
    auto const request = decode(R"({"requestType": "ReadWrite", "commands": [
        {"symbol": "Line.Speed"}, {"symbol": "Line.Mode"}, {"symbol": "Press.Force"}, {"symbol": "Press.Force"},
        {"symbol": "Press.Force"}, {"symbol": "Drill.Depth"}, {"symbol": "Drill.Depth"}, {"symbol": "Saw.Blade"},
        {"symbol": "ListDomains"}, {"symbol": "Heartbeat"}]})");
    auto const run = AsyncRequest::create(*handler_, Context(), request, 0);
    run->process();

    struct Case {
        char const* domain;
        uint64_t owed;
    };
    // Two synchronous listeners answer once each; of two asynchronous listeners only the first receives
    // the group, here one answer per command; a domain without listeners answers once; the server one
    // answer per command.
    Case const cases[] = {{"Line", 2}, {"Press", 3}, {"Drill", 1}, {"Saw", 1}, {"OrvixSrv", 2}};
    for (Case const& c : cases) EXPECT_EQ(run->expected_answers(c.domain), c.owed) << c.domain;
}

TEST_F(RequestRun, only_the_first_asynchronous_listener_receives_the_group_and_its_answer_completes_it) {
    add_domain("Press");
    AsyncRequestListener first(true, 2ms);
    AsyncRequestListener second(true);
    second.answer = false;
    listen("Press", first);
    listen("Press", second);
    auto const answer = run_once({"Press.Force", "Press.Force"});
    ASSERT_TRUE(answer);
    EXPECT_EQ(first.calls.load(), 1);
    EXPECT_EQ(second.calls.load(), 0);
    EXPECT_EQ(answer->command_groups.at("Press")[1]->read_value().get_int32(), 7);
    first.join();
}

TEST_F(RequestRun, command_done_counts_down_and_the_last_answer_finishes_the_group) {
    auto const request = decode(R"({"requestType": "ReadWrite", "commands": [
        {"symbol": "Press.Force"}, {"symbol": "Press.Force"}, {"symbol": "Press.Force"}]})");
    auto const run = AsyncRequest::create(*handler_, Context(), request, 0);
    run->set_expected_answers("Press", 3);
    CommandGroup& group = request->command_groups.at("Press");
    EXPECT_EQ(run->command_done(Context(), &group, group[0]).result(), ErrorValue::IGNORE);
    EXPECT_EQ(run->command_done(Context(), &group, group[1]).result(), ErrorValue::IGNORE);
    EXPECT_EQ(run->expected_answers("Press"), 1u);
    EXPECT_EQ(run->command_done(Context(), &group, group[2]).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(run->expected_answers("Press"), 0u);
    // A domain that owes nothing more changes nothing.
    EXPECT_EQ(run->command_done(Context(), &group, group[2]).result(), ErrorValue::IGNORE);
    EXPECT_EQ(request->run_count, 1u);
}

TEST_F(RequestRun, a_listener_that_refuses_the_group_answers_every_command_with_its_refusal) {
    add_domain("Press");
    AsyncRequestListener refusing(true);
    refusing.refusal = ResultPair(ErrorValue::ENDPOINT_BUSY, "press is busy");
    listen("Press", refusing);
    auto const answer = run_once({"Press.Force", "Press.Force", "Press.Force"});
    ASSERT_TRUE(answer);
    for (std::size_t i = 0; i < 3; ++i) {
        Command const& command = command_of(*answer, "Press", i);
        EXPECT_EQ(command.extension_result(), static_cast<uint32_t>(ErrorValue::ENDPOINT_BUSY));
        EXPECT_STREQ(command.reason(), "press is busy");
    }
}

TEST_F(RequestRun, subscriptions_get_ids_in_order_and_a_read_write_request_keeps_none) {
    add_domain("Line");
    SyncRequestListener listener;
    listen("Line", listener);
    struct Case {
        char const* type;
        uint32_t subscription_id;
    };
    Case const cases[] = {{"Subscription", 1}, {"ReadWrite", 0}, {"Subscription", 2}, {"Event", 3}};
    uint32_t socket = 40;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.type);
        ++socket;
        auto const connection = std::make_shared<RecordingConnection>(socket, "s" + std::to_string(socket));
        start(connection, decode(std::string(R"({"requestType": ")") + c.type +
                                 R"(", "intervalTime": 1000, "commands": [{"symbol": "Line.Speed"}]})"));
        ASSERT_TRUE(Testing::eventually([&] { return connection->answer_count() == 1; }));
        std::optional<RequestInFlight> const entry =
            host_.sessions().snapshot_request(connection->answer(0)->request_hash);
        if (c.subscription_id != 0) {
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->subscription_id, c.subscription_id);
        }
        host_.sessions().remove_connection(connection);
    }
    EXPECT_EQ(handler_->subscription_count(), 3u);
}

// "intervalTime" 3 runs every 5 ms: each run starts at least 5 ms after the previous answer, and never while
// the previous run is still waiting for its listener.
TEST_F(RequestRun, a_short_interval_re_runs_every_five_milliseconds_without_overlap) {
    add_domain("Press");
    AsyncRequestListener listener(false, 3ms);
    listen("Press", listener);
    auto const connection = std::make_shared<RecordingConnection>(60, "session-60");
    start(connection, decode(R"({"requestType": "Subscription", "intervalTime": 3, "commands": [
        {"symbol": "Press.Force"}]})"));
    ASSERT_TRUE(Testing::eventually([&] { return listener.calls.load() >= 12; }));
    host_.sessions().remove_connection(connection);
    int const calls_at_end = listener.calls.load();
    std::this_thread::sleep_for(40ms);
    listener.join();

    EXPECT_EQ(listener.most_in_flight.load(), 1);
    // After the connection left, at most the run already under way ended; none followed.
    EXPECT_LE(listener.calls.load(), calls_at_end + 1);
    std::vector<std::chrono::steady_clock::time_point> const starts = listener.start_times();
    std::vector<std::chrono::steady_clock::time_point> const answers = listener.answer_times();
    ASSERT_GE(answers.size(), 10u);
    for (std::size_t i = 1; i < 10; ++i) {
        auto const pause = starts[i] - answers[i - 1];
        EXPECT_GE(pause, 4500us) << "run " << i;
        EXPECT_LT(pause, 1s) << "run " << i;
    }
    // The first run of a subscription is always handed over; later runs in which nothing changed go only
    // to connections due an answer.
    EXPECT_EQ(connection->answer_count(), 1u);
}

TEST_F(RequestRun, commands_refused_before_dispatch_are_withheld_from_the_listener_and_keep_their_place) {
    add_domain("Line");
    struct Seen : SyncRequestListener {
        void on_request(Context const& context, CommandGroup* group) override {
            names.clear();
            for (std::size_t i = 0; i < group->size(); ++i) names.emplace_back((*group)[i]->name());
            SyncRequestListener::on_request(context, group);
        }
        std::vector<std::string> names;
    } listener;
    listen("Line", listener);
    auto const request = decode(R"({"requestType": "ReadWrite", "commands": [
        {"symbol": "Line.Speed"}, {"symbol": "Line.Mode"}, {"symbol": "Line.Count"}]})");
    // The middle command carries its answer already.
    CommandGroup& group = request->command_groups.at("Line");
    ICommandMapper* const middle = group[1]->mapper();
    auto const run = AsyncRequest::create(*handler_, Context(), request, 0);
    run->process();
    middle->set_state_flags(middle->state_flags() | 0x8);
    middle->set_server_result(ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_EQ(run->dispatch_group(Context("Line"), &group), ErrorValue::SUCCESS);
    EXPECT_EQ(listener.names, (std::vector<std::string>{"Line.Speed", "Line.Count"}));
    ASSERT_EQ(group.size(), 3u);
    EXPECT_STREQ(group[1]->name(), "Line.Mode");
    EXPECT_EQ(group[1]->server_result(), ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_STREQ(group[0]->read_value().get_string(), "Line.Speed");
    EXPECT_STREQ(group[2]->read_value().get_string(), "Line.Count");
}

}  // namespace
}  // namespace OrvixSrv

namespace OrvixSrv {
namespace {

// The host's entry registers the request and tells the command listener of the server domain, which runs it.
TEST_F(RequestRun, a_request_the_host_takes_in_runs_through_the_registered_command_listener) {
    add_domain("Line");
    SyncRequestListener listener;
    listen("Line", listener);
    ASSERT_EQ(host_.register_listener(Context("OrvixSrv"), handler_.get(), nullptr, nullptr), ErrorValue::SUCCESS);
    auto const connection = std::make_shared<RecordingConnection>(80, "session-80");
    auto const request = decode(R"({"requestType": "ReadWrite", "id": 12, "commands": [
        {"symbol": "Line.Speed"}, {"symbol": "ListDomains"}]})");
    ASSERT_EQ(host_.requests().execute_request(connection, request, host_.threading()), ErrorValue::SUCCESS);
    ASSERT_TRUE(Testing::eventually([&] { return connection->answer_count() == 1; }));
    auto const answer = connection->answer(0);
    EXPECT_EQ(answer->id, 12);
    EXPECT_STREQ(command_of(*answer, "Line").read_value().get_string(), "Line.Speed");
    EXPECT_EQ(command_of(*answer, "OrvixSrv").server_result(), ErrorValue::SUCCESS);
    EXPECT_TRUE(command_of(*answer, "OrvixSrv").read_value()["OrvixSrv"].bound());
    EXPECT_EQ(listener.calls.load(), 1);
    host_.unregister_listener(Context("OrvixSrv"), handler_.get());
}

}  // namespace
}  // namespace OrvixSrv

namespace OrvixSrv {
namespace {

// A listener that answers a group twice: the second answer changes nothing, so a subscription keeps one
// chain of runs and the connection one answer per run.
class TwiceAnswering : public IOrvixSrvAsyncRequestListener {
public:
    ResultPair on_request(Context const& context, IAsyncRequestResponse* response, CommandGroup* group) override {
        ++calls;
        // The request is held by the caller while on_request runs, so the second call reaches a live object.
        second = response->done(context, group).result();
        repeated = response->done(context, group).result();
        returned = true;
        return {};
    }
    bool answers_per_command() const override { return false; }
    std::atomic<int> calls{0};
    std::atomic<ErrorValue> second{ErrorValue::SUCCESS};
    std::atomic<ErrorValue> repeated{ErrorValue::SUCCESS};
    // The answer reaches the connection inside the first done: the test waits for the call to end.
    std::atomic<bool> returned{false};
};

TEST_F(RequestRun, a_group_answered_twice_finishes_its_run_once) {
    add_domain("Press");
    TwiceAnswering listener;
    listen("Press", listener);
    auto const answer = run_once({"Press.Force"});
    ASSERT_TRUE(answer);
    ASSERT_TRUE(Testing::eventually([&] { return listener.returned.load(); }));
    EXPECT_EQ(listener.second, ErrorValue::SUCCESS);
    EXPECT_EQ(listener.repeated, ErrorValue::IGNORE);
    EXPECT_EQ(answer->run_count, 1u);
}

}  // namespace
}  // namespace OrvixSrv

namespace OrvixSrv {
namespace {

// An extension's asynchronous execution: the callback is told once, with the failure of the first group in
// domain order that failed, and the caller's group gets the answers of the first group.
TEST_F(RequestRun, an_extensions_execution_reports_its_first_failed_group_once) {
    add_domain("Line");
    SyncRequestListener listener;
    listen("Line", listener);
    struct Case {
        char const* commands;
        ErrorValue expected;
    };
    Case const cases[] = {
        {R"([{"symbol": "Line.Speed"}, {"symbol": "Line.Mode"}])", ErrorValue::SUCCESS},
        {R"([{"symbol": "Line.Speed"}, {"symbol": "X.Thing"}])", ErrorValue::INVALID_DOMAIN},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.commands);
        auto const request = decode(std::string(R"({"requestType": "ReadWrite", "commands": )") + c.commands + "}");
        // What the host gives a request of an extension that runs with the server's rights.
        request->user_groups.auth_required = false;
        CommandGroup caller("Line");
        RecordingCallback callback;
        auto const run = ApiCallbackRequest::create(*handler_, Context(), request, &caller, &callback, false);
        handler_->run_request(run, Context(), RunOptions{});
        ASSERT_TRUE(Testing::eventually([&] { return run->reported().has_value(); }));
        EXPECT_EQ(callback.results(), std::vector<ErrorValue>{c.expected});
        ASSERT_GE(caller.size(), 1u);
        EXPECT_STREQ(caller[0]->read_value().get_string(), "Line.Speed");
    }
}

}  // namespace
}  // namespace OrvixSrv
