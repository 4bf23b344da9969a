#pragma once

// A host for a file handler outside the server, for tests and benchmarks: the server settings come from a
// map whose change time moves with every write, sessions and connections are what the test puts in, the
// pool is its own, and a listener is called directly (no domain gate). Any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/threading.h"
#include "OrvixSrv/Command.h"
#include "auth/session_data.h"
#include "files/extension_data_route.h"
#include "files/file_handler.h"
#include "files/file_handler_host.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv::Testing {

class FileHandlerTestHost final : public IFileHandlerHost {
public:
    // What the host's state is kept in: the handler owns the host, the test keeps this.
    struct State {
        std::mutex mutex;
        std::map<std::string, Value> settings;
        int64_t stamp = 1;
        bool tools = false;
        std::map<std::string, SessionData> sessions;
        std::map<uint32_t, std::shared_ptr<IOrvixSrvSyncHost>> connections;
        // What the extension-data route is bridged through; none answers it 500.
        HttpListenerMaker bridge;
        // The server state's JSON text, and the versions it was asked for.
        std::string server_state;
        std::vector<int> state_versions;
        // Settings of other domains (domain -> key -> value); the context's domain is read from here too.
        std::map<std::string, std::map<std::string, Value>> domain_settings;
        // Session id -> its CSRF token, made on first demand as the host makes it.
        std::map<std::string, std::string> csrf_tokens;
        int csrf_made = 0;
        bool service = false;
        std::string service_name;
        bool ide = false;
        std::map<std::string, Timestamp> domain_stamps;
        // Extension name -> its directory.
        std::map<std::string, std::string> extension_directories;
        std::set<std::string> domains{"OrvixSrv"};
        // Access and login: with `auth_required` the caller's access is `access_of` of the session's user
        // (user name -> what the rules grant; an unknown user, also the empty one, gets `anonymous_access`).
        bool auth_required = false;
        std::map<std::string, FileAccess> access_of;
        FileAccess anonymous_access{{}, {}, {}, 0, 0};
        ErrorValue admin_password = ErrorValue::SUCCESS;
        // user name -> password; a login renews the session under "<old id>+" for the user.
        std::map<std::string, std::string> passwords;
        std::set<std::string> without_second_factor;
        // Users whose password logs in only with a second factor (AUTH_INSUFFICIENT_LOGIN_INFORMATION).
        std::set<std::string> two_factor_users;
        // The paths of the requests offered to the OAuth 2.0 callback; the callback path's own is taken, as a
        // provider's answer is (200 with the body "callback").
        std::vector<std::string> oauth_callbacks;
        std::vector<std::string> commands;
        std::vector<Value> command_pagings;
        // Command name -> its result and read value.
        std::map<std::string, std::pair<ErrorValue, Value>> command_answers;
        // Exports: domain -> its configuration (what leaves the server), and the domains the caller may not
        // write; the values each preparation was handed.
        std::map<std::string, Value> exports;
        std::set<std::string> export_denied;
        std::vector<Value> prepared;
        // Server text name -> its translation.
        std::map<std::string, std::string> translations;
        Threading pool{2};
        JsonSchemaStorage schemas;

        void set(std::string const& key, Value value) {
            std::lock_guard<std::mutex> const lock(mutex);
            settings[key] = std::move(value);
            ++stamp;
        }
        void set_json(std::string const& key, std::string const& json) {
            Value value;
            value.parse_json(json.data(), json.size());
            set(key, std::move(value));
        }
        ~State() { pool.stop(5000, false); }
    };

    explicit FileHandlerTestHost(std::shared_ptr<State> state) : state_(std::move(state)) {}

