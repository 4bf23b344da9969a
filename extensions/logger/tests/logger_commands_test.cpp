// The logger's commands as the host calls them: ListEvents with its page, ordering and filter in SQL or in
// memory, the unchanged answers of subscriptions, Clear and ClearLocalizations, and unknown commands.

#include <cstdio>
#include <fstream>
#include <sstream>

#include "logger/event_query_construction.h"
#include "logger_fixture.h"

namespace OrvixSrv::Testing {
namespace {

class LoggerCommandsTest : public LoggerTest {
protected:
    // Message i is named "E" plus i and received at time i, so a list in the default order, newest
    // first, runs from the highest number down. In a new database the row ids follow the same
    // count, which lets tests compare ids with names.
    void store_messages(int count, std::function<void(int, MessageFields&)> const& shape = {}) {
        for (int i = 1; i <= count; ++i) {
            MessageFields fields;
            fields.event_name = "E" + std::to_string(i);
            fields.received = i;
            // The shape runs after the defaults and may replace any of them; an empty function
            // leaves them as they are.
            if (shape) shape(i, fields);
            change(make_message_event(fields));
        }
        // Flushed once after the whole batch, so that tests may read the rows from the file as
        // well as from memory.
        flush();
    }

    static Command command(char const* mapping, char const* paging = nullptr) {
        Command made(mapping);
        made.mapper()->set_mapping(mapping);
        // Without a text the paging is left as the command was built, which is how the tests ask
        // for the default page.
        if (paging != nullptr) *made.paging() = json_value(paging);
        return made;
    }

    void run(Command& made, Context const& context = session_context("s1", "en-US")) {
        CommandGroup group(kLoggerDomain);
        group.add(made);
        // Goes through the listener registered with the host, so start() must have run before.
        host_.listener<IOrvixSrvRequestListener>(ListenerType::Request)->on_request(context, &group);
        // The answer sits in the group's command; copying it back lets the caller read the result,
        // the reason and the paging from its own object.
        made = *group[0];
    }

    // The "name" of each listed event.
    static std::vector<std::string> names(Command const& listed) {
        std::vector<std::string> found;
        ConstVectorView const list = listed.read_value().get_vector();
        for (auto it = list.begin(); it != list.end(); ++it) found.emplace_back((*it)["name"].get_string());
        return found;
    }

    // As JSON text a number and a list can both be compared with a plain literal, such as "12" or
    // "[3,2,1]".
    static std::string member(Command const& made, char const* name) { return json_text((*made.paging())[name]); }
};

TEST_F(LoggerCommandsTest, offset_and_limit_cut_in_memory_when_the_filter_is_not_sql) {
    ASSERT_EQ(start(Kind::Module).result(), ErrorValue::SUCCESS);
    store_messages(12);
    // "sessionId" has no column: the whole OR is tested in memory, and the page is cut there too.
    Command listed = command("ListEvents", R"({"offset":5,"limit":10,"filterMap":[],
        "filter":[{"path":"domain","comparator":"==","value":"Plant"},{"logic":"OR"},
                  {"path":"sessionId","comparator":"==","value":"nobody"}]})");
    run(listed);
    ASSERT_EQ(listed.extension_result(), 0u) << listed.reason();
    // Twelve events, newest first: the offset skips E12 to E8, and the limit of 10 then finds only
    // seven left.
    EXPECT_EQ(names(listed), (std::vector<std::string>{"E7", "E6", "E5", "E4", "E3", "E2", "E1"}));
    EXPECT_EQ(member(listed, "filterMap"), "[7,6,5,4,3,2,1]");
    // Counts the events that pass the filter before the page is cut, so it stays 12 although 7 are
    // listed.
    EXPECT_EQ(member(listed, "maxEntries"), "12");
    ConstValueRef const first = listed.read_value()[0];
    EXPECT_EQ(first["payloadType"].get_int32(), 0);
    EXPECT_STREQ(first["localizedString"].get_string(), "Message");
}

// In memory the filter sees the answer record: the localized text and the payload type too.
TEST_F(LoggerCommandsTest, an_untranslated_filter_tests_the_answer_record) {
    ASSERT_EQ(start(Kind::Module).result(), ErrorValue::SUCCESS);
    store_messages(3);
    // The closing OR on "sessionId" matches no event; it is there to keep the filter out of SQL.
    // The comparisons before it then decide, and leave out only E2.
    Command listed = command("ListEvents", R"({"filter":[{"path":"localizedString","comparator":"==","value":"Message"},
        {"logic":"AND"},{"path":"payloadType","comparator":"==","value":0},{"logic":"AND"},
        {"path":"name","comparator":"!=","value":"E2"},{"logic":"OR"},
        {"path":"sessionId","comparator":"==","value":"x"}]})");
    run(listed);
    ASSERT_EQ(listed.extension_result(), 0u) << listed.reason();
    EXPECT_EQ(names(listed), (std::vector<std::string>{"E3", "E1"}));
}

