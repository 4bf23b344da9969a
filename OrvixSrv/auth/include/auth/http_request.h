#pragma once

// The server's own outgoing HTTP and HTTPS requests (the token exchange and the key-set fetch of an OAuth 2.0
// login): one synchronous request per call on the calling thread, over a connection of its own that is shut
// down before the call returns. The request is HTTP/1.0 with only the fields listed at `request`; the answer
// may carry a head of at most 8192 bytes and a body of at most 8 MiB. Every network step (resolve, connect,
// handshake, write, read, TLS shutdown) has its own time limit, 30 s unless a test shortened it.
//
// Nothing is shared between calls, so any number of them may run at once on different threads.

#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv::Http {

using Verb = boost::beast::http::verb;

inline constexpr std::size_t kResponseHeadLimit = 8192;
inline constexpr std::uint64_t kResponseBodyLimit = 8388608;
inline constexpr std::chrono::milliseconds kStepTimeout{30000};

// The limit of each network step; tests shorten it so that a silent peer ends the call quickly. Process-wide.
void set_step_timeout(std::chrono::milliseconds timeout) noexcept;
std::chrono::milliseconds step_timeout() noexcept;

// One request to `url` ("http" or "https", any case; a host is required). The request line is the method,
// the URL's path ("/" when empty) with "?" and its query when it has one, and HTTP/1.0; then User-Agent
// (when given), Host (the bracketed host, and ":" and the port only when the URL names one), Content-Type
// (when given) and Content-Length with the body (only when the body is not empty).
// For https, the peer's certificate is checked when `chain_verification` is not the bool false or when
// `ca_certificate` is a non-empty binary (PEM certificates trusted besides the system's own), and its name
// must match the host; with neither, any certificate is accepted. A leaf that a local revocation list of its
// issuer names, or that is listed as distrusted, is refused (certificate_revocation_posix.cpp).
// On SUCCESS the three outputs hold the answer's status, its reason (the standard one when it sent none) and
// its body, whatever the status; on failure they are left unchanged. The failures and their texts:
// INVALID_PARAMETER "Invalid endpoint: <url>" or "Unable to resolve '<host>:<port>"; CERTIFICATE for a trust
// store or CA certificate that cannot be loaded; REMOTE_TIMEOUT for a step that ran out of time, FAIL for
// any other error, with "Failed to <step>: <message>".
ResultPair request(int& status, std::string& reason, std::string& body, Verb method, std::string const& url,
                   std::string const& user_agent, std::string const& request_body, std::string const& content_type,
                   ConstValueRef chain_verification, ConstValueRef ca_certificate);

// `request` with GET (no body, no content type), then check_status.
ResultPair get(std::string& body, std::string const& url, std::string const& user_agent,
               ConstValueRef chain_verification, ConstValueRef ca_certificate);
// `request` with POST, then check_status.
ResultPair post(std::string& body, std::string const& url, std::string const& user_agent,
                std::string const& request_body, std::string const& content_type, ConstValueRef chain_verification,
                ConstValueRef ca_certificate);

// SUCCESS for 200 to 299; otherwise FAIL "HTTP error: <status> <reason>", with " - <body>" when there is one.
ResultPair check_status(int status, std::string const& reason, std::string const& body);

// "<message>: <the error's message>" (kept as UTF-8 when it is, else read as Windows-1252); REMOTE_TIMEOUT
// when the error is a step's time limit, FAIL otherwise.
ResultPair error_result(boost::system::error_code const& error, std::string_view message);

}  // namespace OrvixSrv::Http
