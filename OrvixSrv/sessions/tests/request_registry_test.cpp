// The request registry: shared subscriptions, joining clients, request ids in flight, leaving connections
// and unsubscribing clients.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "session_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::FakeConnection;
using Testing::FakeSessionHost;
using Testing::make_request;

// Drives SessionManager without real runs. register_request files a request under its hash and the
// fake host notes each run it is told to start in host_.commands. The tests then play the part of
// the run's thread themselves by calling keep_last_answer, start_request, snapshot_request and
// finish_request, so an entry stays until a test ends its run.
class RequestRegistry : public ::testing::Test {
protected:
    // Each call makes a new connection object. The defaults give the same session, user and
    // locale, so two connections share an entry unless a test changes one of these; the socket id
    // tells them apart within it.
    std::shared_ptr<FakeConnection> connect(uint32_t socket_id, char const* session_id = "tab-session",
                                            char const* user = "Dom::anna", char const* locale = "en") {
        return std::make_shared<FakeConnection>(socket_id, session_id, user, locale);
    }

    FakeSessionHost host_;
    // Takes a reference to host_, which therefore has to be declared first.
    SessionManager manager_{host_};
};

TEST_F(RequestRegistry, two_tabs_of_one_session_share_one_entry_and_one_run) {
    host_.groups["Dom::anna"] = {"Operators"};
    auto first = connect(1);
    auto second = connect(2);
    // The two requests differ in their ids, 10 and 20, and agree in the rest, so the equal hashes
    // below show that the id is not part of the hash.
    auto a = make_request(10, RequestData::kSubscription, 77, 100);
    auto b = make_request(20, RequestData::kSubscription, 77, 100);
    ASSERT_EQ(manager_.register_request(first, a), ErrorValue::SUCCESS);
    ASSERT_EQ(manager_.register_request(second, b), ErrorValue::SUCCESS);

    EXPECT_EQ(a->request_hash, b->request_hash);
    EXPECT_EQ(manager_.request_count(), 1u);
    EXPECT_EQ(host_.commands.size(), 1u) << "only the first starts a run";
    auto const entry = manager_.snapshot_request(a->request_hash);
    ASSERT_TRUE(entry.has_value());
    ASSERT_EQ(entry->clients.size(), 2u);
    // Clients are grouped by socket id, with the records of that connection's requests beneath.
    // Each socket has one request here, so begin() is that record.
    EXPECT_EQ(entry->clients.at(1).begin()->second.id, 10);
    EXPECT_EQ(entry->clients.at(2).begin()->second.id, 20);
    EXPECT_EQ(entry->symbol, "Ext.Value");
    // The short interval marks the joining client for the next answer instead of answering at once.
    EXPECT_FALSE(entry->clients.at(1).begin()->second.needs_answer);
    EXPECT_TRUE(entry->clients.at(2).begin()->second.needs_answer);
    EXPECT_TRUE(second->answers.empty());

    // The arguments are the hash, the socket id and the request id, and all three must match a
    // record. The calls below miss by request id (21) and by socket id (7).
    manager_.clear_pending_answer(a->request_hash, 2, 20);
    EXPECT_FALSE(manager_.snapshot_request(a->request_hash)->clients.at(2).begin()->second.needs_answer);
    // A record that is gone is not made again without a connection for the answers to be sent to.
    manager_.clear_pending_answer(a->request_hash, 2, 21);
    manager_.clear_pending_answer(a->request_hash, 7, 20);
    auto const after = manager_.snapshot_request(a->request_hash);
    // Still sockets 1 and 2, and one record for socket 2, so neither miss created a client or a
    // record.
    EXPECT_EQ(after->clients.size(), 2u);
    EXPECT_EQ(after->clients.at(2).size(), 1u);
}

TEST_F(RequestRegistry, another_locale_other_groups_or_another_session_get_their_own_entry) {
    host_.groups["Dom::anna"] = {"Operators"};
    // The groups are changed by switching to a user with one group more, while the session and the
    // locale stay those of the base request.
    host_.groups["Dom::bert"] = {"Operators", "Admins"};
    struct Case {
        char const* what;
        char const* session;
        char const* user;
        char const* locale;
    };
    Case const cases[] = {
        {"another locale", "tab-session", "Dom::anna", "de"},
        {"other groups", "tab-session", "Dom::bert", "en"},
        {"another session", "other-session", "Dom::anna", "en"},
    };
    // The request that each case is compared with: "tab-session", "Dom::anna" and "en", the
    // defaults of connect().
    auto const base = make_request(1, RequestData::kSubscription, 77);
    ASSERT_EQ(manager_.register_request(connect(1), base), ErrorValue::SUCCESS);
    // Counts up to give each case a connection of its own: 2, 3 and 4. The request id can then
    // stay 1 throughout without being in use.
    uint32_t socket_id = 2;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const request = make_request(1, RequestData::kSubscription, 77);
        ASSERT_EQ(manager_.register_request(connect(socket_id++, c.session, c.user, c.locale), request),
                  ErrorValue::SUCCESS);
        // Both requests were made from the same arguments, so the difference comes from the
        // connection: the hash is settled in register_request and must not be read before it.
        EXPECT_NE(request->request_hash, base->request_hash);
    }
    // One base request plus three cases. A total of 4 also proves that the cases do not share an
    // entry among themselves, which the comparison with the base cannot show.
    EXPECT_EQ(manager_.request_count(), 4u);
    EXPECT_EQ(host_.commands.size(), 4u);
}

