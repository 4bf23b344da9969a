/*
 * Converts commands and command groups between their objects and JSON value trees, in two layouts:
 * a short client form and a full form that also carries the mapper's state, with
 * kCommandClientForm choosing between them. The client reader collects the known members in one
 * pass and then applies them in a fixed order while folding parts of them into a running hash, so
 * the order of its steps decides the hash. The full reader looks members up by name through a
 * small helper that shares the caller's result. Readers stop at the first failure and leave what
 * was already set in the command. Writing fills a Struct, or streams the client form as text, and
 * both writers of that form have to stay in step.
 */
#include "command_json_form.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "Helper/error_values.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/json_text.h"
#include "Helper/symbol_path.h"
#include "Helper/time_text.h"
#include "Helper/value_hash.h"
#include "Helper/value_paging.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Views.h"
#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "config/command_mapping.h"
#include "json_member_names.h"
#include "objects/filter.h"
#include "requests/command_bits.h"
#include "values/json_value_form.h"

namespace OrvixSrv {

namespace {

using CommandBits::bit;
using CommandBits::kOptionProcessTimingAsTimespan;
using CommandBits::kOptionSendErrorMessage;
using CommandBits::kOptionSendWriteValue;
using CommandBits::kOptionUniqueHash;
using CommandBits::succeeded;

// Member names shared by the readers and writers below. client_member_name finds the client form's
// names by their length first, so changing one of those texts also means moving it to the case for
// its new length.
constexpr char const kSymbol[] = "symbol";
constexpr char const kVersion[] = "version";
constexpr char const kCommandOptions[] = "commandOptions";
constexpr char const kDisabledCommandOptions[] = "disabledCommandOptions";
constexpr char const kExtensionData[] = "extensionData";
constexpr char const kReadValue[] = "readValue";
constexpr char const kWriteValue[] = "writeValue";
constexpr char const kSymbolOptionsMember[] = "symbolOptions";
constexpr char const kProcessedStart[] = "processedStart";
constexpr char const kProcessedEnd[] = "processedEnd";
constexpr char const kPaging[] = "paging";
constexpr char const kComment[] = "comment";
constexpr char const kMapping[] = "mapping";
constexpr char const kOptions[] = "options";
constexpr char const kResult[] = "result";
constexpr char const kExtensionResult[] = "extensionResult";
constexpr char const kResultString[] = "resultString";
constexpr char const kPath[] = "path";
constexpr char const kSymbolName[] = "symbolName";
constexpr char const kFlags[] = "flags";
constexpr char const kHash[] = "hash";
constexpr char const kChangeState[] = "changeState";

constexpr char const kErrorObjectText[] = "error object";
constexpr char const kFilterConvertFailed[] = "Unable to convert the given filter to the object format: ";

// Conversion words of the member values.
constexpr uint32_t kConvertAndHash = 0x300;
// This bit is contained in the 0x300 above. The read value is converted with it alone, and the
// hash variable passed along is then dropped.
constexpr uint32_t kConvertReadValue = 0x100;
// Command groups under either bit carry neither "changeState" nor "flags".
constexpr JsonFormFlags kGroupWithoutState = 0x1000 | 0x40000;

// Hands back the same reference, so that a reader can end with one return statement.
ResultPair& succeed(ResultPair& out) { return clear_result(out); }

uint32_t options_of(Command const& command) noexcept { return static_cast<uint32_t>(command.options()); }

// The type of a member value, read from its node: the command reader asks it many times per command.
ValueType type_of(ConstValueRef value) noexcept {
    // Relies on the native handle being the address of the value's node. The other casts to
    // ValueNode in this code rest on the same rule and would break together if the representation
    // changed.
    return Detail::value_type_inline(reinterpret_cast<Detail::ValueNode const*>(value.native_handle()));
}

// Bits are set first and cleared second, so a bit named in both masks ends up cleared. With state
// 01, set 10 and clear 01 the result is 10.
void change_state(Command& command, uint32_t set, uint32_t clear) {
    ICommandMapper* const mapper = command.mapper();
    mapper->set_state_flags((mapper->state_flags() | set) & ~clear);
}

// The configured name that a symbol text addresses: the text before the first "::", cut before its
// first "[".
std::string symbol_base_name(std::string_view symbol) {
    // For "Motor[2]::Speed" this line leaves "Motor[2]" and the next one "Motor". When a mark is
    // not found, find returns npos and substr keeps the whole text, so a plain "Motor" passes
    // unchanged.
    std::string_view base = symbol.substr(0, symbol.find(SymbolPath::separator()));
    base = base.substr(0, base.find('['));
    return std::string(base);
}

// Picks the two server symbols for which read_client_command adds kOptionUniqueHash. That option
// goes into the hashed options word and, if still set at the end, keeps the write value out of the
// command hash.
bool needs_unique_hash(SymbolSettings const& settings) {
    return settings.domain == kServerDomain &&
           (settings.mapping == "GetCurrentUser" || settings.mapping == "IsAuthRequired");
}

// A paging "limit" or "offset": an Int, or a UInt32 that fits one.
std::optional<int32_t> paging_number(ConstValueRef value) noexcept {
    // A negative Int is passed on as it is; no lower bound is checked here.
    if (value.type() == ValueType::Int) return value.get_int32();
    if (value.type() == ValueType::UInt32 && value.get_uint32() < 0x80000000u) {
        return static_cast<int32_t>(value.get_uint32());
    }
    // Also the answer for a value of another type. read_paging then stores nothing and adds 0 to
    // the hash, and the command does not fail.
    return std::nullopt;
}

// Called just when there is a paging member to store, so a command without a usable one does not
// have its paging value touched by the client reader.
Value& paging_map(Command& command) {
    Value& paging = *command.paging();
    // The type is set only on a value that is not a Map yet, so that entries stored by earlier
    // paging members stay in place.
    if (paging.type() != ValueType::Map) paging.set_type(ValueType::Map);
    return paging;
}

}  // namespace

namespace {

// Whether two texts are equal, those of 4 to 16 bytes compared in word loads: the names a reader matches
// are short, and memcmp is a call.
bool same_text(std::string_view text, std::string_view known) noexcept {
    std::size_t const n = known.size();
    // The equal length checked here is what keeps the fixed-size loads below inside both texts.
    if (text.size() != n) return false;
    if (n >= 8 && n <= 16) {
        uint64_t a;
        uint64_t b;
        uint64_t c;
        uint64_t d;
        std::memcpy(&a, text.data(), 8);
        std::memcpy(&b, known.data(), 8);
        // The second load ends at the last byte and may overlap the first, so two loads cover any
        // length from 8 to 16. For the 9 bytes of "readValue" they read bytes 0 to 7 and 1 to 8.
        std::memcpy(&c, text.data() + n - 8, 8);
        std::memcpy(&d, known.data() + n - 8, 8);
        // An XOR is zero only for equal words, and the OR keeps a difference from either pair, so
        // a single comparison settles both.
        return ((a ^ b) | (c ^ d)) == 0;
    }
    if (n >= 4 && n < 8) {
        uint32_t a;
        uint32_t b;
        uint32_t c;
        uint32_t d;
        std::memcpy(&a, text.data(), 4);
        std::memcpy(&b, known.data(), 4);
        // The same overlap with 4-byte loads: for a 5-byte name such as "limit" they read bytes 0
        // to 3 and 1 to 4.
        std::memcpy(&c, text.data() + n - 4, 4);
        std::memcpy(&d, known.data() + n - 4, 4);
        return ((a ^ b) | (c ^ d)) == 0;
    }
    // Reached for known names shorter than 4 or longer than 16 bytes, such as
    // "disabledCommandOptions" with its 22.
    return text == known;
}

}  // namespace

// Sorts by length before comparing, so a name is checked against three candidates at most and an
// unknown length costs no comparison. A new member has to be placed under the case that equals its
// length, or it will not be found. kNameCount is the answer for an unknown name.
ClientMembers::Name client_member_name(std::string_view name) noexcept {
    // Compared in one or two word loads each instead of a call.
    auto const is = [name](std::string_view known) noexcept { return same_text(name, known); };
    switch (name.size()) {
    case 5:
        if (is(kPagingLimit)) return ClientMembers::kLimitMember;
        if (is(kError)) return ClientMembers::kErrorMember;
        break;
    case 6:
        if (is(kSymbol)) return ClientMembers::kSymbolMember;
        if (is(kPagingOffset)) return ClientMembers::kOffsetMember;
        if (is(kPagingFilter)) return ClientMembers::kFilterMember;
        break;
    case 7:
        if (is(kVersion)) return ClientMembers::kVersionMember;
        if (is(kPagingOrderBy)) return ClientMembers::kOrderByMember;
        break;
    case 9:
        if (is(kPagingFilterMap)) return ClientMembers::kFilterMapMember;
        if (is(kReadValue)) return ClientMembers::kReadValueMember;
        break;
    case 10:
        if (is(kWriteValue)) return ClientMembers::kWriteValueMember;
        break;
    case 12:
        if (is(kCustomerData)) return ClientMembers::kCustomerDataMember;
        break;
    case 13:
        if (is(kExtensionData)) return ClientMembers::kExtensionDataMember;
        if (is(kSymbolOptionsMember)) return ClientMembers::kSymbolOptionsMember;
        break;
    case 14:
        if (is(kCommandOptions)) return ClientMembers::kCommandOptionsMember;
        break;
    case 17:
        if (is(kPagingMaxSubSymbolDepth)) return ClientMembers::kMaxSubSymbolDepthMember;
        break;
    case 22:
        if (is(kDisabledCommandOptions)) return ClientMembers::kDisabledCommandOptionsMember;
        break;
    default: break;
    }
    return ClientMembers::kNameCount;
}

// The symbol can be held as plain text instead of a node. The flag is asked first because in that
// case the text, not the member's node, is what read_client_command uses.
bool ClientMembers::symbol_is_string() const noexcept {
    return symbol_in_text_ || type_of(get(kSymbolMember)) == ValueType::String;
}

// Runs for every command of a parsed request.
ClientMembers client_members(ConstValueRef source) noexcept {
    ClientMembers members;
    auto const* const node = reinterpret_cast<Detail::ValueNode const*>(source.native_handle());
    // A node that is not stored as a map counts as having no members, so the union's map part is
    // not read for it.
    uint64_t const count = node->storage == Detail::StorageKind::Map ? node->map.count : 0;
    for (uint64_t i = 0; i < count; ++i) {
        Detail::MapMember const* const member = node->map.members[i];
        ClientMembers::Name const name = client_member_name(Detail::key_name(Detail::key_text(member->key)));
        // Unknown names are skipped without an error. What is noted is the address of the value
        // inside the source, so the source must outlive the returned members and must not be
        // restructured while they are in use.
        if (name != ClientMembers::kNameCount) members.note(name, &member->value);
    }
    return members;
}

namespace {

// The client form's paging members, each into the paging map and the hash.
bool read_paging(ResultPair& out, ClientMembers const& members, Command& command, std::string_view path,
                 uint32_t& hash) {
    // Has to name the same six members that the code below reads. One missing here would be
    // ignored whenever it is the only paging member sent.
    constexpr uint32_t kPagingMembers =
        ClientMembers::bit(ClientMembers::kLimitMember) | ClientMembers::bit(ClientMembers::kOffsetMember) |
        ClientMembers::bit(ClientMembers::kOrderByMember) | ClientMembers::bit(ClientMembers::kFilterMember) |
        ClientMembers::bit(ClientMembers::kFilterMapMember) |
        ClientMembers::bit(ClientMembers::kMaxSubSymbolDepthMember);
    // The short way must add exactly what the long way adds when nothing usable is found. A
    // command whose only paging member is a "limit" of type String takes the long way, stores
    // nothing and also adds six zeros, so it hashes like a command without paging.
    if (!members.any_of(kPagingMembers)) {
        // Most commands page nothing: each of the six members adds its 0.
        for (int i = 0; i < 6; ++i) Hash::combine(hash, 0);
        return true;
    }
    std::pair<char const*, ConstValueRef> const window[] = {{kPagingLimit, members.limit()},
                                                            {kPagingOffset, members.offset()}};
    for (auto const& [name, member] : window) {
        // Members are taken in the order of these tables and not in that of the source, so the
        // order in which a client wrote them has no effect on the hash.
        std::optional<int32_t> const number = paging_number(member);
        if (number) paging_map(command).get_object().insert_or_update(name, Value(static_cast<int>(*number)));
        Hash::combine(hash, number ? static_cast<uint32_t>(*number) : 0);
    }
    ConstValueRef const order_by = members.order_by();
    // An "orderBy" of another type is passed over like a missing one, with no error. The filter
    // members further down do fail when they cannot be converted.
    if (order_by.type() == ValueType::String) {
        paging_map(command).get_object().insert_or_update(kPagingOrderBy, Value(order_by.get_string()));
        Hash::combine_string(hash, order_by.get_string());
    } else {
        Hash::combine(hash, 0);
    }
    std::pair<char const*, ConstValueRef> const others[] = {{kPagingFilter, members.filter()},
                                                            {kPagingFilterMap, members.filter_map()},
                                                            {kPagingMaxSubSymbolDepth, members.max_sub_symbol_depth()}};
    for (auto const& [name, member] : others) {
        if (!member.bound()) {
            Hash::combine(hash, 0);
            continue;
        }
        // Compares addresses, not texts. It works because the table above was filled from this
        // same constant, so a literal with equal text in the table would not be recognised.
        if (name == kPagingFilter && member.type() == ValueType::String) {
            // A filter expression travels on as its object form, which is what the paging reads.
            Value object_form;
            // Both kinds of exception are turned into a PAGING result, so a malformed expression
            // ends as a failed command. An HmiSrvException gives its own text alone, while another
            // standard exception gets the prefix in front.
            try {
                object_form = Filter::parse_text(member.get_string()).to_value();
            } catch (HmiSrvException const& failure) {
                out = ResultPair(ErrorValue::PAGING, failure.what());
                return false;
            } catch (std::exception const& failure) {
                out = ResultPair(ErrorValue::PAGING, std::string(kFilterConvertFailed) + failure.what());
                return false;
            }
            // The hash has to be taken before the next line moves the object away. It comes from
            // the parsed form and not from the text the client sent.
            Hash::combine(hash, Hash::value_hash(object_form));
            paging_map(command).get_object().insert_or_update(name, std::move(object_form));
            continue;
        }
        Value converted;
        uint32_t member_hash = 0;
        // Converts into a local value first, so a failed conversion leaves no half-built entry in
        // the paging map.
        if (!succeeded(from_json_value(out, member, converted, kConvertAndHash, join_member_path(path, name), false,
                                       member_hash))) {
            return false;
        }
        Hash::combine(hash, member_hash);
        paging_map(command).get_object().insert_or_update(name, std::move(converted));
    }
    return true;
}

// "commandOptions" adds its bits, "disabledCommandOptions" removes them. Unknown names fail here, and
// their text is the name alone.
bool read_option_members(ResultPair& out, ClientMembers const& members, std::string_view path, uint32_t& options) {
    // The adding list stands first and the removing list second, so an option named in both ends
    // up removed. Starting from 0, adding bits 101 and then removing 001 leaves 100.
    std::pair<char const*, ConstValueRef> const lists[] = {
        {kCommandOptions, members.command_options()}, {kDisabledCommandOptions, members.disabled_command_options()}};
    for (auto const& [name, member] : lists) {
        if (!member.bound()) continue;
        // Besides a list of names, a plain Int is accepted as the options word. Other types fail
        // under the member's own path.
        if (member.type() != ValueType::Vector && member.type() != ValueType::Int) {
            make_path_error(out, ErrorValue::TYPE_MISMATCH, path, name);
            return false;
        }
        // Starts empty for each list, so that what is joined or removed below is limited to what
        // this member names.
        CommandOption bits = CommandOption::None;
        if (!succeeded(command_options_from_json(out, member, bits, kJsonRejectUnknownNames, ""))) {
            // The converter was given an empty path, so its mismatch text would not say which
            // member was meant. The error is made again with the path and name; other errors keep
            // the converter's text.
            if (out.result() == ErrorValue::TYPE_MISMATCH) make_path_error(out, ErrorValue::TYPE_MISMATCH, path, name);
            return false;
        }
        // Again a comparison of addresses, valid because the table holds this same constant.
        if (name == kCommandOptions) {
            options |= static_cast<uint32_t>(bits);
        } else {
            options &= ~static_cast<uint32_t>(bits);
        }
    }
    return true;
}

// The "error" member itself, unbound when missing. `out` is written only on failure (false).
bool read_command_error(ResultPair& out, ConstValueRef error, Command& command, std::string_view path, bool required);

// A member value converted into `target`, which changes only when the conversion succeeds; with `movable`
// the member is given up and moved where the conversion would only copy it. `out` is written only on
// failure (false).
bool convert_member(ResultPair& out, ConstValueRef member, ValueRef target, uint32_t options, std::string_view path,
                    uint32_t& hash, bool movable) {
    // Taking the const away is allowed only if the caller really holds a source it may change,
    // which is what `movable` promises. command_from_json passes false for that reason and
    // command_from_json_moving passes true.
    if (movable) {
        ValueRef const source(const_cast<Detail::ValueNodeTag*>(member.native_handle()));
        return move_json_value(out, source, target, options, path, hash);
    }
    return succeeded(from_json_value(out, member, target, options, path, false, hash));
}

// join_member_path, without a call for the empty path that the commands of a request have.
std::string member_path(std::string_view path, char const* name) {
    // An empty path gives an empty result, without the member's name in it.
    return path.empty() ? std::string() : join_member_path(path, name);
}

// The client's "symbolOptions" (the version of a listing it holds), outside the command hash: clients that
// hold different versions still share one run. The symbol's configured options, set before, keep their
// members; the client only adds to them. `out` is written only on failure (false).
bool read_client_symbol_options(ResultPair& out, ConstValueRef member, Value const* configured, Command& command,
                                uint32_t options, std::string_view path) {
    // Map and Struct are both taken as objects. The error text for another type is the member name
    // alone, without the path.
    ValueType const type = type_of(member);
    if (type != ValueType::Map && type != ValueType::Struct) {
        out = ResultPair(ErrorValue::TYPE_MISMATCH, kSymbolOptionsMember);
        return false;
    }
    Value sent;
    // The converter wants a hash to fill; this one is dropped, which is how the member stays
    // outside the command hash.
    uint32_t unused_hash = 0;
    if (!succeeded(
            from_json_value(out, member, sent, options, member_path(path, kSymbolOptionsMember), false, unused_hash))) {
        return false;
    }
    // Configured entries are written over the client's, so on a clash the configured one wins.
    // With {a: 1} configured and {a: 2, b: 3} sent, the result is {a: 1, b: 3}. The view works on
    // `sent` itself, so no copy back is needed.
    if (configured != nullptr && is_object_type(configured->type())) {
        ObjectView const merged = ValueRef(sent).get_object();
        for (auto const& [name, value] : ConstValueRef(*configured).get_object().entries()) {
            merged.insert_or_update(std::string(name), Value(value));
        }
    }
    // Replaces what read_client_command set from the configuration earlier, which is why the
    // configured entries had to be merged in first.
    command.mapper()->set_symbol_options(sent);
    return true;
}

// The text of a String node as ConstValueRef::get_string reads it, read in place: every command has one.
char const* string_of(ConstValueRef value) noexcept {
    auto const* const node = reinterpret_cast<Detail::ValueNode const*>(value.native_handle());
    // A node without bytes, an empty one and one without data all give "", so callers can use the
    // result as a C string without a null check.
    if (node->storage != Detail::StorageKind::Bytes || node->bytes.length == 0 || node->bytes.data == nullptr) {
        return "";
    }
    return reinterpret_cast<char const*>(node->bytes.data);
}

}  // namespace

// Checks that the source is an object, gathers its members and hands over to the overload below.
// The check has to happen here, because the gathered members no longer tell what kind of value
// they came from.
bool read_client_command(CommandSymbolContext const& symbols, ResultPair& out, ConstValueRef source, Command& command,
                         JsonFormFlags flags, uint32_t& hash, std::string& domain, std::string_view path, bool movable,
                         uint32_t& given_options) {
    ValueType const source_type = type_of(source);
    if (source_type != ValueType::Map && source_type != ValueType::Struct) {
        make_path_error(out, ErrorValue::TYPE_MISMATCH, path, nullptr);
        return false;
    }
    return read_client_command(symbols, out, client_members(source), command, flags, hash, domain, path, movable,
                               given_options);
}

// Applies gathered members to the command and returns false with `out` filled at the first
// failure. Success does not promise to reset `out`, so callers clear it beforehand. `hash` is
// continued from the caller's value. `domain` is an input when kCommandResolveDomain is unset and
// is overwritten with the symbol's domain when it is set and the symbol is known. `given_options`
// is written only after paging and options have been read, so it needs a starting value.
bool read_client_command(CommandSymbolContext const& symbols, ResultPair& out, ClientMembers const& members,
                         Command& command, JsonFormFlags flags, uint32_t& hash, std::string& domain,
                         std::string_view path, bool movable, uint32_t& given_options) {
    // Options the command gets beyond its own; they are joined with its own once its record is at hand.
    uint32_t added_options = 0;
    bool const session_form = (flags & kCommandSessionlessMask) == 0;
    // Needs a storage, a session and none of the sessionless flags. The session's handshake value
    // is joined as option bits and therefore also takes part in the hash.
    if (symbols.storage != nullptr && session_form && symbols.session != nullptr) {
        added_options |= symbols.storage->handshake_value(*symbols.session);
    }

    // Checked before the command is changed: a missing symbol, or one of another type, fails with
    // the command untouched.
    if (!members.symbol_is_string()) {
        out = ResultPair(ErrorValue::INVALID_SYMBOL);
        return false;
    }
    // The name and the hash take the text up to its NUL.
    std::string_view const symbol_name =
        members.symbol_in_text() ? members.symbol_text() : std::string_view(string_of(members.symbol()));

    // Kept apart from `domain`, because the two can differ: the mapper gets the configured domain,
    // while the caller may be told another one.
    std::string mapper_domain;
    std::optional<Value> settings_options;
    // Looks the symbol up by its base name. An unknown symbol is no error here: the domain, the
    // hash and the mapper's domain are then left as they were.
    if ((flags & kCommandResolveDomain) != 0 && symbols.storage != nullptr) {
        // Made straight from the answer: a default-made settings record would be cleared first for nothing.
        std::optional<SymbolSettings> const settings =
            symbols.storage->symbol_settings(symbol_base_name(symbol_name).c_str());
        if (settings) {
            mapper_domain = settings->domain;
            Hash::combine_string(hash, settings->domain.c_str());
            // A config symbol is reported to the caller under the server's domain, while the
            // mapper and the hash take the domain from its settings.
            domain = settings->is_config_symbol() ? std::string(kServerDomain) : settings->domain;
            // Copied out because the settings record ends with this block, and the options are
            // needed twice later: for the mapper and for merging the client's own.
            if (!settings->options_value().empty()) settings_options = settings->options_value();
            if (needs_unique_hash(*settings)) added_options |= kOptionUniqueHash;
        }
    } else if ((flags & kCommandResolveDomain) == 0) {
        // Without the lookup the caller's domain goes to the mapper, but it is not added to the
        // hash.
        mapper_domain = domain;
    }
    // Member names of the values always obey the key rules: the configured symbols do not tell which
    // extension serves them, so no symbol is exempt.
    uint32_t const key_check = kJsonCheckKeys;

    // A version that is missing or not a number counts as 0 and does not fail the command. The
    // same 0 is what gets hashed, so "version": "2" given as a String hashes like no version.
    ValueType const version_type = type_of(members.version());
    double const version = is_number_type(version_type) ? members.version().get_double() : 0;
    // The name is set and the fields below are written in place, all through one call.
    Detail::CommandRequestSlots slots;
    // The slots point at the command's own fields, so the writes through them below change the
    // command directly. They are good only as long as the command is.
    Detail::command_request_slots(command, symbol_name, slots);
    // Joined before the client's lists are applied, so those lists have the last word on the final
    // word of options.
    uint32_t options = static_cast<uint32_t>(*slots.options) | added_options;
    *slots.version = version;
    if (!mapper_domain.empty()) command.mapper()->set_domain(mapper_domain.c_str());
    // Set even if the client sends options of its own: when it sends none, this is what the
    // command keeps.
    if (settings_options) command.mapper()->set_symbol_options(*settings_options);

    // From here the hash takes paging, symbol, version, options and extension data in this order.
    // Swapping two of these steps would change the hash that an unchanged command gets.
    if (!read_paging(out, members, command, path, hash)) return false;
    constexpr uint32_t kOptionMembers = ClientMembers::bit(ClientMembers::kCommandOptionsMember) |
                                        ClientMembers::bit(ClientMembers::kDisabledCommandOptionsMember);
    if (members.any_of(kOptionMembers) && !read_option_members(out, members, path, options)) {
        return false;
    }

    *slots.options = static_cast<CommandOption>(options);
    // The caller sees the word after both lists: the command's own and added bits, plus those the
    // client added, minus those it disabled.
    given_options = options;
    // Hash::combine_string of the symbol text, whose length is known already.
    Hash::combine(hash, Hash::raw_hash(symbol_name));
    Hash::combine_double(hash, version);
    Hash::combine(hash, options);

    ConstValueRef const customer_data = members.customer_data();
    // Customer data of another type is passed over without an error. It stays out of the hash, so
    // commands that differ in nothing else hash alike.
    if (type_of(customer_data) == ValueType::String) command.set_customer_data(string_of(customer_data));
    if (members.symbol_options().bound() &&
        !read_client_symbol_options(out, members.symbol_options(), settings_options ? &*settings_options : nullptr,
                                    command, flags | key_check, path)) {
        return false;
    }

    // With kCommandNoExtras the extension data is neither read nor hashed, not even as the 0 that
    // stands for a missing member. Hashes made with and without the flag are therefore not
    // comparable.
    if ((flags & kCommandNoExtras) == 0) {
        ConstValueRef const extension_data = members.extension_data();
        if (extension_data.bound()) {
            // Unlike customer data, extension data of the wrong type fails the command.
            ValueType const type = type_of(extension_data);
            if (type != ValueType::Map && type != ValueType::Struct) {
                out = ResultPair(ErrorValue::TYPE_MISMATCH, kExtensionData);
                return false;
            }
            uint32_t data_hash = 0;
            // Converts straight into the command's own value. convert_member leaves that target
            // alone when the conversion fails.
            if (!convert_member(out, extension_data, command.extension_data(), flags | kConvertAndHash,
                                member_path(path, kExtensionData), data_hash, movable)) {
                return false;
            }
            Hash::combine(hash, data_hash);
        } else {
            Hash::combine(hash, 0);
        }
    }

    // A fresh command's values are Null already: only an older command's are cleared.
    ValueRef const read_target(slots.read_value);
    ConstValueRef const read_value = members.read_value();
    if (read_value.bound()) {
        // Receives a hash that is then dropped, so the read value sent by a client does not
        // influence the command hash.
        uint32_t unused_hash = 0;
        if (!convert_member(out, read_value, read_target, flags | kConvertReadValue | key_check,
                            member_path(path, kReadValue), unused_hash, movable)) {
            return false;
        }
    } else {
        // The state bit goes as well, because with it set the client writers would put out a
        // "readValue" even for a Null value.
        if (type_of(read_target) != ValueType::Null) read_target.set(Value());
        *slots.state_flags &= ~kStateWriteNullReadValue;
    }

    ValueRef const write_target(slots.write_value);
    ConstValueRef const write_value = members.write_value();
    // Stays 0 when no write value is sent, and XOR with 0 leaves the hash as it is.
    uint32_t write_hash = 0;
    // The test is for presence and not for content: a "writeValue" of null is bound too, so it
    // sets kStateHasWriteValue, whereas a missing member clears the bit.
    if (write_value.bound()) {
        if (!convert_member(out, write_value, write_target, flags | kConvertAndHash | key_check,
                            member_path(path, kWriteValue), write_hash, movable)) {
            return false;
        }
        *slots.state_flags |= kStateHasWriteValue;
    } else {
        if (type_of(write_target) != ValueType::Null) write_target.set(Value());
        *slots.state_flags &= ~kStateHasWriteValue;
    }
    // XORed, not combined: the write value is the last part and the order of the others stays fixed.
    if ((options & kOptionUniqueHash) == 0 && (flags & kCommandNoWriteValueHash) == 0) hash ^= write_hash;

    // Comes last and decides the outcome. The member is required only under kJsonRequireMembers,
    // so an ordinary client command without "error" succeeds here.
    return read_command_error(out, members.error(), command, path, (flags & kJsonRequireMembers) != 0);
}

namespace {

// ---- The full form

class FullReader {
public:
    // Keeps a reference to `out` and a view of `path`, so both must outlive the reader. `out` has
    // to be a success when reading starts, because failed() uses it to tell a missing optional
    // member from a missing required one.
    FullReader(ResultPair& out, ConstValueRef source, std::string_view path)
        : out_(out), source_(source), path_(path) {}

