// Alarm notifications to the event listeners and subscriptions, the removal and reset of a domain's
// temporary events with the exchange of alarm lists, and the event list of the default event extension.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "event_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::EventHostFixture;
using Testing::EventRecorder;
using Testing::eventually;
using Testing::json_text;
using Testing::json_value;
using Testing::Subscriber;

class AlarmEvents : public EventHostFixture {
protected:
    Alarm alarm(char const* domain, char const* name) {
        Alarm made(Context(domain), name);
        made.set_severity(Severity::Warning);
        return made;
    }
    // Every strand job queued so far has run once this returns.
    void settle() { host_.threading().stop(5000, false); }
};

// The filter decides about a raise, but a dispose goes out regardless of it. The German
// subscription matches and gets two answers; the English one filters on another name and gets just
// the dispose, with the text in its own language.
TEST_F(AlarmEvents, a_raise_reaches_matching_subscriptions_and_a_dispose_reaches_all_in_their_locales) {
    add_domain("Line");
    texts("Line", {{"de", R"({"OVERHEAT": "Überhitzt"})"}, {"en", R"({"OVERHEAT": "Overheated"})"}});
    EventRecorder listener;
    listen("Line", listener);
    auto const german = connect(1, "de");
    auto const english = connect(2, "en");
    ASSERT_EQ(subscribe(german, 10, R"([{"path": "name", "comparator": "==", "value": "OVERHEAT"}])", "cd"),
              ErrorValue::SUCCESS);
    ASSERT_EQ(subscribe(english, 20, R"([{"path": "name", "comparator": "==", "value": "OTHER"}])", "cd"),
              ErrorValue::SUCCESS);

    Alarm const raised = alarm("Line", "OVERHEAT");
    Context sender("Line");
    // A recognizable id on the sender makes it visible that the answers carry none: their lines
    // end in an empty session.
    sender.session().set_id("sender-session");
    ASSERT_EQ(host_.notify_listener(sender, AlarmChangeType::Raise, raised), ErrorValue::SUCCESS);
    ASSERT_EQ(host_.notify_listener(sender, AlarmChangeType::Dispose, raised), ErrorValue::SUCCESS);
    std::string const id = instance_id("Line");
    settle();

    EXPECT_EQ(german->lines(),
              (std::vector<std::string>{"10 '' type 2 OrvixSrv.SubscribeEvents Line.OVERHEAT 'Überhitzt' session ''",
                                        "10 '' type 2 OrvixSrv.SubscribeEvents Line.OVERHEAT 'Überhitzt' session ''"}));
    EXPECT_EQ(english->lines(), (std::vector<std::string>{
                                    "20 '' type 2 OrvixSrv.SubscribeEvents Line.OVERHEAT 'Overheated' session ''"}));
    // Index 1 is the second answer, the one for the dispose. The text lines above look the same
    // for raise and dispose, so the change type has to be read from the value itself.
    ConstValueRef const read = german->answers().at(1)->command_groups.at("OrvixSrv")[0]->read_value();
    EXPECT_EQ(read.type(), ValueType::Struct);
    EXPECT_EQ(read["payloadType"].get_int32(), 1);
    EXPECT_EQ(read["changeType"].get_int32(), static_cast<int32_t>(AlarmChangeType::Dispose));
    EXPECT_EQ(read["payload"].type(), ValueType::Alarm);
    // The listener gets both notifications with the domain's instance id, and the recorder writes
    // each of them as a change.
    EXPECT_EQ(listener.lines(),
              (std::vector<std::string>{"change Line.OVERHEAT [" + id + "]", "change Line.OVERHEAT [" + id + "]"}));
}

TEST_F(AlarmEvents, a_subscriber_that_unsubscribes_from_the_notification_does_not_wait_for_itself) {
    // The subscriber writes the registry while it is handed a notification: the registry is not held then.
    class Leaving final : public IOrvixEvent {
    public:
        explicit Leaving(ExtHost& host) : host_(host) {}
        void on_event(std::shared_ptr<RequestData> const&) override {
            // The first internal subscriber without an id is numbered 1, so the id is known here
            // without being handed in.
            result = host_.unsubscribe_events(EventService::kInternalSubscriptionSocket, 1);
        }
        std::string locale() const override { return "en"; }
        Session session() const override { return {}; }
        ExtHost& host_;
        // Starts as a failure, so a notification that never arrives cannot pass for a successful
        // unsubscribe.
        ErrorValue result = ErrorValue::FAIL;
    } leaving(host_);
    ASSERT_EQ(host_.subscribe_events(&leaving, Value()), ErrorValue::SUCCESS);
    ASSERT_EQ(host_.notify_listener(Context("Line"), AlarmChangeType::Raise, alarm("Line", "OVERHEAT")),
              ErrorValue::SUCCESS);
    settle();
    EXPECT_EQ(leaving.result, ErrorValue::SUCCESS);
}

