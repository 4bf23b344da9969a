#pragma once

// The host side of the change flow as the tests give it: a committer that records change sets (and can
// fail or hold a commit), a storage that records writes and removals and fails the Nth write, a pool whose
// jobs run when the test says or on worker threads, and configuration commands as the mapping leaves them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/command_mapping.h"
#include "config/config_change_walk.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "json_values.h"
#include "walk_test_support.h"

namespace OrvixSrv::Testing {

class RecordingCommitter final : public IConfigCommitter {
public:
    struct Call {
        std::string domain;
        std::vector<std::string> changes;
        std::string removed;
        std::optional<double> request_id;
    };

    ResultPair commit(Context const& context, ChangeSet const& changes, Value const& values, std::string const&,
                      std::optional<double> request_id) override {
        if (hook) hook(changes);
        std::lock_guard const lock(mutex);
        calls.push_back({context.domain(), change_lines(changes), json_text(values), request_id});
        return answer;
    }

    std::vector<Call> recorded() {
        std::lock_guard const lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::vector<Call> calls;
    ResultPair answer;
    // Runs at the start of every commit, outside the mutex.
    std::function<void(ChangeSet const&)> hook;
};

class RecordingStorage final : public IConfigStorage {
public:
    ResultPair write_values(Context const&, char const* key, char const* configuration, char const*, char const* path,
                            Value* value, uint32_t) override {
        std::lock_guard const lock(mutex);
        ++count;
        if (count == fail_at) return ResultPair(ErrorValue::STORAGE_WRITE, "disk full");
        writes.push_back(std::string(key) + "/" + configuration + "/" + path + "=" + json_text(*value));
        return ResultPair();
    }
    ErrorValue flush(Context const&) override {
        std::lock_guard const lock(mutex);
        ++flushes;
        return ErrorValue::SUCCESS;
    }
    // The change flow never reads the storage: nothing is stored as far as a load can tell.
    ResultPair load_domain(Context const&, char const*, char const*, Value*, char const*, uint32_t) override {
        return ErrorValue::STORAGE_FILE_NOT_FOUND;
    }
    ResultPair read_domain(Context const&, char const*, char const*, Value*, uint32_t) override {
        return ErrorValue::STORAGE_FILE_NOT_FOUND;
    }
    ResultPair remove_configuration(Context const& context, std::string const& guid,
                                    std::string const& configuration) override {
        std::lock_guard const lock(mutex);
        removals.push_back(std::string(context.domain()) + "/" + guid + "/" + configuration);
        return removal_answer;
    }

    std::mutex mutex;
    std::vector<std::string> writes;
    int count = 0;
    // The number of the write that fails (1 the first), 0 for none.
    int fail_at = 0;
    int flushes = 0;
    // Each removal as "<context domain>/<guid>/<configuration>", and what every removal answers.
    std::vector<std::string> removals;
    ResultPair removal_answer;
};

class FakeFlowHost final : public IConfigFlowHost {
public:
    ~FakeFlowHost() override { stop_workers(); }

    void find_session_data(Session const&, SessionData&) override {}
    std::optional<std::string> extension_guid(char const* domain) override {
        for (std::string const& known : guids) {
            if (known == domain) return "guid-" + known;
        }
        return std::nullopt;
    }
    std::string domain_key(char const* domain) override { return std::string("key-") + domain; }
    std::vector<std::string> domain_names() override { return names; }
    Context server_context() override {
        Context context("OrvixSrv");
        context.session().set_id(server_session_id.c_str());
        return context;
    }
    bool creator_mode() override { return creator; }
    bool ide_mode() override { return ide; }
    int64_t uptime_seconds() override { return uptime; }
    IStorageHost* storage_host() override { return listener_override != nullptr ? listener_override : &listeners; }
    IConfigStorage* storage() override {
        if (without_storage) return nullptr;
        return storage_override != nullptr ? storage_override : &storage_ext;
    }
    IConfigCommitter* committer() override { return &committer_ext; }
    JsonSchemaStorage& schema_store() override { return schemas; }

    void post(std::function<void()> job) override {
        std::lock_guard const lock(mutex_);
        jobs_.push_back(std::move(job));
        ++posted;
        ready_.notify_one();
    }

    // Runs the posted jobs on this thread until none is left; returns how many ran.
    int run_jobs() {
        int ran = 0;
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard const lock(mutex_);
                if (jobs_.empty()) return ran;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
            ++ran;
        }
    }

    // From now on posted jobs run on `count` threads.
    void start_workers(int count) {
        for (int n = 0; n < count; ++n) {
            workers_.emplace_back([this] {
                for (;;) {
                    std::function<void()> job;
                    {
                        std::unique_lock lock(mutex_);
                        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                        if (jobs_.empty()) return;
                        job = std::move(jobs_.front());
                        jobs_.pop_front();
                    }
                    job();
                }
            });
        }
    }
    // Lets the workers finish what is posted, then joins them.
    void stop_workers() {
        {
            std::lock_guard const lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& worker : workers_) worker.join();
        workers_.clear();
    }

    // One call of the access check and runner, as it was asked.
    struct AccessCall {
        std::string domain;
        std::string name;
        uint32_t options = 0;
        std::string write;
        bool check = false;
        std::string configuration;
        bool auth_required = false;
        std::string groups;
    };

    ErrorValue check_write_access_for_command(Context const& context, ValueRecord const& groups, Command& command,
                                              bool check, ConfigWriteOptions const& options,
                                              std::optional<double>) override {
        access_calls.push_back({context.domain(), command.name(), command_options(command),
                                json_text(command.write_value()), check, options.configuration, groups.auth_required,
                                json_text(groups.groups)});
        return on_access ? on_access(command) : ErrorValue::SUCCESS;
    }

    bool creator = false;
    bool ide = false;
    int64_t uptime = 0;
    // The session id of server_context(); empty, as a bare context's, unless a test acts as the server.
    std::string server_session_id;
    std::vector<AccessCall> access_calls;
    // Answers the access check (and may set the command's own result); SUCCESS when unset.
    std::function<ErrorValue(Command&)> on_access;

    std::vector<std::string> guids{"Ext", "Other", "OrvixSrv", "OrvixRecipeManagement"};
    std::vector<std::string> names{"Ext", "Other"};
    RecordingStorageHost listeners;
    // Asked instead of `listeners` when set.
    IStorageHost* listener_override = nullptr;
    RecordingStorage storage_ext;
    // The host has no storage extension: storage() answers null.
    bool without_storage = false;
    // Answers storage() instead of `storage_ext` when set.
    IConfigStorage* storage_override = nullptr;
    RecordingCommitter committer_ext;
    JsonSchemaStorage schemas;
    std::atomic<int> posted{0};

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

// A configuration command of `domain` at `path` as the symbol mapping leaves it; `write` is JSON text or
// null for none.
inline Command config_command(char const* domain, char const* path, char const* write, uint32_t options = 0) {
    Command command("Config");
    command.mapper()->set_domain(domain);
    command.mapper()->set_path(path);
    command.mapper()->set_state_flags(kCommandStateConfig);
    if (write != nullptr) command.set_write_value(json_value(write));
    command.set_options(static_cast<CommandOption>(options));
    return command;
}

// Loads the domain: its schema and its "default" configuration (converted to the schema's types unless
// `convert` is false).
inline void load_domain(ConfigHandler& handler, JsonSchemaStorage& schemas, char const* domain,
                        JsonSchemaPtr const& schema, std::string_view configuration, bool convert = true) {
    Value value = json_value(configuration);
    ChangeSet ignored;
    if (convert) {
        EXPECT_EQ(ConfigChangeWalker::run(nullptr, schemas, Context(domain), ValueRef(value), nullptr, ConstValueRef(),
                                          "", schema, 0, ignored, true),
                  ErrorValue::SUCCESS);
    }
    handler.find_domain_config(domain)->write([&](DataPair* data, UpdateIndex) {
        data->schema = schema;
        data->configurations["default"] = value;
        return ErrorValue::SUCCESS;
    });
}

inline std::string config_text(ConfigHandler& handler, char const* domain, char const* configuration = "default") {
    Value value;
    handler.get_value(ValueRef(value), "", domain, configuration);
    return json_text(value);
}

}  // namespace OrvixSrv::Testing
