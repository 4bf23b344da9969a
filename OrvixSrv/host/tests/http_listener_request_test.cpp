// The bridge between a web request and an extension's asynchronous HTTP listener, over a connection that
// records the parts it is handed and a listener that answers as each test tells it: the checks of a part, the
// flags the connection gets, the continuation through "next", the meeting of the chunks of a chunked body in
// either order, the last call after a failed write, and a late answer that the bridge must outlive.

#include "host/http_listener_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Helper/binary_data.h"
#include "WebSrv/http_request.h"
#include "fake_domain.h"
#include "file_handler_test_host.h"
#include "files/file_handler.h"
#include "json_values.h"
#include "null_connection.h"

namespace OrvixSrv {
namespace {

using OrvixWebSrv::HttpRequestFlag;
using Testing::json_value;

constexpr char kListenerDomain[] = "Ext";

// The parts a connection was handed, each with its flags; it answers with `result`.
class PartConnection : public Testing::NullConnection {
public:
    struct Handed {
        BinaryData part;
        uint32_t flags = 0;
        // Only which one: a real connection holds the callback until the part is written, not for ever.
        IHttpListenerRequestCallback const* callback = nullptr;
    };

    PartConnection() : NullConnection(7, "s-1") {}

    int send_response(IBinaryData& answer, Session const&, uint32_t flags,
                      std::shared_ptr<IHttpListenerRequestCallback> callback) override {
        std::lock_guard const lock(mutex_);
        handed_.push_back({*answer.binary_data(), flags, callback.get()});
        return result;
    }
    void close(int32_t, char const*) override { closed = true; }

    std::vector<Handed> handed() const {
        std::lock_guard const lock(mutex_);
        return handed_;
    }

    int result = 0;
    bool closed = false;

private:
    mutable std::mutex mutex_;
    std::vector<Handed> handed_;
};

// A part as a listener gives it: the JSON members, and the body bytes when `body` is not null.
Value part_of(char const* json, char const* body = nullptr) {
    Value part = json_value(json);
    if (body != nullptr) {
        part.get_object().insert("body", Value(Binary{std::strlen(body), reinterpret_cast<uint8_t const*>(body)}));
    }
    return part;
}

// Keeps every call it gets; answers at once with `reply` when one is set, else later through `answer`.
class KeptListener : public IOrvixSrvAsyncHttpListener {
public:
    struct Call {
        IAsyncHttpResponse* response = nullptr;
        Context context;
        Value request;
    };

    ResultPair on_http_request(Context const& context, IAsyncHttpResponse* response, Value& request) override {
        {
            std::lock_guard const lock(mutex);
            calls.push_back({response, context, request});
        }
        if (reply) {
            Value answer = *reply;
            reply_result = response->done(ResultPair(), context, request, answer);
        }
        return result;
    }

    // Answers call `index` with `part`.
    ResultPair answer(std::size_t index, Value part) {
        Call call;
        {
            std::lock_guard const lock(mutex);
            call = calls.at(index);
        }
        return call.response->done(ResultPair(), call.context, call.request, part);
    }
    std::size_t count() const {
        std::lock_guard const lock(mutex);
        return calls.size();
    }

    mutable std::mutex mutex;
    std::deque<Call> calls;
    std::optional<Value> reply;
    ResultPair reply_result;
    ResultPair result;
};

class SyncListener : public IOrvixSrvHttpListener {};

constexpr uint32_t kNoCache = HttpRequestFlag::NoCache;
constexpr uint32_t kFirst = HttpRequestFlag::HeaderPending;
constexpr uint32_t kLast = HttpRequestFlag::FinalChunk;
constexpr uint32_t kChunked = HttpRequestFlag::Chunked;

class HttpListenerRequestTest : public ::testing::Test {
protected:
    void SetUp() override { register_listener(&listener, ListenerType::AsyncHttp); }

