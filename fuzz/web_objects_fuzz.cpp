// Fuzz target of the web server's request objects. Arbitrary bytes reach the header byte machine in pieces of
// fuzzer-chosen sizes, as reads of a connection deliver them; a header block that was read is rendered again
// and read back. No input may crash, leak, read past the bytes received, or let a line break into a rendered
// header line.
//
// The second half of the input is also a stream of WebSocket frames for the frame reader, in either role and
// with or without permessage-deflate, its payload reads cut into pieces whose sizes the first half gives. A
// finished text must be UTF-8 within the message limit, every failure must name a close code, and every text
// framed again by the sender must read back the same in the opposite role.
//
// A header block that was read also goes through the WebSocket upgrade and its extension negotiation, and
// through the conditional evaluation and the range step for a file whose length the flags byte gives: a
// stored range must resolve inside the file, and its Content-Range must name positions inside it.
//
// Input: one byte of flags, then pieces, each one byte of length (1 to 64) followed by that many bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Helper/encoding.h"
#include "WebSrv/body_dump.h"
#include "WebSrv/http_request.h"
#include "WebSrv/range_requests.h"
#include "WebSrv/utf8_stream.h"
#include "WebSrv/websocket.h"
#include "WebSrv/websocket_extension.h"

namespace {

using namespace OrvixWebSrv;

void require(bool condition) {
    if (!condition) std::abort();
}

std::shared_ptr<HttpRequest> make(uint32_t flags) {
    return std::make_shared<HttpRequest>(
        flags, [](WriteQueueItem) {}, nullptr, 256, nullptr);
}

// The rendered head holds only whole lines: no CR or LF but the line ends, and an empty line at its end.
void check_head(std::string_view head) {
    require(head.ends_with("\r\n\r\n"));
    std::size_t at = 0;
    while (at < head.size()) {
        std::size_t const end = head.find("\r\n", at);
        require(end != std::string_view::npos);
        std::string_view const line = head.substr(at, end - at);
        require(line.find_first_of("\r\n") == std::string_view::npos);
        at = end + 2;
    }
}

std::string head_of(HttpRequest const& request) {
    auto const& buffer = request.header_buffer();
    return {buffer.begin(), buffer.end()};
}

// A complete header block is rendered as an answer (or, for a request line, as a request of the client role)
// and read back to the same lines.
void render_and_read_back(HttpRequest const& parsed) {
    auto response = make(0);
    response->set_method(parsed.method());
    response->set_uri(parsed.uri_text());
    bool const status_line = parsed.method().empty();
    response->set_result(status_line ? static_cast<HttpResult>(parsed.status_code()) : 200);
    for (HeaderLine const& line : parsed.headers()) response->add_header(line.first, line.second, HeaderMode::Append);
    response->render_header();
    std::string const head = head_of(*response);
    check_head(head);

    auto again = make(0);
    again->data().assign(head.begin(), head.end());
    again->set_transferred(head.size());
    auto const [result, consumed] = again->parse();
    // Every status line of the table, and every request line the client role writes, reads back.
    require(result == ParseResult::Complete);
    require(consumed == head.size());
    require(again->headers() == parsed.headers());
    if (!status_line && HttpRequest::method_type(parsed.method()) != 0) {
        require(again->uri_text() == (parsed.uri_text().empty() ? "/" : parsed.uri_text()));
    }
}

void check_range(std::shared_ptr<HttpRequest> const& request, uint8_t selector) {
    OrvixSrv::FileFacts const facts{784111777, selector & 0x3F, 0, 0};
    int32_t const outcome = static_cast<int32_t>(evaluate_conditions(*request, "\"3f-2ebc98a1\"", facts.modified));
    require(outcome == 0 || outcome == 1 || outcome == 4 || outcome == 5 || outcome == 6);
    auto const answer = std::make_shared<OrvixSrv::BinaryData>();
    apply_range(request, request->get_header("Range"), answer, facts);
    require(answer->range().has_value() == ((request->flags() & HttpRequestFlag::FileLength) != 0));
    if (!answer->range()) return;
    auto const resolved = answer->resolve_range(facts.length);
    require(resolved.has_value());
    require(resolved->first <= resolved->second && resolved->second < static_cast<uint64_t>(facts.length));
    answer->set_body(std::vector<uint8_t>(resolved->second - resolved->first + 1, 'x'));
    auto response = make(0);
    uint64_t length = static_cast<uint64_t>(facts.length);
    write_content_range(*response, *answer, facts, length);
    require(length >= 1 && length <= static_cast<uint64_t>(facts.length));
}

void render_streamed(HttpRequest& parsed, uint8_t selector) {
    uint32_t flags = HttpRequestFlag::HeaderPending;
    if ((selector & 1) != 0) flags |= HttpRequestFlag::Chunked;
    if ((selector & 2) != 0) flags |= HttpRequestFlag::SingleBuffer;
    if ((selector & 4) != 0) flags |= HttpRequestFlag::FinalChunk;
    parsed.set_flags(flags);
    parsed.render_header();
    std::string const buffer = head_of(parsed);
    std::size_t const end = buffer.find("\r\n\r\n");
    require(end != std::string::npos);
    check_head(std::string_view(buffer).substr(0, end + 4));
}

constexpr int32_t kFrameLimit = 2048;

bool is_utf8(std::vector<uint8_t> const& text) {
    OrvixWebSrv::Utf8Stream check;
    return check.feed(text.data(), text.size()) && check.complete();
}

// A connection's reads and writes over a byte string: exact reads take what they ask for, payload reads at
// most the next piece size.
class FrameReader {
public:
    FrameReader(WebSocketContext const& context, std::vector<uint8_t> stream, std::vector<uint8_t> pieces)
        : context_(context), stream_(std::move(stream)), pieces_(std::move(pieces)) {}