    // The member when present; REQUIRED_FIELD when it is missing and `required`.
    std::optional<ConstValueRef> member(char const* name, bool required) {
        ConstValueRef const value = source_[name];
        // A member that is present is returned whatever its type; checking the type is left to the
        // caller.
        if (value.bound()) return value;
        if (required) make_path_error(out_, ErrorValue::REQUIRED_FIELD, path_, name);
        return std::nullopt;
    }
    // To be asked after member() returned nothing: true then means that the member was required.
    bool failed() const noexcept { return !succeeded(out_); }
    // Fills `out` and returns false, so a check can report and leave in one statement.
    bool mismatch(char const* name) {
        make_path_error(out_, ErrorValue::TYPE_MISMATCH, path_, name);
        return false;
    }
    std::string path_of(char const* name) const { return join_member_path(path_, name); }

    // A String member handed to `store`.
    template <class Store>
    bool text(char const* name, bool required, Store&& store) {
        std::optional<ConstValueRef> const value = member(name, required);
        // Missing is fine for an optional member: `out` is still a success, so this returns true
        // and `store` is not called. For a required one member() has already put REQUIRED_FIELD
        // into `out`, and this returns false.
        if (!value) return !failed();
        if (!is_string_value(*value)) return mismatch(name);
        store(value->get_string());
        return true;
    }
    // A UInt32, or an Int that is not negative.
    template <class Store>
    bool unsigned_number(char const* name, bool required, Store&& store) {
        std::optional<ConstValueRef> const value = member(name, required);
        // Follows the same rule as text(): a missing optional number returns true and leaves the
        // target field as it was.
        if (!value) return !failed();
        if (!is_uint32_value(*value)) return mismatch(name);
        store(value->get_uint32());
        return true;
    }

private:
    ResultPair& out_;
    ConstValueRef source_;
    std::string_view path_;
};

// Reads the full form and writes each member into the command as soon as it is converted, so a
// failure midway leaves the earlier ones set. kJsonRequireMembers makes the members read with
// `all` mandatory; times, read and write value, symbol options, paging, customer data and
// extension data stay optional.
ResultPair& read_full_command(ResultPair& out, ConstValueRef source, Command& command, JsonFormFlags flags,
                              std::string_view path) {
    if (!is_object_value(source)) return make_path_error(out, ErrorValue::TYPE_MISMATCH, path, nullptr);
    // Must come before the first lookup, since an old error in `out` would make a missing optional
    // member look like a failure.
    out = ResultPair();
    bool const all = (flags & kJsonRequireMembers) != 0;
    FullReader reader(out, source, path);
    ICommandMapper* const mapper = command.mapper();

    if (!reader.text(kName, all, [&](char const* text) { command.set_name(text); })) return out;
    if (!reader.text(kMapping, all, [&](char const* text) { mapper->set_mapping(text); })) return out;
    if (!reader.text(kDomain, all, [&](char const* text) { mapper->set_domain(text); })) return out;
    if (std::optional<ConstValueRef> const value = reader.member(kOptions, all)) {
        // Converted in a local copy, so the command's options change only after the conversion has
        // succeeded.
        CommandOption options = command.options();
        if (!succeeded(command_options_from_json(out, *value, options, flags, reader.path_of(kOptions)))) return out;
        command.set_options(options);
    } else if (reader.failed()) {
        // Reached when the member is required and missing. A missing optional member falls through
        // and keeps the command's present value; the similar branches below work the same way.
        return out;
    }
    if (std::optional<ConstValueRef> const value = reader.member(kResult, all)) {
        int32_t result = 0;
        if (!succeeded(int32_from_json(out, *value, result, flags, reader.path_of(kResult)))) return out;
        mapper->set_server_result(static_cast<ErrorValue>(result));
    } else if (reader.failed()) {
        return out;
    }
    if (!reader.unsigned_number(kExtensionResult, all, [&](uint32_t n) { command.set_extension_result(n); })) {
        return out;
    }
    if (!reader.text(kResultString, all, [&](char const* text) { command.set_reason(text); })) return out;
    if ((flags & kCommandNoExtras) == 0) {
        // Depends on the options read above, so the times cannot be read before them. A command
        // with the timespan option has its times tried as durations unless one of the masked flags
        // is set.
        bool const as_span =
            (options_of(command) & kOptionProcessTimingAsTimespan) != 0 && (flags & kCommandTimeSpanReadMask) == 0;
        for (char const* name : {kProcessedStart, kProcessedEnd}) {
            std::optional<ConstValueRef> const value = reader.member(name, false);
            if (!value) continue;
            Timestamp time;
            if (!succeeded(processed_time_from_json(out, *value, time, flags, reader.path_of(name), as_span)))
                return out;
            // Compares addresses, which holds because the loop runs over these same constants.
            if (name == kProcessedStart) {
                command.set_processed_start(time);
            } else {
                command.set_processed_end(time);
            }
        }
    }
    if (!reader.text(kPath, all, [&](char const* text) { mapper->set_path(text); })) return out;
    if (!reader.text(kSymbolName, all, [&](char const* text) { mapper->set_source_name(text); })) return out;
    if (std::optional<ConstValueRef> const value = reader.member(kFlags, all)) {
        uint32_t state = mapper->state_flags();
        if (!succeeded(command_state_flags_from_json(out, *value, state, flags, reader.path_of(kFlags)))) return out;
        // Has to be stored before the read value is handled, as the Raw bit is looked up in the
        // mapper there.
        mapper->set_state_flags(state);
    } else if (reader.failed()) {
        return out;
    }
    // The number is kept as the mapper's tag, the field from which write_full_command takes
    // "hash".
    if (!reader.unsigned_number(kHash, all, [&](uint32_t n) { mapper->set_tag(n); })) return out;
    if (std::optional<ConstValueRef> const value = reader.member(kReadValue, false)) {
        // A raw command keeps its read value as JSON text: an object {"a": 1} becomes a String
        // holding that text. The client writers parse such a String again when they put it out.
        if ((mapper->state_flags() & bit(CommandStateFlag::Raw)) != 0) {
            command.set_read_value(Value(std::string_view(Json::to_string(*value))));
        } else {
            Value converted;
            if (!succeeded(from_json_value(out, *value, converted, flags, reader.path_of(kReadValue), false)))
                return out;
            command.set_read_value(std::move(converted));
        }
    }
    if (std::optional<ConstValueRef> const value = reader.member(kWriteValue, false)) {
        Value converted;
        if (!succeeded(from_json_value(out, *value, converted, flags, reader.path_of(kWriteValue), false))) return out;
        command.set_write_value(std::move(converted));
    }
    // Both members share the same conversion and differ only in where the result is stored, which
    // the address comparison below decides.
    for (char const* name : {kSymbolOptionsMember, kPaging}) {
        std::optional<ConstValueRef> const value = reader.member(name, false);
        if (!value) continue;
        Value converted;
        if (!succeeded(from_json_value(out, *value, converted, flags, reader.path_of(name), false))) return out;
        if (name == kPaging) {
            *command.paging() = std::move(converted);
        } else {
            command.mapper()->set_symbol_options(converted);
        }
    }
    if (!reader.text(kCustomerData, false, [&](char const* text) { command.set_customer_data(text); })) return out;
    if (std::optional<ConstValueRef> const value = reader.member(kExtensionData, false)) {
        // Extension data must be an object, and its "comment", if there is one, a String. Both are
        // checked before converting, so a bad comment leaves the command's extension data
        // unchanged.
        if (!is_object_value(*value)) return make_path_error(out, ErrorValue::TYPE_MISMATCH, path, kExtensionData);
        ConstValueRef const comment = (*value)[kComment];
        if (comment.bound() && !is_string_value(comment)) {
            return make_path_error(out, ErrorValue::TYPE_MISMATCH, reader.path_of(kExtensionData), kComment);
        }
        Value converted;
        if (!succeeded(from_json_value(out, *value, converted, flags, reader.path_of(kExtensionData), false)))
            return out;
        command.set_extension_data(std::move(converted));
    }
    return succeed(out);
}

// ---- Writers

bool times_as_spans(Command const& command, JsonFormFlags flags) noexcept {
    // The option alone is not enough: one of the sessionless flags switches back to timestamps.
    // command_to_json_text repeats this condition on the fields it has already fetched, so both
    // must change together.
    return (options_of(command) & kOptionProcessTimingAsTimespan) != 0 && (flags & kCommandSessionlessMask) == 0;
}

// Fills `node`, which must be an object already; command_to_json makes it a Struct. The text
// writer command_to_json_text puts out the same members under the same conditions, so a change
// here needs its counterpart there.
void write_client_command(CommandSymbolContext const& symbols, Command const& command, ValueRef node,
                          JsonFormFlags flags) {
    ObjectView const object = node.get_object();
    uint32_t const options = options_of(command);
    uint32_t const state = command_state(command);
    // When the domain was resolved the client gets the mapping as its symbol, otherwise the
    // command's name.
    object.emplace(kSymbol).set((flags & kCommandResolveDomain) != 0 ? command.mapping() : command.name());
    // Either code is enough: an extension result other than 0 brings an "error" even if the
    // server's own result is SUCCESS.
    if (command.result() != ErrorValue::SUCCESS || command.extension_result() != 0) {
        command_error_to_json(symbols, command, node);
    }
    if (*command.customer_data() != '\0') object.emplace(kCustomerData).set(command.customer_data());
    ConstValueRef const read_value = command.read_value();
    // A Null read value is normally left out. The state bit lets it be written as an explicit
    // null.
    if (read_value.isset() || (state & kStateWriteNullReadValue) != 0) {
        if ((state & bit(CommandStateFlag::Raw)) != 0 && read_value.type() == ValueType::String) {
            Value parsed;
            // The stored text goes back into a value, so the client sees real JSON and not a
            // quoted String. If it does not parse, "readValue" is left out.
            if (succeeded(Json::parse_into(read_value.get_string(), parsed, ""))) {
                object.emplace(kReadValue).set(std::move(parsed));
            }
        } else {
            to_json_value(read_value, object.emplace(kReadValue), flags | 0x108);
        }
    }
    if ((flags & kCommandNoTimes) == 0) {
        command_times_to_json(command, node, flags);
    }
    ConstValueRef const write_value = command.write_value();
    // A write value is echoed only on request: the command's state must preserve it or its options
    // must ask for it.
    if (write_value.isset() &&
        ((state & bit(CommandStateFlag::PreserveWriteValue)) != 0 || (options & kOptionSendWriteValue) != 0)) {
        to_json_value(write_value, object.emplace(kWriteValue), flags | 0x100);
    }
    if (command.has_symbol_options() && command.symbol_options()->isset()) {
        to_json_value(*command.symbol_options(), object.emplace(kSymbolOptionsMember), flags);
    }
    if (command.has_paging()) {
        ConstValueRef const paging = *command.paging();
        // One of the two is enough for the whole group of three, with 0 for what is missing.
        // Paging with just a limit of 10 gives offset 0, limit 10 and maxEntries 0.
        if (paging.contains(kPagingOffset) || paging.contains(kPagingLimit)) {
            for (char const* name : {kPagingOffset, kPagingLimit, kPagingMaxEntries}) {
                ConstValueRef const entry = paging[name];
                object.emplace(name).set(entry.bound() ? static_cast<int>(entry.get_int32()) : 0);
            }
        }
        ConstValueRef const order_by = paging[kPagingOrderBy];
        if (order_by.bound()) object.emplace(kPagingOrderBy).set(order_by);
        for (char const* name : {kPagingFilter, kPagingFilterMap, kPagingMaxSubSymbolDepth}) {
            ConstValueRef const entry = paging[name];
            if (entry.bound()) to_json_value(entry, object.emplace(name), 0x100);
        }
    }
    // An options word of 0 is left out, so a client has to take a missing member as no options.
    if (options != 0) command_options_to_json(command.options(), object.emplace(kCommandOptions), kJsonEnumNames);
    object.emplace(kVersion).set(command.version());
}

// ---- The client form as text, for the answer writer: the same members as write_client_command, in the
// order a Struct keeps them (by name), without building the command's tree.

Detail::ValueNode const* node_of(ConstValueRef ref) noexcept {
    return reinterpret_cast<Detail::ValueNode const*>(ref.native_handle());
}

// A value of type `type` whose JSON form is the value itself, so it is written as it stands.
bool is_json_form(ConstValueRef value, ValueType type, uint32_t options) noexcept {
    // The typed form is left to to_json_value even for plain scalars.
    if ((options & kJsonTyped) != 0) return false;
    switch (type) {
    case ValueType::Null:
    case ValueType::Bool:
    case ValueType::Int:
    case ValueType::UInt32:
    case ValueType::String: return true;
    // JSON has no number for NaN or the infinities, so those take the way through to_json_value.
    case ValueType::Double: return std::isfinite(value.get_double());
    default: return false;
    }
}

// Writes a single object piece by piece: name() followed by one value, repeated, and finish() at
// the end. It does not check this pairing or sort the names, so the caller has to keep both right.
class CommandText {
public:
    // With `after_another` the object follows another in its list, and the comma between them goes first.
    CommandText(BufferedPieces& pieces, unsigned depth, bool after_another)
        : pieces_(pieces), depth_(depth), after_another_(after_another) {}

