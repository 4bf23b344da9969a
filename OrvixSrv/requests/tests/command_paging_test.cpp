// Finishing answered commands: paging of read values, the change mark, results, and paged writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Helper/value_hash.h"
#include "Helper/value_paging.h"
#include "json_values.h"
#include "requests/command_paging.h"
#include "values/json_enum_form.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// The extreme offsets and limits a client can send. Any plain sum of two large ones leaves the
// int64_t range, which is what the overflow test below relies on.
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// Gives a flag as plain bits, so that several can be joined with | and handed to set_state_flags,
// which takes a whole mask and replaces the earlier one.
constexpr uint32_t state(CommandStateFlag flag) { return static_cast<uint32_t>(flag); }

// A command whose read value is `read` and whose paging is `paging` (JSON texts; "" for none).
Command answered(char const* read, char const* paging, uint32_t state_flags = 0) {
    // With an empty `paging` text the command keeps the paging it was constructed with, which is
    // how the tests make an unpaged command. The flags are set last and as a whole, so the default
    // 0 leaves none set.
    Command command("List");
    command.set_read_value(json_value(read));
    if (*paging != '\0') *command.paging() = json_value(paging);
    command.mapper()->set_state_flags(state_flags);
    return command;
}

// Each element equals its own position. The same expected text can therefore stand for the page
// and for its "filterMap", but this list alone cannot show whether values or positions were
// returned; the key access cases use letters for that.
char const* const kTen = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]";

// Each row runs apply_paging on a fresh command and compares the read value, and where given the
// paging object, as JSON text. The paging is output as well as input: "maxEntries" is added with
// the size before slicing, 10 for a page of 3, while "filterMap" is filled only if the client sent
// one.
TEST(ApplyPaging, pages_lists_and_maps) {
    struct Case {
        char const* what;
        char const* read;
        char const* paging;
        uint32_t state;
        // Compared as exact text, so expected values have no spaces and list an object's members
        // in alphabetical order, whatever order the input used.
        char const* paged;
        char const* paging_after;  // nullptr: not checked
    };
    // Sorting comes before slicing: DESC turns the ten values into 9 to 0, and limit 2 then keeps
    // 9 and 8, whose original positions go into "filterMap". Key access replaces a paged value by
    // its keys, so offset 1 on "a", "b", "c" gives the positions 1 and 2. In the unchanged run,
    // offset 1 plus limit 2 gives the end 3, and the slice starts at 0, so three of the four
    // values stay.
    Case const cases[] = {
        {"offset and limit", kTen, R"({"offset": 2, "limit": 3})", 0, "[2,3,4]",
         R"({"limit":3,"maxEntries":10,"offset":2})"},
        {"filterMap follows", kTen, R"({"offset": 2, "limit": 3, "filterMap": []})", 0, "[2,3,4]",
         R"({"filterMap":[2,3,4],"limit":3,"maxEntries":10,"offset":2})"},
        {"filter only", R"([{"a": 1}, {"a": 2}, {"a": 3}])",
         R"({"filter": [{"path": "a", "comparator": ">=", "value": 2}], "filterMap": []})", 0, R"([{"a":2},{"a":3}])",
         nullptr},
        {"sort, then slice", kTen, R"({"orderBy": "DESC", "limit": 2, "filterMap": []})", 0, "[9,8]",
         R"({"filterMap":[9,8],"limit":2,"maxEntries":10,"orderBy":"DESC"})"},
        {"offset past the end", kTen, R"({"offset": 20})", 0, "[]", nullptr},
        {"limit 0", kTen, R"({"limit": 0})", 0, "[]", nullptr},
        {"negative limit keeps all", "[1, 2]", R"({"limit": -1})", 0, "[1,2]", nullptr},
        {"negative offset counts as 0", kTen, R"({"offset": -4, "limit": 2})", 0, "[0,1]", nullptr},
        {"map", R"({"a": 1, "b": 2, "c": 3})", R"({"offset": 1, "limit": 1})", 0, R"({"b":2})", nullptr},
        {"key access on a list", kTen, R"({"limit": 2})", state(CommandStateFlag::KeyAccess), "[0,1]", nullptr},
        {"key access after an offset", R"(["a", "b", "c"])", R"({"offset": 1})", state(CommandStateFlag::KeyAccess),
         "[1,2]", nullptr},
        {"key access on a map", R"({"a": 1, "b": 2, "c": 3})", R"({"offset": 1})", state(CommandStateFlag::KeyAccess),
         R"(["b","c"])", nullptr},
        {"key access without paging", R"({"a": 1, "b": {"c": 3}})", "", state(CommandStateFlag::KeyAccess),
         R"({"a":1,"b":{"c":3}})", nullptr},
        {"a method's keys are values", "[5, 6, 7]", R"({"limit": 2})",
         state(CommandStateFlag::KeyAccess) | state(CommandStateFlag::Method), "[5,6]", nullptr},
        {"depth cut", R"({"a": {"b": {"c": 1}}})", R"({"maxSubSymbolDepth": 0})", 0, R"({"a":{}})", nullptr},
        {"raw text is parsed", R"("[1, 2, 3]")", R"({"offset": 1})", state(CommandStateFlag::Raw), "[2,3]", nullptr},
        // A subscription run whose value did not change keeps the page's positions and applies only the limit.
        // The end of the page still counts the offset.
        {"unchanged run", "[6, 7, 8, 9]",
         R"({"offset": 1, "limit": 2, "filterMap": [4, 5], "orderBy": "DESC",)"
         R"( "maxEntries": 99})",
         state(CommandStateFlag::Unchanged), "[6,7,8]",
         R"({"filterMap":[4,5],"limit":2,"maxEntries":99,"offset":1,)"
         R"("orderBy":"DESC"})"},
        {"scalar read value", "5", R"({"offset": 1, "limit": 1})", 0, "5", R"({"limit":1,"maxEntries":0,"offset":1})"},
    };
    for (Case const& c : cases) {
        Command command = answered(c.read, c.paging, c.state);
        apply_paging(command);
        // An empty page is a success too, as the rows with limit 0 and with an offset past the end
        // show.
        EXPECT_EQ(command.result(), ErrorValue::SUCCESS) << c.what << ": " << command.reason();
        EXPECT_EQ(json_text(command.read_value()), c.paged) << c.what;
        if (c.paging_after != nullptr) {
            EXPECT_EQ(json_text(*command.paging()), c.paging_after) << c.what;
        }
    }
}

