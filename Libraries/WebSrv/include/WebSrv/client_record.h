#pragma once

// What a connection makes of its settings and of a bound session for its own records: the client record
// it starts with, and the session it keeps when a request binds one. The connection calls both under its
// state lock.

#include "Helper/client_info.h"
#include "OrvixSrv/Session.h"
#include "WebSrv/web_server_settings.h"

namespace OrvixWebSrv {

// The client record of a new connection: the auto-login user and the OAuth origins of its settings,
// external unless the settings name an extension process, outgoing as the settings say. In IDE mode the
// auto-login user is marked as the IDE's, which the record drops again unless the connection turns out
// Local and stays without a proxy (ClientInfo::start_session, ClientInfo::mark_behind_proxy).
OrvixSrv::ClientInfo make_client_info(WebServerSettings const& settings);

// `given` becomes the connection's session: its id, user, locale and the rest, and its Persistent bit,
// which the connection never gives up again. The connection keeps its own Local, Remote and Internal bits
// and its own socket id.
void adopt_session(OrvixSrv::Session& own, OrvixSrv::Session const& given);

}  // namespace OrvixWebSrv
