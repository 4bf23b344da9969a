#include "requests/json_protocol.h"
#include "Helper/value_types.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Helper/error_values.h"
#include "Helper/json_text.h"
#include "Helper/value_hash.h"
#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "command_json_form.h"
#include "json_member_names.h"
#include "requests/command_bits.h"
#include "values/json_enum_form.h"
#include "values/json_record_form.h"
#include "values/json_value_form.h"

namespace OrvixSrv {
namespace {

// Member names of the request and answer envelopes and the texts of request-level failures.
constexpr char kId[] = "id";
constexpr char kSessionId[] = "sessionId";
constexpr char kServerId[] = "serverId";
constexpr char kRequestType[] = "requestType";
constexpr char kIntervalTime[] = "intervalTime";
constexpr char kErrors[] = "errors";
constexpr char kContext[] = "context";
constexpr char kApiVersionMember[] = "apiVersion";
constexpr char kServerTiming[] = "serverTiming";
constexpr char kValue[] = "value";
constexpr char kCommandIndex[] = "commandIndex";
constexpr char kEmptyRequest[] = "empty request";
constexpr char kInvalidType[] = "invalid type";
constexpr char kExtensionServerId[] = "extension";
constexpr char kOldestFramework[] = "1.0.0.0";

// The payload's context is read with the short member names of the server's own messages.
constexpr uint32_t kPayloadContextFlags = kJsonShortNames;
// The key rules, at every depth.
constexpr uint32_t kPayloadKeyCheck = kJsonInt64AsBase64 | kJsonCheckKeys;
// A message written as its values' JSON form: 64-bit integers as base64, structs with their type.
constexpr uint32_t kJsonValueFormFlags = kJsonInt64AsBase64 | kJsonStructType;

// How many containers deep a value stands, for the reader's nesting limit: a member of the envelope
// (request or answer), an element of the command list, and a member of a command.
constexpr uint32_t kEnvelopeDepth = 1;
constexpr uint32_t kCommandDepth = 2;
constexpr uint32_t kCommandMemberDepth = 3;

struct HandshakeBit {
    char const* member;
    uint16_t bit;
};
constexpr HandshakeBit kHandshakeBits[] = {
    {"is_debugger_attached", kExtensionDebuggerAttached},
    {"on_create_websocket", kExtensionOnCreateWebsocket},
    {"on_close_websocket", kExtensionOnCloseWebsocket},
    {"on_config_change", kExtensionOnConfigChange},
    {"on_subscribe", kExtensionOnSubscribe},
    {"on_unsubscribe", kExtensionOnUnsubscribe},
    {"on_event", kExtensionOnEvent},
    {"read_value_caching", kExtensionReadValueCaching},
};

// A text may arrive NUL-terminated; the NULs are not part of it.
std::string_view without_trailing_nuls(std::string_view text) noexcept {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
}

// A client may send any number: a fraction is cut toward zero, and what lies beyond 64 bits saturates
// instead of being undefined.
int64_t number_as_int64(ConstValueRef value) noexcept {
    switch (value.type()) {
    case ValueType::Double: {
        double const number = std::trunc(value.get_double());
        if (std::isnan(number)) return 0;
        if (number >= 9223372036854775807.0) return INT64_MAX;
        if (number <= -9223372036854775808.0) return INT64_MIN;
        return static_cast<int64_t>(number);
    }
    case ValueType::UInt64: return static_cast<int64_t>(value.get_uint64());
    case ValueType::UInt32: return static_cast<int64_t>(value.get_uint32());
    default: return value.get_int64();
    }
}

// The number of the top-level member `name` of a text that does not parse as a whole (the reader's own
// look-up wants a complete object): the members before the fault are walked without building anything.
// Nesting is counted, not recursed into, and nothing past `text` is read.
bool scan_top_level_number(std::string_view text, std::string_view name, double& out) noexcept {
    std::size_t i = 0;
    std::size_t const n = text.size();
    auto skip_space = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    };
    // Past a string whose opening quote is at i; false when it does not end.
    auto skip_string = [&] {
        for (++i; i < n; ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                ++i;
                return true;
            }
        }
        return false;
    };
    skip_space();
    if (i >= n || text[i] != '{') return false;
    ++i;
    for (;;) {
        skip_space();
        if (i >= n || text[i] != '"') return false;
        std::size_t const key_start = i + 1;
        if (!skip_string()) return false;
        std::string_view const key = text.substr(key_start, i - 1 - key_start);
        skip_space();
        if (i >= n || text[i] != ':') return false;
        ++i;
        skip_space();
        if (key == name) {
            std::size_t end = i;
            while (end < n && (std::string_view("+-.0123456789eE").find(text[end]) != std::string_view::npos)) ++end;
            if (end == i) return false;
            double number = 0;
            auto const [stop, error] = std::from_chars(text.data() + i, text.data() + end, number);
            if (error != std::errc() || stop != text.data() + end) return false;
            out = number;
            return true;
        }
        // Skip the value up to the comma or brace that ends it at this level.
        std::size_t depth = 0;
        for (; i < n; ++i) {
            char const c = text[i];
            if (c == '"') {
                if (!skip_string()) return false;
                --i;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        if (i >= n || text[i] != ',') return false;
        ++i;
    }
}

// The header member that `name` names, or kEnvelopeCount for another name.
RequestEnvelope::Name envelope_name(std::string_view name) noexcept {
    if (name == kId) return RequestEnvelope::kIdMember;
    if (name == kSessionId) return RequestEnvelope::kSessionIdMember;
    if (name == kServerId) return RequestEnvelope::kServerIdMember;
    if (name == kRequestType) return RequestEnvelope::kRequestTypeMember;
    if (name == kIntervalTime) return RequestEnvelope::kIntervalTimeMember;
    if (name == kCustomerData) return RequestEnvelope::kCustomerDataMember;
    if (name == kError) return RequestEnvelope::kErrorMember;
    if (name == kCommands) return RequestEnvelope::kCommandsMember;
    return RequestEnvelope::kEnvelopeCount;
}

// The header members of a request object, found in one walk over it (its node is read in place).
RequestEnvelope envelope_members(ConstValueRef object) noexcept {
    RequestEnvelope members;
    auto const* const node = reinterpret_cast<Detail::ValueNode const*>(object.native_handle());
    uint64_t const count = node->storage == Detail::StorageKind::Map ? node->map.count : 0;
    for (uint64_t i = 0; i < count; ++i) {
        Detail::MapMember const* const member = node->map.members[i];
        RequestEnvelope::Name const name = envelope_name(Detail::key_name(Detail::key_text(member->key)));
        if (name != RequestEnvelope::kEnvelopeCount) members.note(name, &member->value);
    }
    return members;
}

// ---- A request read straight from its text.
//
// A request nearly always has one shape: an object of plain member names whose "commands" is an array of
// command objects of plain member names. Such a text is walked here: its member names are matched where they
// stand, and only their values are read into nodes (by the SDK's reader, which checks them as it checks a
// whole text), so that neither the request object, nor the array, nor the command objects are built as a
// tree only to be taken apart and released again. The values are then read by the same readers as a parsed
// request's members (read_request, read_client_command). Any other text (a name with an escape or a byte
// beyond ASCII, "commands" twice or not an array, a fault anywhere) is given up before anything of the
// request is touched, and read as a whole tree instead, whose reader also tells what is wrong.
class RequestText {
public:
    explicit RequestText(std::string_view text) noexcept : text_(text), values_(text.data(), text.size()) {
        for (Detail::ValueNode& node : envelope_nodes_) Detail::node_init(&node);
        // The lists of the thread's last request, with their room; a request read while this one is (none
        // is, but nothing forbids it) starts with empty ones.
        members_.swap(spare_.members);
        commands_.swap(spare_.commands);
    }
    ~RequestText() {
        for (Detail::ValueNode& node : envelope_nodes_) drop(node);
        for (MemberValue& member : members_) drop(member.node);
        members_.clear();
        commands_.clear();
        if (members_.capacity() > spare_.members.capacity() && members_.capacity() <= kSpareMembers) {
            members_.swap(spare_.members);
        }
        if (commands_.capacity() > spare_.commands.capacity() && commands_.capacity() <= kSpareCommands) {
            commands_.swap(spare_.commands);
        }
    }
    RequestText(RequestText const&) = delete;
    RequestText& operator=(RequestText const&) = delete;

    // False when the text is not of the shape read here or not valid JSON: nothing of it is kept then.
    bool read() noexcept {
        std::size_t at = skip_space(0);
        if (at == text_.size() || text_[at] != '{') return false;
        if (!read_object(at, [this](std::string_view name, std::size_t& value_at) {
                return read_envelope_member(name, value_at);
            })) {
            return false;
        }
        return skip_space(at) == text_.size();
    }

    RequestEnvelope const& envelope() const noexcept { return envelope_; }

    // The elements of "commands", objects and others.
    uint64_t positions() const noexcept { return positions_; }

    // Calls `visit(position, members)` for each command object in order, until it answers false.
    template <class Visit>
    void each_command(Visit&& visit) const {
        for (CommandRange const& command : commands_) {
            ClientMembers members;
            for (uint32_t i = command.first; i < command.first + command.count; ++i) {
                if (members_[i].name != ClientMembers::kNameCount) members.note(members_[i].name, &members_[i].node);
            }
            if (command.symbol.data() != nullptr) members.note_symbol_text(command.symbol);
            if (!visit(command.position, members)) return;
        }
    }

private:
    struct MemberValue {
        ClientMembers::Name name;
        Detail::ValueNode node;
    };
    struct CommandRange {
        uint64_t position;
        uint32_t first;
        uint32_t count;
        // A plain string "symbol", read where it stands instead of into a node; null data when there is none.
        std::string_view symbol;
    };

    struct Lists {
        std::vector<MemberValue> members;
        std::vector<CommandRange> commands;
    };
    // Kept for the thread's next request, so that reading one makes no list of its own; lists beyond these
    // sizes (about 200 KB and 16 KB) go, so that one huge request does not keep its room on every thread.
    static constexpr std::size_t kSpareMembers = 4096;
    static constexpr std::size_t kSpareCommands = 1024;
    static thread_local Lists spare_;

    // What is left of a value once the commands have taken theirs: mostly Null, a text or a short list of
    // texts (the command options), released block by block instead of through the walk that a whole tree
    // needs (whose set-up looks up the thread's caches, each look-up a call into the SDK library).
    static void drop(Detail::ValueNode& node) noexcept {
        switch (node.storage) {
        case Detail::StorageKind::Bytes:
        case Detail::StorageKind::Vector:
        case Detail::StorageKind::Map:
        case Detail::StorageKind::AlarmRecord:
        case Detail::StorageKind::MessageRecord:
        case Detail::StorageKind::EventRecord: Detail::value_payload_drop(&node); break;
        default: break;
        }
    }

    static bool is_space(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    // Compact texts have no white space at all: the first byte is tested before any loop.
    std::size_t skip_space(std::size_t at) const noexcept {
        if (at < text_.size() && static_cast<unsigned char>(text_[at]) > ' ') return at;
        while (at < text_.size() && is_space(text_[at])) ++at;
        return at;
    }

    // A member name at `at` (its opening quotation mark) made only of printable ASCII without escapes;
    // `at` ends past its closing quotation mark.
    bool read_name(std::size_t& at, std::string_view& name) const noexcept {
        std::size_t const first = at + 1;
        std::size_t i = first;
#if defined(__SSE2__)
        // Sixteen bytes a step: nearly every name ends within the first. A signed compare finds the control
        // characters and the bytes beyond ASCII at once.
        __m128i const quote = _mm_set1_epi8('"');
        __m128i const backslash = _mm_set1_epi8('\\');
        __m128i const space = _mm_set1_epi8(0x20);
        while (text_.size() - i >= 16) {
            __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text_.data() + i));
            auto const stops = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space))));
            if (stops != 0) {
                i += static_cast<std::size_t>(__builtin_ctz(stops));
                if (text_[i] != '"') return false;
                name = text_.substr(first, i - first);
                at = i + 1;
                return true;
            }
            i += 16;
        }
