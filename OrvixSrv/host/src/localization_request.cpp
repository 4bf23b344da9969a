/*
 * Gathers the texts of one event for its subscribers' locales and then sends the event out.
 * LocalizationRequest settles delivery and printing in its constructor; run() then tries the
 * stored language texts and, if none is found, the localization listeners, whose asynchronous
 * answers come back through done(). These paths meet in distribute(), which runs under the
 * request's mutex and finally drops the request's reference to itself. SyncLocalizationRequest
 * fetches a single text for a caller that blocks until the answer or the time limit.
 */
#include "localization_request.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "Helper/log.h"
#include "Helper/string_helper.h"
#include "Helper/value_hash.h"
#include "host/ext_host.h"
#include "host/language_text.h"
#include "host/listener_call.h"
#include "host_names.h"
#include "requests/request_data.h"

namespace OrvixSrv::Localization {
namespace {

constexpr char kSessionIdMember[] = "sessionId";
constexpr char kLocalizedStringMember[] = "localizedString";
constexpr char kPayloadMember[] = "payload";

// Keeps the lines of concurrent events from interleaving.
Mutex& console_mutex() {
    // One mutex is shared by the whole process, because a request's own mutex cannot hold back
    // another request that prints at the same moment.
    static Mutex mutex;
    return mutex;
}

// Severity 1 shares the default with unknown numbers, so 1 and 9 both give "II" while 2 gives
// "WW".
char const* severity_code(int32_t severity) {
    switch (severity) {
    case -1: return "DD";
    case 0: return "VV";
    case 2: return "WW";
    case 3: return "EE";
    case 4: return "CC";
    default: return "II";
    }
}

// Every "{name}" of the text replaced by the parameter's text form, when the text has placeholders at all.
void replace_placeholders(std::string& text, uint64_t placeholders, ConstValueRef parameters) {
    // The smaller count is zero when the text has no placeholders or when there are no parameters;
    // either way there is nothing to replace.
    if (std::min<uint64_t>(placeholders, parameters.size()) == 0) return;
    for (auto const& [key, value] : parameters.get_object().entries()) {
        // A parameter without a value leaves its placeholder standing: with a = 3 and b unset,
        // "{a} of {b}" becomes "3 of {b}".
        if (!value.isset()) continue;
        Strings::replace_all(text, "{" + std::string(key) + "}", Strings::value_to_text(value));
    }
}

// The payload's parameters replaced by those a text was made with.
void set_payload_parameters(Value& answer, Value const& parameters) {
    ValueRef const payload = answer[kPayloadMember];
    if (!payload.bound()) return;
    if (payload.type() == ValueType::Message) {
        MessageView message = payload.get_message();
        message.parameters() = parameters;
    } else if (payload.type() == ValueType::Alarm) {
        AlarmView alarm = payload.get_alarm();
        alarm.parameters() = parameters;
    }
}

}  // namespace

void send_event_answer(SubscriptionInformation const& subscription, std::shared_ptr<RequestData> const& data,
                       Command command) {
    // try_emplace yields the group already present or a new one, so the command joins an existing
    // server group instead of replacing it.
    data->command_groups.try_emplace(kServerDomain, kServerDomain).first->second.add(std::move(command));
    // A connection takes precedence over a listener; a subscription with neither gets nothing.
    if (subscription.connection) {
        subscription.connection->send_answer(data);
    } else if (subscription.listener != nullptr) {
        subscription.listener->on_event(data);
    }
}

std::shared_ptr<LocalizationRequest> LocalizationRequest::create(ExtHost& host, Context const& context,
                                                                 Event const& event, EventLifetime lifetime) {
    return std::make_shared<LocalizationRequest>(host, context, event, lifetime);
}

LocalizationRequest::LocalizationRequest(ExtHost& host, Context const& context, Event const& event,
                                         EventLifetime lifetime)
    : host_(host), context_(context), event_(event), lifetime_(lifetime) {
    // Must come first, since the severity, the message flags and the print rules below all read
    // localizable_.
    bind_localizable();
    verbose_ = host_.lifecycle().start_flags().is_verbose();
    server_event_ = std::string_view(event_.domain()) == kServerDomain;
    if (localizable_ != nullptr && localizable_->type() == ValueType::Message) {
        ConstMessageView const message = localizable_->as_message();
        session_diag_ = is_session_diag_message(message);
        socket_message_ = is_session_message(message);
    }
    // A payload that is neither a message nor an alarm keeps the default severity 1 and is
    // therefore still matched against subscriptions.
    if (localizable_ != nullptr) severity_ = static_cast<int32_t>(localizable_->severity());

    // Diagnostic entries and the server's session and socket messages never reach subscriptions.
    if (severity_ >= 0 && !socket_message_) subscriptions_ = host_.events().matching_subscriptions(event_);
    pending_locales_ = subscriber_locales(subscriptions_);
    // One locale must be pending even without subscribers. With an empty set a synchronous
    // listener would count as asked although no text is ever stored, and the event would never be
    // distributed.
    if (pending_locales_.empty()) pending_locales_.insert(kEnglish);

    if (localizable_ != nullptr) {
        Lock const lock(*this);
        // The first rule that applies decides, so the order matters: a severity -1 entry outside a
        // diagnostics domain stays unprinted even in verbose mode.
        if (severity_ == -1 && !is_diagnostics_domain()) {
            print_ = false;
        } else if (!verbose_ && !host_.is_creator_or_ide_mode()) {
            print_ = false;
        } else if (session_diag_) {
            print_ = false;
        } else if (localizable_->type() == ValueType::Alarm && std::string_view(event_.name()) == kConfigurationHint) {
            // A hint is printed when it is raised, not on its other state changes, and not when
            // its name is disabled in the configuration. The one-shot threshold below does not
            // apply to it.
            ConstAlarmView const alarm = localizable_->as_alarm();
            print_ = alarm.alarm_state() == AlarmState::Raised &&
                     !host_.config_access().is_configuration_hint_disabled(alarm.name());
        } else {
            // In a one-shot run that is not verbose, severity 1 is held back and severity 2 or 3
            // is printed; with the verbose flag severity 1 is printed as well.
            print_ = !(host_.lifecycle().start_flags().is_one_shot() && !verbose_ && severity_ < 2);
        }
    }
    // all_of is true for an empty list, so an unprinted event without subscribers skips
    // localization too. It is still distributed, because use_language_texts() then reports that
    // nothing is left to ask.
    skip_localization_ = !print_ && std::all_of(subscriptions_.begin(), subscriptions_.end(),
                                                [](SubscriptionInformation const& s) { return s.no_localization; });
}

LocalizationRequest::~LocalizationRequest() = default;

// localizable_ points at the adapter stored inside localizable_view_, which in turn looks into
// event_. Both are reset first, so an unbound payload or one of another type leaves null. A rebind
// replaces the adapter, so a pointer taken earlier must not be used after it.
void LocalizationRequest::bind_localizable() {
    ValueRef const payload = event_.payload();
    localizable_view_ = std::monostate();
    localizable_ = nullptr;
    if (!payload.bound()) return;
    if (payload.type() == ValueType::Message) {
        localizable_ = &localizable_view_.emplace<WritableLocalizable<MessageView>>(payload.get_message());
    } else if (payload.type() == ValueType::Alarm) {
        localizable_ = &localizable_view_.emplace<WritableLocalizable<AlarmView>>(payload.get_alarm());
    }
}

bool LocalizationRequest::is_diagnostics_domain() {
    // The configuration is consulted once per request; later calls reuse the stored result.
    if (!diagnostics_domain_known_) {
        diagnostics_domain_ =
            localizable_ != nullptr && host_.config_access().is_diagnostics_domain(localizable_->domain());
        diagnostics_domain_known_ = true;
    }
    return diagnostics_domain_;
}

ErrorValue LocalizationRequest::run() {
    // use_language_texts() takes and releases the mutex itself. It has to run before the Lock
    // below, because the mutex is not recursive.
    if (use_language_texts()) {
        Lock const lock(*this);
        distribute();
        return ErrorValue::SUCCESS;
    }
    Lock const lock(*this);
    // An asynchronous listener gets a plain pointer to this request, and the caller may let go of
    // it before the answer comes. This reference keeps it alive until distribute() resets it.
    self_ = shared_from_this();
    // SKIP means that no answer is on its way, so the event goes out now. On SUCCESS, distribution
    // is left to the last stored text or to the time limit.
    if (ask_listeners() == ErrorValue::SKIP) distribute();
    return ErrorValue::SUCCESS;
}

bool LocalizationRequest::use_language_texts() {
    Lock const lock(*this);
    // Returning here for null also protects ask_listeners(), which uses localizable_ unchecked.
    if (localizable_ == nullptr || skip_localization_) return true;
    if (severity_ == -1 && (server_event_ || !is_diagnostics_domain())) return true;

    bool found = false;
    std::string const domain = localizable_->domain();
    std::string const key = localizable_->name();
    for (std::string const& locale : pending_locales_) {
        LanguageText text = host_.events().find_language_text(locale, domain, key);
        if (text.text.empty() && locale != kEnglish) text = host_.events().find_language_text(kEnglish, domain, key);
        if (text.text.empty()) continue;
        // An English fallback is stored under the locale that was asked for. One hit is enough to
        // leave the listeners out: with "de" and "fr" pending and a text for "de" alone, "fr" gets
        // the key as its text.
        texts_.insert_or_assign(locale, std::move(text));
        found = true;
    }
    return found;
}

ErrorValue LocalizationRequest::ask_listeners() {
    std::vector<Listener> const records = host_.get_listeners_of_types(
        {ListenerType::AsyncEventLocalization, ListenerType::EventLocalization}, localizable_->domain());
    Context const listener_context(event_.domain());
    bool asked_any = false;
    for (Listener const& record : records) {
        if (record.listener == nullptr) continue;
        asked_any = true;
        if (record.type == ListenerType::AsyncEventLocalization) {
            while (!pending_locales_.empty()) {
                std::string const locale = *pending_locales_.begin();
                // The call runs with the request's mutex held. An answer from another thread waits
                // at the mutex until this step has finished, and one from this thread is posted by
                // done().
                ResultPair const asked = gated_invoke<IOrvixSrvAsyncEventLocalizationListener, ResultPair>(
                    record, host_.shutdown_timeout(), [&](IOrvixSrvAsyncEventLocalizationListener& listener) {
                        return listener.on_request(listener_context, this, locale.c_str(), localizable_);
                    });
                // Erased whether or not the listener accepts, so a refused locale is not asked
                // again and the loop moves on. Once the last locale is erased, its answer finds
                // the set empty and triggers the distribution.
                pending_locales_.erase(locale);
                if (asked.result() == ErrorValue::SUCCESS) {
                    // One locale is outstanding at a time; take_answer() asks for the next. With
                    // "de" and "fr" pending, "de" is asked here and "fr" after the answer for
                    // "de".
                    arm_time_limit();
                    return ErrorValue::SUCCESS;
                }
            }
            // The listener refused all remaining locales. Records after it are not tried, and the
            // caller distributes with the texts gathered so far.
            return ErrorValue::SKIP;
        }
        if (record.type == ListenerType::EventLocalization) {
            while (!pending_locales_.empty() && !distributed_) {
                // A copy is needed, because the erase below destroys the set's element while
                // store_text() still uses the name.
                std::string const locale = *pending_locales_.begin();
                String text;
                ErrorValue const asked = gated_invoke<IOrvixSrvEventLocalizationListener, ErrorValue>(
                    record, host_.shutdown_timeout(), [&](IOrvixSrvEventLocalizationListener& listener) {
                        return listener.on_request(listener_context, locale.c_str(), localizable_, &text);
                    });
                std::string made;
                // A successful call with a blank text yields the key. A failed call leaves `made`
                // empty, which is stored too and which text_for_locale() treats as missing, so it
                // falls back to English.
                if (asked == ErrorValue::SUCCESS) {
                    char const* const given = text.name();
                    made = given != nullptr && *given != '\0' ? given : localizable_->name();
                }
                // Must precede store_text(), which distributes when it finds no pending locale; in
                // the other order the last text would not send the event.
                pending_locales_.erase(locale);
                store_text(locale, localizable_, made);
            }
        }
    }
    // Records without a listener object ask nobody: the event must still go out, not wait for an answer
    // that no one will give.
    return asked_any ? ErrorValue::SUCCESS : ErrorValue::SKIP;
}

ResultPair LocalizationRequest::done(ErrorValue, Context const&, char const* locale, IWritableLocalizable* object,
                                     String* text) {
    if (object == nullptr || text == nullptr) return ResultPair();
    // distribute() drops self_, which may be the last other reference. This one keeps the object
    // and its mutex alive until the call returns.
    std::shared_ptr<LocalizationRequest> const hold = shared_from_this();
    // Both strings are copied because the posted job runs after this call has returned, when the
    // listener's buffers may be gone.
    std::string const for_locale = locale != nullptr ? locale : "";
    std::string const given = text->name() != nullptr ? text->name() : "";
    // The owner is read without the mutex, hence the atomic. The comparison is reliable because a
    // thread's own id is stored there by that thread alone, while it holds the lock.
    if (mutex_owner_.load() == std::this_thread::get_id()) {
        // An answer from inside on_request on the thread that asked: the request's mutex is held by this very
        // call chain, so the answer is taken on the pool once the asking step has let go. The object handed
        // back is the request's own, which lives as long as the request.
        host_.threading().post([hold, for_locale, given] { hold->take_answer(for_locale, hold->localizable_, given); });
        return ResultPair();
    }
    return take_answer(for_locale, object, given);
}

ResultPair LocalizationRequest::take_answer(std::string const& locale, IWritableLocalizable* object,
                                            std::string const& text) {
    Lock const lock(*this);
    // Reached after the time limit or after a finished distribution. The flag shows the host,
    // through answered_late(), that the awaited answer has come.
    if (distributed_) {
        answered_late_.store(true);
        return ResultPair(ErrorValue::UNEXPECTED);
    }
    ErrorValue const stored = store_text(locale, object, text);
    // Continues the chain with the next locale. If the text just stored was the last one,
    // store_text() has already distributed and this is skipped.
    if (!distributed_ && !pending_locales_.empty()) {
        if (ask_listeners() == ErrorValue::SKIP) distribute();
    }
    return ResultPair(stored);
}

ErrorValue LocalizationRequest::store_text(std::string const& locale, IWritableLocalizable* object,
                                           std::string const& text) {
    if (object == nullptr) return ErrorValue::SUCCESS;
    // The first text for a locale counts; a second answer for it is refused and changes nothing.
    if (done_ || texts_.contains(locale)) return ErrorValue::UNEXPECTED;
    texts_.emplace(locale, LanguageText{text, placeholder_count(text), 0.0, false});
    if (texts_.size() == 1 && !pending_locales_.empty()) {
        ConstValueRef const parameters = static_cast<ILocalizable const*>(object)->parameters();
        auto const hash = static_cast<int32_t>(Hash::value_hash(parameters));
        locale_parameter_hash_.try_emplace(locale, hash);
        parameters_by_hash_.try_emplace(hash, Value(parameters));
    }
    if (pending_locales_.empty()) {
        done_ = true;
        return distribute();
    }
    return ErrorValue::SUCCESS;
}

std::string LocalizationRequest::text_for_locale(std::string const& locale, Value* answer) {
    LanguageText const* entry = nullptr;
    auto const found = texts_.find(locale);
    // An entry with an empty text counts as missing, so a failed answer does not hide the English
    // text.
    if (found != texts_.end() && !found->second.text.empty()) entry = &found->second;
    if (entry == nullptr && locale != kEnglish) {
        auto const english = texts_.find(kEnglish);
        if (english != texts_.end() && !english->second.text.empty()) entry = &english->second;
    }
    if (entry == nullptr) return localizable_->name();

    Value kept;
    bool have_kept = false;
    if (auto const hash = locale_parameter_hash_.find(locale); hash != locale_parameter_hash_.end()) {
        if (auto const parameters = parameters_by_hash_.find(hash->second); parameters != parameters_by_hash_.end()) {
            kept = parameters->second;
            have_kept = true;
        }
    }
    // Without parameters kept for this locale, the object's present ones are used.
    if (!have_kept) kept = Value(static_cast<ILocalizable const*>(localizable_)->parameters());
    if (answer != nullptr) set_payload_parameters(*answer, kept);

    // Works on a copy, since the stored text must keep its placeholders for the next subscriber
    // with the same locale.
    std::string text = entry->text;
    replace_placeholders(text, entry->placeholders, kept);
    return text;
}

ErrorValue LocalizationRequest::distribute() {
    if (distributed_) return ErrorValue::SUCCESS;
    // Set before anything is sent, so that a further call under the same lock returns at once.
    distributed_ = true;
    done_ = true;

    // Session and domain are filled in from the request's context when the event has none, before
    // the console line and the listeners use them.
    if (*static_cast<Event const&>(event_).session().id() == '\0') event_.set_session(context_.session());
    if (*event_.domain() == '\0') event_.set_domain(context_.domain());
    // Writing the envelope may move the payload's node: the view is taken again.
    bind_localizable();

    if (print_) {
        std::string text;
        if (localizable_ != nullptr) {
            text = text_for_locale(context_.session().locale(), nullptr);
            if (text.empty()) text = localizable_->name();
        } else {
            text = event_.name();
        }
        // For severity 2, domain "X" and text "Low", the line is "[WW X] Low". It is built before
        // the console mutex is taken, which keeps that lock short.
        std::string const line =
            std::string("[") + severity_code(severity_) + " " + event_.domain() + "] " + text + "\n";
        // Severities 3 and 4 go to stderr for the server's own events; the same severities from
        // another domain go to stdout.
        bool const to_error = server_event_ && (severity_ == 3 || severity_ == 4);
        MutexLock const console(console_mutex());
        std::FILE* const stream = to_error ? stderr : stdout;
        std::fwrite(line.data(), 1, line.size(), stream);
        // Flushed while the mutex is still held, so lines to the two streams leave in the order in
        // which the requests took it.
        std::fflush(stream);
    }

    host_.events().notify_event_listeners(context_, event_, lifetime_, false);
    if (severity_ >= 0) deliver_to_subscriptions();
    // Ends the request's reference to itself, without which it would never be freed. The callers
    // hold another reference, so the object outlasts this line and the release of the lock.
    self_.reset();
    return ErrorValue::SUCCESS;
}

void LocalizationRequest::deliver_to_subscriptions() {
    // Once the host is stopping, subscribers get nothing, although the console line and the event
    // listeners have already been served.
    if (subscriptions_.empty() || host_.is_stopping()) return;
    for (SubscriptionInformation const& subscription : subscriptions_) {
        std::shared_ptr<RequestData> const data = RequestData::create();
        data->id = subscription.id;
        data->customer_data = subscription.customer_data;
        data->request_type = RequestData::kEvent;
        Command command(kSubscribeEvents);

        // The event is converted anew for each subscription, because the localized string and the
        // payload's parameters can differ by locale. The struct form allows members to be added.
        Value read(static_cast<ConstEventView>(event_));
        read.convert(ValueType::Struct);
        // Replaces the event's own session id, so that it is not passed on to subscribers.
        read.ensure_object().insert_or_update(kSessionIdMember, Value(""));

        std::string const locale =
            subscription.connection ? subscription.connection->session().locale() : subscription.listener->locale();
        if (localizable_ != nullptr) {
            // Passing `read` gives this subscriber's payload the parameters that belong to its
            // text. It has to happen before `read` is moved into the command.
            std::string text = text_for_locale(locale, &read);
            if (text.empty()) text = localizable_->name();
            read.ensure_object().insert_or_update(kLocalizedStringMember, Value(text.c_str()));
        }
        command.set_read_value(std::move(read));
        send_event_answer(subscription, data, std::move(command));
    }
}

void LocalizationRequest::arm_time_limit() {
    // Armed with the first accepted question and not again, so the limit covers the wait for all
    // locales together, not for each one.
    if (time_limit_armed_) return;
    time_limit_armed_ = true;
    // A weak pointer keeps the timer from prolonging the life of a request that has already
    // finished.
    std::weak_ptr<LocalizationRequest> const weak = weak_from_this();
    host_.threading().post_delayed(host_.events().localization_timeout().count(), [weak](TimerError) {
        if (std::shared_ptr<LocalizationRequest> const request = weak.lock()) request->time_limit_passed();
    });
}

// The timer and the last answer compete for the mutex. If the answer wins, this returns without
// effect; if the timer wins, take_answer() refuses the answer.
void LocalizationRequest::time_limit_passed() {
    Lock const lock(*this);
    if (distributed_) return;
    // The listener still owes one answer; the host keeps the request for it, so that it is refused rather
    // than written into freed memory.
    pending_locales_.clear();
    host_.events().keep_abandoned_response(shared_from_this());
    distribute();
}

// ---- SyncLocalizationRequest

SyncLocalizationRequest::SyncLocalizationRequest(ExtHost& host, Context const& context, ILocalizable* localizable)
    : host_(host), context_(context), localizable_(localizable) {}

// Blocks the calling thread and returns an empty String when no text was obtained. The object must
// be owned by a shared_ptr, since this method and done() call shared_from_this().
String SyncLocalizationRequest::run() {
    if (localizable_ == nullptr) return String();
    std::string const locale = context_.session().locale();
    std::vector<Listener> const records = host_.get_listeners_of_types(
        {ListenerType::AsyncEventLocalization, ListenerType::EventLocalization}, localizable_->domain());
    Context const listener_context(localizable_->domain());
    for (Listener const& record : records) {
        if (record.listener == nullptr) continue;
        if (record.type == ListenerType::AsyncEventLocalization) {
            // mutex_ is not held here, so a listener may call done() from inside on_request; the
            // wait below then returns at once.
            ResultPair const asked = gated_invoke<IOrvixSrvAsyncEventLocalizationListener, ResultPair>(
                record, host_.shutdown_timeout(), [&](IOrvixSrvAsyncEventLocalizationListener& listener) {
                    return listener.on_request(listener_context, this, locale.c_str(), localizable_);
                });
            // A refusal ends the search, unlike a failing synchronous listener, after which the
            // next record is tried.
            if (asked.result() != ErrorValue::SUCCESS) return String();
            if (answered_.wait_for(host_.events().localization_timeout()) != std::future_status::ready) {
                MutexLock const lock(mutex_);
                // The answer may arrive between the end of the wait and this lock. In that case it
                // is used as if it had come in time.
                if (!fulfilled_) {
                    // The caller goes on without the text; the host keeps this object for the late answer.
                    abandoned_ = true;
                    host_.events().keep_abandoned_response(shared_from_this());
                    return String();
                }
            }
            // done() writes the result and the text under this mutex, so they are read under it as
            // well.
            MutexLock const lock(mutex_);
            if (result_ != ErrorValue::SUCCESS) return String();
            char const* const given = text_.name();
            return given != nullptr && *given != '\0' ? text_ : String(localizable_->name());
        }
        if (record.type == ListenerType::EventLocalization) {
            // A synchronous listener is handed a writable object: the caller's own, or a copy of a view.
            auto* writable = dynamic_cast<IWritableLocalizable*>(localizable_);
            // Declared outside the branches so that a copy lives until the listener call is over;
            // `writable` may point into one of them.
            std::optional<Message> message_copy;
            std::optional<Alarm> alarm_copy;
            if (writable == nullptr && localizable_->type() == ValueType::Message) {
                writable = &message_copy.emplace(localizable_->as_message());
            } else if (writable == nullptr && localizable_->type() == ValueType::Alarm) {
                writable = &alarm_copy.emplace(localizable_->as_alarm());
            }
            String text;
            ErrorValue const asked = gated_invoke<IOrvixSrvEventLocalizationListener, ErrorValue>(
                record, host_.shutdown_timeout(), [&](IOrvixSrvEventLocalizationListener& listener) {
                    return listener.on_request(listener_context, locale.c_str(), writable, &text);
                });
            if (asked != ErrorValue::SUCCESS) continue;
            char const* const given = text.name();
            return given != nullptr && *given != '\0' ? text : String(localizable_->name());
        }
    }
    return String();
}

ResultPair SyncLocalizationRequest::done(ErrorValue result, Context const&, char const*, IWritableLocalizable*,
                                         String* text) {
    // The host may let go of an abandoned request once it has answered; it must last until this call ends.
    std::shared_ptr<SyncLocalizationRequest> const hold = shared_from_this();
    MutexLock const lock(mutex_);
    if (abandoned_) {
        answered_late_.store(true);
        return ResultPair(ErrorValue::UNEXPECTED);
    }
    result_ = result;
    text_ = text != nullptr ? *text : String();
    // A promise accepts one value and throws on a second set_value, so a repeated answer must not
    // reach it.
    if (!fulfilled_) {
        fulfilled_ = true;
        // Result and text are stored before this wakes run(), which then waits at the mutex until
        // this call lets go.
        answer_.set_value(true);
    }
    return ResultPair();
}

}  // namespace OrvixSrv::Localization
