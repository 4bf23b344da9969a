// Filter objects over the bridge: parsing both forms, copying and moving, thinning values with a position
// list, testing events, composed filters, sharing between threads, and the filter of a subscription.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Helper/hmi_srv_exception.h"
#include "Helper/json_text.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/Views.h"
#include "json_values.h"
#include "objects/filter.h"
#include "objects/subscription_information.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// A failed parse is reported with EXPECT, not ASSERT, so the calling test goes on. It then holds
// the default filter, which keeps everything, and later checks in that test may fail as a
// consequence of the first error.
Filter parsed(std::string_view json_form) {
    Filter filter;
    ResultPair const result = Filter::parse(json_value(json_form), filter);
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS) << json_form << ": " << result.text();
    return filter;
}

// The domain is the same for each event built here, so the name alone decides whether a condition
// on "name" matches.
Event named_event(char const* name) {
    Event event;
    event.set_name(name);
    event.set_domain("Plant");
    return event;
}

TEST(FilterObject, empty_filter_keeps_everything) {
    Filter const empty;
    EXPECT_TRUE(empty.empty());
    Value list = json_value(R"([1, "a", {"b": 2}])");
    // The entries differ from the indexes 0 to 2, so a list that was renumbered instead of left
    // alone would be noticed.
    std::vector<uint64_t> positions{10, 11, 12};
    EXPECT_EQ(empty.apply(list, &positions).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(list), R"([1,"a",{"b":2}])");
    EXPECT_EQ(positions, (std::vector<uint64_t>{10, 11, 12}));
    // The answer has two parts: result says whether the test could be carried out, matched says
    // how it came out.
    FilterEventMatch const match = empty.match_event(named_event("Any"));
    EXPECT_EQ(match.result.result(), ErrorValue::SUCCESS);
    EXPECT_TRUE(match.matched);
    EXPECT_EQ(empty.to_value().type(), ValueType::Vector);
    EXPECT_EQ(empty.to_value().size(), 0u);
}

// Parsing into a filter that already holds a condition must be all or nothing. The JSON form taken
// before the failures is compared after each one to show that the old condition survived.
TEST(FilterObject, parse_replaces_only_on_success) {
    Filter target = parsed(R"([{"path": "a", "comparator": "==", "value": 1}])");
    std::string const before = json_text(target.to_value());

    // The two inputs fail for different reasons: 5 is no condition list at all, while the second
    // has the right shape but an unknown comparator. Callers get the same code and text for both.
    for (Value const& bad : {Value(5), json_value(R"([{"path": "a", "comparator": "~", "value": 1}])")}) {
        ResultPair const result = Filter::parse(bad, target);
        EXPECT_EQ(result.result(), ErrorValue::PAGING);
        EXPECT_STREQ(result.text(), "Unable to parse the given filter: PAGING");
        EXPECT_EQ(json_text(target.to_value()), before);
    }

    // A null value is not an error. It parses to a filter without conditions, which replaces the
    // old one.
    EXPECT_EQ(Filter::parse(Value(), target).result(), ErrorValue::SUCCESS);
    Value list = json_value("[1, 2]");
    target.match_value(list);
    EXPECT_EQ(json_text(list), "[1,2]");
    EXPECT_EQ(target.to_value().size(), 0u);
}

// The text form reports errors by throwing, unlike parse, which returns a ResultPair and leaves
// its target alone.
TEST(FilterObject, parse_text_throws_the_engine_message) {
    Filter const text_filter = Filter::parse_text(R"(a >= 2)");
    Value list = json_value(R"([{"a": 1}, {"a": 2}, {"a": 3}])");
    text_filter.match_value(list);
    EXPECT_EQ(json_text(list), R"([{"a":2},{"a":3}])");
    try {
        // This text mixes && and || without parentheses and has to be refused. ADD_FAILURE is
        // reached only if nothing was thrown.
        Filter::parse_text("a == 1 && b == 2 || c == 3");
        ADD_FAILURE() << "no exception";
    } catch (HmiSrvException const& error) {
        EXPECT_EQ(error.result(), ErrorValue::PAGING);
        EXPECT_TRUE(std::string_view(error.what()).starts_with("Invalid filter! ")) << error.what();
    }
    EXPECT_TRUE(Filter::parse_text("").to_value().size() == 0);
}

