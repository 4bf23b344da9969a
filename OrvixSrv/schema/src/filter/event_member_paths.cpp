#include "filter/event_member_paths.h"

#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/record_names.h"

namespace OrvixSrv::Schema {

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

PathResult computed_text(RecordText const& text) noexcept {
    if (text.data == nullptr || text.length == 0) return PathResult::borrowed_text(Detail::kEmptyText, 1);
    return PathResult::borrowed_text(text.data, text.length);
}

PathResult computed_int(int32_t value) noexcept {
    OwnedNode node;
    Detail::value_set_int32(node.get(), value);
    return PathResult::computed(std::move(node));
}

PathResult computed_bool(bool value) noexcept {
    OwnedNode node;
    Detail::value_set_bool(node.get(), value);
    return PathResult::computed(std::move(node));
}

PathResult computed_datetime(int64_t nanoseconds) noexcept {
    OwnedNode node;
    Detail::value_set_datetime(node.get(), nanoseconds);
    return PathResult::computed(std::move(node));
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

// The outcome of one segment: the next current node, a final result, or nothing.
struct Step {
    enum Kind : uint8_t { kNext, kFinal, kNone } kind = kNone;
    ValueNode const* next = nullptr;
    PathResult final;

    static Step to(ValueNode const* node) noexcept {
        Step step;
        step.kind = node == nullptr ? kNone : kNext;
        step.next = node;
        return step;
    }
    static Step done(PathResult&& result) noexcept {
        Step step;
        step.kind = kFinal;
        step.final = std::move(result);
        return step;
    }
    static Step none() noexcept { return {}; }
};

struct Walker {
    PathRules rules;

    bool filter_rules() const noexcept { return rules == PathRules::FilterComponent; }

    Step message_step(MessageRecord const& message, std::string_view segment) const noexcept {
        if (segment == Detail::kMemberName) return Step::done(computed_text(message.name));
        if (segment == Detail::kMemberDomain || (filter_rules() && segment == kSegmentSourceDomain)) {
            return Step::done(computed_text(message.domain));
        }
        if (segment == Detail::kMemberSeverity) return Step::done(computed_int(message.severity));
        if (segment == Detail::kMemberTimeRaised) return Step::done(computed_datetime(message.time_raised));
        if (segment == Detail::kMemberParams || segment == Detail::kMemberParameters) return Step::to(&message.params);
        return Step::none();
    }

    Step alarm_step(AlarmRecord const& alarm, std::string_view segment) const noexcept {
        if (segment == Detail::kMemberId) return Step::done(computed_int(alarm.id));
        if (segment == Detail::kMemberSeverity) return Step::done(computed_int(alarm.severity));
        if (segment == Detail::kMemberAlarmState) return Step::done(computed_int(alarm.alarm_state));
        if (segment == Detail::kMemberConfirmationState) return Step::done(computed_int(alarm.confirmation_state));
        if (segment == Detail::kMemberIsActive) return Step::done(computed_bool(alarm.active != 0));
        if (segment == Detail::kMemberName) return Step::done(computed_text(alarm.name));
        if (segment == Detail::kMemberDomain || (filter_rules() && segment == kSegmentSourceDomain)) {
            return Step::done(computed_text(alarm.domain));
        }
        if (segment == Detail::kMemberTimeRaised) return Step::done(computed_datetime(alarm.time_raised));
        if (segment == Detail::kMemberTimeCleared) return Step::done(computed_datetime(alarm.time_cleared));
        if (segment == Detail::kMemberTimeConfirmed) return Step::done(computed_datetime(alarm.time_confirmed));
        if (segment == Detail::kMemberParams || segment == Detail::kMemberParameters) return Step::to(&alarm.params);
        return Step::none();
    }

    // One segment from `node`, following payloads for names the event itself does not answer.
    Step step(ValueNode const* node, std::string_view segment) const noexcept {
        for (int hops = 0;; ++hops) {
            if (hops > kMaxPayloadHops) return Step::none();
            switch (node_kind(node)) {
            case NodeKind::Event: {
                EventRecord const& event = *node->event;
                ValueNode const* payload = &event.payload;
                if (segment == Detail::kMemberName) return Step::done(computed_text(event.name));
                if (segment == Detail::kMemberDomain) return Step::done(computed_text(event.domain));
                if (segment == Detail::kMemberTimeReceived) return Step::done(computed_datetime(event.time_received));
                if (segment == kSegmentType || segment == Detail::kMemberPayloadType) {
                    return Step::done(computed_int(payload_type_of(payload)));
                }
                if (segment == Detail::kMemberPayload) return Step::to(payload);
                if (segment == Detail::kMemberSessionId) return Step::none();
                if (segment == kSegmentMessage || segment == kSegmentAlarm) {
                    NodeKind const wanted = segment == kSegmentMessage ? NodeKind::Message : NodeKind::Alarm;
                    if (record_kind(payload) == wanted) return Step::to(payload);
                    if (filter_rules()) return Step::none();
                }
                // Other names belong to what the event carries. The event-member rules reach the members of
                // an ordinary payload only through "payload"; the filter's rules look them up there directly.
                if (!filter_rules() && !is_record_or_event_json(payload)) return Step::none();
                node = payload;
                continue;
            }
            case NodeKind::EventJson: {
                ValueNode const* payload = Detail::map_get(node, Detail::kMemberPayload);
                if (segment == Detail::kMemberName || segment == Detail::kMemberDomain ||
                    segment == Detail::kMemberTimeReceived) {
                    return Step::done(PathResult::reference(Detail::map_get(node, segment)));
                }
                if (segment == kSegmentType || segment == Detail::kMemberPayloadType) {
                    return Step::done(PathResult::reference(Detail::map_get(node, Detail::kMemberPayloadType)));
                }
                if (segment == kSegmentText || segment == kMemberLocalizedString) {
                    return Step::done(PathResult::reference(Detail::map_get(node, kMemberLocalizedString)));
                }
                if (segment == Detail::kMemberSessionId) return Step::none();
                if (segment == Detail::kMemberPayload) return Step::to(payload);
                if (segment == kSegmentMessage || segment == kSegmentAlarm) {
                    int32_t const wanted = segment == kSegmentMessage ? kPayloadMessage : kPayloadAlarm;
                    ValueNode const* type = Detail::map_get(node, Detail::kMemberPayloadType);
                    if (type->i32 == wanted) return Step::to(payload);
                }
                if (filter_rules() || is_record_or_event_json(payload)) {
                    node = payload;
                    continue;
                }
                return Step::to(ordinary_lookup(node, segment));
            }
            case NodeKind::Message: return message_step(*node->message, segment);
            case NodeKind::Alarm: return alarm_step(*node->alarm, segment);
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
                segments.push_back({part, length});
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

PathResult value_at_event_path(ValueNode const* node, std::string_view text, SegmentList const& segments,
                               PathRules rules) noexcept {
    if (node == nullptr) return {};
    Walker const walker{rules};
    ValueNode const* current = node;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        PathSegment const& segment = segments[i];
        if (segment.offset > text.size() || segment.length > text.size() - segment.offset) return {};
        Step step = walker.step(current, segment.in(text));
        switch (step.kind) {
        case Step::kNone: return {};
        case Step::kNext: current = step.next; break;
        case Step::kFinal:
            // A computed member ends the walk. The filter's rules walk on instead, and since every such
            // member is a scalar, segments left over select nothing.
            if (rules == PathRules::FilterComponent && i + 1 < segments.size()) return {};
            return std::move(step.final);
        }
    }
    return PathResult::reference(current);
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
    for (std::size_t i = 0; i < kEventJsonMemberCount; ++i) {
        Detail::MapMember const* member = node->map.members[i];
        if (Detail::key_text(member->key) != kMembers[i].name) return false;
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
