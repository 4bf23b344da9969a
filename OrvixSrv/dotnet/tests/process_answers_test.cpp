// The readers of a process's answer: the rendered error text and the typed return values.

#include "dotnet/process_answers.h"

#include <gtest/gtest.h>

#include <string>

namespace sep {
namespace {

using OrvixSrv::ErrorValue;
using OrvixSrv::ResultPair;

// Checks how an answer from a process is turned into text and results. format_error_text() walks
// an error and its nested errors recursively. The readers look at the error part first and at the
// return value only when that reports success; result_then() and the argument readers chain these
// checks, so a failure reported by the process hides whatever else the answer holds. This helper
// builds an error from a plain number, so the cases can use codes of their own.
ErrorInfo error(int32_t code, std::string message) {
    return ErrorInfo(static_cast<ErrorValue>(code), std::move(message));
}

// The outermost error shows its message without its code 5, while a nested one starts with its
// code, as in "Error '7'".
TEST(ProcessAnswers, renders_an_error_with_its_nested_errors) {
    ErrorInfo outer = error(5, "Outer failed");
    outer.set_reason("disk full");
    ErrorInfo inner = error(7, "Inner failed");
    outer.set_errors({inner});
    std::string text;
    format_error_text(outer, text, false, 0);
    EXPECT_EQ(text, "Outer failed\n"
                    " ---> Reason: disk full\n"
                    " --- Inner exceptions ---\n"
                    "  Error '7': Inner failed\n"
                    " --- End of inner exception stack trace ---");
}

// Nested errors start at 2 and 4 spaces, and their arrows one further in, at 3 and 5. An empty
// message leaves only the code for a nested error, and "Unknown error." at the top.
TEST(ProcessAnswers, each_level_indents_by_two_and_keeps_its_arrows) {
    ErrorInfo deepest = error(-3, "");
    deepest.set_position("line 4");
    ErrorInfo middle = error(2, "middle");
    middle.set_domain("Ext");
    middle.set_errors({deepest});
    ErrorInfo top;
    top.set_errors({middle});
    // Text already present is kept and followed by a line break; the previous case starts empty
    // and gets none.
    std::string text = "before";
    format_error_text(top, text, false, 0);
    EXPECT_EQ(text, "before\n"
                    "Unknown error.\n"
                    " --- Inner exceptions ---\n"
                    "  Error '2': middle\n"
                    "   ---> Domain: Ext\n"
                    "   --- Inner exceptions ---\n"
                    "    Error '-3'\n"
                    "     ---> Position: line 4\n"
                    "   --- End of inner exception stack trace ---\n"
                    " --- End of inner exception stack trace ---");
}

TEST(ProcessAnswers, results_of_answers) {
    ProcessResponse answer;
    EXPECT_EQ(response_result(answer).result(), ErrorValue::SUCCESS);
    // An answer without a return value is no error of the process, yet a reader that needs the
    // value reports REQUIRED_FIELD.
    EXPECT_EQ(return_value_as_result_pair(answer).result(), ErrorValue::REQUIRED_FIELD);
    EXPECT_EQ(return_value_as_error_value(answer), ErrorValue::REQUIRED_FIELD);

    answer.command.set_return_value(ErrorValue::FILE_NOT_FOUND);
    EXPECT_EQ(return_value_as_error_value(answer), ErrorValue::FILE_NOT_FOUND);
    // A bare ErrorValue is not converted into a ResultPair.
    EXPECT_EQ(return_value_as_result_pair(answer).result(), ErrorValue::TYPE_MISMATCH);
    answer.command.set_return_value(TypedValue("ResultPair", TypedAlternative(ResultPair(ErrorValue::FAIL, "why"))));
    EXPECT_STREQ(return_value_as_result_pair(answer).text(), "why");

    ResultPair result;
    result_then(result, answer, return_value_as_result_pair);
    EXPECT_EQ(result.result(), ErrorValue::FAIL);

    // An error part with code 0 is success, whatever else it says.
    ErrorInfo zero = error(0, "ignored");
    answer.set_error(zero);
    EXPECT_EQ(response_result(answer).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(response_error_code(answer), ErrorValue::SUCCESS);

    // The return value still holds FAIL with "why", but the error part comes first, so -20 and
    // "bad" are the result.
    answer.set_error(error(-20, "bad"));
    result_then(result, answer, return_value_as_result_pair);
    EXPECT_EQ(static_cast<int32_t>(result.result()), -20);
    EXPECT_STREQ(result.text(), "bad");
    EXPECT_EQ(static_cast<int32_t>(response_error_code(answer)), -20);
}

TEST(ProcessAnswers, out_arguments_move_only_after_every_check) {
    ProcessResponse answer;
    OrvixSrv::Value out("kept");
    ResultPair result;
    // The three failures differ: no arguments at all, a missing name, and a name whose value has
    // another type. After all three `out` still holds "kept".
    take_argument(result, answer, "data", "Value", out, response_result, ResultReader());
    EXPECT_EQ(result.result(), ErrorValue::REQUIRED_FIELD);

    Arguments arguments;
    arguments.emplace("data", TypedValue(OrvixSrv::Value(42)));
    arguments.emplace("count", TypedValue(int32_t{1}));
    answer.command.set_arguments(arguments);
    take_argument(result, answer, "other", "Value", out, response_result, ResultReader());
    EXPECT_EQ(result.result(), ErrorValue::KEY_MISSING);
    take_argument(result, answer, "count", "Value", out, response_result, ResultReader());
    EXPECT_EQ(result.result(), ErrorValue::TYPE_MISMATCH);
    EXPECT_STREQ(OrvixSrv::ConstValueRef(out).get_string(), "kept");

    answer.command.set_return_value(ErrorValue::SUCCESS);
    // This form returns the error value instead of filling a result, and here the return value is
    // checked as well.
    EXPECT_EQ(take_argument(answer, "data", "Value", out, response_error_code, return_value_as_error_value),
              ErrorValue::SUCCESS);
    EXPECT_EQ(OrvixSrv::ConstValueRef(out).get_int32(), 42);

    OrvixSrv::Value tree;
    OrvixSrv::ValueRef(tree).ensure_object().insert("slot", OrvixSrv::Value());
    arguments.clear();
    arguments.emplace("data", TypedValue(OrvixSrv::Value("moved")));
    answer.command.set_arguments(arguments);
    // The target is a slot inside a tree, which is replaced in place.
    take_value_argument(result, answer, "data", OrvixSrv::ValueRef(tree)["slot"], response_result, ResultReader());
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS);
    EXPECT_STREQ(OrvixSrv::ConstValueRef(tree)["slot"].get_string(), "moved");

    // The argument is still named correctly, but the error part decides and its code 9 becomes the
    // result.
    answer.set_error(error(9, "failed"));
    take_value_argument(result, answer, "data", OrvixSrv::ValueRef(tree)["slot"], response_result, ResultReader());
    EXPECT_EQ(static_cast<int32_t>(result.result()), 9);
}

}  // namespace
}  // namespace sep