// The end of a page is offset plus limit, a signed sum that is undefined behaviour in C++ once it
// overflows. The rows check that such pages come out clamped to the list, both through
// apply_paging and directly through page_window.
TEST(ApplyPaging, huge_and_negative_offsets_and_limits_never_overflow) {
    struct Case {
        int64_t offset;
        int64_t limit;
        char const* paged;
    };
    // Offset 9 with limit kMax64 - 8 adds up to exactly one more than kMax64, yet must still yield
    // the last element. Offset 2^32 would become 0 if cut to 32 bits and wrongly return the first
    // element. A negative limit means no limit, and a negative offset starts at 0.
    Case const cases[] = {
        {kMax64, kMax64, "[]"},
        {2, kMax64, "[2,3,4,5,6,7,8,9]"},
        {9, kMax64 - 8, "[9]"},
        {kMax64 - 1, 5, "[]"},
        {kMin64, 3, "[0,1,2]"},
        {kMin64, kMax64, "[0,1,2,3,4,5,6,7,8,9]"},
        {int64_t{1} << 62, int64_t{1} << 62, "[]"},
        {int64_t{1} << 32, 1, "[]"},
        {2, kMin64, "[2,3,4,5,6,7,8,9]"},
        {-1, 0, "[]"},
        // 32-bit sums would wrap to a negative end and lose the page.
        {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(), "[]"},
        {1, std::numeric_limits<int32_t>::max(), "[1,2,3,4,5,6,7,8,9]"},
    };
    for (Case const& c : cases) {
        // The empty "filterMap" asks for the positions, so one row checks the page and its
        // positions against the same text.
        Command command = answered(kTen, R"({"filterMap": []})");
        // The cast hands Value the same integer type on every platform, since int64_t is long on
        // some and long long on others.
        command.paging()->get_object().insert("offset", Value(static_cast<long long>(c.offset)));
        command.paging()->get_object().insert("limit", Value(static_cast<long long>(c.limit)));
        apply_paging(command);
        EXPECT_EQ(json_text(command.read_value()), c.paged) << c.offset << " " << c.limit;
        EXPECT_EQ(json_text((*command.paging())["filterMap"]), c.paged) << c.offset << " " << c.limit;
    }

    // A window is half open: `begin` is the first position of the page and `end` the one after its
    // last. An empty page has both equal, as with 10 and 10 for an offset past a list of ten.
    struct WindowCase {
        uint64_t count;
        int64_t offset;
        int64_t limit;
        uint64_t begin;
        uint64_t end;
    };
    // These counts are far too large for a real list, so the arithmetic is tested on its own. In
    // the last row the end is twice kMax64, that is 2^64 - 2, which fits uint64_t but not int64_t,
    // so the sum has to be made unsigned.
    WindowCase const windows[] = {
        {10, kMax64, kMax64, 10, 10},
        {10, 3, kMax64, 3, 10},
        {10, kMin64, kMin64, 0, 10},
        {10, kMin64, 4, 0, 4},
        {uint64_t{1} << 40, int64_t{1} << 33, int64_t{1} << 33, uint64_t{1} << 33, uint64_t{1} << 34},
        {~uint64_t{0}, kMax64, kMax64, static_cast<uint64_t>(kMax64), ~uint64_t{0} - 1},
    };
    for (WindowCase const& w : windows) {
        PageWindow const window = page_window(w.count, w.offset, w.limit);
        EXPECT_EQ(window.begin, w.begin) << w.count << " " << w.offset << " " << w.limit;
        EXPECT_EQ(window.end, w.end) << w.count << " " << w.offset << " " << w.limit;
    }
}

