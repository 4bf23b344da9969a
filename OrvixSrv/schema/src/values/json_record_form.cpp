/*
 * Converts sessions, contexts, result pairs, messages, alarms and events to JSON objects and back.
 * A writer builds the complete object in a local Value, lets the enumeration and value forms fill
 * the nested members, and moves the result into the target at the end. A reader wraps its source
 * in a MemberReader, which looks members up one by one, checks them and builds the error paths;
 * the first failure ends the read with its error in `out`. Apart from the result pair, which is
 * stored whole, records are filled as the read goes along, so members read before a failure keep
 * their new values. The reading order matters for alarms, where the times, the state and the
 * active flag influence one another.
 */
#include "values/json_record_form.h"

#include <string>
#include <utility>

#include "OrvixSrv/Views.h"
#include "OrvixSrv/raw/record_names.h"
#include "values/json_value_form.h"

namespace OrvixSrv {

namespace {

// The member names are the SDK's record names; each is a literal, so its data() is the NUL-terminated text
// that the value API takes.
using Detail::kMemberAlarmState;
using Detail::kMemberConfirmationState;
using Detail::kMemberDomain;
using Detail::kMemberEndpointInfo;
using Detail::kMemberId;
using Detail::kMemberIsActive;
using Detail::kMemberLocale;
using Detail::kMemberName;
using Detail::kMemberParameters;
using Detail::kMemberParams;
using Detail::kMemberPayload;
using Detail::kMemberPayloadType;
using Detail::kMemberSession;
using Detail::kMemberSessionId;
using Detail::kMemberSeverity;
using Detail::kMemberSocketId;
using Detail::kMemberTimeCleared;
using Detail::kMemberTimeConfirmed;
using Detail::kMemberTimeRaised;
using Detail::kMemberTimeReceived;
using Detail::kMemberUser;

bool succeeded(ResultPair const& result) noexcept { return result.result() == ErrorValue::SUCCESS; }

// Writer and reader must agree on kJsonShortNames. A record written with it carries "params"; a
// reader without it looks for "parameters", and since that member is optional, the parameters are
// passed over without an error.
char const* parameters_member(JsonFormFlags flags) noexcept {
    return (flags & kJsonShortNames) != 0 ? kMemberParams.data() : kMemberParameters.data();
}

// The members of one record object, read one at a time. Each read stops the record at its first failure,
// which it leaves in `out`.
class MemberReader {
public:
    // The path is kept as a view, so its text must outlive the reader. A nested session reader
    // gets the text that the outer reader's path_of built, which holds because the outer reader
    // builds no further path until the nested one has returned.
    MemberReader(ResultPair& out, ConstValueRef object, JsonFormFlags flags, std::string_view path)
        : out_(out), object_(object), flags_(flags), path_(path) {}

    ResultPair& out() const noexcept { return out_; }
    JsonFormFlags flags() const noexcept { return flags_; }

    // TYPE_MISMATCH with the record's path when the source is neither a Map nor a Struct.
    bool is_object() {
        if (is_object_value(object_)) return true;
        make_path_error(out_, ErrorValue::TYPE_MISMATCH, path_, nullptr);
        return false;
    }

    // The member's path: the record's path, a point and the name, or the name alone at the root. Valid
    // until the next call.
    std::string_view path_of(std::string_view name) {
        // With the record path "event" and the name "session" this gives "event.session", and a
        // nested session reader then reports "event.session.id". With an empty record path the
        // result is just "session", without a leading point.
        path_buffer_.assign(path_);
        if (!path_buffer_.empty()) path_buffer_.push_back('.');
        path_buffer_.append(name);
        return path_buffer_;
    }

    // Calls read(member, member path) when the member is there. A missing member is REQUIRED_FIELD when
    // `required` is set; otherwise it changes nothing.
    template <class Read>
    bool member(std::string_view name, bool required, Read&& read) {
        // The lookup takes only the pointer, so `name` must view a whole NUL-terminated literal; a
        // view of part of a longer text would look up the wrong member.
        ConstValueRef const value = object_[name.data()];
        // An unbound reference means that the member is absent. A member that is there but Null
        // goes on to `read`, which is how time() gets to see its Null case.
        if (!value.bound()) {
            if (!required) return true;
            make_path_error(out_, ErrorValue::REQUIRED_FIELD, path_, name.data());
            return false;
        }
        return read(value, path_of(name));
    }

