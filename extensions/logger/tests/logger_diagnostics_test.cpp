// The figures of the Diagnostics command: the sizes of both databases and their counts of completely
// written events by payload type, in total and per domain.

#include "logger_fixture.h"

namespace OrvixSrv::Testing {
namespace {

class LoggerDiagnosticsTest : public LoggerTest {
protected:
    void memory_exec(char const* sql) {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(core_->databases().memory().handle(), sql, nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
    }

    // Each member's name, type and number, in order.
    static std::string figures(ConstValueRef object) {
        std::string text;
        ConstObjectView const members = object.get_object();
        for (auto it = members.begin(); it != members.end(); ++it) {
            text += std::string(it.name()) + (it->type() == ValueType::Int64 ? ":Int64=" : ":Int=");
            text += std::to_string(it->get_int64()) + " ";
        }
        return text;
    }
};

TEST_F(LoggerDiagnosticsTest, empty_databases_give_both_sizes_and_zero_counts) {
    ASSERT_EQ(start(), ErrorValue::SUCCESS);
    Value all;
    Value per_domain;
    ASSERT_EQ(core_->diagnostics().all_domains(all), ErrorValue::SUCCESS);
    ASSERT_EQ(core_->diagnostics().per_domain(per_domain), ErrorValue::SUCCESS);

    ConstObjectView const members = ConstValueRef(all).get_object();
    // The value keeps its members in name order.
    std::vector<std::string> names;
    for (auto it = members.begin(); it != members.end(); ++it) names.emplace_back(it.name());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "databaseSize", "lastWriteError", "numDroppedEvents", "numEvents", "numEventsWithAlarmPayload",
                         "numEventsWithMessagePayload", "numPersistentEvents", "numPersistentEventsWithAlarmPayload",
                         "numPersistentEventsWithMessagePayload", "numUnwrittenEvents", "persistentDatabaseSize"}));
    // Nothing failed to be written.
    EXPECT_EQ(all["numDroppedEvents"].get_int32(), 0);
    EXPECT_EQ(all["numUnwrittenEvents"].get_int32(), 0);
    EXPECT_STREQ(all["lastWriteError"].get_string(), "");
    // Sizes are plain numbers for clients: a 64-bit node would reach them as base64 text.
    EXPECT_EQ(all["databaseSize"].type(), ValueType::Int);
    EXPECT_EQ(all["persistentDatabaseSize"].type(), ValueType::Int);
    EXPECT_GT(all["databaseSize"].get_int64(), 0);
    // The file's size is what SQLite reports for it: its pages.
    EXPECT_EQ(all["persistentDatabaseSize"].get_int64(),
              static_cast<int64_t>(std::filesystem::file_size(scratch_.file("logger.db"))));
    for (char const* count :
         {"numEvents", "numEventsWithMessagePayload", "numEventsWithAlarmPayload", "numPersistentEvents",
          "numPersistentEventsWithMessagePayload", "numPersistentEventsWithAlarmPayload"}) {
        EXPECT_EQ(all[count].type(), ValueType::Int) << count;
        EXPECT_EQ(all[count].get_int32(), 0) << count;
    }
    EXPECT_EQ(per_domain.type(), ValueType::Map);
    EXPECT_EQ(ConstValueRef(per_domain).get_object().size(), 0u);
}

TEST_F(LoggerDiagnosticsTest, persistent_and_temporary_events_are_counted_per_database_and_domain) {
    ASSERT_EQ(start(), ErrorValue::SUCCESS);
    MessageFields first;
    first.domain = first.message_domain = "A";
    change(make_message_event(first));
    MessageFields second = first;
    second.received = 2;
    change(make_message_event(second));
    // An event that arrives with an extension session ID is temporary: in memory only.
    change(make_alarm_event("A", "A", 1, true, Value(), 3), "session-1");
    // Domain B is only in the file (its memory row is gone), so it must not appear per domain.
    MessageFields other;
    other.domain = other.message_domain = "B";
    other.received = 4;
    change(make_message_event(other));
    // A row still being written counts nowhere.
    MessageFields pending = first;
    pending.received = 5;
    change(make_message_event(pending));
    flush();
    memory_exec("DELETE FROM event_with_msg_or_alarm_as_payload WHERE domain = 'B'");
    memory_exec("UPDATE event_with_msg_or_alarm_as_payload SET pendingChange = 1 WHERE timeReceived = 5");
    file_exec(scratch_.file("logger.db"),
              "UPDATE event_with_msg_or_alarm_as_payload SET pendingChange = 1 WHERE timeReceived = 5");

    Value all;
    ASSERT_EQ(core_->diagnostics().all_domains(all), ErrorValue::SUCCESS);
    Value per_domain;
    ASSERT_EQ(core_->diagnostics().per_domain(per_domain), ErrorValue::SUCCESS);

    EXPECT_EQ(all["numEvents"].get_int32(), 3);
    EXPECT_EQ(all["numEventsWithMessagePayload"].get_int32(), 2);
    EXPECT_EQ(all["numEventsWithAlarmPayload"].get_int32(), 1);
    EXPECT_EQ(all["numPersistentEvents"].get_int32(), 3);
    EXPECT_EQ(all["numPersistentEventsWithMessagePayload"].get_int32(), 3);
    EXPECT_EQ(all["numPersistentEventsWithAlarmPayload"].get_int32(), 0);

    ASSERT_EQ(ConstValueRef(per_domain).get_object().size(), 1u);
    EXPECT_EQ(figures(ConstValueRef(per_domain)["A"]),
              "numEvents:Int=3 numEventsWithAlarmPayload:Int=1 numEventsWithMessagePayload:Int=2 "
              "numPersistentEvents:Int=2 numPersistentEventsWithAlarmPayload:Int=0 "
              "numPersistentEventsWithMessagePayload:Int=2 ");
}

TEST_F(LoggerDiagnosticsTest, finalized_statements_answer_database) {
    ASSERT_EQ(start(), ErrorValue::SUCCESS);
    core_->diagnostics().finalize_all();
    Value all;
    Value per_domain;
    EXPECT_EQ(core_->diagnostics().all_domains(all), ErrorValue::DATABASE);
    EXPECT_EQ(core_->diagnostics().per_domain(per_domain), ErrorValue::DATABASE);
    // The writer's figures do not depend on the counts.
    EXPECT_EQ(all["numDroppedEvents"].type(), ValueType::Int);
    EXPECT_EQ(all["lastWriteError"].type(), ValueType::String);
}

}  // namespace
}  // namespace OrvixSrv::Testing
