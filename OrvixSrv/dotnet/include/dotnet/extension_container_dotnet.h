#pragma once

// The domain of one .NET server extension. It owns one `ExtensionProcessDotnet` at a time and drives the three
// phases of the extension's life in a fixed order on its own one-thread pool: prepare (start and connect the
// container, retried on a timer up to "extensionHostMaxReloads" times, "extensionHostReloadInterval" apart),
// init (the extension's settings) and the commit of its configuration through the host's committer, after
// which it announces DOMAIN_INITIALIZED. `init` and `commit_config` may come before the prepare has
// succeeded: their arguments wait in the container until the phase before has.
//
// Through its `IExtensionProcess` face it answers the status questions of the request commands by asking the
// current process; each such call copies the process pointer under `process_mutex_` and calls it unlocked,
// so a process replaced meanwhile lives until the call ends. The three mutexes guard only their own members
// and are never held while a process operation runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Helper/mutex.h"
#include "Helper/threading.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "config/change_set.h"
#include "config/extension_config.h"
#include "config/extension_process.h"

namespace OrvixSrv {

class ExtensionProcessDotnet;
class ICommandHost;
class IConfigCommitter;

class ExtensionContainerDotnet final : public ExtensionConfig,
                                       public IExtensionProcess,
                                       public std::enable_shared_from_this<ExtensionContainerDotnet> {
public:
    static constexpr char kMaxReloadsKey[] = "extensionHostMaxReloads";
    static constexpr char kReloadIntervalKey[] = "extensionHostReloadInterval";
    static constexpr int32_t kDefaultMaxReloads = 10;
    static constexpr int64_t kDefaultReloadIntervalMs = 10000;

    // `committer` takes the domain's configuration commits (the host's own); both outlive the container.
    ExtensionContainerDotnet(GuardedDomainData const& creator, IOrvixSrvExtHost* host, IConfigCommitter* committer);
    ~ExtensionContainerDotnet() override;

    // ---- ExtensionConfig
    bool is_host_extension() const override { return false; }
    // The stored state, NotRunning in place of Initialized while the process's connection is down.
    DomainState state() const override;
    // Posts the first prepare attempt: SUCCESS at once; EXTENSION_LOAD "prepare" when the pool is stopped.
    // `directory` is where the assembly lies.
    ResultPair load(IOrvixSrvExtHost* host, std::string const& directory) override;
    // Keeps the arguments and, once prepared, posts the init: SUCCESS, or EXTENSION_LOAD "init".
    ResultPair init(Context const& context, Value const& settings) override;
    // Stops the current process (and every later attempt): SUCCESS, or SESSION_TIMEOUT when the domain stayed
    // busy.
    ErrorValue prepare_unload() override;

    // ---- IExtensionProcess
    ResultPair status() const override;
    String status_text(int32_t code) const override;
    ExtensionConfig* domain() override { return this; }
    // Ends the current process, and every later attempt starts nothing.
    ErrorValue shutdown(Context const& context) override;
    bool debugger_attached() const override;
    void release_debugger_wait() override;
    // Keeps the arguments and, once initialised, posts the commit: SUCCESS, or EXTENSION_LOAD "commit_config".
    ResultPair commit_config(Context const& context, ChangeSet const& changes) override;
    void reset_retry() override {}

    // The current process; empty before the first attempt.
    std::shared_ptr<ExtensionProcessDotnet> current_process() const;

private:
    void prepare_with_retry(TimerError error, std::string const& directory, int32_t attempt);
    void init_now(TimerError error);
    void commit_now(TimerError error);
    // DOMAIN_INITIALIZED once, and the state Initialized.
    void announce();
    // An Error (3) or Warning (2) entry EXTENSION_INIT_ERROR with the domain name, the code's name and the text.
    void log_init_error(Severity severity, char const* code, std::string const& text) const;
    void fail(char const* code, std::string const& text);
    Context server_context() const;
    bool stopping() const;
    // Marks the domain stopping and answers the current process.
    std::shared_ptr<ExtensionProcessDotnet> stop_starting();

    IOrvixSrvExtHost* const host_;
    ICommandHost* const command_host_;
    IConfigCommitter* const committer_;
    Threading container_pool_{1};

    mutable Mutex process_mutex_;
    std::shared_ptr<ExtensionProcessDotnet> process_ GUARDED_BY(process_mutex_);
    // Set by shutdown and unload: no attempt starts a process after them.
    bool stopping_ GUARDED_BY(process_mutex_) = false;

    Mutex init_mutex_;
    std::shared_ptr<Context> init_context_ GUARDED_BY(init_mutex_);
    std::shared_ptr<Value> init_settings_ GUARDED_BY(init_mutex_);
    bool prepared_ GUARDED_BY(init_mutex_) = false;

    Mutex commit_mutex_;
    std::shared_ptr<Context> commit_context_ GUARDED_BY(commit_mutex_);
    std::shared_ptr<ChangeSet> commit_changes_ GUARDED_BY(commit_mutex_);
    bool initialized_ GUARDED_BY(commit_mutex_) = false;

    std::atomic<bool> announced_{false};
};

// The container of a DotNet EXTENSIONS entry, with its weak self-reference set.
std::shared_ptr<ExtensionContainerDotnet> make_dotnet_container(GuardedDomainData const& creator,
                                                                IOrvixSrvExtHost* host, IConfigCommitter* committer);

}  // namespace OrvixSrv
