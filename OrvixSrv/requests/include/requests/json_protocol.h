#pragma once

// The JSON request protocol: a client's request text into a RequestData (the header members and one command
// group per domain, each holding that domain's commands in request order) and the finished RequestData back
// into the answer text. The same shape carries the messages of script extension processes and the payloads
// of pipe texts, remote answers and configuration files.
//
// One protocol object is made per message on the caller's stack and used by one thread; it keeps only the
// running hash of the message in hand, so an object is never reused for a second request.
//
// Input buffers are a byte count and a pointer (std::string_view); nothing is read past the count. Every
// failure of a decode leaves its code and the offending member's name (or the parser's text) in the
// RequestData, which the caller then answers with encode_response.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Value.h"
#include "OrvixSrv/raw/value_node.h"
#include "config/symbol_storage.h"
#include "requests/request_data.h"

namespace OrvixSrv {

// Decode flag bits.
inline constexpr uint32_t kDecodeResolveDomain = 0x4000;      // resolve each command's domain from its symbol
inline constexpr uint32_t kDecodeNoDefaultDomain = 0x100000;  // no domain at all: one group under ""

// The answer's "apiVersion", which clients check.
inline constexpr int kAnswerApiVersion = 25;

// What a subscription answer replaces when a request is answered again.
struct AnswerOverrides {
    double id = 0;
    std::string customer_data;
    std::string framework_api_version;
    // Every command, also those that did not change.
    bool write_all = false;
    // By command key (the domain name hashed with the command's index in its group).
    std::map<int32_t, std::string> customer_data_by_command;
};

// Handshake bits of a script extension process.
inline constexpr uint16_t kExtensionDebuggerAttached = 0x01;
inline constexpr uint16_t kExtensionOnCreateWebsocket = 0x02;
inline constexpr uint16_t kExtensionOnCloseWebsocket = 0x04;
inline constexpr uint16_t kExtensionOnConfigChange = 0x08;
inline constexpr uint16_t kExtensionOnSubscribe = 0x10;
inline constexpr uint16_t kExtensionOnUnsubscribe = 0x20;
inline constexpr uint16_t kExtensionOnEvent = 0x40;
inline constexpr uint16_t kExtensionReadValueCaching = 0x80;

// One message of a script extension process: nothing yet, its handshake bits, or a request in request shape.
using MessageSlot = std::variant<std::monostate, uint16_t, std::shared_ptr<RequestData>>;

// The key under which a command's positions are kept: its domain name hashed with its index in the group.
int32_t command_key(char const* domain, uint32_t index) noexcept;

// The header members of a request as the decoder reads them, from a parsed request object or straight from the
// request's text; an unbound member is missing.
class RequestEnvelope {
public:
    enum Name : uint8_t {
        kIdMember,
        kSessionIdMember,
        kServerIdMember,
        kRequestTypeMember,
        kIntervalTimeMember,
        kCustomerDataMember,
        kErrorMember,
        kCommandsMember,
        kEnvelopeCount,
    };

    void note(Name name, Detail::ValueNode const* value) noexcept {
        values_[name] = value;
        present_ |= uint32_t{1} << name;
    }
    ConstValueRef get(Name name) const noexcept {
        if ((present_ & (uint32_t{1} << name)) == 0) return ConstValueRef();
        return ConstValueRef(reinterpret_cast<Detail::ValueNodeTag const*>(values_[name]));
    }

private:
    uint32_t present_ = 0;
    // Set where `present_` has the bit.
    Detail::ValueNode const* values_[kEnvelopeCount];
};

class IOrvixProtocol {
public:
    virtual ErrorValue encode_response(RequestData& request, Session const& session, char const* server_id,
                                       std::string& out) = 0;
    virtual ErrorValue decode_request(std::string_view buffer, RequestData& request, Session& session) = 0;
    virtual ~IOrvixProtocol() = default;
};

// How encode_json_message writes a value: itself, compact or pretty, or its values' JSON form (64-bit
// integers as base64, structs with their type), pretty.
enum class JsonMessageFormat : int { Compact = 0, Pretty = 1, ValueForm = 2 };

class OrvixJsonProtocol : public IOrvixProtocol {
public:
    // In file mode the answer goes into a file: no session or server id, no processing times.
    explicit OrvixJsonProtocol(bool file_mode);

