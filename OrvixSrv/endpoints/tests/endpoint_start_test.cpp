// The endpoints of the server configuration started as real listeners on 127.0.0.1: busy ports, loopback
// endpoints before remote ones are allowed, the repair of a missing server certificate, the IPv4 fallback,
// the certificate checks and the listen status the start-up reports from the start records.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../Helper/ssl_helper/tests/ssl_test_support.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/ssl/data_protection.h"
#include "Helper/ssl/self_signed_certificates.h"
#include "apply_test_support.h"
#include "config/config_handler.h"
#include "fake_command_host.h"
#include "flow_test_support.h"
#include "web_endpoint_factory.h"

namespace OrvixSrv {
namespace {

using OrvixWebSrv::EndpointState;
using OrvixWebSrv::EndpointStatus;
using OrvixWebSrv::testing::FakeCommandHost;
using OrvixWebSrv::testing::LoggedEntry;
using Testing::json_text;
using Testing::json_value;
using Testing::LogRelay;
using Clock = std::chrono::steady_clock;

// The web tests' host over the handler's server configuration, so that the listeners read what the
// certificate repair writes; events go to the recorder.
class EndpointHost : public FakeCommandHost {
public:
    // Only a reference is kept, so the events host must outlive this one. The fixture sees to that
    // by the order of its members.
    explicit EndpointHost(Testing::HandlerBackedHost& events) : events_(events) {}
    // The pool stops while the object is still an EndpointHost. Once this destructor is done, a
    // virtual call from a pool thread would no longer reach the overrides below.
    ~EndpointHost() override { stop_pool(); }

    // Values set on the fake itself win, and a Null from it means not set, so the question goes on
    // to the handler's configuration. A key set in both places would therefore hide what the
    // certificate repair writes.
    Value get_config_value(Context const& context, char const* name) override {
        Value const own = FakeCommandHost::get_config_value(context, name);
        if (own.type() != ValueType::Null) return own;
        return events_.get_config_value(context, name);
    }
    // Overriding one send hides the other overloads of the base class; the using declaration below
    // makes them visible again.
    ErrorValue send(Context const& context, ConstEventView event, EventLifetime lifetime) override {
        return events_.send(context, event, lifetime);
    }
    using FakeCommandHost::send;

private:
    Testing::HandlerBackedHost& events_;
};

// The real listeners, except that a test may answer the probe itself; endpoints on addresses other than
// 127.0.0.1 never reach a socket: they are probed free and get a listener that only counts.
class TestFactory final : public IEndpointFactory {
public:
    // The listener for addresses that must not touch the network. It has no sessions, so nothing
    // is ever marked for closing, and start and stop do no more than count.
    class CountingListener final : public IEndpointListener {
    public:
        void start() override { ++started; }
        void stop_accepting() override {}
        void stop(int64_t) override { ++stopped; }
        std::size_t mark_sessions_for_closing(int32_t) override { return 0; }
        void set_oauth_origins(std::vector<std::string> const&) override {}
        int started = 0;
        int stopped = 0;
    };

    TestFactory(IOrvixSrvExtHost* host, std::shared_ptr<boost::asio::io_context> io) : real_(host, std::move(io)) {}

    // The probe is recorded before it is answered, so faked answers and non-local addresses are
    // counted too. The lock is held until the return, which makes probes run one at a time;
    // fake_probe must therefore not lock the same mutex.
    EndpointStatus probe(std::string const& address, std::string const& port) override {
        std::lock_guard const lock(mutex);
        probes.push_back({address, Clock::now()});
        if (fake_probe) {
            if (std::optional<EndpointStatus> const faked = fake_probe(address)) return *faked;
        }
        // A status left at its defaults stands for a free address, so the start goes on to create.
        if (!is_local(address)) return {};
        return real_.probe(address, port);
    }
    // The attempt is noted before the listener is made, so one that fails is counted as well. The
    // lock covers only the list, and the real factory runs without it.
    std::shared_ptr<IEndpointListener> create(bool tls, std::string const& address, std::string const& port) override {
        {
            std::lock_guard const lock(mutex);
            creates.push_back(address + ":" + port);
        }
        if (!is_local(address)) return std::make_shared<CountingListener>();
        return real_.create(tls, address, port);
    }

    // Only this exact text counts as local. "::1" is treated like a remote address here and gets a
    // counting listener if it is ever created.
    static bool is_local(std::string const& address) { return address == "127.0.0.1"; }