TEST_F(RequestRegistry, a_client_joining_a_slow_subscription_gets_the_last_answer_at_once_with_its_own_id) {
    auto first = connect(1);
    // An interval of 1000, against 100 in the test of the two tabs, is long enough for a joining
    // client to be answered at once instead of being marked for the next answer.
    auto request = make_request(10, RequestData::kSubscription, 77, 1000, "first-data");
    ASSERT_EQ(manager_.register_request(first, request), ErrorValue::SUCCESS);
    // The host keeps a copy of the answered run, made by the run's thread, as the last answer when it sends it.
    manager_.keep_last_answer(request->request_hash, RequestData::copy(*request));

    auto second = connect(2);
    ASSERT_EQ(manager_.register_request(second, make_request(33, RequestData::kSubscription, 77, 1000, "mine")),
              ErrorValue::SUCCESS);
    ASSERT_EQ(second->answers.size(), 1u);
    // The stored answer came from request 10 with "first-data". Both fields are replaced for the
    // joining client, which knows its request as 33.
    EXPECT_EQ(second->answers[0]->id, 33);
    EXPECT_EQ(second->answers[0]->customer_data, "mine");
    EXPECT_EQ(request->id, 10) << "the entry's own request keeps its id";
    // The client already has its answer, so it must not be marked for another one.
    EXPECT_FALSE(manager_.snapshot_request(request->request_hash)->clients.at(2).begin()->second.needs_answer);
}

TEST_F(RequestRegistry, a_request_id_in_flight_is_in_use_on_its_own_connection_only) {
    auto first = connect(1);
    ASSERT_EQ(manager_.register_request(first, make_request(5, RequestData::kReadWrite, 100)), ErrorValue::SUCCESS);
    // The content differs (101 against 100), so the refusal is due to the id 5 and not to a symbol
    // in use.
    EXPECT_EQ(manager_.register_request(first, make_request(5, RequestData::kReadWrite, 101)), ErrorValue::ID_IN_USE);
    EXPECT_EQ(manager_.register_request(connect(2), make_request(5, RequestData::kReadWrite, 102)),
              ErrorValue::SUCCESS);
    // The same read-write request twice is a symbol in use.
    EXPECT_EQ(manager_.register_request(connect(3), make_request(6, RequestData::kReadWrite, 100)),
              ErrorValue::SYMBOL_IN_USE);
    // An id of one of the host's event subscriptions is in use too.
    host_.event_subscriptions.insert({1, 8.0});
    // The host holds id 8 for socket 1, and the registry has to ask it as well, because its own
    // records know nothing of that id.
    EXPECT_EQ(manager_.register_request(first, make_request(8, RequestData::kReadWrite, 103)), ErrorValue::ID_IN_USE);
    {
        // has_request_id is called with the request mutex held by the caller. The block ends
        // before the next register_request.
        MutexLock const lock(manager_.request_mutex());
        EXPECT_TRUE(manager_.has_request_id(1, 5));
        // Covers the registry's own ids alone: 8 belongs to the host's subscriptions, and the
        // refused registration left no record behind.
        EXPECT_FALSE(manager_.has_request_id(1, 8));
    }
    host_.active = false;
    // Neither the id 9 nor the content 104 has been used before, so the inactive host is the sole
    // reason for the refusal.
    EXPECT_EQ(manager_.register_request(first, make_request(9, RequestData::kReadWrite, 104)), ErrorValue::SHUTDOWN);
}