TEST_F(LoggerCommandsTest, without_paging_at_most_the_default_page_is_listed) {
    ASSERT_EQ(start(Kind::Module).result(), ErrorValue::SUCCESS);
    // Three more than the default of 500, so the three oldest are cut off.
    store_messages(503);
    Command listed = command("ListEvents");
    run(listed);
    EXPECT_EQ(listed.read_value().size(), 500u);
    EXPECT_EQ(names(listed).front(), "E503");
    // Set while the logger runs: the next list already goes by the new limit, without a restart.
    host_.config["DEFAULT_LIST_LIMIT"] = Value(100);
    // An OR that the SQL cannot take is cut to the page in memory all the same.
    Command filtered = command("ListEvents", R"({"filter":[{"path":"name","comparator":"contains","value":"E"},
        {"logic":"OR"},{"path":"sessionId","comparator":"==","value":"x"}]})");
    run(filtered);
    EXPECT_EQ(filtered.read_value().size(), 100u);
    // The total still counts every match, not the 100 that are returned.
    EXPECT_EQ(member(filtered, "maxEntries"), "503");
}

// The page query that ListEvents runs gives the same rows, in the same order, to Python's sqlite3 reading a
// copy of the database.
TEST_F(LoggerCommandsTest, python_reads_the_page_query_in_the_order_listed) {
    ASSERT_EQ(start(Kind::Core).result(), ErrorValue::SUCCESS);
    store_messages(20, [](int i, MessageFields& fields) {
        // 7 and 20 share no factor, so the 20 names are all different and their order is not that
        // of time: event 1 is N17, event 2 is N24. Adding 10 gives each number two digits, so text
        // order agrees with number order.
        fields.event_name = "N" + std::to_string((i * 7) % 20 + 10);
        // The six multiples of 3 up to 20 go to the other domain, which leaves the 14 matches
        // expected below.
        fields.domain = i % 3 == 0 ? "Other" : "Plant";
    });
    char const* const paging = R"({"limit":5,"offset":2,"orderBy":"name ASC","filterMap":[],
        "filter":[{"path":"domain","comparator":"==","value":"Plant"},{"logic":"AND"},
                  {"path":"severity","comparator":">=","value":1}]})";
    Command listed = command("ListEvents", paging);
    run(listed);
    ASSERT_EQ(listed.extension_result(), 0u) << listed.reason();
    EXPECT_EQ(member(listed, "maxEntries"), "14");
    ASSERT_EQ(listed.read_value().size(), 5u);

    // A second command is built from the same paging, because the first one's has been filled in
    // with the answer.
    Command again = command("ListEvents", paging);
    PagingMetadata metadata(again, Value());
    SqliteLogger::ListQueryTexts texts;
    ASSERT_EQ(SqliteLogger::EventQueryConstruction(nullptr, false).list_query_texts({}, metadata, texts).result(),
              ErrorValue::SUCCESS);
    // If part of the work were left to memory, the query alone would not give the listed page and
    // the comparison would mean nothing.
    ASSERT_TRUE(metadata.filter_in_sql && metadata.order_in_sql && metadata.offset_in_sql);
    std::string const query_file = scratch_.file("query.txt");
    {
        std::ofstream out(query_file);
        // The query comes first, then the locale that run() uses by default, then each parameter
        // as JSON in the order in which it is bound.
        out << texts.page << "\n\"en-US\"\n";
        for (Value const& parameter : texts.parameters) out << json_text(parameter) << "\n";
    }
    std::string const copy = scratch_.file("copy.db");
    // Python opens a copy, so it does not touch the database that the logger still has open.
    std::filesystem::copy_file(scratch_.file("logger.db"), copy);
    std::string const command_line =
        "/usr/bin/python3 " ORVIX_LOGGER_TESTS_DIR "/python/list_query.py " + copy + " " + query_file;
    FILE* const pipe = ::popen(command_line.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512] = {};
    std::string output;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // A script that ends with an error fails the test here, with whatever it printed.
    ASSERT_EQ(::pclose(pipe), 0) << output;
    std::string listed_ids;
    // The filter map holds the ids in listed order, so comparing it with Python's output checks
    // the sort as well as the choice of rows.
    ConstVectorView const ids = (*listed.paging())["filterMap"].get_vector();
    for (auto it = ids.begin(); it != ids.end(); ++it) {
        listed_ids += (listed_ids.empty() ? "" : " ") + std::to_string((*it).get_uint32());
    }
    EXPECT_EQ(output, listed_ids + "\n");
}

