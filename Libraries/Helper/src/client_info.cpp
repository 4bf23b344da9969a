/*
 * Records where a client comes from and keeps the session's Local and Remote bits in line with it.
 * start_session classifies the connection and derives the server URL and cookie id;
 * mark_behind_proxy turns the result to Remote, so it has to come after start_session, which may
 * set Local again. Both withdraw an IDE login as soon as the client counts as remote.
 */
#include "Helper/client_info.h"

#include "Helper/directory.h"
#include "Helper/net_address.h"
#include "Helper/ssl/digests.h"

namespace OrvixSrv {

namespace {

EndpointInfo without(EndpointInfo bits, EndpointInfo removed) {
    return static_cast<EndpointInfo>(static_cast<uint8_t>(bits) & ~static_cast<uint8_t>(removed));
}

// Gives the session `added` in place of `removed`, keeping Internal and Persistent.
void switch_endpoint(Session& session, EndpointInfo removed, EndpointInfo added) {
    session.set_endpoint_info(without(session.endpoint_info(), removed) | added);
}

void drop_ide_login(ClientInfo& client) {
    // A user set by a certificate login has this flag cleared and therefore survives the switch to
    // Remote.
    if (!client.ide_login) return;
    client.auto_login_user.clear();
    client.ide_login = false;
}

}  // namespace

void ClientInfo::set_server_url(std::string_view url) {
    server_url = std::string(url);
    // The working directory is part of the hash, so servers with the same URL but different
    // directories get different cookie ids.
    std::string identity = File::current_directory();
    identity += ':';
    identity += server_url;
    cookie_id = SSL::sha256_hex_of(identity);
}

void ClientInfo::start_session(Session& session, bool tls, std::string_view local_address,
                               std::string_view remote_address, uint16_t local_port) {
    // The test is made on the address the client connected to, not on the client's own address.
    bool const local = Net::is_loopback_address(std::string(local_address)) != 0;
    if (local) {
        switch_endpoint(session, EndpointInfo::Remote, EndpointInfo::Local);
    } else {
        switch_endpoint(session, EndpointInfo::Local, EndpointInfo::Remote);
        drop_ide_login(*this);
    }
    client_ip = std::string(remote_address);
    std::string url = tls ? "https://" : "http://";
    url += local_address;
    url += ':';
    url += std::to_string(local_port);
    set_server_url(url);
    session_started = true;
}

void ClientInfo::mark_behind_proxy(Session& session) {
    behind_proxy = true;
    switch_endpoint(session, EndpointInfo::Local, EndpointInfo::Remote);
    drop_ide_login(*this);
}

void ClientInfo::set_certificate_login(std::string fingerprint, std::string user) {
    client_certificate = std::move(fingerprint);
    auto_login_user = std::move(user);
    ide_login = false;
}

EndpointInfo ClientInfo::endpoint_info() const {
    // Tested first, because a proxy on the same machine would make the client address a loopback
    // one.
    if (behind_proxy) return EndpointInfo::Remote;
    return Net::is_loopback_address(client_ip) != 0 ? EndpointInfo::Local : EndpointInfo::Remote;
}

}  // namespace OrvixSrv
