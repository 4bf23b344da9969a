// The server's endpoints: the ENDPOINTS list turned into running listeners, their start records, the
// IPv4 fallback of an IPv6 wildcard or loopback address, the upkeep of the server certificate that the
// TLS listeners use, and the checks of the endpoint, certificate and origin settings before a change.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "Helper/encoding.h"
#include "Helper/error_values.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/log.h"
#include "Helper/memory.h"
#include "Helper/net_address.h"
#include "Helper/ssl/certificates.h"
#include "Helper/ssl/data_protection.h"
#include "Helper/ssl/self_signed_certificates.h"
#include "Helper/ssl/tls.h"
#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "WebSrv/file_rules.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/domain_data.h"
#include "config/server_config_keys.h"
#include "service_log.h"

namespace OrvixSrv {

namespace {

using OrvixWebSrv::EndpointState;
using OrvixWebSrv::EndpointStatus;

constexpr char kRootKey[] = "SELFSIGNEDROOTCAKEY";
constexpr char kRootCertificate[] = "SELFSIGNEDROOTCA";
// start_endpoint compares this with an exception's whole text, not with a part of it, so it has to
// match the thrown text character for character or the certificate repair is not tried.
constexpr char kEmptyCertificate[] = "empty ssl certificate";
constexpr char kEndpointBusy[] = "Endpoint busy";
constexpr char kExceptionStarting[] = "EXCEPTION_STARTING_WEBSERVER";
constexpr char kIpv4Fallback[] = "IPV4_FALLBACK";
constexpr char kUnableToListen[] = "UNABLE_TO_LISTEN";
constexpr char kSslCreate[] = "SSL_CREATE";
constexpr char kSslCorrupted[] = "SSL_CORRUPTED_CERTIFICATE";
constexpr char kSslInvalid[] = "SSL_INVALID_CERTIFICATE";
// A certificate chain the TLS context refused, as a start record's text names it: the web server's TLS
// listener's own text, or the step's name in the library's spelling.
constexpr std::string_view kChainRefusedTexts[] = {OrvixWebSrv::kCertificateChainRefused, "use_certificate_chain"};
// The console line of an endpoint held back until remote clients can log in.
constexpr char kEndpointWaitingPrefix[] = "Endpoint ";
// Follows the prefix and the URL in tell_waiting_endpoints, which adds no separators of its own:
// the leading space and the closing line break are part of the text.
constexpr char kEndpointWaitingReason[] =
    " is not started: endpoints on other than loopback addresses wait until the built-in administrator has a "
    "password (--initializeAdminPassword)\n";
// Counts down in start_endpoint: 3 is the first attempt and 0 ends the loop. A failure report
// compares with the same value to tell whether an attempt was already used up.
constexpr int kStartAttempts = 3;
constexpr char kRequireClientCertificateKey[] = "REQUIRE_CLIENT_CERTIFICATE";
constexpr char kClientCertificatesKey[] = "CLIENTCERTIFICATES";
constexpr char kClientCertificateMember[] = "CLIENTCERTIFICATE";
constexpr char kAllowedOriginsKey[] = "ALLOWED_ORIGINS";
constexpr char kHttpEndpointRequired[] = "HTTP endpoint required";
// Slept before the second and the third attempt but not before the first, so an endpoint that uses
// all three waits 2 x 1000 ms = 2 seconds on the calling thread.
constexpr std::chrono::milliseconds kAttemptPause{1000};

// Looks for the marks anywhere in the text, so a start record that adds detail before or after the
// mark is still recognised.
bool is_refused_chain(std::string const& text) {
    return std::any_of(std::begin(kChainRefusedTexts), std::end(kChainRefusedTexts),
                       [&text](std::string_view mark) { return text.find(mark) != std::string::npos; });
}

// Shared by the line that announces a start and the line that reports its failure, so the two can
// be matched in the service log by the same beginning.
std::string service_prefix(std::string const& service, std::string const& url) {
    return "Starting service endpoint (" + service + ") at " + url;
}

// An unset value and a value of another type both come back as an empty vector, which the callers
// take as "not there". A caller that needs to tell the two apart cannot use this.
std::vector<uint8_t> config_bytes(ConfigHandler& handler, char const* key) {
    Value value;
    handler.get_value(ValueRef(value), key, kServerDomain);
    if (value.type() != ValueType::Binary && value.type() != ValueType::String) return {};
    return value;
}

// The plain bytes of a protected setting, or the stored bytes when they do not unprotect.
std::vector<uint8_t> unprotected_or_stored(std::vector<uint8_t> const& stored) {
    // The result of unprotect_data is the test for whether the setting was protected at all. On
    // failure the answer comes from the untouched input, not from whatever may have been put into
    // plain.
    std::vector<uint8_t> plain;
    if (SSL::unprotect_data(stored, plain)) return plain;
    return stored;
}

// An empty vector is passed on as a null pointer with size 0, whatever data() would return for it.
Value binary_value(std::vector<uint8_t> const& bytes) {
    return Value(Binary{bytes.size(), bytes.empty() ? nullptr : bytes.data()});
}

// Lists are taken as they are listed; what is not a text is no endpoint.
std::vector<std::string> endpoint_texts(ConstValueRef list) {
    // Anything but a vector gives an empty list, so an unset ENDPOINTS reads as "no endpoints".
    // Order and duplicates are kept; apply_endpoints sorts its own copy.
    std::vector<std::string> texts;
    if (list.type() != ValueType::Vector) return texts;
    for (uint64_t index = 0; index < list.size(); ++index) {
        ConstValueRef const element = list[index];
        if (element.type() == ValueType::String) texts.emplace_back(element.get_string());
    }
    return texts;
}

}  // namespace

// The plain listeners' mutex guards the factory too. start_endpoint copies the shared pointer
// under the same lock, so a start already under way keeps the earlier factory alive until it is
// done with it.
void ConfigHandler::set_endpoint_factory(std::shared_ptr<IEndpointFactory> factory) {
    MutexLock const lock(plain_listener_mutex_);
    endpoint_factory_ = std::move(factory);
}

// Sets the flag and starts nothing: endpoints held back so far start with the next
// apply_endpoints, which reads the flag once at its beginning.
void ConfigHandler::allow_remote_endpoints() {
    MutexLock const lock(handler_mutex_);
    remote_endpoints_allowed_ = true;
}

bool ConfigHandler::remote_endpoints_allowed() const {
    MutexLock const lock(handler_mutex_);
    return remote_endpoints_allowed_;
}

// Opens the remote endpoints once remote clients can log in, or at once when a remote session
// needs no login. False means they stay held back and the call can be repeated later; true means
// the flag is set, not that the endpoints have started.
bool ConfigHandler::allow_remote_endpoints_when_ready() {
    // Not check_admin_password: the administrator's exclusion from the lockout, on by default, would open
    // the endpoints to clients that no account can log in yet.
    Session remote;
    // The question is asked for a made-up remote session, since whether a login is required can
    // depend on where the client comes from.
    remote.set_endpoint_info(EndpointInfo::Remote);
    if (is_auth_required(remote, std::string()) && administrator_password_state() != ErrorValue::SUCCESS) return false;
    // The old flag is read and the new one set under one lock, so of two callers at the same time
    // just one sees false here and goes on to apply the endpoints.
    bool already = false;
    {
        MutexLock const lock(handler_mutex_);
        already = remote_endpoints_allowed_;
        remote_endpoints_allowed_ = true;
    }
    // A one-shot run never leaves the start-up commit, so it starts no endpoint here.
    IConfigApplyHost* const host = apply_host_.load();
    // The flag is already set at this point, so an apply that follows the start-up takes the
    // remote endpoints along without a second call.
    if (already || host == nullptr || host->is_starting() || host->is_stopping()) return true;
    Value endpoints;
    get_value(ValueRef(endpoints), kEndpoints, kServerDomain);
    apply_endpoints(ConstValueRef(endpoints));
    return true;
}

// Gives the record of the last finished start, not whether the endpoint runs now: stop_endpoint
// and stop_endpoints leave the record as it is. running_endpoints answers the other question.
// Nothing is returned for a URL without a record.
std::optional<EndpointStatus> ConfigHandler::endpoint_status(std::string const& url) const {
    MutexLock const lock(plain_listener_mutex_);
    auto const found = endpoint_status_.find(url);
    if (found == endpoint_status_.end()) return std::nullopt;
    return found->second;
}

// The two tables are locked one after the other, never together, so no lock order has to be kept;
// in return the list is no single snapshot of both. Entries without a listener, as stop_endpoints
// leaves them, are skipped.
std::vector<std::string> ConfigHandler::running_endpoints() const {
    std::vector<std::string> urls;
    {
        MutexLock const lock(plain_listener_mutex_);
        for (auto const& [url, listener] : plain_listeners_) {
            if (listener) urls.push_back(url);
        }
    }
    MutexLock const lock(tls_listener_mutex_);
    for (auto const& [url, listener] : tls_listeners_) {
        if (listener) urls.push_back(url);
    }
    return urls;
}

// Sums up the start records in one result. The text names the endpoints that failed, while the
// code comes from the last failure in the map's order and falls back to 0 as soon as one endpoint
// is started. A result of success can therefore still carry text about the others.
ResultPair ConfigHandler::listen_status() const {
    std::string text;
    int32_t code = 0;
    bool listening = false;
    std::vector<std::pair<std::string, std::string>> unable;
    {
        MutexLock const lock(plain_listener_mutex_);
        for (auto const& [url, recorded] : endpoint_status_) {
            if (recorded.state == EndpointState::Started) {
                listening = true;
                continue;
            }
            // Works on a copy, so replacing the text below changes this answer but not the stored
            // record.
            EndpointStatus status = recorded;
            // The TLS library's complaint about the chain says less than the certificate code does.
            if (status.result == 0 && is_refused_chain(status.text)) {
                // Without a text, and with an error number of 0, the message further down is taken
                // from the certificate code set here.
                status.text.clear();
                status.result = static_cast<int32_t>(ErrorValue::CERTIFICATE_NOT_VALID);
            }
            switch (status.state) {
            case EndpointState::AccessDenied:
                code = static_cast<int32_t>(ErrorValue::ENDPOINT_DENIED);
                text += url + ": Access denied";
                break;
            case EndpointState::SocketError:
                code = static_cast<int32_t>(ErrorValue::ENDPOINT_INVALID);
                text += url + ": Invalid with error code " + std::to_string(status.error);
                break;
            case EndpointState::AddressInUse:
                code = static_cast<int32_t>(ErrorValue::ENDPOINT_BUSY);
                text += url + ": Busy";
                break;
            case EndpointState::Failed:
                code = static_cast<int32_t>(ErrorValue::ENDPOINT_INVALID);
                text += url + ": Unexpected error";
                break;
            default: break;
            }
            // A result stored with the record is more exact than the code chosen by state, so it
            // wins. For an invalid URL the state Failed gives ENDPOINT_INVALID first, and this
            // turns it into INVALID_PARAMETER.
            if (status.result != 0) code = status.result;
            std::string message = status.text;
            // The record's own text comes first, then the message of the code if there is no
            // system error number, then the bare number. A busy endpoint with no text and error 98
            // thus adds "URL: Busy (98)".
            if (message.empty()) {
                if (status.error == 0) message = error_value_message(static_cast<ErrorValue>(code), false);
                if (message.empty() || status.error != 0) message = std::to_string(status.error);
            }
            text += " (" + message + ")";
            unable.emplace_back(url, std::move(message));
        }
    }
    // Raised after the lock: a log entry reaches the event listeners.
    for (auto const& [url, message] : unable) {
        Log(Severity::Error, kUnableToListen, kServerDomain) << std::string_view(url) << std::string_view(message);
    }
    // One running endpoint is enough for the server to be reachable, so the failures of the others
    // stay in the text and the log but do not make the result an error.
    if (listening) code = 0;
    return ResultPair(static_cast<ErrorValue>(code), std::move(text));
}

// Writes the failure into the caller's own status through the start description, so start_endpoint
// sees the new state and text after its catch block and stores them in the start record.
void ConfigHandler::report_endpoint_start_failure(EndpointStart const& start, std::exception const& error) {
    // The exception text may come from the system in a local code page, so it is brought to UTF-8
    // before it reaches the log and the record. A null text becomes an empty one.
    std::string const text = Encoding::utf8_or_cp1252(error.what() != nullptr ? error.what() : "");
    start.status.state = EndpointState::Failed;
    start.status.text = text;
    // The attempts count down, so equality means that none was used up yet. Repeated failures of
    // one start therefore do not fill the event log, while the service log below gets a line for
    // each of them.
    if (start.attempts == kStartAttempts) {
        Log(Severity::Error, kExceptionStarting, kServerDomain)
            << std::string_view(start.url) << std::string_view(text);
    }
    if (!start.service_name.empty()) {
        write_service_log(service_prefix(start.service_name, start.url) + " failed with error: " + text);
    }
}

// Probes the address, creates the listener, enters it in its table and starts it, with up to three
// attempts. An endpoint that already runs is a success and is left alone, so callers may pass the
// whole list again. The outcome is kept in endpoint_status_; SHUTDOWN is returned without a record
// when the server is stopping.
ErrorValue ConfigHandler::start_endpoint(std::string const& url) {
    // An entry without a listener is one that stop_endpoints kept: it does not run.
    {
        MutexLock const lock(plain_listener_mutex_);
        auto const found = plain_listeners_.find(url);
        if (found != plain_listeners_.end() && found->second) return ErrorValue::SUCCESS;
    }
    {
        MutexLock const lock(tls_listener_mutex_);
        auto const found = tls_listeners_.find(url);
        if (found != tls_listeners_.end() && found->second) return ErrorValue::SUCCESS;
    }

    // A fresh status counts as Started, and the checks before the loop turn it into Failed. The
    // loop is entered only if none of them did, so a bad URL or a missing factory costs no
    // attempts and no pauses.
    EndpointStatus status;
    Http::Url parsed = Http::parse_url(url);
    bool const plain = parsed.scheme == "http";
    bool const tls = parsed.scheme == "https";
    // A URL of any other scheme would run nothing, so it must not count as started.
    if (!parsed.valid || (!plain && !tls)) {
        status.state = EndpointState::Failed;
        status.result = static_cast<int32_t>(ErrorValue::INVALID_PARAMETER);
    }
    IConfigApplyHost* const host = apply_host_.load();
    std::string const service = host != nullptr ? host->service_name() : std::string();
    if (!service.empty()) write_service_log(service_prefix(service, url));

    // Copied out so that the lock is not held during the probe, the pauses and the start, which
    // can take seconds.
    std::shared_ptr<IEndpointFactory> factory;
    {
        MutexLock const lock(plain_listener_mutex_);
        factory = endpoint_factory_;
    }
    if (!factory && status.state == EndpointState::Started) {
        status.state = EndpointState::Failed;
        status.text = "no web server";
    }

    int attempts = kStartAttempts;
    bool const startable = status.state == EndpointState::Started;
    while (startable && attempts > 0) {
        if (attempts < kStartAttempts) std::this_thread::sleep_for(kAttemptPause);
        // Each round replaces the whole status, so the failure of an earlier attempt is gone once
        // a later probe succeeds.
        status = factory->probe(parsed.host, parsed.port);
        if (status.state != EndpointState::Started) {
            --attempts;
            continue;
        }
        ListenerTable const table = listener_table(tls);
        try {
            std::shared_ptr<IEndpointListener> listener = factory->create(tls, parsed.host, parsed.port);
            bool stopping = false;
            {
                MutexLock const lock(table.mutex);
                // Asked under the same lock as the insertion. If the host reports stopping before
                // stop_endpoints walks the table, a listener is either found there and stopped, or
                // not entered at all; asking before the lock would leave a gap between the two.
                stopping = host != nullptr && host->is_stopping();
                // Entered before start(), so a stop from another thread can find the listener
                // while it is still starting. This also replaces an empty entry that
                // stop_endpoints kept for the URL.
                if (!stopping) table.listeners->insert_or_assign(url, listener);
            }
            if (stopping) return ErrorValue::SHUTDOWN;
            try {
                listener->start();
            } catch (...) {
                // A listener that did not start leaves nothing behind.
                MutexLock const lock(table.mutex);
                auto const found = table.listeners->find(url);
                // Compares the listener too, because another thread may have put a different one
                // under this URL since the lock was released; that one must stay.
                if (found != table.listeners->end() && found->second == listener) table.listeners->erase(found);
                throw;
            }
            break;
        } catch (HmiSrvException const& error) {
            // The exchange comes last in the condition, so the flag is set only for an empty
            // certificate. It then stays set over the next round, so a certificate that is still
            // empty after the repair is reported instead of being made again and again. The flag
            // is shared by all starts, so one repair runs at a time.
            if (error.result() == ErrorValue::WEBSERVER_UNEXPECTED &&
                std::string_view(error.what()) == kEmptyCertificate && !repairing_certificate_.exchange(true)) {
                std::vector<std::shared_ptr<Log>> repair_log;
                if (ensure_server_certificate(repair_log)) {
                    --attempts;
                    continue;
                }
                repairing_certificate_.store(false);
            }
            report_endpoint_start_failure({status, attempts, url, service}, error);
            break;
        } catch (std::exception const& error) {
            report_endpoint_start_failure({status, attempts, url, service}, error);
            --attempts;
        }
    }

    if (status.state != EndpointState::Started && status.text.empty()) {
        Log(Severity::Error, kExceptionStarting, kServerDomain) << std::string_view(url) << kEndpointBusy;
        if (!service.empty()) write_service_log(kEndpointBusy);
    }

    // Only the wildcard and the loopback address have an IPv4 counterpart; any other IPv6 address
    // stays failed. The call goes one level deep, because neither IPv4 host matches this condition
    // again. The listener and the record are then kept under the IPv4 URL.
    if (status.state == EndpointState::AddressFamilyUnsupported && (parsed.host == "::" || parsed.host == "::1")) {
        Log(Severity::Warning, kIpv4Fallback, kServerDomain) << std::string_view(url);
        parsed.host = parsed.host == "::" ? "0.0.0.0" : "127.0.0.1";
        parsed.is_ipv6 = false;
        return start_endpoint(Http::url_to_string(parsed));
    }

    {
        // The records of TLS endpoints are guarded by the plain listeners' mutex as well, since
        // there is one map for both kinds.
        MutexLock const lock(plain_listener_mutex_);
        endpoint_status_.insert_or_assign(url, status);
    }
    repairing_certificate_.store(false);
    return status.state == EndpointState::Started ? ErrorValue::SUCCESS : ErrorValue::WEBSERVER_UNEXPECTED;
}

// Tells three cases apart: no value means that the URL has no entry, a null pointer means an entry
// that stop_endpoints kept without a listener, and otherwise it is the listener. With take the
// entry leaves the table under the same lock, so no second caller can get it.
std::optional<std::shared_ptr<IEndpointListener>> ConfigHandler::find_endpoint_listener(std::string const& url,
                                                                                        bool take) {
    ListenerTable const table = listener_table(std::string_view(url).starts_with("https"));
    MutexLock const lock(table.mutex);
    auto const found = table.listeners->find(url);
    if (found == table.listeners->end()) return std::nullopt;
    if (!take) return found->second;
    std::shared_ptr<IEndpointListener> listener = std::move(found->second);
    table.listeners->erase(found);
    return listener;
}

// Stops outside the table's lock, because a stop may last up to its timeout and would block each
// start and query until then. The entry stays visible meanwhile and is removed afterwards.
ErrorValue ConfigHandler::stop_endpoint(std::string const& url) {
    std::optional<std::shared_ptr<IEndpointListener>> const listener = find_endpoint_listener(url, false);
    if (!listener) return ErrorValue::ENTRY_NOT_FOUND;
    if (*listener) (*listener)->stop(kEndpointStopTimeoutMs);
    ListenerTable const table = listener_table(std::string_view(url).starts_with("https"));
    MutexLock const lock(table.mutex);
    auto const found = table.listeners->find(url);
    // Removes the entry only if it still holds the listener stopped above. An entry without a
    // listener compares equal as null and is removed too.
    if (found != table.listeners->end() && found->second == *listener) table.listeners->erase(found);
    return ErrorValue::SUCCESS;
}

// Takes an endpoint out of service in two steps when a request is given: it stops accepting now,
// and its open connections last until release_retired_endpoints is called with the same number.
// The answer to that request may have to leave over one of them. Request 0 stands for no request
// and stops at once.
ErrorValue ConfigHandler::retire_endpoint(std::string const& url, uint32_t request) {
    if (request == 0) return stop_endpoint(url);
    std::optional<std::shared_ptr<IEndpointListener>> const found = find_endpoint_listener(url, true);
    if (!found) return ErrorValue::ENTRY_NOT_FOUND;
    std::shared_ptr<IEndpointListener> listener = *found;
    // An entry kept without a listener has nothing to stop; taking it out of the table was all
    // there was to do.
    if (!listener) return ErrorValue::SUCCESS;
    // The port goes free now, so that a listed endpoint of the same port can start in this apply.
    listener->stop_accepting();
    MutexLock const lock(retiring_mutex_);
    retiring_listeners_.push_back({request, false, url, std::move(listener)});
    return ErrorValue::SUCCESS;
}

// Second step of retire_endpoint. It marks the listeners of this request and leaves the stopping
// to a posted job, so the caller does not wait for the timeouts. A request that retired nothing
// posts no job.
void ConfigHandler::release_retired_endpoints(uint32_t request) {
    if (request == 0) return;
    bool released = false;
    {
        MutexLock const lock(retiring_mutex_);
        for (RetiringListener& retiring : retiring_listeners_) {
            if (retiring.request != request || retiring.released) continue;
            retiring.released = true;
            released = true;
        }
    }
    if (!released) return;
    // The answer was handed to the connection's strand before this job is posted, so the connection's close
    // frame follows the answer out.
    auto job = [this] {
        // Picks by the mark, not by the request number, so one job may also take listeners that
        // another request released. That is no problem: the later job then finds nothing left.
        stop_retired([](RetiringListener const& retiring) { return retiring.released; }, kEndpointStopTimeoutMs);
    };
    IConfigFlowHost* const host = flow_host_.load();
    if (host == nullptr) {
        job();
        return;
    }
    host->post(std::move(job));
}

// Moves the chosen listeners out under the lock and stops them after it, so two calls at the same
// time cannot stop the same one. The predicate runs with retiring_mutex_ held and must not lock it
// again.
void ConfigHandler::stop_retired(std::function<bool(RetiringListener const&)> const& which, int64_t timeout_ms) {
    std::vector<std::shared_ptr<IEndpointListener>> stopping;
    {
        MutexLock const lock(retiring_mutex_);
        for (auto it = retiring_listeners_.begin(); it != retiring_listeners_.end();) {
            if (!which(*it)) {
                ++it;
                continue;
            }
            stopping.push_back(std::move(it->listener));
            it = retiring_listeners_.erase(it);
        }
    }
    for (std::shared_ptr<IEndpointListener> const& listener : stopping) listener->stop(timeout_ms);
}

// Stops the listeners of one kind or of both, the retiring ones included. With forget the entries
// go; without it they stay with a null listener, which start_endpoint treats as not running and
// apply_endpoints still knows by URL. The timeout is handed to each listener in turn, so it does
// not bound the whole call.
void ConfigHandler::stop_endpoints(int32_t selection, bool forget, int64_t timeout_ms) {
    auto stop_all = [&](ListenerTable const& table) {
        std::vector<std::shared_ptr<IEndpointListener>> stopping;
        {
            MutexLock const lock(table.mutex);
            for (auto it = table.listeners->begin(); it != table.listeners->end();) {
                // Moving the pointer out leaves null in the entry, and that is the mark of a kept
                // but stopped endpoint.
                if (it->second) stopping.push_back(std::move(it->second));
                it = forget ? table.listeners->erase(it) : std::next(it);
            }
        }
        for (std::shared_ptr<IEndpointListener> const& listener : stopping) listener->stop(timeout_ms);
    };
    // Each kind is skipped only when the other was asked for alone: kStopTlsListeners stops just
    // the TLS table, kStopPlainListeners just the plain one, and any other value stops both.
    if (selection != kStopPlainListeners) stop_all(listener_table(true));
    if (selection != kStopTlsListeners) stop_all(listener_table(false));
    stop_retired(
        [selection](RetiringListener const& retiring) {
            bool const tls = std::string_view(retiring.url).starts_with("https");
            return tls ? selection != kStopPlainListeners : selection != kStopTlsListeners;
        },
        timeout_ms);
}

// Brings the running listeners in line with the list: first retire what is no longer listed, then
// start the rest. The order matters because a new URL may use the port of a removed one. Endpoints
// are compared as text, so the same address in another spelling is retired and started anew.
void ConfigHandler::apply_endpoints(ConstValueRef endpoints, uint32_t request) {
    bool const remote_allowed = remote_endpoints_allowed();
    std::vector<std::string> listed = endpoint_texts(endpoints);

    // The URLs are copied out first, because retire_endpoint locks the tables itself and removes
    // entries from them.
    std::vector<std::string> known;
    {
        MutexLock const lock(plain_listener_mutex_);
        for (auto const& entry : plain_listeners_) known.push_back(entry.first);
    }
    {
        MutexLock const lock(tls_listener_mutex_);
        for (auto const& entry : tls_listeners_) known.push_back(entry.first);
    }
    for (std::string const& url : known) {
        if (std::find(listed.begin(), listed.end(), url) == listed.end()) retire_endpoint(url, request);
    }

    // In text order "http:" comes before "https", since the colon sorts before the letter s, so
    // the plain endpoints are started ahead of the TLS ones. Duplicates become neighbours, and the
    // second one finds its listener running.
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> failed;
    std::vector<std::string> waiting;
    for (std::string const& url : listed) {
        // kAddressNone marks an endpoint that is not on a loopback address. Such an endpoint waits
        // even if it is the only one listed.
        if (!remote_allowed && Net::is_loopback_endpoint(url) == Net::kAddressNone) {
            waiting.push_back(url);
            continue;
        }
        if (start_endpoint(url) != ErrorValue::SUCCESS) failed.push_back(url);
    }
    tell_waiting_endpoints(waiting);
    // A held-back endpoint is not started either: the operator would otherwise wonder why no other machine
    // reaches the server.
    failed.insert(failed.end(), waiting.begin(), waiting.end());

    if (failed.empty()) {
        // Clears a hint left by an earlier apply, so the operator's list does not go on naming
        // endpoints that run by now.
        update_hint(AlarmConfirmationState::Reset, ConfigurationHint::EndpointNotStarted, Severity::Warning, Value());
        return;
    }
    Value parameters;
    // Parameter "0" holds all the URLs in one text, for example "A, B, C" when A and B failed to
    // start and C is held back.
    parameters.set_type(ValueType::Map).get_object().insert("0", Value(Strings::join(failed, ", ")));
    update_hint(AlarmConfirmationState::Wait, ConfigurationHint::EndpointNotStarted, Severity::Warning,
                std::move(parameters));
}

void ConfigHandler::tell_waiting_endpoints(std::vector<std::string> const& waiting) {
    std::string lines;
    {
        MutexLock const lock(handler_mutex_);
        for (std::string const& url : waiting) {
            // The set remembers what was told, so later applies do not repeat the line for a URL
            // that still waits.
            if (!waiting_endpoints_told_.insert(url).second) continue;
            lines.append(kEndpointWaitingPrefix).append(url).append(kEndpointWaitingReason);
        }
    }
    if (lines.empty()) return;
    // Written after the lock, as a slow console would otherwise hold up everything that needs
    // handler_mutex_. The flush brings the lines out at once even when the output goes to a file
    // or a pipe.
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);
}

