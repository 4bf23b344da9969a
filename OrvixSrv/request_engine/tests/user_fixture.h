#pragma once

// A host whose server configuration holds users of three authentication domains, user groups of every kind
// and the user and session commands as symbols; an authentication domain "Auth" whose request listener
// records each command with the session it came with; sessions seeded into the session manager as a login
// would leave them. Handlers are called on a request of their own (the user groups of the request given as
// the session would have them), or a request runs through the command listener to its answer.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session_data.h"
#include "engine_fixture.h"
#include "host_test_support.h"
#include "idle_extension.h"

namespace OrvixSrv::Testing {

inline constexpr char const* kUserCommandNames[] = {
    "AddOrChangeUser", "ChangeUserSettings", "DefaultAuthExtension", "DefaultUserGroup",
    "ForceLogout",     "GetCurrentUser",     "GetServerInformation", "GetSymbolAccess",
    "Heartbeat",       "IsAuthRequired",     "ListDomains",          "ListUserGroups",
    "ListUserNames",   "ListUsers",          "RemoveUser",           "Unsubscribe",
};

// The users, groups and symbols of the tests; REQUIREAUTH is put in front.
inline constexpr char kUserServerSettings[] = R"(
    "DEFAULTAUTHEXTENSION": "OrvixUserManagement",
    "USERGROUPS": {
        "__SystemAdministrators": {"ENABLED": true},
        "__SystemGuests": {"ENABLED": true, "SYMBOLACCESS": 3},
        "__SystemUsers": {"ENABLED": true, "SYMBOLACCESS": 3},
        "ops": {"ENABLED": true, "SYMBOLACCESS": 3, "SYMBOLS": {"Line.Speed": 2}},
        "viewers": {"ENABLED": true, "SYMBOLACCESS": 1, "SYMBOLS": {"GetSymbolAccess": 3}},
        "blocked": {"ENABLED": true, "SYMBOLACCESS": 3, "SYMBOLS": {"Line.Speed": 0}},
        "clerks": {"ENABLED": true, "SYMBOLACCESS": 3, "SYMBOLS": {"Auth.AddUser": 0, "Auth.RemoveUser": 0}},
        "retired": {"ENABLED": false, "SYMBOLACCESS": 3}
    },
    "USERGROUPUSERS": {
        "OrvixUserManagement": {
            "__SystemAdministrator": {"USERGROUPUSERS_GROUPS": ["__SystemAdministrators"]},
            "__SystemGuest": {"USERGROUPUSERS_GROUPS": ["__SystemGuests"]},
            "__SystemUser": {"USERGROUPUSERS_GROUPS": ["__SystemUsers"], "USERGROUPUSERS_LOCALE": "en"},
            "carol": {"USERGROUPUSERS_GROUPS": ["__SystemUsers"]}
        },
        "Auth": {
            "anna": {"USERGROUPUSERS_GROUPS": ["__SystemUsers", "retired"], "USERGROUPUSERS_LOCALE": "en-GB",
                     "USERGROUPUSERS_TIMEFORMATLOCALE": "en-GB", "USERGROUPUSERS_TIMEZONE": "UTC",
                     "USERGROUPUSERS_AUTO_LOGOFF": "PT1H"},
            "bob": {"USERGROUPUSERS_GROUPS": ["viewers"]},
            "olga": {"USERGROUPUSERS_GROUPS": ["ops", "viewers"]},
            "root": {"USERGROUPUSERS_GROUPS": ["__SystemAdministrators"]},
            "zed": {"USERGROUPUSERS_GROUPS": ["blocked"]},
            "clara": {"USERGROUPUSERS_GROUPS": ["clerks"]},
            "gina": {"USERGROUPUSERS_GROUPS": ["__SystemGuests"]},
            "nogroups": {"USERGROUPUSERS_LOCALE": "de"}
        },
        "Desk": {"dave": {"USERGROUPUSERS_GROUPS": ["__SystemUsers"]}}
    },
    "SYMBOLS": {
        "OrvixSrv.Config": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Config"},
        "Auth.AddUser": {"ACCESS": 3, "DOMAIN": "Auth", "MAPPING": "AddUser"},
        "Auth.ChangePassword": {"ACCESS": 3, "DOMAIN": "Auth", "MAPPING": "ChangePassword"},
        "Auth.RemoveUser": {"ACCESS": 3, "DOMAIN": "Auth", "MAPPING": "RemoveUser",
                            "SCHEMA": {"function": true, "writeValue": {"type": "string"}}},
        "Auth.ListUsers": {"ACCESS": 3, "DOMAIN": "Auth", "MAPPING": "ListUsers"},
        "Desk.ListUsers": {"ACCESS": 3, "DOMAIN": "Auth", "MAPPING": "ListUsers"},
        "Line.Speed": {"ACCESS": 1, "DOMAIN": "Line", "MAPPING": "Speed"})";

// The authentication domain: AddUser answers its write value, ChangePassword and RemoveUser nothing, ListUsers
// two names; with `refusal` set every command but ListUsers is refused with it and a reason. `on_remove` runs
// for each RemoveUser that is not refused.
class AuthDomainListener : public IOrvixSrvRequestListener {
public:
    struct Call {
        std::string mapping;
        std::string session;
        Value write_value;
    };

