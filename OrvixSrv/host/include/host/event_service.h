#pragma once

// The host's events: send and the delivery to the event listeners, the localization of single objects, the
// event subscriptions of connections and of the server's own subscribers, the alarm notifications and
// temporary events of a domain, the event list of the default event extension, and the language texts of
// the domains that localization reads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Helper/left_right_lock.h"
#include "Helper/mutex.h"
#include "OrvixSrvExt.h"
#include "WebSrv/command_host.h"
#include "WebSrv/orvix_event.h"
#include "config/config_handler.h"
#include "config/domain_data.h"
#include "host/domain_registry.h"
#include "host/language_text.h"
#include "host/listener_registry.h"
#include "objects/subscription_information.h"
#include "sessions/session_manager.h"

namespace OrvixSrv {

class ExtHost;

namespace Localization {
class IAbandonedResponse;
}  // namespace Localization

class EventService {
public:
    // An asynchronous localization listener that has not answered within this time no longer holds up its
    // event (which goes out with the texts it has) nor its try_localize caller (who gets no text).
    static constexpr std::chrono::milliseconds kLocalizationTimeout{5000};
    // A connection holds at most this many event subscriptions; one more is refused with
    // TOO_MANY_CONNECTIONS, so that no client can grow the table every event is matched against.
    static constexpr std::size_t kMaxEventSubscriptionsPerConnection = 1000;
    // All internal subscriptions share this socket id (-2 read as a signed number).
    static constexpr uint32_t kInternalSubscriptionSocket = ICommandHost::kInternalSubscriptionSocket;

    // The host gives the listeners, its state and settings and the extensions' directories; the registry the
    // strands and instance ids of the domains, the sessions the connections, and the system context is the
    // one in which the host's own announcements go out.
    EventService(ExtHost& host, DomainRegistry& domains, ConfigHandler& config, SessionManager& sessions,
                 Context const& system_context) noexcept
        : host_(host), domains_(domains), config_(config), sessions_(sessions), system_context_(system_context) {}
    EventService(EventService const&) = delete;
    EventService& operator=(EventService const&) = delete;

    // ---- Sending and localization (the host's SDK slots of the same names)
    ErrorValue send(Context const& context, ConstEventView event, EventLifetime lifetime);
    ErrorValue send(Context const& context, ConstMessageView message, EventLifetime lifetime);
    String try_localize(Context const& context, ILocalizable* localizable);
    String localize(Context const& context, ILocalizable* localizable);

    void set_localization_timeout(std::chrono::milliseconds limit) noexcept {
        localization_timeout_ms_.store(limit.count());
    }
    std::chrono::milliseconds localization_timeout() const noexcept {
        return std::chrono::milliseconds(localization_timeout_ms_.load());
    }
    // Keeps a responder whose listener did not answer in time until its late answer has come (or the host
    // goes); answered ones are let go on the next call.
    void keep_abandoned_response(std::shared_ptr<Localization::IAbandonedResponse> response)
        EXCLUDES(abandoned_responses_mutex_);

    // Hands the event to the event listeners, each on its own strand; with `removal` as a removal of a
    // temporary event.
    void notify_event_listeners(Context const& context, Event const& event, EventLifetime lifetime, bool removal);
    std::vector<Listener> event_listeners_for(std::string const& domain, Severity severity) const;
    // Waits, at most `limit`, until every event listener has been handed the events sent before the call.
    void await_deliveries(std::chrono::milliseconds limit) const;

    // ---- Alarm notifications and temporary events (the host's SDK slots of the same names)
    ErrorValue notify_listener(Context const& context, AlarmChangeType change, ConstAlarmView alarm);
    ErrorValue remove_temporary_event(Context const& context, Event event);
    ErrorValue reset_temporary_events(Context const& context);
    // Runs on the strand of the alarm's domain.
    void handle_alarm_change(Context const& context, AlarmChangeType change, Alarm const& alarm);

