#pragma once

// A message router in the same process, for tests: once attached, every port that PyxPortOpenEx opens talks to
// it instead of the router named by ZTPYX_ROUTER. Frames are those of the TCP link (pyx_wire/frames.h).

#include <cstdint>
#include <memory>
#include <vector>

#include "ZtPyxDll.h"

namespace ZtPyx {

// One port's link to the router.
class IRouterConnection {
public:
    virtual ~IRouterConnection() = default;
    // Hands one request frame to the router. True with the reply frame and the time the router takes to
    // answer (the library treats an answer later than the port's timeout as not come, without waiting for
    // it); false when the router drops the connection.
    virtual bool exchange(std::vector<uint8_t> const& request, std::vector<uint8_t>& reply, uint32_t& latency_ms) = 0;
};

class IRouterLink {
public:
    // A new connection, or null while the router takes none.
    virtual std::unique_ptr<IRouterConnection> connect() = 0;

protected:
    ~IRouterLink() = default;
};

}  // namespace ZtPyx

// Attaches `link` for every port opened from now on (null detaches); ports already open keep their link. The
// link must outlive the ports opened through it.
extern "C" ZTPYX_API void ZtPyxAttachRouter(ZtPyx::IRouterLink* link);
