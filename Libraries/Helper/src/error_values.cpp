/*
 * Translates numeric error values into the texts and process exit statuses by which they leave a
 * process, and turns exit statuses back into error values. One constant table, sorted by value,
 * feeds both the name and the message lookups through a binary search, and the reason with a path
 * builds on the message. The exit mapping tries single values first and then ranges of codes, so
 * several errors share one status and the way back yields one representative. Smaller lookups for
 * listener types and severities and a version comparison work apart from that table. The data is
 * constant, so calls can come in any order.
 */
#include "Helper/error_values.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "Helper/numbers.h"

namespace OrvixSrv {

namespace {

// One row of the table below. Both texts point to string literals, so a row owns nothing and a
// pointer taken from it stays valid for the whole run.
struct NamedCode {
    // The search key. find_named_code compares only this field, so it has to be unique and rise
    // from row to row.
    ErrorValue value;
    // Kept without the HMI_E_ prefix, which error_value_message puts in front: SYNTAX shows up
    // there as HMI_E_SYNTAX.
    char const* name;
    // Has no closing period, because the name or the path may be appended straight after it.
    char const* message;
};

// Every code that has a name, in ascending order of value. The names and messages reach clients in the error
// objects of answers, so their wording is part of the protocol.
constexpr NamedCode kNamedCodes[] = {
    {ErrorValue::SUCCESS, "SUCCESS", "The command was executed successfully"},
    {ErrorValue::FINISHED, "FINISHED", "The operation has finished"},
    {ErrorValue::DISCONNECTED, "DISCONNECTED", "The connection was closed"},
    {ErrorValue::SHUTDOWN, "SHUTDOWN", "The server is shutting down"},
    {ErrorValue::RESTART, "RESTART", "The server is restarting"},
    {ErrorValue::SKIP, "SKIP", "The command was intentionally skipped"},
    {ErrorValue::FIRST_INIT, "FIRST_INIT", "The extension is being initialized for the first time"},
    {ErrorValue::UPGRADE, "UPGRADE", "The extension is being upgraded"},
    {ErrorValue::UNCHANGED, "UNCHANGED", "The data has not changed since the last request"},
    {ErrorValue::IGNORE, "IGNORE", "The command result should be ignored"},
    {ErrorValue::SERVER, "SERVER", "A general server error occurred"},
    {ErrorValue::FAIL, "FAIL", "The command failed with a generic error"},
    {ErrorValue::UNEXPECTED, "UNEXPECTED", "An unexpected error occurred"},
    {ErrorValue::SCRIPT, "SCRIPT", "A script error occurred because a server-side script failed"},
    {ErrorValue::REQUIRED_EXTENSION_MISSING, "REQUIRED_EXTENSION_MISSING", "A required extension is not available"},
    {ErrorValue::INIT, "INIT", "Initialization failed"},
    {ErrorValue::NO_LANGUAGE_FILE, "NO_LANGUAGE_FILE", "No language file was found for the requested locale"},
    {ErrorValue::SYNTAX, "SYNTAX", "The request contains invalid syntax"},
    {ErrorValue::FILE_NOT_FOUND, "FILE_NOT_FOUND", "The requested file was not found on the server"},
    {ErrorValue::FILESYSTEM, "FILESYSTEM", "A filesystem error occurred (e.g. permission denied or disk full)"},
    {ErrorValue::REQUEST_TOO_LARGE, "REQUEST_TOO_LARGE", "The request exceeds the maximum allowed size"},
    {ErrorValue::DATABASE, "DATABASE", "A database operation failed"},
    {ErrorValue::INVALID_POINTER, "INVALID_POINTER", "An invalid pointer was encountered"},
    {ErrorValue::INVALID_PARAMETER, "INVALID_PARAMETER", "An invalid parameter was provided"},
    {ErrorValue::INVALID_TYPE, "INVALID_TYPE", "The type of a value does not match the expected type"},
    {ErrorValue::NOT_REGISTERED, "NOT_REGISTERED", "The requested resource is not registered in the server"},
    {ErrorValue::NOT_IMPLEMENTED, "NOT_IMPLEMENTED", "The requested operation is not implemented"},
    {ErrorValue::ID_IN_USE, "ID_IN_USE", "The specified ID is already in use"},
    {ErrorValue::SYMBOL_IN_USE, "SYMBOL_IN_USE", "The specified symbol name is already in use by another extension"},
    {ErrorValue::INTERRUPTED, "INTERRUPTED", "The operation was interrupted before it could complete"},
    {ErrorValue::FILE_LOCK, "FILE_LOCK", "The file is locked and cannot be accessed"},
    {ErrorValue::FILE_IN_USE, "FILE_IN_USE", "The file is currently in use by another process or operation"},
    {ErrorValue::FILE_WRITE, "FILE_WRITE", "Unable to write to the file"},
    {ErrorValue::INVALID_PATH, "INVALID_PATH", "The specified path is invalid or contains illegal characters"},
    {ErrorValue::HANDLE, "HANDLE", "An invalid handle was used"},
    {ErrorValue::ENCODE, "ENCODE", "Unable to encode the message (e.g. serialization failure)"},
    {ErrorValue::DECODE, "DECODE", "Unable to decode the message (e.g. deserialization failure)"},
    {ErrorValue::NETWORK, "NETWORK", "A network error occurred during communication"},
    {ErrorValue::LANGUAGE, "LANGUAGE", "The requested language is invalid or not supported"},
    {ErrorValue::CACHE, "CACHE", "A cache error occurred"},
    {ErrorValue::ENDPOINT_DENIED, "ENDPOINT_DENIED",
     "Access to the endpoint was denied because the client is not allowed to use this endpoint"},
    {ErrorValue::ENDPOINT_BUSY, "ENDPOINT_BUSY", "The endpoint is busy and cannot process the request at this time"},
    {ErrorValue::ENDPOINT_INVALID, "ENDPOINT_INVALID", "The specified endpoint is invalid"},
    {ErrorValue::WEBSERVER_UNEXPECTED, "WEBSERVER_UNEXPECTED",
     "An unexpected error occurred in the web server component"},
    {ErrorValue::WEBSOCKET_UNEXPECTED, "WEBSOCKET_UNEXPECTED",
     "An unexpected error occurred in the WebSocket component"},
    {ErrorValue::LUA_EXEC, "LUA_EXEC", "A Lua script could not be executed"},
    {ErrorValue::ENTRY_NOT_FOUND, "ENTRY_NOT_FOUND", "The requested entry was not found"},
    {ErrorValue::INVALID_SYMBOL, "INVALID_SYMBOL", "The specified symbol is invalid or does not exist"},
    {ErrorValue::BLACKLISTED, "BLACKLISTED", "The requested resource is blacklisted and cannot be accessed"},
    {ErrorValue::UPLOAD_TIMER_EXPIRED, "UPLOAD_TIMER_EXPIRED", "The upload timer expired before the upload completed"},
    {ErrorValue::SERVER_ALREADY_RUNNING, "SERVER_ALREADY_RUNNING", "Another instance of the server is already running"},
    {ErrorValue::PROTOCOL, "PROTOCOL",
     "A protocol error occurred because the request does not conform to the expected protocol"},
    {ErrorValue::PAGING, "PAGING", "Invalid paging parameters were provided"},
    {ErrorValue::INVALID_SUBSYMBOL, "INVALID_SUBSYMBOL", "The specified subsymbol path is invalid or does not exist"},
    {ErrorValue::SYMBOL_NOT_MAPPED, "SYMBOL_NOT_MAPPED", "The symbol is not mapped to any extension"},
    {ErrorValue::SYMBOL_SCHEMA_MISSING, "SYMBOL_SCHEMA_MISSING", "The JSON schema for the symbol is missing"},
    {ErrorValue::INVALID_METHOD, "INVALID_METHOD",
     "The specified method does not exist or is not available for this symbol"},
    {ErrorValue::API, "API", "Invalid API usage by an extension"},
    {ErrorValue::INTERFACE_VERSION, "INTERFACE_VERSION",
     "The extension was built against an incompatible interface version"},
    {ErrorValue::INTERFACE_POINTER, "INTERFACE_POINTER", "An invalid interface pointer was provided by an extension"},
    {ErrorValue::CRT_NOT_FOUND, "CRT_NOT_FOUND", "The C runtime library (CRT) required by an extension was not found"},
    {ErrorValue::CRT_INIT, "CRT_INIT", "The C runtime library (CRT) initialization failed in an extension"},
    {ErrorValue::STORAGE, "STORAGE", "A general configuration error occurred"},
    {ErrorValue::STORAGE_WRITE, "STORAGE_WRITE", "Unable to write to the configuration storage"},
    {ErrorValue::STORAGE_VERSION, "STORAGE_VERSION", "The configuration version is invalid or incompatible"},
    {ErrorValue::STORAGE_CREATE, "STORAGE_CREATE", "Unable to create the configuration"},
    {ErrorValue::STORAGE_STORE, "STORAGE_STORE", "Unable to store a value in the configuration"},
    {ErrorValue::STORAGE_LOAD, "STORAGE_LOAD", "Unable to load the configuration from storage"},
    {ErrorValue::STORAGE_FILE_NOT_FOUND, "STORAGE_FILE_NOT_FOUND", "The configuration file was not found"},
    {ErrorValue::STORAGE_ADD_PARAMETER, "STORAGE_ADD_PARAMETER", "Error while adding a parameter to the configuration"},
    {ErrorValue::STORAGE_SCHEMA, "STORAGE_SCHEMA", "The configuration schema is invalid"},
    {ErrorValue::STORAGE_CONSTRAINT, "STORAGE_CONSTRAINT",
     "A configuration constraint was violated (e.g. a uniqueness or value constraint)"},
    {ErrorValue::STORAGE_ADD, "STORAGE_ADD", "Unable to add a new configuration entry"},
    {ErrorValue::STORAGE_EXTENSION, "STORAGE_EXTENSION", "The storage extension is invalid or not available"},
    {ErrorValue::STORAGE_PARAMETER, "STORAGE_PARAMETER", "An invalid configuration parameter was provided"},
    {ErrorValue::STORAGE_TYPE, "STORAGE_TYPE", "The configuration value has an invalid type"},
    {ErrorValue::CONNECT, "CONNECT", "Unable to establish a connection"},
    {ErrorValue::STORAGE_BACKUP, "STORAGE_BACKUP", "Error while creating a configuration backup"},
    {ErrorValue::SCHEMA, "SCHEMA", "The JSON schema is invalid"},
    {ErrorValue::TYPE_MISMATCH, "TYPE_MISMATCH", "The value type does not match the type defined in the schema"},
    {ErrorValue::RANGE_MISMATCH, "RANGE_MISMATCH",
     "The value is outside the range defined in the schema (minimum/maximum)"},
    {ErrorValue::INVALID_FIELD, "INVALID_FIELD", "The field name is invalid according to the schema"},
    {ErrorValue::REQUIRED_FIELD, "REQUIRED_FIELD", "A required field is missing from the data"},
    {ErrorValue::UNEXPECTED_FIELD, "UNEXPECTED_FIELD",
     "The data contains a field that is not defined in the schema (additionalProperties)"},
    {ErrorValue::ENUM_VALUE_MISMATCH, "ENUM_VALUE_MISMATCH", "The value does not match any of the allowed enum values"},
    {ErrorValue::ARRAY_RANGE_MISMATCH, "ARRAY_RANGE_MISMATCH",
     "The array length is outside the allowed range (minItems/maxItems)"},
    {ErrorValue::STRING_LENGTH_MISMATCH, "STRING_LENGTH_MISMATCH",
     "The string length is outside the allowed range (minLength/maxLength)"},
    {ErrorValue::MULTIPLE_MATCHES, "MULTIPLE_MATCHES", "Multiple schemas matched when only one was expected (oneOf)"},
    {ErrorValue::NO_MATCHES, "NO_MATCHES", "No schema matched the data (oneOf/anyOf)"},
    {ErrorValue::UNIQUE, "UNIQUE", "A uniqueness constraint was violated (uniqueItems)"},
    {ErrorValue::FORMAT, "FORMAT", "The value does not match the expected format (e.g. date-time, uri)"},
    {ErrorValue::TYPE_MISSING, "TYPE_MISSING", "The type definition is missing from the schema"},
    {ErrorValue::EXCLUDED, "EXCLUDED", "The value matches a schema that it must not match (not)"},
    {ErrorValue::MIGRATION, "MIGRATION", "A configuration migration failed"},
    {ErrorValue::MIGRATION_RULE, "MIGRATION_RULE", "A configuration migration rule is invalid"},
    {ErrorValue::MIGRATION_PATH, "MIGRATION_PATH", "The migration path is invalid"},
    {ErrorValue::RECURSION, "RECURSION", "A recursion was detected (e.g. circular schema references)"},
    {ErrorValue::REGEX, "REGEX", "The regular expression pattern is invalid"},
    {ErrorValue::EXTENSION, "EXTENSION", "An extension returned an error"},
    {ErrorValue::EXTENSION_LOAD, "EXTENSION_LOAD", "Unable to load the extension"},
    {ErrorValue::INVALID_DOMAIN, "INVALID_DOMAIN", "The specified extension domain is invalid"},
    {ErrorValue::DOMAIN_ACTIVE, "DOMAIN_ACTIVE", "The extension domain is currently active and cannot be modified"},
    {ErrorValue::LOG_EXTENSION, "LOG_EXTENSION", "No logger extension was found"},
    {ErrorValue::AUTH_EXTENSION, "AUTH_EXTENSION", "No authentication extension was found"},
    {ErrorValue::EXTENSION_CONFIG, "EXTENSION_CONFIG", "The extension configuration is invalid"},
    {ErrorValue::EXTENSION_HANDLER, "EXTENSION_HANDLER", "The extension handler is invalid"},
    {ErrorValue::UNLOAD_FAILED, "UNLOAD_FAILED", "The extension could not be unloaded"},
    {ErrorValue::AUTH_WAIT, "AUTH_WAIT", "Too many failed login attempts"},
    {ErrorValue::DOMAIN_DISABLED, "DOMAIN_DISABLED", "The extension domain is disabled and cannot process requests"},
    {ErrorValue::EXTENSION_CONNECT, "EXTENSION_CONNECT", "Unable to connect to the extension"},
    {ErrorValue::REMOTE_CONNECT, "REMOTE_CONNECT", "Unable to connect to the remote system"},
    {ErrorValue::REMOTE_TIMEOUT, "REMOTE_TIMEOUT", "The remote system did not respond within the expected time"},
    {ErrorValue::SESSION, "SESSION", "A general session error occurred"},
    {ErrorValue::INVALID_SESSION, "INVALID_SESSION", "The session ID is invalid"},
    {ErrorValue::AUTH_USER_NOT_FOUND, "AUTH_USER_NOT_FOUND", "The specified user was not found"},
    {ErrorValue::AUTH_FAILED, "AUTH_FAILED", "Authentication failed"},
    {ErrorValue::AUTH_GROUP_NOT_FOUND, "AUTH_GROUP_NOT_FOUND", "The specified user group was not found"},
    {ErrorValue::INSUFFICIENT_ACCESS, "INSUFFICIENT_ACCESS",
     "The user does not have sufficient access rights for this operation"},
    {ErrorValue::CREATE_SESSION, "CREATE_SESSION", "Unable to create a new session"},
    {ErrorValue::SESSION_NOT_FOUND, "SESSION_NOT_FOUND", "The specified session was not found"},
    {ErrorValue::CERTIFICATE, "CERTIFICATE", "A certificate error occurred"},
    {ErrorValue::NO_LOGIN_DATA, "NO_LOGIN_DATA", "No login data was provided"},
    {ErrorValue::ALREADY_LOGGED_IN, "ALREADY_LOGGED_IN", "The user is already logged in with this session"},
    {ErrorValue::SESSION_TIMEOUT, "SESSION_TIMEOUT", "The session has timed out due to inactivity"},
    {ErrorValue::TOO_MANY_CONNECTIONS, "TOO_MANY_CONNECTIONS",
     "The maximum number of concurrent connections has been reached"},
    {ErrorValue::DECRYPT, "DECRYPT", "Unable to decrypt the data (e.g. encrypted login credentials)"},
    {ErrorValue::AUTH_DISABLED, "AUTH_DISABLED", "Authentication is disabled in the server configuration"},
    {ErrorValue::CERTIFICATE_NOT_VALID, "CERTIFICATE_NOT_VALID",
     "The provided certificate is not valid (expired, revoked, or untrusted)"},
    {ErrorValue::AUTH_INSUFFICIENT_LOGIN_INFORMATION, "AUTH_INSUFFICIENT_LOGIN_INFORMATION",
     "The login request does not contain enough information to authenticate the user"},
    {ErrorValue::CHECKSUM, "CHECKSUM", "A general checksum error occurred"},
    {ErrorValue::INVALID_CHECKSUM, "INVALID_CHECKSUM", "The checksum is invalid"},
    {ErrorValue::CHECKSUM_UNEXPECTED, "CHECKSUM_UNEXPECTED",
     "An unexpected checksum was found where none was expected"},
    {ErrorValue::CHECKSUM_MATCH, "CHECKSUM_MATCH", "The checksum does not match the expected value"},
    {ErrorValue::SIGNATURE, "SIGNATURE", "A general signature error occurred"},
    {ErrorValue::SIGNATURE_MISSING, "SIGNATURE_MISSING",
     "The required signature is missing from the configuration file"},
    {ErrorValue::SIGNATURE_MISMATCH, "SIGNATURE_MISMATCH", "The signature does not match the data"},
    {ErrorValue::KEY_MISSING, "KEY_MISSING", "The security key required for signature verification is missing"},
    {ErrorValue::RESTART_REQUIRED, "RESTART_REQUIRED",
     "A server restart is required for the configuration change to take effect"},
    {ErrorValue::INITIALIZE_PASSWORD, "INITIALIZE_PASSWORD", "The admin password has not been initialized"},
};

// Compares neighbouring rows at compile time. A row in the wrong place could otherwise make the
// binary search step past it and report a named code as unnamed.
constexpr bool named_codes_ascending() {
    // Starts at 1 because each step looks back at row i - 1.
    for (std::size_t i = 1; i < std::size(kNamedCodes); ++i) {
        // Equal values fail as well: with two rows for one value the search would stop at the
        // first and the second could never be found.
        if (kNamedCodes[i - 1].value >= kNamedCodes[i].value) {
            return false;
        }
    }
    return true;
}
// Breaks the build on a misplaced row, so a new code goes in where its number belongs and not
// simply at the end.
static_assert(named_codes_ascending(), "the lookup is a binary search");

// Stands in for the name when a value has no row, so callers of error_value_name get printable
// text instead of null.
constexpr char const kUnnamedCodeName[] = "ERROR";
// Brings its own leading space, so it can be appended directly to a message. Together with the
// name and the suffix it gives, for instance, " (HMI_E_CACHE)".
constexpr std::string_view kNamePrefix = " (HMI_E_";
constexpr std::string_view kNameSuffix = ")";
// Also starts with a space. For the path a.json the two path pieces produce " [Path: 'a.json']".
constexpr std::string_view kPathPrefix = " [Path: '";
constexpr std::string_view kPathSuffix = "']";

// Process exit statuses. Other server processes (the service manager, a restarting server) read them back
// with exit_code_to_error_value, so the numbers are fixed.
constexpr int32_t kExitSuccess = 0;
// The list skips 1, so a process that ended with that status is read back as UNEXPECTED.
constexpr int32_t kExitDisconnected = 2;
constexpr int32_t kExitShutdown = 3;
constexpr int32_t kExitRestart = 4;
// The catch-all for values that have neither a case of their own nor a group, and also the status
// of CONNECT.
constexpr int32_t kExitUnexpected = 5;
// Shared by SYNTAX and SCRIPT; the way back gives SYNTAX.
constexpr int32_t kExitSyntax = 6;
constexpr int32_t kExitFileNotFound = 7;
constexpr int32_t kExitDatabase = 8;
constexpr int32_t kExitInvalidParameter = 9;
// 10 has no constant here and is read back as UNEXPECTED.
constexpr int32_t kExitStorage = 11;
constexpr int32_t kExitSchema = 12;
constexpr int32_t kExitExtension = 13;
// Covers CERTIFICATE_NOT_VALID and the whole checksum group, so it cannot be turned back into one
// particular error.
constexpr int32_t kExitCertificate = 14;
constexpr int32_t kExitSessionTimeout = 15;
// Shared by ENDPOINT_INVALID and ENDPOINT_DENIED; the way back gives ENDPOINT_INVALID.
constexpr int32_t kExitEndpointInvalid = 16;
constexpr int32_t kExitEndpointBusy = 17;
constexpr int32_t kExitAlreadyRunning = 18;
// FINISHED is a status apart from plain success: a parent that tests only for 0 sees it as
// different from SUCCESS.
constexpr int32_t kExitFinished = 19;

// Width of one block of error values. The group constants below are first values of such blocks
// and are all multiples of 256.
constexpr int32_t kGroupSize = 256;
// Covers 1280 to 1535, directly followed by the schema group at 1536.
constexpr int32_t kStorageGroup = 1280;
constexpr int32_t kSchemaGroup = 1536;
// Covers 2048 to 2303. The values from 1792 to 2047 lie between the schema and extension groups
// and belong to neither.
constexpr int32_t kExtensionGroup = 2048;
constexpr int32_t kChecksumGroup = 4608;

// The range is half open, so adjacent groups do not overlap: with group 1280, code 1535 is inside
// and 1536 is not. Negative codes fall outside the groups used here.
constexpr bool in_group(int32_t code, int32_t group) { return code >= group && code < group + kGroupSize; }

// Indexed by the listener type number.
constexpr std::array<char const*, 19> kListenerTypeNames = {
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

// Indexed by severity + 1 (Diagnostics is -1).
constexpr std::array<char const*, 6> kSeverityLetters = {"DD", "VV", "II", "WW", "EE", "CC"};
// Used for severities outside the table; it is the same text as the entry for severity 1.
constexpr char const kDefaultSeverityLetters[] = "II";

// Returns a pointer into the static table, or null for a value without a row. The callers here
// test for null and fall back to the generic name or the number.
NamedCode const* find_named_code(ErrorValue value) {
    // Finds the first row whose value is not less than the one sought. This depends on the
    // ascending order asserted above.
    auto const it = std::lower_bound(std::begin(kNamedCodes), std::end(kNamedCodes), value,
                                     [](NamedCode const& entry, ErrorValue v) { return entry.value < v; });
    // A missing value yields the next larger row or the end, so both must be ruled out. The end
    // test comes first because the end must not be dereferenced.
    return it != std::end(kNamedCodes) && it->value == value ? it : nullptr;
}

// Reads up to four numbers separated by dots and stops at the first thing that does not fit. The
// text must not be null, and it must be terminated, as the dot test reads the character behind the
// last number.
std::array<uint32_t, 4> scan_version(char const* text) {
    // Zeroed up front, so parts that the text does not reach count as 0: "1.2" gives 1, 2, 0, 0.
    std::array<uint32_t, 4> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The first number has no dot before it; from the second on a dot is required and skipped.
        if (i > 0) {
            // Ends the scan at the terminator as well as at a suffix: in "1.2-beta" the scan stops
            // at the hyphen and keeps 1 and 2.
            if (*text != '.') {
                break;
            }
            ++text;
        }
        // The loop relies on this call moving text behind the digits it read, since the next round
        // looks for the dot there.
        if (!Strings::scan_c_unsigned(text, parts[i])) {
            break;
        }
    }
    return parts;
}

}  // namespace

// The result points to static text, so the caller neither frees it nor has to copy it. It is not
// unique for values without a row, which all give "ERROR".
char const* error_value_name(ErrorValue value) {
    NamedCode const* entry = find_named_code(value);
    return entry ? entry->name : kUnnamedCodeName;
}

// With with_name set, SYNTAX becomes "The request contains invalid syntax (HMI_E_SYNTAX)". The
// flag changes only the ending, not the message before it.
std::string error_value_message(ErrorValue value, bool with_name) {
    NamedCode const* entry = find_named_code(value);
    // Without a row the number itself is the message, so the value is not lost. With the name
    // added, an unlisted 70000 would read "70000 (HMI_E_ERROR)".
    std::string message = entry ? std::string(entry->message) : Strings::int32_to_string(static_cast<int32_t>(value));
    if (with_name) {
        message.append(kNamePrefix).append(entry ? entry->name : kUnnamedCodeName).append(kNameSuffix);
    }
    return message;
}

// Leaves the HMI_E_ name out and appends the path as it stands, without escaping. FILE_NOT_FOUND
// with a.json gives "The requested file was not found on the server [Path: 'a.json']".
std::string error_reason_with_path(ErrorValue value, std::string_view path) {
    std::string reason = error_value_message(value, false);
    // An empty path adds nothing, so the result is then the plain message and not one with empty
    // quotes.
    if (!path.empty()) {
        reason.append(kPathPrefix).append(path).append(kPathSuffix);
    }
    return reason;
}

// Works in two stages: the switch settles values with a status of their own, then the numeric
// ranges catch the rest. The order matters, because a single value may lie inside a group and must
// win over it, as CONNECT does.
int32_t error_value_to_exit_code(ErrorValue value) {
    switch (value) {
    case ErrorValue::SUCCESS: return kExitSuccess;
    case ErrorValue::FINISHED: return kExitFinished;
    case ErrorValue::DISCONNECTED: return kExitDisconnected;
    case ErrorValue::SHUTDOWN: return kExitShutdown;
    case ErrorValue::RESTART: return kExitRestart;
    case ErrorValue::SCRIPT:
    // A failed script ends the process with the same status as a syntax error, 6, so a reader of
    // the status cannot tell them apart.
    case ErrorValue::SYNTAX: return kExitSyntax;
    case ErrorValue::FILE_NOT_FOUND: return kExitFileNotFound;
    case ErrorValue::DATABASE: return kExitDatabase;
    case ErrorValue::INVALID_PARAMETER: return kExitInvalidParameter;
    case ErrorValue::ENDPOINT_DENIED:
    // Denied and invalid endpoints share 16, while a busy one keeps 17 and stays distinguishable.
    case ErrorValue::ENDPOINT_INVALID: return kExitEndpointInvalid;
    case ErrorValue::ENDPOINT_BUSY: return kExitEndpointBusy;
    case ErrorValue::SERVER_ALREADY_RUNNING: return kExitAlreadyRunning;
    // Lies in the storage group but is a connection failure, not a broken configuration.
    case ErrorValue::CONNECT: return kExitUnexpected;
    case ErrorValue::SESSION_TIMEOUT: return kExitSessionTimeout;
    // Gives the same status as the checksum group at the end of this function.
    case ErrorValue::CERTIFICATE_NOT_VALID: return kExitCertificate;
    default: break;
    }
    // The ranges are compared as plain numbers, so a value without a name still gets the status of
    // its group: 1300 yields 11 whether or not a row exists for it.
    auto const code = static_cast<int32_t>(value);
    if (in_group(code, kStorageGroup)) {
        return kExitStorage;
    }
    if (in_group(code, kSchemaGroup)) {
        return kExitSchema;
    }
    if (in_group(code, kExtensionGroup)) {
        return kExitExtension;
    }
    // Checksum group values, 4608 to 4863, end with the certificate status and therefore come back
    // as UNEXPECTED.
    if (in_group(code, kChecksumGroup)) {
        return kExitCertificate;
    }
    // Values outside the groups, negative ones included, end here with 5, so an unlisted error
    // never looks like success.
    return kExitUnexpected;
}

// The inverse only where one status stands for one error. RESTART survives the round trip through
// 4, but SCRIPT goes out as 6 and comes back as SYNTAX.
ErrorValue exit_code_to_error_value(int32_t exit_code) {
    switch (exit_code) {
    case kExitSuccess: return ErrorValue::SUCCESS;
    case kExitDisconnected: return ErrorValue::DISCONNECTED;
    case kExitShutdown: return ErrorValue::SHUTDOWN;
    case kExitRestart: return ErrorValue::RESTART;
    case kExitSyntax: return ErrorValue::SYNTAX;
    case kExitFileNotFound: return ErrorValue::FILE_NOT_FOUND;
    case kExitDatabase: return ErrorValue::DATABASE;
    case kExitInvalidParameter: return ErrorValue::INVALID_PARAMETER;
    // For the three group statuses 11, 12 and 13 the general error stands for the whole group, so
    // the exact cause is lost: a value of 1300 leaves as 11 and returns as STORAGE.
    case kExitStorage: return ErrorValue::STORAGE;
    case kExitSchema: return ErrorValue::SCHEMA;
    case kExitExtension: return ErrorValue::EXTENSION;
    case kExitSessionTimeout: return ErrorValue::SESSION_TIMEOUT;
    case kExitEndpointInvalid: return ErrorValue::ENDPOINT_INVALID;
    case kExitEndpointBusy: return ErrorValue::ENDPOINT_BUSY;
    case kExitAlreadyRunning: return ErrorValue::SERVER_ALREADY_RUNNING;
    case kExitFinished: return ErrorValue::FINISHED;
    // 5 and 14 are shared by too many codes to name one; 1 and the rest are nothing the server sets.
    default: return ErrorValue::UNEXPECTED;
    }
}

// Type 0 gives "Config" and 18 gives "AsyncHttp". The table position is the type number, so a new
// name may only be added at the end, and the array size must grow with it.
std::string listener_type_name(uint16_t type) {
    // From 19 on the result is an empty string. The type is unsigned, so the upper bound is the
    // only one to check.
    return type < kListenerTypeNames.size() ? kListenerTypeNames[type] : "";
}

// Valid severities run from -1 to 4: -1 gives "DD", 0 gives "VV" and 4 gives "CC".
std::string severity_letters(int32_t severity) {
    // The size is cast to a signed type before the comparison; compared as unsigned, a severity of
    // -1 would turn into a huge number. With six entries the first rejected value is 6 - 1 = 5.
    if (severity < -1 || severity >= static_cast<int32_t>(kSeverityLetters.size()) - 1) {
        return kDefaultSeverityLetters;
    }
    // The shift by one moves -1 to index 0, and the check above keeps the sum within 0 to 5.
    return kSeverityLetters[static_cast<std::size_t>(severity + 1)];
}

namespace Strings {

// Returns 2 when the first version is newer, 1 when both are equal and 0 when the first is older.
// This is not the negative, zero, positive convention of strcmp, so a test for 0 means older and
// not equal.
int compare_versions(char const* first, char const* second) {
    auto const a = scan_version(first);
    auto const b = scan_version(second);
    // The first differing part decides and later ones are not looked at. Parts compare as numbers:
    // "1.10" against "1.9" gives 2, because 10 is greater than 9.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return a[i] > b[i] ? 2 : 0;
        }
    }
    return 1;
}

}  // namespace Strings

}  // namespace OrvixSrv
