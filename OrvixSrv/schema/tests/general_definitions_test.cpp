// The general definitions the server ships beside its program: the file compiles as the start-up compiles it,
// and a schema referring to a base type by name holds the range of that type's size.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "json_values.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv {
namespace {

using Testing::json_value;

// Each test starts with a store that already holds the general definitions under the key
// "orvix:general", the name that the references built in validate() use.
class GeneralDefinitions : public ::testing::Test {
protected:
    // The assertions here are fatal: if the file cannot be opened or does not compile, the test
    // body is not run, and its rows do not add failures that merely follow from the first.
    void SetUp() override {
        // Binary mode hands the bytes to the compiler as they are on disk, without line end
        // conversion.
        std::ifstream file(ORVIX_SHIPPED_GENERAL_DEFINITIONS, std::ios::binary);
        ASSERT_TRUE(file) << ORVIX_SHIPPED_GENERAL_DEFINITIONS;
        std::ostringstream text;
        text << file.rdbuf();
        JsonSchemaResult const loaded =
            JsonSchema::from_text(store_, server_schema_key("orvix:general"), text.str(), kSchemaCompileBuiltIn);
        ASSERT_EQ(loaded.result.result(), ErrorValue::SUCCESS) << loaded.result.text();
    }

    // Compiles a one-line schema that refers to the definition and validates the value with it:
    // for "INT16" the text is {"$ref": "orvix:general#/definitions/INT16"}. The name goes in
    // unescaped, so it must be fit for a JSON string and for a reference.
    ErrorValue validate(std::string_view name, std::string_view value) {
        std::string const referring = R"({"$ref": "orvix:general#/definitions/)" + std::string(name) + R"("})";
        JsonSchemaResult const compiled =
            JsonSchema::from_text(store_, server_schema_key("orvix:server"), referring, 0);
        // A fatal assertion is not possible in a function that returns a value, so a failed
        // compilation is reported here and the null check below keeps the missing schema from
        // being used.
        EXPECT_EQ(compiled.result.result(), ErrorValue::SUCCESS) << name << ": " << compiled.result.text();
        if (!compiled.schema) return ErrorValue::SCHEMA;
        Value checked = json_value(value);
        return compiled.schema->validate(checked, 0).result();
    }

    JsonSchemaStorage store_;
};

// Values are JSON text, so a string carries its own quotes. Most rows sit at a limit or one step
// past it: INT16 takes 32767 and refuses 32768, and INT40 refuses 549755813888, which is 2 to the
// power of 39 and one more than a signed 40-bit number can hold. The 64-bit types also take their
// extremes as decimal strings. STRING(80) refuses 81 characters. A wrong kind of value gives
// TYPE_MISMATCH and not RANGE_MISMATCH, as 1.5 does for BIT.
TEST_F(GeneralDefinitions, base_types_hold_the_range_of_their_size) {
    struct Case {
        std::string_view name;
        std::string value;
        ErrorValue expected;
    } const cases[] = {
        {"INT16", "300", ErrorValue::SUCCESS},
        {"INT16", "-32768", ErrorValue::SUCCESS},
        {"INT16", "32767", ErrorValue::SUCCESS},
        {"INT16", "32768", ErrorValue::RANGE_MISMATCH},
        {"INT16", "40000", ErrorValue::RANGE_MISMATCH},
        {"INT16", "-32769", ErrorValue::RANGE_MISMATCH},
        {"INT16", R"("text")", ErrorValue::TYPE_MISMATCH},
        {"INT", "40000", ErrorValue::RANGE_MISMATCH},
        {"UINT8", "255", ErrorValue::SUCCESS},
        {"BYTE", "256", ErrorValue::RANGE_MISMATCH},
        {"USINT", "-1", ErrorValue::RANGE_MISMATCH},
        {"DINT", "-2147483648", ErrorValue::SUCCESS},
        {"UINT32", "4294967295", ErrorValue::SUCCESS},
        {"UDINT", "4294967296", ErrorValue::RANGE_MISMATCH},
        {"INT64", "9223372036854775807", ErrorValue::SUCCESS},
        {"INT64", R"("-9223372036854775808")", ErrorValue::SUCCESS},
        {"UINT64", R"("18446744073709551615")", ErrorValue::SUCCESS},
        {"INT40", "549755813888", ErrorValue::RANGE_MISMATCH},
        {"BOOL", "true", ErrorValue::SUCCESS},
        {"BIT", "1.5", ErrorValue::TYPE_MISMATCH},
        {"LREAL", "1.5", ErrorValue::SUCCESS},
        {"STRING(80)", R"("short")", ErrorValue::SUCCESS},
        // The device schemas write the name percent-encoded.
        {"STRING%2880%29", R"("short")", ErrorValue::SUCCESS},
        {"STRING%2880%29", "\"" + std::string(81, 'x') + "\"", ErrorValue::STRING_LENGTH_MISMATCH},
        {"String", "5", ErrorValue::TYPE_MISMATCH},
        {"VOID", "null", ErrorValue::SUCCESS},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(validate(c.name, c.value), c.expected) << c.name << " " << c.value;
    }
}

}  // namespace
}  // namespace OrvixSrv
