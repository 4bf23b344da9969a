/*
 * Checks how an extension finds its host, what the listeners do when they override nothing, and
 * how the shorter or extended forms of host calls end up in a host's overrides. Listeners are
 * created directly and called with real values, which are compared afterwards to show that the
 * defaults left them alone. Host calls go through the interface to a FakeHost, whose records are
 * then read back. The host pointer is shared by the whole process, so its test runs in a child
 * process; the other tests build their own objects and do not depend on order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OrvixSrvExt.h"
#include "fake_host.h"
#include "json_values.h"

using namespace OrvixSrv;
using OrvixSrv::Testing::FakeHost;
using OrvixSrv::Testing::json_value;

namespace {

// The interfaces without defaults, made concrete with the least that compiles.
struct AuthListener : IOrvixSrvAuthListener {
    ErrorValue on_login(Context const&, Value&) override { return ErrorValue::AUTH_FAILED; }
    ErrorValue on_logout(Context const&) override { return ErrorValue::AUTH_FAILED; }
};
struct AsyncRequestListener : IOrvixSrvAsyncRequestListener {
    ResultPair on_request(Context const&, IAsyncRequestResponse*, CommandGroup*) override { return {}; }
    bool answers_per_command() const override { return false; }
};
struct AsyncEventLocalizationListener : IOrvixSrvAsyncEventLocalizationListener {
    ResultPair on_request(Context const&, IAsyncEventLocalizationResponse*, char const*, ILocalizable const*) override {
        return {};
    }
};
struct AsyncHttpListener : IOrvixSrvAsyncHttpListener {
    ResultPair on_http_request(Context const&, IAsyncHttpResponse*, Value&) override { return {}; }
};

}  // namespace

TEST(HostPointerTest, is_null_until_a_host_is_given_and_a_null_host_never_clears_it) {
    // The pointer is process-wide and other tests set it, so the sequence runs in a fresh copy of this
    // program ("threadsafe" death tests re-execute it) where nothing has called initialize_api yet.
    std::string const style = GTEST_FLAG_GET(death_test_style);
    // The style is a process-wide flag, so the previous value is saved first and put back after
    // the death test for the sake of other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, as expectations that fail there would not count in
    // the parent. Each check runs only while failed_step is 0, so the code names the first step
    // that went wrong: if a null host cleared the pointer, the child would leave with 3. The calls
    // to initialize_api() run regardless, which keeps the sequence the same.
    EXPECT_EXIT(
        {
            static FakeHost first;
            static FakeHost second;
            int failed_step = 0;
            if (host() != nullptr) failed_step = 1;
            initialize_api(&first);
            if (failed_step == 0 && host() != &first) failed_step = 2;
            initialize_api(nullptr);
            if (failed_step == 0 && host() != &first) failed_step = 3;
            initialize_api(&second);
            if (failed_step == 0 && host() != &second) failed_step = 4;
            std::exit(failed_step);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(ListenerTest, every_sdk_listener_answers_its_fixed_type_number) {
    // Owning the listener through the common base lets one table hold all the types, and type() is
    // then answered by virtual dispatch.
    struct Case {
        std::unique_ptr<IOrvixSrvListener> listener;
        int type;
    };
    // The table is filled with push_back() because an initializer list would have to copy its
    // elements, and a unique_ptr cannot be copied.
    std::vector<Case> cases;
    // The numbers are written out because they have gaps: 6 is followed by 8, and 8 by 13. They
    // cannot be derived from the position in the table.
    cases.push_back({std::make_unique<IOrvixSrvConfigListener>(), 0});
    cases.push_back({std::make_unique<IOrvixSrvEventLocalizationListener>(), 1});
    cases.push_back({std::make_unique<IOrvixSrvAlarmProviderListener>(), 2});
    cases.push_back({std::make_unique<IOrvixSrvRequestListener>(), 3});
    cases.push_back({std::make_unique<IOrvixSrvSubscriptionListener>(), 4});
    cases.push_back({std::make_unique<IOrvixSrvSessionListener>(), 5});
    cases.push_back({std::make_unique<IOrvixSrvShutdownListener>(), 6});
    cases.push_back({std::make_unique<AuthListener>(), 8});
    cases.push_back({std::make_unique<IOrvixSrvExportListener>(), 13});
    cases.push_back({std::make_unique<IOrvixSrvEventListener>(), 14});
    cases.push_back({std::make_unique<AsyncRequestListener>(), 15});
    cases.push_back({std::make_unique<AsyncEventLocalizationListener>(), 16});
    cases.push_back({std::make_unique<IOrvixSrvHttpListener>(), 17});
    cases.push_back({std::make_unique<AsyncHttpListener>(), 18});
    cases.push_back({std::make_unique<IOrvixSrvGlobalRequestListener>(), 19});
    for (Case const& c : cases) {
        // The comparison uses the number and not the enumerator, so renumbering the enum fails
        // here even though code using the names would still compile.
        EXPECT_EQ(static_cast<int>(c.listener->type()), c.type);
    }
}

TEST(ListenerTest, session_listener_that_overrides_nothing_accepts_every_notice) {
    // An empty derived class also proves that the interface has no pure virtual method left, or
    // the object below would not compile.
    struct Plain : IOrvixSrvSessionListener {};
    Plain listener;
    Context const context("Sessions");
    EXPECT_EQ(listener.type(), ListenerType::Session);
    EXPECT_EQ(listener.on_login(context), ErrorValue::SUCCESS);
    EXPECT_EQ(listener.on_logout(context), ErrorValue::SUCCESS);
    EXPECT_EQ(listener.on_create_websocket(context), ErrorValue::SUCCESS);
    EXPECT_EQ(listener.on_close_websocket(context), ErrorValue::SUCCESS);
    EXPECT_EQ(listener.on_create_session(context), ErrorValue::SUCCESS);
    EXPECT_EQ(listener.on_close_session(context), ErrorValue::SUCCESS);
}

TEST(ListenerTest, config_listener_that_overrides_nothing_allows_every_change_without_text) {
    struct Plain : IOrvixSrvConfigListener {};
    Plain listener;
    Context const context("Config");
    Value value = json_value(R"({"a":1})");
    // The calls run in the order listed, and the results are checked together afterwards. Both the
    // change and the delete notices get a reference to the same value.
    ResultPair const results[] = {
        listener.before_change(context, "a", ValueRef(value), "ref"),
        listener.before_delete(context, "a", ConstValueRef(value), "ref"),
        listener.before_rename(context, "a", "b", "ref"),
        listener.on_change(context, "a", "ref"),
        listener.on_delete(context, "a", ConstValueRef(value), "ref"),
        listener.on_rename(context, "a", "b", "ref"),
    };
    EXPECT_EQ(listener.type(), ListenerType::Config);
    for (ResultPair const& r : results) {
        // The whole pair is compared, so a default that succeeds but adds a text fails as well.
        EXPECT_EQ(r, ResultPair(ErrorValue::SUCCESS, ""));
    }
    // before_change() receives a writable reference, so the value is compared with a freshly
    // parsed one to show that the default did not use it.
    EXPECT_EQ(value, json_value(R"({"a":1})"));
}

// The defaults must not touch what they are handed: the host passes live requests, events and responses.
TEST(ListenerTest, defaults_of_the_other_listeners_answer_success_and_change_nothing) {
    Context context("Defaults");
    // This one stays const as the yardstick. The working copies, value and response, are what the
    // listeners may write to.
    Value const original = json_value(R"({"keep":[1,"two"]})");
    Value value = original;
    Value response = original;
    Message message(context, Severity::Warning, "NAME");
    Alarm alarm(context, "ALARM");
    String text("untouched");
    CommandGroup group("Defaults");
    // The command gets a write value but no read value, so a default that answers it or alters its
    // input can be told from one that does nothing.
    group.emplace("Defaults.Cmd").set_write_value(original);
    Command command("Defaults.List");

    IOrvixSrvEventLocalizationListener localization;
    // The default receives a pointer to the text and could write a translation there; the content
    // must still be the old one.
    EXPECT_EQ(localization.on_request(context, "de", &message, &text), ErrorValue::SUCCESS);
    EXPECT_STREQ(text.name(), "untouched");

    IOrvixSrvAlarmProviderListener provider;
    EXPECT_EQ(provider.on_confirm(context, &alarm), ErrorValue::SUCCESS);
    EXPECT_EQ(provider.on_initial_list_events(context, value), ErrorValue::SUCCESS);
    EXPECT_EQ(value, original);

    IOrvixSrvRequestListener request;
    // This call and the two of the global listener are judged by their effect on the group alone,
    // so a single set of checks after all three is enough.
    request.on_request(context, &group);
    IOrvixSrvGlobalRequestListener global;
    global.before_command_group(context, 17, group);
    global.after_command_group(context, 17, group);
    // An assertion that ends the test, because the next lines index the first command and must not
    // run on an empty group.
    ASSERT_EQ(group.size(), 1u);
    EXPECT_EQ(ConstValueRef(group[0]->write_value()), original);
    EXPECT_EQ(group[0]->read_value().type(), ValueType::Null);
    EXPECT_STREQ(context.domain(), "Defaults");

    IOrvixSrvSubscriptionListener subscription;
    EXPECT_EQ(subscription.on_subscribe(context), ErrorValue::SUCCESS);
    EXPECT_EQ(subscription.on_unsubscribe(context), ErrorValue::SUCCESS);
    IOrvixSrvShutdownListener shutdown;
    EXPECT_EQ(shutdown.on_shutdown(context), ErrorValue::SUCCESS);

    IOrvixSrvExportListener exporter;
    EXPECT_EQ(exporter.before_export(context, "p", ValueRef(value), ConstValueRef(original), "r"), ResultPair());
    EXPECT_EQ(exporter.before_import(context, "p", ValueRef(value), ConstValueRef(original), "r"), ResultPair());
    EXPECT_EQ(value, original);

    IOrvixSrvEventListener events;
    Event event(context, "EVENT");
    EXPECT_EQ(events.on_change(context, event, String("id")), ErrorValue::SUCCESS);
    EXPECT_EQ(events.on_remove_event(context, event, String("id")), ErrorValue::SUCCESS);
    EXPECT_EQ(events.on_receive(context, String("id"), value), ErrorValue::SUCCESS);
    EXPECT_EQ(events.on_list_events(context, command), ErrorValue::SUCCESS);
    // A listener that lists events would leave its answer in the command, so a Null read value
    // shows that the default wrote none.
    EXPECT_EQ(command.read_value().type(), ValueType::Null);

    IOrvixSrvHttpListener http;
    // The response goes in already filled. A default that cleared it or wrote to it would differ
    // from the original below.
    EXPECT_EQ(http.on_http_request(context, value, response), ResultPair());
    EXPECT_EQ(response, original);
}

TEST(HostInterfaceTest, short_register_listener_forms_reach_the_full_slot_with_null_name_and_settings) {
    FakeHost fake;
    // Calling through the interface tests the short forms as an extension sees them, independent
    // of which overloads FakeHost makes visible.
    IOrvixSrvExtHost& host_interface = fake;
    IOrvixSrvShutdownListener listener;
    Context const context("Domain");
    Value const settings = json_value(R"({"interval":5})");

    // The forms add one argument at a time. What is left out must reach the four-argument override
    // as a null pointer, which FakeHost records as a missing name or as had_settings being false.
    EXPECT_EQ(host_interface.register_listener(context, &listener), ErrorValue::SUCCESS);
    EXPECT_EQ(host_interface.register_listener(context, &listener, "Named"), ErrorValue::SUCCESS);
    EXPECT_EQ(host_interface.register_listener(context, &listener, "Full", &settings), ErrorValue::SUCCESS);

    // The entries are indexed below, so the test stops here if a form did not arrive or arrived
    // twice.
    ASSERT_EQ(fake.registrations.size(), 3u);
    EXPECT_EQ(fake.registrations[0].listener, &listener);
    EXPECT_FALSE(fake.registrations[0].name.has_value());
    EXPECT_FALSE(fake.registrations[0].had_settings);
    // Comparing the optional with a text also covers a missing name, since an empty optional
    // equals no text.
    EXPECT_EQ(fake.registrations[1].name, "Named");
    EXPECT_FALSE(fake.registrations[1].had_settings);
    EXPECT_EQ(fake.registrations[2].name, "Full");
    EXPECT_TRUE(fake.registrations[2].had_settings);
}

TEST(HostInterfaceTest, exec_async_with_a_completion_mode_is_served_by_a_host_that_ignores_modes) {
    // FakeHost only stores the pointer and never reports completion, so on_done() has nothing to
    // do.
    struct Callback : IAsyncExecCallback {
        void on_done(ErrorValue) override {}
    };
    FakeHost fake;
    IOrvixSrvExtHost& host_interface = fake;
    // The group's domain differs from the one in the context, so the recorded "Caller" must have
    // come from the context and not from the group.
    CommandGroup group("Target");
    Callback callback;

    // FakeHost overrides only the form without a mode, so the interface has to pass this call on
    // to it and drop the mode. The context is a temporary that is gone after the call; the record
    // stays valid because it keeps the domain as its own string.
    host_interface.exec_async(Context("Caller"), &group, &callback, "Caller",
                              AsyncExecCompletionMode::ConfigurationApplied);

    // Exactly one record is required: none would mean the call was lost on a host that does not
    // know modes, and two that it was executed twice.
    ASSERT_EQ(fake.async_calls.size(), 1u);
    EXPECT_EQ(fake.async_calls[0].domain, "Caller");
    EXPECT_EQ(fake.async_calls[0].group, &group);
    EXPECT_EQ(fake.async_calls[0].callback, &callback);
    EXPECT_EQ(fake.async_calls[0].name, "Caller");
}