    struct Probe {
        std::string address;
        Clock::time_point at;
    };
    std::mutex mutex;
    std::vector<Probe> probes;
    std::vector<std::string> creates;
    // A state for an address, or none for the real probe.
    std::function<std::optional<EndpointStatus>(std::string const&)> fake_probe;

private:
    WebEndpointFactory real_;
};

// A free port of 127.0.0.1 at the moment of asking.
std::string free_port() {
    boost::asio::io_context io;
    // Port 0 lets the system choose one. The acceptor closes on return, which frees the port for
    // the test but does not reserve it.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return std::to_string(acceptor.local_endpoint().port());
}

// The command goes through the shell, so redirections in it work. Only its standard output is
// collected. A command that cannot be started gives the same empty string as one that prints
// nothing, and the exit status is dropped.
std::string run_output(std::string const& command) {
    std::string output;
    FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    // A line longer than 511 characters arrives in several pieces, which the loop simply joins.
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) output += buffer.data();
    pclose(pipe);
    return output;
}

// Puts a ConfigHandler between fakes: configuration writes of the handler arrive in
// flow_.on_access and go back into its own configuration, alarms are read from events_, log
// entries reach host_ through LogRelay, and factory_ decides which addresses get a real socket.
// The tests change settings, start or apply endpoints, and then compare start records, logs,
// alarms and the probe list.
class EndpointStart : public SSL::testing::MachineDataTest {
protected:
    void SetUp() override {
        MachineDataTest::SetUp();
        host_.set_number("MAXSESSIONS", 100);
        host_.set_duration_ms("KEEP_ALIVE", 10000);
        host_.set_duration_ms("SOCKET_TIMEOUT", 10000);
        host_.set_number("MAXHTTPHEADERSIZE", 8192);
        host_.set_number("MAXREQUESTSIZE", 65536);
        // The relay is one instance shared by the tests of the program, so each set-up points it
        // at its own host and TearDown takes that host away again.
        LogRelay::instance().attach(&host_);
        initialize_api(&LogRelay::instance());
        handler_.set_flow_host(&flow_);
        handler_.set_apply_host(&apply_);
        handler_.set_endpoint_factory(factory_);
        // The server's writes land in its configuration, member by member, as the change flow would merge them.
        flow_.on_access = [this](Command& command) {
            ConstValueRef const written = command.write_value();
            handler_.find_domain_config("OrvixSrv")->write([&](DataPair* data, UpdateIndex) {
                Value& configuration = data->configurations["default"];
                // The member access below needs an object, so a configuration of another type is
                // turned into an empty one first.
                if (configuration.type() != ValueType::Struct) configuration.set_type(ValueType::Struct);
                // Each written member replaces its namesake or is added, and the others stay. A
                // write of CERTIFICATE and KEY, for example, leaves ENDPOINTS as it was.
                for (auto const& [name, member] : written.get_object().entries()) {
                    configuration.get_object().insert_or_update(std::string(name), Value(member));
                }
                return ErrorValue::SUCCESS;
            });
            return ErrorValue::SUCCESS;
        };
        // Gives the "default" configuration its object before a test uses set_server_value, which
        // inserts into that object and does not create it.
        set_server_config("{}");
    }
    void TearDown() override {
        // The listeners were made with host_, so they are stopped first, while the host and its
        // log are still in place.
        handler_.stop_endpoints(0, true, 1000);
        // The log is printed only for a failed test: one line per entry, the name followed by its
        // parameters with tabs between them.
        if (HasFailure()) {
            for (LoggedEntry const& entry : host_.entries()) {
                std::string line = entry.name;
                for (std::string const& parameter : entry.parameters) line += "\t" + parameter;
                std::printf("  logged: %s\n", line.c_str());
            }
        }
        // host_ is destroyed with the fixture, while the relay lives on and must not keep a
        // pointer to it.
        LogRelay::instance().attach(nullptr);
    }

