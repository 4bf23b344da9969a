// Events sent through the host: the console line (checked in a child process, where the real code writes to
// the real streams), the event listeners with the diagnostic filter and the instance ids of temporary
// events, and the answers to the event subscriptions.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "event_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::EventHostFixture;
using Testing::EventRecorder;
using Testing::eventually;
using Testing::json_value;
using Testing::Subscriber;

// Runs `body` in a child process and answers what it wrote to standard output and standard error.
struct Streams {
    std::string out;
    std::string err;
};

// Reads until the end of the pipe, which is reached once no process holds its write end any more.
// That is why the parent closes its own write ends before calling this. The descriptor is closed
// here too.
std::string drain(int fd) {
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Both standard streams of the child are replaced by pipes, so text is caught whichever way the
// code writes it, and nothing the body changes in memory reaches the test process.
Streams run_in_child(std::function<void()> const& body) {
    int out[2];
    int err[2];
    // The text matches no expected console line, so a failed pipe fails the test instead of
    // looking like empty output.
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {"pipe failed", "pipe failed"};
    // Text still buffered at the fork would be copied into the child and written to the pipe there
    // as if the body had printed it.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t const child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(err[0]);
        body();
        // The child leaves through _exit, which does not flush the stdio buffers; without these
        // two calls buffered output would be lost.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    Streams streams;
    streams.err = drain(err[0]);
    streams.out = drain(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return streams;
}

TEST(EventConsole, the_line_goes_to_the_stream_its_flags_and_severity_choose) {
    struct Case {
        char const* label;
        bool verbose;
        bool creator;
        bool one_shot;
        char const* domain;
        Severity severity;
        char const* name;
        char const* out;
        char const* err;
    };
    // Nothing is printed unless verbose or creator mode is on. Then the server's own errors and
    // critical entries go to standard error, and the other printed entries to standard output: an
    // Error named JAM from "Line" gives "[EE Line] JAM" there, the severity as a doubled letter
    // followed by domain and name. A one-shot run without verbose leaves out info but keeps
    // warnings.
    Case const cases[] = {
        {"a normal run prints nothing", false, false, false, "OrvixSrv", Severity::Error, "BROKEN", "", ""},
        {"a server error goes to standard error", true, false, false, "OrvixSrv", Severity::Error, "BROKEN", "",
         "[EE OrvixSrv] BROKEN\n"},
        {"a critical server entry too", true, false, false, "OrvixSrv", Severity::Critical, "DOWN", "",
         "[CC OrvixSrv] DOWN\n"},
        {"another domain's warning goes to standard output", true, false, false, "Line", Severity::Warning, "HOT",
         "[WW Line] HOT\n", ""},
        {"another domain's error as well", true, false, false, "Line", Severity::Error, "JAM", "[EE Line] JAM\n", ""},
        {"creator mode prints info", false, true, false, "Line", Severity::Info, "STEP", "[II Line] STEP\n", ""},
        {"verbose prints verbose entries", true, false, false, "Line", Severity::Verbose, "TICK", "[VV Line] TICK\n",
         ""},
        {"diagnostics of a domain not listed are not printed", true, false, false, "Line", Severity::Diagnostics,
         "TRACE", "", ""},
        {"SESSION_DIAG is never printed", true, false, false, "OrvixSrv", Severity::Info, "SESSION_DIAG", "", ""},
        {"a one-shot run without verbose skips info", false, true, true, "Line", Severity::Info, "STEP", "", ""},
        {"a one-shot run without verbose prints a warning", false, true, true, "Line", Severity::Warning, "HOT",
         "[WW Line] HOT\n", ""},
        {"a one-shot run with verbose prints info", true, false, true, "Line", Severity::Info, "STEP",
         "[II Line] STEP\n", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // The host is built inside the child, so each case starts with fresh flags and its writes
        // end up in the pipes.
        Streams const streams = run_in_child([&] {
            ExtHost host(&Testing::no_signing_key);
            // This setter takes no value and can only switch verbose on, hence the condition; the
            // other two are given the flag of the case directly.
            if (c.verbose) host.lifecycle().set_verbose();
            host.lifecycle().set_creator_mode(c.creator);
            host.lifecycle().set_one_shot(c.one_shot);
            Message const entry(Context(c.domain), c.severity, c.name);
            host.send(Context(c.domain), static_cast<ConstMessageView>(entry), EventLifetime::Persistent);
        });
        EXPECT_EQ(streams.out, c.out);
        EXPECT_EQ(streams.err, c.err);
    }
}

TEST(EventConsole, configuration_hints_print_only_while_raised_and_not_disabled) {
    struct Case {
        char const* label;
        AlarmState state;
        bool disabled;
        char const* out;
    };
    Case const cases[] = {
        {"raised", AlarmState::Raised, false, "[WW OrvixSrv] HTTPS_REMOTE_HINT\n"},
        {"raised but disabled", AlarmState::Raised, true, ""},
        {"cleared", AlarmState::Cleared, false, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        Streams const streams = run_in_child([&] {
            ExtHost host(&Testing::no_signing_key);
            host.lifecycle().set_verbose();
            if (c.disabled) {
                Value list = json_value(R"(["HTTPS_REMOTE_HINT"])");
                host.config_access().set_disabled_configuration_hints(list);
            }
            Context const server(kServerDomain);
            // The hint is an alarm wrapped in an event. The printed line and the list of disabled
            // hints use the alarm's name, HTTPS_REMOTE_HINT, and not the event's name,
            // CONFIGURATION_HINT.
            Alarm alarm(server, "HTTPS_REMOTE_HINT");
            alarm.set_severity(Severity::Warning);
            alarm.set_alarm_state(c.state);
            Event event(server, "CONFIGURATION_HINT");
            event.set_payload(Value(static_cast<ConstAlarmView>(alarm)));
            host.send(server, static_cast<ConstEventView>(event), EventLifetime::Persistent);
        });
        EXPECT_EQ(streams.out, c.out);
        // A server warning stays off standard error, which takes the server's entries of severity
        // Error and Critical.
        EXPECT_EQ(streams.err, "");
    }
}

class EventDistribution : public EventHostFixture {};

TEST_F(EventDistribution, diagnostics_reach_only_listeners_that_handle_them_and_never_a_subscription) {
    struct Case {
        char const* label;
        char const* domain;
        char const* name;
        bool listed;
        bool webserver_diagnostics;
        int plain_calls;
        int diagnostics_calls;
    };
    // A diagnostic entry passes when its domain is listed or, for the server's socket messages,
    // when webserver diagnostics are on. Even then it goes just to the listener registered with
    // handleDiagnostics.
    Case const cases[] = {
        {"not listed: nobody", "Line", "TRACE", false, false, 0, 0},
        {"listed: the diagnostics listener", "Line", "TRACE", true, false, 0, 1},
        {"a socket message in webserver diagnostics", "OrvixSrv", "SOCKET_READ", false, true, 0, 1},
        {"a socket message without them", "OrvixSrv", "SOCKET_READ", false, false, 0, 0},
    };
    add_domain("Line");
    EventRecorder plain;
    EventRecorder diagnostics;
    // Both recorders listen for the same domain and differ only in the option, so a difference in
    // their counts comes from that option.
    listen("Line", plain);
    listen("Line", diagnostics, R"({"handleDiagnostics": true})");
    Subscriber subscriber;
    ASSERT_EQ(host_.subscribe_events(&subscriber, Value()), ErrorValue::SUCCESS);

    // The recorders are not emptied between cases, so the expected counts add up: one mark per
    // case plus the diagnostic calls. The plain listener ends at 4, the diagnostics listener at
    // 1+2+2+1=6.
    int plain_total = 0;
    int diagnostics_total = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        Value list = c.listed ? json_value(R"(["Line"])") : json_value("[]");
        host_.config_access().set_diagnostics_domains(list);
        host_.lifecycle().set_webserver_diagnostics(c.webserver_diagnostics);
        send(message(c.domain, Severity::Diagnostics, c.name));
        // A last ordinary event on both strands shows that everything before it has been handed on.
        send(message("Line", Severity::Info, "MARK"));
        plain_total += c.plain_calls + 1;
        diagnostics_total += c.diagnostics_calls + 1;
        // Listener calls run on strands, so the counts are polled until they match. Comparing for
        // equality also catches a diagnostic entry that was delivered by mistake, since the mark
        // would then push the count past the total.
        EXPECT_TRUE(eventually([&] {
            return plain.count() == static_cast<std::size_t>(plain_total) &&
                   diagnostics.count() == static_cast<std::size_t>(diagnostics_total);
        })) << plain.count()
            << " " << diagnostics.count();
    }
    // The subscription has no filter and still sees just the marks, one for each case, even where
    // the diagnostics listener was served.
    for (std::string const& line : subscriber.lines()) EXPECT_NE(line.find("Line.MARK"), std::string::npos) << line;
    EXPECT_EQ(subscriber.lines().size(), std::size(cases));
}

// What the web server asks before it builds the entry of a request agrees with what the host then does with
// such an entry: it is passed on exactly when the host says it takes it.
TEST_F(EventDistribution, the_session_diagnostics_question_agrees_with_the_distribution) {
    struct Case {
        char const* label;
        bool server_listed;
        bool webserver_diagnostics;
    };
    Case const cases[] = {
        {"neither", false, false},
        {"the server's domain listed", true, false},
        {"webserver diagnostics on", false, true},
    };
    add_domain("Line");
    EventRecorder diagnostics;
    listen("Line", diagnostics, R"({"handleDiagnostics": true})");
    std::size_t expected = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        Value list = c.server_listed ? json_value(R"(["OrvixSrv"])") : json_value("[]");
        host_.config_access().set_diagnostics_domains(list);
        host_.lifecycle().set_webserver_diagnostics(c.webserver_diagnostics);
        // Either setting is enough, and the host's answer has to match what the listener then
        // receives.
        bool const taken = c.server_listed || c.webserver_diagnostics;
        EXPECT_EQ(host_.takes_session_diagnostics(), taken);
        send(message(kServerDomain, Severity::Diagnostics, "SESSION_HTTP_CALL"));
        send(message("Line", Severity::Info, "MARK"));
        // One for the mark and one more when the diagnostic entry is taken, so the totals after
        // the three cases are 1, 3 and 5.
        expected += taken ? 2 : 1;
        EXPECT_TRUE(eventually([&] { return diagnostics.count() == expected; })) << diagnostics.count();
    }
    Value none = json_value("[]");
    host_.config_access().set_diagnostics_domains(none);
    host_.lifecycle().set_webserver_diagnostics(false);
}

TEST_F(EventDistribution, of_the_server_socket_messages_only_the_open_error_reaches_subscriptions) {
    Subscriber subscriber;
    ASSERT_EQ(host_.subscribe_events(&subscriber, Value()), ErrorValue::SUCCESS);
    // All four go out as warnings, so what holds back the last three is their name and not the
    // diagnostics severity.
    for (char const* name : {"SOCKET_ERROR_OPEN", "SOCKET_CLOSED", "SESSION_START", "SESSION_DIAG"}) {
        send(message(kServerDomain, Severity::Warning, name));
    }
    // An internal subscription made without an id shows up as id 0 with empty customer data. The
    // message has no text of its own here, so its key stands in for it.
    EXPECT_EQ(subscriber.lines(),
              (std::vector<std::string>{
                  "0 '' type 2 OrvixSrv.SubscribeEvents OrvixSrv.SOCKET_ERROR_OPEN 'SOCKET_ERROR_OPEN' session ''"}));
}

TEST_F(EventDistribution, temporary_events_carry_the_instance_id_of_their_domain) {
    add_domain("Line");
    EventRecorder recorder;
    listen("Line", recorder);
    std::string const id = instance_id("Line");
    ASSERT_FALSE(id.empty());

    // Three cases in order: a persistent event has no instance id, a temporary one has its
    // domain's, and a temporary one from a domain without an entry is still delivered, but with an
    // empty id. The removal of a temporary event differs, as it is not passed on without an id.
    send(message("Line", Severity::Info, "KEPT"), EventLifetime::Persistent);
    send(message("Line", Severity::Info, "RUN"), EventLifetime::Temporary);
    send(message("Nowhere", Severity::Info, "LOST"), EventLifetime::Temporary);
    ASSERT_TRUE(eventually([&] { return recorder.count() == 3; }));
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"change Line.KEPT []", "change Line.RUN [" + id + "]",
                                                          "change Nowhere.LOST []"}));
}

