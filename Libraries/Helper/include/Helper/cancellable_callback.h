#pragma once

// Completions of asynchronous requests that the extension host can cancel when it unloads the extension
// that asked: each callback an extension hands to exec_async is wrapped and registered under the
// extension's name until it completes.

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "OrvixSrvExt.h"

namespace OrvixSrv {

class CancellableCallbackWrapper;

// Owns every wrapper registered in it. The lock is never held while an inner callback runs, so a callback
// may start requests that register new wrappers.
struct CancellableCallbackRegistry {
    std::mutex mutex;  // guards wrappers
    std::map<std::string, std::list<std::unique_ptr<CancellableCallbackWrapper>>, std::less<>> wrappers;

    // Detaches the inner callback of every wrapper registered under the key, then, outside the lock, tells
    // each of them FINISHED. The wrappers stay registered until their own completion removes them.
    void cancel(std::string_view key);
    // What the host runs while it unloads an extension: no answer may reach the extension afterwards.
    void cancel_domain(std::string_view domain) { cancel(domain); }
};

class CancellableCallbackWrapper : public IAsyncExecCallback {
public:
    // A new wrapper, already registered under the key; the registry owns it.
    static CancellableCallbackWrapper* create(CancellableCallbackRegistry& registry, std::string_view key,
                                              IAsyncExecCallback* inner);

    CancellableCallbackWrapper(CancellableCallbackRegistry* registry, std::string key, IAsyncExecCallback* inner);
    ~CancellableCallbackWrapper() override;

    // Unregisters and deletes this wrapper, then passes the result on when the inner callback is still
    // attached.
    void on_done(ErrorValue result) override;

private:
    friend struct CancellableCallbackRegistry;

    IAsyncExecCallback* inner_;  // cleared when cancelled; guarded by the registry's mutex
    std::string key_;
    CancellableCallbackRegistry* registry_;
};

}  // namespace OrvixSrv
