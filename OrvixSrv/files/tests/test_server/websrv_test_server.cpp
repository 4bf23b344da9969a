// A web server for tests: the real connections behind a fake host that admits everyone.
//
//   websrv_test_server [--config FILE] [--endpoint URL]... [--diagnostics] [--self-signed] [--root DIR]
//                      [--request-entry CODE] [--unbound-start]
//
// FILE is a JSON object of server-domain keys; the numbers of KEEP_ALIVE, SOCKET_TIMEOUT,
// COOKIEEXPIRATIONDATE, CACHEMAXAGE and CERTIFICATEEXPIRATION are milliseconds, and the texts of CERTIFICATE
// and KEY are PEM, as are those of CLIENTCERTIFICATE in the entries of CLIENTCERTIFICATES. Each URL is "http://" or "https://" with an address and a port (0: any free port); the
// default is http://127.0.0.1:0. For each endpoint the program writes "listening " and the URL with the real
// port to stdout; every log entry goes to stderr as one line of name, severity and parameters separated by
// tabs, with a line feed inside a parameter written as "\n", and every session binding as "BIND", the client's
// address, its auto-login user and its client certificate's fingerprint, separated by tabs. SIGHUP reads FILE again and advances the
// configuration timestamp, then writes "reloaded" to stdout; SIGTERM stops every listener (5000 ms for its connections) and
// exits with 0.
// --self-signed makes a root CA and a server certificate issued by it at the start and serves them as KEY and
// CERTIFICATE (and SELFSIGNEDROOTCA, SELFSIGNEDROOTCAKEY); the key protection of the machine data directory
// is used on the way, so tests point ORVIX_MACHINE_DATA_DIR at a directory of their own. --root serves the
// files of DIR through the directory file host (CHUNKSIZE as it is at the start); a POST to any target is
// answered with its body. Without it every target is answered 200 without a body, a POST with its body.
//
// Every decoded WebSocket request is answered at once with itself; CODE is what the host's request entry gives
// before that (0 when not set). SIGUSR1 writes "sessions " and the count of open sessions to stdout.
// Admission gives a connection a fresh session id, unless --unbound-start leaves it empty as the real host
// does, so that a client certificate's user is recorded at the connection's first handshake.

#include <boost/asio.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Helper/client_info.h"
#include "Helper/ssl/certificates.h"
#include "Helper/ssl/self_signed_certificates.h"
#include "Helper/url.h"
#include "WebSrv/server.h"
#include "WebSrv/session_counters.h"
#include "fake_command_host.h"
#include "files/directory_file_host.h"

namespace {

using OrvixWebSrv::PlainServer;
using OrvixWebSrv::TlsServer;
using OrvixWebSrv::testing::FakeCommandHost;
using OrvixWebSrv::testing::LoggedEntry;

constexpr char const* kDurations[] = {"KEEP_ALIVE", "SOCKET_TIMEOUT", "COOKIEEXPIRATIONDATE", "CACHEMAXAGE",
                                      "CERTIFICATEEXPIRATION"};
constexpr char const* kPemTexts[] = {"CERTIFICATE", "KEY"};
// Their entries' CLIENTCERTIFICATE texts are PEM too.
constexpr char kClientCertificates[] = "CLIENTCERTIFICATES";
constexpr char kClientCertificate[] = "CLIENTCERTIFICATE";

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

// The entries of CLIENTCERTIFICATES with their CLIENTCERTIFICATE texts as the bytes the configuration holds.
OrvixSrv::Value client_certificates(OrvixSrv::ConstValueRef entries) {
    OrvixSrv::Value copy(entries);
    if (copy.type() != OrvixSrv::ValueType::Vector) return copy;
    OrvixSrv::ValueRef list(copy);
    for (std::size_t i = 0; i < list.size(); ++i) {
        OrvixSrv::ValueRef entry = list[i];
        if (OrvixSrv::ConstValueRef(entry)[kClientCertificate].type() != OrvixSrv::ValueType::String) continue;
        std::string const bytes = OrvixSrv::ConstValueRef(entry)[kClientCertificate].get_string();
        entry[kClientCertificate].set(OrvixSrv::Binary{bytes.size(), reinterpret_cast<uint8_t const*>(bytes.data())});
    }
    return copy;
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
        } else if (key == kClientCertificates) {
            host.set_config(key, client_certificates(value));
        } else {
            host.set_config(key, OrvixSrv::Value(value));
        }
    }
    return true;
}

