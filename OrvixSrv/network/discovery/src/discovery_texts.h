#pragma once

// The fixed texts and numbers of the server's UPnP discovery: what its SSDP messages, its description
// documents and its log entries say. Peers on the network and the event log read them as they are.

#include <chrono>
#include <cstdint>

namespace OrvixSrv::Discovery {

// ---- SSDP

inline constexpr char kMulticastGroup[] = "239.255.255.250";
inline constexpr uint16_t kStandardPort = 1900;
inline constexpr uint16_t kAlternatePort = 1910;
// The announcement lifetime, in seconds: peers forget the device this long after its last announcement.
inline constexpr int64_t kMaxAge = 1800;
inline constexpr char kConfigId[] = "1";
inline constexpr char kServerHeader[] = "SERVER: OS/0.0 UPnP/1.1";
inline constexpr char kRootDevice[] = "upnp:rootdevice";
inline constexpr char kSearchAll[] = "ssdp:all";
inline constexpr char kSearchMethod[] = "M-SEARCH";
inline constexpr char kUuidPrefix[] = "uuid:";
// The characters a service type may hold: it is written into URNs and XML without escaping.
inline constexpr char kServiceTypeCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01234567890_-.";
inline constexpr char kInvalidServiceType[] = "the service type contains invalid characters";

// The project's own domain text in URN form (dots as hyphens), which the device and service type URNs, the
// XML namespaces and the service id carry. No company's domain: the server announces itself, not a maker.
inline constexpr char kVendorDomain[] = "orvixsrv-project";

// ---- Description documents

inline constexpr char kDeviceDescriptionPath[] = "/device_description.xml";
inline constexpr char kServiceDescriptionPath[] = "/scpd.xml";
inline constexpr char kModelName[] = "OrvixSrv";
inline constexpr char kFriendlyNameSeparator[] = "-";
inline constexpr char kManufacturer[] = "OrvixSrv Project";
// The address that manufacturerURL and modelURL name; under a top-level domain reserved for names that
// resolve nowhere.
inline constexpr char kMakerUrl[] = "http://orvixsrv.invalid/";
inline constexpr char kServiceIdNumber[] = "1";
inline constexpr char kDescriptionServerName[] = "Velmar HMI Server";
inline constexpr char kUnexpectedRequest[] = "Unexpected";
inline constexpr char kXmlType[] = "text/xml";
inline constexpr char kUtf8[] = "utf-8";

// ---- The host

inline constexpr char kNoHostName[] = "NOHOSTNAME";
inline constexpr char kIPv4Loopback[] = "127.0.0.1";

// ---- The discovery provider

// The service type both SSDP instances announce.
inline constexpr char kServiceType[] = "OrvixSrv";
inline constexpr std::chrono::seconds kStartDelay{3};
inline constexpr std::chrono::seconds kAliveInterval{180};
inline constexpr char kLocalHostName[] = "localhost";

// ---- Log entry names (domain "OrvixSrv")

inline constexpr char kLogMSearchReceived[] = "UPNP_MSEARCH_RECEIVED";
inline constexpr char kLogSendingMSearchReply[] = "UPNP_SENDING_MSEARCH_REPLY";
inline constexpr char kLogSendingAlive[] = "UPNP_SENDING_ALIVE";
inline constexpr char kLogHostNameResolveError[] = "UPNP_HOSTNAME_RESOLVE_ERROR";
inline constexpr char kLogStartNetwork[] = "START_UPNP";
inline constexpr char kLogStartLocal[] = "START_UPNP_LOCAL";
inline constexpr char kLogStopNetwork[] = "STOP_UPNP";
inline constexpr char kLogStopLocal[] = "STOP_UPNP_LOCAL";
inline constexpr char kLogError[] = "ERROR";

// ---- Web server events the provider follows

inline constexpr char kWebServerStarted[] = "START_WEBSRV";
inline constexpr char kWebServerStopped[] = "STOP_WEBSRV";

}  // namespace OrvixSrv::Discovery
