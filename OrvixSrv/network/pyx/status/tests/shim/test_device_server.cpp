// A device-server library for the tests: it keeps one registration and lets the test drive the registered
// callback, as the client library's server does, through two exports of its own.

#include <cstdint>
#include <mutex>
#include <string>

#include "pyx/pyx_device_server.h"

// Routes a registration and its answers through globals that the exports can reach.
// create_pyx_device_server hands out a heap-allocated TestServer, whose register_port stores the
// port and callback and returns the shared StateAnswer. test_device_server_read_state then calls
// the stored callback, and the answer comes back through StateAnswer, which keeps the state for
// the export to return. g_mutex guards the port and callback, and TestServer::release clears both.
#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace OrvixSrv;

class StateAnswer final : public IPyxAsyncAnswer {
public:
    int32_t write_answer(PyxDeviceAddress const*, uint32_t, uint32_t) override { return 0; }
    int32_t read_answer(PyxDeviceAddress const*, uint32_t, uint32_t, uint32_t, uint8_t const*) override { return 0; }
    int32_t read_write_answer(PyxDeviceAddress const*, uint32_t, uint32_t, uint32_t, uint8_t const*) override {
        return 0;
    }
    int32_t write_control_answer(PyxDeviceAddress const*, uint32_t, uint32_t) override { return 0; }
    int32_t read_state_answer(PyxDeviceAddress const*, uint32_t invoke_id, uint32_t result, uint16_t pyx_state,
                              uint16_t) override {
        // A failed result or another request's id gives -2, which no uint16_t state can equal.
        // With id 44 expected, result 0 and state 5 give 5.
        last_state = (result == 0 && invoke_id == expected_invoke_id) ? pyx_state : -2;
        return 0;
    }
    int32_t device_info_answer(PyxDeviceAddress const*, uint32_t, uint32_t, std::u16string const&,
                               PyxDeviceVersion) override {
        return 0;
    }
    int32_t add_notification_answer(PyxDeviceAddress const*, uint32_t, uint32_t, uint32_t) override { return 0; }
    int32_t delete_notification_answer(PyxDeviceAddress const*, uint32_t, uint32_t) override { return 0; }
    int32_t notification_answer(PyxDeviceAddress const*, uint32_t, uint32_t) override { return 0; }

    uint32_t expected_invoke_id = 0;
    int last_state = -1;
};

class TestServer final : public IPyxDeviceServer {
public:
    int32_t register_port(uint16_t port, IPyxAsyncCallback* callback, IPyxAsyncAnswer** answer) override;
    void release() noexcept override;
};

std::mutex g_mutex;
int g_port = -1;
IPyxAsyncCallback* g_callback = nullptr;
StateAnswer g_answer;

int32_t TestServer::register_port(uint16_t port, IPyxAsyncCallback* callback, IPyxAsyncAnswer** answer) {
    std::lock_guard lock(g_mutex);
    g_port = port;
    g_callback = callback;
    // The stored pointer owns a reference of its own, which TestServer::release gives back.
    callback->add_ref();
    *answer = &g_answer;
    return 0;
}

void TestServer::release() noexcept {
    {
        std::lock_guard lock(g_mutex);
        if (g_callback != nullptr) g_callback->release();
        g_callback = nullptr;
        g_port = -1;
    }
    // The object must come from new, as in create_pyx_device_server, and nothing may touch it
    // after this.
    delete this;
}

}  // namespace

TEST_EXPORT int32_t create_pyx_device_server(IPyxDeviceServer** server) {
    *server = new TestServer;
    return 0;
}

TEST_EXPORT int test_device_server_port() {
    std::lock_guard lock(g_mutex);
    return g_port;
}

TEST_EXPORT int test_device_server_read_state(uint32_t invoke_id) {
    // One call and its answer at a time. The callback runs outside the registration's lock, as the server
    // takes its own lock around the registration and inside the callback.
    static std::mutex call_mutex;
    std::lock_guard call(call_mutex);
    IPyxAsyncCallback* callback = nullptr;
    {
        std::lock_guard lock(g_mutex);
        if (g_callback == nullptr) return -1;
        callback = g_callback;
        // Taken under the lock, so that a release clearing the registration meanwhile cannot drop
        // the last reference before read_state runs.
        callback->add_ref();
    }
    g_answer.expected_invoke_id = invoke_id;
    // Reset before the call, because the answer is expected inside read_state. A callback that
    // returns 0 without answering then yields -1 and not an earlier state.
    g_answer.last_state = -1;
    PyxDeviceAddress const client{{127, 0, 0, 1, 1, 1}, 40000};
    int const called = callback->read_state(&client, invoke_id);
    callback->release();
    return called != 0 ? -3 : g_answer.last_state;
}
