/*
 * Composes result messages and writes results into commands. A builder gathers text and numbers in
 * a stream, and to_result turns them into the final result. set_command_result stores a result in
 * one command, and fail_commands does so for a whole list.
 */
#include "extension_result.h"

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

ExtensionResultBuilder& ExtensionResultBuilder::operator<<(std::string_view text) {
    message_ << text;
    return *this;
}

ExtensionResultBuilder& ExtensionResultBuilder::operator<<(uint32_t number) {
    message_ << number;
    return *this;
}

ExtensionResultBuilder& ExtensionResultBuilder::operator<<(uint64_t number) {
    message_ << number;
    return *this;
}

ExtensionResultBuilder& ExtensionResultBuilder::quoted(std::string_view text) {
    message_ << '\'' << text << '\'';
    return *this;
}

ExtensionResult ExtensionResultBuilder::to_result() const {
    std::string text = message_.str();
    // "Bad path" with the name "E_X" becomes "Bad path. [E_X]"; a text that ends in a dot gets no
    // second one.
    if (text.empty() || text.back() != '.') text += '.';
    if (!name_.empty()) text += " [" + name_ + "]";
    return ExtensionResult(code_, std::move(text));
}

void set_command_result(Command& command, ExtensionResult const& result) {
    // The first failure stays: a command with a nonzero code is left as it is.
    if (command.extension_result() != 0) return;
    // A clean result for a clean command changes nothing; setting even an empty reason would give the command
    // the storage for one.
    if (result.code == 0 && result.text.empty() && *command.reason() == '\0') return;
    command.set_extension_result(result.code);
    // A failure without text keeps the command's earlier reason.
    if (result.code != 0 && result.text.empty()) return;
    command.set_reason(result.text);
}

ExtensionResult fail_commands(CommandTexts const& commands, ExtensionResult const& result) {
    for (auto const& [command, path] : commands) {
        command->set_read_value(Value());
        set_command_result(*command, result);
    }
    return result;
}

}  // namespace OrvixSrv