    // Certificates made from it are valid for a day.
    void set_server_config(char const* text) {
        handler_.find_domain_config("OrvixSrv")->write([&](DataPair* data, UpdateIndex) {
            data->configurations["default"] = json_value(text);
            return ErrorValue::SUCCESS;
        });
        // The assignment above replaces the whole configuration, so the expiration has to be put
        // in again: 86400 seconds times 1,000,000,000 is one day in nanoseconds. The int64_t
        // operand makes the product 64 bits wide, as 8.64e13 does not fit in 32.
        set_server_value("CERTIFICATEEXPIRATION", Value(Timespan(int64_t{86400} * 1'000'000'000)));
    }
    void set_server_value(char const* key, Value const& value) {
        // The value goes straight into the configuration and not through flow_, so settings made
        // by a test do not appear among the access calls that some tests count.
        handler_.find_domain_config("OrvixSrv")->write([&](DataPair* data, UpdateIndex) {
            data->configurations["default"].get_object().insert_or_update(key, value);
            return ErrorValue::SUCCESS;
        });
    }
    std::vector<uint8_t> server_bytes(char const* key) {
        Value value;
        handler_.get_value(ValueRef(value), key, "OrvixSrv");
        // The bytes are returned as stored, for certificates and keys still in protected form. A
        // missing setting and one that is not binary both give an empty vector.
        return value.type() == ValueType::Binary ? std::vector<uint8_t>(value) : std::vector<uint8_t>();
    }
    std::vector<std::vector<std::string>> logged(char const* name) {
        std::vector<std::vector<std::string>> found;
        for (LoggedEntry const& entry : host_.entries_named(name)) found.push_back(entry.parameters);
        return found;
    }
    std::size_t probes_of(std::string const& address) {
        // Takes the lock that probe holds while it appends, so the list cannot change during the
        // count.
        std::lock_guard const lock(factory_->mutex);
        std::size_t count = 0;
        for (TestFactory::Probe const& probe : factory_->probes) count += probe.address == address ? 1 : 0;
        return count;
    }

    // The order of these members matters. They are built from top to bottom and destroyed in
    // reverse, and each depends on earlier ones: events_ on handler_, host_ and apply_ on events_,
    // factory_ on host_ and its io context.
    ConfigHandler handler_;
    Testing::HandlerBackedHost events_{handler_};
    EndpointHost host_{events_};
    Testing::RecordingApplyHost apply_{events_};
    Testing::FakeFlowHost flow_;
    std::shared_ptr<TestFactory> factory_ = std::make_shared<TestFactory>(&host_, host_.threading().io_context());
};

TEST_F(EndpointStart, busy_port_is_probed_three_times_and_raises_the_hint) {
    boost::asio::io_context io;
    // The acceptor keeps the port taken for the whole first part of the test, so each of the three
    // probes finds it busy.
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string const url = "http://127.0.0.1:" + std::to_string(holder.local_endpoint().port());

    Clock::time_point const began = Clock::now();
    handler_.apply_endpoints(ConstValueRef(json_value(("[\"" + url + "\"]").c_str())));
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);

    EXPECT_EQ(probes_of("127.0.0.1"), 3u);
    // Three probes a second apart have two pauses between them, about 2000 ms. The lower limit
    // allows for timer rounding and the upper one for a slow machine.
    EXPECT_GE(took.count(), 1900);
    EXPECT_LT(took.count(), 4000);
    EXPECT_TRUE(handler_.running_endpoints().empty());
    // The failure is logged once for the whole start, not once for each probe.
    EXPECT_EQ(logged("EXCEPTION_STARTING_WEBSERVER"), (std::vector<std::vector<std::string>>{{url, "Endpoint busy"}}));
    std::optional<EndpointStatus> const status = handler_.endpoint_status(url);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, EndpointState::AddressInUse);
    EXPECT_TRUE(status->text.empty());

    // The hint is an alarm that waits for confirmation and carries the URL as parameter "0".
    std::vector<Alarm> const hints = events_.alarms("ENDPOINT_NOT_STARTED_HINT");
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0].id(), 14);
    EXPECT_EQ(hints[0].severity(), Severity::Warning);
    EXPECT_EQ(hints[0].confirmation_state(), AlarmConfirmationState::Wait);
    EXPECT_EQ(json_text(hints[0].parameters()), "{\"0\":\"" + url + "\"}");

    // Once the port is free the same list starts it and the active hint is cleared.
    holder.close();
    // The URL has a failed start record but no running listener, so applying the unchanged list
    // tries it again.
    handler_.apply_endpoints(ConstValueRef(json_value(("[\"" + url + "\"]").c_str())));
    EXPECT_EQ(handler_.running_endpoints(), std::vector<std::string>{url});
    std::vector<Alarm> const after = events_.alarms("ENDPOINT_NOT_STARTED_HINT");
    // The recorder keeps both events: the first raised the hint, the second resets it.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].confirmation_state(), AlarmConfirmationState::Reset);
}

TEST_F(EndpointStart, only_loopback_endpoints_start_until_remote_ones_are_allowed) {
    std::string const local = "http://127.0.0.1:" + free_port();
    std::string const remote = "http://10.20.30.40:8080";
    // The remote URL comes first, so holding it back must not keep the rest of the list from
    // starting, and the local URL is listed twice.
    Value const list = json_value(("[\"" + remote + "\", \"" + local + "\", \"" + local + "\"]").c_str());

    ::testing::internal::CaptureStdout();
    handler_.apply_endpoints(ConstValueRef(list));
    // The whole output is compared, so the notice must be printed once, and nothing else may be
    // printed for the local endpoint.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Endpoint " + remote +
                  " is not started: endpoints on other than loopback addresses wait until the built-in administrator "
                  "has a password (--initializeAdminPassword)\n");
    EXPECT_EQ(handler_.running_endpoints(), std::vector<std::string>{local});
    EXPECT_EQ(probes_of("10.20.30.40"), 0u);
    // Listed twice, started once.
    EXPECT_EQ(probes_of("127.0.0.1"), 1u);
    // Held back, not probed: the hint names it all the same.
    std::vector<Alarm> hints = events_.alarms("ENDPOINT_NOT_STARTED_HINT");
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(json_text(hints[0].parameters()), "{\"0\":\"" + remote + "\"}");

    handler_.allow_remote_endpoints();
    handler_.apply_endpoints(ConstValueRef(list));
    std::vector<std::string> running = handler_.running_endpoints();
    std::sort(running.begin(), running.end());
    EXPECT_EQ(running, (std::vector<std::string>{remote, local}));
    EXPECT_EQ(probes_of("127.0.0.1"), 1u) << "the running loopback endpoint is left as it is";
    hints = events_.alarms("ENDPOINT_NOT_STARTED_HINT");
    ASSERT_EQ(hints.size(), 2u);
    EXPECT_EQ(hints[1].confirmation_state(), AlarmConfirmationState::Reset);

    // A URL no longer listed is stopped.
    handler_.apply_endpoints(ConstValueRef(json_value(("[\"" + remote + "\"]").c_str())));
    EXPECT_EQ(handler_.running_endpoints(), std::vector<std::string>{remote});
}

