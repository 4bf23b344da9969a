/*
 * Computes 32-bit hashes of values, alarms, events, messages and commands by folding their fields
 * one after another into a running seed. value_hash is the centre: it picks the content by type
 * and calls itself for vector elements, object members, payloads and parameters, while
 * command_hash builds on it for the values a command carries. The chosen fields, their order and
 * the starting seed together define a hash, so changing one of them breaks comparison with hashes
 * computed before.
 */
#include "Helper/value_hash.h"

#include <bit>

#include "OrvixSrvExt.h"

namespace OrvixSrv::Hash {

namespace {

constexpr uint32_t kNullContent = 0xFFFFFFFFu;
constexpr char const kMaxEntries[] = "maxEntries";
constexpr char const kFilterMap[] = "filterMap";

uint32_t as_word(ErrorValue value) noexcept { return static_cast<uint32_t>(value); }
uint32_t as_word(Severity value) noexcept { return static_cast<uint32_t>(value); }

std::string_view bytes_of(BinaryView binary) noexcept {
    // Binary data without a buffer hashes like empty bytes; a view must not pair a null pointer
    // with a nonzero size.
    if (binary.data == nullptr) return {};
    return {reinterpret_cast<char const*>(binary.data), static_cast<std::size_t>(binary.size)};
}

uint32_t map_content_hash(ConstObjectView object) noexcept {
    uint32_t h = 0;
    // Members are folded in iteration order, value before name. An empty object returns 0, and a
    // Map and a Struct with equal members return the same number; value_hash tells them apart by
    // the type it folds in first.
    for (auto it = object.begin(); it != object.end(); ++it) {
        combine(h, value_hash(*it));
        combine(h, raw_hash(it.name()));
    }
    return h;
}

uint32_t event_hash(ConstEventView const& event) noexcept {
    uint32_t e = 0;
    combine(e, raw_hash(event.name()));
    combine(e, value_hash(event.payload()));
    combine(e, raw_hash(event.domain()));
    combine_64(e, static_cast<uint64_t>(event.time_received().nanoseconds()));
    return e;
}

uint32_t message_hash(ConstMessageView const& message) noexcept {
    uint32_t e = 0;
    combine(e, raw_hash(message.name()));
    combine_64(e, static_cast<uint64_t>(message.time_raised().nanoseconds()));
    combine(e, raw_hash(message.domain()));
    combine(e, as_word(message.severity()));
    combine(e, value_hash(message.parameters()));
    return e;
}

}  // namespace

// Starts from kGolden, whereas string_hash_seeded starts from 0, so a key hashed by one function
// must not be looked up with the other.
uint32_t string_hash(std::string_view text) noexcept {
    uint32_t seed = kGolden;
    combine(seed, raw_hash(text));
    return seed;
}

uint32_t string_hash_seeded(char const* text, uint32_t value) noexcept {
    uint32_t seed = 0;
    combine_string(seed, text);
    combine(seed, value);
    return seed;
}

// A string_view must not be built from a null pointer, so null is replaced by an empty view; null
// and "" therefore hash alike.
void combine_string(uint32_t& seed, char const* text) noexcept {
    combine(seed, raw_hash(text != nullptr ? std::string_view(text) : std::string_view()));
}

// Recursion follows the depth of the tree; the trees hashed here (configuration, schemas, read values of
// commands) come through the JSON reader and its nesting limit or are built by the server itself.
uint32_t value_hash(ConstValueRef value) noexcept {
    ValueType const type = value.type();
    uint32_t s = 0;
    // The type goes in before the content, which separates values whose content words agree: Bool
    // true and UInt32 1 both fold in 1 afterwards.
    combine(s, static_cast<uint32_t>(type));
    switch (type) {
    case ValueType::Null: combine(s, kNullContent); break;
    case ValueType::Bool: combine(s, value.get_bool() ? 1u : 0u); break;
    case ValueType::Int:
    // Int shares the path of Double without loss, since a double holds every 32-bit integer
    // exactly. Int 3 and Double 3.0 differ only by the type folded in above.
    case ValueType::Double: combine_double(s, value.get_double()); break;
    case ValueType::String:
    case ValueType::Any: combine(s, raw_hash(value.get_string())); break;
    case ValueType::Binary: combine(s, raw_hash(bytes_of(value.binary_view()))); break;
    case ValueType::Vector:
        // Each element is reduced to one word first, so a nested vector enters as a unit: [[1], 2]
        // is folded as two words, not as a flat list. An empty vector adds nothing after its type.
        for (auto const element : value.get_vector()) {
            combine(s, value_hash(element));
        }
        break;
    case ValueType::Map:
    case ValueType::Struct: combine(s, map_content_hash(value.get_object())); break;
    case ValueType::Int64: combine_64(s, static_cast<uint64_t>(value.get_int64())); break;
    case ValueType::UInt64: combine_64(s, value.get_uint64()); break;
    case ValueType::DateTime: combine_64(s, static_cast<uint64_t>(value.get_timestamp().nanoseconds())); break;
    case ValueType::Timespan: combine_64(s, static_cast<uint64_t>(value.get_timespan().nanoseconds())); break;
    case ValueType::UInt32: combine(s, value.get_uint32()); break;
    case ValueType::Event: combine(s, event_hash(value.get_event())); break;
    case ValueType::Message: combine(s, message_hash(value.get_message())); break;
    case ValueType::Alarm: combine(s, alarm_hash(value.get_alarm())); break;
    }
    return s;
}

// Serves both direct callers and the Alarm case of value_hash, which folds this result in after
// the type, so the two hashes of one alarm are not interchangeable.
uint32_t alarm_hash(ConstAlarmView const& alarm) noexcept {
    uint32_t e = 0;
    combine(e, static_cast<uint32_t>(alarm.id()));
    combine(e, raw_hash(alarm.name()));
    // The cast keeps only the low 16 bits of the state.
    combine(e, static_cast<uint16_t>(alarm.confirmation_state()));
    combine_64(e, static_cast<uint64_t>(alarm.time_cleared().nanoseconds()));
    combine_64(e, static_cast<uint64_t>(alarm.time_raised().nanoseconds()));
    combine(e, raw_hash(alarm.domain()));
    combine(e, as_word(alarm.severity()));
    combine(e, value_hash(alarm.parameters()));
    return e;
}

uint32_t command_hash(Command const& command) noexcept {
    uint32_t e = 0;
    combine(e, as_word(command.result()));
    combine_string(e, command.reason());
    combine(e, command.extension_result());
    combine(e, static_cast<uint32_t>(command.options()));
    combine(e, value_hash(command.read_value()));
    combine(e, value_hash(command.write_value()));
    // Only maxEntries and the filter map count here; commands that differ in other paging members
    // hash alike. Paging with maxEntries 0 and no filter map folds in 0 twice, a command without
    // paging folds in 0 once.
    if (command.has_paging()) {
        ConstValueRef const paging(*command.paging());
        ConstValueRef const filter_map = paging[kFilterMap];
        combine(e, static_cast<uint32_t>(paging[kMaxEntries].get_int32()));
        combine(e, filter_map.bound() ? value_hash(filter_map) : 0u);
    } else {
        combine(e, 0u);
    }
    // Missing symbol options still fold in a 0, so the extension data keeps its place in the
    // sequence.
    combine(e, command.has_symbol_options() ? value_hash(*command.symbol_options()) : 0u);
    combine(e, value_hash(command.extension_data()));
    return e;
}

}  // namespace OrvixSrv::Hash
