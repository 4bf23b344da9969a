#pragma once

// The file handler as the web server reaches it through the host (ICommandHost::file_host). Its operations
// come with the file handler that implements them.

namespace OrvixSrv {

class IFileHost {
public:
    IFileHost() = default;
    IFileHost(IFileHost const&) = delete;
    IFileHost& operator=(IFileHost const&) = delete;
    virtual ~IFileHost() = default;
};

}  // namespace OrvixSrv
