#pragma once

// What the tests of the extension object, its watcher and its methods share: a host that keeps the domain's
// configuration and writes down registrations and messages, timers that the test fires by hand, and the
// extension object made over both while the simulated plant runs in the process.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Helper/json_text.h"
#include "device_states.h"
#include "json_values.h"
#include "null_host.h"
#include "orvix_pyx.h"
#include "path_text.h"
#include "simulated_plant.h"
#include "watcher_timers.h"

namespace OrvixPyx::Testing {

using OrvixSrv::Testing::json_text;
using OrvixSrv::Testing::json_value;

// The tick and the probe wait here until the test fires them; `now` is the watcher's clock.
struct ManualClock {
    std::mutex mutex;
    std::map<WatcherTimer, std::pair<int64_t, OrvixSrv::DelayedJob>> pending;
    int64_t now = 1700000000;
    bool stopped = false;
};

class ManualTimers final : public IWatcherTimers {
public:
    explicit ManualTimers(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
    void schedule(WatcherTimer timer, int64_t delay_ms, OrvixSrv::DelayedJob job) override {
        std::lock_guard const lock(clock_->mutex);
        if (clock_->stopped) return;
        clock_->pending[timer] = {delay_ms, std::move(job)};
    }
    void stop(int64_t) override {
        std::map<WatcherTimer, std::pair<int64_t, OrvixSrv::DelayedJob>> pending;
        {
            std::lock_guard const lock(clock_->mutex);
            clock_->stopped = true;
            pending.swap(clock_->pending);
        }
        for (auto& entry : pending) entry.second.second(OrvixSrv::TimerError::Aborted);
    }
    int64_t now_seconds() override {
        std::lock_guard const lock(clock_->mutex);
        return clock_->now;
    }

private:
    std::shared_ptr<ManualClock> clock_;
};

// The test's side of the timers.
class TimerControl {
public:
    WatcherTimersFactory factory() const {
        return [clock = clock_] { return std::make_unique<ManualTimers>(clock); };
    }
    // The delay the timer waits for; none when it is not pending.
    std::optional<int64_t> pending_delay(WatcherTimer timer) const {
        std::lock_guard const lock(clock_->mutex);
        auto const found = clock_->pending.find(timer);
        if (found == clock_->pending.end()) return std::nullopt;
        return found->second.first;
    }
    // Runs the pending job of the timer as if its wait had ended (a tick one second after the last); false
    // when none is pending.
    bool fire(WatcherTimer timer, OrvixSrv::TimerError error = OrvixSrv::TimerError::Expired) {
        OrvixSrv::DelayedJob job;
        {
            std::lock_guard const lock(clock_->mutex);
            auto const found = clock_->pending.find(timer);
            if (found == clock_->pending.end()) return false;
            job = std::move(found->second.second);
            clock_->pending.erase(found);
            if (timer == WatcherTimer::Tick) ++clock_->now;
        }
        job(error);
        return true;
    }
    bool tick() { return fire(WatcherTimer::Tick); }
    bool probe() { return fire(WatcherTimer::Probe); }

private:
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

struct SentMessage {
    std::string name;
    OrvixSrv::Severity severity = OrvixSrv::Severity::Info;
    std::string domain;
    std::string parameters;
};

// Keeps the domain's configuration (read by "::" paths) and writes down what the extension registers and
// sends. Reads throw on demand.
class ConfigHost : public OrvixSrv::Testing::NullHost {
public:
    void set_config(std::string_view json) {
        std::lock_guard const lock(mutex_);
        config_ = json_value(json);
    }
    // Replaces (or, for null text, removes) the value at a path of the configuration.
    void set_at(std::string const& path, std::optional<std::string_view> json) {
        std::lock_guard const lock(mutex_);
        SplitPath const split(path);
        OrvixSrv::ValueRef node(config_);
        for (std::size_t i = 0; i + 1 < split.element_count(); ++i) {
            node.ensure_object();
            if (!OrvixSrv::ConstValueRef(node).contains(split.element(i))) {
                node.get_object().insert(split.element(i), OrvixSrv::Value());
            }
            node.rebind(node[split.element(i)]);
        }
        std::string const& last = split.element(split.element_count() - 1);
        node.ensure_object();
        if (json) {
            node.get_object().insert_or_update(last, json_value(*json));
        } else {
            node.get_object().remove(last);
        }
    }

