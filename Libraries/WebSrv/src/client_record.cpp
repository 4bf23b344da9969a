/*
 * Builds the client record of a connection from the server settings, and replaces a connection's
 * session with another while keeping what belongs to the connection itself.
 */
#include "WebSrv/client_record.h"

#include <cstdint>

namespace OrvixWebSrv {

using OrvixSrv::EndpointInfo;

OrvixSrv::ClientInfo make_client_info(WebServerSettings const& settings) {
    OrvixSrv::ClientInfo client;
    client.default_on = true;
    client.external = settings.extension_process == 0;
    client.outgoing = settings.outgoing;
    client.session_started = settings.session_started;
    client.auto_login_user = settings.auto_login_user;
    // Needs both IDE mode and a configured user name.
    client.ide_login = settings.ide_mode && !client.auto_login_user.empty();
    client.oauth_origins = settings.oauth_origins;
    return client;
}

void adopt_session(OrvixSrv::Session& own, OrvixSrv::Session const& given) {
    // Read everything of `own` first: `given` may be the same session.
    EndpointInfo const connection_bits =
        own.endpoint_info() & (EndpointInfo::Local | EndpointInfo::Remote | EndpointInfo::Internal);
    // Persistent survives if either session has it, unlike the connection bits, which come from
    // `own` alone.
    EndpointInfo const persistent = (own.endpoint_info() | given.endpoint_info()) & EndpointInfo::Persistent;
    uint32_t const socket_id = own.socket_id();
    own = given;
    // The assignment overwrote both values, so they are written back after it.
    own.set_endpoint_info(connection_bits | persistent);
    own.set_socket_id(socket_id);
}

}  // namespace OrvixWebSrv
