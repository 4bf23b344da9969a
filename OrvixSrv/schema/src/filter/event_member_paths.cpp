#include "filter/event_member_paths.h"

#include <cstring>

#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/record_names.h"

namespace OrvixSrv::Schema {

// The segment names that records and the JSON form of events answer; Other (zero) for every other text.
enum class SegmentName : uint8_t {
    Other,
    Id,
    NameMember,
    Type,
    Text,
    Alarm,
    Domain,
    Params,
    Payload,
    Message,
    Severity,
    IsActive,
    SessionId,
    AlarmState,
    TimeRaised,
    Parameters,
    PayloadType,
    TimeCleared,
    TimeReceived,
    SourceDomain,
    TimeConfirmed,
    LocalizedString,
    ConfirmationState,
};

namespace {

using Detail::AlarmRecord;
using Detail::EventRecord;
using Detail::MessageRecord;
using Detail::RecordText;
using Detail::StorageKind;

// The "payloadType" numbers of an event: what its payload holds.
constexpr int32_t kPayloadMessage = 0;
constexpr int32_t kPayloadAlarm = 1;
constexpr int32_t kPayloadOther = 2;

// A payload may itself be an event (or an event's JSON form) carrying another one; one segment follows
// such nesting at most this many times, so a pathological chain cannot stall a walk.
constexpr int kMaxPayloadHops = 64;

// The six members of an event's JSON form.
constexpr std::size_t kEventJsonMemberCount = 6;
constexpr std::string_view kMemberLocalizedString = "localizedString";
// Names that the paths accept besides the record member names.
constexpr std::string_view kSegmentType = "type";
constexpr std::string_view kSegmentText = "text";
constexpr std::string_view kSegmentMessage = "message";
constexpr std::string_view kSegmentAlarm = "alarm";
constexpr std::string_view kSegmentSourceDomain = "sourceDomain";

// Positions of the six members in an event's JSON form, whose members are kept sorted by name.
constexpr std::size_t kJsonDomain = 0;
constexpr std::size_t kJsonLocalizedString = 1;
constexpr std::size_t kJsonName = 2;
constexpr std::size_t kJsonPayload = 3;
constexpr std::size_t kJsonPayloadType = 4;
constexpr std::size_t kJsonTimeReceived = 5;

// A member of a node that is_event_json accepts, by its position.
ValueNode const* json_member(ValueNode const* node, std::size_t position) noexcept {
    return &node->map.members[position]->value;
}

enum class NodeKind : uint8_t { Event, Message, Alarm, EventJson, Other };

// Records by type code and storage; a node marked Any is no record.
NodeKind record_kind(ValueNode const* node) noexcept {
    if (node == nullptr || node->any) return NodeKind::Other;
    switch (node->type_code) {
    case Detail::kCodeEvent:
        return node->storage == StorageKind::EventRecord && node->event != nullptr ? NodeKind::Event : NodeKind::Other;
    case Detail::kCodeMessage:
        return node->storage == StorageKind::MessageRecord && node->message != nullptr ? NodeKind::Message
                                                                                       : NodeKind::Other;
    case Detail::kCodeAlarm:
        return node->storage == StorageKind::AlarmRecord && node->alarm != nullptr ? NodeKind::Alarm : NodeKind::Other;
    default: return NodeKind::Other;
    }
}

NodeKind node_kind(ValueNode const* node) noexcept {
    NodeKind const kind = record_kind(node);
    if (kind != NodeKind::Other) return kind;
    return is_event_json(node) ? NodeKind::EventJson : NodeKind::Other;
}

bool is_record_or_event_json(ValueNode const* node) noexcept { return node_kind(node) != NodeKind::Other; }

int32_t payload_type_of(ValueNode const* payload) noexcept {
    switch (record_kind(payload)) {
    case NodeKind::Message: return kPayloadMessage;
    case NodeKind::Alarm: return kPayloadAlarm;
    default: return kPayloadOther;
    }
}

// The payload word of a scalar as the SDK's setters leave it: the value in its low bytes, the rest zero.
template <class T>
uint64_t scalar_word(T value) noexcept {
    static_assert(sizeof(T) <= sizeof(uint64_t));
    uint64_t word = 0;
    std::memcpy(&word, &value, sizeof value);
    return word;
}

// A vector index: optional white space, an optional '+', then decimal digits only, within 64 bits.
bool parse_index(std::string_view text, uint64_t& index) noexcept {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    if (at < text.size() && text[at] == '+') ++at;
    if (at == text.size()) return false;
    uint64_t value = 0;
    for (; at < text.size(); ++at) {
        char const c = text[at];
        if (c < '0' || c > '9') return false;
        uint64_t const digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    index = value;
    return true;
}

// A member of a Map or Struct (byte for byte) or an element of a Vector; null when there is none.
ValueNode const* ordinary_lookup(ValueNode const* node, std::string_view segment) noexcept {
    if (Detail::is_map_node(node)) {
        // The node code drops one trailing NUL of a name; a stored name never ends in one, so such a
        // segment names no member.
        if (!segment.empty() && segment.back() == '\0') return nullptr;
        return Detail::map_get(node, segment);
    }
    if (Detail::is_vector_node(node)) {
        uint64_t index = 0;
        if (!parse_index(segment, index) || index >= node->vec.count) return nullptr;
        return &node->vec.elements[index];
    }
    return nullptr;
}

using Name = SegmentName;

Name name_of(std::string_view segment) noexcept {
    auto is = [segment](std::string_view text) { return segment == text; };
    // By length first: most segments are told apart by it alone.
    switch (segment.size()) {
    case 2: return is(Detail::kMemberId) ? Name::Id : Name::Other;
    case 4:
        if (is(Detail::kMemberName)) return Name::NameMember;
        if (is(kSegmentType)) return Name::Type;
        return is(kSegmentText) ? Name::Text : Name::Other;
    case 5: return is(kSegmentAlarm) ? Name::Alarm : Name::Other;
    case 6:
        if (is(Detail::kMemberDomain)) return Name::Domain;
        return is(Detail::kMemberParams) ? Name::Params : Name::Other;
    case 7:
        if (is(Detail::kMemberPayload)) return Name::Payload;
        return is(kSegmentMessage) ? Name::Message : Name::Other;
    case 8:
        if (is(Detail::kMemberSeverity)) return Name::Severity;
        return is(Detail::kMemberIsActive) ? Name::IsActive : Name::Other;
    case 9: return is(Detail::kMemberSessionId) ? Name::SessionId : Name::Other;
    case 10:
        if (is(Detail::kMemberAlarmState)) return Name::AlarmState;
        if (is(Detail::kMemberTimeRaised)) return Name::TimeRaised;
        return is(Detail::kMemberParameters) ? Name::Parameters : Name::Other;
    case 11:
        if (is(Detail::kMemberPayloadType)) return Name::PayloadType;
        return is(Detail::kMemberTimeCleared) ? Name::TimeCleared : Name::Other;
    case 12:
        if (is(Detail::kMemberTimeReceived)) return Name::TimeReceived;
        return is(kSegmentSourceDomain) ? Name::SourceDomain : Name::Other;
    case 13: return is(Detail::kMemberTimeConfirmed) ? Name::TimeConfirmed : Name::Other;
    case 15: return is(kMemberLocalizedString) ? Name::LocalizedString : Name::Other;
    case 17: return is(Detail::kMemberConfirmationState) ? Name::ConfirmationState : Name::Other;
    default: return Name::Other;
    }
}

// The outcome of one segment: the next current node, a final result (written to the walker's result), or
// nothing.
struct Step {
    enum Kind : uint8_t { kNext, kFinal, kNone } kind = kNone;
    ValueNode const* next = nullptr;

    static Step to(ValueNode const* node) noexcept { return {node == nullptr ? kNone : kNext, node}; }
    static Step none() noexcept { return {}; }
};

struct Walker {
    PathRules rules;
    // Where a final result goes: the walk's own result, filled in place.
    PathResult* result;

    Step final_text(RecordText const& text) const noexcept {
        if (text.data == nullptr || text.length == 0) {
            result->set_borrowed_text(Detail::kEmptyText, 1);
        } else {
            result->set_borrowed_text(text.data, text.length);
        }
        return {Step::kFinal, nullptr};
    }
    Step final_int(int32_t value) const noexcept {
        result->set_scalar(StorageKind::Int32, Detail::kCodeInt, scalar_word(value));
        return {Step::kFinal, nullptr};
    }
    Step final_bool(bool value) const noexcept {
        result->set_scalar(StorageKind::Bool, Detail::kCodeBool, scalar_word<uint8_t>(value ? 1 : 0));
        return {Step::kFinal, nullptr};
    }
    Step final_datetime(int64_t nanoseconds) const noexcept {
        result->set_scalar(StorageKind::Int64, Detail::kCodeDateTime, scalar_word(nanoseconds));
        return {Step::kFinal, nullptr};
    }
    Step final_reference(ValueNode const* node) const noexcept {
        result->set_reference(node);
        return {Step::kFinal, nullptr};
    }

    bool filter_rules() const noexcept { return rules == PathRules::FilterComponent; }

    bool domain_name(Name name) const noexcept {
        return name == Name::Domain || (filter_rules() && name == Name::SourceDomain);
    }

    Step message_step(MessageRecord const& message, Name name) const noexcept {
        if (name == Name::NameMember) return final_text(message.name);
        if (domain_name(name)) return final_text(message.domain);
        switch (name) {
        case Name::Severity: return final_int(message.severity);
        case Name::TimeRaised: return final_datetime(message.time_raised);
        case Name::Params:
        case Name::Parameters: return Step::to(&message.params);
        default: return Step::none();
        }
    }

    Step alarm_step(AlarmRecord const& alarm, Name name) const noexcept {
        if (name == Name::NameMember) return final_text(alarm.name);
        if (domain_name(name)) return final_text(alarm.domain);
        switch (name) {
        case Name::Id: return final_int(alarm.id);
        case Name::Severity: return final_int(alarm.severity);
        case Name::AlarmState: return final_int(alarm.alarm_state);
        case Name::ConfirmationState: return final_int(alarm.confirmation_state);
        case Name::IsActive: return final_bool(alarm.active != 0);
        case Name::TimeRaised: return final_datetime(alarm.time_raised);
        case Name::TimeCleared: return final_datetime(alarm.time_cleared);
        case Name::TimeConfirmed: return final_datetime(alarm.time_confirmed);
        case Name::Params:
        case Name::Parameters: return Step::to(&alarm.params);
        default: return Step::none();
        }
    }

    // One segment (`name` tells it apart) from `node`, following payloads for names the event itself does
    // not answer.
    Step step(ValueNode const* node, std::string_view segment, Name name) const noexcept {
        for (int hops = 0;; ++hops) {
            if (hops > kMaxPayloadHops) return Step::none();
            switch (node_kind(node)) {
            case NodeKind::Event: {
                EventRecord const& event = *node->event;
                ValueNode const* payload = &event.payload;
                switch (name) {
                case Name::NameMember: return final_text(event.name);
                case Name::Domain: return final_text(event.domain);
                case Name::TimeReceived: return final_datetime(event.time_received);
                case Name::Type:
                case Name::PayloadType: return final_int(payload_type_of(payload));
                case Name::Payload: return Step::to(payload);
                case Name::SessionId: return Step::none();
                case Name::Message:
                case Name::Alarm: {
                    NodeKind const wanted = name == Name::Message ? NodeKind::Message : NodeKind::Alarm;
                    if (record_kind(payload) == wanted) return Step::to(payload);
                    if (filter_rules()) return Step::none();
                    break;
                }
                default: break;
                }
                // Other names belong to what the event carries. The event-member rules reach the members of
                // an ordinary payload only through "payload"; the filter's rules look them up there directly.
                if (!filter_rules() && !is_record_or_event_json(payload)) return Step::none();
                node = payload;
                continue;
            }
            case NodeKind::EventJson: {
                // node_kind has found the six members at their sorted positions, so they are read there
                // rather than looked up by name.
                ValueNode const* payload = json_member(node, kJsonPayload);
                switch (name) {
                case Name::NameMember: return final_reference(json_member(node, kJsonName));
                case Name::Domain: return final_reference(json_member(node, kJsonDomain));
                case Name::TimeReceived: return final_reference(json_member(node, kJsonTimeReceived));
                case Name::Type:
                case Name::PayloadType: return final_reference(json_member(node, kJsonPayloadType));
                case Name::Text:
                case Name::LocalizedString: return final_reference(json_member(node, kJsonLocalizedString));
                case Name::SessionId: return Step::none();
                case Name::Payload: return Step::to(payload);
                case Name::Message:
                case Name::Alarm: {
                    int32_t const wanted = name == Name::Message ? kPayloadMessage : kPayloadAlarm;
                    if (json_member(node, kJsonPayloadType)->i32 == wanted) return Step::to(payload);
                    break;
                }
                default: break;
                }
                if (filter_rules() || is_record_or_event_json(payload)) {
                    node = payload;
                    continue;
                }
                return Step::to(ordinary_lookup(node, segment));
            }
            case NodeKind::Message: return message_step(*node->message, name);
            case NodeKind::Alarm: return alarm_step(*node->alarm, name);
            case NodeKind::Other: return Step::to(ordinary_lookup(node, segment));
            }
        }
    }
};

}  // namespace

SegmentList split_event_path(std::string_view text) {
    SegmentList segments;
    if (text.empty()) return segments;
    std::size_t start = 0;
    while (true) {
        std::size_t const sep = text.find("::", start);
        std::size_t const end = sep == std::string_view::npos ? text.size() : sep;
        if (end == start) return {};
        // One "::" piece: cut at every '[', dropping one trailing ']' of each part.
        std::size_t part = start;
        bool first = true;
        while (part <= end) {
            std::size_t bracket = text.find('[', part);
            if (bracket == std::string_view::npos || bracket > end) bracket = end;
            std::size_t length = bracket - part;
            if (length > 0 && text[part + length - 1] == ']') --length;
            // A piece that begins with '[' gives no empty leading segment.
            if (!(first && bracket == part && bracket != end)) {
                segments.push_back({part, length, name_of(text.substr(part, length))});
            }
            first = false;
            if (bracket == end) break;
            part = bracket + 1;
        }
        if (sep == std::string_view::npos) break;
        start = sep + 2;
    }
    return segments;
}

RecordMember record_member_of(SegmentList const& segments) noexcept {
    if (segments.size() != 1) return RecordMember::None;
    switch (segments.front().name) {
    case Name::NameMember: return RecordMember::Name;
    case Name::Domain: return RecordMember::Domain;
    case Name::Severity: return RecordMember::PayloadSeverity;
    default: return RecordMember::None;
    }
}

PathResult value_at_event_path(ValueNode const* node, std::string_view text, SegmentList const& segments,
                               PathRules rules) noexcept {
    // One result object for every exit, so that it is built where the caller keeps it.
    PathResult result;
    if (node == nullptr) return result;
    Walker const walker{rules, &result};
    ValueNode const* current = node;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        PathSegment const& segment = segments[i];
        if (segment.offset > text.size() || segment.length > text.size() - segment.offset) return result;
        Step const step = walker.step(current, segment.in(text), segment.name);
        switch (step.kind) {
        case Step::kNone: return result;
        case Step::kNext: current = step.next; break;
        case Step::kFinal:
            // A computed member ends the walk. The filter's rules walk on instead, and since every such
            // member is a scalar, segments left over select nothing.
            if (rules == PathRules::FilterComponent && i + 1 < segments.size()) result.clear();
            return result;
        }
    }
    result.set_reference(current);
    return result;
}

bool is_event_json(ValueNode const* node) noexcept {
    if (!Detail::is_map_node(node) || node->map.count != kEventJsonMemberCount) return false;
    // Members are kept sorted by name, so with exactly six members each name has a fixed position: one pass
    // over them decides, which matters because every segment of a walk asks again.
    struct Expected {
        std::string_view name;
        int code;  // -1: any type
    };
    static constexpr Expected kMembers[kEventJsonMemberCount] = {
        {Detail::kMemberDomain, Detail::kCodeString},   {kMemberLocalizedString, Detail::kCodeString},
        {Detail::kMemberName, Detail::kCodeString},     {Detail::kMemberPayload, -1},
        {Detail::kMemberPayloadType, Detail::kCodeInt}, {Detail::kMemberTimeReceived, Detail::kCodeDateTime},
    };
    // The walk reads members at these positions.
    static_assert(kMembers[kJsonDomain].name == Detail::kMemberDomain &&
                  kMembers[kJsonLocalizedString].name == kMemberLocalizedString &&
                  kMembers[kJsonName].name == Detail::kMemberName &&
                  kMembers[kJsonPayload].name == Detail::kMemberPayload &&
                  kMembers[kJsonPayloadType].name == Detail::kMemberPayloadType &&
                  kMembers[kJsonTimeReceived].name == Detail::kMemberTimeReceived);
    for (std::size_t i = 0; i < kEventJsonMemberCount; ++i) {
        Detail::MapMember const* member = node->map.members[i];
        // Lengths first and the bytes in line: the compiler may otherwise leave the comparison to a call.
        std::string_view const key = Detail::key_text(member->key);
        std::string_view const name = kMembers[i].name;
        if (key.size() != name.size() || std::memcmp(key.data(), name.data(), name.size()) != 0) return false;
        if (kMembers[i].code < 0) continue;
        uint8_t const code = static_cast<uint8_t>(kMembers[i].code);
        ValueNode const& value = member->value;
        if (value.any != 0 || value.type_code != code || value.storage != Detail::storage_of_code(code)) return false;
    }
    return true;
}

bool member_copy(ValueNode const* node, std::string_view name, OwnedNode& out) noexcept {
    if (!Detail::is_map_node(node)) return false;
    ValueNode const* member = Detail::map_get(node, name);
    if (member == nullptr) return false;
    out = OwnedNode::clone_of(member);
    return true;
}

bool event_value_at_path(ValueNode const* node, std::string_view path, ValueNode* out) noexcept {
    if (out == nullptr) return false;
    SegmentList const segments = split_event_path(path);
    PathResult const result = value_at_event_path(node, path, segments);
    if (!result.found()) return false;
    OwnedNode copy = OwnedNode::clone_of(result.get());
    Detail::value_drop(out);
    Detail::node_move(out, copy.get());
    return true;
}

}  // namespace OrvixSrv::Schema
