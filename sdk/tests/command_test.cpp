// Commands and command groups through the exported interface: the defaults and the changed mark, the
// server's mapper, values and their copies, moved-from commands, the group's positional operations with
// foreign and end iterators, and the command iterators.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OrvixSrv/Command.h"

using namespace OrvixSrv;

namespace {

// A new command's state flags, bits 0 and 18. Tests derive what they expect from this value, so a
// changed default needs changing only here.
constexpr uint32_t kNewFlags = 0x40001;
constexpr uint32_t kChanged = 0x1;
// Clearing the mark leaves a trace in this bit: 0x40001 becomes (0x40001 & ~0x1) | 0x1000 =
// 0x41000, and setting the mark again takes it back to 0x40001.
constexpr uint32_t kChangeCleared = 0x1000;

// Copies the names out in sequence order, so one comparison with a vector checks the count, the
// order and the contents of a group together.
std::vector<std::string> names(CommandGroup const& group) {
    std::vector<std::string> out;
    for (auto it = group.begin_vector(); it != group.end_vector(); ++it) out.emplace_back(it->name());
    return out;
}

CommandGroup group_of(char const* domain, std::vector<char const*> const& command_names) {
    CommandGroup group(domain);
    for (char const* name : command_names) group.emplace(name);
    return group;
}

// Answers the message of the expected exception, so that one EXPECT_EQ checks type and text
// together. An exception of another type is not caught here and fails the test in GoogleTest, and
// an operation that throws nothing gives a text that matches no expected message.
template <class Exception>
std::string thrown_by(std::function<void()> const& operation) {
    try {
        operation();
    } catch (Exception const& e) {
        return e.what();
    }
    return "nothing thrown";
}

// Reads every field of a command that starts out empty, zero or Null.
void expect_default_fields(Command const& c) {
    EXPECT_TRUE(c.isset());
    // A new command already counts as changed, which matches bit 0 of kNewFlags.
    EXPECT_TRUE(c.changed());
    EXPECT_EQ(c.options(), CommandOption::None);
    EXPECT_EQ(c.version(), 0.0);
    EXPECT_EQ(c.result(), ErrorValue::SUCCESS);
    EXPECT_EQ(c.extension_result(), 0u);
    // The name is among the texts that must be empty, so this helper fits only commands made
    // without one, or moved-from ones. No text getter may answer null here, because EXPECT_STREQ
    // tells null from "".
    for (char const* text : {c.name(), c.domain(), c.path(), c.mapping(), c.reason(), c.result_string(),
                             c.customer_data(), c.mapper()->source_name()}) {
        EXPECT_STREQ(text, "");
    }
    // The references must be bound even though the values are Null: a caller can ask for the type
    // without testing first whether there is a value.
    for (ConstValueRef value : {c.write_value(), c.read_value(), c.extension_data()}) {
        EXPECT_TRUE(value.bound());
        EXPECT_EQ(value.type(), ValueType::Null);
    }
    EXPECT_EQ(c.mapper()->state_flags(), kNewFlags);
    EXPECT_EQ(c.mapper()->tag(), 0u);
    EXPECT_EQ(c.mapper()->time_stamp(), 0);
    EXPECT_EQ(c.processed_start(), Timestamp());
    EXPECT_EQ(c.processed_end(), Timestamp());
    // These ask has_paging and has_symbol_options instead of the pointers, because paging()
    // creates the value it answers and would alter the command under test.
    EXPECT_FALSE(c.has_paging());
    EXPECT_FALSE(c.has_symbol_options());
}

// A command with every field set, for the copy and move tests.
Command full_command() {
    // Each value differs from the one expect_default_fields wants, so a copy or move that forgets
    // a field shows. A field added here needs its counterpart in expect_full_fields, or its loss
    // goes unnoticed.
    Command c("point.symbol");
    c.mapper()->set_domain("plc");
    c.mapper()->set_path("a::b[2]");
    c.mapper()->set_mapping("mapped");
    c.mapper()->set_source_name("source");
    c.mapper()->set_tag(7);
    c.mapper()->set_time_stamp(-12);
    c.set_version(2.5);
    c.set_write_value(Value("write"));
    c.set_read_value(Value(42));
    c.set_extension_data(Value(true));
    c.set_server_result(ErrorValue::FAIL);
    c.set_extension_result(99);
    c.set_reason("why");
    c.set_options(CommandOption::Add | CommandOption::Config);
    c.set_customer_data("cookie");
    c.set_processed_start(Timestamp(100));
    c.set_processed_end(Timestamp(200));
    c.paging()->set(5);
    c.mapper()->set_symbol_options(Value("opts"));
    return c;
}

// Takes the command by const reference, so the checks go through the const accessors. It leaves
// isset and the changed mark alone; those have tests of their own.
void expect_full_fields(Command const& c) {
    EXPECT_STREQ(c.name(), "point.symbol");
    EXPECT_STREQ(c.domain(), "plc");
    EXPECT_STREQ(c.path(), "a::b[2]");
    EXPECT_STREQ(c.mapping(), "mapped");
    EXPECT_STREQ(c.mapper()->source_name(), "source");
    EXPECT_EQ(c.mapper()->tag(), 7u);
    EXPECT_EQ(c.mapper()->time_stamp(), -12);
    EXPECT_EQ(c.version(), 2.5);
    EXPECT_STREQ(c.write_value().get_string(), "write");
    EXPECT_EQ(c.read_value().get_int32(), 42);
    EXPECT_TRUE(c.extension_data().get_bool());
    EXPECT_EQ(c.result(), ErrorValue::FAIL);
    EXPECT_EQ(c.extension_result(), 99u);
    EXPECT_STREQ(c.reason(), "why");
    EXPECT_EQ(c.options(), CommandOption::Add | CommandOption::Config);
    EXPECT_STREQ(c.customer_data(), "cookie");
    EXPECT_EQ(c.processed_start().nanoseconds(), 100);
    EXPECT_EQ(c.processed_end().nanoseconds(), 200);
    EXPECT_EQ(c.paging()->get_int32(), 5);
    EXPECT_STREQ(c.symbol_options()->get_string(), "opts");
}

}  // namespace

