/*
 * Turns the members of a status record into the byte forms a client reads, and version and time
 * texts into numbers. The record readers share one lookup that checks binding, presence and type,
 * so an unfit member yields a default instead of an error. The append functions write behind
 * whatever the caller's string already holds.
 */
#include "status_fields.h"

#include <vector>

#include "Helper/iso8601.h"
#include "Helper/numbers.h"
#include "Helper/string_helper.h"
#include "Helper/time_text.h"
#include "OrvixSrv/Views.h"

namespace OrvixSrv {

namespace {

// Shifts out the low byte first, whatever the byte order of the machine: 0x0102 in 4 bytes becomes
// 02 01 00 00. Negative numbers arrive cast to unsigned, so an int32_t of -1 gives FF FF FF FF.
void append_le(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

ConstValueRef member_of_type(ConstValueRef record, char const* name, ValueType type) {
    if (!record.bound() || !record.contains(name)) return {};
    ConstValueRef member = record[name];
    return member.type() == type ? member : ConstValueRef();
}

}  // namespace

StatusVersion parse_status_version(std::string_view text) {
    std::vector<std::string_view> const pieces = Strings::split_views(text, ".");
    if (pieces.size() != 4) return {};
    uint32_t numbers[4];
    for (int i = 0; i < 4; ++i) numbers[i] = Strings::parse_uint16(pieces[i]).value_or(0);
    StatusVersion version;
    version.major = numbers[0] > 255 ? 0 : numbers[0];
    version.minor = numbers[1] > 255 ? 0 : numbers[1];
    version.build = numbers[2];
    version.revision = numbers[3];
    return version;
}

void append_status_version(std::string& out, StatusVersion const& version) {
    append_le(out, version.major, 4);
    append_le(out, version.minor, 4);
    append_le(out, version.build, 4);
    append_le(out, version.revision, 4);
}

void append_int32(std::string& out, int32_t value) { append_le(out, static_cast<uint32_t>(value), 4); }

void append_int64(std::string& out, int64_t value) { append_le(out, static_cast<uint64_t>(value), 8); }

void encode_string_list(std::string& out, ConstValueRef list) {
    // The count is known only after the loop, so four zero bytes hold its place and are
    // overwritten at this position, which need not be 0. The elements "a", 5, "bc" give the count
    // 2 and 9 bytes in all.
    std::size_t const count_at = out.size();
    append_le(out, 0, 4);
    if (!list.bound() || list.type() != ValueType::Vector) return;
    uint32_t count = 0;
    for (ConstValueRef element : list.get_vector()) {
        if (element.type() != ValueType::String) continue;
        out += element.get_string();
        out.push_back('\0');
        ++count;
    }
    for (int i = 0; i < 4; ++i) out[count_at + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
}

std::string record_text(ConstValueRef record, char const* name) {
    ConstValueRef const member = member_of_type(record, name, ValueType::String);
    return member.bound() ? std::string(member.get_string()) : std::string();
}

bool record_bool(ConstValueRef record, char const* name) {
    ConstValueRef const member = member_of_type(record, name, ValueType::Bool);
    return member.bound() && member.get_bool();
}

int32_t record_int(ConstValueRef record, char const* name) {
    ConstValueRef const member = member_of_type(record, name, ValueType::Int);
    return member.bound() ? member.get_int32() : 0;
}

std::string server_time_text(ConstValueRef record) {
    if (ConstValueRef const text = member_of_type(record, "serverTime", ValueType::String); text.bound()) {
        return text.get_string();
    }
    if (ConstValueRef const time = member_of_type(record, "serverTime", ValueType::DateTime); time.bound()) {
        return Time::timestamp_to_iso8601(time.get_timestamp().nanoseconds());
    }
    return {};
}

int64_t server_time_nanoseconds(ConstValueRef record) {
    if (ConstValueRef const time = member_of_type(record, "serverTime", ValueType::DateTime); time.bound()) {
        return time.get_timestamp().nanoseconds();
    }
    ConstValueRef const text = member_of_type(record, "serverTime", ValueType::String);
    if (!text.bound()) return 0;
    // An empty text is just its NUL, and chars[1] is looked at only after a leading '-', so the
    // duration test stays within the text.
    char const* const chars = text.get_string();
    // The reader takes durations too; only a date-time names a point in time.
    if (chars[0] == 'P' || (chars[0] == '-' && chars[1] == 'P')) return 0;
    int64_t nanoseconds = 0;
    return Time::parse_iso8601(chars, nanoseconds) ? nanoseconds : 0;
}

}  // namespace OrvixSrv