// The client may send its next request under the same id as soon as the answer arrives, which can be before
// the run has finished: the snapshot taken for the last answer gives the id free, and the run's end later
// leaves the new request alone.
TEST_F(RequestRegistry, the_snapshot_for_the_last_answer_frees_the_ids_before_the_entry_goes) {
    auto first = connect(1);
    auto const answered = make_request(5, RequestData::kReadWrite, 100);
    ASSERT_EQ(manager_.register_request(first, answered), ErrorValue::SUCCESS);
    // With true, the ids are released in the registry, while the returned snapshot still holds the
    // clients and their connections for sending the answer.
    auto const entry = manager_.snapshot_request(answered->request_hash, true);
    ASSERT_TRUE(entry.has_value());
    ASSERT_EQ(entry->clients.at(1).size(), 1u);
    EXPECT_EQ(entry->clients.at(1).begin()->second.connection, first) << "the answer still has its connection";
    {
        MutexLock const lock(manager_.request_mutex());
        EXPECT_FALSE(manager_.has_request_id(1, 5));
    }

    // Takes the released id 5 for different content, so the answered entry and the new one now
    // exist side by side.
    auto const next = make_request(5, RequestData::kReadWrite, 101);
    EXPECT_EQ(manager_.register_request(first, next), ErrorValue::SUCCESS);
    EXPECT_EQ(manager_.request_count(), 2u) << "the answered entry stays until its run ends";
    manager_.finish_request(Context(), answered);
    EXPECT_EQ(manager_.request_count(), 1u);
    // Id 5 belongs to the new request by now. Had the end of the answered run released it by
    // number, this registration would succeed and two requests in flight would share one id.
    EXPECT_EQ(manager_.register_request(first, make_request(5, RequestData::kReadWrite, 102)), ErrorValue::ID_IN_USE);
    // A snapshot without the release leaves the ids as they are.
    ASSERT_TRUE(manager_.snapshot_request(next->request_hash).has_value());
    EXPECT_EQ(manager_.register_request(first, make_request(5, RequestData::kReadWrite, 103)), ErrorValue::ID_IN_USE);
}

TEST_F(RequestRegistry, a_request_meeting_a_closing_entry_joins_once_the_unsubscribing_client_has_left) {
    auto stays = connect(1);
    auto leaves = connect(2);
    auto request = make_request(1, RequestData::kSubscription, 77);
    ASSERT_EQ(manager_.register_request(stays, request), ErrorValue::SUCCESS);
    // Socket 2 joins with two ids, 2 and 3, so that it can give up one and still be a client.
    ASSERT_EQ(manager_.register_request(leaves, make_request(2, RequestData::kSubscription, 77)), ErrorValue::SUCCESS);
    ASSERT_EQ(manager_.register_request(leaves, make_request(3, RequestData::kSubscription, 77)), ErrorValue::SUCCESS);

    // The leaving connection unsubscribes one of its two ids: it is still a client.
    ASSERT_EQ(manager_.unsubscribe(2, 2), ErrorValue::SUCCESS);
    // Closing is set by the first unsubscribing, although socket 2 still has id 3 and socket 1 has
    // not unsubscribed at all.
    EXPECT_TRUE(manager_.snapshot_request(request->request_hash)->closing);
    auto joining = connect(3);
    // A refusal for the time being: the same connection repeats the request with the same id
    // below.
    EXPECT_EQ(manager_.register_request(joining, make_request(4, RequestData::kSubscription, 77)),
              ErrorValue::ENDPOINT_BUSY);

    // Once it has left, the retry joins although the other client keeps the entry alive.
    ASSERT_EQ(manager_.unsubscribe(2, 3), ErrorValue::SUCCESS);
    EXPECT_EQ(manager_.register_request(joining, make_request(4, RequestData::kSubscription, 77)), ErrorValue::SUCCESS);
    auto const entry = manager_.snapshot_request(request->request_hash);
    EXPECT_FALSE(entry->closing);
    // Sockets 1 and 3: the client that stayed and the one that joined on its second attempt.
    EXPECT_EQ(entry->clients.size(), 2u);
    EXPECT_EQ(host_.commands.size(), 1u) << "no new run";

    // The id was given up a moment ago, so a repeated call is an error and not a silent success;
    // an unknown socket gets the same answer.
    EXPECT_EQ(manager_.unsubscribe(2, 3), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(manager_.unsubscribe(99, 1), ErrorValue::INVALID_PARAMETER);
}

TEST_F(RequestRegistry, an_entry_whose_last_client_unsubscribed_holds_joiners_back_until_its_run_ends) {
    auto only = connect(1);
    auto request = make_request(1, RequestData::kSubscription, 77);
    ASSERT_EQ(manager_.register_request(only, request), ErrorValue::SUCCESS);
    ASSERT_EQ(manager_.unsubscribe(1, 1), ErrorValue::SUCCESS);
    auto joining = connect(2);
    // No client is left, yet the entry is still there and its run has not ended. Unlike in the
    // test before, the last client's leaving does not open it again.
    EXPECT_EQ(manager_.register_request(joining, make_request(2, RequestData::kSubscription, 77)),
              ErrorValue::ENDPOINT_BUSY);

    Context context;
    // The context tells finish_request that the run was a subscription, and the host is then
    // expected to have been told of one unsubscription.
    context.set_request_type(RequestType::Subscription);
    manager_.finish_request(context, request);
    EXPECT_EQ(host_.unsubscribed, 1);
    EXPECT_EQ(manager_.request_count(), 0u);
    // The same connection and id as in the refused attempt, which shows that a refusal does not
    // leave the id in use.
    EXPECT_EQ(manager_.register_request(joining, make_request(2, RequestData::kSubscription, 77)), ErrorValue::SUCCESS);
    EXPECT_EQ(host_.commands.size(), 2u) << "a new run";
}

TEST_F(RequestRegistry, removing_a_connection_takes_all_its_records_and_the_entry_waits_for_its_run) {
    auto connection = connect(1);
    auto request = make_request(1, RequestData::kSubscription, 77);
    ASSERT_EQ(manager_.register_request(connection, request), ErrorValue::SUCCESS);
    ASSERT_EQ(manager_.register_request(connection, make_request(2, RequestData::kSubscription, 77)),
              ErrorValue::SUCCESS);
    ASSERT_EQ(manager_.snapshot_request(request->request_hash)->clients.at(1).size(), 2u);

    // One call drops both records of socket 1, without an unsubscribe for each id.
    EXPECT_EQ(manager_.remove_connection(connection), ErrorValue::SUCCESS);
    auto const entry = manager_.snapshot_request(request->request_hash);
    // The entry must outlive its clients, because the run started for it is still to call
    // start_request and finish_request with its hash.
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->clients.empty());
    // A connection that never registered a request is unknown here and is reported as such.
    EXPECT_EQ(manager_.remove_connection(connect(5)), ErrorValue::INVALID_PARAMETER);

    std::shared_ptr<RequestData> started;
    Context context;
    context.set_request_type(RequestType::Subscription);
    context.set_subscription_id(42);
    // Hands out the entry's own request through the first argument, even with no client left, and
    // copies the subscription id 42 from the context into the entry.
    manager_.start_request(started, request->request_hash, context);
    EXPECT_EQ(started, request);
    EXPECT_EQ(host_.subscribed, 1);
    EXPECT_EQ(manager_.snapshot_request(request->request_hash)->subscription_id, 42u);
    manager_.finish_request(context, request);
    EXPECT_EQ(manager_.request_count(), 0u);
    // The host keeps its own count of requests, which has to fall along with the registry's.
    EXPECT_EQ(host_.request_count, 0u);
}