TEST_F(EventDistribution, an_event_without_a_session_carries_the_senders) {
    add_domain("Line");
    Subscriber subscriber;
    ASSERT_EQ(host_.subscribe_events(&subscriber, Value()), ErrorValue::SUCCESS);
    class SessionRecorder final : public IOrvixSrvEventListener {
    public:
        ErrorValue on_change(Context const&, Event event, String) override {
            // The cast selects the const accessor, so the session is read from the event without
            // asking for write access.
            session = static_cast<Event const&>(event).session().id();
            return ErrorValue::SUCCESS;
        }
        std::string session;
    } listener;
    listen("Line", listener);
    Event event(Context("Line"), "BARE");
    // An explicitly empty session is what makes the host fill in the one of the sending context.
    event.set_session(Session());
    Message const payload = message("Line", Severity::Info, "BARE");
    event.set_payload(Value(static_cast<ConstMessageView>(payload)));
    Context sender("Line");
    sender.session().set_id("sender-session");
    host_.send(sender, static_cast<ConstEventView>(event), EventLifetime::Persistent);
    // The stop lets the queued listener call run to its end.
    host_.threading().stop(5000, false);
    // The string is written on a strand without a lock; reading it is sound because the stop has
    // already waited for that call.
    EXPECT_EQ(listener.session, "sender-session");
}

