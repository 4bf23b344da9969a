// What the connection decides about a request before it answers it: the CORS headers and the kind of
// request, the status of a file answer, the check of redirect targets, and the plain description of the
// request that the file handler and the server pages read.

#include <algorithm>
#include <string>

#include "Helper/binary_data.h"
#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "WebSrv/http_request.h"
#include "header_names.h"

namespace OrvixWebSrv {

namespace {

using OrvixSrv::ConstValueRef;
using OrvixSrv::Strings::iequals;

bool equals_ignoring_case(std::string const& text, char const* expected) { return iequals(text, expected); }

std::string variable(ConstValueRef variables, char const* name) {
    return OrvixSrv::Strings::to_lower(variables[name].get_string());
}

}  // namespace

RequestClass classify_request(HttpRequest const& request, HttpRequest& response) {
    response.add_header(kAccessControlAllowMethods, kAllowedMethods, HeaderMode::Combine);
    if (!request.get_header(kAccessControlRequestHeaders).empty()) {
        response.add_header(kAccessControlAllowHeaders, kAllowedHeaders, HeaderMode::Combine);
    }
    std::string const connection = request.get_header(kConnection);
    if (equals_ignoring_case(connection, kKeepAliveValue)) {
        response.add_header(kConnection, kKeepAliveValue, HeaderMode::Combine);
        response.add_header(kKeepAlive, kKeepAliveParameters, HeaderMode::Combine);
        response.add_header(kAccessControlMaxAge, kPreflightMaxAge, HeaderMode::Combine);
    }
    response.set_method({});
    // Any request that asks for a method is a preflight, whatever its own method.
    if (!request.get_header(kAccessControlRequestMethod).empty()) {
        response.add_header(kContentType, kPreflightContentType, HeaderMode::Combine);
        response.add_header(kContentLength, "0", HeaderMode::Replace);
        return RequestClass::Preflight;
    }
    if (equals_ignoring_case(request.get_header(kUpgrade), kWebSocketUpgrade)) return RequestClass::WebSocketUpgrade;
    if (equals_ignoring_case(connection, kConnectionClose)) return RequestClass::Close;
    return RequestClass::Normal;
}

void HttpRequest::take_file_status(OrvixSrv::BinaryData const& file_response) {
    int32_t const status = file_response.status_code();
    // Conditional answers and generated status pages keep their own code: a rule's code would turn a 304
    // without a body into a 200 with an empty one.
    if (status == 304 || status == 412 || file_response.status_page()) {
        result_ = status;
    } else if (file_response.rule_status_code() > 0) {
        result_ = file_response.rule_status_code();
    } else {
        result_ = status;
    }
}

void HttpRequest::check_location_headers(ConstValueRef server_variables, std::string_view proxy_host,
                                         std::vector<std::string> const& origins) {
    for (HeaderLine& line : headers_) {
        if (!header_name_equals(line.first, kLocation)) continue;
        if (!is_own_location(line.second, server_variables, proxy_host, origins)) line.second = "/";
    }
}

bool is_own_location(std::string_view url_text, ConstValueRef server_variables, std::string_view proxy_host,
                     std::vector<std::string> const& origins) {
    using namespace OrvixSrv::Http;
    Url const url = parse_url(url_text);
    if (!url.valid) return false;
    if (url.scheme.empty() && url.host.empty()) {
        // Browsers read '\' as '/' in a target, so "/\host/..." names another host as "//host/..." does
        // (which the URL reader gives a host already).
        auto const slash = [](char c) { return c == '/' || c == '\\'; };
        return url_text.size() < 2 || !slash(url_text[0]) || !slash(url_text[1]);
    }
    std::string const origin = origin_of(url);
    for (std::string const& allowed : origins) {
        if (origin == allowed) return true;
    }
    if (!proxy_host.empty()) {
        return bracketed_host(url) == proxy_host && (url.scheme == "http" || url.scheme == "https") && url.port.empty();
    }
    std::string const protocol = variable(server_variables, "PROTOCOL");
    std::string const server_name = variable(server_variables, "SERVER_NAME");
    std::string const server_port = server_variables["SERVER_PORT"].get_string();
    if (url.scheme != protocol || bracketed_host(url) != server_name) return false;
    if (!url.port.empty()) return url.port == server_port;
    return (protocol == "http" && server_port == "80") || (protocol == "https" && server_port == "443");
}

void HttpRequest::request_info(HttpRequestInfo& info) const {
    info = HttpRequestInfo();
    info.set_url(uri_);
    for (HeaderLine const& line : headers_) info.headers[line.first] = line.second;
    if (!data_.empty()) info.body.assign(data_.begin(), data_.end());
    info.url.method = OrvixSrv::Strings::to_lower(method_);
    if (info.url.method == "post") {
        // Parameters of the target win over those of the body. The zero byte that parse puts behind received
        // body bytes is no part of the form.
        std::string_view const form(info.body.data(), std::min(info.body.size(), info.body.find('\0')));
        for (auto& [key, value] : OrvixSrv::Http::parse_query(form)) info.url.query_params.try_emplace(key, value);
    }
}

HttpRequestInfo request_info_or_empty(HttpRequest const* request) {
    HttpRequestInfo info;
    if (request != nullptr) request->request_info(info);
    return info;
}

}  // namespace OrvixWebSrv
