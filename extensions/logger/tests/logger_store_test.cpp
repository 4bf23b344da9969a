// Events as rows: which database holds what under which id, the entry limit, names cut to their width,
// alarms updated in place, parameters of every type, localizations, and the reader that folds rows back.

#include "logger_fixture.h"

namespace OrvixSrv::Testing {
namespace {

class LoggerStoreTest : public LoggerTest {
protected:
    void SetUp() override { ASSERT_EQ(start().result(), ErrorValue::SUCCESS); }

    static Value parameters(char const* value) {
        Value p;
        p.ensure_object().insert("0", Value(value));
        return p;
    }
    static constexpr char kEvents[] =
        "SELECT id, eventName, extensionSessionId FROM event_with_msg_or_alarm_as_payload ORDER BY id";
    static constexpr char kCount[] = "SELECT value FROM state_variables WHERE name = 'current_log_entry'";
};

TEST_F(LoggerStoreTest, a_persistent_event_lies_in_both_under_one_id_and_a_temporary_one_in_memory_only) {
    MessageFields persistent;
    persistent.event_name = "Kept";
    persistent.parameters = parameters("p");
    MessageFields temporary;
    temporary.event_name = "Passing";
    temporary.received = 2;
    temporary.parameters = parameters("t");
    change(make_message_event(temporary), "run-1");
    change(make_message_event(persistent));
    flush();
    EXPECT_EQ(memory(kEvents), (Rows{{"1", "Passing", "run-1"}, {"2", "Kept", ""}}));
    EXPECT_EQ(file(kEvents), (Rows{{"2", "Kept", ""}}));
    EXPECT_EQ(file("SELECT id, data FROM msg_or_alarm_parameter"), (Rows{{"2", "p"}}));
    EXPECT_EQ(memory(kCount), (Rows{{"2"}}));
    EXPECT_EQ(file(kCount), (Rows{{"1"}}));
    EXPECT_EQ(memory("SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload WHERE pendingChange <> 0"),
              (Rows{{"0"}}));
}

// MAXENTRIES 3: the fourth event takes the place of the oldest, its parameters and localizations go.
TEST_F(LoggerStoreTest, at_the_entry_limit_the_oldest_row_is_reused) {
    stop();
    host_.config["MAXENTRIES"] = Value(3);
    ASSERT_EQ(start().result(), ErrorValue::SUCCESS);
    for (int i = 1; i <= 4; ++i) {
        MessageFields fields;
        fields.event_name = "E" + std::to_string(i);
        // The second is the oldest by time received.
        fields.received = i == 2 ? 1 : 10 * i;
        fields.parameters = parameters(fields.event_name.c_str());
        change(make_message_event(fields));
    }
    flush();
    Rows const expected = {{"1", "E1", ""}, {"2", "E4", ""}, {"3", "E3", ""}};
    EXPECT_EQ(memory(kEvents), expected);
    EXPECT_EQ(file(kEvents), expected);
    EXPECT_EQ(file("SELECT id, data FROM msg_or_alarm_parameter ORDER BY id"),
              (Rows{{"1", "E1"}, {"2", "E4"}, {"3", "E3"}}));
    EXPECT_EQ(file(kCount), (Rows{{"3"}}));
    EXPECT_EQ(memory(kCount), (Rows{{"3"}}));
}

// Reused in place, an oldest row of the other lifetime would leave a persistent event without its row in
// the file, or a temporary event's old row there. It is deleted instead and the event gets a new row.
TEST_F(LoggerStoreTest, an_oldest_row_of_the_other_lifetime_is_deleted_not_reused) {
    stop();
    host_.config["MAXENTRIES"] = Value(2);
    ASSERT_EQ(start().result(), ErrorValue::SUCCESS);
    struct Step {
        char const* name;
        char const* extension_session_id;
    };
    // T1 (temporary, oldest) and P1 fill the table; P2 replaces T1; T2 replaces P1.
    for (Step const step : {Step{"T1", "run"}, Step{"P1", ""}, Step{"P2", ""}, Step{"T2", "run"}}) {
        MessageFields fields;
        fields.event_name = step.name;
        static int received = 0;
        fields.received = ++received;
        fields.parameters = parameters(step.name);
        change(make_message_event(fields), step.extension_session_id);
    }
    flush();
    EXPECT_EQ(memory(kEvents), (Rows{{"3", "P2", ""}, {"4", "T2", "run"}}));
    EXPECT_EQ(file(kEvents), (Rows{{"3", "P2", ""}}));
    EXPECT_EQ(file("SELECT id, data FROM msg_or_alarm_parameter"), (Rows{{"3", "P2"}}));
    EXPECT_EQ(file(kCount), (Rows{{"1"}}));
    EXPECT_EQ(memory(kCount), (Rows{{"2"}}));
}

TEST_F(LoggerStoreTest, without_room_for_an_oldest_row_every_store_fails) {
    stop();
    host_.config["MAXENTRIES"] = Value(0);
    ASSERT_EQ(start().result(), ErrorValue::SUCCESS);
    ResultPair const stored = core_->store_now(make_message_event({}), "");
    EXPECT_EQ(stored.result(), ErrorValue::DATABASE);
    EXPECT_STREQ(stored.text(), "no more rows available");
    EXPECT_TRUE(memory(kEvents).empty());
}

TEST_F(LoggerStoreTest, names_are_cut_to_the_width_and_removal_finds_them_cut) {
    stop();
    host_.config["MAXENTRYLENGTH"] = Value(4);
    ASSERT_EQ(start().result(), ErrorValue::SUCCESS);
    MessageFields fields;
    fields.event_name = "abcdef";
    fields.message_name = "uvwxyz";
    fields.session_id = "ABCDEFGHIJK";
    Event const event = make_message_event(fields);
    change(event, "run");
    MessageFields short_session;
    short_session.session_id = "abc";
    short_session.received = 5;
    change(make_message_event(short_session));
    flush();
    EXPECT_EQ(memory("SELECT eventName, payloadName, sessionid FROM event_with_msg_or_alarm_as_payload ORDER BY id"),
              (Rows{{"abcd", "uvwx", "ABCDEFGH..."}, {"Even", "Mess", "abc..."}}));
    ASSERT_EQ(host_.events()->on_remove_event(Context("Plant"), event, String("run")), ErrorValue::SUCCESS);
    EXPECT_EQ(memory("SELECT eventName FROM event_with_msg_or_alarm_as_payload"), (Rows{{"Even"}}));
}

TEST_F(LoggerStoreTest, removal_matches_every_column_and_touches_memory_only) {
    MessageFields fields;
    fields.message_domain = "";
    Event const event = make_message_event(fields);
    change(event, "run");
    change(event);
    flush();
    struct Case {
        char const* name;
        char const* extension_session_id;
        std::function<void(Event&)> alter;
        std::size_t left;
    };
    std::vector<Case> const cases = {
        {"other session id", "other", [](Event&) {}, 2},
        {"other severity", "run", [](Event& e) { e.payload().get_message().set_severity(Severity::Info); }, 2},
        {"other time raised", "run", [](Event& e) { e.payload().get_message().set_time_raised(Timestamp(77)); }, 2},
        {"other event name", "run", [](Event& e) { e.set_name("Other"); }, 2},
        // The message has no domain of its own: it is found under the event's, as it was stored.
        {"all alike", "run", [](Event&) {}, 1},
        {"persistent rows stay", "", [](Event&) {}, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Event removed(event);
        c.alter(removed);
        ASSERT_EQ(host_.events()->on_remove_event(Context("Plant"), removed, String(c.extension_session_id)),
                  ErrorValue::SUCCESS);
        EXPECT_EQ(memory(kEvents).size(), c.left);
    }
    EXPECT_EQ(file(kEvents).size(), 1U);
}

TEST_F(LoggerStoreTest, a_temporary_alarm_is_removed_by_its_domain_and_id) {
    Event const alarm = make_alarm_event("Plant", "", 3, true, Value(), 1);
    change(alarm, "run");
    change(make_alarm_event("Plant", "", 4, true, Value(), 2), "run");
    flush();
    ASSERT_EQ(host_.events()->on_remove_event(Context("Plant"), alarm, String("other")), ErrorValue::SUCCESS);
    EXPECT_EQ(memory("SELECT alarmId FROM event_with_msg_or_alarm_as_payload ORDER BY id"), (Rows{{"3"}, {"4"}}));
    ASSERT_EQ(host_.events()->on_remove_event(Context("Plant"), alarm, String("run")), ErrorValue::SUCCESS);
    EXPECT_EQ(memory("SELECT alarmId FROM event_with_msg_or_alarm_as_payload"), (Rows{{"4"}}));
}

// Raised, then cleared: one row, updated in place; the parameter rows are rewritten only when they changed.
TEST_F(LoggerStoreTest, an_alarm_keeps_one_row_and_rewrites_changed_parameters_only) {
    struct Step {
        bool active;
        char const* value;
        bool parameters_rewritten;
    };
    // Counts the parameter rows the file receives.
    file_exec(scratch_.file("logger.db"),
              "CREATE TABLE parameter_writes (n INTEGER); INSERT INTO parameter_writes VALUES (0); CREATE TRIGGER "
              "count_writes AFTER INSERT ON msg_or_alarm_parameter BEGIN UPDATE parameter_writes SET n = n + 1; END;");
    int writes = 0;
    int64_t received = 1;
    for (Step const step : {Step{true, "hot", true}, Step{false, "hot", false}, Step{false, "cold", true}}) {
        SCOPED_TRACE(step.value);
        // The alarm has no domain of its own: it is found under the event's domain it was stored with.
        change(make_alarm_event("Plant", "", 7, step.active, parameters(step.value), received++));
        flush();
        Rows const rows = file("SELECT id, isActive, domain, alarmId FROM event_with_msg_or_alarm_as_payload");
        EXPECT_EQ(rows, (Rows{{"1", step.active ? "1" : "0", "Plant", "7"}}));
        EXPECT_EQ(memory("SELECT id, isActive FROM event_with_msg_or_alarm_as_payload"),
                  (Rows{{"1", step.active ? "1" : "0"}}));
        EXPECT_EQ(file("SELECT data FROM msg_or_alarm_parameter"), (Rows{{step.value}}));
        if (step.parameters_rewritten) ++writes;
        EXPECT_EQ(file("SELECT n FROM parameter_writes"), (Rows{{std::to_string(writes)}}));
    }
    // Another id, or another domain, is another alarm.
    change(make_alarm_event("Plant", "", 8, true, Value(), received++));
    change(make_alarm_event("Plant", "Line", 7, true, Value(), received++));
    flush();
    EXPECT_EQ(file(kEvents).size(), 3U);
}

// A client has no alarm provider: it confirms its alarm by sending it again, same domain and id, with
// confirmationState 3 and timeConfirmed. The row shows it confirmed and keeps when it was raised and received.
TEST_F(LoggerStoreTest, an_alarm_sent_again_confirmed_confirms_its_row) {
    // The event as CreateEvent makes it of the client's object.
    auto const client_event = [](char const* received, char const* confirmation) {
        Value event = json_value(std::string(R"({"name": "LINE_ALARM", "domain": "Line", "timeReceived": ")") +
                                 received + R"(", "payloadType": 1, "payload": {"name": "OVERHEAT", "domain": "Line",
                                 "id": 7, "severity": 3, "timeRaised": "2024-05-01T10:00:00Z", "params": {"0": "hot"},
                                 )" +
                                 confirmation + "}}");
        ValueRef(event).convert(ValueType::Event);
        EXPECT_EQ(event.type(), ValueType::Event);
        return Event(ConstValueRef(event).get_event());
    };
    constexpr char kRow[] = "SELECT alarmConfirmationState, alarmTimeConfirmed, timeRaised, timeReceived FROM "
                            "event_with_msg_or_alarm_as_payload";
    constexpr char kRaised[] = "1714557600000000000";
    change(client_event("2024-05-01T10:00:00Z", R"("confirmationState": 2)"));
    flush();
    EXPECT_EQ(file(kRow), (Rows{{"2", "0", kRaised, kRaised}}));

    change(client_event("2024-05-01T10:05:00Z", R"("confirmationState": 3, "timeConfirmed": "2024-05-01T10:05:00Z")"));
    flush();
    EXPECT_EQ(file(kRow), (Rows{{"3", "1714557900000000000", kRaised, kRaised}}));
    EXPECT_EQ(memory(kRow), file(kRow));
    EXPECT_EQ(file("SELECT data FROM msg_or_alarm_parameter"), (Rows{{"hot"}}));
}

// Diverging ids would leave a persistent event under two ids: the store is refused and rolled back.
TEST_F(LoggerStoreTest, diverging_insert_ids_roll_back_with_unexpected) {
    // Added after the start, so the in-memory copy lacks it: the file silently drops the row, and its last
    // insert id stays behind the in-memory one.
    file_exec(scratch_.file("logger.db"),
              "CREATE TRIGGER drop_skip BEFORE INSERT ON event_with_msg_or_alarm_as_payload WHEN NEW.eventName = "
              "'skip' BEGIN SELECT RAISE(IGNORE); END;");
    MessageFields skip;
    skip.event_name = "skip";
    ResultPair const stored = core_->store_now(make_message_event(skip), "");
    EXPECT_EQ(stored.result(), ErrorValue::UNEXPECTED);
    EXPECT_STREQ(stored.text(),
                 "the insert ids of the in-memory database and the persistent database should be identical");
    EXPECT_TRUE(memory(kEvents).empty());
    // Through the intake the writer survives it, and the next event gets the id the rolled-back one had.
    change(make_message_event(skip));
    change(make_message_event({}));
    flush();
    EXPECT_EQ(memory(kEvents), (Rows{{"1", "Event", ""}}));
    EXPECT_EQ(file(kEvents), (Rows{{"1", "Event", ""}}));
}

// A batch that fails is stored again one event at a time: the bad event loses only itself.
TEST_F(LoggerStoreTest, a_bad_event_loses_only_itself) {
    // Only the file refuses it (the in-memory copy was made before the trigger existed).
    file_exec(scratch_.file("logger.db"),
              "CREATE TRIGGER refuse_bad BEFORE INSERT ON event_with_msg_or_alarm_as_payload WHEN NEW.eventName = "
              "'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    int64_t received = 1;
    for (char const* name : {"good1", "bad", "good2"}) {
        MessageFields fields;
        fields.event_name = name;
        fields.received = received++;
        change(make_message_event(fields));
    }
    flush();
    EXPECT_EQ(file("SELECT eventName FROM event_with_msg_or_alarm_as_payload ORDER BY id"),
              (Rows{{"good1"}, {"good2"}}));
    EXPECT_EQ(memory("SELECT eventName FROM event_with_msg_or_alarm_as_payload ORDER BY id"),
              (Rows{{"good1"}, {"good2"}}));
    // The loss is counted, not retried: the event, not the database, is at fault.
    Value all;
    core_->diagnostics().all_domains(all);
    EXPECT_EQ(all["numDroppedEvents"].get_int32(), 1);
    EXPECT_EQ(all["numUnwrittenEvents"].get_int32(), 0);
    EXPECT_STREQ(all["lastWriteError"].get_string(), "constraint failed");
}

Value every_type() {
    Value p;
    ObjectView const members = p.ensure_object();
    members.insert("null", Value());
    members.insert("bool", Value(true));
    members.insert("int", Value(-7));
    members.insert("double", Value(2.5));
    members.insert("string", Value("text"));
    Value vector;
    vector.ensure_vector() << Value(1);
    members.insert("vector", vector);
    Value map;
    map.ensure_object().insert("inner", Value("x"));
    members.insert("map", map);
    std::vector<uint8_t> const bytes = {1, 0, 2};
    Value binary;
    binary.set(BinaryView{bytes.size(), bytes.data()});
    members.insert("binary", binary);
    Value empty_binary;
    empty_binary.set(BinaryView{0, nullptr});
    members.insert("empty binary", empty_binary);
    members.insert("int64", Value(static_cast<long long>(-(1LL << 40))));
    members.insert("time", Value(Timestamp(123456789)));
    members.insert("span", Value(Timespan(-42)));
    members.insert("uint64", Value(static_cast<unsigned long long>(~0ULL)));
    members.insert("uint32", Value(static_cast<unsigned int>(4000000000U)));
    Message message;
    message.set_name("Inner");
    members.insert("message", Value(static_cast<ConstMessageView>(message)));
    return p;
}

TEST_F(LoggerStoreTest, parameters_of_every_type_read_back) {
    MessageFields fields;
    fields.parameters = every_type();
    ASSERT_EQ(core_->store_now(make_message_event(fields), "").result(), ErrorValue::SUCCESS);
    SqliteStatement query(
        core_->databases().memory(),
        SqliteLogger::with_parameters_join("SELECT *, '' AS localizedName FROM event_with_msg_or_alarm_as_payload",
                                           "ORDER BY tmp.id, position"));
    std::vector<Event> read;
    ResultPair const result =
        SqliteLogger::read_event_rows(query, [&](Event& event, std::string const&, int32_t, EventLifetime) {
            read.push_back(event);
            return ResultPair();
        });
    ASSERT_EQ(result.result(), ErrorValue::SUCCESS);
    ASSERT_EQ(read.size(), 1U);
    ConstObjectView const expected = ConstValueRef(fields.parameters).get_object();
    ConstValueRef const got = read[0].payload().get_message().parameters();
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        SCOPED_TRACE(it.name());
        ConstValueRef const value = got[it.name()];
        EXPECT_EQ(value.type(), (*it).type());
        EXPECT_TRUE(Value(value) == Value(*it)) << json_text(value);
    }
    EXPECT_EQ(got.size(), expected.size());
    // A Null parameter is stored as its own name.
    EXPECT_EQ(memory("SELECT data FROM msg_or_alarm_parameter WHERE name = 'null'"), (Rows{{"null"}}));
}

// The reader folds each run of rows with one id into one event.
TEST_F(LoggerStoreTest, each_run_of_rows_with_one_id_is_one_event) {
    struct Case {
        char const* name;
        std::vector<std::pair<int, char const*>> rows;    // id and parameter name (null: no parameter)
        std::vector<std::pair<int, std::size_t>> events;  // id and number of parameters
    };
    std::vector<Case> const cases = {
        {"ids 7, 5, 7", {{7, "a"}, {5, "a"}, {7, "b"}}, {{7, 1}, {5, 1}, {7, 1}}},
        {"three parameters then another event", {{7, "a"}, {7, "b"}, {7, "c"}, {5, nullptr}}, {{7, 3}, {5, 0}}},
        {"no rows", {}, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SqliteDatabase scratch;
        scratch.open(":memory:", false);
        ASSERT_FALSE(
            scratch.exec("CREATE TABLE r (id, extensionSessionId, localizedName, payloadType, severity, eventName, "
                         "payloadName, eventDomain, domain, timeRaised, timeReceived, alarmTimeCleared, "
                         "alarmTimeConfirmed, alarmConfirmationState, alarmState, isActive, alarmId, name, type, "
                         "data)",
                         true));
        for (auto const& [id, name] : c.rows) {
            std::string const parameter = name == nullptr ? "NULL, NULL, NULL" : std::string("'") + name + "', 4, 'v'";
            std::string const sql = "INSERT INTO r VALUES (" + std::to_string(id) +
                                    ", '', '', 3, 1, 'E', 'M', 'D', 'D', 1, 2, NULL, NULL, NULL, NULL, NULL, NULL, " +
                                    parameter + ")";
            ASSERT_FALSE(scratch.exec(sql.c_str(), true));
        }
        std::vector<std::pair<int, std::size_t>> seen;
        {
            SqliteStatement query(scratch, "SELECT * FROM r ORDER BY rowid");
            ASSERT_EQ(SqliteLogger::read_event_rows(query,
                                                    [&](Event& event, std::string const&, int32_t id, EventLifetime) {
                                                        seen.emplace_back(
                                                            id, event.payload().get_message().parameters().size());
                                                        return ResultPair();
                                                    })
                          .result(),
                      ErrorValue::SUCCESS);
        }
        EXPECT_EQ(seen, c.events);
        scratch.close();
    }
}

// Texts are stored only for locales whose stored events are all localized and that an open session uses.
TEST_F(LoggerStoreTest, localizations_follow_the_open_sessions) {
    host_.texts = {{"de", "Hallo"}, {"fr", "Salut"}};
    constexpr char kTexts[] = "SELECT id, locale, data FROM event_name_localizations ORDER BY id, locale";
    // No open session: no text, and the set of localized locales empties.
    core_->localized_locales().insert("de");
    change(make_message_event({}));
    flush();
    EXPECT_TRUE(memory(kTexts).empty());
    EXPECT_FALSE(core_->localized_locales().contains("de"));

    ASSERT_EQ(host_.sessions()->on_login(session_context("s1", "de")), ErrorValue::SUCCESS);
    ASSERT_EQ(host_.sessions()->on_login(session_context("s2", "fr")), ErrorValue::SUCCESS);
    core_->localized_locales().insert("de");
    MessageFields second;
    second.received = 2;
    change(make_message_event(second));
    change(make_message_event(second), "run");
    flush();
    // Only "de" is in the set; the temporary event's text lies in memory only.
    EXPECT_EQ(memory(kTexts), (Rows{{"2", "de", "Hallo:Message"}, {"3", "de", "Hallo:Message"}}));
    EXPECT_EQ(file(kTexts), (Rows{{"2", "de", "Hallo:Message"}}));

    // A logout forgets the locale: the next event gets no text.
    ASSERT_EQ(host_.sessions()->on_logout(session_context("s1", "de")), ErrorValue::SUCCESS);
    MessageFields third;
    third.received = 3;
    change(make_message_event(third));
    flush();
    EXPECT_EQ(memory(kTexts).size(), 2U);
}

TEST_F(LoggerStoreTest, the_session_log_keeps_at_most_maxentries_rows) {
    stop();
    host_.config["MAXENTRIES"] = Value(2);
    ASSERT_EQ(start().result(), ErrorValue::SUCCESS);
    IOrvixSrvSessionListener* const sessions = host_.sessions();
    ASSERT_EQ(sessions->on_login(session_context("first-session", "en", "ann")), ErrorValue::SUCCESS);
    ASSERT_EQ(sessions->on_logout(session_context("first-session", "en", "ann")), ErrorValue::SUCCESS);
    ASSERT_EQ(sessions->on_close_session(session_context("first-session", "en", "ann")), ErrorValue::SUCCESS);
    ASSERT_EQ(sessions->on_login(session_context("abcde", "en", "bob")), ErrorValue::SUCCESS);
    Rows const rows = file("SELECT sessionid, user, action FROM sessions ORDER BY id");
    ASSERT_EQ(rows.size(), 2U);
    // Two rows; the third record overwrote the oldest (all three fall in one second, so either row may be it).
    EXPECT_TRUE((rows == Rows{{"abcde...", "bob", "0"}, {"first-se...", "ann", "1"}}) ||
                (rows == Rows{{"first-se...", "ann", "0"}, {"abcde...", "bob", "0"}}))
        << rows.size();
    EXPECT_TRUE(memory("SELECT * FROM sessions").empty());
}

}  // namespace
}  // namespace OrvixSrv::Testing