    void register_listener(IOrvixSrvListener* target, ListenerType type, std::shared_ptr<IDomain> owner = nullptr) {
        files->erase_http_listener(kListenerDomain);
        Listener record;
        record.name = kListenerDomain;
        record.registrar = kListenerDomain;
        record.listener = target;
        record.type = type;
        record.owner = std::move(owner);
        files->insert_http_listener(kListenerDomain, record);
    }

    static std::shared_ptr<OrvixWebSrv::HttpRequest> web_request() {
        return std::make_shared<OrvixWebSrv::HttpRequest>(0, nullptr, nullptr, 0, nullptr);
    }
    // The request of the next chunk of `request`'s body, linked from it.
    static std::shared_ptr<OrvixWebSrv::ChunkedHttpRequest> next_chunk(OrvixWebSrv::HttpRequest& request,
                                                                       uint64_t number) {
        auto next = std::make_shared<OrvixWebSrv::ChunkedHttpRequest>(request, number);
        request.set_chunk_reader(next);
        return next;
    }

    std::shared_ptr<HttpListenerRequest> bridge(std::shared_ptr<OrvixWebSrv::HttpRequest> request) {
        return std::make_shared<HttpListenerRequest>(connection, std::move(request), files);
    }

    static Context caller() { return Context(kListenerDomain); }

