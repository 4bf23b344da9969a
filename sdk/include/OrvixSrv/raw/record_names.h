#pragma once

// Member names of the map forms of records and of the session map inside an event. Clients, the event
// logger and stored configurations read and write records through these keys, so they never change.

#include <string_view>

namespace OrvixSrv::Detail {

inline constexpr std::string_view kMemberAlarmState = "alarmState";
inline constexpr std::string_view kMemberConfirmationState = "confirmationState";
inline constexpr std::string_view kMemberDomain = "domain";
inline constexpr std::string_view kMemberEndpointInfo = "endpointInfo";
inline constexpr std::string_view kMemberFlags = "flags";
inline constexpr std::string_view kMemberId = "id";
inline constexpr std::string_view kMemberIsActive = "isActive";
inline constexpr std::string_view kMemberLocale = "locale";
inline constexpr std::string_view kMemberName = "name";
inline constexpr std::string_view kMemberParams = "params";
// The JSON form names a record's parameters in full; "params" is the map form and the short JSON form.
inline constexpr std::string_view kMemberParameters = "parameters";
inline constexpr std::string_view kMemberPayload = "payload";
inline constexpr std::string_view kMemberPayloadType = "payloadType";
inline constexpr std::string_view kMemberSession = "session";
inline constexpr std::string_view kMemberSessionId = "sessionId";
inline constexpr std::string_view kMemberSeverity = "severity";
inline constexpr std::string_view kMemberSocketId = "socketId";
inline constexpr std::string_view kMemberTimeCleared = "timeCleared";
inline constexpr std::string_view kMemberTimeConfirmed = "timeConfirmed";
inline constexpr std::string_view kMemberTimeRaised = "timeRaised";
inline constexpr std::string_view kMemberTimeReceived = "timeReceived";
inline constexpr std::string_view kMemberUser = "user";

// A session whose locale is empty, or left to the client, reads as this one.
inline constexpr char kDefaultLocale[] = "en";
inline constexpr std::string_view kClientLocale = "client";

}  // namespace OrvixSrv::Detail
