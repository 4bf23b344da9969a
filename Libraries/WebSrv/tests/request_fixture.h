#pragma once

// Request objects as the connection makes them, with a write queue the test can read.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "WebSrv/connection_interfaces.h"
#include "WebSrv/http_request.h"

namespace OrvixWebSrv::testing {

struct WriteLog {
    std::vector<WriteQueueItem> items;
};

inline std::shared_ptr<HttpRequest> make_request(uint32_t flags = 0, std::shared_ptr<WriteLog> log = nullptr,
                                                 std::shared_ptr<OrvixSrv::IOrvixSrvHost> host = nullptr,
                                                 std::size_t dump_limit = 1024,
                                                 std::shared_ptr<OrvixSrv::IActiveFile> file = nullptr) {
    // A weak link: the queued items hold the request, as a connection's queue does, and the request holds
    // this callback.
    HttpRequest::WriteCallback write = [weak = std::weak_ptr<WriteLog>(log)](WriteQueueItem item) {
        if (auto log = weak.lock()) log->items.push_back(std::move(item));
    };
    return std::make_shared<HttpRequest>(flags, std::move(write), std::move(host), dump_limit, std::move(file));
}

// Puts the bytes into the data buffer as received ones.
inline void receive(HttpRequest& request, std::string_view bytes) {
    request.data().insert(request.data().end(), bytes.begin(), bytes.end());
    request.add_transferred(bytes.size());
}

// An extension listener's side of a streamed answer that only counts what the connection tells it.
class CountingListener : public OrvixSrv::IHttpListenerRequestCallback {
public:
    OrvixSrv::ResultPair start(OrvixSrv::Context const&, OrvixSrv::Value const&) override { return {}; }
    OrvixSrv::ResultPair resume() override {
        ++resumed;
        return {};
    }
    void cancel() override { ++cancelled; }
    std::atomic<int> resumed{0};
    std::atomic<int> cancelled{0};
};

inline std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(std::vector<uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace OrvixWebSrv::testing
