// The three listeners a .NET process always serves asynchronously: requests, HTTP requests and event
// localisation. The host hands the proxy a response object; the proxy sends one request without waiting and
// returns, and the holder that waits in the pending table finishes the host's call once the answer, a
// connection failure or the teardown ends it. A failed HTTP call gets a 500 answer that says why.

#include <atomic>
#include <string>
#include <utility>

#include "Helper/error_values.h"
#include "Helper/json_text.h"
#include "dotnet/extension_process_dotnet.h"
#include "dotnet/process_answers.h"
#include "dotnet_proxy_support.h"

namespace OrvixSrv {

namespace {

using dotnet_proxies::send_call;
using dotnet_proxies::take_out_argument;

// A proxy checks its arguments and builds a holder with the host's response pointer and whatever
// the final `done` call needs. It then gives the holder to `send_async`. When the call ends,
// `complete` turns the outcome into a `finish` step, which `post_or_finish` hands to the process's
// pool. Each `finish` unpacks the answer in stages, stops at the first failure and calls `done`
// last. The holders keep the host's objects as raw pointers, so these must stay valid until
// `done`.
constexpr uint32_t kGroupReadAsJson = 0x10;
// Overrides the bit above: group flags 0x10 mark the commands in `on_request`, while 0x30 leaves
// them unchanged.
constexpr uint32_t kGroupReadAsValue = 0x20;
constexpr uint32_t kCommandReadValueAsJson = 0x2000;

// Finishes once: the first `complete` posts the finish step to the process's pool (or, once that pool has
// stopped, runs it here with FINISHED); later ones do nothing.
class AsyncHolder : public IAsyncDataStorage, public std::enable_shared_from_this<AsyncHolder> {
public:
    // `result` tells how the transport ended and `answer` may be null, so every `finish` tests
    // both before it reads the answer.
    void complete(ResultPair const& result, ExtensionProcessDotnet& process,
                  std::shared_ptr<sep::ProcessResponse> answer) override {
        // An answer and the teardown can arrive on different threads. The atomic exchange lets
        // just one of them see false, so `done` cannot be called twice for one request.
        if (completed_.exchange(true)) return;
        // Read here and captured as a plain bool, so the posted step holds no reference to the
        // process object.
        bool const clear_times = process.clear_processed_times();
        // Keeps the holder alive until the step has run, even if the pending table drops its
        // reference first. `shared_from_this` needs a holder owned by a `shared_ptr`, which is why
        // the proxies create it with `make_shared`.
        std::shared_ptr<AsyncHolder> const self = shared_from_this();
        // The fallback drops the outcome that was passed in: even a successful answer is reported
        // as FINISHED with no answer once the pool has stopped.
        process.post_or_finish(
            [self, result, answer, clear_times] { self->finish(result, answer, clear_times); },
            [self, clear_times] { self->finish(ResultPair(ErrorValue::FINISHED), nullptr, clear_times); });
    }

protected:
    // An implementation must reach `done` on every path, because nothing else here ends the host's
    // call.
    virtual void finish(ResultPair result, std::shared_ptr<sep::ProcessResponse> answer, bool clear_times) = 0;

private:
    std::atomic<bool> completed_{false};
};

// Holds the group that was sent, which the answer is written back into, and the mapper state the
// group had before sending.
class AsyncRequestData final : public AsyncHolder {
public:
    AsyncRequestData(IAsyncRequestResponse* response, CommandGroup* group, uint32_t value, uint32_t flags)
        : response_(response), group_(group), mapper_value_(value), mapper_flags_(flags) {}

private:
    void finish(ResultPair result, std::shared_ptr<sep::ProcessResponse> answer, bool clear_times) override {
        // Stays a default context unless a successful transport brought an answer.
        Context context;
        if (result.result() == ErrorValue::SUCCESS && answer != nullptr) {
            context = answer->context;
            // A delivered answer can still carry an error of the process, so the transport's
            // success is replaced by the answer's own result before "commands" is taken.
            result = sep::response_result(*answer);
            if (result.result() == ErrorValue::SUCCESS)
                result = ResultPair(take_out_argument(*answer, "commands", "CommandGroup", *group_));
        }
        if (result.result() == ErrorValue::SUCCESS) {
            // The swap exchanged the groups' contents, their state among them.
            if (ICommandGroupMapper* const mapper = group_->mapper()) {
                // Puts back the values saved before sending; otherwise the host would find the
                // state the process sent in its group.
                mapper->set_state(mapper_value_);
                mapper->set_state_flags(mapper_flags_);
            } else {
                // Turned into a failure so that the loop below writes it into the commands.
                result = ResultPair(ErrorValue::INVALID_POINTER);
            }
        }
        // Runs on success too, since the times may need clearing even when there is no error to
        // spread.
        for (std::size_t i = 0; i < group_->size(); ++i) {
            Command& command = *(*group_)[i];
            // `done` takes only the context and the group here, so a failure of the whole call
            // reaches the host through its commands: each gets the code and the text.
            if (result.result() != ErrorValue::SUCCESS) {
                command.mapper()->set_server_result(result.result());
                command.set_extension_result(static_cast<uint32_t>(result.result()));
                command.set_reason(std::string(result.text()));
            }
            if (clear_times) {
                command.set_processed_start(Timestamp(0));
                command.set_processed_end(Timestamp(0));
            }
        }
        // Must stay last, as the host reads the results from the group it gets here.
        response_->done(context, group_);
    }

