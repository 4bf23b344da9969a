/*
 * Checks the session record on its own, without a host: when a session counts as expired, and
 * whether a copy can be changed without touching its source. Both tests fill the fields directly
 * and then ask the record's own methods, so the expected values also fix the convention that an
 * expiry of zero or less means no expiry.
 */
#include "auth/session_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace OrvixSrv {
namespace {

// The table passes its own clock value, which makes the one-nanosecond steps around the expiry
// exact; the checks after it use the overload without an argument, which goes by the current time.
TEST(SessionData, expires_only_after_a_set_expiry) {
    constexpr int64_t kAt = 1'700'000'000'000'000'000;
    struct Case {
        int64_t expires;
        int64_t now;
        bool expired;
    };
    Case const cases[] = {
        {0, kAt, false},        // zero: never
        {-5, kAt, false},       // not greater than zero: never
        {kAt, kAt - 1, false},  // before
        {kAt, kAt, false},      // at: not yet earlier than now
        {kAt, kAt + 1, true},   // just after
        {1, kAt, true},
    };
    for (auto const& c : cases) {
        SessionData session;
        session.expires = Timestamp(c.expires);
        EXPECT_EQ(session.is_expired(Timestamp(c.now)), c.expired) << c.expires << " at " << c.now;
    }

    SessionData past;
    past.expires = Timestamp(1);
    EXPECT_TRUE(past.is_expired());
    SessionData future;
    // One minute ahead, far enough that a slow test run does not reach it.
    future.expires = Timestamp(Timestamp::now().nanoseconds() + 60'000'000'000);
    EXPECT_FALSE(future.is_expired());
    EXPECT_FALSE(SessionData().is_expired());
}

TEST(SessionData, copies_are_independent) {
    SessionData original;
    original.user_name = kGuestUserName;
    original.auth_domain = kGuestAuthDomain;
    original.groups = {"Guests"};
    original.client.languages = {{"de", 1}};
    original.previous_session.emplace("bob", "s1");

    // Each change below hits a different kind of member: a set, a list inside the client record, a
    // string and an optional.
    SessionData copy = original;
    copy.groups.insert("Admins");
    copy.client.languages.clear();
    copy.client.auto_login_user = "panel";
    copy.previous_session.reset();

    EXPECT_EQ(original.groups.size(), 1u);
    EXPECT_EQ(original.client.languages.size(), 1u);
    EXPECT_EQ(original.client.auto_login_user, "");
    EXPECT_TRUE(original.previous_session.has_value());
    EXPECT_EQ(original.qualified_user_name(), "OrvixUserManagement::__SystemGuest");
    // The keys run from the general entry to the domain to the user name.
    EXPECT_EQ(original.user_settings_keys(),
              (std::vector<std::string>{"USERGROUPUSERS", "OrvixUserManagement", "__SystemGuest"}));
}

}  // namespace
}  // namespace OrvixSrv