    OrvixSrv::Value get_config_value(OrvixSrv::Context const&, char const* path) override {
        if (throw_on_read) throw std::runtime_error("configuration unreadable");
        std::lock_guard const lock(mutex_);
        OrvixSrv::ConstValueRef node(config_);
        std::string const text = path != nullptr ? path : "";
        if (text.empty()) return OrvixSrv::Value(node);
        SplitPath const split(text);
        for (std::string const& element : split.elements()) node = node[element];
        return OrvixSrv::Value(node);
    }

    using NullHost::register_listener;
    OrvixSrv::ErrorValue register_listener(OrvixSrv::Context const&, OrvixSrv::IOrvixSrvListener* listener, char const*,
                                           OrvixSrv::Value const* settings) override {
        if (throw_on_register) throw std::runtime_error("registry closed");
        std::lock_guard const lock(mutex_);
        registered_.emplace_back(listener->type(), settings != nullptr ? json_text(*settings) : std::string());
        return OrvixSrv::ErrorValue::SUCCESS;
    }
    void unregister_listener(OrvixSrv::Context const&, OrvixSrv::IOrvixSrvListener* listener) override {
        std::lock_guard const lock(mutex_);
        unregistered_.push_back(listener->type());
    }
    OrvixSrv::ErrorValue send(OrvixSrv::Context const&, OrvixSrv::ConstMessageView message,
                              OrvixSrv::EventLifetime) override {
        std::lock_guard const lock(mutex_);
        messages_.push_back({message.name(), message.severity(), message.domain(), json_text(message.parameters())});
        return OrvixSrv::ErrorValue::SUCCESS;
    }

    std::vector<std::pair<OrvixSrv::ListenerType, std::string>> registered() const {
        std::lock_guard const lock(mutex_);
        return registered_;
    }
    std::vector<OrvixSrv::ListenerType> unregistered() const {
        std::lock_guard const lock(mutex_);
        return unregistered_;
    }
    std::vector<SentMessage> messages() const {
        std::lock_guard const lock(mutex_);
        return messages_;
    }
    // The parameters of each message of that name, in order.
    std::vector<std::string> sent(std::string const& name) const {
        std::lock_guard const lock(mutex_);
        std::vector<std::string> found;
        for (SentMessage const& message : messages_) {
            if (message.name == name) found.push_back(message.parameters);
        }
        return found;
    }
    void clear_messages() {
        std::lock_guard const lock(mutex_);
        messages_.clear();
    }

    // The server's side of a command the extension runs: the command as it came (name, options, write value),
    // answered by `exec_handler`; without one the server knows no command.
    using NullHost::exec;
    OrvixSrv::ErrorValue exec(OrvixSrv::Context const& context, OrvixSrv::Command* command) override {
        std::function<OrvixSrv::ErrorValue(OrvixSrv::Command&)> handler;
        {
            std::lock_guard const lock(mutex_);
            executed_.push_back({command->name(), static_cast<uint32_t>(command->options()),
                                 json_text(std::as_const(*command).write_value()), context.domain()});
            handler = exec_handler;
        }
        return handler ? handler(*command) : OrvixSrv::ErrorValue::NOT_IMPLEMENTED;
    }
    struct ExecutedCommand {
        std::string name;
        uint32_t options = 0;
        std::string write_json;
        std::string domain;
    };
    std::vector<ExecutedCommand> executed() const {
        std::lock_guard const lock(mutex_);
        return executed_;
    }
    void clear_executed() {
        std::lock_guard const lock(mutex_);
        executed_.clear();
    }

