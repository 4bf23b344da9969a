// Where the header lines of a response come from besides the connection itself: the header object of a file
// or page answer, the configured header text (GLOBALHTTPHEADERS), and the cookies. Names and values are stored
// as given; a line break in one is refused only when the header block is rendered.

#include <string>

#include "Helper/string_helper.h"
#include "Helper/time_text.h"
#include "OrvixSrv/Views.h"
#include "WebSrv/http_request.h"
#include "header_names.h"

namespace OrvixWebSrv {

namespace {

using OrvixSrv::ConstValueRef;
using OrvixSrv::ValueType;

constexpr char kLastModifiedPlaceholder[] = "LASTMODIFIED";
constexpr char kUnsetPrefix[] = "unset ";

std::string member_text(ConstValueRef value) {
    if (value.type() == ValueType::String) return value.get_string();
    return OrvixSrv::Strings::value_to_text(value);
}

bool starts_with_cookie(ConstValueRef text, std::string_view cookie_name) {
    if (text.type() != ValueType::String) return false;
    std::string_view const value(text.get_string());
    return value.size() > cookie_name.size() && value.starts_with(cookie_name) && value[cookie_name.size()] == '=';
}

}  // namespace

void HttpRequest::apply_header_object(ConstValueRef headers) {
    for (auto const& [name, member] : headers.get_object().entries()) {
        if (header_name_equals(name, kSetCookie)) {
            // Every cookie is a line of its own: joined with ", " a browser would read only the first.
            if (member.type() == ValueType::Vector) {
                for (ConstValueRef const element : member.get_vector()) {
                    add_header(kSetCookie, member_text(element), HeaderMode::Append);
                }
            } else {
                add_header(kSetCookie, member_text(member), HeaderMode::Append);
            }
            continue;
        }
        add_header(name, member_text(member), HeaderMode::Combine);
    }
}

bool HttpRequest::header_object_sets_cookie(ConstValueRef headers, std::string_view cookie_name) {
    for (auto const& [name, member] : headers.get_object().entries()) {
        if (!header_name_equals(name, kSetCookie)) continue;
        if (member.type() == ValueType::Vector) {
            for (ConstValueRef const element : member.get_vector()) {
                if (starts_with_cookie(element, cookie_name)) return true;
            }
        } else if (starts_with_cookie(member, cookie_name)) {
            return true;
        }
    }
    return false;
}

void HttpRequest::apply_header_text(std::string_view text, HeaderMode mode) {
    using OrvixSrv::Strings::trim;
    std::string rest(text);
    while (!rest.empty()) {
        OrvixSrv::Strings::replace_all(rest, "\r\n", "\n");
        trim(rest);
        std::size_t const end = rest.find('\n');
        std::string line = rest.substr(0, end);
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);

        if (line.starts_with('{')) {
            trim(line);
            if (std::size_t const open = line.find('{'); open != std::string::npos) line.erase(open, 1);
            if (std::size_t const close = line.find('}'); close != std::string::npos) line.erase(close, 1);
            trim(line);
            if (line == kLastModifiedPlaceholder) flags_ |= HttpRequestFlag::LastModifiedWanted;
        } else if (std::size_t const colon = line.find(':'); colon != std::string::npos) {
            add_header(OrvixSrv::Strings::trimmed(line.substr(0, colon)),
                       OrvixSrv::Strings::trimmed(line.substr(colon + 1)), mode);
        } else if (line.starts_with(kUnsetPrefix)) {
            // The name is taken as it stands: "unset  X" names " X", which no header has.
            remove_header(std::string_view(line).substr(sizeof(kUnsetPrefix) - 1));
        }
    }
    if (!text.empty()) flags_ |= HttpRequestFlag::GlobalHeadersApplied;
}

void set_session_cookie(HttpRequest& response, bool secure, std::string_view cookie_name,
                        OrvixSrv::Session const& session, OrvixSrv::Timespan lifetime,
                        OrvixSrv::Http::SameSiteMode same_site, bool partitioned) {
    std::string cookie(cookie_name);
    cookie.push_back('=');
    cookie.append(session.id());
    if (lifetime.nanoseconds() != 0) {
        int64_t const expiry = OrvixSrv::Timestamp::now().seconds() + lifetime.nanoseconds() / 1000000000;
        // format_date has no text for times it cannot write; such a cookie simply does not expire.
        std::string const date = OrvixSrv::Http::format_date(expiry);
        if (!date.empty()) cookie.append("; expires=").append(date);
    }
    cookie.append("; ");
    std::string const attributes = OrvixSrv::Http::same_site_attributes(secure, same_site, partitioned);
    cookie.append(attributes);
    if (secure && attributes.find("Secure; ") == std::string::npos) cookie.append("Secure; ");
    cookie.append("HttpOnly; path=/");
    response.add_header(kSetCookie, cookie, HeaderMode::Append);
}

}  // namespace OrvixWebSrv
