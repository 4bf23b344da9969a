// Feeds arbitrary bytes to the URL parser and the readers of raw HTTP request text, as a client connection
// would, and checks the properties the server relies on: nothing crashes or leaks, percent coding round
// trips, a parsed URL keeps its invariants, and a normalised request path never climbs above its root.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Helper/http_request_text.h"
#include "Helper/request_path.h"
#include "Helper/string_helper.h"
#include "Helper/url.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void check_url(std::string_view text) {
    using namespace OrvixSrv::Http;
    Url const url = parse_url(text);
    if (url.valid) {
        require(url.path.empty() || url.path.front() == '/');
        require(!OrvixSrv::Strings::has_control_characters(url.host));
        require(url.host == OrvixSrv::Strings::to_lower(url.host));
        require(url.scheme == OrvixSrv::Strings::to_lower(url.scheme));
        // Printing and reading back an absolute URL gives the same parts. The address parser takes any
        // text after a '%' as an IPv6 zone, and such a zone may hold what ends a bracketed host.
        if (!url.scheme.empty() && !url.host.empty() && url.host.find_first_of("/?@%[]") == std::string::npos) {
            Url const again = parse_url(url_to_string(url));
            require(again.valid);
            require(again.scheme == url.scheme && again.host == url.host && again.port == url.port);
        }
    }
    (void)origin_of(url);
    (void)is_valid_endpoint(text);
    (void)origin_matches_host(text, "localhost", nullptr);
    (void)parse_query(url.query);
}

void check_coding(std::string_view text) {
    using namespace OrvixSrv::Http;
    std::string const bytes(text);
    require(url_decode(url_encode(bytes, false), false) == bytes);
    require(url_decode(url_encode(bytes, true), true) == bytes);
    (void)try_url_decode(text, true, true);
}

void check_request(std::string_view text) {
    using namespace OrvixSrv::Http;
    HttpRequestInfo request;
    OrvixSrv::ResultPair const result = parse_request_text(request, text);
    if (result.result() == OrvixSrv::ErrorValue::SUCCESS) {
        require(text.starts_with(request.header_text));
        for (auto const& [name, value] : request.headers) {
            require(name == OrvixSrv::Strings::to_upper(name));
            require(value == OrvixSrv::Strings::trimmed(value));
        }
        (void)request.cookie("sessionId-x");
    }
    (void)find_cookie(text, "a");
}

void check_path(std::string_view text) {
    using OrvixSrv::File::sanitize_request_path;
    std::string const absolute = "/" + std::string(text);
    std::string const clean = sanitize_request_path(absolute);
    require(!clean.empty() && clean.front() == '/');
    require(clean.find("/../") == std::string::npos && !clean.ends_with("/..") &&
            clean.find('\\') == std::string::npos);
    require(sanitize_request_path(clean) == clean);
    require(sanitize_request_path(sanitize_request_path(text)) == sanitize_request_path(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    check_url(text);
    check_coding(text);
    check_request(text);
    check_path(text);
    return 0;
}
