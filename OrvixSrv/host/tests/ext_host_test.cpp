/*
 * Checks a host object through its public interfaces, from construction to destruction. The
 * construction tests pass in their own key generators, one real but slow and one failing, and look
 * at the defaults, the uptime, the keys and the buffered log entry that result. The remaining
 * tests share one host, which makes their order and cleanup matter: flags, state and listeners
 * changed by one test are visible to the next. Session notices enter through the host's own
 * listener interface and reach a counting listener on a pool thread, so that test waits for them
 * instead of reading at once.
 */
#include "host/ext_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "patience.h"

namespace OrvixSrv {
namespace {

std::string text_of(std::vector<uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A real key, then a pause longer than a second: the uptime must not count the constructor's own work.
ResultPair slow_real_key(std::vector<uint8_t>& pem) {
    ResultPair result = SSL::generate_rsa_key_pem(pem);
    // Must stay above 1000 ms: the uptime is compared in truncated whole seconds, so a shorter
    // pause could vanish in the rounding.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    return result;
}

// Stands in for key generation that breaks off halfway. The error code and the text returned here
// come back as parameters "0" and "1" of the log entry the host buffers. It also spares a test the
// cost of a real key.
ResultPair failing_key(std::vector<uint8_t>& pem) {
    pem.assign({'x'});  // a partial result must not end up in the host
    return ResultPair(ErrorValue::CERTIFICATE, "RSA_generate_key_ex");
}

TEST(ExtHostConstruction, fresh_host_is_created_with_empty_members_and_counts_uptime_from_its_end) {
    using std::chrono::steady_clock;
    // `before` and `made` enclose the whole constructor, and the unknown moment at which the
    // uptime starts lies between them.
    auto const before = steady_clock::now();
    ExtHost host(&slow_real_key);
    auto const made = steady_clock::now();
    // The uptime counts whole seconds from the constructor's end, which lies after the key's pause and
    // before `made`; the bounds are taken around each read, so that a slow machine cannot fail them. Counted
    // from the constructor's start, the uptime would pass the upper bound whenever making the key took less
    // than most of a second.
    auto const expect_uptime = [&] {
        // Suppose the key takes 50 ms. After the later sleep of 1050 ms, asked - made is about
        // 1050 ms, so at least 1. Answered - before is about 2200 ms, less 1100 leaves 1100 ms, so
        // at most 1. An uptime counted from the constructor's start would read 2 and fail.
        auto const asked = steady_clock::now();
        int64_t const uptime = host.uptime();
        auto const answered = steady_clock::now();
        EXPECT_GE(uptime, std::chrono::duration_cast<std::chrono::seconds>(asked - made).count());
        EXPECT_LE(uptime,
                  std::chrono::duration_cast<std::chrono::seconds>(answered - before - std::chrono::milliseconds(1100))
                      .count());
    };

    expect_uptime();
    EXPECT_EQ(host.host_state(), HostState::Created);
    EXPECT_EQ(static_cast<int32_t>(host.host_state()), -1);
    EXPECT_TRUE(host.is_active());
    EXPECT_FALSE(host.is_stopping());
    EXPECT_EQ(host.lifecycle().start_flags().bits(), 0u);
    // The session registry keeps its own view of creator mode, which has to agree with the cleared
    // start flags above.
    EXPECT_FALSE(host.connected_sessions().creator_mode());
    EXPECT_EQ(host.command_handler(), nullptr);
    EXPECT_EQ(host.file_handler(), nullptr);
    EXPECT_EQ(host.file_host(), nullptr);
    EXPECT_EQ(host.storage(), nullptr);
    EXPECT_EQ(host.lifecycle().stop_status(), 0);
    EXPECT_EQ(host.lifecycle().restart().recorded_command_line(), "");
    EXPECT_EQ(host.server_version(), "");
    EXPECT_EQ(host.package_version(), "0.0.0");
    EXPECT_EQ(host.product_version(), "0.0.0");
    // Nothing has been configured yet, so these limits and the timeouts below are what a host
    // answers by itself.
    EXPECT_EQ(host.config_access().flood_protection_limit(), 500);
    EXPECT_EQ(host.config_access().http_flood_protection_limit(), 100);
    EXPECT_EQ(host.config_access().subscription_flood_protection_limit(), 100);
    EXPECT_EQ(host.shutdown_timeout(), std::chrono::milliseconds(10000));
    EXPECT_EQ(host.init_timeout(), std::chrono::milliseconds(10000));
    EXPECT_FALSE(host.threading().is_stopped());

    // The public key is derived from the private key that the host keeps.
    EXPECT_TRUE(host.buffered_log_entries().empty());
    // Stops here on an empty key, because the checks below would then only compare nothing with
    // nothing.
    ASSERT_FALSE(host.signing_key().empty());
    // Searching for the tail of the PEM header accepts both "BEGIN PRIVATE KEY" and "BEGIN RSA
    // PRIVATE KEY".
    EXPECT_NE(text_of(host.signing_key()).find("PRIVATE KEY-----"), std::string::npos);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text_of(host.signing_public_key()).rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    EXPECT_EQ(host.signing_public_key(), SSL::public_key_pem(host.signing_key()));

    // Carries the clock over a full second, which raises the lower bound to at least 1; a counter
    // stuck at 0 passes the first check but not this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    expect_uptime();
}

TEST(ExtHostConstruction, failed_signing_key_leaves_one_buffered_error_and_empty_keys) {
    std::unique_ptr<ExtHost> host;
    // A failed key is reported through the log, not by an exception. The pointer lets the host be
    // built inside the assertion and still be used after it.
    ASSERT_NO_THROW(host = std::make_unique<ExtHost>(&failing_key));

    EXPECT_TRUE(host->signing_key().empty());
    EXPECT_TRUE(host->signing_public_key().empty());
    // Fatal on purpose: front() on an empty container is undefined.
    ASSERT_EQ(host->buffered_log_entries().size(), 1u);
    Log const& entry = *host->buffered_log_entries().front();
    EXPECT_EQ(entry.severity(), Severity::Error);
    EXPECT_STREQ(entry.name(), "ERROR_OAUTH_SIGNATURE_KEY");
    EXPECT_STREQ(entry.domain(), "OrvixSrv");
    // The code arrives as decimal text, not as a number, and the absent parameter "2" shows that
    // nothing follows the message.
    EXPECT_STREQ(entry.parameters()["0"].get_string(), "4104");
    EXPECT_STREQ(entry.parameters()["1"].get_string(), "RSA_generate_key_ex");
    EXPECT_FALSE(entry.parameters()["2"].isset());
    EXPECT_EQ(host->host_state(), HostState::Created);
}

// Every method fails the test: nothing registered with or handed to the host may be called when it goes.
class TrapSessionListener : public IOrvixSrvSessionListener {
public:
    ErrorValue on_login(Context const&) override { return trap("on_login"); }
    ErrorValue on_logout(Context const&) override { return trap("on_logout"); }
    ErrorValue on_create_websocket(Context const&) override { return trap("on_create_websocket"); }
    ErrorValue on_close_websocket(Context const&) override { return trap("on_close_websocket"); }
    ErrorValue on_create_session(Context const&) override { return trap("on_create_session"); }
    ErrorValue on_close_session(Context const&) override { return trap("on_close_session"); }

private:
    // ADD_FAILURE records the failure and carries on; the fatal FAIL contains a plain return and
    // would not compile in a function with a result.
    static ErrorValue trap(char const* method) {
        ADD_FAILURE() << "session listener called: " << method;
        return ErrorValue::SUCCESS;
    }
};

class TrapShutdownListener : public IOrvixSrvShutdownListener {
public:
    ErrorValue on_shutdown(Context const&) override {
        ADD_FAILURE() << "shutdown listener called";
        return ErrorValue::SUCCESS;
    }
};

TEST(ExtHostConstruction, destroying_the_host_calls_no_extension) {
    // Both listeners are declared outside the inner block so that they outlive the host. A wrong
    // call from its destructor then lands in a live object and is reported as a test failure.
    TrapSessionListener session_listener;
    TrapShutdownListener shutdown_listener;
    {
        ExtHost host(&failing_key);
        // The server's own name needs no registry entry, so both records are really there when the host goes,
        // and the failed key left an entry waiting to be sent.
        Context const context("OrvixSrv");
        IOrvixSrvExtHost& api = host;
        ASSERT_EQ(api.register_listener(context, &session_listener), ErrorValue::SUCCESS);
        ASSERT_EQ(api.register_listener(context, &shutdown_listener), ErrorValue::SUCCESS);
        // Confirms that there is something to call and something to send; otherwise the
        // destruction at the end of this block would prove nothing.
        ASSERT_EQ(host.get_listeners(ListenerType::Shutdown, nullptr).size(), 1u);
        ASSERT_EQ(host.buffered_log_entries().size(), 1u);
    }
}

// One host for the cases that only read or set flags: making the key is slow under the sanitizers.
class ExtHostShared : public ::testing::Test {
protected:
    static void SetUpTestSuite() { host_ = std::make_unique<ExtHost>(); }
    // Releases the host when the suite ends instead of leaving it to static destruction at program
    // exit.
    static void TearDownTestSuite() { host_.reset(); }

    // State left behind reaches the next test, so tests put back the flags, the host state and the
    // listeners they change. The verbose bit is the exception, since no setter clears it.
    static std::unique_ptr<ExtHost> host_;
};

std::unique_ptr<ExtHost> ExtHostShared::host_;

// One start flag with its expected bit and its accessors. The lambdas in the table capture
// nothing, which is what lets them convert to plain function pointers.
struct FlagCase {
    char const* name;
    uint32_t bit;
    void (*set)(ExtHost&, bool);
    bool (*get)(ExtHost const&);
};

// Bit 5 is left out because it belongs to verbose, whose setter takes no value and so does not fit
// the on and off pattern of this table.
FlagCase const kFlagCases[] = {
    {"creator", 1u << 0, [](ExtHost& h, bool on) { h.lifecycle().set_creator_mode(on); },
     [](ExtHost const& h) { return h.is_creator_mode(); }},
    {"webserverDiagnostics", 1u << 1, [](ExtHost& h, bool on) { h.lifecycle().set_webserver_diagnostics(on); },
     [](ExtHost const& h) { return h.webserver_diagnostics(); }},
    {"extensionProcessDiagnostics", 1u << 2,
     [](ExtHost& h, bool on) { h.lifecycle().set_extension_process_diagnostics(on); },
     [](ExtHost const& h) { return h.extension_process_diagnostics(); }},
    {"oneShot", 1u << 3, [](ExtHost& h, bool on) { h.lifecycle().set_one_shot(on); },
     [](ExtHost const& h) { return h.lifecycle().start_flags().is_one_shot(); }},
    {"service", 1u << 4, [](ExtHost& h, bool on) { h.lifecycle().set_service(on); },
     [](ExtHost const& h) { return h.lifecycle().start_flags().is_service(); }},
    {"endpoints", 1u << 6, [](ExtHost& h, bool on) { h.lifecycle().set_endpoints_from_command_line(on); },
     [](ExtHost const& h) { return h.endpoints_from_command_line(); }},
    {"ide", 1u << 7, [](ExtHost& h, bool on) { h.lifecycle().set_ide_mode(on); },
     [](ExtHost const& h) { return h.is_ide_mode(); }},
};

TEST_F(ExtHostShared, each_flag_setter_changes_only_its_own_bit) {
    ExtHost& host = *host_;
    for (FlagCase const& flag : kFlagCases) flag.set(host, false);
    // Base is 32 if the verbose test has already run on this host and 0 otherwise, so the test
    // holds in either order. With creator mode set, the bits are then 33 or 1.
    uint32_t const base = host.lifecycle().start_flags().bits() & (1u << 5);  // the verbose bit cannot be cleared

    for (FlagCase const& flag : kFlagCases) {
        SCOPED_TRACE(flag.name);
        flag.set(host, true);
        // Setting twice tells a real setter from one that toggles, which would be off again after
        // the second call.
        flag.set(host, true);
        EXPECT_EQ(host.lifecycle().start_flags().bits(), base | flag.bit);
        EXPECT_TRUE(flag.get(host));
        flag.set(host, false);
        EXPECT_EQ(host.lifecycle().start_flags().bits(), base);
        EXPECT_FALSE(flag.get(host));
    }

    // Second pass, now with the neighbours on: a setter that overwrites the whole word would go
    // unnoticed while the other bits are 0. From base 0, `all` becomes 223, and clearing creator
    // mode must leave 222.
    uint32_t all = base;
    for (FlagCase const& flag : kFlagCases) {
        flag.set(host, true);
        all |= flag.bit;
    }
    for (FlagCase const& flag : kFlagCases) {
        SCOPED_TRACE(flag.name);
        flag.set(host, false);
        EXPECT_EQ(host.lifecycle().start_flags().bits(), all & ~flag.bit);
        // Put back at once, so that the next flag is again cleared from the full set.
        flag.set(host, true);
    }
    EXPECT_EQ(host.lifecycle().start_flags().bits(), all);
    for (FlagCase const& flag : kFlagCases) flag.set(host, false);
}

TEST_F(ExtHostShared, verbose_setter_only_sets_and_no_other_setter_clears_it) {
    ExtHost& host = *host_;
    host.lifecycle().set_verbose();
    host.lifecycle().set_verbose();
    EXPECT_TRUE(host.lifecycle().start_flags().is_verbose());
    for (FlagCase const& flag : kFlagCases) {
        flag.set(host, true);
        flag.set(host, false);
    }
    // The loop has left every flag of the table off, so exactly 32 remains, whatever earlier tests
    // had set.
    EXPECT_EQ(host.lifecycle().start_flags().bits(), 1u << 5);
}

TEST_F(ExtHostShared, creator_or_ide_mode_for_either_bit) {
    struct Case {
        bool creator;
        bool ide;
        bool expected;
    } const cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    ExtHost& host = *host_;
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "creator " << c.creator << " ide " << c.ide);
        host.lifecycle().set_creator_mode(c.creator);
        host.lifecycle().set_ide_mode(c.ide);
        EXPECT_EQ(host.is_creator_or_ide_mode(), c.expected);
        // The sessions follow the creator bit alone: with creator off and ide on, the combined
        // query is true while this one stays false.
        EXPECT_EQ(host.connected_sessions().creator_mode(), c.creator);
    }
    // The last case leaves both modes on, and the host is shared.
    host.lifecycle().set_creator_mode(false);
    host.lifecycle().set_ide_mode(false);
}

TEST_F(ExtHostShared, state_exchange_moves_active_and_stopping) {
    struct Case {
        HostState state;
        bool active;
        bool stopping;
    } const cases[] = {
        {HostState::Created, true, false}, {HostState::Starting, true, false}, {HostState::Running, true, false},
        {HostState::Stopping, true, true}, {HostState::Stopped, false, true},  {HostState::Failed, false, false},
    };
    ExtHost& host = *host_;
    // Read rather than assumed, because the host may come from another test.
    HostState previous = host.host_state();
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int32_t>(c.state));
        // The exchange returns the state it replaced, so every step also proves that the step
        // before was stored.
        EXPECT_EQ(host.exchange_state(c.state), previous);
        EXPECT_EQ(host.is_active(), c.active);
        EXPECT_EQ(host.is_stopping(), c.stopping);
        previous = c.state;
    }
    host.exchange_state(HostState::Created);
}