    void on_request(Context const& context, CommandGroup* group) override {
        for (std::size_t i = 0; i < group->size(); ++i) {
            Command& command = *(*group)[i];
            std::string const mapping = command.mapping() != nullptr ? command.mapping() : "";
            {
                std::lock_guard const lock(mutex_);
                calls_.push_back(Call{mapping, context.session().id() != nullptr ? context.session().id() : "",
                                      Value(std::as_const(command).write_value())});
            }
            if (mapping == "ListUsers") {
                command.set_read_value(json_value(R"(["anna", "bob"])"));
            } else if (refusal != 0) {
                command.set_extension_result(refusal);
                command.set_reason("refused by the domain");
            } else if (mapping == "AddUser") {
                command.set_read_value(std::as_const(command).write_value());
            } else if (mapping == "RemoveUser" && on_remove) {
                on_remove(command);
            }
        }
    }

    std::vector<Call> calls() {
        std::lock_guard const lock(mutex_);
        return calls_;
    }

    uint32_t refusal = 0;
    std::function<void(Command&)> on_remove;

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
};

class UserFixture : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // The server's own context and session (the built-in administrator's), which the server's own writes
        // of user settings run with, and its versions from the manifest beside the program.
        ASSERT_EQ(host_.lifecycle().initialize_host(), ResultPair());
        ASSERT_NO_FATAL_FAILURE(seed_server(2));
        Value const entry = json_value(R"({"NAME": "Auth", "ENABLED": true})");
        auth_domain_ = std::make_shared<IdleExtension>(GuardedDomainData("Auth", entry));
        auth_domain_->set_auth_extension(true);
        add_online_domain(host_, "Auth", auth_domain_);
        listen("Auth", auth_);
        host_.requests().set_exec_runner(handler_);
    }

    // The server configuration of the tests with REQUIREAUTH `require_auth`; the members of `overrides` (an
    // object's JSON text) replace those of the same name.
    void seed_server(int require_auth, char const* overrides = "{}") {
        std::string symbols;
        for (char const* name : kUserCommandNames) {
            std::string const versions =
                std::string_view(name) == "ListUsers" ? R"(, "SCHEMA": {"function": true, "versions": [1, 2]})" : "";
            symbols += std::string(R"(, ")") + name + R"(": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": ")" + name +
                       R"(")" + versions + "}";
        }
        Value config = json_value(R"({"REQUIREAUTH": )" + std::to_string(require_auth) + "," + kUserServerSettings +
                                  symbols + "}}");
        Value const replaced = json_value(overrides);
        for (auto const& [name, value] : ConstValueRef(replaced).get_object().entries()) {
            config.get_object().insert_or_update(std::string(name), Value(value));
        }
        ASSERT_NO_FATAL_FAILURE(
            seed_domain(host_, kServerDomain, server_schema_key("orvix:server"), kOpenSchema, config));
    }

    // A live session of the user, as a login leaves it; its id.
    std::string add_session(std::string const& domain, std::string const& name, bool force_password_change = false) {
        std::string const id = "session-of-" + domain + "-" + name;
        SessionData record;
        record.user_name = name;
        record.auth_domain = domain;
        record.force_password_change = force_password_change;
        EXPECT_EQ(host_.sessions().add_session(id, record), ErrorValue::SUCCESS);
        return id;
    }

    // Calls the handler on a request of its own: the command (JSON of one command: "symbol" and the rest), the
    // session's id and user, and the request's user groups (auth required and group names). The command as
    // it was answered, its result as the handler's.
    struct Answered {
        ErrorValue result;
        Command command;
    };
    Answered call(ServerCommandHandler handler, std::string const& command, std::string const& session_id = "",
                  std::string const& user = "", bool auth_required = false, char const* groups = "null") {
        std::shared_ptr<RequestData> data = decode(R"({"requestType": "ReadWrite", "commands": [)" + command + "]}");
        data->user_groups.auth_required = auth_required;
        data->user_groups.groups = json_value(groups);
        Context context(kServerDomain);
        context.session().set_id(session_id.c_str());
        context.session().set_user(user.c_str());
        auto const run = AsyncRequest::create(*handler_, context, data, 0);
        Command& target = *data->command_groups.at(kServerDomain)[0];
        ErrorValue const result = handler(*handler_, run->context(), run, target);
        return Answered{result, target};
    }

    // The one server command of a request of one command from the session of the user, run to its answer.
    Command ask_as(std::string const& command, std::string const& session_id, std::string const& user) {
        std::shared_ptr<RequestData> const answer = run_commands("[" + command + "]", session_id, user);
        if (!answer || answer->command_groups.count(kServerDomain) == 0) return Command();
        return *answer->command_groups.at(kServerDomain)[0];
    }

    Value server_value(std::string const& path) { return host_.get_value(path.c_str(), kServerDomain); }

    AuthDomainListener auth_;
    std::shared_ptr<IdleExtension> auth_domain_;
};

}  // namespace OrvixSrv::Testing
