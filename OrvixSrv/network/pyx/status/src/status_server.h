#pragma once

// The status server: the callback object registered for the service manager's device-protocol port. It
// answers from a table of status records, service name to record, that the service manager replaces every
// 500 ms; a client lists the service names (index group 2) and reads one instance's fields by naming it in a
// read-write request (index group 1). It answers only while connected; before `connect`, after `disconnect` or
// a failed registration every request returns the COM form of PYXERR_DEVICE_INVALIDSTATE and sends no answer.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/Value.h"
#include "pyx/pyx_device_server.h"
#include "pyx/pyx_server_provider.h"

namespace OrvixSrv {

// The device name of the device-info answer.
inline constexpr char16_t kStatusServerDeviceName[] = u"OrvixSrv";
// The largest answer the status server builds: a longer read length is refused as PYXERR_DEVICE_INVALIDSIZE
// before anything is allocated, so a client cannot make the service manager allocate what it names.
inline constexpr int32_t kStatusServerMaxReadLength = 64 * 1024;
// The device-protocol state of a running device.
inline constexpr uint16_t kPyxStateRun = 5;

// The index groups and the status fields of index group 1.
enum class StatusGroup : uint32_t { Field = 1, Services = 2 };
enum class StatusField : uint32_t {
    Record = 1,
    Architecture = 2,
    CreatorMode = 3,
    Pid = 4,
    ProductVersion = 5,
    ProjectName = 6,
    ProjectVersion = 7,
    PublishInProgress = 8,
    ServiceMode = 9,
    ServiceName = 10,
    State = 11,
    Version = 12,
    Endpoints = 13,
    ForceAuthEndpoints = 14,
    ServerTimeText = 15,
    ServerTimeNanoseconds = 31,
};

// A result and, on success, exactly the bytes to answer.
struct StatusReply {
    uint32_t result = 0;
    std::string data;
};

class Server final : public IPyxAsyncCallback {
public:
    enum class State : uint8_t { NotConnected = 0, Connected = 1, RegistrationFailed = 3, Disconnected = 4 };

    explicit Server(PyxDeviceServerFactory factory);
    ~Server();
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    void set_product_version(std::string text) EXCLUDES(lock_);
    // 0 once registered for `port`; the COM form of PYXERR_DEVICE_INVALIDSTATE when already connected;
    // otherwise the failure of the creation (state unchanged) or of the registration (state RegistrationFailed).
    int32_t connect(uint16_t port) EXCLUDES(lock_);
    // Releases the device server (which ends the registration): 0; the COM form of PYXERR_DEVICE_INVALIDSTATE
    // when none is held.
    int32_t disconnect() EXCLUDES(lock_);
    // Replaces the table: each map record with a String "serviceName" under that name, a later one replacing
    // an earlier one of the same name.
    void set_status(std::vector<Value> const& records) EXCLUDES(lock_);
    // A copy of the record stored under exactly `name`.
    std::optional<Value> find_status(std::string const& name) const EXCLUDES(lock_);
    // The non-empty service names in table order, as a vector of Strings.
    Value service_names() const EXCLUDES(lock_);
    State state() const EXCLUDES(lock_);

    uint32_t add_ref() noexcept override;
    uint32_t release() noexcept override;
    int32_t write(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t index_group, uint32_t index_offset,
                  uint32_t length, uint8_t const* data) override;
    int32_t read(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t index_group, uint32_t index_offset,
                 uint32_t read_length) override;
    int32_t read_write(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t index_group, uint32_t index_offset,
                       uint32_t read_length, uint32_t write_length, uint8_t const* write_data) override;
    int32_t write_control(PyxDeviceAddress const* address, uint32_t invoke_id, uint16_t pyx_state,
                          uint16_t device_state, uint32_t length, uint8_t const* data) override;
    int32_t read_state(PyxDeviceAddress const* address, uint32_t invoke_id) override;
    int32_t read_device_info(PyxDeviceAddress const* address, uint32_t invoke_id) override;
    int32_t add_notification(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t index_group,
                             uint32_t index_offset, PyxNotificationAttributes const& attributes) override;
    int32_t delete_notification(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t handle) override;
    int32_t notification(PyxDeviceAddress const* address, uint32_t invoke_id, uint32_t length,
                         uint8_t const* data) override;

private:
    bool connected() const REQUIRES_SHARED(lock_);
    Value const* find_locked(std::string const& name) const REQUIRES_SHARED(lock_);
    Value service_names_locked() const REQUIRES_SHARED(lock_);
    StatusReply read_reply(uint32_t index_group, uint32_t index_offset, int32_t read_length) const
        REQUIRES_SHARED(lock_);
    StatusReply read_write_reply(uint32_t index_group, uint32_t index_offset, int32_t read_length, int32_t write_length,
                                 uint8_t const* write_data) const REQUIRES_SHARED(lock_);

    // Kept for the life of the server, so that releases by the library never destroy it: its lifetime is
    // its owner's.
    std::atomic<uint32_t> references_{1};
    // Declared first so that a library it loaded outlives the device server released in the destructor.
    PyxDeviceServerFactory const factory_;
    // Shared while a request is answered; exclusive to connect, disconnect and replace the table.
    mutable SharedMutex lock_;
    std::string product_version_ GUARDED_BY(lock_);
    IPyxDeviceServer* device_server_ GUARDED_BY(lock_) = nullptr;
    IPyxAsyncAnswer* answer_ GUARDED_BY(lock_) = nullptr;
    std::map<std::string, Value> table_ GUARDED_BY(lock_);
    // Written by exchange under the exclusive lock, read under the lock.
    std::atomic<State> state_{State::NotConnected};
};

}  // namespace OrvixSrv
