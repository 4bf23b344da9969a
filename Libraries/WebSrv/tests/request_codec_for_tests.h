#pragma once

// The server's own request codec for the web server's tests, which speak its JSON form to real connections.
// Defined beside the codec, in a test-only library, so that the web server itself links nothing of it.

#include <memory>

#include "WebSrv/request_codec.h"

namespace OrvixSrv::Testing {

std::shared_ptr<IRequestCodec const> make_json_request_codec();

}  // namespace OrvixSrv::Testing
