/*
 * Implements message, alarm and event records in two layers. An owning Message, Alarm or Event
 * keeps a Value and passes its root node to a view for nearly every call; the view looks the
 * record up again each time and reads or writes it there, so both layers share one state and the
 * owner caches nothing. Names and domains take a separate path through the node text functions, by
 * record kind and field. Constructors give the Value its record type before any setter runs,
 * because the setters for plain fields do nothing without a matching record.
 */
#include "OrvixSrv/Records.h"

#include <cstring>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "value_access.h"

// The record classes are views over record nodes: they find the record behind a node, answer the defaults
// when there is none, and keep the alarm's state and active flag in step with its times. Storage, copies and
// texts are the node code's.

namespace OrvixSrv {

using Detail::node_of;
using Detail::tag_of;
using Detail::ValueNode;

namespace {

// Checks both the type code and the storage kind, because a node can carry the message code
// without holding a MessageRecord, and reading node->message is right only when both match. The
// tag is const but the record returned is not, so const views and setters share this lookup; const
// getters keep to reading by storing the result in a pointer to const.
Detail::MessageRecord* message_of(Detail::ValueNodeTag const* tag) noexcept {
    ValueNode const* node = node_of(tag);
    if (node == nullptr || node->type_code != Detail::kCodeMessage ||
        node->storage != Detail::StorageKind::MessageRecord) {
        return nullptr;
    }
    return node->message;
}

Detail::AlarmRecord* alarm_of(Detail::ValueNodeTag const* tag) noexcept {
    ValueNode const* node = node_of(tag);
    if (node == nullptr || node->type_code != Detail::kCodeAlarm || node->storage != Detail::StorageKind::AlarmRecord) {
        return nullptr;
    }
    return node->alarm;
}

Detail::EventRecord* event_of(Detail::ValueNodeTag const* tag) noexcept {
    ValueNode const* node = node_of(tag);
    // Same double test as for messages and alarms: null covers an unbound view, a node of another
    // type and an event node in another storage form, and callers don't tell these apart.
    if (node == nullptr || node->type_code != Detail::kCodeEvent || node->storage != Detail::StorageKind::EventRecord) {
        return nullptr;
    }
    return node->event;
}

// Hands on the bare character pointer and drops the rest of the result. isset() reads its first
// character and the comparisons pass it to strcmp, so record_text_get has to give terminated,
// non-null text even when the node has no record.
char const* record_text(Detail::ValueNodeTag const* tag, Detail::RecordKind kind, Detail::RecordField field) noexcept {
    return Detail::record_text_get(node_of(tag), kind, field).data;
}

void set_record_text(Detail::ValueNodeTag* tag, Detail::RecordKind kind, Detail::RecordField field,
                     char const* text) noexcept {
    // A null text leaves the stored one as it is; to empty a field, pass "". This test must stay
    // ahead of strlen, which can't take null.
    if (text == nullptr) return;
    Detail::record_text_set(node_of(tag), kind, field, text, std::strlen(text));
}

bool texts_equal(char const* a, char const* b) noexcept { return std::strcmp(a, b) == 0; }

// State and active follow from the stored times and states; the comparisons are unsigned so that a negative
// state read from outside counts as cleared.
int32_t state_from_times(int64_t time_cleared, int64_t time_confirmed) noexcept {
    // Confirmed adds 1 and cleared adds 2, so the sum runs from 0 to 3. With time_cleared 500 and
    // time_confirmed 0 it is 0 + 2 = 2; with both set it is 3. A time of zero means that the step
    // hasn't happened.
    return (time_confirmed != 0 ? 1 : 0) + (time_cleared != 0 ? 2 : 0);
}
// 0 and 1 are the sums without the cleared part. A state of -1 converts to 4294967295, which isn't
// below 2.
bool not_cleared(int32_t alarm_state) noexcept { return static_cast<uint32_t>(alarm_state) < 2; }
// An alarm in this state stays active after it is cleared; see the setters that combine the two
// tests.
bool waits(int32_t confirmation_state) noexcept {
    return confirmation_state == static_cast<int32_t>(AlarmConfirmationState::Wait);
}

// The root of an owning object's value.
Detail::ValueNodeTag const* root_of(Value const& value) noexcept { return ConstValueRef(value).native_handle(); }
// ConstValueRef yields a const handle, so the cast restores write access. It is sound because the
// Value passed in is itself non-const; const owners pick the overload above.
Detail::ValueNodeTag* root_of(Value& value) noexcept {
    return const_cast<Detail::ValueNodeTag*>(ConstValueRef(value).native_handle());
}

}  // namespace

// ---- ILocalizable

ILocalizable::~ILocalizable() = default;
// Base answers are unbound views. The message and alarm classes each override the one that fits
// them, so a caller can ask any ILocalizable for both and test which view is bound.
ConstMessageView ILocalizable::as_message() const { return {}; }
ConstAlarmView ILocalizable::as_alarm() const { return {}; }

// ---- Messages

ConstMessageView::~ConstMessageView() = default;

char const* ConstMessageView::name() const noexcept {
    return record_text(node_, Detail::RecordKind::Message, Detail::RecordField::Name);
}
char const* ConstMessageView::domain() const noexcept {
    return record_text(node_, Detail::RecordKind::Message, Detail::RecordField::Domain);
}
ConstValueRef ConstMessageView::parameters() const noexcept {
    Detail::MessageRecord const* rec = message_of(node_);
    // The reference points into the record, not at a copy, so it follows later changes to the
    // parameters. Without a record it is unbound.
    return rec != nullptr ? ConstValueRef(tag_of(&rec->params)) : ConstValueRef();
}
ValueType ConstMessageView::type() const noexcept { return ValueType::Message; }
ConstMessageView ConstMessageView::as_message() const noexcept { return ConstMessageView(node_); }
// Two different defaults: an unbound view answers Info, while a view bound to a node that holds no
// message record answers Verbose. The null test has to come first, since message_of returns null
// in both cases.
Severity ConstMessageView::severity() const noexcept {
    if (node_ == nullptr) return Severity::Info;
    Detail::MessageRecord const* rec = message_of(node_);
    return rec != nullptr ? static_cast<Severity>(rec->severity) : Severity::Verbose;
}
// A record alone isn't enough: a default-constructed Message counts as set only once it has a
// non-empty name.
bool ConstMessageView::isset() const noexcept { return message_of(node_) != nullptr && name()[0] != '\0'; }
Timestamp ConstMessageView::time_raised() const noexcept {
    Detail::MessageRecord const* rec = message_of(node_);
    return Timestamp(rec != nullptr ? rec->time_raised : 0);
}

ValueRef MessageView::parameters() noexcept {
    Detail::MessageRecord* rec = message_of(node_);
    return rec != nullptr ? ValueRef(tag_of(&rec->params)) : ValueRef();
}
void MessageView::set_name(char const* name) const noexcept {
    set_record_text(mutable_node(), Detail::RecordKind::Message, Detail::RecordField::Name, name);
}
void MessageView::set_domain(char const* domain) const noexcept {
    set_record_text(mutable_node(), Detail::RecordKind::Message, Detail::RecordField::Domain, domain);
}
void MessageView::set_severity(Severity severity) const noexcept {
    // The plain field setters are const because they change the record behind the view, not the
    // view itself. With no record the write is dropped silently, and noexcept callers get no sign
    // of it.
    if (Detail::MessageRecord* rec = message_of(node_)) rec->severity = static_cast<int32_t>(severity);
}
void MessageView::set_time_raised(Timestamp const& time) const noexcept {
    if (Detail::MessageRecord* rec = message_of(node_)) rec->time_raised = time.nanoseconds();
}

// Equal handles settle it at once, which also makes two unbound views equal. Otherwise the getters
// are compared, defaults included, so an unbound view (Info) still differs from one bound to a
// node of another type (Verbose). Parameters come last, after the cheaper fields.
bool operator==(ConstMessageView const& a, ConstMessageView const& b) noexcept {
    if (a.native_handle() == b.native_handle()) return true;
    return a.time_raised() == b.time_raised() && a.severity() == b.severity() && texts_equal(a.name(), b.name()) &&
           texts_equal(a.domain(), b.domain()) && a.parameters() == b.parameters();
}
// Orders by severity alone and in reverse, so an ascending sort puts the highest value first: 4
// sorts before 2. Two messages of equal severity are equivalent here even when operator== says
// they differ, so don't use this order to detect duplicates in a set or map.
bool operator<(ConstMessageView const& a, ConstMessageView const& b) noexcept {
    return static_cast<int32_t>(a.severity()) > static_cast<int32_t>(b.severity());
}

Message::Message() noexcept { value_.set_type(ValueType::Message); }
// Delegates to the default constructor first so that value_ already has the message type when the
// setters look for its record.
Message::Message(Context const& context, Severity severity, char const* name) noexcept : Message() {
    set_severity(severity);
    set_name(name);
    set_time_raised(Timestamp::now());
    set_domain(context.domain());
}
Message::Message(ConstMessageView const& view) noexcept {
    // Tests only whether the view is bound, not whether its node is a message. An unbound view
    // gives the same result as the default constructor, so the new object can still be filled in.
    if (view.bound()) {
        value_.set(ConstValueRef(view.native_handle()));
    } else {
        value_.set_type(ValueType::Message);
    }
}
Message::~Message() = default;

char const* Message::name() const noexcept { return ConstMessageView(*this).name(); }
char const* Message::domain() const noexcept { return ConstMessageView(*this).domain(); }
ConstValueRef Message::parameters() const noexcept { return ConstMessageView(*this).parameters(); }
ValueType Message::type() const noexcept { return ValueType::Message; }
// Returns through the conversion operator below, so the result is a view of this object's own node
// and must not outlive the Message.
ConstMessageView Message::as_message() const noexcept { return *this; }
Severity Message::severity() const noexcept { return ConstMessageView(*this).severity(); }
ValueRef Message::parameters() noexcept { return view().parameters(); }
// Setters go through this view rather than touching value_, which keeps a single implementation of
// each write rule for owned records and for records inside other values.
MessageView Message::view() noexcept { return MessageView(root_of(value_)); }
Message::operator ConstMessageView() const noexcept { return ConstMessageView(root_of(value_)); }
Timestamp Message::time_raised() const noexcept { return ConstMessageView(*this).time_raised(); }
void Message::set_name(char const* name) noexcept { view().set_name(name); }
void Message::set_domain(char const* domain) noexcept { view().set_domain(domain); }
void Message::set_severity(Severity severity) noexcept { view().set_severity(severity); }
void Message::set_time_raised(Timestamp const& time) noexcept { view().set_time_raised(time); }

// ---- Alarms

ConstAlarmView::~ConstAlarmView() = default;

char const* ConstAlarmView::name() const noexcept {
    return record_text(node_, Detail::RecordKind::Alarm, Detail::RecordField::Name);
}
char const* ConstAlarmView::domain() const noexcept {
    return record_text(node_, Detail::RecordKind::Alarm, Detail::RecordField::Domain);
}
ConstValueRef ConstAlarmView::parameters() const noexcept {
    Detail::AlarmRecord const* rec = alarm_of(node_);
    return rec != nullptr ? ConstValueRef(tag_of(&rec->params)) : ConstValueRef();
}
ValueType ConstAlarmView::type() const noexcept { return ValueType::Alarm; }
ConstAlarmView ConstAlarmView::as_alarm() const noexcept { return ConstAlarmView(node_); }
Severity ConstAlarmView::severity() const noexcept {
    if (node_ == nullptr) return Severity::Info;
    Detail::AlarmRecord const* rec = alarm_of(node_);
    return rec != nullptr ? static_cast<Severity>(rec->severity) : Severity::Verbose;
}
bool ConstAlarmView::isset() const noexcept { return alarm_of(node_) != nullptr && name()[0] != '\0'; }
Timestamp ConstAlarmView::time_raised() const noexcept {
    Detail::AlarmRecord const* rec = alarm_of(node_);
    return Timestamp(rec != nullptr ? rec->time_raised : 0);
}
Timestamp ConstAlarmView::time_cleared() const noexcept {
    Detail::AlarmRecord const* rec = alarm_of(node_);
    return Timestamp(rec != nullptr ? rec->time_cleared : 0);
}
Timestamp ConstAlarmView::time_confirmed() const noexcept {
    Detail::AlarmRecord const* rec = alarm_of(node_);
    return Timestamp(rec != nullptr ? rec->time_confirmed : 0);
}
int32_t ConstAlarmView::id() const noexcept {
    Detail::AlarmRecord const* rec = alarm_of(node_);
    return rec != nullptr ? rec->id : 0;
}
AlarmState ConstAlarmView::alarm_state() const noexcept {
    Detail::AlarmRecord const* rec = alarm_of(node_);
    // Without a record the state reads as Raised although is_active() answers false, so use
    // is_active() or isset() to tell a missing alarm from a raised one.
    return rec != nullptr ? static_cast<AlarmState>(rec->alarm_state) : AlarmState::Raised;
}
AlarmConfirmationState ConstAlarmView::confirmation_state() const noexcept {
    // As with severity, an unbound view and a node without an alarm record get different answers:
    // NotRequired for the first, NotSupported for the second.
    if (node_ == nullptr) return AlarmConfirmationState::NotRequired;
    Detail::AlarmRecord const* rec = alarm_of(node_);
    return rec != nullptr ? static_cast<AlarmConfirmationState>(rec->confirmation_state)
                          : AlarmConfirmationState::NotSupported;
}
bool ConstAlarmView::is_active() const noexcept {
    Detail::AlarmRecord const* rec = alarm_of(node_);
    return rec != nullptr && rec->active != 0;
}

ValueRef AlarmView::parameters() noexcept {
    Detail::AlarmRecord* rec = alarm_of(node_);
    return rec != nullptr ? ValueRef(tag_of(&rec->params)) : ValueRef();
}
void AlarmView::set_name(char const* name) const noexcept {
    set_record_text(mutable_node(), Detail::RecordKind::Alarm, Detail::RecordField::Name, name);
}
void AlarmView::set_domain(char const* domain) const noexcept {
    set_record_text(mutable_node(), Detail::RecordKind::Alarm, Detail::RecordField::Domain, domain);
}
void AlarmView::set_severity(Severity severity) const noexcept {
    if (Detail::AlarmRecord* rec = alarm_of(node_)) rec->severity = static_cast<int32_t>(severity);
}
void AlarmView::set_time_raised(Timestamp const& time) const noexcept {
    // Raising time has no part in the state, so unlike the cleared and confirmed times it leaves
    // alarm_state and active alone.
    if (Detail::AlarmRecord* rec = alarm_of(node_)) rec->time_raised = time.nanoseconds();
}
void AlarmView::set_id(int32_t id) const noexcept {
    if (Detail::AlarmRecord* rec = alarm_of(node_)) rec->id = id;
}
void AlarmView::set_active(bool active) const noexcept {
    // Overrides the flag directly. The value holds only until a later call sets the cleared or
    // confirmed time, the state or the confirmation state, as each of those works it out again.
    if (Detail::AlarmRecord* rec = alarm_of(node_)) rec->active = active ? 1 : 0;
}
// Stores the time first, then derives state and flag from it. Clearing at 500 an alarm confirmed
// at 300 gives state 3 and, unless confirmation is set to Wait, active 0. Passing a zero time
// undoes the clearing: the state drops to 1 and the alarm is active again.
void AlarmView::set_time_cleared(Timestamp const& time) const noexcept {
    Detail::AlarmRecord* rec = alarm_of(node_);
    if (rec == nullptr) return;
    rec->time_cleared = time.nanoseconds();
    rec->alarm_state = state_from_times(rec->time_cleared, rec->time_confirmed);
    rec->active = rec->time_cleared == 0 || waits(rec->confirmation_state);
}
void AlarmView::set_time_confirmed(Timestamp const& time) const noexcept {
    Detail::AlarmRecord* rec = alarm_of(node_);
    if (rec == nullptr) return;
    rec->time_confirmed = time.nanoseconds();
    // Recomputes the whole state from both times, so one set earlier by set_alarm_state is lost.
    // If that call stored 2 while both times were zero, confirming at 300 gives 1, not 3.
    rec->alarm_state = state_from_times(rec->time_cleared, rec->time_confirmed);
    // Confirming doesn't end a wait by itself: while confirmation_state is Wait the flag stays 1
    // even when both times are set. It takes set_confirmation_state with another value to let it
    // drop.
    rec->active = rec->time_cleared == 0 || waits(rec->confirmation_state);
}
// Changes the state without touching the times, so here the flag must come from the state itself.
// Storing 2 or 3 makes the alarm inactive unless it waits for confirmation.
void AlarmView::set_alarm_state(AlarmState state) const noexcept {
    Detail::AlarmRecord* rec = alarm_of(node_);
    if (rec == nullptr) return;
    rec->alarm_state = static_cast<int32_t>(state);
    rec->active = not_cleared(rec->alarm_state) || waits(rec->confirmation_state);
}
void AlarmView::set_confirmation_state(AlarmConfirmationState state) const noexcept {
    Detail::AlarmRecord* rec = alarm_of(node_);
    if (rec == nullptr) return;
    rec->confirmation_state = static_cast<int32_t>(state);
    // Uses the stored state rather than the times, so a state given through set_alarm_state is
    // respected. For state 2, switching to Wait turns the flag on and leaving Wait turns it off.
    rec->active = not_cleared(rec->alarm_state) || waits(rec->confirmation_state);
}

// Compares the derived state and flag as well as the times, since set_alarm_state and set_active
// can make them differ between alarms with identical times. A new record field has to be added
// here too.
bool operator==(ConstAlarmView const& a, ConstAlarmView const& b) noexcept {
    if (a.native_handle() == b.native_handle()) return true;
    return a.id() == b.id() && a.severity() == b.severity() && a.alarm_state() == b.alarm_state() &&
           a.confirmation_state() == b.confirmation_state() && a.is_active() == b.is_active() &&
           a.time_raised() == b.time_raised() && a.time_cleared() == b.time_cleared() &&
           a.time_confirmed() == b.time_confirmed() && texts_equal(a.name(), b.name()) &&
           texts_equal(a.domain(), b.domain()) && a.parameters() == b.parameters();
}
// Same reversed severity order as for messages: time, id and active state play no part.
bool operator<(ConstAlarmView const& a, ConstAlarmView const& b) noexcept {
    return static_cast<int32_t>(a.severity()) > static_cast<int32_t>(b.severity());
}

Alarm::Alarm() noexcept { value_.set_type(ValueType::Alarm); }
// Leaves severity, id and confirmation state as the default constructor made them; callers set
// those afterwards.
Alarm::Alarm(Context const& context, char const* name) noexcept : Alarm() {
    set_name(name);
    set_time_raised(Timestamp::now());
    set_domain(context.domain());
}
Alarm::Alarm(ConstAlarmView const& view) noexcept {
    // Takes over the bound node as a whole, so state and active arrive as stored and aren't
    // derived again from the times.
    if (view.bound()) {
        value_.set(ConstValueRef(view.native_handle()));
    } else {
        value_.set_type(ValueType::Alarm);
    }
}
Alarm::~Alarm() = default;

char const* Alarm::name() const noexcept { return ConstAlarmView(*this).name(); }
char const* Alarm::domain() const noexcept { return ConstAlarmView(*this).domain(); }
ConstValueRef Alarm::parameters() const noexcept { return ConstAlarmView(*this).parameters(); }
ValueType Alarm::type() const noexcept { return ValueType::Alarm; }
ConstAlarmView Alarm::as_alarm() const noexcept { return *this; }
Severity Alarm::severity() const noexcept { return ConstAlarmView(*this).severity(); }
ValueRef Alarm::parameters() noexcept { return view().parameters(); }
// The view refers to the root node of value_ and owns nothing, so it is usable only while this
// Alarm lives.
AlarmView Alarm::view() noexcept { return AlarmView(root_of(value_)); }
Alarm::operator ConstAlarmView() const noexcept { return ConstAlarmView(root_of(value_)); }
Timestamp Alarm::time_raised() const noexcept { return ConstAlarmView(*this).time_raised(); }
Timestamp Alarm::time_cleared() const noexcept { return ConstAlarmView(*this).time_cleared(); }
Timestamp Alarm::time_confirmed() const noexcept { return ConstAlarmView(*this).time_confirmed(); }
int32_t Alarm::id() const noexcept { return ConstAlarmView(*this).id(); }
AlarmState Alarm::alarm_state() const noexcept { return ConstAlarmView(*this).alarm_state(); }
AlarmConfirmationState Alarm::confirmation_state() const noexcept { return ConstAlarmView(*this).confirmation_state(); }
bool Alarm::is_active() const noexcept { return ConstAlarmView(*this).is_active(); }
void Alarm::set_name(char const* name) noexcept { view().set_name(name); }
void Alarm::set_domain(char const* domain) noexcept { view().set_domain(domain); }
void Alarm::set_severity(Severity severity) noexcept { view().set_severity(severity); }
void Alarm::set_time_raised(Timestamp const& time) noexcept { view().set_time_raised(time); }
void Alarm::set_id(int32_t id) noexcept { view().set_id(id); }
void Alarm::set_active(bool active) noexcept { view().set_active(active); }
void Alarm::set_time_cleared(Timestamp const& time) noexcept { view().set_time_cleared(time); }
void Alarm::set_time_confirmed(Timestamp const& time) noexcept { view().set_time_confirmed(time); }
void Alarm::set_alarm_state(AlarmState state) noexcept { view().set_alarm_state(state); }
void Alarm::set_confirmation_state(AlarmConfirmationState state) noexcept { view().set_confirmation_state(state); }

// ---- Events

bool ConstEventView::isset() const noexcept { return event_of(node_) != nullptr; }
char const* ConstEventView::name() const noexcept {
    return record_text(node_, Detail::RecordKind::Event, Detail::RecordField::Name);
}
char const* ConstEventView::domain() const noexcept {
    return record_text(node_, Detail::RecordKind::Event, Detail::RecordField::Domain);
}
Timestamp ConstEventView::time_received() const noexcept {
    Detail::EventRecord const* rec = event_of(node_);
    return Timestamp(rec != nullptr ? rec->time_received : 0);
}
ConstValueRef ConstEventView::payload() const noexcept {
    Detail::EventRecord const* rec = event_of(node_);
    return rec != nullptr ? ConstValueRef(tag_of(&rec->payload)) : ConstValueRef();
}
ConstSessionView ConstEventView::session() const noexcept {
    Detail::EventRecord const* rec = event_of(node_);
    // Reads the session node inside the record directly, whereas EventView::session() obtains its
    // node from event_session_node.
    return rec != nullptr ? ConstSessionView(tag_of(&rec->session)) : ConstSessionView();
}

bool operator==(ConstEventView const& a, ConstEventView const& b) noexcept {
    if (a.native_handle() == b.native_handle()) return true;
    Detail::EventRecord const* ra = event_of(a.native_handle());
    Detail::EventRecord const* rb = event_of(b.native_handle());
    // Flags are read straight from the records, with 0 standing in for a missing record, just as
    // the getters supply defaults for the other fields.
    int32_t const flags_a = ra != nullptr ? ra->flags : 0;
    int32_t const flags_b = rb != nullptr ? rb->flags : 0;
    return a.time_received() == b.time_received() && texts_equal(a.name(), b.name()) &&
           texts_equal(a.domain(), b.domain()) && a.payload() == b.payload() && flags_a == flags_b &&
           a.session() == b.session();
}
bool operator<(ConstEventView const& a, ConstEventView const& b) noexcept {
    // Newest first: an event received at 200 sorts before one received at 100. Events with the
    // same time are equivalent in this order whatever their names.
    return a.time_received() > b.time_received();
}

ValueRef EventView::payload() const noexcept {
    Detail::EventRecord* rec = event_of(node_);
    return rec != nullptr ? ValueRef(tag_of(&rec->payload)) : ValueRef();
}
SessionView EventView::session() const noexcept {
    return SessionView(tag_of(Detail::event_session_node(node_of(node_))));
}
void EventView::set_name(char const* name) const noexcept {
    set_record_text(node_, Detail::RecordKind::Event, Detail::RecordField::Name, name);
}
void EventView::set_domain(char const* domain) const noexcept {
    set_record_text(node_, Detail::RecordKind::Event, Detail::RecordField::Domain, domain);
}
void EventView::set_time_received(Timestamp const& time) const noexcept {
    if (Detail::EventRecord* rec = event_of(node_)) rec->time_received = time.nanoseconds();
}
// The rvalue overload swaps with the payload in place, while the other two go through set; a
// caller shouldn't rely on what its value holds afterwards.
void EventView::set_payload(Value&& value) const noexcept { payload().swap(value); }
void EventView::set_payload(Value const& value) const noexcept { payload().set(ConstValueRef(value)); }
void EventView::set_payload(ConstValueRef source) const noexcept { payload().set(source); }

// Writes the five members one at a time into the event's own session node, so existing views of
// that node see the new values. Nothing is written when the event has no session node to offer.
void EventView::set_session(Session const& session) const noexcept {
    SessionView const target = this->session();
    if (!target.bound()) return;
    target.set_id(session.id());
    target.set_user(session.user());
    target.set_locale(session.locale());
    target.set_socket_id(session.socket_id());
    target.set_endpoint_info(session.endpoint_info());
}
void EventView::set_session(ConstSessionView session) const noexcept {
    SessionView const target = this->session();
    // Assigning an event its own session is a no-op, and the test saves the detour through a
    // temporary.
    if (!target.bound() || target.native_handle() == session.native_handle()) return;
    // Through a Session, so that missing or mistyped members are read as the view's getters read them.
    set_session(Session(session));
}

Event::Event() noexcept { value_.set_type(ValueType::Event); }
// Doesn't stamp a time, unlike the message and alarm constructors: time_received keeps its initial
// value until set_time_received is called.
Event::Event(Context const& context, char const* name) noexcept : Event() {
    set_session(context.session());
    set_name(name);
    set_domain(context.domain());
}
Event::Event(ConstEventView const& view) noexcept {
    // Branches as the other two records do: a bound node is taken through set, and an unbound view
    // leaves an event ready to be filled in.
    if (view.bound()) {
        value_.set(ConstValueRef(view.native_handle()));
    } else {
        value_.set_type(ValueType::Event);
    }
}
Event::~Event() = default;

EventView Event::view() noexcept { return EventView(root_of(value_)); }
Event::operator ConstEventView() const noexcept { return ConstEventView(root_of(value_)); }
char const* Event::name() const noexcept { return ConstEventView(*this).name(); }
char const* Event::domain() const noexcept { return ConstEventView(*this).domain(); }
Timestamp Event::time_received() const noexcept { return ConstEventView(*this).time_received(); }
ConstValueRef Event::payload() const noexcept { return ConstEventView(*this).payload(); }
// A non-const Event picks this overload and gets a writable reference into its record; a const one
// gets the read-only form above. The session() pair works the same way.
ValueRef Event::payload() noexcept { return view().payload(); }
ConstSessionView Event::session() const noexcept { return ConstEventView(*this).session(); }
SessionView Event::session() noexcept { return view().session(); }
void Event::set_name(char const* name) noexcept { view().set_name(name); }
void Event::set_domain(char const* domain) noexcept { view().set_domain(domain); }
void Event::set_time_received(Timestamp const& time) noexcept { view().set_time_received(time); }
// The cast is needed because a named rvalue reference is an lvalue: without it the call would
// choose the const overload and use set instead of swap.
void Event::set_payload(Value&& value) noexcept { view().set_payload(static_cast<Value&&>(value)); }
void Event::set_payload(Value const& value) noexcept { view().set_payload(value); }
void Event::set_payload(ConstValueRef source) noexcept { view().set_payload(source); }
void Event::set_session(Session const& session) noexcept { view().set_session(session); }
void Event::set_session(ConstSessionView session) noexcept { view().set_session(session); }

}  // namespace OrvixSrv