// An empty result stands for no host, a failed read and an empty passphrase alike, so the callers
// simply try the certificate with it. Whatever a failed read left in the buffer is wiped first.
std::string ConfigHandler::key_passphrase(Context const& context) {
    IConfigApplyHost* const host = apply_host_.load();
    if (host == nullptr) return {};
    std::string passphrase;
    ResultPair const read =
        SSL::read_key_passphrase(context, host->ext_host(), passphrase, !host->is_creator_or_ide_mode(), 0);
    if (read != ErrorValue::SUCCESS) {
        Memory::secure_zero(passphrase.data(), passphrase.size());
        return {};
    }
    return passphrase;
}

// Decides whether a new certificate is needed, the most basic reason first: a missing key or
// certificate, then one that cannot be read, then one that lacks hosts of the listed endpoints.
// The later checks rely on the earlier ones, as hosts can be compared only in a certificate that
// reads.
ConfigHandler::CertificateNeed ConfigHandler::server_certificate_need(Context const& context) {
    std::vector<uint8_t> const stored_key = config_bytes(*this, SSL::kConfigKey);
    std::vector<uint8_t> const stored_certificate = config_bytes(*this, SSL::kConfigCertificate);
    if (stored_key.empty() || stored_certificate.empty()) return CertificateNeed::Missing;
    std::vector<uint8_t> certificate;
    std::vector<uint8_t> key;
    Memory::Wiped<std::vector<uint8_t>> const wipe_key(key);
    // Both have to unprotect; otherwise the certificate is read in its stored form, which covers
    // settings that were written as plain bytes.
    bool const both = SSL::unprotect_data(stored_certificate, certificate) && SSL::unprotect_data(stored_key, key);
    if (!both) certificate = stored_certificate;
    // A PKCS#12 bundle is protected by KEYPASSWORD; opened with an empty passphrase a protected bundle
    // would read as corrupted and be replaced at every start.
    std::string passphrase = key_passphrase(context);
    Memory::Wiped<std::string> const wipe_passphrase(passphrase);
    if (SSL::certificate_info(certificate, passphrase).type() == ValueType::Null) return CertificateNeed::Corrupted;
    // A certificate made here names the endpoints of its making; one added later would fail every client
    // that checks the name. A certificate of the operator's own is theirs to keep.
    Value endpoints;
    get_value(ValueRef(endpoints), kEndpoints, kServerDomain);
    std::vector<uint8_t> const root = unprotected_or_stored(config_bytes(*this, kRootCertificate));
    std::vector<uint8_t> root_key = unprotected_or_stored(config_bytes(*this, kRootKey));
    Memory::Wiped<std::vector<uint8_t>> const wipe_root_key(root_key);
    if (!Certificates::hosts_to_add(certificate, root, root_key, endpoint_texts(endpoints)).empty()) {
        return CertificateNeed::EndpointHosts;
    }
    return CertificateNeed::None;
}

