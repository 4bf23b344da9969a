// The reauthentication of a command whose symbol requires it, and the reviewer's confirmation.

#include <algorithm>
#include <optional>
#include <string_view>

#include "Helper/error_values.h"
#include "Helper/user_names.h"
#include "requests/request_data.h"
#include "sessions/login.h"

namespace OrvixSrv {

namespace {

// These texts become the guarded command's reason when it is refused. kReviewerFailedText ends in
// an open colon because the error message of the failed check is appended to it.
// kNoReauthenticationStart and kNoReauthenticationEnd enclose the command name, so both must keep
// their inner blanks.
constexpr char kReviewerIsActingText[] =
    "The command group must contain a __ConfirmRequest command for a user belonging to one of the configured "
    "reviewer groups. This user must be different from the current user.";
constexpr char kReviewerFailedText[] =
    "The command group must contain a __ConfirmRequest command for a user belonging to one of the configured "
    "reviewer groups. The __ConfirmRequest command failed with error: ";
constexpr char kNoReviewerText[] =
    "The command group must contain a __ConfirmRequest command for one of the configured reviewer groups.";
constexpr char kNoReauthenticationStart[] =
    "The command group must contain a __ConfirmRequest command or a login command with persistPreviousSession, "
    "because ";
constexpr char kNoReauthenticationEnd[] = " requires reauthentication.";

constexpr char kReauthUserName[] = "userName";
constexpr char kReauthPassword[] = "password";
constexpr char kReauthPersistPrevious[] = "persistPreviousSession";
constexpr char kReviewerGroupsKey[] = "USERGROUPUSERS_GROUPS";
// Mapper flags 0x4 (Invalid) and 0x8 (Skip): the guarded command is refused and passed over.
constexpr uint32_t kRefusedFlags = 0x4 | 0x8;

// The null test comes first because comparing a string_view with a null char pointer is undefined
// behaviour.
bool named(Command const& command, std::string_view name) {
    return command.name() != nullptr && name == command.name();
}

// Only a real Bool that is true counts. A missing flag, a number 1 or the string "true" all give
// false, and the login then does not serve as reauthentication.
bool persist_previous(Command const& command) {
    ConstValueRef const flag = command.write_value()[kReauthPersistPrevious];
    return flag.bound() && flag.type() == ValueType::Bool && flag.get_bool();
}

std::string user_of(Command const& command) { return command.write_value()[kReauthUserName].get_string(); }

}  // namespace

// Checks a user and password by running the ordinary login against throwaway state. The session is
// a copy and the session data and outcome are locals, so only the error value comes back to the
// caller.
ErrorValue LoginService::check_credentials(Command& confirmation, RequestData& request, Context const& context) {
    ConstValueRef const options = std::as_const(confirmation).write_value();
    ConstValueRef const user = options[kReauthUserName];
    ConstValueRef const password = options[kReauthPassword];
    // The get_string calls below rely on this test: both fields must be strings before login sees
    // them.
    if (user.type() != ValueType::String || password.type() != ValueType::String) return ErrorValue::INVALID_PARAMETER;
    Session session = context.session();
    SessionData fresh;
    LoginOutcome outcome{session.id()};
    Value const stripped = strip_login_options(options);
    return login(session, request, user.get_string(), password.get_string(), false, fresh, outcome, stripped, true,
                 true);
}

// Walks the server domain's commands in order. A persisting login or a confirmation sets the
// acting user; once there is one and reviewer groups are configured, a further confirmation is
// taken as the reviewer's. For a persisting login of A followed by a confirmation of B, A acts and
// B reviews. The caller must pass reviewer_groups sorted, as the lookup is a binary search.
ErrorValue LoginService::check_reauthentication(std::vector<std::string> const& reviewer_groups, Command& command,
                                                RequestData& request, Context const& context) {
    IOrvixSrvExtHost& host = host_.ext_host();
    auto const group = request.find_domain_group(kServerDomain);
    std::optional<std::string> acting;
    // With no configured groups no reviewer is needed, so the acting user alone is enough at the
    // end.
    bool reviewer_ok = reviewer_groups.empty();
    // The Login step authenticated the group's first Login or "__ConfirmRequest"; it vouches for its user only
    // when that login was kept for this request and succeeded. Any other command that names the acting user
    // proves nothing until its own credentials are checked.
    bool first_login = true;
    bool const login_step_verified = request.logout_after_answer;
    auto const verified_acting = [&](Command& candidate) -> ErrorValue {
        bool const vouched = first_login && login_step_verified;
        // The voucher is used up by the first candidate whether or not it held, so a second one
        // always goes through check_credentials.
        first_login = false;
        if (vouched) return ErrorValue::SUCCESS;
        ErrorValue const checked = check_credentials(candidate, request, context);
        if (checked != ErrorValue::SUCCESS) {
            // The error value goes to the command that carried the credentials, while the guarded
            // command gets the reason text.
            candidate.mapper()->set_server_result(checked);
            command.set_reason(std::string(kNoReauthenticationStart) + command.name() + kNoReauthenticationEnd);
        }
        return checked;
    };

    if (group != request.command_groups.end()) {
        CommandGroup& commands = group->second;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            Command& candidate = *commands[i];
            bool const login = named(candidate, kLoginCommand);
            bool const confirm = named(candidate, kConfirmRequestCommand);
            if (!login && !confirm) continue;
            // A login that does not persist the previous session cannot confirm anything, but it
            // still was the group's first login. Clearing the flag keeps a later command from
            // inheriting its voucher.
            if (login && !persist_previous(candidate)) {
                first_login = false;
                continue;
            }
            if (confirm && acting && !reviewer_groups.empty()) {
                first_login = false;
                auto const reviewer = split_user_name(host, user_of(candidate));
                // Domain and name are compared after the split, not the raw texts. This comes
                // before the credential check, so confirming one's own command is refused without
                // a login attempt.
                if (reviewer == split_user_name(host, *acting)) {
                    command.set_reason(kReviewerIsActingText);
                    request.keep_reviewer_command(host, candidate);
                    return ErrorValue::INSUFFICIENT_ACCESS;
                }
                ErrorValue const checked = check_credentials(candidate, request, context);
                if (checked != ErrorValue::SUCCESS) {
                    command.set_reason(std::string(kReviewerFailedText) + error_value_message(checked, false));
                    candidate.mapper()->set_server_result(checked);
                    request.keep_reviewer_command(host, candidate);
                    return checked;
                }
                // The group lookup needs the server domain. Changing a copy leaves the caller's
                // context in its own domain.
                Context server(context);
                server.set_domain(kServerDomain);
                std::string const path = std::string(kUserGroupUsers) + "::" + reviewer.first + "::" + reviewer.second +
                                         "::" + kReviewerGroupsKey;
                Value const groups = host.get_config_value(server, path.c_str());
                if (groups.type() == ValueType::Vector) {
                    // Each reviewer with a group list is judged afresh, so the last such reviewer
                    // decides: a match followed by a reviewer without one ends as false.
                    reviewer_ok = false;
                    for (ConstValueRef const name : ConstValueRef(groups).get_vector()) {
                        if (name.type() == ValueType::String &&
                            std::binary_search(reviewer_groups.begin(), reviewer_groups.end(), name.get_string())) {
                            reviewer_ok = true;
                            break;
                        }
                    }
                }
                request.keep_reviewer_command(host, candidate);
                continue;
            }
            // One failed check ends the walk at once; the commands behind it are not looked at.
            if (ErrorValue const checked = verified_acting(candidate); checked != ErrorValue::SUCCESS) return checked;
            acting = user_of(candidate);
        }
    }

    // An acting user was confirmed, so only the reviewer can still be lacking. Without an acting
    // user the code below refuses the command whatever reviewer_ok says.
    if (acting) {
        if (reviewer_ok) return ErrorValue::SUCCESS;
        command.set_reason(kNoReviewerText);
        return ErrorValue::INSUFFICIENT_ACCESS;
    }
    ICommandMapper* const state = command.mapper();
    // The flags are added to the present state, so those set earlier survive.
    state->set_state_flags(state->state_flags() | kRefusedFlags);
    command.set_reason(std::string(kNoReauthenticationStart) + command.name() + kNoReauthenticationEnd);
    return ErrorValue::INSUFFICIENT_ACCESS;
}

}  // namespace OrvixSrv
