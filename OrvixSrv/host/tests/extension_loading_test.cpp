/*
 * Drives loads and unloads of extensions through a real ExtHost, with FakeExtension objects from
 * an injected factory in place of native libraries. A Script holds what the fakes answer and
 * records what they were asked, so one test can steer an instance and its successor after a
 * reload. A test sets the factory and writes the EXTENSIONS map into the server configuration
 * first, then calls load_extensions or unload_extension, and finally compares the answer with the
 * registry entry, the listeners, the file handler and the log. LogSink collects log entries for
 * the whole program, so its contents outlast a single test. The last test needs no host: it checks
 * how a directory and a manifest decide the extension kind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Helper/base64.h"
#include "OrvixSrvExt.h"
#include "config/extension_config.h"
#include "extension_kind.h"
#include "file_handler_test_host.h"
#include "files/file_handler.h"
#include "held_call.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "idle_extension.h"
#include "json_values.h"
#include "null_host.h"
#include "patience.h"

namespace OrvixSrv {
namespace {

using namespace std::chrono_literals;
using Testing::json_value;
using Testing::no_signing_key;

using Gate = Testing::HeldCall;

// Keeps the domain name of each shutdown call in order, so a test sees both that the listener was
// called and for which domain. The mutex guards the list because the call can arrive on a thread
// of the host pool; the tests read the list directly, after the unload or load has returned.
class ShutdownDomainsProbe final : public IOrvixSrvShutdownListener {
public:
    ErrorValue on_shutdown(Context const& context) override {
        std::lock_guard const lock(mutex);
        domains.emplace_back(context.domain());
        return ErrorValue::SUCCESS;
    }
    std::mutex mutex;
    std::vector<std::string> domains;
};

// Empty on purpose: the tests only check that such a listener is registered or gone, so its
// address and its interface type are enough.
class ExportProbe final : public IOrvixSrvExportListener {};
class HttpProbe final : public IOrvixSrvHttpListener {};

// What the fake extensions of one domain name answer, and what they were asked; shared by every instance
// the factory makes, so a reload's new instance answers the same.
struct Script {
    ResultPair load_answer;
    // Returned at the very end of init, after the listeners are registered, so a failing answer
    // still leaves registrations behind for the host to remove.
    ResultPair init_answer;
    ErrorValue prepare_answer = ErrorValue::SUCCESS;
    // Registers a shutdown, an export and an HTTP listener from init, as an extension does.
    bool register_listeners = false;
    // When set, init stops in enter() until the test releases the gate, which holds a load in its
    // pending phase. Null means that init runs straight through.
    Gate* init_gate = nullptr;

    // Atomic because a load may run on another thread while the test reads the counters, as with
    // the gated load. The directory and the init data below are plain members, read only after the
    // load has returned.
    std::atomic<int> created{0};
    std::atomic<int> loads{0};
    std::atomic<int> inits{0};
    std::atomic<int> prepares{0};
    std::string directory;
    Value init_data;
    ShutdownDomainsProbe shutdown;
    ExportProbe exports;
    HttpProbe http;
};

// Stands in for a native extension: each call is counted in the shared script and answered from
// it. It holds the script by reference, so an answer changed between two calls takes effect at the
// next one.
class FakeExtension final : public ExtensionConfig {
public:
    FakeExtension(GuardedDomainData const& data, Script& script) : ExtensionConfig(nullptr, data), script_(script) {}

    bool is_host_extension() const override { return false; }
    // Keeps the host pointer for init, which registers its listeners through it; load therefore
    // has to come first. The state moves to Loaded only for a successful answer, so after a
    // scripted failure the object stays in the state it had.
    ResultPair load(IOrvixSrvExtHost* host, std::string const& directory) override {
        ++script_.loads;
        host_ = host;
        script_.directory = directory;
        if (script_.load_answer.result() == ErrorValue::SUCCESS) set_state(DomainState::Loaded);
        return script_.load_answer;
    }
    // The order matters to the tests: the call is counted and its data kept before the gate, the
    // listeners are registered after it. A test that has seen the gate entered thus finds an init
    // under way that has registered nothing yet.
    ResultPair init(Context const&, Value const& data) override {
        ++script_.inits;
        script_.init_data = data;
        if (script_.init_gate != nullptr) script_.init_gate->enter();
        if (script_.register_listeners) {
            // The context carries the extension's own domain name and the domain argument stays
            // null, so the listeners are filed under that name, where listener_count() finds them.
            Context const own(name());
            EXPECT_EQ(host_->register_listener(own, &script_.shutdown, nullptr, nullptr), ErrorValue::SUCCESS);
            EXPECT_EQ(host_->register_listener(own, &script_.exports, nullptr, nullptr), ErrorValue::SUCCESS);
            EXPECT_EQ(host_->register_listener(own, &script_.http, nullptr, nullptr), ErrorValue::SUCCESS);
        }
        return script_.init_answer;
    }
    // Only counts and answers; the fake changes no state here. The Unloading or Invalid state that
    // a test sees after an unload was therefore set by the host's side.
    ErrorValue prepare_unload() override {
        ++script_.prepares;
        return script_.prepare_answer;
    }

private:
    Script& script_;
    IOrvixSrvExtHost* host_ = nullptr;
};

// Whether the last reference to the object goes within the patience: a task of the host pool that called
// into the domain (its shutdown listener, say) may hold it a moment after the call has returned.
template <typename T>
bool released(std::weak_ptr<T> const& object) {
    // Polls every 2 ms against a steady clock, so a change of the system time does not shorten or
    // stretch the wait. A test that still holds a shared pointer from instance() or a copied entry
    // makes this run to the deadline and answer false.
    auto const deadline = std::chrono::steady_clock::now() + Testing::kPatience;
    while (!object.expired()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Collects the server's log entries that reach the SDK's host pointer.
class LogSink final : public Testing::NullHost {
public:
    using Testing::NullHost::send;
    // Name and parameters are appended under one lock, so both vectors keep the same length and
    // index i means the same entry in each.
    ErrorValue send(Context const&, ConstMessageView message, EventLifetime) override {
        std::lock_guard const lock(mutex_);
        entries_.push_back(Value(message.parameters()));
        names_.emplace_back(message.name());
        return ErrorValue::SUCCESS;
    }
    // The parameters of the entries with that name, in order.
    std::vector<Value> entries(std::string const& name) {
        // Builds the result under the lock and hands it over by value, so a caller can go on
        // reading it while further entries arrive. Nothing is ever removed from the sink, hence a
        // test that needs a count of its own compares with an earlier size.
        std::lock_guard const lock(mutex_);
        std::vector<Value> found;
        for (size_t i = 0; i < names_.size(); ++i)
            if (names_[i] == name) found.push_back(entries_[i]);
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<Value> entries_;
};

// A folder with the manifests of the extensions ExtLib and Ext, as a delivered extension has one.
std::string const& extension_folder() {
    // The initialiser of a static local runs once, on the first call, and later calls return the
    // same folder. The process id in the name keeps test programs that run at the same time out of
    // each other's files.
    static std::string const folder = [] {
        auto const directory =
            std::filesystem::temp_directory_path() / ("orvix_loading_" + std::to_string(::getpid()) + "_ext");
        std::filesystem::create_directories(directory);
        for (char const* name : {"ExtLib", "Ext", "E"})
            std::ofstream(directory / (std::string(name) + ".Config.json")) << R"({"name": ")" << name << "\"}\n";
        // One page of its configuration, which the file handler serves from memory.
        std::filesystem::create_directories(directory / "ConfigResources");
        // The tests ask the file handler for this page as "Extensions/Ext/page.html": the path
        // there uses the domain name Ext, not the extension name ExtLib.
        std::ofstream(directory / "ConfigResources" / "page.html") << "<p>Ext</p>";
        return directory.string();
    }();
    return folder;
}

// The EXTENSIONS text with the placeholder folder "/opt/ext" standing for extension_folder().
std::string with_folder(char const* extensions) {
    std::string text = extensions;
    // 8 is the length of "/opt/ext". The search goes on one character after the start of the
    // replacement, so a folder path that itself began with the placeholder is not matched at the
    // same place again.
    for (auto at = text.find("/opt/ext"); at != std::string::npos; at = text.find("/opt/ext", at + 1))
        text.replace(at, 8, extension_folder());
    return text;
}

// The server configuration "default" with the given EXTENSIONS map, in both copies of its store.
void configure_extensions(ExtHost& host, Value const& extensions) {
    // Every entry has the current migration version, so the initialisation does not map the extension's
    // symbols into a SYMBOLS that these tests do not configure.
    Value entries = extensions;
    // A value that is no map is passed on as it is, and in the loop an entry that is no map is
    // left without METADATA, so a test can also configure malformed text.
    if (entries.type() == ValueType::Map || entries.type() == ValueType::Struct) {
        for (auto const& [name, entry] : entries.get_object().entries()) {
            if (entry.type() != ValueType::Map && entry.type() != ValueType::Struct) continue;
            entry.get_object().insert("METADATA", json_value(R"({"migrationVersion": "1.14"})"));
        }
    }
    Value config = json_value("{}");
    ValueRef(config).ensure_object().insert("EXTENSIONS", entries);
    DomainStore::WriteGuard guard(host.config_handler().find_domain_config(kServerDomain));
    // The first pass writes one copy and publishes it, the second writes the same configuration
    // into the other copy. With a single pass the two copies would differ, and a later change of
    // the configuration could start from the old one.
    for (int pass = 0; pass < 2; ++pass) {
        guard->configurations["default"] = config;
        if (pass == 0) guard.publish();
    }
}

// Goes through with_folder(), so configuration texts can be literals that say "/opt/ext" although
// the real folder is known only at run time.
void configure_extensions(ExtHost& host, char const* extensions) {
    configure_extensions(host, json_value(with_folder(extensions).c_str()));
}

// Set once for the test program; the SDK never lets its host pointer go back to null.
LogSink& log_sink() {
    // One sink serves all tests of the program, so it already holds the entries of earlier tests
    // when a later one asks for it. Each call hands the same address to the SDK again.
    static LogSink sink;
    initialize_api(&sink);
    return sink;
}

// A host without a signing key whose native extensions are all FakeExtension objects driven by
// script_. Tests that need a fresh host for each case build their own and set a factory there in
// the same way.
class ExtensionLoading : public ::testing::Test {
protected:
    ExtensionLoading() {
        // Set before any load, since the tests look in files_ for the page and the export and HTTP
        // listeners that a load brings in.
        host_.set_file_handler(files_);
        host_.extensions().set_native_extension_factory([this](GuardedDomainData const& data) {
            ++script_.created;
            auto extension = std::make_shared<FakeExtension>(data, script_);
            // Stored as a weak pointer: a shared one would keep each instance alive, and
            // released() could never see the host let go of it.
            made_.push_back(extension);
            return extension;
        });
    }

    void configure(char const* extensions) { configure_extensions(host_, extensions); }
    Value server_config() { return host_.config_handler().lookup_value(nullptr, kServerDomain).value; }

    // Copies the entry while the registry mutex is held, so the caller can inspect it without the
    // lock. The copy does not follow later changes, and it shares ownership of the domain object;
    // nullopt means that the name has no entry.
    std::optional<DomainEntry> entry(std::string const& name) {
        MutexLock const lock(host_.domain_registry().mutex());
        auto const found = host_.domain_registry().entries().find(name);
        if (found == host_.domain_registry().entries().end()) return std::nullopt;
        return found->second;
    }

    // Instances count in the order the factory made them: 0 is the first load, 1 the object of a
    // reload. An index never made throws, an instance already destroyed gives null, and a pointer
    // that is kept holds the instance alive.
    std::shared_ptr<FakeExtension> instance(size_t index) { return made_.at(index).lock(); }

    // Adds up just the three kinds that a script with register_listeners registers: 3 after such a
    // load, 0 once they are gone. A Config listener under the same name is not counted.
    size_t listener_count(std::string const& name) {
        size_t count = 0;
        for (ListenerType const type : {ListenerType::Shutdown, ListenerType::Export, ListenerType::Http})
            count += host_.get_listeners(type, name.c_str()).size();
        return count;
    }

    // The key Ext and the NAME ExtLib differ on purpose, so a check can tell the domain name from
    // the extension name when one is used in place of the other.
    static constexpr char kOneExtension[] = R"({"Ext": {"NAME": "ExtLib", "PATH": "/opt/ext", "ENABLED": true}})";

    ExtHost host_{&no_signing_key};
    std::shared_ptr<FileHandler> files_ =
        Testing::make_test_file_handler(std::make_shared<Testing::FileHandlerTestHost::State>());
    Script script_;
    std::vector<std::weak_ptr<FakeExtension>> made_;
};

TEST_F(ExtensionLoading, a_first_load_brings_the_extension_online_with_its_directory_and_initialisation_data) {
    configure(kOneExtension);
    ASSERT_FALSE(entry("Ext"));

    EXPECT_EQ(host_.extensions().load_extensions("Ext"), ResultPair());

    auto const loaded = entry("Ext");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->status, DomainEntryStatus::Online);
    EXPECT_EQ(loaded->result, ResultPair());
    EXPECT_EQ(loaded->extension_name, "ExtLib");
    EXPECT_EQ(loaded->path, extension_folder());
    ASSERT_EQ(script_.created, 1);
    // The registry has to hand out the very object the factory made, not merely one of the same
    // name.
    EXPECT_EQ(host_.get_domain("Ext"), instance(0));
    EXPECT_EQ(instance(0)->state(), DomainState::Initialized);

    EXPECT_EQ(script_.directory, extension_folder());
    EXPECT_EQ(script_.init_data["absolutePath"].get_string(), extension_folder());
    // The type is checked as well as the value, so a missing creatorMode cannot pass for false.
    EXPECT_EQ(script_.init_data["creatorMode"].type(), ValueType::Bool);
    EXPECT_FALSE(script_.init_data["creatorMode"].get_bool());
    // The host of this test has no signing key.
    EXPECT_FALSE(script_.init_data.contains("oauthSignaturePublicKey"));

    EXPECT_TRUE(host_.events().has_language_texts("Ext"));
    File::FileContent const page = files_->embedded_file("Extensions/Ext/page.html");
    EXPECT_EQ(std::string(page.data.begin(), page.data.end()), "<p>Ext</p>");
    EXPECT_EQ(files_->embedded_file_owners("Extensions/Ext/page.html"), std::set<std::string>{"Ext"});
}

TEST(ExtensionLoadingKey, initialisation_data_carries_creator_mode_and_the_signing_public_key) {
    // Built without the no_signing_key argument of the fixture's host, so this one has a key to
    // pass on. The assertion below makes sure of that before the encoded text is compared.
    ExtHost host;
    // Has to come before the load, which hands the mode to init; the fixture's host leaves it off
    // and expects false.
    host.lifecycle().set_creator_mode(true);
    Script script;
    host.extensions().set_native_extension_factory(
        [&script](GuardedDomainData const& data) { return std::make_shared<FakeExtension>(data, script); });
    configure_extensions(host, R"({"Ext": {"NAME": "Ext", "PATH": "/opt/ext", "ENABLED": true}})");

    ASSERT_EQ(host.extensions().load_extensions("Ext"), ResultPair());
    ASSERT_FALSE(host.signing_public_key().empty());
    // The key's bytes travel as standard base64 text.
    EXPECT_EQ(script.init_data["oauthSignaturePublicKey"].get_string(),
              Encoding::base64_encode(host.signing_public_key()));
    EXPECT_TRUE(script.init_data["creatorMode"].get_bool());
}

// Every way a load ends with an Offline entry: its answer, the result the entry keeps, and how far the
// load got with the domain object.
TEST_F(ExtensionLoading, a_load_that_does_not_bring_the_extension_up_leaves_an_offline_entry_with_its_result) {
    struct Case {
        char const* label;
        // Null stands for an enabled entry whose PATH is the fresh directory of the case, which is
        // known only while the loop runs.
        char const* entry;
        std::vector<char const*> files;  // made in the extension directory, which is a fresh folder
        ResultPair load_answer;
        ResultPair init_answer;
        bool stopping;
        ErrorValue expected;
        char const* text;
        int created;
        int inits;
    };
    // The reference stays unexpanded in the message and appears twice, once inside the whole path
    // and once alone as the part that could not be resolved.
    std::string const kText =
        "The extension path '@{ORVIX_LOADING_TEST_UNSET}/x' contains '@{ORVIX_LOADING_TEST_UNSET}'"
        ", which is no reference to a defined environment variable.";
    // The two counts at the end of a row show where the load stopped. A disabled entry and an
    // unresolved path end before the factory is asked (0, 0), a failed library load ends after it
    // (1, 0), and a failed init has run init once (1, 1). A stopping host also makes the object
    // but skips init (1, 0), and that answer is SUCCESS although the entry ends Offline.
    Case const cases[] = {
        {"disabled, never loaded",
         R"({"NAME": "E", "ENABLED": false})",
         {},
         {},
         {},
         false,
         ErrorValue::SUCCESS,
         "",
         0,
         0},
        {"undefined variable in PATH",
         R"({"NAME": "E", "PATH": "@{ORVIX_LOADING_TEST_UNSET}/x", "ENABLED": true})",
         {},
         {},
         {},
         false,
         ErrorValue::EXTENSION_LOAD,
         kText.c_str(),
         0,
         0},
        {"library load fails",
         nullptr,
         {},
         ResultPair(ErrorValue::EXTENSION_LOAD, "no library"),
         {},
         false,
         ErrorValue::EXTENSION_LOAD,
         "no library",
         1,
         0},
        {"init fails",
         nullptr,
         {},
         {},
         ResultPair(ErrorValue::INIT, "bad settings"),
         false,
         ErrorValue::INIT,
         "bad settings",
         1,
         1},
        {"host stopping", nullptr, {}, {}, {}, true, ErrorValue::SUCCESS, "", 1, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // The position in the table becomes part of the folder name, so no case finds the files of
        // another.
        auto const directory = std::filesystem::temp_directory_path() /
                               ("orvix_loading_" + std::to_string(::getpid()) + "_" + std::to_string(&c - cases));
        std::filesystem::create_directories(directory);
        for (char const* file : c.files) std::ofstream(directory / file) << "\n";
        std::ofstream(directory / "E.Config.json") << R"({"name": "E"})";
        ExtHost host(&no_signing_key);
        // Set before the load, because the stopping case is about a host that is already going
        // down when the load begins.
        host.exchange_state(c.stopping ? HostState::Stopping : HostState::Running);
        Script script;
        script.load_answer = c.load_answer;
        script.init_answer = c.init_answer;
        // Asked for in every case, though only the failing init gets as far as registering. There
        // the check for an empty listener list at the end shows that the host cleaned up after it.
        script.register_listeners = true;
        host.extensions().set_native_extension_factory([&script](GuardedDomainData const& data) {
            ++script.created;
            return std::make_shared<FakeExtension>(data, script);
        });
        Value entry = c.entry != nullptr ? json_value(c.entry) : json_value(R"({"NAME": "E", "ENABLED": true})");
        if (c.entry == nullptr) ValueRef(entry).ensure_object().insert("PATH", directory.string().c_str());
        Value extensions = json_value("{}");
        ValueRef(extensions).ensure_object().insert("E", entry);
        configure_extensions(host, extensions);

        ResultPair const answer = host.extensions().load_extensions("E");
        EXPECT_EQ(answer.result(), c.expected);
        EXPECT_STREQ(answer.text(), c.text);
        auto const offline = host.get_loaded_domain_entry("E");
        ASSERT_TRUE(offline);
        EXPECT_EQ(offline->result, answer);
        EXPECT_EQ(offline->domain, nullptr);
        EXPECT_EQ(host.get_domain("E"), nullptr);
        EXPECT_EQ(script.created, c.created);
        EXPECT_EQ(script.inits, c.inits);
        // Listeners an initialisation registered before it failed are gone with it.
        EXPECT_TRUE(host.get_listeners(ListenerType::Shutdown, "E").empty());
        std::filesystem::remove_all(directory);
    }
}

TEST_F(ExtensionLoading, a_deleted_entry_unloads_the_old_instance_and_removes_the_registry_entry) {
    configure(kOneExtension);
    script_.register_listeners = true;
    ASSERT_EQ(host_.extensions().load_extensions("Ext"), ResultPair());
    // This shared pointer keeps the old object alive past the unload, so that its state can still
    // be read afterwards.
    auto const old = instance(0);
    ASSERT_EQ(listener_count("Ext"), 3u);

    // An empty map is how a deleted entry looks to the load: it finds nothing under the name and
    // unloads what is there instead of making a new object, so created stays at 1.
    configure("{}");
    EXPECT_EQ(host_.extensions().load_extensions("Ext"), ResultPair());
    EXPECT_FALSE(entry("Ext"));
    EXPECT_EQ(host_.get_domain("Ext"), nullptr);
    EXPECT_EQ(script_.prepares, 1);
    EXPECT_EQ(old->stored_state(), DomainState::Unloading);
    EXPECT_EQ(script_.shutdown.domains, std::vector<std::string>{"Ext"});
    EXPECT_EQ(listener_count("Ext"), 0u);
    EXPECT_EQ(script_.created, 1);

    // Never loaded: the unload's ENTRY_NOT_FOUND is the answer, and no entry is left behind.
    EXPECT_EQ(host_.extensions().load_extensions("Other"), ResultPair(ErrorValue::ENTRY_NOT_FOUND));
    EXPECT_FALSE(entry("Other"));
}

// The unload comes from load_extensions meeting an entry with ENABLED false. Unlike a deleted
// entry, this one stays in the registry, with its extension name but without a domain object.
TEST_F(ExtensionLoading, disabling_a_loaded_extension_through_its_entry_unloads_it_and_leaves_it_offline) {
    configure(kOneExtension);
    ASSERT_EQ(host_.extensions().load_extensions("Ext"), ResultPair());

    configure(R"({"Ext": {"NAME": "ExtLib", "PATH": "/opt/ext", "ENABLED": false}})");
    EXPECT_EQ(host_.extensions().load_extensions("Ext"), ResultPair());
    auto const offline = host_.get_loaded_domain_entry("Ext");
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->domain, nullptr);
    EXPECT_EQ(offline->extension_name, "ExtLib");
    EXPECT_EQ(script_.prepares, 1);
    EXPECT_EQ(script_.created, 1);
    EXPECT_FALSE(host_.events().has_language_texts("Ext"));
}

TEST_F(ExtensionLoading, a_load_while_another_is_pending_gives_up_with_domain_active) {
    configure(kOneExtension);
    // Keeps the test short while the number of tries stays the same: 98 pauses of 1 ms give the
    // lower bound of 98 ms checked below. Only a lower bound is tested, since a busy machine may
    // make each pause longer.
    host_.extensions().set_unload_retry_interval(1ms);
    Gate gate;
    script_.init_gate = &gate;
    auto first = std::async(std::launch::async, [this] { return host_.extensions().load_extensions("Ext"); });
    // Waiting for init to be entered makes sure that the entry is Pending before the test looks at
    // it; without this the checks would race with the thread of the first load.
    ASSERT_TRUE(gate.wait_entered(Testing::kPatience));

    auto const pending = entry("Ext");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->status, DomainEntryStatus::Pending);
    EXPECT_EQ(pending->domain, instance(0));
    EXPECT_EQ(host_.extensions().unload_extension("Ext", true), ErrorValue::FAIL);
    EXPECT_EQ(host_.extensions().unload_extension("Ext", false), ErrorValue::FAIL);
    // It tried all the while: 98 pauses between its 99 unload tries.
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(host_.extensions().load_extensions("Ext"), ResultPair(ErrorValue::DOMAIN_ACTIVE));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 98ms);
    EXPECT_EQ(script_.created, 1);

    // Has to come before first.get(), which waits for a load that cannot finish while init is held
    // in the gate.
    gate.release();
    EXPECT_EQ(first.get(), ResultPair());
    EXPECT_EQ(entry("Ext")->status, DomainEntryStatus::Online);
    // The refused unloads never reached the instance, so the first load ends as if nobody had
    // interfered.
    EXPECT_EQ(script_.prepares, 0);
}

TEST_F(ExtensionLoading, unloading_an_unknown_name_answers_entry_not_found_and_with_reload_leaves_a_pending_entry) {
    EXPECT_EQ(host_.extensions().unload_extension("Nobody", false), ErrorValue::ENTRY_NOT_FOUND);
    EXPECT_FALSE(entry("Nobody"));

    EXPECT_EQ(host_.extensions().unload_extension("Nobody", true), ErrorValue::ENTRY_NOT_FOUND);
    auto const pending = entry("Nobody");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->status, DomainEntryStatus::Pending);
    EXPECT_EQ(pending->extension_name, "");
    EXPECT_EQ(pending->path, "");
    EXPECT_EQ(pending->guid, "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(pending->result, ResultPair());
    EXPECT_EQ(pending->domain, nullptr);
}

TEST_F(ExtensionLoading, an_offline_entry_without_object_is_kept_pending_for_a_reload_and_erased_otherwise) {
    configure(R"({"Ext": {"NAME": "ExtLib", "ENABLED": false}})");
    ASSERT_EQ(host_.extensions().load_extensions("Ext"), ResultPair());
    ASSERT_TRUE(host_.get_loaded_domain_entry("Ext"));

    EXPECT_EQ(host_.extensions().unload_extension("Ext", true), ErrorValue::SUCCESS);
    EXPECT_EQ(entry("Ext")->status, DomainEntryStatus::Pending);
    // The unload with reload left the entry Pending. Setting it back to Offline gives the second
    // unload the same starting point, so the two calls differ only in the reload flag.
    host_.set_domain_entry_status("Ext", DomainEntryStatus::Offline);
    EXPECT_EQ(host_.extensions().unload_extension("Ext", false), ErrorValue::SUCCESS);
    EXPECT_FALSE(entry("Ext"));
}

// Calls still inside the extension keep it from being unloaded: it stays registered, Online and Invalid.
TEST_F(ExtensionLoading, a_failed_prepare_unload_keeps_the_domain_online_and_invalid_until_a_load_replaces_it) {
    // The second member is the number of EXTENSION_SHUTDOWN_FAIL entries this case adds to the
    // log: none for SESSION_TIMEOUT, one for DOMAIN_ACTIVE.
    struct Case {
        ErrorValue prepare;
        size_t shutdown_logs;
    };
    LogSink& sink = log_sink();
    // The sink may hold such entries from earlier tests, so the cases count from this size and
    // move it on at their end. From a start of 2, the first case expects 2 + 0 entries and the
    // second 2 + 1.
    size_t logs = sink.entries("EXTENSION_SHUTDOWN_FAIL").size();
    for (Case const c : {Case{ErrorValue::SESSION_TIMEOUT, 0}, Case{ErrorValue::DOMAIN_ACTIVE, 1}}) {
        SCOPED_TRACE(static_cast<int>(c.prepare));
        ExtHost host(&no_signing_key);
        Script script;
        std::vector<std::weak_ptr<FakeExtension>> made;
        host.extensions().set_native_extension_factory([&](GuardedDomainData const& data) {
            auto extension = std::make_shared<FakeExtension>(data, script);
            made.push_back(extension);
            return extension;
        });
        configure_extensions(host, kOneExtension);
        ASSERT_EQ(host.extensions().load_extensions("Ext"), ResultPair());
        // Changed only after the load has succeeded, so the failure hits the unload of a working
        // extension. It stays set for the load further down, which meets the same refusal.
        script.prepare_answer = c.prepare;

        EXPECT_EQ(host.extensions().unload_extension("Ext", false), c.prepare);
        {
            // The entry is read by reference inside the registry, so the mutex is held for as long
            // as it is used. The block ends the lock before the load below needs the registry.
            MutexLock const lock(host.domain_registry().mutex());
            DomainEntry const& kept = host.domain_registry().entries().at("Ext");
            EXPECT_EQ(kept.status, DomainEntryStatus::Online);
            EXPECT_EQ(kept.domain, made.at(0).lock());
        }
        EXPECT_EQ(made.at(0).lock()->state(), DomainState::Invalid);
        auto const shutdown_logs = sink.entries("EXTENSION_SHUTDOWN_FAIL");
        ASSERT_EQ(shutdown_logs.size(), logs + c.shutdown_logs);
        if (c.shutdown_logs > 0) {
            EXPECT_STREQ(shutdown_logs.back()["0"].get_string(), "Ext");
        }
        logs = shutdown_logs.size();

        // The load goes on with the failure as its running result: the new object takes the old one's place,
        // is not initialised, and the load ends Offline with that failure.
        EXPECT_EQ(host.extensions().load_extensions("Ext"), ResultPair(c.prepare));
        EXPECT_EQ(made.size(), 2u);
        EXPECT_TRUE(released(made.at(0)));
        // The one init belongs to the first load; the replacement object was created but never
        // initialised.
        EXPECT_EQ(script.inits, 1);
        auto const offline = host.get_loaded_domain_entry("Ext");
        ASSERT_TRUE(offline);
        EXPECT_EQ(offline->result, ResultPair(c.prepare));
    }
}

TEST_F(ExtensionLoading, an_unload_without_reload_leaves_nothing_of_the_domain) {
    configure(kOneExtension);
    script_.register_listeners = true;
    ASSERT_EQ(host_.extensions().load_extensions("Ext"), ResultPair());
    // These checks before the unload give the negative ones after it their meaning: each thing has
    // to be there first for its absence to show a removal.
    ASSERT_TRUE(host_.events().has_language_texts("Ext"));
    ASSERT_TRUE(files_->find_export_listener("Ext"));
    ASSERT_TRUE(files_->find_http_listener("Ext"));
    ASSERT_TRUE(files_->has_embedded_file("Extensions/Ext/page.html"));

    EXPECT_EQ(host_.extensions().unload_extension("Ext", false), ErrorValue::SUCCESS);
    EXPECT_EQ(script_.shutdown.domains, std::vector<std::string>{"Ext"});
    EXPECT_EQ(script_.prepares, 1);
    EXPECT_FALSE(host_.events().has_language_texts("Ext"));
    EXPECT_FALSE(files_->find_export_listener("Ext"));
    EXPECT_FALSE(files_->find_http_listener("Ext"));
    EXPECT_FALSE(files_->has_embedded_file("Extensions/Ext/page.html"));
    EXPECT_EQ(listener_count("Ext"), 0u);
    EXPECT_FALSE(entry("Ext"));
    EXPECT_EQ(host_.get_domain("Ext"), nullptr);
    // Nothing but the test holds the unloaded object any more.
    EXPECT_TRUE(released(made_.at(0)));
}

TEST_F(ExtensionLoading, a_reload_rebinds_the_listeners_of_the_name_to_the_new_object) {
    configure(kOneExtension);
    ASSERT_EQ(host_.extensions().load_extensions("Ext"), ResultPair());
    // A listener filed under the name by another domain survives the reload and follows the new object.
    Context const other(kServerDomain);
    class ConfigProbe final : public IOrvixSrvConfigListener {};
    ConfigProbe probe;
    // The third argument files the listener under Ext although the context belongs to the server
    // domain. That sets it apart from the listeners an extension registers for itself, which go
    // away with its unload.
    ASSERT_EQ(host_.register_listener(other, &probe, "Ext", nullptr), ErrorValue::SUCCESS);

    // A second load with an unchanged configuration is a reload: the old instance is unloaded and
    // the factory makes another one, number 1.
    ASSERT_EQ(host_.extensions().load_extensions("Ext"), ResultPair());
    ASSERT_EQ(script_.created, 2);
    auto const records = host_.get_listeners(ListenerType::Config, "Ext");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().domain, instance(1));
    EXPECT_TRUE(released(made_.at(0)));
}

TEST_F(ExtensionLoading, a_path_with_references_is_expanded_and_logged) {
    LogSink& sink = log_sink();
    std::filesystem::path const folder(extension_folder());
    // The variable gets the parent of the extension folder and the path adds the last folder name,
    // so the expansion has to lead back to extension_folder(). With a folder /tmp/x_ext, the
    // variable is /tmp and the configured path ends in "/x_ext".
    ASSERT_EQ(::setenv("ORVIX_LOADING_TEST_ROOT", folder.parent_path().c_str(), 1), 0);
    std::string const path = "@{ORVIX_LOADING_TEST_ROOT}/" + folder.filename().string();
    configure((R"({"Ext": {"NAME": "ExtLib", "PATH": ")" + path + R"(", "ENABLED": true}})").c_str());

    EXPECT_EQ(host_.extensions().load_extensions("Ext"), ResultPair());
    ::unsetenv("ORVIX_LOADING_TEST_ROOT");
    EXPECT_EQ(script_.directory, extension_folder());
    auto const logged = sink.entries("EXTENSION_PATH_EXPANDED");
    ASSERT_EQ(logged.size(), 1u);
    // Parameter "0" is the domain, "1" the path as configured with its reference, and "2" the
    // expanded path that the extension was also given.
    EXPECT_STREQ(logged[0]["0"].get_string(), "Ext");
    EXPECT_EQ(logged[0]["1"].get_string(), path);
    EXPECT_EQ(logged[0]["2"].get_string(), extension_folder());
}

// No .NET Framework exists here. The load gives up with the version, and the name is not left Pending
// behind it: a later load or unload of the name still gets through.
TEST_F(ExtensionLoading, an_extension_for_a_missing_dotnet_framework_fails_and_leaves_the_name_free) {
    LogSink& sink = log_sink();
    auto const folder =
        std::filesystem::temp_directory_path() / ("orvix_loading_" + std::to_string(::getpid()) + "_net");
    std::filesystem::create_directories(folder);
    // Only the Framework version is named, without dotNetTargetFramework, which is what makes the
    // extension one for the .NET Framework; with both named it would count as .NET, as the table
    // of the kind test shows.
    std::ofstream(folder / "Net.Config.json") << R"({"name": "Net", "dotNetTargetFrameworkVersion": "4.8"})";
    configure((R"({"Net": {"NAME": "Net", "PATH": ")" + folder.string() + R"(", "ENABLED": true}})").c_str());

    ResultPair const answer = host_.extensions().load_extensions("Net");
    EXPECT_EQ(answer.result(), ErrorValue::CRT_NOT_FOUND);
    EXPECT_STREQ(answer.text(), "4.8");
    // The load gives up before the factory is asked, so there is no object to clean up.
    EXPECT_EQ(script_.created, 0);
    auto const logged = sink.entries("RUNTIME_NOT_FOUND");
    ASSERT_FALSE(logged.empty());
    EXPECT_STREQ(logged.back()["0"].get_string(), "4.8");
    auto const left = entry("Net");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->status, DomainEntryStatus::Offline);

    // The entry left Offline does not block the name: the unload succeeds and erases it.
    EXPECT_EQ(host_.extensions().unload_extension("Net", false), ErrorValue::SUCCESS);
    EXPECT_FALSE(entry("Net"));
}

// Unknown here means without a registry entry. The configuration does name Ext with ENABLED true,
// and comparing the whole server configuration shows that this is still so after the call.
TEST_F(ExtensionLoading, disabling_an_unknown_name_answers_success_and_writes_nothing) {
    configure(kOneExtension);
    Value const before = server_config();
    EXPECT_EQ(host_.extensions().disable_extension("Ext"), ErrorValue::SUCCESS);
    EXPECT_EQ(server_config(), before);
    EXPECT_FALSE(entry("Ext"));
}

TEST_F(ExtensionLoading, a_remote_domain_is_erased_by_an_unload_without_reload_and_kept_pending_by_one_with_reload) {
    for (bool const reload : {false, true}) {
        SCOPED_TRACE(reload);
        host_.add_remote_domain("Remote");
        ASSERT_EQ(entry("Remote")->status, DomainEntryStatus::Online);

        EXPECT_EQ(host_.extensions().unload_extension("Remote", reload), ErrorValue::SUCCESS);
        auto const left = entry("Remote");
        EXPECT_EQ(left.has_value(), reload);
        // With reload the entry survives and still holds its domain object, now Unloading; without
        // it there is no entry left to look at.
        if (left) {
            EXPECT_EQ(left->status, DomainEntryStatus::Pending);
            EXPECT_EQ(left->domain->stored_state(), DomainState::Unloading);
        }
        // Taken only after entry(), which locks the same mutex itself. The erase then frees the
        // name, so the next pass adds its remote domain anew.
        MutexLock const lock(host_.domain_registry().mutex());
        host_.domain_registry().erase("Remote");
    }
}

// An unload that meets a pending load of an extension process makes its retrying start give up sooner.
TEST_F(ExtensionLoading, an_unload_that_meets_a_pending_extension_process_resets_its_retry) {
    // Counts the retry resets and answers everything else with fixed values; no process is
    // started.
    class Process final : public IExtensionProcess {
    public:
        ExtensionConfig* domain() override { return config; }
        void reset_retry() override { ++resets; }
        ErrorValue shutdown(Context const&) override { return ErrorValue::SUCCESS; }
        ResultPair status() const override { return {}; }
        bool debugger_attached() const override { return false; }
        void release_debugger_wait() override {}
        ExtensionConfig* config = nullptr;
        int resets = 0;
    };
    Process process;
    GuardedDomainData const data("Py", json_value(R"({"NAME": "Py", "ENABLED": true})"));
    auto const container = std::make_shared<Testing::IdleExtension>(data, &process);
    // The two refer to each other: the container takes the process pointer when it is constructed,
    // so the way back can only be set afterwards.
    process.config = container.get();
    {
        DomainEntry pending;
        pending.status = DomainEntryStatus::Pending;
        pending.domain = container;
        MutexLock const lock(host_.domain_registry().mutex());
        // The Pending entry is put in by hand, which gives the state of a running load without a
        // second thread or a real process.
        host_.domain_registry().upsert_domain_entry("Py", std::move(pending));
    }

    EXPECT_EQ(host_.extensions().unload_extension("Py", true), ErrorValue::FAIL);
    EXPECT_EQ(process.resets, 1);
    EXPECT_EQ(entry("Py")->status, DomainEntryStatus::Pending);
    // Apart from the reset, the refused unload leaves everything as it was: the entry is still
    // Pending and the container's state has not moved.
    EXPECT_EQ(container->stored_state(), DomainState::NotLoaded);
    MutexLock const lock(host_.domain_registry().mutex());
    // Removes the registry's reference to the container, which points at the local process object
    // that ends with this test.
    host_.domain_registry().erase("Py");
}

TEST(ExtensionKind, the_directory_and_the_manifest_choose_the_kind) {
    struct Case {
        std::vector<char const*> files;
        std::vector<char const*> folders;
        char const* manifest;
        ExtensionKind expected;
    };
    // Read together, the rows give the order of choice: main.py comes first, then main.ts, and
    // only without either does the manifest count. There dotNetTargetFramework wins over
    // dotNetTargetFrameworkVersion, an empty text counts as not set, and Native is what remains.
    Case const cases[] = {
        {{}, {}, "null", ExtensionKind::Native},
        {{}, {}, "{}", ExtensionKind::Native},
        {{"main.py"}, {}, "null", ExtensionKind::Python},
        {{"main.ts"}, {}, "null", ExtensionKind::Node},
        {{"main.py", "main.ts"}, {}, "null", ExtensionKind::Python},
        // Only a regular file counts.
        {{"main.ts"}, {"main.py"}, "null", ExtensionKind::Node},
        {{"main.ts"}, {}, R"({"dotNetTargetFramework": "net8.0"})", ExtensionKind::Node},
        {{}, {}, R"({"dotNetTargetFramework": "net8.0"})", ExtensionKind::DotNet},
        // Both named: .NET, and no Framework runtime is looked for.
        {{},
         {},
         R"({"dotNetTargetFramework": "net8.0", "dotNetTargetFrameworkVersion": "v4.8"})",
         ExtensionKind::DotNet},
        {{}, {}, R"({"dotNetTargetFrameworkVersion": "v4.8"})", ExtensionKind::DotNetFramework},
        {{}, {}, R"({"dotNetTargetFramework": "", "dotNetTargetFrameworkVersion": ""})", ExtensionKind::Native},
    };
    for (Case const& c : cases) {
        auto const index = &c - cases;
        SCOPED_TRACE(index);
        auto const directory = std::filesystem::temp_directory_path() /
                               ("orvix_kind_" + std::to_string(::getpid()) + "_" + std::to_string(index));
        std::filesystem::create_directories(directory);
        for (char const* file : c.files) std::ofstream(directory / file) << "\n";
        // This manifest names no framework; the one that takes part in the choice is the parsed
        // value handed to choose_extension_kind().
        std::ofstream(directory / "E.Config.json") << R"({"name": "E"})";
        // Creates real directories, so a folder named main.py exists on disk beside the file
        // main.ts and the row can show that it is passed over.
        for (char const* folder : c.folders) std::filesystem::create_directories(directory / folder);
        EXPECT_EQ(choose_extension_kind(directory.string(), json_value(c.manifest)), c.expected);
        std::filesystem::remove_all(directory);
    }
    // The version comes back as written, with its leading v. The empty path in the next check
    // means that no runtime was found for it, the condition under which the load of such an
    // extension gives up.
    EXPECT_EQ(dotnet_framework_version(json_value(R"({"dotNetTargetFrameworkVersion": "v4.8"})")), "v4.8");
    EXPECT_EQ(find_dotnet_framework_runtime("v4.8"), "");
}

}  // namespace
}  // namespace OrvixSrv
