// A native extension with one asynchronous HTTP listener, built like a delivered one (the SDK's chief header
// and the SDK library, only its two entry points exported). Below "/Config/ExtensionData/<domain>/" it answers:
//
//   echo       one part: 200, text/plain, the request line, a newline and the request body
//   parts      "one\n", "two\n", "three\n" in three parts linked by "next", the first with chunked coding
//   late       the echo answer 300 ms later, from a thread of its own
//   badstatus  a status line carrying a header line of its own; on the refusal "HTTP/1.1 502 Bad Gateway"
//              with the body "refused <code> <text>"
//   chunks     "got <n>\n" for each exchange of a chunked body (n the bytes of the exchange's body; the
//              requests that carry the later chunks have no request line, so they count as chunks too), the
//              first with 200 and chunked coding
//   slow       100 parts of 64 KiB, 20 ms apart; the call that says "canceled" writes LASTCANCEL true into
//              its configuration
//   kib        1024 bytes in one part (byte i is (7 i + 3) mod 256), for the benchmark
//
// Anything else is answered 404.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OrvixSrvExt.h"

namespace {

using namespace OrvixSrv;
using Clock = std::chrono::steady_clock;

constexpr int kSlowParts = 100;
constexpr std::size_t kSlowPartSize = 64 * 1024;
constexpr auto kSlowGap = std::chrono::milliseconds(20);
constexpr auto kLateDelay = std::chrono::milliseconds(300);
constexpr std::size_t kKibSize = 1024;

// One thread that runs the answers given later, each at its time; what is still waiting when it stops is
// dropped.
class Scheduler {
public:
    Scheduler() : thread_([this] { run(); }) {}
    ~Scheduler() {
        {
            std::lock_guard const lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Scheduler(Scheduler const&) = delete;
    Scheduler& operator=(Scheduler const&) = delete;

    void after(Clock::duration delay, std::function<void()> task) {
        {
            std::lock_guard const lock(mutex_);
            tasks_.push_back({Clock::now() + delay, std::move(task)});
        }
        wake_.notify_all();
    }

private:
    struct Task {
        Clock::time_point due;
        std::function<void()> run;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (tasks_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto next = tasks_.begin();
            for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
                if (it->due < next->due) next = it;
            }
            if (Clock::now() < next->due) {
                wake_.wait_until(lock, next->due);
                continue;
            }
            std::function<void()> task = std::move(next->run);
            tasks_.erase(next);
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

struct Part {
    char const* status = nullptr;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    long long next = -1;
};

Value response_of(Part const& part) {
    Value response;
    ObjectView const members = response.ensure_object();
    if (part.status != nullptr) members.insert("status", part.status);
    if (!part.headers.empty()) {
        Value headers;
        VectorView const lines = headers.ensure_vector();
        for (auto const& [name, value] : part.headers) {
            Value line;
            line.ensure_object().insert(name, value.c_str());
            lines << std::move(line);
        }
        members.insert("headers", std::move(headers));
    }
    if (!part.body.empty()) {
        members.insert("body", Value(Binary{part.body.size(), reinterpret_cast<uint8_t const*>(part.body.data())}));
    }
    if (part.next >= 0) members.insert("next", Value(part.next));
    return response;
}

ResultPair answer(IAsyncHttpResponse* response, Context const& context, Value const& request, Part const& part) {
    Value reply = response_of(part);
    return response->done(ResultPair(), context, request, reply);
}

std::string text_member(Value const& request, char const* name) {
    ConstValueRef const member = request[name];
    return member.type() == ValueType::String ? std::string(member.get_string()) : std::string();
}

std::string body_of(Value const& request) {
    BinaryView const bytes = request["body"].binary_view();
    return bytes.data == nullptr ? std::string() : std::string(reinterpret_cast<char const*>(bytes.data), bytes.size);
}

// The first path segment after "/Config/ExtensionData/<domain>/" of the request line; "chunks" for a request
// without one.
std::string route_of(Value const& request) {
    std::string const line = text_member(request, "request");
    if (line.empty()) return "chunks";
    std::size_t const start = line.find(' ');
    std::size_t const end = line.rfind(" HTTP/");
    if (start == std::string::npos || end == std::string::npos || end <= start) return {};
    std::string const target = line.substr(start + 1, end - start - 1);
    std::size_t const domain_end = target.find('/', std::strlen("/Config/ExtensionData/"));
    if (domain_end == std::string::npos) return {};
    std::string route = target.substr(domain_end + 1);
    return route.substr(0, route.find_first_of("/?"));
}

Part echo_part(Value const& request) {
    std::string const body = text_member(request, "request") + "\n" + body_of(request);
    return Part{
        "HTTP/1.1 200 OK", {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(body.size())}}, body};
}

long long next_of(Value const& request) {
    ConstValueRef const next = request["next"];
    return next.bound() && next.type() != ValueType::Null ? next.get_int64() : 0;
}

class HttpListener final : public IOrvixSrvAsyncHttpListener {
public:
    ResultPair on_http_request(Context const& context, IAsyncHttpResponse* response, Value& request) override {
        std::string const route = route_of(request);
        if (request["canceled"].get_bool()) {
            if (route == "slow") {
                // Written with the extension's own context, which may write its configuration.
                Context const own = own_;
                scheduler_.after(Clock::duration::zero(), [own] {
                    Value const canceled(true);
                    host()->set_config_value(own, "LASTCANCEL", &canceled);
                });
            }
            return ResultPair();
        }
        if (route == "echo") {
            answer(response, context, request, echo_part(request));
        } else if (route == "parts") {
            static char const* const kTexts[] = {"one\n", "two\n", "three\n"};
            long long const step = next_of(request);
            Part part;
            if (step == 0) {
                part.status = "HTTP/1.1 200 OK";
                part.headers = {{"Transfer-Encoding", "chunked"}, {"Content-Type", "text/plain"}};
            }
            part.body = kTexts[step < 3 ? step : 2];
            if (step < 2) part.next = step + 1;
            answer(response, context, request, part);
        } else if (route == "late") {
            // Copies: the request value and the context belong to the bridge, which goes on without them.
            Context const caller(context);
            Value const asked(request);
            scheduler_.after(kLateDelay,
                             [response, caller, asked] { answer(response, caller, asked, echo_part(asked)); });
        } else if (route == "badstatus") {
            ResultPair const refused = answer(
                response, context, request, Part{"HTTP/1.1 200 OK\r\nX-Injected: 1", {{"Content-Length", "2"}}, "ok"});
            if (refused.result() != ErrorValue::SUCCESS) {
                std::string const text =
                    "refused " + std::to_string(static_cast<int32_t>(refused.result())) + " " + refused.text();
                answer(response, context, request,
                       Part{"HTTP/1.1 502 Bad Gateway", {{"Content-Type", "text/plain"}}, text});
            }
        } else if (route == "chunks") {
            Part part;
            if (request.contains("request")) {
                part.status = "HTTP/1.1 200 OK";
                part.headers = {{"Transfer-Encoding", "chunked"}, {"Content-Type", "text/plain"}};
            }
            part.body = "got " + std::to_string(body_of(request).size()) + "\n";
            answer(response, context, request, part);
        } else if (route == "slow") {
            long long const step = next_of(request);
            Part part;
            if (step == 0) {
                part.status = "HTTP/1.1 200 OK";
                part.headers = {{"Transfer-Encoding", "chunked"}, {"Content-Type", "application/octet-stream"}};
            }
            part.body.assign(kSlowPartSize, static_cast<char>('a' + step % 26));
            if (step + 1 < kSlowParts) part.next = step + 1;
            Context const caller(context);
            Value const asked(request);
            scheduler_.after(kSlowGap, [response, caller, asked, part] { answer(response, caller, asked, part); });
        } else if (route == "kib") {
            std::string body(kKibSize, '\0');
            for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((7 * i + 3) & 0xFF);
            answer(response, context, request,
                   Part{"HTTP/1.1 200 OK",
                        {{"Content-Type", "application/octet-stream"}, {"Content-Length", std::to_string(kKibSize)}},
                        body});
        } else {
            answer(response, context, request,
                   Part{"HTTP/1.1 404 Not Found", {{"Content-Type", "text/plain"}}, "no such route\n"});
        }
        return ResultPair();
    }

    Context own_;
    Scheduler scheduler_;
};

class TestHttpExtension final : public IOrvixSrvExt {
public:
    ~TestHttpExtension() override {
        Context const context(domain_.c_str());
        host()->unregister_listener(context, &listener_);
    }

    ResultPair init(Context const& context, Value const&) override {
        domain_ = context.domain();
        listener_.own_ = context;
        ErrorValue const registered = host()->register_listener(context, &listener_);
        if (registered != ErrorValue::SUCCESS) return ResultPair(registered, "registering the HTTP listener failed");
        return ResultPair();
    }

    String error_string(ErrorValue code) override {
        return String(("test HTTP extension error " + std::to_string(static_cast<int32_t>(code))).c_str());
    }

private:
    std::string domain_;
    HttpListener listener_;
};

}  // namespace

ORVIX_EXTENSION_ENTRY ErrorValue ext_get_api_version(int32_t* version) {
    if (version == nullptr) return ErrorValue::INVALID_PARAMETER;
    *version = OrvixSrv::kApiVersion;
    return ErrorValue::SUCCESS;
}

ORVIX_EXTENSION_ENTRY ErrorValue ext_create(IOrvixSrvExtHost* host, IOrvixSrvExt** extension) {
    if (host == nullptr || extension == nullptr) return ErrorValue::INVALID_PARAMETER;
    initialize_api(host);
    *extension = new (std::nothrow) TestHttpExtension;
    return *extension == nullptr ? ErrorValue::EXTENSION_LOAD : ErrorValue::SUCCESS;
}