TEST(ApplyPaging, failures_and_skipped_pages) {
    // A failed sort and a failed filter both report PAGING but leave different values: the sort
    // empties the list, while the filter keeps all ten entries.
    Command sorted = answered(kTen, R"({"orderBy": "a, b"})");
    apply_paging(sorted);
    EXPECT_EQ(sorted.result(), ErrorValue::PAGING);
    EXPECT_EQ(json_text(sorted.read_value()), "[]") << "a list that cannot be sorted is emptied";
    EXPECT_STRNE(sorted.reason(), "");

    Command filtered = answered(kTen, R"({"filter": 5})");
    apply_paging(filtered);
    EXPECT_EQ(filtered.result(), ErrorValue::PAGING);
    EXPECT_EQ(json_text(filtered.read_value()), "[0,1,2,3,4,5,6,7,8,9]") << "a filter that fails removes nothing";

    Command failed = answered(kTen, R"({"limit": 1})");
    // Any paging would cut the ten entries to one, so the full size proves that a nonzero
    // extension result stops it.
    failed.set_extension_result(3);
    apply_paging(failed);
    EXPECT_EQ(failed.read_value().size(), 10u) << "an answer that failed is not paged";

    // The domain paged the value itself: only the depth is cut.
    Command handled = answered(R"([[1], [2], [3]])", R"({"limit": 1, "maxSubSymbolDepth": 0})");
    handled.set_options(static_cast<CommandOption>(2048));
    apply_paging(handled);
    // Limit 1 would have left a single entry. All three remain, each emptied by depth 0, and the
    // missing "maxEntries" shows that the slicing step did not touch the paging object either.
    EXPECT_EQ(json_text(handled.read_value()), "[[],[],[]]");
    EXPECT_FALSE(handled.paging()->contains("maxEntries"));
}

// Holds the command together with its group after finish_command, because that call writes to both
// and the tests check both.
struct Finished {
    Command command;
    CommandGroup group;
};

// Takes the command by value, so a caller that passes a named command keeps its own copy untouched
// and can finish it again. A subscription id of 0 stands for a run outside any subscription.
Finished finish(Command command, uint32_t subscription_id = 0) {
    Finished finished{std::move(command), CommandGroup("List")};
    // The group starts with a nonzero result and a zero state, so that a result reset to 0 and a
    // change mark set by finish_command are both visible afterwards.
    finished.group.set_result(7);
    finished.group.mapper()->set_state(0);
    Context context;
    context.set_subscription_id(subscription_id);
    finish_command(context, finished.command, finished.group);
    return finished;
}

