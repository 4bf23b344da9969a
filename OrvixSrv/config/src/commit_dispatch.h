#pragma once

// The hand-over of a committed change to one registered committer: the arguments travel as copies of their
// own, the committer runs as a task of the host's committer event handler, and the caller waits for it.

#include <memory>
#include <optional>
#include <string>

#include "config_handler.h"
#include "event_args.h"
#include "listener.h"

namespace OrvixSrv {

template <typename Events>
bool ConfigHandler::dispatch_commit(Events& events, Listener const& committer, typename Events::ListenerFunction commit,
                                    Context const& context, ChangeSet const& changes, Value const& value,
                                    std::string const& path, std::optional<double> request_id, ResultPair& result) {
    // The committer may run on another thread while the caller's change set and value move on.
    events.notify_one(committer, commit, std::make_shared<HmiRef<Context const&>>(context),
                      std::make_shared<HmiTaskRef<ChangeSet const&>>(changes),
                      std::make_shared<HmiTaskRef<Value const&>>(value),
                      std::make_shared<HmiTaskRef<std::string const&>>(path),
                      std::make_shared<HmiTaskRef<std::optional<double>>>(request_id));
    result = events.wait(std::nullopt);
    events.clear_tasks();
    return result.result() == ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv
