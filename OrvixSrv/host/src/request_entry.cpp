// The entry of a decoded client request into the host and the way back of its answers: the checks before
// anything of it runs, its hand-over to the session manager, the global request listeners around each group,
// the delivery of a run's answer to the waiting connections, and the end of a connection.

#include <array>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/ext_host.h"
#include "host/request_entry.h"
#include "host_names.h"
#include "requests/json_protocol.h"
#include "requests/request_data.h"
#include "values/json_enum_form.h"

namespace OrvixSrv {

namespace {

constexpr char kShutdownCommand[] = "Shutdown";
constexpr char kFrameworkHandshakeCommand[] = "__FrameworkHandshake";
constexpr char kFrameworkApiVersionMember[] = "frameworkApiVersion";
constexpr char kAddUserCommand[] = "AddUser";
constexpr char kUserNameMember[] = "userName";

constexpr char kOneLoginText[] = "Only one Login command allowed per request";
constexpr char kPasswordChangeText[] = "Password change required";
constexpr char kPointerChangedText[] = "Do not change the command pointers in on_request";
constexpr char kExtensionResultSetText[] = "Functions of GlobalRequestListener should not set the extension result";

// What a user who must change the password may still do.
constexpr std::array<std::string_view, 14> kAllowedDuringPasswordChange = {
    "ChangeUserSettings", "ListDomains",    "GetCurrentUser", "ListUserNames", "IsAuthRequired",
    "GetSymbolAccess",    "Login",          "Logout",         "Heartbeat",     "DefaultAuthExtension",
    "DefaultUserGroup",   "UserSelectType", "Unsubscribe",    "SetLocale",
};

bool is_named(Command const* command, std::string_view name) {
    if (command == nullptr || command->name() == nullptr) return false;
    return name == command->name();
}

Command* find_command(CommandGroup& group, std::string_view name) {
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (is_named(group[i], name)) return group[i];
    }
    return nullptr;
}

std::size_t count_commands(CommandGroup const& group, std::string_view name) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (is_named(group[i], name)) ++count;
    }
    return count;
}

bool allowed_during_password_change(Command const* command) {
    if (command == nullptr || command->name() == nullptr) return false;
    std::string_view const name = command->name();
    for (std::string_view const allowed : kAllowedDuringPasswordChange) {
        if (name == allowed) return true;
    }
    return false;
}

bool is_local(Session const& session) {
    return (static_cast<uint32_t>(session.endpoint_info()) & static_cast<uint32_t>(EndpointInfo::Local)) != 0;
}

}  // namespace

// ---- Before the request runs

bool RequestEntry::passes_password_change(RequestData const& request) {
    if (request.command_groups.size() != 1) return false;
    auto const server = request.command_groups.find(kServerDomain);
    if (server == request.command_groups.end()) return false;
    CommandGroup const& group = server->second;
    if (group.size() == 1) return allowed_during_password_change(group[0]);
    if (group.size() == 2) return is_named(group[0], kLoginCommand) && allowed_during_password_change(group[1]);
    return false;
}

