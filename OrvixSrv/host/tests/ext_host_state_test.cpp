// The host's views of the running server: the server-state record (a guest that must log in sees the state
// alone, a stopped server has none, the running-only members), the service name from the storage directory, and
// the discovery service following DISCOVERY.

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "Helper/hmi_srv_exception.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"
#include "network/discovery_provider.h"
#include "patience.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;
using Testing::kOpenSchema;
using Testing::no_signing_key;

class ServerState : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Testing::seed_domain(host_, kServerDomain, server_schema_key("orvix:server"),
                                                     kOpenSchema,
                                                     R"({"PROJECTNAME": "Line 4", "PROJECTVERSION": "2.1"})"));
    }
    void TearDown() override { host_.threading().stop(5000, false); }

    void set_discovery(int64_t mode) {
        host_.config_handler().find_domain_config(kServerDomain)->write([&](DataPair* data, UpdateIndex) {
            data->configurations["default"].get_object().insert_or_update("DISCOVERY", Value(mode));
            return ErrorValue::SUCCESS;
        });
    }

    static std::set<std::string> member_names(Value const& record) {
        std::set<std::string> names;
        for (auto const& [name, member] : ConstValueRef(record).get_object().entries()) names.emplace(name);
        return names;
    }

    ExtHost host_{&no_signing_key};
};

TEST_F(ServerState, the_guest_sees_the_state_alone_and_a_stopped_server_shows_nothing) {
    host_.exchange_state(HostState::Running);
    SessionData guest;
    guest.user_name = kGuestUserName;
    guest.auth_domain = kGuestAuthDomain;
    Context guest_caller(kServerDomain);
    guest_caller.session().set_user(kGuestUser);
    EXPECT_EQ(host_.lifecycle().server_state_json(guest_caller, guest), R"({"state":1})");

    // The session's user decides, not the stored record: a client that needs no login runs as the system
    // user while its record may still name the guest, and sees the whole record.
    struct Case {
        char const* session_user;
        bool state_alone;
    };
    Case const cases[] = {
        {kGuestUser, true},
        {kSystemUser, false},
        {"OrvixUserManagement::anna", false},
        {"", false},
    };
    for (Case const& c : cases) {
        Context caller(kServerDomain);
        caller.session().set_user(c.session_user);
        Value record;
        host_.lifecycle().server_state(record, caller, guest);
        SCOPED_TRACE(std::string("session user '") + c.session_user + "'");
        EXPECT_EQ(member_names(record).size() == 1, c.state_alone) << json_text(ConstValueRef(record));
        if (!c.state_alone) {
            EXPECT_EQ(json_text(ConstValueRef(record)["projectName"]), R"("Line 4")");
        }
    }

    host_.exchange_state(HostState::Stopped);
    Value record = json_value("{}");
    host_.lifecycle().server_state(record, Context(kServerDomain), SessionData());
    EXPECT_EQ(record.type(), ValueType::Null);
    EXPECT_EQ(host_.lifecycle().server_state_json(Context(kServerDomain), SessionData()), "");
}

TEST_F(ServerState, members_of_a_running_server_appear_only_while_it_runs) {
    SessionData user;
    user.user_name = "anna";
    user.auth_domain = "OrvixUserManagement";
    std::set<std::string> const always = {"state",       "serverTime",          "creatorMode",  "serviceMode",
                                          "serviceName", "frameworkApiVersion", "architecture", "pid",
                                          "projectName", "projectVersion"};
    std::set<std::string> const running = {
        "state",       "serverTime",        "creatorMode",         "serviceMode",
        "serviceName", "publishInProgress", "endpoints",           "forceAuthEndpoints",
        "version",     "productVersion",    "frameworkApiVersion", "architecture",
        "pid",         "projectName",       "projectVersion"};
    host_.exchange_state(HostState::Starting);
    Value record;
    host_.lifecycle().server_state(record, Context(kServerDomain), user);
    EXPECT_EQ(member_names(record), always);
    EXPECT_EQ(json_text(ConstValueRef(record)["projectName"]), R"("Line 4")");

    host_.exchange_state(HostState::Running);
    host_.lifecycle().server_state(record, Context(kServerDomain), user);
    EXPECT_EQ(member_names(record), running);
    EXPECT_EQ(json_text(ConstValueRef(record)["state"]), "1");
    EXPECT_EQ(json_text(ConstValueRef(record)["endpoints"]), "[]");
    EXPECT_EQ(json_text(ConstValueRef(record)["frameworkApiVersion"]), R"("1.0.0.1")");
    // A number for clients, not a 64-bit node that they would get as base64 text.
    EXPECT_EQ(ConstValueRef(record)["pid"].type(), ValueType::Int);
    EXPECT_EQ(ConstValueRef(record)["pid"].get_int32(), static_cast<int32_t>(::getpid()));
}

