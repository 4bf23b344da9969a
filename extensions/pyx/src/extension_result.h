#pragma once

// The device extension's result record: every operation that fails on behalf of a command reports a code and a
// reason, and every reason has one shape: the message, a full stop, and the runtime or path concerned in
// square brackets ("Read request failed. [PLC1]"). A command keeps the first failure it is given.

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/ErrorValue.h"

namespace OrvixSrv {

struct ExtensionResult {
    ExtensionResult() = default;
    // The text is kept only for a failure: a success carries none.
    ExtensionResult(uint32_t result_code, std::string result_text)
        : code(result_code), text(result_code == 0 ? std::string() : std::move(result_text)) {}
    explicit ExtensionResult(uint32_t result_code) : code(result_code) {}
    // A server result code (the same 32 bits as the command's extension result).
    ExtensionResult(ErrorValue result_code, std::string result_text)
        : ExtensionResult(static_cast<uint32_t>(result_code), std::move(result_text)) {}

    bool failed() const { return code != 0; }
    bool operator==(ExtensionResult const&) const = default;

    // 0, one of the extension's own codes (0x100010 and up), or a device-protocol code passed on unchanged.
    uint32_t code = 0;
    std::string text;
};

class ExtensionResultBuilder {
public:
    explicit ExtensionResultBuilder(uint32_t code) : code_(code) {}
    ExtensionResultBuilder(uint32_t code, std::string name) : code_(code), name_(std::move(name)) {}

    ExtensionResultBuilder& operator<<(std::string_view text);
    ExtensionResultBuilder& operator<<(char const* text) { return *this << std::string_view(text); }
    ExtensionResultBuilder& operator<<(uint32_t number);
    ExtensionResultBuilder& operator<<(uint64_t number);
    // "'", the text, "'".
    ExtensionResultBuilder& quoted(std::string_view text);

    // The message with a full stop unless it ends with one, then " [name]" when there is a name.
    ExtensionResult to_result() const;

private:
    uint32_t code_;
    std::string name_;
    std::ostringstream message_;
};

// Writes the result into the command unless the command carries a failure already. A failure without a text
// leaves the command's reason as it was.
void set_command_result(Command& command, ExtensionResult const& result);

// The commands of a runtime or method, each with its path.
using CommandTexts = std::map<Command*, std::string>;
// Sets every command's read value to Null and gives it the result; returns the result.
ExtensionResult fail_commands(CommandTexts const& commands, ExtensionResult const& result);

}  // namespace OrvixSrv