// A root CA and a server certificate issued by it, valid for CERTIFICATEEXPIRATION (a day when not set), as
// the configuration values that hold them; empty when they cannot be made.
std::map<std::string, OrvixSrv::Value> make_self_signed(FakeCommandHost& host, std::vector<std::string> const& urls) {
    OrvixSrv::Timespan validity = host.get_config_value(host.server_context(), "CERTIFICATEEXPIRATION").get_timespan();
    if (validity.milliseconds() <= 0) validity = OrvixSrv::Timespan(int64_t{24} * 3600 * 1000 * 1'000'000);
    std::vector<uint8_t> root;
    std::vector<uint8_t> root_key;
    std::vector<uint8_t> certificate;
    std::vector<uint8_t> key;
    OrvixSrv::ResultPair const made = OrvixSrv::Certificates::create_server_certificate(
        root, root_key, certificate, key, validity, OrvixSrv::SSL::kDefaultRsaKeyBits, urls);
    if (made != OrvixSrv::ErrorValue::SUCCESS) {
        std::cerr << "cannot make the certificates: " << (made.text() != nullptr ? made.text() : "") << "\n";
        return {};
    }
    std::map<std::string, OrvixSrv::Value> values;
    auto const keep = [&values](char const* name, std::vector<uint8_t> const& bytes) {
        OrvixSrv::ValueRef(values[name]).set(OrvixSrv::Binary{bytes.size(), bytes.data()});
    };
    keep("CERTIFICATE", certificate);
    keep("KEY", key);
    keep("SELFSIGNEDROOTCA", root);
    keep("SELFSIGNEDROOTCAKEY", root_key);
    return values;
}

// The directory's files for every method but POST, whose body comes back.
class RootFileHost final : public OrvixSrv::IFileHost {
public:
    RootFileHost(std::string const& root, int64_t chunk_size) : files_(root, chunk_size) {}

    void handle_request(OrvixSrv::Context const& context, OrvixSrv::IOrvixSrvHost& connection,
                        OrvixSrv::BinaryData& answer, OrvixWebSrv::HttpRequest const& request,
                        OrvixSrv::FileFacts const* facts) override {
        if (request.method() == "POST") {
            answer.set_status_code(200);
            answer.set_content_type("application/octet-stream");
            return;
        }
        files_.handle_request(context, connection, answer, request, facts);
    }
    OrvixSrv::FileRule find_rule(std::string_view path) override { return files_.find_rule(path); }
    OrvixSrv::FileFacts file_information(OrvixSrv::BinaryData const& answer) override {
        return files_.file_information(answer);
    }
    std::string entity_tag(OrvixSrv::BinaryData const& answer, uint32_t flags, std::string_view encoding,
                           OrvixSrv::FileFacts const& facts) override {
        return files_.entity_tag(answer, flags, encoding, facts);
    }
    void on_file_request(OrvixSrv::Context context, std::shared_ptr<OrvixWebSrv::HttpRequest> request,
                         std::shared_ptr<OrvixSrv::BinaryData> answer,
                         std::shared_ptr<OrvixSrv::IOrvixSrvHost> connection) override {
        if (request && request->method() == "POST") {
            echo_.on_file_request(std::move(context), std::move(request), std::move(answer), std::move(connection));
            return;
        }
        files_.on_file_request(std::move(context), std::move(request), std::move(answer), std::move(connection));
    }

private:
    OrvixSrv::DirectoryFileHost files_;
    OrvixWebSrv::testing::EchoFileHost echo_;
};

// One endpoint's listener, plain or TLS, seen through what the program does with it.
struct Endpoint {
    std::string url;
    std::function<void(int64_t)> stop;
};

template <class Listener>
Endpoint listen_on(FakeCommandHost& host, OrvixSrv::Http::Url const& url) {
    auto const listener = std::make_shared<Listener>(&host, url.host, url.port.empty() ? "0" : url.port,
                                                     OrvixSrv::Testing::make_json_request_codec());
    listener->start();
    return {url.scheme + "://" + listener->settings().endpoint,
            [listener](int64_t timeout_ms) { listener->stop(timeout_ms); }};
}

}  // namespace