TEST_F(ServerState, the_service_name_is_the_last_component_of_the_storage_directory) {
    // A storage library that is not there still leaves the storage directory with the host.
    ChangeSet stored;
    testing::internal::CaptureStdout();
    EXPECT_THROW(host_.lifecycle().load_storage(stored, "OrvixNoSuchStorage", "/tmp/Service/Line1\\", "S", false),
                 HmiSrvException);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(host_.lifecycle().service_name(), "");
    host_.lifecycle().set_service(true);
    EXPECT_EQ(host_.lifecycle().service_name(), "Line1");
    EXPECT_EQ(host_.lifecycle().service_name(), "Line1");
}

TEST_F(ServerState, discovery_mode_follows_the_setting_unless_in_creator_or_ide_mode) {
    struct Case {
        int64_t setting;
        bool creator;
        bool ide;
        int32_t mode;
    };
    Case const cases[] = {{0, false, false, 0},  {1, false, false, 1}, {2, false, false, 2}, {5, false, false, 2},
                          {-1, false, false, 2}, {1, true, false, 0},  {5, false, true, 0}};
    for (Case const& c : cases) {
        set_discovery(c.setting);
        host_.lifecycle().set_creator_mode(c.creator);
        host_.lifecycle().set_ide_mode(c.ide);
        EXPECT_EQ(host_.lifecycle().discovery_mode(), c.mode)
            << c.setting << " creator " << c.creator << " ide " << c.ide;
    }
    host_.lifecycle().set_creator_mode(false);
    host_.lifecycle().set_ide_mode(false);
    set_discovery(1);
    host_.exchange_state(HostState::Failed);
    EXPECT_EQ(host_.lifecycle().discovery_mode(), 0);
}

TEST_F(ServerState, discovery_follows_the_setting_once_the_mode_is_applied) {
    auto const subscriptions = [&] {
        return host_.events().event_subscription_count(ICommandHost::kInternalSubscriptionSocket);
    };
    std::size_t const before = subscriptions();
    set_discovery(1);
    host_.lifecycle().update_discovery();
    std::shared_ptr<DiscoveryProvider> const service = host_.lifecycle().discovery_service();
    ASSERT_NE(service, nullptr);
    // Made and listening to the web server, but silent until the host lets discovery begin.
    EXPECT_EQ(subscriptions(), before + 1);
    EXPECT_FALSE(host_.lifecycle().discovery_running());

    host_.lifecycle().apply_discovery_mode();
    EXPECT_TRUE(Testing::eventually([&] { return host_.lifecycle().discovery_running(); }));
    EXPECT_FALSE(service->uses_alternate_port());

    // A port change stops the service and starts it again on the other port; the same mode leaves it alone.
    set_discovery(2);
    host_.lifecycle().update_discovery();
    EXPECT_EQ(host_.lifecycle().discovery_service(), service);
    EXPECT_TRUE(Testing::eventually([&] { return service->uses_alternate_port() && service->is_running(); }));
    host_.lifecycle().update_discovery();
    EXPECT_TRUE(service->is_running());

    // Off: only stopped; it still follows the web server for a later start.
    set_discovery(0);
    host_.lifecycle().update_discovery();
    EXPECT_EQ(host_.lifecycle().discovery_service(), service);
    EXPECT_FALSE(service->is_running());
    EXPECT_FALSE(host_.lifecycle().discovery_running());
    EXPECT_EQ(subscriptions(), before + 1);

    // Switched on and off again before its first start: it never starts.
    set_discovery(1);
    host_.lifecycle().update_discovery();
    set_discovery(0);
    host_.lifecycle().update_discovery();
    EXPECT_FALSE(service->is_running());

    // The shutdown stops and releases it, and ends its subscription.
    set_discovery(1);
    host_.lifecycle().update_discovery();
    host_.exchange_state(HostState::Running);
    EXPECT_EQ(host_.lifecycle().shutdown(), ErrorValue::SUCCESS);
    EXPECT_EQ(host_.lifecycle().discovery_service(), nullptr);
    EXPECT_FALSE(service->is_running());
    EXPECT_EQ(subscriptions(), before);
}

}  // namespace
}  // namespace OrvixSrv
