#pragma once

// The logger extension object: it keeps every event the host distributes in the two databases of
// `DatabasePair`, logs logins and logouts, and (in a later stage) answers ListEvents, Clear,
// ClearLocalizations and Diagnostics. Listener calls come from the host's pool, several at a time.
//
// Lock order: the receive mutex, the pair mutex (every `PairTransaction`), the statement-set mutexes (the
// in-memory one alone or both together), the session log's mutex, the localized-locale set's mutex.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"
#include "logger/change_tracker.h"
#include "logger/database_pair.h"
#include "logger/event_intake.h"
#include "logger/event_query_construction.h"
#include "logger/event_statements.h"
#include "logger/file_catch_up.h"
#include "logger/logger_diagnostics.h"
#include "logger/redirect_to_yaml_file.h"
#include "logger/session_state.h"
#include "logger/unwritten_events.h"

namespace OrvixSrv::SqliteLogger {

// The columns of one event row as the store writes them.
struct EventRow {
    std::string extension_session_id;
    int32_t payload_type = 0;
    int32_t severity = 0;
    std::string event_name;
    std::string payload_name;
    std::string session_id;
    std::string event_domain;
    std::string domain;
    int64_t time_raised = 0;
    int64_t time_received = 0;
    std::optional<int64_t> time_cleared;
    std::optional<int64_t> time_confirmed;
    std::optional<int32_t> confirmation_state;
    std::optional<int32_t> alarm_state;
    std::optional<bool> active;
    std::optional<int32_t> alarm_id;
};

// The answer record of one event for ListEvents; the event's payload moves into it.
void make_list_record(Value& record, Event& event, std::string const& localized);

class OrvixSqliteLogger final : public IOrvixSrvExt,
                                public IOrvixSrvShutdownListener,
                                public IOrvixSrvEventListener,
                                public IOrvixSrvSessionListener,
                                public IOrvixSrvRequestListener,
                                public IOrvixSrvSubscriptionListener {
public:
    // `persistent_path` is "logger.db" for the product.
    explicit OrvixSqliteLogger(IOrvixSrvExtHost* host, std::string persistent_path = "logger.db");
    ~OrvixSqliteLogger() override;

    ResultPair init(Context const& context, Value const& init_data) override;
    String error_string(ErrorValue code) override;

    ErrorValue on_shutdown(Context const& context) override;

    ErrorValue on_change(Context const& context, Event event, String extension_session_id) override;
    ErrorValue on_remove_event(Context const& context, Event event, String extension_session_id) override;
    ErrorValue on_receive(Context const& context, String extension_session_id, Value const& events) override;
    ErrorValue on_list_events(Context const& context, Command& command) override;

    ErrorValue on_login(Context const& context) override;
    ErrorValue on_logout(Context const& context) override;
    ErrorValue on_close_session(Context const& context) override;

    void on_request(Context const& context, CommandGroup* group) override;

    ErrorValue on_unsubscribe(Context const& context) override;

    // Stores one event in its own pair transaction, as a batch of one would: for the tools and tests that
    // need the answer the host never reads.
    ResultPair store_now(Event const& event, std::string const& extension_session_id);

    DatabasePair& databases() noexcept { return databases_; }
    LocalizedLocales& localized_locales() noexcept { return localized_locales_; }
    ExtensionSessionIds& extension_session_ids() noexcept { return extension_sessions_; }
    // The Diagnostics command's figures: `all_domains` into "allDomains", then, when that succeeded,
    // `per_domain` into "perDomain".
    LoggerDiagnostics& diagnostics() noexcept { return diagnostics_; }
    ChangeTracker& change_tracker() noexcept { return change_tracker_; }
    std::shared_ptr<QueryCache> query_cache() const { return query_cache_; }

    ResultPair list_events(Context const& context, Command& command);
    // Clear (`localizations` false) and ClearLocalizations; `match` unbound or Null clears everything.
    ResultPair clear(ConstValueRef match, bool localizations, bool& done);

private:
    ErrorValue register_listeners();
    void unregister_listeners();
    void release_after_failed_init();
    // A file the start set aside, said once on the console at once, and as a Warning in the new log with
    // the first event the host hands over (the host takes no event of the logger before its domain is up).
    void tell_set_aside();
    void tell_set_aside_in_log();
    void finalize_statements();

    void read_diagnostics_settings();
    // IGNORE when the event is to be stored; SUCCESS when it went to a diagnostics file instead.
    ResultPair route_diagnostics(ConstEventView event);
    void stop_diagnostics_writers();
    Localizations collect_localizations(Context const& context, ConstEventView event);
    // One unit of work on the databases: its result and whether it failed because the file takes no
    // writes (so that the events go to memory alone and wait there for the file).
    struct WriteAttempt {
        ResultPair result;
        bool takes_no_writes = false;
    };
    // The writer's store: the rows that wait for the file first (when an attempt is due), then the batch.
    // True while rows wait for the file.
    bool store_batch(std::vector<QueuedEvent>& batch);
    // Copies waiting rows to the file in transactions of a batch's size; true when none waits any more.
    bool catch_up_file(uint64_t& written);
    // Stores the events in transactions of a batch's size, the persistent ones in the file too while
    // `with_file` holds and the file takes them; what the file refuses goes to memory alone. Counts the
    // events lost into `dropped`.
    void store_events(std::vector<QueuedEvent>& events, bool with_file, uint64_t& dropped);
    WriteAttempt store_in_transaction(QueuedEvent const* events, std::size_t count, bool with_file);
    WriteAttempt try_store_in_transaction(QueuedEvent const* events, std::size_t count, bool with_file);
    void note_write_error(ResultPair const& failure);
    // Counts the attempt, publishes the figures to the diagnostics and announces an episode's begin or end.
    void settle_attempt(uint64_t written, uint64_t dropped);
    // After the writer ended: a last copy to the file; the rows it could not take are lost from it, which
    // `tell` announces.
    void give_up_unwritten(bool tell);
    // For the unit of work that holds the pair's mutex: persistent events reach the file only when
    // `with_file` and no row waits for it.
    void set_file_writes(bool with_file);
    bool writes_file(EventLifetime lifetime) const noexcept {
        return lifetime != EventLifetime::Temporary && !memory_only_;
    }
    // A row that the running unit changed in memory alone waits for the file.
    void hold(int64_t id);
    // A message of the logger's domain: parameter "0" the domain, then the texts.
    void announce(Severity severity, char const* name, std::vector<std::string> const& texts);
    ResultPair store_event(ConstEventView event, std::string const& extension_session_id,
                           Localizations const& localizations);
    ResultPair insert_event_row(EventLifetime lifetime, EventRow const& row, ConstValueRef parameters, int64_t& id);
    ResultPair update_alarm_row(EventLifetime lifetime, int64_t id, EventRow const& row, ConstValueRef parameters,
                                bool replace_parameters);
    ResultPair store_parameters(int64_t id, ConstValueRef parameters, EventLifetime lifetime);
    ResultPair delete_parameters(int64_t id, EventLifetime lifetime);
    ResultPair clear_pending_change(int64_t id, EventLifetime lifetime);
    ResultPair store_localization(std::string const& locale, int64_t id, std::string const& text,
                                  EventLifetime lifetime);
    ResultPair localize_stored_events(std::string const& locale);
    ResultPair on_receive_events(Context const& context, Value const& events, std::string const& extension_session_id);
    void trace(Context const& context, std::string const& text);
    ResultPair ensure_locale(std::string const& locale);
    // Raises the change counter after a committed change and hands the result on.
    ResultPair noted(ResultPair finished);
    ResultPair apply_paging(PagingMetadata& paging, ValueRef read, std::vector<uint64_t>* ids);

    IOrvixSrvExtHost* host_;
    bool redirect_diagnostics_ = false;
    // The kinds of diagnostics files, in the order of `DiagnosticsFile`.
    std::array<RedirectToYamlFile, static_cast<std::size_t>(DiagnosticsFile::Count)> diagnostics_writers_;
    std::atomic<bool> redirect_notice_sent_{false};
    std::atomic<bool> set_aside_untold_{false};
    Context extension_context_;
    DatabasePair databases_;
    ExtensionSessionIds extension_sessions_;
    EventQueryConstruction list_queries_;
    EventQueryConstruction match_queries_;
    ChangeTracker change_tracker_;
    std::shared_ptr<QueryCache> query_cache_;
    EventStatements memory_statements_;
    EventStatements persistent_statements_;
    EntryLimits entry_limits_;
    SessionLog session_log_;
    LoggerDiagnostics diagnostics_;
    // The rows that wait for the file, and the copy that brings them there.
    UnwrittenEvents unwritten_;
    FileCatchUp file_catch_up_;
    // Whether the unit of work that holds the pair's mutex leaves the file alone (`set_file_writes`).
    bool memory_only_ = false;
    uint64_t dropped_events_ = 0;
    std::string last_write_error_;
    std::mutex receive_mutex_;
    LocalizedLocales localized_locales_;
    bool listeners_registered_ = false;
    // Last, so that its writer thread ends before anything it uses is destroyed.
    EventIntake intake_;
};

}  // namespace OrvixSrv::SqliteLogger