int main(int argc, char** argv) {
    std::string config_path;
    std::vector<std::string> urls;
    bool diagnostics = false;
    bool self_signed = false;
    bool unbound_start = false;
    OrvixSrv::ErrorValue request_entry = OrvixSrv::ErrorValue::SUCCESS;
    std::string root;
    for (int i = 1; i < argc; ++i) {
        std::string const argument = argv[i];
        if (argument == "--config" && i + 1 < argc) {
            config_path = argv[++i];
        } else if (argument == "--endpoint" && i + 1 < argc) {
            urls.emplace_back(argv[++i]);
        } else if (argument == "--diagnostics") {
            diagnostics = true;
        } else if (argument == "--self-signed") {
            self_signed = true;
        } else if (argument == "--unbound-start") {
            unbound_start = true;
        } else if (argument == "--request-entry" && i + 1 < argc) {
            request_entry = static_cast<OrvixSrv::ErrorValue>(std::stoi(argv[++i]));
        } else if (argument == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else {
            std::cerr << "usage: websrv_test_server [--config FILE] [--endpoint URL]... [--diagnostics] "
                         "[--self-signed] [--root DIR] [--request-entry CODE] [--unbound-start]\n";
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
    // Every session binding as one line: BIND, the client's address, its auto-login user and the fingerprint
    // of its client certificate.
    host.set_bind_callback([&output](OrvixSrv::ClientInfo const& client) {
        std::lock_guard<std::mutex> const lock(output);
        std::cerr << "BIND\t" << client.client_ip << "\t" << client.auto_login_user << "\t" << client.client_certificate
                  << std::endl;
    });
    host.diagnostics = diagnostics;
    host.admit_gives_session_id = !unbound_start;
    host.preprocess_result = request_entry;
    if (!config_path.empty() && !load_config(host, config_path)) {
        std::cerr << "cannot read the configuration " << config_path << "\n";
        return 2;
    }
    host.advance_timestamp();
    std::unique_ptr<RootFileHost> files;
    if (!root.empty()) {
        files =
            std::make_unique<RootFileHost>(root, host.get_config_value(host.server_context(), "CHUNKSIZE").get_int64());
        host.file_host_ = files.get();
    }

    // Made once; a configuration read again keeps them.
    std::map<std::string, OrvixSrv::Value> generated;
    if (self_signed) {
        // The certificates are kept plainly, as in creator mode.
        host.creator_mode = true;
        generated = make_self_signed(host, urls);
        if (generated.empty()) return 1;
    }
    auto const store_generated = [&host, &generated] {
        for (auto const& [name, value] : generated) host.set_config(name, value);
    };
    store_generated();

    boost::asio::io_context io;
    // Taken over before the first "listening" line, so a test may signal as soon as it reads one.
    boost::asio::signal_set signals(io, SIGHUP, SIGTERM);
    signals.add(SIGUSR1);
    std::vector<Endpoint> endpoints;
    try {
        for (std::string const& text : urls) {
            OrvixSrv::Http::Url const url = OrvixSrv::Http::parse_url(text);
            if (!url.valid || (url.scheme != "http" && url.scheme != "https")) {
                std::cerr << "not an endpoint: " << text << "\n";
                return 2;
            }
            bool const tls = url.scheme == "https";
            // The key of the configuration file is stored plainly, as in creator mode.
            if (tls) host.creator_mode = true;
            endpoints.push_back(tls ? listen_on<TlsServer>(host, url) : listen_on<PlainServer>(host, url));
            std::lock_guard<std::mutex> const lock(output);
            std::cout << "listening " << endpoints.back().url << std::endl;
        }
    } catch (std::exception const& error) {
        std::cerr << "cannot listen: " << error.what() << "\n";
        for (Endpoint const& endpoint : endpoints) endpoint.stop(0);
        return 1;
    }

    std::function<void(boost::system::error_code const&, int)> on_signal;
    on_signal = [&](boost::system::error_code const& error, int number) {
        if (error) return;
        if (number == SIGUSR1) {
            std::lock_guard<std::mutex> const lock(output);
            std::cout << "sessions " << OrvixWebSrv::open_session_count() << std::endl;
            signals.async_wait(on_signal);
            return;
        }
        if (number == SIGHUP) {
            if (!config_path.empty() && load_config(host, config_path)) store_generated();
            host.advance_timestamp();
            {
                std::lock_guard<std::mutex> const lock(output);
                std::cout << "reloaded" << std::endl;
            }
            signals.async_wait(on_signal);
            return;
        }
        signals.cancel();
    };
    signals.async_wait(on_signal);
    io.run();

    for (Endpoint const& endpoint : endpoints) endpoint.stop(5000);
    host.set_entry_callback(nullptr);
    host.file_host_ = nullptr;
    host.set_bind_callback(nullptr);
    return 0;
}