// True means that a usable certificate is stored, whether it was already there or has just been
// made. The log entries go to the caller's list. start_endpoint calls this when a TLS listener
// finds the certificate empty.
bool ConfigHandler::ensure_server_certificate(std::vector<std::shared_ptr<Log>>& log) {
    IConfigFlowHost* const flow = flow_host_.load();
    Context const context = flow != nullptr ? flow->server_context() : Context(kServerDomain);
    CertificateNeed const need = server_certificate_need(context);
    if (need == CertificateNeed::None) return true;
    return issue_server_certificate(context, need, log);
}

// Acts only on a certificate that lacks endpoint hosts. A missing or corrupted one is left to
// ensure_server_certificate.
void ConfigHandler::renew_certificate_for_endpoints() {
    IConfigFlowHost* const flow = flow_host_.load();
    Context const context = flow != nullptr ? flow->server_context() : Context(kServerDomain);
    if (server_certificate_need(context) != CertificateNeed::EndpointHosts) return;
    // The new KEY and CERTIFICATE restart the TLS listeners once, not once for each.
    certificate_renewal_pending_.store(true);
    std::vector<std::shared_ptr<Log>> log;
    if (!issue_server_certificate(context, CertificateNeed::EndpointHosts, log)) {
        certificate_renewal_pending_.store(false);
    }
}

