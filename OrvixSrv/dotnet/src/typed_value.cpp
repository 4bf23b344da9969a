/*
 * Converts between a TypedValue, which is a type name with a matching variant alternative, and the
 * JSON object form with the members "type" and "value". Both directions go through one static
 * table whose rows pair a type name with a reader and a writer. Reading checks the object, finds
 * the row by name, lets the row fill local storage and hands that to the target only after
 * success. Writing finds the row by the stored name, and its writer takes out the alternative that
 * the reader of the same row stores. Binary values are a pointer and size into the byte buffer of
 * the same object, so each operation that replaces or moves the buffer must end in repoint().
 */
#include "dotnet/typed_value.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "Helper/base64.h"
#include "command_json_form.h"
#include "dotnet/message_flags.h"
#include "values/json_enum_form.h"
#include "values/json_record_form.h"
#include "values/json_value_form.h"

namespace sep {

using OrvixSrv::ConstValueRef;
using OrvixSrv::ErrorValue;
using OrvixSrv::ResultPair;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

// Joins with a dot, and without one at the root: "params" and "type" give "params.type", an empty
// path gives "type".
std::string member_text(std::string_view path, std::string_view key) {
    if (path.empty()) return std::string(key);
    std::string text(path);
    text += '.';
    text += key;
    return text;
}

// Unlike member_text, an empty path stays empty here, so value_error reports a bare code for a
// nested failure when the caller gave no path.
std::string child_path(std::string_view path, std::string_view key) {
    return path.empty() ? std::string() : member_text(path, key);
}

// The name set by each of these constructors must be spelled exactly as in table(), because
// write_typed_value finds the writer by it. A Timestamp therefore goes under "DateTime".
TypedValue::TypedValue(OrvixSrv::Alarm alarm) : type_("Alarm"), value_(std::move(alarm)) {}
TypedValue::TypedValue(OrvixSrv::Command command) : type_("Command"), value_(std::move(command)) {}
TypedValue::TypedValue(OrvixSrv::CommandGroup group) : type_("CommandGroup"), value_(std::move(group)) {}
TypedValue::TypedValue(OrvixSrv::Event event) : type_("Event"), value_(std::move(event)) {}
TypedValue::TypedValue(OrvixSrv::Message message) : type_("Message"), value_(std::move(message)) {}
TypedValue::TypedValue(OrvixSrv::Timestamp time) : type_("DateTime"), value_(time) {}
TypedValue::TypedValue(OrvixSrv::Value value) : type_("Value"), value_(std::move(value)) {}
// The alternative holds a Value and not a reference, so the referenced value is first set into a
// local Value, which is then moved in.
TypedValue::TypedValue(OrvixSrv::ConstValueRef value) : type_("Value") {
    Value copy;
    ValueRef(copy).set(value);
    value_ = std::move(copy);
}
// The argument type selects the alternative: int32_t here and uint32_t below, which is what
// write_int32 and write_uint32 ask for.
TypedValue::TypedValue(int32_t number) : type_("int"), value_(number) {}
TypedValue::TypedValue(uint32_t number) : type_("uint"), value_(number) {}
// A null pointer becomes an empty text, since building a std::string from null is undefined.
TypedValue::TypedValue(char const* text) : type_("string"), value_(std::string(text != nullptr ? text : "")) {}
TypedValue::TypedValue(OrvixSrv::ErrorValue code) : type_("ErrorValue"), value_(code) {}
// Name and alternative are stored as given. The caller must pair them as the table does, because
// the std::get in the row's writer throws when they disagree.
TypedValue::TypedValue(std::string type, TypedAlternative value) : type_(std::move(type)), value_(std::move(value)) {}

// The copied BinaryBytes still points into the buffer of `other`. It is aimed at this object's own
// copy once all members exist, otherwise it would dangle when `other` goes away.
TypedValue::TypedValue(TypedValue const& other) : type_(other.type_), value_(other.value_), buffer_(other.buffer_) {
    repoint();
}
// Moving a variant leaves the source with the same alternative, so after the move both objects may
// hold a BinaryBytes and both need their pointer set again.
TypedValue::TypedValue(TypedValue&& other) noexcept
    : type_(std::move(other.type_)), value_(std::move(other.value_)), buffer_(std::move(other.buffer_)) {
    repoint();
    // The source gave its bytes away. Without this it would keep the old pointer and size and show
    // bytes that now belong to this object.
    other.repoint();
}
TypedValue& TypedValue::operator=(TypedValue const& other) {
    // Self-assignment has nothing to copy, and the pointer already fits the buffer.
    if (this != &other) {
        type_ = other.type_;
        value_ = other.value_;
        buffer_ = other.buffer_;
        repoint();
    }
    return *this;
}
TypedValue& TypedValue::operator=(TypedValue&& other) noexcept {
    // A move onto itself would move the members onto themselves and could lose their content.
    if (this != &other) {
        type_ = std::move(other.type_);
        value_ = std::move(other.value_);
        buffer_ = std::move(other.buffer_);
        repoint();
        // Brings the source's view in line with whatever its vector holds after the move.
        other.repoint();
    }
    return *this;
}

// Takes a copy, so the caller may release `data` afterwards. `data` must not point into this
// object's own buffer, because vector::assign does not allow a range from itself. A size of 0 ends
// as a null pointer with size 0.
void TypedValue::set_binary(uint8_t const* data, uint64_t size) {
    type_ = "Binary";
    buffer_.assign(data, data + size);
    value_ = BinaryBytes{};
    repoint();
}

// Replaces all three members together. The buffer matters only beside a BinaryBytes, whose pointer
// and size are overwritten here whatever the caller put in them.
void TypedValue::assign(std::string type, TypedAlternative value, std::vector<uint8_t> buffer) {
    type_ = std::move(type);
    value_ = std::move(value);
    buffer_ = std::move(buffer);
    repoint();
}

// Keeps the rule that a BinaryBytes describes exactly buffer_: same size, and null when empty.
// Other alternatives are left alone, so it can be called after any change without a check of the
// type.
void TypedValue::repoint() noexcept {
    if (auto* bytes = std::get_if<BinaryBytes>(&value_)) {
        bytes->size = buffer_.size();
        bytes->data = buffer_.empty() ? nullptr : buffer_.data();
    }
}

namespace {

// One row of the table: how a "value" is read into an alternative and how that alternative is written.
struct TypedRow {
    // Compared with the "type" text byte for byte; find_row makes one exception, for "string".
    char const* name;
    // Fills `value` (and `buffer` for binaries) from `json`; `path` is the value path.
    std::function<ResultPair(ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>& buffer, uint32_t flags,
                             std::string const& path)>
        read;
    // Expects the alternative that `read` of the same row stores; std::get throws
    // std::bad_variant_access for another one.
    std::function<void(TypedAlternative const& value, ValueRef target, uint32_t flags)> write;
};

// A failure at the value path; no text when the path is empty.
ResultPair value_error(ErrorValue code, std::string const& path) {
    return path.empty() ? ResultPair(code) : ResultPair(code, path);
}

// True for the Int type alone. A small number that arrives as UInt32 or Int64 is a type mismatch
// for the rows using signed_reader.
bool is_int(ConstValueRef json) { return json.type() == ValueType::Int; }

// Int within [low, high] as int32.
auto signed_reader(int64_t low, int64_t high) {
    // Tells a wrong type from a wrong range: for "sbyte" a text gives TYPE_MISMATCH, while 200
    // gives INVALID_PARAMETER because it exceeds 127.
    return [low, high](ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t,
                       std::string const& path) {
        if (!is_int(json)) return value_error(ErrorValue::TYPE_MISMATCH, path);
        int32_t const number = json.get_int32();
        // The bounds are int64_t, so the number is widened and the comparison cannot overflow.
        // With the bounds of "int" it lets each int32 through.
        if (number < low || number > high) return value_error(ErrorValue::INVALID_PARAMETER, path);
        // Must stay an int32_t: the static type chooses the variant alternative, and write_int32
        // asks for that one.
        value = number;
        return ResultPair();
    };
}

// UInt32 or a non-negative Int, at most `high`.
auto unsigned_reader(uint64_t high) {
    return
        [high](ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t, std::string const& path) {
            // A negative Int counts as a wrong type and not as a wrong range: for "byte" -1 gives
            // TYPE_MISMATCH and 256 gives INVALID_PARAMETER.
            uint32_t number = 0;
            if (json.type() == ValueType::UInt32) {
                number = json.get_uint32();
            } else if (is_int(json) && json.get_int32() >= 0) {
                number = static_cast<uint32_t>(json.get_int32());
            } else {
                return value_error(ErrorValue::TYPE_MISMATCH, path);
            }
            if (number > high) return value_error(ErrorValue::INVALID_PARAMETER, path);
            value = number;
            return ResultPair();
        };
}

// Shared by "sbyte", "short" and "int", which are stored alike and differ only in name and range.
void write_int32(TypedAlternative const& value, ValueRef target, uint32_t) {
    target.set(static_cast<int>(std::get<int32_t>(value)));
}
void write_uint32(TypedAlternative const& value, ValueRef target, uint32_t) {
    target.set(static_cast<unsigned int>(std::get<uint32_t>(value)));
}
void write_double(TypedAlternative const& value, ValueRef target, uint32_t) { target.set(std::get<double>(value)); }
void write_string(TypedAlternative const& value, ValueRef target, uint32_t) {
    target.set(std::string_view(std::get<std::string>(value)));
}

// Accepts the four integer types and widens them to int64_t. The braces matter, since they make
// the variant take the int64_t alternative that the "long" writer reads.
ResultPair read_long(ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t,
                     std::string const& path) {
    switch (json.type()) {
    case ValueType::Int: value = int64_t{json.get_int32()}; return {};
    case ValueType::Int64: value = json.get_int64(); return {};
    case ValueType::UInt32: value = int64_t{json.get_uint32()}; return {};
    case ValueType::UInt64:
        // The cast below keeps the number only up to 9223372036854775807. One more leaves the
        // switch and ends as TYPE_MISMATCH, not as INVALID_PARAMETER as in signed_reader.
        if (json.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) break;
        value = static_cast<int64_t>(json.get_uint64());
        return {};
    default: break;
    }
    return value_error(ErrorValue::TYPE_MISMATCH, path);
}

// Takes the same integer types as read_long. Negative numbers are caught before the cast, which
// would turn -1 into the largest uint64_t; they end as TYPE_MISMATCH.
ResultPair read_ulong(ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t,
                      std::string const& path) {
    switch (json.type()) {
    case ValueType::Int:
        if (json.get_int32() < 0) break;
        value = static_cast<uint64_t>(json.get_int32());
        return {};
    case ValueType::Int64:
        if (json.get_int64() < 0) break;
        value = static_cast<uint64_t>(json.get_int64());
        return {};
    case ValueType::UInt32: value = uint64_t{json.get_uint32()}; return {};
    case ValueType::UInt64: value = json.get_uint64(); return {};
    default: break;
    }
    return value_error(ErrorValue::TYPE_MISMATCH, path);
}

ResultPair read_float(ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t,
                      std::string const& path) {
    if (json.type() != ValueType::Double) return value_error(ErrorValue::TYPE_MISMATCH, path);
    double const number = json.get_double();
    // Written as a negated "inside the range" because each comparison with NaN is false, so NaN is
    // refused along with infinities and numbers too large for a float. It also keeps the narrowing
    // cast below within the range where it is defined.
    if (!(number >= -static_cast<double>(FLT_MAX) && number <= static_cast<double>(FLT_MAX)))
        return value_error(ErrorValue::TYPE_MISMATCH, path);
    // Rounds to float precision but stores a double, so that write_double can serve this row too:
    // 0.1 becomes about 0.100000001490116.
    value = static_cast<double>(static_cast<float>(number));
    return {};
}

ResultPair read_double(ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t,
                       std::string const& path) {
    // Integers are not converted here: a JSON number held as Int 1 is a mismatch for "double",
    // while read_decimal accepts it.
    if (json.type() != ValueType::Double) return value_error(ErrorValue::TYPE_MISMATCH, path);
    value = json.get_double();
    return {};
}

// Takes any of the five number types. The alternative is a double, so integers are exact up to
// 2^53 in magnitude.
ResultPair read_decimal(ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t,
                        std::string const& path) {
    switch (json.type()) {
    case ValueType::Int: value = static_cast<double>(json.get_int32()); return {};
    case ValueType::Double: value = json.get_double(); return {};
    case ValueType::Int64: value = static_cast<double>(json.get_int64()); return {};
    case ValueType::UInt64: value = static_cast<double>(json.get_uint64()); return {};
    case ValueType::UInt32: value = static_cast<double>(json.get_uint32()); return {};
    default: return value_error(ErrorValue::TYPE_MISMATCH, path);
    }
}

// The number of UTF-16 code units of a UTF-8 text; -1 for text that is not UTF-8.
int64_t utf16_units(std::string_view text) {
    int64_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Read as unsigned, because a plain char may be negative from 0x80 on and would then pass
        // the test against 0x80.
        auto const lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        uint32_t code = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            // Reached by a continuation byte in lead position (0x80 to 0xBF) and by 0xF8 and
            // above.
            return -1;
        }
        // A sequence cut off by the end of the text. This must come before the loop, which reads
        // text[i + k] without a check of its own.
        if (i + length > text.size()) return -1;
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return -1;
            // For the bytes E2 82 AC the code goes from 0x02 to 0x82 to 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        // Code points from 0x10000 on take a surrogate pair in UTF-16, so U+1F600 counts as 2.
        units += code >= 0x10000 ? 2 : 1;
        i += length;
    }
    return units;
}

