/*
 * Checks the text that `value_text` gives a value, which depends on the value's type, the option
 * bits and the locale of the session in the context. The tables cover numbers first, then the
 * remaining types; the last tests cover locales that are unknown or use a decimal comma.
 */
#include "Helper/value_text.h"

#include <gtest/gtest.h>

#include <locale>
#include <stdexcept>
#include <string>

#include "Helper/json_text.h"
#include "OrvixSrvExt.h"

namespace OrvixSrv {
namespace {

// The locale reaches the formatter only through the session, so a context is built around one.
Context context_in(char const* locale) {
    Session session;
    session.set_locale(locale);
    Context context;
    context.set_session(session);
    return context;
}

// The std::locale constructor throws std::runtime_error for a name the system does not know, which
// is the only way to ask.
bool system_has_locale(char const* name) {
    try {
        std::locale const probe(name);
        return true;
    } catch (std::runtime_error const&) {
        return false;
    }
}

TEST(ValueText, numbers_follow_the_option_bits) {
    Context const context;
    struct Case {
        Value value;
        uint32_t options;
        char const* expected;
    };
    // Signed integers are widened to 64 bits before the hex form, so -1 gives sixteen f digits,
    // while the unsigned 4000000000 stays at eight digits. With both decimal bits set, two
    // decimals win.
    Case const cases[] = {
        {Value(2.5), 0, "2.500000"},
        {Value(2.5), kValueTextTwoDecimals, "2.50"},
        {Value(2.5), kValueTextFourDecimals, "2.5000"},
        {Value(2.5), kValueTextTwoDecimals | kValueTextFourDecimals, "2.50"},
        {Value(2.5), kValueTextTwoDecimals | kValueTextScientific, "2.50e+00"},
        {Value(-1), 0, "-1"},
        {Value(-1), kValueTextHex, "0xffffffffffffffff"},
        {Value(255), kValueTextHex, "0xff"},
        {Value(1234567), 0, "1234567"},
        {Value(-5000000000LL), 0, "-5000000000"},
        {Value(-5000000000LL), kValueTextHex, "0xfffffffed5fa0e00"},
        {Value(18446744073709551615ULL), 0, "18446744073709551615"},
        {Value(4000000000u), kValueTextHex, "0xee6b2800"},
        // The hex bit leaves floating-point numbers alone.
        {Value(2.5), kValueTextHex | kValueTextTwoDecimals, "2.50"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(value_text(context, c.value, c.options), c.expected) << c.expected;
    }
    // The display form takes no options and rounds to two decimals.
    EXPECT_EQ(value_display_text(context, Value(1.0 / 3.0)), "0.33");
}

TEST(ValueText, every_other_type_has_its_text) {
    Context const context;
    Message message;
    message.set_name("BOOT_DONE");
    Alarm alarm;
    alarm.set_name("OVERHEAT");
    Event event;
    event.set_name("Log");
    Value any;
    // Only the type is set, with no content, and the expected text is empty rather than "[NULL]".
    any.set_type(ValueType::Any);

    struct Case {
        Value value;
        char const* expected;
    };
    // Element counts are padded to sixteen hex digits, but the byte count is decimal. Times count
    // nanoseconds: 1500000000 is 1.5 seconds after the epoch.
    Case const cases[] = {
        {Value(), "[NULL]"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value("Motor 1"), "Motor 1"},
        {Json::parse("[1,2,3]"), "[ARRAY: 0x0000000000000003 ELEMENTS]"},
        {Json::parse("{}"), "[STRUCT: 0x0000000000000000 ELEMENTS]"},
        {Value(Binary{1234, reinterpret_cast<uint8_t const*>(std::string(1234, 'x').c_str())}), "[BINARY: 1234 BYTES]"},
        {Value(Timestamp(1500000000)), "1970-01-01T00:00:01.5Z"},
        {Value(Timespan(-1)), "-PT0.000000001S"},
        {Value(ConstMessageView(message)), "BOOT_DONE"},
        {Value(ConstAlarmView(alarm)), "OVERHEAT"},
        {Value(ConstEventView(event)), "Log"},
        {any, ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(value_text(context, c.value, 0), c.expected) << c.expected;
    }

    // A parsed JSON object has the type Struct, so a Map is built by hand to reach its different
    // label.
    Value map;
    map.set_type(ValueType::Map);
    map.get_object().insert("a", Value(1));
    EXPECT_EQ(value_text(context, map, 0), "[NAMEDARRAY: 0x0000000000000001 ELEMENTS]");
    EXPECT_EQ(value_text(context, ConstValueRef(), 0), "[NULL]");
}

TEST(ValueText, unknown_session_locale_still_gives_the_text) {
    // A locale that cannot be found must not fail the call; the number keeps its decimal point.
    EXPECT_EQ(value_text(context_in("xx-NOWHERE"), Value(2.5), kValueTextTwoDecimals), "2.50");
    EXPECT_EQ(value_text(context_in("xx-NOWHERE"), Value(7), 0), "7");
}

TEST(ValueText, decimal_comma_of_the_session_locale) {
    // The result depends on the locales installed on the machine, so the test is skipped where
    // this one is missing.
    if (!system_has_locale("de_DE.UTF-8")) {
        GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed";
    }
    Context const context = context_in("de-DE");
    EXPECT_EQ(value_text(context, Value(2.5), kValueTextTwoDecimals), "2,50");
    // Integers keep plain digits in every locale.
    EXPECT_EQ(value_text(context, Value(1234567), 0), "1234567");
}

}  // namespace
}  // namespace OrvixSrv
