#pragma once

// The answer of a script request that no runner answered.

#include "OrvixSrvExt.h"

namespace OrvixLua {

// Sends status 500 with the request's SERVER_OPCODE bits (none when it is no Int), so that a request the
// extension refuses does not leave the client waiting for an answer that never comes.
void send_unanswered(OrvixSrv::IOrvixSrvHost* connection, OrvixSrv::IBinaryData* response,
                     OrvixSrv::ConstValueRef variables, OrvixSrv::Session const& session);

}  // namespace OrvixLua