TEST_F(RequestRegistry, releasing_the_last_connection_of_a_guest_shortens_its_life) {
    Session session;
    session.set_id("guest-session");
    // The session is attached under socket 1, while the connections of sockets 1 and 2 both name
    // it by its id. What keeps it connected is either of the two.
    session.set_socket_id(1);
    SessionData record;
    ASSERT_EQ(manager_.attach_session(session, record, true), ErrorValue::SUCCESS);

    auto first = connect(1, "guest-session", kGuestUser);
    auto second = connect(2, "guest-session", kGuestUser);
    ASSERT_EQ(manager_.register_request(first, make_request(1)), ErrorValue::SUCCESS);
    ASSERT_EQ(manager_.register_request(second, make_request(2)), ErrorValue::SUCCESS);
    EXPECT_TRUE(manager_.session_connected("guest-session"));

    SessionData stored;
    // Socket 2 still uses the session, so its expiry must not be brought forward yet.
    manager_.release_connection(first);
    ASSERT_EQ(manager_.get_session_data(session, stored), ErrorValue::SUCCESS);
    int64_t const hour_away = stored.expires.nanoseconds();
    // The bound is 60 seconds in nanoseconds, far above the 2 seconds expected after the last
    // release, so the two states cannot be confused.
    EXPECT_GT(hour_away, Timestamp::now().nanoseconds() + 60'000'000'000) << "another connection still has it";

    // Taken before the release so that the expiry can be bracketed. If this reads 100 s, the
    // release happens at 100.001 s and the last reading is 100.002 s, the expiry of 102.001 s lies
    // between 102 s and 102.002 s.
    int64_t const before = Timestamp::now().nanoseconds();
    manager_.release_connection(second);
    EXPECT_FALSE(manager_.session_connected("guest-session"));
    // The session can still be read after its last connection has gone: it is given 2 more seconds
    // and not removed on the spot.
    ASSERT_EQ(manager_.get_session_data(session, stored), ErrorValue::SUCCESS);
    EXPECT_GE(stored.expires.nanoseconds(), before + 2'000'000'000);
    EXPECT_LE(stored.expires.nanoseconds(), Timestamp::now().nanoseconds() + 2'000'000'000);
}

}  // namespace
}  // namespace OrvixSrv
