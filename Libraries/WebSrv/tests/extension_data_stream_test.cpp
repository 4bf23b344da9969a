// A chunked upload to "/Config/ExtensionData/" over a connection whose stream the test feeds: every chunk,
// whole, size line included, reaches the file host as a request of its own, in order and with its own number,
// whether the chunks come with the head or one by one; the answer, given part by part with a listener
// callback, goes out as one chunked answer, and the connection then serves the next request. A part that
// cannot be written, or that meets a connection that has ended, tells the listener.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Helper/binary_data.h"
#include "fake_command_host.h"
#include "fault_stream.h"
#include "json_values.h"
#include "request_codec_for_tests.h"
#include "request_fixture.h"
#include "session_impl.h"

namespace OrvixWebSrv {
namespace {

using testing::eventually;
using testing::fake_host;
using testing::FaultStream;

using RelaySession = Session<FaultStream>;

constexpr char kUploadHead[] =
    "POST /Config/ExtensionData/Ext/chunks HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr char kChunk1[] = "a\r\n0123456789\r\n";
constexpr char kChunk2[] = "14\r\nabcdefghijabcdefghij\r\n";
constexpr char kLastChunk[] = "0\r\n\r\n";

// Takes every extension-data request and keeps it; the test answers them.
class RelayFileHost : public OrvixSrv::IFileHost {
public:
    struct Seen {
        std::shared_ptr<HttpRequest> request;
        std::shared_ptr<OrvixSrv::IOrvixSrvHost> connection;
        OrvixSrv::Session session;
    };

    void handle_request(OrvixSrv::Context const&, OrvixSrv::IOrvixSrvHost&, OrvixSrv::BinaryData& answer,
                        HttpRequest const&, OrvixSrv::FileFacts const*) override {
        answer.set_status_code(200);
    }
    OrvixSrv::FileRule find_rule(std::string_view) override { return {}; }
    OrvixSrv::FileFacts file_information(OrvixSrv::BinaryData const&) override { return {}; }
    std::string entity_tag(OrvixSrv::BinaryData const&, uint32_t, std::string_view,
                           OrvixSrv::FileFacts const&) override {
        return {};
    }
    void on_file_request(OrvixSrv::Context context, std::shared_ptr<HttpRequest> request,
                         std::shared_ptr<OrvixSrv::BinaryData>,
                         std::shared_ptr<OrvixSrv::IOrvixSrvHost> connection) override {
        std::lock_guard const lock(mutex_);
        seen_.push_back({std::move(request), std::move(connection), context.session()});
    }

    // In the order the requests were numbered, whatever order the pool handed them over in.
    std::vector<Seen> seen() const {
        std::lock_guard const lock(mutex_);
        std::vector<Seen> sorted = seen_;
        std::sort(sorted.begin(), sorted.end(),
                  [](Seen const& a, Seen const& b) { return a.request->identifier() < b.request->identifier(); });
        return sorted;
    }
    std::size_t count() const {
        std::lock_guard const lock(mutex_);
        return seen_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Answers one seen request as the bridge does: the head with the first, the last part when no chunk follows.
int answer(RelayFileHost::Seen const& seen, std::string const& body, bool first,
           std::shared_ptr<testing::CountingListener> const& callback) {
    OrvixSrv::BinaryData part;
    if (first) {
        part.set_status_line("HTTP/1.1 200 OK");
        part.set_headers(OrvixSrv::Testing::json_value(R"([{"Transfer-Encoding":"chunked"}])"));
    }
    part.set_body(std::vector<uint8_t>(body.begin(), body.end()));
    uint32_t flags = HttpRequestFlag::NoCache | HttpRequestFlag::Chunked;
    if (first) flags |= HttpRequestFlag::HeaderPending;
    if (!seen.request->chunk_reader()) flags |= HttpRequestFlag::FinalChunk;
    auto const sync = std::dynamic_pointer_cast<OrvixSrv::IOrvixSrvSyncHost>(seen.connection);
    return sync->send_response(part, seen.session, flags, callback);
}

class ExtensionDataStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::FakeCommandHost& host = fake_host();
        OrvixSrv::initialize_api(&host);
        host.reset_for_connection_tests();
        host.file_host_ = &files_;
    }
    void TearDown() override { fake_host().file_host_ = nullptr; }

    std::shared_ptr<RelaySession> start() {
        WebServerSettings settings(&fake_host());
        settings.port = 8080;
        settings.request_codec = OrvixSrv::Testing::make_json_request_codec();
        auto session = std::make_shared<RelaySession>(&fake_host(), nullptr, std::move(settings));
        EXPECT_EQ(session->start(false, "", ""), OrvixSrv::ErrorValue::SUCCESS);
        return session;
    }

