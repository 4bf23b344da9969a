#pragma once

// The connection's provisional request handling, kept in this one place until request handling and response
// writing replace it: a complete request passes the request-size gate and the WebSocket step and is answered
// "200", a POST with its body echoed, any other request without a body. Included by session.cpp only, before
// the explicit instantiations.

#include <algorithm>

#include "Helper/numbers.h"

namespace OrvixWebSrv {

template <class Socket>
void Session<Socket>::handle_data(std::shared_ptr<HttpRequest> request) {
    pool_.cancel_timer(read_timer_);
    if (state_.load() == 3) return;
    if (check_request_size(request) == 3) return;
    // Stand-in until request handling binds the session itself: the host hears of the binding with the
    // client record, as it will from there.
    if (command_host_ != nullptr) {
        OrvixSrv::Session bound = session();
        command_host_->prepare_login_session(bound, client_info());
    }
    {
        // Request handling's WebSocket step, in this one place until request handling replaces this function.
        auto prepared = make_response(0, request);
        prepared->set_identifier(request->identifier());
        if (connect_websocket(request, prepared, classify_request(*request, *prepared))) return;
    }
    auto response = make_response(
        HttpRequestFlag::SingleBuffer | HttpRequestFlag::FinalChunk | HttpRequestFlag::HeaderPending, request);
    response->set_identifier(request->identifier());
    response->set_result(200);
    if (request->method() == "POST") {
        // The body without the zero byte that lets it be read as text: its declared length, or all but that
        // byte of a decoded chunked body.
        std::vector<uint8_t> const& body = request->data();
        std::size_t length = body.empty() ? 0 : body.size() - 1;
        if (request->find_header("Content-Length")) {
            length =
                std::min<std::size_t>(OrvixSrv::Strings::to_uint64(request->get_header("Content-Length")), body.size());
        }
        response->data().assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
    }
    response->add_header("Content-Length", std::to_string(response->data().size()), HeaderMode::Replace);
    if ((flags_.load() & SessionFlag::Close) != 0) response->add_header("Connection", "close", HeaderMode::Replace);
    response->set_following_request(request->following_request());
    request->set_following_request(nullptr);
    response->set_state(HttpRequestState::Header);
    response->send();
}

}  // namespace OrvixWebSrv
