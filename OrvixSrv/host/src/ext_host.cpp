#include "host/ext_host.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/extension_config.h"
#include "event_handler.h"
#include "host/host_extension.h"
#include "web_endpoint_factory.h"

namespace OrvixSrv {

namespace {

constexpr char kSigningKeyErrorName[] = "ERROR_OAUTH_SIGNATURE_KEY";
constexpr char kUnsetVersion[] = "0.0.0";

// Tells every session listener of a WebSocket opened or closed, without waiting for them.
void relay_to_session_listeners(IListenerHost const& host, ErrorValue (IOrvixSrvSessionListener::*fn)(Context const&),
                                Context const& context) {
    auto handler = EventHandler<IOrvixSrvSessionListener, ErrorValue, Context const&>::create(host);
    handler->notify_all(ListenerType::Session, fn, context, EventArgCount(1));
    handler->clear_tasks();
}

}  // namespace

ExtHost::ExtHost(SigningKeyGenerator generate_signing_key, LoginLockoutTable* lockout_table)
    : tls_library_(SSL::OpenSslInit::instance()), pool_(kHostPoolThreads),
      own_lockout_table_(lockout_table == nullptr ? std::make_unique<LoginLockoutTable>() : nullptr),
      lockout_table_(lockout_table == nullptr ? own_lockout_table_.get() : lockout_table),
      domains_(make_host_extension(), pool_.io_context()) {
    make_signing_key(generate_signing_key);
    config_handler_.set_flow_host(&config_access_);
    config_handler_.set_apply_host(&config_access_);
    // Configured symbols take over what their domain tells (strict validation, the extension's name), and
    // a remote domain's symbols resolve through it.
    config_handler_.set_domain_lookup(&domains_);
    config_handler_.set_endpoint_factory(std::make_shared<WebEndpointFactory>(this, pool_.io_context()));
    // Uptime counts from here, after the key generation, which can take a while.
    start_time_.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Only the members go: nothing here stops the server or calls into an extension. Entries still waiting
// would be sent through this very host while its members are being destroyed, so they are dropped.
ExtHost::~ExtHost() {
    // The configuration manager is destroyed after members it would reach through its flow host.
    // A listener still running would accept on the pool, which outlives the members its connections reach.
    config_handler_.stop_endpoints(0, true, 0);
    config_handler_.set_flow_host(nullptr);
    config_handler_.set_apply_host(nullptr);
    config_handler_.set_domain_lookup(nullptr);
    // The sweep would reach the session manager, which goes before the pool.
    requests_.stop_session_expiry_sweep();
    // A host destroyed without the stop sequence may still hold connections in its session tables; the last
    // of them counts its bytes into the configuration manager as it goes, so they go while that still lives.
    requests_.clear_session_tables();
    for (auto const& entry : buffered_log_entries_) {
        if (entry) entry->drop();
    }
}

void ExtHost::make_signing_key(SigningKeyGenerator generate_signing_key) {
    std::vector<uint8_t> key;
    ResultPair const result = generate_signing_key(key);
    if (result.result() == ErrorValue::SUCCESS) {
        signing_public_key_ = SSL::public_key_pem(key);
        signing_key_ = std::move(key);
        return;
    }
    // The server starts without the key; only the OAuth 2.0 login is refused later.
    Log& entry = append_log(buffered_log_entries_, Severity::Error, kSigningKeyErrorName, kServerDomain);
    // The entry reads as what it will be sent as while it waits in the list.
    entry.set_domain(kServerDomain);
    entry << std::to_string(static_cast<int32_t>(result.result())) << std::string_view(result.text());
}

IOrvixSrvStorageExt* ExtHost::storage() const {
    MutexLock const lock(domains_.mutex());
    return storage_;
}

std::string ExtHost::package_version() const { return package_version_.empty() ? kUnsetVersion : package_version_; }

std::string ExtHost::product_version() const { return product_version_.empty() ? kUnsetVersion : product_version_; }

int64_t ExtHost::uptime() const {
    std::chrono::steady_clock::time_point const start{std::chrono::steady_clock::duration(start_time_.load())};
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

void ExtHost::set_running_for(std::chrono::seconds seconds) noexcept {
    start_time_.store((std::chrono::steady_clock::now() - seconds).time_since_epoch().count());
}

bool ExtHost::is_stopping() const {
    HostState const state = host_state();
    return state == HostState::Stopping || state == HostState::Stopped;
}

// ---- IOrvixSrvExtHost

ErrorValue ExtHost::register_listener(Context const& context, IOrvixSrvListener* listener, char const* name,
                                      Value const* settings) {
    return listeners_.register_listener(context, listener, name, settings);
}

// The context is not needed: a listener is registered once per type, whoever registered it.
void ExtHost::unregister_listener(Context const&, IOrvixSrvListener* listener) {
    listeners_.unregister_listener(listener);
}

void ExtHost::remember_socket(uint32_t socket_id) {
    MutexLock const lock(socket_set_mutex_);
    socket_set_.insert(socket_id);
}

void ExtHost::forget_socket(uint32_t socket_id) {
    MutexLock const lock(socket_set_mutex_);
    socket_set_.erase(socket_id);
}

bool ExtHost::knows_socket(uint32_t socket_id) const {
    MutexLock const lock(socket_set_mutex_);
    return socket_set_.contains(socket_id);
}

ErrorValue ExtHost::set_friendly_name(Context const& context, char const* name) {
    std::shared_ptr<IDomain> const domain = get_domain(context.domain());
    if (!domain) return ErrorValue::SUCCESS;
    MutexLock const lock(domains_.mutex());
    // A container's domains carry their display name in the container's record.
    ExtensionConfig* const config = domain_extension_config(*domain);
    IDomain& target = config != nullptr ? *config : *domain;
    target.set_friendly_name(name != nullptr ? name : "");
    return ErrorValue::SUCCESS;
}

void ExtHost::list_endpoints(Value& out, uint32_t /*flags*/) {
    std::vector<std::string> const running = config_handler_.running_endpoints();
    VectorView list = out.set_type(ValueType::Vector).get_vector();
    for (bool const tls : {true, false}) {
        for (std::string const& url : running) {
            if (url.starts_with("https") == tls) list << Value(std::string_view(url));
        }
    }
}

// ---- IOrvixSrvSessionListener

ErrorValue ExtHost::on_create_websocket(Context const& context) {
    relay_to_session_listeners(*this, &IOrvixSrvSessionListener::on_create_websocket, context);
    return ErrorValue::SUCCESS;
}

ErrorValue ExtHost::on_close_websocket(Context const& context) {
    relay_to_session_listeners(*this, &IOrvixSrvSessionListener::on_close_websocket, context);
    return ErrorValue::SUCCESS;
}

ErrorValue ExtHost::register_session(Session& session, SessionData& data) {
    if (is_stopping()) return ErrorValue::SHUTDOWN;
    return sessions_.register_session(session, data);
}

// ---- The listener registry's view

bool ExtHost::RegistryLink::is_special_name(std::string const& name) const {
    if (name == kServerDomain || name == kRemoteServerListenerKey) return true;
    char const* storage_domain = host_.storage_context_.domain();
    return storage_domain != nullptr && *storage_domain != '\0' && name == storage_domain;
}

Value ExtHost::RegistryLink::domain_manifest(std::string const& name) const {
    std::shared_ptr<IDomain> const domain = host_.get_domain(name.c_str());
    ExtensionConfig const* config = domain ? domain_extension_config(*domain) : nullptr;
    return config != nullptr ? config->manifest() : Value();
}

}  // namespace OrvixSrv
