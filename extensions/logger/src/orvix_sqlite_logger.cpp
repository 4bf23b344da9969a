#include "logger/orvix_sqlite_logger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "Helper/log.h"
#include "logger_texts.h"

namespace OrvixSrv::SqliteLogger {
namespace {

constexpr int32_t kHighestMode = 4;
constexpr uint64_t kQueryCacheCapacity = 16;

bool is_event_payload(ConstValueRef payload) {
    return payload.type() == ValueType::Message || payload.type() == ValueType::Alarm;
}

// Puts SQLite's reason beside the result's own text, once.
void add_cause(ResultPair& result, std::string const& cause) {
    std::string const text = result.text() != nullptr ? result.text() : "";
    if (cause.empty() || text.find(cause) != std::string::npos) return;
    result.set_text((text.empty() ? cause : text + " (" + cause + ")").c_str());
}

}  // namespace

OrvixSqliteLogger::OrvixSqliteLogger(IOrvixSrvExtHost* host, std::string persistent_path)
    : host_(host), databases_(std::move(persistent_path)), extension_sessions_(databases_),
      list_queries_(&extension_sessions_, false), match_queries_(&extension_sessions_, true),
      session_log_(entry_limits_, databases_) {}

OrvixSqliteLogger::~OrvixSqliteLogger() {
    // A host that never called on_shutdown: the writer stores what is queued before the statements go.
    intake_.stop();
    // The host may be gone: the loss is only counted.
    give_up_unwritten(false);
    if (listeners_registered_) unregister_listeners();
    finalize_statements();
    databases_.close();
}

String OrvixSqliteLogger::error_string(ErrorValue) { return String(""); }

ResultPair OrvixSqliteLogger::init(Context const& context, Value const&) {
    extension_context_ = context;
    host_->set_friendly_name(extension_context_, kFriendlyName);
    read_diagnostics_settings();

    ResultPair opened = databases_.open();
    if (opened != ErrorValue::SUCCESS) return opened;
    ResultPair prepared = databases_.prepare_persistent();
    if (prepared != ErrorValue::SUCCESS) {
        databases_.close();
        return prepared;
    }
    int32_t const mode = host_->get_config_value(extension_context_, "MODE").get_int32();
    if (mode < 0 || mode > kHighestMode) {
        databases_.close();
        return ResultPair(ErrorValue::INVALID_FIELD);
    }
    ResultPair moded = databases_.set_modes(mode);
    if (moded != ErrorValue::SUCCESS) {
        databases_.close();
        return moded;
    }
    if (host_->get_config_value(extension_context_, "VACUUM_ON_STARTUP").get_bool() && !databases_.vacuum()) {
        databases_.close();
        return ResultPair(ErrorValue::DATABASE, kVacuumFailed);
    }
    query_cache_ = std::make_shared<QueryCache>(databases_.memory(), kQueryCacheCapacity);
    change_tracker_.note_change();
    entry_limits_.read(extension_context_, *host_);
    ResultPair created = databases_.create_schema(entry_limits_.max_entry_length());
    if (created != ErrorValue::SUCCESS) {
        databases_.close();
        return created;
    }
    persistent_statements_.prepare(databases_.persistent());
    memory_statements_.prepare(databases_.memory());
    diagnostics_.prepare(databases_.memory(), databases_.persistent());
    session_log_.prepare();
    extension_sessions_.prepare();
    file_catch_up_.prepare(databases_.memory(), databases_.persistent());
    intake_.start([this](std::vector<QueuedEvent>& batch) { return store_batch(batch); });

    // Last: a listener call may come the moment it is registered, and finds the schema and the statements.
    ErrorValue const registered = register_listeners();
    if (registered != ErrorValue::SUCCESS) {
        release_after_failed_init();
        return ResultPair(registered, kRegisterFailed);
    }
    tell_set_aside();
    return ResultPair();
}

namespace {

// The file as an operator finds it: absolute, so the line says where beside which program it lies.
std::string absolute_path(std::string const& path) {
    std::error_code ignored;
    std::filesystem::path const absolute = std::filesystem::absolute(path, ignored);
    return absolute.empty() ? path : absolute.string();
}

}  // namespace

void OrvixSqliteLogger::tell_set_aside() {
    std::optional<SetAsideFile> const& set_aside = databases_.set_aside_file();
    if (!set_aside) return;
    std::string const line = kSetAsideLineStart + absolute_path(set_aside->database) + " (" + set_aside->reason + ")" +
                             kSetAsideLineKept + absolute_path(set_aside->backup) + kSetAsideLineNew + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    set_aside_untold_ = true;
}

void OrvixSqliteLogger::tell_set_aside_in_log() {
    std::optional<SetAsideFile> const& set_aside = databases_.set_aside_file();
    if (!set_aside) return;
    // Through the host like any event, so that subscribers see it as well as the new log.
    announce(Severity::Warning, kSetAsideMessage,
             {absolute_path(set_aside->database), absolute_path(set_aside->backup), set_aside->reason});
}

ErrorValue OrvixSqliteLogger::register_listeners() {
    listeners_registered_ = true;
    ErrorValue result = host_->register_listener(extension_context_, static_cast<IOrvixSrvRequestListener*>(this));
    if (result != ErrorValue::SUCCESS) return result;
    result = host_->register_listener(extension_context_, static_cast<IOrvixSrvShutdownListener*>(this));
    if (result != ErrorValue::SUCCESS) return result;
    result = host_->register_listener(extension_context_, static_cast<IOrvixSrvSessionListener*>(this));
    if (result != ErrorValue::SUCCESS) return result;
    Value settings;
    settings.ensure_object().insert("handleDiagnostics", Value(true));
    result =
        host_->register_listener(extension_context_, static_cast<IOrvixSrvEventListener*>(this), nullptr, &settings);
    if (result != ErrorValue::SUCCESS) return result;
    return host_->register_listener(extension_context_, static_cast<IOrvixSrvSubscriptionListener*>(this),
                                    kServerDomain);
}

void OrvixSqliteLogger::unregister_listeners() {
    host_->unregister_listener(extension_context_, static_cast<IOrvixSrvRequestListener*>(this));
    host_->unregister_listener(extension_context_, static_cast<IOrvixSrvShutdownListener*>(this));
    host_->unregister_listener(extension_context_, static_cast<IOrvixSrvSessionListener*>(this));
    host_->unregister_listener(extension_context_, static_cast<IOrvixSrvEventListener*>(this));
    host_->unregister_listener(extension_context_, static_cast<IOrvixSrvSubscriptionListener*>(this));
    listeners_registered_ = false;
}

void OrvixSqliteLogger::release_after_failed_init() {
    unregister_listeners();
    intake_.stop();
    finalize_statements();
    databases_.close();
}

void OrvixSqliteLogger::finalize_statements() {
    {
        std::scoped_lock const lock(memory_statements_.mutex, persistent_statements_.mutex);
        persistent_statements_.finalize_all();
        memory_statements_.finalize_all();
    }
    session_log_.finalize_all();
    diagnostics_.finalize_all();
    file_catch_up_.finalize_all();
    extension_sessions_.clear();
}

ErrorValue OrvixSqliteLogger::on_shutdown(Context const& context) {
    ErrorValue result = ErrorValue::SUCCESS;
    try {
        unregister_listeners();
        if (query_cache_) query_cache_->clear();
        query_cache_.reset();
        // Every event the host handed over is stored before the statements go.
        intake_.stop();
        give_up_unwritten(true);
        finalize_statements();
    } catch (...) {
        result = ErrorValue::UNEXPECTED;
    }
    databases_.close();
    stop_diagnostics_writers();
    Log(Severity::Info, kShutdownMessage, context.domain()) << context.domain();
    return result;
}

ErrorValue OrvixSqliteLogger::on_change(Context const& context, Event event, String extension_session_id) {
    // The host hands the logger events once its domain is up, and only then takes the logger's own.
    if (set_aside_untold_.exchange(false)) tell_set_aside_in_log();
    ResultPair routed = route_diagnostics(event);
    if (routed != ErrorValue::IGNORE) return routed.result();
    QueuedEvent queued;
    queued.localizations = collect_localizations(context, event);
    queued.event.swap(event);
    queued.extension_session_id = extension_session_id.name();
    intake_.enqueue(std::move(queued));
    // The host never reads this answer; the event is stored with its batch.
    return ErrorValue::SUCCESS;
}

bool OrvixSqliteLogger::store_batch(std::vector<QueuedEvent>& batch) {
    auto const now = std::chrono::steady_clock::now();
    uint64_t written = 0;
    uint64_t dropped = 0;
    bool with_file = unwritten_.empty();
    if (!with_file && unwritten_.may_attempt(now)) {
        unwritten_.attempted(now);
        with_file = catch_up_file(written);
    }
    store_events(batch, with_file, dropped);
    settle_attempt(written, dropped);
    return !unwritten_.empty();
}

bool OrvixSqliteLogger::catch_up_file(uint64_t& written) {
    // The oldest rows first, in transactions of a batch's size, so that the pair's mutex is free between
    // them as it is between batches. The ids are taken and forgotten under the mutex: a unit of work that
    // changes a row after its copy holds it again before the copy's id could be forgotten.
    for (;;) {
        clear_failed_code();
        PairTransaction transaction(databases_);
        std::vector<int64_t> const ids = unwritten_.oldest(EventIntake::kBatchEvents);
        if (ids.empty()) return true;
        ResultPair result = transaction.begin();
        try {
            for (std::size_t i = 0; i < ids.size() && result == ErrorValue::SUCCESS; ++i) {
                result = file_catch_up_.copy(ids[i]);
            }
        } catch (DatabaseException const& error) {
            result = ResultPair(ErrorValue::DATABASE, error.what());
        }
        if (result == ErrorValue::SUCCESS) {
            result = transaction.finish(result);
            if (result != ErrorValue::SUCCESS) add_cause(result, databases_.persistent().error_message());
        } else {
            add_cause(result, last_failed_code_text());
            transaction.finish(result);
        }
        if (result != ErrorValue::SUCCESS) {
            // The file still takes no writes: the rows wait for the next attempt.
            note_write_error(result);
            return false;
        }
        unwritten_.forget(ids);
        written += ids.size();
    }
}

void OrvixSqliteLogger::store_events(std::vector<QueuedEvent>& events, bool with_file, uint64_t& dropped) {
    std::size_t next = 0;
    while (next < events.size()) {
        std::size_t const count = std::min(events.size() - next, EventIntake::kBatchEvents);
        WriteAttempt const attempt = store_in_transaction(events.data() + next, count, with_file);
        if (attempt.result == ErrorValue::SUCCESS) {
            next += count;
            continue;
        }
        note_write_error(attempt.result);
        if (attempt.takes_no_writes && with_file) {
            // The file refuses: these events and the rest go to memory alone, where they are listed with the
            // others, and wait there for the file.
            with_file = false;
            continue;
        }
        if (count == 1) {
            ++dropped;
            ++next;
            continue;
        }
        // One bad event must not take the others with it: each is stored again in a transaction of its own.
        for (std::size_t const end = next + count; next < end; ++next) {
            WriteAttempt single = store_in_transaction(&events[next], 1, with_file);
            if (single.result != ErrorValue::SUCCESS && single.takes_no_writes && with_file) {
                note_write_error(single.result);
                with_file = false;
                single = store_in_transaction(&events[next], 1, with_file);
            }
            if (single.result == ErrorValue::SUCCESS) continue;
            note_write_error(single.result);
            ++dropped;
        }
    }
    events.clear();
}

OrvixSqliteLogger::WriteAttempt OrvixSqliteLogger::store_in_transaction(QueuedEvent const* events, std::size_t count,
                                                                        bool with_file) {
    try {
        return try_store_in_transaction(events, count, with_file);
    } catch (std::exception const& error) {
        // The writer thread must survive whatever one event throws; the transaction rolled back.
        return WriteAttempt{ResultPair(ErrorValue::UNEXPECTED, error.what()), false};
    }
}

OrvixSqliteLogger::WriteAttempt OrvixSqliteLogger::try_store_in_transaction(QueuedEvent const* events,
                                                                            std::size_t count, bool with_file) {
    clear_failed_code();
    WriteAttempt attempt;
    PairTransaction transaction(databases_);
    set_file_writes(with_file);
    ResultPair result = transaction.begin();
    // Beginning fails only when the file cannot be locked or written.
    attempt.takes_no_writes = result != ErrorValue::SUCCESS;
    if (result == ErrorValue::SUCCESS) change_tracker_.note_change();
    for (std::size_t i = 0; i < count && result == ErrorValue::SUCCESS; ++i) {
        result = store_event(events[i].event, events[i].extension_session_id, events[i].localizations);
    }
    if (result != ErrorValue::SUCCESS) {
        attempt.takes_no_writes = attempt.takes_no_writes || takes_no_writes(last_failed_code());
        // A statement the file refused (full, I/O error, locked) fails under the logger's own text, which
        // does not say why: SQLite's text for its code does.
        if (attempt.takes_no_writes) add_cause(result, last_failed_code_text());
        // The work's failure is the cause: after a full disk or an I/O error SQLite may have rolled the
        // file's transaction back itself, and the explicit rollback then fails for want of one.
        transaction.finish(result);
        attempt.result = result;
        // Rolled back: what the unit held for the file is not in memory either. The ids stay, harmlessly:
        // their copy brings the file to memory as it is.
        return attempt;
    }
    attempt.result = transaction.finish(result);
    if (attempt.result == ErrorValue::SUCCESS) {
        change_tracker_.note_change();
    } else {
        // Every statement went through, so the commit failed on the file (full, I/O error, locked): SQLite's
        // own text says which, before the rollback replaces it.
        attempt.takes_no_writes = true;
        add_cause(attempt.result, databases_.persistent().error_message());
    }
    return attempt;
}

void OrvixSqliteLogger::set_file_writes(bool with_file) { memory_only_ = !with_file || !unwritten_.empty(); }

void OrvixSqliteLogger::hold(int64_t id) {
    if (memory_only_) unwritten_.hold(id);
}

void OrvixSqliteLogger::note_write_error(ResultPair const& failure) {
    char const* const text = failure.text();
    last_write_error_ = text != nullptr && *text != '\0' ? std::string(text) : std::string("write failed");
}

void OrvixSqliteLogger::settle_attempt(uint64_t written, uint64_t dropped) {
    dropped_events_ += dropped;
    UnwrittenEvents::Episode const episode = unwritten_.settle(written, dropped);
    diagnostics_.set_write_figures(WriteFigures{unwritten_.size(), dropped_events_, last_write_error_});
    if (episode == UnwrittenEvents::Episode::Began) {
        announce(Severity::Warning, kWriteFailingMessage, {last_write_error_});
    } else if (episode == UnwrittenEvents::Episode::Ended) {
        announce(Severity::Info, kWriteRecoveredMessage,
                 {std::to_string(unwritten_.written_late()), std::to_string(unwritten_.dropped())});
    }
}

void OrvixSqliteLogger::give_up_unwritten(bool tell) {
    if (unwritten_.empty()) return;
    // A last copy, whenever the writer's last attempt was: the file may have had room since.
    uint64_t written = 0;
    catch_up_file(written);
    std::size_t const lost = unwritten_.drop_all();
    if (lost == 0) return;
    dropped_events_ += lost;
    diagnostics_.set_write_figures(WriteFigures{0, dropped_events_, last_write_error_});
    if (tell) announce(Severity::Warning, kWriteAbandonedMessage, {std::to_string(lost), last_write_error_});
}

void OrvixSqliteLogger::announce(Severity severity, char const* name, std::vector<std::string> const& texts) {
    Message message;
    message.set_name(name);
    message.set_severity(severity);
    message.set_domain(extension_context_.domain());
    message.set_time_raised(Timestamp::now());
    ObjectView const parameters = message.parameters().ensure_object();
    parameters.insert("0", extension_context_.domain());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        parameters.insert(std::to_string(i + 1).c_str(), Value(std::string_view(texts[i])));
    }
    host_->send(extension_context_, static_cast<ConstMessageView>(message), EventLifetime::Persistent);
}

