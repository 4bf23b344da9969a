#pragma once

// The JSON forms of one command and of a command group.
//
// The client form is what browsers and remote servers send inside a request ("symbol", "writeValue", the
// paging members, "commandOptions" ...) and get back inside the answer ("symbol", "readValue", "error"
// ...). Reading it also resolves which domain serves the command, from the configured symbols, and builds
// the command hash by which identical subscriptions share one run: the hash covers, in this order, the
// resolved DOMAIN, "limit", "offset", "orderBy", "filter", "filterMap", "maxSubSymbolDepth", the symbol
// text, the version, the options, the extension data and (XORed in) the write value; "customerData" and
// "symbolOptions" (the version of a listing the client holds) do not take part.
//
// The full form carries every server-side member ("name", "domain", "mapping", "result", "flags", "path"
// ...); commands travel in it inside the server's own messages and log copies.
//
// Readers stop at the first failure and return it in `out`; the command keeps what was set before it.
// Writers replace the target with a Struct and do not fail.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "Helper/server_names.h"
#include "OrvixSrv/Command.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"
#include "OrvixSrv/raw/json.h"
#include "config/symbol_storage.h"
#include "values/json_enum_form.h"

namespace OrvixSrv {

// Bits of the form word that the command form reads besides those of the record forms.
inline constexpr JsonFormFlags kCommandWriteReadValue = 0x0020;     // full form writer: "readValue"
inline constexpr JsonFormFlags kCommandWriteHash = 0x0200;          // full form writer: "hash"
inline constexpr JsonFormFlags kCommandNoExtras = 0x1000;           // no "extensionData" nor processing times
inline constexpr JsonFormFlags kCommandClientForm = 0x2000;         // the client form, both ways
inline constexpr JsonFormFlags kCommandResolveDomain = 0x4000;      // read: resolve the domain; write: mapping
inline constexpr JsonFormFlags kCommandNoTimes = 0x8000;            // client form writer: no processing times
inline constexpr JsonFormFlags kCommandNoWriteValueHash = 0x10000;  // client form reader
// Any of these bits means the form is not a client's session form: no handshake options, no time spans.
inline constexpr JsonFormFlags kCommandSessionlessMask = 0x1243;
inline constexpr JsonFormFlags kCommandTimeSpanReadMask = 0x0243;

// State bits of a command that have no name of their own.
inline constexpr uint32_t kStateHasWriteValue = 0x20000;       // the request carried a "writeValue"
inline constexpr uint32_t kStateWriteNullReadValue = 0x40000;  // "readValue" is answered even when null
inline constexpr uint32_t kStateMethodSubsymbol = 0x100000;    // a method sub-symbol was resolved

// Where a command's domain is looked up, and for whom. Without storage nothing is resolved and no
// handshake options apply.
struct CommandSymbolContext {
    ISymbolStorage* storage = nullptr;
    Session const* session = nullptr;
};

// The members of a client-form command that the reader knows, found in one walk over the command (its object
// or its text) instead of one look-up per name; an unbound member is missing. A mask tells the members that are present, so that
// the record is cleared in one store (every command makes one).
class ClientMembers {
public:
    enum Name : uint8_t {
        kSymbolMember,
        kVersionMember,
        kLimitMember,
        kOffsetMember,
        kOrderByMember,
        kFilterMember,
        kFilterMapMember,
        kMaxSubSymbolDepthMember,
        kCommandOptionsMember,
        kDisabledCommandOptionsMember,
        kCustomerDataMember,
        kExtensionDataMember,
        kReadValueMember,
        kWriteValueMember,
        kErrorMember,
        kSymbolOptionsMember,
        kNameCount,
    };

    void note(Name name, Detail::ValueNode const* value) noexcept {
        values_[name] = value;
        present_ |= uint32_t{1} << name;
    }
    // A "symbol" that is a string read where it stands in the request text, without a node: `text` is the
    // string's text (it holds no escape, so it is the text a node would hold). It stands for the member
    // as a String node would.
    void note_symbol_text(std::string_view text) noexcept {
        symbol_text_ = text;
        present_ |= bit(kSymbolMember);
        symbol_in_text_ = true;
    }
    bool symbol_in_text() const noexcept { return symbol_in_text_; }
    std::string_view symbol_text() const noexcept { return symbol_text_; }
    // Whether "symbol" is present as a String.
    bool symbol_is_string() const noexcept;

    static constexpr uint32_t bit(Name name) noexcept { return uint32_t{1} << name; }
    // Whether any of the members whose bits `names` holds is present.
    bool any_of(uint32_t names) const noexcept { return (present_ & names) != 0; }

