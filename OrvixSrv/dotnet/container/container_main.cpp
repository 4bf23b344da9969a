// Our own stand-in for the .NET extension-container program, for the machines that have no .NET runtime and
// for the tests. It speaks the server's side of the channel exactly: the command line, the token from
// ORVIX_EXT_WS_TOKEN, one WebSocket client on 127.0.0.1 carrying "?token=", the output file with its records
// and "[EC]" address line, the two container calls, the answers with the request's id, and host calls.
//
// What it does beyond that comes from a scenario file beside the assembly, "<stem>.scenario.json" (see
// README.md); without one it writes the address line, sends set_assembly_info and set_debugger_status, and
// answers "init" with success.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "OrvixSrvExt.h"

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using OrvixSrv::ConstValueRef;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

// Plays an extension container whose behaviour is set by a JSON scenario. main() parses the
// options, loads the scenario and hands both to a Container, whose run() opens the output file,
// listens on a free local port, writes the address and accepts clients until one presents the
// token. serve() then runs that session on its own io_context: on_connected() queues the first
// messages, start_read() logs each incoming message and passes it to handle(), and send() writes
// the replies in order. Only the parent watch and the timed exit use other threads, and the
// process ends with its session.
struct Options {
    bool redirect = false;
    bool use_int64_string = false;
    std::string assembly_path;
    std::string process_title;
    std::string runtime_configuration;
    // Zero means that no process id was given; the parent watch then looks only at its direct
    // parent.
    long parent_process_id = 0;
};

// Matches by prefix, so `name` has to include the "=": "--assembly-path=/x/A.dll" gives
// "/x/A.dll". An argument that ends at the "=" also matches and gives an empty value. Without a
// match `value` is left alone.
bool take_value(std::string const& argument, char const* name, std::string& value) {
    std::size_t const length = std::strlen(name);
    if (argument.compare(0, length, name) != 0) return false;
    value = argument.substr(length);
    return true;
}

// The first unknown argument ends the parsing with false, and main() then exits with code 2. When
// an option is repeated, the last one counts.
bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string const argument(argv[i]);
        std::string value;
        if (argument == "--redirect") {
            options.redirect = true;
        } else if (argument == "--use-int64-string") {
            options.use_int64_string = true;
        } else if (take_value(argument, "--assembly-path=", value)) {
            options.assembly_path = value;
        } else if (take_value(argument, "--process-title=", value)) {
            options.process_title = value;
        } else if (take_value(argument, "--runtime-configuration=", value)) {
            options.runtime_configuration = value;
        } else if (take_value(argument, "--parent-process-id=", value)) {
            // Text that is no number becomes 0 here, the same as leaving the option out.
            options.parent_process_id = std::strtol(value.c_str(), nullptr, 10);
        } else {
            std::cerr << "unknown option: " << argument << "\n";
            return false;
        }
    }
    // "--assembly-path=" with nothing behind it is rejected here as well. The path is needed for
    // the names of both the scenario and the output file.
    if (options.assembly_path.empty()) {
        std::cerr << "--assembly-path= is required\n";
        return false;
    }
    return true;
}

