// Native extension libraries as the server loads them: the real test extensions of tests/plugin/ (built like
// delivered ones, in the folder ORVIX_TEST_EXTENSION_DIR) against a small host that records what the
// extension asks of it and answers the server configuration's SHUTDOWNTIMEOUT and DEFAULTLOCALE.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/environment.h"
#include "OrvixSrv/Time.h"
#include "extension_entry.h"
#include "host/data_provider.h"
#include "host/extension_dll.h"
#include "json_values.h"
#include "null_host.h"
#include "test_extension_files.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;
using Testing::kTestExtensionDirectory;

// The domain the libraries under test are created for. make_dll uses it by default, and
// RecordingHost::set_config_value refuses a context of another domain, so a test that builds its
// own Context must pass this name for the extension's writes to land.
constexpr char kDomain[] = "TestDomain";

// The full path of a test library, for example "TestExtension" becomes kTestExtensionDirectory +
// "/TestExtension.so". The missing-library test looks for this exact spelling in the loader's
// message.
std::string library_path(std::string const& name) { return std::string(kTestExtensionDirectory) + "/" + name + ".so"; }

// Whether the library is mapped into the process: RTLD_NOLOAD finds it without loading it.
bool library_is_mapped(std::string const& name) {
    // A hit raises the library's reference count, so the handle is closed again below. Without
    // that the check itself would keep the library mapped, and each later check that it is gone
    // would fail.
    void* const handle = ::dlopen(library_path(name).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

// One register_listener call as the host saw it. The listener is a plain pointer that this record
// does not own, so use it only before the extension is unloaded.
struct Registration {
    ListenerType type;
    std::string name;
    std::string settings;
    IOrvixSrvListener* listener;
};

// Records registrations and the extension's configuration; reads the server configuration from a map.
class RecordingHost final : public Testing::NullHost, public IDataProvider {
public:
    using NullHost::register_listener;
    ErrorValue register_listener(Context const&, IOrvixSrvListener* listener, char const* name,
                                 Value const* settings) override {
        // A null name or null settings is kept as an empty string. The settings are turned into
        // JSON text at once, so a test can compare them without holding on to the caller's Value.
        registrations.push_back(
            {listener->type(), name != nullptr ? name : "", settings != nullptr ? json_text(*settings) : "", listener});
        return ErrorValue::SUCCESS;
    }
    // Only counts the call. The entry in registrations stays, so a test compares the count with
    // the number of registrations rather than expecting the list to shrink.
    void unregister_listener(Context const&, IOrvixSrvListener*) override { ++unregistered; }
    ErrorValue set_config_value(Context const& context, char const* path, Value const* value) override {
        // A write made under a wrong context shows up as an error here instead of silently filling
        // the map.
        if (std::string(context.domain()) != kDomain) return ErrorValue::INVALID_PARAMETER;
        // A null value removes the key, after which get_config_value answers an empty Value, as it
        // does for a key that was never set.
        if (value == nullptr) {
            config.erase(path);
        } else {
            config[path] = *value;
        }
        return ErrorValue::SUCCESS;
    }
    // Looks up the whole name as one key. "SETTINGS::COLOR" is not split at "::", so a value
    // stored under "SETTINGS" would not be found through it.
    Value get_config_value(Context const&, char const* name) override {
        auto const found = config.find(name);
        return found != config.end() ? found->second : Value();
    }
    Value get_value(char const* name, char const* domain) override {
        // Only the server's own domain has values here. A question about another domain gets an
        // empty Value, even if config holds the name.
        if (std::string(domain) != "OrvixSrv") return Value();
        auto const found = server_config.find(name);
        return found != server_config.end() ? found->second : Value();
    }
    int64_t shutdown_timeout_ms() const override { return shutdown_timeout.count(); }

    // The host is shared by the tests of the process, so whatever one test leaves behind would be
    // counted in the next. Add new recorded state here as well.
    void reset() {
        registrations.clear();
        unregistered = 0;
        config.clear();
        server_config.clear();
        shutdown_timeout = std::chrono::milliseconds::zero();
    }

    std::vector<Registration> registrations;
    int unregistered = 0;
    std::map<std::string, Value> config;
    std::map<std::string, Value> server_config;
    std::chrono::milliseconds shutdown_timeout{0};
};

// The process-wide host pointer is never cleared, so the host it points to lives as long as the process.
RecordingHost& recording_host() {
    static RecordingHost* const host = new RecordingHost;
    return *host;
}

// Builds an ExtensionDll from an entry like one in EXTENSIONS, without loading it; the test calls
// load itself. An empty extension name leaves NAME out of the entry altogether, and an empty
// domain on top of that gives load no name to work with.
std::shared_ptr<ExtensionDll> make_dll(std::string const& extension_name, std::string const& domain = kDomain) {
    Value entry;
    entry.ensure_object().insert("ENABLED", Value(true));
    if (!extension_name.empty()) entry.ensure_object().insert("NAME", extension_name.c_str());
    GuardedDomainData const data(domain, std::move(entry));
    return std::make_shared<ExtensionDll>(data);
}

// Gives each test a cleared recording host, with the API initialised to it, and puts PATH back
// afterwards, because load and several tests change PATH for the whole process.
class ExtensionDllTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_.reset();
        initialize_api(&host_);
        saved_path_ = Environment::get("PATH");
    }
    // Runs even when an ASSERT has ended the test body early, so a changed PATH does not leak into
    // the next test.
    void TearDown() override { Environment::set("PATH", saved_path_, true); }

    RecordingHost& host_ = recording_host();
    std::string saved_path_;
};