TEST_F(EventDistribution, subscribers_get_their_own_texts_their_customer_data_and_no_session_id) {
    // There is no text for COLD in either language and no French at all, which gives the fallbacks
    // checked below.
    texts("Line", {{"de", R"({"HOT": "{part} ist heiß"})"}, {"en", R"({"HOT": "{part} is hot"})"}});
    auto const german = connect(11, "de");
    // No en-US text exists, so this connection is expected to get the "en" one.
    auto const english = connect(12, "en-US");
    ASSERT_EQ(subscribe(german, 5, R"([{"path": "name", "comparator": "==", "value": "HOT"}])", "mine"),
              ErrorValue::SUCCESS);
    ASSERT_EQ(subscribe(english, 6, nullptr, "yours"), ErrorValue::SUCCESS);
    Subscriber internal("fr");
    ASSERT_EQ(host_.subscribe_events(&internal, Value()), ErrorValue::SUCCESS);

    send(message("Line", Severity::Warning, "HOT", R"({"part": "Motor"})"));
    send(message("Line", Severity::Warning, "COLD"));

    // The filter on the name lets HOT through and holds COLD back, while the English subscription
    // has no filter and gets both in the order sent.
    EXPECT_EQ(german->lines(), (std::vector<std::string>{
                                   "5 'mine' type 2 OrvixSrv.SubscribeEvents Line.HOT 'Motor ist heiß' session ''"}));
    EXPECT_EQ(english->lines(),
              (std::vector<std::string>{"6 'yours' type 2 OrvixSrv.SubscribeEvents Line.HOT 'Motor is hot' session ''",
                                        "6 'yours' type 2 OrvixSrv.SubscribeEvents Line.COLD 'COLD' session ''"}));
    // An internal subscriber's locale asks for no text: it reads "en" when that was gathered (here en-US
    // was), else the key.
    EXPECT_EQ(internal.lines(),
              (std::vector<std::string>{"0 '' type 2 OrvixSrv.SubscribeEvents Line.HOT 'HOT' session ''",
                                        "0 '' type 2 OrvixSrv.SubscribeEvents Line.COLD 'COLD' session ''"}));
    // The text is already filled in for the reader, but the payload still carries the parameters,
    // so a client can build its own text from them.
    ConstValueRef const payload = german->answers().at(0)->command_groups.at("OrvixSrv")[0]->read_value()["payload"];
    EXPECT_STREQ(payload.get_message().parameters()["part"].get_string(), "Motor");

    // The locale is read from the connection when the event goes out; a change needs no registry write.
    Session changed = german->session();
    changed.set_locale("en");
    german->set_session(changed);
    send(message("Line", Severity::Warning, "HOT", R"({"part": "Pump"})"));
    // Checked with ASSERT because the next line reads index 1, which would be out of range if the
    // second event had not arrived.
    ASSERT_EQ(german->lines().size(), 2u);
    EXPECT_EQ(german->lines()[1], "5 'mine' type 2 OrvixSrv.SubscribeEvents Line.HOT 'Pump is hot' session ''");
}

