// A web server for tests: the real connections behind a fake host that admits everyone.
//
//   websrv_test_server [--config FILE] [--endpoint URL]... [--diagnostics]
//
// FILE is a JSON object of server-domain keys; the numbers of KEEP_ALIVE, SOCKET_TIMEOUT,
// COOKIEEXPIRATIONDATE, CACHEMAXAGE and CERTIFICATEEXPIRATION are milliseconds, and the texts of CERTIFICATE
// and KEY are PEM. Each URL is "http://" or "https://" with an address and a port (0: any free port); the
// default is http://127.0.0.1:0. For each endpoint the program writes "listening " and the URL with the real
// port to stdout; every log entry goes to stderr as one line of name, severity and parameters separated by
// tabs, with a line feed inside a parameter written as "\n". SIGHUP reads FILE again and advances the
// configuration timestamp; SIGTERM ends every connection (within 5000 ms) and exits with 0.

#include <boost/asio.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Helper/url.h"
#include "WebSrv/server_base.h"
#include "WebSrv/session.h"
#include "fake_command_host.h"

namespace {

using boost::asio::ip::tcp;
using OrvixWebSrv::PlainSession;
using OrvixWebSrv::ServerBase;
using OrvixWebSrv::TlsSession;
using OrvixWebSrv::WebServerSettings;
using OrvixWebSrv::testing::FakeCommandHost;
using OrvixWebSrv::testing::LoggedEntry;

constexpr char const* kDurations[] = {"KEEP_ALIVE", "SOCKET_TIMEOUT", "COOKIEEXPIRATIONDATE", "CACHEMAXAGE",
                                      "CERTIFICATEEXPIRATION"};
constexpr char const* kPemTexts[] = {"CERTIFICATE", "KEY"};

char const* severity_name(OrvixSrv::Severity severity) {
    switch (severity) {
    case OrvixSrv::Severity::Diagnostics: return "Diagnostics";
    case OrvixSrv::Severity::Verbose: return "Verbose";
    case OrvixSrv::Severity::Info: return "Info";
    case OrvixSrv::Severity::Warning: return "Warning";
    case OrvixSrv::Severity::Error: return "Error";
    case OrvixSrv::Severity::Critical: return "Critical";
    }
    return "Unknown";
}

std::string one_line(std::string const& text) {
    std::string line;
    for (char const c : text) {
        if (c == '\n') {
            line += "\\n";
        } else {
            line += c;
        }
    }
    return line;
}

// False when the file cannot be read or is no JSON object; the host keeps its configuration then.
bool load_config(FakeCommandHost& host, std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    std::string const json = text.str();
    OrvixSrv::Value config;
    if (config.parse_json(json.data(), json.size()) != OrvixSrv::ErrorValue::SUCCESS ||
        (config.type() != OrvixSrv::ValueType::Map && config.type() != OrvixSrv::ValueType::Struct)) {
        return false;
    }
    host.clear_config();
    for (auto const& [name, value] : OrvixSrv::ConstValueRef(config).get_object().entries()) {
        std::string const key(name);
        bool duration = false;
        for (char const* const candidate : kDurations) duration = duration || key == candidate;
        bool pem = false;
        for (char const* const candidate : kPemTexts) pem = pem || key == candidate;
        if (duration) {
            host.set_duration_ms(key, value.get_int64());
        } else if (pem) {
            std::string const bytes = value.get_string();
            OrvixSrv::Value binary;
            OrvixSrv::ValueRef(binary).set(
                OrvixSrv::Binary{bytes.size(), reinterpret_cast<uint8_t const*>(bytes.data())});
            host.set_config(key, std::move(binary));
        } else {
            host.set_config(key, OrvixSrv::Value(value));
        }
    }
    return true;
}

// The connections of all endpoints, until each has ended.
class Connections {
public:
    void add(std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost> connection) {
        std::lock_guard<std::mutex> const lock(mutex_);
        live_.insert(std::move(connection));
    }
    void remove(std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost> const& connection) {
        std::lock_guard<std::mutex> const lock(mutex_);
        live_.erase(connection);
    }
    std::set<std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>> copy() const {
        std::lock_guard<std::mutex> const lock(mutex_);
        return live_;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>> live_;
};

struct Endpoint {
    std::string scheme;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<ServerBase> server_base;
    WebServerSettings settings;
};

// Accepts one connection after the other. The listener of the server takes this place once it exists.
template <class SessionType>
void accept_next(FakeCommandHost& host, Endpoint& endpoint, Connections& connections) {
    endpoint.settings.refresh(&host);
    auto session = std::make_shared<SessionType>(&host, endpoint.server_base.get(), endpoint.settings);
    endpoint.acceptor->async_accept(session->tcp_socket(), [&host, &endpoint, &connections,
                                                            session](boost::system::error_code const& error) {
        if (error) return;
        connections.add(session);
        if (session->start(false, "", "") != OrvixSrv::ErrorValue::SUCCESS) connections.remove(session);
        accept_next<SessionType>(host, endpoint, connections);
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::string config_path;
    std::vector<std::string> urls;
    bool diagnostics = false;
    for (int i = 1; i < argc; ++i) {
        std::string const argument = argv[i];
        if (argument == "--config" && i + 1 < argc) {
            config_path = argv[++i];
        } else if (argument == "--endpoint" && i + 1 < argc) {
            urls.emplace_back(argv[++i]);
        } else if (argument == "--diagnostics") {
            diagnostics = true;
        } else {
            std::cerr << "usage: websrv_test_server [--config FILE] [--endpoint URL]... [--diagnostics]\n";
            return 2;
        }
    }
    if (urls.empty()) urls.emplace_back("http://127.0.0.1:0");

    FakeCommandHost host(4);
    OrvixSrv::initialize_api(&host);
    std::mutex output;
    host.set_entry_callback([&output](LoggedEntry const& entry) {
        std::string line = entry.name + "\t" + severity_name(entry.severity);
        for (std::string const& parameter : entry.parameters) line += "\t" + one_line(parameter);
        std::lock_guard<std::mutex> const lock(output);
        std::cerr << line << std::endl;
    });
    host.diagnostics = diagnostics;
    if (!config_path.empty() && !load_config(host, config_path)) {
        std::cerr << "cannot read the configuration " << config_path << "\n";
        return 2;
    }
    host.advance_timestamp();

    boost::asio::io_context io;
    Connections connections;
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    try {
        for (std::string const& text : urls) {
            OrvixSrv::Http::Url const url = OrvixSrv::Http::parse_url(text);
            if (!url.valid || (url.scheme != "http" && url.scheme != "https")) {
                std::cerr << "not an endpoint: " << text << "\n";
                return 2;
            }
            auto endpoint = std::make_unique<Endpoint>();
            endpoint->scheme = url.scheme;
            bool const tls = url.scheme == "https";
            // The key of the configuration file is stored plainly, as in creator mode.
            if (tls) host.creator_mode = true;
            endpoint->server_base = std::make_unique<ServerBase>(&host, tls);
            tcp::endpoint const bound(boost::asio::ip::make_address(url.host),
                                      static_cast<uint16_t>(url.port.empty() ? 0 : std::stoi(url.port)));
            endpoint->acceptor = std::make_unique<tcp::acceptor>(io, bound);
            uint16_t const port = endpoint->acceptor->local_endpoint().port();
            std::string const address = url.is_ipv6 ? "[" + url.host + "]" : url.host;
            endpoint->settings = WebServerSettings(&host);
            endpoint->settings.diagnostics = diagnostics;
            endpoint->settings.address = address;
            endpoint->settings.port = port;
            endpoint->settings.endpoint = address + ":" + std::to_string(port);
            endpoint->settings.on_session_closed = [&connections](std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost> ended) {
                connections.remove(ended);
            };
            {
                std::lock_guard<std::mutex> const lock(output);
                std::cout << "listening " << url.scheme << "://" << endpoint->settings.endpoint << std::endl;
            }
            if (tls) {
                accept_next<TlsSession>(host, *endpoint, connections);
            } else {
                accept_next<PlainSession>(host, *endpoint, connections);
            }
            endpoints.push_back(std::move(endpoint));
        }
    } catch (std::exception const& error) {
        std::cerr << "cannot listen: " << error.what() << "\n";
        return 1;
    }

    boost::asio::signal_set signals(io, SIGHUP, SIGTERM);
    std::function<void(boost::system::error_code const&, int)> on_signal;
    on_signal = [&](boost::system::error_code const& error, int number) {
        if (error) return;
        if (number == SIGHUP) {
            if (!config_path.empty()) load_config(host, config_path);
            host.advance_timestamp();
            signals.async_wait(on_signal);
            return;
        }
        for (auto& endpoint : endpoints) endpoint->acceptor->close();
        signals.cancel();
    };
    signals.async_wait(on_signal);
    io.run();

    // Every connection is asked to close and given until the deadline to end.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    for (auto const& connection : connections.copy()) connection->close(0, "Server stopping");
    while (!connections.copy().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    host.set_entry_callback(nullptr);
    return 0;
}
