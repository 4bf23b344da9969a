// The translation of ListEvents and Clear filters, orderings and pages into SQL, the cache of prepared
// statements and the change counter of subscriptions, below the listeners.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvixSrvExt.h"
#include "json_values.h"
#include "logger/change_tracker.h"
#include "logger/event_query_construction.h"
#include "logger/filter_inspection.h"
#include "logger/query_cache.h"

namespace OrvixSrv::Testing {
namespace {

using SqliteLogger::EventQueryConstruction;
using SqliteLogger::ListQueryTexts;

// Renders the bound values as one JSON array, so a single string comparison checks their order,
// value and type: [3] and ["3"] differ, which is how the case with the text "3" on severity proves
// the conversion.
std::string parameters_text(std::vector<Value> const& parameters) {
    Value list;
    list.set_type(ValueType::Vector);
    for (Value const& parameter : parameters) ValueRef(list).get_vector() << ConstValueRef(parameter);
    return json_text(list);
}

// A null paging leaves the command's paging untouched, which is a different input from an empty
// object or one without a limit.
Command command_with_paging(char const* paging) {
    Command command("ListEvents");
    if (paging != nullptr) *command.paging() = json_value(paging);
    return command;
}

// The field complete is the expected return value: false means that part of the filter is not in
// the SQL text, so the text may match more rows than the filter does. In the texts below the empty
// session id is always allowed, and ids only add further placeholders.
struct FilterCase {
    char const* name;
    char const* filter;
    std::vector<std::string> ids;
    char const* where;
    char const* parameters;
    bool complete;
};

// An AND level can drop a condition it cannot write, since the remaining ones only let too many
// rows through. An OR level cannot, because rows matching just the dropped branch would be lost,
// so the whole level becomes true. In the nested case the group's text comes before the level's
// own condition, and the values follow the text, not the filter: 3, 1, then "Plant".
TEST(LoggerQueryConstruction, filters_become_where_texts_with_bound_parameters) {
    FilterCase const cases[] = {
        {"alarm id in an AND level",
         R"([{"path":"alarm::id","comparator":"==","value":5}])",
         {"S1"},
         "extensionSessionId IN ('',?) AND (payloadType=2 AND alarmId=?)",
         R"(["S1",5])",
         true},
        {"OR with a message-only column",
         R"([{"path":"severity","comparator":"==","value":3},{"logic":"OR"},
             {"path":"message::name","comparator":"contains","value":"Disk"}])",
         {},
         "extensionSessionId = '' AND (severity=? OR (payloadType=3 AND payloadName LIKE ?))",
         R"([3,"%Disk%"])",
         true},
        {"OR with an unknown path gives up",
         R"([{"path":"severity","comparator":"==","value":3},{"logic":"OR"},
             {"path":"sessionId","comparator":"==","value":"true"}])",
         {},
         "extensionSessionId = '' AND (true)",
         "[]",
         false},
        {"AND keeps what it can",
         R"([{"path":"severity","comparator":">=","value":2},{"logic":"AND"},
             {"path":"sessionId","comparator":"==","value":"x"}])",
         {"A", "B"},
         "extensionSessionId IN ('',?,?) AND (severity>=?)",
         R"(["A","B",2])",
         false},
        {"payload type 1 is an alarm",
         R"([{"path":"payloadType","comparator":"==","value":1}])",
         {},
         "extensionSessionId = '' AND (payloadType=?)",
         "[2]",
         true},
        {"payload type 7 does not bind",
         R"([{"path":"payloadType","comparator":"==","value":7}])",
         {},
         "extensionSessionId = '' AND (true)",
         "[]",
         false},
        {"contains not is not written",
         R"([{"path":"name","comparator":"contains not","value":"x"}])",
         {},
         "extensionSessionId = '' AND (true)",
         "[]",
         false},
        {"a text converts to the column's type",
         R"([{"path":"severity","comparator":"<","value":"3"}])",
         {},
         "extensionSessionId = '' AND (severity<?)",
         "[3]",
         true},
        {"a client's quote stays a parameter",
         R"([{"path":"name","comparator":"==","value":"x') OR 1=1 --"}])",
         {},
         "extensionSessionId = '' AND (eventName=?)",
         R"(["x') OR 1=1 --"])",
         true},
        {"nested OR group in an AND level",
         R"([{"path":"domain","comparator":"==","value":"Plant"},{"logic":"AND"},
             [{"path":"severity","comparator":"==","value":3},{"logic":"OR"},
              {"path":"alarm::isActive","comparator":"==","value":true}]])",
         {},
         "extensionSessionId = '' AND ((severity=? OR (payloadType=2 AND isActive=?)) AND eventDomain=?)",
         R"([3,1,"Plant"])",
         true},
    };
    EventQueryConstruction const construction(nullptr, false);
    for (FilterCase const& c : cases) {
        SCOPED_TRACE(c.name);
        Filter const filter = SqliteLogger::parse_filter_or_throw(json_value(c.filter));
        WhereClause clause;
        EXPECT_EQ(construction.session_where(c.ids, &filter, clause, true), c.complete);
        EXPECT_EQ(clause.text, c.where);
        EXPECT_EQ(parameters_text(clause.parameters), c.parameters);
        // Values are bound by position, so each question mark needs exactly one value. A condition
        // that was given up must leave neither its placeholder nor its value behind.
        EXPECT_EQ(static_cast<std::size_t>(std::count(clause.text.begin(), clause.text.end(), '?')),
                  clause.parameters.size());
    }
}

// A group nested deeper than 20 levels gives up; in an AND parent the rest stays.
TEST(LoggerQueryConstruction, a_group_below_the_depth_limit_gives_up_alone) {
    std::string deep = R"([{"path":"severity","comparator":"==","value":1},{"logic":"OR"},
                           {"path":"name","comparator":"==","value":"n"}])";
    // Each round wraps the text in an AND level and, inside that, an OR group, so 21 rounds put
    // the innermost group 42 levels down, well past the limit. An OR group holding a part that
    // gave up gives up as well, and the AND level above it keeps its domain condition.
    for (int i = 0; i < 21; ++i) {
        deep = R"([{"path":"domain","comparator":"==","value":"d)" + std::to_string(i) + R"("},{"logic":"AND"},[)" +
               deep + R"(,{"logic":"OR"},{"path":"name","comparator":"==","value":"m"}]])";
    }
    Filter const filter = SqliteLogger::parse_filter_or_throw(json_value(deep));
    EventQueryConstruction const construction(nullptr, false);
    WhereClause clause;
    uint32_t counter = 0;
    // The result is false because a part is missing, yet the text still narrows the rows by the
    // outer domain conditions.
    EXPECT_FALSE(construction.filter_to_sql(filter, clause, 0, counter));
    EXPECT_NE(clause.text.find("eventDomain=?"), std::string::npos) << clause.text;
    // Groups are dropped after some of their conditions may already have bound values; a value
    // left over would shift all later ones to the wrong placeholder.
    EXPECT_EQ(static_cast<std::size_t>(std::count(clause.text.begin(), clause.text.end(), '?')),
              clause.parameters.size());
}

// The requested text is matched against known columns and directions and otherwise replaced as a
// whole by the newest-first order, with false as the result. A leading CASE sorts 0 before 1: rows
// without alarmTimeCleared come last even under DESC, and for alarm::name the alarms come after
// the other rows. Unless timeReceived is already named, it is appended in descending order to
// settle ties.
TEST(LoggerQueryConstruction, orderings_come_from_the_table_or_fall_back) {
    struct Case {
        char const* order_by;
        char const* sql;
        bool complete;
    };
    // The raw strings with RAND() need the delimiter x, because the bracket and quote inside them
    // would end a plain raw string early.
    Case const cases[] = {
        {R"("alarm::timeCleared DESC")",
         "ORDER BY CASE WHEN alarmTimeCleared IS NULL THEN 1 ELSE 0 END, alarmTimeCleared DESC, timeReceived DESC",
         true},
        {R"("severity DESC, timeReceived ASC")", "ORDER BY severity DESC, timeReceived ASC", true},
        {R"("severity desc")", "ORDER BY severity DESC, timeReceived DESC", true},
        {R"("alarm::name")", "ORDER BY CASE WHEN payloadType = 2 THEN 1 ELSE 0 END, payloadName ASC, timeReceived DESC",
         true},
        {R"("severity,name")", "ORDER BY timeReceived DESC", false},
        {R"x("RAND()")x", "ORDER BY timeReceived DESC", false},
        {R"x("severity RAND()")x", "ORDER BY timeReceived DESC", false},
        {R"("sessionId; DROP TABLE x")", "ORDER BY timeReceived DESC", false},
        {"5", "ORDER BY timeReceived DESC", false},
    };
    EventQueryConstruction const construction(nullptr, false);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.order_by);
        std::string text;
        EXPECT_EQ(construction.order_to_sql(json_value(c.order_by), text, "timeReceived"), c.complete);
        EXPECT_EQ(text, c.sql);
    }
}