// The final result depends on the server result and the extension result together. A nonzero
// extension result turns SUCCESS into EXTENSION, a zero one turns EXTENSION back into SUCCESS, and
// another error such as PAGING stays as it is.
TEST(FinishCommand, settles_the_server_result) {
    struct Case {
        ErrorValue result;
        uint32_t extension_result;
        ErrorValue finished;
    };
    Case const cases[] = {
        {ErrorValue::SUCCESS, 5, ErrorValue::EXTENSION},   {ErrorValue::EXTENSION, 0, ErrorValue::SUCCESS},
        {ErrorValue::EXTENSION, 5, ErrorValue::EXTENSION}, {ErrorValue::PAGING, 5, ErrorValue::PAGING},
        {ErrorValue::SUCCESS, 0, ErrorValue::SUCCESS},
    };
    for (Case const& c : cases) {
        Command command("x");
        command.mapper()->set_server_result(c.result);
        command.set_extension_result(c.extension_result);
        Finished const finished = finish(std::move(command));
        EXPECT_EQ(finished.command.result(), c.finished) << static_cast<int>(c.result) << " " << c.extension_result;
        // The group's result goes from 7 to 0 even in the rows where the command itself ends with
        // an error.
        EXPECT_EQ(finished.group.result(), 0u);
    }

    // A command flagged Invalid loses its read value, here the list with 1, and the extra state
    // bit set beside the flag is cleared as well.
    Command invalid = answered("[1]", "", state(CommandStateFlag::Invalid) | 0x40000);
    Finished const cleared = finish(std::move(invalid));
    EXPECT_FALSE(cleared.command.read_value().isset());
    EXPECT_EQ(cleared.command.mapper()->state_flags() & 0x40000, 0u);
}

TEST(FinishCommand, marks_changed_commands_and_their_group) {
    // Clears the change mark without leaving the Unchanged flag set. The flag has to go, because a
    // command that carries it stays unchanged even outside a subscription, as `marked` at the end
    // of this test shows, and finish_command would then have nothing to decide.
    auto const not_changed = [](Command command) {
        command.set_changed(false);
        command.mapper()->set_state_flags(command.mapper()->state_flags() & ~state(CommandStateFlag::Unchanged));
        return command;
    };

    // Outside a subscription every answer counts as changed.
    Finished const read_write = finish(not_changed(answered("1", "")));
    EXPECT_TRUE(read_write.command.changed());
    EXPECT_EQ(read_write.group.mapper()->state(), static_cast<uint32_t>(ChangeState::CHANGED));
    // The time stamp goes with the change: it is set for a changed answer and stays 0 for the
    // unchanged one below.
    EXPECT_NE(read_write.command.mapper()->time_stamp(), 0);

    // In a subscription the answer's hash decides.
    Command same = not_changed(answered("1", ""));
    // The tag is what the new answer's hash is compared with. Storing the hash of this very answer
    // makes the two equal, so the command and its group stay unmarked.
    same.mapper()->set_tag(Hash::command_hash(same));
    Finished const unchanged = finish(same, 4);
    EXPECT_FALSE(unchanged.command.changed());
    EXPECT_EQ(unchanged.group.mapper()->state(), 0u);
    EXPECT_EQ(unchanged.command.mapper()->time_stamp(), 0);

    Command other = not_changed(answered("1", ""));
    // One more than the real hash is certain to differ from it, whatever the hash function gives.
    other.mapper()->set_tag(Hash::command_hash(other) + 1);
    EXPECT_TRUE(finish(other, 4).command.changed());

    // Poll always answers; a command marked unchanged never is changed here.
    same.set_options(static_cast<CommandOption>(4));
    EXPECT_TRUE(finish(same, 4).command.changed());
    // Built without not_changed, so the Unchanged flag stays in place. The run has no
    // subscription, where an answer would otherwise count as changed.
    Command marked = answered("1", "");
    marked.set_changed(false);
    EXPECT_FALSE(finish(marked).command.changed());
}

// The refusal sets the error and its reason but does not hold back the page: limit 3 is still
// applied and the read value is the first three entries.
TEST(FinishCommand, validate_read_is_refused_with_paging) {
    Command command = answered(kTen, R"({"limit": 3})");
    command.set_options(static_cast<CommandOption>(512));
    Finished const finished = finish(std::move(command));
    EXPECT_EQ(finished.command.result(), ErrorValue::API);
    EXPECT_STREQ(finished.command.reason(), "The 'ValidateRead' command option is not supported when paging is used.");
    EXPECT_EQ(json_text(finished.command.read_value()), "[0,1,2]");
}