// Makes a certificate for the hosts of the current endpoints and stores it together with its key
// and the root pair. A false result leaves its reason as the last entry of the log list.
bool ConfigHandler::issue_server_certificate(Context const& context, CertificateNeed need,
                                             std::vector<std::shared_ptr<Log>>& log) {
    // The root pair is read first and handed to the creation, then written back with the rest, so
    // the stored root and the server certificate belong together.
    std::vector<uint8_t> root_key = unprotected_or_stored(config_bytes(*this, kRootKey));
    std::vector<uint8_t> root_certificate = unprotected_or_stored(config_bytes(*this, kRootCertificate));
    Memory::Wiped<std::vector<uint8_t>> const wipe_root_key(root_key);
    Value endpoints;
    get_value(ValueRef(endpoints), kEndpoints, kServerDomain);
    Value expiration;
    get_value(ValueRef(expiration), kCertificateExpiration, kServerDomain);

    // A corrupted certificate is logged as an error because something stored is being replaced; a
    // missing one or one with too few hosts is an ordinary creation.
    log.push_back(need == CertificateNeed::Corrupted
                      ? std::make_shared<Log>(Severity::Error, kSslCorrupted, kServerDomain)
                      : std::make_shared<Log>(Severity::Info, kSslCreate, kServerDomain));

    // Returns false in each case, so a failing step can log and leave the method in one statement.
    // A result without text is logged with the general message of its code.
    auto fail = [&log](ResultPair const& failure) {
        std::string text = failure.text() != nullptr ? failure.text() : "";
        if (text.empty()) text = error_value_message(failure.result(), false);
        auto entry = std::make_shared<Log>(Severity::Error, kSslInvalid, kServerDomain);
        *entry << std::string_view(text) << static_cast<int32_t>(failure.result());
        log.push_back(std::move(entry));
        return false;
    };

    std::vector<uint8_t> certificate;
    std::vector<uint8_t> key;
    Memory::Wiped<std::vector<uint8_t>> const wipe_key(key);
    ResultPair const created =
        Certificates::create_server_certificate(root_certificate, root_key, certificate, key, expiration.get_timespan(),
                                                SSL::kDefaultRsaKeyBits, endpoint_texts(endpoints));
    if (created != ErrorValue::SUCCESS) return fail(created);

    // Stored protected, as every reader of these settings expects them.
    Value entries;
    ObjectView members = entries.set_type(ValueType::Struct).get_object();
    struct Setting {
        char const* key;
        std::vector<uint8_t> const* bytes;
    };
    // All four settings are protected before anything is written. If one of them fails, the method
    // leaves here and the stored settings are still the old ones, not a new key beside an old
    // certificate.
    for (Setting const& setting : {Setting{SSL::kConfigKey, &key}, Setting{SSL::kConfigCertificate, &certificate},
                                   Setting{kRootKey, &root_key}, Setting{kRootCertificate, &root_certificate}}) {
        std::vector<uint8_t> protected_bytes;
        if (!SSL::protect_data(*setting.bytes, protected_bytes)) {
            return fail(ResultPair(ErrorValue::CERTIFICATE, "protect"));
        }
        members.insert(setting.key, binary_value(protected_bytes));
    }
    ResultPair const written = write_value(context, "", entries);
    if (written != ErrorValue::SUCCESS) return fail(written);
    return true;
}