TEST(LoggerQueryConstruction, the_clear_instance_does_not_know_the_localized_text) {
    Filter const filter =
        SqliteLogger::parse_filter_or_throw(json_value(R"([{"path":"text","comparator":"==","value":"a"}])"));
    // Both outputs are shared by the calls below on purpose. The second call binds "a", yet after
    // the third only "S" is expected, so match_where must replace what it is given and not append
    // to it.
    std::vector<Value> parameters;
    std::string text;
    EXPECT_FALSE(EventQueryConstruction(nullptr, true).match_where({}, &filter, parameters, text, true));
    EXPECT_TRUE(EventQueryConstruction(nullptr, false).match_where({}, &filter, parameters, text, true));
    EXPECT_EQ(text, "extensionSessionId = '' AND (localizedName=?)");
    // Without a filter the condition must still be SQL: only the session restriction.
    EXPECT_TRUE(EventQueryConstruction(nullptr, true).match_where({"S"}, nullptr, parameters, text, false));
    EXPECT_EQ(text, "extensionSessionId IN ('',?) AND (true)");
    EXPECT_EQ(parameters_text(parameters), R"(["S"])");
}

// LIMIT may stand in the SQL only when filter and ordering are both fully translated; otherwise it
// would cut rows off before the rest of the filter or the sort was applied. The count is still
// right when only the ordering is missing, but would be too high with an incomplete filter. A
// limit of 0 needs the count and no page.
TEST(LoggerQueryConstruction, paging_decides_limit_offset_and_the_count_query) {
    struct Case {
        char const* name;
        char const* paging;
        Value default_limit;
        char const* inner_tail;
        bool has_page;
        bool has_count;
        bool offset_in_sql;
    };
    // This is a bare object member without braces, to be spliced into the paging objects below.
    char const* const filter = R"("filter":[{"path":"severity","comparator":">","value":1}])";
    std::string const paged = std::string(R"({"limit":10,"offset":20,"orderBy":"severity DESC",)") + filter + "}";
    std::string const zero = std::string(R"({"limit":0,)") + filter + "}";
    std::string const untranslated = R"({"limit":10,"offset":20,"orderBy":"sessionId"})";
    std::string const or_filter = R"({"limit":10,"filter":[{"path":"severity","comparator":"==","value":3},
        {"logic":"OR"},{"path":"sessionId","comparator":"==","value":"true"}]})";
    Case const cases[] = {
        {"no paging: at most 500", nullptr, Value(), "(1)) ORDER BY timeReceived DESC LIMIT 500", true, false, true},
        {"DEFAULT_LIST_LIMIT without a limit", "{\"offset\":0}", Value(100),
         "(1)) ORDER BY timeReceived DESC LIMIT 100", true, true, false},
        {"all in SQL", paged.c_str(), Value(),
         "(severity>?)) ORDER BY severity DESC, timeReceived DESC LIMIT 10 OFFSET 20", true, true, true},
        {"limit 0 with a filter in SQL", zero.c_str(), Value(), "(severity>?))", false, true, true},
        {"an ordering the SQL cannot do", untranslated.c_str(), Value(), "(1))", true, true, false},
        {"a filter the SQL cannot do: no LIMIT, no count", or_filter.c_str(), Value(),
         "(extensionSessionId = '' AND (true))", true, false, true},
    };
    EventQueryConstruction const construction(nullptr, false);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Command command = command_with_paging(c.paging);
        PagingMetadata paging(command, c.default_limit);
        ASSERT_EQ(paging.filter_result.result(), ErrorValue::SUCCESS);
        ListQueryTexts texts;
        ASSERT_EQ(construction.list_query_texts({}, paging, texts).result(), ErrorValue::SUCCESS);
        // The page query wraps the event selection as tmp and joins the parameters to it. The
        // LIMIT has to be inside that selection, since the join can give several rows for one
        // event. If the separator is absent, find returns npos and the whole text is kept.
        std::string const inner = texts.page.substr(0, texts.page.find(") tmp LEFT JOIN"));
        EXPECT_TRUE(inner.ends_with(c.inner_tail)) << inner;
        EXPECT_EQ(texts.has_page, c.has_page);
        EXPECT_EQ(texts.has_count, c.has_count);
        EXPECT_EQ(paging.offset_in_sql, c.offset_in_sql);
    }
}

// The Value(100) passed in is a temporary that is gone after the constructor's statement, so limit
// must refer to the copy held in default_limit. Comparing the handles proves it is that very
// element and not merely an equal number.
TEST(LoggerQueryConstruction, the_default_limit_lives_in_the_paging_record) {
    Command command = command_with_paging(R"({"orderBy":"name"})");
    PagingMetadata const paging(command, Value(100));
    EXPECT_EQ(paging.limit_value, 100);
    EXPECT_EQ(paging.limit_text, "100");
    ASSERT_TRUE(paging.limit.bound());
    EXPECT_EQ(paging.limit.native_handle(), ConstValueRef(paging.default_limit)["limit"].native_handle());
}

// Each test gets its own in-memory database. The caches are locals of the test bodies, so they and
// their statements are destroyed before the database member. Each number gives a different SQL
// text and thus a different cache key.
class QueryCacheTest : public ::testing::Test {
protected:
    QueryCacheTest() { database_.open(":memory:", false); }
    static std::string text(int i) { return "SELECT " + std::to_string(i); }