TEST_F(ExtensionDllTest, load_checks_the_entry_point_contract_and_frees_a_refused_library) {
    struct Case {
        char const* library;
        ErrorValue result;
        std::string text;
        // The object a failing ext_create left behind is destroyed, and unregisters its four listeners.
        int unregistered;
    };
    // Each library breaks one step of the contract, apart from the first, which loads. The server
    // is version 25.0: the same major with a newer minor (25.1) is refused, and so is another
    // major (24.0), each with its own text.
    std::vector<Case> const cases = {
        {"TestExtension", ErrorValue::SUCCESS, "", 0},
        {"TestExtensionMinor", ErrorValue::INTERFACE_VERSION,
         "The extension requires the newer API minor version 25.1, but this server provides 25.0. Please update "
         "the server.",
         0},
        {"TestExtensionMajor", ErrorValue::INTERFACE_VERSION,
         "The extension was built against API major version 24 (24.0), which is incompatible with the API version "
         "of this server (25.0). Please update the extension to the newest version.",
         0},
        {"TestExtensionSilent", ErrorValue::INTERFACE_VERSION, "The extension did not report an API version.", 0},
        {"TestExtensionNoCreate", ErrorValue::INTERFACE_VERSION,
         "The extension reported a compatible API version but does not export 'ext_create'.", 0},
        {"TestExtensionNullObject", ErrorValue::INTERFACE_POINTER, "Not a valid HMI server extension.", 0},
        {"TestExtensionCreateFails", ErrorValue::EXTENSION_LOAD, "Creating the extension failed with error 2049.", 6},
        // A missing import is what an extension built for another interface version runs into.
        {"TestExtensionMissingImport", ErrorValue::INTERFACE_VERSION, "", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.library);
        // Needed for each case, not just each test: the six unregistrations of
        // TestExtensionCreateFails would otherwise still be counted in the case after it, which
        // expects none.
        host_.reset();
        auto const dll = make_dll(c.library);
        ResultPair const result = dll->load(&host_, kTestExtensionDirectory);
        EXPECT_EQ(result.result(), c.result);
        EXPECT_EQ(result.text(), c.text);
        EXPECT_EQ(host_.unregistered, c.unregistered);
        if (c.result == ErrorValue::SUCCESS) {
            EXPECT_EQ(dll->api_version(), kApiVersion);
            EXPECT_EQ(dll->stored_state(), DomainState::Loaded);
            EXPECT_TRUE(library_is_mapped(c.library));
            // Brings the successful case to the same end state as the refused ones, so the checks
            // below hold for both.
            dll->unload_library();
        } else {
            EXPECT_EQ(dll->stored_state(), DomainState::NotLoaded);
        }
        // The dll object still exists here, so these checks show that load or unload_library
        // released the library, not the destructor.
        EXPECT_EQ(dll->api_version(), -1);
        EXPECT_FALSE(dll->has_library());
        EXPECT_FALSE(library_is_mapped(c.library));
        // With no library there is nothing to ask for a text, so the name is empty.
        EXPECT_EQ(std::string(dll->error_string(ErrorValue::FAIL).name()), "");
    }
}

