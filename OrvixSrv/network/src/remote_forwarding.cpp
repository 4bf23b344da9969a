// The request side of the server-to-server service: a command group of a remote domain goes to the remote
// server as a request of its own (the names without the local domain, a Login when the connection is not
// logged in with the configured credentials), the calling thread waits for the answer for at most 8
// seconds, and the answer is copied command by command back into the caller's group. Answers arrive on the
// connections' pool (on_response), which matches them to the waiting request by its id.

#include <chrono>
#include <string_view>

#include "Helper/ssl/digests.h"
#include "Helper/string_helper.h"
#include "config/remote_server_secrets.h"
#include "remote_schema_merge.h"
#include "requests/request_data.h"
#include "s2s_impl.h"
#include "s2s_values.h"

namespace OrvixSrv::s2s {

namespace {

constexpr char kLoginCommand[] = "Login";
constexpr char kLogoutCommand[] = "Logout";
constexpr std::string_view kPathSeparator = "::";
// The command state of a forwarded command: changed, and its read value answered even when null.
constexpr uint32_t kForwardedState = 0x40001;
// The write value goes out whatever the options say.
constexpr uint32_t kPreserveWriteValue = 0x4000;
// Only the text of the connection's error; the wait itself uses kRequestTimeoutMs, so the two have
// to be changed together.
constexpr char kTimeoutText[] = "8000 ms";

// The name under which the remote server knows the command: its mapping, "::" and its path.
std::string remote_name(Command const& command) {
    // A mapping "A" with the path "B::C" gives "A::B::C"; with an empty path the mapping stands
    // alone, without a trailing separator.
    std::string name = text_of(command.mapping());
    std::string const path = text_of(command.path());
    if (!path.empty()) name.append(kPathSeparator).append(path);
    return name;
}

uint32_t options_of(Command const& command) { return static_cast<uint32_t>(command.options()); }

// The first command named `name` at or behind `start`, else the group's size.
std::size_t find_command_by_name(CommandGroup const& group, std::string const& name, std::size_t start) {
    for (std::size_t i = start; i < group.size(); ++i) {
        if (text_of(group[i]->name()) == name) return i;
    }
    return group.size();
}

// Looks at the mapping, not the name, because a caller may give a command any name. build_request
// uses it before the service adds a Login of its own.
bool group_has_login(CommandGroup const& group) {
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (text_of(group[i]->mapping()) == kLoginCommand) return true;
    }
    return false;
}

}  // namespace

// ---- Helpers

RemoteCredentials read_remote_credentials(ConstValueRef entry) {
    RemoteCredentials credentials;
    if (!is_object_value(entry)) return credentials;
    ConstValueRef const user = entry[kRemoteUserName];
    ConstValueRef const password = entry[kRemotePassword];
    // Both members must be text, or neither is taken: a lone user name gives empty credentials,
    // and add_login_command then adds no Login.
    if (!is_text_value(user) || !is_text_value(password)) return credentials;
    credentials.user = Strings::trimmed(user.get_string());
    credentials.password = remote_password_text(password);
    return credentials;
}

std::string credentials_fingerprint(std::string const& user, std::string const& password) {
    // The lengths keep the border between the two parts: user "ab" with password "c" gives
    // "2:ab1:c", while "a" with "bc" gives "1:a2:bc". Without them both pairs would have the same
    // digest.
    std::string const text =
        std::to_string(user.size()) + ":" + user + std::to_string(password.size()) + ":" + password;
    return SSL::sha256_hex_of(text);
}

// A nonzero extension result takes precedence; the command's own result counts only when there is
// none.
ErrorValue remote_result(Command const& command) {
    uint32_t const extension = command.extension_result();
    return extension != 0 ? static_cast<ErrorValue>(extension) : command.result();
}

void propagate_group_result(CommandGroup& group) {
    for (std::size_t i = 0; i < group.size(); ++i) group[i]->set_extension_result(group.result());
}

void fail_group(CommandGroup& group, ResultPair const& failure) {
    // The group's result has to be set first, since propagate_group_result copies it from there
    // into the commands. The reasons of the commands are left as they are.
    group.set_result(static_cast<uint32_t>(failure.result()));
    propagate_group_result(group);
}

