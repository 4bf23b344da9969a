/*
 * Turns the version number that a loaded library reports into success or an INTERFACE_VERSION
 * result with a readable text. check_api_entry fetches the number through the export and passes it
 * on to check_api_version, which only reads it, so the caller still holds the reported number
 * after a refusal.
 */
#include "extension_entry.h"

#include <string>

namespace OrvixSrv {

namespace {

// Used only in message texts; change it together with kServerApiMajor and kServerApiMinor, which
// decide the comparison.
constexpr char kServerApiVersionText[] = "25.0";

std::string version_text(uint16_t major, uint16_t minor) { return std::to_string(major) + "." + std::to_string(minor); }

}  // namespace

ResultPair check_api_entry(ExtGetApiVersionFunction entry, char const* export_name, int32_t* version) {
    *version = -1;
    if (entry == nullptr) {
        return ResultPair(ErrorValue::INTERFACE_VERSION,
                          std::string("The extension does not export '") + export_name +
                              "' and therefore does not implement the API entry-point contract of this server. "
                              "Please update the extension to the newest version.");
    }
    // An entry that returns SUCCESS without writing leaves -1, whose halves are both 0xFFFF, so
    // check_api_version refuses it as unset.
    ErrorValue const code = entry(version);
    if (code != ErrorValue::SUCCESS) {
        return ResultPair(ErrorValue::INTERFACE_VERSION,
                          "Querying the API version of the extension failed with error " +
                              std::to_string(static_cast<uint32_t>(code)) + ".");
    }
    return check_api_version(version);
}

ResultPair check_api_version(int32_t const* version) {
    // For example, 0x00010019 splits into major 25 and minor 1, which is refused below as newer
    // than 25.0.
    auto const bits = static_cast<uint32_t>(*version);
    auto const major = static_cast<uint16_t>(bits & 0xFFFFu);
    auto const minor = static_cast<uint16_t>(bits >> 16);
    if (major == kApiVersionUnset || minor == kApiVersionUnset) {
        return ResultPair(ErrorValue::INTERFACE_VERSION, "The extension did not report an API version.");
    }
    std::string const reported = version_text(major, minor);
    // Majors must be equal, so older and newer ones both fail here, whatever their minor: 24.7
    // gets this text.
    if (major != kServerApiMajor) {
        return ResultPair(ErrorValue::INTERFACE_VERSION,
                          "The extension was built against API major version " + std::to_string(major) + " (" +
                              reported + "), which is incompatible with the API version of this server (" +
                              kServerApiVersionText + "). Please update the extension to the newest version.");
    }
    // An older minor version is accepted: the server keeps what earlier minor versions offered.
    if (minor > kServerApiMinor) {
        return ResultPair(ErrorValue::INTERFACE_VERSION, "The extension requires the newer API minor version " +
                                                             reported + ", but this server provides " +
                                                             kServerApiVersionText + ". Please update the server.");
    }
    return ResultPair();
}

}  // namespace OrvixSrv
