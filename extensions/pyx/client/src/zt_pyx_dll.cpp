// The ten operations of the client library over the ports of this process. A port is one connection to the
// router with its own timeout; the table of ports has one lock, each port another, so requests on different
// ports run side by side and requests on one port one after the other.

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ZtPyxDll.h"
#include "ZtPyxRouterLink.h"
#include "pyx_wire/frames.h"
#include "router_connection.h"

namespace ZtPyx {

namespace {

// Result codes of the library itself.
constexpr int32_t kPortNotConnected = 13;     // the port's router connection was lost
constexpr int32_t kInvalidParameter = 0x741;  // a pointer the call needs is null
constexpr int32_t kSyncTimeout = 0x745;       // no answer within the port's timeout
constexpr int32_t kTimeoutInvalid = 0x747;    // a timeout of 0
constexpr int32_t kPortNotOpen = 0x748;       // no such port
constexpr int32_t kSocketFailure = -1;        // with errno ECONNABORTED

constexpr uint32_t kDefaultTimeoutMs = 5000;
// How long opening a port waits for the router's answer.
constexpr uint32_t kOpenTimeoutMs = 2000;
// Port numbers are handed out upwards from here and never reused while the process runs.
constexpr int32_t kFirstPort = 30000;

// The mutex guards the other members and is held for a whole exchange. The connection is null once
// it was lost or the port was closed, while holders of the shared pointer may still reach the
// port.
struct Port {
    std::mutex mutex;
    std::unique_ptr<RouterConnection> connection;
    uint32_t timeout_ms = kDefaultTimeoutMs;
    // Starts at 2 because opening the port used invoke id 1.
    uint32_t next_invoke_id = 2;
};

// Hands out port numbers and keeps the open ports. mutex_ guards the map and the next number and
// is never held during an exchange; the attached link is atomic and needs no lock.
class PortTable {
public:
    // Connects, asks the router to open the port and enters it in the table only after a good
    // answer. The table's lock is taken last, so a slow router does not hold up calls on other
    // ports.
    int32_t open() {
        std::unique_ptr<RouterConnection> connection;
        // An attached link goes before the environment variable. If it takes no connection the
        // call fails with 0; the variable is not tried instead.
        if (IRouterLink* const link = link_.load()) {
            connection = connect_linked_router(*link);
        } else if (char const* const router = std::getenv("ZTPYX_ROUTER")) {
            connection = connect_tcp_router(router);
        }
        if (!connection) return 0;
        Wire::Request request;
        request.command = Wire::Command::Open;
        request.invoke_id = 1;
        Wire::Reply reply;
        // A connection that fails here was never entered in the table; leaving the function
        // destroys it.
        if (connection->exchange(request, reply, kOpenTimeoutMs) != ExchangeOutcome::Answered || reply.result != 0) {
            return 0;
        }
        auto port = std::make_shared<Port>();
        port->connection = std::move(connection);
        std::lock_guard lock(mutex_);
        int32_t const number = next_port_;
        next_port_ = next_port_ == 0x7FFFFFFF ? kFirstPort : next_port_ + 1;
        ports_[number] = std::move(port);
        return number;
    }

    // Takes the port out of the table first, so that no later call finds it, and then closes its
    // connection. Of two closes of the same number, the second returns false.
    bool close(int32_t number) {
        std::shared_ptr<Port> port;
        {
            std::lock_guard lock(mutex_);
            auto const found = ports_.find(number);
            if (found == ports_.end()) return false;
            // The table's lock ends with this block; waiting for the port's lock while holding it
            // would stop the calls on every other port.
            port = std::move(found->second);
            ports_.erase(found);
        }
        // Waits for a request still running on the port; the connection closes with the last holder.
        std::lock_guard lock(port->mutex);
        // A request that found the port before it was erased and still waits for its lock now
        // meets a null connection and returns kPortNotConnected.
        port->connection.reset();
        return true;
    }

    // Hands out shared ownership, so the port and its mutex stay alive for the caller even if
    // another thread closes the port meanwhile.
    std::shared_ptr<Port> find(int32_t number) {
        std::lock_guard lock(mutex_);
        auto const found = ports_.find(number);
        return found == ports_.end() ? nullptr : found->second;
    }

