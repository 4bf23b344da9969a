#pragma once

// The server page of an HTTP status as the connection renders it into an answer record: the status line as
// title and heading, the message (escaped) when one is given, and the configured CUSTOM_CSS. A stand-in in
// this one place until the web-files subsystem's server pages are reached through the host; statuses that
// carry no body (1xx, 204, 304) render none.

#include <cstdint>
#include <optional>
#include <string>

#include "Helper/binary_data.h"
#include "WebSrv/status_line.h"

namespace OrvixWebSrv {

void render_server_page(OrvixSrv::BinaryData& answer, HttpResult status, uint32_t options,
                        std::optional<std::string> const& message, std::string const& custom_css);

}  // namespace OrvixWebSrv
