/*
 * Builds the YAML text of one message event by appending to a single string. yaml_record writes
 * the time and the event name, then, where there is something to say, the payload name, the
 * localized text and the connection line, and last the parameter values as a list. The connection
 * line comes from connection_context_line, and whether that returned text also decides how
 * multi-line parameters are laid out. Nothing is kept between calls, and the event's payload has
 * to be a message.
 */
#include "diagnostics_record.h"

#include <string_view>

#include "Helper/string_helper.h"
#include "Helper/time_text.h"
#include "logger_texts.h"

namespace OrvixSrv::SqliteLogger {
namespace {

constexpr std::string_view kSocketPrefix = "SOCKET_";
constexpr std::string_view kSocketOpenError = "SOCKET_ERROR_OPEN";
constexpr std::string_view kSessionPrefix = "SESSION_";
// YAML's white space that may lead a raw parameter text once its lines are indented.
constexpr char kLeadingBlanks[] = " \t\n\r\f\v";

std::string parameter_text(ConstValueRef value) {
    return value.type() == ValueType::String ? std::string(value.get_string()) : Strings::value_to_text(value);
}

// The parameter converted to Int, as a text "443" converts; 0 when it does not convert.
int32_t as_int32(ConstValueRef value) {
    Value copy(value);
    ValueRef(copy).convert(ValueType::Int);
    return copy.type() == ValueType::Int ? ConstValueRef(copy).get_int32() : 0;
}

void add_line(std::string& record, char const* key, std::string text) {
    record += key;
    record += Strings::to_yaml_scalar(std::move(text), 4);
    record += '\n';
}

std::string qualified(char const* domain, char const* name) { return std::string(domain) + "::" + name; }

}  // namespace

std::string connection_context_line(ConstMessageView message) {
    if (!message.isset() || std::string_view(message.domain()) != kServerDomain) return {};
    std::string_view const name = message.name();
    ConstValueRef const parameters = message.parameters();
    // The open error begins with the same prefix, so it is excluded by its full name. Parameters
    // "1" = localhost and "2" = "443" give host: 'localhost:443'.
    if (name.starts_with(kSocketPrefix) && name != kSocketOpenError) {
        return "host: '" + parameter_text(parameters["1"]) + ":" + std::to_string(as_int32(parameters["2"])) + "'\n";
    }
    if (name.starts_with(kSessionPrefix)) return "socket id: " + std::to_string(as_int32(parameters["1"])) + "\n";
    return {};
}

std::string yaml_record(ConstEventView event, std::string const& localized) {
    ConstMessageView const message = event.payload().get_message();
    std::string record;
    add_line(record, "- time: ", Time::timestamp_to_iso8601(event.time_received().nanoseconds()));
    add_line(record, "  event: ", qualified(event.domain(), event.name()));
    if (std::string_view(message.domain()) != event.domain() || std::string_view(message.name()) != event.name()) {
        add_line(record, "  payload: ", qualified(message.domain(), message.name()));
    }
    if (!localized.empty()) add_line(record, "  localized: ", localized);
    std::string context = connection_context_line(message);
    bool const has_context = !context.empty();
    Strings::indent_lines(context, 2);
    record += context;
    record += "  parameters:\n";
    ConstValueRef const parameters = message.parameters();
    // Without a map or struct the record ends at the bare parameters key.
    if (parameters.type() != ValueType::Map && parameters.type() != ValueType::Struct) return record;
    ConstObjectView const members = parameters.get_object();
    for (auto it = members.begin(); it != members.end(); ++it) {
        std::string text = parameter_text(*it);
        record += "    - ";
        if (has_context && text.find('\n') != std::string::npos) {
            // A connection's dump (request or header text) keeps its own lines, set under the item.
            Strings::indent_lines(text, 6);
            // The indent has also reached the first line, which follows the dash, so its blanks go
            // again; later lines keep their six spaces.
            Strings::trim_left(text, kLeadingBlanks);
            record += text;
        } else {
            record += Strings::to_yaml_scalar(std::move(text), 6);
        }
        // A dump may bring its own line feed and then gets no second one. The dash appended above
        // keeps back() off an empty string.
        if (record.back() != '\n') record += '\n';
    }
    return record;
}

}  // namespace OrvixSrv::SqliteLogger
