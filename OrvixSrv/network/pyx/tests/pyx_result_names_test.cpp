/*
 * Checks the text given for result codes, first through the library functions and then through the
 * command-line program. One table of codes serves both: the library test uses the number and the
 * program test the argument, and both expect the same text. run_program starts the program through
 * the shell and returns its output and exit status. Further tests cover the narrower device-table
 * lookup and arguments that the program must refuse.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pyx/pyx_result_names.h"

namespace OrvixSrv {
namespace {

// Ties a code to one spelling of it, so the arguments cover hex in both cases, decimal and
// negative numbers: 2551250944 is 0x98110000, and -1 is 0xffffffff. The code is unsigned so that
// values above 0x7FFFFFFF can be written plainly.
struct TextCase {
    uint32_t code;
    char const* argument;  // as a user passes it to OrvixPyxError
    char const* text;
};

// The codes a log shows most and the edges between the tables: gaps inside the extension block, codes between
// two runs of client errors, the COM error form, and a negative code outside it.
TextCase const kTextCases[] = {
    {0x0, "0", "HMI_PYX_SUCCESS (0x00)"},
    {0x701, "0x701", "PYXERR_DEVICE_SRVNOTSUPP (0x701)"},
    {0x98110712, "0x98110712", "PYXERR_DEVICE_INVALIDSTATE (0x98110712)"},
    {0x98110000, "2551250944", "PYX_API_UNKNOWN_RETURN_CODE (0x98110000)"},
    {0x100014, "0x100014", "HMI_PYX_IMPL_UNREGISTERED_ERROR_CODE (0x100014)"},
    {0x100041, "1048641", "HMI_PYX_IMPL_UNREGISTERED_ERROR_CODE (0x100041)"},
    {0x74A, "0x74a", "PYX_API_UNKNOWN_RETURN_CODE (0x74a)"},
    {0x20, "32", "PYX_API_UNKNOWN_RETURN_CODE (0x20)"},
    {0x10003A, "0x10003A", "HMI_PYX_E_DISABLED (0x10003a)"},
    {0x80004005, "-2147467259", "PYX_API_UNKNOWN_RETURN_CODE (0x80004005)"},
    {0x10004D, "0x10004d", "HMI_PYX_E_USING_VMC (0x10004d)"},
    {0x1, "1", "ERR_INTERNAL (0x01)"},
    {0xD, "13", "ERR_PORTNOTCONNECTED (0x0d)"},
    {0x1F, "0x1f", "ERR_TCP_CONN_REFUSED (0x1f)"},
    {0x50E, "0x50e", "ROUTERERR_INVALIDPARM (0x50e)"},
    {0x50F, "0x50f", "PYX_API_UNKNOWN_RETURN_CODE (0x50f)"},
    {0x723, "0x723", "PYXERR_DEVICE_ACCESSDENIED (0x723)"},
    {0x724, "0x724", "PYX_API_UNKNOWN_RETURN_CODE (0x724)"},
    {0x72C, "0x72c", "PYXERR_DEVICE_EXCEPTION (0x72c)"},
    {0x72D, "0x72d", "PYX_API_UNKNOWN_RETURN_CODE (0x72d)"},
    {0x72F, "0x72f", "PYXERR_DEVICE_CERTIFICATEINVALID (0x72f)"},
    {0x735, "0x735", "PYXERR_DEVICE_INVALIDALIGNMENT (0x735)"},
    {0x736, "0x736", "PYX_API_UNKNOWN_RETURN_CODE (0x736)"},
    {0x739, "0x739", "PYXERR_DEVICE_FORWARD_RT (0x739)"},
    {0x745, "0x745", "PYXERR_CLIENT_SYNCTIMEOUT (0x745)"},
    {0x749, "0x749", "PYXERR_CLIENT_NOQELADDR (0x749)"},
    {0x755, "0x755", "PYXERR_CLIENT_SYNCPORTLOCKED (0x755)"},
    {0x756, "0x756", "PYX_API_UNKNOWN_RETURN_CODE (0x756)"},
    {0x98110745, "0x98110745", "PYXERR_CLIENT_SYNCTIMEOUT (0x98110745)"},
    {0xFFFFFFFF, "-1", "PYX_API_UNKNOWN_RETURN_CODE (0xffffffff)"},
};

TEST(PyxResultNames, result_texts_follow_the_tables_and_their_fallbacks) {
    for (TextCase const& c : kTextCases) {
        // The functions take a signed code, so 0x80004005 goes in as -2147467259 while the text
        // still shows the unsigned hex form, with at least two digits.
        EXPECT_EQ(pyx_result_text(static_cast<int32_t>(c.code)), c.text) << c.argument;
    }
}

TEST(PyxResultNames, error_names_look_only_at_the_device_table) {
    // The extension's own codes and the COM form are pyx_result_name's business, not the device table's.
    EXPECT_STREQ(pyx_error_name(0), kPyxUnknownReturnCode);
    EXPECT_STREQ(pyx_error_name(0x10003A), kPyxUnknownReturnCode);
    EXPECT_STREQ(pyx_error_name(static_cast<int32_t>(0x98110712)), kPyxUnknownReturnCode);
    // The sign is not dropped: a negated device code matches no entry.
    EXPECT_STREQ(pyx_error_name(-0x701), kPyxUnknownReturnCode);
    EXPECT_STREQ(pyx_error_name(0x712), "PYXERR_DEVICE_INVALIDSTATE");
    EXPECT_STREQ(pyx_error_name(0x500), "ROUTERERR_NOLOCKEDMEMORY");
    // Names are the tables' own static texts, the same pointer every time.
    EXPECT_EQ(pyx_result_name(0x701), pyx_error_name(0x701));
}

std::string run_program(std::vector<std::string> const& arguments, int& status) {
    std::string command = ORVIX_PYX_ERROR_PROGRAM;
    // The quotes keep an empty argument as an argument of its own. An argument must not contain a
    // single quote, as that would end the quoting early.
    for (std::string const& argument : arguments) command += " '" + argument + "'";
    // Error output joins standard output, so the refusal tests can read the messages from the same
    // pipe.
    command += " 2>&1";
    FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return {};
    }
    std::string output;
    char buffer[256];
    // Appends the count that was read, since the buffer has no closing NUL; a count of 0 ends the
    // loop.
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, read);
    // This is the wait status and not the bare exit code; 0 means a normal exit with code 0.
    status = pclose(pipe);
    return output;
}

TEST(PyxResultNames, the_program_prints_one_text_per_code_in_order) {
    std::vector<std::string> arguments;
    std::string expected;
    for (TextCase const& c : kTextCases) {
        arguments.push_back(c.argument);
        // One line per argument in the order given, so a missing or swapped line breaks the
        // comparison.
        expected += std::string(c.text) + "\n";
    }
    int status = 0;
    EXPECT_EQ(run_program(arguments, status), expected);
    EXPECT_EQ(status, 0);
}

TEST(PyxResultNames, the_program_refuses_what_is_no_32_bit_code) {
    struct Case {
        char const* argument;
    };
    // The first three lie just outside 32 bits: 4294967296 is 2 to the power of 32, and
    // -2147483649 is one below the smallest signed value. The others have trailing letters, a
    // prefix or sign without digits, or nothing at all.
    Case const cases[] = {{"0x100000000"}, {"4294967296"}, {"-2147483649"}, {"12abc"}, {"0x"}, {"0xg1"}, {""}, {"-"}};
    for (Case const& c : cases) {
        int status = 0;
        // The valid 0x701 comes first, yet the expected output holds the error alone: one bad
        // argument keeps the good ones from being printed.
        std::string const output = run_program({"0x701", c.argument}, status);
        EXPECT_NE(status, 0) << c.argument;
        EXPECT_EQ(output, std::string("OrvixPyxError: '") + c.argument + "' is not a 32-bit result code\n")
            << c.argument;
    }
    int status = 0;
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix
    // and leaves the rest of the usage text open.
    EXPECT_EQ(run_program({}, status).rfind("Usage: OrvixPyxError CODE...", 0), 0u);
    EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace OrvixSrv