    // Only open() reads the link, so ports already open are not touched.
    void attach(IRouterLink* link) { link_.store(link); }

private:
    std::atomic<IRouterLink*> link_{nullptr};
    std::mutex mutex_;
    std::map<int32_t, std::shared_ptr<Port>> ports_;
    int32_t next_port_ = kFirstPort;
};

// Built on first use, which the language makes safe when several threads come at once.
PortTable& ports() {
    static PortTable table;
    return table;
}

void copy_target(QelAddr const& address, Wire::Target& target) {
    std::memcpy(target.net_id, address.netId, 6);
    target.port = address.port;
}

// Sends one request on the port: 0 with the router's reply in `reply`, or the library's own code.
int32_t send_request(int32_t number, Wire::Request& request, Wire::Reply& reply) {
    // An unknown or closed number ends here with kPortNotOpen; a port that is still in the table
    // but has lost its connection gives kPortNotConnected below.
    std::shared_ptr<Port> const port = ports().find(number);
    if (!port) return kPortNotOpen;
    // Held until the answer or the timeout, which gives requests on one port their order. A
    // waiting call's own timeout starts only once it has the lock.
    std::lock_guard lock(port->mutex);
    if (!port->connection) return kPortNotConnected;
    request.invoke_id = port->next_invoke_id++;
    // After 0xFFFFFFFF the counter wraps to 0 and goes on at 2, as in a new port.
    if (port->next_invoke_id == 0) port->next_invoke_id = 2;
    switch (port->connection->exchange(request, reply, port->timeout_ms)) {
    case ExchangeOutcome::Answered: return 0;
    // The connection is kept after a timeout; the next request has another invoke id, by which a
    // late answer is told from its own.
    case ExchangeOutcome::TimedOut: return kSyncTimeout;
    case ExchangeOutcome::Lost: break;
    }
    // Only the first call to meet the loss returns -1; later ones find no connection and return
    // kPortNotConnected. errno is set after the reset because closing the socket may change it.
    port->connection.reset();
    errno = ECONNABORTED;
    return kSocketFailure;
}

// A call that reports a count writes it also when no answer came.
int32_t no_count(int32_t result, uint32_t* bytes_read) {
    if (bytes_read != nullptr) *bytes_read = 0;
    return result;
}

// The data of a read answer into the caller's buffer; the count, unless the router reported none.
void deliver_read(Wire::Reply const& reply, uint32_t length, void* buffer, uint32_t* bytes_read) {
    // The caller's length is the limit: for a length of 4, an answer of 10 bytes delivers 4 and an
    // answer of 2 delivers 2.
    std::size_t const count = reply.data.size() < length ? reply.data.size() : length;
    // With a length of 0 the buffer may be null, and memcpy must not be given a null pointer.
    if (count > 0) std::memcpy(buffer, reply.data.data(), count);
    // With the flag set, the caller's variable keeps the value it had before the call.
    if (bytes_read != nullptr && (reply.flags & Wire::kFlagCountUnset) == 0) *bytes_read = static_cast<uint32_t>(count);
}

}  // namespace

}  // namespace ZtPyx