    IAsyncRequestResponse* const response_;
    CommandGroup* const group_;
    uint32_t const mapper_value_;
    uint32_t const mapper_flags_;
};

// The answer an HTTP request gets when the process failed it: status 500 and the failure as the body.
void make_error_response(Value& response, ResultPair const& result) {
    // Taken before `ensure_object`, which can change the type: afterwards a fresh value and a
    // partly filled answer would look alike.
    ValueType const before = ConstValueRef(response).type();
    ValueRef root(response);
    auto object = root.ensure_object();
    // An answer the process had already filled loses its "next" entry. Its other entries stay,
    // except the three that are overwritten below.
    if (before == ValueType::Map || before == ValueType::Struct) object.remove("next");
    std::string body = error_value_message(result.result(), false);
    // The text is added only when there is one, so the body does not end in a bare ": ".
    if (*result.text() != '\0') body += std::string(": ") + result.text();
    // The body must be complete by now, because its byte count goes into the header: a body of 12
    // bytes gives [{"Content-Length": "12"}], with the number as a string.
    Value headers;
    (void)Json::parse_into(R"([{"Content-Length": ")" + std::to_string(body.size()) + R"("}])", headers, "");
    // Inserts a missing member first, so that the returned reference names an existing entry; a
    // member already there is overwritten by the `set` calls.
    auto member = [&](char const* name) {
        if (!root.contains(name)) object.insert(name, Value());
        return root[name];
    };
    member("status").set("HTTP/1.1 500 Internal Server Error");
    member("headers").set(std::move(headers));
    // Uses the same `body.size()` as the header, so the announced length and the bytes agree.
    member("body").set(Binary{body.size(), reinterpret_cast<uint8_t const*>(body.data())});
}

// Keeps its own `Value` of the request, because `done` hands the request back after
// `on_http_request` has returned.
class AsyncHttpRequestData final : public AsyncHolder {
public:
    AsyncHttpRequestData(IAsyncHttpResponse* response, Value request)
        : response_(response), request_(std::move(request)) {}

private:
    // The last parameter has no name because an HTTP call has no command times to clear.
    void finish(ResultPair result, std::shared_ptr<sep::ProcessResponse> answer, bool) override {
        Context context;
        Value response;
        // Taken whenever an answer exists, even if the transport result is a failure; the other
        // two holders take it only on success.
        if (answer != nullptr) context = answer->context;
        // The 500 answer is built only inside this branch. A connection failure or the teardown
        // leaves `response` as constructed and reaches the host through `result` alone.
        if (answer != nullptr && result.result() == ErrorValue::SUCCESS) {
            result = sep::response_result(*answer);
            if (result.result() == ErrorValue::SUCCESS) {
                ErrorValue const taken = take_out_argument(*answer, "httpResponse", "Value", response);
                // The third stage: the method's own return value can still be a failure after
                // "httpResponse" was taken. `make_error_response` may therefore get a filled
                // response.
                result = taken == ErrorValue::SUCCESS ? sep::return_value_as_result_pair(*answer) : ResultPair(taken);
            }
            if (result.result() != ErrorValue::SUCCESS) make_error_response(response, result);
        }
        response_->done(result, context, request_, response);
    }

    IAsyncHttpResponse* const response_;
    Value const request_;
};

// Keeps the locale as its own string, since the caller's pointer need not outlive the call, but
// refers to the localisable by raw pointer.
class AsyncEventLocalizationData final : public AsyncHolder {
public:
    AsyncEventLocalizationData(IAsyncEventLocalizationResponse* response, std::string locale,
                               ILocalizable const* localizable)
        : response_(response), locale_(std::move(locale)), localizable_(localizable) {}

private:
    // Goes through transport result, answer result, "localized" argument and return value in that
    // order, and the first failure becomes the code given to `done`.
    void finish(ResultPair result, std::shared_ptr<sep::ProcessResponse> answer, bool) override {
        Context context;
        std::string localized;
        if (result.result() == ErrorValue::SUCCESS && answer != nullptr) {
            context = answer->context;
            result = sep::response_result(*answer);
            if (result.result() == ErrorValue::SUCCESS) {
                ErrorValue const taken = take_out_argument(*answer, "localized", "string", localized);
                result = ResultPair(taken == ErrorValue::SUCCESS ? sep::return_value_as_error_value(*answer) : taken);
            }
        }
        // Going through `c_str` ends the text at its first NUL. After a failure this is an empty
        // text, so `done` still gets a valid pointer.
        String text(localized.c_str());
        // The host hands a writable localisable in behind the read-only view of the slot.
        auto* const writable = dynamic_cast<IWritableLocalizable*>(const_cast<ILocalizable*>(localizable_));
        // `writable` is null when the object does not implement the writable interface. The text
        // is a local, so its address is good only during this call.
        response_->done(result.result(), context, locale_.c_str(), writable, &text);
    }

    IAsyncEventLocalizationResponse* const response_;
    std::string const locale_;
    ILocalizable const* const localizable_;
};

// Adds the one sending step the three proxies share to the common proxy base.
template <class Interface>
class AsyncProxy : public dotnet_proxies::ProxyOf<Interface> {
public:
    using dotnet_proxies::ProxyOf<Interface>::ProxyOf;

protected:
    // Sends without waiting for the answer; the holder finishes the call. A failure to send is the result and
    // the holder is never completed.
    ResultPair send_async(char const* interface_name, char const* method, Context const& context,
                          sep::Arguments arguments, std::shared_ptr<IAsyncDataStorage> holder) const {
        // Only fills the parameter `send_call` requires; the answer reaches the holder instead.
        std::shared_ptr<sep::ProcessResponse> ignored;
        return send_call(*this, interface_name, method, context, std::move(arguments), true, ignored, 0, 0,
                         std::move(holder));
    }
};

// Sends the whole group as one "commands" argument and leaves it to `AsyncRequestData` to write
// the answer back.
class AsyncRequestListenerProxy final : public AsyncProxy<IOrvixSrvAsyncRequestListener> {
public:
    using AsyncProxy::AsyncProxy;
    ResultPair on_request(Context const& context, IAsyncRequestResponse* response, CommandGroup* group) override {
        if (group == nullptr || response == nullptr) return ResultPair(ErrorValue::INVALID_PARAMETER);
        ICommandGroupMapper* const mapper = group->mapper();
        // The mapper is needed for the state saved below. Without one the error is put on the
        // group as well as returned, and nothing is sent.
        if (mapper == nullptr) {
            group->set_result(static_cast<uint32_t>(ErrorValue::INVALID_POINTER));
            return ResultPair(ErrorValue::INVALID_POINTER);
        }
        // Must be read before sending, because the answer replaces the group's contents, this
        // state included.
        uint32_t const value = mapper->state();
        uint32_t const flags = mapper->state_flags();
        // The group-wide choice is copied to the commands before they are written out.
        if ((flags & kGroupReadAsJson) != 0 && (flags & kGroupReadAsValue) == 0) {
            for (std::size_t i = 0; i < group->size(); ++i) {
                // A command without a mapper is skipped, and the OR keeps the flags a command
                // already has.
                if (ICommandMapper* const command = (*group)[i]->mapper())
                    command->set_state_flags(command->state_flags() | kCommandReadValueAsJson);
            }
        }
        auto holder = std::make_shared<AsyncRequestData>(response, group, value, flags);
        // The name sent is that of the plain listener interface, not of the asynchronous one this
        // class implements.
        return send_async("IOrvixSrvRequestListener", "on_request", context, {{"commands", sep::TypedValue(*group)}},
                          std::move(holder));
    }
    bool answers_per_command() const override { return false; }
};

class AsyncHttpListenerProxy final : public AsyncProxy<IOrvixSrvAsyncHttpListener> {
public:
    using AsyncProxy::AsyncProxy;
    ResultPair on_http_request(Context const& context, IAsyncHttpResponse* response, Value& request) override {
        if (response == nullptr) return ResultPair(ErrorValue::INVALID_PARAMETER);
        // Built before the send, so the request is already stored when an answer arrives.
        auto holder = std::make_shared<AsyncHttpRequestData>(response, request);
        return send_async("IOrvixSrvHttpListener", "on_http_request", context,
                          {{"httpRequest", sep::TypedValue(ConstValueRef(request))}}, std::move(holder));
    }
};

// Accepts two kinds of localisable, messages and alarms, and sends either under the same
// "localizable" key.
class AsyncEventLocalizationListenerProxy final : public AsyncProxy<IOrvixSrvAsyncEventLocalizationListener> {
public:
    using AsyncProxy::AsyncProxy;
    ResultPair on_request(Context const& context, IAsyncEventLocalizationResponse* response, char const* locale,
                          ILocalizable const* localizable) override {
        if (response == nullptr || localizable == nullptr) return ResultPair(ErrorValue::INVALID_PARAMETER);
        sep::TypedValue sent;
        // The type alone is not enough: an unbound view is refused below with INVALID_PARAMETER,
        // before a holder exists.
        if (localizable->type() == ValueType::Message && localizable->as_message().bound()) {
            sent = sep::TypedValue(Message(localizable->as_message()));
        } else if (localizable->type() == ValueType::Alarm && localizable->as_alarm().bound()) {
            sent = sep::TypedValue(Alarm(localizable->as_alarm()));
        } else {
            return ResultPair(ErrorValue::INVALID_PARAMETER);
        }
        // A null locale becomes an empty one, because a `std::string` must not be built from a
        // null pointer.
        std::string const language = locale != nullptr ? locale : "";
        auto holder = std::make_shared<AsyncEventLocalizationData>(response, language, localizable);
        return send_async("IOrvixSrvEventLocalizationListener", "on_request", context,
                          {{"locale", sep::TypedValue(language.c_str())}, {"localizable", std::move(sent)}},
                          std::move(holder));
    }
};

}  // namespace

namespace dotnet_proxies {

// The proxy classes are local to this file, so these three functions are the way to create them,
// and callers see only the `ListenerProxy` base.
std::shared_ptr<ExtensionProcessDotnet::ListenerProxy> make_async_request_proxy(ExtensionProcessDotnet* process,
                                                                                std::string domain) {
    return std::make_shared<AsyncRequestListenerProxy>(process, std::move(domain));
}

std::shared_ptr<ExtensionProcessDotnet::ListenerProxy> make_async_http_proxy(ExtensionProcessDotnet* process,
                                                                             std::string domain) {
    return std::make_shared<AsyncHttpListenerProxy>(process, std::move(domain));
}

std::shared_ptr<ExtensionProcessDotnet::ListenerProxy> make_async_localization_proxy(ExtensionProcessDotnet* process,
                                                                                     std::string domain) {
    return std::make_shared<AsyncEventLocalizationListenerProxy>(process, std::move(domain));
}

}  // namespace dotnet_proxies

// `job` and `fallback` are alternatives that share one claim flag. The flag lives in a
// `shared_ptr` because the posted closure can outlast this call.
void ExtensionProcessDotnet::post_or_finish(std::function<void()> job, std::function<void()> fallback) {
    // The job and the end here race only when the pool stops right after the post; one of them runs.
    auto const claimed = std::make_shared<std::atomic<bool>>(false);
    if (!pool_.is_stopped()) {
        try {
            pool_.post([job, claimed] {
                // A job that starts late finds the flag already set by the fallback and does
                // nothing.
                if (!claimed->exchange(true)) job();
            });
        } catch (std::exception const&) {
            // Not posted: it ends below.
        }
        if (!pool_.is_stopped()) return;
    }
    // Reached when the pool was stopped beforehand or has stopped since the post. In the second
    // case the job may already have run, which the exchange detects.
    if (!claimed->exchange(true)) fallback();
}

}  // namespace OrvixSrv
