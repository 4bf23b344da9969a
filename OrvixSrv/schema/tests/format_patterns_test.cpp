/*
 * Drives format_check with a table of format names, values and expected answers, then tests the
 * "filename" format, whose answer comes from a process-wide check set through
 * install_file_name_check. The table needs no installed check, as none of its rows uses
 * "filename". The filename tests make their calls in child processes and hand the outcome back as
 * an exit code, because an installed check cannot be replaced within one process. Two small check
 * functions answer differently for a name with a wildcard, which shows which of them is in force.
 */
#include "regex/format_patterns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace OrvixSrv::Schema {
namespace {

// The value is a std::string and not a C string because one ipv6 row carries a zero byte:
// std::string("::1\0", 4) has length 4, and a matcher that stopped at the zero would see a valid
// "::1" and accept it.
struct FormatCase {
    char const* format;
    std::string value;
    bool passes;
};

TEST(FormatCheck, EachFormatAcceptsAndRejectsItsExamples) {
    // A host name label may have 63 characters and no more, so these two lie on either side of the
    // limit.
    std::string const label63(63, 'a');
    std::string const label64(64, 'a');
    // Near misses stand beside accepted values. qelnetid limits the number of digits and not the
    // number itself, so 999 passes and 1000 fails, while ipv4 limits the number and refuses
    // leading zeros. Format names are case-sensitive and an unknown name passes any value here:
    // "URI" accepts "not a uri", though "uri" refuses even "a" for want of a colon.
    FormatCase const cases[] = {
        {"json-pointer", "", true},
        {"json-pointer", "/", true},
        {"json-pointer", "/~0/~1", true},
        {"json-pointer", "/a b//c", true},
        {"json-pointer", "a/b", false},
        {"json-pointer", "/~2", false},
        {"json-pointer", "/~", false},

        {"qelnetid", "1.2.3.4.5.6", true},
        {"qelnetid", "999.999.999.999.999.999", true},
        {"qelnetid", "\xD9\xA3.1.1.1.1.1", true},  // any Unicode decimal digit
        {"qelnetid", "1.2.3.4", false},
        {"qelnetid", "1.2.3.4.5.6.7", false},
        {"qelnetid", "1000.2.3.4.5.6", false},

        {"ipv4", "192.168.0.1", true},
        {"ipv4", "0.0.0.0", true},
        {"ipv4", "255.255.255.255", true},
        {"ipv4", "192.168.000.1", false},
        {"ipv4", "192.168.01.1", false},
        {"ipv4", "192.168.0.256", false},
        {"ipv4", "192.168.0", false},
        {"ipv4", "192.168.0.1 ", false},
        {"ipv4", "192.168.0.1.", false},
        {"ipv4", "+1.2.3.4", false},
        {"ipv4", "1..2.3", false},
        {"ipv4", "0000000.0.0.0", false},
        {"ipv4", "", false},

        {"ipv6", "::", true},
        {"ipv6", "::1", true},
        {"ipv6", "1:2:3:4:5:6:7:8", true},
        {"ipv6", "2001:DB8::8a2e:370:7334", true},
        {"ipv6", "::ffff:192.168.0.1", true},
        {"ipv6", "1:2:3:4:5:6:1.2.3.4", true},
        {"ipv6", "1::2::3", false},
        {"ipv6", "1:2:3:4:5:6:7", false},
        {"ipv6", "1:2:3:4:5:6:7:8:9", false},
        {"ipv6", "12345::", false},
        {"ipv6", "fe80::1%eth0", false},
        {"ipv6", "[::1]", false},
        {"ipv6", "::ffff:256.1.1.1", false},
        {"ipv6", std::string("::1\0", 4), false},
        {"ipv6", std::string(46, '1'), false},
        {"ipv6", "", false},

        {"hostname", "a", true},
        {"hostname", "example.org", true},
        {"hostname", label63 + ".b", true},
        {"hostname", "-a.b", false},
        {"hostname", "a-.b", false},
        {"hostname", "a..b", false},
        {"hostname", label64 + ".b", false},
        {"hostname", "", false},
        {"hostname", "\xC3\xA9.org", false},

        {"email", "a@b.c", true},
        {"email", "first.last@sub.example.org", true},
        {"email", "a@bc", false},
        {"email", "a b@c.d", false},
        {"email", "a@b.c ", false},
        {"email", "a@b\xC2\xA0.c", false},  // NO-BREAK SPACE is white space
        {"email", "a@b@c.d", false},
        {"email", "@b.c", false},

        {"uri", "a:", true},
        {"uri", "urn:x-y:z", true},
        {"uri", "http+s.-x://host/path?q#f", true},
        {"uri", "1a:b", false},
        {"uri", "a:b c", false},
        {"uri", "a:b\xE3\x80\x80", false},  // IDEOGRAPHIC SPACE
        {"uri", "a", false},
        {"uri", "\xC3\xA9:x", false},

        {"regex", "^[a-z]+$", true},
        {"regex", R"(\d+)", true},
        {"regex", "(a", false},
        {"regex", "(?=a)", false},
        {"regex", R"((a)\1)", false},

        {"URI", "not a uri", true},
        {"Ipv4", "x", true},
        {"date-time", "anything", true},
        {"", "", true},
    };
    for (FormatCase const& c : cases) {
        EXPECT_EQ(format_check(c.format, c.value), c.passes) << c.format << " on \"" << c.value << '"';
    }
}

// Reads exactly length bytes and needs no terminating zero. An empty name is refused: the loop
// does not run and the final comparison yields false.
bool only_plain_names(char const* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '*' || text[i] == '?') return false;
    }
    return length != 0;
}

bool accept_all(char const*, std::size_t) { return true; }

// The check is process-wide and installed once, so each case runs in a child process of its own. Other tests
// of this program install the server's check in the parent, and a forked child would inherit it: the
// children re-execute the program ("threadsafe" death tests) and start without one.
TEST(FilenameFormat, FailsClosedWhileNoCheckIsInstalled) {
    // The death test style is a flag of the whole test program, so the old value is kept and put
    // back at the end for the tests that run later.
    std::string const style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so its result reaches the parent as an exit code: 0 when
    // both names are refused, 1 when either passes.
    EXPECT_EXIT(
        {
            bool const passed = format_check("filename", "data/file.txt") || format_check("filename", "");
            std::exit(passed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(FilenameFormat, AsksTheInstalledCheckAndTheFirstInstallationWins) {
    std::string const style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = install_file_name_check(&only_plain_names);
            ok = ok && !install_file_name_check(&accept_all) && !install_file_name_check(nullptr);
            ok = ok && format_check("filename", "data/file.txt") && !format_check("filename", "data/*.txt");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace OrvixSrv::Schema
