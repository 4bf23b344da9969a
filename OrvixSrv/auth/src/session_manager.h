#pragma once

// The server's sessions, their requests and their connections. The host holds one by value; its tables come
// with the session code.

namespace OrvixSrv {

class SessionManager {
public:
    SessionManager() = default;
    SessionManager(SessionManager const&) = delete;
    SessionManager& operator=(SessionManager const&) = delete;
};

}  // namespace OrvixSrv
