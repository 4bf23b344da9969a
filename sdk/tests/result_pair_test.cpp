/*
 * Checks how a ResultPair joins an error code with a text, how String behaves as an owned text,
 * and that both can be created and released with new and delete. Comparing a pair with a bare code
 * looks at the result alone, while comparing two pairs takes in both fields. Ordering goes by
 * result first and turns to the text when the results tie. The tests build their own objects and
 * share no state, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include <utility>

#include "OrvixSrvExt.h"

using OrvixSrv::ErrorValue;
using OrvixSrv::ResultPair;
using OrvixSrv::String;

TEST(ResultPairTest, defaults_to_success_without_text) {
    ResultPair const r;
    EXPECT_EQ(r.result(), ErrorValue::SUCCESS);
    EXPECT_STREQ(r.text(), "");
    EXPECT_TRUE(r == ErrorValue::SUCCESS);
    // A null text is accepted and reads back as an empty one.
    EXPECT_STREQ(ResultPair(ErrorValue::FAIL, static_cast<char const*>(nullptr)).text(), "");
}

TEST(ResultPairTest, equality_with_a_code_ignores_the_text) {
    ResultPair const a(ErrorValue::FAIL, "first");
    ResultPair const b(ErrorValue::FAIL, "second");
    EXPECT_TRUE(a == ErrorValue::FAIL);
    EXPECT_FALSE(a != ErrorValue::FAIL);
    // Both pairs equal FAIL and still differ from each other, so matching a code doesn't make two
    // pairs interchangeable.
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a == ResultPair(ErrorValue::FAIL, std::string("first")));
}

TEST(ResultPairTest, orders_by_signed_result_then_text_bytes) {
    struct Case {
        ResultPair less;
        ResultPair more;
    };
    // "z" is byte 0x7A and must sort before 0xC3, which takes an unsigned comparison of bytes. The
    // result, in contrast, is compared as signed: -5 comes before SUCCESS.
    Case const cases[] = {
        {ResultPair(ErrorValue::FAIL, "a"), ResultPair(ErrorValue::FAIL, "b")},
        {ResultPair(ErrorValue::FAIL, "ab"), ResultPair(ErrorValue::FAIL, "abc")},
        {ResultPair(ErrorValue::FAIL, "z"), ResultPair(ErrorValue::FAIL, "\xC3\xA9")},
        {ResultPair(ErrorValue::SUCCESS, "zzz"), ResultPair(ErrorValue::FAIL)},
        {ResultPair(static_cast<ErrorValue>(-5)), ResultPair(ErrorValue::SUCCESS)},
    };
    for (Case const& c : cases) {
        EXPECT_TRUE(c.less < c.more) << c.less.text() << " / " << c.more.text();
        EXPECT_TRUE(c.less <= c.more);
        EXPECT_TRUE(c.more > c.less);
        EXPECT_TRUE(c.more >= c.less);
        EXPECT_FALSE(c.more < c.less);
        EXPECT_FALSE(c.less >= c.more);
    }
    ResultPair const same(ErrorValue::FAIL, "x");
    EXPECT_FALSE(same < same);
    EXPECT_TRUE(same <= same);
    EXPECT_TRUE(same >= same);
}

TEST(ResultPairTest, copy_move_and_swap_carry_both_fields) {
    ResultPair a(ErrorValue::SYNTAX, "bad input");
    ResultPair b(a);
    EXPECT_EQ(b, a);
    ResultPair c(std::move(a));
    EXPECT_EQ(c.result(), ErrorValue::SYNTAX);
    EXPECT_STREQ(c.text(), "bad input");
    ResultPair d;
    d = c;
    EXPECT_EQ(d, c);
    d.set_result(ErrorValue::FAIL);
    d.set_text("other");
    d.swap(c);
    EXPECT_EQ(c.result(), ErrorValue::FAIL);
    EXPECT_STREQ(c.text(), "other");
    EXPECT_EQ(d.result(), ErrorValue::SYNTAX);
    EXPECT_STREQ(d.text(), "bad input");
    ResultPair& self = d;
    // Self-assignment must keep the text; freeing the old one first would destroy the source.
    d = self;
    EXPECT_STREQ(d.text(), "bad input");
}

TEST(StringTest, moved_from_is_unset_until_assigned) {
    String a("hello");
    EXPECT_TRUE(a.isset());
    String b(std::move(a));
    // The moved-from object is read on purpose: being unset is part of the contract, and an
    // assignment or set_name makes it usable again.
    EXPECT_FALSE(a.isset());
    EXPECT_STREQ(b.name(), "hello");
    a = String("again");
    EXPECT_TRUE(a.isset());
    EXPECT_STREQ(a.name(), "again");
    String c;
    c = std::move(b);
    EXPECT_FALSE(b.isset());
    b.set_name("set");
    EXPECT_TRUE(b.isset());
    EXPECT_STREQ(b.name(), "set");
}

TEST(StringTest, compares_bytes_with_the_shorter_first) {
    EXPECT_TRUE(String("ab") < String("abc"));
    // Plain byte order without case folding: "B" is 0x42 and "a" is 0x61.
    EXPECT_TRUE(String("B") < String("a"));
    EXPECT_TRUE(String("z") < String("\xC3\xA9"));
    EXPECT_TRUE(String("abc") == String("abc"));
    EXPECT_TRUE(String("abc") != String("abd"));
    EXPECT_TRUE(String("b") > String("a"));
    EXPECT_TRUE(String("a") <= String("a"));
    EXPECT_TRUE(String("a") >= String("a"));
    String x("one");
    String y("two");
    x.swap(y);
    EXPECT_STREQ(x.name(), "two");
    EXPECT_STREQ(y.name(), "one");
    String copy;
    copy = x;
    EXPECT_TRUE(copy == x);
}

TEST(ObjectMemoryTest, heap_objects_use_the_library_allocator) {
    ResultPair* r = new ResultPair(ErrorValue::FAIL, "heap");
    EXPECT_STREQ(r->text(), "heap");
    delete r;
    // The array form uses new[] and delete[], which are separate operators from the single-object
    // pair above.
    String* many = new String[3];
    many[2].set_name("third");
    EXPECT_STREQ(many[2].name(), "third");
    delete[] many;
}
