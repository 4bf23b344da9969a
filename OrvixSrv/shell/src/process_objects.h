#pragma once

// The objects of the server program that exist once per process. They are built by static initialisation
// before the program entry runs, in a fixed order (the failed-login table, then the host object), and
// destroyed in the reverse order after the program entry has returned.

#include <memory>

#include "auth/login_lockout_table.h"
#include "dotnet/process_response.h"
#include "host/ext_host.h"

namespace OrvixSrv {

LoginLockoutTable& login_lockout_table() noexcept;

// A record for a caller of the .NET process connection that does not need the answer. Each call gets a
// fresh one: several connections store an answer and test whether it arrived at the same time, and one
// shared record would mix their answers up.
std::shared_ptr<sep::ProcessResponse> discard_response();

ExtHost& process_host() noexcept;

}  // namespace OrvixSrv