#endif
        for (; i < text_.size(); ++i) {
            auto const c = static_cast<unsigned char>(text_[i]);
            if (c == '"') {
                name = text_.substr(first, i - first);
                at = i + 1;
                return true;
            }
            if (c < 0x20 || c >= 0x80 || c == '\\') return false;
        }
        return false;
    }

    // The object at `at` (its opening brace); `member(name, value_at)` reads each member's value, which starts
    // at `value_at`, and moves `value_at` past it. `at` ends past the closing brace.
    template <class Member>
    bool read_object(std::size_t& at, Member&& member) noexcept {
        at = skip_space(at + 1);
        if (at == text_.size()) return false;
        if (text_[at] == '}') {
            ++at;
            return true;
        }
        for (;;) {
            if (at == text_.size() || text_[at] != '"') return false;
            std::string_view name;
            if (!read_name(at, name)) return false;
            at = skip_space(at);
            if (at == text_.size() || text_[at] != ':') return false;
            at = skip_space(at + 1);
            if (at == text_.size() || !member(name, at)) return false;
            at = skip_space(at);
            if (at == text_.size()) return false;
            if (text_[at] == '}') {
                ++at;
                return true;
            }
            if (text_[at] != ',') return false;
            at = skip_space(at + 1);
        }
    }

    // A value that is read only to be checked.
    bool skip_value(std::size_t& at, uint32_t depth) noexcept {
        Detail::ValueNode node;
        Detail::node_init(&node);
        if (!values_.read(at, depth, &node)) return false;
        drop(node);
        return true;
    }

    bool read_envelope_member(std::string_view name, std::size_t& at) noexcept {
        RequestEnvelope::Name const which = envelope_name(name);
        if (which == RequestEnvelope::kCommandsMember) {
            if (commands_read_ || text_[at] != '[') return false;
            commands_read_ = true;
            return read_commands(at);
        }
        if (which == RequestEnvelope::kEnvelopeCount) return skip_value(at, kEnvelopeDepth);
        // A member named twice keeps its last value, as an object read as a tree does.
        Detail::ValueNode& node = envelope_nodes_[which];
        drop(node);
        if (!values_.read(at, kEnvelopeDepth, &node)) return false;
        envelope_.note(which, &node);
        return true;
    }

    // The array at `at` (its opening bracket).
    bool read_commands(std::size_t& at) noexcept {
        at = skip_space(at + 1);
        if (at == text_.size()) return false;
        if (text_[at] == ']') {
            ++at;
            return true;
        }
        for (;;) {
            if (text_[at] == '{') {
                if (!read_command(at)) return false;
            } else if (!skip_value(at, kCommandDepth)) {
                return false;
            }
            ++positions_;
            at = skip_space(at);
            if (at == text_.size()) return false;
            if (text_[at] == ']') {
                ++at;
                return true;
            }
            if (text_[at] != ',') return false;
            at = skip_space(at + 1);
            if (at == text_.size()) return false;
        }
    }

    bool read_command(std::size_t& at) noexcept {
        // Filled in its place in the list: a range built aside and copied in would be read back in wider
        // pieces than its fields were written, which stalls.
        CommandRange& range =
            commands_.emplace_back(CommandRange{positions_, static_cast<uint32_t>(members_.size()), 0, {}});
        // Its members' values stand inside the request object, the array and the command object.
        bool const read = read_object(at, [this, &range](std::string_view name, std::size_t& value_at) {
            ClientMembers::Name const which = client_member_name(name);
            if (which == ClientMembers::kNameCount) return skip_value(value_at, kCommandMemberDepth);
            if (which == ClientMembers::kSymbolMember) {
                // A symbol named twice keeps its last value, text or node.
                range.symbol = {};
                if (text_[value_at] == '"') {
                    std::string_view symbol;
                    std::size_t after = value_at;
                    // A string of printable ASCII without escapes is its own text.
                    if (read_name(after, symbol)) {
                        for (uint32_t i = range.first; i < range.first + range.count; ++i) {
                            if (members_[i].name == which) {
                                drop(members_[i].node);
                                members_[i].name = ClientMembers::kNameCount;
                            }
                        }
                        range.symbol = symbol;
                        value_at = after;
                        return true;
                    }
                }
            }
            // A member named twice keeps its last value.
            for (uint32_t i = range.first; i < range.first + range.count; ++i) {
                if (members_[i].name == which) {
                    drop(members_[i].node);
                    return values_.read(value_at, kCommandMemberDepth, &members_[i].node);
                }
            }
            // Read into its place in the list: a node read aside and copied in would be read back in wider
            // pieces than it was written, which stalls.
            MemberValue& added = members_.emplace_back();
            added.name = which;
            Detail::node_init(&added.node);
            if (!values_.read(value_at, kCommandMemberDepth, &added.node)) {
                members_.pop_back();
                return false;
            }
            ++range.count;
            return true;
        });
        if (!read) {
            commands_.pop_back();
            return false;
        }
        return true;
    }

    std::string_view text_;
    Detail::JsonValueReader values_;
    RequestEnvelope envelope_;
    // The header members' values; "commands" has none, its elements are read here instead.
    Detail::ValueNode envelope_nodes_[RequestEnvelope::kEnvelopeCount];
    bool commands_read_ = false;
    uint64_t positions_ = 0;
    std::vector<MemberValue> members_;
    std::vector<CommandRange> commands_;
};