ResultPair OrvixSqliteLogger::noted(ResultPair finished) {
    // A ListEvents subscription that ran while the change was under way answers anew next time.
    if (finished == ErrorValue::SUCCESS) change_tracker_.note_change();
    return finished;
}

ResultPair OrvixSqliteLogger::store_now(Event const& event, std::string const& extension_session_id) {
    intake_.wait_for_commits();
    Localizations const localizations = collect_localizations(extension_context_, event);
    PairTransaction transaction(databases_);
    set_file_writes(true);
    ResultPair result = transaction.begin();
    if (result == ErrorValue::SUCCESS) {
        change_tracker_.note_change();
        result = store_event(event, extension_session_id, localizations);
    }
    return noted(transaction.finish(result));
}

void OrvixSqliteLogger::trace(Context const& context, std::string const& text) {
    Message message;
    message.set_name(kTraceMessage);
    message.set_severity(Severity::Diagnostics);
    message.set_domain(extension_context_.domain());
    message.set_time_raised(Timestamp::now());
    ObjectView const parameters = message.parameters().ensure_object();
    parameters.insert("0", context.domain());
    parameters.insert("1", text.c_str());
    host_->send(extension_context_, static_cast<ConstMessageView>(message), EventLifetime::Persistent);
}

ErrorValue OrvixSqliteLogger::on_receive(Context const& context, String extension_session_id, Value const& events) {
    // A delivery replaces the domain's temporary events; the events queued before it come first.
    intake_.wait_for_commits();
    std::string const id = extension_session_id.name();
    std::string const domain = context.domain();
    trace(context, kTraceWaiting);
    ResultPair result = extension_sessions_.transition(id, domain, ExtensionSessionStep::Waiting);
    if (result != ErrorValue::SUCCESS) return result.result();
    std::lock_guard<std::mutex> const receiving(receive_mutex_);
    trace(context, kTraceDeleting);
    result = extension_sessions_.transition(id, domain, ExtensionSessionStep::DeletingOutdated);
    if (result != ErrorValue::SUCCESS) return result.result();
    {
        PairTransaction transaction(databases_);
        result = transaction.begin();
        if (result == ErrorValue::SUCCESS) {
            change_tracker_.note_change();
            result = extension_sessions_.delete_outdated(domain, id);
        }
        result = noted(transaction.finish(result));
        if (result != ErrorValue::SUCCESS) return result.result();
    }
    result = extension_sessions_.transition(id, domain, ExtensionSessionStep::Storing);
    if (result != ErrorValue::SUCCESS) return result.result();
    result = on_receive_events(context, events, id);
    if (result == ErrorValue::SUCCESS) {
        result = extension_sessions_.transition(id, domain, ExtensionSessionStep::Stored);
    } else {
        extension_sessions_.transition(id, domain, ExtensionSessionStep::Failed);
    }
    trace(context, kTraceDone);
    return result.result();
}