// Elements that don't match are removed in place, and the entry at the same index of the position
// list goes with them. With k equal to 1 at indexes 1 and 3, the entries 1 and 3 remain, so a
// caller can still tell where each kept element came from.
TEST(FilterObject, position_list_follows_the_kept_elements) {
    Filter const odd = parsed(R"([{"path": "k", "comparator": "==", "value": 1}])");
    Value list = json_value(R"([{"k": 0}, {"k": 1}, {"k": 0}, {"k": 1}, {"k": 0}])");
    std::vector<uint64_t> positions{0, 1, 2, 3, 4};
    EXPECT_EQ(odd.apply(list, &positions).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(list), R"([{"k":1},{"k":1}])");
    EXPECT_EQ(positions, (std::vector<uint64_t>{1, 3}));

    // Entries beyond the vector stay; a list shorter than the vector keeps its matching entries.
    Value longer = json_value(R"([{"k": 0}, {"k": 1}])");
    // Element 0 is dropped and takes 7 with it, element 1 is kept and so is 8, and 9 stays because
    // no element stands at its index.
    std::vector<uint64_t> extra{7, 8, 9};
    odd.match_value(longer, &extra);
    EXPECT_EQ(extra, (std::vector<uint64_t>{8, 9}));
    Value shorter = json_value(R"([{"k": 1}, {"k": 0}, {"k": 1}])");
    // Only element 0 has an entry here. Element 2 is kept as well, but no entry is made up for it.
    std::vector<uint64_t> few{5};
    odd.match_value(shorter, &few);
    EXPECT_EQ(few, (std::vector<uint64_t>{5}));

    // For a map the condition is tested on the member values, so "y" goes. The position list is
    // left as it is, even though it has as many entries as the map has members.
    Value map = json_value(R"({"x": {"k": 1}, "y": {"k": 0}})");
    std::vector<uint64_t> untouched{4, 5};
    EXPECT_EQ(odd.apply(map, &untouched).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(map), R"({"x":{"k":1}})");
    EXPECT_EQ(untouched, (std::vector<uint64_t>{4, 5}));
}

// Comparing booleans with '<' gets through parsing and fails only when a value is tested. Neither
// the list nor the positions may be left half thinned by that.
TEST(FilterObject, evaluation_failure_changes_nothing) {
    Filter const less = parsed(R"([{"path": "b", "comparator": "<", "value": true}])");
    Value list = json_value(R"([{"b": true}, {"b": false}])");
    std::vector<uint64_t> positions{0, 1};
    ResultPair const result = less.apply(list, &positions);
    EXPECT_EQ(result.result(), ErrorValue::PAGING);
    EXPECT_STREQ(result.text(),
                 "Unable to apply the given filter: PAGING (Comparator '<' is not supported for this value type.)");
    EXPECT_EQ(json_text(list), R"([{"b":true},{"b":false}])");
    EXPECT_EQ(positions, (std::vector<uint64_t>{0, 1}));
    // Same failure as above, but match_value has no return value to carry it and throws instead.
    EXPECT_THROW(less.match_value(list), HmiSrvException);

    // The second reason is UTF-8 and passes through unchanged; the third spells the same word in
    // single-byte characters and must come out as UTF-8. The literals are split before the "e"
    // because a \x escape takes in each hex digit that follows, and "e" is one.
    struct Case {
        std::string_view reason;
        std::string_view text;
    } const cases[] = {
        {"", "Unable to apply the given filter: PAGING"},
        {"Gr\xC3\xB6\xC3\x9F"
         "e",
         "Unable to apply the given filter: PAGING (Gr\xC3\xB6\xC3\x9F"
         "e)"},
        {"Gr\xF6\xDF"
         "e",
         "Unable to apply the given filter: PAGING (Gr\xC3\xB6\xC3\x9F"
         "e)"},
    };
    for (Case const& c : cases) EXPECT_EQ(Filter::apply_failure_text(ErrorValue::PAGING, c.reason), c.text);
}

TEST(FilterObject, events_match_and_fail_with_paging) {
    Filter const by_name = parsed(R"([{"path": "name", "comparator": "==", "value": "Pump"}])");
    EXPECT_TRUE(by_name.match_event(named_event("Pump")).matched);
    // A mismatch is a normal outcome: the result stays SUCCESS and only matched is false.
    FilterEventMatch const other = by_name.match_event(named_event("Valve"));
    EXPECT_EQ(other.result.result(), ErrorValue::SUCCESS);
    EXPECT_FALSE(other.matched);

    Event event = named_event("Pump");
    Value payload;
    // The type is set first so that get_object has an object to insert into.
    payload.set_type(ValueType::Struct);
    payload.get_object().insert("flag", Value(true));
    event.set_payload(payload);
    // An event that can't be tested counts as not matched. The text is a different one from that
    // of apply and carries no reason in parentheses.
    Filter const broken = parsed(R"([{"path": "name", "comparator": "<", "value": true}])");
    FilterEventMatch const failed = broken.match_event(event);
    EXPECT_EQ(failed.result.result(), ErrorValue::PAGING);
    EXPECT_STREQ(failed.result.text(), "Unable to test a value with the given filter: PAGING");
    EXPECT_FALSE(failed.matched);
}