// ---- The request record

void RequestDetails::fulfil(ResultPair const& result) {
    // Both complete and fail can end a request. The exchange lets the first one through alone, as
    // a second set_value on the same promise would throw.
    if (fulfilled_.exchange(true)) return;
    promise_.set_value(result);
}

void RequestDetails::copy_group(CommandGroup& caller) {
    MutexLock const lock(mutex);
    group.clear();
    group.set_domain(caller.domain());
    group.set_result(caller.result());
    for (std::size_t i = 0; i < caller.size(); ++i) {
        Command& original = *caller[i];
        // The values are swapped out of the original before group.add copies the command, and then
        // into the copy, so that large values are moved and not duplicated. Afterwards the
        // caller's commands hold empty values until an answer is merged back.
        Value read;
        Value write;
        original.read_value().swap(ValueRef(read));
        original.write_value().swap(ValueRef(write));
        Command* const copy = group.add(original);
        copy->read_value().swap(ValueRef(read));
        copy->write_value().swap(ValueRef(write));
    }
}

void RequestDetails::complete(ResultPair const& result, std::map<std::string, CommandGroup>& answer_groups) {
    MutexLock const lock(mutex);
    // One mark per command, kept in the record between calls, so that an answer arriving in
    // several parts does not fill the same command twice.
    if (answered.size() < group.size()) answered.resize(group.size(), false);
    for (auto& [name, answers] : answer_groups) {
        std::size_t cursor = 0;
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (answered[i]) continue;
            Command& own = *group[i];
            // build_request renames the commands it sends but leaves a definitions command its
            // name, so the key to look for in the answer differs in the same way.
            std::string const key = is_definitions_command(own) ? text_of(own.name()) : remote_name(own);
            std::size_t const found = find_command_by_name(answers, key, cursor);
            if (found == answers.size()) continue;
            // Searching on from behind the last hit pairs commands of the same name in order: two
            // commands "A::B" take the first and the second answer of that name. A command without
            // an answer leaves the cursor where it was.
            cursor = found + 1;
            answered[i] = true;
            Command& answer = *answers[found];
            own.read_value().swap(answer.read_value());
            own.write_value().swap(answer.write_value());
            own.set_processed_start(answer.processed_start());
            own.set_processed_end(answer.processed_end());
            if (result.result() == ErrorValue::SUCCESS) {
                own.set_extension_result(static_cast<uint32_t>(remote_result(answer)));
                own.set_reason(text_of(answer.reason()));
            } else {
                // An error of the whole answer overrides what the single commands report, and it
                // goes into the group as well.
                own.set_extension_result(static_cast<uint32_t>(result.result()));
                own.set_reason(text_of(result.text()));
                group.set_result(static_cast<uint32_t>(result.result()));
            }
            // Counts down over all parts of the answer. With two commands and an injected
            // definitions command, expected starts at 3 and the waiting thread is woken by the
            // third match; if one stays unanswered, the wait runs into its timeout.
            if (--expected == 0) {
                fulfil(result);
                return;
            }
        }
    }
}

void RequestDetails::fail(ResultPair const& failure) {
    {
        MutexLock const lock(mutex);
        group.set_result(static_cast<uint32_t>(failure.result()));
        for (std::size_t i = 0; i < group.size(); ++i) {
            Command& command = *group[i];
            // A command whose read value is set has already been answered by an earlier part and
            // keeps its result.
            if (std::as_const(command).read_value().isset()) continue;
            command.set_read_value(Value());
            command.set_write_value(Value());
            command.set_extension_result(static_cast<uint32_t>(failure.result()));
            command.set_reason(text_of(failure.text()));
        }
    }
    // Comes last because it wakes the waiting thread, which must find the record's group complete.
    fulfil(failure);
}

// ---- The outgoing request