ResultPair read_char(ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t,
                     std::string const& path) {
    if (json.type() != ValueType::String) return value_error(ErrorValue::TYPE_MISMATCH, path);
    std::string text(json.get_string());
    // One check covers three cases: an empty text has 0 units, bad UTF-8 gives -1 and a character
    // outside the basic plane has 2. A two-byte "é" has 1 unit and passes.
    if (utf16_units(text) != 1) return value_error(ErrorValue::INVALID_PARAMETER, path);
    value = std::move(text);
    return {};
}

ResultPair read_string(ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t,
                       std::string const& path) {
    if (json.type() != ValueType::String) return value_error(ErrorValue::TYPE_MISMATCH, path);
    value = std::string(json.get_string());
    return {};
}

ResultPair read_binary(ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>& buffer, uint32_t,
                       std::string const& path) {
    if (json.type() != ValueType::String) return value_error(ErrorValue::TYPE_MISMATCH, path);
    std::string_view const text(json.get_string());
    std::vector<uint8_t> bytes;
    // An empty text is a valid empty binary and must skip the decoder, because an empty result
    // from the decoder is taken as a failure below.
    if (!text.empty()) {
        bytes = OrvixSrv::Encoding::base64_decode(text);
        if (bytes.empty()) return ResultPair(ErrorValue::INVALID_PARAMETER, "Invalid base64 data at " + path);
    }
    buffer = std::move(bytes);
    // Pointer and size are left for TypedValue::assign, which takes over `buffer` and sets them
    // through repoint().
    value = BinaryBytes{};
    return {};
}