ResultPair OrvixSqliteLogger::on_receive_events(Context const& context, Value const& events,
                                                std::string const& extension_session_id) {
    trace(context, kTraceCollecting);
    ConstVectorView const elements = ConstValueRef(events).get_vector();
    std::map<uint64_t, Localizations> localizations;
    uint64_t index = 0;
    for (auto it = elements.begin(); it != elements.end(); ++it, ++index) {
        ConstValueRef const element = *it;
        if (element.type() == ValueType::Event)
            localizations[index] = collect_localizations(context, element.get_event());
    }
    trace(context, kTraceStarting);
    std::string const domain = context.domain();
    PairTransaction transaction(databases_);
    set_file_writes(true);
    ResultPair result = transaction.begin();
    if (result == ErrorValue::SUCCESS) {
        change_tracker_.note_change();
        trace(context, kTraceStoringStart + std::to_string(elements.size()) + kTraceStoringEnd);
        Localizations const none;
        index = 0;
        for (auto it = elements.begin(); it != elements.end(); ++it, ++index) {
            ConstValueRef const element = *it;
            if (element.type() != ValueType::Event) continue;
            if (extension_sessions_.is_change_waiting(domain)) {
                result = ResultPair(ErrorValue::IGNORE);
                break;
            }
            auto const found = localizations.find(index);
            result = store_event(element.get_event(), extension_session_id,
                                 found != localizations.end() ? found->second : none);
            if (result != ErrorValue::SUCCESS) break;
        }
    }
    trace(context, result == ErrorValue::SUCCESS ? kTraceCommitting : kTraceRollback);
    return noted(transaction.finish(result));
}

