/*
 * Lets a test drive the start-up without a real server. The test fills in the answers, runs the
 * start-up and then compares `calls` with the order of steps it expects; longer arguments are kept
 * in fields of their own. A few calls also change later answers: waiting for the stop releases the
 * exit code, and the service and endpoint-lock setters change what their getters return. The stop
 * request is kept apart in atomics because it may come from another thread.
 */
#pragma once

// A host for the start-up tests: it records every step and setter the start-up calls, as one text each,
// and answers with what the test set.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Helper/json_text.h"
#include "startup_host.h"

namespace OrvixSrv::testing {

class FakeStartupHost : public IStartupHost {
public:
    // ---- Answers
    ResultPair init_result;
    // Handed back by `load_storage` as it is; the call is recorded either way.
    bool storage_version_unsupported = false;
    ResultPair listen_result;
    ErrorValue admin_password_check = ErrorValue::SUCCESS;
    ResultPair load_extensions_result;
    std::string version = "1.2.3.45";
    std::string package = "1.2.3.4";
    std::string product = "3.1.4";
    bool service = false;
    bool creator_or_ide = false;
    bool forced_locked = false;
    // Path -> JSON text of the stored value; a missing path reads ENTRY_NOT_FOUND with the path as text.
    std::map<std::string, std::string> config;
    // Path -> the result of a write or delete there.
    std::map<std::string, ResultPair> write_results;
    // What exit_code answers once the run waited for the stop.
    int32_t stop_code = 0;

    // ---- Record
    std::vector<std::string> calls;
    // The full text of the last recorded line; `calls` holds only the name of that step.
    std::string recorded_command_line;
    // The overrides of the last commit as JSON text, made during the call, so later changes to the
    // caller's value do not show here.
    std::string committed_overrides;
    std::vector<std::string> forced_endpoints;
    // Kept in the order of registration and not run by this class; a test that wants a
    // cancellation calls them itself.
    std::vector<std::function<void()>> cancels;
    // Counted from the pool thread of the signal test.
    std::atomic<int> stops{0};
    // -1 until the first stop, so that a stop with code 0 can be told from none.
    std::atomic<int32_t> last_stop_code{-1};
    // Nothing in this class runs the context: work posted to it waits until a test runs it.
    std::shared_ptr<boost::asio::io_context> context = std::make_shared<boost::asio::io_context>();

    ResultPair initialize_host() override {
        // Recorded before the answer is given, so a step that is set to fail still appears in
        // `calls`.
        calls.push_back("initialize_host");
        return init_result;
    }
    bool load_storage(std::string const& extension, std::string const& directory, std::string const& name,
                      bool validate) override {
        // Flags are written as 1 or 0: extension "A", directory "d", name "s" and validation on
        // give "load_storage(A,d,s,1)".
        calls.push_back("load_storage(" + extension + "," + directory + "," + name + "," + flag(validate) + ")");
        return storage_version_unsupported;
    }
    void commit_startup_configuration(bool one_shot, Value const& overrides) override {
        committed_overrides = Json::to_string(overrides);
        calls.push_back("commit(" + flag(one_shot) + ")");
    }
    ErrorValue shutdown() override {
        calls.push_back("shutdown");
        return ErrorValue::SUCCESS;
    }
    // Not recorded in `calls`: it runs on the signal test's pool thread.
    bool stop(int32_t code) override {
        // The code is stored before the count rises, so a thread that sees `stops` at 1 does not
        // read the initial -1.
        last_stop_code = code;
        ++stops;
        return true;
    }
    void wait_for_stop() override {
        calls.push_back("wait_for_stop");
        waited_ = true;
    }
    void finish_stop() override { calls.push_back("finish_stop"); }
    // Answers 0 before the wait even when a test has set `stop_code` to 7, and 7 afterwards. A
    // start-up that asks too early is thus noticed.
    int32_t exit_code() const override { return waited_ ? stop_code : 0; }
    void register_cancellable(std::function<void()> cancel) override {
        calls.push_back("register_cancellable");
        cancels.push_back(std::move(cancel));
    }
    // Drops the callbacks without calling them; a test that needs them must take them before this
    // step.
    void clear_cancellables() override {
        calls.push_back("clear_cancellables");
        cancels.clear();
    }
    std::shared_ptr<boost::asio::io_context> pool_context() override { return context; }

