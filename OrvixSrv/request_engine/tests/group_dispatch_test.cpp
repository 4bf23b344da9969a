// The one-group dispatch against a real host: what a group gets when its domain cannot take it, and that
// such a group is answered rather than leaving its request waiting.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "fake_domain.h"

namespace OrvixSrv {
namespace {

using Testing::EngineFixture;

class GroupDispatch : public EngineFixture {};

// The domain "X" in every state the dispatch tells apart; the group's command names the symbol "X.Thing".
TEST_F(GroupDispatch, a_domain_that_cannot_take_the_group_answers_it_with_its_state) {
    enum class Setup { None, Offline, NoConfiguration, State };
    struct Case {
        char const* name;
        Setup setup;
        DomainState state;
        ErrorValue code;
        char const* reason;
    };
    Case const cases[] = {
        {"unknown", Setup::None, DomainState::Initialized, ErrorValue::INVALID_DOMAIN,
         "Domain X does not exist or is not initialized."},
        {"disabled", Setup::Offline, DomainState::Initialized, ErrorValue::DOMAIN_DISABLED, ""},
        {"not loaded", Setup::NoConfiguration, DomainState::Initialized, ErrorValue::INVALID_DOMAIN,
         "Domain 'X' not loaded."},
        {"unloading", Setup::State, DomainState::Unloading, ErrorValue::INIT, "Domain state: Unloading"},
        {"loaded", Setup::State, DomainState::Loaded, ErrorValue::INIT, "Domain state: Loaded"},
        {"not running", Setup::State, DomainState::NotRunning, ErrorValue::INIT, "Domain state: NotRunning"},
        {"out of range", Setup::State, static_cast<DomainState>(9), ErrorValue::INIT, "Domain state: Unknown"},
    };
    // Each case's listener lives to the end of the test: the registry may still hold it after its case.
    std::deque<Testing::AsyncRequestListener> listeners;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            MutexLock const lock(host_.domain_registry().mutex());
            host_.domain_registry().erase("X");
        }
        switch (c.setup) {
        case Setup::None: break;
        case Setup::Offline: {
            DomainEntry entry;
            entry.extension_name = "X";
            entry.status = DomainEntryStatus::Offline;
            // The object of a switched-off extension that a caller still reaches, without its configuration.
            entry.domain = std::make_shared<Testing::FakeDomain>("X");
            MutexLock const lock(host_.domain_registry().mutex());
            host_.domain_registry().upsert_domain_entry("X", std::move(entry));
            break;
        }
        case Setup::NoConfiguration: {
            DomainEntry entry;
            entry.extension_name = "X";
            entry.status = DomainEntryStatus::Online;
            entry.domain = std::make_shared<Testing::FakeDomain>("X");
            MutexLock const lock(host_.domain_registry().mutex());
            host_.domain_registry().upsert_domain_entry("X", std::move(entry));
            break;
        }
        case Setup::State: break;
        }
        // A listener registered while the domain ran, which must not be called in the state it is in now.
        Testing::AsyncRequestListener& listener = listeners.emplace_back();
        if (c.setup == Setup::State) {
            std::shared_ptr<IDomain> const domain = add_domain("X");
            listen("X", listener);
            domain->set_state(c.state);
        }

        auto const answer = run_once({"X.Thing", "X.Thing"});
        ASSERT_TRUE(answer);
        for (std::size_t i = 0; i < 2; ++i) {
            Command const& command = command_of(*answer, "X", i);
            EXPECT_EQ(command.server_result(), c.code);
            EXPECT_STREQ(command.reason(), c.reason);
        }
        EXPECT_EQ(listener.calls.load(), 0);
        host_.unregister_listener(Context("X"), &listener);
    }
}

TEST_F(GroupDispatch, a_failed_login_of_the_request_answers_every_group_with_it) {
    add_domain("Line");
    Testing::SyncRequestListener listener;
    listen("Line", listener);
    auto const connection = std::make_shared<Testing::RecordingConnection>(7, "session-7");
    auto const request = decode(R"({"requestType": "ReadWrite", "commands": [
        {"symbol": "Line.Speed"}, {"symbol": "Heartbeat"}]})");
    request->error_code = ErrorValue::AUTH_FAILED;
    start(connection, request);
    ASSERT_TRUE(Testing::eventually([&] { return connection->answer_count() == 1; }));
    auto const answer = connection->answer(0);
    EXPECT_EQ(command_of(*answer, "Line").server_result(), ErrorValue::AUTH_FAILED);
    EXPECT_EQ(command_of(*answer, "OrvixSrv").server_result(), ErrorValue::AUTH_FAILED);
    EXPECT_EQ(listener.calls.load(), 0);
}

}  // namespace
}  // namespace OrvixSrv