// Both removals succeed for the caller, but only the one whose domain has an instance id is passed
// on to the listeners.
TEST_F(AlarmEvents, removing_a_temporary_event_needs_an_instance_id) {
    add_domain("Line");
    EventRecorder listener;
    listen("Line", listener);
    Event event(Context("Line"), "RUN");
    event.set_payload(Value(static_cast<ConstMessageView>(message("Line", Severity::Info, "RUN"))));
    Event stray(Context("Nowhere"), "RUN");
    stray.set_payload(Value(static_cast<ConstMessageView>(message("Nowhere", Severity::Info, "RUN"))));
    ASSERT_EQ(host_.remove_temporary_event(Context("Line"), event), ErrorValue::SUCCESS);
    ASSERT_EQ(host_.remove_temporary_event(Context("Nowhere"), stray), ErrorValue::SUCCESS);
    std::string const id = instance_id("Line");
    settle();
    // A listener registered for one domain also hears events of others, so the absence of a line
    // for "Nowhere" comes from its missing id and not from the registration.
    EXPECT_EQ(listener.lines(), (std::vector<std::string>{"remove Line.RUN [" + id + "]"}));
    // The domain that never had an entry has one now.
    MutexLock const lock(host_.domain_registry().mutex());
    EXPECT_TRUE(host_.domain_registry().entries().contains("Nowhere"));
}

// One alarm of its domain in every initial list.
class Provider final : public IOrvixSrvAlarmProviderListener {
public:
    explicit Provider(char const* domain, int count) : domain_(domain), count_(count) {}
    // Appends to the list it is given. The alarms are all alike, so the tests tell lists apart by
    // their domain and length.
    ErrorValue on_initial_list_events(Context const&, Value& events) override {
        for (int i = 0; i < count_; ++i) {
            events.get_vector().push_back() = Value(static_cast<ConstAlarmView>(Alarm(Context(domain_), "A")));
        }
        return ErrorValue::SUCCESS;
    }

private:
    char const* domain_;
    int count_;
};

TEST_F(AlarmEvents, a_reset_crosses_the_alarm_lists_and_is_announced) {
    add_domain("A");
    add_domain("B");
    // Different counts show the direction of the exchange: B has to receive one alarm from A, and
    // A two from B.
    Provider a_provider("A", 1);
    Provider b_provider("B", 2);
    EventRecorder a_listener;
    EventRecorder b_listener;
    listen("A", a_provider);
    listen("B", b_provider);
    listen("A", a_listener);
    listen("B", b_listener);
    std::string const before = instance_id("A");

    ASSERT_EQ(host_.reset_temporary_events(Context("A")), ErrorValue::SUCCESS);
    // Read after the reset, because the reset gives the domain a new id and the lines below are
    // expected to carry that one.
    std::string const id = instance_id("A");
    EXPECT_NE(id, before);
    EXPECT_FALSE(id.empty());
    settle();
    // The order is part of the rule: the other side's alarm list arrives first, then the
    // announcement, which carries no instance id.
    EXPECT_EQ(b_listener.lines(),
              (std::vector<std::string>{"receive A [" + id + "] 1", "change OrvixSrv.TEMPORARY_EVENTS_RESET []"}));
    // The list that comes from B is also marked with the id of A, the domain that was reset.
    EXPECT_EQ(a_listener.lines(),
              (std::vector<std::string>{"receive B [" + id + "] 2", "change OrvixSrv.TEMPORARY_EVENTS_RESET []"}));
}

