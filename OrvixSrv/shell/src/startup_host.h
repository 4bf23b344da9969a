#pragma once

// What the start-up of the program asks of the host: its start-up steps, its stop, its start-up flags and
// the few configuration calls of the command-line actions. The program's own adapter over the host object
// answers it; the tests answer it with a fake that records the calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

class IStartupHost {
public:
    IStartupHost() = default;
    IStartupHost(IStartupHost const&) = delete;
    IStartupHost& operator=(IStartupHost const&) = delete;
    virtual ~IStartupHost() = default;

    // ---- Start-up steps, in the order the start-up calls them. All but initialize_host throw
    // HmiSrvException on failure.

    virtual ResultPair initialize_host() = 0;
    // True when the stored data has a version the storage does not support. The host keeps what it loaded
    // for the commit that follows.
    virtual bool load_storage(std::string const& storage_extension, std::string const& storage_directory,
                              std::string const& storage_name, bool validate) = 0;
    virtual void commit_startup_configuration(bool one_shot, Value const& overrides) = 0;

    // ---- Stop

    // The shutdown sequence, on the calling thread.
    virtual ErrorValue shutdown() = 0;
    // Records the exit code and starts the shutdown on a thread of its own; true when a stop runs now.
    virtual bool stop(int32_t exit_code) = 0;
    // Blocks until the host pool has stopped.
    virtual void wait_for_stop() = 0;
    // The last stop step, on the main thread after wait_for_stop.
    virtual void finish_stop() = 0;
    // The code given to stop; 0 when nothing stopped the host with a code.
    virtual int32_t exit_code() const = 0;
    // `cancel` runs when the shutdown begins (at once when it has begun).
    virtual void register_cancellable(std::function<void()> cancel) = 0;
    virtual void clear_cancellables() = 0;
    // The host pool's I/O context, on which the signal set waits.
    virtual std::shared_ptr<boost::asio::io_context> pool_context() = 0;

    // ---- Start-up flags and settings, set on the main thread before the host starts

    virtual void set_creator_mode(bool on) = 0;
    virtual void set_ide_mode(bool on) = 0;
    virtual void set_verbose() = 0;
    virtual void set_webserver_diagnostics(bool on) = 0;
    virtual void set_extension_process_diagnostics(bool on) = 0;
    virtual void set_endpoints_from_command_line(bool on) = 0;
    virtual void set_command_line_action(bool on) = 0;
    // Extension name, or "all" for every extension; a later call for a name replaces an earlier one.
    virtual void set_extension_directory(std::string const& name, std::string const& directory) = 0;
    // The command line a restart and the tray start the program with.
    virtual void set_recorded_command_line(std::string const& command_line) = 0;

    // A service instance (--asService): start-up errors go to the system log and no tray is started.
    virtual void set_service_instance(bool on) = 0;

    virtual bool is_service() const = 0;
    virtual bool is_creator_or_ide_mode() const = 0;
    virtual std::string server_version() const = 0;
    virtual std::string package_version() const = 0;
    // The product version of the server's manifest (what the service manager's status provider reports).
    virtual std::string product_version() const = 0;

    // ---- The configuration handler's forced-authentication endpoints and endpoint status

    virtual bool forced_auth_endpoints_locked() const = 0;
    virtual void add_forced_auth_endpoint(std::string const& endpoint) = 0;
    // From then on the set never changes in this process.
    virtual void lock_forced_auth_endpoints() = 0;
    // SUCCESS when every endpoint that the start-up commit started listens; else the code and a text that
    // names a failed one.
    virtual ResultPair listen_status() = 0;

    // ---- Command-line actions

    // The check of the server's own session: INITIALIZE_PASSWORD while the administrator has no password.
    virtual ErrorValue check_admin_password() = 0;
    virtual void initialize_admin_password(std::string const& password) = 0;
    virtual ResultPair load_extensions(std::string const& name) = 0;
    // A value at a path of the server's own configuration "default".
    virtual ResultPair read_server_config(std::string const& path, Value& out) = 0;
    // Replaces the value at the path, or deletes it without a value.
    virtual ResultPair write_server_config(std::string const& path, std::optional<Value> const& value) = 0;
};

}  // namespace OrvixSrv
