// The operations that the server's own view of a connection adds: each reaches its own override through the
// interface the host holds, and the base's operations stay reachable through it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Helper/client_info.h"
#include "OrvixSrv/ConnectionHost.h"
#include "WebSrv/connection_interfaces.h"
#include "fake_connection.h"

namespace OrvixWebSrv {
namespace {

// The answer records stay opaque to the interface; the test hands over addresses of its own.
struct Opaque {
    int byte = 0;
};

// Each override appends a line made of its own name and, for the calls that take them, the
// arguments that matter, then returns a fixed value. The three send_response overloads return 10,
// 11 and 12, so a call that lands on the wrong one shows both in the record and in the result.
// is_websocket and is_internal both return true, so only the record tells them apart.
class RecordingConnection : public testing::QuietConnection {
public:
    int send_response(std::shared_ptr<OrvixSrv::BinaryData>, OrvixSrv::Session const&, uint32_t flags,
                      std::shared_ptr<IRequest>, std::shared_ptr<OrvixSrv::IActiveFile>) override {
        calls.push_back("send_response with file(" + std::to_string(flags) + ")");
        return 10;
    }
    int send_response(OrvixSrv::IBinaryData&, OrvixSrv::Session const&, uint32_t flags) override {
        calls.push_back("send_response(" + std::to_string(flags) + ")");
        return 11;
    }
    int send_response(OrvixSrv::IBinaryData&, OrvixSrv::Session const& session, uint32_t flags,
                      std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback> listener) override {
        // The flags are written in decimal, so 0x20 is recorded as 32. The listener is reduced to
        // whether one was passed, and its methods are not called.
        calls.push_back(std::string("send_response raw(") + session.id() + "," + std::to_string(flags) + "," +
                        (listener ? "listener" : "none") + ")");
        return 12;
    }
    OrvixSrv::ErrorValue send_text(std::string const& text) override {
        calls.push_back("send_text(" + text + ")");
        // The test casts this value to int and expects 1.
        return OrvixSrv::ErrorValue::FINISHED;
    }
    OrvixSrv::ClientInfo client_info() const override {
        calls.push_back("client_info()");
        OrvixSrv::ClientInfo client;
        client.client_ip = "10.1.2.3";
        return client;
    }
    bool is_websocket() const override {
        calls.push_back("is_websocket()");
        return true;
    }
    bool is_internal() const override {
        calls.push_back("is_internal()");
        return true;
    }

    // Mutable because client_info, is_websocket and is_internal are const and still have to record
    // their call.
    mutable std::vector<std::string> calls;
};

// Does nothing when called; the test needs it only as a non-null listener to pass along.
class Listener : public OrvixSrv::IHttpListenerRequestCallback {
public:
    OrvixSrv::ResultPair start(OrvixSrv::Context const&, OrvixSrv::Value const&) override { return {}; }
    OrvixSrv::ResultPair resume() override { return {}; }
    void cancel() override {}
};

TEST(ConnectionSyncHost, every_operation_reaches_its_own_override) {
    auto const connection = std::make_shared<RecordingConnection>();
    // The calls go through the interface pointer, so overloads are chosen from what the interface
    // declares and not from what RecordingConnection declares.
    std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost> const host = connection;
    Opaque record;
    // The object behind this reference is an Opaque, so no override may use the answer it is
    // given; those above leave that parameter unnamed.
    auto& answer = reinterpret_cast<OrvixSrv::IBinaryData&>(record);
    OrvixSrv::Session session;
    session.set_id("s-9");

    // Every result is turned into text, so that int, enum, string and bool answers fit one table.
    struct Case {
        std::function<std::string()> call;
        char const* recorded;
        char const* answered;
    };
    std::vector<Case> const cases = {
        {[&] { return std::to_string(host->send_response(answer, session, 0x20, std::make_shared<Listener>())); },
         "send_response raw(s-9,32,listener)", "12"},
        {[&] { return std::to_string(host->send_response(answer, session, 0x20, nullptr)); },
         "send_response raw(s-9,32,none)", "12"},
        // The base's overloads are still found through the derived interface.
        {[&] { return std::to_string(host->send_response(answer, session, 0x4)); }, "send_response(4)", "11"},
        {[&] { return std::to_string(host->send_response(nullptr, session, 0x8, nullptr, nullptr)); },
         "send_response with file(8)", "10"},
        {[&] { return std::to_string(static_cast<int>(host->send_text("{\"id\":1}"))); }, "send_text({\"id\":1})", "1"},
        {[&] { return host->client_info().client_ip; }, "client_info()", "10.1.2.3"},
        {[&] { return std::string(host->is_websocket() ? "true" : "false"); }, "is_websocket()", "true"},
        {[&] { return std::string(host->is_internal() ? "true" : "false"); }, "is_internal()", "true"},
    };
    for (auto const& c : cases) {
        // The record is compared with a list of exactly one entry, so a line left from the
        // previous case would fail this one, as would an override that forwards to another.
        connection->calls.clear();
        std::string const answered = c.call();
        EXPECT_EQ(connection->calls, std::vector<std::string>{c.recorded});
        EXPECT_EQ(answered, c.answered) << c.recorded;
    }

    // The host hands the same object on as the base, and takes it back by a cast across modules.
    std::shared_ptr<OrvixSrv::IOrvixSrvHost> const base = host;
    // A failed cast gives null, which cannot equal the non-null host, so this one comparison
    // covers both the cast and the identity of the object.
    EXPECT_EQ(std::dynamic_pointer_cast<OrvixSrv::IOrvixSrvSyncHost>(base), host);
}

}  // namespace
}  // namespace OrvixWebSrv
