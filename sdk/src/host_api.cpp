#include <atomic>

#include "OrvixSrv/Host.h"

namespace OrvixSrv {

namespace {

// The library exists once in the process, so this is the one host pointer that the server and every
// extension share.
std::atomic<IOrvixSrvExtHost*> g_host{nullptr};

}  // namespace

void initialize_api(IOrvixSrvExtHost* host) noexcept {
    if (host != nullptr) g_host.store(host, std::memory_order_seq_cst);
}

IOrvixSrvExtHost* host() noexcept { return g_host.load(std::memory_order_seq_cst); }

void IOrvixSrvExtHost::exec_async(Context const& context, CommandGroup* group, IAsyncExecCallback* callback,
                                  char const* name, AsyncExecCompletionMode) {
    exec_async(context, group, callback, name);
}

IOrvixSrvExtHost::~IOrvixSrvExtHost() = default;
IOrvixSrvExt::~IOrvixSrvExt() = default;
IAsyncExecCallback::~IAsyncExecCallback() = default;

}  // namespace OrvixSrv