TEST_F(ExtensionDllTest, load_refuses_missing_names_and_reports_the_loaders_text) {
    ResultPair const unnamed = make_dll("", "")->load(&host_, kTestExtensionDirectory);
    EXPECT_EQ(unnamed.result(), ErrorValue::INVALID_PARAMETER);
    EXPECT_STREQ(unnamed.text(), "Empty extension and domain name.");

    ResultPair const missing = make_dll("NoSuchExtension")->load(&host_, kTestExtensionDirectory);
    EXPECT_EQ(missing.result(), ErrorValue::UNEXPECTED);
    // The loader's wording is not fixed, so only the path it must mention is checked.
    EXPECT_NE(std::string(missing.text()).find(library_path("NoSuchExtension")), std::string::npos) << missing.text();
}

TEST_F(ExtensionDllTest, init_runs_the_extension_in_the_default_locale_and_its_listeners_reach_the_host) {
    host_.config["GREETING"] = Value("hello");
    // Differs from the session's "fr" below, so the test can tell which locale the extension ran
    // in: LASTINIT must record "de-DE", and the session must be back at "fr" once init has
    // returned.
    host_.server_config["DEFAULTLOCALE"] = Value("de-DE");
    auto const dll = make_dll("TestExtension");
    ASSERT_EQ(dll->load(&host_, kTestExtensionDirectory).result(), ErrorValue::SUCCESS);

    Context context(kDomain);
    context.session().set_locale("fr");
    Value const init_data = json_value(R"({"absolutePath":"/ext/TestExtension","creatorMode":false})");
    ResultPair const result = dll->init(context, init_data);
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS) << result.text();
    EXPECT_STREQ(context.session().locale(), "fr");
    EXPECT_EQ(json_text(host_.config["LASTINIT"]),
              R"({"absolutePath":"/ext/TestExtension","greeting":"hello","locale":"de-DE"})");

    // An ASSERT, because the lines below index up to element 5. They also rely on the extension
    // registering its listeners in this order.
    ASSERT_EQ(host_.registrations.size(), 6u);
    EXPECT_EQ(host_.registrations[0].type, ListenerType::Config);
    EXPECT_EQ(host_.registrations[0].settings, R"([{"flags":16,"paths":["SETTINGS::*"]}])");
    EXPECT_EQ(host_.registrations[1].type, ListenerType::Event);
    EXPECT_EQ(host_.registrations[2].type, ListenerType::Shutdown);
    EXPECT_EQ(host_.registrations[3].type, ListenerType::Request);
    EXPECT_EQ(host_.registrations[4].type, ListenerType::AlarmProvider);
    EXPECT_EQ(host_.registrations[5].type, ListenerType::EventLocalization);

    // The host receives listeners as the base interface, so the cast shows that each one really
    // implements the interface its type promises.
    auto* config = dynamic_cast<IOrvixSrvConfigListener*>(host_.registrations[0].listener);
    auto* events = dynamic_cast<IOrvixSrvEventListener*>(host_.registrations[1].listener);
    auto* shutdown = dynamic_cast<IOrvixSrvShutdownListener*>(host_.registrations[2].listener);
    ASSERT_NE(config, nullptr);
    ASSERT_NE(events, nullptr);
    ASSERT_NE(shutdown, nullptr);
    // The test calls the listeners directly, as a host would. Each writes what it heard into the
    // configuration through the host, under CHANGED, LASTEVENT and SHUTDOWN, which is checked
    // below.
    EXPECT_EQ(config->on_change(context, "SETTINGS::COLOR", "").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(events->on_change(context, Event(context, "SomethingHappened"), String()), ErrorValue::SUCCESS);
    EXPECT_EQ(shutdown->on_shutdown(context), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(host_.config["CHANGED"]), R"("SETTINGS::COLOR")");
    EXPECT_EQ(json_text(host_.config["LASTEVENT"]), R"("SomethingHappened")");
    EXPECT_EQ(json_text(host_.config["SHUTDOWN"]), "true");

    // While the library is loaded the text comes from the extension itself; after the unload the
    // same call answers an empty name.
    EXPECT_EQ(std::string(dll->error_string(static_cast<ErrorValue>(4711)).name()), "test extension error 4711");

    // Ends the use of config, events and shutdown: the six unregistrations counted next show that
    // the listeners behind these pointers have gone.
    dll->unload_library();
    EXPECT_EQ(host_.unregistered, 6);
    EXPECT_EQ(dll->api_version(), -1);
    EXPECT_FALSE(library_is_mapped("TestExtension"));
    EXPECT_EQ(std::string(dll->error_string(ErrorValue::FAIL).name()), "");
}

