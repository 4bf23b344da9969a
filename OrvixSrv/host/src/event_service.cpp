// The host's event service: send, the delivery to the event listeners, the localization of single objects,
// the event subscriptions, the alarm notifications and temporary events of a domain, and the event list of
// the default event extension.

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/log.h"
#include "Helper/request_helpers.h"
#include "Helper/string_helper.h"
#include "Helper/uuid.h"
#include "host/event_service.h"
#include "host/ext_host.h"
#include "host/listener_call.h"
#include "host_names.h"
#include "localization_request.h"
#include "requests/command_bits.h"
#include "requests/request_data.h"

namespace OrvixSrv {
namespace {

constexpr char kTemporaryEventsReset[] = "TEMPORARY_EVENTS_RESET";
constexpr char kDomainParameter[] = "domain";
constexpr char kListingFailed[] = "Unable to list events.";
constexpr char kPagingNotHandled[] = "Expected paging to be handled.";
constexpr char kFilterMapMember[] = "filterMap";
constexpr char kMaxEntriesMember[] = "maxEntries";
// The payload type Alarm of the event form (Message 0, Alarm 1, other 2).
constexpr int kPayloadTypeAlarm = 1;

// Setting the type makes this a list without elements rather than a value without a type, so a
// reader of a result finds a list even when nothing was filled in.
Value empty_vector() {
    Value vector;
    vector.set_type(ValueType::Vector);
    return vector;
}

// A listener call posted to the listener's strand, or to the pool for a record without one.
template <typename Job>
void post_to_listener(ExtHost& host, Listener const& record, Job&& job) {
    // The strand runs one listener's jobs one after the other in the order posted. Jobs that go
    // straight to the pool have no such order and may overlap.
    if (record.strand) {
        boost::asio::post(record.strand->strand, std::forward<Job>(job));
    } else {
        host.threading().post(std::forward<Job>(job));
    }
}

}  // namespace

// ---- Sending

ErrorValue EventService::send(Context const& context, ConstMessageView message, EventLifetime lifetime) {
    // A diagnostic entry outside the diagnostics domains, which no listener, subscription or console takes
    // (the same tests as notify_event_listeners and the localization request make), is dropped before an
    // event is built for it: the web server writes one for every request it handles.
    if (message.severity() == Severity::Diagnostics && !host_.config_access().is_diagnostics_domain(message.domain()) &&
        !host_.config_access().is_diagnostics_domain(context.domain()) && !takes_switched_diagnostics(message)) {
        return ErrorValue::SUCCESS;
    }
    Event const event = event_from_message(context, message);
    // The cast selects the overload for an event view, which does the actual sending.
    return send(context, static_cast<ConstEventView>(event), lifetime);
}

ErrorValue EventService::send(Context const& context, ConstEventView event, EventLifetime lifetime) {
    // A failure inside the distribution never reaches the sender.
    try {
        // The request gets its own Event copied from the view, so it does not depend on the
        // sender's object.
        Localization::LocalizationRequest::create(host_, context, Event(event), lifetime)->run();
    } catch (std::exception const&) {}
    // The result is SUCCESS even when the request threw, so it tells the sender nothing about
    // whether anyone received the event.
    return ErrorValue::SUCCESS;
}

void EventService::keep_abandoned_response(std::shared_ptr<Localization::IAbandonedResponse> response) {
    MutexLock const lock(abandoned_responses_mutex_);
    // Responses that were answered since the last call are dropped before the new one is added.
    // The list therefore does not keep growing with finished ones, although the last of them stay
    // until the next call.
    std::erase_if(abandoned_responses_, [](auto const& kept) { return kept->answered_late(); });
    abandoned_responses_.push_back(std::move(response));
}

// ---- Event listeners

std::vector<Listener> EventService::event_listeners_for(std::string const& domain, Severity severity) const {
    std::vector<Listener> records = host_.get_listeners(ListenerType::Event, nullptr);
    // The restrictions below concern diagnostics alone; an event of any other severity goes to
    // every registered event listener.
    if (severity != Severity::Diagnostics) return records;
    bool const server = domain == kServerDomain;
    std::erase_if(records, [server](Listener const& record) {
        if (!record.handle_diagnostics || record.listener == nullptr) return true;
        // The server's own diagnostics would travel to an extension process and come back as more of them.
        return server && record.domain && record.domain->process() != nullptr;
    });
    return records;
}

// Covers only what was posted to strands before the call: deliveries to a listener without a
// strand go to the pool and are not waited for. Called from a job on one of these strands, it
// would use up the whole limit, because the mark behind that job cannot run until the job returns.
void EventService::await_deliveries(std::chrono::milliseconds limit) const {
    // A listener's deliveries run in order on its strand: a mark posted behind them has run once they have.
    std::vector<std::future<void>> marks;
    for (Listener const& record : host_.get_listeners(ListenerType::Event, nullptr)) {
        if (!record.strand) continue;
        // The job shares ownership of the promise, so a mark that runs after the deadline still
        // has a valid object to set.
        auto mark = std::make_shared<std::promise<void>>();
        marks.push_back(mark->get_future());
        boost::asio::post(record.strand->strand, [mark] { mark->set_value(); });
    }
    // One deadline serves all marks: with a limit of 500 ms and three slow listeners the wait ends
    // after about 500 ms, not 1500. Running out of time is not reported.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (std::future<void> const& mark : marks) mark.wait_until(deadline);
}

bool EventService::takes_session_diagnostics() const {
    return host_.webserver_diagnostics() || host_.config_access().is_diagnostics_domain(kServerDomain);
}

bool EventService::takes_switched_diagnostics(ConstMessageView message) const {
    // Each switch lets through only its own kind of message, whatever domain the message belongs
    // to.
    return (host_.webserver_diagnostics() && is_session_message(message)) ||
           (host_.extension_process_diagnostics() && is_extension_process_message(message));
}

void EventService::notify_event_listeners(Context const& context, Event const& event, EventLifetime lifetime,
                                          bool removal) {
    ConstValueRef const payload = event.payload();
    bool const is_message = payload.type() == ValueType::Message;
    bool const is_alarm = payload.type() == ValueType::Alarm;
    ConstMessageView const message = payload.get_message();
    // A payload that is neither alarm nor message counts as Verbose, so the diagnostics test below
    // never drops it.
    Severity const severity = is_alarm     ? payload.get_alarm().severity()
                              : is_message ? message.severity()
                                           : Severity::Verbose;
    if (severity == Severity::Diagnostics && !host_.config_access().is_diagnostics_domain(event.domain())) {
        // The switches apply to messages only, so a diagnostics alarm outside the diagnostics
        // domains ends here.
        if (!is_message || !takes_switched_diagnostics(message)) return;
    }
    // Done before the listeners are collected, so a hint is recorded even when no event listener
    // is registered.
    if (std::string_view(event.name()) == kConfigurationHint && is_alarm) {
        config_.record_configuration_hint(event);
        // The handler clears only a hint it knows to be active, and learns that here, from the alarm it sent.
        config_.update_server_alarm(context, payload.get_alarm());
    }

    std::vector<Listener> const records = is_message || is_alarm ? event_listeners_for(event.domain(), severity)
                                                                 : host_.get_listeners(ListenerType::Event, nullptr);
    std::string instance;
    if (lifetime != EventLifetime::Persistent) {
        MutexLock const lock(domains_.mutex());
        // Uses find rather than domain_entry, so delivering an event for an unknown domain does
        // not create an entry for it. The instance id then stays empty, as it does for a
        // persistent event.
        auto const found = domains_.entries().find(event.domain());
        if (found != domains_.entries().end()) instance = found->second.instance_id;
    }
    // A removal refers to a temporary event of a particular domain instance. Without an instance
    // id there is nothing to tell the listeners, so no job is posted.
    if (removal && (lifetime == EventLifetime::Persistent || instance.empty())) return;

    for (Listener const& record : records) {
        // The job runs after this method may have returned, so it captures copies of the record,
        // context, event and id. Only the service itself is captured by pointer and has to outlive
        // the job.
        post_to_listener(host_, record, [this, record, context, event, instance, removal] {
            // Asked again when the job runs, since the host may have begun to stop while the job
            // was queued.
            if (host_.is_stopping()) return;
            gated_invoke<IOrvixSrvEventListener, ErrorValue>(
                record, host_.shutdown_timeout(), [&](IOrvixSrvEventListener& listener) {
                    String const id(instance.c_str());
                    return removal ? listener.on_remove_event(context, event, id)
                                   : listener.on_change(context, event, id);
                });
        });
    }
}

// ---- Localization of single objects and of a domain's texts

String EventService::try_localize(Context const& context, ILocalizable* localizable) {
    if (localizable == nullptr) return String();
    std::string const locale = context.session().locale();
    std::string const domain = localizable->domain();
    std::string const key = localizable->name();
    // The text is looked up in the session's locale first and then in kEnglish. Only when both
    // lack it does the slower path below build a request and wait for its answer.
    LanguageText found = find_language_text(locale, domain, key);
    if (found.text.empty() && locale != kEnglish) found = find_language_text(kEnglish, domain, key);
    if (found.text.empty()) {
        // No new request is started during a stop; the empty result makes localize fall back to
        // the object's name.
        if (host_.is_stopping()) return String();
        auto const request = std::make_shared<Localization::SyncLocalizationRequest>(host_, context, localizable);
        return request->run();
    }

    // The cast to const selects the read-only parameters().
    ConstValueRef const parameters = static_cast<ILocalizable const*>(localizable)->parameters();
    // Both counts must be above zero. A text with two placeholders and an object without
    // parameters gives min(2, 0) = 0, so the object view is not opened and the text is returned as
    // found.
    if (std::min<uint64_t>(found.placeholders, parameters.size()) > 0) {
        for (auto const& [name, value] : parameters.get_object().entries()) {
            // A parameter without a value leaves its placeholder standing in the text.
            if (!value.isset()) continue;
            std::string replacement;
            if (value.type() == ValueType::Message) {
                Message nested(value.get_message());
                // A message or alarm used as a parameter is localized in the same context, which
                // can recurse into its own parameters. Going through localize rather than
                // try_localize means that a nested object without a text contributes its name
                // instead of a gap.
                replacement = localize(context, &nested).name();
            } else if (value.type() == ValueType::Alarm) {
                Alarm nested(value.get_alarm());
                replacement = localize(context, &nested).name();
            } else {
                replacement = Strings::value_to_text(value);
            }
            // The parameter's name in braces is the search text: a parameter `count` fills
            // `{count}`.
            Strings::replace_all(found.text, "{" + std::string(name) + "}", replacement);
        }
    }
    return String(found.text.c_str());
}

String EventService::localize(Context const& context, ILocalizable* localizable) {
    String text = try_localize(context, localizable);
    char const* const made = text.name();
    // An empty String may give a null pointer or an empty text, so both are tested. The fallback
    // is the object's own name; a null object gets the empty String back.
    if (localizable != nullptr && (made == nullptr || *made == '\0')) return String(localizable->name());
    return text;
}

// ---- Subscriptions: client connections (SubscribeEvents) and the server's own subscribers, matched
// against every event when its request is made.

ErrorValue EventService::subscribe_connection_events(Context const& context, SubscriptionInformation info) {
    uint32_t const socket = context.session().socket_id();
    std::shared_ptr<IOrvixSrvSyncHost> const connection = sessions_.find_connection(socket);
    if (!connection) return ErrorValue::INVALID_POINTER;
    {
        MutexLock const lock(sessions_.request_mutex());
        // Requests and event subscriptions of a connection share one range of ids, because an
        // event answer carries the subscription's id just as a reply carries its request's.
        if (sessions_.has_request_id(socket, info.id)) return ErrorValue::ID_IN_USE;
    }
    info.connection = connection;
    return event_subscriptions_.write([&](EventSubscriptionTable* table, UpdateIndex) {
        auto& subscriptions = (*table)[socket];
        // The first subscription of an id stands: a client changes its filter with UpdateEventsSubscription.
        if (subscriptions.contains(info.id)) return ErrorValue::ID_IN_USE;
        // Counted per connection, so one client at its limit does not affect the others. The test
        // comes after the one for a known id, so a repeated id is reported as ID_IN_USE even at
        // the limit.
        if (subscriptions.size() >= kMaxEventSubscriptionsPerConnection) return ErrorValue::TOO_MANY_CONNECTIONS;
        subscriptions.emplace(info.id, info);
        return ErrorValue::SUCCESS;
    });
}

ErrorValue EventService::update_connection_subscription(Context const& context, double id,
                                                        std::string const& customer_data, ConstValueRef filter) {
    uint32_t const socket = context.session().socket_id();
    std::shared_ptr<IOrvixSrvSyncHost> const connection = sessions_.find_connection(socket);
    if (!connection) return ErrorValue::INVALID_PARAMETER;
    SubscriptionInformation info;
    info.connection = connection;
    info.customer_data = customer_data;
    info.id = id;
    // The filter is parsed before the table is touched, so a filter that is refused leaves the
    // existing subscription as it was.
    ResultPair const parsed = info.set_filter(filter);
    if (parsed.result() != ErrorValue::SUCCESS) return parsed.result();
    return event_subscriptions_.write([&](EventSubscriptionTable* table, UpdateIndex) {
        auto const subscriptions = table->find(socket);
        if (subscriptions == table->end()) return ErrorValue::INVALID_PARAMETER;
        auto const found = subscriptions->second.find(id);
        if (found == subscriptions->second.end()) return ErrorValue::INVALID_PARAMETER;
        // The whole subscription is replaced, customer data and connection included, not only its
        // filter. An unknown id is an error and is not added.
        found->second = info;
        return ErrorValue::SUCCESS;
    });
}

ErrorValue EventService::subscribe_events(IOrvixEvent* listener, Value const& filter) {
    SubscriptionInformation info;
    ResultPair const parsed = info.set_filter(filter);
    if (parsed.result() != ErrorValue::SUCCESS) return parsed.result();
    return subscribe_events(listener, info);
}

// Registers a subscriber inside the server under kInternalSubscriptionSocket, in the same table as
// the client connections, so matching and alarm delivery treat both alike.
ErrorValue EventService::subscribe_events(IOrvixEvent* listener, SubscriptionInformation const& info) {
    if (listener == nullptr) return ErrorValue::INVALID_POINTER;
    SubscriptionInformation copy = info;
    copy.listener = listener;
    // The id in the stored copy becomes 0, and that is what answers to this subscriber carry; the
    // caller's id serves only as the key in the table.
    copy.id = 0;
    double key = info.id;
    // An id of 0 asks for a generated key, so several subscribers that pass 0 do not replace each
    // other. An id such as 5 is used as given, and registering 5 again replaces the earlier
    // subscription, unlike for a connection, where the first one stands.
    if (std::abs(key) < std::numeric_limits<double>::epsilon()) key = ++internal_subscription_counter_;
    event_subscriptions_.write([&](EventSubscriptionTable* table, UpdateIndex) {
        (*table)[kInternalSubscriptionSocket].insert_or_assign(key, copy);
        return ErrorValue::SUCCESS;
    });
    return ErrorValue::SUCCESS;
}

ErrorValue EventService::unsubscribe_events(uint32_t socket_id, double id) {
    return event_subscriptions_.write([&](EventSubscriptionTable* table, UpdateIndex) {
        auto const subscriptions = table->find(socket_id);
        if (subscriptions == table->end() || subscriptions->second.erase(id) == 0) return ErrorValue::INVALID_PARAMETER;
        // The last subscription takes the socket's row with it, so the table keeps no empty rows
        // after unsubscribing.
        if (subscriptions->second.empty()) table->erase(subscriptions);
        return ErrorValue::SUCCESS;
    });
}

// Drops everything a socket has subscribed to in one write. A socket without subscriptions is not
// an error, so this can be called for any connection.
void EventService::remove_event_subscriptions(uint32_t socket_id) {
    event_subscriptions_.write([&](EventSubscriptionTable* table, UpdateIndex) {
        table->erase(socket_id);
        return ErrorValue::SUCCESS;
    });
}

void EventService::clear_event_subscriptions() {
    // Removes the server's own subscribers as well as those of the connections.
    event_subscriptions_.write([](EventSubscriptionTable* table, UpdateIndex) {
        table->clear();
        return ErrorValue::SUCCESS;
    });
}

// Returns copies, so the caller can deliver to them after the read section has ended.
std::vector<SubscriptionInformation> EventService::matching_subscriptions(Event const& event) const {
    return event_subscriptions_.read([&](EventSubscriptionTable const& table) {
        std::vector<SubscriptionInformation> matched;
        for (auto const& [socket, subscriptions] : table) {
            for (auto const& [id, subscription] : subscriptions) {
                FilterEventMatch const match = subscription.filter().match_event(event);
                // A filter that fails to evaluate counts as not matching; the other subscriptions
                // are still tested.
                if (match.result.result() == ErrorValue::SUCCESS && match.matched) matched.push_back(subscription);
            }
        }
        return matched;
    });
}

bool EventService::has_event_subscription(uint32_t socket_id, double id) const {
    return event_subscriptions_.read([&](EventSubscriptionTable const& table) {
        auto const subscriptions = table.find(socket_id);
        return subscriptions != table.end() && subscriptions->second.contains(id);
    });
}

std::size_t EventService::event_subscription_count(uint32_t socket_id) const {
    return event_subscriptions_.read([&](EventSubscriptionTable const& table) -> std::size_t {
        auto const subscriptions = table.find(socket_id);
        return subscriptions != table.end() ? subscriptions->second.size() : 0;
    });
}

// ---- Alarm notifications and temporary events

ErrorValue EventService::notify_listener(Context const& context, AlarmChangeType change, ConstAlarmView alarm) {
    if (host_.is_stopping()) return ErrorValue::SHUTDOWN;
    std::shared_ptr<StrandWithKeepalive> strand;
    {
        MutexLock const lock(domains_.mutex());
        // domain_entry adds an entry for an unknown domain, so there is a strand to post to even
        // when the alarm comes before the domain is registered. The registry's mutex is held just
        // for this lookup.
        strand = domains_.domain_entry(alarm.domain()).strand;
    }
    // Changes of one domain's alarms run in order on its strand, so a Raise is handled before the
    // Dispose posted after it. The alarm is copied because the view may no longer be valid when
    // the job runs.
    boost::asio::post(strand->strand,
                      [this, context, change, copy = Alarm(alarm)] { handle_alarm_change(context, change, copy); });
    return ErrorValue::SUCCESS;
}

void EventService::handle_alarm_change(Context const& context, AlarmChangeType change, Alarm const& alarm) {
    // The alarm is wrapped in an event, since listeners and subscription filters both work on
    // events.
    Event event;
    event.set_name(alarm.name());
    event.set_time_received(Timestamp::now());
    event.set_domain(alarm.domain());
    event.set_payload(Value(static_cast<ConstAlarmView>(alarm)));
    event.set_session(context.session());
    notify_event_listeners(context, event, EventLifetime::Temporary, false);

    // The subscriptions are copied first: localizing may wait for a listener and handing over reaches
    // connections and subscribers, none of which may run inside the registry's read section (one that
    // writes the registry would wait for itself).
    bool const raised = change == AlarmChangeType::Raise;
    std::vector<SubscriptionInformation> const subscribers =
        event_subscriptions_.read([&](EventSubscriptionTable const& table) {
            std::vector<SubscriptionInformation> copies;
            for (auto const& [socket, subscriptions] : table) {
                for (auto const& [id, subscription] : subscriptions) {
                    // Change and Dispose reach every subscriber, so that one that saw an alarm sees its end.
                    if (raised) {
                        // Only a Raise is tested against the filter, and one that cannot be
                        // evaluated leaves the subscriber out.
                        FilterEventMatch const match = subscription.filter().match_event(event);
                        if (match.result.result() != ErrorValue::SUCCESS || !match.matched) continue;
                    }
                    copies.push_back(subscription);
                }
            }
            return copies;
        });

    for (SubscriptionInformation const& subscription : subscribers) {
        std::shared_ptr<RequestData> const data = RequestData::create();
        data->id = subscription.id;
        data->request_type = RequestData::kEvent;

        Context subscriber(context.domain());
        // Each subscriber's own session goes into the context, so the alarm is localized once per
        // subscriber, in that session's locale. A subscription without a connection belongs to a
        // subscriber inside the server, which supplies the session instead.
        subscriber.set_session(subscription.connection ? subscription.connection->session()
                                                       : subscription.listener->session());
        // localize takes a pointer to a modifiable object, and the alarm passed in is const, hence
        // the copy.
        Alarm localizable(alarm);
        String const text = localize(subscriber, &localizable);

        Value read;
        read.set_type(ValueType::Struct);
        // The view writes through to `read`, so the members inserted here are in the value that is
        // moved into the command below.
        ObjectView const members = read.get_object();
        members.insert("payloadType", Value(kPayloadTypeAlarm));
        members.insert("payload", Value(static_cast<ConstAlarmView>(alarm)));
        members.insert("changeType", Value(static_cast<int>(change)));
        members.insert("domain", Value(event.domain()));
        members.insert("name", Value(event.name()));
        members.insert("timeReceived", Value(event.time_received()));
        members.insert("localizedString", Value(text.name()));
        members.insert("sessionId", Value(""));
        Command command(kSubscribeEvents);
        command.set_read_value(std::move(read));
        Localization::send_event_answer(subscription, data, std::move(command));
    }
}

ErrorValue EventService::remove_temporary_event(Context const& context, Event event) {
    if (host_.is_stopping()) return ErrorValue::SHUTDOWN;
    std::shared_ptr<StrandWithKeepalive> strand;
    {
        MutexLock const lock(domains_.mutex());
        strand = domains_.domain_entry(event.domain()).strand;
    }
    // Posted to the same strand as the domain's alarm changes, so a removal cannot overtake a
    // change that was queued earlier.
    boost::asio::post(strand->strand, [this, context, event = std::move(event)] {
        notify_event_listeners(context, event, EventLifetime::Temporary, true);
    });
    return ErrorValue::SUCCESS;
}

ErrorValue EventService::reset_temporary_events(Context const& context) {
    HostState const state = host_.host_state();
    // A host that has stopped or failed has no exchange of alarms to restart, and the call counts
    // as done.
    if (state == HostState::Stopped || state == HostState::Failed) return ErrorValue::SUCCESS;
    std::string const domain = context.domain();
    std::string instance;
    {
        MutexLock const lock(domains_.mutex());
        DomainEntry& entry = domains_.domain_entry(domain);
        // A new id separates the temporary events that follow from those before the reset. A
        // domain that is not Online keeps the id it has.
        if (entry.status == DomainEntryStatus::Online) entry.instance_id = generate_uuid();
        instance = entry.instance_id;
    }

    std::vector<Listener> const providers = host_.get_listeners(ListenerType::AlarmProvider, nullptr);
    std::vector<Listener> const listeners = host_.get_listeners(ListenerType::Event, nullptr);
    // Finds the resetting domain's own record, and only while its domain object is Initialized. A
    // null result skips the matching half of the exchange below. The pointer leads into the
    // vector, so both vectors have to live until the exchange is over.
    auto const own = [&](std::vector<Listener> const& records) -> Listener const* {
        for (Listener const& record : records) {
            if (record.name == domain && record.domain && record.domain->state() == DomainState::Initialized) {
                return &record;
            }
        }
        return nullptr;
    };
    Listener const* const own_provider = own(providers);
    Listener const* const own_listener = own(listeners);
    auto const initial_list = [&](Listener const& provider, Value& list) {
        list = empty_vector();
        // Runs in the calling thread and fills the list before returning, whereas handing a list
        // over is posted to the receiving listener.
        return gated_invoke<IOrvixSrvAlarmProviderListener, ErrorValue>(
            provider, host_.shutdown_timeout(), [&](IOrvixSrvAlarmProviderListener& listener) {
                return listener.on_initial_list_events(system_context_, list);
            });
    };
    auto const post_receive = [&](Listener const& record, std::string const& from, Value list) {
        Context receiving = system_context_;
        // The context's domain names the owner of the alarms in the list, not the domain that
        // receives them.
        receiving.set_domain(from.c_str());
        post_to_listener(host_, record, [this, record, receiving, instance, list = std::move(list)] {
            gated_invoke<IOrvixSrvEventListener, ErrorValue>(
                record, host_.shutdown_timeout(), [&](IOrvixSrvEventListener& listener) {
                    return listener.on_receive(receiving, String(instance.c_str()), list);
                });
        });
    };

    // The resetting domain's alarms go to the others' listeners, and the others' alarms to its own.
    if (!listeners.empty() && own_provider != nullptr) {
        Value list;
        if (initial_list(*own_provider, list) == ErrorValue::SUCCESS) {
            for (Listener const& record : listeners) {
                if (record.name != domain) post_receive(record, domain, list);
            }
        }
    }
    if (!providers.empty() && own_listener != nullptr) {
        for (Listener const& record : providers) {
            if (record.name == domain) continue;
            Value list;
            // A provider that fails is left out, and the remaining ones are still asked.
            if (initial_list(record, list) == ErrorValue::SUCCESS) post_receive(*own_listener, record.name, list);
        }
    }

    Message announcement(system_context_, Severity::Verbose, kTemporaryEventsReset);
    announcement.parameters().ensure_object().insert_or_update(kDomainParameter, Value(std::string_view(domain)));
    Event const event = event_from_message(system_context_, announcement);
    // Sent as Persistent, so the announcement is delivered without an instance id. It goes out
    // after the lists have been queued, and its parameter names the domain that was reset.
    send(system_context_, static_cast<ConstEventView>(event), EventLifetime::Persistent);
    return ErrorValue::SUCCESS;
}

// ---- The event list

std::optional<Listener> EventService::find_default_event_listener(std::vector<Listener> const& records) {
    std::string const name = host_.config_access().default_event_extension();
    for (Listener const& record : records) {
        // Returns a copy of the record, because list_events passes a temporary vector that is gone
        // once its statement ends.
        if (record.name == name) return record;
    }
    return std::nullopt;
}

ErrorValue EventService::list_events(Context const& context, Command& command) {
    std::optional<Listener> const record =
        find_default_event_listener(host_.get_listeners(ListenerType::Event, nullptr));
    // Without a default event listener the command is left untouched.
    if (!record) return ErrorValue::INVALID_PARAMETER;
    command.set_read_value(empty_vector());

    ResultPair outcome;
    try {
        // Called directly in the requesting thread, as the caller needs the listener's answer in
        // the command before this method returns.
        outcome = ResultPair(gated_invoke<IOrvixSrvEventListener, ErrorValue>(
            *record, host_.shutdown_timeout(),
            [&](IOrvixSrvEventListener& listener) { return listener.on_list_events(context, command); }));
    } catch (std::runtime_error const&) {
        outcome = ResultPair(ErrorValue::PAGING, kListingFailed);
    }
    bool const paging = command.has_paging();
    // The listener reports through this option bit that it applied the paging itself. If the bit
    // is missing, the call fails with PAGING even when the listener returned SUCCESS, and this
    // outcome replaces any earlier one.
    if (paging && (static_cast<uint32_t>(command.options()) & CommandBits::kOptionPagingHandled) == 0) {
        outcome = ResultPair(ErrorValue::PAGING, kPagingNotHandled);
    }
    if (outcome.result() == ErrorValue::SUCCESS) return ErrorValue::SUCCESS;

    if (paging) {
        Value& members = *command.paging();
        // After a failure the paging object stays in the command but its filter map is emptied and
        // its entry limit removed. Each member is tested first, so none is added that the request
        // did not have.
        if (members.contains(kFilterMapMember)) members[kFilterMapMember] = empty_vector();
        if (members.contains(kMaxEntriesMember)) members.get_object().remove(kMaxEntriesMember);
    }
    // Discards whatever the listener had already written, so a failed listing does not carry a
    // partial list beside its error.
    command.set_read_value(empty_vector());
    command.mapper()->set_server_result(outcome.result());
    command.set_reason(outcome.text());
    return outcome.result();
}

}  // namespace OrvixSrv
