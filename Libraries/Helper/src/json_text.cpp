/*
 * Wraps the JSON parser and encoder for callers that hold text or strings. Parsing goes through
 * the target's parse_json, and with_source can add a source name to syntax errors; encoding goes
 * through encode_with_flags, which gathers the encoder's output in a string.
 */
#include "Helper/json_text.h"

#include <string>
#include <utility>

#include "OrvixSrv/ErrorValue.h"

namespace OrvixSrv::Json {

namespace {

constexpr std::string_view kSyntaxErrorInFile = "Syntax error in file ";
constexpr std::string_view kReasonSeparator = ". ";
constexpr std::string_view kUnableToParse = "Unable to parse JSON";

// context must point to a std::string; encode_with_flags passes its out here.
void append_to_string(void* context, char const* data, std::size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

ResultPair encode_with_flags(ConstValueRef value, std::string& out, JsonEncodeFlags flags) {
    out.clear();
    ErrorValue const result = Detail::encode_json_to_sink(value, flags, &out, &append_to_string);
    if (result != ErrorValue::SUCCESS) {
        // The sink may already have appended part of the text, so a failed encode leaves out
        // empty, not cut short.
        out.clear();
    }
    return ResultPair(result);
}

}  // namespace

ResultPair parse_into(std::string_view text, ValueRef target, std::string_view source) {
    return parse_buffer_into(text.data(), text.size(), target, source);
}

ResultPair parse_buffer_into(char const* data, std::size_t size, ValueRef target, std::string_view source) {
    // Empty input counts as success and leaves target as it was.
    if (size == 0) {
        return ResultPair();
    }
    return with_source(target.parse_json(data, size), source);
}

ResultPair parse_range_into(char const* begin, char const* end, ValueRef target) {
    if (begin == end) {
        return ResultPair();
    }
    return target.parse_json(begin, static_cast<std::size_t>(end - begin));
}

Value parse(std::string_view text) {
    Value value;
    if (!text.empty()) {
        // The result is dropped: a caller who must know whether the text was valid needs
        // parse_into.
        value.parse_json(text.data(), text.size());
    }
    return value;
}

std::string to_string(ConstValueRef value) {
    std::string out;
    // A failure shows only as an empty string.
    encode_with_flags(value, out, JsonEncodeFlags::None);
    return out;
}

ResultPair encode(ConstValueRef value, std::string& out, bool pretty) {
    return encode_with_flags(value, out, pretty ? JsonEncodeFlags::Pretty : JsonEncodeFlags::None);
}

ResultPair encode_with_option(ConstValueRef value, std::string& out, bool pretty) {
    JsonEncodeFlags const flags =
        pretty ? JsonEncodeFlags::Pretty | JsonEncodeFlags::Int64AsBinary : JsonEncodeFlags::Int64AsBinary;
    return encode_with_flags(value, out, flags);
}

bool read_top_level_number(char const* data, std::size_t size, char const* name, double& out) {
    return Detail::json_read_top_level_number(data, size, name, out);
}

ResultPair with_source(ResultPair&& result, std::string_view source) {
    // Only SYNTAX results with a named source are reworded. Source "a.json" with reason "Bad
    // token" gives "Syntax error in file a.json. Bad token"; without a reason the text ends in
    // "Unable to parse JSON".
    if (result.result() != ErrorValue::SYNTAX || source.empty()) {
        return std::move(result);
    }
    std::string_view const reason = result.text();
    std::string text;
    text.reserve(kSyntaxErrorInFile.size() + source.size() + kReasonSeparator.size() + reason.size());
    text.append(kSyntaxErrorInFile).append(source).append(kReasonSeparator);
    text.append(reason.empty() ? kUnableToParse : reason);
    return ResultPair(ErrorValue::SYNTAX, text);
}

}  // namespace OrvixSrv::Json
