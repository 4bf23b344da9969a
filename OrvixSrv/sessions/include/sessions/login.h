#pragma once

// Login and logout: credentials become an authenticated server session through the authentication extension
// of the user's domain (any extension that registered an IOrvixSrvAuthListener under its domain name), behind
// the table of failed attempts; logout gives the connection a guest session again. The reauthentication of a
// command whose symbol requires it checks the same request's Login or "__ConfirmRequest" commands.
//
// The service keeps no state of its own: sessions live in the session manager, failed attempts in the
// lockout table (never held across the extension's call), and everything else is the configuration's, reached
// through the session host. Logins run on the pool threads of their requests, several at once.
//
// Every login and every logout gives the session a new random id; the old one is ended in the store, so an
// id seen before a login is never valid after it. A login that keeps the previous session ("__ConfirmRequest",
// or a Login with "persistPreviousSession") lives for its request only.

#include <string>
#include <vector>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Value.h"
#include "auth/login_lockout_table.h"
#include "auth/session_data.h"
#include "sessions/session_host.h"
#include "sessions/session_manager.h"

namespace OrvixSrv {

struct RequestData;

// The command names the login step looks for in the server domain's group.
inline constexpr char kLoginCommand[] = "Login";
inline constexpr char kConfirmRequestCommand[] = "__ConfirmRequest";
inline constexpr char kSystemAdministratorName[] = "__SystemAdministrator";
// The server setting that lets the built-in administrator log in from another machine.
inline constexpr char kAllowRemoteAdminKey[] = "ALLOW_REMOTE_ADMIN";

// Why the built-in administrator's login from another machine is refused, naming the setting that allows it.
inline constexpr char kRemoteAdministratorText[] =
    "The built-in administrator may log in only on the server's own machine; ALLOW_REMOTE_ADMIN in the server's "
    "configuration lets it log in from other machines";

// The session id a login reports: the session's id on entry, the new one after a login that changed it; and
// for a refusal whose code alone does not say why (the remote administrator's AUTH_DISABLED), the text.
struct LoginOutcome {
    std::string id;
    std::string reason{};
};

// The login options without the members a client may not set ("userName", "password", "persistent", the
// four that only the authentication extension answers, and "oauth", which only the OAuth callback fills with
// signed login data), in their order, as a new map.
Value strip_login_options(ConstValueRef options);

class LoginService {
public:
    LoginService(SessionManager& sessions, ISessionHost& host, LoginLockoutTable& lockout) noexcept
        : sessions_(sessions), host_(host), lockout_(lockout) {}
    LoginService(LoginService const&) = delete;
    LoginService& operator=(LoginService const&) = delete;

    // The Login step of every JSON request, after its session was bound (`data` is the bound record): the
    // first "Login" or "__ConfirmRequest" of the server domain's group logs in, and the command carries the
    // answer (the new session id, or for a login kept for the request only its first eight characters and
    // "..."). NO_LOGIN_DATA without such a command; INVALID_SESSION without a server group for a session
    // that has no user; INVALID_PARAMETER without "userName" or "password"; else the login's result, a
    // refusal's text (LoginOutcome::reason) as the command's reason.
    ErrorValue login_from_request(Session& session, RequestData& request, SessionData& data);

    // The login with its AUTH_FAILED entry (not for AUTH_INSUFFICIENT_LOGIN_INFORMATION), throttled per client
    // address and code: the first failure is written in full, the others of a log interval are summed in one
    // entry, and AUTH_WAIT never has an entry of its own. `options` are the stripped login options the
    // extension receives; `check_only` asks the extension and changes neither the session nor the store (a
    // reviewer's confirmation).
    ErrorValue login(Session& session, RequestData& request, std::string const& user_name, std::string const& password,
                     bool persistent, SessionData& data, LoginOutcome& outcome, ConstValueRef options,
                     bool keep_previous, bool check_only);
    // The login behind the lockout table: AUTH_WAIT for a blocked attempt, ALREADY_LOGGED_IN for the session's
    // own user unless `keep_previous`; a success clears the attempt's keys, tells the session listeners and
    // writes LOGIN_LOG.
    ErrorValue login_with_lockout(Session& session, RequestData& request, std::string const& user_name,
                                  std::string const& password, bool persistent, SessionData& data,
                                  LoginOutcome& outcome, ConstValueRef options, bool keep_previous, bool check_only);
    // The call of the authentication extension of the user's domain and the renewal of the session with what
    // it answered. SUCCESS without a call when the session need not authenticate.
    ErrorValue authenticate(Session& session, RequestData& request, std::string const& user_name,
                            std::string const& password, bool persistent, SessionData& data, LoginOutcome& outcome,
                            ConstValueRef options, bool keep_previous, bool check_only);

    // Gives the session a new id and the guest, and ends the old one: reason LogoutCalled from the Logout
    // command, PersistPreviousSession at the end of a request whose login was kept for it (its connections
    // then carry their previous session again). For a user of an OAuth 2.0 provider with an end-session
    // endpoint and a client id, `command`'s read value becomes {"redirectUrl": ...}.
    ErrorValue logout(Session& session, bool at_request_end, Command* command);

    // A command on a symbol that requires reauthentication: the server group of its request must carry a
    // verified login of the acting user for this request (a "__ConfirmRequest", or a Login with
    // "persistPreviousSession"), and with reviewer groups a later "__ConfirmRequest" of another user of one of
    // them, whose credentials are checked here. 0, INSUFFICIENT_ACCESS with the reason on `command`, or the
    // refused login's result.
    ErrorValue check_reauthentication(std::vector<std::string> const& reviewer_groups, Command& command,
                                      RequestData& request, Context const& context);

private:
    // The login of one command of the group without the Login step having done it, check-only.
    ErrorValue check_credentials(Command& confirmation, RequestData& request, Context const& context);

    SessionManager& sessions_;
    ISessionHost& host_;
    LoginLockoutTable& lockout_;
};

}  // namespace OrvixSrv