    SqliteDatabase database_;
};

TEST_F(QueryCacheTest, seventeen_texts_leave_sixteen_idle_and_drop_the_oldest) {
    auto cache = std::make_shared<SqliteLogger::QueryCache>(database_, 16);
    for (int i = 0; i < 17; ++i) {
        // The handle gives its statement back at the end of each round, so the idle count grows by
        // one until the 17th return exceeds 16 and pushes out the statement for text 0.
        SqliteLogger::QueryCache::Handle handle(cache);
        handle.acquire(text(i));
        ASSERT_TRUE(handle.statement()->step());
    }
    EXPECT_EQ(cache->idle_count(), 16u);
    // The first one went; the second one is still there and comes back prepared.
    auto const second = cache->get(text(1));
    // Taking a statement removes it from the idle ones, 16 to 15, so nobody else can get it
    // meanwhile.
    EXPECT_EQ(cache->idle_count(), 15u);
    auto const first = cache->get(text(0));
    // The count stays at 15 because text 0 was not found and had to be prepared anew; a hit would
    // have left 14.
    EXPECT_EQ(cache->idle_count(), 15u);
    EXPECT_NE(first, nullptr);
}

TEST_F(QueryCacheTest, one_text_twice_at_once_gives_two_statements_and_both_come_back) {
    auto cache = std::make_shared<SqliteLogger::QueryCache>(database_, 16);
    {
        SqliteLogger::QueryCache::Handle a(cache);
        SqliteLogger::QueryCache::Handle b(cache);
        a.acquire(text(1));
        b.acquire(text(1));
        // A statement carries its own bindings and position in the result, so two users of one
        // text must not share it.
        EXPECT_NE(a.statement(), b.statement());
        // Acquiring another text gives the first item back.
        a.acquire(text(2));
        EXPECT_EQ(cache->idle_count(), 1u);
    }
    // One statement came back when a changed its text, and the two still held return at the end of
    // the scope. Two of the three idle ones therefore have the same text.
    EXPECT_EQ(cache->idle_count(), 3u);
}

TEST_F(QueryCacheTest, a_handle_outlives_a_clear_and_gives_its_item_back_after) {
    auto cache = std::make_shared<SqliteLogger::QueryCache>(database_, 16);
    SqliteLogger::QueryCache::Handle handle(cache);
    handle.acquire(text(3));
    // Only idle statements are dropped here; the one held by the handle must stay usable, as the
    // step below shows.
    cache->clear();
    ASSERT_TRUE(handle.statement()->step());
    handle.release();
    EXPECT_EQ(cache->idle_count(), 1u);
    EXPECT_EQ(handle.statement(), nullptr);
}

TEST(LoggerChangeTracker, a_mark_holds_until_a_change_a_new_locale_or_the_end_of_the_subscription) {
    SqliteLogger::ChangeTracker tracker;
    Session session;
    session.set_locale("en-US");
    Context context("Plant");
    context.set_session(session);
    context.set_subscription_id(7);
    Command command("ListEvents");
    SqliteLogger::AnswerMark mark;
    // Nothing is remembered yet, so the answer has to be built. The call also fills the mark,
    // which is handed to remember once there is an answer.
    EXPECT_FALSE(tracker.is_unchanged(context, command, false, &mark));
    tracker.remember(context, command, mark);
    EXPECT_TRUE(tracker.is_unchanged(context, command, true, &mark));
    EXPECT_FALSE(command.changed());
    // An unchanged answer is also recorded in the command itself, through changed() and this
    // option bit.
    EXPECT_NE(static_cast<uint32_t>(command.options()) & SqliteLogger::ChangeTracker::kPagingHandled, 0u);

    // The copy differs from the original only in its session's locale. Answers can contain
    // localized texts, so one remembered for en-US does not serve de-DE. This call also shows that
    // the mark may be null.
    Context german(context);
    Session other = session;
    other.set_locale("de-DE");
    german.set_session(other);
    EXPECT_FALSE(tracker.is_unchanged(german, command, false, nullptr));

    tracker.note_change();
    // This call refills the mark after the change; remembering the earlier one would leave the
    // subscription behind the counter.
    EXPECT_FALSE(tracker.is_unchanged(context, command, false, &mark));
    tracker.remember(context, command, mark);
    tracker.forget(context);
    // No change was noted since remember, so the false result comes from forget alone.
    EXPECT_FALSE(tracker.is_unchanged(context, command, false, &mark));

    // Without a subscription nothing is remembered.
    Context plain("Plant");
    EXPECT_FALSE(tracker.is_unchanged(plain, command, false, &mark));
    // The mark was still filled from the calls above, so is_unchanged must reset it when there is
    // no subscription.
    EXPECT_FALSE(mark.filled);
}

}  // namespace
}  // namespace OrvixSrv::Testing
