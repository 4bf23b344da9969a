/*
 * Checks how numeric result codes turn into names, messages, process exit codes and back, and how
 * an exception carries them. A hand-written table of codes is the reference: one test compares the
 * library with each row, another counts the named codes in a wide range to find extra ones, and a
 * third sends each row through the exit code mapping and back. Smaller tables cover edges of
 * ranges and values without a name. The remaining tests deal with listener names, severity letters
 * and version comparison.
 */
#include "Helper/error_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Helper/hmi_srv_exception.h"

namespace OrvixSrv {
namespace {

// Lets the tables hold plain integers, including ones such as 1000 that have no name and so could
// not be written as an enumerator.
ErrorValue code(int32_t value) { return static_cast<ErrorValue>(value); }

// One row of the reference table. The name is given without the "HMI_E_" prefix, which appears
// only in the long form of the message. Numbers run in blocks with gaps between them, for example
// from 298 to 512, so a row's position says nothing about its value.
struct NamedRow {
    int32_t value;
    char const* name;
    char const* message;
};

// The published table, written out independently of the library's own.
NamedRow const kPublishedCodes[] = {
    {0, "SUCCESS", "The command was executed successfully"},
    {1, "FINISHED", "The operation has finished"},
    {2, "DISCONNECTED", "The connection was closed"},
    {3, "SHUTDOWN", "The server is shutting down"},
    {4, "RESTART", "The server is restarting"},
    {5, "SKIP", "The command was intentionally skipped"},
    {6, "FIRST_INIT", "The extension is being initialized for the first time"},
    {7, "UPGRADE", "The extension is being upgraded"},
    {8, "UNCHANGED", "The data has not changed since the last request"},
    {9, "IGNORE", "The command result should be ignored"},
    {256, "SERVER", "A general server error occurred"},
    {257, "FAIL", "The command failed with a generic error"},
    {258, "UNEXPECTED", "An unexpected error occurred"},
    {259, "SCRIPT", "A script error occurred because a server-side script failed"},
    {260, "REQUIRED_EXTENSION_MISSING", "A required extension is not available"},
    {261, "INIT", "Initialization failed"},
    {262, "NO_LANGUAGE_FILE", "No language file was found for the requested locale"},
    {263, "SYNTAX", "The request contains invalid syntax"},
    {264, "FILE_NOT_FOUND", "The requested file was not found on the server"},
    {265, "FILESYSTEM", "A filesystem error occurred (e.g. permission denied or disk full)"},
    {266, "REQUEST_TOO_LARGE", "The request exceeds the maximum allowed size"},
    {267, "DATABASE", "A database operation failed"},
    {268, "INVALID_POINTER", "An invalid pointer was encountered"},
    {269, "INVALID_PARAMETER", "An invalid parameter was provided"},
    {270, "INVALID_TYPE", "The type of a value does not match the expected type"},
    {271, "NOT_REGISTERED", "The requested resource is not registered in the server"},
    {272, "NOT_IMPLEMENTED", "The requested operation is not implemented"},
    {273, "ID_IN_USE", "The specified ID is already in use"},
    {274, "SYMBOL_IN_USE", "The specified symbol name is already in use by another extension"},
    {275, "INTERRUPTED", "The operation was interrupted before it could complete"},
    {276, "FILE_LOCK", "The file is locked and cannot be accessed"},
    {277, "FILE_IN_USE", "The file is currently in use by another process or operation"},
    {278, "FILE_WRITE", "Unable to write to the file"},
    {279, "INVALID_PATH", "The specified path is invalid or contains illegal characters"},
    {280, "HANDLE", "An invalid handle was used"},
    {281, "ENCODE", "Unable to encode the message (e.g. serialization failure)"},
    {282, "DECODE", "Unable to decode the message (e.g. deserialization failure)"},
    {283, "NETWORK", "A network error occurred during communication"},
    {284, "LANGUAGE", "The requested language is invalid or not supported"},
    {285, "CACHE", "A cache error occurred"},
    {286, "ENDPOINT_DENIED",
     "Access to the endpoint was denied because the client is not allowed to use this endpoint"},
    {287, "ENDPOINT_BUSY", "The endpoint is busy and cannot process the request at this time"},
    {288, "ENDPOINT_INVALID", "The specified endpoint is invalid"},
    {289, "WEBSERVER_UNEXPECTED", "An unexpected error occurred in the web server component"},
    {290, "WEBSOCKET_UNEXPECTED", "An unexpected error occurred in the WebSocket component"},
    {291, "LUA_EXEC", "A Lua script could not be executed"},
    {292, "ENTRY_NOT_FOUND", "The requested entry was not found"},
    {293, "INVALID_SYMBOL", "The specified symbol is invalid or does not exist"},
    {294, "BLACKLISTED", "The requested resource is blacklisted and cannot be accessed"},
    {295, "UPLOAD_TIMER_EXPIRED", "The upload timer expired before the upload completed"},
    {296, "SERVER_ALREADY_RUNNING", "Another instance of the server is already running"},
    {297, "PROTOCOL", "A protocol error occurred because the request does not conform to the expected protocol"},
    {298, "PAGING", "Invalid paging parameters were provided"},
    {512, "INVALID_SUBSYMBOL", "The specified subsymbol path is invalid or does not exist"},
    {513, "SYMBOL_NOT_MAPPED", "The symbol is not mapped to any extension"},
    {514, "SYMBOL_SCHEMA_MISSING", "The JSON schema for the symbol is missing"},
    {515, "INVALID_METHOD", "The specified method does not exist or is not available for this symbol"},
    {768, "API", "Invalid API usage by an extension"},
    {769, "INTERFACE_VERSION", "The extension was built against an incompatible interface version"},
    {770, "INTERFACE_POINTER", "An invalid interface pointer was provided by an extension"},
    {771, "CRT_NOT_FOUND", "The C runtime library (CRT) required by an extension was not found"},
    {772, "CRT_INIT", "The C runtime library (CRT) initialization failed in an extension"},
    {1280, "STORAGE", "A general configuration error occurred"},
    {1281, "STORAGE_WRITE", "Unable to write to the configuration storage"},
    {1282, "STORAGE_VERSION", "The configuration version is invalid or incompatible"},
    {1283, "STORAGE_CREATE", "Unable to create the configuration"},
    {1284, "STORAGE_STORE", "Unable to store a value in the configuration"},
    {1285, "STORAGE_LOAD", "Unable to load the configuration from storage"},
    {1286, "STORAGE_FILE_NOT_FOUND", "The configuration file was not found"},
    {1287, "STORAGE_ADD_PARAMETER", "Error while adding a parameter to the configuration"},
    {1288, "STORAGE_SCHEMA", "The configuration schema is invalid"},
    {1289, "STORAGE_CONSTRAINT", "A configuration constraint was violated (e.g. a uniqueness or value constraint)"},
    {1290, "STORAGE_ADD", "Unable to add a new configuration entry"},
    {1291, "STORAGE_EXTENSION", "The storage extension is invalid or not available"},
    {1292, "STORAGE_PARAMETER", "An invalid configuration parameter was provided"},
    {1293, "STORAGE_TYPE", "The configuration value has an invalid type"},
    {1294, "CONNECT", "Unable to establish a connection"},
    {1295, "STORAGE_BACKUP", "Error while creating a configuration backup"},
    {1536, "SCHEMA", "The JSON schema is invalid"},
    {1537, "TYPE_MISMATCH", "The value type does not match the type defined in the schema"},
    {1538, "RANGE_MISMATCH", "The value is outside the range defined in the schema (minimum/maximum)"},
    {1539, "INVALID_FIELD", "The field name is invalid according to the schema"},
    {1540, "REQUIRED_FIELD", "A required field is missing from the data"},
    {1541, "UNEXPECTED_FIELD", "The data contains a field that is not defined in the schema (additionalProperties)"},
    {1542, "ENUM_VALUE_MISMATCH", "The value does not match any of the allowed enum values"},
    {1543, "ARRAY_RANGE_MISMATCH", "The array length is outside the allowed range (minItems/maxItems)"},
    {1544, "STRING_LENGTH_MISMATCH", "The string length is outside the allowed range (minLength/maxLength)"},
    {1545, "MULTIPLE_MATCHES", "Multiple schemas matched when only one was expected (oneOf)"},
    {1546, "NO_MATCHES", "No schema matched the data (oneOf/anyOf)"},
    {1547, "UNIQUE", "A uniqueness constraint was violated (uniqueItems)"},
    {1548, "FORMAT", "The value does not match the expected format (e.g. date-time, uri)"},
    {1549, "TYPE_MISSING", "The type definition is missing from the schema"},
    {1550, "EXCLUDED", "The value matches a schema that it must not match (not)"},
    {1551, "MIGRATION", "A configuration migration failed"},
    {1552, "MIGRATION_RULE", "A configuration migration rule is invalid"},
    {1553, "MIGRATION_PATH", "The migration path is invalid"},
    {1554, "RECURSION", "A recursion was detected (e.g. circular schema references)"},
    {1555, "REGEX", "The regular expression pattern is invalid"},
    {2048, "EXTENSION", "An extension returned an error"},
    {2049, "EXTENSION_LOAD", "Unable to load the extension"},
    {2050, "INVALID_DOMAIN", "The specified extension domain is invalid"},
    {2051, "DOMAIN_ACTIVE", "The extension domain is currently active and cannot be modified"},
    {2052, "LOG_EXTENSION", "No logger extension was found"},
    {2053, "AUTH_EXTENSION", "No authentication extension was found"},
    {2054, "EXTENSION_CONFIG", "The extension configuration is invalid"},
    {2055, "EXTENSION_HANDLER", "The extension handler is invalid"},
    {2056, "UNLOAD_FAILED", "The extension could not be unloaded"},
    {2057, "AUTH_WAIT", "Too many failed login attempts"},
    {2058, "DOMAIN_DISABLED", "The extension domain is disabled and cannot process requests"},
    {2059, "EXTENSION_CONNECT", "Unable to connect to the extension"},
    {2060, "REMOTE_CONNECT", "Unable to connect to the remote system"},
    {2061, "REMOTE_TIMEOUT", "The remote system did not respond within the expected time"},
    {4096, "SESSION", "A general session error occurred"},
    {4097, "INVALID_SESSION", "The session ID is invalid"},
    {4098, "AUTH_USER_NOT_FOUND", "The specified user was not found"},
    {4099, "AUTH_FAILED", "Authentication failed"},
    {4100, "AUTH_GROUP_NOT_FOUND", "The specified user group was not found"},
    {4101, "INSUFFICIENT_ACCESS", "The user does not have sufficient access rights for this operation"},
    {4102, "CREATE_SESSION", "Unable to create a new session"},
    {4103, "SESSION_NOT_FOUND", "The specified session was not found"},
    {4104, "CERTIFICATE", "A certificate error occurred"},
    {4105, "NO_LOGIN_DATA", "No login data was provided"},
    {4106, "ALREADY_LOGGED_IN", "The user is already logged in with this session"},
    {4107, "SESSION_TIMEOUT", "The session has timed out due to inactivity"},
    {4108, "TOO_MANY_CONNECTIONS", "The maximum number of concurrent connections has been reached"},
    {4109, "DECRYPT", "Unable to decrypt the data (e.g. encrypted login credentials)"},
    {4110, "AUTH_DISABLED", "Authentication is disabled in the server configuration"},
    {4111, "CERTIFICATE_NOT_VALID", "The provided certificate is not valid (expired, revoked, or untrusted)"},
    {4112, "AUTH_INSUFFICIENT_LOGIN_INFORMATION",
     "The login request does not contain enough information to authenticate the user"},
    {4608, "CHECKSUM", "A general checksum error occurred"},
    {4609, "INVALID_CHECKSUM", "The checksum is invalid"},
    {4610, "CHECKSUM_UNEXPECTED", "An unexpected checksum was found where none was expected"},
    {4611, "CHECKSUM_MATCH", "The checksum does not match the expected value"},
    {4612, "SIGNATURE", "A general signature error occurred"},
    {4613, "SIGNATURE_MISSING", "The required signature is missing from the configuration file"},
    {4614, "SIGNATURE_MISMATCH", "The signature does not match the data"},
    {4615, "KEY_MISSING", "The security key required for signature verification is missing"},
    {4616, "RESTART_REQUIRED", "A server restart is required for the configuration change to take effect"},
    {4617, "INITIALIZE_PASSWORD", "The admin password has not been initialized"},
};

TEST(ErrorValues, every_named_code_has_its_published_name_and_message) {
    for (auto const& row : kPublishedCodes) {
        // Adds the numeric code to the output of a failed check, since the loop would otherwise
        // not show which row was wrong.
        SCOPED_TRACE(row.value);
        // The function returns a C string, so the characters are compared; a plain equality would
        // compare the addresses.
        EXPECT_STREQ(error_value_name(code(row.value)), row.name);
        EXPECT_EQ(error_value_message(code(row.value), false), row.message);
        // The flag appends the prefixed name in brackets: code 0 gives "The command was executed
        // successfully (HMI_E_SUCCESS)".
        EXPECT_EQ(error_value_message(code(row.value), true), std::string(row.message) + " (HMI_E_" + row.name + ")");
    }
}

TEST(ErrorValues, no_code_outside_the_table_has_a_name) {
    int named = 0;
    // The range reaches beyond the lowest and highest table values, 0 and 4617, and takes in the
    // gaps between the blocks. The test above confirms the names of the listed codes, so an equal
    // count here means that no other value in the range has one.
    for (int32_t value = -300; value < 5200; ++value) {
        // "ERROR" is what an unnamed code returns. No row of the table may use it as its name, or
        // the count would come out too low.
        if (std::string(error_value_name(code(value))) != "ERROR") {
            ++named;
        }
    }
    EXPECT_EQ(named, static_cast<int>(std::size(kPublishedCodes)));
    // Fixes the size of the table itself. If a row and its library entry disappeared together, the
    // comparison above would still hold, but this one would fail. A new code needs both a new row
    // and a new number here.
    EXPECT_EQ(std::size(kPublishedCodes), 139u);
}

TEST(ErrorValues, unnamed_code_message_is_its_signed_number) {
    struct Case {
        int32_t value;
        char const* message;
    };
    // 300 falls in the gap after 298, and 1000 between two blocks. INT32_MIN is the delicate one:
    // its positive counterpart does not fit in an int32_t, so a conversion that negates first
    // would overflow.
    Case const cases[] = {
        {300, "300"}, {1000, "1000"}, {-1, "-1"}, {65536, "65536"}, {INT32_MIN, "-2147483648"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(error_value_name(code(c.value)), "ERROR");
        EXPECT_EQ(error_value_message(code(c.value), false), c.message);
        // The long form keeps its shape without a name: 300 gives "300 (HMI_E_ERROR)".
        EXPECT_EQ(error_value_message(code(c.value), true), std::string(c.message) + " (HMI_E_ERROR)");
    }
}

TEST(ErrorValues, reason_appends_a_non_empty_path_verbatim) {
    // With an empty path the result is the bare message, without an empty bracket at the end.
    EXPECT_EQ(error_reason_with_path(ErrorValue::SUCCESS, ""), "The command was executed successfully");
    // An unnamed code has only its number as message, and that is used in the same way.
    EXPECT_EQ(error_reason_with_path(code(1000), ""), "1000");
    EXPECT_EQ(error_reason_with_path(ErrorValue::REQUIRED_FIELD, "ENDPOINTS/main"),
              "A required field is missing from the data [Path: 'ENDPOINTS/main']");
    // Nothing in the path is escaped. Quotes and brackets go in as they are, so the result is
    // meant for reading and cannot be split back reliably.
    EXPECT_EQ(error_reason_with_path(ErrorValue::INVALID_FIELD, "a']['b"),
              "The field name is invalid according to the schema [Path: 'a']['b']");
}

TEST(ErrorValues, exit_code_for_every_listed_code_and_range) {
    struct Case {
        int32_t value;
        int32_t exit_code;
    };
    // Many values sit on both sides of a range edge. 1280 to 1535 gives 11 and 1536 to 1791 gives
    // 12, including numbers without a name, while 1279 and 1792 fall back to 5. Single codes
    // override their range: 1294 gives 5 among the elevens, 287 gives 17 between two sixteens, and
    // 4111 gives 14 although its neighbour 4112 gives 5.
    Case const cases[] = {
        {0, 0},     {1, 19},        {2, 2},         {3, 3},     {4, 4},     {5, 5},     {9, 5},     {256, 5},
        {258, 5},   {259, 6},       {263, 6},       {264, 7},   {267, 8},   {269, 9},   {286, 16},  {288, 16},
        {287, 17},  {296, 18},      {297, 5},       {1294, 5},  {4107, 15}, {4111, 14}, {1279, 5},  {1280, 11},
        {1293, 11}, {1295, 11},     {1535, 11},     {1536, 12}, {1791, 12}, {1792, 5},  {2047, 5},  {2048, 13},
        {2303, 13}, {2304, 5},      {4096, 5},      {4112, 5},  {4607, 5},  {4608, 14}, {4863, 14}, {4864, 5},
        {-5, 5},    {INT32_MIN, 5}, {INT32_MAX, 5},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(error_value_to_exit_code(code(c.value)), c.exit_code) << c.value;
    }
}

TEST(ErrorValues, child_exit_code_maps_back_to_the_group_code) {
    struct Case {
        int32_t exit_code;
        int32_t value;
    };
    // The mapping cannot be exact, since several codes share one status. 6 comes back as 263
    // although 259 produces it too, and 16 comes back as 288, not 286. Statuses without an entry
    // give 258, the unexpected error. That includes 5 and 14, which the server does set, as well
    // as negative values and 255.
    Case const cases[] = {
        {0, 0},     {2, 2},     {3, 3},     {4, 4},     {6, 263},  {7, 264},  {8, 267},   {9, 269},
        {11, 1280}, {12, 1536}, {13, 2048}, {15, 4107}, {16, 288}, {17, 287}, {18, 296},  {19, 1},
        {1, 258},   {5, 258},   {10, 258},  {14, 258},  {20, 258}, {-1, 258}, {255, 258}, {INT32_MIN, 258},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(static_cast<int32_t>(exit_code_to_error_value(c.exit_code)), c.value) << c.exit_code;
    }
}

TEST(ErrorValues, every_exit_code_the_server_sets_survives_the_round_trip_back) {
    // The statuses that stand for one code come back as that code; the shared ones as their group's first.
    for (auto const& row : kPublishedCodes) {
        // Code to status, status to code and then to status again. The codes may differ at the
        // end, as with 259, which becomes 6, then 263, then 6; the comparison is therefore made on
        // the statuses.
        int32_t const exit_code = error_value_to_exit_code(code(row.value));
        ErrorValue const back = exit_code_to_error_value(exit_code);
        // 14 and 5 are the exceptions, as both come back as 258, whose own status is 5. So 4608
        // goes to 14, then 258, then 5. Any other status must return unchanged, such as 19 for
        // code 1.
        EXPECT_EQ(error_value_to_exit_code(back), (exit_code == 14 || exit_code == 5) ? 5 : exit_code) << row.name;
    }
}

TEST(ErrorValues, listener_type_names_differ_from_the_enumerators) {
    // The index in this array is the type number, so the order matters: an entry inserted in the
    // middle would shift all the names after it.
    char const* const expected[] = {
        "Config",
        "EventLocalization",
        "Alarm",
        "Request",
        "Subscription",
        "Session",
        "Shutdown",
        "Historize",
        "Auth",
        "File",
        "Command",
        "Script",
        "CommitConfig",
        "ExportConfig",
        "Event",
        "AsyncRequest",
        "AsyncEventLocalization",
        "Http",
        "AsyncHttp",
    };
    for (uint16_t type = 0; type < std::size(expected); ++type) {
        EXPECT_EQ(listener_type_name(type), expected[type]) << type;
    }
    // 19 is the first number past the end of the list and 65535 the largest a uint16_t can hold.
    // Both give an empty string, so an unknown type must not lead to a read beyond the names.
    EXPECT_EQ(listener_type_name(19), "");
    EXPECT_EQ(listener_type_name(65535), "");
}

TEST(ErrorValues, severity_letters_default_to_info) {
    struct Case {
        int32_t severity;
        char const* letters;
    };
    // -1 is a real level with its own letters, so a check for negative values alone would be
    // wrong. What lies outside -1 to 4 is shown as info, on both sides and down to INT32_MIN.
    Case const cases[] = {
        {-1, "DD"}, {0, "VV"}, {1, "II"}, {2, "WW"}, {3, "EE"}, {4, "CC"}, {5, "II"}, {-2, "II"}, {INT32_MIN, "II"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(severity_letters(c.severity), c.letters) << c.severity;
    }
}

TEST(CompareVersions, parts_compare_as_unsigned_numbers) {
    struct Case {
        char const* first;
        char const* second;
        // The result is 2 when the first version is higher, 1 when they are equal and 0 when it is
        // lower. This is not the usual sign convention, so a test such as "less than zero" would
        // never be true.
        int expected;
    };
    Case const cases[] = {
        {"1.0.0.1", "1.0.0.0", 2},   {"1.0.0.0", "1.0.0.1", 0},
        {"1.2", "1.2.0.0", 1},       {"1.10", "1.9", 2},
        {"", "0.0.0.1", 0},          {"", "", 1},
        {"garbage", "0.0.0.0", 1},   {"4294967295.0.0.0", "1.0.0.0", 2},
        {"1.0.0.0.9", "1.0.0.0", 1}, {"1.2.3.4-beta", "1.2.3.4", 1},
        {"2.x.5", "2.0.0.0", 1},     {"2.1", "10.0", 0},
        {" 1. 2", "1.2", 1},         {"99999999999.0", "4294967295.0", 1},
        {"-1", "4294967295", 1},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Strings::compare_versions(c.first, c.second), c.expected) << c.first << " vs " << c.second;
    }
}

TEST(HmiSrvException, carries_code_and_own_text) {
    try {
        // The thrown text differs from the table's message for the code, so the checks below can
        // tell which of the two each method returns.
        throw HmiSrvException(ErrorValue::SESSION_NOT_FOUND, "no session 'x'");
    } catch (std::exception const& e) {
        EXPECT_STREQ(e.what(), "no session 'x'");
        // Casting to a reference throws std::bad_cast if the object is of another type, so a wrong
        // type fails the test instead of giving a null pointer.
        auto const& hmi = dynamic_cast<HmiSrvException const&>(e);
        EXPECT_EQ(hmi.result(), ErrorValue::SESSION_NOT_FOUND);
        EXPECT_EQ(hmi.result_name(), "SESSION_NOT_FOUND");
        EXPECT_EQ(hmi.result_message(false), "The specified session was not found");
        EXPECT_EQ(hmi.result_message(true), "The specified session was not found (HMI_E_SESSION_NOT_FOUND)");
    }
    // Neither a code without a name nor an empty text is replaced: what() stays empty, and only
    // the result message falls back to the number.
    HmiSrvException const unnamed(code(70000), "");
    EXPECT_STREQ(unnamed.what(), "");
    EXPECT_EQ(unnamed.result_name(), "ERROR");
    EXPECT_EQ(unnamed.result_message(true), "70000 (HMI_E_ERROR)");
}

TEST(HmiSrvException, turns_into_and_from_a_result_pair) {
    // 4103 is the number of SESSION_NOT_FOUND, so the pair is built from the bare value and the
    // exception has to report the enumerator.
    HmiSrvException const from_pair(ResultPair(code(4103), "gone"));
    EXPECT_EQ(from_pair.result(), ErrorValue::SESSION_NOT_FOUND);
    EXPECT_STREQ(from_pair.what(), "gone");
    EXPECT_EQ(from_pair.result_name(), "SESSION_NOT_FOUND");
    // The way back must keep both the code and the text, so an error can cross an interface that
    // passes result pairs and be thrown again on the other side.
    ResultPair const back = from_pair.to_result_pair();
    EXPECT_EQ(back.result(), ErrorValue::SESSION_NOT_FOUND);
    EXPECT_STREQ(back.text(), "gone");
}

}  // namespace
}  // namespace OrvixSrv