    std::atomic<bool> throw_on_read{false};
    std::atomic<bool> throw_on_register{false};
    // Set before the extension starts.
    std::function<OrvixSrv::ErrorValue(OrvixSrv::Command&)> exec_handler;

private:
    mutable std::mutex mutex_;
    std::vector<ExecutedCommand> executed_;
    OrvixSrv::Value config_;
    std::vector<std::pair<OrvixSrv::ListenerType, std::string>> registered_;
    std::vector<OrvixSrv::ListenerType> unregistered_;
    std::vector<SentMessage> messages_;
};

// The configuration the schema gives an extension with one runtime on the sample's runtime 851.
inline constexpr char kPlantConfig[] = R"({
    "RUNTIMES": {"PLC1": {"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": true}},
    "TIMEOUT": "PT2S", "RUNTIME_STATE_CHECK_TIMEOUT": "PT1S", "RUNTIME_STATE_CHECK_INTERVAL": "PT1S",
    "IGNORED_PLC_ATTRIBUTES": [], "VISIBLE_RUNTIME_PORTS": [851, 801], "RESPONSE_SIZE_LIMIT": -1,
    "SUM_REQUEST_LIMIT": -1, "NEW_HANDLES_PER_SUM_REQUEST_LIMIT": -1, "ENABLE_READ_BEFORE_WRITE": true})";

inline constexpr char kDomain[] = "OrvixPyx";

// A command as the server hands it to the domain: its mapping, the path below it, a write value.
inline OrvixSrv::Command make_command(std::string const& mapping, std::string const& path = {},
                                      std::optional<std::string_view> write_json = std::nullopt, double version = 1.0) {
    OrvixSrv::Command command(mapping.c_str());
    command.mapper()->set_mapping(mapping.c_str());
    command.mapper()->set_path(path.c_str());
    if (write_json) command.set_write_value(json_value(*write_json));
    command.set_version(version);
    return command;
}

// Set by Command::set_changed(false): the server sends nothing new for the command.
inline bool marked_unchanged(OrvixSrv::Command const& command) {
    return (command.mapper()->state_flags() & 0x1000u) != 0;
}

// The extension object over the sample plant, its watcher's timers in the test's hand.
class ExtensionTest : public testing::Test {
protected:
    void SetUp() override { host_.set_config(kPlantConfig); }
    void TearDown() override {
        if (extension_) extension_->on_shutdown(context_);
        extension_.reset();
    }

    // Makes and initialises the extension; the init result.
    OrvixSrv::ResultPair start() {
        extension_ = std::make_unique<OrvixPyx>(&host_, timers_.factory());
        return extension_->init(context_, OrvixSrv::Value());
    }
    OrvixPyx& extension() { return *extension_; }

    // Runs the commands as one request and answers them as the extension left them.
    std::vector<OrvixSrv::Command> request(std::vector<OrvixSrv::Command> commands, uint32_t subscription = 0) {
        OrvixSrv::CommandGroup group(kDomain);
        for (OrvixSrv::Command& command : commands) group.add(std::move(command));
        OrvixSrv::Context context = context_;
        context.set_subscription_id(subscription);
        extension_->on_request(context, &group);
        std::vector<OrvixSrv::Command> answered;
        for (std::size_t i = 0; i < group.size(); ++i) answered.push_back(*group[i]);
        return answered;
    }
    OrvixSrv::Command one(OrvixSrv::Command command) { return request({std::move(command)}).front(); }

    // The router stops taking ports and the pool forgets the ones it has: requests get no port.
    void cut_router() {
        plant_.router().set_accepting(false);
        extension_->port_pool()->renew();
    }

    SimulatedPlant plant_;
    ConfigHost host_;
    TimerControl timers_;
    OrvixSrv::Context context_{kDomain};
    std::unique_ptr<OrvixPyx> extension_;
};

}  // namespace OrvixPyx::Testing