thread_local RequestText::Lists RequestText::spare_;

ErrorValue fail_field(RequestData& request, ErrorValue code, char const* text) {
    request.error_code = code;
    request.error_reason = text;
    return code;
}

// Makes the member when it is missing; the answer is built of Struct values.
void put(ValueRef object, char const* name, Value&& value) {
    if (object.type() != ValueType::Struct && object.type() != ValueType::Map) object.set_type(ValueType::Struct);
    object.get_object().insert_or_update(name, std::move(value));
}

void set_text_member(ValueRef object, char const* name, std::string const& text) {
    if (!text.empty()) put(object, name, Value(std::string_view(text)));
}

// The domain's part of command_key, hashed once for all indexes of a group.
uint32_t command_key_seed(char const* domain) noexcept {
    uint32_t seed = 0;
    Hash::combine_string(seed, domain);
    return seed;
}

int32_t command_key_at(uint32_t domain_seed, uint32_t index) noexcept {
    Hash::combine(domain_seed, index);
    return static_cast<int32_t>(domain_seed);
}

}  // namespace

int32_t command_key(char const* domain, uint32_t index) noexcept {
    return command_key_at(command_key_seed(domain), index);
}

OrvixJsonProtocol::OrvixJsonProtocol(bool file_mode) : file_mode_(file_mode) {}