// Sets what check_certificate will test. Without a passphrase the check uses the stored
// KEYPASSWORD; an empty passphrase is a value of its own and is used as it is.
void ConfigHandler::set_pending_certificate(std::vector<uint8_t> certificate, std::optional<std::string> passphrase) {
    MutexLock const lock(pending_certificate_mutex_);
    pending_certificate_ = std::move(certificate);
    pending_key_password_ = std::move(passphrase);
}

// Tests whether the pending certificate opens with the pending passphrase. It works on copies
// taken under the lock, so the reading does not hold up validate_endpoint_settings, which fills
// the same two fields.
ResultPair ConfigHandler::check_certificate(Context const& context) {
    std::vector<uint8_t> certificate;
    std::optional<std::string> pending_passphrase;
    {
        MutexLock const lock(pending_certificate_mutex_);
        certificate = pending_certificate_;
        pending_passphrase = pending_key_password_;
    }
    std::string passphrase = pending_passphrase ? *pending_passphrase : key_passphrase(context);
    Memory::Wiped<std::string> const wipe_passphrase(passphrase);
    // The optional is a second copy of the passphrase, so it is cleared separately from the one
    // used below.
    if (pending_passphrase) Memory::secure_zero(pending_passphrase->data(), pending_passphrase->size());
    Value details;
    try {
        details = SSL::read_certificate_info(certificate, passphrase);
    } catch (HmiSrvException const& error) {
        return error.to_result_pair();
    }
    // A certificate that could be read is described by a map or a struct. Any other type counts as
    // unreadable, even though no exception was thrown.
    if (details.type() != ValueType::Map && details.type() != ValueType::Struct) {
        return ResultPair(ErrorValue::CERTIFICATE_NOT_VALID);
    }
    return ResultPair();
}

