#pragma once

// What the logger tests share: a test host that answers the configuration, records registrations and sent
// messages and can localize; a scratch working directory (the logger keeps "logger.db" in the working
// directory); the logger opened either as the server opens it (dlopen, ext_create) or built from its static
// library when a test must look into the in-memory database; reading rows of either database; events.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"
#include "json_values.h"
#include "logger/orvix_sqlite_logger.h"
#include "null_host.h"
#include "scratch_directory.h"

namespace OrvixSrv::Testing {

inline constexpr char kLoggerDomain[] = "OrvixSqliteLogger";

class LoggerHost : public NullHost {
public:
    LoggerHost() {
        config["MODE"] = Value(4);
        config["MAXENTRIES"] = Value(1000);
        config["MAXENTRYLENGTH"] = Value(255);
    }

    Value get_config_value(Context const&, char const* name) override {
        std::lock_guard<std::mutex> const lock(mutex);
        auto const found = config.find(name);
        return found == config.end() ? Value() : found->second;
    }
    ErrorValue set_friendly_name(Context const&, char const*) override { return ErrorValue::SUCCESS; }
    using NullHost::register_listener;
    ErrorValue register_listener(Context const&, IOrvixSrvListener* listener, char const*, Value const*) override {
        if (on_register) on_register(listener);
        if (fail_registration_at >= 0 && static_cast<int>(registered.size()) == fail_registration_at) {
            return ErrorValue::ENTRY_NOT_FOUND;
        }
        registered[listener->type()] = listener;
        return ErrorValue::SUCCESS;
    }
    void unregister_listener(Context const&, IOrvixSrvListener* listener) override {
        ++unregistered;
        registered.erase(listener->type());
    }
    ErrorValue send(Context const&, ConstMessageView message, EventLifetime) override {
        std::lock_guard<std::mutex> const lock(mutex);
        sent.emplace_back(message.name(), message.parameters()["0"].get_string());
        sent_messages.emplace_back(message);
        ConstValueRef const text = message.parameters()["1"];
        if (std::string(message.name()) == "RESET_TEMPORARY_EVENTS_DIAG" && text.type() == ValueType::String) {
            traces.emplace_back(text.get_string());
        }
        return ErrorValue::SUCCESS;
    }
    String try_localize(Context const& context, ILocalizable* localizable) override {
        if (on_localize) on_localize(context, localizable);
        std::lock_guard<std::mutex> const lock(mutex);
        auto const found = texts.find(context.session().locale());
        return String(found == texts.end() ? "" : (found->second + ":" + localizable->name()).c_str());
    }

    template <class Listener>
    Listener* listener(ListenerType type) {
        auto const found = registered.find(type);
        return found == registered.end() ? nullptr : static_cast<Listener*>(found->second);
    }
    IOrvixSrvEventListener* events() { return listener<IOrvixSrvEventListener>(ListenerType::Event); }
    IOrvixSrvSessionListener* sessions() { return listener<IOrvixSrvSessionListener>(ListenerType::Session); }

    std::mutex mutex;
    std::map<std::string, Value> config;
    // A locale's text is "<text>:<payload name>"; locales without an entry have none.
    std::map<std::string, std::string> texts;
    std::map<ListenerType, IOrvixSrvListener*> registered;
    std::vector<std::string> traces;
    // The name and parameter "0" of every message sent, and the whole messages.
    std::vector<std::pair<std::string, std::string>> sent;
    std::vector<Message> sent_messages;
    int fail_registration_at = -1;
    int unregistered = 0;
    std::function<void(IOrvixSrvListener*)> on_register;
    std::function<void(Context const&, ILocalizable*)> on_localize;
};

// The module, loaded once per process and kept, as the server keeps its extensions until it exits.
inline void* logger_library() {
    static void* const handle = dlopen(ORVIX_SQLITE_LOGGER_PATH, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// Rows of a query as texts (NULL as "NULL").
using Rows = std::vector<std::vector<std::string>>;
inline Rows query_rows(sqlite3* connection, std::string const& sql) {
    Rows rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(connection);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, column));
            row.emplace_back(text != nullptr ? text : "NULL");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return rows;
}

// The file as another process sees it.
inline Rows file_rows(std::string const& path, std::string const& sql) {
    sqlite3* connection = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // The logger's writer may be committing just then.
    sqlite3_busy_timeout(connection, 60000);
    Rows rows = query_rows(connection, sql);
    sqlite3_close(connection);
    return rows;
}

inline void file_exec(std::string const& path, std::string const& sql) {
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &connection), SQLITE_OK);
    sqlite3_busy_timeout(connection, 60000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(connection);
}

// A fresh working directory for one test; the old one is restored and the scratch removed afterwards.
class ScratchDirectory : public File::testing::ScratchWorkingDirectory {
public:
    std::string file(char const* name) const { return *this / name; }
    // The names of the backups beside "logger.db".
    std::vector<std::string> backups() const {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(path())) {
            std::string const name = entry.path().filename().string();
            if (name.rfind("backup_", 0) == 0) names.push_back(name);
        }
        return names;
    }
};

