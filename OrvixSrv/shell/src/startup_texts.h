/*
 * Holds the fixed wording of the start-up as character arrays that all including sources share.
 * Many entries are not whole messages but pieces that the caller joins with a name, a path or a
 * symbol. Their leading and trailing spaces and newlines are the only separators, so trimming one
 * runs the words of the finished message together. A few entries are names and not messages, such
 * as the default storage extension and the override member at the end.
 */
#pragma once

// The texts that the start-up and its option callbacks show. Users and scripts read them on standard
// output, so they stay as they are.

namespace OrvixSrv::StartupText {

// Also the first word of both version lines, where the caller adds the space: "OrvixSrv 2.1.0".
inline constexpr char kProgram[] = "OrvixSrv";
inline constexpr char kErrorPrefix[] = "[EE OrvixSrv] ";
// Spelled with its dashes, as it appears on the command line; the option table holds the same name
// without them, so the two must change together.
inline constexpr char kSilent[] = "--silent";

inline constexpr char kAlreadyRunning[] = "A server is already running in working directory ";
inline constexpr char kInvalidStorageDir[] = "Invalid value for storageDir";
inline constexpr char kInvalidStorageName[] = "Invalid value for storageName";
inline constexpr char kInvalidStorageVersion[] = "Invalid storage version";
inline constexpr char kServerNotStarted[] = "Starting server not successful. ";
inline constexpr char kDefaultStorageExtension[] = "OrvixSqliteStorage";

inline constexpr char kIdeRandomFailed[] = "IDE auto-init: failed to generate random password";
inline constexpr char kIdeReloadFailed[] = "IDE auto-init: failed to reload user management after password init";
inline constexpr char kForcedAuthLocked[] = "Changing the forced authentication endpoints at runtime is not allowed.";
inline constexpr char kHttpEndpointMissing[] = "Server start failure - HTTP endpoint missing";

// The faulty entry goes between this lead and one of the two endings below. For "=5" the message
// is this line, then =5, then the expected format. The entry must be a std::string, since two of
// these arrays cannot be joined with +.
inline constexpr char kSetConfigInvalid[] = "Invalid command line parameter setConfig:\n";
inline constexpr char kSetConfigFormat[] = "\nExpected the format SYMBOL=JSON_VALUE or SYMBOL";
inline constexpr char kSetConfigNotJson[] = "\nValue is not valid JSON";
// This lead, kSetFailed and kReadFailed are followed by the symbol and, on a further line, by the
// reason of the failed call.
inline constexpr char kRemoveFailed[] = "Failed to remove config value:\n";
inline constexpr char kSetFailed[] = "Failed to set config value:\n";
inline constexpr char kRemoved[] = "Removed ";
inline constexpr char kSet[] = "Set ";
inline constexpr char kConfigInvalid[] = "Invalid command line parameter config:\n";
inline constexpr char kConfigPrintsOnly[] =
    "\n--config only prints values. Use --setConfig=SYMBOL=JSON_VALUE to change one.";
inline constexpr char kReadFailed[] = "Failed to read config value:\n";
inline constexpr char kRequireAuthInvalid[] = "Invalid command line parameter requireAuth:\n";
inline constexpr char kRequireAuthExpected[] = "\nExpected a valid enum value";
// Follows the name of the storage extension, hence the leading space: "OrvixSqliteStorage loaded
// successfully".
inline constexpr char kLoadedSuccessfully[] = " loaded successfully";
inline constexpr char kNotImplementedHere[] = " is not implemented on this platform";

inline constexpr char kNothingToReset[] = "Nothing to reset";
inline constexpr char kNoInstancesFound[] = "No service instances found in ";
inline constexpr char kProjectToReset[] = "Project to reset: ";
inline constexpr char kTheInstance[] = "The instance";
inline constexpr char kWillBeStopped[] = " will be stopped.\n";
inline constexpr char kConfirmReset[] = "Do you really want to perform a factory reset?";
inline constexpr char kResetSuccessful[] = "Factory reset successful for ";
// Ends without a space so that either ending fits: "instance" with " has" for one, or with "s
// have" for several, and then kPleaseRun.
inline constexpr char kInitializeAgain[] = "The Velmar HMI Server instance";
inline constexpr char kInitializeAgainOne[] = " has";
inline constexpr char kInitializeAgainMany[] = "s have";
inline constexpr char kPleaseRun[] = " to be initialized again. Please run:\n\n";
inline constexpr char kUnableToDeleteStorage[] = "Unable to delete storage ";
inline constexpr char kUnableToDeleteTextStorage[] = "Unable to delete text storage ";
inline constexpr char kResetFailed[] = "Factory reset failed for ";
// The pieces from here to kReinitializeEndpoint build a command for the user to copy. Each option
// begins with its own space, so optional ones can be left out without a gap. PASSWORD is a literal
// word that the user replaces.
inline constexpr char kReinitialize[] = "OrvixSrv --initialize";
inline constexpr char kReinitializeName[] = " --name=";
inline constexpr char kReinitializeServiceDir[] = " --serviceDir=";
inline constexpr char kReinitializePassword[] = " --password=PASSWORD";
inline constexpr char kReinitializeEndpoint[] = " --endpoint=";

inline constexpr char kUsage[] = "Usage:\n";
inline constexpr char kExamples[] = "\nExamples:\n";
// Neighbouring literals without a comma form one entry, as in the first example, so a comma lost
// between two examples would merge them.
inline constexpr char const* kHelpExamples[] = {
    "OrvixSrv --serviceAddInstance=MyProject --endpoint=http://127.0.0.1:2010 --endpoint=https://0.0.0.0:2020 "
    "--initializeAdminPassword=PASSWORD",
    "OrvixSrv --serviceRun",
    "OrvixSrv --endpoint=http://127.0.0.1:2010 --endpoint=https://0.0.0.0:2020",
    "OrvixSrv --setConfig=ALLOWED_ORIGINS=[\"https://proxy\\\\.example\\\\.com:3090\"]",
    "OrvixSrv --config=ALLOWED_ORIGINS",
};

// Override members handed to the start-up commit.
inline constexpr char kEndpoints[] = "ENDPOINTS";

}  // namespace OrvixSrv::StartupText
