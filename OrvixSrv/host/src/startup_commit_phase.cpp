/*
 * Sorts one stored configuration key into the phase in which the start-up commits it, using the
 * key's text and, for an extension's entry, the map of extensions. The checks run in a fixed order
 * and the first match returns, so moving one can change the phase of a key. An empty phase leaves
 * the key uncommitted, and unknown_extension is filled in addition when the map lacks the named
 * extension. No state is kept between calls.
 */
#include "startup_commit_phase.h"

#include <array>

#include "Helper/string_helper.h"
#include "config/server_config_keys.h"

namespace OrvixSrv {

namespace {

constexpr std::string_view kSeparator = "::";
constexpr std::string_view kConfigSuffix = ".Config";
constexpr char kStartupType[] = "STARTUPTYPE";
// Keys a one-shot run leaves alone besides the extensions and endpoints: the server's key and certificates.
constexpr std::array<std::string_view, 4> kCertificateKeys = {"KEY", "CERTIFICATE", "SELFSIGNEDROOTCA",
                                                              "SELFSIGNEDROOTCAKEY"};

bool is_certificate_key(std::string_view key) {
    for (std::string_view const name : kCertificateKeys) {
        if (key == name) return true;
    }
    return false;
}

}  // namespace

StartupKeyPhase startup_commit_phase(std::string_view key, bool one_shot, ConstValueRef extensions,
                                     std::string_view default_event) {
    StartupKeyPhase result;
    // Must come before the other checks, which would give extension and endpoint keys a phase.
    // Those two match by prefix, the certificate keys by their whole name.
    if (one_shot && (key.starts_with(kExtensionsKey) || key.starts_with(kEndpoints) || is_certificate_key(key))) {
        return result;
    }
    // Exactly one separator admits just an entry directly below the symbols key; a deeper one ends
    // up in Other.
    if (key.starts_with(kSymbolsKey) && key.ends_with(kConfigSuffix) &&
        Strings::count_occurrences(key, kSeparator) == 1) {
        result.phase = StartupCommitPhase::DomainSymbols;
        return result;
    }
    if (key.starts_with(kEndpoints)) {
        result.phase = StartupCommitPhase::Endpoints;
        return result;
    }
    std::size_t const separator = key.find(kSeparator);
    // The bare extensions key, without a separator, falls through to Other.
    if (key.starts_with(kExtensionsKey) && separator != std::string_view::npos) {
        std::string_view const name = key.substr(separator + kSeparator.size());
        // A member below an extension's entry is committed with the entry, not on its own.
        if (name.find(kSeparator) != std::string_view::npos) return result;
        // The map is searched by C string, and a string_view need not end in a null character,
        // hence the copy.
        std::string const text(name);
        if (!extensions.bound() || !extensions.contains(text.c_str())) {
            result.unknown_extension = text;
            return result;
        }
        // The two names are tested before STARTUPTYPE, which therefore has no effect on them.
        if (name == kDeviceExtensionName) {
            result.phase = StartupCommitPhase::DeviceExtension;
        } else if (name == default_event) {
            result.phase = StartupCommitPhase::DefaultEventExtension;
        } else {
            ConstValueRef const type = extensions[text.c_str()][kStartupType];
            // A missing STARTUPTYPE counts as 0 and gives EarlyExtensions; 2 gives LateExtensions,
            // while 1 or -1 gives Extensions.
            int64_t const startup_type = type.bound() ? type.get_int64() : 0;
            result.phase = startup_type == 0   ? StartupCommitPhase::EarlyExtensions
                           : startup_type == 2 ? StartupCommitPhase::LateExtensions
                                               : StartupCommitPhase::Extensions;
        }
        return result;
    }
    result.phase = StartupCommitPhase::Other;
    return result;
}

}  // namespace OrvixSrv