ErrorValue S2S::Impl::build_request(RequestData& request, CommandGroup const& group) {
    request.command_groups.clear();
    // The request gets its own copy of the group. Renaming there leaves the record's group with
    // the caller's names, which on_request needs to copy the answers back.
    CommandGroup& copy = request.command_groups.emplace(text_of(group.domain()), group).first->second;
    // A Login from the caller is refused before anything is sent: the service logs in with the
    // configured credentials, and handle_login_answer takes the Login in an answer for the
    // service's own.
    if (group_has_login(copy)) return ErrorValue::BLACKLISTED;
    request.request_type = RequestData::kReadWrite;
    request.session.set_id("");
    for (std::size_t i = 0; i < copy.size(); ++i) {
        Command& command = *copy[i];
        if (text_of(command.mapping()) == kGetSchemaCommand) rewrite_get_schema(command);
        ICommandMapper& state = *command.mapper();
        if (!is_definitions_command(command)) {
            // The name must be built before the mapping is cleared below, since remote_name reads
            // the mapping.
            command.set_name(remote_name(command).c_str());
            state.set_mapping("");
            state.set_source_name("");
            state.set_state_flags(kForwardedState);
        }
        if (std::as_const(command).write_value().isset() && (options_of(command) & kOptionSendWriteValue) == 0) {
            // Added to the flags already there, so it has to follow the assignment above: a
            // forwarded command with a write value ends up with 0x40001 | 0x4000 = 0x44001.
            state.set_state_flags(state.state_flags() | kPreserveWriteValue);
        }
    }
    return ErrorValue::SUCCESS;
}

// Returns the fingerprint of the credentials it sends, or an empty string when it adds no command,
// because credentials are incomplete or the connection is already logged in with them.
std::string S2S::Impl::add_login_command(CommandGroup& request_group, ConstValueRef entry,
                                         std::string const& logged_in_fingerprint) {
    RemoteCredentials const credentials = read_remote_credentials(entry);
    if (credentials.user.empty() || credentials.password.empty()) return {};
    std::string fingerprint = credentials_fingerprint(credentials.user, credentials.password);
    // Changed credentials give another fingerprint, so an existing login does not keep the new
    // ones from being sent.
    if (fingerprint == logged_in_fingerprint) return {};
    Command& login = request_group.emplace(kLoginCommand);
    // Without SendWriteValue: the remote server need not send the password back with its answer. The state
    // makes the write value go out all the same.
    login.set_options(static_cast<CommandOption>(kOptionSendErrorMessage));
    login.mapper()->set_state_flags(kForwardedState | kPreserveWriteValue);
    Value credentials_value;
    ObjectView const members = credentials_value.ensure_object();
    members.insert("password", Value(std::string_view(credentials.password)));
    members.insert("userName", Value(std::string_view(credentials.user)));
    login.set_write_value(std::move(credentials_value));
    return fingerprint;
}

// ---- One forwarded group

