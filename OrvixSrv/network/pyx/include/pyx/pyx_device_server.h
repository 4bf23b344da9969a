#pragma once

// The device-server interfaces of the device-protocol client library, as this system declares them: a process
// that serves a device-protocol port registers a callback object for it (`IPyxDeviceServer::register_port`);
// the library then hands it every request addressed to that port (`IPyxAsyncCallback`), on the library's own
// threads and possibly several at once, and the callback answers inside the call through the answer interface
// that the registration handed back (`IPyxAsyncAnswer`). A device server comes from `create_pyx_device_server`,
// exported by an optional library beside the program; without that library no port can be served.

#include <cstdint>
#include <string>

namespace OrvixSrv {

// The address of a requester: a six-byte net id and a port, laid out as the client library lays it out.
#pragma pack(push, 1)
struct PyxDeviceAddress {
    uint8_t net_id[6];
    uint16_t port;
};
#pragma pack(pop)
static_assert(sizeof(PyxDeviceAddress) == 8);

// A device's version in the device-info answer.
struct PyxDeviceVersion {
    uint8_t version = 0;
    uint8_t revision = 0;
    uint16_t build = 0;
};

// What an add-notification request asks for.
struct PyxNotificationAttributes {
    uint32_t length = 0;
    uint32_t transmission_mode = 0;
    uint32_t max_delay = 0;
    uint32_t cycle_time = 0;
};

// The answers, one per request kind and in the same order as the requests of IPyxAsyncCallback; each carries
// the request's address and invoke id and the device-protocol result code. The returned code is the library's
// (0 when the answer was taken).
class IPyxAsyncAnswer {
public:
    virtual int32_t write_answer(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t result) = 0;
    virtual int32_t read_answer(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t result, uint32_t length,
                                uint8_t const* data) = 0;
    virtual int32_t read_write_answer(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t result,
                                      uint32_t length, uint8_t const* data) = 0;
    virtual int32_t write_control_answer(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t result) = 0;
    virtual int32_t read_state_answer(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t result,
                                      uint16_t pyx_state, uint16_t device_state) = 0;
    virtual int32_t device_info_answer(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t result,
                                       std::u16string const& name, PyxDeviceVersion version) = 0;
    virtual int32_t add_notification_answer(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t result,
                                            uint32_t handle) = 0;
    virtual int32_t delete_notification_answer(PyxDeviceAddress const* address, uint32_t invoke_id,
                                               uint32_t result) = 0;
    virtual int32_t notification_answer(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t result) = 0;

protected:
    ~IPyxAsyncAnswer() = default;
};

// The requests of one served port, in the library's order. Each returns the library's code: 0 when the
// request was answered (or, for a notification, taken), a COM-form device error otherwise. The library holds
// the object through `add_ref`/`release` while it is registered.
class IPyxAsyncCallback {
public:
    virtual uint32_t add_ref() noexcept = 0;
    virtual uint32_t release() noexcept = 0;

    virtual int32_t write(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t index_group,
                          uint32_t index_offset, uint32_t length, uint8_t const* data) = 0;
    virtual int32_t read(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t index_group,
                         uint32_t index_offset, uint32_t read_length) = 0;
    virtual int32_t read_write(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t index_group,
                               uint32_t index_offset, uint32_t read_length, uint32_t write_length,
                               uint8_t const* write_data) = 0;
    virtual int32_t write_control(PyxDeviceAddress const* address, uint32_t invoke_id, uint16_t pyx_state,
                                  uint16_t device_state, uint32_t length, uint8_t const* data) = 0;
    virtual int32_t read_state(PyxDeviceAddress const* address, uint32_t invoke_id) = 0;
    virtual int32_t read_device_info(PyxDeviceAddress const* address, uint32_t invoke_id) = 0;
    virtual int32_t add_notification(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t index_group,
                                     uint32_t index_offset, PyxNotificationAttributes const& attributes) = 0;
    virtual int32_t delete_notification(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t handle) = 0;
    virtual int32_t notification(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t length,
                                 uint8_t const* data) = 0;

protected:
    ~IPyxAsyncCallback() = default;
};

// The library's server object. `register_port` hands back the answer interface, valid until `release`, which
// ends the registration and frees the server. A negative code is a failure.
class IPyxDeviceServer {
public:
    virtual int32_t register_port(uint16_t port, IPyxAsyncCallback* callback, IPyxAsyncAnswer** answer) = 0;
    virtual void release() noexcept = 0;

protected:
    ~IPyxDeviceServer() = default;
};

// The entry point of the device-server library: a new server object in `*server`, or a negative code.
using CreatePyxDeviceServer = int32_t (*)(IPyxDeviceServer** server);
inline constexpr char kCreatePyxDeviceServerName[] = "create_pyx_device_server";
// Its base name, looked for in the program's own directory.
inline constexpr char kPyxDeviceServerLibrary[] = "ZtPyxDeviceServer";

}  // namespace OrvixSrv
