// Admission per client, the flood protection windows and the throttled refusal entries of the
// connected-session list, on a clock the test moves by hand.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Helper/value_hash.h"
#include "auth/connected_session_list.h"
#include "json_values.h"
#include "session_test_support.h"

namespace OrvixSrv {
namespace {

struct ManualClock {
    std::shared_ptr<int64_t> now = std::make_shared<int64_t>(1'000'000);
    ConnectedSessionList::Clock clock() const {
        return [now = now] { return *now; };
    }
    void advance(int64_t ms) const { *now += ms; }
};

FloodProtectionData flood(FloodProtectionType type, int32_t limit, std::string address,
                          std::optional<std::string> key = std::nullopt) {
    FloodProtectionData data;
    data.type = type;
    data.limit = limit;
    data.address = std::move(address);
    data.key = std::move(key);
    return data;
}

TEST(ConnectedSessionList, the_connection_beyond_the_client_limit_is_refused_until_one_is_released) {
    ManualClock clock;
    ConnectedSessionList list(clock.clock());
    EXPECT_EQ(list.admit(1, "10.0.0.1", 2), ErrorValue::SUCCESS);
    EXPECT_EQ(list.admit(2, "10.0.0.1", 2), ErrorValue::SUCCESS);
    // The same socket again is not counted twice.
    EXPECT_EQ(list.admit(2, "10.0.0.1", 2), ErrorValue::SUCCESS);
    ResultPair const third = list.admit(3, "10.0.0.1", 2);
    EXPECT_EQ(third.result(), ErrorValue::TOO_MANY_CONNECTIONS);
    EXPECT_STREQ(third.text(), "");
    // Another client has its own count.
    EXPECT_EQ(list.admit(4, "10.0.0.2", 2), ErrorValue::SUCCESS);

    // The refused connection's entry counts until it is released.
    EXPECT_EQ(list.connection_count("10.0.0.1"), 3u);
    EXPECT_FALSE(list.release("10.0.0.1", 1));
    EXPECT_EQ(list.admit(5, "10.0.0.1", 2), ErrorValue::TOO_MANY_CONNECTIONS);
    EXPECT_FALSE(list.release("10.0.0.1", 5));
    EXPECT_FALSE(list.release("10.0.0.1", 3));
    EXPECT_EQ(list.admit(6, "10.0.0.1", 2), ErrorValue::SUCCESS);
    EXPECT_FALSE(list.release("10.0.0.1", 6));
    EXPECT_TRUE(list.release("10.0.0.1", 2));
    EXPECT_FALSE(list.release("unknown", 2));
}

TEST(ConnectedSessionList, limits_of_admission_by_case) {
    struct Case {
        char const* what;
        bool creator_mode;
        bool known_before;
        int64_t limit;
        ErrorValue expected;
    };
    Case const cases[] = {
        {"negative limit sets none", false, true, -1, ErrorValue::SUCCESS},
        {"limit 0 refuses", false, false, 0, ErrorValue::TOO_MANY_CONNECTIONS},
        {"creator mode admits a known client beyond the limit", true, true, 1, ErrorValue::SUCCESS},
        {"creator mode still refuses a client seen first", true, false, 0, ErrorValue::TOO_MANY_CONNECTIONS},
        {"outside creator mode a known client is held", false, true, 1, ErrorValue::TOO_MANY_CONNECTIONS},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ManualClock clock;
        ConnectedSessionList list(clock.clock());
        list.set_creator_mode(c.creator_mode);
        if (c.known_before) {
            ASSERT_EQ(list.admit(1, "client", -1), ErrorValue::SUCCESS);
        }
        EXPECT_EQ(list.admit(2, "client", c.limit).result(), c.expected);
    }
}

TEST(ConnectedSessionList, the_request_after_the_limit_within_a_window_is_refused_and_a_new_window_admits_again) {
    struct Case {
        FloodProtectionType type;
        int32_t limit;
        std::optional<std::string> key;
    };
    Case const cases[] = {
        {FloodProtectionType::Request, 500, std::nullopt},
        {FloodProtectionType::Http, 100, "/index.html"},
        {FloodProtectionType::Symbol, 20, "Dom.Read"},
        {FloodProtectionType::Subscription, 100, std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        ManualClock clock;
        ConnectedSessionList list(clock.clock());
        // A huge request limit, so that the admission's own count does not matter here.
        list.set_flood_protection(1'000'000);
        ASSERT_EQ(list.admit(1, "client", 5), ErrorValue::SUCCESS);
        // The admission counted in the Request window; the checks start in a window of their own.
        clock.advance(2000);
        FloodProtectionData const data = flood(c.type, c.limit, "client", c.key);
        for (int32_t i = 0; i < c.limit; ++i) {
            ASSERT_EQ(list.check_flood(data), ErrorValue::SUCCESS) << i;
            clock.advance(i % 2);
        }
        ResultPair const refused = list.check_flood(data);
        EXPECT_EQ(refused.result(), ErrorValue::TOO_MANY_CONNECTIONS);
        EXPECT_STREQ(refused.text(), "Too many requests");
        // Exactly one window length after the opening still counts in it; one more ms opens a new one.
        clock.advance(1000 - c.limit / 2);
        EXPECT_EQ(list.check_flood(data), ErrorValue::TOO_MANY_CONNECTIONS);
        clock.advance(1);
        EXPECT_EQ(list.check_flood(data), ErrorValue::SUCCESS);
    }
}

TEST(ConnectedSessionList, admissions_count_in_the_request_window) {
    ManualClock clock;
    ConnectedSessionList list(clock.clock());
    list.set_flood_protection(3);
    EXPECT_EQ(list.admit(1, "client", -1), ErrorValue::SUCCESS);
    EXPECT_EQ(list.admit(2, "client", -1), ErrorValue::SUCCESS);
    EXPECT_EQ(list.check_flood(flood(FloodProtectionType::Request, 3, "client")), ErrorValue::SUCCESS);
    ResultPair const fourth = list.admit(3, "client", -1);
    EXPECT_EQ(fourth.result(), ErrorValue::TOO_MANY_CONNECTIONS);
    EXPECT_STREQ(fourth.text(), "Too many requests");
}

TEST(ConnectedSessionList, refusals_without_a_record_or_key_and_of_an_unknown_type) {
    ManualClock clock;
    ConnectedSessionList list(clock.clock());
    ASSERT_EQ(list.admit(1, "client", 5), ErrorValue::SUCCESS);
    struct Case {
        FloodProtectionData data;
        char const* text;
    };
    Case const cases[] = {
        {flood(FloodProtectionType::Request, 10, "never-admitted"), "Session not found."},
        {flood(FloodProtectionType::Http, 10, "client"), "Flood protection data object must contain a key"},
        {flood(FloodProtectionType::Symbol, 10, "client"), "Flood protection data object must contain a key"},
        {flood(static_cast<FloodProtectionType>(7), 10, "client"), "Invalid flood protection data type."},
    };
    for (Case const& c : cases) {
        ResultPair const answer = list.check_flood(c.data);
        EXPECT_EQ(answer.result(), ErrorValue::FAIL) << c.text;
        EXPECT_STREQ(answer.text(), c.text);
    }
    // A limit of 0 refuses every request.
    EXPECT_EQ(list.check_flood(flood(FloodProtectionType::Subscription, 0, "client")),
              ErrorValue::TOO_MANY_CONNECTIONS);
    // Once forgotten, the client is unknown until it is admitted again.
    list.forget_client("client");
    EXPECT_STREQ(list.check_flood(flood(FloodProtectionType::Request, 10, "client")).text(), "Session not found.");
}

TEST(ConnectedSessionList, windows_still_open_and_clients_still_purge_after_24_8_days_of_uptime) {
    // Past 2^31 ms of the monotonic clock the difference to a record's zero start no longer fits 32 bits: a
    // window must still open at the first check and again once the window has passed.
    ManualClock clock;
    *clock.now = (int64_t{1} << 31) + 5;
    ConnectedSessionList list(clock.clock());
    ASSERT_EQ(list.admit(1, "client", 5), ErrorValue::SUCCESS);
    FloodProtectionData const data = flood(FloodProtectionType::Request, 3, "client");
    EXPECT_EQ(list.check_flood(data), ErrorValue::SUCCESS);
    EXPECT_EQ(list.check_flood(data), ErrorValue::SUCCESS);
    EXPECT_EQ(list.check_flood(data), ErrorValue::TOO_MANY_CONNECTIONS);
    clock.advance(1001);
    EXPECT_EQ(list.check_flood(data), ErrorValue::SUCCESS);
    // A client idle for 2^32 ms is purged, not kept by a difference that wrapped to 0.
    EXPECT_TRUE(list.release("client", 1));
    clock.advance(int64_t{1} << 32);
    EXPECT_EQ(list.purge_idle_clients(), 0u);
}

TEST(ConnectedSessionList, http_keys_of_one_hash_share_a_window_and_a_clients_keyed_windows_are_bounded) {
    ManualClock clock;
    ConnectedSessionList list(clock.clock());
    list.set_flood_protection(1'000'000);
    ASSERT_EQ(list.admit(1, "client", 5), ErrorValue::SUCCESS);
    // h*101 + byte over the bytes: ('a', 0) and ('a' - 1, 101) give the same hash.
    std::string const first = std::string("a") + static_cast<char>(0);
    std::string const second = std::string(1, static_cast<char>('a' - 1)) + static_cast<char>(101);
    ASSERT_EQ(Hash::string_hash(first), Hash::string_hash(second));
    EXPECT_EQ(list.check_flood(flood(FloodProtectionType::Http, 1, "client", first)), ErrorValue::SUCCESS);
    EXPECT_EQ(list.check_flood(flood(FloodProtectionType::Http, 1, "client", second)),
              ErrorValue::TOO_MANY_CONNECTIONS);

    // A client naming a new URI or symbol with every request keeps at most the bound of windows.
    for (std::size_t i = 0; i < 3 * ConnectedSessionList::kMaxKeyedWindows; ++i) {
        list.check_flood(flood(FloodProtectionType::Http, 100, "client", "/page" + std::to_string(i)));
        list.check_flood(flood(FloodProtectionType::Symbol, 100, "client", "S" + std::to_string(i)));
        if (i % 256 == 0) clock.advance(1);
    }
    EXPECT_LE(list.keyed_window_count("client", FloodProtectionType::Http), ConnectedSessionList::kMaxKeyedWindows);
    EXPECT_LE(list.keyed_window_count("client", FloodProtectionType::Symbol), ConnectedSessionList::kMaxKeyedWindows);
}

TEST(ConnectedSessionList, purge_keeps_held_recent_and_just_released_clients) {
    ManualClock clock;
    ConnectedSessionList list(clock.clock());
    ASSERT_EQ(list.purge_period(), 1000);
    ASSERT_EQ(list.admit(1, "holds", 5), ErrorValue::SUCCESS);
    ASSERT_EQ(list.admit(2, "idle", 5), ErrorValue::SUCCESS);
    ASSERT_TRUE(list.release("idle", 2));
    ASSERT_EQ(list.admit(3, "just released", 5), ErrorValue::SUCCESS);
    clock.advance(10000);
    ASSERT_EQ(list.admit(4, "recent", 5), ErrorValue::SUCCESS);
    ASSERT_TRUE(list.release("recent", 4));
    clock.advance(500);
    ASSERT_TRUE(list.release("just released", 3));
    // Gone: "idle". Kept: "holds" (a connection), "just released" (0 ms ago), "recent" (admitted 0.5 s ago).
    EXPECT_EQ(list.purge_idle_clients(), 3u);
    clock.advance(1000);
    EXPECT_EQ(list.purge_idle_clients(), 2u);
    clock.advance(9000);
    EXPECT_EQ(list.purge_idle_clients(), 1u);
    EXPECT_EQ(list.connection_count("holds"), 1u);
    list.clear();
    EXPECT_EQ(list.client_count(), 0u);
}

// The parameters of every entry of that name, as JSON, in the order raised.
std::vector<std::string> logged(char const* name) {
    std::vector<std::string> texts;
    for (Testing::RecordingExtHost::Entry const& entry : Testing::recording_ext_host().named(name)) {
        texts.push_back(Testing::json_text(entry.parameters));
    }
    return texts;
}

TEST(ConnectedSessionList, a_flood_of_refusals_logs_one_entry_and_then_one_summary_with_its_key_and_count) {
    struct Case {
        FloodProtectionType type;
        std::optional<std::string> key;
        char const* entry_name;
        char const* summary_name;
        char const* entry;
        char const* summary;
    };
    Case const cases[] = {
        {FloodProtectionType::Request, std::nullopt, "REQUEST_FAILED_MSG", "MULTIPLE_REQUESTS_FAILED_MSG",
         R"({"0":"Too many requests"})", R"({"0":49,"1":1,"2":"Too many requests"})"},
        {FloodProtectionType::Http, "/index.html", "REQUEST_FAILED_MSG", "MULTIPLE_REQUESTS_FAILED_MSG",
         R"({"0":"/index.html","1":"Too many requests"})",
         R"({"0":49,"1":"/index.html","2":1,"3":"Too many requests"})"},
        {FloodProtectionType::Symbol, "Dom.Read", "REQUEST_SYMBOL_FAILED_MSG", "MULTIPLE_SYMBOL_REQUESTS_FAILED_MSG",
         R"({"0":"Dom.Read","1":"Too many requests"})", R"({"0":49,"1":"Dom.Read","2":1,"3":"Too many requests"})"},
        {FloodProtectionType::Subscription, std::nullopt, "REQUEST_SUBSCRIPTION_FAILED_MSG",
         "MULTIPLE_SUBSCRIPTION_REQUESTS_FAILED_MSG", R"({"0":"Too many requests"})",
         R"({"0":49,"1":1,"2":"Too many requests"})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.entry_name);
        Testing::recording_ext_host().clear();
        ManualClock clock;
        ConnectedSessionList list(clock.clock());
        list.set_flood_protection(1'000'000);
        ASSERT_EQ(list.admit(1, "client", 5), ErrorValue::SUCCESS);
        // Past the Request window the admission counted in.
        clock.advance(2000);
        FloodProtectionData const data = flood(c.type, 1, "client", c.key);
        ASSERT_EQ(list.check_flood(data), ErrorValue::SUCCESS);
        for (int i = 0; i < 50; ++i) ASSERT_EQ(list.check_flood(data), ErrorValue::TOO_MANY_CONNECTIONS) << i;
        EXPECT_EQ(logged(c.entry_name), std::vector<std::string>{c.entry});
        EXPECT_TRUE(logged(c.summary_name).empty());
        // The first answer one interval after the first refusal (here in a new request window) closes the
        // log's window with the count.
        clock.advance(1001);
        ASSERT_EQ(list.check_flood(data), ErrorValue::SUCCESS);
        EXPECT_EQ(logged(c.summary_name), std::vector<std::string>{c.summary});
        EXPECT_EQ(logged(c.entry_name).size(), 1u);
    }
}

TEST(ConnectedSessionList, the_refusal_that_closes_a_log_window_is_logged_and_a_quiet_client_gets_its_summary) {
    Testing::recording_ext_host().clear();
    ManualClock clock;
    ConnectedSessionList list(clock.clock());
    list.set_flood_protection_log_interval(2000);
    ASSERT_EQ(list.admit(1, "client", 5), ErrorValue::SUCCESS);
    FloodProtectionData const data = flood(FloodProtectionType::Http, 0, "client", "/a");
    for (int i = 0; i < 10; ++i) list.check_flood(data);
    clock.advance(2000);
    // Closes the window with the nine counted and opens the next with an entry of its own.
    list.check_flood(flood(FloodProtectionType::Http, 0, "client", "/b"));
    EXPECT_EQ(logged("MULTIPLE_REQUESTS_FAILED_MSG"),
              std::vector<std::string>{R"({"0":9,"1":"/a","2":2,"3":"Too many requests"})"});
    EXPECT_EQ(logged("REQUEST_FAILED_MSG"), (std::vector<std::string>{R"({"0":"/a","1":"Too many requests"})",
                                                                      R"({"0":"/b","1":"Too many requests"})"}));
    // Then the client goes quiet: the purge's flush logs the count once the interval has passed, not before.
    for (int i = 0; i < 4; ++i) list.check_flood(data);
    clock.advance(1999);
    list.flush_refusal_logs();
    EXPECT_EQ(logged("MULTIPLE_REQUESTS_FAILED_MSG").size(), 1u);
    clock.advance(1);
    list.flush_refusal_logs();
    list.flush_refusal_logs();
    EXPECT_EQ(logged("MULTIPLE_REQUESTS_FAILED_MSG").back(), R"({"0":4,"1":"/a","2":2,"3":"Too many requests"})");
    EXPECT_EQ(logged("MULTIPLE_REQUESTS_FAILED_MSG").size(), 2u);

    // A record that is purged before its interval has passed logs what it counted first.
    list.set_flood_protection_log_interval(60000);
    list.check_flood(data);
    list.check_flood(data);
    ASSERT_TRUE(list.release("client", 1));
    clock.advance(10000);
    ASSERT_EQ(list.purge_idle_clients(), 0u);
    EXPECT_EQ(logged("MULTIPLE_REQUESTS_FAILED_MSG").size(), 3u);
    EXPECT_EQ(logged("MULTIPLE_REQUESTS_FAILED_MSG").back(), R"({"0":1,"1":"/a","2":60,"3":"Too many requests"})");
}

TEST(ConnectedSessionList, connection_refusals_log_one_entry_per_client_name_and_interval_with_their_count) {
    Testing::recording_ext_host().clear();
    ManualClock clock;
    ConnectedSessionList list(clock.clock());
    list.set_flood_protection_log_interval(60000);
    auto refuse = [&](char const* address, char const* name, int64_t socket) {
        list.log_connection_refusal(address, name, Testing::json_value("[false," + std::to_string(socket) + ",3]"));
    };
    // A reconnect storm of one client: its first refusal is logged at once, the rest are counted.
    for (int64_t socket = 1; socket <= 5000; ++socket) {
        refuse("10.0.0.9", "SESSION_ERROR_CLOSE", socket);
        if (socket % 100 == 0) clock.advance(1);
    }
    // Another client and another reason each have a count of their own.
    refuse("10.0.0.7", "SESSION_ERROR_CLOSE", 9001);
    refuse("10.0.0.9", "ERROR_BUSY", 9002);
    list.flush_refusal_logs();
    EXPECT_EQ(logged("SESSION_ERROR_CLOSE"),
              (std::vector<std::string>{R"({"0":false,"1":1,"2":3,"client":"10.0.0.9","count":1})",
                                        R"({"0":false,"1":9001,"2":3,"client":"10.0.0.7","count":1})"}));
    EXPECT_EQ(logged("ERROR_BUSY").size(), 1u);

    // One interval after its entry the count of the others goes out, with the latest refusal's parameters.
    clock.advance(60000);
    list.flush_refusal_logs();
    EXPECT_EQ(logged("SESSION_ERROR_CLOSE").size(), 3u);
    EXPECT_EQ(logged("SESSION_ERROR_CLOSE").back(), R"({"0":false,"1":5000,"2":3,"client":"10.0.0.9","count":4999})");
    // A storm that goes on gets one entry per interval, counted at the refusal that finds the interval passed.
    for (int64_t socket = 1; socket <= 10; ++socket) refuse("10.0.0.9", "SESSION_ERROR_CLOSE", socket);
    clock.advance(60000);
    refuse("10.0.0.9", "SESSION_ERROR_CLOSE", 11);
    EXPECT_EQ(logged("SESSION_ERROR_CLOSE").size(), 4u);
    EXPECT_EQ(logged("SESSION_ERROR_CLOSE").back(), R"({"0":false,"1":11,"2":3,"client":"10.0.0.9","count":11})");
    // After a quiet interval the next refusal is logged at once again.
    clock.advance(60000);
    list.flush_refusal_logs();
    EXPECT_EQ(logged("SESSION_ERROR_CLOSE").size(), 4u);
    clock.advance(1);
    refuse("10.0.0.9", "SESSION_ERROR_CLOSE", 12);
    EXPECT_EQ(logged("SESSION_ERROR_CLOSE").back(), R"({"0":false,"1":12,"2":3,"client":"10.0.0.9","count":1})");
}

TEST(ConnectedSessionList, connection_refusal_counts_of_ever_new_clients_are_bounded_and_not_lost) {
    Testing::recording_ext_host().clear();
    ManualClock clock;
    ConnectedSessionList list(clock.clock());
    list.set_flood_protection_log_interval(60000);
    Value const none = Testing::json_value("[]");
    std::size_t const clients = ConnectedSessionList::kMaxConnectionRefusalLogs;
    for (std::size_t i = 0; i < clients; ++i) {
        list.log_connection_refusal("c" + std::to_string(i), "ERROR_BUSY", none);
        list.log_connection_refusal("c" + std::to_string(i), "ERROR_BUSY", none);
        clock.advance(1);
    }
    ASSERT_EQ(logged("ERROR_BUSY").size(), clients);
    // One more client: the one logged longest ago makes room, and its count goes out early.
    list.log_connection_refusal("new", "ERROR_BUSY", none);
    std::vector<std::string> const entries = logged("ERROR_BUSY");
    ASSERT_EQ(entries.size(), clients + 2);
    EXPECT_EQ(entries[clients], R"({"client":"c0","count":1})");
    EXPECT_EQ(entries[clients + 1], R"({"client":"new","count":1})");
}

// The summary of failed logins, as the entry's parameters read in JSON.
std::string failed_logins(char const* client, int code, int count, char const* message, std::string const& names) {
    return std::string(R"({"client":")") + client + R"(","code":)" + std::to_string(code) + R"(,"count":)" +
           std::to_string(count) + R"(,"msg":")" + message + R"(","userNames":")" + names + R"("})";
}

// One client's guessing, step by step: what the login is told to log itself and which summaries go out.
TEST(ConnectedSessionList, failed_logins_log_the_first_per_client_and_code_and_sum_the_rest_per_interval) {
    Testing::recording_ext_host().clear();
    ManualClock clock;
    ConnectedSessionList list(clock.clock());
    list.set_flood_protection_log_interval(1000);
    constexpr char kA[] = "10.0.0.1";
    constexpr char kB[] = "10.0.0.2";
    constexpr char kUnknown[] = "The specified user was not found";
    constexpr char kWait[] = "Too many failed login attempts";
    constexpr char kWrong[] = "Authentication failed";
    // 70 characters of two bytes each: kept as the first 64, never split inside one.
    std::string long_name;
    for (int i = 0; i < 70; ++i) long_name += "\xC3\xA4";
    std::string const cut = long_name.substr(0, 128);
    struct Step {
        char const* what;
        int64_t advance;
        // Null: the purge's flush.
        char const* client;
        ErrorValue code;
        std::string name;
        bool own_entry;
        bool logged_by_caller;
        std::vector<std::string> summaries;
    };
    ErrorValue const unknown = ErrorValue::AUTH_USER_NOT_FOUND;
    ErrorValue const wait = ErrorValue::AUTH_WAIT;
    ErrorValue const wrong = ErrorValue::AUTH_FAILED;
    Step const steps[] = {
        {"the first failure of a client and code is the caller's", 0, kA, unknown, "D::nobody", true, true, {}},
        {"the next ones are counted", 10, kA, unknown, "D::x1", true, false, {}},
        {"with their names", 10, kA, unknown, "D::x2", true, false, {}},
        {"a name tried again is named once", 10, kA, unknown, "D::x1", true, false, {}},
        {"a blocked attempt is counted even as the first", 10, kA, wait, "D::x3", false, false, {}},
        {"another address has its own first", 10, kB, unknown, "D::y", true, true, {}},
        {"another code has its own first", 10, kA, wrong, "D::anna", true, true, {}},
        {"a cut name", 10, kA, wrong, long_name, true, false, {}},
        {"no summary within the interval", 900, nullptr, {}, "", false, false, {}},
        {"one interval after the first the counts go out, in client and code order",
         75,
         nullptr,
         {},
         "",
         false,
         false,
         {failed_logins(kA, 2057, 1, kWait, "D::x3"), failed_logins(kA, 4098, 3, kUnknown, "D::x1, D::x2")}},
        {"the other code's a little later, its name cut",
         60,
         nullptr,
         {},
         "",
         false,
         false,
         {failed_logins(kA, 4099, 1, kWrong, cut)}},
        {"an attempt that goes on is counted again", 10, kA, unknown, "n1", true, false, {}},
        {"", 10, kA, unknown, "n2", true, false, {}},
        {"", 10, kA, unknown, "n3", true, false, {}},
        {"", 10, kA, unknown, "n4", true, false, {}},
        {"", 10, kA, unknown, "n5", true, false, {}},
        {"", 10, kA, unknown, "n6", true, false, {}},
        {"the failure that finds the interval passed sends the count at once, itself in it, with the first five "
         "names",
         900,
         kA,
         unknown,
         "n7",
         true,
         false,
         {failed_logins(kA, 4098, 7, kUnknown, "n1, n2, n3, n4, n5")}},
        {"a blocked client gets no entry of its own, ever", 2000, kA, wait, "D::x3", false, false, {}},
        {"quiet for an interval, a client and code is forgotten",
         2000,
         nullptr,
         {},
         "",
         false,
         false,
         {failed_logins(kA, 2057, 1, kWait, "D::x3")}},
        {"", 1000, nullptr, {}, "", false, false, {}},
        {"and its next failure is the caller's again", 10, kA, unknown, "D::again", true, true, {}},
        {"as is one after a quiet interval that no flush saw", 3000, kA, unknown, "D::again", true, true, {}},
    };
    std::size_t summaries = 0;
    for (Step const& step : steps) {
        SCOPED_TRACE(step.what);
        clock.advance(step.advance);
        if (step.client == nullptr) {
            list.flush_refusal_logs();
        } else {
            EXPECT_EQ(list.note_failed_login(step.client, step.code, step.name, step.own_entry), step.logged_by_caller);
        }
        std::vector<std::string> const all = logged(ConnectedSessionList::kFailedLoginsSummary);
        ASSERT_GE(all.size(), summaries);
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(summaries), all.end()),
                  step.summaries);
        summaries = all.size();
    }
}

TEST(ConnectedSessionList, failed_login_counts_of_ever_new_addresses_are_bounded_and_not_lost) {
    Testing::recording_ext_host().clear();
    ManualClock clock;
    ConnectedSessionList list(clock.clock());
    list.set_flood_protection_log_interval(60000);
    std::size_t const addresses = ConnectedSessionList::kMaxFailedLoginLogs;
    for (std::size_t i = 0; i < addresses; ++i) {
        std::string const address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        ASSERT_TRUE(list.note_failed_login(address, ErrorValue::AUTH_USER_NOT_FOUND, "D::a", true));
        ASSERT_FALSE(list.note_failed_login(address, ErrorValue::AUTH_USER_NOT_FOUND, "D::b", true));
        clock.advance(1);
    }
    EXPECT_TRUE(logged(ConnectedSessionList::kFailedLoginsSummary).empty());
    // One more address: the one logged longest ago makes room, and its count goes out early.
    EXPECT_TRUE(list.note_failed_login("10.2.0.0", ErrorValue::AUTH_USER_NOT_FOUND, "D::c", true));
    EXPECT_EQ(logged(ConnectedSessionList::kFailedLoginsSummary),
              std::vector<std::string>{failed_logins("10.1.0.0", 4098, 1, "The specified user was not found", "D::b")});
    // The one evicted is a new client again: its next failure is the caller's.
    EXPECT_TRUE(list.note_failed_login("10.1.0.0", ErrorValue::AUTH_USER_NOT_FOUND, "D::a", true));

    // Every count goes out once: the two that made room early, the others one interval after their first.
    clock.advance(60000);
    list.flush_refusal_logs();
    std::size_t const sent = logged(ConnectedSessionList::kFailedLoginsSummary).size();
    EXPECT_EQ(sent, addresses);
    // Records quiet for an interval make room before any count goes out early.
    clock.advance(60000);
    for (char const* address : {"10.3.0.0", "10.3.0.1"}) {
        ASSERT_TRUE(list.note_failed_login(address, ErrorValue::AUTH_FAILED, "D::d", true));
        ASSERT_FALSE(list.note_failed_login(address, ErrorValue::AUTH_FAILED, "D::e", true));
    }
    EXPECT_TRUE(list.note_failed_login("10.3.0.2", ErrorValue::AUTH_FAILED, "D::d", true));
    EXPECT_EQ(logged(ConnectedSessionList::kFailedLoginsSummary).size(), sent);
}

// The server stops within an interval: every count still held goes out, once, whatever is left of its
// interval; a record whose count already went out sends nothing more.
TEST(ConnectedSessionList, every_count_held_goes_out_when_the_server_stops) {
    Testing::recording_ext_host().clear();
    ManualClock clock;
    ConnectedSessionList list(clock.clock());
    list.set_flood_protection_log_interval(60000);
    ASSERT_TRUE(list.note_failed_login("10.0.0.1", ErrorValue::AUTH_FAILED, "D::anna", true));
    ASSERT_FALSE(list.note_failed_login("10.0.0.1", ErrorValue::AUTH_FAILED, "D::anna", true));
    ASSERT_FALSE(list.note_failed_login("10.0.0.1", ErrorValue::AUTH_WAIT, "D::anna", false));
    ASSERT_TRUE(list.note_failed_login("10.0.0.2", ErrorValue::AUTH_FAILED, "D::bob", true));
    list.log_connection_refusal("10.0.0.3", "ERROR_BUSY", Value());
    list.log_connection_refusal("10.0.0.3", "ERROR_BUSY", Value());
    clock.advance(10);
    list.flush_refusal_logs();
    EXPECT_TRUE(logged(ConnectedSessionList::kFailedLoginsSummary).empty());
    EXPECT_EQ(logged("ERROR_BUSY").size(), 1u);

    list.flush_refusal_logs(true);
    EXPECT_EQ(logged(ConnectedSessionList::kFailedLoginsSummary),
              (std::vector<std::string>{failed_logins("10.0.0.1", 2057, 1, "Too many failed login attempts", "D::anna"),
                                        failed_logins("10.0.0.1", 4099, 1, "Authentication failed", "D::anna")}));
    EXPECT_EQ(logged("ERROR_BUSY"),
              (std::vector<std::string>{R"({"client":"10.0.0.3","count":1})", R"({"client":"10.0.0.3","count":1})"}));
    list.flush_refusal_logs(true);
    EXPECT_EQ(logged(ConnectedSessionList::kFailedLoginsSummary).size(), 2u);
    EXPECT_EQ(logged("ERROR_BUSY").size(), 2u);
}

TEST(ConnectedSessionList, timing_is_capped_and_zero_takes_the_defaults) {
    ConnectedSessionList list;
    list.set_timing(5000, 5000, 50000, false);
    EXPECT_EQ(list.purge_period(), 1000);
    list.set_timing(0, 0, 0, true);
    EXPECT_EQ(list.purge_period(), 1000);
    list.set_timing(200, 300, 0, true);
    EXPECT_EQ(list.purge_period(), 300);
}

}  // namespace
}  // namespace OrvixSrv
