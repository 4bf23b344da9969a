// The bytes of an outgoing message, the queued parts, and what each completed write sets going.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "Helper/binary_data.h"
#include "WebSrv/connection_interfaces.h"
#include "fake_connection.h"
#include "request_fixture.h"

namespace OrvixWebSrv {
namespace {

using testing::make_request;
using testing::text_of;
using testing::WriteLog;

// Gives a request its flags, state, headers and body, calls render_header, send or
// on_write_complete, and checks the bytes, the queued items and the state that result. No socket
// takes part: a WriteLog collects what send queues, and a finished or failed write is played by
// calling on_write_complete with an error code. Rendering is tested first, then queueing, then the
// steps that follow a write, where a listener or an active file supplies the next part. The helper
// here replaces the request's data rather than adding to it.
void set_body(HttpRequest& request, std::string_view body) { request.data().assign(body.begin(), body.end()); }

// Result, method and headers together choose the start line. With result 200, GET, POST and HEAD
// in any case give a request line; other combinations give a status line. A header with CR or LF
// in its name or value is left out, its neighbours stay, and the start line becomes the 521 answer
// even for an outgoing GET.
TEST(HttpRender, start_lines_and_the_line_break_guard) {
    struct Case {
        char const* name;
        HttpResult result;
        char const* method;
        char const* uri;
        std::vector<HeaderLine> headers;
        char const* head;
    };
    std::vector<Case> const cases{
        {"status from the table",
         404,
         "",
         "",
         {{"Content-Length", "0"}},
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"outgoing GET", 200, "get", "/ws", {{"Host", "h"}}, "GET /ws HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"outgoing POST", 200, "Post", "/x", {}, "POST /x HTTP/1.1\r\n\r\n"},
        {"empty target", 200, "GET", "", {}, "GET / HTTP/1.1\r\n\r\n"},
        {"HEAD goes out as GET", 200, "head", "/h", {}, "GET /h HTTP/1.1\r\n\r\n"},
        {"other method is an answer", 200, "OPTIONS", "/", {}, "HTTP/1.1 200 OK\r\n\r\n"},
        {"any method with another result is an answer",
         101,
         "GET",
         "/",
         {},
         "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
        {"LF in a value",
         200,
         "",
         "",
         {{"A", "1"}, {"Set-Cookie", "a=1\nX-Evil: 1"}, {"B", "2"}},
         "HTTP/1.1 521 Syntax Error\r\nA: 1\r\nB: 2\r\n\r\n"},
        {"CR in a name of an outgoing request",
         200,
         "get",
         "/",
         {{"X\rY", "1"}, {"B", "2"}},
         "HTTP/1.1 521 Syntax Error\r\nB: 2\r\n\r\n"},
    };
    for (Case const& c : cases) {
        auto request = make_request();
        request->set_result(c.result);
        request->set_method(c.method);
        request->set_uri(c.uri);
        // Append keeps each line of the table in its order, which the rendered head has to repeat.
        for (HeaderLine const& line : c.headers) request->add_header(line.first, line.second, HeaderMode::Append);
        set_body(*request, "body");
        request->render_header();
        EXPECT_EQ(text_of(request->header_buffer()), c.head) << c.name;
        // Without a framing flag the body stays where it was, to be written as a part of its own.
        EXPECT_EQ(text_of(request->data()), "body") << c.name;
    }
}

// Both framings put head and body into header_buffer. The size in front of a chunk is hexadecimal:
// 26 letters give 1a and 4096 bytes give 1000.
TEST(HttpRender, chunk_and_single_buffer_framing) {
    std::string const body = "abcdefghijklmnopqrstuvwxyz";
    struct Case {
        char const* name;
        uint32_t flags;
        std::string body;
        // The full content expected in header_buffer: head if due, then the framed body, then the
        // closing chunk if it is the last part.
        std::string buffer;
    };
    using F = HttpRequestFlag;
    std::vector<Case> const cases{
        {"chunk with head", F::Chunked | F::HeaderPending, body,
         "HTTP/1.1 200 OK\r\nX: 1\r\n\r\n1a\r\n" + body + "\r\n"},
        {"chunk without head", F::Chunked, body, "1a\r\n" + body + "\r\n"},
        {"last chunk", F::Chunked | F::FinalChunk, body, "1a\r\n" + body + "\r\n0\r\n\r\n"},
        {"large chunk", F::Chunked, std::string(4096, 'x'), "1000\r\n" + std::string(4096, 'x') + "\r\n"},
        // A zero-size chunk would end the body early: an empty part is no chunk.
        {"empty part", F::Chunked, "", ""},
        {"empty last part", F::Chunked | F::FinalChunk, "", "0\r\n\r\n"},
        {"single buffer with head", F::SingleBuffer | F::HeaderPending, "hi", "HTTP/1.1 200 OK\r\nX: 1\r\n\r\nhi"},
        {"single buffer without head", F::SingleBuffer, "hi", "hi"},
    };
    for (Case const& c : cases) {
        auto request = make_request(c.flags);
        // Set in every case, so the rows without HeaderPending show that the head is left out
        // because of the flag and not for lack of headers.
        request->add_header("X", "1", HeaderMode::Append);
        set_body(*request, c.body);
        request->render_header();
        EXPECT_EQ(text_of(request->header_buffer()), c.buffer) << c.name;
        // The bytes have moved into header_buffer; left in data as well, they could go out twice.
        EXPECT_TRUE(request->data().empty()) << c.name;
    }
}

TEST(HttpSend, queues_the_part_of_the_state) {
    auto log = std::make_shared<WriteLog>();
    auto request = make_request(0, log);
    request->add_header("Content-Length", "2", HeaderMode::Append);
    set_body(*request, "hi");

    // With no state set yet, send reports success but queues nothing.
    EXPECT_TRUE(request->send());
    EXPECT_TRUE(log->items.empty());

    // The state picks the part: Header queues the rendered head, Body queues the data. The caller
    // moves it on between the two sends here, which on_write_complete does after a real write.
    request->set_state(HttpRequestState::Header);
    EXPECT_TRUE(request->send());
    EXPECT_EQ(request->chunk_state(), ChunkState::Pending);
    request->set_state(HttpRequestState::Body);
    EXPECT_TRUE(request->send());
    // Has to hold before the items are indexed below.
    ASSERT_EQ(log->items.size(), 2u);
    EXPECT_EQ(log->items[0].request, request);
    EXPECT_EQ(log->items[0].part, WritePart::Header);
    EXPECT_EQ(log->items[1].part, WritePart::Body);
    // The head was rendered by send itself; this test makes no call to render_header.
    EXPECT_EQ(text_of(write_buffer(log->items[0])), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(text_of(write_buffer(log->items[1])), "hi");
}

// A shared body is held by pointer, so the same bytes can serve several requests, as both cases
// here do. The queued item offers them as a tail beside the head buffer.
TEST(HttpSend, a_shared_body_follows_the_head_in_the_same_write_uncopied) {
    auto const body = std::make_shared<std::vector<uint8_t> const>(std::vector<uint8_t>{'b', 'o', 'd', 'y'});
    struct Case {
        char const* name;
        uint32_t flags;
        std::string head;
        std::string tail;
    };
    using F = HttpRequestFlag;
    std::vector<Case> const cases{
        {"single buffer with head", F::SingleBuffer | F::HeaderPending, "HTTP/1.1 200 OK\r\nX: 1\r\n\r\n", "body"},
        {"single buffer without head", F::SingleBuffer, "", "body"},
    };
    for (Case const& c : cases) {
        auto log = std::make_shared<WriteLog>();
        auto request = make_request(c.flags, log);
        request->add_header("X", "1", HeaderMode::Append);
        request->set_shared_body(body);
        // The shared body counts as the body, although data was left empty.
        EXPECT_EQ(request->body_size(), 4u) << c.name;
        request->set_state(HttpRequestState::Header);
        ASSERT_TRUE(request->send()) << c.name;
        // Head and body form one item, unlike a message without flags, which needs a send for
        // each.
        ASSERT_EQ(log->items.size(), 1u) << c.name;
        EXPECT_EQ(text_of(write_buffer(log->items[0])), c.head) << c.name;
        std::span<uint8_t const> const tail = write_tail(log->items[0]);
        EXPECT_EQ(std::string(tail.begin(), tail.end()), c.tail) << c.name;
        // The bytes are the entry's own, not a copy.
        EXPECT_EQ(tail.data(), body->data()) << c.name;
    }
    // Only the head part of a single-buffer message carries the tail.
    auto log = std::make_shared<WriteLog>();
    // No SingleBuffer flag, so the head goes out alone even though a shared body is set.
    auto request = make_request(0, log);
    request->set_shared_body(body);
    request->set_state(HttpRequestState::Header);
    ASSERT_TRUE(request->send());
    EXPECT_TRUE(write_tail(log->items.at(0)).empty());
}

TEST(HttpSend, needs_a_shared_owner) {
    // Lives on the stack with no shared_ptr owning it. A queued item holds the request by shared
    // pointer, and asking an unowned object for one throws std::bad_weak_ptr.
    HttpRequest unowned(
        0, [](WriteQueueItem) {}, nullptr, 0, nullptr);
    // Chooses a state that has a part to queue; without one send has nothing to hand over.
    unowned.set_state(HttpRequestState::Header);
    EXPECT_THROW(unowned.send(), std::bad_weak_ptr);
}

TEST(WriteQueue, part_names) {
    EXPECT_STREQ(write_part_name(WritePart::Header), "header");
    EXPECT_STREQ(write_part_name(WritePart::Body), "body");
    EXPECT_STREQ(write_part_name(WritePart::WebSocket), "webSocket");
    // A value outside the three parts above still gives a printable name, not a null pointer.
    EXPECT_STREQ(write_part_name(static_cast<WritePart>(7)), "default");
}

// After a head, a Content-Length other than 0 leads to Body, unless NoBody is set; otherwise the
// request goes Idle. A written body ends in Idle. A chunk that is not the last leaves the state
// alone, since more parts may follow, and a single buffer is finished after its one write, failed
// or not.
TEST(HttpWriteComplete, state_after_each_write) {
    using F = HttpRequestFlag;
    struct Case {
        char const* name;
        uint32_t flags;
        // Null means that no Content-Length header is added, which has to end like a length of 0.
        char const* length;
        HttpRequestState before;
        bool failed;
        HttpRequestState after;
        ChunkState chunk;
    };
    auto const H = HttpRequestState::Header;
    auto const B = HttpRequestState::Body;
    auto const I = HttpRequestState::Idle;
    std::vector<Case> const cases{
        {"head with length 0", 0, "0", H, false, I, ChunkState::Pending},
        {"head without length", 0, nullptr, H, false, I, ChunkState::Pending},
        {"head with length 12", 0, "12", H, false, B, ChunkState::Pending},
        {"head of an answer to HEAD", F::NoBody, "12", H, false, I, ChunkState::Pending},
        {"body written", 0, "12", B, false, I, ChunkState::Pending},
        {"last chunk", F::Chunked | F::FinalChunk, "12", H, false, I, ChunkState::Idle},
        {"chunk without listener", F::Chunked, "12", H, false, H, ChunkState::Idle},
        {"failed chunk", F::Chunked, "12", B, true, B, ChunkState::Failed},
        {"single buffer", F::SingleBuffer | F::FinalChunk, nullptr, H, true, I, ChunkState::Failed},
    };
    for (Case const& c : cases) {
        auto request = make_request(c.flags);
        if (c.length != nullptr) request->add_header("Content-Length", c.length, HeaderMode::Append);
        request->set_state(c.before);
        // Starts as Pending, so a row that expects Pending shows that a plain head or body write
        // leaves the chunk state untouched.
        request->set_chunk_state(ChunkState::Pending);
        boost::system::error_code error;
        // Without this the error code keeps its default value, which means success.
        if (c.failed) error = boost::asio::error::broken_pipe;
        request->on_write_complete(error);
        EXPECT_EQ(request->state(), c.after) << c.name;
        EXPECT_EQ(request->chunk_state(), c.chunk) << c.name;
    }
}

// A written part resumes the listener for the next one and a failed part cancels it. The last part
// does neither, as nothing is left to ask for or to stop. A head still due is queued first, and
// the listener is not resumed for that completion.
TEST(HttpWriteComplete, streaming_listener_goes_on_or_is_cancelled) {
    using F = HttpRequestFlag;
    struct Case {
        char const* name;
        uint32_t flags;
        bool failed;
        int resumed;
        int cancelled;
        std::size_t queued;
    };
    std::vector<Case> const cases{
        {"part written", F::Chunked, false, 1, 0, 0},
        {"last part written", F::Chunked | F::FinalChunk, false, 0, 0, 0},
        {"head still due", F::Chunked | F::HeaderPending, false, 0, 0, 1},
        {"part failed", F::Chunked, true, 0, 1, 0},
        {"head still due and failed", F::Chunked | F::HeaderPending, true, 0, 1, 0},
        {"last part failed", F::Chunked | F::FinalChunk, true, 0, 0, 0},
    };
    for (Case const& c : cases) {
        auto log = std::make_shared<WriteLog>();
        auto request = make_request(c.flags, log);
        auto listener = std::make_shared<testing::CountingListener>();
        request->set_listener_callback(listener);
        // send queues the part of the state, so the row with a head still due needs Header here to
        // get its item.
        request->set_state(HttpRequestState::Header);
        boost::system::error_code error;
        if (c.failed) error = boost::asio::error::connection_reset;
        request->on_write_complete(error);
        EXPECT_EQ(listener->resumed.load(), c.resumed) << c.name;
        EXPECT_EQ(listener->cancelled.load(), c.cancelled) << c.name;
        EXPECT_EQ(log->items.size(), c.queued) << c.name;
        if (c.queued != 0) {
            // The flag is cleared once the head is queued; left set, the next completion would
            // queue the head again instead of resuming the listener.
            EXPECT_EQ(request->flags() & F::HeaderPending, 0u) << c.name;
        }
    }
}

// A file made of a countdown: it writes no data, and just changes the request's flags the way a
// piece would.
class PieceFile : public OrvixSrv::IActiveFile {
public:
    explicit PieceFile(int pieces) : pieces_(pieces) {}
    OrvixSrv::Context const& context() const override { return context_; }
    std::shared_ptr<OrvixSrv::BinaryData> request_data() const override { return record_; }
    // Takes one piece off and answers whether more follow. From 3 it goes to 2 and answers true;
    // from 1 it goes to 0, marks the request with FinalChunk and answers false.
    bool send_next_chunk(HttpRequest& request) override {
        --pieces_;
        // The head belongs to the first piece, so the pieces that follow must not ask for it
        // again.
        request.clear_flags(HttpRequestFlag::HeaderPending);
        if (pieces_ == 0) request.add_flags(HttpRequestFlag::FinalChunk);
        return pieces_ > 0;
    }
    bool has_more() const override { return pieces_ > 0; }

private:
    int pieces_;
    // A member because context returns a reference, which has to stay valid after the call.
    OrvixSrv::Context context_;
    std::shared_ptr<OrvixSrv::BinaryData> record_ = std::make_shared<OrvixSrv::BinaryData>();
};

// Plays the host that is asked to send the next piece. It answers with a fixed value and records
// how it was called.
class PieceHost : public testing::QuietConnection {
public:
    explicit PieceHost(OrvixSrv::ErrorValue answer) : answer_(answer) {}
    using testing::QuietConnection::send_response;
    // Declaring this overload hides the base class's others of the same name; the using
    // declaration above brings them back.
    int send_response(std::shared_ptr<OrvixSrv::BinaryData> response, OrvixSrv::Session const&, uint32_t flags,
                      std::shared_ptr<IRequest> previous, std::shared_ptr<OrvixSrv::IActiveFile> file) override {
        ++calls;
        // Taken at the moment of the call, so the test sees the flags the host was given whatever
        // happens to the request later.
        last_flags = flags;
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns int.
        EXPECT_NE(response, nullptr);
        EXPECT_NE(previous, nullptr);
        EXPECT_NE(file, nullptr);
        return static_cast<int>(answer_);
    }
    int calls = 0;
    uint32_t last_flags = 0;

private:
    OrvixSrv::ErrorValue answer_;
};

TEST(HttpWriteComplete, active_file_goes_on_until_its_last_piece_or_a_refusal) {
    struct Case {
        char const* name;
        int pieces;
        OrvixSrv::ErrorValue answer;
        // Whether the request still holds its file afterwards, which takes both a further piece
        // and a host that answers SUCCESS.
        bool kept;
    };
    for (Case const& c : {
             Case{"more pieces follow", 3, OrvixSrv::ErrorValue::SUCCESS, true},
             Case{"the last piece", 1, OrvixSrv::ErrorValue::SUCCESS, false},
             Case{"the host refuses", 3, OrvixSrv::ErrorValue::DISCONNECTED, false},
             Case{"nothing left", 0, OrvixSrv::ErrorValue::SUCCESS, false},
         }) {
        auto host = std::make_shared<PieceHost>(c.answer);
        auto file = std::make_shared<PieceFile>(c.pieces);
        auto request = make_request(HttpRequestFlag::Chunked | HttpRequestFlag::HeaderPending, nullptr, host, 64, file);
        request->set_state(HttpRequestState::Body);
        // Both buffers start with leftovers of the piece just written, so that the checks below
        // can tell whether they were emptied.
        set_body(*request, "piece");
        request->header_buffer().assign(3, 'h');
        request->on_write_complete({});
        // With three pieces the file stays if the host accepts and is dropped if it refuses. With
        // one it is dropped although the host accepted, because that piece was the last.
        EXPECT_EQ(request->active_file() != nullptr, c.kept) << c.name;
        // A file with nothing left is let go without asking the host at all.
        EXPECT_EQ(host->calls, c.pieces > 0 ? 1 : 0) << c.name;
        if (c.pieces > 0) {
            EXPECT_TRUE(request->data().empty()) << c.name;
            // Leftovers here would be sent again in front of the next piece.
            EXPECT_TRUE(request->header_buffer().empty()) << c.name;
            EXPECT_EQ(host->last_flags & HttpRequestFlag::HeaderPending, 0u) << c.name;
            // The end mark has to reach the host together with the last piece: set when one piece
            // was left, absent when three were.
            EXPECT_EQ((host->last_flags & HttpRequestFlag::FinalChunk) != 0, c.pieces == 1) << c.name;
        }
    }
}

}  // namespace
}  // namespace OrvixWebSrv
