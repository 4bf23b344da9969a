#include "WebSrv/web_server_settings.h"

#include <optional>
#include <string_view>
#include <utility>

#include "Helper/log.h"
#include "Helper/oauth_origins.h"
#include "Helper/url.h"
#include "Helper/user_names.h"
#include "WebSrv/settings_host.h"
#include "server_setting_keys.h"

namespace OrvixWebSrv {

using OrvixSrv::ConstValueRef;
using OrvixSrv::Context;
using OrvixSrv::IOrvixSrvExtHost;
using OrvixSrv::IWebSettingsHost;
using OrvixSrv::Value;
using OrvixSrv::ValueType;

namespace {

// Keys of the server domain's "default" configuration (the ones the server reads too are in
// server_setting_keys.h).
constexpr char kSameSite[] = "SAMESITE_ATTRIBUTE";
constexpr char kClientCacheMaxAge[] = "CLIENT_CACHE_MAX_AGE";
constexpr char kCustomCss[] = "CUSTOM_CSS";
constexpr char kUseInt64String[] = "USEINT64STRING";
constexpr char kChunkSize[] = "CHUNKSIZE";
constexpr char kCacheEnabled[] = "CACHEENABLED";
constexpr char kGzipMinSize[] = "GZIPMINSIZE";
constexpr char kGzipEnabled[] = "GZIPENABLED";
constexpr char kEtagEnabled[] = "ETAGENABLED";
constexpr char kPermessageDeflateEnabled[] = "PERMESSAGEDEFLATEENABLED";
constexpr char kMaxHttpHeaderSize[] = "MAXHTTPHEADERSIZE";
constexpr char kMaxRequestSize[] = "MAXREQUESTSIZE";
constexpr char kMaxReceiveMemory[] = "MAXRECEIVEMEMORY";
constexpr char kMaxSessions[] = "MAXSESSIONS";
constexpr char kKeepAliveSetting[] = "KEEP_ALIVE";
constexpr char kSocketTimeout[] = "SOCKET_TIMEOUT";
constexpr char kDeflateCompressionLevel[] = "DEFLATECOMPRESSIONLEVEL";
constexpr char kCookieExpiration[] = "COOKIEEXPIRATIONDATE";
constexpr char kGlobalHttpHeaders[] = "GLOBALHTTPHEADERS";
constexpr char kClientCertificates[] = "CLIENTCERTIFICATES";
constexpr char kAllowedOrigins[] = "ALLOWED_ORIGINS";
constexpr char kAllowCertificateHostsOrigins[] = "ALLOW_SSL_CERTIFICATES_HOSTS_ORIGINS";
constexpr char kOAuthProviders[] = "OAUTHAUTHORIZATION_2_0";

// The built-in users of the user management, which need no USERGROUPUSERS entry to be logged in.
constexpr std::string_view kBuiltInUsers[] = {"__SystemUser", "__SystemGuest", "__SystemAdministrator"};

constexpr char kQualifier[] = "::";

// Reads the server configuration in one context. A missing key reads as Null, which the getters turn into
// 0, false, an empty text or a zero duration: the record has no fallback of its own.
class ConfigReader {
public:
    ConfigReader(IOrvixSrvExtHost& host, Context context) : host_(host), context_(std::move(context)) {}

