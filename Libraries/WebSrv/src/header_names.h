#pragma once

// The header names and fixed header values that the request objects write or look for, in one place.

#include <string_view>

namespace OrvixWebSrv {

inline constexpr char kSetCookie[] = "Set-Cookie";
inline constexpr char kCookie[] = "Cookie";
inline constexpr char kAuthorization[] = "Authorization";
inline constexpr char kProxyAuthorization[] = "Proxy-Authorization";
inline constexpr char kLocation[] = "Location";
inline constexpr char kContentLength[] = "Content-Length";
inline constexpr char kContentType[] = "Content-Type";
inline constexpr char kConnection[] = "Connection";
inline constexpr char kKeepAlive[] = "Keep-Alive";
inline constexpr char kUpgrade[] = "Upgrade";
inline constexpr char kAccessControlAllowMethods[] = "Access-Control-Allow-Methods";
inline constexpr char kAccessControlAllowHeaders[] = "Access-Control-Allow-Headers";
inline constexpr char kAccessControlMaxAge[] = "Access-Control-Max-Age";
inline constexpr char kAccessControlRequestHeaders[] = "Access-Control-Request-Headers";
inline constexpr char kAccessControlRequestMethod[] = "Access-Control-Request-Method";

// The CORS and connection values of classify_request.
inline constexpr char kAllowedMethods[] = "POST, GET, OPTIONS";
inline constexpr char kAllowedHeaders[] = "content-type";
inline constexpr char kKeepAliveValue[] = "Keep-Alive";
inline constexpr char kKeepAliveParameters[] = "timeout=2, max=10000";
inline constexpr char kPreflightMaxAge[] = "1728000";
inline constexpr char kPreflightContentType[] = "text/plain";
inline constexpr char kWebSocketUpgrade[] = "websocket";
inline constexpr char kConnectionClose[] = "close";

// The text that replaces the status line of a message whose header list holds a line break.
inline constexpr char kSyntaxErrorStatusLine[] = "HTTP/1.1 521 Syntax Error";

// ASCII letters compared without case, every other byte exactly.
bool header_name_equals(std::string_view a, std::string_view b);

}  // namespace OrvixWebSrv