TEST_F(EndpointStart, https_endpoint_without_certificate_gets_a_protected_one_and_listens) {
    std::string const port = free_port();
    std::string const url = "https://127.0.0.1:" + port;
    // The endpoint list is stored as well, since the certificate repair takes the host names for a
    // new certificate from it.
    set_server_value("ENDPOINTS", json_value(("[\"" + url + "\"]").c_str()));

    EXPECT_EQ(handler_.start_endpoint(url), ErrorValue::SUCCESS);
    // The start repairs itself in one call: the first listener cannot be made without a
    // certificate, one is created and logged as SSL_CREATE, and the second listener works. The
    // failed first attempt must leave no start failure in the log.
    EXPECT_EQ(host_.count("SSL_CREATE"), 1u);
    EXPECT_EQ(host_.count("EXCEPTION_STARTING_WEBSERVER"), 0u);
    std::optional<EndpointStatus> const status = handler_.endpoint_status(url);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, EndpointState::Started);
    {
        std::lock_guard const lock(factory_->mutex);
        EXPECT_EQ(factory_->creates.size(), 2u) << "the first attempt found no certificate";
    }

    // The repair stores the server's key and certificate and also those of the root that issued
    // it, so a later certificate can come from the same root.
    for (char const* key : {"KEY", "CERTIFICATE", "SELFSIGNEDROOTCAKEY", "SELFSIGNEDROOTCA"}) {
        SCOPED_TRACE(key);
        std::vector<uint8_t> const stored = server_bytes(key);
        ASSERT_FALSE(stored.empty());
        std::vector<uint8_t> plain;
        ASSERT_TRUE(SSL::unprotect_data(stored, plain)) << "stored in the clear";
        // "-----BEGIN" is ten characters long and opens a PEM text, so the comparison also shows
        // that unprotecting gave back readable data.
        EXPECT_EQ(std::string(plain.begin(), plain.begin() + 10), "-----BEGIN");
    }

    // A real TLS handshake with the running listener. The empty input ends the client after the
    // handshake, and timeout stops it after 60 seconds should it hang.
    std::string const seen =
        run_output("timeout 60 openssl s_client -connect 127.0.0.1:" + port + " </dev/null 2>/dev/null");
    EXPECT_NE(seen.find("O = Velmar HMI Server"), std::string::npos) << seen;

    // The certificate is usable now: ensuring it again writes nothing.
    std::size_t const writes = flow_.access_calls.size();
    std::vector<std::shared_ptr<Log>> log;
    EXPECT_TRUE(handler_.ensure_server_certificate(log));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(flow_.access_calls.size(), writes);
}

TEST_F(EndpointStart, ipv6_loopback_without_the_family_falls_back_to_ipv4) {
    std::string const port = free_port();
    factory_->fake_probe = [](std::string const& address) -> std::optional<EndpointStatus> {
        if (address != "::1") return std::nullopt;
        EndpointStatus status;
        status.state = EndpointState::AddressFamilyUnsupported;
        return status;
    };
    std::string const url = "http://[::1]:" + port;
    std::string const fallback = "http://127.0.0.1:" + port;

    Clock::time_point const began = Clock::now();
    EXPECT_EQ(handler_.start_endpoint(url), ErrorValue::SUCCESS);
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);

    // The missing address family uses up the same three probes, with two pauses, as a busy port
    // before the start turns to IPv4.
    EXPECT_EQ(probes_of("::1"), 3u);
    EXPECT_GE(took.count(), 1900);
    EXPECT_EQ(logged("IPV4_FALLBACK"), (std::vector<std::vector<std::string>>{{url}}));
    EXPECT_FALSE(handler_.endpoint_status(url)) << "the IPv6 URL gets no start record";
    // The fallback keeps scheme and port and changes only the host, and the start record and the
    // running list use the new URL.
    std::optional<EndpointStatus> const status = handler_.endpoint_status(fallback);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, EndpointState::Started);
    EXPECT_EQ(handler_.running_endpoints(), std::vector<std::string>{fallback});
}