// ---- Command

TEST(CommandTest, a_new_command_is_set_changed_and_empty) {
    Command const c;
    expect_default_fields(c);
    // Asking for the paging creates it as Null, which still does not count as paging.
    ASSERT_NE(c.paging(), nullptr);
    EXPECT_EQ(c.paging()->type(), ValueType::Null);
    EXPECT_FALSE(c.has_paging());
    ASSERT_NE(c.symbol_options(), nullptr);
    EXPECT_FALSE(c.has_symbol_options());
    EXPECT_STREQ(Command("x").name(), "x");
}

TEST(CommandTest, changed_mark_follows_set_changed_and_differing_results) {
    // Each row runs its steps on a fresh command, so a row starts from 0x40001 and does not depend
    // on the rows before it.
    struct Case {
        char const* what;
        std::function<void(Command&)> steps;
        uint32_t flags;
    };
    // The rows separate two things: a result setter sets the mark only when the new result differs
    // from the stored one, and it never clears it. After set_changed(false) the flags are 0x41000;
    // storing SUCCESS over SUCCESS leaves them there, storing FAIL gives 0x40001. In the row with
    // the server's bits, set_state_flags replaces the whole word, so bit 18 is gone and the result
    // is 0xF0F00001.
    Case const cases[] = {
        {"same result keeps the mark", [](Command& c) { c.set_server_result(ErrorValue::SUCCESS); }, kNewFlags},
        {"clearing records it in bit 12", [](Command& c) { c.set_changed(false); },
         (kNewFlags & ~kChanged) | kChangeCleared},
        {"a differing result marks again",
         [](Command& c) {
             c.set_changed(false);
             c.set_server_result(ErrorValue::FAIL);
         },
         kNewFlags},
        {"the same result after clearing leaves it cleared",
         [](Command& c) {
             c.set_changed(false);
             c.set_server_result(ErrorValue::SUCCESS);
         },
         (kNewFlags & ~kChanged) | kChangeCleared},
        {"the mapper's result setter marks too",
         [](Command& c) {
             c.set_changed(false);
             c.mapper()->set_server_result(ErrorValue::FAIL);
         },
         kNewFlags},
        {"set_changed(true) clears bit 12",
         [](Command& c) {
             c.set_changed(false);
             c.set_changed(true);
         },
         kNewFlags},
        {"the server's bits are kept",
         [](Command& c) {
             c.mapper()->set_state_flags(0xF0F00000);
             c.set_changed(true);
         },
         0xF0F00000 | kChanged},
        {"a result equal to a stored FAIL changes nothing",
         [](Command& c) {
             c.set_server_result(ErrorValue::FAIL);
             c.set_changed(false);
             c.set_server_result(ErrorValue::FAIL);
         },
         (kNewFlags & ~kChanged) | kChangeCleared},
    };
    for (Case const& test : cases) {
        Command c;
        test.steps(c);
        EXPECT_EQ(c.mapper()->state_flags(), test.flags) << test.what;
        // changed() has to agree with bit 0 of the same expected word, so the rows need no
        // separate column for it.
        EXPECT_EQ(c.changed(), (test.flags & kChanged) != 0) << test.what;
    }
}

TEST(CommandTest, invalidate_clears_isset_and_copies_keep_it_cleared) {
    Command c("a");
    c.mapper()->invalidate();
    EXPECT_FALSE(c.isset());
    // Copy construction and copy assignment are checked apart, since either could start from a
    // fresh, set command and lose the cleared state.
    EXPECT_FALSE(Command(c).isset());
    Command assigned;
    assigned = c;
    EXPECT_FALSE(assigned.isset());
    // Assignment takes over the state of its source in both directions: a command that was not set
    // becomes set again when a set one is assigned.
    assigned = Command("b");
    EXPECT_TRUE(assigned.isset());
}

