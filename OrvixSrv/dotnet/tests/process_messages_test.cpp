// The messages of the .NET channel: what the readers accept and refuse, with which code and text, and what
// the writers put out.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "dotnet/process_response.h"
#include "json_values.h"

namespace sep {
namespace {

using OrvixSrv::ErrorValue;
using OrvixSrv::Value;
using OrvixSrv::Testing::json_text;
using OrvixSrv::Testing::json_value;

// One row of the read table below. The message goes through read_response with the row's flags,
// and both the code and the text have to match. The text of a refusal names the offending key, or
// with kNamePaths its dotted path from the root, and for an unknown argument type the type's name.
// A refusal of the root itself and an accepted message both give an empty text.
struct MessageCase {
    char const* name;
    char const* json;
    uint32_t flags;
    ErrorValue code;
    char const* text;
};

TEST(ProcessMessages, read_response_cases) {
    // Several rows sit right at a limit or differ in one thing. 4294967295 is 2^32 - 1 and still
    // an id, and one more is a type mismatch, while a byte argument of 300 has the right kind of
    // value and is an invalid parameter. The same wrong method gives "method" without kNamePaths
    // and "command.method" with it.
    MessageCase const cases[] = {
        {"negative id", R"({"id":-1})", 0, ErrorValue::TYPE_MISMATCH, "id"},
        {"double id", R"({"id":1.0})", 0, ErrorValue::TYPE_MISMATCH, "id"},
        {"largest id", R"({"id":4294967295})", 0, ErrorValue::SUCCESS, ""},
        {"id too large", R"({"id":4294967296})", 0, ErrorValue::TYPE_MISMATCH, "id"},
        {"array", R"([{"id":1}])", 0, ErrorValue::TYPE_MISMATCH, ""},
        {"id alone, required", R"({"id":2})", kRequireFields, ErrorValue::SUCCESS, ""},
        {"no id, required", R"({"command":{"type":"T","method":"m"}})", kRequireFields, ErrorValue::REQUIRED_FIELD,
         "id"},
        {"empty arguments", R"({"id":1,"command":{"type":"T","method":"m","arguments":{}}})", 0,
         ErrorValue::INVALID_PARAMETER, "arguments"},
        {"host argument",
         R"({"id":1,"command":{"type":"T","method":"m","arguments":{"a":{"type":"int","value":1},"host":{"type":"int","value":1}}}})",
         0, ErrorValue::INVALID_PARAMETER, "arguments"},
        {"context argument",
         R"({"id":1,"command":{"type":"T","method":"m","arguments":{"context":{"type":"int","value":1}}}})", kNamePaths,
         ErrorValue::INVALID_PARAMETER, "command.arguments"},
        {"method of wrong type", R"({"id":1,"command":{"type":"T","method":3}})", 0, ErrorValue::TYPE_MISMATCH,
         "method"},
        {"method of wrong type, name paths", R"({"id":1,"command":{"type":"T","method":3}})", kNamePaths,
         ErrorValue::TYPE_MISMATCH, "command.method"},
        {"empty type", R"({"id":1,"command":{"type":"","method":"m"}})", 0, ErrorValue::INVALID_PARAMETER, "type"},
        // Only "id" and an error's "code" are required in a full message: the command is read without the flag.
        {"no type, required", R"({"id":1,"command":{"method":"m"}})", kRequireFields, ErrorValue::SUCCESS, ""},
        {"argument path",
         R"({"id":1,"command":{"type":"T","method":"m","arguments":{"n":{"type":"byte","value":300}}}})", kNamePaths,
         ErrorValue::INVALID_PARAMETER, "command.arguments.n.value"},
        {"argument without name paths",
         R"({"id":1,"command":{"type":"T","method":"m","arguments":{"n":{"type":"bad","value":0}}}})", 0,
         ErrorValue::INVALID_TYPE, "bad"},
        {"error without code, required", R"({"id":1,"error":{"message":"m"}})", kRequireFields | kNamePaths,
         ErrorValue::REQUIRED_FIELD, "error.code"},
        {"empty error message", R"({"id":1,"error":{"code":1,"message":""}})", kNamePaths,
         ErrorValue::INVALID_PARAMETER, "error.message"},
        {"nested error path", R"({"id":1,"error":{"code":1,"errors":[{"code":2},{"code":"x"}]}})", kNamePaths,
         ErrorValue::TYPE_MISMATCH, "error.errors[1].code"},
        {"errors not a list", R"({"id":1,"error":{"code":1,"errors":{}}})", 0, ErrorValue::TYPE_MISMATCH, "errors"},
        {"context of wrong type", R"({"id":1,"context":5})", kNamePaths, ErrorValue::TYPE_MISMATCH, "context"},
    };
    for (MessageCase const& c : cases) {
        // A new response for each row keeps members read by an earlier row out of this one.
        ProcessResponse response;
        // The empty path makes the texts start at the message's own members, as in
        // "command.method", with no prefix from the caller.
        OrvixSrv::ResultPair const result = read_response(json_value(c.json), response, c.flags, "");
        EXPECT_EQ(result.result(), c.code) << c.name << ": " << result.text();
        EXPECT_STREQ(result.text(), c.text) << c.name;
    }
}

TEST(ProcessMessages, a_full_message_reads_and_writes_back_the_same) {
    // The input starts with "id" and has "path" before "count". The written text has both the
    // other way round, so the result is compared with a second, sorted text and not with this one.
    char const* const text =
        R"({"id":6,"command":{"type":"IOrvixSrvConfigListener","method":"on_change","domain":"Ext",)"
        R"("arguments":{"path":{"type":"string","value":"a.b"},"count":{"type":"int","value":3}},)"
        R"("returnValue":{"type":"ErrorValue","value":0}},)"
        R"("error":{"code":-5,"message":"m","reason":"r","errors":[{"code":7,"position":"p"}]}})";
    ProcessResponse response;
    // A failure ends the test here, because the checks below need the parsed error list. Both
    // flags are set, so "id" and the code of the error must be present.
    ASSERT_EQ(read_response(json_value(text), response, kRequireFields | kNamePaths, "").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(response.id, 6u);
    EXPECT_TRUE(response.has_command && response.has_error && !response.has_context);
    EXPECT_EQ(response.command.domain, "Ext");
    // The number is cast to the enum, so the comparison needs no named ErrorValue for -5.
    EXPECT_EQ(response.error.code, static_cast<ErrorValue>(-5));
    // Indexing an empty list would be undefined, so a wrong size ends the test before errors[0] is
    // read.
    ASSERT_EQ(response.error.errors.size(), 1u);
    EXPECT_EQ(response.error.errors[0].position, "p");
    Value written;
    // Flags 0 write the command in full, with the domain, arguments and return value that
    // kHeaderOnly leaves out.
    write_response(response, written, 0);
    // Objects come out with their members in key order.
    EXPECT_EQ(json_text(written),
              R"({"command":{"arguments":{"count":{"type":"int","value":3},"path":{"type":"string","value":"a.b"}},)"
              R"("domain":"Ext","method":"on_change","returnValue":{"type":"ErrorValue","value":0},)"
              R"("type":"IOrvixSrvConfigListener"},)"
              R"("error":{"code":-5,"errors":[{"code":7,"position":"p"}],"message":"m","reason":"r"},"id":6})");
}

TEST(ProcessMessages, empty_parts_are_accepted_and_not_written_back) {
    // An empty domain and an empty error list count as not given, unlike an empty "type" or an
    // empty "arguments" object, which the table above refuses. The reader leaves has_domain and
    // has_errors false, and neither key shows up in the written text.
    ProcessResponse response;
    ASSERT_EQ(
        read_response(
            json_value(R"({"id":1,"command":{"type":"T","method":"m","domain":""},"error":{"code":2,"errors":[]}})"),
            response, 0, "")
            .result(),
        ErrorValue::SUCCESS);
    EXPECT_FALSE(response.command.has_domain);
    EXPECT_FALSE(response.error.has_errors);
    Value written;
    write_response(response, written, 0);
    EXPECT_EQ(json_text(written), R"({"command":{"method":"m","type":"T"},"error":{"code":2},"id":1})");
}

TEST(ProcessMessages, header_only_writes_type_and_method) {
    // The command gets a domain, an argument and a return value, so the expected text would show
    // any of them that got past kHeaderOnly.
    Arguments arguments;
    arguments.emplace("z", TypedValue(int32_t{1}));
    ProcessCommand command("IOrvixSrvExt", "init", "Ext", arguments);
    command.set_return_value(ErrorValue::SUCCESS);
    Value written;
    write_command(command, written, kHeaderOnly);
    EXPECT_EQ(json_text(written), R"({"method":"init","type":"IOrvixSrvExt"})");
}

TEST(ProcessMessages, arguments_are_kept_in_byte_order_and_a_command_requires_its_names) {
    ProcessCommand command;
    ASSERT_EQ(read_command(json_value(R"({"type":"T","method":"m","arguments":{
                  "b":{"type":"int","value":1},"B":{"type":"int","value":2},"_":{"type":"int","value":3}}})"),
                           command, 0, "")
                  .result(),
              ErrorValue::SUCCESS);
    // The names arrive as b, B, _ and come out as B, _, b, by their byte values 0x42, 0x5F and
    // 0x62. An order that ignored case could not put the underscore between the two letters.
    std::string order;
    for (auto const& [name, value] : command.arguments) order += name;
    EXPECT_EQ(order, "B_b");

