#pragma once

// Member paths into events, the messages and alarms they carry, their JSON form and ordinary values: the
// paths that order event lists and that filters compare (name, payload::severity, values[2]).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine_node_helpers.h"

namespace OrvixSrv::Schema {

// The record member a segment names (or none of them), defined beside the walk that reads it.
enum class SegmentName : uint8_t;

// One segment of a symbol path: a byte range of the path text and the record member it names. Offsets
// rather than views, so that a path text that moves (an owning std::string in a comparison) keeps its
// segments valid. The name is told apart once, when the path is split, because a filter walks the same
// path through every event it is offered.
struct PathSegment {
    std::size_t offset = 0;
    std::size_t length = 0;
    SegmentName name{};

    std::string_view in(std::string_view text) const noexcept { return text.substr(offset, length); }
};
using SegmentList = std::vector<PathSegment>;

// Members separated by "::", indices in brackets after a member: a::b[2][3] gives a, b, 2 and 3; [4] gives 4.
// An empty "::" piece anywhere (a leading or trailing "::", "::::") and the empty text give the empty list,
// which selects the node itself. A single ":" belongs to its segment.
SegmentList split_event_path(std::string_view text);

// The event record member that a path of one segment reads when it is walked from an event record whose
// payload is a message or an alarm, the same under both path rules. It is told apart once, when a filter's
// path is split, so that the filter reads the record field itself rather than walking to it for every
// event; None for every other path.
enum class RecordMember : uint8_t { None, Name, Domain, PayloadSeverity };
RecordMember record_member_of(SegmentList const& segments) noexcept;

// How a walk treats the cases where the event-member rules and the filter's component rules differ:
// - EventMember: the rules of event_value_at_path and of the filter entry points evaluate_group,
//   match_event and filter_collection.
// - FilterComponent: the rules of the filter engine's match entries (FilterEngine::filter_match_value and
//   filter_match_event): messages and alarms answer "sourceDomain"; a JSON-form event hands every other
//   component to its "payload" member whatever that holds; "message"/"alarm" that do not fit select
//   nothing; an event passes other names only to a Message, Alarm or event payload.
enum class PathRules : uint8_t { EventMember = 0, FilterComponent = 1 };

// What a path selects: nothing, a node inside the walked tree, or a value that a record computes. A computed
// scalar or record text is held in place and owns nothing, so selecting a record member costs no allocation
// and no release; only a value handed over by `computed` is owned and dropped with the result.
class PathResult {
public:
    PathResult() noexcept { Detail::node_init(&value_); }
    static PathResult reference(ValueNode const* node) noexcept {
        PathResult result;
        result.ref_ = node;
        return result;
    }
    static PathResult computed(OwnedNode&& value) noexcept {
        PathResult result;
        Detail::node_move(&result.value_, value.get());
        result.computed_ = true;
        result.owned_ = true;
        return result;
    }
    // A computed String that reads a record's text in place (`length` counts its NUL), so that comparing an
    // event's name costs no allocation. The node borrows the bytes: valid while the record is unchanged.
    static PathResult borrowed_text(char const* data, uint64_t length) noexcept {
        PathResult result;
        result.set_borrowed_text(data, length);
        return result;
    }

    // The same three in place, for a walk that fills the result it returns: the fields are written where
    // they are read, never through a node copied whole.
    void set_reference(ValueNode const* node) noexcept {
        release();
        ref_ = node;
        computed_ = false;
    }
    void set_borrowed_text(char const* data, uint64_t length) noexcept {
        release();
        value_.storage = Detail::StorageKind::Bytes;
        value_.type_code = Detail::kCodeString;
        value_.any = 0;
        value_.bytes.capacity = 0;
        value_.bytes.data = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
        value_.bytes.length = length;
        computed_ = true;
    }
    // A scalar that owns nothing (Bool, Int, DateTime and the like): `word` is its whole payload word, as
    // the SDK's setters leave it.
    void set_scalar(Detail::StorageKind storage, uint8_t code, uint64_t word) noexcept {
        release();
        value_.storage = storage;
        value_.u64 = word;
        value_.type_code = code;
        value_.any = 0;
        computed_ = true;
    }
    void clear() noexcept {
        release();
        ref_ = nullptr;
        computed_ = false;
    }

    PathResult(PathResult&& other) noexcept
        : ref_(other.ref_), value_(other.value_), computed_(other.computed_), owned_(other.owned_) {
        other.owned_ = false;
    }
    PathResult& operator=(PathResult&& other) noexcept {
        if (this != &other) {
            release();
            ref_ = other.ref_;
            value_ = other.value_;
            computed_ = other.computed_;
            owned_ = other.owned_;
            other.owned_ = false;
        }
        return *this;
    }
    PathResult(PathResult const&) = delete;
    PathResult& operator=(PathResult const&) = delete;
    ~PathResult() { release(); }

    bool found() const noexcept { return computed_ || ref_ != nullptr; }
    bool is_computed() const noexcept { return computed_; }
    // The selected node; null when the path selects nothing. Valid while this result and the walked tree are.
    ValueNode const* get() const noexcept { return computed_ ? &value_ : ref_; }

private:
    // Only an owned value reaches value_drop; a borrowed text or a scalar is simply forgotten.
    void release() noexcept {
        if (owned_) Detail::value_drop(&value_);
        owned_ = false;
    }

    ValueNode const* ref_ = nullptr;
    ValueNode value_;
    bool computed_ = false;
    bool owned_ = false;
};

// Walks `segments` (byte ranges of `text`) from `node`. A segment that yields a computed value ends the walk;
// the segments after it are ignored.
PathResult value_at_event_path(ValueNode const* node, std::string_view text, SegmentList const& segments,
                               PathRules rules = PathRules::EventMember) noexcept;

// A Map or Struct with exactly the six members of an event's JSON form, each of its declared type.
bool is_event_json(ValueNode const* node) noexcept;

// A deep copy of the named member of a Map or Struct node; none (a Null holder and false) otherwise.
bool member_copy(ValueNode const* node, std::string_view name, OwnedNode& out) noexcept;

// The work of the interface entry event_value_at_path: splits `path`, walks it from `node` and writes a copy
// of what it selects into `out`. true when a value was written; false (out untouched) when nothing is
// selected.
bool event_value_at_path(ValueNode const* node, std::string_view path, ValueNode* out) noexcept;

}  // namespace OrvixSrv::Schema