    // Not owned; resolves the commands' domains and gives the domains' status texts.
    void set_symbol_storage(ISymbolStorage* storage) noexcept { symbol_storage_ = storage; }

    // Appends the answer to `out`; writer flags 0 and no overrides.
    ErrorValue encode_response(RequestData& request, Session const& session, char const* server_id,
                               std::string& out) override;
    // A request of a WebSocket connection: decode_text with kDecodeResolveDomain. "sessionId" goes into
    // `session`, never into the request's own session.
    ErrorValue decode_request(std::string_view buffer, RequestData& request, Session& session) override;

    ErrorValue decode_text(std::string_view buffer, RequestData& request, Session& session, uint32_t flags);
    ErrorValue decode_fields(ConstValueRef root, RequestData& request, Session& session, uint32_t flags);
    ResultPair& decode_commands(ResultPair& out, ConstValueRef root, RequestData& request, uint32_t& hash,
                                Session const& session, uint32_t flags);

    ResultPair& decode_extension_message(ResultPair& out, std::string_view buffer, MessageSlot& slot,
                                         bool& from_extension);
    // With a context, "context" is read into it and removed; with a request too, "commands" are decoded into
    // it and removed. What is left must have valid member names at every depth and goes to `value`.
    ResultPair& parse_payload(ResultPair& out, std::string_view buffer, Value& value, Context* context,
                              RequestData* request, char const* source);

    // Sorts the request's server timing in place; its command positions stay as they are, so a subscription
    // can be answered again.
    ErrorValue build_response(RequestData& request, Session const& session, char const* server_id, std::string& out,
                              uint32_t writer_flags, AnswerOverrides const* overrides);

    static ErrorValue encode_json_message(ConstValueRef value, std::string& out, JsonMessageFormat format);

private:
    // With `movable` the tree under `root` belongs to this decode, and the commands' values are moved out of it.
    ErrorValue read_fields(ConstValueRef root, RequestData& request, Session& session, uint32_t flags, bool movable);
    // The header members, then the commands through `read_commands_of_request(ResultPair& out, uint32_t&
    // hash)`, which gives `out` back.
    template <class ReadCommands>
    ErrorValue read_request(RequestEnvelope const& envelope, RequestData& request, Session& session,
                            ReadCommands&& read_commands_of_request);
    // The elements of a "commands" member (unbound when there is none).
    ResultPair& read_commands(ResultPair& out, ConstValueRef commands, RequestData& request, uint32_t& hash,
                              Session const& session, uint32_t flags, bool movable);
    // The command objects that `commands.each_command(visit)` hands to `visit(position, ClientMembers)` (which
    // answers false to stop), out of `count` elements.
    template <class Commands>
    ResultPair& read_command_list(ResultPair& out, uint64_t count, Commands const& commands, RequestData& request,
                                  uint32_t& hash, Session const& session, uint32_t flags, bool movable);

    // A command of the answer at its place, with what the overrides give it.
    struct PlacedCommand {
        Command const* command = nullptr;
        std::optional<uint64_t> position;
        std::string const* customer_data = nullptr;
    };
    // A request's command positions by key, in key order.
    using PositionIndex = std::vector<std::pair<int32_t, CommandPositions const*>>;
    // Places the group's commands that the answer holds and adds the group's failure to `error`. With
    // `in_order` each command's position is its index and `positions` is not used.
    void write_group_commands(CommandGroup const& group, RequestData const& request, bool in_order,
                              PositionIndex const& positions, AnswerOverrides const* overrides,
                              std::vector<bool>& taken, std::vector<PlacedCommand>& placed, Value& error);
    void write_group_error(CommandGroup const& group, Value& error);

    bool file_mode_;
    uint32_t request_hash_ = 0;
    ISymbolStorage* symbol_storage_ = nullptr;
    bool unique_hash_ = false;
};

}  // namespace OrvixSrv
