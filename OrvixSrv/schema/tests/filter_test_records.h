/*
 * Turns plain field values into owned engine nodes, either as typed records or, for events, also
 * as a map of JSON members. The record builders go through the same steps: set the node type,
 * write the texts, assign the plain fields, and finally put the nested node in place. Nested nodes
 * are taken by value, so the caller gives them up, and the finished node belongs to whoever
 * receives it. A message or alarm can therefore be passed straight on as the payload of an event.
 */
#pragma once

// Builders of event, message and alarm nodes for the event-path and filter tests.

#include <cstdint>
#include <string_view>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/engine_node_helpers.h"

namespace OrvixSrv::Schema::TestRecords {

// The defaults let a test name just the fields that its filter looks at.
struct MessageFields {
    std::string_view name = "msg";
    std::string_view domain = "dom";
    int32_t severity = 0;
    int64_t time_raised = 0;
};

inline OwnedNode message(MessageFields const& f, OwnedNode params = {}) {
    OwnedNode node;
    // The type comes first, because the message record written through below belongs to a node of
    // this type.
    Detail::value_set_type(node.get(), ValueType::Message);
    Detail::record_text_set(node.get(), Detail::RecordKind::Message, Detail::RecordField::Name, f.name.data(),
                            f.name.size());
    Detail::record_text_set(node.get(), Detail::RecordKind::Message, Detail::RecordField::Domain, f.domain.data(),
                            f.domain.size());
    node->message->severity = f.severity;
    node->message->time_raised = f.time_raised;
    // What params holds is released before the given node takes its place. Without an argument
    // that node is a default OwnedNode.
    Detail::value_drop(&node->message->params);
    Detail::node_move(&node->message->params, params.get());
    return node;
}

struct AlarmFields {
    std::string_view name = "alm";
    std::string_view domain = "dom";
    int32_t id = 0;
    int32_t severity = 0;
    int32_t alarm_state = 0;
    int32_t confirmation_state = 0;
    bool active = false;
    int64_t time_raised = 0;
    int64_t time_cleared = 0;
    int64_t time_confirmed = 0;
};

inline OwnedNode alarm(AlarmFields const& f, OwnedNode params = {}) {
    OwnedNode node;
    Detail::value_set_type(node.get(), ValueType::Alarm);
    Detail::record_text_set(node.get(), Detail::RecordKind::Alarm, Detail::RecordField::Name, f.name.data(),
                            f.name.size());
    Detail::record_text_set(node.get(), Detail::RecordKind::Alarm, Detail::RecordField::Domain, f.domain.data(),
                            f.domain.size());
    // The reference is taken only after the type was set, since the alarm record is reached
    // through the node.
    Detail::AlarmRecord& a = *node->alarm;
    a.id = f.id;
    a.severity = f.severity;
    a.alarm_state = f.alarm_state;
    a.confirmation_state = f.confirmation_state;
    // The record stores the flag as a number, so the bool is written as 1 or 0.
    a.active = f.active ? 1 : 0;
    a.time_raised = f.time_raised;
    a.time_cleared = f.time_cleared;
    a.time_confirmed = f.time_confirmed;
    Detail::value_drop(&a.params);
    Detail::node_move(&a.params, params.get());
    return node;
}

inline OwnedNode event(std::string_view name, std::string_view domain, int64_t time_received, OwnedNode payload) {
    OwnedNode node;
    Detail::value_set_type(node.get(), ValueType::Event);
    Detail::record_text_set(node.get(), Detail::RecordKind::Event, Detail::RecordField::Name, name.data(), name.size());
    Detail::record_text_set(node.get(), Detail::RecordKind::Event, Detail::RecordField::Domain, domain.data(),
                            domain.size());
    node->event->time_received = time_received;
    // Same order as for params: drop the old payload, then move the new one in.
    Detail::value_drop(&node->event->payload);
    Detail::node_move(&node->event->payload, payload.get());
    return node;
}

// The JSON form of an event: the six members, payload moved in.
inline OwnedNode event_json(int32_t payload_type, std::string_view text, OwnedNode payload,
                            std::string_view name = "ev", std::string_view domain = "dom", int64_t received = 5) {
    OwnedNode node;
    Detail::value_set_type(node.get(), ValueType::Map);
    // One node carries the five simple members in turn. Each value has to be inserted before the
    // next one is set, or it would be overwritten.
    OwnedNode member;
    Detail::value_set_int32(member.get(), payload_type);
    member_insert(node.get(), "payloadType", member.get());
    Detail::value_set_string(member.get(), text.data(), text.size());
    member_insert(node.get(), "localizedString", member.get());
    // The time goes in as a datetime value, not as a plain integer like payloadType.
    Detail::value_set_datetime(member.get(), received);
    member_insert(node.get(), "timeReceived", member.get());
    Detail::value_set_string(member.get(), name.data(), name.size());
    member_insert(node.get(), "name", member.get());
    Detail::value_set_string(member.get(), domain.data(), domain.size());
    member_insert(node.get(), "domain", member.get());
    // The payload needs no detour through the shared node and is inserted from the caller's own.
    member_insert(node.get(), "payload", payload.get());
    return node;
}

}  // namespace OrvixSrv::Schema::TestRecords