    // `member` is the member's name as it follows another member: a comma, the name in quotes and a colon.
    // The names are fixed texts that need no escape. Every command has members, so the first one opens the
    // object.
    [[gnu::always_inline]] void name(std::string_view member) {
        if (!first_) {
            pieces_.raw(member);
            return;
        }
        first_ = false;
        pieces_.raw(after_another_ ? std::string_view(",{") : std::string_view("{"));
        // Drops the comma that the quoted names begin with. As the first member ",\"version\":"
        // comes out as an opening brace and "\"version\":"; later in the object the same text is
        // written whole.
        pieces_.raw(member.substr(1));
    }
    void value(ConstValueRef value) { pieces_.node(node_of(value), depth_ + 1); }
    // As json_form, with the value's type already known.
    void json_form(ConstValueRef value, ValueType type, uint32_t options) {
        // Plain scalars go out from their own node; a temporary Value is built only for what needs
        // converting.
        if (is_json_form(value, type, options)) {
            this->value(value);
            return;
        }
        Value converted;
        to_json_value(value, converted, options);
        this->value(converted);
    }
    void json_form(ConstValueRef value, uint32_t options) { json_form(value, value.type(), options); }
    void text(std::string_view text) { pieces_.string(text); }
    void number(double number) { pieces_.number(number); }
    void integer(int64_t number) { pieces_.integer(number); }
    void integer(uint64_t number) { pieces_.integer(number); }
    void raw(std::string_view text) { pieces_.raw(text); }
    // Writes just the closing brace. The opening one comes from the first name(), so at least one
    // member has to be written before; the symbol and version are written for every command.
    void finish() { pieces_.raw("}"); }

private:
    BufferedPieces& pieces_;
    unsigned depth_;
    bool after_another_;
    bool first_ = true;
};

// Members of the client form in the answer text, each as it follows another member.
constexpr std::string_view kQuotedCommandIndex = ",\"commandIndex\":";
constexpr std::string_view kQuotedCommandOptions = ",\"commandOptions\":";
constexpr std::string_view kQuotedCustomerData = ",\"customerData\":";
constexpr std::string_view kQuotedError = ",\"error\":";
constexpr std::string_view kQuotedFilter = ",\"filter\":";
constexpr std::string_view kQuotedFilterMap = ",\"filterMap\":";
constexpr std::string_view kQuotedLimit = ",\"limit\":";
constexpr std::string_view kQuotedMaxEntries = ",\"maxEntries\":";
constexpr std::string_view kQuotedMaxSubSymbolDepth = ",\"maxSubSymbolDepth\":";
constexpr std::string_view kQuotedOffset = ",\"offset\":";
constexpr std::string_view kQuotedOrderBy = ",\"orderBy\":";
constexpr std::string_view kQuotedProcessedEnd = ",\"processedEnd\":";
constexpr std::string_view kQuotedProcessedStart = ",\"processedStart\":";
constexpr std::string_view kQuotedReadValue = ",\"readValue\":";
constexpr std::string_view kQuotedSymbol = ",\"symbol\":";
constexpr std::string_view kQuotedSymbolOptions = ",\"symbolOptions\":";
constexpr std::string_view kQuotedVersion = ",\"version\":";
constexpr std::string_view kQuotedWriteValue = ",\"writeValue\":";

// The names of an options word as the answer writes them; most commands of an answer share one word.
std::string const& options_text(uint32_t options) {
    // A cache of one entry per thread, so it needs no lock. The returned reference keeps its text
    // only until the same thread asks for another word, so it must be used at once.
    thread_local uint32_t last_options = 0;
    thread_local std::string last_text;
    // The test for an empty text covers a thread's first call: `last_options` starts at 0, and
    // asking for 0 would otherwise match a text that was not built yet.
    if (options != last_options || last_text.empty()) {
        Value names;
        command_options_to_json(static_cast<CommandOption>(options), names, kJsonEnumNames);
        last_text.clear();
        ConstValueRef(names).encode_json(last_text);
        last_options = options;
    }
    return last_text;
}

// The texts of timespan_to_json and timestamp_to_json, written without a Value in between.
void write_time_text(CommandText& text, std::string_view name, int64_t nanoseconds, bool as_span, JsonFormFlags) {
    // A time of 0 or less counts as not set. Leaving before name() matters, because a name without
    // a value would break the object.
    if (nanoseconds <= 0) return;
    text.name(name);
    if (as_span) {
        text.text(Time::timespan_to_iso8601(nanoseconds));
        return;
    }
    // A time text holds digits, '-', ':', 'T', '.' and 'Z' only: it goes out in its quotes as it is.
    char stamp[Time::kTimestampTextCapacity + 2];
    stamp[0] = '"';
    // The time text starts after the opening quote, and the two spare bytes of the buffer are for
    // the quotes. With a text of 24 characters the closing quote lands at index 25 and 26 bytes
    // are written.
    std::size_t const length = Time::write_timestamp_iso8601(nanoseconds, stamp + 1);
    stamp[length + 1] = '"';
    text.raw(std::string_view(stamp, length + 2));
}

// Fills `node`, which must be an object already. Most members are written even when empty, so the
// result can be read under kJsonRequireMembers as far as the flags let them out; "hash" appears
// only with kCommandWriteHash.
void write_full_command(Command const& command, ValueRef node, JsonFormFlags flags) {
    ObjectView const object = node.get_object();
    object.emplace(kName).set(command.name());
    object.emplace(kMapping).set(command.mapping());
    object.emplace(kDomain).set(command.domain());
    command_options_to_json(command.options(), object.emplace(kOptions), flags);
    int32_to_json(static_cast<int32_t>(command.result()), object.emplace(kResult), flags);
    object.emplace(kExtensionResult).set(static_cast<unsigned int>(command.extension_result()));
    object.emplace(kResultString).set(command.reason());
    if (command.has_paging() && command.paging()->isset()) {
        to_json_value(*command.paging(), object.emplace(kPaging), flags);
    }
    if ((flags & kCommandNoExtras) == 0) {
        if (command.extension_data().isset())
            to_json_value(command.extension_data(), object.emplace(kExtensionData), flags);
    }
    object.emplace(kCustomerData).set(command.customer_data());
    if ((flags & kCommandNoExtras) == 0) {
        command_times_to_json(command, node, flags);
    }
    object.emplace(kPath).set(command.path());
    ICommandMapper const* const mapper = command.mapper();
    // The mapper and its source name may both be null. The member is written anyway, as an empty
    // text.
    char const* const symbol_name = mapper != nullptr ? mapper->source_name() : nullptr;
    object.emplace(kSymbolName).set(symbol_name != nullptr ? symbol_name : "");
    command_state_flags_to_json(command_state(command), object.emplace(kFlags), flags);
    if ((flags & kCommandWriteHash) != 0) {
        object.emplace(kHash).set(static_cast<unsigned int>(mapper != nullptr ? mapper->tag() : 0));
    }
    // The read value needs its own flag, while the write value below is written whenever it is
    // set.
    if ((flags & kCommandWriteReadValue) != 0 && command.read_value().isset()) {
        to_json_value(command.read_value(), object.emplace(kReadValue), flags);
    }
    if (command.write_value().isset()) to_json_value(command.write_value(), object.emplace(kWriteValue), flags);
}

}  // namespace

// Picks the reader by form. `hash` and `domain` are used by the client form alone; the full form
// leaves them as they came.
ResultPair& command_from_json(CommandSymbolContext const& symbols, ResultPair& out, ConstValueRef source,
                              Command& command, JsonFormFlags flags, uint32_t& hash, std::string& domain,
                              std::string_view path) {
    if ((flags & kCommandClientForm) != 0) {
        // The client reader fills `out` on failure only, so it has to be reset here for success to
        // show.
        clear_result(out);
        uint32_t options = 0;
        read_client_command(symbols, out, source, command, flags, hash, domain, path, false, options);
        return out;
    }
    return read_full_command(out, source, command, flags, path);
}

// Like command_from_json, but in the client form the extension data, read value and write value
// may be moved out of `source`. After the call the source should not be relied on, even on
// failure, since earlier members may be gone by then. The full form copies as usual.
ResultPair& command_from_json_moving(CommandSymbolContext const& symbols, ResultPair& out, ValueRef source,
                                     Command& command, JsonFormFlags flags, uint32_t& hash, std::string& domain,
                                     std::string_view path) {
    if ((flags & kCommandClientForm) != 0) {
        clear_result(out);
        uint32_t options = 0;
        read_client_command(symbols, out, source, command, flags, hash, domain, path, true, options);
        return out;
    }
    return read_full_command(out, source, command, flags, path);
}

ResultPair& command_from_json_without_session(ResultPair& out, ConstValueRef source, Command& command,
                                              JsonFormFlags flags, std::string_view path) {
    // A default session and no storage: no handshake options are added and no symbol settings are
    // looked up. The hash and domain the reader works out are dropped on return.
    Session const session;
    uint32_t hash = 0;
    std::string domain;
    return command_from_json(CommandSymbolContext{nullptr, &session}, out, source, command, flags, hash, domain, path);
}

void command_to_json(CommandSymbolContext const& symbols, Command const& command, ValueRef target,
                     JsonFormFlags flags) {
    // Built in a local value and moved into `target` at the end, so an exception on the way leaves
    // the target as it was.
    Value written;
    written.set_type(ValueType::Struct);
    if ((flags & kCommandClientForm) != 0) {
        write_client_command(symbols, command, written, flags);
    } else {
        write_full_command(command, written, flags);
    }
    target.set(std::move(written));
}

// Without a storage, the "error" member cannot get a message from an extension's domain, so that
// text is missing in the result.
void command_to_json_without_session(Command const& command, ValueRef target, JsonFormFlags flags) {
    Session const session;
    command_to_json(CommandSymbolContext{nullptr, &session}, command, target, flags);
}

// Streams the client form with its members sorted by name, from "commandIndex" to "writeValue", to
// match the order of the Struct form. A new member must be inserted at its place in that order and
// also added to write_client_command.
void command_to_json_text(CommandSymbolContext const& symbols, Command const& command, JsonFormFlags flags,
                          CommandTextExtras const& extras, unsigned depth, BufferedPieces& pieces) {
    CommandText text(pieces, depth, extras.after_another);
    Detail::CommandAnswerFields fields;
    // Fetches what is needed in one call; the pointers and references in `fields` are used while
    // the command stays unchanged.
    Detail::command_answer_fields(command, fields);
    uint32_t const options = fields.options;
    uint32_t const state = fields.state_flags;
    if (extras.command_index) {
        text.name(kQuotedCommandIndex);
        text.integer(*extras.command_index);
    }
    if (options != 0) {
        text.name(kQuotedCommandOptions);
        // The cached text is finished JSON already, so it goes out without quoting.
        text.raw(options_text(options));
    }
    // Customer data given by the caller takes precedence over the command's own, and it is written
    // even if empty, while the command's own is left out when empty.
    if (extras.customer_data != nullptr) {
        text.name(kQuotedCustomerData);
        text.text(*extras.customer_data);
    } else if (*fields.customer_data != '\0') {
        text.name(kQuotedCustomerData);
        text.text(fields.customer_data);
    }
    if (fields.result != ErrorValue::SUCCESS || fields.extension_result != 0) {
        // The shared function puts the error as a member into this holder, so both writers agree
        // on its content. Just the inner value is written here, under the name already put out.
        Value holder;
        command_error_to_json(symbols, command, holder);
        text.name(kQuotedError);
        text.value(ConstValueRef(holder)[kError]);
    }
    if (fields.paging != nullptr) {
        ConstValueRef const paging = *fields.paging;
        // The same rule as in write_client_command: an offset or a limit brings all three numbers.
        // They are written one by one because "maxSubSymbolDepth" sorts between "maxEntries" and
        // "offset".
        bool const window = paging.contains(kPagingOffset) || paging.contains(kPagingLimit);
        auto const window_entry = [&](std::string_view quoted, char const* name) {
            if (!window) return;
            ConstValueRef const entry = paging[name];
            text.name(quoted);
            text.integer(static_cast<int64_t>(entry.bound() ? entry.get_int32() : 0));
        };
        auto const json_entry = [&](std::string_view quoted, char const* name) {
            ConstValueRef const entry = paging[name];
            if (!entry.bound()) return;
            text.name(quoted);
            text.json_form(entry, 0x100);
        };
        json_entry(kQuotedFilter, kPagingFilter);
        json_entry(kQuotedFilterMap, kPagingFilterMap);
        window_entry(kQuotedLimit, kPagingLimit);
        window_entry(kQuotedMaxEntries, kPagingMaxEntries);
        json_entry(kQuotedMaxSubSymbolDepth, kPagingMaxSubSymbolDepth);
        window_entry(kQuotedOffset, kPagingOffset);
        if (ConstValueRef const order_by = paging[kPagingOrderBy]; order_by.bound()) {
            text.name(kQuotedOrderBy);
            // Written as it stands, without conversion, just as the Struct form stores it.
            text.value(order_by);
        }
    }
    if ((flags & kCommandNoTimes) == 0) {
        bool const as_spans = (options & kOptionProcessTimingAsTimespan) != 0 && (flags & kCommandSessionlessMask) == 0;
        // The end comes before the start because the members go by name, not by time.
        if (fields.processed_end > 0) {
            write_time_text(text, kQuotedProcessedEnd, fields.processed_end, as_spans, flags);
        }
        if (fields.processed_start > 0) {
            write_time_text(text, kQuotedProcessedStart, fields.processed_start, as_spans, flags);
        }
    }
    ConstValueRef const read_value(fields.read_value);
    if (fields.read_type != ValueType::Null || (state & kStateWriteNullReadValue) != 0) {
        if ((state & bit(CommandStateFlag::Raw)) != 0 && fields.read_type == ValueType::String) {
            Value parsed;
            // The name is written only after the text has parsed, since it could not be taken back
            // from the output and would be left without a value.
            if (succeeded(Json::parse_into(read_value.get_string(), parsed, ""))) {
                text.name(kQuotedReadValue);
                text.value(parsed);
            }
        } else {
            text.name(kQuotedReadValue);
            text.json_form(read_value, fields.read_type, flags | 0x108);
        }
    }
    text.name(kQuotedSymbol);
    text.text((flags & kCommandResolveDomain) != 0 ? std::string_view(fields.mapping, fields.mapping_size)
                                                   : std::string_view(fields.name, fields.name_size));
    if (fields.symbol_options != nullptr) {
        text.name(kQuotedSymbolOptions);
        text.json_form(*fields.symbol_options, flags);
    }
    text.name(kQuotedVersion);
    text.number(fields.version);
    if (fields.write_type != ValueType::Null &&
        ((state & bit(CommandStateFlag::PreserveWriteValue)) != 0 || (options & kOptionSendWriteValue) != 0)) {
        text.name(kQuotedWriteValue);
        text.json_form(ConstValueRef(fields.write_value), fields.write_type, flags | 0x100);
    }
    text.finish();
}

void BufferedPieces::number(double value) noexcept {
    // The SDK's writer gives an integral double below 2^53 its own digits and ".0", and zero "0.0", both
    // after a minus sign when the sign bit is set.
    if (value == 0) {
        // A negative zero compares equal to 0, so its sign has to be read from the sign bit.
        raw(std::signbit(value) ? std::string_view("-0.0") : std::string_view("0.0"));
        return;
    }
    double const magnitude = std::fabs(value);
    // Put as a negated condition so that NaN, for which every comparison is false, also takes this
    // branch together with fractions and large numbers.
    if (!(magnitude < 9007199254740992.0 && magnitude == std::trunc(magnitude))) {
        // The number goes straight to the underlying pieces, so text still waiting in the buffer
        // must go out before it or the order would be wrong.
        flush();
        pieces_.number(value);
        return;
    }
    // Below 2^53 there are at most 16 digits, so with the sign and ".0" no more than 19 bytes are
    // used. A value of -5 becomes "-5.0".
    char* const start = room(32);
    char* p = start;
    if (std::signbit(value)) *p++ = '-';
    p = std::to_chars(p, start + 28, static_cast<int64_t>(magnitude)).ptr;
    *p++ = '.';
    *p++ = '0';
    // room() hands out the space, and this counts what was really written; without it the next
    // piece would overwrite the number.
    used_ += static_cast<std::size_t>(p - start);
}

void BufferedPieces::integer(int64_t value) noexcept {
    // The longest result is "-9223372036854775808" with 20 characters, so to_chars fits and its
    // error code needs no check.
    char* const start = room(24);
    used_ += static_cast<std::size_t>(std::to_chars(start, start + 24, value).ptr - start);
}

void BufferedPieces::integer(uint64_t value) noexcept {
    // The largest unsigned value has 20 digits, which fits in the same way.
    char* const start = room(24);
    used_ += static_cast<std::size_t>(std::to_chars(start, start + 24, value).ptr - start);
}

ResultPair& command_error_from_json(ResultPair& out, ConstValueRef source, Command& command, std::string_view path,
                                    bool required) {
    // read_command_error writes `out` on failure only, so success has to clear whatever was in it
    // before.
    if (read_command_error(out, source[kError], command, path, required)) clear_result(out);
    return out;
}

namespace {

// Checks and applies an error in steps: first whether it counts at all, then its code, then a
// reason put together from domain, message and reason. A failure at the reason comes after the
// code has been applied to the command.
bool read_command_error(ResultPair& out, ConstValueRef error, Command& command, std::string_view path, bool required) {
    if (!error.bound() && !required) return true;
    auto const fail = [&out](ErrorValue code, std::string_view at, char const* name) {
        make_path_error(out, code, at, name);
        return false;
    };
    ErrorValue const result = command.result();
    // An error the command already has is kept: only SUCCESS and EXTENSION may be replaced by what
    // the client sent. A missing but required member fails even so.
    if (!error.bound() || (result != ErrorValue::SUCCESS && result != ErrorValue::EXTENSION)) {
        if (required && !error.bound()) return fail(ErrorValue::REQUIRED_FIELD, path, kError);
        return true;
    }
    if (!is_object_value(error)) {
        // The text goes into the command as well as into `out`, so the command itself also records
        // why it was refused.
        command.set_reason(kErrorObjectText);
        out = ResultPair(ErrorValue::PROTOCOL, kErrorObjectText);
        return false;
    }
    std::string const error_path = std::string(path) + SymbolPath::separator() + kError;

    std::string domain;
    ConstValueRef const domain_member = error[kDomain];
    // A domain that is not a String is treated as absent and does not fail, as is the message
    // below. The code and the reason are checked strictly.
    if (is_string_value(domain_member)) domain = domain_member.get_string();

    ConstValueRef const code = error[kCode];
    if (code.bound()) {
        if (code.type() != ValueType::Int) return fail(ErrorValue::TYPE_MISMATCH, error_path, kCode);
        int32_t const number = code.get_int32();
        if (number < 0) return fail(ErrorValue::INVALID_PARAMETER, error_path, kCode);
        ErrorValue const code_value = static_cast<ErrorValue>(number);
        // The state is marked as changed only if the code differs from the present result, so
        // sending the same code again leaves the state bits alone.
        if (code_value != command.result()) {
            command.mapper()->set_server_result(code_value);
            change_state(command, bit(CommandStateFlag::Changed), bit(CommandStateFlag::Unchanged));
        }
        // A code from a domain other than the server's is also kept as the extension result, next
        // to the server result.
        if (!domain.empty() && domain != kServerDomain) command.set_extension_result(static_cast<uint32_t>(number));
    } else if (required) {
        return fail(ErrorValue::REQUIRED_FIELD, error_path, kCode);
    }

    // The parts are joined as domain, space, message, colon, reason, and a separator is added only
    // after something. "Ext", "FAILED" and "no link" give "Ext FAILED: no link"; a reason alone
    // stays "no link".
    std::string reason = domain;
    ConstValueRef const message = error[kMessage];
    if (is_string_value(message)) {
        if (!reason.empty()) reason += ' ';
        reason += message.get_string();
    }
    ConstValueRef const reason_member = error[kReason];
    if (reason_member.bound()) {
        if (!is_string_value(reason_member)) return fail(ErrorValue::TYPE_MISMATCH, error_path, kReason);
        if (!reason.empty()) reason += ": ";
        reason += reason_member.get_string();
    } else if (required) {
        return fail(ErrorValue::REQUIRED_FIELD, error_path, kReason);
    }
    command.set_reason(reason);
    return true;
}

}  // namespace

// Puts an "error" object into `target`, with texts chosen by who produced the error. It fills in a
// message only if the command's options ask for one; the code is written in either case.
void command_error_to_json(CommandSymbolContext const& symbols, Command const& command, ValueRef target) {
    std::string reason = command.reason();
    std::string const domain = command.domain();
    std::string message;
    uint32_t const extension_result = command.extension_result();
    // An extension result of 0 means the server's own result is the error. In the server's domain
    // the texts come from the server's error values too, though the code written below is still
    // the extension result.
    bool const server_answer = extension_result == 0 || domain == kServerDomain;
    if ((options_of(command) & kOptionSendErrorMessage) != 0) {
        if (server_answer) {
            message = error_value_name(command.result());
            // A reason the command already has is kept; the general text only fills an empty one.
            if (reason.empty()) reason = error_value_message(command.result(), false);
        } else if (symbols.storage != nullptr) {
            message =
                symbols.storage->domain_status_text(domain.c_str(), static_cast<int32_t>(extension_result)).name();
        }
    }
    Value error;
    ObjectView const object = error.ensure_object();
    // An extension's code goes out together with the command's domain, for example "Ext" and 7.
    // Otherwise the server's result is the code, and its domain is named just when the command
    // belongs to another one, so that the code is not taken for that domain's.
    if (extension_result != 0) {
        object.emplace(kDomain).set(domain);
        object.emplace(kCode).set(static_cast<unsigned int>(extension_result));
    } else {
        object.emplace(kCode).set(static_cast<int>(command.result()));
        if (domain != kServerDomain) object.emplace(kDomain).set(kServerDomain);
    }
    if (!message.empty()) object.emplace(kMessage).set(message);
    if (!reason.empty()) object.emplace(kReason).set(reason);
    // A target that is an object already keeps its other members; write_client_command calls this
    // with a command it has begun to fill.
    if (!is_object_value(target)) target.set_type(ValueType::Struct);
    target.get_object().insert_or_update(kError, std::move(error));
}

void command_times_to_json(Command const& command, ValueRef target, JsonFormFlags flags) {
    bool const as_spans = times_as_spans(command, flags);
    if (!is_object_value(target)) target.set_type(ValueType::Struct);
    ObjectView const object = target.get_object();
    std::pair<char const*, Timestamp> const times[] = {{kProcessedStart, command.processed_start()},
                                                       {kProcessedEnd, command.processed_end()}};
    for (auto const& [name, time] : times) {
        // A time of 0 or less counts as not set and gets no member, the same limit that the text
        // writer uses.
        if (time.nanoseconds() <= 0) continue;
        Value text;
        if (as_spans) {
            // With the option set, the nanoseconds of the time point are written as a duration.
            // processed_time_from_json turns them back the same way.
            timespan_to_json(Timespan(time.nanoseconds()), text, flags);
        } else {
            timestamp_to_json(time, text, flags);
        }
        object.insert_or_update(name, std::move(text));
    }
}

// Reads a processing time as a duration first when asked to, and otherwise, or if that fails, as a
// timestamp. A client that sends timestamps in spite of the option is therefore still understood.
ResultPair& processed_time_from_json(ResultPair& out, ConstValueRef source, Timestamp& time, JsonFormFlags flags,
                                     std::string_view path, bool as_time_span) {
    if (as_time_span) {
        Timespan span;
        // The first attempt reports into its own result, so that its failure does not show in
        // `out` if the timestamp then succeeds.
        ResultPair span_result;
        if (succeeded(parse_timespan_value(span_result, source, span, flags, path))) {
            time = Timestamp(span.nanoseconds());
            return succeed(out);
        }
    }
    return parse_timestamp_value(out, source, time, flags, path);
}

// Writes the group's domain and result, then its commands through command_to_json with the same
// flags, so they decide the commands' form too. The context has no storage, so nothing is looked
// up for the commands.
void command_group_to_json(CommandGroup const& group, ValueRef target, JsonFormFlags flags) {
    Value written;
    ObjectView const object = written.ensure_object();
    object.emplace(kDomain).set(group.domain());
    object.emplace(kResult).set(static_cast<unsigned int>(group.result()));
    // An empty group gets no "commands" member; command_group_from_json reads its absence as an
    // empty group.
    if (!group.empty()) {
        Session const session;
        CommandSymbolContext const symbols{nullptr, &session};
        VectorView const commands = object.emplace(kCommands).ensure_vector();
        for (std::size_t i = 0; i < group.size(); ++i) command_to_json(symbols, *group[i], commands.push_back(), flags);
    }
    if ((flags & kGroupWithoutState) == 0) {
        ICommandGroupMapper const* const mapper = group.mapper();
        // A group without a mapper is written with state and flags of 0.
        change_state_to_json(mapper != nullptr ? mapper->state() : 0, object.emplace(kChangeState), flags);
        command_group_flags_to_json(mapper != nullptr ? mapper->state_flags() : 0, object.emplace(kFlags), flags);
    }
    target.set(std::move(written));
}

// Reads a group in place. Commands are added one after another, so a failure in the third leaves
// the first two and the partly read third in the group.
ResultPair& command_group_from_json(ResultPair& out, ConstValueRef source, CommandGroup& group, JsonFormFlags flags,
                                    std::string_view path) {
    if (!is_object_value(source)) return make_path_error(out, ErrorValue::TYPE_MISMATCH, path, nullptr);
    out = ResultPair();
    bool const all = (flags & kJsonRequireMembers) != 0;
    FullReader reader(out, source, path);
    if (!reader.text(kDomain, all, [&](char const* text) { group.set_domain(text); })) return out;
    if (!reader.unsigned_number(kResult, all, [&](uint32_t n) { group.set_result(n); })) return out;
    // Clears the old commands once domain and result have been read, and before "commands" is
    // looked for: a failure above keeps them, while a missing member leaves the group empty.
    group.clear();
    if (std::optional<ConstValueRef> const commands = reader.member(kCommands, false)) {
        if (commands->type() != ValueType::Vector) {
            reader.mismatch(kCommands);
            return out;
        }
        std::string const commands_path = reader.path_of(kCommands);
        Session const session;
        CommandSymbolContext const symbols{nullptr, &session};
        uint64_t const count = commands->size();
        group.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
            Command& command = group.emplace("");
            // Hash and domain start afresh for each command, so that no command's values run into
            // the next one's. Neither is used after the call.
            uint32_t hash = 0;
            std::string domain;
            // The path passed along is that of the list, without an index, so it does not tell
            // which command failed.
            if (!succeeded(
                    command_from_json(symbols, out, (*commands)[i], command, flags, hash, domain, commands_path))) {
                return out;
            }
        }
    }
    if ((flags & kGroupWithoutState) == 0) {
        ICommandGroupMapper* const mapper = group.mapper();
        if (std::optional<ConstValueRef> const value = reader.member(kChangeState, all)) {
            // Starts from the mapper's present state and is stored only after a successful
            // conversion, as are the flags below.
            uint32_t state = mapper->state();
            if (!succeeded(change_state_from_json(out, *value, state, flags, reader.path_of(kChangeState)))) return out;
            mapper->set_state(state);
        } else if (reader.failed()) {
            return out;
        }
        if (std::optional<ConstValueRef> const value = reader.member(kFlags, all)) {
            uint32_t group_flags = mapper->state_flags();
            if (!succeeded(command_group_flags_from_json(out, *value, group_flags, flags, reader.path_of(kFlags)))) {
                return out;
            }
            mapper->set_state_flags(group_flags);
        } else if (reader.failed()) {
            return out;
        }
    }
    return succeed(out);
}

}  // namespace OrvixSrv