TEST_F(ExtHostShared, sdk_host_event_operations_answer_without_listeners) {
    IOrvixSrvExtHost& api = *host_;
    Context context("Caller");
    Message message(context, Severity::Info, "NAME");

    // The event operations are built: a send always succeeds, and a text nobody has is the key.
    EXPECT_EQ(api.send(context, ConstMessageView(message), EventLifetime::Temporary), ErrorValue::SUCCESS);
    // The two calls differ only when no text is found: try_localize gives an empty name, localize
    // falls back to the message's own name.
    EXPECT_STREQ(api.try_localize(context, &message).name(), "");
    EXPECT_STREQ(api.localize(context, &message).name(), "NAME");
    EXPECT_FALSE(api.get_config_value(context, "A").isset());
    // Has no result to check; it passes by returning when given a null listener.
    api.unregister_listener(context, nullptr);
}

// Counts the WebSocket notices the host relays; they arrive on the host pool.
class WebSocketCounter : public IOrvixSrvSessionListener {
public:
    ErrorValue on_create_websocket(Context const& context) override { return note(opened_, context); }
    ErrorValue on_close_websocket(Context const& context) override { return note(closed_, context); }
    // The relay answers SUCCESS whatever the listener says.
    bool wait_for(int opened, int closed) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before waiting, so notices that came earlier are not missed. It
        // asks for exact counts: a surplus notice that arrives first makes the wait time out and
        // return false.
        return changed_.wait_for(lock, Testing::kPatience, [&] { return opened_ == opened && closed_ == closed; });
    }
    std::string domain() {
        std::lock_guard const lock(mutex_);
        return domain_;
    }