    std::shared_ptr<FileHandler> files =
        Testing::make_test_file_handler(std::make_shared<Testing::FileHandlerTestHost::State>());
    std::shared_ptr<PartConnection> connection = std::make_shared<PartConnection>();
    KeptListener listener;
};

TEST_F(HttpListenerRequestTest, a_part_is_checked_and_handed_on_with_its_flags) {
    struct Case {
        char const* name;
        Value response;
        ErrorValue result;
        char const* text;
        // Whether a part reached the connection, and its flags.
        bool sent;
        uint32_t flags;
        char const* status;
        std::size_t body;
    };
    std::vector<Case> const cases = {
        {"one whole part", part_of(R"({"status":"HTTP/1.1 200 OK","headers":[{"Content-Length":"5"}]})", "hello"),
         ErrorValue::SUCCESS, "", true, 2096, "HTTP/1.1 200 OK", 5},
        {"chunked from the header", part_of(R"({"headers":[{"X":"1"},{"Transfer-Encoding":"Chunked"}]})"),
         ErrorValue::SUCCESS, "", true, kNoCache | kFirst | kLast | kChunked, "", 0},
        {"chunked from a length above the body", part_of(R"({"headers":[{"Content-Length":"100"}]})", "0123456789"),
         ErrorValue::SUCCESS, "", true, kNoCache | kFirst | kLast | kChunked, "", 10},
        {"a length that is no number is ignored", part_of(R"({"headers":[{"Content-Length":"abc"}]})", "abc"),
         ErrorValue::SUCCESS, "", true, kNoCache | kFirst | kLast, "", 3},
        {"a continuation follows", part_of(R"({"next":7})", "abc"), ErrorValue::SUCCESS, "", true, kNoCache | kFirst,
         "", 3},
        {"Null sends nothing", Value(), ErrorValue::SUCCESS, "", false, 0, "", 0},
        {"a text is no part", json_value(R"("HTTP/1.1 200 OK")"), ErrorValue::TYPE_MISMATCH, "", false, 0, "", 0},
        {"a status that is no text", part_of(R"({"status":200})"), ErrorValue::TYPE_MISMATCH, "status", false, 0, "",
         0},
        {"headers that are no vector", part_of(R"({"headers":{"X":"1"}})"), ErrorValue::TYPE_MISMATCH, "headers", false,
         0, "", 0},
        {"a body given as text", part_of(R"({"body":"abc"})"), ErrorValue::TYPE_MISMATCH, "body", false, 0, "", 0},
        // Each of these would start a header line of its own on the wire.
        {"a status with a line of its own", part_of(R"({"status":"HTTP/1.1 200 OK\r\nX-Injected: 1"})"),
         ErrorValue::TYPE_MISMATCH, "status", false, 0, "", 0},
        {"a status with a bare LF", part_of(R"({"status":"HTTP/1.1 200 OK\nX-Injected: 1"})"),
         ErrorValue::TYPE_MISMATCH, "status", false, 0, "", 0},
        {"a header value with a line break", part_of(R"({"headers":[{"X":"1\r\nSet-Cookie: a=b"}]})"),
         ErrorValue::TYPE_MISMATCH, "headers", false, 0, "", 0},
        {"a header name with a line break", part_of(R"({"headers":[{"X\r\nY":"1"}]})"), ErrorValue::TYPE_MISMATCH,
         "headers", false, 0, "", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        connection = std::make_shared<PartConnection>();
        listener.calls.clear();
        listener.reply = c.response;
        auto const request = web_request();
        auto const object = bridge(request);
        EXPECT_EQ(object->start(caller(), json_value(R"({"id":1})")).result(), ErrorValue::SKIP);
        EXPECT_EQ(listener.reply_result.result(), c.result);
        EXPECT_EQ(std::string(listener.reply_result.text()), c.text);
        EXPECT_EQ(listener.count(), 1u);
        // An exchange still open (a continuation, a Null or a refused part) waits for the connection, which
        // ends it at the latest with its last call.
        listener.reply.reset();
        object->cancel();
        auto const handed = connection->handed();
        ASSERT_EQ(handed.size(), c.sent ? 1u : 0u);
        if (!c.sent) continue;
        EXPECT_EQ(handed[0].flags, c.flags);
        EXPECT_EQ(handed[0].part.status_line(), c.status);
        EXPECT_EQ(handed[0].part.body().size(), c.body);
        EXPECT_EQ(handed[0].callback, static_cast<IHttpListenerRequestCallback const*>(object.get()));
        // The chunked coding holds for the rest of the web request's answer.
        EXPECT_EQ(request->flags() & kChunked, c.flags & kChunked);
    }
}

TEST_F(HttpListenerRequestTest, a_null_answer_keeps_the_first_part_for_the_next_one) {
    auto const object = bridge(web_request());
    ASSERT_EQ(object->start(caller(), json_value(R"({"id":1})")).result(), ErrorValue::SKIP);
    EXPECT_EQ(listener.answer(0, Value()).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(listener.answer(0, part_of(R"({"status":"HTTP/1.1 204 No Content"})")).result(), ErrorValue::SUCCESS);
    auto const handed = connection->handed();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].flags, kNoCache | kFirst | kLast);
}

TEST_F(HttpListenerRequestTest, a_continuation_calls_the_listener_again_once_the_part_was_written) {
    auto const object = bridge(web_request());
    ASSERT_EQ(object->start(caller(), json_value(R"({"id":3})")).result(), ErrorValue::SKIP);
    ASSERT_EQ(listener.count(), 1u);
    EXPECT_EQ(listener.answer(0, part_of(R"({"status":"HTTP/1.1 200 OK","next":7})", "one")).result(),
              ErrorValue::SUCCESS);
    // Nothing more until the connection has written the part.
    EXPECT_EQ(listener.count(), 1u);
    EXPECT_EQ(object->resume().result(), ErrorValue::SUCCESS);
    ASSERT_EQ(listener.count(), 2u);
    EXPECT_EQ(listener.calls[1].request["next"].get_int64(), 7);
    EXPECT_EQ(listener.calls[1].request["id"].get_int64(), 3);
    EXPECT_EQ(listener.answer(1, part_of("{}", "two")).result(), ErrorValue::SUCCESS);
    auto const handed = connection->handed();
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].flags, kNoCache | kFirst);
    EXPECT_EQ(handed[1].flags, kNoCache | kLast);

    // A failed write of the last part: the listener's last call carries "canceled" and no "next" any more.
    object->cancel();
    ASSERT_EQ(listener.count(), 3u);
    EXPECT_TRUE(listener.calls[2].request["canceled"].get_bool());
    EXPECT_FALSE(listener.calls[2].request.contains("next"));
}

