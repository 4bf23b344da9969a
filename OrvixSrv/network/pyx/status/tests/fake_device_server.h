/*
 * Stands in for the device server in tests, keeping what the status server sends. Registration
 * hands out the recorder as the answer interface; the test then calls the stored callback, and
 * each answer becomes one RecordedAnswer in a list guarded by a mutex. A test reads the list with
 * answers or count, or takes a single answer and empties it. Setting a negative registration
 * result beforehand plays a failed registration.
 */
#pragma once

// A device server that lives in the test: it records the port it is registered for and every answer the
// status server gives, so that tests drive the callback as the client library would and read what a client
// would receive.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pyx/pyx_device_server.h"

namespace OrvixSrv::Testing {

// One answer of any kind in a common form. Fields that a kind does not use keep their defaults, so
// a handle of 0 may mean either an answered 0 or an answer without a handle.
struct RecordedAnswer {
    enum class Kind {
        Write,
        Read,
        ReadWrite,
        WriteControl,
        ReadState,
        DeviceInfo,
        AddNotification,
        DeleteNotification,
        Notification
    };
    Kind kind = Kind::Notification;
    uint32_t invoke_id = 0;
    uint32_t result = 0;
    std::string data;
    uint16_t pyx_state = 0;
    uint16_t device_state = 0;
    std::u16string name;
    PyxDeviceVersion version;
    uint32_t handle = 0;
};

// The device address is not recorded, so tests tell answers apart by kind and invoke id.
class RecordingAnswer final : public IPyxAsyncAnswer {
public:
    using Kind = RecordedAnswer::Kind;

    int32_t write_answer(PyxDeviceAddress const*, uint32_t invoke_id, uint32_t result) override {
        return add(make(Kind::Write, invoke_id, result));
    }
    int32_t read_answer(PyxDeviceAddress const*, uint32_t invoke_id, uint32_t result, uint32_t length,
                        uint8_t const* data) override {
        // The bytes are copied during the call, because the status server's reply is destroyed
        // soon afterwards.
        return add(make(Kind::Read, invoke_id, result, bytes(length, data)));
    }
    int32_t read_write_answer(PyxDeviceAddress const*, uint32_t invoke_id, uint32_t result, uint32_t length,
                              uint8_t const* data) override {
        return add(make(Kind::ReadWrite, invoke_id, result, bytes(length, data)));
    }
    int32_t write_control_answer(PyxDeviceAddress const*, uint32_t invoke_id, uint32_t result) override {
        return add(make(Kind::WriteControl, invoke_id, result));
    }
    int32_t read_state_answer(PyxDeviceAddress const*, uint32_t invoke_id, uint32_t result, uint16_t pyx_state,
                              uint16_t device_state) override {
        RecordedAnswer answer = make(Kind::ReadState, invoke_id, result);
        answer.pyx_state = pyx_state;
        answer.device_state = device_state;
        return add(std::move(answer));
    }
    int32_t device_info_answer(PyxDeviceAddress const*, uint32_t invoke_id, uint32_t result, std::u16string const& name,
                               PyxDeviceVersion version) override {
        RecordedAnswer answer = make(Kind::DeviceInfo, invoke_id, result);
        answer.name = name;
        answer.version = version;
        return add(std::move(answer));
    }
    int32_t add_notification_answer(PyxDeviceAddress const*, uint32_t invoke_id, uint32_t result,
                                    uint32_t handle) override {
        RecordedAnswer answer = make(Kind::AddNotification, invoke_id, result);
        answer.handle = handle;
        return add(std::move(answer));
    }
    int32_t delete_notification_answer(PyxDeviceAddress const*, uint32_t invoke_id, uint32_t result) override {
        return add(make(Kind::DeleteNotification, invoke_id, result));
    }
    int32_t notification_answer(PyxDeviceAddress const*, uint32_t invoke_id, uint32_t result) override {
        return add(make(Kind::Notification, invoke_id, result));
    }

    // Returns a copy taken under the lock, so a test can walk through it while further answers are
    // being added.
    std::vector<RecordedAnswer> answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }
    // The one answer given since the last call; fails the test when there was not exactly one.
    RecordedAnswer take() {
        std::lock_guard lock(mutex_);
        // With none or several answers recorded, this placeholder is returned: its invoke id and
        // result of 0xFFFFFFFF make a test's comparison with the expected values fail.
        RecordedAnswer answer = make(Kind::Notification, 0xFFFFFFFF, 0xFFFFFFFF);
        if (answers_.size() == 1) answer = answers_.front();
        // Empties the list in either case, so surplus answers do not spill over into the next
        // take.
        answers_.clear();
        return answer;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        answers_.clear();
    }

private:
    static RecordedAnswer make(Kind kind, uint32_t invoke_id, uint32_t result, std::string data = {}) {
        RecordedAnswer answer;
        answer.kind = kind;
        answer.invoke_id = invoke_id;
        answer.result = result;
        answer.data = std::move(data);
        return answer;
    }
    // Built with an explicit length, so NULs inside the data and the padding at its end are kept
    // and can be compared. A null pointer with a length gives a marker text instead of being read.
    static std::string bytes(uint32_t length, uint8_t const* data) {
        // A failure answer must carry no data at all.
        if (data == nullptr) return length == 0 ? std::string() : std::string("<null data with a length>");
        return std::string(reinterpret_cast<char const*>(data), length);
    }
    // Takes the mutex itself, and std::mutex is not recursive, so a caller must not already hold
    // it. The result 0 reports success to the status server.
    int32_t add(RecordedAnswer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
        return 0;
    }

    mutable std::mutex mutex_;
    std::vector<RecordedAnswer> answers_;
};

// Owned by the test; `release` only marks it released, so the test can still look at it afterwards.
class FakeDeviceServer final : public IPyxDeviceServer {
public:
    int32_t register_port(uint16_t port, IPyxAsyncCallback* callback, IPyxAsyncAnswer** answer) override {
        // Recorded before the failure check, so a test can also see the port of a refused
        // registration.
        registered_port = port;
        if (registration_result < 0) return registration_result;
        this->callback = callback;
        // Takes a reference as a real holder would; release gives it back, so the server's count
        // goes from 1 to 2 and back to 1.
        callback->add_ref();
        *answer = &recorder;
        return 0;
    }
    void release() noexcept override {
        // The callback is null after a refused registration, as no reference was taken then; the
        // release is counted all the same.
        if (callback != nullptr) callback->release();
        ++releases;
    }

    // Set this before connect: a negative value is returned as the registration's failure, and
    // neither callback nor answer interface is stored.
    int32_t registration_result = 0;
    uint16_t registered_port = 0;
    IPyxAsyncCallback* callback = nullptr;
    std::atomic<int> releases{0};
    // A member of the fake and not a separate object, so the recorded answers remain readable
    // after release.
    RecordingAnswer recorder;
};

}  // namespace OrvixSrv::Testing