private:
    // Runs on a pool thread. Counter and domain change under one lock, so a waiter that sees the
    // final count also sees the domain that came with it. A later notice overwrites the domain of
    // an earlier one.
    ErrorValue note(int& counter, Context const& context) {
        std::lock_guard const lock(mutex_);
        ++counter;
        domain_ = context.domain();
        changed_.notify_all();
        return ErrorValue::UNEXPECTED;
    }
    // Guards the counters and the domain below, which the pool writes and the test thread reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    int opened_ = 0;
    int closed_ = 0;
    std::string domain_;
};

class RequestListener : public IOrvixSrvRequestListener {};

TEST_F(ExtHostShared, listeners_register_through_the_host_and_hear_the_websocket_relay) {
    ExtHost& host = *host_;
    IOrvixSrvExtHost& api = host;
    // Lives only as long as this test while the host lives on, so it has to be unregistered before
    // the end.
    WebSocketCounter counter;
    RequestListener request_listener;
    Context const own("OrvixSrv");
    ASSERT_EQ(api.register_listener(own, &counter), ErrorValue::SUCCESS);
    // The refused duplicate must not be stored either: a second record would deliver the notices
    // twice and spoil the exact counts awaited below.
    EXPECT_EQ(api.register_listener(own, &counter), ErrorValue::UNIQUE);
    EXPECT_EQ(api.register_listener(own, &request_listener, "Other"), ErrorValue::NOT_IMPLEMENTED);
    EXPECT_EQ(api.register_listener(Context("Unknown"), &request_listener), ErrorValue::UNEXPECTED);

    IOrvixSrvSessionListener& relay = host;
    // Deliberately a different name from the registration, so that the domain check below can tell
    // which of the two the listener was given.
    Context const socket_context("Web");
    EXPECT_EQ(relay.on_create_websocket(socket_context), ErrorValue::SUCCESS);
    EXPECT_EQ(relay.on_close_websocket(socket_context), ErrorValue::SUCCESS);
    EXPECT_TRUE(counter.wait_for(1, 1));
    // Each listener hears the notice under the name it was registered with.
    EXPECT_EQ(counter.domain(), "OrvixSrv");

    // Comes after the wait, when both notices have been counted and no delivery to the local
    // counter is outstanding.
    api.unregister_listener(own, &counter);
    EXPECT_TRUE(host.get_listeners(ListenerType::Session, nullptr).empty());
}

TEST_F(ExtHostShared, listener_faces_have_their_types_and_websocket_relay_succeeds) {
    ExtHost& host = *host_;
    // The committer is the host's configuration access object, whereas the session interface is
    // the host itself.
    IConfigCommitter const& committer = host.config_access();
    IOrvixSrvSessionListener& session = host;
    EXPECT_EQ(committer.type(), ListenerType::ConfigCommitter);
    EXPECT_EQ(session.type(), ListenerType::Session);
    Context const context("OrvixSrv");
    EXPECT_EQ(session.on_create_websocket(context), ErrorValue::SUCCESS);
    EXPECT_EQ(session.on_close_websocket(context), ErrorValue::SUCCESS);
}

}  // namespace
}  // namespace OrvixSrv