    // The texts that were finished before the stream ended or the connection failed.

    std::vector<std::vector<uint8_t>> texts;
    std::vector<std::vector<uint8_t>> written;

    void run() {
        pending_ = Read{nullptr, ReadMode::Exact, ReadOffset::Start, 2};
        has_pending_ = true;
        // Every read consumes at least one byte, so the loop ends with the stream.
        while (has_pending_ && !done_) {
            has_pending_ = false;
            Read const read = pending_;
            auto message = read.request ? std::static_pointer_cast<WebSocketRequest>(read.request) : make();
            std::size_t const left = stream_.size() - at_;
            std::size_t count = read.size;
            if (read.mode == ReadMode::Some) {
                std::size_t const piece = pieces_.empty() ? 64 : pieces_[piece_at_++ % pieces_.size()] % 64 + 1;
                count = std::min({count, piece, left});
            }
            if (count == 0 || count > left) return;
            if (read.mode == ReadMode::Discard) {
                at_ += count;
                pending_ = Read{nullptr, ReadMode::Exact, ReadOffset::Start, 2};
                has_pending_ = true;
                continue;
            }
            if (read.offset == ReadOffset::Start) message->data().clear();
            message->data().insert(message->data().end(), stream_.begin() + at_, stream_.begin() + at_ + count);
            at_ += count;
            message->add_received(count);
            RequestResult const result = message->on_read(count, context_.max_message_size);
            switch (result) {
            case RequestResult::NoError: require(message->failure_code() == 0); break;
            case RequestResult::ControlFrame: {
                auto control = message->take_control_frame();
                require(control != nullptr);
                require(control->data().size() <= 125);
                finish(*control);
                break;
            }
            case RequestResult::FinalFrame:
                WebSocketRequest::unmask_payload(message->data(), message->header_view(), message->payload_offset());
                message->set_state(ReceiveState::Fin);
                finish(*message);
                break;
            case RequestResult::MaxRequestSize:
                if (message->failure_code() != 0) failed(*message);
                break;
            default: failed(*message);
            }
        }
    }

private:
    struct Read {
        std::shared_ptr<IRequest> request;
        ReadMode mode;
        ReadOffset offset;
        std::size_t size;
    };

    std::shared_ptr<WebSocketRequest> make() {
        return std::make_shared<WebSocketRequest>(
            &context_,
            [this](std::shared_ptr<IRequest> request, ReadMode mode, ReadOffset offset, std::size_t size) {
                require(!has_pending_);
                require(size > 0);
                pending_ = Read{std::move(request), mode, offset, size};
                has_pending_ = true;
            },
            [this](WriteQueueItem item) { written.push_back(write_buffer(item)); }, nullptr, 64);
    }

    void finish(WebSocketRequest& message) {
        RequestResult const result = message.finish_message();
        if (message.failure_code() != 0) {
            failed(message);
            return;
        }
        if (message.message_opcode() == Opcode::Text) {
            require(result == RequestResult::NoError);
            std::vector<uint8_t> text = message.data();
            require(!text.empty() && text.back() == 0);
            text.pop_back();
            require(text.size() <= static_cast<std::size_t>(context_.max_message_size));
            require(is_utf8(text));
            texts.push_back(std::move(text));
        } else if (message.message_opcode() == Opcode::Close) {
            require(result == RequestResult::ConnectionClosed);
            done_ = true;
        } else {
            require(result == RequestResult::NoError);
            require(message.data().size() <= 125);
        }
    }

    void failed(WebSocketRequest const& message) {
        uint16_t const code = message.failure_code();
        require(code == CloseCode::ProtocolError || code == CloseCode::InvalidPayload ||
                code == CloseCode::BadRequest || code == CloseCode::TooLarge);
        require(!message.failure_reason().empty());
        done_ = true;
    }

