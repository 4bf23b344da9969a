#pragma once

// The JSON form of sessions, messages, alarms and events: the objects that the request protocol, the
// extension-process messages and the JSON form of values (to_json_value, from_json_value) carry. Clients,
// extension processes and stored state read these member names, so they never change.
//
// Writers replace the target with a Struct; they do not fail. Readers take a Map or a Struct (else
// TYPE_MISMATCH with `path`), read the members in a fixed order and stop at the first failure, keeping
// what they read before it. A member's path is `path`, a point and its name (the name alone when `path` is
// empty); a missing member is REQUIRED_FIELD with that text when kJsonRequireMembers is set, and otherwise
// leaves the record's field as it was.

#include <string_view>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Value.h"
#include "values/json_enum_form.h"

namespace OrvixSrv {

// "id", "user", "locale", "socketId", "endpointInfo".
void session_to_json(Session const& session, ValueRef target, JsonFormFlags flags);
ResultPair& session_from_json(ResultPair& out, ConstValueRef source, Session& session, JsonFormFlags flags,
                              std::string_view path);

// "session", "requestType", "domain", "hash", "subscriptionId"; all required when read.
void context_to_json(Context const& context, ValueRef target, JsonFormFlags flags);
ResultPair& context_from_json(ResultPair& out, ConstValueRef source, Context& context, JsonFormFlags flags,
                              std::string_view path);

// "result" (required even without kJsonRequireMembers) and "text" (empty when missing, unless required).
void result_pair_to_json(ResultPair const& pair, ValueRef target, JsonFormFlags flags);
ResultPair& result_pair_from_json(ResultPair& out, ConstValueRef source, ResultPair& pair, JsonFormFlags flags,
                                  std::string_view path);

// "name", "domain", "parameters" ("params" with kJsonShortNames; only when there are parameters),
// "severity", "timeRaised".
void message_to_json(ConstMessageView message, ValueRef target, JsonFormFlags flags);
// Through a view that holds no message the members are still checked, but nothing is kept.
ResultPair& message_from_json(ResultPair& out, ConstValueRef source, MessageView message, JsonFormFlags flags,
                              std::string_view path);

// The members of a message, then "id", "timeRaised", "timeCleared" and "timeConfirmed" (null while 0),
// "alarmState" (left out in the typed form when the two times imply it), "confirmationState" and
// "isActive" (left out with kJsonOmitState).
void alarm_to_json(ConstAlarmView alarm, ValueRef target, JsonFormFlags flags);
ResultPair& alarm_from_json(ResultPair& out, ConstValueRef source, AlarmView alarm, JsonFormFlags flags,
                            std::string_view path);

// "timeReceived", "session" ("sessionId" with kJsonShortNames), "payload" (only when there is one),
// "payloadType" (not in the typed form), "name", "domain".
void event_to_json(ConstEventView event, ValueRef target, JsonFormFlags flags);
ResultPair& event_from_json(ResultPair& out, ConstValueRef source, EventView event, JsonFormFlags flags,
                            std::string_view path);

}  // namespace OrvixSrv
