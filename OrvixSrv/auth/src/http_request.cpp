/*
 * Sends one HTTP or HTTPS request per connection and hands back status, reason and body, blocking
 * the caller although the network waits are asynchronous underneath. A call owns its io_context
 * and goes through resolving, connecting, the handshake for HTTPS, writing, reading and shutting
 * down, and the first step that fails ends it with a ResultPair. `request` reports success for
 * whatever status the server sent, while `get` and `post` go through `post_or_get`, which turns a
 * status outside 200 to 299 into a failure. The one piece of state shared between calls is the
 * step limit, held in an atomic.
 */
#include "auth/http_request.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <exception>
#include <utility>

#include "Helper/encoding.h"
#include "Helper/text_escapes.h"
#include "Helper/url.h"
#include "http_request_helper.h"

namespace OrvixSrv::Http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The limit holds per step and not per call. An HTTPS call has up to six limited steps (resolve,
// connect, handshake, write, read, shutdown), so a limit of 5000 ms can add up to 30 seconds.
std::atomic<int64_t> g_step_timeout_ms{kStepTimeout.count()};

using Response = http::response<http::string_body>;

// Runs one asynchronous step on the call's own context under the step limit: the stream's expiry ends the
// step with beast's timeout error; would_block stands until the completion handler ran.
template <class Start>
error_code run_step(asio::io_context& io, beast::tcp_stream& tcp_stream, Start&& start) {
    // Starting from an error means that a handler which never ran is reported as a failure and not
    // as success.
    error_code result = asio::error::would_block;
    tcp_stream.expires_after(step_timeout());
    // The handler holds a reference to a local variable. That is sound because io.run() below
    // returns only when the context has no work left, so the operation is over before this frame
    // goes away. The generic trailing parameters absorb the byte count or endpoint that some
    // operations pass along.
    start([&result](error_code const& error, auto&&...) { result = error; });
    io.run();
    // A context that ran out of work stays stopped, and the next run() would return at once
    // without doing the following step; restart() makes it usable again.
    io.restart();
    return result;
}

// Writes the request and reads the answer over an open stream (plain or TLS).
template <class Stream>
ResultPair exchange(asio::io_context& io, Stream& stream, Verb method, std::string const& host_field,
                    std::string const& target, std::string const& user_agent, std::string const& body,
                    std::string const& content_type, Response& response) {
    beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
    // Version 10 stands for HTTP/1.0, where the server by default closes the connection after its
    // answer and does not use chunked coding. That fits the one exchange made per connection.
    http::request<http::string_body> request{method, target, 10};
    if (!user_agent.empty()) request.set(http::field::user_agent, user_agent);
    if (!host_field.empty()) request.set(http::field::host, host_field);
    if (!content_type.empty()) request.set(http::field::content_type, content_type);
    if (!body.empty()) {
        // Set by hand: the payload preparation would add "Content-Length: 0" to an empty POST.
        request.set(http::field::content_length, std::to_string(body.size()));
        request.body() = body;
    }
    error_code error = run_step(io, lowest, [&](auto handler) { http::async_write(stream, request, handler); });
    if (error) return error_result(error, "Failed to write the request to the stream");

    // Bytes read past the end of the response stay in this buffer and are dropped with it, which
    // costs nothing because the connection is not used for a second exchange.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Going over either limit makes the read below end with a parser error, so an oversized answer
    // is a failure and is not cut short.
    parser.header_limit(static_cast<std::uint32_t>(kResponseHeadLimit));
    parser.body_limit(kResponseBodyLimit);
    error = run_step(io, lowest, [&](auto handler) { http::async_read(stream, buffer, parser, handler); });
    if (error) return error_result(error, "Failed to read the response from the stream");
    response = parser.release();
    return ResultPair(ErrorValue::SUCCESS);
}

// Resolves under the step limit: the resolver has no expiry of its own, so a timer cancels it.
ResultPair resolve(asio::io_context& io, std::string const& host, std::string const& port,
                   tcp::resolver::results_type& results) {
    tcp::resolver resolver(io);
    asio::steady_timer timer(io);
    bool timed_out = false;
    error_code error = asio::error::would_block;
    timer.expires_after(step_timeout());
    timer.async_wait([&](error_code const& waited) {
        if (waited) return;
        timed_out = true;
        resolver.cancel();
    });
    // Whichever handler runs first cancels the other operation, so io.run() does not sit out the
    // rest of the limit after a quick answer. The cancelled timer reports an error and returns
    // early, leaving timed_out false.
    resolver.async_resolve(host, port, [&](error_code const& resolved, tcp::resolver::results_type found) {
        error = resolved;
        results = std::move(found);
        timer.cancel();
    });
    io.run();
    io.restart();
    // A cancelled lookup ends with an "aborted" error. Replacing it with beast's timeout lets
    // error_result report REMOTE_TIMEOUT here just as it does for the stream steps.
    if (timed_out) error = beast::error::timeout;
    if (error) return error_result(error, "Failed to resolve the endpoint");
    if (results.empty()) {
        return ResultPair(ErrorValue::INVALID_PARAMETER, "Unable to resolve '" + host + ":" + port);
    }
    return ResultPair(ErrorValue::SUCCESS);
}

// Operating system messages need not be UTF-8, so their text is converted before it goes into a
// result.
std::string error_text(error_code const& error) { return Encoding::utf8_or_cp1252(error.message()); }

void take_response(Response const& response, int& status, std::string& reason, std::string& body) {
    status = static_cast<int>(response.result_int());
    reason = std::string(response.reason());
    // HTTP/1 allows an empty reason phrase; the standard text for the code then takes its place,
    // for example "Not Found" for 404.
    if (reason.empty()) reason = std::string(http::obsolete_reason(response.result()));
    body = response.body();
}

ResultPair request_unguarded(int& status, std::string& reason, std::string& body, Verb method, std::string const& url,
                             std::string const& user_agent, std::string const& request_body,
                             std::string const& content_type, ConstValueRef chain_verification,
                             ConstValueRef ca_certificate) {
    Url const parsed = parse_url(url);
    bool const https = parsed.scheme == "https";
    if (!parsed.valid || parsed.host.empty() || (!https && parsed.scheme != "http")) {
        return ResultPair(ErrorValue::INVALID_PARAMETER, "Invalid endpoint: " + url);
    }
    std::string const port = !parsed.port.empty() ? parsed.port : (https ? "443" : "80");
    // The request target must not be empty: no path and the query "a=1" give "/?a=1".
    std::string target = parsed.path.empty() ? "/" : parsed.path;
    if (!parsed.query.empty()) target += "?" + parsed.query;
    std::string const host_field = host_and_port(parsed);

    asio::io_context io;
    tcp::resolver::results_type endpoints;
    if (ResultPair resolved = resolve(io, parsed.host, port, endpoints); resolved != ErrorValue::SUCCESS) {
        return resolved;
    }
    Response response;

    if (!https) {
        beast::tcp_stream stream(io);
        error_code error = run_step(io, stream, [&](auto handler) { stream.async_connect(endpoints, handler); });
        if (error) return error_result(error, "Failed to connect to the endpoint");
        ResultPair exchanged =
            exchange(io, stream, method, host_field, target, user_agent, request_body, content_type, response);
        if (exchanged != ErrorValue::SUCCESS) {
            stream.close();
            return exchanged;
        }
        // An HTTP/1.0 server usually closes first, so the socket may already be disconnected here;
        // not_connected is therefore no failure.
        stream.socket().shutdown(tcp::socket::shutdown_both, error);
        if (error && error != asio::error::not_connected) {
            return ResultPair(ErrorValue::FAIL, "Failed to shut down TCP stream: " + error_text(error));
        }
        // The outputs are written last, so an error returned by an earlier step leaves the
        // caller's variables as they were. The TLS branch below keeps the same order.
        take_response(response, status, reason, body);
        return ResultPair(ErrorValue::SUCCESS);
    }

    // TLS 1.2 and 1.3 only.
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_options(SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    bool const verify_chain = bool_or_true(chain_verification);
    // The system's certificates are loaded only when chain verification is on. With it off and a
    // CA given, that CA is the only one trusted; with both, either can vouch for the peer.
    if (verify_chain && SSL_CTX_set_default_verify_paths(context.native_handle()) != 1) {
        // OpenSSL keeps its errors in a queue per thread. An entry left behind could be taken for
        // the error of a later, unrelated operation on this thread.
        ERR_clear_error();
        return ResultPair(ErrorValue::CERTIFICATE, "Failed to load the system's trusted certificates.");
    }
    bool const has_ca = ca_certificate.type() == ValueType::Binary && !ca_certificate.empty();
    if (has_ca) {
        BinaryView const view = ca_certificate.binary_view();
        error_code error;
        context.add_certificate_authority(asio::buffer(view.data, static_cast<std::size_t>(view.size)), error);
        if (error) {
            return ResultPair(ErrorValue::CERTIFICATE, "Failed to add certificate authority: " + error_text(error));
        }
    }
    // A given CA turns peer verification on even when chain verification is switched off. Only
    // with neither does the handshake go on whatever the check of the certificate finds.
    context.set_verify_mode(verify_chain || has_ca ? asio::ssl::verify_peer : asio::ssl::verify_none);

    beast::ssl_stream<beast::tcp_stream> stream(io, context);
    // The name goes out in the client's first handshake message, so it has to be set before
    // async_handshake. Servers with several sites on one address choose their certificate by it.
    if (SSL_set_tlsext_host_name(stream.native_handle(), parsed.host.c_str()) != 1) {
        unsigned long const code = ERR_get_error();
        return ResultPair(ErrorValue::FAIL,
                          "Failed to set the host name to '" + parsed.host + "':" + std::to_string(code));
    }
    // OpenSSL calls this for the certificates of the chain, the leaf at depth 0. The Boost
    // verifier passes on the result for the CA certificates and compares the host name at the
    // leaf. The revocation check comes after it, so it sees only a leaf that was already accepted
    // and whose name matches, and it is left out when chain verification is off.
    stream.set_verify_callback([verifier = asio::ssl::host_name_verification(parsed.host),
                                verify_chain](bool preverified, asio::ssl::verify_context& verify) mutable {
        if (!verifier(preverified, verify)) return false;
        X509_STORE_CTX* store = verify.native_handle();
        if (verify_chain && preverified && X509_STORE_CTX_get_error_depth(store) == 0 && check_revocation(store)) {
            // Setting an error gives the refusal a reason: the store would otherwise still hold
            // the good result of the checks before it.
            X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
            return false;
        }
        return true;
    });

    beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
    // The connect tries the resolved endpoints in turn, all under a single step limit. The expiry
    // belongs to the lowest layer, which is why the TLS steps pass `lowest` as well.
    error_code error = run_step(io, lowest, [&](auto handler) { lowest.async_connect(endpoints, handler); });
    if (error) return error_result(error, "Failed to connect to the endpoint");
    error =
        run_step(io, lowest, [&](auto handler) { stream.async_handshake(asio::ssl::stream_base::client, handler); });
    if (error) return error_result(error, "Failed to perform the SSL handshake");
    ResultPair exchanged =
        exchange(io, stream, method, host_field, target, user_agent, request_body, content_type, response);
    if (exchanged != ErrorValue::SUCCESS) {
        // After a failed exchange the socket is closed without the TLS closing message, as waiting
        // for the peer's part could cost another full step limit.
        lowest.close();
        return exchanged;
    }
    // Peers often close without their closing message, or never send it: both leave a complete answer.
    error = run_step(io, lowest, [&](auto handler) { stream.async_shutdown(handler); });
    lowest.close();
    if (error && error != asio::ssl::error::stream_truncated && error != beast::error::timeout) {
        return ResultPair(ErrorValue::FAIL, "Failed to shut down SSL stream: " + error_text(error));
    }
    take_response(response, status, reason, body);
    return ResultPair(ErrorValue::SUCCESS);
}

// `request`, then the status rule of the wrappers.
ResultPair post_or_get(std::string& body, Verb verb, std::string const& url, std::string const& user_agent,
                       std::string const& request_body, std::string const& content_type,
                       ConstValueRef chain_verification, ConstValueRef ca_certificate) {
    int status = 0;
    std::string reason;
    std::string answer;
    ResultPair result = request(status, reason, answer, verb, url, user_agent, request_body, content_type,
                                chain_verification, ca_certificate);
    if (result != ErrorValue::SUCCESS) return result;
    // The body is handed over before the status is checked, so the caller gets the server's error
    // text even when the result is a failure. If the request itself failed, the caller's body is
    // left alone.
    body = std::move(answer);
    return check_status(status, reason, body);
}

}  // namespace

// run_step and resolve read the limit anew for each step, so a change also reaches calls already
// under way, from their next step on.
void set_step_timeout(std::chrono::milliseconds timeout) noexcept { g_step_timeout_ms.store(timeout.count()); }

std::chrono::milliseconds step_timeout() noexcept { return std::chrono::milliseconds(g_step_timeout_ms.load()); }

ResultPair request(int& status, std::string& reason, std::string& body, Verb method, std::string const& url,
                   std::string const& user_agent, std::string const& request_body, std::string const& content_type,
                   ConstValueRef chain_verification, ConstValueRef ca_certificate) {
    // Boost and the standard library can still throw, for instance when the TLS context cannot be
    // set up or memory runs out. Catching std::exception here lets callers deal with a ResultPair
    // alone.
    try {
        return request_unguarded(status, reason, body, method, url, user_agent, request_body, content_type,
                                 chain_verification, ca_certificate);
    } catch (std::exception const& exception) {
        return ResultPair(ErrorValue::FAIL, std::string("HTTP request failed: ") + exception.what());
    }
}

ResultPair get(std::string& body, std::string const& url, std::string const& user_agent,
               ConstValueRef chain_verification, ConstValueRef ca_certificate) {
    // The empty request body and content type keep `exchange` from sending Content-Length and
    // Content-Type headers.
    return post_or_get(body, Verb::get, url, user_agent, {}, {}, chain_verification, ca_certificate);
}

ResultPair post(std::string& body, std::string const& url, std::string const& user_agent,
                std::string const& request_body, std::string const& content_type, ConstValueRef chain_verification,
                ConstValueRef ca_certificate) {
    return post_or_get(body, Verb::post, url, user_agent, request_body, content_type, chain_verification,
                       ca_certificate);
}

// Redirects count as failures too, since 3xx lies outside the accepted range. Status 404 with the
// body "no such key" gives "HTTP error: 404 Not Found - no such key".
ResultPair check_status(int status, std::string const& reason, std::string const& body) {
    if (status >= 200 && status <= 299) return ResultPair(ErrorValue::SUCCESS);
    std::string text = "HTTP error: " + std::to_string(status) + " " + reason;
    if (!body.empty()) text += " - " + body;
    return ResultPair(ErrorValue::FAIL, std::move(text));
}

ResultPair error_result(boost::system::error_code const& error, std::string_view message) {
    // Only beast's timeout error gets a code of its own, so callers can tell a slow peer from
    // other failures.
    ErrorValue const code = error == beast::error::timeout ? ErrorValue::REMOTE_TIMEOUT : ErrorValue::FAIL;
    return ResultPair(code, std::string(message) + ": " + error_text(error));
}

}  // namespace OrvixSrv::Http