ErrorValue OrvixJsonProtocol::decode_request(std::string_view buffer, RequestData& request, Session& session) {
    return decode_text(buffer, request, session, kDecodeResolveDomain);
}

ErrorValue OrvixJsonProtocol::decode_text(std::string_view buffer, RequestData& request, Session& session,
                                          uint32_t flags) {
    if (buffer.empty()) return fail_field(request, ErrorValue::PROTOCOL, kEmptyRequest);
    request_hash_ = 0;
    std::string_view const text = without_trailing_nuls(buffer);
    {
        // The values read from the text are this decode's own, so they are moved into the commands.
        RequestText direct(text);
        if (direct.read()) {
            return read_request(
                direct.envelope(), request, session, [&](ResultPair & out, uint32_t & hash) -> auto& {
                    return read_command_list(out, direct.positions(), direct, request, hash, session, flags, true);
                });
        }
    }
    Value root;
    ResultPair const parsed = Json::parse_buffer_into(text.data(), text.size(), root, {});
    if (parsed.result() != ErrorValue::SUCCESS) {
        // The answer to a broken text still carries the client's id when it can be found.
        double id = 0;
        if (scan_top_level_number(text, kId, id)) request.id = id;
        return fail_field(request, ErrorValue::SYNTAX, parsed.text());
    }
    // The parsed text is this decode's own, so its values are moved into the commands.
    return read_fields(root, request, session, flags, true);
}

ErrorValue OrvixJsonProtocol::decode_fields(ConstValueRef root, RequestData& request, Session& session,
                                            uint32_t flags) {
    return read_fields(root, request, session, flags, false);
}

ErrorValue OrvixJsonProtocol::read_fields(ConstValueRef root, RequestData& request, Session& session, uint32_t flags,
                                          bool movable) {
    if (root.type() != ValueType::Struct && root.type() != ValueType::Map) {
        return fail_field(request, ErrorValue::PROTOCOL, kInvalidType);
    }
    RequestEnvelope const envelope = envelope_members(root);
    return read_request(
        envelope, request, session, [&](ResultPair & out, uint32_t & hash) -> auto& {
            return read_commands(out, envelope.get(RequestEnvelope::kCommandsMember), request, hash, session, flags,
                                 movable);
        });
}

