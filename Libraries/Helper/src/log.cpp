/*
 * Builds log entries that send themselves to the extension host when they are destroyed, and sorts
 * server messages by name. A caller constructs an entry, adds parameters while it is alive and
 * lets it go out of scope; the destructor then passes it on, so nothing reaches the host earlier.
 * Positional and named parameters end up in the same parameter map.
 */
#include "Helper/log.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "Helper/numbers.h"

namespace OrvixSrv {

namespace {

constexpr char const* kPositionalKeys[Log::kMaxPositionalParameters] = {"0", "1", "2", "3", "4",
                                                                        "5", "6", "7", "8", "9"};

constexpr std::string_view kExtensionProcessPrefix = "EXTENSION_PROCESS_";
constexpr std::string_view kSessionPrefix = "SESSION_";
constexpr std::string_view kSocketPrefix = "SOCKET_";
constexpr std::string_view kSessionDiagName = "SESSION_DIAG";
// The one socket entry that is not passed on with the session diagnostics.
constexpr std::string_view kSocketOpenErrorName = "SOCKET_ERROR_OPEN";

bool from_server(ConstMessageView const& message) { return std::string_view(message.domain()) == kServerDomain; }

}  // namespace

Log::Log(Severity severity, char const* name, char const* domain) : domain_(domain) {
    set_severity(severity);
    set_name(name);
    // The time is taken at construction, so an entry that is held for a while still shows when it
    // was raised and not when it was sent.
    set_time_raised(Timestamp::now());
}

// Only the address of the context is kept and the destructor reads through it, so the context must
// outlive the entry.
Log::Log(Severity severity, char const* name, Context const& context) : Log(severity, name, context.domain()) {
    context_ = &context;
}

// Sending happens here, once, unless the entry was marked as dropped. Destructors are noexcept by
// default, so an exception leaving this body would end the process; hence the handler around
// everything that can fail.
Log::~Log() {
    if (dropped_) return;
    try {
        // A null domain text would be refused by the context; the entry then goes out without a domain.
        char const* domain = domain_ != nullptr ? domain_ : "";
        set_domain(domain);
        IOrvixSrvExtHost* sink = host();
        // Without a host there is nowhere to send to, and the entry is discarded silently.
        if (sink == nullptr) return;
        if (context_ != nullptr) {
            sink->send(*context_, *this, EventLifetime::Persistent);
        } else {
            // An entry made without a context gets a temporary one that carries just the domain.
            Context context;
            context.set_domain(domain);
            sink->send(context, *this, EventLifetime::Persistent);
        }
    } catch (...) {
        // Logging must never be the reason a destructor throws; the entry is lost.
    }
}

ObjectView Log::parameter_map() { return parameters().ensure_object(); }

void Log::add_parameter(std::string_view text) {
    if (parameter_count_ >= kMaxPositionalParameters) return;
    parameter_map().insert_or_update(kPositionalKeys[parameter_count_], Value(text));
}

void Log::add_parameter(char const* text) {
    if (parameter_count_ >= kMaxPositionalParameters) return;
    parameter_map().insert_or_update(kPositionalKeys[parameter_count_], Value(text));
}

void Log::add_parameter(int32_t value) {
    if (parameter_count_ >= kMaxPositionalParameters) return;
    parameter_map().insert_or_update(kPositionalKeys[parameter_count_], Value(value));
}

void Log::add_parameter(uint32_t value) {
    if (parameter_count_ >= kMaxPositionalParameters) return;
    parameter_map().insert_or_update(kPositionalKeys[parameter_count_], Value(value));
}

void Log::add_parameter(int64_t value) {
    if (parameter_count_ >= kMaxPositionalParameters) return;
    parameter_map().insert_or_update(kPositionalKeys[parameter_count_], Value(value));
}

void Log::add_parameter(uint64_t value) {
    // Values up to 9223372036854775807 go in as signed integers; 9223372036854775808 and above
    // would turn negative in the cast and go in as decimal text instead.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        add_parameter(std::string_view(Strings::uint64_to_string(value)));
    } else {
        add_parameter(static_cast<int64_t>(value));
    }
}

void Log::add_parameter(double value) {
    if (parameter_count_ >= kMaxPositionalParameters) return;
    parameter_map().insert_or_update(kPositionalKeys[parameter_count_], Value(value));
}

void Log::add_parameter(bool value) {
    if (parameter_count_ >= kMaxPositionalParameters) return;
    parameter_map().insert_or_update(kPositionalKeys[parameter_count_], Value(value));
}

// Named parameters share the map with the positional ones, so the key "0" addresses the same slot
// as the first positional parameter. The positional limit does not apply here.
void Log::add_named_parameter(char const* key, std::string_view text) {
    parameter_map().insert_or_update(key, Value(text));
}

void Log::add_named_parameter(char const* key, char const* text) { parameter_map().insert_or_update(key, Value(text)); }

void Log::add_named_parameter(char const* key, int32_t value) { parameter_map().insert_or_update(key, Value(value)); }

void Log::add_named_parameter(char const* key, uint32_t value) { parameter_map().insert_or_update(key, Value(value)); }

void Log::add_named_parameter(char const* key, bool value) { parameter_map().insert_or_update(key, Value(value)); }

Log& append_log(std::vector<std::shared_ptr<Log>>& list, Severity severity, char const* name, char const* domain) {
    // The list holds shared pointers, so its growth moves the pointers and not the entries, and
    // the returned reference stays good while an owner remains. The entry is sent when its last
    // owner lets go.
    list.push_back(std::make_shared<Log>(severity, name, domain));
    return *list.back();
}

bool is_extension_process_message(ConstMessageView message) {
    return message.isset() && from_server(message) &&
           std::string_view(message.name()).starts_with(kExtensionProcessPrefix);
}

bool is_session_diag_message(ConstMessageView message) {
    return std::string_view(message.name()) == kSessionDiagName && from_server(message);
}

bool is_session_message(ConstMessageView message) {
    if (!message.isset() || !from_server(message)) return false;
    std::string_view name = message.name();
    return name.starts_with(kSessionPrefix) || (name.starts_with(kSocketPrefix) && name != kSocketOpenErrorName);
}

}  // namespace OrvixSrv