void S2S::Impl::on_request(Context const& /*context*/, CommandGroup* group_pointer) {
    if (!started_.load() || group_pointer == nullptr) return;
    CommandGroup& group = *group_pointer;
    std::string const domain = text_of(group.domain());
    // The reference `settings` points into this value, which must therefore live until the
    // credentials have been read from it further down.
    Value const entry = remote_config(domain);
    ConstValueRef const settings(entry);
    if (settings.type() == ValueType::Null) {
        fail_group(group, ResultPair(ErrorValue::INSUFFICIENT_ACCESS));
        return;
    }
    ConstValueRef const enabled = is_object_value(settings) ? settings[kRemoteEnabled] : ConstValueRef();
    // Only a Bool that is true enables the domain; a missing member, a number or a text counts as
    // disabled.
    if (!(enabled.bound() && enabled.type() == ValueType::Bool && enabled.get_bool())) {
        fail_group(group, ResultPair(ErrorValue::DOMAIN_DISABLED));
        return;
    }

    // Old results are wiped before copy_group takes the group over: fail would take a read value
    // left from earlier for an answer and keep it.
    group.set_result(0);
    for (std::size_t i = 0; i < group.size(); ++i) {
        Command& command = *group[i];
        command.set_read_value(Value());
        command.set_extension_result(0);
        command.set_reason("");
    }

    auto const record = std::make_shared<RequestDetails>();
    record->copy_group(group);
    std::future<ResultPair> answered = record->future();
    // The same number goes into the record and the request, as on_response finds the record by the
    // id of the answer.
    record->id = static_cast<double>(next_request_id_.fetch_add(1));
    auto const request = RequestData::create();
    request->id = record->id;
    ErrorValue built = ErrorValue::SUCCESS;
    {
        MutexLock const lock(record->mutex);
        record->domain = domain;
        // Taken before the injection, which adds one more expected answer when it returns true.
        // The Login added later goes into the request alone and is not counted.
        record->expected = static_cast<int32_t>(record->group.size());
        if (inject_definitions_command(record->group)) ++record->expected;
        built = build_request(*request, record->group);
    }
    if (built != ErrorValue::SUCCESS) {
        fail_group(group, ResultPair(built));
        return;
    }

    Lookup const found = get_connection(domain, false);
    if (!found.connection) {
        // Differs from fail_group in that each command also receives the reason the lookup gave.
        group.set_result(static_cast<uint32_t>(found.result.result()));
        for (std::size_t i = 0; i < group.size(); ++i) {
            group[i]->set_extension_result(static_cast<uint32_t>(found.result.result()));
            group[i]->set_reason(text_of(found.result.text()));
        }
        return;
    }
    Connection& connection = *found.connection;
    {
        // Held from the check of the connection until the request is sent, so that login state and
        // session id cannot change in between. The record's mutex and pending_mutex_ are taken
        // inside it; code holding one of those must not lock a connection, or the two threads
        // could block each other.
        MutexLock const lock(connection.mutex);
        RemoteServerBase* const remote = connection.remote_server.get();
        if (remote == nullptr || !remote->is_connected()) {
            if (remote != nullptr) {
                ErrorValue const code = remote->is_connected() ? ErrorValue::UNEXPECTED : ErrorValue::REMOTE_CONNECT;
                remote->disconnect();
                remote->set_error(ResultPair(code));
            }
            fail_group(group, ResultPair(ErrorValue::REMOTE_CONNECT));
            return;
        }
        RemoteCredentials const credentials = read_remote_credentials(settings);
        if (!connection.rejected_fingerprint.empty() &&
            connection.rejected_fingerprint == credentials_fingerprint(credentials.user, credentials.password)) {
            // Refused before: the remote server is not asked again until the credentials change.
            fail_group(group, ResultPair(ErrorValue::AUTH_FAILED));
            return;
        }
        if (!connection.login_not_required && !connection.login_unavailable) {
            std::string fingerprint =
                add_login_command(request->command_groups.begin()->second, settings, connection.login_fingerprint);
            MutexLock const record_lock(record->mutex);
            // Kept in the record for now: it becomes the connection's login_fingerprint only when
            // handle_login_answer sees the Login succeed.
            record->login_fingerprint = std::move(fingerprint);
        }
        if (!connection.session_id.empty()) remote->set_session_id(connection.session_id);
        {
            MutexLock const pending(pending_mutex_);
            // Registered before sending, because the answer may arrive on another thread before
            // send_request returns, and on_response drops an answer whose id it does not find.
            pending_.insert_or_assign(record->id, record);
        }
        ErrorValue const sent = remote->send_request(request);
        if (sent != ErrorValue::SUCCESS) {
            {
                MutexLock const pending(pending_mutex_);
                // No answer will come for a request that was not sent, so its record must not stay
                // in the map.
                pending_.erase(record->id);
            }
            fail_group(group, ResultPair(sent));
            return;
        }
    }

    // The answer is taken on the connections' own pool: this wait never holds it up.
    ResultPair result(ErrorValue::REMOTE_TIMEOUT);
    if (answered.wait_for(std::chrono::milliseconds(kRequestTimeoutMs)) == std::future_status::ready) {
        result = answered.get();
    }

    // Presence in the map tells two outcomes apart: complete leaves the record there, as does a
    // timeout, while fail_request takes it out before it wakes this thread.
    std::shared_ptr<RequestDetails> still_pending;
    {
        MutexLock const pending(pending_mutex_);
        auto const at = pending_.find(record->id);
        if (at != pending_.end()) still_pending = at->second;
    }
    if (still_pending) {
        {
            // After a timeout a late answer may still be writing into the record's group on the
            // pool.
            MutexLock const lock(record->mutex);
            Command definitions;
            // Taken out first so that it is not paired with a command of the caller;
            // merge_remote_answer receives it separately.
            take_definitions_command(record->group, &definitions);
            std::size_t cursor = 0;
            for (std::size_t i = 0; i < group.size(); ++i) {
                Command& caller = *group[i];
                // Both groups bear the caller's names here, and the moving cursor pairs equal
                // names in order, as in complete.
                std::size_t const at = find_command_by_name(record->group, text_of(caller.name()), cursor);
                if (at == record->group.size()) continue;
                cursor = at + 1;
                Command& answer = *record->group[at];
                caller.set_extension_result(answer.extension_result());
                caller.set_reason(text_of(answer.reason()));
                group.set_result(static_cast<uint32_t>(result.result()));
                merge_remote_answer(caller, answer, definitions);
            }
        }
        MutexLock const pending(pending_mutex_);
        // From here on a late answer finds no record and is dropped by on_response.
        pending_.erase(record->id);
    } else if (result.result() != ErrorValue::SUCCESS) {
        // Failed as a whole (fail_request took it out): the caller's group carries that failure.
        group.set_result(static_cast<uint32_t>(result.result()));
        for (std::size_t i = 0; i < group.size(); ++i) {
            group[i]->set_extension_result(static_cast<uint32_t>(result.result()));
            group[i]->set_reason(text_of(result.text()));
        }
    }

    if (result.result() == ErrorValue::REMOTE_CONNECT || result.result() == ErrorValue::REMOTE_TIMEOUT) {
        // Overrides the codes just copied: if two of three commands were answered before the
        // timeout, all three still report REMOTE_TIMEOUT.
        fail_group(group, ResultPair(result.result()));
    }
    if (result.result() == ErrorValue::REMOTE_TIMEOUT) {
        set_connection_error(domain, ResultPair(ErrorValue::REMOTE_TIMEOUT, kTimeoutText));
    }
}