    ConstValueRef symbol() const noexcept { return get(kSymbolMember); }
    ConstValueRef version() const noexcept { return get(kVersionMember); }
    ConstValueRef limit() const noexcept { return get(kLimitMember); }
    ConstValueRef offset() const noexcept { return get(kOffsetMember); }
    ConstValueRef order_by() const noexcept { return get(kOrderByMember); }
    ConstValueRef filter() const noexcept { return get(kFilterMember); }
    ConstValueRef filter_map() const noexcept { return get(kFilterMapMember); }
    ConstValueRef max_sub_symbol_depth() const noexcept { return get(kMaxSubSymbolDepthMember); }
    ConstValueRef command_options() const noexcept { return get(kCommandOptionsMember); }
    ConstValueRef disabled_command_options() const noexcept { return get(kDisabledCommandOptionsMember); }
    ConstValueRef customer_data() const noexcept { return get(kCustomerDataMember); }
    ConstValueRef extension_data() const noexcept { return get(kExtensionDataMember); }
    ConstValueRef read_value() const noexcept { return get(kReadValueMember); }
    ConstValueRef write_value() const noexcept { return get(kWriteValueMember); }
    ConstValueRef error() const noexcept { return get(kErrorMember); }
    ConstValueRef symbol_options() const noexcept { return get(kSymbolOptionsMember); }

private:
    ConstValueRef get(Name name) const noexcept {
        if ((present_ & (uint32_t{1} << name)) == 0) return ConstValueRef();
        return ConstValueRef(reinterpret_cast<Detail::ValueNodeTag const*>(values_[name]));
    }

    uint32_t present_ = 0;
    bool symbol_in_text_ = false;
    std::string_view symbol_text_;
    // Set where `present_` has the bit (the symbol's only when it is not in the text).
    Detail::ValueNode const* values_[kNameCount];
};

// The member of the client form that `name` names, or kNameCount for another name.
ClientMembers::Name client_member_name(std::string_view name) noexcept;
// The members of the command object `source`, read from its node in place.
ClientMembers client_members(ConstValueRef source) noexcept;

// `domain` comes in as the default domain and goes out as the domain that serves the command (client
// form). `path` prefixes the member names in error texts ("" inside requests).
ResultPair& command_from_json(CommandSymbolContext const& symbols, ResultPair& out, ConstValueRef source,
                              Command& command, JsonFormFlags flags, uint32_t& hash, std::string& domain,
                              std::string_view path);
// command_from_json over a command object that the caller gives up: its member values are moved into the
// command where their conversion would copy them unchanged, which leaves those members unspecified.
ResultPair& command_from_json_moving(CommandSymbolContext const& symbols, ResultPair& out, ValueRef source,
                                     Command& command, JsonFormFlags flags, uint32_t& hash, std::string& domain,
                                     std::string_view path);
// The client form of command_from_json, or with `movable` of command_from_json_moving, for a reader of many
// commands whose `out` is a success without text when it calls: `out` is written only on failure, which
// the answer tells (false). `options` receives the options the command was given.
bool read_client_command(CommandSymbolContext const& symbols, ResultPair& out, ConstValueRef source, Command& command,
                         JsonFormFlags flags, uint32_t& hash, std::string& domain, std::string_view path, bool movable,
                         uint32_t& options);
// The same over the members of a command object found already.
bool read_client_command(CommandSymbolContext const& symbols, ResultPair& out, ClientMembers const& members,
                         Command& command, JsonFormFlags flags, uint32_t& hash, std::string& domain,
                         std::string_view path, bool movable, uint32_t& options);
ResultPair& command_from_json_without_session(ResultPair& out, ConstValueRef source, Command& command,
                                              JsonFormFlags flags, std::string_view path);

void command_to_json(CommandSymbolContext const& symbols, Command const& command, ValueRef target, JsonFormFlags flags);
void command_to_json_without_session(Command const& command, ValueRef target, JsonFormFlags flags);

// What the answer writer puts into a client-form command besides the command's own members.
struct CommandTextExtras {
    std::optional<uint64_t> command_index;       // "commandIndex"
    std::string const* customer_data = nullptr;  // replaces "customerData", also when empty
    bool after_another = false;                  // a comma goes before the object
};

// JsonPieces with the fixed texts gathered in a small buffer of its own and handed over in one piece before
// the next piece the SDK writes, so that a command's member names, brackets and plain texts cost one call
// instead of one each. Plain texts (printable ASCII without quote or backslash) and integral numbers are
// written here exactly as the SDK's writer writes them. `flush` must come before the pieces are finished.
class BufferedPieces {
public:
    explicit BufferedPieces(Detail::JsonPieces& pieces) noexcept : pieces_(pieces) {}
    BufferedPieces(BufferedPieces const&) = delete;
    BufferedPieces& operator=(BufferedPieces const&) = delete;