    RelayFileHost files_;
};

TEST_F(ExtensionDataStreamTest, each_chunk_is_a_request_of_its_own_and_the_answer_goes_out_as_one) {
    for (bool const together : {true, false}) {
        SCOPED_TRACE(together ? "the chunks come with the head" : "the chunks come one by one");
        RelayFileHost files;
        fake_host().file_host_ = &files;
        auto session = start();
        FaultStream& stream = session->socket();
        std::vector<std::string> const chunks = {kChunk1, kChunk2, kLastChunk};
        if (together) {
            stream.feed(std::string(kUploadHead) + kChunk1 + kChunk2 + kLastChunk);
        } else {
            stream.feed(kUploadHead);
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                // Each chunk is handed on as soon as it is whole, before the next one has come.
                if (i > 0) {
                    ASSERT_TRUE(eventually([&] { return files.count() == i; })) << i;
                }
                stream.feed(chunks[i]);
            }
        }
        ASSERT_TRUE(eventually([&] { return files.count() == 3; }));
        std::vector<RelayFileHost::Seen> const seen = files.seen();
        for (std::size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE(i);
            HttpRequest& request = *seen[i].request;
            EXPECT_EQ(std::string(request.data().begin(), request.data().end()), chunks[i]);
            EXPECT_EQ(request.method(), "POST");
            EXPECT_EQ(request.uri_text(), "/Config/ExtensionData/Ext/chunks");
            // The first carries the head; the later ones only their chunk, and each links to the next.
            EXPECT_EQ(request.is_chunked(), i > 0);
            EXPECT_EQ(request.headers().empty(), i > 0);
            EXPECT_EQ(request.chunk_reader() != nullptr, i + 1 < seen.size());
            if (i > 0) {
                EXPECT_GT(request.identifier(), seen[i - 1].request->identifier());
            }
        }

        auto const callback = std::make_shared<testing::CountingListener>();
        for (std::size_t i = 0; i < seen.size(); ++i) {
            std::string const line = "got " + std::to_string(chunks[i].size()) + "\n";
            EXPECT_EQ(answer(seen[i], line, i == 0, callback), i + 1 < seen.size() ? 0 : 1);
        }
        std::string const expected =
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\ngot 15\n\r\n7\r\ngot 26\n\r\n"
            "6\r\ngot 5\n\r\n0\r\n\r\n";
        ASSERT_TRUE(eventually([&] { return stream.written().size() >= expected.size(); }));
        EXPECT_EQ(stream.written(), expected);
        // Each part but the last asked the listener for more once it had been written.
        EXPECT_TRUE(eventually([&] { return callback->resumed.load() == 2; }));
        EXPECT_EQ(callback->cancelled.load(), 0);

        // The connection goes on with the next request.
        stream.feed("POST /Config/ExtensionData/Ext/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nhi");
        ASSERT_TRUE(eventually([&] { return files.count() == 4; }));
        EXPECT_EQ(session->state(), SessionState::Open);
        session->begin_terminate();
        EXPECT_TRUE(eventually([&] { return session->ended(); }));
        fake_host().file_host_ = &files_;
    }
}

TEST_F(ExtensionDataStreamTest, a_part_that_is_not_written_cancels_the_listener) {
    for (bool const ended : {false, true}) {
        SCOPED_TRACE(ended ? "the connection has ended" : "the write fails");
        RelayFileHost files;
        fake_host().file_host_ = &files;
        auto session = start();
        FaultStream& stream = session->socket();
        if (!ended) stream.fail_write(1, boost::asio::error::broken_pipe);
        stream.feed("GET /Config/ExtensionData/Ext/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(eventually([&] { return files.count() == 1; }));
        if (ended) {
            session->begin_terminate();
            ASSERT_TRUE(eventually([&] { return session->ended(); }));
        }
        auto const callback = std::make_shared<testing::CountingListener>();
        RelayFileHost::Seen seen = files.seen().front();
        OrvixSrv::BinaryData part;
        part.set_body({'a', 'b'});
        auto const sync = std::dynamic_pointer_cast<OrvixSrv::IOrvixSrvSyncHost>(seen.connection);
        // Not the last part: the listener waits to be asked for more, and must hear that it will not be.
        int const handed = sync->send_response(part, seen.session, HttpRequestFlag::HeaderPending, callback);
        EXPECT_EQ(handed, ended ? 1 : 0);
        EXPECT_TRUE(eventually([&] { return callback->cancelled.load() == 1; }));
        EXPECT_EQ(callback->resumed.load(), 0);
        session->begin_terminate();
        EXPECT_TRUE(eventually([&] { return session->ended(); }));
        fake_host().file_host_ = &files_;
    }
}

}  // namespace
}  // namespace OrvixWebSrv
