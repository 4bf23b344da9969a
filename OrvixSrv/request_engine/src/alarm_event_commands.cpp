#include "alarm_event_commands.h"

#include <optional>
#include <string>
#include <string_view>

#include "Helper/file_system.h"
#include "Helper/json_text.h"
#include "Helper/path_text.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/raw/record_names.h"
#include "config/extension_config.h"
#include "files/file_handler.h"
#include "host/ext_host.h"
#include "host/listener_call.h"

namespace OrvixSrv {
namespace {

constexpr std::string_view kRefreshLocalizations = "REFRESH_LOCALIZATIONS";
constexpr std::string_view kProjectPublished = "PROJECT_PUBLISHED";
constexpr std::string_view kProjectPublishStart = "PROJECT_PUBLISH_START";
// Event distribution keeps these as the server's configuration hints, so only the server raises them.
constexpr std::string_view kConfigurationHint = "CONFIGURATION_HINT";
constexpr char kServerOnlyText[] = "CONFIGURATION_HINT events are raised by the server only.";
constexpr char kOutsideExtensionText[] =
    "The language directory must lie inside the directory of the domain's extension.";
// A payloadType that is no number would read as 0 and store any payload as a message dated 1970; it is
// refused with the value it had.
constexpr char kPayloadTypeText[] = "payloadType must be a number, 0 for a message or 1 for an alarm, not ";
constexpr char kNoAlarmText[] = "ConfirmAlarm takes an alarm: an object with name, domain and confirmationState.";
// Clients raise alarms without a provider behind them; the text says how such an alarm is confirmed.
constexpr char kNoProviderText[] =
    "' has no alarm provider to confirm the alarm: its raiser confirms it by sending it again with CreateEvent, "
    "confirmationState 3 and timeConfirmed.";
constexpr char kDomainMember[] = "domain";
constexpr char kDirectoryMember[] = "directory";
// The command version from which the server stamps an event's missing times.
constexpr double kStampingVersion = 2.0;

// A member of the payload as text; "" when it is absent or no text.
std::string payload_text(ConstValueRef payload, char const* member) {
    ConstValueRef const found = payload[member];
    return found.bound() && found.type() == ValueType::String ? found.get_string() : "";
}

// The refusal of an event object whose payloadType is there but no number; empty when there is none.
std::string payload_type_refusal(ConstValueRef write) {
    if (!is_object_type(write.type())) return {};
    ConstValueRef const type = write[Detail::kMemberPayloadType.data()];
    if (!type.bound() || is_number_type(type.type())) return {};
    return kPayloadTypeText + Json::to_string(type);
}

// Version 2.0 of the command stamps an event that carries no time received with the moment it arrives, and a
// payload without its time raised with the same moment.
void stamp_missing_times(EventView event) {
    if (ConstEventView(event).time_received().nanoseconds() != 0) return;
    Timestamp const now = Timestamp::now();
    event.set_time_received(now);
    ValueRef const payload = event.payload();
    if (payload.type() == ValueType::Alarm) {
        AlarmView const alarm = payload.get_alarm();
        if (alarm.time_raised().nanoseconds() == 0) alarm.set_time_raised(now);
    } else if (payload.type() == ValueType::Message) {
        MessageView const message = payload.get_message();
        if (message.time_raised().nanoseconds() == 0) message.set_time_raised(now);
    }
}

// The directory a language reload may read: inside the domain's own extension directory, with every link
// resolved on both sides, so that a client cannot have the server read texts from anywhere else. Empty when
// the directory lies elsewhere or does not exist; the empty directory stays empty (no further directory).
std::optional<std::string> confined_language_directory(ExtHost& host, std::string const& domain,
                                                       std::string const& directory) {
    if (directory.empty()) return directory;
    std::shared_ptr<IDomain> const found = host.get_domain(domain.c_str());
    ExtensionConfig* const config = found ? domain_extension_config(*found) : nullptr;
    // An unknown domain is the reload's own refusal to give.
    if (config == nullptr) return directory;
    std::shared_ptr<File::FileSystem> const files = File::current_file_system();
    std::string const base = files->real_path(host.extensions().extension_directory_of(config->domain_data()).c_str());
    std::string const target = files->real_path(File::make_absolute(directory).c_str());
    if (base.empty() || target.empty() || !File::is_inside(target, base)) return std::nullopt;
    return target;
}

}  // namespace

ErrorValue confirm_alarm_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const&,
                                 Command& command) {
    // A client's alarm arrives as an object: it becomes the alarm it describes.
    ValueRef const write = command.write_value();
    write.convert(ValueType::Alarm);
    Alarm alarm(std::as_const(command).write_value().get_alarm());
    if (!alarm.isset()) {
        command.set_reason(kNoAlarmText);
        return ErrorValue::INVALID_PARAMETER;
    }
    ExtHost& host = handler.host();

    ErrorValue result = ErrorValue::INVALID_PARAMETER;
    // A configuration hint is sent again as confirmed; the stored hint keeps its state.
    if (std::optional<Event> hint = host.config_handler().configuration_hint(alarm.name())) {
        AlarmView const confirmed = hint->payload().get_alarm();
        confirmed.set_confirmation_state(AlarmConfirmationState::Confirmed);
        confirmed.set_time_confirmed(Timestamp::now());
        host.send(host.server_context(), ConstEventView(*hint), EventLifetime::Persistent);
        result = ErrorValue::SUCCESS;
    }

    // The alarm's own provider has the last word, the first one registered only.
    Alarm* const argument = &alarm;
    for (Listener const& record : host.get_listeners(ListenerType::AlarmProvider, alarm.domain())) {
        if (record.listener == nullptr) continue;
        return gated_call(host, record, &IOrvixSrvAlarmProviderListener::on_confirm, SyncRef<Context const&>(context),
                          SyncRef<Alarm*>(argument));
    }
    if (result != ErrorValue::SUCCESS) {
        char const* const domain = alarm.domain();
        command.set_reason("The domain '" + std::string(domain != nullptr ? domain : "") + kNoProviderText);
    }
    return result;
}

