/*
 * Checks how a result code and its text are built and then written into commands. The builder
 * collects streamed pieces, and to_result closes them into a finished text. set_command_result and
 * fail_commands carry such a result to one command or to a list, where a failure already present
 * wins over a later one. Code zero stands for success and holds no text.
 */
#include <gtest/gtest.h>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/Value.h"
#include "extension_result.h"

namespace OrvixSrv {
namespace {

TEST(ExtensionResults, builder_ends_every_text_with_one_full_stop_and_the_name) {
    struct Case {
        uint32_t code;
        char const* name;
        char const* message;
        char const* quoted;
        char const* tail;
        char const* text;
    };
    // The closing full stop is added only when the message lacks one, and the bracketed name
    // follows it only when the name is not empty. An empty message still gets its stop, so with
    // the name PLC1 it becomes ". [PLC1]".
    Case const cases[] = {
        {0x10003A, "", "Runtime ", "PLC1", " is configured, but disabled",
         "Runtime 'PLC1' is configured, but disabled."},
        {0x100032, "PLC1", "Read request failed", nullptr, "", "Read request failed. [PLC1]"},
        {0x100032, "PLC1", "", nullptr, "", ". [PLC1]"},
        {0x100032, "", "", nullptr, "", "."},
        {0x100032, "", "Already ended.", nullptr, "", "Already ended."},
        {0x100032, "MAIN.x", "Ends with.", nullptr, "", "Ends with. [MAIN.x]"},
        // A success carries no text, whatever the message said.
        {0, "PLC1", "All fine", nullptr, "", ""},
    };
    for (Case const& c : cases) {
        ExtensionResultBuilder builder(c.code, c.name);
        builder << c.message;
        if (c.quoted != nullptr) builder.quoted(c.quoted);
        builder << c.tail;
        ExtensionResult const result = builder.to_result();
        EXPECT_EQ(result.code, c.code) << c.text;
        EXPECT_EQ(result.text, c.text) << c.message;
    }
    ExtensionResultBuilder numbers(0x10004C);
    // Both numbers are the largest of their unsigned type, so a detour through a signed type would
    // show up as -1.
    numbers << "Read " << uint32_t{4294967295u} << " of " << uint64_t{18446744073709551615ull} << " bytes";
    EXPECT_EQ(numbers.to_result().text, "Read 4294967295 of 18446744073709551615 bytes.");
    // The constructor drops the text of a success by itself, without help from the builder.
    EXPECT_EQ(ExtensionResult(0, "dropped").text, "");
    EXPECT_EQ(ExtensionResult(ErrorValue::INVALID_PARAMETER, "Missing."), ExtensionResult(269, "Missing."));
}

TEST(ExtensionResults, a_command_keeps_the_first_failure_it_gets) {
    struct Case {
        uint32_t earlier_code;
        char const* earlier_reason;
        uint32_t code;
        char const* text;
        uint32_t expected_code;
        char const* expected_reason;
    };
    Case const cases[] = {
        {0, "", 0x100036, "Bad symbol. [MAIN.x]", 0x100036, "Bad symbol. [MAIN.x]"},
        {0x100036, "first", 0x100032, "second", 0x100036, "first"},
        {0x100036, "first", 0, "", 0x100036, "first"},
        // A failure without a text leaves the reason as it was.
        {0, "earlier text", 0x745, "", 0x745, "earlier text"},
        // A success writes its (empty) text.
        {0, "earlier text", 0, "", 0, ""},
    };
    for (Case const& c : cases) {
        Command command("MAIN.x");
        // Code and reason are set separately, so a case can start with a success code that still
        // has an old text beside it.
        command.set_extension_result(c.earlier_code);
        command.set_reason(c.earlier_reason);
        set_command_result(command, ExtensionResult(c.code, c.text));
        EXPECT_EQ(command.extension_result(), c.expected_code) << c.text;
        EXPECT_STREQ(command.reason(), c.expected_reason) << c.text;
    }
}

TEST(ExtensionResults, fail_commands_clears_every_read_value_and_keeps_earlier_failures) {
    Command first("MAIN.a");
    Command second("MAIN.b");
    first.set_read_value(Value(5));
    second.set_read_value(Value("old"));
    second.set_extension_result(0x710);
    second.set_reason("kept");
    // The list holds pointers, so the checks below look at the very commands that fail_commands
    // changed.
    CommandTexts const commands{{&first, "MAIN.a"}, {&second, "MAIN.b"}};
    ExtensionResult const applied = fail_commands(commands, ExtensionResult(0x100044, "Not initialized. [PLC1]"));
    EXPECT_EQ(applied, ExtensionResult(0x100044, "Not initialized. [PLC1]"));
    // Clearing the value does not depend on which failure wins: second loses "old" although it
    // keeps its code 0x710.
    EXPECT_EQ(first.read_value().type(), ValueType::Null);
    EXPECT_EQ(second.read_value().type(), ValueType::Null);
    EXPECT_EQ(first.extension_result(), 0x100044u);
    EXPECT_STREQ(first.reason(), "Not initialized. [PLC1]");
    EXPECT_EQ(second.extension_result(), 0x710u);
    EXPECT_STREQ(second.reason(), "kept");
}

}  // namespace
}  // namespace OrvixSrv
