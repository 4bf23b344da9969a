// The discovery provider over a host that records its event subscription: the subscription and its end,
// the URL set the web server's events keep, the delayed start and the stop; with listeners on real
// addresses, which instance announces what, inside the test's own network namespace.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Helper/hmi_srv_exception.h"
#include "Helper/host_facts.h"
#include "Helper/text_escapes.h"
#include "description_server.h"
#include "discovery_host.h"
#include "discovery_provider_impl.h"
#include "discovery_test_support.h"
#include "fake_command_host.h"
#include "objects/subscription_information.h"
#include "provider.h"
#include "requests/request_data.h"

namespace OrvixSrv {
namespace {

using OrvixWebSrv::testing::FakeCommandHost;
namespace testing = Discovery::testing;

// The host's side of the subscription: what was subscribed and ended, and deliveries as the host makes them.
class SubscribingHost : public FakeCommandHost {
public:
    SubscribingHost() : FakeCommandHost(4) {}

    // Stores a copy of the record with the listener filled in, so that a test can fetch the
    // listener later and deliver events to it. A refusal returns before anything is stored, so the
    // map shows granted subscriptions only. An id used a second time replaces the earlier entry.
    ErrorValue subscribe_events(IOrvixEvent* listener, SubscriptionInformation const& info) override {
        std::lock_guard<std::mutex> const lock(mutex_);
        if (refusal != ErrorValue::SUCCESS) return refusal;
        SubscriptionInformation copy = info;
        copy.listener = listener;
        subscriptions_[info.id] = copy;
        return ErrorValue::SUCCESS;
    }
    // Records each attempt, one for an unknown id included, so that tests can count the calls. The
    // id alone decides the answer; the socket is only noted down.
    ErrorValue unsubscribe_events(uint32_t socket, double id) override {
        std::lock_guard<std::mutex> const lock(mutex_);
        ended_.emplace_back(socket, id);
        return subscriptions_.erase(id) == 1 ? ErrorValue::SUCCESS : ErrorValue::INVALID_PARAMETER;
    }
    bool is_stopping() const override { return stopping; }

    // Returns a copy, so the caller can go through it without the lock while other threads
    // subscribe or unsubscribe.
    std::map<double, SubscriptionInformation> subscriptions() const {
        std::lock_guard<std::mutex> const lock(mutex_);
        return subscriptions_;
    }
    std::vector<std::pair<uint32_t, double>> ended() const {
        std::lock_guard<std::mutex> const lock(mutex_);
        return ended_;
    }

    ErrorValue refusal = ErrorValue::SUCCESS;
    bool stopping = false;

private:
    mutable std::mutex mutex_;
    std::map<double, SubscriptionInformation> subscriptions_;
    std::vector<std::pair<uint32_t, double>> ended_;
};

// A web server log entry as a subscriber receives it: the event record as the read value of the first
// command of the server domain's group, the message in "payload".
std::shared_ptr<RequestData> web_server_event(char const* name, Value address, Value port, Value scheme) {
    Message message;
    message.set_name(name);
    message.set_domain(kServerDomain);
    // The keys are positions: "0" is the address, "1" the port, "2" the scheme. They are taken as
    // Value because a port may come as text or as a number, and the tests send both.
    ObjectView const parameters = message.parameters().ensure_object();
    parameters.insert("0", std::move(address));
    parameters.insert("1", std::move(port));
    parameters.insert("2", std::move(scheme));
    Value read;
    ObjectView const members = read.set_type(ValueType::Struct).get_object();
    members.insert("name", Value(name));
    members.insert("payload", Value(static_cast<ConstMessageView>(message)));
    Command command("SubscribeEvents");
    command.set_read_value(std::move(read));
    std::shared_ptr<RequestData> event = RequestData::create();
    // Makes the server domain's group and adds the command as its first. The test of the URL set
    // relies on that place when it takes the payload out of command 0 again.
    event->command_groups.try_emplace(kServerDomain, kServerDomain).first->second.add(std::move(command));
    return event;
}

// Sets the domain and the name alone, the two things the subscription's filter is tested on.
Event event_named(char const* domain, char const* name) {
    Event event;
    event.set_domain(domain);
    event.set_name(name);
    return event;
}

// GoogleTest builds a new fixture for each test, so hosts and subscriptions are not shared. A test
// calls make itself, then start, and only then listener: before the subscription exists,
// subscriber returns null and listener would call through it.
class DiscoveryProviderTest : public ::testing::Test {
protected:
    void SetUp() override { initialize_api(&host_); }
    // The order matters. The provider goes first, because its end still calls unsubscribe_events
    // on the host; then the pool stops; last, the API is pointed at the resting host, since host_
    // is destroyed with the fixture.
    void TearDown() override {
        provider_.reset();
        host_.stop_pool();
        initialize_api(&Testing::resting_host());
    }

