/*
 * Checks that a Log entry collects its parameters while it lives and hands one message to the host
 * when it is destroyed. RecordingHost takes the place of the process-wide host and keeps what
 * send() receives, so the tests let their entries go out of scope first and then inspect
 * host_.sent. The case without a host needs a process of its own, and the last test checks the
 * message filters on plain views without sending anything.
 */
#include "Helper/log.h"

#include <gtest/gtest.h>

#include "null_host.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace OrvixSrv {
namespace {

// Records every message sent to it; everything else answers NOT_IMPLEMENTED.
class RecordingHost : public Testing::NullHost {
public:
    // The texts and the message are copied because the entry and a context made for it may be gone
    // when the test looks. The context pointer serves only to compare addresses and is not
    // followed.
    struct Sent {
        Context const* context = nullptr;
        std::string context_domain;
        std::string session_id;
        EventLifetime lifetime = EventLifetime::Temporary;
        Message message;
    };

    std::vector<Sent> sent;
    bool throw_on_send = false;

    // The throw comes before the recording, so a refused message leaves no trace in sent. FAIL is
    // returned even for a recorded message; the tests with several entries thus also show that
    // this answer does not stop the later ones.
    ErrorValue send(Context const& context, ConstMessageView message, EventLifetime lifetime) override {
        if (throw_on_send) throw std::runtime_error("host refused the message");
        sent.push_back({&context, context.domain(), context.session().id(), lifetime, Message(message)});
        return ErrorValue::FAIL;
    }
};

// The host pointer is process-wide and never cleared, so the host outlives every test that might reach it.
RecordingHost& recording_host() {
    static RecordingHost host;
    return host;
}

class LogTest : public ::testing::Test {
protected:
    // One host serves all tests of the fixture, so the messages and the throw flag of the previous
    // test have to be reset before the next one counts anything.
    void SetUp() override {
        host_.sent.clear();
        host_.throw_on_send = false;
        initialize_api(&host_);
    }

    // The parameters of the one entry sent during the test.
    ConstValueRef sent_parameters() {
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one. The mismatch is therefore only recorded here, and the separate test for empty keeps
        // front() from being called on an empty vector.
        EXPECT_EQ(host_.sent.size(), 1u);
        if (host_.sent.empty()) return {};
        return static_cast<Message const&>(host_.sent.front().message).parameters();
    }

    RecordingHost& host_ = recording_host();
};

TEST_F(LogTest, entry_with_domain_text_is_sent_on_release_with_a_new_context_holding_only_that_domain) {
    // The time of the message is not predictable, so it is bracketed: it must lie between a
    // reading taken before the entry is made and one taken after its release.
    int64_t const before = Timestamp::now().nanoseconds();
    {
        Log entry(Severity::Warning, "START_WEBSRV", kServerDomain);
        entry << "0.0.0.0" << 8080;
        EXPECT_TRUE(host_.sent.empty()) << "sent before the entry was released";
    }
    int64_t const after = Timestamp::now().nanoseconds();

    ASSERT_EQ(host_.sent.size(), 1u);
    RecordingHost::Sent const& sent = host_.sent.front();
    EXPECT_EQ(sent.context_domain, "OrvixSrv");
    EXPECT_EQ(sent.session_id, "");
    EXPECT_EQ(sent.lifetime, EventLifetime::Persistent);
    ConstMessageView message = sent.message;
    EXPECT_STREQ(message.name(), "START_WEBSRV");
    EXPECT_STREQ(message.domain(), "OrvixSrv");
    EXPECT_EQ(message.severity(), Severity::Warning);
    EXPECT_GE(message.time_raised().nanoseconds(), before);
    EXPECT_LE(message.time_raised().nanoseconds(), after);
    // Streamed values are keyed by their position as text: the address went in first and is found
    // under "0", the port under "1".
    EXPECT_EQ(message.parameters().size(), 2u);
    EXPECT_STREQ(message.parameters()["0"].get_string(), "0.0.0.0");
    EXPECT_EQ(message.parameters()["1"].get_int32(), 8080);
}

TEST_F(LogTest, entry_built_from_a_context_is_sent_with_that_context_and_its_domain) {
    Context context("MyExtension");
    context.session().set_id("a1b2c3d4e5f6");

    // The unnamed entry is destroyed at the end of this statement, so the message has been sent
    // before the next line runs.
    Log(Severity::Diagnostics, "SESSION_DIAG", context) << 1;

    ASSERT_EQ(host_.sent.size(), 1u);
    RecordingHost::Sent const& sent = host_.sent.front();
    // The same address shows that the caller's own context is passed on and not a copy, so a
    // context has to outlive the entries built from it.
    EXPECT_EQ(sent.context, &context);
    EXPECT_EQ(sent.session_id, "a1b2c3d4e5f6");
    EXPECT_EQ(sent.context_domain, "MyExtension");
    EXPECT_STREQ(ConstMessageView(sent.message).domain(), "MyExtension");
    EXPECT_EQ(ConstMessageView(sent.message).severity(), Severity::Diagnostics);
}

TEST_F(LogTest, each_kind_of_streamed_value_is_stored_as_its_value_type) {
    struct Case {
        char const* label;
        std::function<void(Log&)> stream;
        Value expected;
    };
    std::string const text = "from a string";
    // The unsigned 64-bit rows sit on both sides of the signed limit: 9223372036854775807 still
    // fits and is stored as a signed 64-bit number, while one more, 9223372036854775808, is stored
    // as decimal text so that no digit is lost. A null C string becomes a null value and does not
    // fail.
    Case const cases[] = {
        {"text", [&](Log& e) { e << text; }, Value("from a string")},
        {"C text", [](Log& e) { e << "literal"; }, Value("literal")},
        {"null C text", [](Log& e) { e << static_cast<char const*>(nullptr); }, Value()},
        {"signed 32-bit", [](Log& e) { e << int32_t{-7}; }, Value(int32_t{-7})},
        {"unsigned 32-bit", [](Log& e) { e << uint32_t{4000000000u}; }, Value(uint32_t{4000000000u})},
        {"signed 64-bit", [](Log& e) { e << int64_t{-5000000000}; }, Value(int64_t{-5000000000})},
        {"unsigned 64-bit 2^63-1", [](Log& e) { e << static_cast<uint64_t>(std::numeric_limits<int64_t>::max()); },
         Value(std::numeric_limits<int64_t>::max())},
        {"unsigned 64-bit 2^63", [](Log& e) { e << uint64_t{9223372036854775808u}; }, Value("9223372036854775808")},
        {"unsigned 64-bit 2^64-1", [](Log& e) { e << std::numeric_limits<uint64_t>::max(); },
         Value("18446744073709551615")},
        {"double", [](Log& e) { e << 2.5; }, Value(2.5)},
        {"bool", [](Log& e) { e << false; }, Value(false)},
    };

    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        host_.sent.clear();
        {
            // The block ends the entry's life, and so sends it, before the parameters are read.
            Log entry(Severity::Info, "VALUE", kServerDomain);
            c.stream(entry);
        }
        ConstValueRef parameters = sent_parameters();
        ASSERT_TRUE(parameters.contains("0"));
        // The type is checked apart from the value, so the stored type is pinned down whatever the
        // comparison makes of two different number types.
        EXPECT_EQ(parameters["0"].type(), c.expected.type());
        EXPECT_TRUE(parameters["0"] == c.expected);
    }
}

