// The extension object's initialisation, shutdown and subscriptions over a recording host.

#include <gtest/gtest.h>

#include "extension_harness.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixPyx::Testing {
namespace {

using OrvixSrv::ErrorValue;
using OrvixSrv::ListenerType;

using LifecycleTest = ExtensionTest;

TEST_F(LifecycleTest, init_registers_four_listeners_and_starts_the_watcher) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    std::vector<std::pair<ListenerType, std::string>> const registered = host_.registered();
    ASSERT_EQ(registered.size(), 4u);
    EXPECT_EQ(registered[0], std::pair(ListenerType::Shutdown, std::string()));
    EXPECT_EQ(registered[1], std::pair(ListenerType::Subscription, std::string()));
    EXPECT_EQ(registered[2], std::pair(ListenerType::Request, std::string()));
    EXPECT_EQ(registered[3], std::pair(ListenerType::Config, std::string(R"([{"flags":241,"paths":["*"]}])")));
    // The first tick comes after 100 ms, the first probe after RUNTIME_STATE_CHECK_TIMEOUT.
    EXPECT_EQ(timers_.pending_delay(WatcherTimer::Tick), 100);
    EXPECT_EQ(timers_.pending_delay(WatcherTimer::Probe), 1000);
    EXPECT_EQ(extension().watcher().router_state(), static_cast<int32_t>(OrvixSrv::HMI_PYX_E_EMPTY));
    EXPECT_EQ(extension().state().timeout().milliseconds(), 2000);
    EXPECT_TRUE(extension().state().is_visible_port(801));

    EXPECT_EQ(extension().on_shutdown(context_), ErrorValue::SUCCESS);
    EXPECT_EQ(host_.unregistered(), (std::vector<ListenerType>{ListenerType::Config, ListenerType::Request,
                                                               ListenerType::Subscription, ListenerType::Shutdown}));
    // The timers are cancelled and the pool is closed for good.
    EXPECT_FALSE(timers_.pending_delay(WatcherTimer::Tick));
    EXPECT_EQ(extension().port_pool()->acquire(0).port, 0);
    extension_.reset();
}

TEST_F(LifecycleTest, init_refuses_a_configuration_without_runtimes_and_registers_nothing) {
    for (char const* config : {R"({"TIMEOUT": "PT2S"})", "[1, 2]", "null"}) {
        SCOPED_TRACE(config);
        host_.set_config(config);
        OrvixSrv::ResultPair const result = start();
        EXPECT_EQ(result.result(), ErrorValue::INVALID_PARAMETER);
        EXPECT_STREQ(result.text(), "Missing or invalid extension configuration.");
        EXPECT_TRUE(host_.registered().empty());
        EXPECT_FALSE(timers_.pending_delay(WatcherTimer::Tick));
        EXPECT_EQ(extension().port_pool()->acquire(0).port, 0);
        extension_.reset();
    }
}

TEST_F(LifecycleTest, every_failure_of_init_becomes_init_with_nothing_left_registered) {
    host_.throw_on_read = true;
    OrvixSrv::ResultPair result = start();
    EXPECT_EQ(result.result(), ErrorValue::INIT);
    EXPECT_STREQ(result.text(), "Unhandled exception during initialization: configuration unreadable");
    host_.throw_on_read = false;
    extension_.reset();

    // A registration that throws leaves the init too, and what was registered is undone.
    host_.throw_on_register = true;
    result = start();
    EXPECT_EQ(result.result(), ErrorValue::INIT);
    EXPECT_STREQ(result.text(), "Unhandled exception during initialization: registry closed");
    EXPECT_EQ(host_.unregistered().size(), 4u);
    host_.throw_on_register = false;
    extension_.reset();

    // The watcher cannot start.
    extension_ = std::make_unique<OrvixPyx>(
        &host_, []() -> std::unique_ptr<IWatcherTimers> { throw std::runtime_error("no threads"); });
    result = extension_->init(context_, OrvixSrv::Value());
    EXPECT_EQ(result.result(), ErrorValue::INIT);
    EXPECT_EQ(host_.registered().size(), 4u);
    EXPECT_EQ(host_.unregistered().size(), 8u);
    EXPECT_EQ(extension().port_pool()->acquire(0).port, 0);
    extension_.reset();
}

TEST_F(LifecycleTest, error_string_names_the_extensions_and_the_device_codes) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    struct Case {
        uint32_t code;
        char const* name;
    };
    for (Case const& row : {Case{0, "HMI_PYX_SUCCESS"}, Case{0x100034, "HMI_PYX_E_INVALID_PARAMETER"},
                            Case{0x745, "PYXERR_CLIENT_SYNCTIMEOUT"}, Case{0x100022, "HMI_PYX_E_NOT_IMPLEMENTED"}}) {
        EXPECT_STREQ(extension().error_string(static_cast<ErrorValue>(row.code)).name(), row.name) << row.code;
    }
}

TEST_F(LifecycleTest, subscriptions_are_known_by_id_and_a_second_use_answers_id_in_use) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    OrvixSrv::Context subscribed = context_;
    subscribed.set_subscription_id(7);
    EXPECT_EQ(extension().on_subscribe(subscribed), ErrorValue::SUCCESS);
    EXPECT_EQ(extension().on_subscribe(subscribed), ErrorValue::ID_IN_USE);
    EXPECT_EQ(extension().on_unsubscribe(subscribed), ErrorValue::SUCCESS);
    EXPECT_EQ(extension().on_unsubscribe(subscribed), ErrorValue::ID_IN_USE);
}

TEST_F(LifecycleTest, a_subscribed_command_is_unchanged_only_after_a_good_run_its_reads_counted_unchanged) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    OrvixSrv::Context subscribed = context_;
    subscribed.set_subscription_id(9);
    ASSERT_EQ(extension().on_subscribe(subscribed), ErrorValue::SUCCESS);

    OrvixSrv::CommandGroup group(kDomain);
    group.add(make_command("Diagnostics"));
    group.add(make_command("NoSuchRuntime", "x"));
    extension().on_request(subscribed, &group);
    Subscription& subscription = *extension().subscription(9);
    SubscriptionCommandState& good = subscription.state_of(group[0]);
    SubscriptionCommandState& failed = subscription.state_of(group[1]);
    EXPECT_EQ(good.last_result, OrvixSrv::ExtensionResult());
    ASSERT_TRUE(failed.last_result.has_value());
    EXPECT_EQ(failed.last_result->code, OrvixSrv::HMI_PYX_E_UPLOAD_DATA);
    EXPECT_FALSE(marked_unchanged(*group[0]));

    // As if the value reads had seen the same value twice: the good command goes out unchanged, the failed
    // one forgets what the reads had counted.
    for (SubscriptionCommandState* state : {&good, &failed}) {
        state->value_checksum_valid = true;
        state->unchanged_runs = 2;
        state->last_type_text = "INT";
    }
    extension().on_request(subscribed, &group);
    EXPECT_TRUE(marked_unchanged(*group[0]));
    EXPECT_FALSE(marked_unchanged(*group[1]));
    EXPECT_FALSE(failed.value_checksum_valid);
    EXPECT_EQ(failed.unchanged_runs, 0u);
    EXPECT_EQ(failed.last_type_text, "");
}

}  // namespace
}  // namespace OrvixPyx::Testing