void write_binary(TypedAlternative const& value, ValueRef target, uint32_t) {
    BinaryBytes const bytes = std::get<BinaryBytes>(value);
    // Empty binaries are written as an empty text without calling the encoder, which read_binary
    // turns back into an empty binary.
    if (bytes.size == 0 || bytes.data == nullptr) {
        target.set("");
        return;
    }
    target.set(std::string_view(OrvixSrv::Encoding::base64_encode(bytes.data, bytes.data + bytes.size)));
}

// A record read by one of the record forms: `Record` is default-made and filled by `from`.
template <class Record, class From>
auto record_reader(From from) {
    // `from` reports through `out` and fills a local record. The record is moved into `value` only
    // after success, so a half-filled one never gets out.
    return [from](ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t flags,
                  std::string const& path) {
        Record record;
        ResultPair out;
        from(out, json, record, flags, path);
        if (out.result() != ErrorValue::SUCCESS) return out;
        value = std::move(record);
        return ResultPair();
    };
}

ResultPair read_error_value(ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t,
                            std::string const& path) {
    if (!is_int(json)) return value_error(ErrorValue::TYPE_MISMATCH, path);
    // The number is not compared with the known codes.
    value = static_cast<ErrorValue>(json.get_int32());
    return {};
}

ResultPair read_change_type(ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t flags,
                            std::string const& path) {
    // A number is cast directly without a check against the enumerators; a text goes through the
    // enum's own JSON form, which may fail.
    if (is_int(json)) {
        value = static_cast<OrvixSrv::AlarmChangeType>(json.get_int32());
        return {};
    }
    if (json.type() != ValueType::String) return value_error(ErrorValue::TYPE_MISMATCH, path);
    // Only a starting value for the call below; on failure it is dropped with the function's
    // result.
    OrvixSrv::AlarmChangeType type = OrvixSrv::AlarmChangeType::Raise;
    ResultPair out;
    OrvixSrv::alarm_change_type_from_json(out, json, type, flags, path);
    if (out.result() != ErrorValue::SUCCESS) return out;
    value = type;
    return {};
}