namespace {

// The certificate and key settings, which are kept protected at rest.
bool is_secret_setting(std::string_view key) {
    // KEYPASSWORD belongs here as well: it is protected like the keys, although make_binary treats
    // its text differently.
    return key == SSL::kConfigKey || key == SSL::kConfigCertificate || key == kRootCertificate || key == kRootKey ||
           key == kClientCertificateMember || key == SSL::kConfigKeyPassword;
}

// Turns a text value into binary: KEYPASSWORD is the passphrase's text, unless it is the base64 form of a
// block already protected (a stored value read back as text); the others are base64 text, as the schema
// gives them. False when the value is then no binary.
bool make_binary(std::string_view key, ValueRef value) {
    if (value.type() == ValueType::String && key == SSL::kConfigKeyPassword) {
        std::string text = value.get_string();
        Memory::Wiped<std::string> const wipe_text(text);
        Value decoded(text);
        decoded.convert(ValueType::Binary);
        std::vector<uint8_t> const protected_bytes = decoded;
        // Decoding alone proves nothing, since an ordinary passphrase can be valid base64. "abcd"
        // decodes to three bytes, but these do not unprotect, so the four characters themselves
        // are stored as the passphrase.
        if (decoded.type() == ValueType::Binary && !protected_bytes.empty() &&
            SSL::can_unprotect_data(protected_bytes)) {
            value = ConstValueRef(decoded);
        } else {
            value = Binary{text.size(), text.empty() ? nullptr : reinterpret_cast<uint8_t const*>(text.data())};
        }
    } else if (value.type() == ValueType::String) {
        value.convert(ValueType::Binary);
    }
    return value.type() == ValueType::Binary;
}

// Reads with an empty passphrase, so a bundle that needs one does not pass. CERTIFICATE is
// therefore not tested with this but with its passphrase in check_certificate.
bool reads_as_certificate(std::vector<uint8_t> const& bytes) {
    ValueType const type = SSL::certificate_info(bytes, "").type();
    return type == ValueType::Map || type == ValueType::Struct;
}

}  // namespace

