#pragma once

// The request objects of a web connection behind one interface: the HTTP request and response objects and
// the messages of an upgraded WebSocket connection. The connection keeps its current request, its response
// and its write queue through this interface without knowing the kind.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace OrvixSrv {

class IOrvixSrvHost;

}  // namespace OrvixSrv

namespace OrvixWebSrv {

class IRequest {
public:
    virtual uint64_t identifier() const = 0;
    virtual void set_identifier(uint64_t id) = 0;
    // Prepares the next part of the message and hands it to the connection's write queue.
    virtual bool send() = 0;
    // The received bytes while reading, the body (or frame) while sending.
    virtual std::vector<uint8_t>& data() = 0;
    // Null for an offset at or past the end of data(), so that no caller reads beyond what was received.
    virtual uint8_t* data_at(std::size_t offset) = 0;
    // The request target, zero-terminated.
    virtual char const* uri() const = 0;
    virtual uint32_t flags() const = 0;
    // The connection that owns the request.
    virtual std::shared_ptr<OrvixSrv::IOrvixSrvHost> host() const = 0;
    // Lines of "name: value" in YAML form.
    virtual std::string diagnostics() const = 0;
    virtual bool is_websocket() const = 0;
    virtual ~IRequest() = default;
};

}  // namespace OrvixWebSrv