TEST_F(EventDistribution, the_subscription_registry_keeps_its_rules) {
    auto const connection = connect(21, "en");
    Context caller;
    // An update finds its connection through the session in the caller's context; the empty
    // context used below is refused with INVALID_PARAMETER.
    caller.set_session(connection->session());

    // A connection without a socket entry has nothing to subscribe for.
    auto const stranger = std::make_shared<Testing::RecordingConnection>(22, "en");
    EXPECT_EQ(subscribe(stranger, 1, nullptr), ErrorValue::INVALID_POINTER);
    EXPECT_EQ(host_.events().update_connection_subscription(Context(), 1, "", Value()), ErrorValue::INVALID_PARAMETER);

    // A filter that does not parse gets the parser's code and registers nothing.
    SubscriptionInformation bad;
    EXPECT_EQ(bad.set_filter(json_value(R"([{"path": "name", "comparator": "~", "value": 1}])")).result(),
              ErrorValue::PAGING);
    Subscriber refused;
    EXPECT_EQ(host_.subscribe_events(&refused, json_value(R"([{"path": "name", "comparator": "~", "value": 1}])")),
              ErrorValue::PAGING);
    // Neither the rejected filter nor the refused subscriber may leave an entry behind.
    EXPECT_EQ(host_.events().event_subscription_count(EventService::kInternalSubscriptionSocket), 0u);

    // The same id is in use and the first subscription stands; an update needs an existing subscription and
    // a parsable filter.
    EXPECT_EQ(subscribe(connection, 3, nullptr, "first"), ErrorValue::SUCCESS);
    EXPECT_EQ(subscribe(connection, 3, R"([{"path": "name", "comparator": "==", "value": "HOT"}])", "second"),
              ErrorValue::ID_IN_USE);
    EXPECT_EQ(host_.events().event_subscription_count(21), 1u);
    // WARM would not pass the filter of the refused second attempt, so its arrival with 'first'
    // proves that the original filter and customer data are still in force.
    send(message("Line", Severity::Info, "WARM"));
    EXPECT_EQ(connection->lines(),
              (std::vector<std::string>{"3 'first' type 2 OrvixSrv.SubscribeEvents Line.WARM 'WARM' session ''"}));
    // Updating an unknown id is an error and must not create the subscription, as the next line
    // confirms.
    EXPECT_EQ(host_.events().update_connection_subscription(caller, 4, "x", Value()), ErrorValue::INVALID_PARAMETER);
    EXPECT_FALSE(host_.events().has_event_subscription(21, 4));
    EXPECT_EQ(host_.events().update_connection_subscription(caller, 3, "x", json_value(R"([{"comparator": "~"}])")),
              ErrorValue::PAGING);
    // A successful update replaces filter and customer data together: afterwards COLD is held back
    // and HOT arrives with 'third'.
    EXPECT_EQ(host_.events().update_connection_subscription(
                  caller, 3, "third", json_value(R"([{"path": "name", "comparator": "==", "value": "HOT"}])")),
              ErrorValue::SUCCESS);
    send(message("Line", Severity::Info, "COLD"));
    send(message("Line", Severity::Info, "HOT"));
    EXPECT_EQ(connection->lines(),
              (std::vector<std::string>{"3 'first' type 2 OrvixSrv.SubscribeEvents Line.WARM 'WARM' session ''",
                                        "3 'third' type 2 OrvixSrv.SubscribeEvents Line.HOT 'HOT' session ''"}));

    // Internal subscribers without an id are numbered; the same non-zero id replaces.
    Subscriber a;
    Subscriber b;
    // One subscriber object may hold several subscriptions: a gets the ids 1 and 3, b gets 2. The
    // subscriber refused earlier has used up no number.
    for (Subscriber* s : {&a, &b, &a}) ASSERT_EQ(host_.subscribe_events(s, Value()), ErrorValue::SUCCESS);
    for (double id : {1.0, 2.0, 3.0})
        EXPECT_TRUE(host_.events().has_event_subscription(EventService::kInternalSubscriptionSocket, id));
    SubscriptionInformation fixed;
    fixed.id = 9;
    // The second call with id 9 takes the place of the first, so three numbered subscriptions and
    // this one make 4 and not 5. A connection would get ID_IN_USE in the same situation.
    ASSERT_EQ(host_.subscribe_events(&a, fixed), ErrorValue::SUCCESS);
    ASSERT_EQ(host_.subscribe_events(&b, fixed), ErrorValue::SUCCESS);
    EXPECT_EQ(host_.events().event_subscription_count(EventService::kInternalSubscriptionSocket), 4u);
    EXPECT_EQ(host_.subscribe_events(nullptr, fixed), ErrorValue::INVALID_POINTER);
    EXPECT_EQ(host_.unsubscribe_events(EventService::kInternalSubscriptionSocket, 9), ErrorValue::SUCCESS);
    // The id is gone after the first call, and removing it again is reported as an error.
    EXPECT_EQ(host_.unsubscribe_events(EventService::kInternalSubscriptionSocket, 9), ErrorValue::INVALID_PARAMETER);

    // The end of the connection takes its subscriptions with it.
    EXPECT_EQ(host_.requests().request_dequeue_command(connection), ErrorValue::SUCCESS);
    EXPECT_EQ(host_.events().event_subscription_count(21), 0u);
    send(message("Line", Severity::Info, "HOT"));
    // Still the two lines from before: the HOT event just sent finds no subscription on the ended
    // connection.
    EXPECT_EQ(connection->lines().size(), 2u);
}

