// Configuration hints: advisory alarms of the server domain that tell the operator about risky settings.
// The checks decide when a hint is raised or cleared; this sends it. Which hints are active is learnt from
// the alarms the host distributes (update_server_alarm), so a hint that was never raised is not cleared.

#include <optional>
#include <utility>

#include "OrvixSrv/Time.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/domain_data.h"

namespace OrvixSrv {

namespace {

constexpr char kHintEvent[] = "CONFIGURATION_HINT";

}  // namespace

void ConfigHandler::set_configuration_hint(HintState state, ConfigurationHint hint, Severity severity,
                                           Value const& parameters) {
    update_hint(state == HintState::Raise ? AlarmConfirmationState::Wait : AlarmConfirmationState::Reset, hint,
                severity, parameters);
}

void ConfigHandler::update_hint(AlarmConfirmationState state, ConfigurationHint hint, Severity severity,
                                Value parameters) {
    // The plain record of raised hints, which the host's own checks read, follows the alarm.
    {
        MutexLock const lock(hint_mutex_);
        if (state == AlarmConfirmationState::Wait) {
            raised_hints_.insert_or_assign(hint, parameters);
        } else {
            raised_hints_.erase(hint);
        }
    }
    raise_hint(state, hint, kHintEvent, hint_name(hint), severity, std::move(parameters));
}

void ConfigHandler::raise_hint(AlarmConfirmationState state, ConfigurationHint hint, char const* event_name,
                               char const* hint_name, Severity severity, Value parameters) {
    std::optional<Event> active;
    {
        MutexLock const lock(server_alarm_mutex_);
        auto const found = server_alarms_.find(hint_name != nullptr ? hint_name : "");
        if (found != server_alarms_.end()) active = found->second;
    }
    if (state == AlarmConfirmationState::Reset && !active) return;

    IConfigFlowHost* const flow = flow_host_.load();
    Context const context = flow != nullptr ? flow->server_context() : Context(kServerDomain);
    Event event(context, event_name);
    Timestamp const now = Timestamp::now();
    if (state != AlarmConfirmationState::Wait && active) {
        Alarm alarm(active->payload().get_alarm());
        alarm.set_time_cleared(now);
        alarm.set_confirmation_state(state);
        event.set_payload(Value(ConstAlarmView(alarm)));
    } else {
        Alarm alarm(context, hint_name);
        alarm.set_severity(Severity::Info);
        alarm.set_domain(kServerDomain);
        alarm.set_confirmation_state(state);
        alarm.set_id(static_cast<int32_t>(hint));
        alarm.set_severity(severity);
        if (parameters.type() != ValueType::Null) alarm.parameters() = std::move(parameters);
        event.set_payload(Value(ConstAlarmView(alarm)));
        event.set_time_received(now);
    }

    IConfigApplyHost* const host = apply_host_.load();
    if (host == nullptr) return;
    // A hint that does not go out changes nothing the caller could repair.
    host->ext_host().send(context, ConstEventView(event), EventLifetime::Temporary);
}

}  // namespace OrvixSrv