    Value server_setting(char const* key) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        auto const found = state_->settings.find(key);
        return found != state_->settings.end() ? found->second : Value();
    }
    Timestamp config_timestamp() override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        return Timestamp(state_->stamp);
    }
    bool is_creator_or_ide_mode() const override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        return state_->tools;
    }
    bool session_data(Session const& session, SessionData& out) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        auto const found = state_->sessions.find(session.id());
        if (found == state_->sessions.end()) return false;
        out = found->second;
        return true;
    }
    std::shared_ptr<IOrvixSrvSyncHost> find_connection(uint32_t socket_id) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        auto const found = state_->connections.find(socket_id);
        return found != state_->connections.end() ? found->second : nullptr;
    }
    Threading& threading() override { return state_->pool; }
    JsonSchemaStorage& schema_storage() override { return state_->schemas; }
    ErrorValue call_listener(Listener const& record,
                             std::function<ErrorValue(IOrvixSrvListener&)> const& call) override {
        return record.listener != nullptr ? call(*record.listener) : ErrorValue::SUCCESS;
    }
    std::shared_ptr<IHttpListenerRequestCallback>
    make_http_bridge(std::shared_ptr<IOrvixSrvSyncHost> connection,
                     std::shared_ptr<OrvixWebSrv::HttpRequest> request) override {
        return state_->bridge ? state_->bridge(std::move(connection), std::move(request)) : nullptr;
    }
    std::string server_state_json(Context const&, SessionData const&, int version) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        state_->state_versions.push_back(version);
        return state_->server_state;
    }
    Value domain_setting(char const* domain, char const* key) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        auto const settings = state_->domain_settings.find(domain);
        if (settings == state_->domain_settings.end()) return Value();
        auto const found = settings->second.find(key);
        return found != settings->second.end() ? found->second : Value();
    }
    Value context_setting(Context const& context, char const* key) override {
        if (std::string_view(context.domain()) == "OrvixSrv") return server_setting(key);
        return domain_setting(context.domain(), key);
    }
    std::string csrf_token(Session const& session) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        std::string& token = state_->csrf_tokens[session.id()];
        if (token.empty()) {
            ++state_->csrf_made;
            token = std::string(127, 'a') + static_cast<char>('0' + state_->csrf_made % 10);
        }
        return token;
    }
    bool is_service() const override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        return state_->service;
    }
    std::string service_name() const override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        return state_->service_name;
    }
    bool is_ide_mode() const override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        return state_->ide;
    }
    Timestamp domain_config_timestamp(std::string const& domain) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        auto const found = state_->domain_stamps.find(domain);
        return found != state_->domain_stamps.end() ? found->second : Timestamp();
    }
    std::string extension_directory(std::string const& name, std::string const&, std::string const&) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        auto const found = state_->extension_directories.find(name);
        return found != state_->extension_directories.end() ? found->second : std::string();
    }
    bool knows_domain(std::string const& domain) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        return state_->domains.count(domain) != 0;
    }
    CallerAccess caller_access(Context const&, SessionData const& data, std::string_view) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        if (!state_->auth_required) return CallerAccess{};
        auto const found = state_->access_of.find(data.user_name);
        return CallerAccess{true, found != state_->access_of.end() ? found->second : state_->anonymous_access};
    }
    ErrorValue check_admin_password(Context const&, SessionData const&) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        return state_->admin_password;
    }
    ResultPair check_login(Context& context, std::string const& user_name, std::string const& password,
                           std::string const& csrf_token, bool, ConstValueRef extra) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        std::string const& token = state_->csrf_tokens[context.session().id()];
        if (token.empty() || token != csrf_token)
            return ResultPair(ErrorValue::INVALID_PARAMETER, "Invalid CSRF token");
        // A refusal with a text of its own, as the remote administrator's is.
        if (user_name == "remote-admin") return ResultPair(ErrorValue::AUTH_DISABLED, "not from there");
        auto const found = state_->passwords.find(user_name);
        if (found == state_->passwords.end() || found->second != password) return ErrorValue::AUTH_FAILED;
        if (state_->two_factor_users.count(user_name) != 0 && !extra.contains("twoFactorToken")) {
            return ErrorValue::AUTH_INSUFFICIENT_LOGIN_INFORMATION;
        }
        std::string const renewed = std::string(context.session().id()) + "+";
        SessionData& record = state_->sessions[renewed];
        record.user_name = user_name;
        context.session().set_id(renewed.c_str());
        return ErrorValue::SUCCESS;
    }
    bool two_factor_setup_required(std::string const& user) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        return state_->without_second_factor.count(user) != 0;
    }
    ResultPair oauth_callback(Context&, SessionData&, BinaryData& answer, OrvixWebSrv::HttpRequest&,
                              std::string const&) override {
        std::string const path = answer.uri().substr(0, answer.uri().find('?'));
        {
            std::lock_guard<std::mutex> const lock(state_->mutex);
            state_->oauth_callbacks.push_back(path);
        }
        if (path != "/OAuth/2.0/AuthorizationCallback") return ResultPair(ErrorValue::SKIP);
        answer.set_flags(kMarkMemoryBody | kMarkContent);
        answer.set_status_code(200);
        std::string_view constexpr kBody = "callback";
        answer.set_body(std::vector<uint8_t>(kBody.begin(), kBody.end()));
        return ResultPair(ErrorValue::SUCCESS);
    }
    void refresh_session(Context const& context, SessionData& data) override { store_session(context, data); }
    void store_session(Context const& context, SessionData const& data) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        state_->sessions[context.session().id()] = data;
    }
    ErrorValue export_source(Context const&, SessionData const&, std::string const& domain, Value& configuration,
                             std::string& config_version) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        auto const found = state_->exports.find(domain);
        if (found == state_->exports.end()) return ErrorValue::FILE_NOT_FOUND;
        if (state_->export_denied.count(domain) != 0) return ErrorValue::INSUFFICIENT_ACCESS;
        configuration = found->second;
        config_version = "1.2.0.0";
        return ErrorValue::SUCCESS;
    }
    ErrorValue localization_source(Context const&, SessionData const&, std::string const& domain,
                                   std::string& directory, std::string& extension) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        if (state_->export_denied.count(domain) != 0) return ErrorValue::INSUFFICIENT_ACCESS;
        auto const found = state_->extension_directories.find(domain);
        if (found == state_->extension_directories.end()) return ErrorValue::INVALID_DOMAIN;
        directory = found->second;
        extension = domain + "Ext";
        return ErrorValue::SUCCESS;
    }
    ResultPair before_export(Listener const*, Context const&, Value& value) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        state_->prepared.push_back(value);
        return ResultPair();
    }
    std::string localize_server_text(Context const&, std::string const& name) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        auto const found = state_->translations.find(name);
        return found != state_->translations.end() ? found->second : name;
    }
    ErrorValue exec(Context const&, Command& command) override {
        std::lock_guard<std::mutex> const lock(state_->mutex);
        state_->commands.emplace_back(command.name());
        state_->command_pagings.push_back(*command.paging());
        auto const found = state_->command_answers.find(command.name());
        if (found == state_->command_answers.end()) return ErrorValue::SUCCESS;
        command.set_server_result(found->second.first);
        command.set_read_value(found->second.second);
        return ErrorValue::SUCCESS;
    }

private:
    std::shared_ptr<State> state_;
};

// A file handler over a test host of its own, serving `base_directory` as its server directory.
inline std::shared_ptr<FileHandler> make_test_file_handler(std::shared_ptr<FileHandlerTestHost::State> const& state,
                                                           std::string const& base_directory = {}) {
    return std::make_shared<FileHandler>(std::make_unique<FileHandlerTestHost>(state), base_directory);
}

}  // namespace OrvixSrv::Testing
