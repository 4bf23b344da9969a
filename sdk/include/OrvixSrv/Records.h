#pragma once

// Messages, alarms and events: record nodes inside the value tree, so that they are stored, sent, compared,
// copied and written as JSON like any other value. Message, Alarm and Event own a Value whose root is the
// record; the views point at a record node anywhere inside a value and own nothing, and become invalid
// exactly when a reference to the same node would. Nothing here reports an error: writing through an unbound
// view or to a node of another type is ignored, and reading answers fixed defaults.

#include <cstdint>

#include "OrvixSrv/Export.h"
#include "OrvixSrv/IObject.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"
#include "OrvixSrv/ValueType.h"

namespace OrvixSrv {

class Context;
class ConstMessageView;
class ConstAlarmView;

enum class Severity : int32_t {
    Diagnostics = -1,
    Verbose = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
    Critical = 4,
};

enum class AlarmState : int32_t {
    Raised = 0,
    Confirmed = 1,
    Cleared = 2,
    ClearedAndConfirmed = 3,
    Invalid = 4,
};

enum class AlarmConfirmationState : int32_t {
    NotSupported = 0,
    NotRequired = 1,
    Wait = 2,
    Confirmed = 3,
    Reset = 4,
};

// What the host needs to localise a text, whether it holds a message or an alarm. The order of the virtual
// functions is part of the library's interface.
class ORVIX_SDK_API ILocalizable : public IObject {
public:
    ~ILocalizable() override;
    virtual char const* name() const = 0;
    virtual char const* domain() const = 0;
    virtual ConstValueRef parameters() const = 0;
    // Message or Alarm, by class, whatever node a view points at.
    virtual ValueType type() const = 0;
    // A view of this object when it is a message (as_alarm: an alarm), otherwise an unbound view.
    virtual ConstMessageView as_message() const;
    virtual ConstAlarmView as_alarm() const;
    virtual Severity severity() const = 0;
};

class ORVIX_SDK_API IWritableLocalizable : public ILocalizable {
public:
    using ILocalizable::parameters;
    virtual ValueRef parameters() = 0;
};

// ---- Sessions inside events

// The session map of an event: members "id", "user", "locale", "socketId" and "endpointInfo".
class ORVIX_SDK_API ConstSessionView {
public:
    ConstSessionView() noexcept = default;
    explicit ConstSessionView(Detail::ValueNodeTag const* node) noexcept : node_(node) {}

    bool bound() const noexcept { return node_ != nullptr; }
    Detail::ValueNodeTag const* native_handle() const noexcept { return node_; }

    // A member that is missing or of another type reads as the empty text, 0 or None.
    char const* id() const noexcept;
    char const* user() const noexcept;
    // The effective locale: "en" when the stored text is empty or "client".
    char const* locale() const noexcept;
    uint32_t socket_id() const noexcept;
    EndpointInfo endpoint_info() const noexcept;

private:
    Detail::ValueNodeTag const* node_ = nullptr;
};

// Compares id, user, effective locale, socket id and endpoint info.
ORVIX_SDK_API bool operator==(ConstSessionView const& a, ConstSessionView const& b) noexcept;
inline bool operator!=(ConstSessionView const& a, ConstSessionView const& b) noexcept { return !(a == b); }

// Writes the members of a session map. A Null node first becomes an empty Struct; a node of another
// non-map type is left alone.
class ORVIX_SDK_API SessionView {
public:
    SessionView() noexcept = default;
    explicit SessionView(Detail::ValueNodeTag* node) noexcept : node_(node) {}

    bool bound() const noexcept { return node_ != nullptr; }
    Detail::ValueNodeTag* native_handle() const noexcept { return node_; }
    operator ConstSessionView() const noexcept { return ConstSessionView(node_); }

    void set_id(char const* id) const noexcept;
    void set_user(char const* user) const noexcept;
    // Stored as the effective locale, so the map never holds an empty locale or "client".
    void set_locale(char const* locale) const noexcept;
    void set_socket_id(uint32_t socket_id) const noexcept;
    // Only the low 8 bits are meaningful; they are stored as an Int.
    void set_endpoint_info(EndpointInfo endpoint_info) const noexcept;

private:
    Detail::ValueNodeTag* node_ = nullptr;
};

// ---- Messages

class ORVIX_SDK_API ConstMessageView : public ILocalizable {
public:
    ConstMessageView() noexcept = default;
    explicit ConstMessageView(Detail::ValueNodeTag const* node) noexcept : node_(node) {}
    ConstMessageView(ConstMessageView const&) noexcept = default;
    ConstMessageView(ConstMessageView&&) noexcept = default;
    ConstMessageView& operator=(ConstMessageView const&) noexcept = default;
    ConstMessageView& operator=(ConstMessageView&&) noexcept = default;
    ~ConstMessageView() override;