TEST_F(EndpointStart, urls_that_run_nothing_are_failures) {
    struct Case {
        std::string url;
    };
    // Each is refused before any probe: nothing would listen for them.
    Case const cases[] = {{"ftp://127.0.0.1:" + free_port()}, {"ws://127.0.0.1:" + free_port()}, {"http://[::1"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.url);
        // Without this the log check below would also find the entries of the rows before.
        host_.clear_entries();
        EXPECT_EQ(handler_.start_endpoint(c.url), ErrorValue::WEBSERVER_UNEXPECTED);
        std::optional<EndpointStatus> const status = handler_.endpoint_status(c.url);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, EndpointState::Failed);
        // Two codes are in play: the call returns WEBSERVER_UNEXPECTED, while the record keeps the
        // cause, INVALID_PARAMETER, as a number. The log entry has the general text "Endpoint
        // busy" for these URLs as well.
        EXPECT_EQ(status->result, static_cast<int32_t>(ErrorValue::INVALID_PARAMETER));
        EXPECT_EQ(logged("EXCEPTION_STARTING_WEBSERVER"),
                  (std::vector<std::vector<std::string>>{{c.url, "Endpoint busy"}}));
    }
    EXPECT_TRUE(factory_->probes.empty());

    // With remote endpoints allowed, the hint below can only come from a failed start and not from
    // an endpoint held back.
    handler_.allow_remote_endpoints();
    handler_.apply_endpoints(ConstValueRef(json_value(("[\"" + cases[0].url + "\"]").c_str())));
    std::vector<Alarm> const hints = events_.alarms("ENDPOINT_NOT_STARTED_HINT");
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(json_text(hints[0].parameters()), "{\"0\":\"" + cases[0].url + "\"}");
}

TEST_F(EndpointStart, kept_entries_of_stopped_listeners_do_not_count_as_running) {
    std::string const url = "http://127.0.0.1:" + free_port();
    ASSERT_EQ(handler_.start_endpoint(url), ErrorValue::SUCCESS);

    // With false as the second argument the stopped listener's entry stays behind, which is the
    // state this test is about.
    handler_.stop_endpoints(ConfigHandler::kStopPlainListeners, false, 1000);
    EXPECT_TRUE(handler_.running_endpoints().empty());
    // The kept entry is no listener: the endpoint starts again and listens.
    EXPECT_EQ(handler_.start_endpoint(url), ErrorValue::SUCCESS);
    EXPECT_EQ(handler_.running_endpoints(), std::vector<std::string>{url});
    // At least one probe more: a kept entry taken for a listener would skip it. The port is free between the
    // stop and the start, so another program asking the system for a free port may hold it for a moment, and
    // the start's retry probes once more.
    EXPECT_GE(probes_of("127.0.0.1"), 2u);

    // A plain URL is never looked for among the TLS listeners, nor an unknown one anywhere.
    handler_.stop_endpoints(ConfigHandler::kStopTlsListeners, true, 1000);
    EXPECT_EQ(handler_.running_endpoints(), std::vector<std::string>{url});
    // substr(4) cuts off "http", so this is the same address and port under https, for which no
    // listener exists.
    EXPECT_EQ(handler_.stop_endpoint("https" + url.substr(4)), ErrorValue::ENTRY_NOT_FOUND);
    EXPECT_EQ(handler_.stop_endpoint(url), ErrorValue::SUCCESS);
    // The first stop took the entry out, so a second one finds nothing.
    EXPECT_EQ(handler_.stop_endpoint(url), ErrorValue::ENTRY_NOT_FOUND);
    EXPECT_TRUE(handler_.running_endpoints().empty());
}

// A certificate material of its own, made with the test helpers.
struct Material {
    std::vector<uint8_t> certificate_pem;
    std::vector<uint8_t> key_pem;
    // Certificate and key together in PKCS#12 form, under the passphrase given to make_material.
    std::vector<uint8_t> bundle;
};

// The passphrase goes only into the bundle; the two PEM texts are made without it. All three come
// from the same key, so they can be mixed freely in the tests.
Material make_material(char const* passphrase) {
    SSL::testing::Key const key = SSL::testing::rsa_key();
    SSL::testing::Certificate const certificate = SSL::testing::make_certificate(key.get());
    return {SSL::testing::to_pem(certificate.get()), SSL::testing::key_pem(key.get()),
            SSL::testing::make_pkcs12(key.get(), certificate.get(), passphrase)};
}

// Wraps bytes in the protected form in which the server stores its secrets. The check inside a
// helper only records a failure, and the caller goes on with whatever was sealed.
Value protected_value(std::vector<uint8_t> const& plain) {
    std::vector<uint8_t> sealed;
    EXPECT_TRUE(SSL::protect_data(plain, sealed));
    return Value(Binary{sealed.size(), sealed.data()});
}