TEST(CommandTest, options_keep_bits_without_a_name) {
    // The cast brings in bits 31 and 0, and Delete supplies 0x400, so 0x80000001 | 0x400 =
    // 0x80000401 must come back whole. A setter that masked its input to the known options would
    // lose bits here.
    auto const odd = static_cast<CommandOption>(0x80000001u) | CommandOption::Delete;
    Command c;
    c.set_options(odd);
    EXPECT_EQ(static_cast<uint32_t>(c.options()), 0x80000401u);
}

TEST(CommandTest, value_setters_move_copy_or_copy_the_referenced_node) {
    Command c;
    Value moved("moved");
    c.set_write_value(std::move(moved));
    EXPECT_STREQ(c.write_value().get_string(), "moved");
    // The source reads Null afterwards, which shows that the setter took the tree over and did not
    // copy it.
    EXPECT_EQ(moved.type(), ValueType::Null);

    Value const kept(3);
    c.set_read_value(kept);
    EXPECT_EQ(c.read_value().get_int32(), 3);
    EXPECT_EQ(kept.get_int32(), 3);

    c.set_extension_data(Value(1));
    // The stored 1 makes this step tell something: a default-constructed reference has to replace
    // it with Null, not leave the old value in place.
    c.set_extension_data(ConstValueRef());
    EXPECT_EQ(c.extension_data().type(), ValueType::Null);
}

TEST(CommandTest, a_value_set_from_a_member_of_itself_is_a_complete_copy) {
    Command c;
    Value tree;
    tree.ensure_object().insert("inner", Value("kept"));
    tree.ensure_object().insert("other", Value(1));
    c.set_read_value(std::move(tree));
    Value member;
    member.ensure_object().insert("x", Value("deep"));
    // The tree is now {"inner": {"x": "deep"}, "other": 1}. The member is a map rather than a
    // scalar, so the next step needs a deep copy to come out right.
    c.read_value()["inner"] = member;

    // The source lies inside the tree that the setter replaces. Releasing the old tree before the
    // copy is complete would read freed nodes, so the copy has to come first. Afterwards the read
    // value is {"x": "deep"} and "other" is gone with the old tree.
    c.set_read_value(c.read_value()["inner"]);
    EXPECT_EQ(c.read_value().type(), ValueType::Struct);
    EXPECT_STREQ(c.read_value()["x"].get_string(), "deep");
    EXPECT_FALSE(c.read_value().contains("other"));

    // Source and destination are the same node here, the limiting case of the step above; the Null
    // has to survive it.
    c.set_write_value(c.write_value());
    EXPECT_EQ(c.write_value().type(), ValueType::Null);
}

TEST(CommandTest, paging_and_symbol_options_count_only_when_not_empty) {
    struct Case {
        char const* what;
        Value value;
        bool counts;
    };
    Value empty_map;
    // ensure_object turns the Null value into a map without members, which is a different type
    // from Null but must count as empty just the same.
    empty_map.ensure_object();
    Value filled;
    filled.ensure_object().insert("limit", Value(10));
    // Empty means Null, a map without members or a text without characters. False and 0 are real
    // values and count, so the test for emptiness must not be a test for truth.
    Case const cases[] = {
        {"Null", Value(), false},           {"empty map", empty_map, false},
        {"empty text", Value(""), false},   {"map with a member", filled, true},
        {"Bool false", Value(false), true}, {"Int 0", Value(0), true},
    };
    for (Case const& test : cases) {
        Command c;
        c.paging()->set(test.value);
        c.mapper()->set_symbol_options(test.value);
        EXPECT_EQ(c.has_paging(), test.counts) << test.what;
        EXPECT_EQ(c.has_symbol_options(), test.counts) << test.what;
        // The value is stored even when it does not count: an empty text reads back as an empty
        // text while has_symbol_options answers false.
        EXPECT_EQ(*c.symbol_options(), test.value) << test.what;
    }

    // The mapper replaces existing symbol options rather than leaving them.
    Command c;
    c.mapper()->set_symbol_options(Value(1));
    c.mapper()->set_symbol_options(Value(2));
    EXPECT_EQ(c.symbol_options()->get_int32(), 2);
}

TEST(CommandTest, reason_and_result_string_are_one_text) {
    Command c;
    // Writing through one name and reading through the other, once in each direction, fails as
    // soon as the two setters keep separate texts.
    c.set_reason(std::string("first"));
    EXPECT_STREQ(c.result_string(), "first");
    c.set_result_string("second");
    EXPECT_STREQ(c.reason(), "second");
}

TEST(CommandTest, processed_times_read_the_monotonic_clock) {
    Command c;
    c.set_processed_start();
    c.set_processed_end();
    // Less or equal, because two readings of the clock in a row may give the same instant.
    EXPECT_LE(c.processed_start(), c.processed_end());
    EXPECT_NE(c.processed_start(), Timestamp());
}

TEST(CommandTest, a_copy_is_deep_and_independent) {
    Command const original = full_command();
    Command copy(original);
    expect_full_fields(copy);
    // These write through the copy's own references and pointers. If any node or text were shared
    // with the original, the check of all its fields below would fail.
    copy.read_value().set(7);
    copy.paging()->set(6);
    copy.set_name("other");
    expect_full_fields(original);

    // The target already has a name of its own, so this also covers assignment over existing
    // contents.
    Command assigned("old");
    assigned = original;
    expect_full_fields(assigned);

    // Absent optional values stay absent in the copy.
    Command const plain("plain");
    Command const plain_copy(plain);
    EXPECT_FALSE(plain_copy.has_paging());
    EXPECT_FALSE(plain_copy.has_symbol_options());
}

