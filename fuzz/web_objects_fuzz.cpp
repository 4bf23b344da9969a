// Fuzz target of the web server's request objects. Arbitrary bytes reach the header byte machine in pieces of
// fuzzer-chosen sizes, as reads of a connection deliver them; a header block that was read is rendered again
// and read back. No input may crash, leak, read past the bytes received, or let a line break into a rendered
// header line.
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

#include "WebSrv/body_dump.h"
#include "WebSrv/http_request.h"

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
        render_streamed(*request, selector);
    }

    std::vector<uint8_t> const all(data, data + size);
    (void)dump_body(all, selector, "fuzz", 0, (selector & 8) != 0);
    (void)mask_secrets(std::string_view(reinterpret_cast<char const*>(data), size));
    return 0;
}