    WebSocketContext const& context_;
    std::vector<uint8_t> stream_;
    std::vector<uint8_t> pieces_;
    std::size_t at_ = 0;
    std::size_t piece_at_ = 0;
    Read pending_{nullptr, ReadMode::Exact, ReadOffset::Start, 2};
    bool has_pending_ = false;
    bool done_ = false;
};

WebSocketContext frame_context(bool client, bool deflate, int32_t limit = kFrameLimit) {
    WebSocketContext context;
    context.client = client;
    context.max_message_size = limit;
    context.webserver_diagnostics = true;
    context.recording_max_length = 16;
    if (deflate) context.extensions.emplace("permessage-deflate", std::make_shared<PermessageDeflate>(5, client));
    return context;
}

void read_frames(std::vector<uint8_t> const& stream, std::vector<uint8_t> const& pieces, uint8_t selector) {
    bool const client = (selector & 0x10) != 0;
    bool const deflate = (selector & 0x20) != 0;
    WebSocketContext const context = frame_context(client, deflate);
    FrameReader reader(context, stream, pieces);
    reader.run();

    // What the other side frames of each text reads back as that text.
    WebSocketContext const peer = frame_context(!client, deflate);
    std::vector<uint8_t> echo;
    for (std::vector<uint8_t> const& text : reader.texts) {
        auto message = std::make_shared<WebSocketRequest>(
            &peer, [](auto, auto, auto, auto) {},
            [&echo](WriteQueueItem item) {
                std::vector<uint8_t> const& bytes = write_buffer(item);
                echo.insert(echo.end(), bytes.begin(), bytes.end());
            },
            nullptr, 64);
        message->data() = text;
        require(message->send());
        (void)message->diagnostics();
    }
    // Fixed Huffman codes can make a compressed text longer than the text itself.
    WebSocketContext const reading_back = frame_context(client, deflate, 4 * kFrameLimit);
    FrameReader again(reading_back, echo, {});
    again.run();
    require(again.texts == reader.texts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    uint8_t const selector = data[0];
    std::size_t at = 1;

    auto request = make(0);
    std::size_t fed = 0;
    ParseResult result = ParseResult::Incomplete;
    std::size_t consumed = 0;
    while (at < size && result == ParseResult::Incomplete) {
        std::size_t const piece = std::min<std::size_t>(data[at] % 64 + 1, size - at - 1);
        ++at;
        // Each piece lands in a buffer of exactly its size first, as a read buffer does.
        std::vector<uint8_t> const bytes(data + at, data + at + piece);
        at += piece;
        request->data().insert(request->data().end(), bytes.begin(), bytes.end());
        request->add_transferred(bytes.size());
        fed += bytes.size();
        if (fed == 0) continue;
        std::tie(result, consumed) = request->parse();
    }

    if (result == ParseResult::Bad) require(consumed >= 1 && consumed <= fed);
    if (result == ParseResult::Complete) {
        require(consumed <= fed);
        std::size_t const rest = fed - consumed;
        require(request->data().size() == (rest == 0 ? 0 : rest + 1));
        if (rest != 0) require(request->data().back() == 0);
        for (HeaderLine const& line : request->headers()) {
            require(!line.first.empty());
            require(line.first.find_first_of("\r\n: \t") == std::string::npos);
            require(line.second.find_first_of("\r\n") == std::string::npos);
        }
        render_and_read_back(*request);

        HttpRequestInfo info;
        request->request_info(info);
        (void)request->diagnostics();

        // The raw input as a configured header text: whatever it adds, no line break reaches the head.
        auto configured = make(0);
        configured->apply_header_text(std::string_view(reinterpret_cast<char const*>(data), size), HeaderMode::Replace);
        configured->render_header();
        check_head(head_of(*configured));

        auto response = make(0);
        (void)classify_request(*request, *response);
        check_range(request, selector);

        // The upgrade: 101 or 400, at most one extension, and an answer that renders as whole lines.
        WebSocketContext upgrade;
        upgrade.permessage_deflate = true;
        upgrade.client = (selector & 0x40) != 0;
        auto answer = make(0);
        if (upgrade.client) {
            upgrade.negotiate_extensions(*request, nullptr);
        } else {
            upgrade.handshake(*request, *answer);
            require(answer->result() == 101 || answer->result() == 400);
            require(answer->result() == 101 || upgrade.extensions.empty());
            answer->render_header();
            check_head(head_of(*answer));
        }
        require(upgrade.extensions.size() <= 1);

        render_streamed(*request, selector);
    }

    std::vector<uint8_t> const all(data, data + size);
    (void)dump_body(all, selector, "fuzz", 0, (selector & 8) != 0);
    (void)mask_secrets(std::string_view(reinterpret_cast<char const*>(data), size));

    std::size_t const half = size / 2;
    read_frames(std::vector<uint8_t>(data + half, data + size), std::vector<uint8_t>(data, data + half), selector);
    return 0;
}