    char const* name() const noexcept override;
    char const* domain() const noexcept override;
    ConstValueRef parameters() const noexcept override;
    ValueType type() const noexcept override;
    ConstMessageView as_message() const noexcept override;
    // Severity Info when unbound, Verbose for a node that holds no message.
    Severity severity() const noexcept override;

    bool bound() const noexcept { return node_ != nullptr; }
    // Bound to a message record with a non-empty name.
    bool isset() const noexcept;
    Detail::ValueNodeTag const* native_handle() const noexcept { return node_; }
    Timestamp time_raised() const noexcept;

protected:
    Detail::ValueNodeTag* mutable_node() const noexcept { return const_cast<Detail::ValueNodeTag*>(node_); }

    Detail::ValueNodeTag const* node_ = nullptr;
};

// Setters are const: they change the node, not the view.
class ORVIX_SDK_API MessageView : public ConstMessageView {
public:
    MessageView() noexcept = default;
    explicit MessageView(Detail::ValueNodeTag* node) noexcept : ConstMessageView(node) {}

    using ConstMessageView::parameters;
    ValueRef parameters() noexcept;
    Detail::ValueNodeTag* native_handle() const noexcept { return mutable_node(); }

    // A null text changes nothing.
    void set_name(char const* name) const noexcept;
    void set_domain(char const* domain) const noexcept;
    void set_severity(Severity severity) const noexcept;
    void set_time_raised(Timestamp const& time) const noexcept;
};

// Equality compares time raised, then severity, name, domain and parameters as the virtual functions answer
// them. Ordering puts the more severe record first: a < b when a's severity is greater.
ORVIX_SDK_API bool operator==(ConstMessageView const& a, ConstMessageView const& b) noexcept;
ORVIX_SDK_API bool operator<(ConstMessageView const& a, ConstMessageView const& b) noexcept;
inline bool operator!=(ConstMessageView const& a, ConstMessageView const& b) noexcept { return !(a == b); }
inline bool operator>(ConstMessageView const& a, ConstMessageView const& b) noexcept { return b < a; }
inline bool operator<=(ConstMessageView const& a, ConstMessageView const& b) noexcept { return !(b < a); }
inline bool operator>=(ConstMessageView const& a, ConstMessageView const& b) noexcept { return !(a < b); }

// A localisable text key raised once: the root of its value is a message record.
class ORVIX_SDK_API Message : public IWritableLocalizable {
public:
    Message() noexcept;
    // Raised now, in the context's domain.
    Message(Context const& context, Severity severity, char const* name) noexcept;
    // A deep copy of the viewed node, whatever it holds; an unbound view gives a new message.
    explicit Message(ConstMessageView const& view) noexcept;
    Message(Message const& other) noexcept = default;
    Message(Message&& other) noexcept = default;
    Message& operator=(Message const& other) noexcept = default;
    Message& operator=(Message&& other) noexcept = default;
    ~Message() override;

    char const* name() const noexcept override;
    char const* domain() const noexcept override;
    ConstValueRef parameters() const noexcept override;
    ValueType type() const noexcept override;
    ConstMessageView as_message() const noexcept override;
    Severity severity() const noexcept override;
    ValueRef parameters() noexcept override;

    void swap(Message& other) noexcept { value_.swap(other.value_); }
    bool isset() const noexcept { return ConstMessageView(*this).isset(); }
    MessageView view() noexcept;
    operator ConstMessageView() const noexcept;

    Timestamp time_raised() const noexcept;
    void set_name(char const* name) noexcept;
    void set_domain(char const* domain) noexcept;
    void set_severity(Severity severity) noexcept;
    void set_time_raised(Timestamp const& time) noexcept;

private:
    Value value_;
};

// ---- Alarms

class ORVIX_SDK_API ConstAlarmView : public ILocalizable {
public:
    ConstAlarmView() noexcept = default;
    explicit ConstAlarmView(Detail::ValueNodeTag const* node) noexcept : node_(node) {}
    ConstAlarmView(ConstAlarmView const&) noexcept = default;
    ConstAlarmView(ConstAlarmView&&) noexcept = default;
    ConstAlarmView& operator=(ConstAlarmView const&) noexcept = default;
    ConstAlarmView& operator=(ConstAlarmView&&) noexcept = default;
    ~ConstAlarmView() override;

    char const* name() const noexcept override;
    char const* domain() const noexcept override;
    ConstValueRef parameters() const noexcept override;
    ValueType type() const noexcept override;
    ConstAlarmView as_alarm() const noexcept override;
    // Severity Info when unbound, Verbose for a node that holds no alarm.
    Severity severity() const noexcept override;