    // Without an argument the provider works on the host's own pool. A test that passes a context
    // decides through poll when the posted work runs.
    void make(std::shared_ptr<boost::asio::io_context> context = {}) {
        provider_ = std::make_unique<DiscoveryProvider>(host_, "2.3.4",
                                                        context ? std::move(context) : host_.threading().io_context());
    }
    DiscoveryProvider::Impl& impl() { return provider_->impl(); }
    IOrvixEvent* subscriber() {
        auto const subscriptions = host_.subscriptions();
        return subscriptions.empty() ? nullptr : subscriptions.begin()->second.listener;
    }
    // Delivers on the test's own thread, and the tests look at the URL set or the state right
    // after it returns, without waiting.
    void listener(char const* name, char const* address, char const* port, char const* scheme = "http") {
        subscriber()->on_event(web_server_event(name, Value(address), Value(port), Value(scheme)));
    }
    // Mode changes and delayed starts run on the pool's threads, so a test waits for a state
    // rather than reading it once.
    bool reaches(DiscoveryState state) {
        return testing::eventually([&] { return impl().state() == state; });
    }

    // Declared ahead of provider_, which is built on it, so that members destroyed in reverse
    // order let the host outlive the provider.
    SubscribingHost host_;
    std::unique_ptr<DiscoveryProvider> provider_;
};

TEST_F(DiscoveryProviderTest, start_subscribes_once_to_the_server_domains_web_server_events) {
    make();
    EXPECT_EQ(impl().state(), DiscoveryState::Created);
    provider_->start();
    // Started twice on purpose: the second call must leave the state at Subscribed and the host
    // with a single subscription.
    provider_->start();
    EXPECT_EQ(impl().state(), DiscoveryState::Subscribed);
    auto const subscriptions = host_.subscriptions();
    ASSERT_EQ(subscriptions.size(), 1u);
    SubscriptionInformation const& info = subscriptions.begin()->second;
    // The host holds a relay that outlives the provider, never the provider itself.
    EXPECT_NE(info.listener, static_cast<IOrvixEvent*>(&impl()));
    EXPECT_TRUE(info.listener_keepalive);
    EXPECT_LT(info.id, 0);
    struct Case {
        char const* domain;
        char const* name;
        bool matched;
    };
    // Domain and name must both fit. The third row has the right domain with another name, the
    // fourth the right name with another domain.
    Case const cases[] = {{"OrvixSrv", "START_WEBSRV", true},
                          {"OrvixSrv", "STOP_WEBSRV", true},
                          {"OrvixSrv", "START_SRV", false},
                          {"OrvixSqliteLogger", "START_WEBSRV", false}};
    for (Case const& c : cases) {
        FilterEventMatch const match = info.filter().match_event(event_named(c.domain, c.name));
        // The result says whether the filter could be evaluated, matched what it found, so an
        // event that does not match still gives SUCCESS.
        EXPECT_EQ(match.result.result(), ErrorValue::SUCCESS);
        EXPECT_EQ(match.matched, c.matched) << c.domain << " " << c.name;
    }
}

TEST_F(DiscoveryProviderTest, a_refused_subscription_throws_and_a_later_start_may_succeed) {
    make();
    // The exception has to carry this same value, not a general failure, so that the caller learns
    // why the host refused.
    host_.refusal = ErrorValue::TOO_MANY_CONNECTIONS;
    try {
        provider_->start();
        FAIL() << "the refused subscription went unnoticed";
    } catch (HmiSrvException const& error) {
        EXPECT_EQ(error.result(), ErrorValue::TOO_MANY_CONNECTIONS);
    }
    // The failed start must leave the state at Created. In Subscribed the next start would do
    // nothing, and the provider would never get its events.
    EXPECT_EQ(impl().state(), DiscoveryState::Created);
    host_.refusal = ErrorValue::SUCCESS;
    provider_->start();
    EXPECT_EQ(impl().state(), DiscoveryState::Subscribed);
}

TEST_F(DiscoveryProviderTest, web_server_events_keep_the_set_of_listener_urls) {
    make();
    provider_->start();
    struct Case {
        std::shared_ptr<RequestData> event;
        std::set<std::string> urls;
    };
    auto const start = [](char const* address, Value port, char const* scheme) {
        return web_server_event("START_WEBSRV", Value(address), std::move(port), Value(scheme));
    };
    auto const stop = [](char const* address, Value port, char const* scheme) {
        return web_server_event("STOP_WEBSRV", Value(address), std::move(port), Value(scheme));
    };
    std::shared_ptr<RequestData> const without_group = RequestData::create();
    std::shared_ptr<RequestData> const without_payload =
        web_server_event("START_WEBSRV", Value("1.2.3.4"), Value("1"), Value("http"));
    // The event is built complete and then loses its payload, so that the payload is the one thing
    // missing.
    without_payload->command_groups.begin()->second[0]->read_value().get_object().remove("payload");
    // Each row gives the whole set after its event and builds on the rows before it, so their
    // order matters. A repeated start adds nothing, and a stop of an unlisted URL removes nothing.
    // Port 1030 comes as a number and gives the same form as the text ports. The last three
    // events, with another name, without a command group and without a payload, leave the set as
    // it is.
    Case const cases[] = {
        {start("0.0.0.0", Value("1010"), "http"), {"http://0.0.0.0:1010"}},
        {start("127.0.0.1", Value("1020"), "https"), {"http://0.0.0.0:1010", "https://127.0.0.1:1020"}},
        {start("127.0.0.1", Value("1020"), "https"), {"http://0.0.0.0:1010", "https://127.0.0.1:1020"}},
        {stop("10.0.0.1", Value("80"), "http"), {"http://0.0.0.0:1010", "https://127.0.0.1:1020"}},
        {stop("0.0.0.0", Value("1010"), "http"), {"https://127.0.0.1:1020"}},
        {start("[::]", Value(1030), "http"), {"http://[::]:1030", "https://127.0.0.1:1020"}},
        {web_server_event("START_SRV", Value("1.2.3.4"), Value("1"), Value("http")),
         {"http://[::]:1030", "https://127.0.0.1:1020"}},
        {without_group, {"http://[::]:1030", "https://127.0.0.1:1020"}},
        {without_payload, {"http://[::]:1030", "https://127.0.0.1:1020"}},
    };
    for (Case const& c : cases) {
        subscriber()->on_event(c.event);
        EXPECT_EQ(impl().urls(), c.urls);
    }
}

TEST_F(DiscoveryProviderTest, switched_on_it_runs_three_seconds_later_and_without_listeners_announces_nothing) {
    make();
    provider_->start();
    EXPECT_FALSE(provider_->is_running());
    // The argument chooses the port, false for the usual one and true for the alternate one;
    // either value switches discovery on.
    provider_->set_discovery_mode(false);
    ASSERT_TRUE(testing::eventually([&] { return impl().state() != DiscoveryState::Subscribed; }));
    // On a slow machine the delay may be over before the test looks, so Starting is checked only
    // when it is still seen.
    if (impl().state() == DiscoveryState::Starting) {
        EXPECT_FALSE(provider_->is_running());
    }
    ASSERT_TRUE(reaches(DiscoveryState::Running));
    EXPECT_TRUE(provider_->is_running());
    EXPECT_FALSE(provider_->uses_alternate_port());
    // No listener was announced, so the provider reaches Running although neither instance has
    // logged a start.
    EXPECT_EQ(host_.count("START_UPNP") + host_.count("START_UPNP_LOCAL"), 0u);

    // The alternate port is stored at once; the instances keep theirs until their next start.
    provider_->set_discovery_mode(true);
    ASSERT_TRUE(testing::eventually([&] { return provider_->uses_alternate_port(); }));
    EXPECT_EQ(provider_->port(), DiscoveryProvider::kAlternatePort);
    EXPECT_EQ(impl().state(), DiscoveryState::Running);
}

TEST_F(DiscoveryProviderTest, a_stop_while_starting_releases_the_instances_unstarted) {
    make();
    provider_->start();
    provider_->set_discovery_mode(false);
    // The instances exist during the delay, before they are started. Waiting for one to appear
    // puts the stop below between their creation and their start.
    ASSERT_TRUE(testing::eventually([&] { return impl().network_instance() != nullptr; }));
    provider_->stop();
    EXPECT_EQ(impl().state(), DiscoveryState::Stopped);
    EXPECT_EQ(impl().network_instance(), nullptr);
    EXPECT_EQ(impl().local_instance(), nullptr);
    // Stop entries belong to instances that were started, and these never were.
    EXPECT_EQ(host_.count("STOP_UPNP") + host_.count("STOP_UPNP_LOCAL"), 0u);
    EXPECT_FALSE(provider_->is_running());
}

TEST_F(DiscoveryProviderTest, a_mode_change_posted_before_a_stop_is_void) {
    // Nothing runs this context except the poll calls below, so the change is certain to be still
    // queued when the stop comes, whatever the timing.
    auto const idle = std::make_shared<boost::asio::io_context>();
    make(idle);
    provider_->start();
    provider_->set_discovery_mode(true);
    provider_->stop();
    // Runs the queued change after the stop. It must notice that it has been overtaken and leave
    // both the state and the port alone.
    idle->poll();
    EXPECT_EQ(impl().state(), DiscoveryState::Stopped);
    EXPECT_FALSE(provider_->uses_alternate_port());

    // One posted after the stop switches it on again.
    provider_->set_discovery_mode(true);
    // A poll that runs out of work leaves the context stopped, and a stopped context runs nothing
    // more until it is restarted.
    idle->restart();
    // poll runs only what is ready and does not wait for the start delay, so the state gets as far
    // as Starting and no further.
    idle->poll();
    EXPECT_EQ(impl().state(), DiscoveryState::Starting);
    EXPECT_TRUE(provider_->uses_alternate_port());
    provider_->stop();
    // No pool thread serves this context, so one more poll runs what the second stop left queued
    // on it.
    idle->restart();
    idle->poll();
}

TEST_F(DiscoveryProviderTest, a_stop_for_discovery_off_keeps_following_the_listeners) {
    make();
    provider_->start();
    provider_->stop();
    EXPECT_EQ(impl().state(), DiscoveryState::Stopped);
    // The stop ends the announcements but not the subscription, so the URL set is current when
    // discovery is switched on again.
    ASSERT_EQ(host_.subscriptions().size(), 1u);
    listener("START_WEBSRV", "127.0.0.1", "1020");
    EXPECT_EQ(impl().urls(), (std::set<std::string>{"http://127.0.0.1:1020"}));

    // The stop of a host on its way down ends the subscription.
    host_.stopping = true;
    provider_->stop();
    EXPECT_TRUE(host_.subscriptions().empty());
    ASSERT_EQ(host_.ended().size(), 1u);
    // The subscription has no client connection behind it and is ended under the host's constant
    // for internal ones.
    EXPECT_EQ(host_.ended()[0].first, ICommandHost::kInternalSubscriptionSocket);
}

TEST_F(DiscoveryProviderTest, an_event_on_its_way_when_the_provider_goes_finds_nothing_behind_the_relay) {
    make();
    provider_->start();
    // A delivery that took its copy of the record before the subscription ended.
    SubscriptionInformation const in_flight = host_.subscriptions().begin()->second;
    // Ending the provider also ends the subscription and empties the host's map. From here on the
    // relay lives only through the listener_keepalive in the copy, as it would in a delivery
    // already under way.
    provider_.reset();
    EXPECT_TRUE(host_.subscriptions().empty());
    ASSERT_EQ(host_.ended().size(), 1u);
    EXPECT_EQ(host_.ended()[0].second, in_flight.id);
    in_flight.listener->on_event(web_server_event("START_WEBSRV", Value("127.0.0.1"), Value("1"), Value("http")));
    // The listener's other calls must work without the provider too: locale still gives a
    // language, and session only has to return.
    EXPECT_EQ(in_flight.listener->locale(), "en");
    in_flight.listener->session();
}

TEST(DiscoveryProviderUrls, loopback_urls_and_the_loopback_form_of_wildcards) {
    // One URL of each kind, in this order: IPv4 wildcard, IPv4 loopback, IPv6 wildcard, IPv6
    // loopback, an ordinary address, and IPv4 loopback written as a mapped IPv6 address.
    std::vector<std::string> const urls = {"http://0.0.0.0:1010",  "https://127.0.0.1:1020",
                                           "http://[::]:1030",     "http://[::1]:1040",
                                           "http://10.0.0.1:1050", "http://[::ffff:127.0.0.1]:1"};
    // The flag splits the list: true picks the loopback URLs, the mapped form among them, and
    // false picks the rest, wildcards included. The two results share no URL, cover all six and
    // keep the order of the input.
    EXPECT_EQ(DiscoveryProvider::Impl::select_urls(urls, true),
              (std::vector<std::string>{"https://127.0.0.1:1020", "http://[::1]:1040", "http://[::ffff:127.0.0.1]:1"}));
    EXPECT_EQ(DiscoveryProvider::Impl::select_urls(urls, false),
              (std::vector<std::string>{"http://0.0.0.0:1010", "http://[::]:1030", "http://10.0.0.1:1050"}));
    // Only the host part changes, within its address family: the IPv4 wildcard on port 1010
    // becomes IPv4 loopback on 1010, and the IPv6 one on 1030 becomes IPv6 loopback on 1030. The
    // four URLs that are no wildcards are left out.
    EXPECT_EQ(DiscoveryProvider::Impl::loopback_from_wildcards(urls),
              (std::vector<std::string>{"http://127.0.0.1:1010", "http://[::1]:1030"}));
}

// ---- Instances on real addresses, inside the test's namespace

std::vector<std::string> parameters_of(FakeCommandHost const& host, char const* name) {
    // The newest entry is used, so after a restart the parameters are those of the latest start.
    // Without an entry the list is empty, and the caller's comparison fails instead of the test
    // crashing.
    std::vector<OrvixWebSrv::testing::LoggedEntry> const entries = host.entries_named(name);
    return entries.empty() ? std::vector<std::string>() : entries.back().parameters;
}

// Asks each of the instance's servers for its device description over HTTP and cuts out the
// presentation URL, so the tests see what a client at that address is told. If a tag is missing
// the URL stays empty and shows up as a mismatch.
std::vector<std::pair<std::string, std::string>> servers_of(Discovery::Provider const& instance) {
    std::vector<std::pair<std::string, std::string>> servers;
    for (auto const& server : instance.protocol()->description_servers()) {
        testing::HttpAnswer const answer = testing::http_get(server->address_text(), server->bound_port(),
                                                             "GET /device_description.xml HTTP/1.1\r\n\r\n");
        std::size_t const from = answer.body.find("<presentationURL>");
        std::size_t const to = answer.body.find("</presentationURL>");
        std::string presentation;
        if (from != std::string::npos && to != std::string::npos) {
            // 17 is the length of the opening tag. With that tag at 100 and the closing one at
            // 139, the URL starts at 117 and has 139 - 100 - 17 = 22 characters.
            presentation = answer.body.substr(from + 17, to - from - 17);
        }
        servers.emplace_back(server->address_text(), presentation);
    }
    return servers;
}

TEST_F(DiscoveryProviderTest, InNamespace_the_local_instance_takes_the_loopback_listeners_and_publishes_all) {
    // The expected servers sit on interface addresses that belong to the test's namespace, so the
    // test cannot pass elsewhere.
    SKIP_OUTSIDE_TEST_NAMESPACE();
    make();
    provider_->start();
    // Both listeners are known before discovery is switched on, so the first start already covers
    // them and no restart gets in the way of the checks.
    listener("START_WEBSRV", "0.0.0.0", "1010", "http");
    listener("START_WEBSRV", "127.0.0.1", "1020", "https");
    provider_->set_discovery_mode(false);
    ASSERT_TRUE(reaches(DiscoveryState::Running));
    // The local instance publishes the whole set, the network instance only what is not loopback,
    // which leaves the wildcard. The second parameter is the port chosen by
    // set_discovery_mode(false).
    EXPECT_EQ(parameters_of(host_, "START_UPNP_LOCAL"),
              (std::vector<std::string>{"http://0.0.0.0:1010,https://127.0.0.1:1020", "1900"}));
    EXPECT_EQ(parameters_of(host_, "START_UPNP"), (std::vector<std::string>{"http://0.0.0.0:1010", "1900"}));

    std::shared_ptr<Discovery::Provider> const local = impl().local_instance();
    std::shared_ptr<Discovery::Provider> const network = impl().network_instance();
    // The local instance serves the loopback listener on 1020 alone, though it publishes the
    // wildcard on 1010 as well: where a real loopback URL exists, the wildcard is not turned into
    // one.
    EXPECT_EQ(servers_of(*local),
              (std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "https://127.0.0.1:1020/"}}));
    // The wildcard listener becomes one server for each of the namespace's two network addresses,
    // and each presents port 1010 under its own address.
    EXPECT_EQ(servers_of(*network),
              (std::vector<std::pair<std::string, std::string>>{{"10.201.0.1", "http://10.201.0.1:1010/"},
                                                                {"10.202.0.1", "http://10.202.0.1:1010/"}}));
    std::string const local_service = local->protocol()->service_description();
    std::string const network_service = network->protocol()->service_description();
    // The local instance publishes localhost where the network instance gives the real host name.
    // 2.3.4 is the version that make passed to the provider.
    for (std::string const& expected :
         {std::string("<defaultValue>http://0.0.0.0:1010,https://127.0.0.1:1020</defaultValue>"),
          std::string("<defaultValue>localhost</defaultValue>"), std::string("<defaultValue>linux-x64</defaultValue>"),
          std::string("<defaultValue>2.3.4</defaultValue>")}) {
        EXPECT_NE(local_service.find(expected), std::string::npos) << expected << "\n" << local_service;
    }
    // Name, type and value are searched for as one piece of text, because a value of 1 alone would
    // not show which variable it belongs to.
    EXPECT_NE(local_service.find("<name>is_local</name>\r\n           <dataType>integer</dataType>\r\n"
                                 "           <defaultValue>1</defaultValue>"),
              std::string::npos);
    EXPECT_NE(network_service.find("<defaultValue>http://0.0.0.0:1010</defaultValue>"), std::string::npos);
    // The document holds the host name in escaped form, so the expected text goes through
    // html_escape as well.
    EXPECT_NE(
        network_service.find("<defaultValue>" + Encoding::html_escape(Discovery::host_name()) + "</defaultValue>"),
        std::string::npos);
    EXPECT_NE(network_service.find("<defaultValue>0</defaultValue>"), std::string::npos);
}

