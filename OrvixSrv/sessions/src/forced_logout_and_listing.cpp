// Forced logouts and the listing of the active sessions. Both come with the logins they act on; until then
// the commands that call them (ForceLogout, ListActiveSessions, the start of a publish) are told so.

#include "sessions/session_manager.h"

namespace OrvixSrv {

ErrorValue SessionManager::force_logout(Context const&, ConstValueRef, bool, uint16_t) {
    return ErrorValue::NOT_IMPLEMENTED;
}

ErrorValue SessionManager::list_active_sessions(ValueRef, bool, bool, std::string const&) {
    return ErrorValue::NOT_IMPLEMENTED;
}

}  // namespace OrvixSrv
