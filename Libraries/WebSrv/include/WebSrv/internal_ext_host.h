#pragma once

// Server-internal host services of the web server, the file handler and the .NET extension processes: the
// symbol store, the two-factor setup check, the login check, flood protection and the CSRF token of a
// session. The services join with the host's access and login checks.

#include <cstdint>
#include <optional>
#include <string>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

class IInternalExtHost {
public:
    IInternalExtHost() = default;
    IInternalExtHost(IInternalExtHost const&) = delete;
    IInternalExtHost& operator=(IInternalExtHost const&) = delete;
    virtual ~IInternalExtHost() = default;

    // The per-client flood protection of requests: an HTTP head passes its request target and 1, a WebSocket
    // request no name and its type. Anything but SUCCESS refuses the request with the result's text.
    virtual ResultPair check_flood_protection(std::string const& client_address, std::optional<std::string> const& name,
                                              uint16_t type) = 0;
    // The login step of the login pages and the OAuth 2.0 callback for the context's session: INVALID_PARAMETER
    // "Invalid CSRF token" unless the token is the session's own, ALREADY_LOGGED_IN without a user name and
    // password, else the login's result.
    virtual ResultPair check_login(Context const& context, std::string const& user_name, std::string const& password,
                                   std::string const& csrf_token, bool persistent, ConstValueRef login_data) = 0;
};

}  // namespace OrvixSrv