    // Inside a command the flag makes "type" and "method" required.
    ProcessCommand missing;
    // The path handed in becomes the prefix of the text even without kNamePaths: "command" and the
    // missing "type" give "command.type".
    OrvixSrv::ResultPair const result =
        read_command(json_value(R"({"method":"m"})"), missing, kRequireFields, "command");
    EXPECT_EQ(result.result(), ErrorValue::REQUIRED_FIELD);
    EXPECT_STREQ(result.text(), "command.type");
}

TEST(ProcessMessages, ids_step_by_two_and_the_context_is_sent_only_when_given) {
    // The step of two is checked between requests made right after each other. A request built
    // between these two lines could take an id of its own and break the check.
    ProcessRequest const first(ProcessCommand("T", "a", ""));
    ProcessRequest const second(ProcessCommand("T", "b", ""), OrvixSrv::Context("Ext"));
    EXPECT_EQ(second.id - first.id, 2u);
    EXPECT_TRUE(first.has_command);
    EXPECT_FALSE(first.has_context);
    EXPECT_TRUE(second.has_context);
    Value written;
    write_request(first, written, 0);
    EXPECT_FALSE(OrvixSrv::ConstValueRef(written).contains("context"));
    // The same Value is written a second time. The id compared at the end shows that the second
    // message took the place of the first.
    write_request(second, written, kDefaultMessageFlags);
    ProcessRequest back;
    // The message is read back from the Value itself, with no JSON text in between, and
    // kRequireFields turns a missing id into a failure at this point.
    ASSERT_EQ(read_request(written, back, kRequireFields, "").result(), ErrorValue::SUCCESS);
    EXPECT_STREQ(back.context.domain(), "Ext");
    EXPECT_EQ(back.id, second.id);
}

}  // namespace
}  // namespace sep