extern "C" {

ZTPYX_API int32_t PyxPortOpenEx(void) { return ZtPyx::ports().open(); }

ZTPYX_API int32_t PyxPortCloseEx(int32_t port) { return ZtPyx::ports().close(port) ? 0 : ZtPyx::kPortNotOpen; }

ZTPYX_API int32_t PyxSyncSetTimeoutEx(int32_t port, uint32_t milliseconds) {
    std::shared_ptr<ZtPyx::Port> const found = ZtPyx::ports().find(port);
    // The port is looked up before the timeout is judged, so an unknown port with a timeout of 0
    // returns kPortNotOpen.
    if (!found) return ZtPyx::kPortNotOpen;
    if (milliseconds == 0) return ZtPyx::kTimeoutInvalid;
    // Waits for a request running on the port, whose own timeout therefore does not change midway.
    std::lock_guard lock(found->mutex);
    found->timeout_ms = milliseconds;
    return 0;
}

ZTPYX_API int32_t PyxGetLocalAddressEx(int32_t port, QelAddr* address) {
    if (address == nullptr) return ZtPyx::kInvalidParameter;
    ZtPyx::Wire::Request request;
    request.command = ZtPyx::Wire::Command::LocalAddress;
    ZtPyx::Wire::Reply reply;
    // Two kinds of failure are kept apart: `sent` is the library's own code when no answer came,
    // while reply.result is the code that came with the answer.
    if (int32_t const sent = ZtPyx::send_request(port, request, reply); sent != 0) return sent;
    // On any other result the caller's address stays as it was.
    if (reply.result == 0) {
        std::memcpy(address->netId, reply.net_id, 6);
        address->port = static_cast<uint16_t>(port);
    }
    return reply.result;
}

ZTPYX_API int32_t PyxSyncReadReqEx2(int32_t port, QelAddr const* address, uint32_t indexGroup, uint32_t indexOffset,
                                    uint32_t length, void* buffer, uint32_t* bytesRead) {
    // A null buffer is accepted only with a length of 0. Bad pointers are refused before the port
    // is looked up, so no request is sent.
    if (address == nullptr || (buffer == nullptr && length > 0)) return ZtPyx::kInvalidParameter;
    ZtPyx::Wire::Request request;
    request.command = ZtPyx::Wire::Command::Read;
    ZtPyx::copy_target(*address, request.target);
    request.index_group = indexGroup;
    request.index_offset = indexOffset;
    request.read_length = length;
    ZtPyx::Wire::Reply reply;
    if (int32_t const sent = ZtPyx::send_request(port, request, reply); sent != 0) {
        return ZtPyx::no_count(sent, bytesRead);
    }
    // The data is delivered before the result is returned, so bytes that came with an error code
    // also reach the buffer.
    ZtPyx::deliver_read(reply, length, buffer, bytesRead);
    return reply.result;
}

ZTPYX_API int32_t PyxSyncWriteReqEx(int32_t port, QelAddr const* address, uint32_t indexGroup, uint32_t indexOffset,
                                    uint32_t length, void const* data) {
    if (address == nullptr || (data == nullptr && length > 0)) return ZtPyx::kInvalidParameter;
    ZtPyx::Wire::Request request;
    request.command = ZtPyx::Wire::Command::Write;
    ZtPyx::copy_target(*address, request.target);
    request.index_group = indexGroup;
    request.index_offset = indexOffset;
    auto const* const bytes = static_cast<uint8_t const*>(data);
    // The request gets its own copy of the data; null data with length 0 gives an empty range.
    request.data.assign(bytes, bytes + length);
    ZtPyx::Wire::Reply reply;
    if (int32_t const sent = ZtPyx::send_request(port, request, reply); sent != 0) return sent;
    return reply.result;
}

ZTPYX_API int32_t PyxSyncReadWriteReqEx2(int32_t port, QelAddr const* address, uint32_t indexGroup,
                                         uint32_t indexOffset, uint32_t readLength, void* readBuffer,
                                         uint32_t writeLength, void const* writeData, uint32_t* bytesRead) {
    // Each buffer is judged by its own length, so a call may leave out the read side or the write
    // side.
    if (address == nullptr || (readBuffer == nullptr && readLength > 0) || (writeData == nullptr && writeLength > 0)) {
        return ZtPyx::kInvalidParameter;
    }
    ZtPyx::Wire::Request request;
    request.command = ZtPyx::Wire::Command::ReadWrite;
    ZtPyx::copy_target(*address, request.target);
    request.index_group = indexGroup;
    request.index_offset = indexOffset;
    request.read_length = readLength;
    auto const* const bytes = static_cast<uint8_t const*>(writeData);
    request.data.assign(bytes, bytes + writeLength);
    ZtPyx::Wire::Reply reply;
    if (int32_t const sent = ZtPyx::send_request(port, request, reply); sent != 0) {
        return ZtPyx::no_count(sent, bytesRead);
    }
    ZtPyx::deliver_read(reply, readLength, readBuffer, bytesRead);
    return reply.result;
}

ZTPYX_API int32_t PyxSyncReadStateReqEx(int32_t port, QelAddr const* address, uint16_t* pyxState,
                                        uint16_t* deviceState) {
    // Both state pointers are required, even if the caller wants only one of the states.
    if (address == nullptr || pyxState == nullptr || deviceState == nullptr) return ZtPyx::kInvalidParameter;
    ZtPyx::Wire::Request request;
    request.command = ZtPyx::Wire::Command::ReadState;
    ZtPyx::copy_target(*address, request.target);
    ZtPyx::Wire::Reply reply;
    // Without an answer both states keep their old values; with one they are written whatever its
    // result is.
    if (int32_t const sent = ZtPyx::send_request(port, request, reply); sent != 0) return sent;
    *pyxState = reply.pyx_state;
    *deviceState = reply.device_state;
    return reply.result;
}

ZTPYX_API int32_t PyxSyncWriteControlReqEx(int32_t port, QelAddr const* address, uint16_t pyxState,
                                           uint16_t deviceState, uint32_t length, void const* data) {
    if (address == nullptr || (data == nullptr && length > 0)) return ZtPyx::kInvalidParameter;
    ZtPyx::Wire::Request request;
    request.command = ZtPyx::Wire::Command::WriteControl;
    ZtPyx::copy_target(*address, request.target);
    request.pyx_state = pyxState;
    request.device_state = deviceState;
    auto const* const bytes = static_cast<uint8_t const*>(data);
    // The data goes along with the two states in one request; it may be empty.
    request.data.assign(bytes, bytes + length);
    ZtPyx::Wire::Reply reply;
    if (int32_t const sent = ZtPyx::send_request(port, request, reply); sent != 0) return sent;
    return reply.result;
}

ZTPYX_API int32_t PyxSyncReadDeviceInfoReqEx(int32_t port, QelAddr const* address, char* name, PyxVersion* version) {
    if (address == nullptr || name == nullptr || version == nullptr) return ZtPyx::kInvalidParameter;
    ZtPyx::Wire::Request request;
    request.command = ZtPyx::Wire::Command::DeviceInfo;
    ZtPyx::copy_target(*address, request.target);
    ZtPyx::Wire::Reply reply;
    if (int32_t const sent = ZtPyx::send_request(port, request, reply); sent != 0) return sent;
    // At most 254 bytes are copied, so the terminating zero always fits: "PLC-A" puts it at index
    // 5, a name of 300 bytes is cut and has it at index 254.
    std::size_t const size =
        reply.name.size() < ZTPYX_DEVICE_NAME_SIZE - 1 ? reply.name.size() : ZTPYX_DEVICE_NAME_SIZE - 1;
    std::memcpy(name, reply.name.data(), size);
    name[size] = '\0';
    version->version = reply.version;
    version->revision = reply.revision;
    version->build = reply.build;
    return reply.result;
}

// Null makes later opens use ZTPYX_ROUTER again.
ZTPYX_API void ZtPyxAttachRouter(ZtPyx::IRouterLink* link) { ZtPyx::ports().attach(link); }

}  // extern "C"
