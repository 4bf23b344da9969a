#pragma once

// The form of the messages on a connection to another server: requests go out as the server's JSON form
// writes them, and what comes back is read as the answer to one of them, every command in one group in the
// order the peer answered it, with the session id the peer gave (none when it named none). Symbols are not
// resolved against this server's own: the answer's names are the peer's.

#include <memory>

#include "WebSrv/request_codec.h"

namespace OrvixSrv::s2s {

// One codec serves every connection; it keeps no state.
std::shared_ptr<IRequestCodec const> remote_request_codec();

}  // namespace OrvixSrv::s2s
