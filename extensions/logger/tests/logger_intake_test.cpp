// Deliveries of temporary events through on_receive, the state machine of extension session IDs, the
// localized-locale set, and the queue between on_change and the databases.

#include <thread>

#include "logger_fixture.h"
#include "patience.h"

namespace OrvixSrv::Testing {
namespace {

using SqliteLogger::ExtensionSessionStep;

Value batch(std::vector<std::string> const& names) {
    Value events;
    VectorView const elements = events.ensure_vector();
    int64_t received = 100;
    for (std::string const& name : names) {
        MessageFields fields;
        fields.event_name = name;
        fields.domain = "Line";
        fields.message_domain = "Line";
        fields.received = received++;
        elements << Value(static_cast<ConstEventView>(make_message_event(fields)));
    }
    // Not an event: skipped.
    elements << Value("noise");
    return events;
}

class LoggerIntakeTest : public LoggerTest {
protected:
    void SetUp() override { ASSERT_EQ(start().result(), ErrorValue::SUCCESS); }

    ErrorValue deliver(char const* id, std::vector<std::string> const& names) {
        return host_.events()->on_receive(Context("Line"), String(id), batch(names));
    }
    Rows line_events() {
        return memory(
            "SELECT eventName, extensionSessionId FROM event_with_msg_or_alarm_as_payload WHERE domain = 'Line' "
            "ORDER BY id");
    }
};

TEST_F(LoggerIntakeTest, a_new_delivery_replaces_the_domains_temporary_events) {
    MessageFields persistent;
    persistent.domain = "Line";
    persistent.message_domain = "Line";
    persistent.event_name = "kept";
    change(make_message_event(persistent));
    ASSERT_EQ(deliver("A", {"a1", "a2"}), ErrorValue::SUCCESS);
    EXPECT_EQ(line_events(), (Rows{{"kept", ""}, {"a1", "A"}, {"a2", "A"}}));
    ASSERT_EQ(deliver("B", {"b1"}), ErrorValue::SUCCESS);
    EXPECT_EQ(line_events(), (Rows{{"kept", ""}, {"b1", "B"}}));
    EXPECT_EQ(core_->extension_session_ids().current_ids(), (std::vector<std::string>{"B"}));
    EXPECT_TRUE(file("SELECT * FROM event_with_msg_or_alarm_as_payload WHERE extensionSessionId <> ''").empty());
    // The same ID again is refused before anything is deleted.
    EXPECT_EQ(deliver("B", {"b2"}), ErrorValue::UNEXPECTED);
    EXPECT_EQ(line_events(), (Rows{{"kept", ""}, {"b1", "B"}}));
    EXPECT_EQ(host_.events()->on_receive(Context(""), String("C"), batch({"c"})), ErrorValue::UNEXPECTED);

    std::vector<std::string> const expected = {
        "OnReceive: Waiting", "OnReceive: Deleting outdated events", "OnReceive: Collecting event localizations",
        "OnReceive: Starting database transaction",
        // Every element counts, the one that is no event too.
        "OnReceive: Storing 3 event(s)", "OnReceive: Committing database transaction", "OnReceive: Done"};
    ASSERT_GE(host_.traces.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(host_.traces.begin(), host_.traces.begin() + 7), expected);
}

// B starts waiting while A is storing: A stops before its next event and rolls back, B takes over.
TEST_F(LoggerIntakeTest, a_waiting_delivery_stops_the_one_that_stores) {
    // A locale in the set that the events bring no text for makes the store ask the host while it runs,
    // which is where B is started.
    ASSERT_EQ(host_.sessions()->on_login(session_context("s1", "de")), ErrorValue::SUCCESS);
    core_->localized_locales().insert("de");
    std::atomic<bool> started{false};
    std::thread second;
    ErrorValue second_result = ErrorValue::SUCCESS;
    host_.on_localize = [&](Context const&, ILocalizable*) {
        if (second.joinable() || std::this_thread::get_id() == std::thread::id()) return;
        if (started.exchange(true)) return;
        second = std::thread([&] { second_result = deliver("B", {"b1"}); });
        while (!core_->extension_session_ids().is_change_waiting("Line")) std::this_thread::yield();
    };
    // The localizing in the store runs only once the first event is in; the second never is.
    EXPECT_EQ(deliver("A", {"a1", "a2", "a3"}), ErrorValue::IGNORE);
    ASSERT_TRUE(started);
    second.join();
    EXPECT_EQ(second_result, ErrorValue::SUCCESS);
    EXPECT_EQ(line_events(), (Rows{{"b1", "B"}}));
    EXPECT_EQ(core_->extension_session_ids().current_ids(), (std::vector<std::string>{"B"}));
    // A failed: it is no longer current, so it may come again.
    host_.on_localize = nullptr;
    EXPECT_EQ(deliver("A", {"a4"}), ErrorValue::SUCCESS);
    EXPECT_EQ(line_events(), (Rows{{"a4", "A"}}));
}

TEST_F(LoggerIntakeTest, extension_session_ids_refuse_out_of_order_steps) {
    SqliteLogger::ExtensionSessionIds& ids = core_->extension_session_ids();
    struct Step {
        char const* id;
        char const* domain;
        ExtensionSessionStep step;
        char const* refusal;  // empty: SUCCESS
    };
    std::vector<Step> const steps = {
        {"", "D", ExtensionSessionStep::Waiting, "Extension session ID and domain name must not be empty."},
        {"A", "", ExtensionSessionStep::Waiting, "Extension session ID and domain name must not be empty."},
        {"A", "D", ExtensionSessionStep::Storing, "Invalid state transition of extension session ID."},
        {"A", "D", ExtensionSessionStep::DeletingOutdated, "Invalid state transition of extension session ID."},
        {"A", "D", ExtensionSessionStep::Waiting, ""},
        {"A", "D", ExtensionSessionStep::Waiting,
         "Another thread is already waiting to make the same extension session ID change."},
        {"A", "D", ExtensionSessionStep::DeletingOutdated, ""},
        {"A", "D", ExtensionSessionStep::Stored, ""},
        {"A", "D", ExtensionSessionStep::Storing, "Invalid state transition of extension session ID."},
        {"A", "D", ExtensionSessionStep::Waiting, "Receiving current extension session ID again."},
        {"B", "D", ExtensionSessionStep::Failed, ""},
        {"A", "D", ExtensionSessionStep::Failed, ""},
        {"A", "D", ExtensionSessionStep::Waiting, ""},
    };
    for (Step const& step : steps) {
        SCOPED_TRACE(std::string(step.id) + "/" + step.domain + "/" + std::to_string(static_cast<int>(step.step)));
        ResultPair const result = ids.transition(step.id, step.domain, step.step);
        EXPECT_EQ(result.result(), step.refusal[0] == '\0' ? ErrorValue::SUCCESS : ErrorValue::UNEXPECTED);
        EXPECT_STREQ(result.text(), step.refusal);
    }
    EXPECT_TRUE(ids.is_change_waiting("D"));
    EXPECT_FALSE(ids.is_change_waiting(""));
    EXPECT_EQ(ids.current_ids(), (std::vector<std::string>{""}));
}

TEST_F(LoggerIntakeTest, the_localized_locale_set_narrows_and_reports_what_is_missing) {
    SqliteLogger::LocalizedLocales set;
    EXPECT_FALSE(set.contains("de"));
    for (char const* locale : {"de", "en", "fr", ""}) set.insert(locale);
    EXPECT_EQ(set.retain({"en", "ja", ""}), (std::set<std::string>{"", "en"}));
    EXPECT_FALSE(set.contains("de"));
    EXPECT_EQ(set.difference({{"en", "text"}}), (std::set<std::string>{""}));
    EXPECT_TRUE(set.contains("en"));
    set.clear();
    EXPECT_TRUE(set.retain({"en"}).empty());
}

// Events arrive faster than one commit each; every one is stored, in order, none dropped.
TEST_F(LoggerIntakeTest, a_burst_is_stored_whole_and_in_order) {
    constexpr int kThreads = 4;
    constexpr int kEach = 3000;
    stop();
    host_.config["MAXENTRIES"] = Value(kThreads * kEach);
    ASSERT_EQ(start().result(), ErrorValue::SUCCESS);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                MessageFields fields;
                fields.event_name = "T" + std::to_string(t);
                fields.received = i + 1;
                Value p;
                p.ensure_object().insert("i", Value(i));
                fields.parameters = p;
                Event const event = make_message_event(fields);
                EXPECT_EQ(host_.events()->on_change(Context("Plant"), event, String("")), ErrorValue::SUCCESS);
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    flush();
    EXPECT_EQ(file("SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload WHERE pendingChange = 0"),
              (Rows{{std::to_string(kThreads * kEach)}}));
    EXPECT_EQ(file("SELECT COUNT(*) FROM msg_or_alarm_parameter"), (Rows{{std::to_string(kThreads * kEach)}}));
    // Each sender's events in the order it sent them.
    for (int t = 0; t < kThreads; ++t) {
        Rows const order =
            file("SELECT COUNT(*) FROM (SELECT id, timeReceived, LAG(timeReceived) OVER (ORDER BY id) AS "
                 "before FROM event_with_msg_or_alarm_as_payload WHERE eventName = 'T" +
                 std::to_string(t) + "') WHERE before IS NOT NULL AND before >= timeReceived");
        EXPECT_EQ(order, (Rows{{"0"}})) << t;
    }
    EXPECT_EQ(memory("SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload"),
              (Rows{{std::to_string(kThreads * kEach)}}));
}

// With the writer held up, the queue fills to its bound; then on_change waits instead of dropping events.
TEST_F(LoggerIntakeTest, a_full_queue_makes_on_change_wait_and_drops_nothing) {
    constexpr int kSent = 102000;
    stop();
    host_.config["MAXENTRIES"] = Value(kSent);
    ASSERT_EQ(start().result(), ErrorValue::SUCCESS);
    Event const event = make_message_event({});
    std::atomic<int> sent{0};
    // The writer needs the pair's mutex for every batch.
    std::unique_lock<std::mutex> held(core_->databases().mutex());
    std::thread sender([&] {
        for (int i = 0; i < kSent; ++i) {
            host_.events()->on_change(Context("Plant"), event, String(""));
            ++sent;
        }
    });
    // A slow sender is not a waiting one: first it must have got past the bound, then stand still.
    while (sent.load() <= 100000 && sent.load() < kSent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int last = -1;
    while (sent.load() != last) {
        last = sent.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // The queue's 100,000 and the at most 1,000 of the batch the writer took before it stalled.
    EXPECT_GT(last, 100000);
    EXPECT_LE(last, 101000);
    held.unlock();
    sender.join();
    flush();
    EXPECT_EQ(file("SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload WHERE pendingChange = 0"),
              (Rows{{std::to_string(kSent)}}));
}

// A single event does not wait for a batch to fill: it is committed within the batch window.
TEST_F(LoggerIntakeTest, a_lone_event_is_committed_without_a_flush) {
    change(make_message_event({}));
    auto const deadline = std::chrono::steady_clock::now() + OrvixSrv::Testing::kPatience;
    while (file("SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload").at(0).at(0) != "1" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(file("SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload"), (Rows{{"1"}}));
}

// Shutdown stores what is still queued before the statements and the file are closed.
TEST_F(LoggerIntakeTest, shutdown_stores_what_is_queued) {
    for (int i = 0; i < 500; ++i) {
        MessageFields fields;
        fields.received = i + 1;
        change(make_message_event(fields));
    }
    stop();
    EXPECT_EQ(file("SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload WHERE pendingChange = 0"), (Rows{{"500"}}));
}

// A file that takes no more pages answers every write as a full disk does ("database or disk is full"):
// the events go to memory alone, where ListEvents lists them with the others at once, the file gets each of
// them once it takes writes again, and the episode is told once as it begins and once as it ends.
class LoggerFullFileTest : public LoggerIntakeTest {
protected:
    static constexpr char kStored[] = "SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload WHERE pendingChange = 0";
    // Every stored row, whole, in the order of its id.
    static constexpr char kEventRows[] = "SELECT * FROM event_with_msg_or_alarm_as_payload ORDER BY id";
    static constexpr char kParameterRows[] = "SELECT * FROM msg_or_alarm_parameter ORDER BY id, position";
    static constexpr char kTextRows[] = "SELECT * FROM event_name_localizations ORDER BY id, locale";
    static constexpr char kCount[] = "SELECT value FROM state_variables WHERE name = 'current_log_entry'";

    // Taken between two of the writer's transactions.
    void set_file_full(bool full) {
        std::lock_guard<std::mutex> const between(core_->databases().mutex());
        sqlite3* const connection = core_->databases().persistent().handle();
        std::string const pages = full ? query_rows(connection, "PRAGMA page_count").at(0).at(0) : "1000000000";
        query_rows(connection, "PRAGMA max_page_count = " + pages);
    }

    // Each event needs pages of its own: its parameter is larger than a page.
    void send_events(int count, int64_t first_received = 1) {
        Value p;
        p.ensure_object().insert("0", Value(std::string(5000, 'x')));
        for (int i = 0; i < count; ++i) {
            MessageFields fields;
            fields.event_name = "E" + std::to_string(first_received + i);
            fields.received = first_received + i;
            fields.parameters = p;
            change(make_message_event(fields));
        }
        flush();
    }

    std::string stored_in_file() { return file(kStored).at(0).at(0); }

    Value figures() {
        Value all;
        core_->diagnostics().all_domains(all);
        return all;
    }
    int32_t unwritten() { return figures()["numUnwrittenEvents"].get_int32(); }

    // The names ListEvents answers in the context's locale, as a client asks for them.
    std::vector<std::string> listed(Context const& context = session_context("s1", "en-US")) {
        Command command("ListEvents");
        command.mapper()->set_mapping("ListEvents");
        *command.paging() = Testing::json_value(R"({"limit":1000})");
        CommandGroup group(kLoggerDomain);
        group.add(command);
        host_.listener<IOrvixSrvRequestListener>(ListenerType::Request)->on_request(context, &group);
        EXPECT_EQ(group[0]->extension_result(), 0u) << group[0]->reason();
        std::vector<std::string> names;
        ConstVectorView const list = group[0]->read_value().get_vector();
        for (auto it = list.begin(); it != list.end(); ++it) names.emplace_back((*it)["name"].get_string());
        return names;
    }

    // The parameters after "0" of each message of that name the logger sent, joined as "1|2".
    std::vector<std::string> told(char const* name) {
        std::lock_guard<std::mutex> const lock(host_.mutex);
        std::vector<std::string> found;
        for (Message const& message : host_.sent_messages) {
            if (std::string(message.name()) != name) continue;
            ConstValueRef const parameters = message.parameters();
            std::string joined;
            for (int i = 1; parameters.get_object().find(std::to_string(i).c_str()) != parameters.get_object().end();
                 ++i) {
                joined += (i > 1 ? "|" : "") + std::string(parameters[std::to_string(i).c_str()].get_string());
            }
            found.push_back(joined);
        }
        return found;
    }

    // The file holds exactly what memory holds: every row of the three tables and the row count.
    void expect_file_as_memory() {
        for (char const* sql : {kEventRows, kParameterRows, kTextRows, kCount}) {
            SCOPED_TRACE(sql);
            EXPECT_EQ(file(sql), memory(sql));
        }
    }
};

TEST_F(LoggerFullFileTest, events_are_listed_at_once_and_reach_the_file_once_it_takes_writes) {
    send_events(2);
    set_file_full(true);
    send_events(131, 3);
    EXPECT_EQ(stored_in_file(), "2");
    // Every event is listed the moment it is handed over, the held ones with the others, newest first.
    std::vector<std::string> const names = listed();
    ASSERT_EQ(names.size(), 133u);
    EXPECT_EQ(names.front(), "E133");
    EXPECT_EQ(names.back(), "E1");
    Value all = figures();
    EXPECT_EQ(all["numUnwrittenEvents"].get_int32(), 131);
    EXPECT_EQ(all["numDroppedEvents"].get_int32(), 0);
    EXPECT_EQ(all["numEvents"].get_int32(), 133);
    EXPECT_EQ(all["numPersistentEvents"].get_int32(), 2);
    EXPECT_STREQ(all["lastWriteError"].get_string(), "database or disk is full");
    EXPECT_EQ(told("EVENTS_NOT_WRITTEN"), (std::vector<std::string>{"database or disk is full"}));

    set_file_full(false);
    EXPECT_TRUE(eventually([&] { return unwritten() == 0; })) << unwritten();
    EXPECT_EQ(stored_in_file(), "133");
    EXPECT_TRUE(eventually([&] { return !told("EVENTS_WRITTEN_AGAIN").empty(); }));
    EXPECT_EQ(told("EVENTS_WRITTEN_AGAIN"), (std::vector<std::string>{"131|0"}));
    EXPECT_EQ(told("EVENTS_NOT_WRITTEN").size(), 1u) << "one notice per episode";
    // Each once, under the id memory gave it, in the order they came.
    expect_file_as_memory();
    EXPECT_EQ(file("SELECT COUNT(*) FROM (SELECT timeReceived, LAG(timeReceived) OVER (ORDER BY id) AS before FROM "
                   "event_with_msg_or_alarm_as_payload) WHERE before IS NOT NULL AND before >= timeReceived"),
              (Rows{{"0"}}));
    all = figures();
    EXPECT_EQ(all["numUnwrittenEvents"].get_int32(), 0);
    EXPECT_EQ(all["numDroppedEvents"].get_int32(), 0);
    EXPECT_STREQ(all["lastWriteError"].get_string(), "database or disk is full") << "the last error stays";

    // A new episode is told anew.
    set_file_full(true);
    send_events(1, 200);
    EXPECT_EQ(told("EVENTS_NOT_WRITTEN").size(), 2u);
    EXPECT_EQ(listed().front(), "E200");
}

// While the file refuses, held rows change as any rows do: the oldest are reused at MAXENTRIES (rows the file
// has among them), an alarm is updated, texts are added. However often a row changed, the file gets it once,
// as memory holds it last.
TEST_F(LoggerFullFileTest, the_file_ends_as_memory_is_however_the_held_rows_changed) {
    stop();
    host_.config["MAXENTRIES"] = Value(50);
    ASSERT_EQ(start().result(), ErrorValue::SUCCESS);
    ASSERT_EQ(host_.sessions()->on_login(session_context("s1", "de")), ErrorValue::SUCCESS);
    core_->localized_locales().insert("de");
    {
        std::lock_guard<std::mutex> const lock(host_.mutex);
        host_.texts["de"] = "de";
    }
    send_events(10);
    change(make_alarm_event("Plant", "Plant", 7, true, json_value(R"({"v":1})"), 5000));
    flush();
    ASSERT_EQ(stored_in_file(), "11");

    set_file_full(true);
    send_events(30, 1001);
    change(make_alarm_event("Plant", "Plant", 7, false, json_value(R"({"v":2})"), 5001));
    // 61 rows for 50 places: the ten the file has and the first of the held ones are reused.
    send_events(20, 2001);
    ASSERT_EQ(memory(kCount), (Rows{{"50"}}));
    ASSERT_EQ(memory("SELECT MIN(timeReceived) FROM event_with_msg_or_alarm_as_payload"), (Rows{{"1002"}}));
    EXPECT_EQ(stored_in_file(), "11");
    EXPECT_EQ(listed().size(), 50u);

    set_file_full(false);
    EXPECT_TRUE(eventually([&] { return unwritten() == 0; })) << unwritten();
    expect_file_as_memory();
    EXPECT_EQ(file("SELECT isActive, data FROM event_with_msg_or_alarm_as_payload JOIN msg_or_alarm_parameter USING "
                   "(id) WHERE alarmId = 7"),
              (Rows{{"0", "2"}}));
    EXPECT_EQ(file("SELECT COUNT(*) FROM event_name_localizations WHERE locale = 'de'"), (Rows{{"50"}}));
}

// The first ListEvents in a locale writes every event's text; on a full file that must not keep the log
// from being listed: the texts go to memory, and the file gets them with the rows that wait for it.
TEST_F(LoggerFullFileTest, a_new_locale_is_listed_on_a_full_file) {
    send_events(5);
    set_file_full(true);
    {
        std::lock_guard<std::mutex> const lock(host_.mutex);
        // Larger than a page, so that the texts need pages the file does not give.
        host_.texts["fr"] = std::string(5000, 'y');
    }
    EXPECT_EQ(listed(session_context("s2", "fr")).size(), 5u);
    EXPECT_EQ(memory("SELECT COUNT(*) FROM event_name_localizations WHERE locale = 'fr'"), (Rows{{"5"}}));
    EXPECT_EQ(file("SELECT COUNT(*) FROM event_name_localizations"), (Rows{{"0"}}));
    EXPECT_TRUE(eventually([&] { return told("EVENTS_NOT_WRITTEN").size() == 1; }));

    set_file_full(false);
    EXPECT_TRUE(eventually([&] { return unwritten() == 0; })) << unwritten();
    expect_file_as_memory();
}

// The write the file refuses may be any of an event's rows; whichever it is, SQLite's reason is told.
TEST_F(LoggerFullFileTest, a_refused_localization_is_told_with_the_reason) {
    ASSERT_EQ(host_.sessions()->on_login(session_context("s1", "de")), ErrorValue::SUCCESS);
    core_->localized_locales().insert("de");
    {
        std::lock_guard<std::mutex> const lock(host_.mutex);
        // Larger than a page, so the event's text needs pages its small row and parameter do not.
        host_.texts["de"] = std::string(5000, 'y');
    }
    set_file_full(true);
    MessageFields fields;
    fields.received = 1;
    change(make_message_event(fields));
    flush();
    EXPECT_EQ(stored_in_file(), "0");
    std::string const error = figures()["lastWriteError"].get_string();
    EXPECT_NE(error.find("localization"), std::string::npos) << error;
    EXPECT_NE(error.find("database or disk is full"), std::string::npos) << error;
    ASSERT_EQ(told("EVENTS_NOT_WRITTEN").size(), 1u);
    EXPECT_NE(told("EVENTS_NOT_WRITTEN")[0].find("database or disk is full"), std::string::npos);
}

// The writer tries at most once a second; a shutdown right after the file had room again still writes them.
TEST_F(LoggerFullFileTest, rows_waiting_at_shutdown_reach_a_file_that_takes_writes_again) {
    set_file_full(true);
    send_events(3);
    set_file_full(false);
    stop();
    EXPECT_EQ(stored_in_file(), "3");
    EXPECT_TRUE(told("EVENTS_LOST_AT_SHUTDOWN").empty());
}

TEST_F(LoggerFullFileTest, events_still_waiting_at_shutdown_are_told_lost) {
    set_file_full(true);
    send_events(3);
    stop();
    EXPECT_EQ(told("EVENTS_LOST_AT_SHUTDOWN"), (std::vector<std::string>{"3|database or disk is full"}));
}

}  // namespace
}  // namespace OrvixSrv::Testing