TEST_F(LoggerCommandsTest, an_unchanged_subscription_run_answers_without_a_query) {
    ASSERT_EQ(start(Kind::Module).result(), ErrorValue::SUCCESS);
    store_messages(3);
    Context context = session_context("s1", "en-US");
    // The subscription id lets a later run be recognised as a repeat; the calls below go straight
    // to the event listener with this same context.
    context.set_subscription_id(41);
    Command listed = command("ListEvents", R"({"limit":2})");
    IOrvixSrvEventListener* const events = host_.events();
    ASSERT_EQ(events->on_list_events(context, listed), ErrorValue::SUCCESS);
    EXPECT_EQ(listed.read_value().size(), 2u);

    // A run that queried would replace this value.
    auto const sentinel = [&] { listed.set_read_value(Value("untouched")); };
    sentinel();
    // Same session, locale and paging with no new event: the call succeeds, keeps the old value
    // and does not mark the command as changed.
    ASSERT_EQ(events->on_list_events(context, listed), ErrorValue::SUCCESS);
    EXPECT_STREQ(listed.read_value().get_string(), "untouched");
    EXPECT_FALSE(listed.changed());

    // Another locale means other texts, so the same subscription has to be answered afresh.
    Context german = session_context("s1", "de-DE");
    german.set_subscription_id(41);
    ASSERT_EQ(events->on_list_events(german, listed), ErrorValue::SUCCESS);
    EXPECT_EQ(listed.read_value().size(), 2u);

    sentinel();
    // The answer still has two entries because of the limit; that the marker is gone shows that
    // the new event caused a query.
    store_messages(1);
    ASSERT_EQ(events->on_list_events(german, listed), ErrorValue::SUCCESS);
    EXPECT_EQ(listed.read_value().size(), 2u);

    sentinel();
    // Nothing but the unsubscribe has happened since the last run, so a fresh answer means that
    // the remembered state went with the subscription.
    host_.listener<IOrvixSrvSubscriptionListener>(ListenerType::Subscription)->on_unsubscribe(german);
    ASSERT_EQ(events->on_list_events(german, listed), ErrorValue::SUCCESS);
    EXPECT_EQ(listed.read_value().size(), 2u);
}

TEST_F(LoggerCommandsTest, clear_deletes_what_its_match_names_and_nothing_for_a_match_it_cannot_write) {
    ASSERT_EQ(start(Kind::Core).result(), ErrorValue::SUCCESS);
    store_messages(4, [](int i, MessageFields& fields) { fields.domain = i % 2 == 0 ? "Even" : "Odd"; });
    struct Case {
        char const* name;
        char const* write;
        uint32_t result;
        bool done;
        char const* left;
    };
    // The cases share one database and run in this order. The two refusals come first and leave
    // all 4 events, the match on "Even" then removes events 2 and 4, and the last case clears the
    // other 2.
    Case const cases[] = {
        {"the localized text is unknown to Clear", R"({"match":[{"path":"text","comparator":"==","value":"a"}]})", 269,
         false, "4"},
        {"a match that does not parse", R"({"match":[{"path":"name","comparator":"~","value":"a"}]})", 298, false, "4"},
        {"a match written as SQL", R"({"match":[{"path":"domain","comparator":"==","value":"Even"}]})", 0, true, "2"},
        {"no match clears everything", "true", 0, true, "0"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Command cleared = command("Clear");
        cleared.set_write_value(json_value(c.write));
        run(cleared);
        EXPECT_EQ(cleared.extension_result(), c.result) << cleared.reason();
        EXPECT_EQ(cleared.read_value().get_bool(), c.done);
        Rows const left{{c.left}};
        // The copy in memory and the file are counted separately, as a clear has to reach both.
        EXPECT_EQ(memory("SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload"), left);
        EXPECT_EQ(file("SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload"), left);
    }
}

// The alarm-only orderings under their "message::" names put every event alike (messages have none of the
// values), so the list keeps its time order; a sort key that SQL read as a column number failed the list.
TEST_F(LoggerCommandsTest, alarm_only_orderings_of_messages_keep_the_time_order) {
    ASSERT_EQ(start(Kind::Module).result(), ErrorValue::SUCCESS);
    store_messages(3);
    change(make_alarm_event("Plant", "Plant", 7, true, Value(), 4));
    flush();
    std::vector<std::string> const by_time{"AlarmEvent", "E3", "E2", "E1"};
    for (char const* path : {"message::timeCleared", "message::timeConfirmed", "message::id",
                             "message::confirmationState", "message::alarmState", "message::isActive"}) {
        // With all sort keys equal, DESC must not turn the time order round, so both directions
        // expect the same list.
        for (char const* direction : {" ASC", " DESC"}) {
            std::string const paging = std::string(R"({"orderBy":")") + path + direction + "\"}";
            SCOPED_TRACE(paging);
            Command listed = command("ListEvents", paging.c_str());
            run(listed);
            ASSERT_EQ(listed.extension_result(), 0u) << listed.reason();
            EXPECT_EQ(names(listed), by_time);
        }
    }
}

// One level of `count` comparisons joined by `logic`, comparison `i` written by `comparison(i)`.
std::string filter_level(int count, char const* logic, std::function<std::string(int)> const& comparison) {
    // The comparison's text is inserted as it is, so it may be a whole nested level in brackets. A
    // count of 3 gives comparison 0, the logic, comparison 1, the logic, comparison 2.
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += std::string(R"(,{"logic":")") + logic + "\"},";
        text += comparison(i);
    }
    return text + "]";
}