ResultPair RequestEntry::preprocess_request(ResultPair& result, std::shared_ptr<IOrvixSrvSyncHost> const& connection,
                                            std::shared_ptr<RequestData> const& request, Session& session) {
    auto const decide = [&]() -> ResultPair {
        if (host_.is_stopping()) return ErrorValue::SHUTDOWN;
        if (request == nullptr || connection == nullptr) return ErrorValue::INVALID_PARAMETER;
        RequestData& data = *request;

        if (data.command_groups.size() == 1) {
            CommandGroup& group = data.command_groups.begin()->second;
            // Creator and IDE mode let the engineering tool on this machine stop the server before any login.
            // Any other client's Shutdown takes the ordinary path, with its password, login and access check.
            if (host_.is_creator_or_ide_mode() && find_command(group, kShutdownCommand) != nullptr &&
                is_local(session)) {
                return host_.lifecycle().stop(0) ? ErrorValue::SUCCESS : ErrorValue::UNEXPECTED;
            }
            if (Command* const handshake = find_command(group, kFrameworkHandshakeCommand)) {
                ConstValueRef const member = std::as_const(*handshake).write_value()[kFrameworkApiVersionMember];
                std::string const version =
                    member.bound() && member.type() == ValueType::String ? member.get_string() : "";
                ResultPair const checked = host_.config_handler().framework_handshake(session, version);
                data.framework_api_version = version;
                handshake->set_server_result(checked.result());
                handshake->set_reason(checked.text());
            }
        }

        if (auto const server = data.command_groups.find(kServerDomain);
            server != data.command_groups.end() && count_commands(server->second, kLoginCommand) > 1) {
            return ResultPair(ErrorValue::API, kOneLoginText);
        }

        std::string const endpoint = data.user_groups.endpoint;
        ResultPair const password = [&]() -> ResultPair {
            if (data.command_groups.size() == 1) {
                CommandGroup& group = data.command_groups.begin()->second;
                if (group.size() == 1 && group[0] != nullptr) {
                    return check_admin_password_request(session, endpoint, *group[0]);
                }
            }
            return password_refusal(host_.config_handler().check_admin_password(session, endpoint));
        }();
        if (password != ErrorValue::SUCCESS) return password;

        SessionData record;
        record.client = connection->client_info();
        ErrorValue const bound = host_.sessions().bind_session(session, record);
        ResultPair const login = login_request(data, session, record);
        ErrorValue const code = login.result();
        if (bound != ErrorValue::SUCCESS ||
            (code != ErrorValue::NO_LOGIN_DATA && code != ErrorValue::ALREADY_LOGGED_IN)) {
            if (code == ErrorValue::AUTH_FAILED) data.error_code = ErrorValue::AUTH_FAILED;
            if (code != ErrorValue::SUCCESS) return login;
            // A login made by this request is held to the password change like any other session: the
            // record it left in the store is the one to test.
            host_.sessions().get_session_data(session, record);
        }
        if (record.force_password_change && !passes_password_change(data)) {
            return ResultPair(ErrorValue::SESSION, kPasswordChangeText);
        }
        return ErrorValue::SUCCESS;
    };
    result = decide();
    return result;
}

ResultPair RequestEntry::check_admin_password_request(Session const& session, std::string const& endpoint,
                                                      Command& command) {
    if (!is_first_password_command(command)) {
        return password_refusal(host_.config_handler().check_admin_password(session, endpoint));
    }
    ErrorValue const state = first_password_state(session, endpoint);
    if (state != ErrorValue::INITIALIZE_PASSWORD) return password_refusal(state);
    return run_first_password_command(command, state, &session);
}

ErrorValue RequestEntry::first_password_state(Session const& session, std::string const& endpoint) {
    ErrorValue const checked = host_.config_handler().check_admin_password(session, endpoint);
    // A local client passes the check (the administrator's exclusion from it is on by default, or it need not
    // log in), and its own AddUser of the administrator would meet the user management's rule that only the
    // administrator changes that account. While the account has no password yet, that command sets the first
    // one, as it does for a client that must log in; afterwards the rule holds. A remote client that passes
    // the check never claims the account.
    if (checked != ErrorValue::SUCCESS || !is_local(session)) return checked;
    return host_.config_handler().administrator_password_state();
}

ResultPair RequestEntry::password_refusal(ErrorValue state) {
    // Past the window the account cannot be set from a client at all: the refusal says how it still can.
    if (state == ErrorValue::RESTART_REQUIRED) return ResultPair(state, kRestartRequiredText);
    return state;
}

