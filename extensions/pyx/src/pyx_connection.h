#pragma once

// One piece of device-protocol work: a port of the pool bound to the address of one runtime, with the
// extension's request limits. Plain requests are one library call each; sum requests (index groups 0xF080 to
// 0xF082) carry many sub-requests in one read-write and are split until every piece fits the limits, sent
// entry by entry to a runtime that cannot take them, and halved when the device runs out of memory for them.
// Used by one thread at a time; the runtime's capability flags are shared by every connection to it.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ZtPyxDll.h"
#include "request_limits.h"
#include "runtime_config.h"

namespace OrvixPyx {

// Index groups of the device protocol that the connection sends.
inline constexpr uint32_t kHandleByNameGroup = 0xF003;
inline constexpr uint32_t kValueByNameGroup = 0xF004;
inline constexpr uint32_t kValueByHandleGroup = 0xF005;
inline constexpr uint32_t kReleaseHandleGroup = 0xF006;
inline constexpr uint32_t kSymbolUploadGroup = 0xF00B;
inline constexpr uint32_t kDatatypeUploadGroup = 0xF00E;
inline constexpr uint32_t kUploadInfoGroup = 0xF00F;
inline constexpr uint32_t kExtendedHandleWriteGroup = 0xF018;
inline constexpr uint32_t kSumReadGroup = 0xF080;
inline constexpr uint32_t kSumWriteGroup = 0xF081;
inline constexpr uint32_t kSumReadWriteGroup = 0xF082;
inline constexpr uint32_t kSystemVersionGroup = 0xA0;
// The device's system service, which answers the device information and the system version.
inline constexpr uint16_t kSystemServicePort = 10000;

// No request asks the device for more than this, whatever RESPONSE_SIZE_LIMIT says: a limit of -1 would let
// one request size a buffer of 4 GiB.
inline constexpr uint64_t kMaxResponseSize = 16u * 1024u * 1024u;

// Results are normalised codes (0 success).
struct PyxReply {
    std::vector<uint8_t> data;
    uint32_t result = 0;
};

struct PyxStateReply {
    uint16_t pyx_state = 0;
    uint16_t device_state = 0;
    uint32_t result = 0;
};

struct PyxDeviceInfo {
    std::string name;
    PyxVersion version{};
    uint32_t result = 0;
};

// Bytes 4 and 5 (little-endian) are the device's build number.
struct SystemVersionReply {
    std::array<uint8_t, 8> bytes{};
    uint32_t result = 0;
};

struct PyxHandleReply {
    uint32_t handle = 0;
    uint32_t result = 0;
};

class PyxConnection {
public:
    // The address is completed with the local router's net id when its first four bytes are zero.
    PyxConnection(int32_t port, QelAddr const& address, RequestLimits const& limits, bool strict_handle_writes,
                  RuntimeConfigPtr runtime);

    void set_port(int32_t port) { port_ = port; }
    int32_t port() const { return port_; }
    QelAddr const& address() const { return address_; }

    PyxReply read(uint32_t index_group, uint32_t index_offset, uint32_t length);
    PyxReply read_value_by_name(std::string_view name, uint32_t length);
    PyxReply read_symbol_upload_block(uint32_t kib, uint32_t first_entry);
    PyxReply read_datatype_upload_block(uint32_t kib, uint32_t first_entry);
    PyxReply read_upload_info(uint32_t length);
    uint32_t write(uint32_t index_group, uint32_t index_offset, std::span<uint8_t const> data);
    // Of the device's system service (port 10000 of the connection's net id).
    PyxDeviceInfo read_device_info();
    SystemVersionReply read_system_version();
    PyxHandleReply get_handle(std::string_view name);
    PyxStateReply read_state();

    // The caller builds the request buffer: n entries (12 bytes for a read or write, 16 for a read-write),
    // then the write data of all entries in entry order.
    PyxReply sum_read(uint32_t n, std::span<uint8_t const> entries, uint32_t read_length);
    PyxReply sum_read_write(uint32_t n, std::span<uint8_t const> request, uint32_t read_length);
    PyxReply sum_write(uint32_t n, std::span<uint8_t const> request);
    // A sum write whose entries carry handles under index group 0xF018; rewritten in the caller's buffer to
    // 0xF005 for a runtime that does not take the newer form.
    PyxReply write_by_handles(uint32_t n, std::vector<uint8_t>& request);
    // One sum write; only its overall result.
    uint32_t release_handles(std::vector<uint32_t> const& handles);

private:
    bool above_response_limit(uint64_t bytes) const;
    PyxReply send_sum(uint32_t n, std::span<uint8_t const> request, uint64_t read_length, uint32_t group);
    PyxReply send_single(std::span<uint8_t const> request, uint64_t read_length, uint32_t group);
    PyxReply send_sum_limited(uint32_t issued, uint32_t n, std::span<uint8_t const> request, uint64_t read_length,
                              uint32_t group, uint64_t sub_request_limit);
    PyxReply split_sum(uint32_t issued, uint32_t n, std::span<uint8_t const> request, uint64_t read_length,
                       uint32_t group, uint64_t sub_request_limit);
    QelAddr system_service_address() const;

    int32_t port_;
    QelAddr address_;
    bool sum_supported_ = true;
    bool extended_handle_write_supported_ = true;
    RequestLimits limits_;
    RuntimeConfigPtr runtime_;
    bool strict_handle_writes_;
};

}  // namespace OrvixPyx
