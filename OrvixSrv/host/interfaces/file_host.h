#pragma once

// The file handler as the web server reaches it through the host (ICommandHost::file_host). Its operations
// come with the file handler that implements them.

#include <memory>

namespace OrvixWebSrv {

class IRequest;

}  // namespace OrvixWebSrv

namespace OrvixSrv {

class BinaryData;
class Context;
class IOrvixSrvSyncHost;

class IFileHost {
public:
    IFileHost() = default;
    IFileHost(IFileHost const&) = delete;
    IFileHost& operator=(IFileHost const&) = delete;
    virtual ~IFileHost() = default;

    // Answers an HTTP request of `connection` into `answer` and sends it through the connection's answer
    // slots; runs on a pool thread.
    virtual void handle_request(Context const& context, std::shared_ptr<IOrvixSrvSyncHost> connection,
                                std::shared_ptr<BinaryData> answer, std::shared_ptr<OrvixWebSrv::IRequest> request) = 0;
};

}  // namespace OrvixSrv