struct MessageFields {
    std::string event_name = "Event";
    std::string message_name = "Message";
    std::string domain = "Plant";
    std::string message_domain = "Plant";
    int64_t received = 1;
    Value parameters;
    std::string session_id;
};

inline Event make_message_event(MessageFields const& fields) {
    Message message;
    message.set_name(fields.message_name.c_str());
    message.set_domain(fields.message_domain.c_str());
    message.set_severity(Severity::Warning);
    message.set_time_raised(Timestamp(fields.received - 1));
    if (fields.parameters.type() != ValueType::Null) message.parameters().set(fields.parameters);
    Event event;
    event.set_name(fields.event_name.c_str());
    event.set_domain(fields.domain.c_str());
    event.set_time_received(Timestamp(fields.received));
    event.set_payload(Value(static_cast<ConstMessageView>(message)));
    if (!fields.session_id.empty()) {
        Session session;
        session.set_id(fields.session_id.c_str());
        event.set_session(session);
    }
    return event;
}

inline Event make_alarm_event(std::string const& domain, std::string const& alarm_domain, int32_t id, bool active,
                              Value const& parameters, int64_t received) {
    Alarm alarm;
    alarm.set_name("Overheat");
    alarm.set_domain(alarm_domain.c_str());
    alarm.set_id(id);
    alarm.set_active(active);
    alarm.set_severity(Severity::Error);
    alarm.set_time_raised(Timestamp(received));
    if (parameters.type() != ValueType::Null) alarm.parameters().set(parameters);
    Event event;
    event.set_name("AlarmEvent");
    event.set_domain(domain.c_str());
    event.set_time_received(Timestamp(received));
    event.set_payload(Value(static_cast<ConstAlarmView>(alarm)));
    return event;
}

inline Context session_context(char const* id, char const* locale, char const* user = "operator") {
    Context context("Plant");
    Session session;
    session.set_id(id);
    session.set_locale(locale);
    session.set_user(user);
    context.set_session(session);
    return context;
}

// What Python's gzip and tarfile make of a diagnostics archive, as the script prints it; its exit status and
// output when it fails.
inline std::string python_reads(std::string const& archive) {
    std::string const command = std::string("/usr/bin/python3 ") + ORVIX_LOGGER_TESTS_DIR +
                                "/python/read_diagnostics_archive.py '" + archive + "' 2>&1";
    FILE* const output = ::popen(command.c_str(), "r");
    if (output == nullptr) return "popen failed";
    std::string said;
    char line[512];
    while (std::fgets(line, sizeof line, output) != nullptr) said += line;
    int const status = ::pclose(output);
    return status == 0 ? said : "exit " + std::to_string(status) + ": " + said;
}

// The logger in a scratch directory. `Module` opens it as the server does; `Core` builds it from the static
// library, so that the test can read the in-memory database too.
class LoggerTest : public ::testing::Test {
protected:
    enum class Kind { Module, Core };

    // The logger's own log entries go through the process-wide host; each test points it at its host.
    LoggerTest() { initialize_api(&host_); }
    ~LoggerTest() override { stop(); }

    ResultPair start(Kind kind = Kind::Core) {
        if (kind == Kind::Module) {
            void* const library = logger_library();
            EXPECT_NE(library, nullptr) << dlerror();
            auto const create = reinterpret_cast<ExtCreateFunction>(dlsym(library, kExtCreateEntry));
            EXPECT_NE(create, nullptr);
            IOrvixSrvExt* extension = nullptr;
            EXPECT_EQ(create(&host_, &extension), ErrorValue::SUCCESS);
            extension_.reset(extension);
        } else {
            core_ = new SqliteLogger::OrvixSqliteLogger(&host_);
            extension_.reset(core_);
        }
        return extension_->init(Context(kLoggerDomain), Value());
    }

    void stop() {
        auto* const shutdown = host_.listener<IOrvixSrvShutdownListener>(ListenerType::Shutdown);
        if (shutdown != nullptr) shutdown->on_shutdown(Context(kLoggerDomain));
        extension_.reset();
        core_ = nullptr;
    }

    // Everything handed to on_change so far is committed once the removal, which waits for it, returns.
    void flush() {
        ASSERT_EQ(host_.events()->on_remove_event(Context("Plant"), Event(), String("")), ErrorValue::SUCCESS);
    }

    void change(Event const& event, char const* extension_session_id = "") {
        ASSERT_EQ(host_.events()->on_change(Context(event.domain()), event, String(extension_session_id)),
                  ErrorValue::SUCCESS);
    }

    Rows memory(std::string const& sql) { return query_rows(core_->databases().memory().handle(), sql); }
    Rows file(std::string const& sql) { return file_rows(scratch_.file("logger.db"), sql); }

    ScratchDirectory scratch_;
    LoggerHost host_;
    std::unique_ptr<IOrvixSrvExt> extension_;
    SqliteLogger::OrvixSqliteLogger* core_ = nullptr;
};

}  // namespace OrvixSrv::Testing
