#include "request_engine/command_handler.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/thread/exceptions.hpp>

#include "Helper/log.h"
#include "config/command_mapping.h"
#include "engine_flags.h"
#include "host/ext_host.h"

namespace OrvixSrv {
namespace {

bool is_async_request(ICommandHandlerRequest const& request) {
    return dynamic_cast<AsyncRequest const*>(&request) != nullptr;
}

}  // namespace

CommandHandler::CommandHandler(ExtHost& host) : host_(host) { (void)server_command_table(); }

ErrorValue CommandHandler::on_command(Context const& context, unsigned request_hash) {
    Context run_context = context;
    if (run_context.request_type() != RequestType::ReadWrite) {
        run_context.set_subscription_id(subscription_counter_.fetch_add(1) + 1);
    }
    std::shared_ptr<RequestData> request;
    host_.sessions().start_request(request, request_hash, run_context);
    if (!request) return ErrorValue::SUCCESS;
    if (run_context.request_type() != RequestType::ReadWrite && request->interval_time == 0) {
        Log const entry(Severity::Warning, kLogIntervalZero, kServerDomain);
    }
    run_context.set_hash(request_hash);
    {
        Log entry(Severity::Diagnostics, kLogRequestStart, kServerDomain);
        entry.add_parameter(static_cast<int64_t>(std::trunc(request->id)));
    }
    // The session manager posts this call to the host pool already: the first run goes on in that job rather
    // than being posted once more, so that a request crosses to the pool once.
    on_request_timer(TimerError::Expired, run_context, request, 0);
    return ErrorValue::SUCCESS;
}

void CommandHandler::schedule_request(Context const& context, std::shared_ptr<RequestData> const& request,
                                      uint64_t run_number) {
    int64_t const delay = run_number == 0 ? 0 : std::max(request->interval_time, kMinimumInterval);
    // The job holds the handler: a run that is still queued when the host lets go of it finds it alive.
    std::shared_ptr<CommandHandler> const self = shared_from_this();
    if (delay == 0) {
        // A first run waits for nothing: it goes to the pool as a job, without a timer's registration and
        // wait. A stopped pool drops it, as it drops a timer job.
        host_.threading().post([self, context, request, run_number] {
            self->on_request_timer(TimerError::Expired, context, request, run_number);
        });
        return;
    }
    host_.threading().post_delayed(delay, [self, context, request, run_number](TimerError error) {
        self->on_request_timer(error, context, request, run_number);
    });
}

void CommandHandler::on_request_timer(TimerError error, Context const& context,
                                      std::shared_ptr<RequestData> const& request, uint64_t run_number) {
    if (error == TimerError::Aborted) return;
    try {
        std::shared_ptr<AsyncRequest> const run = AsyncRequest::create(*this, context, request, run_number);
        run_request(run, context, RunOptions{request->id});
    } catch (boost::thread_interrupted const&) {
        Log entry(Severity::Diagnostics, kLogRequestInterrupted, kServerDomain);
        entry.add_parameter(request->id);
    }
}

void CommandHandler::refresh_user_groups(RequestData& request, Context& context) {
    // The server configuration's change time: groups read before it may no longer be the user's.
    int64_t changed_at = 0;
    {
        DomainStore::ReadGuard const store(host_.config_handler().find_domain_config(kServerDomain));
        changed_at = store->timestamp;
    }
    if (request.user_groups.read_at.nanoseconds() >= changed_at) return;
    ErrorValue const read = host_.config_handler().get_session_user_groups(context.session(), request.user_groups);
    if (read != ErrorValue::SUCCESS) request.user_groups.groups = Value();
    for (auto& [name, group] : request.command_groups) {
        for (std::size_t i = 0; i < group.size(); ++i) {
            Command& command = *group[i];
            ICommandMapper* const state = command.mapper();
            state->set_state_flags(state->state_flags() & ~(kCommandStateNotFound | kCommandStateInvalid |
                                                            kCommandStateSkip | kCommandStatePrepared));
            state->set_server_result(ErrorValue::SUCCESS);
        }
    }
}

ErrorValue CommandHandler::run_request(CommandHandlerRequestPtr request, Context context, RunOptions options) {
    RequestData& data = *request->request_data();
    if (data.command_groups.empty()) return ErrorValue::PROTOCOL;
    if (data.request_type == RequestData::kSubscription) refresh_user_groups(data, request->context());

    for (auto& [name, group] : data.command_groups) {
        Context group_context = context;
        group_context.set_domain(name.c_str());
        group.mapper()->set_state(kChangeUnchanged);
        host_.access().check_group_write_access(group_context, data, group);
    }
    request->process();
    data.run_started = static_cast<double>(Timestamp::steady_now().nanoseconds());

    bool const synchronous = !is_async_request(*request);
    ErrorValue result = ErrorValue::SUCCESS;
    // The groups are taken before the first runs: the answer of the last one may hand the record on (to the
    // connection, or to the next run of a subscription), after which this loop must not walk it again.
    std::vector<std::pair<std::string, CommandGroup*>> groups;
    groups.reserve(data.command_groups.size());
    for (auto& [name, group] : data.command_groups) {
        if (!group.empty()) groups.emplace_back(name, &group);
    }
    for (auto const& [name, group] : groups) {
        Context group_context = context;
        group_context.set_domain(name.c_str());
        ResultPair const ran = run_group(request, *group, group_context, options);
        if (result == ErrorValue::SUCCESS) result = ran.result();
    }
    if (synchronous) data.finish_run();
    return result;
}

}  // namespace OrvixSrv