TEST_F(HttpListenerRequestTest, a_failed_write_calls_the_listener_once_more_with_canceled) {
    auto const object = bridge(web_request());
    ASSERT_EQ(object->start(caller(), json_value(R"({"id":1})")).result(), ErrorValue::SKIP);
    listener.answer(0, part_of(R"({"next":1})", "one"));
    object->cancel();
    ASSERT_EQ(listener.count(), 2u);
    EXPECT_TRUE(listener.calls[1].request["canceled"].get_bool());
    EXPECT_EQ(listener.calls[1].request["next"].get_int64(), 1);
    // Once only; and a continuation asked for after it calls nobody.
    object->cancel();
    EXPECT_EQ(object->resume().result(), ErrorValue::SUCCESS);
    EXPECT_EQ(listener.count(), 2u);
    // A part the listener still had on its way is not sent.
    EXPECT_EQ(listener.answer(1, part_of("{}", "late")).result(), ErrorValue::FINISHED);
    EXPECT_EQ(connection->handed().size(), 1u);
}

TEST_F(HttpListenerRequestTest, who_answers_when_the_listener_cannot) {
    SyncListener sync;
    auto const unloading = std::make_shared<Testing::FakeDomain>(kListenerDomain, DomainState::Unloading);
    struct Case {
        char const* name;
        std::function<void()> arrange;
        ErrorValue result;
        std::size_t calls;
    };
    std::vector<Case> const cases = {
        {"no HTTP listener for the domain", [&] { files->erase_http_listener(kListenerDomain); },
         ErrorValue::NOT_IMPLEMENTED, 0},
        {"only a synchronous one", [&] { register_listener(&sync, ListenerType::Http); }, ErrorValue::NOT_IMPLEMENTED,
         0},
        {"the domain unloads", [&] { register_listener(&listener, ListenerType::AsyncHttp, unloading); },
         ErrorValue::FINISHED, 0},
        {"the listener refuses", [&] { listener.result = ResultPair(ErrorValue::INVALID_PARAMETER, "no"); },
         ErrorValue::INVALID_PARAMETER, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        register_listener(&listener, ListenerType::AsyncHttp);
        listener.calls.clear();
        listener.result = ResultPair();
        c.arrange();
        std::weak_ptr<HttpListenerRequest> watch;
        {
            auto const object = bridge(web_request());
            watch = object;
            EXPECT_EQ(object->start(caller(), json_value(R"({"id":1})")).result(), c.result);
        }
        EXPECT_EQ(listener.count(), c.calls);
        EXPECT_TRUE(connection->handed().empty());
        // Nothing will answer, so nothing keeps the bridge.
        EXPECT_TRUE(watch.expired());
    }
}

TEST_F(HttpListenerRequestTest, a_late_answer_finds_the_bridge_after_the_listener_returned) {
    std::weak_ptr<HttpListenerRequest> watch;
    {
        auto const object = bridge(web_request());
        watch = object;
        ASSERT_EQ(object->start(caller(), json_value(R"({"id":1})")).result(), ErrorValue::SKIP);
    }
    // The route dropped its reference; the listener holds only the raw pointer it was handed.
    ASSERT_FALSE(watch.expired());
    std::thread later([&] {
        EXPECT_EQ(listener.answer(0, part_of(R"({"status":"HTTP/1.1 200 OK"})", "late")).result(), ErrorValue::SUCCESS);
    });
    later.join();
    auto const handed = connection->handed();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].flags, kNoCache | kFirst | kLast);
    EXPECT_EQ(std::string(handed[0].part.body().begin(), handed[0].part.body().end()), "late");
    // The last part was handed on: the bridge no longer keeps itself (the connection would hold it until the
    // part was written).
    EXPECT_TRUE(watch.expired());
}

TEST_F(HttpListenerRequestTest, the_next_chunk_reaches_the_listener_only_after_the_one_before_was_answered) {
    for (bool const next_starts_first : {true, false}) {
        SCOPED_TRACE(next_starts_first ? "the next chunk's start comes first" : "the answer comes first");
        connection = std::make_shared<PartConnection>();
        listener.calls.clear();
        auto const first = web_request();
        auto const second = next_chunk(*first, 2);
        auto const one = bridge(first);
        auto const two = bridge(second);
        ASSERT_EQ(one->start(caller(), json_value(R"({"id":1})")).result(), ErrorValue::SKIP);
        ASSERT_EQ(listener.count(), 1u);
        if (next_starts_first) {
            EXPECT_EQ(two->start(caller(), json_value(R"({"id":2})")).result(), ErrorValue::SKIP);
            EXPECT_EQ(listener.count(), 1u);
            // Answering the first chunk hands the part on and lets the second in.
            EXPECT_EQ(listener.answer(0, part_of(R"({"headers":[{"Transfer-Encoding":"chunked"}]})", "got 1")).result(),
                      ErrorValue::SUCCESS);
            ASSERT_EQ(listener.count(), 2u);
        } else {
            EXPECT_EQ(listener.answer(0, part_of(R"({"headers":[{"Transfer-Encoding":"chunked"}]})", "got 1")).result(),
                      ErrorValue::SUCCESS);
            EXPECT_EQ(listener.count(), 1u);
            EXPECT_EQ(two->start(caller(), json_value(R"({"id":2})")).result(), ErrorValue::SKIP);
            ASSERT_EQ(listener.count(), 2u);
        }
        EXPECT_EQ(listener.calls[1].request["id"].get_int64(), 2);
        // Once its part is written, the first chunk's exchange is over: the connection's call asks for nothing.
        EXPECT_EQ(one->resume().result(), ErrorValue::SUCCESS);
        EXPECT_EQ(listener.count(), 2u);
        EXPECT_EQ(listener.answer(1, part_of("{}", "got 2")).result(), ErrorValue::SUCCESS);
        auto const handed = connection->handed();
        ASSERT_EQ(handed.size(), 2u);
        // A chunk with a successor never ends the answer; the last chunk's part does.
        EXPECT_EQ(handed[0].flags, kNoCache | kFirst | kChunked);
        EXPECT_EQ(handed[1].flags & kLast, kLast);
    }
}

TEST_F(HttpListenerRequestTest, a_refused_part_keeps_the_next_chunk_waiting_and_a_cancel_releases_it) {
    auto const first = web_request();
    auto const second = next_chunk(*first, 2);
    auto const one = bridge(first);
    std::weak_ptr<HttpListenerRequest> watch;
    {
        auto const two = bridge(second);
        watch = two;
        ASSERT_EQ(one->start(caller(), json_value(R"({"id":1})")).result(), ErrorValue::SKIP);
        EXPECT_EQ(two->start(caller(), json_value(R"({"id":2})")).result(), ErrorValue::SKIP);
    }
    // A malformed answer is no answer: the second chunk is not lost, it still waits.
    EXPECT_EQ(listener.answer(0, part_of(R"({"body":"text"})")).result(), ErrorValue::TYPE_MISMATCH);
    EXPECT_EQ(listener.count(), 1u);
    EXPECT_FALSE(watch.expired());
    // The connection fails: the waiting chunk, which the listener never saw, is let go without a call.
    one->cancel();
    EXPECT_EQ(listener.count(), 2u);
    EXPECT_TRUE(listener.calls[1].request["canceled"].get_bool());
    EXPECT_EQ(listener.calls[1].request["id"].get_int64(), 1);
    EXPECT_TRUE(watch.expired());
}

TEST_F(HttpListenerRequestTest, a_listener_that_stops_in_the_middle_of_its_answer_ends_the_connection) {
    auto const object = bridge(web_request());
    ASSERT_EQ(object->start(caller(), json_value(R"({"id":1})")).result(), ErrorValue::SKIP);
    listener.answer(0, part_of(R"({"next":1})", "one"));
    listener.result = ResultPair(ErrorValue::FAIL);
    EXPECT_EQ(object->resume().result(), ErrorValue::FAIL);
    // The head has gone out; no status answer can follow it, and the client would wait for the rest.
    EXPECT_TRUE(connection->closed);
}

}  // namespace
}  // namespace OrvixSrv
