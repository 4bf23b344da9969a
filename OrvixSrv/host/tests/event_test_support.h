/*
 * Drives a host with messages and turns what it hands out into plain strings that a test can
 * compare. The fixture seeds the server domain; a test then adds domains, listeners, texts and
 * subscribed connections, and calls send(). Answers end up in a RecordingConnection or a
 * Subscriber, which share one line format, while listener calls end up in an EventRecorder. These
 * recorders guard their lists with a mutex, because the host may call them from its own threads,
 * and give out copies. TearDown() stops those threads before the fixture's members go away.
 */
#pragma once

// A real host for the event tests with the subscribers, listeners and connections they watch: event
// listeners that write down what they are told, internal subscribers, a connection that records the
// answers it is handed, and language texts written as files and loaded as an extension's are.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Helper/directory.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "idle_extension.h"
#include "json_values.h"
#include "null_connection.h"
#include "objects/json_schema.h"
#include "requests/request_data.h"
#include "scratch_directory.h"

namespace OrvixSrv::Testing {

// One answer as a line: id, customer data, request type, domain and command, the event's domain and name,
// its text and its session id.
inline std::string answer_line(RequestData const& data) {
    // The cast prints the id as a whole number: 1 appears as "1", where std::to_string on a
    // floating-point value would give "1.000000".
    std::string line = std::to_string(static_cast<long long>(data.id)) + " '" + data.customer_data + "' type " +
                       std::to_string(data.request_type);
    // An answer with several commands stays on one line, with one more part for each command.
    for (auto const& [domain, group] : data.command_groups) {
        for (std::size_t i = 0; i < group.size(); ++i) {
            Command const& command = *group[i];
            ConstValueRef const read = command.read_value();
            line += " " + domain + "." + command.name() + " " + read["domain"].get_string() + "." +
                    read["name"].get_string() + " '" + read["localizedString"].get_string() + "' session '" +
                    read["sessionId"].get_string() + "'";
        }
    }
    return line;
}

// A web connection that records the answers it is handed.
class RecordingConnection : public NullConnection {
public:
    // The locale goes into the session, which subscribe() later hands to the host.
    RecordingConnection(uint32_t socket_id, std::string const& locale) : NullConnection(socket_id, "s") {
        session_.set_locale(locale.c_str());
    }
    using NullConnection::send_answer;
    // An override hides the other overloads of the same name in the base class; the using
    // declaration above keeps them callable.
    ErrorValue send_answer(std::shared_ptr<RequestData> request) override {
        std::lock_guard const lock(mutex_);
        // Shares ownership of the answer, so a test can still read it after the host has let go of
        // it.
        answers_.push_back(std::move(request));
        return ErrorValue::SUCCESS;
    }
    // Copies the list under the lock. The copy does not grow when further answers arrive, so a
    // test has to call again to see them.
    std::vector<std::shared_ptr<RequestData>> answers() const {
        std::lock_guard const lock(mutex_);
        return answers_;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // Takes no lock of its own: answers() does that, and locking here as well would hang on
        // the same mutex. The text is built after the lock is released.
        for (auto const& answer : answers()) out.push_back(answer_line(*answer));
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<RequestData>> answers_;
};

// An internal subscriber of a locale.
class Subscriber final : public IOrvixEvent {
public:
    explicit Subscriber(std::string locale = "en") : locale_(std::move(locale)) {}
    void on_event(std::shared_ptr<RequestData> const& event) override {
        std::lock_guard const lock(mutex_);
        events_.push_back(event);
    }
    std::string locale() const override { return locale_; }
    // Built anew on each call from the same locale that locale() reports, so the two cannot
    // disagree.
    Session session() const override {
        Session session;
        session.set_locale(locale_.c_str());
        return session;
    }
    std::vector<std::string> lines() const {
        // Held while the lines are built, so an event arriving meanwhile waits in on_event().
        std::lock_guard const lock(mutex_);
        std::vector<std::string> out;
        for (auto const& event : events_) out.push_back(answer_line(*event));
        return out;
    }

private:
    std::string locale_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<RequestData>> events_;
};

// An event listener that writes down each call: "change|remove <domain>.<name> [<id>]", "receive <context
// domain> [<id>] <count>".
class EventRecorder final : public IOrvixSrvEventListener {
public:
    // An event without an id is written with empty brackets, as in "change
    // OrvixSrv.TEMPORARY_EVENTS_RESET []".
    ErrorValue on_change(Context const&, Event event, String id) override {
        add(std::string("change ") + event.domain() + "." + event.name() + " [" + id.name() + "]");
        return ErrorValue::SUCCESS;
    }
    ErrorValue on_remove_event(Context const&, Event event, String id) override {
        add(std::string("remove ") + event.domain() + "." + event.name() + " [" + id.name() + "]");
        return ErrorValue::SUCCESS;
    }
    ErrorValue on_receive(Context const& context, String id, Value const& events) override {
        // The domain comes from the context here, not from an event: it names whose events
        // arrived, followed by how many there are.
        add(std::string("receive ") + context.domain() + " [" + id.name() + "] " + std::to_string(events.size()));
        return ErrorValue::SUCCESS;
    }
    std::vector<std::string> lines() const {
        std::lock_guard const lock(mutex_);
        return lines_;
    }
    // Goes through lines() and so through its lock, which makes it fit for polling while the host
    // is still calling.
    std::size_t count() const { return lines().size(); }

private:
    void add(std::string line) {
        std::lock_guard const lock(mutex_);
        lines_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The server configuration of the event tests.
inline constexpr char kEventServerConfig[] = R"({"REQUIREAUTH": 0, "DEFAULTEVENTEXTENSION": "Logger"})";

class EventHostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion inside a helper leaves only that helper. This macro makes SetUp() stop
        // too, instead of going on with a half-seeded host.
        ASSERT_NO_FATAL_FAILURE(
            seed_domain(host_, kServerDomain, server_schema_key("orvix:server"), kOpenSchema, kEventServerConfig));
        // texts() writes below this directory, so a test without it ends here.
        ASSERT_TRUE(texts_root_.valid());
    }
    // Runs while the host is still alive. A derived fixture with its own TearDown() has to call
    // this one, as PluginEvents does.
    void TearDown() override { host_.threading().stop(5000, false); }