TEST(FilterObject, copies_and_moves_own_their_filter) {
    auto first = std::make_unique<Filter>(parsed(R"([{"path": "a", "comparator": ">", "value": 1}])"));
    Filter const copy(*first);
    Filter assigned;
    assigned = *first;
    // The source is destroyed before the copies are used, so a copy that merely pointed into it
    // would fail here.
    first.reset();
    // The casts give both list entries one type; &assigned alone would be a pointer to non-const,
    // and the element type could not be deduced.
    for (Filter const* filter : {static_cast<Filter const*>(&copy), static_cast<Filter const*>(&assigned)}) {
        Value list = json_value(R"([{"a": 1}, {"a": 2}])");
        filter->match_value(list);
        EXPECT_EQ(json_text(list), R"([{"a":2}])");
    }
    Filter moved(std::move(assigned));
    // A moved-from filter must be usable as an empty one, which is why it is read on purpose here
    // and copied below.
    EXPECT_TRUE(assigned.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(moved.empty());
    Filter const null_copy(assigned);
    EXPECT_TRUE(null_copy.empty());
}

TEST(FilterObject, composed_filters_read_back) {
    Value composed;
    composed.set_type(ValueType::Vector);
    // Conditions and logic entries alternate in the vector, the same layout that the JSON form
    // uses.
    composed.get_vector() << Filter::comparison_value("a", FilterComparator::GreaterOrEqual, Value(2))
                          << Filter::and_value()
                          << Filter::comparison_value("s", FilterComparator::Contains, Value("x")) << Filter::or_value()
                          << Filter::comparison_value("a", FilterComparator::Equal, Value(0));
    EXPECT_EQ(json_text(composed[0]), R"({"comparator":">=","path":"a","value":2})");
    EXPECT_EQ(json_text(Filter::and_value()), R"({"logic":"AND"})");
    EXPECT_EQ(json_text(Filter::or_value()), R"({"logic":"OR"})");
    Filter filter;
    ASSERT_EQ(Filter::parse(composed, filter).result(), ErrorValue::SUCCESS);
    // Read as (a >= 2 AND s contains "x") OR a == 0. The first element passes the AND part and the
    // third passes through the OR. The second lacks the "x", and the last has it but its a is only
    // 1.
    Value list = json_value(R"([{"a": 2, "s": "xy"}, {"a": 3, "s": "no"}, {"a": 0, "s": ""}, {"a": 1, "s": "x"}])");
    filter.match_value(list);
    EXPECT_EQ(json_text(list), R"([{"a":2,"s":"xy"},{"a":0,"s":""}])");
}

TEST(FilterObject, one_shared_filter_serves_many_threads) {
    auto const shared =
        std::make_shared<Filter const>(parsed(R"([{"path": "d", "comparator": ">", "value": 2.5}, {"logic": "OR"},
                   {"path": "t", "comparator": "==", "value": "2026-01-01T00:00:00Z"}])"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // Each thread holds its own reference to the filter, while the list and positions are
        // local to each round. The filter is thus the only object under test that the threads
        // share.
        threads.emplace_back([shared, &wrong] {
            for (int i = 0; i < 200; ++i) {
                // 3 and 2.6 are above 2.5, 2 is not, and "x" is not the given time, which leaves
                // positions 0 and 2.
                Value list = json_value(R"([{"d": 3}, {"d": 2}, {"d": 2.6}, {"t": "x"}])");
                std::vector<uint64_t> positions{0, 1, 2, 3};
                if (shared->apply(list, &positions) != ErrorValue::SUCCESS ||
                    positions != std::vector<uint64_t>{0, 2}) {
                    ++wrong;
                }
            }
        });
    }
    // The threads count into a local variable, so all must have ended before it is read and goes
    // out of scope.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SubscriptionFilter, record_without_filter_matches_and_failed_set_keeps_the_old_one) {
    SubscriptionInformation info;
    EXPECT_EQ(info.id, 0);
    EXPECT_FALSE(info.connection);
    EXPECT_EQ(info.listener, nullptr);
    EXPECT_FALSE(info.no_localization);
    EXPECT_TRUE(info.customer_data.empty());
    EXPECT_TRUE(info.filter().match_event(named_event("Any")).matched);
    // Two records without a filter hand out the very same object, not just equal ones.
    EXPECT_EQ(&info.filter(), &SubscriptionInformation().filter());

    ASSERT_EQ(info.set_filter(json_value(R"([{"path": "name", "comparator": "==", "value": "Pump"}])")).result(),
              ErrorValue::SUCCESS);
    ResultPair const refused = info.set_filter(Value(5));
    EXPECT_EQ(refused.result(), ErrorValue::PAGING);
    EXPECT_STREQ(refused.text(), "Unable to parse the given filter: PAGING");
    // Both checks are needed: an empty filter would also match "Pump", but it would let "Valve"
    // through.
    EXPECT_TRUE(info.filter().match_event(named_event("Pump")).matched);
    EXPECT_FALSE(info.filter().match_event(named_event("Valve")).matched);

    // Copying a record leaves both with an equal filter_. Setting a new filter on one later must
    // not change what the other matches, as the last two checks show.
    SubscriptionInformation const copy = info;
    EXPECT_EQ(copy.filter_, info.filter_);
    info.set_parsed_filter(Filter());
    EXPECT_TRUE(info.filter().match_event(named_event("Valve")).matched);
    EXPECT_FALSE(copy.filter().match_event(named_event("Valve")).matched);
}

}  // namespace
}  // namespace OrvixSrv
