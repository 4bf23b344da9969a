// The connection to a .NET extension process: against the stand-in container as a real child (its address
// from the output file, the real client connection on 127.0.0.1, requests and their answers, slow answers,
// a debugger), and against a connection that only records, for the states around cleanup.

#include "dotnet/extension_process_dotnet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "dotnet_test_support.h"
#include "network/remote_server.h"

namespace OrvixSrv {
namespace {

using DotnetTesting::kToken;
using DotnetTesting::RecordingHost;
using DotnetTesting::StandIn;
using DotnetTesting::TestDomain;
using Testing::eventually;
using Testing::json_value;
using Testing::kPatience;

// Exercises the request path of ExtensionProcessDotnet from connecting to cleanup. A send without
// a completion object blocks its caller until an answer, a timeout or cleanup; a send with one
// returns at once, and the outcome reaches the completion later. Requests that expect an answer
// count as pending until one of these ends them, which is why many cases finish by checking
// pending_count(). Cases that need real answers go through start(), while those about the
// bookkeeping hand in a RecordingConnection, where a request stays pending until the test ends it.
constexpr char kDomain[] = "DotnetExt";

using RecordingConnection = DotnetTesting::RecordingConnection;

// Records how an asynchronous call ended.
class RecordingCompletion final : public IAsyncDataStorage {
public:
    // May run on another thread than the test's. The two vectors grow together under the lock, so
    // results[i] and answers[i] describe the same call; the tests wait for count() before they
    // read them.
    void complete(ResultPair const& result, ExtensionProcessDotnet&,
                  std::shared_ptr<sep::ProcessResponse> answer) override {
        std::lock_guard<std::mutex> const lock(mutex);
        results.push_back(result.result());
        answers.push_back(answer);
    }
    std::size_t count() {
        std::lock_guard<std::mutex> const lock(mutex);
        return results.size();
    }
    std::mutex mutex;
    std::vector<ErrorValue> results;
    std::vector<std::shared_ptr<sep::ProcessResponse>> answers;
};

// Builds a new request on each call, so two of them can be pending side by side.
sep::ProcessRequest init_request() {
    return sep::ProcessRequest(sep::ProcessCommand("IOrvixSrvExt", "init", kDomain), Context(kDomain));
}

// Members are built in the order of their declaration, so creator_ has to stand before domain_,
// which is constructed from it.
class DotnetConnection : public ::testing::Test {
protected:
    DotnetConnection() : creator_(kDomain, json_value(R"({"NAME": "Sample", "ENABLED": true})")), domain_(creator_) {}

    // Host timeout and manifest have to be set before this call, as the cases about settings do,
    // because they expect the new object to show them straight away.
    std::shared_ptr<ExtensionProcessDotnet> make() {
        return std::make_shared<ExtensionProcessDotnet>(&domain_, &host_);
    }

    // Starts the stand-in with `scenario`, reads its address and connects with `token`.
    ResultPair start(ExtensionProcessDotnet& connection, std::string const& scenario,
                     std::string const& token = kToken) {
        // Fills stand_in_ and address_, so a test can look at the child and its address
        // afterwards.
        return DotnetTesting::connect_stand_in(connection, directory_, scenario, stand_in_, address_, token);
    }