    // An initialised extension domain, online in the registry.
    std::shared_ptr<IDomain> add_domain(std::string const& name) { return add_online_domain(host_, name); }
    std::string instance_id(std::string const& name) {
        // The registry's mutex is held while the entry is read; the id is returned as a copy and
        // stays usable after the lock ends.
        MutexLock const lock(host_.domain_registry().mutex());
        return host_.domain_registry().domain_entry(name).instance_id;
    }

    void listen(std::string const& domain, IOrvixSrvListener& listener, char const* settings = nullptr) {
        // Without settings the host gets a null pointer, not a pointer to an empty value. The
        // parsed value lives only until this function returns.
        Value const parsed = settings != nullptr ? json_value(settings) : Value();
        ASSERT_EQ(host_.register_listener(Context(domain.c_str()), &listener, nullptr, settings ? &parsed : nullptr),
                  ErrorValue::SUCCESS);
    }

    // The domain's language texts: locale -> JSON object of key -> text, one file each.
    void texts(std::string const& domain, std::vector<std::pair<std::string, std::string>> const& files) {
        // Each domain has a directory of its own, so loading one does not pick up another's files.
        std::string const directory = texts_root_ / domain;
        std::filesystem::create_directories(directory);
        int n = 0;
        for (auto const& [locale, content] : files) {
            // The file name carries a running number and the locale stands inside: the first file
            // for Line is Line.Language.0.json with "locale": "de". The content is inserted as it
            // is and must be valid JSON. The temporary stream closes at the end of the statement,
            // so the file is complete before it is loaded.
            std::ofstream(directory + "/" + domain + ".Language." + std::to_string(n++) + ".json")
                << R"({"locale": ")" << locale << R"(", "localizedText": )" << content << "}";
        }
        Value entry;
        ObjectView const members = entry.ensure_object();
        // The members are filled in through a view of the entry, so this has to happen before the
        // entry is moved into the domain data.
        members.insert("NAME", domain.c_str());
        members.insert("PATH", directory.c_str());
        GuardedDomainData data(domain, std::move(entry));
        ASSERT_EQ(host_.events().load_localizations(data, directory), ErrorValue::SUCCESS);
    }

    static Message message(char const* domain, Severity severity, char const* name, char const* parameters = "{}") {
        Message made(Context(domain), severity, name);
        // The text is parsed as JSON, so the default "{}" gives an empty object.
        made.parameters() = json_value(parameters);
        return made;
    }
    void send(Message const& made, EventLifetime lifetime = EventLifetime::Persistent) {
        // The sender acts in the message's own domain. Its session id is fixed, yet the
        // localization tests expect session '' in their lines.
        Context sender(made.domain());
        sender.session().set_id("sender-session");
        host_.send(sender, static_cast<ConstMessageView>(made), lifetime);
    }

    // A connection with its socket entry in the session manager.
    std::shared_ptr<RecordingConnection> connect(uint32_t socket, std::string const& locale) {
        auto connection = std::make_shared<RecordingConnection>(socket, locale);
        // The same pointer is registered and returned, so the test reads the very object that the
        // host hands its answers to.
        host_.sessions().register_socket(socket, connection);
        return connection;
    }
    ErrorValue subscribe(std::shared_ptr<RecordingConnection> const& connection, double id, char const* filter,
                         std::string customer = "") {
        SubscriptionInformation info;
        info.id = id;
        info.customer_data = std::move(customer);
        // No filter is passed on as an empty value. A filter that is refused ends the call with
        // its error before anything is subscribed, so a test can check for it.
        ResultPair const parsed = info.set_filter(filter != nullptr ? json_value(filter) : Value());
        if (parsed.result() != ErrorValue::SUCCESS) return parsed.result();
        Context context;
        // Brings the connection's locale into the subscription.
        context.set_session(connection->session());
        return host_.events().subscribe_connection_events(context, info);
    }

    ExtHost host_{&no_signing_key};
    // Members are destroyed in reverse order, so this goes before the host, whose threads
    // TearDown() has already been told to stop.
    File::testing::ScratchDirectory const texts_root_;
};

}  // namespace OrvixSrv::Testing