    Value value(char const* key) const { return host_.get_config_value(context_, key); }
    bool boolean(char const* key) const { return value(key).get_bool(); }
    int16_t int16(char const* key) const { return value(key).get_int16(); }
    int32_t int32(char const* key) const { return value(key).get_int32(); }
    std::string text(char const* key) const { return std::string(value(key).get_string()); }
    OrvixSrv::Timespan duration(char const* key) const { return value(key).get_timespan(); }

private:
    IOrvixSrvExtHost& host_;
    Context context_;
};

// The object behind the SDK host pointer also serves the web settings; a host that does not counts as none.
IWebSettingsHost* settings_host(IOrvixSrvExtHost* host) { return dynamic_cast<IWebSettingsHost*>(host); }

// The configuration's timestamp when refresh is to read it now (it has advanced, and the record follows it
// or has never read it); nothing otherwise.
std::optional<OrvixSrv::Timestamp> pending_change(WebServerSettings const& settings, IWebSettingsHost& web_host) {
    OrvixSrv::Timestamp const changed = web_host.config_timestamp(OrvixSrv::kServerDomain);
    bool const never_read = settings.config_timestamp == OrvixSrv::Timestamp();
    if (!(settings.config_timestamp < changed) || !(never_read || settings.follow_configuration)) return std::nullopt;
    return changed;
}

// AUTO_LOGINUSER as domain "::" name. A user that USERGROUPUSERS does not list logs nobody in, except the
// built-in users of the user management.
std::string normalised_auto_login_user(IOrvixSrvExtHost& host, ConfigReader const& config, std::string configured) {
    if (configured.empty()) return configured;
    auto const [domain, name] = OrvixSrv::split_user_name(host, configured);
    // An empty part would make the lookup below a path with an empty segment.
    if (domain.empty() || name.empty()) return {};
    std::string qualified = domain + kQualifier + name;
    if (domain == OrvixSrv::kUserManagementDomain) {
        for (std::string_view const built_in : kBuiltInUsers) {
            if (name == built_in) return qualified;
        }
    }
    std::string const entry = std::string(OrvixSrv::kUserGroupUsers) + kQualifier + qualified;
    if (config.value(entry.c_str()).type() == ValueType::Null) return {};
    return qualified;
}

}  // namespace

WebServerSettings::WebServerSettings(IOrvixSrvExtHost* host) {
    IWebSettingsHost* const web_host = settings_host(host);
    if (web_host == nullptr) return;
    ConfigReader const config(*host, web_host->server_context());
    extension_process = 0;
    cache_max_size = config.int32(kCacheMaxSize);
    cache_max_entry_size = config.int32(kCacheMaxEntrySize);
    cache_max_age = config.duration(kCacheMaxAge);
    diagnostics = web_host->webserver_diagnostics();
    follow_configuration = true;
    config_timestamp = OrvixSrv::Timestamp();
    same_site = config.int16(kSameSite);
    ide_mode = web_host->is_ide_mode();
    client_cache_max_age = config.int32(kClientCacheMaxAge);
    recording_message_max_length = config.int32(kRecordingMessageMaxLength);
    // config_timestamp is 0, so this reads the configuration whenever it has a timestamp at all.
    refresh(host);
}

void WebServerSettings::refresh(IOrvixSrvExtHost* host) {
    IWebSettingsHost* const web_host = settings_host(host);
    if (web_host == nullptr) return;
    std::optional<OrvixSrv::Timestamp> const changed = pending_change(*this, *web_host);
    if (!changed) return;
    config_timestamp = *changed;

    endpoint_ports.clear();
    Value endpoints;
    web_host->list_endpoints(endpoints, 0);
    if (endpoints.type() == ValueType::Vector) {
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            ConstValueRef const url_text = ConstValueRef(endpoints)[i];
            if (url_text.type() != ValueType::String) continue;
            OrvixSrv::Http::Url const url = OrvixSrv::Http::parse_url(url_text.get_string());
            if (url.valid && !url.port.empty()) endpoint_ports.insert(url.port);
        }
    }
    if (port > 0) endpoint_ports.insert(std::to_string(port));

    ConfigReader const config(*host, web_host->server_context());
    if (web_host->is_ide_mode()) {
        auto_login_user = kIdeAutoLoginUser;
    } else {
        auto_login_user = normalised_auto_login_user(*host, config, config.text(OrvixSrv::kAutoLoginUserKey));
    }

    custom_css = config.text(kCustomCss);
    json_flags = config.boolean(kUseInt64String) ? kJsonInt64AsString : 0;
    chunk_size = config.int32(kChunkSize);
    cache_enabled = config.boolean(kCacheEnabled);
    gzip_min_size = config.int32(kGzipMinSize);
    gzip_enabled = config.boolean(kGzipEnabled);
    etag_enabled = config.boolean(kEtagEnabled);
    permessage_deflate_enabled = config.boolean(kPermessageDeflateEnabled);
    max_http_header_size = config.int32(kMaxHttpHeaderSize);
    max_request_size = config.int32(kMaxRequestSize);
    max_receive_memory = config.value(kMaxReceiveMemory).get_int64();
    max_sessions = config.int32(kMaxSessions);
    keep_alive = config.duration(kKeepAliveSetting);
    socket_timeout = config.duration(kSocketTimeout);
    deflate_compression_level = config.int32(kDeflateCompressionLevel);
    cookie_expiration = config.duration(kCookieExpiration);
    global_http_headers = config.text(kGlobalHttpHeaders);
    client_certificates = config.value(kClientCertificates);
    require_client_certificate = config.boolean(kRequireClientCertificate);
    same_site = config.int16(kSameSite);
    client_cache_max_age = config.int32(kClientCacheMaxAge);
    allowed_origins = config.value(kAllowedOrigins);
    allow_certificate_hosts_origins = config.boolean(kAllowCertificateHostsOrigins);

    oauth_origins.clear();
    Value const providers = config.value(kOAuthProviders);
    if (providers.type() == ValueType::Map || providers.type() == ValueType::Struct) {
        for (auto const& [name, provider] : providers.get_object().entries()) {
            OrvixSrv::oauth_endpoint_origins(provider, oauth_origins);
        }
    }
}

std::shared_ptr<WebServerSettings const> WebServerSettings::refreshed(IOrvixSrvExtHost* host) const {
    IWebSettingsHost* const web_host = settings_host(host);
    if (web_host == nullptr || !pending_change(*this, *web_host)) return nullptr;
    auto copy = std::make_shared<WebServerSettings>(*this);
    copy->refresh(host);
    return copy;
}

}  // namespace OrvixWebSrv