    // A member that the caller's kJsonRequireMembers makes required.
    template <class Read>
    bool required(std::string_view name, Read&& read) {
        // Without kJsonRequireMembers an absent member leaves the record's present value alone, so
        // an object with a few members works as a partial update and an empty object succeeds
        // without changing anything.
        return member(name, (flags_ & kJsonRequireMembers) != 0, static_cast<Read&&>(read));
    }

    // Optional concerns absence only: a member that is there is still judged by `read`, and its
    // failure stops the record like that of a required one.
    template <class Read>
    bool optional(std::string_view name, Read&& read) {
        return member(name, false, static_cast<Read&&>(read));
    }

    // A required String member, handed to `store` as a NUL-terminated text.
    template <class Store>
    bool text(std::string_view name, Store&& store) {
        return required(name, [&](ConstValueRef value, std::string_view path) {
            if (!is_string_value(value)) return fail(ErrorValue::TYPE_MISMATCH, path);
            store(value.get_string());
            return true;
        });
    }

    // A required time member; with `null_is_zero` a Null member is the time 0 (not yet).
    template <class Store>
    bool time(std::string_view name, bool null_is_zero, Store&& store) {
        return required(name, [&](ConstValueRef value, std::string_view path) {
            Timestamp time;
            // A Null with `null_is_zero` skips the parser and stores the default Timestamp.
            // Without `null_is_zero`, a Null is handed to the parser like any other value, and the
            // parser decides.
            if (!null_is_zero || value.type() != ValueType::Null) {
                if (!succeeded(parse_timestamp_value(out_, value, time, flags_, path))) return false;
            }
            store(time);
            return true;
        });
    }

