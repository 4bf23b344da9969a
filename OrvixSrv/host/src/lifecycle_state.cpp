// The host's read-only views of the running server (the server-state record of the configuration pages and
// the tray, the service name) and the control of the discovery service by the DISCOVERY setting.

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "Helper/host_facts.h"
#include "Helper/path_text.h"
#include "OrvixSrv/Time.h"
#include "host/ext_host.h"
#include "requests/json_protocol.h"

namespace OrvixSrv {

namespace {

constexpr char kDiscoveryKey[] = "DISCOVERY";
constexpr char kProjectNameKey[] = "PROJECTNAME";
constexpr char kProjectVersionKey[] = "PROJECTVERSION";

Value text_vector(std::vector<std::string> const& texts) {
    Value list;
    auto elements = list.set_type(ValueType::Vector).get_vector();
    for (std::string const& text : texts) elements << Value(text);
    return list;
}

}  // namespace

// ---- The server-state record

void Lifecycle::server_state(Value& out, Context const& context, SessionData const& /*caller*/) {
    Value record;
    ObjectView const members = record.set_type(ValueType::Struct).get_object();
    // A guest is told only the state. The session's user decides, as the binding of the request set it: a
    // client that needs no login runs as the system user, whatever its stored record still names.
    char const* const session_user = context.session().user();
    bool const guest = session_user != nullptr && std::string_view(session_user) == kGuestUser;
    bool running = false;
    {
        MutexLock const lock(state_mutex_);
        HostState const state = host_.host_state();
        if (state == HostState::Stopped) {
            out = Value();
            return;
        }
        members.insert("state", Value(static_cast<int32_t>(state)));
        if (guest) {
            out = std::move(record);
            return;
        }
        members.insert("serverTime", Value(Timestamp::now()));
        members.insert("creatorMode", Value(start_flags_.is_creator_or_ide_mode()));
        members.insert("serviceMode", Value(start_flags_.is_service()));
        members.insert("serviceName", Value(service_name()));
        running = state == HostState::Running;
        if (running) {
            members.insert("publishInProgress", Value(!host_.session_link_.publishing_session_id().empty()));
            // Every running endpoint lists as an ordinary one: the endpoint table keeps no mark of the endpoints
            // whose clients must authenticate.
            members.insert("endpoints", text_vector(host_.config_handler_.running_endpoints()));
            members.insert("forceAuthEndpoints", text_vector({}));
            members.insert("version", Value(host_.version_));
            members.insert("productVersion", Value(host_.product_version()));
        }
    }
    members.insert("frameworkApiVersion", Value(kFrameworkApiVersion));
    members.insert("architecture", Value(Net::platform_name()));
    members.insert("pid", Value(static_cast<int>(::getpid())));
    std::string project_name;
    std::string project_version;
    if (host_.is_active()) {
        Value const name = host_.get_value(kProjectNameKey, kServerDomain);
        Value const version = host_.get_value(kProjectVersionKey, kServerDomain);
        if (name.type() == ValueType::String) project_name = name.get_string();
        if (version.type() == ValueType::String) project_version = version.get_string();
    }
    members.insert("projectName", Value(project_name));
    members.insert("projectVersion", Value(project_version));
    out = std::move(record);
}

std::string Lifecycle::server_state_json(Context const& context, SessionData const& caller) {
    Value record;
    server_state(record, context, caller);
    std::string text;
    if (record.type() == ValueType::Null) return text;
    if (OrvixJsonProtocol::encode_json_message(ConstValueRef(record), text, JsonMessageFormat::Compact) !=
        ErrorValue::SUCCESS)
        text.clear();
    return text;
}

std::string Lifecycle::service_name() const {
    if (!start_flags_.is_service()) return {};
    std::string_view directory = host_.storage_directory_;
    if (directory.ends_with('\\') || directory.ends_with('/')) directory.remove_suffix(1);
    return File::file_name(directory);
}

// ---- Discovery

int32_t Lifecycle::discovery_mode() {
    if (start_flags_.is_creator_or_ide_mode() || !host_.is_active()) return 0;
    Value const value = host_.get_value(kDiscoveryKey, kServerDomain);
    int64_t const mode = value.get_int64();
    if (mode == 0) return 0;
    return mode == 1 ? 1 : 2;
}

void Lifecycle::update_discovery() {
    int32_t const mode = discovery_mode();
    MutexLock const lock(discovery_mutex_);
    if (discovery_ && discovery_->is_running()) {
        bool const alternate = discovery_->uses_alternate_port();
        if ((mode == 1 && !alternate) || (mode == 2 && alternate)) return;
        discovery_->stop();
    } else if (discovery_ && mode == 0) {
        // A service switched on less than 3 seconds ago does not run yet, but would start announcing then.
        discovery_->stop();
    }
    if (mode == 0) return;
    if (!discovery_) {
        discovery_ = std::make_shared<DiscoveryProvider>(host_, host_.product_version(), host_.pool_.io_context());
        discovery_->start();
    }
    if (discovery_mode_applied_) discovery_->set_discovery_mode(mode == 2);
}

void Lifecycle::apply_discovery_mode() {
    int32_t const mode = discovery_mode();
    MutexLock const lock(discovery_mutex_);
    discovery_mode_applied_ = true;
    if (discovery_ && mode != 0) discovery_->set_discovery_mode(mode == 2);
}

bool Lifecycle::discovery_running() {
    if (discovery_mode() == 0) return false;
    MutexLock const lock(discovery_mutex_);
    return discovery_ && discovery_->is_running();
}

std::shared_ptr<DiscoveryProvider> Lifecycle::discovery_service() {
    MutexLock const lock(discovery_mutex_);
    return discovery_;
}

}  // namespace OrvixSrv