    RecordingHost& host_ = RecordingHost::fresh();
    GuardedDomainData creator_;
    TestDomain domain_;
    File::testing::ScratchDirectory directory_;
    // Declared after directory_ and therefore destroyed before it, so the child's owner goes while
    // the directory still exists.
    std::unique_ptr<StandIn> stand_in_;
    std::string address_;
};

TEST_F(DotnetConnection, the_address_line_leads_to_the_process_and_a_request_is_answered) {
    auto connection = make();
    ASSERT_EQ(start(*connection, "").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(address_.rfind("ws://127.0.0.1:", 0), 0u) << address_;
    EXPECT_TRUE(connection->is_connected());
    // While connected, the state passed in comes back unchanged; after the cleanup below the same
    // question gives NotRunning.
    EXPECT_EQ(connection->domain_state(DomainState::Initialized), DomainState::Initialized);

    sep::ProcessRequest const request = init_request();
    ResultPair result;
    std::shared_ptr<sep::ProcessResponse> answer;
    connection->send_request(result, nullptr, request, true, answer, static_cast<int32_t>(kPatience.count()), 0);
    ASSERT_EQ(result.result(), ErrorValue::SUCCESS) << result.text();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->id, request.id);
    EXPECT_EQ(answer->command.method, "init");
    // std::get throws if the return value holds another type, so this line checks the type as well
    // as the value.
    EXPECT_EQ(std::get<ErrorValue>(answer->command.return_value.value()), ErrorValue::SUCCESS);
    EXPECT_EQ(connection->pending_count(), 0u);

    connection->cleanup(5000, false);
    EXPECT_FALSE(connection->is_connected());
    EXPECT_EQ(connection->domain_state(DomainState::Initialized), DomainState::NotRunning);
    // Read without polling: the child has ended by the time cleanup() returns.
    EXPECT_FALSE(stand_in_->process->running());
}

TEST_F(DotnetConnection, a_wrong_token_is_refused) {
    auto connection = make();
    // The refusal ends the wait for the upgrade at once, not by its time limit.
    ResultPair const result = start(*connection, "", "not-the-token");
    EXPECT_EQ(result.result(), ErrorValue::REMOTE_CONNECT) << result.text();
    EXPECT_FALSE(connection->is_connected());
}

// Here `result` only tells that the request was sent. The answer is handed to the completion, not
// to the `answer` argument.
TEST_F(DotnetConnection, an_asynchronous_call_completes_on_the_pool_with_its_answer) {
    auto connection = make();
    ASSERT_EQ(start(*connection, "").result(), ErrorValue::SUCCESS);
    auto completion = std::make_shared<RecordingCompletion>();
    sep::ProcessRequest const request = init_request();
    ResultPair result;
    std::shared_ptr<sep::ProcessResponse> answer;
    connection->send_request(result, completion, request, true, answer, 1000, 0);
    ASSERT_EQ(result.result(), ErrorValue::SUCCESS);
    ASSERT_TRUE(eventually([&] { return completion->count() == 1; }));
    EXPECT_EQ(completion->results[0], ErrorValue::SUCCESS);
    ASSERT_NE(completion->answers[0], nullptr);
    EXPECT_EQ(completion->answers[0]->id, request.id);
}

// The wait of 200 ms ends long before the answer, which is delayed by 3000 ms. The request also
// leaves the pending ones, so an answer that comes later finds no one waiting.
TEST_F(DotnetConnection, a_slow_answer_ends_the_wait_with_request_timeout) {
    auto connection = make();
    ASSERT_EQ(start(*connection, R"({"answers": {"IOrvixSrvExt.init": {"delayMs": 3000}}})").result(),
              ErrorValue::SUCCESS);
    ResultPair result;
    std::shared_ptr<sep::ProcessResponse> answer;
    connection->send_request(result, nullptr, init_request(), true, answer, 200, 0);
    EXPECT_EQ(result.result(), ErrorValue::EXTENSION_CONNECT);
    EXPECT_STREQ(result.text(), "request_timeout");
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(connection->pending_count(), 0u);
}

// With a debugger attached, the 100 ms limit no longer ends the wait, and the answer after 1500 ms
// is still taken.
TEST_F(DotnetConnection, an_attached_debugger_keeps_the_wait_past_its_timeout) {
    auto connection = make();
    ASSERT_EQ(start(*connection, R"({"answers": {"IOrvixSrvExt.init": {"delayMs": 1500}}})").result(),
              ErrorValue::SUCCESS);
    connection->set_debugger_status(1);
    EXPECT_TRUE(connection->debugger_attached());
    ResultPair result;
    std::shared_ptr<sep::ProcessResponse> answer;
    connection->send_request(result, nullptr, init_request(), true, answer, 100, 0);
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS) << result.text();
    EXPECT_NE(answer, nullptr);

