#pragma once

// A typed value of the .NET channel: a type name chosen by the sender ("int", "ulong", "string", "Alarm",
// "Value" ...) and the value, travelling as {"type", "value"}. The name picks one stored alternative and one
// JSON form; the table lives in typed_value.cpp.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"

namespace sep {

// The binary alternative: it never owns its bytes, which live in the record's own buffer.
struct BinaryBytes {
    uint64_t size = 0;
    uint8_t const* data = nullptr;
};

// The alternatives, by index: 0 nothing, 1 bool, 2 int32, 3 uint32, 4 int64, 5 uint64, 6 binary, 7 double,
// 8 string, 9 Timestamp, 10 Timespan, 11 Alarm, 12 AlarmChangeType, 13 Command, 14 CommandGroup, 15 Context,
// 16 ErrorValue, 17 Event, 18 Message, 19 ResultPair, 20 Session, 21 Value.
using TypedAlternative =
    std::variant<std::monostate, bool, int32_t, uint32_t, int64_t, uint64_t, BinaryBytes, double, std::string,
                 OrvixSrv::Timestamp, OrvixSrv::Timespan, OrvixSrv::Alarm, OrvixSrv::AlarmChangeType, OrvixSrv::Command,
                 OrvixSrv::CommandGroup, OrvixSrv::Context, OrvixSrv::ErrorValue, OrvixSrv::Event, OrvixSrv::Message,
                 OrvixSrv::ResultPair, OrvixSrv::Session, OrvixSrv::Value>;

class TypedValue {
public:
    // An empty name and nothing stored.
    TypedValue() = default;
    explicit TypedValue(OrvixSrv::Alarm alarm);
    explicit TypedValue(OrvixSrv::Command command);
    explicit TypedValue(OrvixSrv::CommandGroup group);
    explicit TypedValue(OrvixSrv::Event event);
    explicit TypedValue(OrvixSrv::Message message);
    explicit TypedValue(OrvixSrv::Timestamp time);
    explicit TypedValue(OrvixSrv::Value value);
    explicit TypedValue(OrvixSrv::ConstValueRef value);
    explicit TypedValue(int32_t number);
    explicit TypedValue(uint32_t number);
    // A null pointer gives the empty string.
    explicit TypedValue(char const* text);
    explicit TypedValue(OrvixSrv::ErrorValue code);
    // Any name with any alternative; the writer throws when the two do not belong together.
    TypedValue(std::string type, TypedAlternative value);

    TypedValue(TypedValue const& other);
    TypedValue(TypedValue&& other) noexcept;
    TypedValue& operator=(TypedValue const& other);
    TypedValue& operator=(TypedValue&& other) noexcept;
    ~TypedValue() = default;

    std::string const& type() const noexcept { return type_; }
    TypedAlternative const& value() const noexcept { return value_; }
    TypedAlternative& value() noexcept { return value_; }
    std::vector<uint8_t> const& buffer() const noexcept { return buffer_; }

    // Stores a copy of the bytes under "Binary".
    void set_binary(uint8_t const* data, uint64_t size);
    // Replaces name and value at once (the binary alternative is pointed at the buffer again).
    void assign(std::string type, TypedAlternative value, std::vector<uint8_t> buffer);

private:
    // Points a binary alternative at this record's own buffer.
    void repoint() noexcept;

    std::string type_;
    TypedAlternative value_;
    std::vector<uint8_t> buffer_;
};

// Reads {"type", "value"} into `target`, which is replaced only on success. `path` names the typed value in
// error texts. See typed_value.cpp for the codes.
OrvixSrv::ResultPair read_typed_value(OrvixSrv::ConstValueRef json, TypedValue& target, uint32_t flags,
                                      std::string const& path);
// Writes the struct {"type", "value"}; an unknown name gets a null "value". Throws std::bad_variant_access
// when the stored alternative is not the one the name stands for.
void write_typed_value(TypedValue const& value, OrvixSrv::Value& out, uint32_t flags);

// "<path>.<key>", or the key alone when the path is empty: the text of a member that is missing or wrong.
std::string member_text(std::string_view path, std::string_view key);
// "<path>.<key>" handed down to a nested reader; an empty path stays empty.
std::string child_path(std::string_view path, std::string_view key);

}  // namespace sep