// Both separators count, whatever the platform: "a\b/My.Ext.dll" gives "My.Ext.dll".
std::string file_name(std::string const& path) {
    std::size_t const slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A bare file name gives ".", the working directory. A file in the root gives an empty string,
// which still works because main() puts a "/" behind it.
std::string parent_path(std::string const& path) {
    std::size_t const slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The file name up to its first '.'; the whole name when it has none or begins with one.
std::string stem(std::string const& path) {
    // The cut is at the first dot, not the last: "x/My.Ext.dll" gives "My". The scenario and the
    // .dat file both take their names from this, so two assemblies that differ only after the
    // first dot share a scenario.
    std::string const name = file_name(path);
    std::size_t const dot = name.find('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// A missing member, a string or a Bool gives the fallback, so callers choose a fallback that means
// "not set", such as -1 for a delay where 0 is a real value.
int64_t integer(ConstValueRef value, int64_t fallback) {
    switch (value.type()) {
    case ValueType::Int:
    case ValueType::Int64:
    case ValueType::UInt32:
    case ValueType::UInt64:
    case ValueType::Double: return value.get_int64();
    default: return fallback;
    }
}

// The member `name` of `parent`, made when it is missing (and `parent` made an object).
ValueRef at(ValueRef parent, char const* name) {
    auto object = parent.ensure_object();
    // An existing member is kept, so nested calls can build a path step by step: at(at(root,
    // "command"), "type") and then at(at(root, "command"), "method") fill the same "command"
    // object.
    if (!parent.contains(name)) object.insert(name, Value());
    return parent[name];
}

// Only a Bool that is true counts; a missing member, the number 1 or the text "true" is false.
bool flag(ConstValueRef value) { return value.type() == ValueType::Bool && value.get_bool(); }

// A value of the typed form ({"type": N, "value": ...}, nested for lists and objects) as plain JSON.
void plain_value(ConstValueRef typed, ValueRef out) {
    // Only "value" is followed and "type" is dropped at each level, so {"type": N, "value":
    // [{"type": N, "value": 1}]} becomes [1].
    ConstValueRef const value = typed["value"];
    if (value.type() == ValueType::Vector) {
        // Set before the loop, so that an empty list comes out as a list and not as Null.
        out.set_type(ValueType::Vector);
        for (uint64_t i = 0; i < value.size(); ++i) {
            Value element;
            plain_value(value[i], ValueRef(element));
            out.get_vector() << std::move(element);
        }
    } else if (value.type() == ValueType::Map || value.type() == ValueType::Struct) {
        auto object = out.ensure_object();
        for (std::string_view const name : value.get_object().keys()) {
            Value member;
            plain_value(value[std::string(name).c_str()], ValueRef(member));
            object.insert(std::string(name).c_str(), std::move(member));
        }
    } else {
        out = value;
    }
}

// The command flag that asks for the read value as plain JSON rather than in the typed form.
constexpr uint32_t kReadValueAsJson = 0x2000;

// Every object below `value` that holds a "writeValue" gets it as its "readValue" too: a command group
// answered so reads back what it wrote.
void echo_write_values(ValueRef value) {
    // Lists and objects are only passed through on the way down; the change happens at the objects
    // that have a "writeValue".
    if (value.type() == ValueType::Vector) {
        for (uint64_t i = 0; i < value.size(); ++i) echo_write_values(value[i]);
        return;
    }
    if (value.type() != ValueType::Map && value.type() != ValueType::Struct) return;
    if (value.contains("writeValue")) {
        Value read;
        // The form is chosen for each command by its own flags; without any flags the typed form
        // is copied as it is.
        if ((static_cast<uint32_t>(integer(ConstValueRef(value)["flags"], 0)) & kReadValueAsJson) != 0) {
            plain_value(ConstValueRef(value)["writeValue"], ValueRef(read));
        } else {
            // The braces matter: ValueRef(read) = ... would be read as the declaration of a new
            // variable named read, and the Value above would stay empty.
            ValueRef{read} = ConstValueRef(value)["writeValue"];
        }
        at(value, "readValue") = ConstValueRef(read);
        // The search ends here, so a "writeValue" inside the written data itself is not taken for
        // another command.
        return;
    }
    // The names are copied before the members are changed, and the copies give c_str() a
    // terminated text, which a string_view does not promise.
    std::vector<std::string> names;
    for (std::string_view const name : value.get_object().keys()) names.emplace_back(name);
    for (std::string const& name : names) echo_write_values(value[name.c_str()]);
}

std::string json(ConstValueRef value) {
    std::string text;
    value.encode_json(text);
    return text;
}

// Zero and negative times return at once, so a delay missing from the scenario costs nothing.
void sleep_ms(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The output file: records appended and flushed one write at a time.
class OutputFile {
public:
    bool open(std::string const& path) {
        // A file left under the same name is emptied, and each write goes to the end. Only the
        // owner may read or write it, and a program started from here would not inherit the
        // descriptor.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        return fd_ >= 0;
    }
    void raw(std::string const& text) {
        // Held over the whole loop, because write() may take only a part of the text and a record
        // from another thread must not land in the middle.
        std::lock_guard<std::mutex> const lock(mutex_);
        if (fd_ < 0) return;
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t const wrote = ::write(fd_, text.data() + done, text.size() - done);
            if (wrote <= 0) return;
            done += static_cast<std::size_t>(wrote);
        }
    }
    static std::string record(std::string const& tag, std::string const& text) {
        // The tag stands at both ends, as in "[DD] received {} [DD]" and a CR LF, so a reader can
        // tell a finished record from a half-written one.
        return tag + " " + text + " " + tag + "\r\n";
    }
    void write(std::string const& tag, std::string const& text) { raw(record(tag, text)); }

private:
    std::mutex mutex_;
    int fd_ = -1;
};

class Container {
public:
    Container(Options options, Value scenario, std::string token)
        : options_(std::move(options)), scenario_(std::move(scenario)), token_(std::move(token)) {}

    // Returns the exit code of the process: the scenario's own code or 3 for "exitAtOnce", 4 when
    // the output file cannot be made, and 0 after a finished session. set_program() has to be
    // called first, since the output name begins with the program's name.
    int run() {
        ConstValueRef const scenario(scenario_);
        if (flag(scenario["exitAtOnce"])) return static_cast<int>(integer(scenario["exitCode"], 3));
        // Started before the delay, so that the process also ends when the parent goes away during
        // it.
        start_parent_watch();
        sleep_ms(integer(scenario["fileDelayMs"], 0));
        // Program "/opt/host" with process id 4711 and assembly "x/My.Ext.dll" gives
        // "host.4711.My.dat". The folder is cut off, so the file is made in the working directory.
        std::string const output =
            file_name(program_) + "." + std::to_string(::getpid()) + "." + stem(options_.assembly_path) + ".dat";
        if (!file_.open(output)) {
            std::cerr << "cannot create " << output << "\n";
            return 4;
        }
        boost::asio::io_context io;
        // Port 0 lets the system choose a free one. The acceptor is listening once it is
        // constructed, so a client that connects right after reading the address line is queued
        // until accept() is called.
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        unsigned short const port = acceptor.local_endpoint().port();
        write_records(scenario["recordsBeforeAddress"]);
        if (!flag(scenario["noAddressLine"])) file_.write("[EC]", "ws://127.0.0.1:" + std::to_string(port));
        write_records(scenario["records"]);
        // The record arrives in two halves with a pause between them, so the reader meets an
        // incomplete one. No client has been accepted yet, so no "[DD]" record can fall between
        // the halves.
        if (ConstValueRef const split = scenario["splitRecord"]; split.bound()) {
            std::string const whole = OutputFile::record(split["tag"].get_string(), split["text"].get_string());
            std::size_t const half = whole.size() / 2;
            file_.raw(whole.substr(0, half));
            sleep_ms(integer(split["pauseMs"], 400));
            file_.raw(whole.substr(half));
        }
        // Zero means an exit right away, so a missing value has to be -1. The time runs from here,
        // whether or not a client has connected.
        if (int64_t const exit_after = integer(scenario["exitAfterMs"], -1); exit_after >= 0) {
            int const code = static_cast<int>(integer(scenario["exitCode"], 0));
            // A thread of its own is needed because the main one may be blocked in accept() or in
            // the session. _Exit ends the process without running destructors under that thread.
            std::thread([exit_after, code] {
                sleep_ms(exit_after);
                std::_Exit(code);
            }).detach();
        }
        bool served = false;
        for (;;) {
            tcp::socket socket(io);
            boost::system::error_code error;
            acceptor.accept(socket, error);
            if (error) continue;
            if (served) {
                refuse(socket);
                continue;
            }
            if (serve(std::move(socket))) served = true;
            // serve() returns only when the session is over, and connected_ is false by then, so a
            // served client ends the process with code 0. After a refused client the loop goes
            // back to accept().
            if (served && !connected_.load()) return 0;
        }
    }

    void set_program(std::string program) { program_ = std::move(program); }

private:
    void start_parent_watch() {
        long const parent = options_.parent_process_id;
        // Read before the thread starts, as the value to compare with: when the direct parent dies
        // the system gives this process another one, and getppid() changes.
        pid_t const original = ::getppid();
        std::thread([parent, original] {
            for (;;) {
                sleep_ms(200);
                // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone
                // counts as gone, since a process that may not be signalled is still alive. The id
                // has to be above zero because kill() takes 0 and negative numbers as process
                // groups.
                bool const gone = (parent > 0 && ::kill(static_cast<pid_t>(parent), 0) != 0 && errno == ESRCH) ||
                                  ::getppid() != original;
                if (gone) std::_Exit(0);
            }
        }).detach();
    }

    void write_records(ConstValueRef records) {
        if (records.type() != ValueType::Vector) return;
        for (uint64_t i = 0; i < records.size(); ++i)
            file_.write(records[i]["tag"].get_string(), records[i]["text"].get_string());
    }

    static void refuse(tcp::socket& socket) {
        // Plain HTTP, since the WebSocket handshake has not been answered at this point. The 11
        // stands for HTTP/1.1, and prepare_payload() sets the length of the body. Errors are
        // ignored because the connection is given up anyway.
        http::response<http::string_body> response{http::status::forbidden, 11};
        response.set(http::field::content_type, "text/plain");
        response.body() = "Forbidden";
        response.prepare_payload();
        boost::system::error_code ignored;
        http::write(socket, response, ignored);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    // True when the client was taken; a client without the token is refused and the next one awaited.
    bool serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::system::error_code error;
        // The upgrade request is read as ordinary HTTP first, so that its target can be checked
        // before the handshake is accepted.
        http::read(socket, buffer, request, error);
        if (error) return false;
        std::string const target(request.target());
        std::size_t const query = target.find('?');
        // The query has to be the token parameter and nothing else: with the token "abc",
        // "/?token=abc" passes and "/?a=1&token=abc" does not. An empty token refuses every
        // client.
        bool const token_ok =
            !token_.empty() && query != std::string::npos && target.substr(query + 1) == "token=" + token_;
        if (!token_ok || !websocket::is_upgrade(request)) {
            refuse(socket);
            return false;
        }
        io_ = std::make_unique<boost::asio::io_context>();
        socket_ = std::make_unique<websocket::stream<tcp::socket>>(*io_);
        // The accepted socket moves onto the session's own context, which runs every later step on this one
        // thread: a WebSocket stream takes one operation at a time.
        socket_->next_layer().assign(tcp::v4(), socket.release(), error);
        if (error) return false;
        // The request has already been taken off the socket, so it is handed over here; a plain
        // accept() would wait for a second one.
        socket_->accept(request, error);
        if (error) return false;
        socket_->text(true);
        connected_.store(true);
        // This only queues messages; they go out once run() below executes the posted steps.
        on_connected();
        start_read();
        // Blocks for the whole session. The pending read keeps it busy, and the read's error
        // handler stops it when the client goes.
        io_->run();
        connected_.store(false);
        return true;
    }

    // Queues one message; written in order, one at a time, on the session's thread.
    void send(Value const& message) {
        // The text is shared because it has to outlive this call: async_write() only refers to the
        // buffer until it completes.
        auto text = std::make_shared<std::string>(json(message));
        boost::asio::post(*io_, [this, text] {
            outbox_.push_back(text);
            // Only the message that finds the queue empty starts a write. Otherwise one is already
            // under way, and its handler takes the next message.
            if (outbox_.size() == 1) write_next();
        });
    }

    void write_next() {
        if (outbox_.empty()) return;
        socket_->async_write(boost::asio::buffer(*outbox_.front()),
                             [this](boost::system::error_code error, std::size_t) {
                                 // The failed message stays at the front, so later messages never
                                 // find an empty queue and no further write is started on the
                                 // broken connection.
                                 if (error) return;
                                 outbox_.pop_front();
                                 write_next();
                             });
    }

    // Runs `job` on the session's thread after `delay_ms`.
    void after(int64_t delay_ms, std::function<void()> job) {
        // The handler holds a share of the timer; without it the timer would be destroyed at the
        // end of this function, which cancels the wait and drops the job.
        auto timer =
            std::make_shared<boost::asio::steady_timer>(*io_, std::chrono::milliseconds(delay_ms > 0 ? delay_ms : 0));
        timer->async_wait([timer, job = std::move(job)](boost::system::error_code error) {
            if (!error) job();
        });
    }

    // Builds the frame of a message, {"id": 1, "command": {"type": ..., "method": ...}}, to which
    // the caller adds the arguments.
    static Value call(uint32_t id, char const* type, char const* method) {
        Value message;
        ValueRef root(message);
        at(root, "id") = static_cast<unsigned int>(id);
        at(at(root, "command"), "type") = type;
        at(at(root, "command"), "method") = method;
        return message;
    }

    // Steps by two from 1, giving 1, 3, 5 and so on, which handle() relies on to tell answers to
    // these messages from the server's requests.
    uint32_t next_id() { return own_id_.fetch_add(2); }

    void on_connected() {
        ConstValueRef const scenario(scenario_);
        if (!flag(scenario["noAssemblyInfo"])) {
            // Takes id 1, so the debugger status below has id 3; with "noAssemblyInfo" the status
            // is the first message and has id 1.
            Value info = call(next_id(), "IExtensionContainer", "set_assembly_info");
            ValueRef arguments = at(at(ValueRef(info), "command"), "arguments");
            at(at(arguments, "assembly"), "type") = "string";
            ConstValueRef const assembly = scenario["assembly"];
            at(at(arguments, "assembly"), "value") =
                assembly.type() == ValueType::String ? assembly.get_string() : "OrvixSrvExtNet";
            at(at(arguments, "version"), "type") = "string";
            ConstValueRef const version = scenario["version"];
            at(at(arguments, "version"), "value") = version.type() == ValueType::String ? version.get_string() : "3.1";
            send(info);
        }
        Value status = call(next_id(), "IExtensionContainer", "set_debugger_status");
        ValueRef arguments = at(at(ValueRef(status), "command"), "arguments");
        at(at(arguments, "debuggerStatus"), "type") = "int";
        at(at(arguments, "debuggerStatus"), "value") = static_cast<int>(integer(scenario["debuggerStatus"], 0));
        send(status);
        // Zero is a valid delay, so -1 stands for no detach. The later message reports status 0
        // under a new id of its own.
        if (int64_t const detach = integer(scenario["debuggerDetachAfterMs"], -1); detach >= 0) {
            after(detach, [this] {
                Value detached = call(next_id(), "IExtensionContainer", "set_debugger_status");
                ValueRef detach_arguments = at(at(ValueRef(detached), "command"), "arguments");
                at(at(detach_arguments, "debuggerStatus"), "type") = "int";
                at(at(detach_arguments, "debuggerStatus"), "value") = 0;
                send(detached);
            });
        }
    }

    void start_read() {
        socket_->async_read(inbox_, [this](boost::system::error_code error, std::size_t) {
            if (error) {
                // The client is gone: nothing more is written.
                connected_.store(false);
                // Ends run() in serve() even when delayed answers are still waiting; they are
                // dropped.
                io_->stop();
                return;
            }
            std::string const text = beast::buffers_to_string(inbox_.data());
            // The next read appends to this buffer, so without this the following message would
            // arrive glued to the old one.
            inbox_.consume(inbox_.size());
            // Logged before parsing, so a message that is no valid JSON shows up in the file too.
            // It gets no answer, and reading goes on.
            file_.write("[DD]", "received " + text);
            Value message;
            if (ValueRef(message).parse_json(text.data(), text.size()).result() == OrvixSrv::ErrorValue::SUCCESS)
                handle(message);
            // The next read starts only now, so messages are handled one at a time and in the
            // order they arrive.
            start_read();
        });
    }

    void handle(Value const& message) {
        ConstValueRef const root(message);
        ConstValueRef const command = root["command"];
        std::string const type = command["type"].get_string();
        std::string const method = command["method"].get_string();
        // Answers to our own host calls carry our odd ids; they were logged above.
        if ((integer(root["id"], 0) & 1) == 1 && !root.contains("context") && type == "IOrvixSrvExtHost") return;
        // The scenario lists its answers under this joined name, for example "IOrvixSrvExt.init".
        std::string const key = type + "." + method;
        ConstValueRef const answers = ConstValueRef(scenario_)["answers"];
        ConstValueRef const answer = answers[key];
        // "init" and "error_string" are answered without a scenario; any other method gets a reply
        // only when the scenario names it. An ignored "init" also means that no host calls are
        // made, since they follow its reply.
        bool const known = answer.bound() || (type == "IOrvixSrvExt" && (method == "init" || method == "error_string"));
        if (!known || flag(answer["ignore"])) return;
        Value reply;
        ValueRef out(reply);
        // The request's own id goes back, which is how the server finds the call that this
        // answers.
        at(out, "id") = static_cast<unsigned int>(integer(root["id"], 0));
        // The first form that applies wins: a complete "command" from the scenario is sent as it
        // stands, before "readValue" or the default return value is considered.
        if (answer["command"].bound()) {
            at(out, "command") = answer["command"];
        } else if (answer["readValue"].bound()) {
            // A request listener's answer: the group as sent, every command with that read value.
            at(out, "command") = command;
            ValueRef commands = at(at(at(at(at(out, "command"), "arguments"), "commands"), "value"), "commands");
            for (uint64_t i = 0; commands.type() == ValueType::Vector && i < commands.size(); ++i)
                at(commands[i], "readValue") = answer["readValue"];
        } else {
            at(at(out, "command"), "type") = type.c_str();
            at(at(out, "command"), "method") = method.c_str();
            if (method == "error_string") {
                at(at(at(out, "command"), "returnValue"), "type") = "string";
                at(at(at(out, "command"), "returnValue"), "value") = "Stand-in error text.";
            } else {
                at(at(at(out, "command"), "returnValue"), "type") = "ErrorValue";
                at(at(at(out, "command"), "returnValue"), "value") = 0;
            }
        }
        // Applied on top of the form chosen above: the commands of the request, with their values
        // echoed, replace those in the reply. The request is const, so the work is done on a copy.
        if (flag(answer["echo"])) {
            Value commands;
            ValueRef{commands} = command["arguments"]["commands"];
            echo_write_values(ValueRef(commands)["value"]);
            at(at(at(out, "command"), "arguments"), "commands") = ConstValueRef(commands);
        }
        if (answer["error"].bound()) at(out, "error") = answer["error"];
        if (root["context"].bound()) at(out, "context") = root["context"];
        // Each answer has a timer of its own, so a request with a short delay can be answered
        // before an earlier one with a long delay.
        int64_t const delay = integer(answer["delayMs"], 0);
        bool const after_init = type == "IOrvixSrvExt" && method == "init";
        after(delay, [this, reply = std::move(reply), after_init] {
            // The reply is queued first, so the server sees the answer to "init" before the host
            // calls.
            send(reply);
            if (after_init) make_host_calls();
        });
    }

    void make_host_calls() {
        ConstValueRef const calls = ConstValueRef(scenario_)["hostCalls"];
        if (calls.type() != ValueType::Vector) return;
        for (uint64_t i = 0; i < calls.size(); ++i) {
            Value message;
            ValueRef out(message);
            // Continues the odd series: after the assembly info with 1 and the status with 3, the
            // first host call has id 5, unless a detach message has taken it.
            at(out, "id") = static_cast<unsigned int>(next_id());
            at(out, "command") = calls[i]["command"];
            if (calls[i]["context"].bound()) at(out, "context") = calls[i]["context"];
            send(message);
        }
    }

    Options const options_;
    Value const scenario_;
    std::string const token_;
    std::string program_;
    OutputFile file_;
    // Declared before socket_, so it is destroyed after it; the socket needs its context up to the
    // end.
    std::unique_ptr<boost::asio::io_context> io_;
    std::unique_ptr<websocket::stream<tcp::socket>> socket_;
    beast::flat_buffer inbox_;
    // The front entry is the one being written and is removed only when its write is done. It is
    // touched only on the session's thread, so it needs no lock.
    std::deque<std::shared_ptr<std::string>> outbox_;
    std::atomic<bool> connected_{false};
    // The process numbers its own messages with odd ids, the server's requests being even.
    std::atomic<uint32_t> own_id_{1};
};

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!parse_options(argc, argv, options)) return 2;
    char const* token = std::getenv("ORVIX_EXT_WS_TOKEN");
    Value scenario;
    // For "ext/My.Ext.dll" this is "ext/My.scenario.json".
    std::string const scenario_path =
        parent_path(options.assembly_path) + "/" + stem(options.assembly_path) + ".scenario.json";
    std::ifstream in(scenario_path, std::ios::binary);
    // Without the file the scenario stays Null, and each lookup in it falls back to its default.
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        std::string const body = text.str();
        // A file that exists but cannot be parsed ends the program here, before any output file or
        // port is opened, rather than running with the defaults.
        if (ValueRef(scenario).parse_json(body.data(), body.size()).result() != OrvixSrv::ErrorValue::SUCCESS) {
            std::cerr << "unreadable scenario " << scenario_path << "\n";
            return 2;
        }
    }
    // A missing token variable becomes an empty token, with which serve() refuses each client.
    Container container(std::move(options), std::move(scenario), token != nullptr ? token : "");
    container.set_program(argv[0]);
    return container.run();
}
