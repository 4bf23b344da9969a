#pragma once

// The HTTP role's two browser gates, run on every request head once its version is accepted: the Host
// check, which refuses malformed "Host" headers and records the requested server name and port, and the
// Origin check, which refuses what a browser sends on behalf of a page of a foreign origin. Included by
// session_impl.h only.
//
// The Origin patterns come from the configuration and are matched against what clients send, so each is
// screened (`is_regex_safe`) and compiled once per connection; a pattern that fails either is reported and
// ignored, and never refuses a request by itself.

#include <string_view>

#include "Helper/net_address.h"
#include "Helper/regex_screen.h"
#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "WebSrv/file_rules.h"
#include "WebSrv/http_session.h"

namespace OrvixWebSrv {

namespace gates {

inline constexpr char kInvalidHost[] = "Invalid Host";
inline constexpr char kMultipleOrigin[] = "Multiple Origin";
inline constexpr char kInvalidOrigin[] = "Invalid Origin";
inline constexpr char kDisallowedOrigin[] = "Disallowed Origin";
// What follows "Disallowed Origin" on the refusal's page, around the origin, so that whoever reads it there
// (the login page shows it) knows which setting lets the origin in.
inline constexpr char kDisallowedOriginLead[] = ": the server takes no requests from pages of ";
inline constexpr char kDisallowedOriginHint[] =
    " until an administrator lists that origin in ALLOWED_ORIGINS of the server's configuration";

inline constexpr char kOriginRegexUnsafe[] = "SESSION_ORIGIN_REGEX_UNSAFE";
inline constexpr char kOriginRegexError[] = "SESSION_ORIGIN_REGEX_ERROR";

// The OAuth 2.0 callback, which identity providers post to from their own origin (or from "null").
inline constexpr char kOAuthCallback[] = "/OAuth/2.0/AuthorizationCallback";
inline constexpr char kNullOrigin[] = "null";

inline bool is_host_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// A name that is not an address: letters, digits, "-", "." and "_", neither first nor last "." or "-".
inline bool is_host_name(std::string_view name) {
    if (name.front() == '.' || name.front() == '-' || name.back() == '.' || name.back() == '-') return false;
    for (char const c : name) {
        if (!is_host_name_char(c)) return false;
    }
    return true;
}

}  // namespace gates

template <class Socket>
RequestCheck HttpSession<Socket>::check_host(std::shared_ptr<HttpRequest> const& request) {
    std::optional<std::string> const first = request->find_header("Host");
    if (!first || request->joined_header("Host").find(';') != std::string::npos) {
        connection_.send_status(request, 400, true, std::string(gates::kInvalidHost), std::nullopt);
        return RequestCheck::Answered;
    }
    std::string_view const value = *first;
    if (value.empty()) return RequestCheck::Continue;
    std::string_view name = value;
    std::optional<std::string_view> port;
    // A port follows the last ':' when only digits come after it; "::1" thus splits into ":" and "1", and is
    // refused as a name below, as is every IPv6 address without brackets.
    std::size_t const last = value.find_last_not_of("0123456789");
    if (last != std::string_view::npos && last != 0 && value[last] == ':') {
        name = value.substr(0, last);
        port = value.substr(last + 1);
    }
    bool passes = true;
    if (!name.empty()) {
        int const family = OrvixSrv::Net::address_family(std::string(name));
        passes = family == OrvixSrv::Net::kAddressIPv6   ? name.front() == '[' && name.back() == ']'
                 : family == OrvixSrv::Net::kAddressIPv4 ? true
                                                         : gates::is_host_name(name);
    }
    if (passes) {
        // Only accepted values become the server variables; a Host without a port keeps the last port.
        OrvixSrv::MutexLock const lock(connection_.stream_->state_mutex_);
        if (port) set_variable(connection_.server_variables_, "SERVER_PORT", *port);
        if (!name.empty()) set_variable(connection_.server_variables_, "SERVER_NAME", name);
        return RequestCheck::Continue;
    }
    connection_.send_status(request, 400, true, std::string(gates::kInvalidHost), std::nullopt);
    return RequestCheck::Answered;
}

template <class Socket>
RequestCheck HttpSession<Socket>::check_origin(std::shared_ptr<HttpRequest> const& request) {
    std::optional<std::string> const origin = request->find_header("Origin");
    if (!origin) return RequestCheck::Continue;
    if (request->joined_header("Origin").find(';') != std::string::npos) {
        connection_.send_status(request, 400, true, std::string(gates::kMultipleOrigin), std::nullopt);
        return RequestCheck::Answered;
    }
    if (origin->empty()) {
        connection_.send_status(request, 400, true, std::string(gates::kInvalidOrigin), std::nullopt);
        return RequestCheck::Answered;
    }
    if (HttpRequest::method_type(request->method()) == 1 &&
        OrvixSrv::Strings::iequals(request->uri_text(), gates::kOAuthCallback)) {
        if (*origin == gates::kNullOrigin) return RequestCheck::Continue;
        OrvixSrv::MutexLock const lock(stream_.state_mutex_);
        for (std::string const& provider : stream_.client_info_.oauth_origins) {
            if (OrvixSrv::Strings::iequals(*origin, provider.c_str())) return RequestCheck::Continue;
        }
    }
    return check_allowed_origin(request, *origin);
}

template <class Socket>
RequestCheck HttpSession<Socket>::check_allowed_origin(std::shared_ptr<HttpRequest> const& request,
                                                       std::string const& origin) {
    std::shared_ptr<WebServerSettings const> const snapshot = connection_.settings();
    OrvixSrv::ConstValueRef const patterns(snapshot->allowed_origins);
    std::size_t configured = 0;
    std::size_t const count = patterns.type() == OrvixSrv::ValueType::Vector ? patterns.size() : 0;
    for (std::size_t i = 0; i < count; ++i) {
        OrvixSrv::ConstValueRef const item = patterns[i];
        if (item.type() != OrvixSrv::ValueType::String) continue;
        std::string const pattern(item.get_string());
        if (pattern.empty()) continue;
        ++configured;
        // Decided under the state lock, so that a pattern is screened and compiled once per connection;
        // the entries are raised after it.
        std::string unsafe_reason;
        std::string error;
        bool matched = false;
        {
            OrvixSrv::MutexLock const lock(stream_.state_mutex_);
            if (unsafe_origin_patterns_.contains(pattern)) continue;
            auto rule = origin_rules_.find(pattern);
            if (rule == origin_rules_.end()) {
                if (!OrvixSrv::is_regex_safe(pattern, unsafe_reason)) {
                    unsafe_origin_patterns_.insert(pattern);
                } else {
                    try {
                        rule = origin_rules_.emplace(pattern, std::make_shared<FileRules const>(pattern)).first;
                    } catch (FileRuleError const& failure) {
                        error = failure.what();
                    }
                }
            }
            if (rule != origin_rules_.end()) matched = rule->second->matches(origin);
        }
        if (!unsafe_reason.empty()) {
            Log(Severity::Warning, gates::kOriginRegexUnsafe, kServerDomain)
                << connection_.is_internal() << connection_.socket_id() << pattern << unsafe_reason;
        } else if (!error.empty()) {
            Log(Severity::Warning, gates::kOriginRegexError, kServerDomain)
                << connection_.is_internal() << connection_.socket_id() << pattern << error;
        }
        if (matched) return RequestCheck::Continue;
    }
    if (OrvixSrv::Http::origin_matches_any(origin, OrvixSrv::Net::loopback_names(), &snapshot->endpoint_ports)) {
        return RequestCheck::Continue;
    }
    if (configured == 0) {
        std::string proxy_host;
        std::set<std::string> proxy_ports;
        {
            OrvixSrv::MutexLock const lock(stream_.state_mutex_);
            proxy_host = proxy_host_;
            proxy_ports.insert(proxy_port_);
        }
        if (!proxy_host.empty() && OrvixSrv::Http::origin_matches_host(origin, proxy_host, &proxy_ports))
            return RequestCheck::Continue;
    }
    if (snapshot->allow_certificate_hosts_origins &&
        OrvixSrv::Http::origin_matches_any(origin, snapshot->certificate_hosts, &snapshot->endpoint_ports)) {
        return RequestCheck::Continue;
    }
    // The page escapes the origin, as it escapes every text of the caller's.
    connection_.send_status(request, 400, true,
                            std::string(gates::kDisallowedOrigin) + gates::kDisallowedOriginLead + origin +
                                gates::kDisallowedOriginHint,
                            std::nullopt);
    return RequestCheck::Answered;
}

}  // namespace OrvixWebSrv