TEST(CommandTest, a_move_takes_every_field_and_the_source_reads_defaults) {
    Command a = full_command();
    Command b(std::move(a));
    expect_full_fields(b);

    // The moved-from command reads as a new one, through its const accessors and its mapper alike.
    Command const& moved_from = a;
    expect_default_fields(moved_from);
    ASSERT_NE(moved_from.paging(), nullptr);
    EXPECT_EQ(moved_from.paging()->type(), ValueType::Null);
    ASSERT_NE(moved_from.symbol_options(), nullptr);
    // Equality looks at names alone, so this adds only that an empty name compares equal; the
    // fields themselves were checked above.
    EXPECT_TRUE(moved_from == Command());

    // A moved-from command can be assigned to again and is then an ordinary one.
    a = Command("again");
    EXPECT_STREQ(a.name(), "again");

    Command c;
    c = std::move(b);
    expect_full_fields(c);
    // b gave its record to c in the step before, so this move starts from a command without one.
    // It must neither fail nor leave d unreadable.
    Command d(std::move(b));  // moving a moved-from command hands on no record
    EXPECT_STREQ(d.name(), "");
}

TEST(CommandTest, writing_to_a_moved_from_command_gives_it_a_fresh_record) {
    Command a("a");
    Command b(std::move(a));
    // The first write makes a record with default contents: the version is the new 1.5, but the
    // old name "a" stays with b and the changed mark is that of a new command.
    a.set_version(1.5);
    EXPECT_EQ(a.version(), 1.5);
    EXPECT_STREQ(a.name(), "");
    EXPECT_TRUE(a.changed());

    Command c(std::move(b));
    // paging() hands out a pointer that can be written, so for a moved-from command it has to make
    // the record before it answers.
    b.paging()->set(3);
    EXPECT_TRUE(b.has_paging());
    // The shared defaults of moved-from commands were not written.
    Command e(std::move(c));
    Command const& empty = c;
    // Reads c through a const reference, so that c gets no record of its own and shows the shared
    // defaults. The 1.5 written to a or the paging written to b would appear here if either had
    // landed in them.
    EXPECT_FALSE(empty.has_paging());
    EXPECT_EQ(empty.version(), 0.0);
}

// Records are kept for reuse per thread, also those dropped on another thread than the one that made
// them, and a thread's kept records are freed when it ends (the leak check sees any that are not); a
// reused record must read as a new one, and records beyond those kept go back to the heap.
TEST(CommandTest, records_dropped_anywhere_come_back_as_new_commands) {
    constexpr std::size_t kCommands = 300;
    // The vector is touched by one thread at a time: each thread is joined before the next step,
    // so no lock is needed.
    std::vector<Command> made;
    std::thread([&] {
        for (std::size_t i = 0; i < kCommands; ++i) made.push_back(full_command());
    }).join();
    std::thread([&] { made.clear(); }).join();
    // Filled commands are made and dropped once more on this thread, so that records it keeps for
    // reuse last held full contents. A field that the reset forgets then shows in the default
    // commands made below.
    for (std::size_t i = 0; i < kCommands; ++i) made.push_back(full_command());
    made.clear();
    std::vector<Command> const fresh(kCommands);
    for (Command const& c : fresh) expect_default_fields(c);
}

TEST(CommandTest, swap_exchanges_the_records) {
    Command a("a");
    Command b("b");
    b.set_read_value(Value(2));
    // The read value was set on b alone, so it tells whether the whole record moved or just the
    // name.
    a.swap(b);
    EXPECT_STREQ(a.name(), "b");
    EXPECT_EQ(a.read_value().get_int32(), 2);
    EXPECT_STREQ(b.name(), "a");
}

// Names short and long, growing and shrinking, copied, and set from the command's own name or a part of it.
TEST(CommandTest, names_of_any_length_survive_every_change) {
    std::string const long_name = "Plant.Line0::" + std::string(80, 'm');
    // The lengths run from the empty name over 46 to 49 characters to the full 93 (13 for the
    // prefix and 80 for the tail), so that both very short and long names as well as small steps
    // in size are covered.
    for (std::size_t const length : {std::size_t{0}, std::size_t{1}, std::size_t{46}, std::size_t{47}, std::size_t{48},
                                     std::size_t{49}, long_name.size()}) {
        std::string const name = long_name.substr(0, length);
        Command command(name.c_str());
        EXPECT_EQ(std::string(command.name()), name) << length;
        Command const copy(command);
        EXPECT_EQ(std::string(copy.name()), name) << length;

        command.set_name(long_name.c_str());
        EXPECT_EQ(std::string(command.name()), long_name) << length;
        command.set_name(name.c_str());
        EXPECT_EQ(std::string(command.name()), name) << length << " after a longer one";
        // The argument points into the text being replaced. A setter that cleared or freed its
        // buffer before copying would lose the name.
        command.set_name(command.name());
        EXPECT_EQ(std::string(command.name()), name) << length << " from itself";
        // An empty name has no second character to point at, and name() + 1 would then lie behind
        // the terminator.
        if (length > 1) {
            // Source and destination overlap here, shifted by one character, so a plain memcpy
            // within the buffer would be undefined.
            command.set_name(command.name() + 1);
            EXPECT_EQ(std::string(command.name()), name.substr(1)) << length << " from a part of itself";
        }
        Command assigned;
        assigned = copy;
        EXPECT_EQ(std::string(assigned.name()), name) << length;
        EXPECT_EQ(std::string(copy.name()), name) << length << " unchanged by the others";
    }
}