// Checks one setting before it is stored and may rewrite the value in place, from text to binary
// and from plain to protected. No value means that the key is none of these settings, an empty
// ResultPair accepts the change, and any other result refuses it.
std::optional<ResultPair> ConfigHandler::validate_endpoint_settings(Context const& /*context*/, std::string const& key,
                                                                    ValueRef value, bool starting) {
    try {
        // The TLS listeners are restarted when the change is applied; stopping them here would leave them
        // stopped when a later check refuses the change.
        if (key == kRequireClientCertificateKey) return ResultPair();

        // One element, "ENDPOINTS[n]".
        if (key.starts_with(kEndpoints) && key.size() > std::string_view(kEndpoints).size()) {
            std::string const text = value.type() == ValueType::String ? value.get_string() : "";
            if (value.type() != ValueType::String || !Http::is_valid_endpoint(text)) {
                return ResultPair(ErrorValue::INVALID_TYPE, (key + " (" + text + ")").c_str());
            }
            return ResultPair();
        }
        // One endpoint at least stays plain, so that the server is still reachable when its certificate fails.
        if (key == kEndpoints) {
            // The type test is part of the loop condition, so a value that is no list skips the
            // loop and is refused just like an empty list or one with TLS endpoints alone. The
            // first plain endpoint found settles it.
            for (uint64_t index = 0; value.type() == ValueType::Vector && index < value.size(); ++index) {
                ConstValueRef const element = ConstValueRef(value)[index];
                if (element.type() != ValueType::String) continue;
                if (!Http::is_secure_scheme(Http::parse_url(element.get_string()).scheme)) return ResultPair();
            }
            return ResultPair(ErrorValue::ENDPOINT_INVALID, kHttpEndpointRequired);
        }

        if (is_secret_setting(key)) {
            // An empty setting holds no secret: it stays as written, so the text the schema gives it at rest
            // (and an empty CERTIFICATE's request for a new one) is kept.
            bool const empty_text = value.type() == ValueType::String && std::string_view(value.get_string()).empty();
            if (!empty_text && !make_binary(key, value)) return ResultPair(ErrorValue::INVALID_TYPE);
            std::vector<uint8_t> stored =
                empty_text ? std::vector<uint8_t>() : std::vector<uint8_t>(ConstValueRef(value));
            Memory::Wiped<std::vector<uint8_t>> const wipe_stored(stored);
            std::vector<uint8_t> plain;
            Memory::Wiped<std::vector<uint8_t>> const wipe_plain(plain);
            // Decides between a value that arrives already protected, such as a stored one read
            // back, and a new plain one. The first is kept as it is; protecting it again would
            // leave readers with a protected block after unprotecting once.
            bool const already_protected = SSL::unprotect_data(stored, plain);
            if (!already_protected) plain = stored;
            // The pending certificate is checked as plain material, however it arrived.
            if (key == SSL::kConfigCertificate || key == SSL::kConfigKeyPassword) {
                // Only remembered here, not tested: certificate and passphrase come in separate
                // calls and in either order, and one may make no sense without the other.
                // check_certificate tests the pair.
                MutexLock const lock(pending_certificate_mutex_);
                if (key == SSL::kConfigCertificate) {
                    pending_certificate_ = plain;
                } else {
                    pending_key_password_ = std::string(plain.begin(), plain.end());
                }
            }
            // A stored root or client certificate is read again at start-up, where it may not fail the start.
            if ((key == kRootCertificate || key == kClientCertificateMember) && !plain.empty() && !starting &&
                !reads_as_certificate(plain)) {
                return ResultPair(ErrorValue::CERTIFICATE_NOT_VALID);
            }
            // Protected in every mode: creator and IDE mode keep the same configuration at rest as a server.
            if (!already_protected && !empty_text) {
                std::vector<uint8_t> sealed;
                if (!SSL::protect_data(plain, sealed)) return ResultPair(ErrorValue::CERTIFICATE);
                // From here on the caller holds the protected form, and this is what gets stored.
                // The plain bytes remain in the local copies and, for CERTIFICATE and KEYPASSWORD,
                // in the pending fields.
                value = ConstValueRef(binary_value(sealed));
            }
            return ResultPair();
        }

        if (key == kClientCertificatesKey) {
            if (value.type() != ValueType::Vector) return ResultPair(ErrorValue::CERTIFICATE);
            // The whole list is refused at the first bad entry. Each entry must be a map or struct
            // with the CLIENTCERTIFICATE member; the member may be empty, which leaves the entry
            // without a certificate, but it may not be absent.
            for (uint64_t index = 0; index < value.size(); ++index) {
                ValueRef const entry = value[index];
                if (entry.type() != ValueType::Map && entry.type() != ValueType::Struct) {
                    return ResultPair(ErrorValue::CERTIFICATE);
                }
                ValueRef const certificate = entry[kClientCertificateMember];
                if (!certificate.bound()) return ResultPair(ErrorValue::CERTIFICATE);
                // Converts the member in place, so a list that was given as text is handed on with
                // binary certificates.
                if (certificate.type() == ValueType::String) certificate.convert(ValueType::Binary);
                if (certificate.type() != ValueType::Binary) return ResultPair(ErrorValue::CERTIFICATE);
                std::vector<uint8_t> const bytes = ConstValueRef(certificate);
                if (!bytes.empty() && !reads_as_certificate(bytes)) {
                    return ResultPair(ErrorValue::CERTIFICATE_NOT_VALID);
                }
            }
            return ResultPair();
        }

        if (key == kAllowedOriginsKey) return OrvixWebSrv::check_allowed_origins(ConstValueRef(value));
    } catch (HmiSrvException const& error) {
        // The helpers above may throw on a value they cannot handle. The error becomes a refusal
        // of this one setting instead of passing through the caller.
        return error.to_result_pair();
    }
    return std::nullopt;
}

}  // namespace OrvixSrv
