#pragma once

// Server-internal host services of the web server, the file handler and the .NET extension processes: the
// symbol store, the two-factor setup check, the login check, flood protection and the CSRF token of a
// session. The services join with the host's access and login checks.

namespace OrvixSrv {

class IInternalExtHost {
public:
    IInternalExtHost() = default;
    IInternalExtHost(IInternalExtHost const&) = delete;
    IInternalExtHost& operator=(IInternalExtHost const&) = delete;
    virtual ~IInternalExtHost() = default;
};

}  // namespace OrvixSrv