TEST_F(EventDistribution, an_id_of_a_symbol_subscription_is_in_use_and_a_connection_holds_at_most_a_thousand) {
    auto const connection = connect(31, "en");
    // Builds a request for a symbol of "Line" under the connection's session, so that its id can
    // collide with that of an event subscription in either direction.
    auto const symbol_request = [&](double id, char const* symbol) {
        std::shared_ptr<RequestData> request = RequestData::create();
        request->id = id;
        request->session = connection->session();
        request->request_type = RequestData::kSubscription;
        request->interval_time = 100000;
        // try_emplace answers an iterator and a flag; through the iterator the symbol is added to
        // the command group of "Line", whose name is both key and constructor argument.
        request->command_groups.try_emplace("Line", "Line").first->second.emplace(symbol);
        return request;
    };
    ASSERT_EQ(host_.sessions().register_request(connection, symbol_request(7, "Line.Speed")), ErrorValue::SUCCESS);
    EXPECT_EQ(subscribe(connection, 7, nullptr), ErrorValue::ID_IN_USE);

    // The ids 1000 to 1999 are exactly a thousand. The symbol subscription with id 7 does not
    // count towards the limit, or the last of these would be refused.
    for (int id = 1000; id < 2000; ++id) ASSERT_EQ(subscribe(connection, id, nullptr), ErrorValue::SUCCESS) << id;
    EXPECT_EQ(subscribe(connection, 2000, nullptr), ErrorValue::TOO_MANY_CONNECTIONS);
    // An id in use is reported as such even on a full connection, so that check comes before the
    // limit.
    EXPECT_EQ(subscribe(connection, 1500, nullptr, "again"), ErrorValue::ID_IN_USE);
    // Neither refused attempt has changed the number of subscriptions.
    EXPECT_EQ(host_.events().event_subscription_count(31), 1000u);
    // And the session manager refuses a request whose id an event subscription holds.
    EXPECT_EQ(host_.sessions().register_request(connection, symbol_request(1500, "Line.Mode")), ErrorValue::ID_IN_USE);
}

TEST_F(EventDistribution, a_filter_that_fails_on_an_event_keeps_it_from_that_subscription_only) {
    auto const connection = connect(41, "en");
    // This filter parses, so the subscription is accepted; it fails only later, when an event's
    // name is compared with a boolean. A filter that does not parse is already refused on
    // subscribing.
    ASSERT_EQ(subscribe(connection, 1, R"([{"path": "name", "comparator": "<", "value": true}])"), ErrorValue::SUCCESS);
    Subscriber everything;
    ASSERT_EQ(host_.subscribe_events(&everything, Value()), ErrorValue::SUCCESS);
    send(message("Line", Severity::Info, "HOT"));
    // The failing filter counts as no match: its subscription gets nothing, and the other
    // subscriber is still served.
    EXPECT_TRUE(connection->lines().empty());
    EXPECT_EQ(everything.lines().size(), 1u);
}

}  // namespace
}  // namespace OrvixSrv