    bool bound() const noexcept { return node_ != nullptr; }
    // Bound to an alarm record with a non-empty name.
    bool isset() const noexcept;
    Detail::ValueNodeTag const* native_handle() const noexcept { return node_; }
    Timestamp time_raised() const noexcept;
    Timestamp time_cleared() const noexcept;
    Timestamp time_confirmed() const noexcept;
    int32_t id() const noexcept;
    AlarmState alarm_state() const noexcept;
    // NotRequired when unbound, NotSupported for a node that holds no alarm.
    AlarmConfirmationState confirmation_state() const noexcept;
    bool is_active() const noexcept;

protected:
    Detail::ValueNodeTag* mutable_node() const noexcept { return const_cast<Detail::ValueNodeTag*>(node_); }

    Detail::ValueNodeTag const* node_ = nullptr;
};

// Setting a time or a state recomputes the others in the same step: the state follows the two times
// (cleared adds 2, confirmed adds 1), and an alarm is active while it is not cleared (state Raised or
// Confirmed) or while it waits for confirmation.
class ORVIX_SDK_API AlarmView : public ConstAlarmView {
public:
    AlarmView() noexcept = default;
    explicit AlarmView(Detail::ValueNodeTag* node) noexcept : ConstAlarmView(node) {}

    using ConstAlarmView::parameters;
    ValueRef parameters() noexcept;
    Detail::ValueNodeTag* native_handle() const noexcept { return mutable_node(); }

    // A null text changes nothing.
    void set_name(char const* name) const noexcept;
    void set_domain(char const* domain) const noexcept;
    void set_severity(Severity severity) const noexcept;
    void set_time_raised(Timestamp const& time) const noexcept;
    void set_id(int32_t id) const noexcept;
    void set_active(bool active) const noexcept;
    void set_time_cleared(Timestamp const& time) const noexcept;
    void set_time_confirmed(Timestamp const& time) const noexcept;
    void set_alarm_state(AlarmState state) const noexcept;
    void set_confirmation_state(AlarmConfirmationState state) const noexcept;
};

// Equality compares id, severity, alarm state, confirmation state, active, the three times, name, domain
// and parameters. Ordering puts the more severe alarm first.
ORVIX_SDK_API bool operator==(ConstAlarmView const& a, ConstAlarmView const& b) noexcept;
ORVIX_SDK_API bool operator<(ConstAlarmView const& a, ConstAlarmView const& b) noexcept;
inline bool operator!=(ConstAlarmView const& a, ConstAlarmView const& b) noexcept { return !(a == b); }
inline bool operator>(ConstAlarmView const& a, ConstAlarmView const& b) noexcept { return b < a; }
inline bool operator<=(ConstAlarmView const& a, ConstAlarmView const& b) noexcept { return !(b < a); }
inline bool operator>=(ConstAlarmView const& a, ConstAlarmView const& b) noexcept { return !(a < b); }

// A message with an identity and a life cycle of raise, clear and confirm: the root of its value is an
// alarm record.
class ORVIX_SDK_API Alarm : public IWritableLocalizable {
public:
    Alarm() noexcept;
    // Raised now, in the context's domain; id, states, severity and active keep their defaults.
    Alarm(Context const& context, char const* name) noexcept;
    // A deep copy of the viewed node, whatever it holds; an unbound view gives a new alarm.
    explicit Alarm(ConstAlarmView const& view) noexcept;
    Alarm(Alarm const& other) noexcept = default;
    Alarm(Alarm&& other) noexcept = default;
    Alarm& operator=(Alarm const& other) noexcept = default;
    Alarm& operator=(Alarm&& other) noexcept = default;
    ~Alarm() override;

    char const* name() const noexcept override;
    char const* domain() const noexcept override;
    ConstValueRef parameters() const noexcept override;
    ValueType type() const noexcept override;
    ConstAlarmView as_alarm() const noexcept override;
    Severity severity() const noexcept override;
    ValueRef parameters() noexcept override;

    void swap(Alarm& other) noexcept { value_.swap(other.value_); }
    bool isset() const noexcept { return ConstAlarmView(*this).isset(); }
    AlarmView view() noexcept;
    operator ConstAlarmView() const noexcept;

    Timestamp time_raised() const noexcept;
    Timestamp time_cleared() const noexcept;
    Timestamp time_confirmed() const noexcept;
    int32_t id() const noexcept;
    AlarmState alarm_state() const noexcept;
    AlarmConfirmationState confirmation_state() const noexcept;
    bool is_active() const noexcept;