std::vector<TypedRow> const& table() {
    // Built once at the first call, with the thread-safe start of a local static. The vector is
    // const afterwards, so the row pointers from find_row stay valid.
    static std::vector<TypedRow> const rows = [] {
        using namespace OrvixSrv;
        std::vector<TypedRow> r;
        r.push_back(
            {"bool",
             [](ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t, std::string const& path) {
                 if (json.type() != ValueType::Bool) return value_error(ErrorValue::TYPE_MISMATCH, path);
                 value = json.get_bool();
                 return ResultPair();
             },
             [](TypedAlternative const& value, ValueRef target, uint32_t) { target.set(std::get<bool>(value)); }});
        // The signed rows share the int32_t alternative and the unsigned rows below share
        // uint32_t, so only the type name tells a "short" from an "int" afterwards.
        r.push_back({"sbyte", signed_reader(-128, 127), write_int32});
        r.push_back({"short", signed_reader(-32768, 32767), write_int32});
        r.push_back({"int", signed_reader(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()),
                     write_int32});
        r.push_back({"byte", unsigned_reader(255), write_uint32});
        r.push_back({"ushort", unsigned_reader(65535), write_uint32});
        r.push_back({"uint", unsigned_reader(std::numeric_limits<uint32_t>::max()), write_uint32});
        // int64_t is long on some platforms and long long on others; the cast gives set() the same
        // argument type on both.
        r.push_back({"long", read_long, [](TypedAlternative const& value, ValueRef target, uint32_t) {
                         target.set(static_cast<long long>(std::get<int64_t>(value)));
                     }});
        r.push_back({"ulong", read_ulong, [](TypedAlternative const& value, ValueRef target, uint32_t) {
                         target.set(static_cast<unsigned long long>(std::get<uint64_t>(value)));
                     }});
        // "float", "double" and "decimal" all store a double and share the writer; they differ in
        // what they accept and in the rounding of "float".
        r.push_back({"float", read_float, write_double});
        r.push_back({"double", read_double, write_double});
        r.push_back({"decimal", read_decimal, write_double});
        // Stored as UTF-8 text and not as a number, hence the writer shared with "string".
        r.push_back({"char", read_char, write_string});
        r.push_back({"string", read_string, write_string});
        r.push_back({"Binary", read_binary, write_binary});
        r.push_back({"DateTime",
                     [](ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t flags,
                        std::string const& path) {
                         Timestamp time;
                         ResultPair out;
                         parse_timestamp_value(out, json, time, flags, path);
                         if (out.result() != ErrorValue::SUCCESS) return out;
                         value = time;
                         return ResultPair();
                     },
                     [](TypedAlternative const& value, ValueRef target, uint32_t flags) {
                         timestamp_to_json(std::get<Timestamp>(value), target, flags);
                     }});
        r.push_back({"TimeSpan",
                     [](ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t flags,
                        std::string const& path) {
                         Timespan span;
                         ResultPair out;
                         parse_timespan_value(out, json, span, flags, path);
                         if (out.result() != ErrorValue::SUCCESS) return out;
                         value = span;
                         return ResultPair();
                     },
                     [](TypedAlternative const& value, ValueRef target, uint32_t flags) {
                         timespan_to_json(std::get<Timespan>(value), target, flags);
                     }});
        // The JSON form fills the alarm through a view of it, so the record must stay in place
        // until the call returns; record_reader moves it only afterwards.
        r.push_back({"Alarm",
                     record_reader<Alarm>(
                         [](ResultPair& out, ConstValueRef json, Alarm& alarm, uint32_t flags,
                            std::string const& path) { alarm_from_json(out, json, alarm.view(), flags, path); }),
                     [](TypedAlternative const& value, ValueRef target, uint32_t flags) {
                         alarm_to_json(ConstAlarmView(std::get<Alarm>(value)), target, flags);
                     }});
        r.push_back(
            {"AlarmChangeType", read_change_type, [](TypedAlternative const& value, ValueRef target, uint32_t flags) {
                 alarm_change_type_to_json(std::get<AlarmChangeType>(value), target, flags);
             }});
        // Both directions use the form without the session. Change them together, or what is
        // written no longer matches what is read.
        r.push_back({"Command",
                     record_reader<Command>([](ResultPair& out, ConstValueRef json, Command& command, uint32_t flags,
                                               std::string const& path) {
                         command_from_json_without_session(out, json, command, flags, path);
                     }),
                     [](TypedAlternative const& value, ValueRef target, uint32_t flags) {
                         command_to_json_without_session(std::get<Command>(value), target, flags);
                     }});
        r.push_back({"CommandGroup",
                     record_reader<CommandGroup>(
                         [](ResultPair& out, ConstValueRef json, CommandGroup& group, uint32_t flags,
                            std::string const& path) { command_group_from_json(out, json, group, flags, path); }),
                     [](TypedAlternative const& value, ValueRef target, uint32_t flags) {
                         command_group_to_json(std::get<CommandGroup>(value), target, flags);
                     }});
        r.push_back({"Context",
                     record_reader<Context>(
                         [](ResultPair& out, ConstValueRef json, Context& context, uint32_t flags,
                            std::string const& path) { context_from_json(out, json, context, flags, path); }),
                     [](TypedAlternative const& value, ValueRef target, uint32_t flags) {
                         context_to_json(std::get<Context>(value), target, flags);
                     }});
        r.push_back({"ErrorValue", read_error_value, [](TypedAlternative const& value, ValueRef target, uint32_t) {
                         target.set(static_cast<int>(std::get<ErrorValue>(value)));
                     }});
        r.push_back({"Event",
                     record_reader<Event>(
                         [](ResultPair& out, ConstValueRef json, Event& event, uint32_t flags,
                            std::string const& path) { event_from_json(out, json, event.view(), flags, path); }),
                     [](TypedAlternative const& value, ValueRef target, uint32_t flags) {
                         event_to_json(ConstEventView(std::get<Event>(value)), target, flags);
                     }});
        r.push_back({"Message",
                     record_reader<Message>(
                         [](ResultPair& out, ConstValueRef json, Message& message, uint32_t flags,
                            std::string const& path) { message_from_json(out, json, message.view(), flags, path); }),
                     [](TypedAlternative const& value, ValueRef target, uint32_t flags) {
                         message_to_json(ConstMessageView(std::get<Message>(value)), target, flags);
                     }});
        // Two ResultPairs with different roles meet here: `out` tells whether reading worked,
        // `pair` is the value being read. A pair that carries an error code is still a successful
        // read.
        r.push_back({"ResultPair",
                     record_reader<ResultPair>(
                         [](ResultPair& out, ConstValueRef json, ResultPair& pair, uint32_t flags,
                            std::string const& path) { result_pair_from_json(out, json, pair, flags, path); }),
                     [](TypedAlternative const& value, ValueRef target, uint32_t flags) {
                         result_pair_to_json(std::get<ResultPair>(value), target, flags);
                     }});
        r.push_back({"Session",
                     record_reader<Session>(
                         [](ResultPair& out, ConstValueRef json, Session& session, uint32_t flags,
                            std::string const& path) { session_from_json(out, json, session, flags, path); }),
                     [](TypedAlternative const& value, ValueRef target, uint32_t flags) {
                         session_to_json(std::get<Session>(value), target, flags);
                     }});
        r.push_back({"Value",
                     [](ConstValueRef json, TypedAlternative& value, std::vector<uint8_t>&, uint32_t flags,
                        std::string const& path) {
                         Value converted;
                         ResultPair out;
                         from_json_value(out, json, converted, flags, path, false);
                         if (out.result() != ErrorValue::SUCCESS) return out;
                         value = std::move(converted);
                         return ResultPair();
                     },
                     [](TypedAlternative const& value, ValueRef target, uint32_t flags) {
                         to_json_value(std::get<Value>(value), target, flags);
                     }});
        return r;
    }();
    return rows;
}