TEST_F(AlarmEvents, temporary_events_after_a_reset_carry_the_new_id) {
    add_domain("Line");
    EventRecorder listener;
    listen("Line", listener);
    ASSERT_EQ(host_.reset_temporary_events(Context("Line")), ErrorValue::SUCCESS);
    std::string const id = instance_id("Line");
    send(message("Line", Severity::Info, "RUN"), EventLifetime::Temporary);
    settle();
    // No provider is registered, so the reset shows nothing but its announcement. It comes before
    // the event sent afterwards, which already has the new id.
    EXPECT_EQ(listener.lines(),
              (std::vector<std::string>{"change OrvixSrv.TEMPORARY_EVENTS_RESET []", "change Line.RUN [" + id + "]"}));
}

// The default event extension's listing, as the test sets it up.
class Lister final : public IOrvixSrvEventListener {
public:
    enum class Mode { Handled, Unhandled, Refused, Throws };
    Mode mode = Mode::Handled;
    ErrorValue on_list_events(Context const&, Command& command) override {
        // Throws before anything is written, whereas the refusing mode below first adds its event
        // and then fails.
        if (mode == Mode::Throws) throw std::runtime_error("broken store");
        command.read_value().get_vector().push_back() = Value("one event");
        if (mode == Mode::Handled) {
            // Adds one option bit and keeps the others. It is what tells a listing that dealt with
            // the paging from one that ignored it.
            command.set_options(static_cast<CommandOption>(static_cast<uint32_t>(command.options()) | 0x800));
        }
        return mode == Mode::Refused ? ErrorValue::FAIL : ErrorValue::SUCCESS;
    }
};

// A listing that succeeds is still turned into an error when paging was asked for and the listener
// did not mark it as handled. Without paging the mark is not needed, and a failure code from the
// listener is passed through unchanged.
TEST_F(AlarmEvents, the_event_list_comes_from_the_default_event_extension_with_its_paging_checked) {
    add_domain("Logger");
    Lister lister;
    listen("Logger", lister);
    struct Case {
        char const* label;
        Lister::Mode mode;
        bool paging;
        ErrorValue result;
        char const* reason;
        char const* read;
        char const* paging_after;
    };
    Case const cases[] = {
        {"handled paging", Lister::Mode::Handled, true, ErrorValue::SUCCESS, "", R"(["one event"])",
         R"({"filterMap":[1],"maxEntries":5})"},
        {"no paging needs no mark", Lister::Mode::Unhandled, false, ErrorValue::SUCCESS, "", R"(["one event"])",
         "null"},
        {"unhandled paging", Lister::Mode::Unhandled, true, ErrorValue::PAGING, "Expected paging to be handled.", "[]",
         R"({"filterMap":[]})"},
        {"a throwing listing", Lister::Mode::Throws, false, ErrorValue::PAGING, "Unable to list events.", "[]", "null"},
        {"a refusal keeps its code", Lister::Mode::Refused, false, ErrorValue::FAIL, "", "[]", "null"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        lister.mode = c.mode;
        Command command("ListEvents");
        // Paging is set only where the case asks for it; otherwise it stays null, and null is also
        // what is expected afterwards.
        if (c.paging) *command.paging() = json_value(R"({"filterMap": [1], "maxEntries": 5})");
        EXPECT_EQ(host_.events().list_events(Context(), command), c.result);
        EXPECT_STREQ(command.reason(), c.reason);
        // After a failure the list is empty even where the listener had already added its event,
        // as in the refused and the unhandled case.
        EXPECT_EQ(json_text(command.read_value()), c.read);
        // Handled paging comes back as it was given. Unhandled paging is cut down to an empty
        // filterMap, and its maxEntries of 5 is gone.
        EXPECT_EQ(json_text(*command.paging()), c.paging_after);
        if (c.result != ErrorValue::SUCCESS) {
            EXPECT_EQ(command.server_result(), c.result);
        }
    }
}

TEST_F(AlarmEvents, without_the_default_event_extensions_listener_the_command_is_left_alone) {
    add_domain("Other");
    Lister lister;
    listen("Other", lister);
    Command command("ListEvents");
    // A value set beforehand shows that nothing is cleared here, unlike after a listing that
    // fails, where the list ends up empty.
    command.set_read_value(Value("kept"));
    EXPECT_EQ(host_.events().list_events(Context(), command), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(json_text(command.read_value()), R"("kept")");
}

}  // namespace
}  // namespace OrvixSrv
