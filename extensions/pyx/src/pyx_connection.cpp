/*
 * Issues the plain requests of a connection, each to the runtime's own address or to the system
 * service on the same device. Requests with a caller-chosen length are checked against the
 * response limit before a buffer is sized, so a refusal costs neither memory nor a library call.
 * Library results pass through normalized() and travel in the reply beside the data. The upload
 * reads build on read(), and release_handles() packs its work into a sum write.
 */
#include "pyx_connection.h"

#include <algorithm>

#include "device_addresses.h"
#include "device_states.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixPyx {

namespace {

// The device's name field: 254 characters and the terminating zero.
constexpr std::size_t kDeviceNameSize = ZTPYX_DEVICE_NAME_SIZE;
// Upload blocks are read from a given entry on; this bit says so.
constexpr uint32_t kFromEntryFlag = 0x80000000u;

uint32_t normalized(int32_t value) { return normalize_pyx_result(value, true); }

}  // namespace

PyxConnection::PyxConnection(int32_t port, QelAddr const& address, RequestLimits const& limits,
                             bool strict_handle_writes, RuntimeConfigPtr runtime)
    : port_(port), address_(resolve_local_address(address)), limits_(limits), runtime_(std::move(runtime)),
      strict_handle_writes_(strict_handle_writes) {}

// A negative configured limit becomes a huge unsigned number, so kMaxResponseSize takes over. A
// length equal to the limit is still allowed.
bool PyxConnection::above_response_limit(uint64_t bytes) const {
    uint64_t const configured = static_cast<uint64_t>(limits_.response_size_limit);
    return bytes > std::min(configured, kMaxResponseSize);
}

QelAddr PyxConnection::system_service_address() const {
    // Works on a copy, so the connection itself stays bound to the runtime's port.
    QelAddr address = address_;
    address.port = kSystemServicePort;
    return address;
}

PyxReply PyxConnection::read(uint32_t index_group, uint32_t index_offset, uint32_t length) {
    PyxReply reply;
    if (above_response_limit(length)) {
        reply.result = OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE;
        return reply;
    }
    reply.data.resize(length);
    // Starts at the length: a call that reports no count leaves the data as long as asked for.
    uint32_t bytes = length;
    reply.result =
        normalized(PyxSyncReadReqEx2(port_, &address_, index_group, index_offset, length, reply.data.data(), &bytes));
    // Trims to what the device delivered: 8 bytes asked for and 6 reported leave 6. A larger count
    // is ignored.
    if (bytes < length) reply.data.resize(bytes);
    return reply;
}

PyxReply PyxConnection::read_value_by_name(std::string_view name, uint32_t length) {
    PyxReply reply;
    if (above_response_limit(length)) {
        reply.result = OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE;
        return reply;
    }
    reply.data.resize(length);
    uint32_t bytes = 0;
    // The name is the write half of the read-write, sent by its length without a terminating zero.
    reply.result = normalized(PyxSyncReadWriteReqEx2(port_, &address_, kValueByNameGroup, 0, length, reply.data.data(),
                                                     static_cast<uint32_t>(name.size()), name.data(), &bytes));
    return reply;
}

PyxReply PyxConnection::read_symbol_upload_block(uint32_t kib, uint32_t first_entry) {
    // Multiplied in 64 bits: 4194304 KiB would wrap to 0 in 32 bits and slip past the limit.
    uint64_t const length = uint64_t{kib} * 1024;
    if (above_response_limit(length)) return {{}, OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE};
    // Entry 5 is sent as offset 0x80000005, so the entry number has the lower 31 bits to itself.
    return read(kSymbolUploadGroup, first_entry | kFromEntryFlag, static_cast<uint32_t>(length));
}

PyxReply PyxConnection::read_datatype_upload_block(uint32_t kib, uint32_t first_entry) {
    uint64_t const length = uint64_t{kib} * 1024;
    if (above_response_limit(length)) return {{}, OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE};
    return read(kDatatypeUploadGroup, first_entry | kFromEntryFlag, static_cast<uint32_t>(length));
}

PyxReply PyxConnection::read_upload_info(uint32_t length) { return read(kUploadInfoGroup, 0, length); }

uint32_t PyxConnection::write(uint32_t index_group, uint32_t index_offset, std::span<uint8_t const> data) {
    return normalized(PyxSyncWriteReqEx(port_, &address_, index_group, index_offset, static_cast<uint32_t>(data.size()),
                                        data.data()));
}

PyxDeviceInfo PyxConnection::read_device_info() {
    PyxDeviceInfo info;
    QelAddr const address = system_service_address();
    char name[kDeviceNameSize] = {};
    info.result = normalized(PyxSyncReadDeviceInfoReqEx(port_, &address, name, &info.version));
    // Taken also when the call failed: the field was zero before it.
    name[kDeviceNameSize - 1] = '\0';
    info.name = name;
    return info;
}

SystemVersionReply PyxConnection::read_system_version() {
    SystemVersionReply reply;
    QelAddr const address = system_service_address();
    uint32_t bytes = 0;
    reply.result = normalized(PyxSyncReadReqEx2(port_, &address, kSystemVersionGroup, 0,
                                                static_cast<uint32_t>(reply.bytes.size()), reply.bytes.data(), &bytes));
    return reply;
}

PyxHandleReply PyxConnection::get_handle(std::string_view name) {
    PyxHandleReply reply;
    // A handle is 4 bytes, so a configured limit below 4 refuses this request as well.
    if (above_response_limit(4)) {
        reply.result = OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE;
        return reply;
    }
    uint8_t handle[4] = {};
    uint32_t bytes = 0;
    reply.result = normalized(PyxSyncReadWriteReqEx2(port_, &address_, kHandleByNameGroup, 0, sizeof handle, handle,
                                                     static_cast<uint32_t>(name.size()), name.data(), &bytes));
    // The handle stays 0 when the call failed, so the buffer's content is not mistaken for one.
    if (reply.result == 0) reply.handle = read_u32(handle);
    return reply;
}

PyxStateReply PyxConnection::read_state() {
    PyxStateReply reply;
    reply.result = normalized(PyxSyncReadStateReqEx(port_, &address_, &reply.pyx_state, &reply.device_state));
    return reply;
}

uint32_t PyxConnection::release_handles(std::vector<uint32_t> const& handles) {
    if (handles.empty()) return 0;
    std::size_t const n = handles.size();
    // Each handle takes 12 bytes of entry and 4 of write data, with all entries first. Two handles
    // make 32 bytes: entries at 0 and 12, handles at 24 and 28.
    std::vector<uint8_t> request(n * 16);
    for (std::size_t i = 0; i < n; ++i) {
        write_u32(request.data() + i * 12, kReleaseHandleGroup);
        write_u32(request.data() + i * 12 + 4, 0);
        // The write length of each entry: the 4 bytes of its handle.
        write_u32(request.data() + i * 12 + 8, 4);
        write_u32(request.data() + n * 12 + i * 4, handles[i]);
    }
    return sum_write(static_cast<uint32_t>(n), request).result;
}

}  // namespace OrvixPyx