TEST_F(DiscoveryProviderTest, InNamespace_a_wildcard_listener_alone_gives_the_local_instance_its_loopback_form) {
    SKIP_OUTSIDE_TEST_NAMESPACE();
    make();
    provider_->start();
    listener("START_WEBSRV", "0.0.0.0", "1010");
    provider_->set_discovery_mode(false);
    ASSERT_TRUE(reaches(DiscoveryState::Running));
    // With no loopback listener in the set, the local instance opens its server on the loopback
    // form of the wildcard. What it publishes stays the wildcard URL itself.
    EXPECT_EQ(parameters_of(host_, "START_UPNP_LOCAL"), (std::vector<std::string>{"http://0.0.0.0:1010", "1900"}));
    EXPECT_EQ(servers_of(*impl().local_instance()),
              (std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "http://127.0.0.1:1010/"}}));
}

TEST_F(DiscoveryProviderTest, InNamespace_a_change_restarts_both_instances_once_after_the_delay) {
    SKIP_OUTSIDE_TEST_NAMESPACE();
    make();
    provider_->start();
    listener("START_WEBSRV", "127.0.0.1", "1020");
    provider_->set_discovery_mode(false);
    ASSERT_TRUE(reaches(DiscoveryState::Running));
    // A loopback listener alone: the network instance has nothing to announce.
    EXPECT_EQ(host_.count("START_UPNP_LOCAL"), 1u);
    EXPECT_EQ(host_.count("START_UPNP"), 0u);

    // A listener gone and back within the delay: one restart on the set of the moment it runs.
    listener("STOP_WEBSRV", "127.0.0.1", "1020");
    EXPECT_EQ(impl().state(), DiscoveryState::Restarting);
    // A provider that waits for its restart counts as running, unlike one that waits for its first
    // start.
    EXPECT_TRUE(provider_->is_running());
    listener("START_WEBSRV", "127.0.0.1", "1020");
    listener("START_WEBSRV", "127.0.0.1", "1030");
    // The second start entry proves that the restart took place. The state is awaited separately,
    // since the entry may be logged before the state is back at Running.
    ASSERT_TRUE(host_.wait_for("START_UPNP_LOCAL", 2));
    ASSERT_TRUE(reaches(DiscoveryState::Running));
    // Three listener events led to one restart. It stops both instances, so the network instance
    // logs a stop although it never logged a start.
    EXPECT_EQ(host_.count("STOP_UPNP"), 1u);
    EXPECT_EQ(host_.count("STOP_UPNP_LOCAL"), 1u);
    EXPECT_EQ(parameters_of(host_, "START_UPNP_LOCAL"),
              (std::vector<std::string>{"http://127.0.0.1:1020,http://127.0.0.1:1030", "1900"}));
    // The set the instances announce again: a stop of a listener that never ran changes nothing.
    listener("STOP_WEBSRV", "127.0.0.1", "1040");
    EXPECT_EQ(impl().state(), DiscoveryState::Running);
}

}  // namespace
}  // namespace OrvixSrv
