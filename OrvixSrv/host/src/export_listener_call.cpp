#include "host/export_listener_call.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "event_handler.h"

namespace OrvixSrv {

namespace {

using ExportHandler = EventHandler<IOrvixSrvExportListener, ResultPair, Context const&, char const*, ValueRef,
                                   ConstValueRef, char const*>;

// The value the call changes, owned by the call: both of its value arguments stand for it.
class OwnedExportValue : public BasicRef<ValueRef> {
public:
    explicit OwnedExportValue(std::shared_ptr<Value> value) : value_(std::move(value)) {}
    ValueRef get() const override { return ValueRef(*value_); }

private:
    std::shared_ptr<Value> value_;
};

class OwnedExportRoot : public BasicRef<ConstValueRef> {
public:
    explicit OwnedExportRoot(std::shared_ptr<Value> value) : value_(std::move(value)) {}
    ConstValueRef get() const override { return ConstValueRef(*value_); }

private:
    std::shared_ptr<Value> value_;
};

}  // namespace

ResultPair call_before_export(IListenerHost const& host, Listener const& record, Context const& context, Value& value,
                              std::chrono::milliseconds limit) {
    auto const owned = std::make_shared<Value>(value);
    std::shared_ptr<ExportHandler> const handler = ExportHandler::create(host);
    handler->notify_one(record, &IOrvixSrvExportListener::before_export,
                        std::make_shared<HmiTaskRef<Context const&>>(context),
                        std::make_shared<HmiTaskRef<char const*>>(""), std::make_shared<OwnedExportValue>(owned),
                        std::make_shared<OwnedExportRoot>(owned), std::make_shared<HmiTaskRef<char const*>>(""));
    // Waited for here rather than run in this thread, as wait_result would on a pool thread: a listener that
    // does not return must not hold the caller past its limit.
    WaitLimit const wait(static_cast<int32_t>(std::clamp<int64_t>(limit.count(), 0, INT32_MAX)));
    for (auto const& task : handler->tasks()) {
        if (!task->wait_interruptibly(wait)) return ResultPair(ErrorValue::SESSION_TIMEOUT);
    }
    // Every task has finished: the result is collected without waiting, and the copy is nobody's but ours.
    ResultPair result = handler->wait_result(wait);
    value = std::move(*owned);
    return result;
}

}  // namespace OrvixSrv