    // Takes the member's full path, so no separate name is passed on. The constant false lets a
    // read callback report the error and stop the record in one return statement.
    bool fail(ErrorValue result, std::string_view path) {
        make_path_error(out_, result, path, nullptr);
        return false;
    }

private:
    ResultPair& out_;
    ConstValueRef object_;
    JsonFormFlags flags_;
    std::string_view path_;
    // Holds the text behind the view that path_of returns. The next path_of call overwrites it, so
    // a path that is needed for longer has to be copied, as read_plain_payload does.
    std::string path_buffer_;
};

// Replaces the target by `written` as a whole. The form is complete before the target changes, so the
// record it was written from may lie inside the target.
void replace(ValueRef target, Value&& written) { target.set(std::move(written)); }

// ---- Sessions, from a Session or from the session node of an event

template <class SessionLike>
void write_session(SessionLike const& session, ValueRef target, JsonFormFlags flags) {
    Value written;
    ObjectView const object = written.ensure_object();
    object.emplace(kMemberId.data()).set(session.id());
    object.emplace(kMemberUser.data()).set(session.user());
    object.emplace(kMemberLocale.data()).set(session.locale());
    // Written unsigned so that ids above 2147483647 do not turn negative; the reader refuses a
    // negative Int here.
    object.emplace(kMemberSocketId.data()).set(static_cast<unsigned int>(session.socket_id()));
    endpoint_info_to_json(session.endpoint_info(), object.emplace(kMemberEndpointInfo.data()), flags);
    replace(target, std::move(written));
}

// ---- The members that messages and alarms share

template <class Record>
void write_localizable(Record const& record, ObjectView const& object, JsonFormFlags flags) {
    object.emplace(kMemberName.data()).set(record.name());
    object.emplace(kMemberDomain.data()).set(record.domain());
    ConstValueRef const parameters = record.parameters();
    // Unset parameters and an empty Map or Struct are both left out of the object. Reading such a
    // form therefore leaves the parameters that the receiving record already has; it does not
    // clear them.
    bool const has_parameters = parameters.isset() && !(is_object_value(parameters) && parameters.empty());
    if (has_parameters) to_json_value(parameters, object.emplace(parameters_member(flags)), flags);
    severity_to_json(record.severity(), object.emplace(kMemberSeverity.data()), flags);
}

// "name", then the parameters: the first step of reading a message or an alarm.
template <class View>
bool read_name_and_parameters(MemberReader& reader, View& record) {
    if (!reader.text(kMemberName, [&](char const* text) { record.set_name(text); })) return false;
    JsonFormFlags const flags = reader.flags();
    return reader.optional(parameters_member(flags), [&](ConstValueRef value, std::string_view path) {
        // Converted into a local first, so a failed conversion leaves the record's own parameters
        // as they were.
        Value converted;
        if (!succeeded(from_json_value(reader.out(), value, converted, flags, path, false))) return false;
        // The plain form cannot tell a map from a struct and reads both as a Struct; parameters are a map.
        // A typed read (exactly one of the two typed bits) has restored the type they were written with.
        bool const typed = ((flags & kJsonTyped) != 0) != ((flags & kJsonTypedValue) != 0);
        // With neither typed bit set, {"a": 1} arrives as a Struct and is turned into a Map here.
        // With kJsonTyped alone it keeps the type it was read with, so a real Struct stays one.
        // Both bits together count as untyped.
        if (!typed && converted.type() == ValueType::Struct) converted.convert(ValueType::Map);
        record.parameters().set(std::move(converted));
        return true;
    });
}

template <class View>
bool read_domain_and_severity(MemberReader& reader, View& record) {
    if (!reader.text(kMemberDomain, [&](char const* text) { record.set_domain(text); })) return false;
    return reader.required(kMemberSeverity, [&](ConstValueRef value, std::string_view path) {
        // Starts from the record's current value and is stored only after a successful read, so a
        // bad severity leaves the record's old one in place.
        Severity severity = record.severity();
        if (!succeeded(severity_from_json(reader.out(), value, severity, reader.flags(), path))) return false;
        record.set_severity(severity);
        return true;
    });
}

// The state an alarm's two times give it; the typed form leaves out a state that says no more than that.
AlarmState state_from_times(ConstAlarmView const& alarm) noexcept {
    // Confirmed counts 1 and cleared counts 2: neither time gives state 0, only confirmed 1, only
    // cleared 2, both 3. The sum is cast straight to AlarmState, so the numbers of that
    // enumeration must keep this meaning.
    int32_t const state =
        (alarm.time_confirmed().nanoseconds() != 0 ? 1 : 0) + (alarm.time_cleared().nanoseconds() != 0 ? 2 : 0);
    return static_cast<AlarmState>(state);
}

// Time 0 stands for "has not happened" and is written as Null instead of a date. The alarm reader
// turns the Null back into 0 through time() with `null_is_zero`.
void write_optional_time(Timestamp const& time, ValueRef target, JsonFormFlags flags) {
    if (time.nanoseconds() == 0) {
        target.set(Value());
    } else {
        timestamp_to_json(time, target, flags);
    }
}

// Whatever is neither a Message nor an Alarm, plain structs and numbers included, is announced as
// Payload. read_plain_payload checks the same three-way split, so a new record type has to be
// added in both places.
PayloadType payload_type_of(ConstValueRef payload) noexcept {
    switch (payload.type()) {
    case ValueType::Message: return PayloadType::Message;
    case ValueType::Alarm: return PayloadType::Alarm;
    default: return PayloadType::Payload;
    }
}

}  // namespace

// ---- Session

void session_to_json(Session const& session, ValueRef target, JsonFormFlags flags) {
    write_session(session, target, flags);
}

// Members are read in a fixed order and stored at once. If "socketId" fails, the new id, user and
// locale are already in the session; a caller that needs all or nothing passes a copy, as
// event_from_json does.
ResultPair& session_from_json(ResultPair& out, ConstValueRef source, Session& session, JsonFormFlags flags,
                              std::string_view path) {
    MemberReader reader(out, source, flags, path);
    if (!reader.is_object()) return out;
    if (!reader.text(kMemberId, [&](char const* text) { session.set_id(text); })) return out;
    if (!reader.text(kMemberUser, [&](char const* text) { session.set_user(text); })) return out;
    if (!reader.text(kMemberLocale, [&](char const* text) { session.set_locale(text); })) return out;
    bool const read_socket = reader.required(kMemberSocketId, [&](ConstValueRef value, std::string_view member_path) {
        // Accepts 7 as an Int and 3000000000 as a UInt32; -1 is a TYPE_MISMATCH.
        if (!is_uint32_value(value)) return reader.fail(ErrorValue::TYPE_MISMATCH, member_path);
        session.set_socket_id(value.get_uint32());
        return true;
    });
    if (!read_socket) return out;
    bool const read_endpoint =
        reader.required(kMemberEndpointInfo, [&](ConstValueRef value, std::string_view member_path) {
            EndpointInfo info = session.endpoint_info();
            if (!succeeded(endpoint_info_from_json(out, value, info, flags, member_path))) return false;
            session.set_endpoint_info(info);
            return true;
        });
    if (!read_endpoint) return out;
    // Members that were absent never touch `out`, so it may still hold a result from before the
    // call. Resetting it here is what makes the return value mean success.
    out = ResultPair();
    return out;
}

// ---- Context

namespace {

// These are literals for the same reason as the names above: MemberReader and the writers pass on
// data() alone and need the terminating NUL.
constexpr std::string_view kMemberRequestType = "requestType";
constexpr std::string_view kMemberHash = "hash";
constexpr std::string_view kMemberSubscriptionId = "subscriptionId";
constexpr std::string_view kMemberResult = "result";
constexpr std::string_view kMemberText = "text";

}  // namespace

void context_to_json(Context const& context, ValueRef target, JsonFormFlags flags) {
    Value written;
    ObjectView const object = written.ensure_object();
    write_session(context.session(), object.emplace(kMemberSession.data()), flags);
    request_type_to_json(context.request_type(), object.emplace(kMemberRequestType.data()), flags);
    object.emplace(kMemberDomain.data()).set(context.domain());
    object.emplace(kMemberHash.data()).set(static_cast<unsigned int>(context.hash()));
    object.emplace(kMemberSubscriptionId.data()).set(static_cast<unsigned int>(context.subscription_id()));
    replace(target, std::move(written));
}

ResultPair& context_from_json(ResultPair& out, ConstValueRef source, Context& context, JsonFormFlags flags,
                              std::string_view path) {
    MemberReader reader(out, source, flags, path);
    if (!reader.is_object()) return out;
    bool const read_session = reader.required(kMemberSession, [&](ConstValueRef value, std::string_view member_path) {
        // Reads straight into the context's own session, so a failure inside it leaves the session
        // members read before that point changed.
        return succeeded(session_from_json(out, value, context.session(), flags, member_path));
    });
    if (!read_session) return out;
    bool const read_type = reader.required(kMemberRequestType, [&](ConstValueRef value, std::string_view member_path) {
        RequestType type = context.request_type();
        if (!succeeded(request_type_from_json(out, value, type, flags, member_path))) return false;
        context.set_request_type(type);
        return true;
    });
    if (!read_type) return out;
    if (!reader.text(kMemberDomain, [&](char const* text) { context.set_domain(text); })) return out;
    // Shared by "hash" and "subscriptionId", which follow the same rule as a session's "socketId":
    // an unsigned 32-bit number, or an Int that is not negative.
    auto const uint32_member = [&](std::string_view name, auto&& store) {
        return reader.required(name, [&](ConstValueRef value, std::string_view member_path) {
            if (!is_uint32_value(value)) return reader.fail(ErrorValue::TYPE_MISMATCH, member_path);
            store(value.get_uint32());
            return true;
        });
    };
    if (!uint32_member(kMemberHash, [&](uint32_t hash) { context.set_hash(hash); })) return out;
    if (!uint32_member(kMemberSubscriptionId, [&](uint32_t id) { context.set_subscription_id(id); })) return out;
    out = ResultPair();
    return out;
}

// ---- ResultPair

void result_pair_to_json(ResultPair const& pair, ValueRef target, JsonFormFlags flags) {
    Value written;
    ObjectView const object = written.ensure_object();
    int32_to_json(static_cast<int32_t>(pair.result()), object.emplace(kMemberResult.data()), flags);
    object.emplace(kMemberText.data()).set(pair.text());
    replace(target, std::move(written));
}

ResultPair& result_pair_from_json(ResultPair& out, ConstValueRef source, ResultPair& pair, JsonFormFlags flags,
                                  std::string_view path) {
    MemberReader reader(out, source, flags, path);
    if (!reader.is_object()) return out;
    // A pair without its code says nothing, so "result" is required whatever the flags.
    int32_t code = 0;
    bool const read_result = reader.member(kMemberResult, true, [&](ConstValueRef value, std::string_view member_path) {
        // Any 32-bit code is accepted and cast to ErrorValue below without a range check, so a
        // code that has no name there is carried through as its number.
        return succeeded(int32_from_json(out, value, code, flags, member_path));
    });
    if (!read_result) return out;
    // Stays empty when "text" is absent and members are not required, so the pair then gets the
    // code with an empty text.
    std::string text;
    bool const read_text = reader.text(kMemberText, [&](char const* value) { text = value; });
    if (!read_text) return out;
    // The pair is assigned only after both members have been read, so a failure leaves it
    // untouched. It must not be the same object as `out`, which is reset right after.
    pair = ResultPair(static_cast<ErrorValue>(code), text);
    out = ResultPair();
    return out;
}

// ---- Message

void message_to_json(ConstMessageView message, ValueRef target, JsonFormFlags flags) {
    Value written;
    ObjectView const object = written.ensure_object();
    write_localizable(message, object, flags);
    timestamp_to_json(message.time_raised(), object.emplace(kMemberTimeRaised.data()), flags);
    replace(target, std::move(written));
}

ResultPair& message_from_json(ResultPair& out, ConstValueRef source, MessageView message, JsonFormFlags flags,
                              std::string_view path) {
    MemberReader reader(out, source, flags, path);
    if (!reader.is_object()) return out;
    if (!read_name_and_parameters(reader, message)) return out;
    if (!read_domain_and_severity(reader, message)) return out;
    // A message has to have been raised, so a Null time is not taken as "not yet" here, unlike the
    // cleared and confirmed times of an alarm.
    if (!reader.time(kMemberTimeRaised, false, [&](Timestamp const& time) { message.set_time_raised(time); }))
        return out;
    out = ResultPair();
    return out;
}

// ---- Alarm

void alarm_to_json(ConstAlarmView alarm, ValueRef target, JsonFormFlags flags) {
    Value written;
    ObjectView const object = written.ensure_object();
    write_localizable(alarm, object, flags);
    object.emplace(kMemberId.data()).set(static_cast<unsigned int>(alarm.id()));
    timestamp_to_json(alarm.time_raised(), object.emplace(kMemberTimeRaised.data()), flags);
    write_optional_time(alarm.time_cleared(), object.emplace(kMemberTimeCleared.data()), flags);
    write_optional_time(alarm.time_confirmed(), object.emplace(kMemberTimeConfirmed.data()), flags);
    // The typed form drops "alarmState" when the times already imply it: cleared but not confirmed
    // implies 2, so a state of 2 is left out and a state of 0 is written. The reader gets the
    // omitted state back by setting the times.
    if ((flags & kJsonTyped) == 0 || alarm.alarm_state() != state_from_times(alarm)) {
        alarm_state_to_json(alarm.alarm_state(), object.emplace(kMemberAlarmState.data()), flags);
    }
    confirmation_state_to_json(alarm.confirmation_state(), object.emplace(kMemberConfirmationState.data()), flags);
    if ((flags & kJsonOmitState) == 0) object.emplace(kMemberIsActive.data()).set(alarm.is_active());
    replace(target, std::move(written));
}

ResultPair& alarm_from_json(ResultPair& out, ConstValueRef source, AlarmView alarm, JsonFormFlags flags,
                            std::string_view path) {
    MemberReader reader(out, source, flags, path);
    if (!reader.is_object()) return out;
    if (!read_name_and_parameters(reader, alarm)) return out;
    if (!read_domain_and_severity(reader, alarm)) return out;
    bool const read_id = reader.required(kMemberId, [&](ConstValueRef value, std::string_view member_path) {
        // The writer puts the id out unsigned, so an id with the top bit set comes back as a UInt32; it is
        // the same 32 bits.
        ValueType const type = value.type();
        if (type != ValueType::Int && type != ValueType::UInt32) {
            return reader.fail(ErrorValue::TYPE_MISMATCH, member_path);
        }
        // An id of -2 is written as 4294967294, comes back as a UInt32, and the cast from 64 to 32
        // bits makes it -2 again.
        alarm.set_id(static_cast<int32_t>(value.get_int64()));
        return true;
    });
    if (!read_id) return out;
    if (!reader.time(kMemberTimeRaised, false, [&](Timestamp const& time) { alarm.set_time_raised(time); })) return out;
    // Each time sets the state it implies; an explicit "alarmState" below may still differ from it.
    if (!reader.time(kMemberTimeCleared, true, [&](Timestamp const& time) { alarm.set_time_cleared(time); }))
        return out;
    if (!reader.time(kMemberTimeConfirmed, true, [&](Timestamp const& time) { alarm.set_time_confirmed(time); })) {
        return out;
    }
    bool const read_confirmation =
        reader.required(kMemberConfirmationState, [&](ConstValueRef value, std::string_view member_path) {
            AlarmConfirmationState state = alarm.confirmation_state();
            if (!succeeded(confirmation_state_from_json(out, value, state, flags, member_path))) return false;
            alarm.set_confirmation_state(state);
            return true;
        });
    if (!read_confirmation) return out;
    // Setting a state recomputes the active flag, so both are applied only when they change something.
    bool const read_state = reader.optional(kMemberAlarmState, [&](ConstValueRef value, std::string_view member_path) {
        AlarmState state = alarm.alarm_state();
        if (!succeeded(alarm_state_from_json(out, value, state, flags, member_path))) return false;
        if (state != alarm.alarm_state()) alarm.set_alarm_state(state);
        return true;
    });
    if (!read_state) return out;
    // Has to come last, because setting the state above recomputes the flag and would overwrite an
    // explicit "isActive". When the writer left the member out under kJsonOmitState, the
    // recomputed flag stands.
    bool const read_active = reader.optional(kMemberIsActive, [&](ConstValueRef value, std::string_view member_path) {
        bool active = alarm.is_active();
        if (!succeeded(bool_from_json(out, value, active, flags, member_path))) return false;
        if (active != alarm.is_active()) alarm.set_active(active);
        return true;
    });
    if (!read_active) return out;
    out = ResultPair();
    return out;
}

// ---- Event

void event_to_json(ConstEventView event, ValueRef target, JsonFormFlags flags) {
    Value written;
    ObjectView const object = written.ensure_object();
    timestamp_to_json(event.time_received(), object.emplace(kMemberTimeReceived.data()), flags);
    if ((flags & kJsonShortNames) != 0) {
        // The short form carries nothing of the session but its id; user, locale, socket and
        // endpoint are not in the object.
        object.emplace(kMemberSessionId.data()).set(event.session().id());
    } else {
        write_session(event.session(), object.emplace(kMemberSession.data()), flags);
    }
    ConstValueRef const payload = event.payload();
    if (payload.isset()) to_json_value(payload, object.emplace(kMemberPayload.data()), flags);
    // The typed form of the payload already tells its type, so "payloadType" is written for the
    // other forms only. An event without a payload still gets it, as Payload.
    if ((flags & kJsonTyped) == 0)
        payload_type_to_json(payload_type_of(payload), object.emplace(kMemberPayloadType.data()), flags);
    object.emplace(kMemberName.data()).set(event.name());
    object.emplace(kMemberDomain.data()).set(event.domain());
    replace(target, std::move(written));
}

namespace {

// The payload of a plain-form event: "payloadType" says which record a Struct stands for. The Struct is
// the record's own JSON form, so the record's reader reads it; its members are already converted.
bool read_plain_payload(MemberReader& reader, Value& payload) {
    ResultPair& out = reader.out();
    PayloadType type = PayloadType::Payload;
    // Required whatever the flags, because without it a Struct could not be told from a message or
    // an alarm. It is looked up only when the event has a payload.
    bool const read_type = reader.member(kMemberPayloadType, true, [&](ConstValueRef value, std::string_view path) {
        return succeeded(payload_type_from_json(out, value, type, reader.flags(), path));
    });
    if (!read_type) return false;
    // Copied out of the reader's buffer, because the record reader below and the final check both
    // use the path after this call.
    std::string const path(reader.path_of(kMemberPayload));
    // The payload has already been through from_json_value, so its members no longer have any
    // typed form to undo. The other bits stay, so kJsonRequireMembers applies inside the payload
    // record too.
    JsonFormFlags const plain = reader.flags() & ~(kJsonTyped | kJsonTypedValue);
    if (payload.type() == ValueType::Struct && type != PayloadType::Payload) {
        Value record;
        if (type == PayloadType::Message) {
            record.set_type(ValueType::Message);
            if (!succeeded(message_from_json(out, payload, record.get_message(), plain, path))) return false;
        } else {
            record.set_type(ValueType::Alarm);
            if (!succeeded(alarm_from_json(out, payload, record.get_alarm(), plain, path))) return false;
        }
        payload = std::move(record);
    }
    // Catches a payload that contradicts its announced type: "payloadType" 1 with the number 5 as
    // payload is not an Alarm and fails, and so does type 2 with a payload that was read as a
    // Message. A Struct under type 2 passes and stays a Struct.
    bool const fits = type == PayloadType::Message ? payload.type() == ValueType::Message
                      : type == PayloadType::Alarm
                          ? payload.type() == ValueType::Alarm
                          : payload.type() != ValueType::Message && payload.type() != ValueType::Alarm;
    if (!fits) return reader.fail(ErrorValue::TYPE_MISMATCH, path);
    return true;
}

}  // namespace

ResultPair& event_from_json(ResultPair& out, ConstValueRef source, EventView event, JsonFormFlags flags,
                            std::string_view path) {
    MemberReader reader(out, source, flags, path);
    if (!reader.is_object()) return out;
    if (!reader.time(kMemberTimeReceived, false, [&](Timestamp const& time) { event.set_time_received(time); })) {
        return out;
    }
    bool const read_session = reader.required(kMemberSession, [&](ConstValueRef value, std::string_view member_path) {
        // Works on a copy of the event's current session, so absent members keep their present
        // values and a failure inside the session leaves the event's session unchanged.
        Session session(ConstEventView(event).session());
        if (!succeeded(session_from_json(out, value, session, flags, member_path))) return false;
        event.set_session(session);
        return true;
    });
    if (!read_session) return out;
    bool const read_payload = reader.optional(kMemberPayload, [&](ConstValueRef value, std::string_view member_path) {
        Value payload;
        if (!succeeded(from_json_value(out, value, payload, flags, member_path, false))) return false;
        // Under kJsonTyped the converted value already has its final type and "payloadType" is not
        // consulted. Otherwise the call may replace `payload` by a Message or an Alarm. It also
        // reuses the reader's path buffer, so `member_path` must not be used after it.
        if ((flags & kJsonTyped) == 0 && !read_plain_payload(reader, payload)) return false;
        event.set_payload(std::move(payload));
        return true;
    });
    if (!read_payload) return out;
    if (!reader.text(kMemberName, [&](char const* text) { event.set_name(text); })) return out;
    if (!reader.text(kMemberDomain, [&](char const* text) { event.set_domain(text); })) return out;
    out = ResultPair();
    return out;
}

}  // namespace OrvixSrv