TEST(CommandTest, equality_compares_names_only) {
    Command a("same");
    Command b("same");
    a.set_write_value(Value(1));
    b.set_server_result(ErrorValue::FAIL);
    b.set_options(CommandOption::Delete);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a != Command("other"));
    // A common prefix is not enough: the lengths have to match too.
    EXPECT_TRUE(Command("ab") != Command("abc"));
    EXPECT_TRUE(a == a);
}

// ---- CommandGroup

TEST(CommandGroupTest, a_new_group_is_set_empty_and_in_state_1) {
    CommandGroup const group;
    EXPECT_TRUE(group.isset());
    EXPECT_TRUE(group.empty());
    EXPECT_EQ(group.size(), 0u);
    EXPECT_STREQ(group.domain(), "");
    EXPECT_EQ(group.result(), 0u);
    EXPECT_EQ(group.mapper()->state(), 1u);
    EXPECT_EQ(group.mapper()->state_flags(), 0u);
    EXPECT_TRUE(group.begin_vector() == group.end_vector());
    EXPECT_STREQ(CommandGroup("plc").domain(), "plc");
}

TEST(CommandGroupTest, lookups_past_the_end_answer_null_or_end) {
    CommandGroup group = group_of("d", {"a", "b", "c"});
    // The index operator answers a pointer, null from size() on, while find answers an iterator,
    // end from size() on. With three commands, index 3 gives null and find(8) gives end.
    EXPECT_EQ(group[group.size()], nullptr);
    EXPECT_STREQ(group[2]->name(), "c");
    EXPECT_TRUE(group.find(group.size() + 5) == group.end_vector());
    EXPECT_STREQ(group.find(1)->name(), "b");
    CommandGroup const& read_only = group;
    EXPECT_EQ(read_only[3], nullptr);
    EXPECT_TRUE(read_only.find(99) == read_only.end_vector());
}

TEST(CommandGroupTest, add_and_emplace_append_in_order) {
    CommandGroup group;
    Command moved("moved");
    moved.set_read_value(Value(1));
    // The answer points at the command inside the group. It is used at once, since a later append
    // may grow the sequence and move the commands.
    Command* added = group.add(std::move(moved));
    EXPECT_EQ(added->read_value().get_int32(), 1);
    EXPECT_STREQ(moved.name(), "");  // the record went into the group

    Command const copied("copied");
    group.add(copied)->set_name("copy");
    EXPECT_STREQ(copied.name(), "copied");

    group.emplace(std::string("by string"));
    // A null name is accepted and reads as the empty text; the command is set like any other.
    Command& unnamed = group.emplace(nullptr);
    EXPECT_STREQ(unnamed.name(), "");
    EXPECT_TRUE(unnamed.isset());
    EXPECT_EQ(names(group), (std::vector<std::string>{"moved", "copy", "by string", ""}));
}

