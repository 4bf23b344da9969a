// Contexts: defaults, equality field by field (sessions by their effective locale), the with_ copies, and
// copies and moves.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "OrvixSrv/Context.h"

using namespace OrvixSrv;

namespace {

// Fills in every session field that the tests look at. Only id and locale vary; the fixed user,
// socket id and endpoint are the ones expect_full_fields() expects.
Session session_of(char const* id, char const* locale) {
    Session s;
    s.set_id(id);
    s.set_user("operator");
    s.set_locale(locale);
    s.set_socket_id(12);
    s.set_endpoint_info(EndpointInfo::Remote);
    return s;
}

// A context with every field away from its default.
Context full_context() {
    // These values are repeated in expect_full_fields(), so change both together. A value equal to
    // its default would hide a copy that forgets the field.
    Context c("plc");
    c.set_session(session_of("sid", "de"));
    c.set_hash(0xDEADBEEF);
    c.set_subscription_id(17);
    c.set_request_type(RequestType::Subscription);
    return c;
}

// Checks a context against the literals of full_context() rather than a second context, so it does
// not depend on operator== being right.
void expect_full_fields(Context const& c) {
    EXPECT_STREQ(c.domain(), "plc");
    EXPECT_STREQ(c.session().id(), "sid");
    EXPECT_STREQ(c.session().user(), "operator");
    EXPECT_STREQ(c.session().locale(), "de");
    EXPECT_EQ(c.session().socket_id(), 12u);
    EXPECT_EQ(c.session().endpoint_info(), EndpointInfo::Remote);
    EXPECT_EQ(c.hash(), 0xDEADBEEFu);
    EXPECT_EQ(c.subscription_id(), 17u);
    EXPECT_EQ(c.request_type(), RequestType::Subscription);
}

}  // namespace

// These are the defaults that full_context() moves away from: ReadWrite becomes Subscription
// there, and the locale "en" becomes "de".
TEST(ContextTest, a_new_context_is_a_read_write_request_with_an_empty_session) {
    Context const c;
    EXPECT_EQ(c.request_type(), RequestType::ReadWrite);
    EXPECT_EQ(c.hash(), 0u);
    EXPECT_EQ(c.subscription_id(), 0u);
    EXPECT_STREQ(c.domain(), "");
    EXPECT_STREQ(c.session().id(), "");
    EXPECT_STREQ(c.session().user(), "");
    EXPECT_STREQ(c.session().locale(), "en");
    EXPECT_EQ(c.session().socket_id(), 0u);
    EXPECT_EQ(c.session().endpoint_info(), EndpointInfo::None);
    EXPECT_EQ(c, Context(""));
    EXPECT_STREQ(Context("plc").domain(), "plc");
}

TEST(ContextTest, equality_looks_at_every_field) {
    struct Case {
        char const* what;
        std::function<void(Context&)> change;
        bool equal;
    };
    // Each change but the first alters one field of full_context(), for example the subscription
    // id from 17 to 18. The domain "pl" is a prefix of "plc" and would pass as equal if the
    // comparison stopped at the shorter text.
    Case const cases[] = {
        {"nothing", [](Context&) {}, true},
        {"domain", [](Context& c) { c.set_domain("other"); }, false},
        {"domain prefix", [](Context& c) { c.set_domain("pl"); }, false},
        {"hash", [](Context& c) { c.set_hash(1); }, false},
        {"subscription id", [](Context& c) { c.set_subscription_id(18); }, false},
        {"request type", [](Context& c) { c.set_request_type(RequestType::Event); }, false},
        {"session id", [](Context& c) { c.session().set_id("other"); }, false},
        {"session user", [](Context& c) { c.session().set_user("guest"); }, false},
        {"session locale", [](Context& c) { c.session().set_locale("fr"); }, false},
        {"session socket", [](Context& c) { c.session().set_socket_id(13); }, false},
        {"session endpoint", [](Context& c) { c.session().set_endpoint_info(EndpointInfo::Local); }, false},
    };
    // Both contexts are built anew for each case, so a change cannot carry over and mask a field
    // that equality ignores.
    for (Case const& test : cases) {
        Context const base = full_context();
        Context changed = full_context();
        test.change(changed);
        EXPECT_EQ(base == changed, test.equal) << test.what;
        // The two operators are checked separately, because != must be the exact opposite of ==
        // for every field.
        EXPECT_EQ(base != changed, !test.equal) << test.what;
    }
}

// A locale of "client" counts as "en", so sessions that differ only in that spelling are equal.
// The match is case-sensitive: "Client" further down is a different locale.
TEST(ContextTest, sessions_compare_by_their_effective_locale) {
    char const* const same_as_en[] = {"client", "", "en"};
    for (char const* locale : same_as_en) {
        Context a;
        Context b;
        a.set_session(session_of("s", locale));
        b.set_session(session_of("s", "en"));
        // The quotes keep the locale visible in a failure message even when it has no characters.
        EXPECT_EQ(a, b) << '"' << locale << '"';
    }
    Context a;
    Context b;
    a.set_session(session_of("s", "Client"));
    b.set_session(session_of("s", "en"));
    EXPECT_NE(a, b);
}

TEST(ContextTest, with_domain_and_with_session_leave_the_original_alone) {
    Context const original = full_context();

    Context const other_domain = original.with_domain("io");
    EXPECT_STREQ(other_domain.domain(), "io");
    expect_full_fields(original);
    // Setting the old domain back must give an equal context, which shows that with_domain()
    // carried over all the other compared fields.
    EXPECT_EQ(other_domain.with_domain("plc"), original);

    // Here the new domain comes from the original itself, so the copy must come out equal.
    Context const same = original.with_domain(original.domain());
    EXPECT_EQ(same, original);

    Session const guest = session_of("guest-session", "fr");
    Context const other_session = original.with_session(guest);
    EXPECT_EQ(other_session.session(), guest);
    expect_full_fields(original);
    // The same round trip for the session: hash, domain, subscription id and request type have to
    // survive both copies.
    EXPECT_EQ(other_session.with_session(original.session()), original);
}

TEST(ContextTest, set_session_copies_the_session_in) {
    Context c;
    Session s = session_of("sid", "de");
    c.set_session(s);
    // The context holds its own session, so a later change to the caller's object must not reach
    // it.
    s.set_id("changed later");
    EXPECT_STREQ(c.session().id(), "sid");
    // The argument is the context's own session. The setter has to cope with source and target
    // being the same object and keep the contents.
    c.set_session(c.session());
    EXPECT_STREQ(c.session().id(), "sid");
    EXPECT_STREQ(c.session().locale(), "de");
}

TEST(ContextTest, copies_and_moves_carry_every_field) {
    Context const original = full_context();
    Context copy(original);
    expect_full_fields(copy);
    // One text in the context and one in its session are changed, to show that the copy shares
    // neither with the original.
    copy.set_domain("changed");
    copy.session().set_user("changed");
    expect_full_fields(original);

    // The target starts with a domain of its own, so the assignment has to replace existing
    // contents rather than fill an empty context.
    Context assigned("x");
    assigned = original;
    expect_full_fields(assigned);

    Context source = full_context();
    Context moved(std::move(source));
    expect_full_fields(moved);
    EXPECT_EQ(source.hash(), 0xDEADBEEFu);  // numbers are copied, not moved

    Context move_assigned;
    // The source was itself created by a move, so the fields pass through two moves before they
    // are checked.
    move_assigned = std::move(moved);
    expect_full_fields(move_assigned);
    moved = original;  // a moved-from context takes a new value
    expect_full_fields(moved);
}