bool RequestEntry::is_first_password_command(Command const& command) {
    std::string_view const domain = command.domain() != nullptr ? command.domain() : "";
    std::string_view const name = command.name() != nullptr ? command.name() : "";
    // An extension's command has no domain yet; a client's has the one its symbol maps to.
    bool const user_management = domain.empty() || domain == kUserManagementDomain;
    bool const add_user = name == kFirstPasswordCommand || (!domain.empty() && name == kAddUserCommand);
    if (!user_management || !add_user) return false;
    ConstValueRef const user = command.write_value()[kUserNameMember];
    return user.type() == ValueType::String && std::string_view(user.get_string()) == kSystemAdministrator;
}

ResultPair RequestEntry::run_first_password_command(Command& command, ErrorValue checked, Session const* caller) {
    // Only the built-in administrator's own account is set with the server's rights: any other AddUser while
    // that account has no password would create a user that nobody allowed.
    if (!is_first_password_command(command)) return checked;
    // The first administrator password is set by this one command, run in the user management's domain with
    // the server's rights; the request's own run then passes it over.
    Context context(host_.server_context());
    context.set_domain(kUserManagementDomain);
    CommandGroup group(kUserManagementDomain);
    group.mapper()->set_state_flags(group.mapper()->state_flags() | static_cast<uint32_t>(CommandGroupFlag::AdminInit));
    group.emplace(command.name()).set_write_value(Value(std::as_const(command).write_value()));
    ErrorValue const executed = host_.exec(context, &group);
    // The run hands the commands on and back: only what the group holds afterwards is the answer (nothing
    // when the run timed out).
    if (Command const* const answered = group[0]) {
        command.set_server_result(answered->server_result());
        command.set_extension_result(answered->extension_result());
        command.set_reason(answered->reason());
    } else {
        command.set_server_result(executed);
    }
    command.mapper()->set_state_flags(command.mapper()->state_flags() | static_cast<uint32_t>(CommandStateFlag::Skip));
    if (executed != ErrorValue::SUCCESS) return executed;
    if (command.result() != ErrorValue::SUCCESS || command.extension_result() != 0) {
        // The caller is still a guest, whose own run of the request would answer the command with its lack
        // of rights: the whole request is refused with the user management's answer instead.
        ErrorValue const code = command.result() != ErrorValue::SUCCESS ? command.result() : ErrorValue::EXTENSION;
        return ResultPair(code, command.reason());
    }
    // The one-shot password initialisation has no client, and its run ends with the start-up commit.
    if (caller == nullptr) return ErrorValue::SUCCESS;
    // Read back, not assumed: an answer of success that stored no usable password leaves the server as it was.
    if (ErrorValue const state = host_.config_handler().administrator_password_state(); state != ErrorValue::SUCCESS) {
        return state;
    }
    // Whoever set the password is its holder: the caller's session becomes the administrator's, so that the
    // rest of this request and the ones after it run with the account's rights, not the guest's it had.
    if (caller->id()[0] != '\0') {
        Session administrator = host_.server_context().session();
        administrator.set_id(caller->id());
        SessionData record;
        if (ErrorValue const registered = host_.register_session(administrator, record);
            registered != ErrorValue::SUCCESS) {
            return registered;
        }
    }
    // From the first usable administrator on, remote clients can log in: their endpoints start.
    host_.config_handler().allow_remote_endpoints_when_ready();
    host_.lifecycle().apply_discovery_mode();
    return ErrorValue::SUCCESS;
}

ResultPair RequestEntry::login_request(RequestData& request, Session& session, SessionData& data) {
    if (login_step_) return login_step_(request, session, data);
    ErrorValue const code = host_.login().login_from_request(session, request, data);
    if (code == ErrorValue::SUCCESS) return code;
    // A refusal that the code alone does not explain left its text on the login's command; the request is
    // refused as a whole, so the text goes with it.
    auto const server = request.find_domain_group(kServerDomain);
    if (server == request.command_groups.end()) return code;
    for (std::size_t i = 0; i < server->second.size(); ++i) {
        Command const* const command = server->second[i];
        // The first of them is the one the login step answered.
        if (!is_named(command, kLoginCommand) && !is_named(command, kConfirmRequestCommand)) continue;
        if (command->reason() == nullptr || *command->reason() == '\0') return code;
        return ResultPair(code, command->reason());
    }
    return code;
}

