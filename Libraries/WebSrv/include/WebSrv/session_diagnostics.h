#pragma once

// The texts and the entry of a web connection's diagnostics. A connection with diagnostics on writes one
// SESSION_DIAG entry at each notable point of its life; the functions here compose what it writes, so the
// connection itself only tests its switch and passes its own facts. None of them looks at the switch.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "Helper/threading.h"
#include "WebSrv/request.h"
#include "WebSrv/web_server_settings.h"
#include "WebSrv/websocket.h"
#include "WebSrv/write_queue_item.h"

namespace OrvixWebSrv {

// The result of one step of the WebSocket codec under the name the connection's diagnostics use.
using WebSocketResult = RequestResult;

// The area of a connection's entries: its extension domain, or "client" when it has none. The view is into
// the settings, or a literal.
std::string_view diag_area(WebServerSettings const& settings);

// YAML-like lines: "endpoint: " (left out for an empty endpoint), "socket id: ", "category: ",
// "is extension container: true" (only for an extension-process connection), "area: ", and "description: |"
// followed by the description on the next line after two blanks, as it is. Each line but the last ends with a
// line feed.
std::string diag_text(uint32_t socket_id, WebServerSettings const& settings, std::string_view description,
                      std::string_view category, bool extension_process, std::string_view area);

// The label, a line feed and the request's own description; "Empty request pointer." for no request.
std::string describe_request(std::string_view label, IRequest const* request);
// The label, " (", the kind of the item's buffer, ")", and the item's request as describe_request gives it.
std::string describe_write(std::string_view label, WriteQueueItem const& item);
// The label, " > error: " and the error's message.
std::string describe_error(std::string_view label, boost::system::error_code const& error);
// The label, a line feed, "HTTP result: " and the status.
std::string describe_status(std::string_view label, uint32_t status);
// The label and " > error: Aborted", " > error: Unexpected", or " > no error" for an expired timer (and any
// value that is neither of the others).
std::string describe_timer(std::string_view label, OrvixSrv::TimerError error);
// The label, a line feed, "error: " and the result's name, a line feed, and the request's description.
std::string describe_websocket_error(std::string_view label, WebSocketResult result, IRequest const* request);
// The name of a codec result in diagnostics and close frames; "" for a value without one.
char const* websocket_result_name(WebSocketResult result);

// Raises SESSION_DIAG (Diagnostics, domain "OrvixSrv") with the extension-process mark, the socket id and the
// text.
void log_session_diag(bool extension_process, uint32_t socket_id, std::string const& text);

// One point of a connection's timing: the name and the time it was made, in nanoseconds of the system clock.
struct TimingMark {
    std::string name;
    int64_t time_ns;
    explicit TimingMark(std::string name);
};

}  // namespace OrvixWebSrv
