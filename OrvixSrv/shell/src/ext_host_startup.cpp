// The start-up's view of the host object: every call goes to ExtHost or its configuration handler.

#include "ext_host_startup.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Helper/hmi_srv_exception.h"
#include "host/ext_host.h"

namespace OrvixSrv {

namespace {

// The signal set's cancel, in the form the host's shutdown cancels its I/O objects.
class CancelCall final : public ICancellable {
public:
    explicit CancelCall(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    // Needs a callable function: an empty one throws std::bad_function_call here, in the middle of
    // the shutdown.
    void cancel() override { cancel_(); }

private:
    std::function<void()> cancel_;
};

// Forwards each task to the part of the host that does the work, and holds just what must survive
// between two calls: the loaded configuration, the forced endpoints and their lock flag.
class ExtHostStartup final : public IStartupHost {
public:
    explicit ExtHostStartup(ExtHost& host) : host_(host) {}

    ResultPair initialize_host() override { return host_.lifecycle().initialize_host(); }
    // The host carries its own record of the stored configuration from the storage to the commit.
    bool load_storage(std::string const& storage_extension, std::string const& storage_directory,
                      std::string const& storage_name, bool validate) override {
        return host_.lifecycle().load_storage(stored_, storage_extension, storage_directory, storage_name, validate);
    }
    // Passes on the same stored_ that load_storage was given, so the load must come first; without
    // it the commit would get a default-constructed change set. The overrides travel beside it and
    // are not merged here.
    void commit_startup_configuration(bool one_shot, Value const& overrides) override {
        host_.lifecycle().commit_startup_configuration(one_shot, overrides, stored_);
    }
    ErrorValue shutdown() override { return host_.lifecycle().shutdown(); }
    bool stop(int32_t exit_code) override { return host_.lifecycle().stop(exit_code); }
    void wait_for_stop() override { host_.threading().wait(); }
    void finish_stop() override { host_.lifecycle().finish_stop(); }
    int32_t exit_code() const override { return host_.lifecycle().exit_code(); }
    void register_cancellable(std::function<void()> cancel) override {
        // The lifecycle takes objects, not functions, so the callback is wrapped. This class keeps
        // no reference to the wrapper; whatever the callback captures must stay valid for as long
        // as the lifecycle can still call it.
        host_.lifecycle().register_cancellable(std::make_shared<CancelCall>(std::move(cancel)));
    }
    void clear_cancellables() override { host_.lifecycle().clear_cancellables(); }
    std::shared_ptr<boost::asio::io_context> pool_context() override { return host_.pool_context(); }

    void set_creator_mode(bool on) override { host_.lifecycle().set_creator_mode(on); }
    void set_ide_mode(bool on) override { host_.lifecycle().set_ide_mode(on); }
    void set_verbose() override { host_.lifecycle().set_verbose(); }
    void set_webserver_diagnostics(bool on) override { host_.lifecycle().set_webserver_diagnostics(on); }
    void set_extension_process_diagnostics(bool on) override {
        host_.lifecycle().set_extension_process_diagnostics(on);
    }
    void set_endpoints_from_command_line(bool on) override { host_.lifecycle().set_endpoints_from_command_line(on); }
    // The one-shot flag is the command-line action bit.
    void set_command_line_action(bool on) override { host_.lifecycle().set_command_line_action(on); }
    void set_extension_directory(std::string const& name, std::string const& directory) override {
        host_.extensions().set_directory_override(name, directory);
    }
    void set_recorded_command_line(std::string const& command_line) override {
        // Goes to the restart object, the one whose start_successor the pipes' restart calls, not
        // to the lifecycle itself.
        host_.lifecycle().restart().set_recorded_command_line(command_line);
    }

    // The pipes' restart behaves differently for a service: it only stops the server with status 0
    // and starts no successor.
    void set_service_instance(bool on) override { host_.lifecycle().set_service(on); }
    bool is_service() const override { return host_.lifecycle().start_flags().is_service(); }
    bool is_creator_or_ide_mode() const override { return host_.is_creator_or_ide_mode(); }
    std::string server_version() const override { return host_.server_version(); }
    std::string package_version() const override { return host_.package_version(); }
    std::string product_version() const override { return host_.product_version(); }

    // The configuration handler takes the set as a whole and keeps no lock of its own yet; the handler
    // provides forced_auth_endpoints_locked, which the lock flag here stands for until then.
    bool forced_auth_endpoints_locked() const override { return forced_auth_locked_; }
    // Each add sends the full set again: adding A and then B passes {A} and then {A, B}. A
    // repeated endpoint leaves the set unchanged but is still passed on. The lock flag is not
    // consulted here, so a caller that has to honour it asks forced_auth_endpoints_locked first.
    void add_forced_auth_endpoint(std::string const& endpoint) override {
        forced_auth_endpoints_.insert(endpoint);
        host_.config_handler().set_forced_auth_endpoints(forced_auth_endpoints_);
    }
    // One way: no method sets the flag back, so it holds for the life of this object.
    void lock_forced_auth_endpoints() override { forced_auth_locked_ = true; }
    ResultPair listen_status() override { return host_.config_handler().listen_status(); }

    ErrorValue check_admin_password() override {
        // Runs under the session of the server context, not under a client's.
        return host_.config_handler().check_admin_password(host_.server_context().session(), "");
    }
    void initialize_admin_password(std::string const& password) override {
        host_.lifecycle().initialize_admin_password(password);
    }
    ResultPair load_extensions(std::string const& name) override { return host_.extensions().load_extensions(name); }
    ResultPair read_server_config(std::string const& path, Value& out) override {
        return host_.config_access().read_server_config_value(path, out);
    }
    ResultPair write_server_config(std::string const& path, std::optional<Value> const& value) override {
        // The configuration access reports through its first parameter, while the interface wants
        // a return value. An absent value is passed on as it is, not turned into an empty one
        // here.
        ResultPair result;
        host_.config_access().set_server_config_value(result, path, value);
        return result;
    }

private:
    ExtHost& host_;
    // Main thread only, like the whole start-up.
    ChangeSet stored_;
    std::set<std::string, std::less<>> forced_auth_endpoints_;
    bool forced_auth_locked_ = false;
};

}  // namespace

// The returned object refers to the host without owning it, so it must be destroyed before the
// host.
std::unique_ptr<IStartupHost> make_ext_host_startup(ExtHost& host) { return std::make_unique<ExtHostStartup>(host); }

}  // namespace OrvixSrv