template <class ReadCommands>
ErrorValue OrvixJsonProtocol::read_request(RequestEnvelope const& envelope, RequestData& request, Session& session,
                                           ReadCommands&& read_commands_of_request) {
    if (ConstValueRef const id = envelope.get(RequestEnvelope::kIdMember); id.bound()) {
        if (!is_number_type(id.type())) return fail_field(request, ErrorValue::PROTOCOL, kId);
        request.id = id.get_double();
    }
    if (ConstValueRef const id = envelope.get(RequestEnvelope::kSessionIdMember); id.bound()) {
        if (id.type() != ValueType::String) return fail_field(request, ErrorValue::PROTOCOL, kSessionId);
        session.set_id(id.get_string());
    }
    if (ConstValueRef const id = envelope.get(RequestEnvelope::kServerIdMember); id.bound()) {
        if (id.type() == ValueType::String) request.server_id = id.get_string();
    }
    if (ConstValueRef const type_value = envelope.get(RequestEnvelope::kRequestTypeMember); type_value.bound()) {
        if (type_value.type() != ValueType::String) return fail_field(request, ErrorValue::PROTOCOL, kRequestType);
        ResultPair read;
        RequestType type = RequestType::ReadWrite;
        if (request_type_from_json(read, type_value, type, 0, {}).result() != ErrorValue::SUCCESS) {
            request.error_code = ErrorValue::INVALID_PARAMETER;
            return ErrorValue::INVALID_PARAMETER;
        }
        request.request_type = static_cast<uint16_t>(type);
        unique_hash_ = type == RequestType::ReadWrite;
    }
    if (ConstValueRef const interval = envelope.get(RequestEnvelope::kIntervalTimeMember); interval.bound()) {
        if (!is_number_type(interval.type())) return fail_field(request, ErrorValue::PROTOCOL, kIntervalTime);
        request.interval_time = static_cast<uint32_t>(static_cast<uint64_t>(number_as_int64(interval)));
    }
    if (ConstValueRef const data = envelope.get(RequestEnvelope::kCustomerDataMember); data.bound()) {
        if (data.type() == ValueType::String) request.customer_data = data.get_string();
    }
    if (ConstValueRef const error = envelope.get(RequestEnvelope::kErrorMember); error.bound()) {
        if (error.type() != ValueType::Struct && error.type() != ValueType::Map) {
            return fail_field(request, ErrorValue::PROTOCOL, kError);
        }
        ConstValueRef const code = error[kCode];
        if (code.type() == ValueType::Int || code.type() == ValueType::UInt32) {
            request.error_code = static_cast<ErrorValue>(static_cast<int32_t>(number_as_int64(code)));
        }
    }

    Hash::combine(request_hash_, request.request_type);
    Hash::combine(request_hash_, request.interval_time);

    uint32_t command_hash = 0;
    ResultPair decoded;
    if (read_commands_of_request(decoded, command_hash).result() != ErrorValue::SUCCESS) {
        request.error_code = decoded.result();
        request.error_reason = decoded.text();
        return decoded.result();
    }
    if (!unique_hash_) {
        Hash::combine(request_hash_, command_hash);
        request.request_hash = request_hash_;
    }
    if (request.command_groups.empty()) {
        request.error_code = ErrorValue::UNEXPECTED;
        return ErrorValue::UNEXPECTED;
    }
    return ErrorValue::SUCCESS;
}

ResultPair& OrvixJsonProtocol::decode_commands(ResultPair& out, ConstValueRef root, RequestData& request,
                                               uint32_t& hash, Session const& session, uint32_t flags) {
    return read_commands(out, root[kCommands], request, hash, session, flags, false);
}

namespace {

// The elements of a parsed "commands" array, read from the array's node in place as the command reader reads
// their members; elements that are no objects are passed over.
struct CommandNodes {
    Detail::ValueNode const* list;

    template <class Visit>
    void each_command(Visit&& visit) const {
        uint64_t const count = list->storage == Detail::StorageKind::Vector ? list->vec.count : 0;
        for (uint64_t position = 0; position < count; ++position) {
            Detail::ValueNode const* const node = &list->vec.elements[position];
            uint8_t const code = Detail::reported_code(node);
            if (code != Detail::kCodeStruct && code != Detail::kCodeMap) continue;
            if (!visit(position, client_members(ConstValueRef(reinterpret_cast<Detail::ValueNodeTag const*>(node))))) {
                return;
            }
        }
    }
};

}  // namespace

ResultPair& OrvixJsonProtocol::read_commands(ResultPair& out, ConstValueRef commands, RequestData& request,
                                             uint32_t& hash, Session const& session, uint32_t flags, bool movable) {
    out = ResultPair(ErrorValue::SUCCESS);
    if (!commands.bound()) return out;
    if (commands.type() != ValueType::Vector) {
        fail_field(request, ErrorValue::PROTOCOL, kCommands);
        out = ResultPair(ErrorValue::PROTOCOL, kCommands);
        return out;
    }
    auto const* const list = reinterpret_cast<Detail::ValueNode const*>(commands.native_handle());
    uint64_t const count = list->storage == Detail::StorageKind::Vector ? list->vec.count : 0;
    return read_command_list(out, count, CommandNodes{list}, request, hash, session, flags, movable);
}