// ---- Answers

void S2S::Impl::fail_request(double id, ErrorValue code) {
    std::shared_ptr<RequestDetails> record;
    {
        MutexLock const lock(pending_mutex_);
        auto const found = pending_.find(id);
        if (found == pending_.end()) return;
        record = std::move(found->second);
        // Erased before fail wakes the waiting thread, which reads the missing entry as a failure
        // of the whole request. The map's lock is released by then, so fail takes the record's
        // mutex without holding it.
        pending_.erase(found);
    }
    record->fail(ResultPair(code));
}

void S2S::Impl::on_response(std::shared_ptr<RequestData> answer, ErrorValue code) {
    if (!answer) return;
    std::shared_ptr<RequestDetails> record;
    {
        MutexLock const lock(pending_mutex_);
        auto const found = pending_.find(answer->id);
        // The id is gone once on_request has given up or finished, so a late answer ends here.
        if (found == pending_.end()) return;
        // Copied, not moved out: the record stays in the map for further parts of the answer and
        // for the check on_request makes after its wait.
        record = found->second;
    }
    if (answer->command_groups.empty()) {
        // The passed code comes first, then the answer's own. An answer with neither an error nor
        // a command group is reported as UNEXPECTED, so that the caller does not see success
        // without data.
        if (code == ErrorValue::SUCCESS) code = answer->error_code;
        if (code == ErrorValue::SUCCESS) code = ErrorValue::UNEXPECTED;
        fail_request(answer->id, code);
        return;
    }
    std::string domain;
    std::string fingerprint;
    {
        // Copied out so that the record's mutex is free again before the handlers below lock the
        // connection.
        MutexLock const lock(record->mutex);
        domain = record->domain;
        fingerprint = record->login_fingerprint;
    }
    CommandGroup& first = answer->command_groups.begin()->second;
    // Both handlers run before complete, so the session is stored by the time the caller wakes.
    // Logout goes first: a successful Login in the same answer then leaves its new fingerprint in
    // place.
    handle_logout_answer(domain, first);
    handle_login_answer(domain, first, text_of(answer->session.id()), fingerprint);
    record->complete(ResultPair(answer->error_code, answer->error_reason), answer->command_groups);
}

