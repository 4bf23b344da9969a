#pragma once

// What the tests of the .NET channel share: a host that records the log entries it is sent, the stand-in
// container started as a real child in a scratch directory with its scenario, and a domain to connect for.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"
#include "config/extension_config.h"
#include "dotnet/extension_process_dotnet.h"
#include "json_values.h"
#include "network/remote_server.h"
#include "null_host.h"
#include "patience.h"
#include "process/child_process.h"
#include "scratch_directory.h"

namespace OrvixSrv::DotnetTesting {

struct LoggedEntry {
    std::string name;
    std::string domain;
    Severity severity;
    std::string parameters;
};

// Records every message it is sent; answers SOCKET_TIMEOUT with the time the test sets. One object serves
// the whole run (`RecordingHost::fresh`), as the server's host outlives its connections: a connection whose
// last reference goes on a thread of its own pool is torn down there, and its other pool threads end the
// client session after the test that made it has returned.
class RecordingHost : public Testing::NullHost {
public:
    // The run's host, emptied and made the SDK's host.
    static RecordingHost& fresh() {
        static RecordingHost* const host = new RecordingHost;
        host->reset();
        initialize_api(host);
        return *host;
    }

    void reset() {
        std::lock_guard<std::mutex> const lock(mutex_);
        entries_.clear();
        socket_timeout_ms = 30000;
    }

    ErrorValue send(Context const&, ConstMessageView message, EventLifetime) override {
        std::lock_guard<std::mutex> const lock(mutex_);
        entries_.push_back(
            {message.name(), message.domain(), message.severity(), Testing::json_text(message.parameters())});
        return ErrorValue::SUCCESS;
    }
    using Testing::NullHost::send;

    Value get_config_value(Context const&, char const* name) override {
        if (std::string(name) == "SOCKET_TIMEOUT") return Value(Timespan(socket_timeout_ms.load() * 1'000'000));
        return Value();
    }

    std::vector<LoggedEntry> entries() {
        std::lock_guard<std::mutex> const lock(mutex_);
        return entries_;
    }
    // The entries of one domain (or of every domain for an empty text).
    std::vector<LoggedEntry> entries_of(std::string const& domain) {
        std::vector<LoggedEntry> found;
        for (LoggedEntry const& entry : entries()) {
            if (domain.empty() || entry.domain == domain) found.push_back(entry);
        }
        return found;
    }

    std::atomic<int64_t> socket_timeout_ms{30000};

private:
    std::mutex mutex_;
    std::vector<LoggedEntry> entries_;
};

// A domain of an EXTENSIONS entry with a manifest of its own.
class TestDomain final : public ExtensionConfig {
public:
    explicit TestDomain(GuardedDomainData const& creator) : ExtensionConfig(nullptr, creator) {}
    bool is_host_extension() const override { return false; }
    ResultPair load(IOrvixSrvExtHost*, std::string const&) override { return {}; }
    ResultPair init(Context const&, Value const&) override { return {}; }
    ErrorValue prepare_unload() override { return ErrorValue::SUCCESS; }
};

// A connection that stays "connected" until told otherwise and keeps what it is sent.
class RecordingConnection final : public s2s::RemoteServerBase {
public:
    void cancel() override {}
    void disconnect() override { disconnected = true; }
    bool is_connected() override { return connected.load(); }
    ErrorValue send_request(std::shared_ptr<RequestData>) override { return ErrorValue::NOT_IMPLEMENTED; }
    ErrorValue send(std::string const& text) override {
        std::lock_guard<std::mutex> const lock(mutex);
        sent.push_back(text);
        return ErrorValue::SUCCESS;
    }
    std::shared_ptr<s2s::UpgradePromise> upgrade_promise() override { return promise; }
    void connect(s2s::StatusCallback, s2s::RequestCallback, s2s::MessageCallback, Timespan) override {}
    void set_error(ResultPair const&) override {}
    void set_session_id(std::string const&) override {}
    ResultPair last_error() override { return {}; }
    bool wait_for_stop(int64_t) override { return true; }

    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> const lock(mutex);
        return sent;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> const lock(mutex);
        return sent.size();
    }
    // The last text sent, parsed; Null before the first.
    Value last() {
        std::lock_guard<std::mutex> const lock(mutex);
        return sent.empty() ? Value() : Testing::json_value(sent.back());
    }

    std::atomic<bool> connected{true};
    std::atomic<bool> disconnected{false};
    std::shared_ptr<s2s::UpgradePromise> promise = std::make_shared<s2s::UpgradePromise>();
    std::mutex mutex;
    std::vector<std::string> sent;
};

inline std::string const kToken = "f00dfeed0123456789abcdef";

// The stand-in container as a child in `directory`, for the assembly "<directory>/Sample.dll" with the given
// scenario (none for an empty text).
class StandIn {
public:
    StandIn(File::testing::ScratchDirectory const& directory, std::string const& scenario,
            std::string const& token = kToken, long parent = static_cast<long>(::getpid()))
        : directory_(directory.path()) {
        directory.put("Sample.dll", "not really an assembly");
        if (!scenario.empty()) directory.put("Sample.scenario.json", scenario);
        std::vector<std::string> const arguments{"--redirect", "--assembly-path=" + directory_ + "/Sample.dll",
                                                 "--process-title=Sample",
                                                 "--parent-process-id=" + std::to_string(parent)};
        std::vector<std::string> environment{"ORVIX_EXT_WS_TOKEN=" + token, "PATH=/usr/bin:/bin"};
        process = std::make_shared<AsyncChildProcess>(
            "OrvixExtensionContainer.Core", [](char const*, std::size_t) {},
            [](char const* data, std::size_t size) { std::cerr.write(data, static_cast<std::streamsize>(size)); },
            ORVIX_TEST_CONTAINER, arguments, true, directory_, environment);
    }

    // The output file the process writes.
    std::string output_path() const {
        return directory_ + "/OrvixExtensionContainer.Core." + std::to_string(process->id()) + ".Sample.dat";
    }

    std::shared_ptr<AsyncChildProcess> process;

private:
    std::string directory_;
};

// Starts the stand-in with `scenario` for `connection`, reads its address from its output file and connects
// with `token`; `stand_in` holds the child, `address` the address read.
inline ResultPair connect_stand_in(ExtensionProcessDotnet& connection, File::testing::ScratchDirectory const& directory,
                                   std::string const& scenario, std::unique_ptr<StandIn>& stand_in,
                                   std::string& address, std::string const& token = kToken) {
    stand_in = std::make_unique<StandIn>(directory, scenario);
    connection.set_process(stand_in->process);
    std::shared_ptr<ExtensionProcessFileLog> log;
    ResultPair result;
    ExtensionProcessFileLog::create(result, stand_in->output_path(), connection.domain_name(), connection.pool(),
                                    stand_in->process, log);
    if (result.result() != ErrorValue::SUCCESS) return result;
    connection.set_file_log(log);
    if (!log->wait_line(address, Testing::kPatience.count())) return ResultPair(ErrorValue::FAIL, "no address line");
    log->stop_error_capture();
    return connection.connect(address + "?token=" + token, Testing::kPatience.count());
}

}  // namespace OrvixSrv::DotnetTesting