template <class Commands>
ResultPair& OrvixJsonProtocol::read_command_list(ResultPair& out, uint64_t count, Commands const& commands,
                                                 RequestData& request, uint32_t& hash, Session const& session,
                                                 uint32_t flags, bool movable) {
    out = ResultPair(ErrorValue::SUCCESS);
    bool const no_default_domain = (flags & kDecodeNoDefaultDomain) != 0;
    uint32_t const reader_flags = flags | kCommandClientForm | (no_default_domain ? 0u : kDecodeResolveDomain);
    CommandSymbolContext const symbols{symbol_storage_, &session};
    // A payload's context group, added before its commands, makes the server the default domain of every
    // command that names a symbol; the commands of a request have none. It is decided once, before the first
    // command, so that the groups the commands themselves open do not move the later ones elsewhere.
    bool const server_default = !no_default_domain && !request.command_groups.empty();
    // Neighbouring commands mostly go to the same group: the last one is kept at hand, with its domain's
    // part of the command keys, instead of being looked up again.
    CommandGroup* last_group = nullptr;
    std::string last_domain;
    uint32_t last_key_seed = 0;
    // The positions are added unordered and put in key order once, however the walk ends.
    struct SettleOrder {
        CommandOrder& order;
        ~SettleOrder() { order.settle(); }
    } const settle_order{request.command_order};
    request.command_order.reserve(request.command_order.size() + static_cast<std::size_t>(count));
    // A success without text until a command fails, which ends the walk.
    ResultPair read;
    bool failed = false;
    commands.each_command([&](uint64_t position, ClientMembers const& members) {
        std::string domain;
        if (server_default && members.symbol_is_string()) domain = kServerDomain;
        // A command nearly always joins the group of the one before it: it is read in its place there, and
        // moved only when its symbol names another domain.
        bool const in_place = last_group != nullptr && domain == last_domain;
        std::size_t const placed_at = in_place ? last_group->size() : 0;
        std::optional<Command> aside;
        Command& command = in_place ? last_group->emplace(nullptr) : aside.emplace();
        uint32_t options = 0;
        bool const command_read =
            read_client_command(symbols, read, members, command, reader_flags, hash, domain, {}, movable, options);
        // A command that failed may stop before or after its options were set: it is asked itself.
        if (!command_read) options = static_cast<uint32_t>(command.options());
        if ((options & CommandBits::kOptionUniqueHash) != 0) unique_hash_ = true;

        uint32_t index = static_cast<uint32_t>(placed_at);
        if (!in_place || domain != last_domain) {
            Command moved = std::move(command);
            if (in_place) last_group->remove(last_group->find(placed_at));
            if (last_group == nullptr || domain != last_domain) {
                auto const [entry, added] = request.command_groups.try_emplace(domain);
                last_group = &entry->second;
                last_domain = domain;
                last_key_seed = command_key_seed(domain.c_str());
                last_group->set_domain(domain.c_str());
                // At most the commands still to come join it.
                if (added) last_group->reserve(static_cast<std::size_t>(count - position));
            }
            index = static_cast<uint32_t>(last_group->size());
            last_group->add(std::move(moved));
        }
        request.command_order.append(command_key_at(last_key_seed, index), position);
        failed = !command_read;
        return command_read;
    });
    if (failed) {
        request.error_code = read.result();
        out = std::move(read);
    }
    return out;
}

ResultPair& OrvixJsonProtocol::decode_extension_message(ResultPair& out, std::string_view buffer, MessageSlot& slot,
                                                        bool& from_extension) {
    if (buffer.empty()) {
        out = ResultPair(ErrorValue::PROTOCOL, kEmptyRequest);
        return out;
    }
    std::string_view const text = without_trailing_nuls(buffer);
    Value root;
    ResultPair parsed = Json::parse_buffer_into(text.data(), text.size(), root, {});
    if (parsed.result() != ErrorValue::SUCCESS) {
        out = std::move(parsed);
        return out;
    }
    if (root.type() != ValueType::Struct && root.type() != ValueType::Map) {
        out = ResultPair(ErrorValue::PROTOCOL, kInvalidType);
        return out;
    }
    if (root.contains(kHandshakeBits[0].member)) {
        uint16_t bits = 0;
        for (HandshakeBit const& entry : kHandshakeBits) {
            ConstValueRef const member = root[entry.member];
            if (member.type() == ValueType::Bool && member.get_bool()) bits |= entry.bit;
        }
        slot = bits;
        out = ResultPair(ErrorValue::SUCCESS);
        return out;
    }
    ConstValueRef const server_id = root[kServerId];
    if (server_id.type() == ValueType::String && std::string_view(server_id.get_string()) == kExtensionServerId) {
        from_extension = true;
    }
    std::shared_ptr<RequestData> request = RequestData::create();
    Session session;
    // Only a message of the extension itself names domains; any other keeps every symbol whole, in one group.
    uint32_t const flags = from_extension ? kDecodeResolveDomain : kDecodeNoDefaultDomain;
    if (read_fields(root, *request, session, flags, true) != ErrorValue::SUCCESS) {
        out = ResultPair(request->error_code, request->error_reason);
        return out;
    }
    slot = std::move(request);
    out = ResultPair(ErrorValue::SUCCESS);
    return out;
}

ResultPair& OrvixJsonProtocol::parse_payload(ResultPair& out, std::string_view buffer, Value& value, Context* context,
                                             RequestData* request, char const* source) {
    if (buffer.empty()) {
        out = ResultPair(ErrorValue::SYNTAX);
        return out;
    }
    request_hash_ = 0;
    std::string_view const text = without_trailing_nuls(buffer);
    Value root;
    out = Json::parse_buffer_into(text.data(), text.size(), root, source != nullptr ? source : "");
    if (out.result() != ErrorValue::SUCCESS) return out;

    bool const is_object = root.type() == ValueType::Struct || root.type() == ValueType::Map;
    if (context != nullptr && is_object) {
        if (ConstValueRef const given = root[kContext]; given.bound()) {
            if (context_from_json(out, given, *context, kPayloadContextFlags, {}).result() != ErrorValue::SUCCESS) {
                return out;
            }
            if (context->request_type() == RequestType::ReadWrite) unique_hash_ = true;
            ValueRef(root).get_object().remove(kContext);
        }
        if (request != nullptr && root.contains(kCommands)) {
            CommandGroup& group = request->command_groups[context->domain()];
            group.set_domain(context->domain());
            uint32_t command_hash = 0;
            if (read_commands(out, root[kCommands], *request, command_hash, context->session(), 0, true).result() !=
                ErrorValue::SUCCESS) {
                return out;
            }
            ValueRef(root).get_object().remove(kCommands);
        }
    }
    if (check_json_keys(out, root, kPayloadKeyCheck, {}, false).result() != ErrorValue::SUCCESS) return out;
    value = std::move(root);
    out = ResultPair(ErrorValue::SUCCESS);
    return out;
}

ErrorValue OrvixJsonProtocol::encode_response(RequestData& request, Session const& session, char const* server_id,
                                              std::string& out) {
    return build_response(request, session, server_id, out, 0, nullptr);
}

