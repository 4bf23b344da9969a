/*
 * Turns the answer of a process into a result its caller can use: an error as text or code, a
 * return value, or an argument moved out. The functions come in two styles, one giving a
 * ResultPair with text and one a bare ErrorValue. The take functions run a check first, then move
 * the argument, and then call an optional follow-up, stopping at the first failure.
 */
#include "dotnet/process_answers.h"

#include <iostream>
#include <variant>

namespace sep {

using OrvixSrv::ErrorValue;
using OrvixSrv::ResultPair;

// Appends to text and calls itself for inner errors, two spaces deeper each time. A message
// "Failed" with reason "Disk" at indent 0 gives "Failed\n ---> Reason: Disk"; an inner error then
// starts on its own line as "  Error '5': ...".
void format_error_text(ErrorInfo const& error, std::string& text, bool with_code, unsigned indent) {
    std::string const line = "\n" + std::string(indent, ' ');
    std::string const arrow = line + " ---> ";
    if (!text.empty()) text += line;
    if (with_code) {
        text += "Error '" + std::to_string(static_cast<int32_t>(error.code)) + "'";
        if (error.has_message) text += ": " + error.message;
    } else {
        text += error.has_message ? error.message : std::string("Unknown error.");
    }
    if (error.has_reason) text += arrow + "Reason: " + error.reason;
    if (error.has_domain) text += arrow + "Domain: " + error.domain;
    if (error.has_position) text += arrow + "Position: " + error.position;
    if (error.has_errors && !error.errors.empty()) {
        text += line + " --- Inner exceptions ---";
        for (ErrorInfo const& inner : error.errors) format_error_text(inner, text, true, indent + 2);
        text += line + " --- End of inner exception stack trace ---";
    }
}

ResultPair response_result(ProcessResponse const& answer) {
    if (!answer.has_error || answer.error.code == ErrorValue::SUCCESS) return ResultPair();
    std::string text;
    // The code is left out of the text because the ResultPair carries it beside the text.
    format_error_text(answer.error, text, false, 0);
    return ResultPair(answer.error.code, text);
}

ErrorValue response_error_code(ProcessResponse const& answer) {
    if (!answer.has_error || answer.error.code == ErrorValue::SUCCESS) return ErrorValue::SUCCESS;
    // A bare code has no room for the message, so it goes to the error stream.
    if (!answer.error.message.empty()) std::cerr << answer.error.message << "\n";
    return answer.error.code;
}

// A failure code can come from these checks or from the returned pair itself; the caller sees no
// difference.
ResultPair return_value_as_result_pair(ProcessResponse const& answer) {
    if (!answer.command.has_return_value) return ResultPair(ErrorValue::REQUIRED_FIELD);
    auto const* pair = std::get_if<ResultPair>(&answer.command.return_value.value());
    // Both the type name and the held alternative must fit, since either alone could disagree with
    // the other.
    if (answer.command.return_value.type() != "ResultPair" || pair == nullptr)
        return ResultPair(ErrorValue::TYPE_MISMATCH);
    return *pair;
}

ErrorValue return_value_as_error_value(ProcessResponse const& answer) {
    if (!answer.command.has_return_value) return ErrorValue::REQUIRED_FIELD;
    auto const* code = std::get_if<ErrorValue>(&answer.command.return_value.value());
    if (answer.command.return_value.type() != "ErrorValue" || code == nullptr) return ErrorValue::TYPE_MISMATCH;
    return *code;
}

void result_then(ResultPair& result, ProcessResponse const& answer, ResultReader const& then) {
    result = response_result(answer);
    if (result.result() == ErrorValue::SUCCESS && then) result = then(answer);
}

namespace {

// The steps after the check: SUCCESS once the argument was moved into `out`.
ErrorValue move_argument(ProcessResponse& answer, std::string const& key, std::string const& type_name,
                         OrvixSrv::Value& out) {
    if (!answer.command.has_arguments) return ErrorValue::REQUIRED_FIELD;
    auto const found = answer.command.arguments.find(key);
    if (found == answer.command.arguments.end()) return ErrorValue::KEY_MISSING;
    if (found->second.type() != type_name) return ErrorValue::TYPE_MISMATCH;
    auto* value = std::get_if<OrvixSrv::Value>(&found->second.value());
    if (value == nullptr) return ErrorValue::TYPE_MISMATCH;
    // The last step, so out is unchanged on each failure above. The entry stays in the map,
    // holding what out held before.
    OrvixSrv::ValueRef(*value).swap(out);
    return ErrorValue::SUCCESS;
}

}  // namespace

// check is called without a test for being empty, so callers must pass one. If then fails, out has
// already received the argument.
void take_argument(ResultPair& result, ProcessResponse& answer, std::string const& key, std::string const& type_name,
                   OrvixSrv::Value& out, ResultReader const& check, ResultReader const& then) {
    result = check(answer);
    if (result.result() != ErrorValue::SUCCESS) return;
    ErrorValue const moved = move_argument(answer, key, type_name, out);
    if (moved != ErrorValue::SUCCESS) {
        result = ResultPair(moved);
        return;
    }
    result = then ? then(answer) : ResultPair();
}

ErrorValue take_argument(ProcessResponse& answer, std::string const& key, std::string const& type_name,
                         OrvixSrv::Value& out, ErrorReader const& check, ErrorReader const& then) {
    ErrorValue const checked = check(answer);
    if (checked != ErrorValue::SUCCESS) return checked;
    ErrorValue const moved = move_argument(answer, key, type_name, out);
    if (moved != ErrorValue::SUCCESS) return moved;
    return then ? then(answer) : ErrorValue::SUCCESS;
}

void take_value_argument(ResultPair& result, ProcessResponse& answer, std::string const& key, OrvixSrv::ValueRef out,
                         ResultReader const& check, ResultReader const& then) {
    OrvixSrv::Value taken;
    // An empty follow-up is passed so that then runs below, after out is filled. Going through
    // taken keeps out unchanged when the check or the move fails.
    take_argument(result, answer, key, "Value", taken, check, ResultReader());
    if (result.result() != ErrorValue::SUCCESS) return;
    out.swap(taken);
    result = then ? then(answer) : ResultPair();
}

}  // namespace sep
