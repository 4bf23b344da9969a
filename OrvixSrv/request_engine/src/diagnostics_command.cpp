/*
 * Builds one snapshot of the server's state as a struct value: load counters, traffic, clock and
 * uptime, installed .NET runtimes, platform and connections to other servers. The command takes no
 * parameters and reports success once the struct is filled. The helpers fit the raw figures to the
 * answer, by limiting counts to the int range, cutting times to whole seconds and turning a failed
 * runtime listing into an empty list.
 */
#include "diagnostics_command.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Helper/host_facts.h"
#include "dotnet/dotnet_runtimes.h"
#include "host/ext_host.h"

namespace OrvixSrv {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

// Counts beyond the int range stick at its limit: 3,000,000,000 is reported as 2,147,483,647,
// where a bare cast would turn it negative.
Value int_value(int64_t count) {
    return Value(
        static_cast<int>(std::clamp<int64_t>(count, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
}

Value empty(ValueType type) {
    Value value;
    ValueRef(value).set_type(type);
    return value;
}

// The runtime lists; a runtime directory that cannot be listed gives an empty one rather than no answer.
Value text_list(std::function<std::vector<std::string>()> const& list) {
    Value value = empty(ValueType::Vector);
    std::vector<std::string> texts;
    try {
        texts = list();
    } catch (std::exception const&) {
        texts.clear();
    }
    for (std::string const& text : texts) value.get_vector() << Value(text);
    return value;
}

}  // namespace

// Rounds down to the start of the second. For -1,500,000,000 ns the remainder is -500,000,000,
// corrected to 500,000,000, and the result is -2,000,000,000.
Timestamp whole_seconds(Timestamp time) noexcept {
    int64_t const nanoseconds = time.nanoseconds();
    int64_t remainder = nanoseconds % kNanosecondsPerSecond;
    // Before 1970 the second a time lies in begins earlier, not later.
    if (remainder < 0) remainder += kNanosecondsPerSecond;
    return Timestamp(nanoseconds - remainder);
}

// A span is cut toward zero instead, so -1.5 seconds would give -1 and not -2.
Timespan whole_seconds(std::chrono::nanoseconds span) noexcept {
    return Timespan(std::chrono::duration_cast<std::chrono::seconds>(span).count() * kNanosecondsPerSecond);
}

ErrorValue diagnostics_command(CommandHandler& handler, Context const&, CommandHandlerRequestPtr const&,
                               Command& command) {
    ExtHost& host = handler.host();
    ConfigHandler& config = host.config_handler();
    Value snapshot = empty(ValueType::Struct);
    // A view into `snapshot`, so the members must be inserted before the value is moved into the
    // command.
    ObjectView const members = ValueRef(snapshot).get_object();
    // Each counter is read on its own: the answer need not come from one instant.
    members.insert("ACTIVESESSIONS", int_value(config.active_sessions()));
    members.insert("ACTIVESOCKETS", int_value(config.active_sockets()));
    members.insert("MEMORYUSAGE", Value(Net::memory_usage_mib()));
    members.insert("TRAFFICIN", Value(config.traffic_in()));
    members.insert("TRAFFICOUT", Value(config.traffic_out()));
    members.insert("ACCEPTEDSOCKETS", int_value(config.accepted_sockets()));
    members.insert("DISCOVERY_RUNNING", Value(host.lifecycle().discovery_running()));
    members.insert("SERVERTIME", Value(whole_seconds(Timestamp::now())));
    members.insert("DOTNETVERSIONS", text_list(Dotnet::installed_clr_runtimes));
    members.insert("DOTNETCLASSICVERSIONS", text_list(Dotnet::installed_frameworks));
    members.insert("DOTNETCOREVERSIONS", text_list(Dotnet::installed_core_runtimes));
    members.insert("ARCHITECTURE", Value(Net::platform_name()));
    members.insert("UPTIME", Value(whole_seconds(std::chrono::seconds(host.uptime()))));
    members.insert("REMOTESERVERS", host.server_to_server().diagnostics());
    command.set_read_value(std::move(snapshot));
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv
