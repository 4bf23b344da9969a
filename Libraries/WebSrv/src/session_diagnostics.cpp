// The diagnostics texts of a web connection and the entry that carries them.

#include "WebSrv/session_diagnostics.h"

#include <utility>

#include "Helper/log.h"
#include "Helper/string_helper.h"
#include "OrvixSrv/Time.h"
#include "diagnostics_yaml.h"

namespace OrvixWebSrv {

namespace {

// Quotes or escapes a value as far as the YAML helper finds necessary, so that it stays a single
// value under its key.
std::string yaml_scalar(std::string_view text) {
    return OrvixSrv::Strings::to_yaml_scalar(std::string(text), kYamlIndent);
}

// Accepts a null request, so the describe functions below can be called when no request is at
// hand.
std::string request_text(IRequest const* request) {
    return request != nullptr ? request->diagnostics() : std::string("Empty request pointer.");
}

}  // namespace

// The returned view points either to a literal or into settings.extension_domain. The settings
// must stay alive and unchanged while it is in use.
std::string_view diag_area(WebServerSettings const& settings) {
    if (settings.extension_domain.empty()) return "client";
    return settings.extension_domain;
}

// Builds the YAML mapping line by line. The endpoint and the extension container lines appear only
// when they apply. The description comes last because it opens a block that runs to the end of the
// text.
std::string diag_text(uint32_t socket_id, WebServerSettings const& settings, std::string_view description,
                      std::string_view category, bool extension_process, std::string_view area) {
    std::string text;
    if (!settings.endpoint.empty()) {
        text += "endpoint: ";
        text += yaml_scalar(settings.endpoint);
        text += '\n';
    }
    text += "socket id: ";
    text += std::to_string(socket_id);
    text += "\ncategory: ";
    text += yaml_scalar(category);
    text += '\n';
    if (extension_process) text += "is extension container: true\n";
    text += "area: ";
    text += yaml_scalar(area);
    // The description goes in as it is: only its first line gets the block's indentation.
    text += "\ndescription: |\n  ";
    text += description;
    return text;
}

std::string describe_request(std::string_view label, IRequest const* request) {
    std::string text(label);
    text += '\n';
    text += request_text(request);
    return text;
}

// Names the part being written next to the label, then adds the request's own text; an item
// without a request gets the placeholder from request_text().
std::string describe_write(std::string_view label, WriteQueueItem const& item) {
    std::string text(label);
    text += " (";
    text += write_part_name(item.part);
    text += ")\n";
    text += request_text(item.request.get());
    return text;
}

std::string describe_error(std::string_view label, boost::system::error_code const& error) {
    std::string text(label);
    text += " > error: ";
    text += error.message();
    return text;
}

std::string describe_status(std::string_view label, uint32_t status) {
    std::string text(label);
    text += "\nHTTP result: ";
    text += std::to_string(status);
    return text;
}

// Failed is reported as "Unexpected", and a value other than the two named errors as "no error".
std::string describe_timer(std::string_view label, OrvixSrv::TimerError error) {
    std::string text(label);
    switch (error) {
    case OrvixSrv::TimerError::Aborted: text += " > error: Aborted"; break;
    case OrvixSrv::TimerError::Failed: text += " > error: Unexpected"; break;
    default: text += " > no error"; break;
    }
    return text;
}

char const* websocket_result_name(WebSocketResult result) {
    // A control frame split off a message is the codec's own step, not a result a peer ever sees.
    return result == RequestResult::ControlFrame ? "" : request_result_text(result);
}

// Takes the text straight from request_result_text(), so a ControlFrame is not blanked as it is in
// websocket_result_name().
std::string describe_websocket_error(std::string_view label, WebSocketResult result, IRequest const* request) {
    std::string text(label);
    text += "\nerror: ";
    text += request_result_text(result);
    text += '\n';
    text += request_text(request);
    return text;
}

// The arguments are streamed in a fixed order: process kind, socket id, text. Keep that order, as
// the entry's values are told apart by position.
void log_session_diag(bool extension_process, uint32_t socket_id, std::string const& text) {
    OrvixSrv::Log(OrvixSrv::Severity::Diagnostics, "SESSION_DIAG", OrvixSrv::kServerDomain)
        << extension_process << socket_id << std::string_view(text);
}

// Inside the initialisers, name is the parameter, which hides the member. The time is taken at
// construction, so a mark should be created at the moment it stands for.
TimingMark::TimingMark(std::string name) : name(std::move(name)), time_ns(OrvixSrv::Timestamp::now().nanoseconds()) {}

}  // namespace OrvixWebSrv
