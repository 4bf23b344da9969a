// The start every script container makes of its child: the endpoint, the prepared environment, the child with
// the endpoint's token, the wait until it is ready, and the teardown of a start that failed.

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "WebSrv/command_host.h"
#include "process/child_process.h"
#include "scriptext/extension_container_base.h"
#include "scriptext/websocket_server.h"

namespace OrvixSrv {

namespace {

constexpr char kMaxHeaderSizeKey[] = "MAXHTTPHEADERSIZE";
constexpr char kTokenEntryName[] = "ORVIX_EXT_WS_TOKEN";
constexpr char kUrlPrefix[] = "ws://127.0.0.1:";
constexpr std::chrono::milliseconds kDefaultInitTimeout{300000};

constexpr char kWebsocketFailed[] = "Unable to start websocket: ";
constexpr char kProcessFailed[] = "Unable to start process: ";
constexpr char kNoProcess[] = "Unable to start process";
constexpr char kNeverReady[] = "Unable to connect to websocket";
constexpr char kEndpointGone[] = "Websocket server was shut down before the process could start";
// A line that grows beyond this without its end goes on in parts.
constexpr std::size_t kLongestOutputLine = 65536;

// Hands one stream of the child's output on line by line. A piece as it is read may end inside a line (an
// unbuffered child writes a traceback word by word), yet an error line becomes the start's result whole. The
// rest of a last line without its end goes on when the child's object lets go of its handlers.
class OutputLines {
public:
    using Sink = std::function<void(char const*, std::size_t)>;
    explicit OutputLines(Sink sink) : sink_(std::move(sink)) {}
    ~OutputLines() {
        if (!rest_.empty()) sink_(rest_.data(), rest_.size());
    }
    OutputLines(OutputLines const&) = delete;
    OutputLines& operator=(OutputLines const&) = delete;

    void add(char const* data, std::size_t size) {
        rest_.append(data, size);
        std::size_t start = 0;
        for (std::size_t end = rest_.find('\n'); end != std::string::npos; end = rest_.find('\n', start)) {
            sink_(rest_.data() + start, end - start);
            start = end + 1;
        }
        rest_.erase(0, start);
        if (rest_.size() > kLongestOutputLine) {
            sink_(rest_.data(), rest_.size());
            rest_.clear();
        }
    }

private:
    Sink sink_;
    std::string rest_;
};

AsyncChildProcess::OutputCallback by_lines(OutputLines::Sink sink) {
    auto lines = std::make_shared<OutputLines>(std::move(sink));
    return [lines](char const* data, std::size_t size) { lines->add(data, size); };
}

}  // namespace

ResultPair ExtensionContainerBase::launch_child(char const* environment_key, std::chrono::milliseconds settle) {
    begin_start();
    std::string failure;
    try {
        uint16_t port = 0;
        std::string directory;
        Context context;
        try {
            Context const server = command_host()->server_context();
            int32_t const header_limit = host()->get_config_value(server, kMaxHeaderSizeKey).get_int32();
            port = open_endpoint(static_cast<std::size_t>(std::max(header_limit, 0)));
            directory = extension_path();
            context = server;
            context.set_domain(domain_name());
        } catch (std::exception const& error) {
            throw std::runtime_error(kWebsocketFailed + std::string(error.what()));
        }
        try {
            std::string const environment_path = environment_key != nullptr
                                                     ? host()->get_config_value(context, environment_key).get_string()
                                                     : std::string();
            std::string const prepared = setup_environment(domain_name(), directory, environment_path);
            if (settle.count() > 0) std::this_thread::sleep_for(settle);
            start_process(prepared, context, directory, kUrlPrefix + std::to_string(port));
        } catch (std::exception const& error) {
            throw std::runtime_error(kProcessFailed + std::string(error.what()));
        }
        std::shared_ptr<AsyncChildProcess> const child = process();
        if (!child || child->status() != 0) throw std::runtime_error(kNoProcess);
        if (!wait_until_ready()) throw std::runtime_error(kNeverReady);
        return end_start(std::nullopt);
    } catch (std::exception const& error) {
        failure = error.what();
    }
    // A child that has ended hands over the rest of its output first: its last words (a script's syntax error)
    // become the start's result.
    if (std::shared_ptr<AsyncChildProcess> const child = process(); child && !child->running()) {
        std::error_code ignored;
        child->wait_for_exit(kChildOutputGrace, ignored);
    }
    stop_process_and_server();
    return end_start(failure);
}

std::vector<std::string> ExtensionContainerBase::split_arguments(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    bool begun = false;
    char quote = '\0';
    for (char const c : text) {
        if (quote != '\0') {
            if (c == quote) {
                quote = '\0';
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (begun) {
                words.push_back(std::move(current));
                current.clear();
                begun = false;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            begun = true;
        } else {
            current += c;
            begun = true;
        }
    }
    if (begun) words.push_back(std::move(current));
    return words;
}

std::shared_ptr<AsyncChildProcess> ExtensionContainerBase::spawn_child(std::string const& domain,
                                                                       std::string const& program,
                                                                       std::vector<std::string> const& arguments,
                                                                       std::string const& working_directory) {
    // The token reaches the child's environment only: put into the server's own, every other child started
    // meanwhile would inherit it.
    std::vector<std::string> environment = environment_without_token();
    std::shared_ptr<WebsocketServer> const server = endpoint();
    if (!server) throw std::runtime_error(kEndpointGone);
    environment.push_back(std::string(kTokenEntryName) + "=" + server->token());

    std::shared_ptr<ExtensionContainerBase> const self = shared_from_this();
    auto child = std::make_shared<AsyncChildProcess>(
        names_.interpreter,
        by_lines([self, domain](char const* data, std::size_t size) { self->on_stdout_line(domain, data, size); }),
        by_lines(
            [self, domain](char const* data, std::size_t size) { self->on_stderr_line(domain, true, data, size); }),
        program, arguments, true, working_directory, environment);
    set_process(child);
    return child;
}

void ExtensionContainerBase::wait_for_ending_child() {
    if (std::shared_ptr<AsyncChildProcess> const child = process()) {
        std::error_code ignored;
        child->wait_for_exit(kChildOutputGrace, ignored);
    }
}

std::chrono::milliseconds ExtensionContainerBase::init_timeout() {
    Value const configured = host_->get_config_value(init_context(), kInitTimeoutKey);
    if (configured.type() != ValueType::Timespan) return kDefaultInitTimeout;
    return std::chrono::milliseconds(configured.get_timespan().milliseconds());
}

}  // namespace OrvixSrv