    void set_creator_mode(bool on) override { calls.push_back("set_creator_mode(" + flag(on) + ")"); }
    void set_ide_mode(bool on) override { calls.push_back("set_ide_mode(" + flag(on) + ")"); }
    void set_verbose() override { calls.push_back("set_verbose"); }
    void set_webserver_diagnostics(bool on) override { calls.push_back("set_webserver_diagnostics(" + flag(on) + ")"); }
    void set_extension_process_diagnostics(bool on) override {
        calls.push_back("set_extension_process_diagnostics(" + flag(on) + ")");
    }
    void set_endpoints_from_command_line(bool on) override {
        calls.push_back("set_endpoints_from_command_line(" + flag(on) + ")");
    }
    void set_command_line_action(bool on) override { calls.push_back("set_command_line_action(" + flag(on) + ")"); }
    void set_extension_directory(std::string const& name, std::string const& directory) override {
        calls.push_back("set_extension_directory(" + name + "," + directory + ")");
    }
    void set_recorded_command_line(std::string const& line) override {
        calls.push_back("set_recorded_command_line");
        recorded_command_line = line;
    }

    void set_service_instance(bool on) override {
        calls.push_back("set_service_instance(" + flag(on) + ")");
        // From here on `is_service` gives this value, in place of what the test had set.
        service = on;
    }
    bool is_service() const override { return service; }
    bool is_creator_or_ide_mode() const override { return creator_or_ide; }
    std::string server_version() const override { return version; }
    std::string package_version() const override { return package; }
    std::string product_version() const override { return product; }

    bool forced_auth_endpoints_locked() const override { return forced_locked; }
    // Recorded even after the lock, so a test can see an endpoint that was added too late.
    void add_forced_auth_endpoint(std::string const& endpoint) override {
        calls.push_back("add_forced_auth_endpoint(" + endpoint + ")");
        forced_endpoints.push_back(endpoint);
    }
    void lock_forced_auth_endpoints() override {
        calls.push_back("lock_forced_auth_endpoints");
        forced_locked = true;
    }
    ResultPair listen_status() override {
        calls.push_back("listen_status");
        return listen_result;
    }

    ErrorValue check_admin_password() override {
        calls.push_back("check_admin_password");
        return admin_password_check;
    }
    void initialize_admin_password(std::string const& password) override {
        calls.push_back("initialize_admin_password(" + password + ")");
    }
    ResultPair load_extensions(std::string const& name) override {
        calls.push_back("load_extensions(" + name + ")");
        return load_extensions_result;
    }
    // A missing path leaves `out` untouched. A stored text is parsed anew at each read, so a
    // caller may change its value without changing the next answer.
    ResultPair read_server_config(std::string const& path, Value& out) override {
        calls.push_back("read_server_config(" + path + ")");
        auto const found = config.find(path);
        if (found == config.end()) return ResultPair(ErrorValue::ENTRY_NOT_FOUND, path);
        out = Json::parse(found->second);
        return {};
    }
    // Without a value only the path is recorded: "write_server_config(A)" is a delete,
    // "write_server_config(A,1)" a write. `config` does not change, so a later read still gives
    // what the test put there. A path without a set result succeeds.
    ResultPair write_server_config(std::string const& path, std::optional<Value> const& value) override {
        calls.push_back("write_server_config(" + path + (value ? "," + Json::to_string(*value) : "") + ")");
        auto const found = write_results.find(path);
        return found != write_results.end() ? found->second : ResultPair();
    }

private:
    static std::string flag(bool on) { return on ? "1" : "0"; }
    // Set by `wait_for_stop` and not reset, so a host serves one run.
    bool waited_ = false;
};

}  // namespace OrvixSrv::testing
