#pragma once

// The call of a domain's export listener that prepares a configuration for handing out. The listener may
// change the value; the caller waits for it, but never longer than it says.

#include <chrono>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "config/listener.h"
#include "host/listener_host.h"

namespace OrvixSrv {

// The listener's before_export with the context, an empty path, the value (as the value to change and as
// the unchanged one) and an empty text, posted to the host pool. The call works on a copy of its own, which
// replaces `value` only when the call has finished within `limit`: SESSION_TIMEOUT otherwise, and the call
// goes on with its copy, which reaches nobody. FINISHED when the listener's domain is being unloaded; else the
// listener's result.
ResultPair call_before_export(IListenerHost const& host, Listener const& record, Context const& context, Value& value,
                              std::chrono::milliseconds limit);

}  // namespace OrvixSrv