    // ---- Subscriptions
    // SubscribeEvents: the caller's connection subscribes; a subscription with the same id on that connection
    // is replaced, an id of its symbol subscriptions answers ID_IN_USE.
    ErrorValue subscribe_connection_events(Context const& context, SubscriptionInformation info);
    // UpdateEventsSubscription: replaces the filter and customer data of an existing subscription.
    ErrorValue update_connection_subscription(Context const& context, double id, std::string const& customer_data,
                                              ConstValueRef filter);
    ErrorValue subscribe_events(IOrvixEvent* listener, Value const& filter);
    ErrorValue subscribe_events(IOrvixEvent* listener, SubscriptionInformation const& info);
    ErrorValue unsubscribe_events(uint32_t socket_id, double id);
    // Every subscription of the connection goes in one registry write, so that no event is sent to it any
    // more.
    void remove_event_subscriptions(uint32_t socket_id);
    // The last stop step drops every subscription.
    void clear_event_subscriptions();
    // Copies of the subscriptions whose filter matches the event; a filter that fails counts as no match.
    std::vector<SubscriptionInformation> matching_subscriptions(Event const& event) const;
    bool has_event_subscription(uint32_t socket_id, double id) const;
    std::size_t event_subscription_count(uint32_t socket_id) const;
    // The start-up commit numbers the internal subscriptions without an id from 1 again.
    void reset_subscription_counter() noexcept { internal_subscription_counter_.store(0); }

    // ---- Language texts of the domains (event_service_language.cpp), which localization reads

    // Loads the domain's language files into the store under the localisation mutex; searches the
    // extension's directory, the working directory joined with the extension name, then `extra`. The
    // caller must not hold the record's mutex. NO_LANGUAGE_FILE when no file gave a text.
    ErrorValue load_localizations(GuardedDomainData& data, std::optional<std::string> const& extra = {})
        EXCLUDES(localization_mutex_);
    // Drops the domain's texts and loads them again with `directory` as the extra directory; INVALID_DOMAIN
    // for a domain that is unknown or has no configuration object.
    ResultPair update_language(std::string const& name, std::string const& directory) EXCLUDES(localization_mutex_);
    void erase_language_texts(std::string const& domain) EXCLUDES(localization_mutex_);
    // A copy of the domain's texts; empty when it has none.
    DomainLanguageTexts language_texts_of(std::string const& domain) EXCLUDES(localization_mutex_);
    // Whether the domain has language texts loaded (an empty set of texts counts).
    bool has_language_texts(std::string const& domain) EXCLUDES(localization_mutex_);
    // The text of the key for the locale, its language part, or (for a bare language) its first regional
    // locale; an empty text when none has it.
    LanguageText find_language_text(std::string const& locale, std::string const& domain, std::string const& key)
        EXCLUDES(localization_mutex_);
    // Every text of a domain for the locale (its language part, then "en"), as a Map of key -> text.
    void get_localizations(Value& out, char const* locale, char const* domain) EXCLUDES(localization_mutex_);

    // ---- The event list: ListEvents through the event listener of DEFAULTEVENTEXTENSION.
    ErrorValue list_events(Context const& context, Command& command);
    std::optional<Listener> find_default_event_listener(std::vector<Listener> const& records);

    // Whether `send` passes on a Diagnostics message of the server's domain about a web connection rather
    // than dropping it: the server's domain is a diagnostics domain, or the web server's diagnostics are on.
    bool takes_session_diagnostics() const;

private:
    // A diagnostic message outside the diagnostics domains still goes out when it is the web server's or an
    // extension process's and that diagnostics switch is on.
    bool takes_switched_diagnostics(ConstMessageView message) const;

    // Socket id -> subscription id -> subscription; an inner map goes with its last subscription.
    using EventSubscriptionTable = std::map<uint32_t, std::map<double, SubscriptionInformation>>;

    ErrorValue load_language_texts(GuardedDomainData& data, std::optional<std::string> const& extra)
        REQUIRES(localization_mutex_);
    // Merges the language files of the directories into the domain's texts.
    ErrorValue read_language_files(GuardedDomainData& data, std::vector<std::string> const& directories)
        REQUIRES(localization_mutex_);

    ExtHost& host_;
    DomainRegistry& domains_;
    ConfigHandler& config_;
    SessionManager& sessions_;
    Context const& system_context_;
    LeftRightLock<EventSubscriptionTable> event_subscriptions_;
    // Numbers the internal event subscriptions that come without an id.
    std::atomic<uint32_t> internal_subscription_counter_{0};
    std::atomic<int64_t> localization_timeout_ms_{kLocalizationTimeout.count()};
    Mutex abandoned_responses_mutex_;
    // Responders still owed one late answer; at most one per listener call that timed out.
    std::vector<std::shared_ptr<Localization::IAbandonedResponse>>
        abandoned_responses_ GUARDED_BY(abandoned_responses_mutex_);
    Mutex localization_mutex_;
    // Domain name -> locale -> key -> text.
    LanguageStore language_texts_ GUARDED_BY(localization_mutex_);
};

}  // namespace OrvixSrv