TEST_F(LogTest, only_ten_positional_parameters_are_kept_and_later_ones_are_dropped) {
    {
        Log entry(Severity::Info, "MANY", kServerDomain);
        // Eleven values are streamed: 0 to 9 take the keys "0" to "9", and the value 10, which
        // would need the key "10", is dropped without an error.
        for (int32_t i = 0; i < 11; ++i) entry << i;
        // Past the tenth, a direct call has no key left to write either.
        entry.add_parameter(int32_t{99});
    }
    ConstValueRef parameters = sent_parameters();
    EXPECT_EQ(parameters.size(), 10u);
    for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(parameters[std::to_string(i)].get_int32(), i);
    EXPECT_FALSE(parameters.contains("10"));
}

TEST_F(LogTest, only_streaming_moves_the_positional_count) {
    {
        Log entry(Severity::Info, "COUNT", kServerDomain);
        // Named parameters are stored under their own names and leave the count at zero, so the
        // first positional value below still goes to "0".
        entry.add_named_parameter("user", "alice");
        entry.add_named_parameter("attempts", int32_t{3});
        entry.add_named_parameter("locked", true);
        // Without the streaming operator the key does not advance: the second value replaces the first.
        entry.add_parameter("replaced");
        entry.add_parameter("kept");
        entry << static_cast<char const*>(nullptr) << "second";
    }
    ConstValueRef parameters = sent_parameters();
    // Three named parameters plus "0" and "1". Four values went to positions, but "replaced",
    // "kept" and the null text all landed on "0".
    EXPECT_EQ(parameters.size(), 5u);
    EXPECT_STREQ(parameters["user"].get_string(), "alice");
    EXPECT_EQ(parameters["attempts"].get_int32(), 3);
    EXPECT_TRUE(parameters["locked"].get_bool());
    // The streamed null text overwrote "kept" under "0" and still took its place in the count.
    EXPECT_EQ(parameters["0"].type(), ValueType::Null);
    EXPECT_STREQ(parameters["1"].get_string(), "second");
}

TEST_F(LogTest, collected_entries_are_sent_in_order_when_the_list_releases_them) {
    std::vector<std::shared_ptr<Log>> entries;
    // The returned entry can be streamed into at once, while the list keeps it alive; the end of
    // this statement therefore sends nothing.
    append_log(entries, Severity::Info, "FIRST", kServerDomain) << "a";
    append_log(entries, Severity::Error, "SECOND", "MyExtension");
    append_log(entries, Severity::Warning, "THIRD", kServerDomain);
    EXPECT_TRUE(host_.sent.empty());

    // Clearing the list gives up the last owner of each entry, and their destructors do the
    // sending.
    entries.clear();

    ASSERT_EQ(host_.sent.size(), 3u);
    char const* const names[] = {"FIRST", "SECOND", "THIRD"};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_STREQ(ConstMessageView(host_.sent[i].message).name(), names[i]);
    EXPECT_EQ(host_.sent[1].context_domain, "MyExtension");
    EXPECT_STREQ(ConstMessageView(host_.sent[0].message).parameters()["0"].get_string(), "a");
}