    void set_name(char const* name) noexcept;
    void set_domain(char const* domain) noexcept;
    void set_severity(Severity severity) noexcept;
    void set_time_raised(Timestamp const& time) noexcept;
    void set_id(int32_t id) noexcept;
    void set_active(bool active) noexcept;
    void set_time_cleared(Timestamp const& time) noexcept;
    void set_time_confirmed(Timestamp const& time) noexcept;
    void set_alarm_state(AlarmState state) noexcept;
    void set_confirmation_state(AlarmConfirmationState state) noexcept;

private:
    Value value_;
};

// ---- Events

class ORVIX_SDK_API ConstEventView {
public:
    ConstEventView() noexcept = default;
    explicit ConstEventView(Detail::ValueNodeTag const* node) noexcept : node_(node) {}

    bool bound() const noexcept { return node_ != nullptr; }
    // Bound to an event record; unlike messages and alarms, the name is not looked at.
    bool isset() const noexcept;
    Detail::ValueNodeTag const* native_handle() const noexcept { return node_; }

    char const* name() const noexcept;
    char const* domain() const noexcept;
    Timestamp time_received() const noexcept;
    ConstValueRef payload() const noexcept;
    // The session node as it is (possibly Null).
    ConstSessionView session() const noexcept;

private:
    Detail::ValueNodeTag const* node_ = nullptr;
};

// Equality compares time received, name, domain, payload, flags and session. Ordering puts the newest event
// first: a < b when a was received later.
ORVIX_SDK_API bool operator==(ConstEventView const& a, ConstEventView const& b) noexcept;
ORVIX_SDK_API bool operator<(ConstEventView const& a, ConstEventView const& b) noexcept;
inline bool operator!=(ConstEventView const& a, ConstEventView const& b) noexcept { return !(a == b); }
inline bool operator>(ConstEventView const& a, ConstEventView const& b) noexcept { return b < a; }
inline bool operator<=(ConstEventView const& a, ConstEventView const& b) noexcept { return !(b < a); }
inline bool operator>=(ConstEventView const& a, ConstEventView const& b) noexcept { return !(a < b); }

class ORVIX_SDK_API EventView {
public:
    EventView() noexcept = default;
    explicit EventView(Detail::ValueNodeTag* node) noexcept : node_(node) {}

    bool bound() const noexcept { return node_ != nullptr; }
    bool isset() const noexcept { return ConstEventView(node_).isset(); }
    Detail::ValueNodeTag* native_handle() const noexcept { return node_; }
    operator ConstEventView() const noexcept { return ConstEventView(node_); }

    ValueRef payload() const noexcept;
    // A Null session first becomes an empty Struct, so the view can be written through.
    SessionView session() const noexcept;

    // A null text changes nothing.
    void set_name(char const* name) const noexcept;
    void set_domain(char const* domain) const noexcept;
    void set_time_received(Timestamp const& time) const noexcept;
    // Exchanges contents: the payload receives the argument's tree and the argument the old payload.
    void set_payload(Value&& value) const noexcept;
    void set_payload(Value const& value) const noexcept;
    // The copy is complete before the old payload is released, so the source may lie inside it; an unbound
    // reference makes the payload Null.
    void set_payload(ConstValueRef source) const noexcept;
    // Writes the five session members (the locale as the effective locale); other members stay.
    void set_session(Session const& session) const noexcept;
    void set_session(ConstSessionView session) const noexcept;

private:
    Detail::ValueNodeTag* node_ = nullptr;
};

// The envelope the host distributes: name and domain, the session it came from, the time it was received,
// and a message or an alarm as its payload.
class ORVIX_SDK_API Event : public IObject {
public:
    Event() noexcept;
    // The context's session and domain; the time received stays 0 and the payload Null.
    Event(Context const& context, char const* name) noexcept;
    // A deep copy of the viewed node, whatever it holds; an unbound view gives a new event.
    explicit Event(ConstEventView const& view) noexcept;
    Event(Event const& other) noexcept = default;
    Event(Event&& other) noexcept = default;
    Event& operator=(Event const& other) noexcept = default;
    Event& operator=(Event&& other) noexcept = default;
    ~Event() override;

    void swap(Event& other) noexcept { value_.swap(other.value_); }
    bool isset() const noexcept { return ConstEventView(*this).isset(); }
    EventView view() noexcept;
    operator ConstEventView() const noexcept;

    char const* name() const noexcept;
    char const* domain() const noexcept;
    Timestamp time_received() const noexcept;
    ConstValueRef payload() const noexcept;
    ValueRef payload() noexcept;
    ConstSessionView session() const noexcept;
    SessionView session() noexcept;

    void set_name(char const* name) noexcept;
    void set_domain(char const* domain) noexcept;
    void set_time_received(Timestamp const& time) noexcept;
    void set_payload(Value&& value) noexcept;
    void set_payload(Value const& value) noexcept;
    void set_payload(ConstValueRef source) noexcept;
    void set_session(Session const& session) noexcept;
    void set_session(ConstSessionView session) noexcept;

private:
    Value value_;
};

}  // namespace OrvixSrv