std::string name_comparison(char const* comparator, std::string const& name) {
    // The name is not escaped, so it must not contain quotes or backslashes.
    return std::string(R"({"path":"name","comparator":")") + comparator + R"(","value":")" + name + "\"}";
}

// Each level of a filter may hold as many comparisons as the filter language takes, 4,096, and both the list
// and the clear write them as SQL the database accepts (a chain that long is deeper than its expressions may
// be).
TEST_F(LoggerCommandsTest, a_level_of_4096_comparisons_is_listed_and_cleared) {
    ASSERT_EQ(start(Kind::Core).result(), ErrorValue::SUCCESS);
    store_messages(20, [](int i, MessageFields& fields) { fields.domain = i % 2 == 0 ? "Even" : "Odd"; });
    constexpr int kComparisons = 4096;
    // An OR of equalities that names three events among names that match none.
    std::string const any_of = filter_level(kComparisons, "OR", [](int i) {
        // The matches stand early, in the middle and in the very last place, so a chain cut short
        // would lose E12.
        return name_comparison("==", i == 100 ? "E3" : i == 2000 ? "E7" : i == 4095 ? "E12" : "X" + std::to_string(i));
    });
    // An AND of inequalities that excludes two events, the domain among them.
    std::string const all_of = filter_level(kComparisons, "AND", [](int i) {
        if (i == 0) return std::string(R"({"path":"domain","comparator":"==","value":"Even"})");
        return name_comparison("!=", i == 1 ? "E4" : i == 4095 ? "E18" : "Y" + std::to_string(i));
    });
    struct Case {
        char const* name;
        std::string const& filter;
        std::vector<std::string> listed;
        char const* left;
    };
    // The second case works on what the first has left: 20 - 3 = 17 events, of which the AND
    // matches seven, so 10 remain.
    Case const cases[] = {
        {"OR", any_of, {"E12", "E7", "E3"}, "17"},
        // After the OR's clear: E12 is gone.
        {"AND", all_of, {"E20", "E16", "E14", "E10", "E8", "E6", "E2"}, "10"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Command listed = command("ListEvents", ("{\"filter\":" + c.filter + "}").c_str());
        run(listed);
        ASSERT_EQ(listed.extension_result(), 0u) << listed.reason();
        EXPECT_EQ(names(listed), c.listed);
        // The same filter text serves as the match of the clear, so the list and the deletion have
        // to agree on the events.
        Command cleared = command("Clear");
        cleared.set_write_value(json_value(("{\"match\":" + c.filter + "}").c_str()));
        run(cleared);
        ASSERT_EQ(cleared.extension_result(), 0u) << cleared.reason();
        EXPECT_TRUE(cleared.read_value().get_bool());
        Rows const left{{c.left}};
        EXPECT_EQ(memory("SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload"), left);
        EXPECT_EQ(file("SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload"), left);
    }
}

// A filter nested so deeply, with so many comparisons on each level, that one statement cannot hold it: the
// list filters in memory and answers the right events, the clear refuses it and deletes nothing.
TEST_F(LoggerCommandsTest, a_filter_too_large_for_one_statement_is_listed_in_memory_and_not_cleared) {
    ASSERT_EQ(start(Kind::Core).result(), ErrorValue::SUCCESS);
    store_messages(6);
    constexpr int kLevels = 14;
    constexpr int kPerLevel = 250;
    // Level k: the group of level k+1, OR'd (or AND'd, alternating) with comparisons that never hold (or always
    // do); the innermost level names E5.
    std::string filter = "[" + name_comparison("==", "E5") + "]";
    for (int level = kLevels - 1; level >= 0; --level) {
        bool const is_or = level % 2 == 0;
        std::string const inner = filter;
        filter = filter_level(kPerLevel, is_or ? "OR" : "AND", [&](int i) {
            if (i == 0) return inner;
            // An equality with an unused name adds nothing to an OR, and an inequality takes
            // nothing from an AND, so the whole filter still means "name is E5". Level and
            // position keep the names distinct, as in Z3_7.
            return name_comparison(is_or ? "==" : "!=", "Z" + std::to_string(level) + "_" + std::to_string(i));
        });
    }
    Command listed = command("ListEvents", ("{\"filter\":" + filter + "}").c_str());
    run(listed);
    ASSERT_EQ(listed.extension_result(), 0u) << listed.reason();
    EXPECT_EQ(names(listed), (std::vector<std::string>{"E5"}));
    Command cleared = command("Clear");
    cleared.set_write_value(json_value(("{\"match\":" + filter + "}").c_str()));
    run(cleared);
    // A list can fall back to filtering in memory, but a clear has no such way and must refuse;
    // all six events, E5 included, are still there below.
    EXPECT_EQ(cleared.extension_result(), static_cast<uint32_t>(ErrorValue::INVALID_PARAMETER));
    EXPECT_STREQ(cleared.reason(),
                 "The filter is nested too deeply to be written as one database statement; nothing was cleared.");
    EXPECT_FALSE(cleared.read_value().get_bool());
    EXPECT_EQ(memory("SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload"), (Rows{{"6"}}));
}

TEST_F(LoggerCommandsTest, clear_localizations_has_the_next_list_localize_again) {
    host_.texts["de-DE"] = "Meldung";
    ASSERT_EQ(start(Kind::Core).result(), ErrorValue::SUCCESS);
    store_messages(2);
    Command listed = command("ListEvents");
    // Listing in a locale stores one localized text per listed event, hence two rows.
    run(listed, session_context("s1", "de-DE"));
    EXPECT_EQ(memory("SELECT COUNT(*) FROM event_name_localizations WHERE locale = 'de-DE'"), (Rows{{"2"}}));
    Command cleared = command("ClearLocalizations");
    run(cleared);
    EXPECT_TRUE(cleared.read_value().get_bool());
    // Counted without a locale: the command empties the table for all of them.
    EXPECT_EQ(memory("SELECT COUNT(*) FROM event_name_localizations"), (Rows{{"0"}}));
    // The same command is run again, and the two rows can only come from localizing the events
    // anew.
    run(listed, session_context("s1", "de-DE"));
    EXPECT_EQ(memory("SELECT COUNT(*) FROM event_name_localizations WHERE locale = 'de-DE'"), (Rows{{"2"}}));
}

TEST_F(LoggerCommandsTest, unknown_commands_and_diagnostics) {
    ASSERT_EQ(start(Kind::Module).result(), ErrorValue::SUCCESS);
    Command unknown = command("Compact");
    run(unknown);
    EXPECT_EQ(unknown.extension_result(), 293u);
    // The reason is compared letter for letter, so a change of its wording has to be made here
    // too.
    EXPECT_STREQ(unknown.reason(),
                 "Unkown command. Command handler missing. Please check the version of the extension.");
    store_messages(2);
    Command diagnostics = command("Diagnostics");
    run(diagnostics);
    EXPECT_EQ(diagnostics.extension_result(), 0u);
    ConstValueRef const read = diagnostics.read_value();
    ASSERT_EQ(read.type(), ValueType::Struct);
    EXPECT_EQ(read["allDomains"]["numEvents"].get_int64(), 2);
    // Both counts are 2 because store_messages() flushed the events before the command ran.
    EXPECT_EQ(read["allDomains"]["numPersistentEvents"].get_int64(), 2);
    EXPECT_EQ(read["perDomain"].type(), ValueType::Map);
    // Both messages have the same default domain, so the map has a single entry.
    EXPECT_EQ(read["perDomain"].size(), 1u);
}

}  // namespace
}  // namespace OrvixSrv::Testing
