// The table of sessions that MAXSESSIONS bounds: a whole request takes the place of the connection that has
// waited longest, a connection that serves keeps its own, and only a table whose every place serves refuses.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "WebSrv/session_counters.h"
#include "patience.h"

namespace OrvixWebSrv {
namespace {

using Serve = SessionSlot::Serve;

// One step of a case: `op` on connection `who` ('A', 'B', ...) and what it must give.
struct TableStep {
    enum Op : uint8_t { Take, ServeRequest, Idle, Release } op;
    char who;
    // Take: whether the connection is counted; ServeRequest: the outcome.
    bool held = true;
    Serve served = Serve::Seated;
    // The limit of this step when it is not the case's: MAXSESSIONS changed meanwhile.
    std::optional<uint64_t> limit;
};

TableStep step_take(char who, bool held = true, std::optional<uint64_t> limit = std::nullopt) {
    return {TableStep::Take, who, held, Serve::Seated, limit};
}
TableStep step_serve(char who, Serve served = Serve::Seated) {
    return {TableStep::ServeRequest, who, true, served, std::nullopt};
}
TableStep step_idle(char who) { return {TableStep::Idle, who, true, Serve::Seated, std::nullopt}; }
TableStep step_release(char who) { return {TableStep::Release, who, true, Serve::Seated, std::nullopt}; }

struct TableCase {
    char const* name;
    uint64_t limit;
    std::vector<TableStep> steps;
    // The connections told to end, in order, and the count of those still counted.
    std::string evicted;
    uint64_t open;
};

constexpr uint64_t kUnlimitedTable = std::numeric_limits<uint32_t>::max();

TEST(SessionTable, whole_requests_take_the_places_of_the_longest_waiting) {
    TableCase const cases[] = {
        {"free places are taken", 2, {step_take('A'), step_take('B')}, "", 2},
        {"a whole request takes the place of the connection that waited longest",
         2,
         {step_take('A'), step_take('B'), step_take('C'), step_serve('C'), step_serve('A', Serve::Evicted)},
         "A",
         2},
        {"a kept-alive connection waits from the end of its last answer",
         2,
         {step_take('A'), step_take('B'), step_serve('A'), step_idle('A'), step_take('C'), step_serve('C')},
         "B",
         2},
        {"a connection that serves keeps its place, and a full table of them refuses",
         2,
         {step_take('A'), step_take('B'), step_serve('A'), step_serve('B'), step_take('C', false)},
         "",
         2},
        {"a whole request beside a table whose every place serves is refused",
         2,
         {step_take('A'), step_take('B'), step_take('C'), step_serve('A'), step_serve('B'),
          step_serve('C', Serve::Refused)},
         "",
         2},
        {"the longest waiting beside the table gives way to a newer one",
         2,
         {step_take('A'), step_take('B'), step_take('C'), step_take('D'), step_take('E'), step_serve('E')},
         "CA",
         3},
        {"a place given back is taken without an eviction",
         2,
         {step_take('A'), step_take('B'), step_take('C'), step_release('A'), step_serve('C')},
         "",
         2},
        {"a second request of a serving connection changes nothing",
         1,
         {step_take('A'), step_serve('A'), step_serve('A'), step_take('B', false)},
         "",
         1},
        {"no limit", kUnlimitedTable, {step_take('A'), step_take('B'), step_take('C'), step_serve('C')}, "", 3},
        {"a limit of 0 refuses every connection", 0, {step_take('A', false)}, "", 0},
        {"a limit lowered to 0 refuses beside a table that serves nothing",
         1,
         {step_take('A'), step_take('B', false, 0)},
         "",
         1},
        {"evicted, refused and given back, each is counted off once",
         1,
         {step_take('A'), step_take('B'), step_serve('B'), step_take('C', false), step_release('A'), step_release('B')},
         "A",
         0},
    };
    ASSERT_TRUE(OrvixSrv::Testing::eventually([] { return open_session_count() == 0; }));
    for (TableCase const& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<char, SessionSlot> slots;
        std::string evicted;
        for (TableStep const& step : c.steps) {
            SCOPED_TRACE(std::string(1, step.who));
            switch (step.op) {
            case TableStep::Take:
                slots[step.who] =
                    SessionSlot::take(step.limit.value_or(c.limit), [&evicted, who = step.who] { evicted += who; });
                EXPECT_EQ(slots[step.who].held(), step.held);
                break;
            case TableStep::ServeRequest: EXPECT_EQ(slots[step.who].serve(c.limit), step.served); break;
            case TableStep::Idle: slots[step.who].idle(); break;
            case TableStep::Release: slots[step.who].release(); break;
            }
        }
        EXPECT_EQ(evicted, c.evicted);
        EXPECT_EQ(open_session_count(), c.open);
        slots.clear();
        EXPECT_EQ(open_session_count(), 0u);
    }
}

// The place a connection's start took goes with its holder to whichever object takes it over, and is given
// back once, when the last holder goes.
TEST(SessionTable, a_slot_is_given_back_once_whichever_holder_it_moved_to) {
    ASSERT_TRUE(OrvixSrv::Testing::eventually([] { return open_session_count() == 0; }));
    EXPECT_FALSE(SessionSlot::take(0).held());
    EXPECT_EQ(open_session_count(), 0u);
    {
        SessionSlot first = SessionSlot::take(1);
        ASSERT_TRUE(first.held());
        ASSERT_EQ(first.serve(1), Serve::Seated);
        EXPECT_EQ(open_session_count(), 1u);
        // At the limit, with the one place serving: the next start is refused.
        EXPECT_FALSE(SessionSlot::take(1).held());

        SessionSlot taken_over(std::move(first));
        EXPECT_FALSE(first.held());
        EXPECT_TRUE(taken_over.held());
        EXPECT_EQ(open_session_count(), 1u);
        // The serving state went with it: its place is no one's to take.
        EXPECT_FALSE(SessionSlot::take(1).held());

        SessionSlot assigned = SessionSlot::take(2);
        ASSERT_TRUE(assigned.held());
        EXPECT_EQ(open_session_count(), 2u);
        // Assigning over a held slot gives that one back.
        assigned = std::move(taken_over);
        EXPECT_EQ(open_session_count(), 1u);
        first = SessionSlot();
        EXPECT_EQ(open_session_count(), 1u);
    }
    EXPECT_EQ(open_session_count(), 0u);
}

}  // namespace
}  // namespace OrvixWebSrv