ErrorValue create_event_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const&,
                                Command& command) {
    ValueRef const write = command.write_value();
    if (std::string const refused = payload_type_refusal(write); !refused.empty()) {
        command.set_reason(refused);
        return ErrorValue::INVALID_PARAMETER;
    }
    write.convert(ValueType::Event);
    if (write.type() != ValueType::Event) return ErrorValue::INVALID_PARAMETER;
    EventView const event = write.get_event();
    ConstEventView const sent_event = event;
    std::string const name = sent_event.name() != nullptr ? sent_event.name() : "";
    if (name == kConfigurationHint) {
        command.set_reason(kServerOnlyText);
        return ErrorValue::INVALID_PARAMETER;
    }
    if (command.version() == kStampingVersion) stamp_missing_times(event);

    ExtHost& host = handler.host();
    Context sender(context);
    sender.set_domain(sent_event.domain() != nullptr ? sent_event.domain() : "");

    if (name == kRefreshLocalizations && host.is_creator_or_ide_mode()) {
        ConstValueRef const payload = sent_event.payload();
        std::string const domain = payload_text(payload, kDomainMember);
        std::optional<std::string> const directory =
            confined_language_directory(host, domain, payload_text(payload, kDirectoryMember));
        if (!directory) {
            command.set_reason(kOutsideExtensionText);
            return ErrorValue::INVALID_PATH;
        }
        ResultPair const reloaded = host.events().update_language(domain, *directory);
        if (reloaded.result() != ErrorValue::SUCCESS) {
            command.set_reason(reloaded.text());
            return reloaded.result();
        }
    }
    PublishState& publish = host.config_handler().publish_state();
    if (name == kProjectPublished) {
        char const* const caller = context.session().id();
        if (publish.end_publishing(caller != nullptr ? caller : "") != ErrorValue::SUCCESS) {
            return ErrorValue::INVALID_PARAMETER;
        }
        if (std::shared_ptr<FileHandler> const files = host.file_handler()) files->clear_file_caches();
    }
    if (name == kProjectPublishStart && publish.start_publishing(context) != ErrorValue::SUCCESS) {
        command.set_reason(PublishState::kAlreadyPublishingText);
        return ErrorValue::FILE_IN_USE;
    }

    ErrorValue const sent = host.send(sender, sent_event, EventLifetime::Persistent);
    if (name == kProjectPublishStart) {
        // Every other client is disconnected (the publishing session keeps its connections); the sessions stay
        // for them to come back to.
        static_cast<void>(host.sessions().force_logout(context, ConstValueRef(), true, 0));
    }
    return sent;
}

}  // namespace OrvixSrv