void S2S::Impl::handle_logout_answer(std::string const& domain, CommandGroup const& answer) {
    for (std::size_t i = 0; i < answer.size(); ++i) {
        Command const& command = *answer[i];
        if (text_of(command.name()) != kLogoutCommand || remote_result(command) != ErrorValue::SUCCESS) continue;
        ConnectionPtr const connection = find_connection(domain);
        if (!connection) return;
        MutexLock const lock(connection->mutex);
        // The next request logs in again.
        if (connection->remote_server && connection->remote_server->is_connected()) {
            // An empty fingerprint matches no credentials, so add_login_command adds a Login
            // again.
            connection->login_fingerprint.clear();
        }
        return;
    }
}

void S2S::Impl::handle_login_answer(std::string const& domain, CommandGroup& answer, std::string const& session_id,
                                    std::string const& fingerprint) {
    std::size_t const login = find_command_by_name(answer, kLoginCommand, 0);
    if (login == answer.size()) {
        for (std::size_t i = 0; i < answer.size(); ++i) {
            ErrorValue const result = remote_result(*answer[i]);
            // Without a Login in the answer, these two results still show that the session lacks
            // access or a password has to be set, and they are noted as the connection's error.
            if (result != ErrorValue::INSUFFICIENT_ACCESS && result != ErrorValue::INITIALIZE_PASSWORD) continue;
            ConnectionPtr const connection = find_connection(domain);
            if (!connection) continue;
            MutexLock const lock(connection->mutex);
            if (connection->remote_server) connection->remote_server->set_error(ResultPair(result));
        }
        return;
    }
    Command const& command = *answer[login];
    ErrorValue const result = remote_result(command);
    if (ConnectionPtr const connection = find_connection(domain)) {
        MutexLock const lock(connection->mutex);
        RemoteServerBase* const remote = connection->remote_server.get();
        // The outcome of a Login means nothing for a connection that has closed meanwhile, so
        // nothing is stored then.
        if (remote != nullptr && remote->is_connected()) {
            switch (result) {
            case ErrorValue::SUCCESS: {
                ConstValueRef const read = command.read_value();
                // The session id of the answer is preferred; the Login's own read value serves
                // only when that is empty and the value is text.
                if (!session_id.empty()) {
                    connection->set_login(session_id, fingerprint);
                } else if (is_text_value(read)) {
                    connection->set_login(read.get_string(), fingerprint);
                }
                break;
            }
            case ErrorValue::ALREADY_LOGGED_IN:
            // on_request then adds no further Login on this connection, and no error is set.
            case ErrorValue::AUTH_DISABLED: connection->login_not_required = true; break;
            case ErrorValue::AUTH_GROUP_NOT_FOUND:
            case ErrorValue::AUTH_EXTENSION:
                // Stops further Logins as well, but here the reason is kept as the connection's
                // error.
                connection->login_unavailable = true;
                remote->set_error(ResultPair(result));
                break;
            case ErrorValue::AUTH_WAIT:
            // Only the error is noted; no fingerprint is stored, so a later request may try the
            // Login again.
            case ErrorValue::INITIALIZE_PASSWORD: remote->set_error(ResultPair(result)); break;
            case ErrorValue::AUTH_USER_NOT_FOUND:
            case ErrorValue::AUTH_FAILED:
                connection->login_not_required = false;
                connection->login_fingerprint.clear();
                // This is the fingerprint of the credentials that were sent, not of those
                // configured now. on_request compares it with the current ones and answers
                // AUTH_FAILED itself while they are the same.
                connection->rejected_fingerprint = fingerprint;
                remote->set_error(ResultPair(result));
                break;
            default: break;
            }
        }
    }
    // The caller never sees the Login the service added.
    answer.remove(answer.find(login));
}

}  // namespace OrvixSrv::s2s
