#pragma once

// The connection's provisional HTTP exchange, kept in this one place until request parsing and handling
// replace it: a head is read until its empty line, within MAXHTTPHEADERSIZE, its body by Content-Length,
// and every complete request is answered "200" without a body. Bytes behind a request stay in a following
// request that the write completion parses without a read. Included by session.cpp only, before the explicit instantiations.

namespace OrvixWebSrv {

template <class Socket>
void Session<Socket>::handle_header(boost::system::error_code const& error, std::size_t count,
                                    std::shared_ptr<IRequest> request) {
    bytes_received_ += count;
    if (mode_.load() == 1) {
        // WebSocket frames come with the WebSocket path.
        begin_terminate();
        return;
    }
    if (error) {
        diag_error(error == boost::asio::error::eof ? "Session::handle_header eof" : "Session::handle_header", error);
        begin_terminate_error(error);
        return;
    }
    int32_t const state = state_.load();
    if (state == 3) return;
    if (state == 2) {
        diag("Session::handle_header no new connections allowed");
        return;
    }
    auto http = std::static_pointer_cast<HttpRequest>(request);
    http->add_transferred(count);
    {
        std::lock_guard<std::mutex> const lock(state_mutex_);
        settings_.refresh(host_);
    }
    parse_header(error, std::move(http), count);
}

template <class Socket>
void Session<Socket>::parse_header(boost::system::error_code const&, std::shared_ptr<HttpRequest> request,
                                   std::size_t) {
    if (state_.load() == 3) return;
    pool_.cancel_timer(read_timer_);
    uint64_t const limit = static_cast<uint32_t>(settings().max_http_header_size);
    auto const [result, header_length] = request->parse();
    if (result == ParseResult::Incomplete) {
        if (request->transferred() >= limit) {
            send_status(request, 400, true, std::nullopt, std::nullopt);
        } else {
            read(request, ReadMode::Header, ReadOffset::End, limit - request->transferred());
        }
        return;
    }
    if (result == ParseResult::Bad || header_length > limit) {
        send_status(request, 400, true, std::nullopt, std::nullopt);
        return;
    }
    // A complete head: the keep-alive wait is over.
    pool_.cancel_timer(idle_timer_);
    std::string const connection = request->get_header("Connection");
    bool const closes = connection == "close" || connection == "Close" ||
                        (request->major_version() == 1 && request->minor_version() == 0 && connection.empty());
    if (closes && (flags_.load() & SessionFlag::KeepAliveFinal) == 0) {
        exchange_flags(SessionFlag::Close, SessionFlag::KeepAlive);
    }
    if (read_body(request, header_length)) return;

    // What arrived beyond the body is the next request.
    uint64_t const length = request->transferred() - header_length;
    std::string const declared = request->get_header("Content-Length");
    uint64_t body_length = 0;
    std::from_chars(declared.data(), declared.data() + declared.size(), body_length);
    if (length > body_length) {
        std::vector<uint8_t>& data = request->data();
        auto following = make_response(0, nullptr);
        following->set_identifier(next_request_number());
        following->data().assign(data.begin() + static_cast<std::ptrdiff_t>(body_length),
                                 data.begin() + static_cast<std::ptrdiff_t>(length));
        following->set_pipelining(true);
        data.resize(static_cast<std::size_t>(body_length));
        request->set_following_request(std::move(following));
    }
    handle_data(std::move(request));
}

template <class Socket>
void Session<Socket>::handle_data(std::shared_ptr<HttpRequest> request) {
    pool_.cancel_timer(read_timer_);
    if (state_.load() == 3) return;
    auto response = make_response(
        HttpRequestFlag::SingleBuffer | HttpRequestFlag::FinalChunk | HttpRequestFlag::HeaderPending, request);
    response->set_identifier(request->identifier());
    response->set_result(200);
    response->add_header("Content-Length", "0", HeaderMode::Replace);
    if ((flags_.load() & SessionFlag::Close) != 0) response->add_header("Connection", "close", HeaderMode::Replace);
    response->set_following_request(request->following_request());
    request->set_following_request(nullptr);
    response->set_state(HttpRequestState::Header);
    response->send();
}

}  // namespace OrvixWebSrv
