/*
 * Lets callers answer pending asynchronous callbacks early, by key. The registry owns every
 * wrapper in a list under its key, while the operation holds only a raw pointer to it. cancel and
 * on_done both take the inner pointer under the registry mutex and leave null behind, so whichever
 * comes first calls the inner callback and the other finds nothing to call. A cancelled wrapper
 * stays in its list until its own on_done removes it.
 */
#include "Helper/cancellable_callback.h"

#include <utility>
#include <vector>

namespace OrvixSrv {

void CancellableCallbackRegistry::cancel(std::string_view key) {
    std::vector<IAsyncExecCallback*> detached;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto const entry = wrappers.find(key);
        if (entry != wrappers.end()) {
            for (auto const& wrapper : entry->second) {
                if (wrapper->inner_ != nullptr) {
                    // The wrapper itself stays alive, because the operation still holds its raw
                    // pointer and may call on_done later.
                    detached.push_back(std::exchange(wrapper->inner_, nullptr));
                }
            }
        }
    }
    // Called without the lock, since an inner callback that came back into the registry would
    // deadlock on the mutex.
    for (IAsyncExecCallback* inner : detached) {
        inner->on_done(ErrorValue::FINISHED);
    }
}

CancellableCallbackWrapper* CancellableCallbackWrapper::create(CancellableCallbackRegistry& registry,
                                                               std::string_view key, IAsyncExecCallback* inner) {
    auto wrapper = std::make_unique<CancellableCallbackWrapper>(&registry, std::string(key), inner);
    CancellableCallbackWrapper* const raw = wrapper.get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto entry = registry.wrappers.find(key);
    if (entry == registry.wrappers.end()) {
        entry =
            registry.wrappers.emplace(std::string(key), std::list<std::unique_ptr<CancellableCallbackWrapper>>()).first;
    }
    entry->second.push_back(std::move(wrapper));
    // The pointer is borrowed and is valid only until on_done has run.
    return raw;
}

CancellableCallbackWrapper::CancellableCallbackWrapper(CancellableCallbackRegistry* registry, std::string key,
                                                       IAsyncExecCallback* inner)
    : inner_(inner), key_(std::move(key)), registry_(registry) {}

CancellableCallbackWrapper::~CancellableCallbackWrapper() = default;

void CancellableCallbackWrapper::on_done(ErrorValue result) {
    IAsyncExecCallback* inner = nullptr;
    // Removing the entry deletes this object: nothing of it may be touched after the block.
    std::unique_ptr<CancellableCallbackWrapper> self;
    {
        std::lock_guard<std::mutex> lock(registry_->mutex);
        inner = std::exchange(inner_, nullptr);
        auto const entry = registry_->wrappers.find(key_);
        if (entry != registry_->wrappers.end()) {
            auto& list = entry->second;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->get() == this) {
                    // Ownership moves out of the list so that the destructor runs after the mutex
                    // is released.
                    self = std::move(*it);
                    list.erase(it);
                    break;
                }
            }
        }
    }
    self.reset();
    if (inner != nullptr) {
        inner->on_done(result);
    }
}

}  // namespace OrvixSrv
