#pragma once

// The texts of a connection's diagnostic entries and the entry that carries them. A placeholder with plain
// texts until the diagnostics land; the connection calls these only while its diagnostics switch is on.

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

using WebSocketResult = RequestResult;

std::string diag_text(uint32_t socket_id, WebServerSettings const& settings, std::string_view description,
                      std::string_view category, bool extension_process, std::string_view area);
std::string describe_request(std::string_view label, IRequest const* request);
std::string describe_write(std::string_view label, WriteQueueItem const& item);
std::string describe_error(std::string_view label, boost::system::error_code const& error);
std::string describe_status(std::string_view label, uint32_t status);
std::string describe_timer(std::string_view label, OrvixSrv::TimerError error);
std::string describe_websocket_error(std::string_view label, WebSocketResult result, IRequest const* request);
// Raises SESSION_DIAG.
void log_session_diag(bool extension_process, uint32_t socket_id, std::string const& text);

struct TimingMark {
    std::string name;
    int64_t time_ns = 0;
    explicit TimingMark(std::string name);
};

}  // namespace OrvixWebSrv