    [[gnu::always_inline]] void raw(std::string_view text) noexcept {
        if (text.size() > sizeof buffer_ - used_) {
            flush();
            if (text.size() > sizeof buffer_) {
                pieces_.raw(text);
                return;
            }
        }
        std::memcpy(buffer_ + used_, text.data(), text.size());
        used_ += text.size();
    }
    // As JsonPieces::string: the text ends at a NUL byte.
    void string(std::string_view text) noexcept {
        if (text.size() + 2 <= sizeof buffer_ && is_plain(text)) {
            if (text.size() + 2 > sizeof buffer_ - used_) flush();
            char* p = buffer_ + used_;
            *p++ = '"';
            std::memcpy(p, text.data(), text.size());
            p[text.size()] = '"';
            used_ += text.size() + 2;
            return;
        }
        flush();
        pieces_.string(text);
    }
    void node(Detail::ValueNode const* node, unsigned depth) noexcept {
        flush();
        pieces_.node(node, depth);
    }
    void number(double value) noexcept;
    void integer(int64_t value) noexcept;
    void integer(uint64_t value) noexcept;
    void flush() noexcept {
        if (used_ == 0) return;
        pieces_.raw(std::string_view(buffer_, used_));
        used_ = 0;
    }

private:
    static bool is_plain(std::string_view text) noexcept {
        // Eight bytes at a time: a byte below 0x20, from 0x80 up, or equal to a quote or a backslash sets
        // the high bit of its lane.
        constexpr uint64_t kOnes = 0x0101010101010101u;
        constexpr uint64_t kHighs = 0x8080808080808080u;
        std::size_t i = 0;
        for (; i + 8 <= text.size(); i += 8) {
            uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            uint64_t const quote = word ^ (kOnes * '"');
            uint64_t const backslash = word ^ (kOnes * '\\');
            uint64_t const special = (word - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes);
            if (((special & ~word) | word) & kHighs) return false;
        }
        for (char const c : text.substr(i)) {
            auto const byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') return false;
        }
        return true;
    }
    // Room for the longest integer and its sign, or flushed first.
    char* room(std::size_t n) noexcept {
        if (n > sizeof buffer_ - used_) flush();
        return buffer_ + used_;
    }

    Detail::JsonPieces& pieces_;
    std::size_t used_ = 0;
    char buffer_[1024];
};

// The client form as JSON text, written into `text`: the text of command_to_json with kCommandClientForm
// (members in name order) and the extras, written straight from the command. `depth` is the level of the
// command object in the whole text, for the writer's nesting limit; a text or value that cannot be written
// fails `text`.
void command_to_json_text(CommandSymbolContext const& symbols, Command const& command, JsonFormFlags flags,
                          CommandTextExtras const& extras, unsigned depth, BufferedPieces& text);

// The "error" member of a client-form command. It is read only while the command's result is SUCCESS or
// EXTENSION; with `required` a missing member, "code" or "reason" is REQUIRED_FIELD.
ResultPair& command_error_from_json(ResultPair& out, ConstValueRef source, Command& command, std::string_view path,
                                    bool required);
void command_error_to_json(CommandSymbolContext const& symbols, Command const& command, ValueRef target);

// "processedStart" and "processedEnd" of a command object, for the times after 1970-01-01.
void command_times_to_json(Command const& command, ValueRef target, JsonFormFlags flags);
// With `as_time_span` a duration text is taken as that many nanoseconds; any other text must be a date-time.
ResultPair& processed_time_from_json(ResultPair& out, ConstValueRef source, Timestamp& time, JsonFormFlags flags,
                                     std::string_view path, bool as_time_span);

// "domain", "result", "commands" (left out for an empty group), "changeState" and "flags" (left out, and
// skipped when read, under 0x1000 or 0x40000). The commands are in the full form.
void command_group_to_json(CommandGroup const& group, ValueRef target, JsonFormFlags flags);
ResultPair& command_group_from_json(ResultPair& out, ConstValueRef source, CommandGroup& group, JsonFormFlags flags,
                                    std::string_view path);

}  // namespace OrvixSrv
