/*
 * Renders a status line and a list of header fields as the text of a response head, and places
 * head and body in a request's buffers. Rendering touches only its arguments and reports wrongly
 * typed headers through the result, but line breaks through a flag plus a fixed error head. The
 * applying step stores the body first, then lets the rendered outcome decide the request's state
 * and whether that body survives.
 */
#include "WebSrv/response_head.h"

#include "Helper/request_helpers.h"
#include "OrvixSrv/Views.h"
#include "WebSrv/http_request.h"

namespace OrvixWebSrv {

namespace {

using OrvixSrv::ConstValueRef;
using OrvixSrv::ErrorValue;
using OrvixSrv::ValueType;

// Starts from a fresh head, so lines rendered before the bad element are not handed out.
ResponseHead failed(ErrorValue error) {
    ResponseHead head;
    head.result = error;
    return head;
}

}  // namespace

ResponseHead render_response_head(std::string_view status_line, OrvixSrv::Value const* headers) {
    bool const has_headers = headers != nullptr && !headers->empty();
    ResponseHead head;
    if (status_line.empty() && !has_headers) return head;

    // A line break inside a value would end its line early and begin another one, so such text is
    // never rendered.
    head.syntax_error = OrvixSrv::contains_line_break(status_line);
    if (!status_line.empty() && !head.syntax_error) head.text.append(status_line).append("\r\n");
    if (has_headers) {
        // A broken status line wins over badly typed headers, which are not examined then.
        if (head.syntax_error) {
            head.text = kSyntaxErrorHead;
            return head;
        }
        if (headers->type() != ValueType::Vector) return failed(ErrorValue::TYPE_MISMATCH);
        for (ConstValueRef const element : headers->get_vector()) {
            if (element.type() != ValueType::Map && element.type() != ValueType::Struct) {
                return failed(ErrorValue::TYPE_MISMATCH);
            }
            auto const fields = element.get_object();
            if (fields.empty()) return failed(ErrorValue::KEY_MISSING);
            // Only the first member counts; further members of a field object are ignored.
            auto const [name, value] = *fields.entries().begin();
            if (value.type() != ValueType::String) return failed(ErrorValue::TYPE_MISMATCH);
            std::string_view const text(value.get_string());
            if (OrvixSrv::contains_line_break(name) || OrvixSrv::contains_line_break(text)) {
                head.syntax_error = true;
                break;
            }
            head.text.append(name).append(": ").append(text).append("\r\n");
        }
    }
    if (head.syntax_error) {
        head.text = kSyntaxErrorHead;
    } else {
        // The empty line ends the head: status "S" with field A = "b" gives "S\r\nA: b\r\n\r\n".
        head.text.append("\r\n");
    }
    return head;
}

ErrorValue apply_raw_response(HttpRequest& request, RawResponse const& response, bool& syntax_error) {
    syntax_error = false;
    if (!response.body.empty()) {
        request.data().insert(request.data().begin(), response.body.begin(), response.body.end());
        request.set_state(HttpRequestState::Body);
    }
    ResponseHead const head =
        render_response_head(response.status_line, response.headers ? &*response.headers : nullptr);
    if (head.result != ErrorValue::SUCCESS) return head.result;
    // Neither status line nor headers were given, so a body stored above goes out with state Body.
    if (head.text.empty()) return ErrorValue::SUCCESS;

    syntax_error = head.syntax_error;
    if (head.syntax_error) {
        // Must be read before the flag is cleared below, since it decides whether the error head
        // can still be sent.
        bool const head_pending = (request.flags() & HttpRequestFlag::HeaderPending) != 0;
        request.data().clear();
        request.add_flags(HttpRequestFlag::FinalChunk);
        request.clear_flags(HttpRequestFlag::HeaderPending);
        if (!head_pending) {
            // The head went out with an earlier part: the body ends here, empty.
            request.set_state(HttpRequestState::Body);
            return ErrorValue::SUCCESS;
        }
    }
    auto& buffer = request.header_buffer();
    buffer.insert(buffer.begin(), head.text.begin(), head.text.end());
    request.set_state(HttpRequestState::Header);
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixWebSrv
