#pragma once

// The host's object for one sent event: it decides once whom the event reaches and in which locales its
// text is needed, gathers those texts from the language texts or the domain's localization listeners
// (possibly asynchronously), and then distributes the event exactly once: the console line, the event
// listeners and the matching subscriptions.
//
// An asynchronous localization listener is not trusted to answer: after the host's localization time limit
// the event goes out with the texts it has, and the request is kept alive by the host so that a late answer
// finds an object that refuses it instead of freed memory. An answer given from inside on_request on the
// listener's own thread would meet the request's own (non-recursive) mutex; it is posted to the host pool.

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrvExt.h"
#include "host/language_text.h"
#include "objects/subscription_information.h"

namespace OrvixSrv {

class ExtHost;
struct RequestData;

namespace Localization {

// Sends one subscriber its event answer: the command joins the server domain's group of `data`, which goes to
// the subscribing connection or to the internal subscriber.
void send_event_answer(SubscriptionInformation const& subscription, std::shared_ptr<RequestData> const& data,
                       Command command);

// A responder handed to an asynchronous localization listener that did not answer in time: the host keeps
// it until its one outstanding answer has come.
class IAbandonedResponse {
public:
    IAbandonedResponse() = default;
    IAbandonedResponse(IAbandonedResponse const&) = delete;
    IAbandonedResponse& operator=(IAbandonedResponse const&) = delete;
    virtual ~IAbandonedResponse() = default;

    virtual bool answered_late() const noexcept = 0;
};

// A message or an alarm inside an event's payload, seen as a writable localizable object.
template <class View>
class WritableLocalizable final : public IWritableLocalizable {
public:
    explicit WritableLocalizable(View view) noexcept : view_(view) {}

    char const* name() const override { return view_.name(); }
    char const* domain() const override { return view_.domain(); }
    ConstValueRef parameters() const override { return view_.parameters(); }
    ValueRef parameters() override { return view_.parameters(); }
    ValueType type() const override { return view_.type(); }
    ConstMessageView as_message() const override { return view_.as_message(); }
    ConstAlarmView as_alarm() const override { return view_.as_alarm(); }
    Severity severity() const override { return view_.severity(); }

private:
    View view_;
};

class LocalizationRequest final : public IAsyncEventLocalizationResponse,
                                  public IAbandonedResponse,
                                  public std::enable_shared_from_this<LocalizationRequest> {
public:
    // Always made shared: its answers and its time limit reach it through shared pointers.
    static std::shared_ptr<LocalizationRequest> create(ExtHost& host, Context const& context, Event const& event,
                                                       EventLifetime lifetime);
    LocalizationRequest(ExtHost& host, Context const& context, Event const& event, EventLifetime lifetime);
    ~LocalizationRequest();

    // The localization steps; they end, at once or when the last awaited answer has come, in the
    // distribution.
    ErrorValue run();

    // IAsyncEventLocalizationResponse: an asynchronous listener's answer for one locale.
    ResultPair done(ErrorValue result, Context const& context, char const* locale, IWritableLocalizable* localizable,
                    String* text) override;

    bool answered_late() const noexcept override { return answered_late_.load(); }

    // What the request decided when it was made.
    bool print() const noexcept { return print_; }
    bool skip_localization() const noexcept { return skip_localization_; }
    std::vector<SubscriptionInformation> const& subscriptions() const noexcept { return subscriptions_; }

private:
    // Holds the mutex and tells done() which thread holds it.
    class SCOPED_CAPABILITY Lock {
    public:
        explicit Lock(LocalizationRequest& request) ACQUIRE(request.mutex_) : request_(request) {
            request_.mutex_.lock();
            request_.mutex_owner_.store(std::this_thread::get_id());
        }
        ~Lock() RELEASE() {
            request_.mutex_owner_.store(std::thread::id());
            request_.mutex_.unlock();
        }
        Lock(Lock const&) = delete;
        Lock& operator=(Lock const&) = delete;

    private:
        LocalizationRequest& request_;
    };

    void bind_localizable();
    bool is_diagnostics_domain();
    // True when nothing more is to be asked: nothing to localize, or a language text for some locale.
    bool use_language_texts();
    // 0, or SKIP when no listener took the request.
    ErrorValue ask_listeners() REQUIRES(mutex_);
    ErrorValue store_text(std::string const& locale, IWritableLocalizable* object, std::string const& text)
        REQUIRES(mutex_);
    // The text for a locale ("en", then the key when it has none); with `answer`, that answer's payload gets
    // the parameters the text was made with.
    std::string text_for_locale(std::string const& locale, Value* answer) REQUIRES(mutex_);
    // Once per request.
    ErrorValue distribute() REQUIRES(mutex_);
    void deliver_to_subscriptions() REQUIRES(mutex_);
    // The locked part of an answer.
    ResultPair take_answer(std::string const& locale, IWritableLocalizable* object, std::string const& text);
    void arm_time_limit() REQUIRES(mutex_);
    void time_limit_passed();

    ExtHost& host_;
    Context context_;
    Event event_;
    std::variant<std::monostate, WritableLocalizable<MessageView>, WritableLocalizable<AlarmView>> localizable_view_;
    IWritableLocalizable* localizable_ = nullptr;
    Mutex mutex_;
    std::map<std::string, LanguageText> texts_ GUARDED_BY(mutex_);
    std::set<std::string> pending_locales_ GUARDED_BY(mutex_);
    EventLifetime lifetime_;
    std::vector<SubscriptionInformation> subscriptions_;
    std::shared_ptr<LocalizationRequest> self_ GUARDED_BY(mutex_);
    std::atomic<std::thread::id> mutex_owner_{};
    bool diagnostics_domain_ = false;
    bool diagnostics_domain_known_ = false;
    std::map<std::string, int32_t> locale_parameter_hash_ GUARDED_BY(mutex_);
    std::map<int32_t, Value> parameters_by_hash_ GUARDED_BY(mutex_);
    bool done_ GUARDED_BY(mutex_) = false;
    bool skip_localization_ = false;
    bool verbose_ = false;
    bool print_ = false;
    bool server_event_ = false;
    bool session_diag_ = false;
    bool socket_message_ = false;
    int32_t severity_ = 1;
    // Distribution happens once, whichever path gets there first (the last answer or the time limit).
    bool distributed_ GUARDED_BY(mutex_) = false;
    bool time_limit_armed_ GUARDED_BY(mutex_) = false;
    std::atomic<bool> answered_late_{false};
};

// try_localize's request to the domain's localization listeners for one object, waited for at most the
// host's localization time limit. Shared, so that an answer after the caller gave up finds it.
class SyncLocalizationRequest final : public IAsyncEventLocalizationResponse,
                                      public IAbandonedResponse,
                                      public std::enable_shared_from_this<SyncLocalizationRequest> {
public:
    SyncLocalizationRequest(ExtHost& host, Context const& context, ILocalizable* localizable);

    String run();
    ResultPair done(ErrorValue result, Context const& context, char const* locale, IWritableLocalizable* localizable,
                    String* text) override;
    bool answered_late() const noexcept override { return answered_late_.load(); }

private:
    ExtHost& host_;
    Mutex mutex_;
    Context context_;
    ILocalizable* localizable_;
    std::promise<bool> answer_;
    std::future<bool> answered_ = answer_.get_future();
    ErrorValue result_ GUARDED_BY(mutex_) = ErrorValue::SUCCESS;
    String text_ GUARDED_BY(mutex_);
    bool fulfilled_ GUARDED_BY(mutex_) = false;
    bool abandoned_ GUARDED_BY(mutex_) = false;
    std::atomic<bool> answered_late_{false};
};

}  // namespace Localization
}  // namespace OrvixSrv