ErrorValue OrvixSqliteLogger::on_remove_event(Context const&, Event event, String extension_session_id) {
    intake_.wait_for_commits();
    ConstValueRef const payload = event.payload();
    if (!is_event_payload(payload)) return ErrorValue::SUCCESS;
    // Only temporary events are removed. Deleting a persistent one from memory alone would leave it in the
    // file, to come back at the next start under an id that memory may have given away.
    if (extension_session_id.name()[0] == '\0') return ErrorValue::SUCCESS;
    PairTransaction transaction(databases_);
    ResultPair result = transaction.begin();
    if (result != ErrorValue::SUCCESS) return transaction.finish(result).result();
    change_tracker_.note_change();
    {
        std::lock_guard<std::mutex> const lock(memory_statements_.mutex);
        try {
            std::string const id = extension_session_id.name();
            // The domain the row was stored under: the payload's, or the event's when the payload has none.
            auto stored_domain = [&](char const* own) { return std::string(own[0] != '\0' ? own : event.domain()); };
            SqliteStatement* statement = nullptr;
            if (payload.type() == ValueType::Alarm) {
                ConstAlarmView const alarm = payload.get_alarm();
                statement = &memory_statements_.delete_alarm;
                statement->reset();
                *statement << id << stored_domain(alarm.domain());
                check_bind(*statement, statement->bind(alarm.id()));
            } else {
                ConstMessageView const message = payload.get_message();
                int64_t const limit = entry_limits_.max_entry_length();
                statement = &memory_statements_.delete_message;
                statement->reset();
                *statement << id << stored_domain(message.domain());
                check_bind(*statement, statement->bind(message.time_raised().nanoseconds()));
                check_bind(*statement, statement->bind(static_cast<int32_t>(message.severity())));
                *statement << cut_to_length(message.name(), limit) << cut_to_length(event.name(), limit);
            }
            result = statement->execute(SqliteStatement::kReset) ? ResultPair() : ResultPair(ErrorValue::DATABASE);
        } catch (DatabaseException const&) {
            result = ResultPair(ErrorValue::DATABASE);
        }
    }
    return noted(transaction.finish(result)).result();
}

ErrorValue OrvixSqliteLogger::on_login(Context const& context) {
    intake_.wait_for_commits();
    return session_log_.on_session_event(context, SessionAction::Login).result();
}

ErrorValue OrvixSqliteLogger::on_logout(Context const& context) {
    intake_.wait_for_commits();
    return session_log_.on_session_event(context, SessionAction::Logout).result();
}

ErrorValue OrvixSqliteLogger::on_close_session(Context const& context) {
    intake_.wait_for_commits();
    return session_log_.on_session_event(context, SessionAction::Close).result();
}

}  // namespace OrvixSrv::SqliteLogger