TEST_F(LogTest, a_dropped_entry_is_never_sent_and_the_others_still_are) {
    std::vector<std::shared_ptr<Log>> entries;
    append_log(entries, Severity::Info, "KEPT", kServerDomain);
    // A dropped entry stays in the list like the others; the difference shows only on release,
    // when it sends nothing.
    append_log(entries, Severity::Error, "DROPPED", kServerDomain).drop();

    entries.clear();

    ASSERT_EQ(host_.sent.size(), 1u);
    EXPECT_STREQ(ConstMessageView(host_.sent[0].message).name(), "KEPT");
}

TEST_F(LogTest, a_throwing_host_does_not_escape_the_destructor) {
    host_.throw_on_send = true;
    // Destructors are noexcept by default, so an exception from send() that got out of this one
    // would end the whole program through std::terminate. The entry has to catch it itself.
    EXPECT_NO_THROW({ Log(Severity::Error, "SOCKET_ERROR_ACCEPT", kServerDomain) << 1; });
}

TEST(LogWithoutHostTest, releasing_an_entry_before_any_host_is_set_sends_nothing_and_does_not_fail) {
    // Other tests set the process-wide host, so this runs in a fresh copy of the program ("threadsafe" death
    // tests re-execute it) where nothing has called initialize_api.
    std::string const style = GTEST_FLAG_GET(death_test_style);
    // The style is a setting of the whole test program, which is why the old value is kept and put
    // back at the end.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 2 would mean that a host was already set and the case proves nothing. Code 0 is
    // reached only after both entries, one made from a domain and one from a context, were
    // released at the end of their statements.
    EXPECT_EXIT(
        {
            if (host() != nullptr) std::exit(2);
            Context context("MyExtension");
            Log(Severity::Critical, "NO_HOST", kServerDomain) << "dropped";
            Log(Severity::Critical, "NO_HOST", context) << "dropped";
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(LogFilterTest, server_messages_are_classified_by_exact_name_and_domain) {
    struct Case {
        char const* name;  // null: a view that refers to no message
        char const* domain;
        bool extension_process;
        bool session_diag;
        bool session;
    };
    // The rows mark the edges of each filter. "SESSION_" and "EXTENSION_PROCESS_" match as
    // prefixes, so the underscore is needed and "SESSION" alone fails. "SOCKET_ERROR_OPEN" is left
    // out as a whole name only, since "SOCKET_ERROR_OPENED" counts as a session message. Domain
    // and name are both case-sensitive, and SESSION_DIAG satisfies two filters at once.
    Case const cases[] = {
        {"SESSION_DIAG", "OrvixSrv", false, true, true},
        {"SESSION_START", "OrvixSrv", false, false, true},
        {"SESSION_", "OrvixSrv", false, false, true},
        {"SESSION", "OrvixSrv", false, false, false},
        {"session_start", "OrvixSrv", false, false, false},
        {"SOCKET_ACCEPT", "OrvixSrv", false, false, true},
        {"SOCKET_ERROR_ACCEPT", "OrvixSrv", false, false, true},
        {"SOCKET_ERROR_OPEN", "OrvixSrv", false, false, false},
        {"SOCKET_ERROR_OPENED", "OrvixSrv", false, false, true},
        {"EXTENSION_PROCESS_DIAG", "OrvixSrv", true, false, false},
        {"EXTENSION_PROCESS_", "OrvixSrv", true, false, false},
        {"EXTENSION_PROCESS", "OrvixSrv", false, false, false},
        {"SESSION_DIAG", "MyExtension", false, false, false},
        {"SESSION_START", "orvixsrv", false, false, false},
        {"SOCKET_ACCEPT", "MyExtension", false, false, false},
        {"EXTENSION_PROCESS_DIAG", "MyExtension", false, false, false},
        {"", "OrvixSrv", false, false, false},
        {nullptr, nullptr, false, false, false},
    };
    for (Case const& c : cases) {
        // The null row needs its own label, because a std::string must not be built from a null
        // pointer.
        SCOPED_TRACE(c.name != nullptr ? std::string(c.name) + " in " + c.domain : std::string("no message"));
        Message message;
        if (c.name != nullptr) {
            message.set_name(c.name);
            message.set_domain(c.domain);
        }
        // For the null row the view is default-constructed and refers to no message; the filters
        // must answer false for it.
        ConstMessageView view = c.name != nullptr ? ConstMessageView(message) : ConstMessageView();
        EXPECT_EQ(is_extension_process_message(view), c.extension_process);
        EXPECT_EQ(is_session_diag_message(view), c.session_diag);
        EXPECT_EQ(is_session_message(view), c.session);
    }
}

}  // namespace
}  // namespace OrvixSrv