TEST_F(EndpointStart, stored_certificates_are_kept_or_replaced) {
    Material const material = make_material("bundle secret");
    struct Case {
        char const* label;
        Value certificate;
        Value key;
        Value passphrase;
        // Tells whether the stored certificate must change. A row with entry set to null expects
        // no log, any other exactly one entry of that name.
        bool replaced;
        char const* entry;
    };
    // A Null passphrase leaves KEYPASSWORD unset. The wrong passphrase is stored as a plain
    // string, while the right one is stored protected. Garbage and a bundle that does not open are
    // both reported as corrupted, and only an empty certificate counts as missing.
    Case const cases[] = {
        {"PEM pair", protected_value(material.certificate_pem), protected_value(material.key_pem), Value(), false,
         nullptr},
        // Opened with an empty passphrase the bundle would read as corrupted and be replaced at every start.
        {"bundle with its passphrase", protected_value(material.bundle), protected_value(material.key_pem),
         protected_value(SSL::testing::bytes_of("bundle secret")), false, nullptr},
        {"bundle with another passphrase", protected_value(material.bundle), protected_value(material.key_pem),
         Value(std::string("not it")), true, "SSL_CORRUPTED_CERTIFICATE"},
        {"neither PEM nor PKCS#12", protected_value(SSL::testing::bytes_of("garbage")),
         protected_value(material.key_pem), Value(), true, "SSL_CORRUPTED_CERTIFICATE"},
        {"no certificate", Value(Binary{}), protected_value(material.key_pem), Value(), true, "SSL_CREATE"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting from an empty configuration removes the passphrase of the row before, and also
        // the certificate and root a repair may have written.
        set_server_config("{}");
        set_server_value("CERTIFICATE", c.certificate);
        set_server_value("KEY", c.key);
        if (c.passphrase.type() != ValueType::Null) set_server_value("KEYPASSWORD", c.passphrase);
        std::vector<uint8_t> const before = server_bytes("CERTIFICATE");

        std::vector<std::shared_ptr<Log>> log;
        // The result is true for a kept certificate as well as for a replaced one, so the stored
        // bytes decide which of the two happened.
        EXPECT_TRUE(handler_.ensure_server_certificate(log));
        EXPECT_EQ(server_bytes("CERTIFICATE") != before, c.replaced);
        if (c.entry == nullptr) {
            EXPECT_TRUE(log.empty());
        } else {
            // The size is asserted because log[0] is read next.
            ASSERT_EQ(log.size(), 1u);
            EXPECT_STREQ(log[0]->name(), c.entry);
        }
        for (std::shared_ptr<Log> const& entry : log) entry->drop();
    }
}

TEST_F(EndpointStart, a_stored_root_is_reused_as_issuer) {
    std::vector<std::shared_ptr<Log>> log;
    ASSERT_TRUE(handler_.ensure_server_certificate(log));
    std::vector<uint8_t> const root = server_bytes("SELFSIGNEDROOTCA");
    std::vector<uint8_t> const first = server_bytes("CERTIFICATE");
    // Only the server certificate is broken, while the root and its key stay valid, so the second
    // call has an issuer to reuse.
    set_server_value("CERTIFICATE", protected_value(SSL::testing::bytes_of("broken")));

    ASSERT_TRUE(handler_.ensure_server_certificate(log));
    std::vector<uint8_t> plain_root;
    std::vector<uint8_t> plain_again;
    ASSERT_TRUE(SSL::unprotect_data(root, plain_root));
    ASSERT_TRUE(SSL::unprotect_data(server_bytes("SELFSIGNEDROOTCA"), plain_again));
    // The roots are compared after unprotecting, so protecting the same root again would not count
    // as a change.
    EXPECT_EQ(plain_again, plain_root);
    EXPECT_NE(server_bytes("CERTIFICATE"), first);
    for (std::shared_ptr<Log> const& entry : log) entry->drop();
}

// The plain PEM of a stored certificate setting.
std::vector<uint8_t> unprotected(std::vector<uint8_t> const& stored) {
    std::vector<uint8_t> plain;
    // A failure is recorded without ending the calling test, which then compares whatever is in
    // plain.
    EXPECT_TRUE(SSL::unprotect_data(stored, plain));
    return plain;
}

TEST_F(EndpointStart, a_certificate_of_the_stored_root_is_issued_again_for_new_endpoint_hosts) {
    set_server_value("ENDPOINTS", json_value(R"(["https://127.0.0.1:8443"])"));
    std::vector<std::shared_ptr<Log>> log;
    ASSERT_TRUE(handler_.ensure_server_certificate(log));
    std::vector<uint8_t> const root = unprotected(server_bytes("SELFSIGNEDROOTCA"));
    std::vector<uint8_t> const root_key = unprotected(server_bytes("SELFSIGNEDROOTCAKEY"));
    std::vector<uint8_t> const first = server_bytes("CERTIFICATE");
    std::vector<std::string> const wider = {"https://127.0.0.1:8443", "https://10.9.9.9:8443",
                                            "http://panel.example:80"};
    ASSERT_EQ(Certificates::hosts_to_add(unprotected(first), root, root_key, wider).size(), 2u);

    // An endpoint list that adds hosts: a new certificate from the same root, once; a second call writes nothing.
    set_server_value("ENDPOINTS", json_value(R"(["https://127.0.0.1:8443", "https://10.9.9.9:8443",
                                                 "http://panel.example:80"])"));
    // The count is taken after the list is set, so the one additional write below is the renewal
    // alone.
    std::size_t writes = flow_.access_calls.size();
    handler_.renew_certificate_for_endpoints();
    EXPECT_EQ(flow_.access_calls.size(), writes + 1);
    std::vector<uint8_t> const renewed = server_bytes("CERTIFICATE");
    EXPECT_NE(renewed, first);
    EXPECT_EQ(unprotected(server_bytes("SELFSIGNEDROOTCA")), root);
    // With no host left to add, the second call below has no reason to write.
    EXPECT_TRUE(Certificates::hosts_to_add(unprotected(renewed), root, root_key, wider).empty());
    writes = flow_.access_calls.size();
    handler_.renew_certificate_for_endpoints();
    EXPECT_EQ(flow_.access_calls.size(), writes);

    // At a start the stored list is looked at the same way.
    set_server_value("ENDPOINTS", json_value(R"(["https://10.9.9.10:8443"])"));
    ASSERT_TRUE(handler_.ensure_server_certificate(log));
    EXPECT_NE(server_bytes("CERTIFICATE"), renewed);
    EXPECT_EQ(unprotected(server_bytes("SELFSIGNEDROOTCA")), root);

    // A certificate of the operator's own is never replaced, whatever the endpoints name.
    Material const own = make_material("own");
    set_server_value("CERTIFICATE", protected_value(own.certificate_pem));
    set_server_value("KEY", protected_value(own.key_pem));
    set_server_value("ENDPOINTS", json_value(R"(["https://10.9.9.11:8443"])"));
    writes = flow_.access_calls.size();
    handler_.renew_certificate_for_endpoints();
    // A list of its own is needed here, because log already holds entries from the earlier calls
    // and could not be checked for being empty.
    std::vector<std::shared_ptr<Log>> kept_log;
    EXPECT_TRUE(handler_.ensure_server_certificate(kept_log));
    EXPECT_TRUE(kept_log.empty());
    EXPECT_EQ(flow_.access_calls.size(), writes);
    EXPECT_EQ(unprotected(server_bytes("CERTIFICATE")), own.certificate_pem);
    for (std::shared_ptr<Log> const& entry : log) entry->drop();
}

TEST_F(EndpointStart, pending_certificates_are_checked_with_their_passphrase) {
    Material const material = make_material("pending secret");
    Value const stored = protected_value(SSL::testing::bytes_of("pending secret"));
    struct Case {
        char const* label;
        std::vector<uint8_t> certificate;
        // No value means that no passphrase came with the pending certificate, and the one in
        // KEYPASSWORD is used if there is one.
        std::optional<std::string> pending_passphrase;
        bool stored_passphrase;  // KEYPASSWORD holds the bundle's passphrase
        ErrorValue result;
        char const* text;
    };
    // Garbage gives the same code and text as a wrong passphrase: what is not PEM is taken for a
    // bundle that does not open.
    Case const cases[] = {
        {"PEM", material.certificate_pem, std::nullopt, false, ErrorValue::SUCCESS, ""},
        {"bundle, pending passphrase", material.bundle, "pending secret", false, ErrorValue::SUCCESS, ""},
        {"bundle, stored passphrase", material.bundle, std::nullopt, true, ErrorValue::SUCCESS, ""},
        // The pending passphrase wins over the stored one.
        {"bundle, wrong pending passphrase", material.bundle, "wrong", true, ErrorValue::CERTIFICATE,
         "Invalid passphrase."},
        {"bundle, no passphrase", material.bundle, std::nullopt, false, ErrorValue::CERTIFICATE, "Invalid passphrase."},
        {"garbage", SSL::testing::bytes_of("garbage"), std::nullopt, false, ErrorValue::CERTIFICATE,
         "Invalid passphrase."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the passphrase that an earlier row may have stored; the rows without one depend
        // on that.
        set_server_config("{}");
        if (c.stored_passphrase) set_server_value("KEYPASSWORD", stored);
        // The pending certificate is handed to the handler and is not written to the
        // configuration. The check that follows looks at it there.
        handler_.set_pending_certificate(c.certificate, c.pending_passphrase);
        ResultPair const checked = handler_.check_certificate(Context("OrvixSrv"));
        EXPECT_EQ(checked.result(), c.result);
        // A null text is read as empty, since EXPECT_STREQ takes a null pointer and "" for
        // different.
        EXPECT_STREQ(checked.text() != nullptr ? checked.text() : "", c.text);
    }
}

TEST_F(EndpointStart, listen_status_reports_the_failed_endpoints_unless_one_listens) {
    // A certificate the TLS listener cannot use, beside a usable key.
    Material const material = make_material("unused");
    // The bytes are protected like a real certificate, so unprotecting works and the failure comes
    // from loading the chain. Unlike a missing certificate, a stored one that cannot be loaded is
    // not replaced by this start.
    set_server_value("CERTIFICATE", protected_value(SSL::testing::bytes_of("garbage")));
    set_server_value("KEY", protected_value(material.key_pem));
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});

    // The records are read in URL order; each failed URL here sorts after the ones before it.
    std::string const refused = "ftp://127.0.0.1:" + free_port();
    std::string const busy = "http://127.0.0.1:" + std::to_string(holder.local_endpoint().port());
    std::string const broken = "https://127.0.0.1:" + free_port();
    std::string const listening = "http://127.0.0.1:" + free_port();
    std::string const invalid_text = "An invalid parameter was provided";
    std::string const busy_text = "The endpoint is busy and cannot process the request at this time";
    std::string const certificate_text = "The provided certificate is not valid (expired, revoked, or untrusted)";

    // One start and the status expected after it. The expectations add up, since the records of
    // earlier steps stay: text joins the failed endpoints, and unable lists the UNABLE_TO_LISTEN
    // entries of a single status call.
    struct Step {
        std::string url;
        ErrorValue code;
        std::string text;
        std::vector<std::vector<std::string>> unable;
    };
    std::string const after_refused = refused + ": Unexpected error (" + invalid_text + ")";
    // The parts follow each other with no separator, so the second URL starts right after the
    // closing bracket of the first.
    std::string const after_busy = after_refused + busy + ": Busy (" + busy_text + ")";
    std::string const after_broken = after_busy + broken + ": Unexpected error (" + certificate_text + ")";
    // While nothing listens, the code is that of the last failed record in URL order: with the
    // refused and the busy endpoint present it is ENDPOINT_BUSY, and the https one then changes it
    // to CERTIFICATE_NOT_VALID.
    Step const steps[] = {
        {refused, ErrorValue::INVALID_PARAMETER, after_refused, {{refused, invalid_text}}},
        // The slow one: three probes a second apart.
        {busy, ErrorValue::ENDPOINT_BUSY, after_busy, {{refused, invalid_text}, {busy, busy_text}}},
        {broken,
         ErrorValue::CERTIFICATE_NOT_VALID,
         after_broken,
         {{refused, invalid_text}, {busy, busy_text}, {broken, certificate_text}}},
        // One listening endpoint makes the status a success; the failed ones are still told.
        {listening,
         ErrorValue::SUCCESS,
         after_broken,
         {{refused, invalid_text}, {busy, busy_text}, {broken, certificate_text}}},
    };
    for (Step const& step : steps) {
        SCOPED_TRACE(step.url);
        // The result is not checked, since three of the four starts are meant to fail; what counts
        // is the record each one leaves.
        handler_.start_endpoint(step.url);
        // Cleared after the start, so the entries compared below come from listen_status alone.
        host_.clear_entries();
        ResultPair const status = handler_.listen_status();
        EXPECT_EQ(status.result(), step.code);
        EXPECT_STREQ(status.text() != nullptr ? status.text() : "", step.text.c_str());
        EXPECT_EQ(logged("UNABLE_TO_LISTEN"), step.unable);
    }
    EXPECT_EQ(handler_.running_endpoints(), std::vector<std::string>{listening});
    // The broken certificate's record holds the listener's own text, which the status turned into the code.
    std::optional<EndpointStatus> const broken_record = handler_.endpoint_status(broken);
    ASSERT_TRUE(broken_record);
    EXPECT_EQ(broken_record->state, EndpointState::Failed);
    // rfind with position 0 tests for a prefix. Only the beginning is fixed, as the rest is the
    // library's own error text.
    EXPECT_EQ(broken_record->text.rfind("use certificate chain: ", 0), 0u) << broken_record->text;
}

TEST(EndpointStartFailure, exception_texts_are_kept_unless_they_are_no_utf8) {
    struct Case {
        char const* what;
        // The number of the attempt that failed. The third is logged and the second is not,
        // although the text is kept in the status both times.
        int attempts;
        char const* text;
        bool logged;
    };
    Case const cases[] = {
        {"Adresse ung\xc3\xbcltig", 3, "Adresse ung\xc3\xbcltig", true},
        // A single byte 0xFC is no UTF-8: it is read as Windows-1252.
        {"Adresse ung\xfcltig", 3, "Adresse ung\xc3\xbcltig", true},
        {"later attempt", 2, "later attempt", false},
    };
    // No fixture is used here, so the test connects the log relay to a host of its own.
    FakeCommandHost host;
    LogRelay::instance().attach(&host);
    initialize_api(&LogRelay::instance());
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        host.clear_entries();
        EndpointStatus status;
        int attempts = c.attempts;
        std::string const url = "http://127.0.0.1:1";
        std::string const service;
        // The failure data refers to the local status, so the outcome can be read from it after
        // the call.
        ConfigHandler::report_endpoint_start_failure({status, attempts, url, service}, std::runtime_error(c.what));
        EXPECT_EQ(status.state, EndpointState::Failed);
        EXPECT_EQ(status.text, c.text);
        std::vector<LoggedEntry> const entries = host.entries_named("EXCEPTION_STARTING_WEBSERVER");
        // The size is asserted because entries[0] is read next when an entry is expected.
        ASSERT_EQ(entries.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(entries[0].parameters, (std::vector<std::string>{url, c.text}));
        }
    }
    // The host is local to this test and must not stay attached to the shared relay after the
    // return.
    LogRelay::instance().attach(nullptr);
}

}  // namespace
}  // namespace OrvixSrv