// A write of `page` with `paging` over the current value `full`; the write's options and state go with it,
// and its options with the current value, as the read of the current value copies the write command.
ResultPair paged_write(char const* full, char const* page, char const* paging, bool maps, std::string& written,
                       uint32_t options = 0, uint32_t write_state = 0) {
    // The current value gets no paging of its own. Only the write carries the paging that says
    // which part of the full value its page stands for.
    Command current = answered(full, "");
    Command write("List");
    write.set_write_value(json_value(page));
    // Both sides are converted, since a paged write refuses two different value types and would
    // otherwise fail for that reason instead of the one a row tests.
    if (maps) {
        current.read_value().convert(ValueType::Map);
        write.write_value().convert(ValueType::Map);
    }
    if (*paging != '\0') *write.paging() = json_value(paging);
    write.set_options(static_cast<CommandOption>(options));
    current.set_options(static_cast<CommandOption>(options));
    write.mapper()->set_state_flags(write_state);
    ResultPair out;
    merge_paged_write(out, write, current);
    // The merge changes the write value in place, so this text is the full list after a merged
    // page, or the page as sent if nothing was merged.
    written = json_text(write.write_value());
    return out;
}

// A list page is expanded to the full list before it is written, so entries outside the page keep
// their current values. An object page is passed on with just its own members. A refused write
// must leave the write value as the client sent it.
TEST(MergePagedWrite, writes_the_page_into_the_full_value) {
    struct Case {
        char const* full;
        char const* page;
        char const* paging;
        ErrorValue result;
        // The exact reason. It is empty for a success, but also for a page whose size does not
        // match its paging, so those rows rely on the result code alone.
        char const* text;
        char const* written;
        bool maps = false;  // objects as Maps instead of Structs
        uint32_t options = 0;
        uint32_t write_state = 0;
    };
    // With "filterMap" [4, 7] the first page entry goes to position 4 and the second to 7. Without
    // one the positions are worked out again from the paging: offset 4 and limit 2 give 4 and 5,
    // and DESC with limit 1 gives 9, the position of the largest value.
    Case const cases[] = {
        {kTen, R"(["x", "y"])", R"({"filterMap": [4, 7]})", ErrorValue::SUCCESS, "", R"([0,1,2,3,"x",5,6,"y",8,9])"},
        {kTen, R"(["x", "y"])", R"({"offset": 4, "limit": 2})", ErrorValue::SUCCESS, "",
         R"([0,1,2,3,"x","y",6,7,8,9])"},
        {kTen, R"(["x"])", R"({"orderBy": "DESC", "limit": 1})", ErrorValue::SUCCESS, "", R"([0,1,2,3,4,5,6,7,8,"x"])"},
        // Nothing to page: the write goes through unchanged.
        {kTen, R"(["x"])", "", ErrorValue::SUCCESS, "", R"(["x"])"},
        // A page of an object merges its members as a write without Replace does: it goes through as it is.
        {R"({"a": 1, "b": 2})", R"({"b": 3})", R"({"offset": 1})", ErrorValue::SUCCESS, "", R"({"b":3})", true},
        {R"({"a": 1, "b": 2})", R"({"b": 3})", R"({"offset": 1})", ErrorValue::SUCCESS, "", R"({"b":3})"},
        // With Replace it would take every member the page does not show.
        {R"({"a": 1, "b": 2})", R"({"b": 3})", R"({"offset": 1})", ErrorValue::UNEXPECTED,
         "Filtered maps cannot be written with CommandOption Replace.", R"({"b":3})", true, 128},
        // A page of another size than the paging selects writes nothing.
        {kTen, R"(["x"])", R"({"offset": 4, "limit": 2})", ErrorValue::UNEXPECTED, "", R"(["x"])"},
        {R"({"a": 1, "b": 2})", R"({"b": 3, "c": 4})", R"({"offset": 1})", ErrorValue::UNEXPECTED, "",
         R"({"b":3,"c":4})"},
        {kTen, R"(["x", "y"])", R"({"offset": 4, "limit": 2})", ErrorValue::UNEXPECTED, "KeyAccess cannot be written.",
         R"(["x","y"])", false, 0, state(CommandStateFlag::KeyAccess)},
        {kTen, R"({"b": 3})", R"({"offset": 1})", ErrorValue::UNEXPECTED,
         "Unable to do a paged write with a different value type. Got Vector and Struct", R"({"b":3})"},
        {"[1]", "1", R"({"offset": 1})", ErrorValue::UNEXPECTED,
         "Unable to do a paged write with a different value type. Got Vector and Int", "1"},
        {kTen, R"(["x"])", R"({"filterMap": [4, 7]})", ErrorValue::INVALID_PARAMETER,
         "filterMap length must match writeValue length.", R"(["x"])"},
        {kTen, R"(["x"])", R"({"filterMap": [10]})", ErrorValue::INVALID_PARAMETER, "filterMap index out of range.",
         R"(["x"])"},
        {kTen, R"(["x"])", R"({"filterMap": ["4"]})", ErrorValue::INVALID_PARAMETER,
         "filterMap index must be an integer.", R"(["x"])"},
    };
    for (Case const& c : cases) {
        std::string written;
        ResultPair const result = paged_write(c.full, c.page, c.paging, c.maps, written, c.options, c.write_state);
        EXPECT_EQ(result.result(), c.result) << c.page << " " << c.paging << ": " << result.text();
        EXPECT_STREQ(result.text(), c.text) << c.page << " " << c.paging;
        // Checked for refused writes too, which proves that no entry was placed before the error
        // was found.
        EXPECT_EQ(written, c.written) << c.page << " " << c.paging;
    }
}