TEST(CommandGroupTest, insert_needs_an_iterator_of_this_group) {
    CommandGroup group = group_of("d", {"a", "c"});
    CommandGroup other = group_of("d", {"x"});

    auto at = group.insert(group.find(1), Command("b"));
    EXPECT_STREQ(at->name(), "b");
    at = group.insert(group.end_vector(), Command("d"));
    EXPECT_STREQ(at->name(), "d");
    // An iterator of another group, a default-made one and one past the end are refused alike: the
    // answer is end and neither group changes, as the names below confirm. The end iterator itself
    // is valid and appends.
    EXPECT_TRUE(group.insert(other.begin_vector(), Command("foreign")) == group.end_vector());
    EXPECT_TRUE(group.insert(VectorIterator<Command>(), Command("empty")) == group.end_vector());
    EXPECT_TRUE(group.insert(group.end_vector() + 1, Command("past")) == group.end_vector());
    EXPECT_EQ(names(group), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(names(other), (std::vector<std::string>{"x"}));
}

TEST(CommandGroupTest, inserting_a_copy_of_an_own_command_survives_growth) {
    CommandGroup group = group_of("d", {"first", "second"});
    group.reserve(2);  // full, so the insertion has to grow the sequence
    group[1]->set_read_value(Value("payload"));
    // The argument refers to an element of the sequence that is about to grow and shift. The
    // insertion must secure the copy before it moves anything, or it would read the element's old
    // place. The original "second" ends up at index 2.
    auto at = group.insert(group.begin_vector(), *group[1]);
    EXPECT_STREQ(at->name(), "second");
    EXPECT_STREQ(at->read_value().get_string(), "payload");
    EXPECT_EQ(names(group), (std::vector<std::string>{"second", "first", "second"}));
}

TEST(CommandGroupTest, remove_answers_the_same_position_or_end) {
    CommandGroup group = group_of("d", {"a", "b", "c"});
    CommandGroup other = group_of("d", {"a", "b"});

    // Removing index 1 of a, b, c moves c to index 1, and the answer points there, so a loop can
    // go on from it without stepping.
    auto next = group.remove(group.find(1));
    EXPECT_STREQ(next->name(), "c");
    EXPECT_TRUE(group.remove(group.end_vector()) == group.end_vector());
    EXPECT_TRUE(group.remove(VectorIterator<Command>()) == group.end_vector());
    EXPECT_TRUE(group.remove(other.begin_vector()) == group.end_vector());
    // Here index 1 is the last command, so the same position is now end.
    auto const after_last = group.remove(group.find(1));
    EXPECT_TRUE(after_last == group.end_vector());
    EXPECT_EQ(names(group), (std::vector<std::string>{"a"}));
    EXPECT_EQ(other.size(), 2u);

    CommandGroup empty;
    EXPECT_TRUE(empty.remove(empty.begin_vector()) == empty.end_vector());
}

TEST(CommandGroupTest, erasing_while_iterating_visits_every_command_once) {
    CommandGroup group = group_of("d", {"keep", "drop", "drop", "keep", "drop"});
    std::size_t visited = 0;
    // end_vector() is asked anew in each round because a removal shortens the sequence. The second
    // and third command are both removed at index 1, the next "keep" is then found there, and the
    // last "drop" goes at index 2: five visits, two commands left.
    for (auto it = group.begin_vector(); it != group.end_vector(); ++visited) {
        if (std::string(it->name()) == "drop") {
            it = group.remove(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(visited, 5u);
    EXPECT_EQ(names(group), (std::vector<std::string>{"keep", "keep"}));
}

TEST(CommandGroupTest, iterators_yield_the_commands_and_step_randomly) {
    CommandGroup group = group_of("d", {"a", "b", "c"});
    auto begin = group.begin_vector();
    auto end = group.end_vector();
    EXPECT_EQ(end - begin, 3);
    EXPECT_STREQ((*(begin + 2)).name(), "c");
    EXPECT_STREQ(begin[1].name(), "b");
    EXPECT_STREQ(begin->name(), "a");  // operator[] left the iterator where it was
    EXPECT_TRUE(begin < end);
    EXPECT_TRUE(end > begin);
    EXPECT_TRUE(begin <= begin);
    EXPECT_STREQ((end - 1)->name(), "c");
    // The dot calls the iterator's own name(), which is empty for a sequence; the arrow reaches
    // the command's name.
    EXPECT_STREQ(begin.name(), "");

    begin->set_name("changed");  // a mutable iterator writes the group's own command
    EXPECT_STREQ(group[0]->name(), "changed");

    ConstVectorIterator<Command> read_only = group.begin_vector();
    EXPECT_STREQ(read_only->name(), "changed");

    CommandGroup other = group_of("d", {"a"});
    // The difference compares positions alone, so it is 0 between two groups, but equality also
    // asks for the same group and answers false.
    EXPECT_EQ(other.begin_vector() - begin, 0);
    EXPECT_FALSE(other.begin_vector() == begin);
}

namespace {

// Drives the implementation behind a public iterator directly, as the library's own callers may.
template <class It>
struct ImplOf : It {
    explicit ImplOf(It it) : It(std::move(it)) {}
    // Written with this-> because the base class depends on the template parameter, and the
    // compiler would not look impl_ up in it otherwise.
    IIterator& impl() { return *this->impl_; }
};

}  // namespace

TEST(CommandGroupTest, iterator_misuse_throws_with_the_fault_named) {
    CommandGroup group = group_of("d", {"a"});
    CommandGroup const& read_only = group;
    EXPECT_EQ(thrown_by<std::runtime_error>([&] { (void)*group.end_vector(); }), "iterator not dereferenceable");
    EXPECT_EQ(thrown_by<std::runtime_error>([&] { (void)read_only.end_vector()->name(); }),
              "iterator not dereferenceable");
    // With one command, index 1 is the end position. The check has to come with the access through
    // the index operator as well, not just with * and ->.
    EXPECT_EQ(thrown_by<std::runtime_error>([&] { (void)group.begin_vector()[1]; }), "iterator not dereferenceable");
    EXPECT_EQ(thrown_by<std::runtime_error>([&] { (void)*(group.begin_vector() - 1); }),
              "iterator not dereferenceable");

    ImplOf<ConstVectorIterator<Command>> const_it(read_only.begin_vector());
    // The public const iterator gives out const commands, so this refusal can be reached only
    // through the implementation behind it.
    EXPECT_EQ(thrown_by<std::runtime_error>([&] { (void)const_it.impl().mutable_command(); }),
              "mutable access on const iterator");
    EXPECT_STREQ(const_it.impl().command().name(), "a");
    // An iterator over commands has no value node and no key, so these parts of the common
    // iterator interface answer null and the empty text.
    EXPECT_EQ(const_it.impl().node(), nullptr);
    EXPECT_STREQ(const_it.impl().key(), "");
}

TEST(CommandGroupTest, reserve_beyond_the_limit_throws_length_error) {
    CommandGroup group = group_of("d", {"a"});
    // Even at one pointer per element, 2^60 elements would take 2^63 bytes, more than PTRDIFF_MAX.
    // SIZE_MAX covers a count whose size in bytes would overflow. Both must be refused before any
    // allocation, and the group keeps its command.
    EXPECT_EQ(thrown_by<std::length_error>([&] { group.reserve(std::size_t{1} << 60); }), "vector too long");
    EXPECT_EQ(thrown_by<std::length_error>([&] { group.reserve(SIZE_MAX); }), "vector too long");
    EXPECT_EQ(names(group), (std::vector<std::string>{"a"}));
}

TEST(CommandGroupTest, copies_are_deep_and_moves_leave_an_empty_sequence) {
    CommandGroup original = group_of("plc", {"a", "b"});
    original.set_result(257);
    original.mapper()->set_state(5);
    original.mapper()->set_state_flags(9);
    original[0]->set_read_value(Value(1));

    CommandGroup copy(original);
    // Changes the copy before it is moved on, so the 2 can be followed into the next group while
    // the original still has its 1.
    copy[0]->read_value().set(2);
    EXPECT_EQ(original[0]->read_value().get_int32(), 1);
    EXPECT_STREQ(copy.domain(), "plc");
    EXPECT_EQ(copy.result(), 257u);
    EXPECT_EQ(copy.mapper()->state(), 5u);
    EXPECT_EQ(copy.mapper()->state_flags(), 9u);

    CommandGroup moved(std::move(copy));
    EXPECT_EQ(names(moved), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(moved[0]->read_value().get_int32(), 2);
    EXPECT_STREQ(moved.domain(), "plc");
    EXPECT_TRUE(copy.empty());
    // A moved-from group is therefore not like a new one: its sequence is empty, but result and
    // state still have their old values.
    EXPECT_EQ(copy.result(), 257u);  // scalars are copied, not moved
    EXPECT_EQ(copy.mapper()->state(), 5u);

    CommandGroup assigned = group_of("x", {"old"});
    assigned = std::move(moved);
    EXPECT_EQ(names(assigned), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(moved.empty());
    // Copies over a group that holds commands; reading 1 rather than 2 shows that the old sequence
    // was replaced.
    assigned = original;
    EXPECT_EQ(assigned[0]->read_value().get_int32(), 1);

    original.mapper()->invalidate();
    EXPECT_FALSE(original.isset());
    EXPECT_FALSE(CommandGroup(original).isset());
}

TEST(CommandGroupTest, swap_and_clear) {
    CommandGroup a = group_of("one", {"a"});
    CommandGroup b = group_of("two", {"b", "c"});
    b.set_result(3);
    a.swap(b);
    EXPECT_STREQ(a.domain(), "two");
    EXPECT_EQ(a.result(), 3u);
    EXPECT_EQ(names(a), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(names(b), (std::vector<std::string>{"a"}));
    a.clear();
    EXPECT_TRUE(a.empty());
    // clear() drops the commands and leaves the domain as it is.
    EXPECT_STREQ(a.domain(), "two");
}

TEST(CommandGroupTest, equality_compares_command_names_position_by_position) {
    struct Case {
        std::vector<char const*> left;
        std::vector<char const*> right;
        bool equal;
    };
    Case const cases[] = {
        {{}, {}, true},
        {{"a", "b"}, {"a", "b"}, true},
        {{"a", "b"}, {"b", "a"}, false},
        {{"a"}, {"a", "b"}, false},
        {{"a", "b"}, {"a", "c"}, false},
    };
    for (Case const& test : cases) {
        // Different domains, results and values do not matter.
        CommandGroup left = group_of("one", test.left);
        CommandGroup right = group_of("two", test.right);
        right.set_result(257);
        // The index operator answers null for an empty group, so the first command may be touched
        // only when there is one.
        if (!right.empty()) right[0]->set_read_value(Value(1));
        EXPECT_EQ(left == right, test.equal) << test.left.size() << "/" << test.right.size();
        EXPECT_EQ(left != right, !test.equal);
    }
}

// The one-call field read of the answer writer agrees with the getters, for a default, a filled and a
// moved-from command.
TEST(CommandTest, answer_fields_agree_with_the_getters) {
    Command filled("Plant::Motor");
    filled.mapper()->set_mapping("Motor");
    filled.set_customer_data("cd");
    filled.set_server_result(ErrorValue::EXTENSION);
    filled.set_extension_result(7);
    filled.set_options(static_cast<CommandOption>(0x41));
    // Comes after the result setter, which changes the flags itself; this call replaces the whole
    // word with 0x2003.
    filled.mapper()->set_state_flags(0x2003);
    filled.set_version(2.5);
    filled.set_processed_start(Timestamp(11));
    filled.set_processed_end(Timestamp(22));
    filled.set_read_value(Value("read"));
    filled.set_write_value(Value(4));
    filled.paging()->set(Value(3));
    filled.mapper()->set_symbol_options(Value(true));
    Command moved_from("x");
    Command taker(std::move(moved_from));
    // Paging that is there but empty reads as absent.
    Command empty_paging;
    empty_paging.paging()->set(Value(""));
    Command const fresh;

    struct Case {
        char const* what;
        // Held by reference, so that the loop sees the moved-from command itself and not a copy
        // made from it.
        Command const& command;
        bool paging;
        bool symbol_options;
    };
    Case const cases[] = {{"default", fresh, false, false},
                          {"filled", filled, true, true},
                          {"moved-from", moved_from, false, false},
                          {"empty paging", empty_paging, false, false}};
    for (Case const& test : cases) {
        Command const& c = test.command;
        Detail::CommandAnswerFields fields;
        // The fields are read before the loop calls paging(), because that getter creates a
        // missing value and would change what is being read.
        Detail::command_answer_fields(c, fields);
        EXPECT_STREQ(fields.name, c.name()) << test.what;
        // The size counts the characters without the terminator, so a writer can use pointer and
        // size without measuring the text again.
        EXPECT_EQ(fields.name_size, std::strlen(c.name())) << test.what;
        EXPECT_STREQ(fields.mapping, c.mapping()) << test.what;
        EXPECT_EQ(fields.mapping_size, std::strlen(c.mapping())) << test.what;
        EXPECT_STREQ(fields.customer_data, c.customer_data()) << test.what;
        EXPECT_EQ(fields.result, c.result()) << test.what;
        EXPECT_EQ(fields.extension_result, c.extension_result()) << test.what;
        EXPECT_EQ(fields.options, static_cast<uint32_t>(c.options())) << test.what;
        EXPECT_EQ(fields.state_flags, c.mapper()->state_flags()) << test.what;
        EXPECT_EQ(fields.version, c.version()) << test.what;
        EXPECT_EQ(fields.processed_start, c.processed_start().nanoseconds()) << test.what;
        EXPECT_EQ(fields.processed_end, c.processed_end().nanoseconds()) << test.what;
        // The read and write values have a node even when they are Null, unlike paging and symbol
        // options, whose pointers are null when there is nothing to write. The assertion stops the
        // test before the next line follows a null pointer.
        ASSERT_NE(fields.read_value, nullptr) << test.what;
        EXPECT_EQ(Value(ConstValueRef(fields.read_value)), Value(c.read_value())) << test.what;
        EXPECT_EQ(fields.read_type, c.read_value().type()) << test.what;
        ASSERT_NE(fields.write_value, nullptr) << test.what;
        EXPECT_EQ(Value(ConstValueRef(fields.write_value)), Value(c.write_value())) << test.what;
        EXPECT_EQ(fields.write_type, c.write_value().type()) << test.what;
        EXPECT_EQ(fields.paging != nullptr, test.paging) << test.what;
        EXPECT_EQ(fields.symbol_options != nullptr, test.symbol_options) << test.what;
        if (test.paging) {
            // Compares addresses: the field must point at the command's own node, not at a copy.
            // Only for a value that counts, since the getter answers a node even where the field
            // is null.
            EXPECT_EQ(fields.paging, c.paging()) << test.what;
        }
        if (test.symbol_options) {
            EXPECT_EQ(fields.symbol_options, c.symbol_options()) << test.what;
        }
    }
}

// What is written through the request slots is what the getters and the mapper read, also for a
// moved-from command, which gets a record of its own.
TEST(CommandTest, request_slots_write_what_the_getters_read) {
    Command filled("Plant::Motor");
    filled.set_write_value(Value("old"));
    Command moved_from("x");
    Command taker(std::move(moved_from));
    for (Command* c : {&filled, &moved_from}) {
        // The slots are pointers into the command's record, so they are fetched anew for each
        // command and written at once.
        Detail::CommandRequestSlots slots;
        Detail::command_request_slots(*c, slots);
        *slots.version = 3.5;
        *slots.options = static_cast<CommandOption>(0x22);
        *slots.state_flags = (*slots.state_flags | 0x20000) & ~0x40000u;
        ValueRef(slots.read_value).set(Value(7));
        ValueRef(slots.write_value).set(Value("new"));
        EXPECT_EQ(c->version(), 3.5);
        EXPECT_EQ(c->options(), static_cast<CommandOption>(0x22));
        // The slot must have started from a new command's flags in both rounds: 0x40001 | 0x20000
        // = 0x60001, and without 0x40000 that is 0x20001.
        EXPECT_EQ(c->mapper()->state_flags(), 0x20001u);
        EXPECT_EQ(c->read_value().get_int32(), 7);
        EXPECT_STREQ(c->write_value().get_string(), "new");
    }
    // The name has no part in the slots' writes above and must come through them unchanged.
    EXPECT_STREQ(filled.name(), "Plant::Motor");
    EXPECT_STREQ(taker.name(), "x");
    EXPECT_EQ(taker.version(), 0.0) << "the record moved away is not written";
}