    // Detaching keeps the waits going for one request timeout, without counting as attached.
    connection->set_request_timeout_ms(60000);
    connection->set_debugger_status(0);
    EXPECT_FALSE(connection->debugger_attached());
    EXPECT_TRUE(connection->keep_waiting());
    connection->release_debugger_wait();
    EXPECT_TRUE(connection->keep_waiting()) << "only an attached state is released";
    // Attached again, the same release does take effect and the waits stop being prolonged.
    connection->set_debugger_status(1);
    connection->release_debugger_wait();
    EXPECT_FALSE(connection->keep_waiting());
}

// Setting 0 after an attached state gives status 3, not 0. In that state keep_waiting() stays true
// until the timeout, here 200 ms, has passed.
TEST_F(DotnetConnection, the_detaching_state_ends_after_one_request_timeout) {
    host_.socket_timeout_ms = 200;
    auto connection = make();
    EXPECT_EQ(connection->request_timeout_ms(), 200);
    connection->set_debugger_status(2);
    connection->set_debugger_status(0);
    EXPECT_EQ(connection->debugger_status(), 3);
    EXPECT_TRUE(eventually([&] { return !connection->keep_waiting(); }));
}

TEST_F(DotnetConnection, takes_its_settings_from_the_manifest_and_the_host) {
    {
        GuardedDomainData& record = domain_.domain_data();
        // The record is written under its own mutex, and the scope gives that up before make()
        // builds the object that reads the manifest.
        MutexLock const lock(record.mutex);
        record.data.manifest = json_value(R"({"dotNetConfiguration": "Release", "dotNetTargetFramework": "net8.0"})");
    }
    host_.socket_timeout_ms = 1234;
    auto connection = make();
    EXPECT_EQ(connection->runtime_configuration(), "Release");
    EXPECT_EQ(connection->locked_dotnet_target_framework(), "net8.0");
    EXPECT_EQ(connection->request_timeout_ms(), 1234);
    EXPECT_EQ(connection->domain_name(), kDomain);
    EXPECT_EQ(connection->domain(), &domain_);
    EXPECT_EQ(connection->message_flags(), sep::kDefaultMessageFlags);
    EXPECT_EQ(connection->commit_config(Context(), ChangeSet()).result(), ErrorValue::NOT_IMPLEMENTED);
}

// A send without a connection fails at once and leaves nothing pending.
TEST_F(DotnetConnection, sending_without_a_connection_names_the_domain) {
    auto connection = make();
    ResultPair result;
    std::shared_ptr<sep::ProcessResponse> answer;
    connection->send_request(result, nullptr, init_request(), true, answer, 1000, 0);
    EXPECT_EQ(result.result(), ErrorValue::EXTENSION_CONNECT);
    EXPECT_STREQ(result.text(), "remote_session: DotnetExt");
    EXPECT_EQ(connection->pending_count(), 0u);
    EXPECT_EQ(connection->domain_state(DomainState::Initialized), DomainState::NotRunning);
    // A missing connection turns Initialized into NotRunning, but Invalid is passed through and
    // not hidden.
    EXPECT_EQ(connection->domain_state(DomainState::Invalid), DomainState::Invalid);
}

// Two calls are pending when cleanup comes, one asynchronous and one that blocks a thread, and
// each has its own ending: FINISHED without an answer for the first, "request_aborted" for the
// second.
TEST_F(DotnetConnection, cleanup_ends_waits_and_completions_and_refuses_new_waits) {
    auto connection = make();
    auto fake = std::make_shared<RecordingConnection>();
    connection->set_connection(fake);
    EXPECT_EQ(connection->domain_state(DomainState::Initialized), DomainState::Initialized);

    auto completion = std::make_shared<RecordingCompletion>();
    ResultPair async_result;
    std::shared_ptr<sep::ProcessResponse> ignored;
    connection->send_request(async_result, completion, init_request(), true, ignored, 1000, 0);
    ASSERT_EQ(async_result.result(), ErrorValue::SUCCESS);

    ResultPair waited;
    std::thread waiter([&] {
        std::shared_ptr<sep::ProcessResponse> answer;
        // The limit of 60000 ms is far beyond the test's length, so it is cleanup() that ends this
        // wait. `waited` is read only after join().
        connection->send_request(waited, nullptr, init_request(), true, answer, 60000, 0);
    });
    // Cleanup must not start before the thread's request is registered, or that request would be
    // refused as a new wait and not aborted.
    ASSERT_TRUE(eventually([&] { return connection->pending_count() == 2; }));
    int64_t const before = ExtensionProcessDotnet::object_count();
    connection->cleanup(0, false);
    waiter.join();
    // The count falls in cleanup() itself, while the test still holds the object.
    EXPECT_EQ(ExtensionProcessDotnet::object_count(), before - 1);
    EXPECT_TRUE(fake->disconnected.load());
    EXPECT_STREQ(waited.text(), "request_aborted");
    // No polling is needed, since the completion has been called before cleanup() returns.
    ASSERT_EQ(completion->count(), 1u);
    EXPECT_EQ(completion->results[0], ErrorValue::FINISHED);
    EXPECT_EQ(completion->answers[0], nullptr);

    // The connection still runs: a wait is refused, a plain send still goes out.
    ResultPair refused;
    connection->send_request(refused, nullptr, init_request(), true, ignored, 1000, 0);
    EXPECT_EQ(refused.result(), ErrorValue::EXTENSION_CONNECT);
    EXPECT_STREQ(refused.text(), "requests_completed");
    std::size_t const sent_before = fake->texts().size();
    ResultPair plain;
    // The fourth argument is false here, so no answer is expected and there is no wait to refuse.
    connection->send_request(plain, nullptr, init_request(), false, ignored, 1000, 0);
    EXPECT_EQ(plain.result(), ErrorValue::SUCCESS);
    EXPECT_EQ(fake->texts().size(), sent_before + 1);

    // Once the pool has stopped, a completion ends at once instead of never.
    auto late = std::make_shared<RecordingCompletion>();
    connection->complete_async(late, ResultPair(), nullptr);
    ASSERT_EQ(late->count(), 1u);
    EXPECT_EQ(late->results[0], ErrorValue::FINISHED);

    connection->cleanup(0, false);  // a second cleanup does nothing
    // The second cleanup must not lower the count again.
    EXPECT_EQ(ExtensionProcessDotnet::object_count(), before - 1);
}

TEST_F(DotnetConnection, an_unreadable_message_fails_the_asynchronous_calls_only) {
    auto connection = make();
    connection->set_connection(std::make_shared<RecordingConnection>());
    auto completion = std::make_shared<RecordingCompletion>();
    ResultPair result;
    std::shared_ptr<sep::ProcessResponse> ignored;
    connection->send_request(result, completion, init_request(), true, ignored, 1000, 0);
    ASSERT_EQ(connection->pending_count(), 1u);
    // The test takes the connection's part and delivers the text itself. The message cannot be
    // read as an answer to one request, so the pending asynchronous call is ended with
    // TYPE_MISMATCH and not left waiting.
    connection->on_message(R"({"id": -4})");
    ASSERT_TRUE(eventually([&] { return completion->count() == 1; }));
    EXPECT_EQ(completion->results[0], ErrorValue::TYPE_MISMATCH);
    EXPECT_EQ(connection->pending_count(), 0u);
}

TEST_F(DotnetConnection, the_stand_in_ends_when_its_parent_is_gone) {
    // A parent that is gone at once: the stand-in must end within its 5 s.
    StandIn stand_in(directory_, "", kToken, 999999999);
    // The limit of 30 s leaves ample room beyond the 5 s in which the child has to notice.
    EXPECT_TRUE(eventually([&] { return !stand_in.process->running(); }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace OrvixSrv