// Tests the step that maps page entries to positions in the full value without writing anything.
// IGNORE means there is no list merge to do, either because the value is an object or because the
// paging selects nothing.
TEST(PagedWriteIndices, the_positions_a_page_stands_for) {
    struct Case {
        char const* full;
        char const* page;
        char const* paging;
        ErrorValue result;
        char const* text;
        std::vector<uint64_t> positions;
    };
    // Letters rather than numbers, so a position cannot be mistaken for a value: DESC with limit 1
    // picks "c" and must report 2.
    char const* const three = R"(["a", "b", "c"])";
    // Whole numbers are accepted by value, so 1.0 counts as 1, while 1.5 and true are refused as
    // not being integers. For three entries the valid positions are 0 to 2, so 3 and -1 are both
    // out of range.
    Case const cases[] = {
        // The client's own positions, in its order, of any numeric kind that holds a whole number.
        {three, R"(["x", "y"])", R"({"filterMap": [2, 0]})", ErrorValue::SUCCESS, "", {2, 0}},
        {three, R"(["x"])", R"({"filterMap": [1.0]})", ErrorValue::SUCCESS, "", {1}},
        {three,
         R"(["x"])",
         R"({"filterMap": [3]})",
         ErrorValue::INVALID_PARAMETER,
         "filterMap index out of range.",
         {}},
        {three,
         R"(["x"])",
         R"({"filterMap": [-1]})",
         ErrorValue::INVALID_PARAMETER,
         "filterMap index out of range.",
         {}},
        {three,
         R"(["x"])",
         R"({"filterMap": [1.5]})",
         ErrorValue::INVALID_PARAMETER,
         "filterMap index must be an integer.",
         {}},
        {three,
         R"(["x"])",
         R"({"filterMap": [true]})",
         ErrorValue::INVALID_PARAMETER,
         "filterMap index must be an integer.",
         {}},
        // An empty "filterMap" leaves the positions to the paging.
        {three, R"(["x", "y"])", R"({"filterMap": [], "offset": 1})", ErrorValue::SUCCESS, "", {1, 2}},
        {three, R"(["x"])", R"({"orderBy": "DESC", "limit": 1})", ErrorValue::SUCCESS, "", {2}},
        // An object's page names its members' positions and merges.
        {R"({"a": 1, "b": 2, "c": 3})", R"({"c": 0})", R"({"offset": 2})", ErrorValue::IGNORE, "", {2}},
        // Nothing that selects: nothing to place.
        {three, R"(["x"])", R"({"maxSubSymbolDepth": 1})", ErrorValue::IGNORE, "", {}},
    };
    for (Case const& c : cases) {
        Command target = answered(c.full, "");
        Command write("List");
        write.set_write_value(json_value(c.page));
        *write.paging() = json_value(c.paging);
        std::vector<uint64_t> positions;
        ResultPair const result = paged_write_indices(write, target, positions);
        EXPECT_EQ(result.result(), c.result) << c.paging << ": " << result.text();
        EXPECT_STREQ(result.text(), c.text) << c.paging;
        // Positions are compared on success or when a row names some, which covers the object row
        // that returns IGNORE and still fills them. For the other rows the content of the vector
        // is left open.
        if (c.result == ErrorValue::SUCCESS || !c.positions.empty()) {
            EXPECT_EQ(positions, c.positions) << c.paging;
        }
    }
}

}  // namespace
}  // namespace OrvixSrv
