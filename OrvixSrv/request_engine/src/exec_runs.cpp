// The runs of the commands that extensions execute through the host: synchronous ones in the caller's thread
// through a SyncRequest, asynchronous ones on the host pool through an ApiCallbackRequest.

#include <utility>

#include "host/ext_host.h"
#include "request_engine/command_handler.h"
#include "sync_request.h"

namespace OrvixSrv {
namespace {

bool holds_commands(RequestData const& request) {
    for (auto const& [name, group] : request.command_groups) {
        if (!group.empty()) return true;
    }
    return false;
}

}  // namespace

ErrorValue CommandHandler::run_exec(Context& context, std::shared_ptr<RequestData> const& request, CommandGroup& group,
                                    std::chrono::milliseconds listener_limit) {
    std::shared_ptr<SyncRequest> const run = SyncRequest::create(*this, context, request, listener_limit);
    ErrorValue const result = run_request(run, context, RunOptions{});
    // The group is still in the hands of whoever owes the answer; it must not be taken back.
    if (run->abandoned()) return ErrorValue::SESSION_TIMEOUT;
    if (run->is_deferred() && !run->wait_for_answer(kDeferredAnswerLimit)) return ErrorValue::SESSION_TIMEOUT;
    context = run->context();
    if (!request->command_groups.empty()) group.swap(request->command_groups.begin()->second);
    return result;
}

void CommandHandler::post_exec(Context const& context, std::shared_ptr<RequestData> request, CommandGroup* group,
                               IAsyncExecCallback* callback, std::optional<double> request_id) {
    std::shared_ptr<CommandHandler> const self = shared_from_this();
    host_.threading().post([self, context, request = std::move(request), group, callback, request_id] {
        // A run without commands dispatches nothing, so no answer would ever finish it.
        if (!holds_commands(*request)) {
            if (request_id) {
                self->host_.requests().set_exec_result(*request_id, ErrorValue::SUCCESS);
            } else if (callback != nullptr) {
                callback->on_done(ErrorValue::SUCCESS);
            }
            return;
        }
        std::shared_ptr<ApiCallbackRequest> const run =
            ApiCallbackRequest::create(*self, context, request, group, callback, request_id.has_value());
        self->run_request(run, context, RunOptions{request_id});
    });
}

}  // namespace OrvixSrv