ErrorValue OrvixJsonProtocol::build_response(RequestData& request, Session const& session, char const* server_id,
                                             std::string& out, uint32_t writer_flags,
                                             AnswerOverrides const* overrides) {
    // The answer is written as text straight from the request, member by member in the order a Struct keeps
    // them (by name); only the small error and timing objects are built as values first.
    auto node_of = [](ConstValueRef value) {
        return reinterpret_cast<Detail::ValueNode const*>(value.native_handle());
    };

    std::size_t total = 0;
    for (auto const& [domain, group] : request.command_groups) total += group.size();
    std::vector<PlacedCommand> placed(total);
    // The order stays in the request for its next answer; what this answer has used up is kept aside.
    std::vector<bool> taken(total, false);
    std::string const& framework =
        overrides != nullptr ? overrides->framework_api_version : request.framework_api_version;
    bool const newer_framework = Strings::compare_versions(framework.c_str(), kOldestFramework) == 2;
    // A request of one domain whose commands all stand where their index puts them needs no search: each
    // key is checked against the key of its one position. Otherwise the positions by key, flat and in key
    // order: one walk over the map instead of one search per command.
    bool in_order = request.command_groups.size() == 1 && request.command_order.size() == total;
    if (in_order) {
        uint32_t const domain_seed = command_key_seed(request.command_groups.begin()->second.domain());
        for (auto const& [key, list] : request.command_order) {
            if (list.size() != 1 || list.front() >= total) {
                in_order = false;
                break;
            }
            if (command_key_at(domain_seed, static_cast<uint32_t>(list.front())) != key) {
                in_order = false;
                break;
            }
        }
    }
    PositionIndex positions;
    if (!in_order) {
        positions.reserve(request.command_order.size());
        for (auto const& [key, list] : request.command_order) positions.emplace_back(key, &list);
    }
    Value error;
    for (auto const& entry : request.command_groups) {
        write_group_commands(entry.second, request, in_order, positions, overrides, taken, placed, error);
    }
    if (error.type() == ValueType::Null && request.error_code != ErrorValue::SUCCESS) {
        ValueRef const object(error);
        put(object, kCode, Value(static_cast<int>(static_cast<int32_t>(request.error_code))));
        put(object, kMessage, Value(error_value_name(request.error_code)));
        put(object, kReason,
            Value(request.error_reason.empty() ? error_value_message(request.error_code, false)
                                               : request.error_reason));
    }
    Value timing;
    if (!request.server_timing.empty()) {
        auto& marks = request.server_timing;
        std::stable_sort(marks.begin(), marks.end(),
                         [](ServerTimingMark const& a, ServerTimingMark const& b) { return a.time < b.time; });
        VectorView const list = ValueRef(timing).ensure_vector();
        for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
            Value entry;
            put(entry, kName, Value(std::string_view(marks[i].name)));
            // Through double: the difference of two marks of any value stays defined.
            put(entry, kValue,
                Value((static_cast<double>(marks[i + 1].time) - static_cast<double>(marks[i].time)) / 1000000.0));
            list << std::move(entry);
        }
    }
    Value request_type;
    request_type_to_json(static_cast<RequestType>(request.request_type), request_type, kJsonEnumNames);

    ErrorValue written = ErrorValue::SUCCESS;
    {
        Detail::JsonPieces pieces(out);
        BufferedPieces text(pieces);
        text.raw(R"({"apiVersion":)");
        text.integer(static_cast<int64_t>(kAnswerApiVersion));
        text.raw(R"(,"commands":[)");
        // The commands stand at their request positions; the holes of skipped or unwritten ones go.
        uint32_t const command_flags = kCommandClientForm | (file_mode_ ? kCommandNoTimes : 0u) | writer_flags;
        CommandSymbolContext const symbols{symbol_storage_, &session};
        bool first = true;
        for (PlacedCommand const& slot : placed) {
            if (slot.command == nullptr) continue;
            CommandTextExtras extras;
            extras.after_another = !first;
            first = false;
            if (slot.position && newer_framework) extras.command_index = slot.position;
            extras.customer_data = slot.customer_data;
            command_to_json_text(symbols, *slot.command, command_flags, extras, 2, text);
        }
        text.raw("]");
        std::string const& customer_data = overrides != nullptr ? overrides->customer_data : request.customer_data;
        if (!customer_data.empty()) {
            text.raw(R"(,"customerData":)");
            text.string(customer_data);
        }
        if (error.type() != ValueType::Null) {
            text.raw(R"(,"error":)");
            text.node(node_of(error), kEnvelopeDepth);
        }
        text.raw(R"(,"id":)");
        text.number(overrides != nullptr ? overrides->id : request.id);
        if (!(request.request_type == RequestData::kReadWrite && request.interval_time == 0)) {
            text.raw(R"(,"intervalTime":)");
            text.integer(static_cast<uint64_t>(request.interval_time));
        }
        text.raw(R"(,"requestType":)");
        text.node(node_of(request_type), kEnvelopeDepth);
        if (!file_mode_) {
            text.raw(R"(,"serverId":)");
            text.string(server_id != nullptr ? server_id : "");
        }
        if (timing.type() != ValueType::Null) {
            text.raw(R"(,"serverTiming":)");
            text.node(node_of(timing), kEnvelopeDepth);
        }
        if (!file_mode_ && session.id()[0] != '\0') {
            text.raw(R"(,"sessionId":)");
            text.string(session.id());
        }
        text.raw("}");
        text.flush();
        written = pieces.finish();
    }
    if (written != ErrorValue::SUCCESS) {
        RequestData failed_request;
        failed_request.request_type = request.request_type;
        failed_request.id = request.id;
        failed_request.error_code = ErrorValue::ENCODE;
        return build_response(failed_request, session, server_id, out, 0, nullptr);
    }
    return ErrorValue::SUCCESS;
}

void OrvixJsonProtocol::write_group_commands(CommandGroup const& group, RequestData const& request, bool in_order,
                                             PositionIndex const& positions, AnswerOverrides const* overrides,
                                             std::vector<bool>& taken, std::vector<PlacedCommand>& placed,
                                             Value& error) {
    ICommandGroupMapper const* const mapper = group.mapper();
    uint32_t const change_state = mapper != nullptr ? mapper->state() : 0;
    bool const forced =
        (change_state & (static_cast<uint32_t>(ChangeState::FORCE) | static_cast<uint32_t>(ChangeState::RUN_ONCE))) !=
        0;
    bool const write_all =
        request.request_type != RequestData::kSubscription || forced || (overrides != nullptr && overrides->write_all);

    bool written = false;
    // command_key of each index, with the domain's part hashed once for the group.
    uint32_t const domain_seed = command_key_seed(group.domain());
    std::size_t const count = group.size();
    for (std::size_t index = 0; index < count; ++index) {
        Command const& command = *group[index];
        if (!write_all && !command.changed()) continue;
        int32_t const key = command_key_at(domain_seed, static_cast<uint32_t>(index));
        std::string const* customer_data = nullptr;
        if (overrides != nullptr) {
            auto const data = overrides->customer_data_by_command.find(key);
            if (data != overrides->customer_data_by_command.end()) customer_data = &data->second;
        }
        if (in_order) {
            PlacedCommand& slot = placed[index];
            slot.command = &command;
            slot.position = index;
            slot.customer_data = customer_data;
            written = true;
            continue;
        }
        // A key's positions are used from the front, one per written command. The keys are hashes, so
        // the search's steps are unpredictable: it halves without branching.
        auto const* found = positions.data();
        for (std::size_t length = positions.size(); length > 1;) {
            std::size_t const half = length / 2;
            found += static_cast<std::size_t>(found[half - 1].first < key) * half;
            length -= half;
        }
        if (!positions.empty() && found->first < key) ++found;
        bool placed_at_position = false;
        uint64_t position = 0;
        if (found != positions.data() + positions.size() && found->first == key) {
            for (uint64_t const candidate : *found->second) {
                if (candidate < taken.size() && taken[candidate]) continue;
                if (candidate >= taken.size()) taken.resize(candidate + 1, false);
                taken[candidate] = true;
                position = candidate;
                placed_at_position = true;
                break;
            }
        }
        // The slot is filled field by field: a whole PlacedCommand built aside and copied in would be read
        // back right after its parts were written, which stalls.
        if (placed_at_position && position >= placed.size()) placed.resize(position + 1);
        PlacedCommand& slot = placed_at_position ? placed[position] : placed.emplace_back();
        slot.command = &command;
        slot.position.reset();
        if (placed_at_position) slot.position = position;
        slot.customer_data = customer_data;
        written = true;
    }
    if (written && group.result() != 0) write_group_error(group, error);
}

void OrvixJsonProtocol::write_group_error(CommandGroup const& group, Value& error) {
    auto const result = static_cast<ErrorValue>(static_cast<int32_t>(group.result()));
    ICommandGroupMapper const* const mapper = group.mapper();
    uint32_t const group_flags = mapper != nullptr ? mapper->state_flags() : 0;
    std::string message;
    std::string reason;
    if ((group_flags & static_cast<uint32_t>(CommandGroupFlag::ServerError)) != 0) {
        message = error_value_name(result);
        reason = error_value_message(result, false);
    } else if (symbol_storage_ != nullptr) {
        message = symbol_storage_->domain_status_text(group.domain(), static_cast<int32_t>(group.result())).name();
    }

    // An earlier group's error is added to.
    ValueRef const object(error);
    if (object.type() != ValueType::Struct) object.set_type(ValueType::Struct);
    if (std::string_view(group.domain()) == kServerDomain) {
        put(object, kCode, Value(static_cast<int>(static_cast<int32_t>(group.result()))));
        set_text_member(object, kMessage, message);
        set_text_member(object, kReason, reason);
    } else {
        if (!object.contains(kCode)) {
            put(object, kCode, Value(static_cast<int>(ErrorValue::EXTENSION)));
            put(object, kMessage, Value(error_value_name(ErrorValue::EXTENSION)));
            put(object, kReason, Value(error_value_message(ErrorValue::EXTENSION, false)));
        }
        if (!object.contains(kErrors) || object[kErrors].type() != ValueType::Vector) {
            put(object, kErrors, Value());
            object[kErrors].set_type(ValueType::Vector);
        }
        Value entry;
        put(entry, kCode, Value(static_cast<unsigned int>(group.result())));
        set_text_member(entry, kDomain, group.domain());
        set_text_member(entry, kMessage, message);
        set_text_member(entry, kReason, reason);
        object[kErrors].ensure_vector() << std::move(entry);
    }
}

ErrorValue OrvixJsonProtocol::encode_json_message(ConstValueRef value, std::string& out, JsonMessageFormat format) {
    if (format == JsonMessageFormat::ValueForm) {
        Value json;
        to_json_value(value, json, kJsonValueFormFlags);
        return ConstValueRef(json).encode_json(out, JsonEncodeFlags::Pretty).result();
    }
    JsonEncodeFlags const flags = format == JsonMessageFormat::Compact
                                      ? JsonEncodeFlags::Int64AsBinary
                                      : JsonEncodeFlags::Int64AsBinary | JsonEncodeFlags::Pretty;
    return value.encode_json(out, flags).result();
}

}  // namespace OrvixSrv
