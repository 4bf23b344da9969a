#include "WebSrv/session_diagnostics.h"

#include <utility>

#include "Helper/log.h"

namespace OrvixWebSrv {

std::string diag_text(uint32_t socket_id, WebServerSettings const&, std::string_view description, std::string_view,
                      bool, std::string_view) {
    return "socket id: " + std::to_string(socket_id) + "\ndescription: |\n  " + std::string(description);
}

std::string describe_request(std::string_view label, IRequest const* request) {
    return std::string(label) + "\n" + (request != nullptr ? request->diagnostics() : "Empty request pointer.");
}

std::string describe_write(std::string_view label, WriteQueueItem const& item) {
    return std::string(label) + " (" + write_part_name(item.part) + ")\n" +
           (item.request ? item.request->diagnostics() : "Empty request pointer.");
}

std::string describe_error(std::string_view label, boost::system::error_code const& error) {
    return std::string(label) + " > error: " + error.message();
}

std::string describe_status(std::string_view label, uint32_t status) {
    return std::string(label) + "\nHTTP result: " + std::to_string(status);
}

std::string describe_timer(std::string_view label, OrvixSrv::TimerError error) {
    switch (error) {
    case OrvixSrv::TimerError::Aborted: return std::string(label) + " > error: Aborted";
    case OrvixSrv::TimerError::Failed: return std::string(label) + " > error: Unexpected";
    default: return std::string(label) + " > no error";
    }
}

std::string describe_websocket_error(std::string_view label, WebSocketResult result, IRequest const* request) {
    return std::string(label) + "\nerror: " + request_result_text(result) + "\n" +
           (request != nullptr ? request->diagnostics() : "Empty request pointer.");
}

void log_session_diag(bool extension_process, uint32_t socket_id, std::string const& text) {
    OrvixSrv::Log(OrvixSrv::Severity::Diagnostics, "SESSION_DIAG", OrvixSrv::kServerDomain)
        << extension_process << socket_id << text;
}

TimingMark::TimingMark(std::string name)
    : name(std::move(name)), time_ns(OrvixSrv::Timestamp::now().nanoseconds()) {}

}  // namespace OrvixWebSrv