// Folds only A to Z, independent of the locale; other bytes, such as those of UTF-8 letters, must
// be equal.
bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Exact names win. The flag loosens the case for "string" alone: with it "String" finds the row,
// while "INT" still finds none. Returns null for an unknown name.
TypedRow const* find_row(std::string_view name, bool ignore_string_case) {
    for (TypedRow const& row : table()) {
        if (name == row.name) return &row;
    }
    if (ignore_string_case && same_ascii_case_insensitive(name, "string")) {
        for (TypedRow const& row : table()) {
            if (std::strcmp(row.name, "string") == 0) return &row;
        }
    }
    return nullptr;
}

}  // namespace

// The order of the checks decides which error is reported when several apply. `target` keeps its
// old content on any failure, because everything is read into locals first.
ResultPair read_typed_value(ConstValueRef json, TypedValue& target, uint32_t flags, std::string const& path) {
    if (!OrvixSrv::is_object_value(json)) return value_error(ErrorValue::TYPE_MISMATCH, path);
    ConstValueRef const type = json["type"];
    if (!type.bound()) return ResultPair(ErrorValue::REQUIRED_FIELD, member_text(path, "type"));
    if (type.type() != ValueType::String) return ResultPair(ErrorValue::TYPE_MISMATCH, member_text(path, "type"));
    std::string name(type.get_string());
    if (name.empty()) return ResultPair(ErrorValue::INVALID_PARAMETER, member_text(path, "type"));
    ConstValueRef const value = json["value"];
    // Checked before the type name is looked up, so an object with an unknown type and no value is
    // reported as a missing "value".
    if (!value.bound()) return ResultPair(ErrorValue::REQUIRED_FIELD, member_text(path, "value"));
    TypedRow const* row = find_row(name, (flags & kIgnoreStringCase) != 0);
    // The text ends in the unknown name instead of "type": path "params" with type "foo" gives
    // "params.foo".
    if (row == nullptr) return ResultPair(ErrorValue::INVALID_TYPE, member_text(path, name));
    TypedAlternative read;
    std::vector<uint8_t> buffer;
    // With an empty path the checks above still name the member, while the row gets an empty path.
    ResultPair result = row->read(value, read, buffer, flags, child_path(path, "value"));
    if (result.result() != ErrorValue::SUCCESS) return result;
    target.assign(std::move(name), std::move(read), std::move(buffer));
    return {};
}

// Discards what `out` held and builds a struct with two members. The alternative in `value` must
// be the one its type name stands for, or the row's writer throws.
void write_typed_value(TypedValue const& value, Value& out, uint32_t flags) {
    ValueRef root(out);
    root.clear();
    root.set_type(ValueType::Struct);
    auto object = root.get_object();
    object.insert("type", value.type().c_str());
    // Stays a default-made Value when no row has the name; the "value" member is inserted in
    // either case.
    Value written;
    TypedRow const* row = find_row(value.type(), false);
    if (row != nullptr) row->write(value.value(), ValueRef(written), flags);
    object.insert("value", std::move(written));
}

}  // namespace sep
