#pragma once

// The password of each REMOTESERVERS entry (REMOTE_PASSWORD), with which the server logs in at another
// server, is a secret: stored protected by the helper's data protection, never given out by a read or an
// export, and unprotected only where the server-to-server service sends it. No state; any thread.

#include <string>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

inline constexpr char kRemoteServersSettingsKey[] = "REMOTESERVERS";
inline constexpr char kRemotePasswordSetting[] = "REMOTE_PASSWORD";

// A change of the server configuration at `key` to `value`: the passwords it holds (of the whole map, of
// one entry, or the password itself) are protected in place, unless they are empty or protected already.
// SUCCESS for any other key; CERTIFICATE when the protection fails.
ResultPair protect_remote_server_passwords(std::string const& key, ValueRef value);

// The password's plain text: a protected block unprotected, anything else as stored (a value written before
// the protection, which the next write of the entry protects).
std::string remote_password_text(ConstValueRef stored);

}  // namespace OrvixSrv
