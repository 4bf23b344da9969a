#pragma once

// The one record of every web-server setting. A plain value: each listener owns one, every connection
// holds its own copy, and the server's outgoing WebSocket clients build one from the configuration. Apart
// from the fields its owner sets, each field mirrors a top-level key of the server domain's "default"
// configuration. `refresh` brings a record up to date, which is how running connections follow
// configuration changes without being rebuilt; it costs one timestamp read while nothing has changed.
//
// The record has no lock: the listener guards its record with its mutex. A connection shares its record as
// an immutable snapshot and swaps in the copy that `refreshed` makes, so readers hold a snapshot without a
// copy and without the lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "OrvixSrv/Host.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

class IOrvixSrvSyncHost;
class IRequestCodec;

}  // namespace OrvixSrv

namespace OrvixWebSrv {

// The encode flag of JSON answers that writes 64-bit integers as texts (USEINT64STRING).
inline constexpr uint32_t kJsonInt64AsString = 0x20000;

// The auto-login user of every connection in IDE mode.
inline constexpr char kIdeAutoLoginUser[] = "OrvixUserManagement::__SystemAdministrator";

struct WebServerSettings {
    // Fields marked "refreshed" are rewritten by refresh; the others keep what construction or the owner
    // gave them.

    // When true, refresh re-reads the configuration whenever its timestamp advances; when false only the
    // first refresh reads it.
    bool follow_configuration = false;
    bool cache_enabled = false;  // CACHEENABLED, refreshed
    // The start-up flag of the web-server diagnostics.
    bool diagnostics = false;
    bool gzip_enabled = false;  // GZIPENABLED, refreshed
    bool etag_enabled = false;  // ETAGENABLED, refreshed
    // A record of a connection this server opened as a client: copied into its client record, and decides
    // the masking rule of the WebSocket codec.
    bool outgoing = false;
    // Set by the owner of an outgoing connection: the connection counts as started from its construction, so
    // that a failure of its host's release is logged even when its start never ran.
    bool session_started = false;
    int32_t deflate_compression_level = 5;    // DEFLATECOMPRESSIONLEVEL, refreshed
    int32_t gzip_min_size = 0;                // GZIPMINSIZE, refreshed
    bool permessage_deflate_enabled = false;  // PERMESSAGEDEFLATEENABLED, refreshed
    bool require_client_certificate = false;  // REQUIRE_CLIENT_CERTIFICATE, refreshed
    int32_t max_http_header_size = 0;         // MAXHTTPHEADERSIZE, refreshed
    int32_t max_request_size = 0;             // MAXREQUESTSIZE, refreshed
    int64_t max_receive_memory = 0;           // MAXRECEIVEMEMORY, refreshed: 0 or negative sets no limit
    int32_t cache_max_entry_size = 0;         // CACHEMAXENTRYSIZE
    int32_t cache_max_size = 0;               // CACHEMAXSIZE
    int32_t chunk_size = 0;                   // CHUNKSIZE, refreshed
    int32_t max_sessions = 0;                 // MAXSESSIONS, refreshed: process-wide limit of web sessions
    int32_t client_cache_max_age = 0;         // CLIENT_CACHE_MAX_AGE, refreshed
    // SAMESITE_ATTRIBUTE, refreshed: 0 automatic ("None" with "Secure" on TLS, else "Lax"), 1 "Lax",
    // 2 "Strict".
    int16_t same_site = 2;
    // The start-up flag of the IDE mode.
    bool ide_mode = false;
    // RECORDING_MESSAGE_MAX_LENGTH: the longest message text a request object records.
    int32_t recording_message_max_length = 0;
    // Called by a connection when it ends, with the connection.
    std::function<void(std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>)> on_session_closed;
    // The form of the requests and answers of the WebSocket messages, from whoever made the listener or the
    // outgoing connection. Without one a connection answers no request.
    std::shared_ptr<OrvixSrv::IRequestCodec const> request_codec;
    // Set by the listener: the bound address (an IPv6 address in brackets), its port and both joined by ':'.
    // An outgoing connection's owner sets "0.0.0.0" and 0: it is bound to no address of its own.
    std::string address;
    int32_t port = 0;
    std::string endpoint;
    // Set by the extension-process connection: the process at the other end, which the record neither owns
    // nor closes; non-zero marks every connection built from the record as an extension-process connection.
    uint64_t extension_process = 0;
    std::string extension_domain;
    OrvixSrv::Timespan cache_max_age;              // CACHEMAXAGE
    OrvixSrv::Timespan keep_alive;                 // KEEP_ALIVE, refreshed
    OrvixSrv::Timespan socket_timeout;             // SOCKET_TIMEOUT, refreshed
    OrvixSrv::Timespan cookie_expiration;          // COOKIEEXPIRATIONDATE, refreshed
    OrvixSrv::Value client_certificates;           // CLIENTCERTIFICATES, refreshed
    OrvixSrv::Value allowed_origins;               // ALLOWED_ORIGINS, refreshed
    bool allow_certificate_hosts_origins = false;  // ALLOW_SSL_CERTIFICATES_HOSTS_ORIGINS, refreshed
    // Common name and subject alternative names of the server certificate; filled by the listener.
    std::set<std::string> certificate_hosts;
    // Refreshed: the port texts of every endpoint with a running listener, and the record's own port.
    std::set<std::string> endpoint_ports;
    // Refreshed from OAUTHAUTHORIZATION_2_0: the origins of the providers' authorization and end-session
    // endpoints.
    std::vector<std::string> oauth_origins;
    // DEFAULTUSER; set by the listener, which alone uses it.
    std::string default_user;
    // AUTO_LOGINUSER, refreshed and normalised to domain "::" name; empty when it names nobody.
    std::string auto_login_user;
    std::string global_http_headers;  // GLOBALHTTPHEADERS, refreshed
    // USEINT64STRING, refreshed: kJsonInt64AsString or 0.
    uint32_t json_flags = 0;
    std::string custom_css;  // CUSTOM_CSS, refreshed
    // The server domain's configuration timestamp at the last refresh that read; 0 means never read.
    OrvixSrv::Timestamp config_timestamp;

    WebServerSettings() = default;
    // Builds the record from the server configuration, for the outgoing clients: follows the
    // configuration, and has read it when its timestamp is later than 0.
    explicit WebServerSettings(OrvixSrv::IOrvixSrvExtHost* host);

    // Reads the configuration when the server domain's configuration timestamp is later than
    // config_timestamp, and, once the record has read it, only while follow_configuration is set.
    // Does nothing without a host, or with a host that does not serve the web settings.
    void refresh(OrvixSrv::IOrvixSrvExtHost* host);
    // A refreshed copy, or null when refresh would read nothing.
    std::shared_ptr<WebServerSettings const> refreshed(OrvixSrv::IOrvixSrvExtHost* host) const;
};

}  // namespace OrvixWebSrv