// ---- The run

ErrorValue RequestEntry::execute_request(std::shared_ptr<IOrvixSrvSyncHost> const& connection,
                                         std::shared_ptr<RequestData> const& request, Threading& pool) {
    if (connection == nullptr || request == nullptr) return ErrorValue::INVALID_PARAMETER;
    for (auto& [domain, group] : request->command_groups) {
        group.mapper()->set_state_flags(group.mapper()->state_flags() |
                                        static_cast<uint32_t>(CommandGroupFlag::WebSocket));
    }
    return execute_request_until(connection, request, pool, request->request_hash,
                                 std::chrono::steady_clock::now() +
                                     std::chrono::milliseconds(busy_retry_limit_ms_.load()));
}

ErrorValue RequestEntry::execute_request_until(std::shared_ptr<IOrvixSrvSyncHost> const& connection,
                                               std::shared_ptr<RequestData> const& request, Threading& pool,
                                               uint32_t request_hash, std::chrono::steady_clock::time_point deadline) {
    if (host_.is_stopping()) return ErrorValue::SHUTDOWN;
    // The registration folds the session into a subscription's hash; every try starts from the decoded one,
    // so that the retry meets the same entry.
    request->request_hash = request_hash;
    ErrorValue const registered = host_.sessions().register_request(connection, request);
    if (registered != ErrorValue::ENDPOINT_BUSY) return registered;
    if (std::chrono::steady_clock::now() >= deadline) {
        // The entry it waits for never came free: the client learns so instead of waiting for ever.
        request->error_code = ErrorValue::ENDPOINT_BUSY;
        connection->send_answer(request);
        return ErrorValue::SUCCESS;
    }
    uint64_t const posted = pool.post_delayed(
        kBusyRetryInterval.count(), [this, connection, request, &pool, request_hash, deadline](TimerError error) {
            if (error != TimerError::Expired) return;
            ErrorValue const retried = execute_request_until(connection, request, pool, request_hash, deadline);
            if (retried != ErrorValue::SUCCESS) {
                request->error_code = retried;
                connection->send_answer(request);
            }
        });
    return posted != 0 ? ErrorValue::SUCCESS : ErrorValue::SHUTDOWN;
}

bool RequestEntry::notify_global_request_listeners(uint32_t request_hash, CommandGroup& group, Context& context,
                                                   bool after) {
    if ((group.mapper()->state_flags() & kGroupFlagNoGlobalListeners) != 0) return false;
    std::vector<Listener> const listeners = host_.get_listeners(ListenerType::GlobalRequest, nullptr);
    if (listeners.empty()) return false;

    struct Remembered {
        Command const* address;
        uint32_t extension_result;
        ErrorValue server_result;
    };
    std::vector<Remembered> remembered;
    remembered.reserve(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
        Command* const command = group[i];
        remembered.push_back({command, command != nullptr ? command->extension_result() : 0,
                              command != nullptr ? command->server_result() : ErrorValue::SUCCESS});
        if (command != nullptr) command->set_extension_result(0);
    }

    for (Listener const& record : listeners) {
        auto* const listener = dynamic_cast<IOrvixSrvGlobalRequestListener*>(record.listener);
        if (listener == nullptr) continue;
        std::shared_lock<CallGate> gate;
        if (record.owner) {
            gate = std::shared_lock<CallGate>(record.owner->call_gate());
            if (record.owner->call_gate().closed()) continue;
        }
        if (after) {
            listener->after_command_group(context, request_hash, group);
        } else {
            listener->before_command_group(context, request_hash, group);
        }
    }

    if (group.size() != remembered.size()) {
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (group[i] != nullptr) group[i]->set_reason(kPointerChangedText);
        }
        return true;
    }
    bool replaced = false;
    for (std::size_t i = 0; i < group.size(); ++i) {
        Command* const command = group[i];
        if (command == nullptr) continue;
        if (replaced) {
            command->set_reason(kPointerChangedText);
            continue;
        }
        if (command->server_result() == ErrorValue::SUCCESS) command->set_server_result(remembered[i].server_result);
        bool const moved = command != remembered[i].address;
        if (moved || command->extension_result() != 0) {
            command->set_extension_result(0);
            command->set_server_result(ErrorValue::API);
            command->set_reason(moved ? kPointerChangedText : kExtensionResultSetText);
            replaced = moved;
        } else {
            command->set_extension_result(remembered[i].extension_result);
        }
    }
    return true;
}

