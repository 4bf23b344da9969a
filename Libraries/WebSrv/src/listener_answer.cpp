/*
 * Turns the parts of a listener's answer into the bytes sent on the connection. ListenerAnswer is
 * the state that links the calls: while it is not open, a part's headers are gathered and
 * filtered, the framing is chosen and the head is written. Later parts skip all that and add only
 * body bytes in the framing stored with the first. The final part resets the state, so parts must
 * arrive in order and with the same ListenerAnswer until then.
 */
#include "listener_answer.h"

#include <string>
#include <string_view>

#include "Helper/binary_data.h"
#include "Helper/numbers.h"
#include "Helper/string_helper.h"
#include "WebSrv/http_request.h"
#include "header_names.h"

namespace OrvixWebSrv {

namespace {

constexpr std::string_view kListenerCrLf = "\r\n";
constexpr std::string_view kListenerLastChunk = "0\r\n\r\n";
constexpr std::string_view kListenerDefaultStatus = "HTTP/1.1 200 OK";
constexpr char kListenerTransferEncoding[] = "Transfer-Encoding";

// Holds views, not copies, so an entry is good only as long as the text it points into; here that
// is the part being rendered.
struct ListenerHeader {
    std::string_view name;
    std::string_view value;
};

// A text node's bytes, all of them: an embedded NUL stays in sight.
std::string_view node_text(OrvixSrv::ConstValueRef node) { return {node.get_string(), node.size()}; }

bool breaks_a_line(std::string_view text) {
    // The length 3 is spelled out because a view built from the bare literal would stop at the NUL
    // and never search for it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The text members of one header object, in order.
void add_members(OrvixSrv::ConstValueRef object, std::vector<ListenerHeader>& lines) {
    for (auto it = object.get_object().begin(), end = object.get_object().end(); it != end; ++it) {
        OrvixSrv::ConstValueRef const value = *it;
        // A header value that is not text is skipped without refusing the answer. A Content-Length
        // given as a number is therefore neither sent nor counted as a named length.
        if (value.type() != OrvixSrv::ValueType::String) continue;
        lines.push_back({it.name(), node_text(value)});
    }
}

// The header lines of a part in order: the members of every header object of a vector, or of one map.
std::vector<ListenerHeader> header_lines(OrvixSrv::BinaryData const& part) {
    std::vector<ListenerHeader> lines;
    if (!part.headers()) return lines;
    OrvixSrv::ConstValueRef const headers(*part.headers());
    auto const is_object = [](OrvixSrv::ConstValueRef node) {
        return node.type() == OrvixSrv::ValueType::Map || node.type() == OrvixSrv::ValueType::Struct;
    };
    if (headers.type() == OrvixSrv::ValueType::Vector) {
        for (OrvixSrv::ConstValueRef const element : headers.get_vector()) {
            if (is_object(element)) add_members(element, lines);
        }
    } else if (is_object(headers)) {
        add_members(headers, lines);
    }
    return lines;
}

void append_text(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

bool render_listener_part(OrvixSrv::BinaryData const& part, uint32_t flags, ListenerAnswer& answer,
                          std::vector<uint8_t>& out) {
    bool const last = (flags & HttpRequestFlag::FinalChunk) != 0;
    std::vector<uint8_t> const& body = part.body();
    bool close = false;
    if (!answer.open) {
        std::vector<ListenerHeader> const lines = header_lines(part);
        bool named_length = false;
        for (ListenerHeader const& line : lines)
            named_length = named_length || header_name_equals(line.name, kContentLength);
        // Settled once and kept in the state, since later parts must follow the head already sent.
        // A first part that is not the last and names no length goes chunked; a lone final part
        // without the Chunked flag does not.
        answer.chunked = (flags & HttpRequestFlag::Chunked) != 0 || (!last && !named_length);

        std::string_view status = part.status_line();
        if (status.empty()) status = kListenerDefaultStatus;
        // A refusal replaces only the status line: the remaining good headers, the framing and the
        // body still go out, so the client can find the end of the answer.
        bool refused = !status.starts_with("HTTP/1.") || breaks_a_line(status);
        std::string head;
        for (ListenerHeader const& line : lines) {
            if (line.name.empty() || breaks_a_line(line.name) || breaks_a_line(line.value)) {
                refused = true;
                continue;
            }
            // The framing is written below, once, for the bytes that really go out.
            if (header_name_equals(line.name, kListenerTransferEncoding)) continue;
            // The listener's own length survives in one case only: an unchunked answer with more
            // parts to come, whose total cannot be known here.
            if (header_name_equals(line.name, kContentLength) && (answer.chunked || last)) continue;
            // The whole value must match, ignoring case. The header is still sent, and only the
            // call that writes the head can return true, so the caller has to remember it.
            if (header_name_equals(line.name, kConnection) &&
                OrvixSrv::Strings::iequals(line.value, kConnectionClose)) {
                close = true;
            }
            head.append(line.name).append(": ").append(line.value).append(kListenerCrLf);
        }
        if (answer.chunked) {
            head.append(kListenerTransferEncoding).append(": chunked").append(kListenerCrLf);
        } else if (last) {
            head.append(kContentLength).append(": ").append(std::to_string(body.size())).append(kListenerCrLf);
        }
        // The 32 spare bytes cover the line breaks around the headers (4), up to 16 hex digits of
        // chunk size, the chunk's two line breaks (4) and the last chunk (5), 29 in all.
        out.reserve(out.size() + status.size() + head.size() + body.size() + 32);
        append_text(out, refused ? std::string_view(kSyntaxErrorStatusLine) : status);
        append_text(out, kListenerCrLf);
        append_text(out, head);
        append_text(out, kListenerCrLf);
        answer.open = true;
    }
    if (answer.chunked) {
        // A chunk of size zero would end the body, so an empty part writes no chunk.
        if (!body.empty()) {
            append_text(out, OrvixSrv::Strings::uint64_to_hex(body.size()));
            append_text(out, kListenerCrLf);
            out.insert(out.end(), body.begin(), body.end());
            append_text(out, kListenerCrLf);
        }
        // Stands outside the empty check, so a final part without a body still ends the chunked
        // body.
        if (last) append_text(out, kListenerLastChunk);
    } else {
        out.insert(out.end(), body.begin(), body.end());
    }
    if (last) answer = ListenerAnswer{};
    return close;
}

}  // namespace OrvixWebSrv