TEST_F(ExtensionDllTest, a_failed_init_destroys_the_object_and_frees_the_library) {
    auto const dll = make_dll("TestExtension");
    ASSERT_EQ(dll->load(&host_, kTestExtensionDirectory).result(), ErrorValue::SUCCESS);

    ResultPair const failed = dll->init(Context(kDomain), json_value(R"({"failInit":true})"));
    EXPECT_EQ(failed.result(), ErrorValue::FAIL);
    EXPECT_STREQ(failed.text(), "init refused as asked");
    // The six listeners were registered before init failed, so the failure must take all of them
    // back, as an ordinary unload does.
    EXPECT_EQ(host_.unregistered, 6);
    EXPECT_EQ(dll->api_version(), -1);
    EXPECT_FALSE(dll->has_library());
    EXPECT_FALSE(library_is_mapped("TestExtension"));

    // Without an extension object there is nothing to initialise.
    ResultPair const again = dll->init(Context(kDomain), Value());
    // A failed init cannot simply be repeated on the same object: the library is gone, and init
    // does not load it again.
    EXPECT_EQ(again.result(), ErrorValue::EXTENSION_LOAD);
    EXPECT_STREQ(again.text(), "");
}

TEST_F(ExtensionDllTest, add_directory_to_path_puts_a_directory_first_once) {
    // Ends with a separator, since the expected value of the relative case joins it directly to
    // "ext/lib".
    std::string const program = File::application_directory();
    struct Case {
        char const* name;
        std::optional<std::string> path;
        std::string directory;
        std::string expected;
    };
    // Entries are compared whole: "/x" is not found in "/a:/xy" and goes in front, while in
    // "/a:/x" it is found and keeps its place at the end. A directory with a ':' would split into
    // two entries, so PATH stays unchanged.
    std::vector<Case> const cases = {
        {"prepended", "/a:/b", "/x", "/x:/a:/b"},
        {"already first", "/x:/a", "/x", "/x:/a"},
        {"already last", "/a:/x", "/x", "/a:/x"},
        {"the only entry", "/x", "/x", "/x"},
        {"a longer entry is another directory", "/a:/xy", "/x", "/x:/a:/xy"},
        {"a leading separator is not doubled", ":/a", "/x", "/x:/a"},
        // An empty entry of PATH would stand for the working directory, so none is left behind.
        {"no PATH", std::nullopt, "/x", "/x"},
        {"a ':' cannot be one entry", "/a", "/x:/y", "/a"},
        {"relative to the program", "/a", "ext/lib", program + "ext/lib:/a"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // An unset PATH is a case of its own, distinct from an empty string, so the variable is
        // removed rather than set to "".
        if (c.path) {
            ASSERT_EQ(::setenv("PATH", c.path->c_str(), 1), 0);
        } else {
            ASSERT_EQ(::unsetenv("PATH"), 0);
        }
        // True also where PATH is left as it was, so the result does not tell whether an entry was
        // added.
        EXPECT_TRUE(add_directory_to_path(c.directory));
        EXPECT_EQ(Environment::get("PATH"), c.expected);
    }
}

TEST_F(ExtensionDllTest, load_puts_the_extension_directory_on_path_once_and_resolves_it_below_the_program) {
    std::string const directory = kTestExtensionDirectory;
    ASSERT_EQ(::setenv("PATH", "/a:/b", 1), 0);
    // The second round finds the directory already first in PATH, so one entry remains. PATH is
    // not restored when a dll object goes.
    for (int round = 0; round < 2; ++round) {
        auto const dll = make_dll("TestExtension");
        EXPECT_EQ(dll->load(&host_, directory).result(), ErrorValue::SUCCESS);
    }
    EXPECT_EQ(Environment::get("PATH"), directory + ":/a:/b");

    // No directory of its own: PATH stays as it is, and the library is looked for beside the program.
    for (char const* none : {"", "\\"}) {
        SCOPED_TRACE(none);
        ASSERT_EQ(::setenv("PATH", "/a:/b", 1), 0);
        EXPECT_EQ(make_dll("TestExtension")->load(&host_, none).result(), ErrorValue::UNEXPECTED);
        EXPECT_EQ(Environment::get("PATH"), "/a:/b");
    }

    // The test extensions lie in "test-extensions" below the program's directory, not the working one.
    std::string const program = File::application_directory();
    // The relative load below only reaches the test libraries if this holds, so the test stops
    // here when the build puts them elsewhere.
    ASSERT_EQ(directory, program + "test-extensions");
    ASSERT_EQ(::setenv("PATH", "/a", 1), 0);
    auto const relative = make_dll("TestExtension");
    EXPECT_EQ(relative->load(&host_, "test-extensions").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(Environment::get("PATH"), program + "test-extensions:/a");
}

TEST(ExtensionEntryTest, check_api_version_splits_major_and_minor) {
    struct Case {
        uint32_t version;
        ErrorValue result;
        std::string text;
    };
    std::string const no_version = "The extension did not report an API version.";
    // The low 16 bits are the major version and the high 16 the minor: 0x00010019 is major 0x19 =
    // 25 and minor 1, and 0x0003001A is 26.3. 0xFFFF in either half counts as no version at all.
    std::vector<Case> const cases = {
        {25, ErrorValue::SUCCESS, ""},
        {0x00010019, ErrorValue::INTERFACE_VERSION,
         "The extension requires the newer API minor version 25.1, but this server provides 25.0. Please update "
         "the server."},
        {0x0003001A, ErrorValue::INTERFACE_VERSION,
         "The extension was built against API major version 26 (26.3), which is incompatible with the API version "
         "of this server (25.0). Please update the extension to the newest version."},
        {0xFFFFFFFF, ErrorValue::INTERFACE_VERSION, no_version},
        {0xFFFF0019, ErrorValue::INTERFACE_VERSION, no_version},
        {0x0000FFFF, ErrorValue::INTERFACE_VERSION, no_version},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.version);
        // The entry point reports a signed number, so 0xFFFFFFFF arrives as -1, the value that
        // stands for no version.
        auto const version = static_cast<int32_t>(c.version);
        ResultPair const result = check_api_version(&version);
        EXPECT_EQ(result.result(), c.result);
        EXPECT_EQ(result.text(), c.text);
    }
}

// Writes a compatible version and still reports failure, so the test shows that the returned code
// decides and not the number.
ErrorValue refusing_version_entry(int32_t* version) {
    *version = 25;
    return ErrorValue::INVALID_PARAMETER;
}

TEST(ExtensionEntryTest, check_api_entry_names_the_missing_export_and_the_failing_code) {
    // Starts at a valid version so that the reset to -1 is visible; a stale 25 would otherwise
    // pass for an answer.
    int32_t version = 25;
    ResultPair const missing = check_api_entry(nullptr, "StorageVersionEntry", &version);
    EXPECT_EQ(missing.result(), ErrorValue::INTERFACE_VERSION);
    EXPECT_STREQ(missing.text(),
                 "The extension does not export 'StorageVersionEntry' and therefore does not implement the API "
                 "entry-point contract of this server. Please update the extension to the newest version.");
    EXPECT_EQ(version, -1);

    ResultPair const failed = check_api_entry(&refusing_version_entry, kExtGetApiVersionEntry, &version);
    EXPECT_EQ(failed.result(), ErrorValue::INTERFACE_VERSION);
    // 269 is the numeric value of the INVALID_PARAMETER the entry returned. The caller gets
    // INTERFACE_VERSION, and the original code survives only in this text.
    EXPECT_STREQ(failed.text(), "Querying the API version of the extension failed with error 269.");
}

// Tests prepare_unload on an object whose library is never loaded; holding its call gate takes the
// place of a call running inside the extension.
class PrepareUnloadTest : public ExtensionDllTest {
protected:
    // Call it from the test body: SetUp resets the host and would set an earlier value back to
    // zero.
    void set_shutdown_timeout(std::chrono::milliseconds limit) { host_.shutdown_timeout = limit; }

    // Created with the fixture, before SetUp initialises the API with the host.
    std::shared_ptr<ExtensionDll> dll_ = make_dll("TestExtension");
};

TEST_F(PrepareUnloadTest, a_call_inside_the_extension_times_out_at_once_without_a_shutdown_timeout) {
    set_shutdown_timeout(std::chrono::milliseconds::zero());
    CallGate& gate = dll_->call_gate();
    // Held by the thread that calls prepare_unload, so nothing can release it during the wait and
    // only the time limit ends the call.
    gate.lock_shared();
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(dll_->prepare_unload(), ErrorValue::SESSION_TIMEOUT);
    // At once, not after a default timeout of its own (the host's is ten seconds).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // A timed-out attempt leaves the object open, which is what lets the second attempt below
    // succeed once the call has left.
    EXPECT_FALSE(dll_->closed());
    gate.unlock_shared();

    EXPECT_EQ(dll_->prepare_unload(), ErrorValue::SUCCESS);
    EXPECT_TRUE(dll_->closed());
}

TEST_F(PrepareUnloadTest, waits_within_the_shutdown_timeout_for_a_call_to_leave) {
    set_shutdown_timeout(std::chrono::seconds(30));
    CallGate& gate = dll_->call_gate();
    gate.lock_shared();
    // The gate is taken on the test's thread and released on this one, so CallGate must allow a
    // release by another thread. The 50 ms are far below the 30 second limit, which leaves room
    // for a slow machine.
    std::thread leaving([&gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.unlock_shared();
    });
    // An EXPECT, not an ASSERT: returning before the join would destroy a joinable std::thread and
    // end the process.
    EXPECT_EQ(dll_->prepare_unload(), ErrorValue::SUCCESS);
    leaving.join();
    EXPECT_TRUE(dll_->closed());
}

}  // namespace
}  // namespace OrvixSrv