bool RequestEntry::deliver_answer(Context const& context, std::shared_ptr<RequestData> const& request,
                                  AnswerDelivery delivery) {
    if (request == nullptr) return false;
    // Endpoints the request's write took off keep their connections until the answer is handed over here,
    // on every way out: the writer hears the outcome even on a listener that goes.
    struct ReleaseRetired {
        ConfigHandler& handler;
        uint32_t request;
        ~ReleaseRetired() { handler.release_retired_endpoints(request); }
    } const release{host_.config_handler(), request->request_number};
    if (host_.is_stopping()) return false;
    // A read-write request ends with this answer: its id is free again before the client can have it.
    bool const last = request->request_type == RequestData::kReadWrite;
    std::optional<RequestInFlight> const entry = host_.sessions().snapshot_request(request->request_hash, last);
    if (!entry) return false;
    // The copy is made here, on the thread of the run that writes the request, and never under the
    // registry's lock.
    if (!last) host_.sessions().keep_last_answer(request->request_hash, RequestData::copy(*request));
    bool const mismatch = entry->request && entry->request->request_type == RequestData::kSubscription &&
                          context.subscription_id() != entry->subscription_id;

    bool result = false;
    bool waiting = false;
    for (auto const& [socket_id, records] : entry->clients) {
        for (auto const& [request_id, record] : records) {
            if (!record.connection) continue;
            waiting = true;
            std::optional<SessionData> none;
            if (host_.sessions().check_session_timeout(record.connection->session(), none) ==
                ErrorValue::SESSION_TIMEOUT) {
                // The time-out is the connection's answer: the result of a session that has ended is not
                // sent after it.
                auto timed_out = RequestData::create();
                timed_out->error_code = ErrorValue::SESSION_TIMEOUT;
                record.connection->send_answer(timed_out);
                continue;
            }
            if (delivery == AnswerDelivery::OwedSubscribers && !record.needs_answer) continue;
            AnswerOverrides overrides;
            overrides.id = record.id;
            overrides.customer_data = record.customer_data;
            overrides.framework_api_version = host_.config_handler().framework_version(record.connection->session());
            overrides.write_all = record.needs_answer;
            overrides.customer_data_by_command = record.command_customer_data;
            ErrorValue const sent = record.connection->send_answer(entry->request, overrides);
            if (record.needs_answer && entry->request) {
                host_.sessions().clear_pending_answer(entry->request->request_hash, socket_id, request_id);
            }
            if (sent == ErrorValue::FINISHED) {
                host_.sessions().remove_connection(record.connection);
            } else {
                result = true;
            }
        }
    }
    if (delivery == AnswerDelivery::OwedSubscribers) return waiting;
    return result && !mismatch;
}

// ---- The end of a connection

ErrorValue RequestEntry::request_dequeue_command(std::shared_ptr<IOrvixSrvSyncHost> const& connection) {
    if (connection == nullptr) return ErrorValue::INVALID_PARAMETER;
    uint32_t const socket_id = connection->session().socket_id();
    host_.events().remove_event_subscriptions(socket_id);
    host_.connected_sessions().release(std::string(connection->remote_address().name()), socket_id);
    ErrorValue const removed = host_.sessions().remove_connection(connection);
    host_.sessions().release_connection(connection);
    host_.config_handler().remove_socket(socket_id);
    host_.forget_socket(socket_id);
    return removed;
}

}  // namespace OrvixSrv
