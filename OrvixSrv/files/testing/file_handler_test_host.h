#pragma once

// A host for a file handler outside the server, for tests and benchmarks: the server settings come from a
// map whose change time moves with every write, sessions and connections are what the test puts in, the
// pool is its own, and a listener is called directly (no domain gate). Any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Helper/threading.h"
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

private:
    std::shared_ptr<State> state_;
};

// A file handler over a test host of its own, serving `base_directory` as its server directory.
inline std::shared_ptr<FileHandler> make_test_file_handler(std::shared_ptr<FileHandlerTestHost::State> const& state,
                                                           std::string const& base_directory = {}) {
    return std::make_shared<FileHandler>(std::make_unique<FileHandlerTestHost>(state), base_directory);
}

}  // namespace OrvixSrv::Testing
