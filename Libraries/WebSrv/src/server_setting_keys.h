#pragma once

// Keys of the server domain's "default" configuration that the settings record and the server both read.

namespace OrvixWebSrv {

inline constexpr char kCacheMaxSize[] = "CACHEMAXSIZE";
inline constexpr char kCacheMaxEntrySize[] = "CACHEMAXENTRYSIZE";
inline constexpr char kCacheMaxAge[] = "CACHEMAXAGE";
inline constexpr char kRecordingMessageMaxLength[] = "RECORDING_MESSAGE_MAX_LENGTH";
inline constexpr char kRequireClientCertificate[] = "REQUIRE_CLIENT_CERTIFICATE";

}  // namespace OrvixWebSrv
