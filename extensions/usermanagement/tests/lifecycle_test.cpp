// Loading, the first notifications of the configuration and unloading.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "user_host.h"

namespace OrvixSrv::UserTesting {
namespace {

// Tests the built library at its edges: the two exported entry points, the handling of a starting
// HASH_ITERATIONS, and what registration leaves in the host. The first test opens the library
// directly with dlopen and calls the entry points by hand, while the others go through the
// fixture's host. There, load must come before a setting is changed or the listeners are read, and
// the background benchmark means a changed value has to be waited for.
TEST(EntryPoints, the_version_and_the_creation_refuse_null_pointers) {
    std::string const path = std::string(kDirectory) + "/" + kName + ".so";
    void* const library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto const version = reinterpret_cast<ExtGetApiVersionFunction>(::dlsym(library, kExtGetApiVersionEntry));
    auto const create = reinterpret_cast<ExtCreateFunction>(::dlsym(library, kExtCreateEntry));
    ASSERT_NE(version, nullptr);
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(version(nullptr), ErrorValue::INVALID_PARAMETER);
    int32_t written = 0;
    EXPECT_EQ(version(&written), ErrorValue::SUCCESS);
    EXPECT_EQ(written, 25);
    // This only has to be a non-null value for the call with the null host; the test does not
    // dereference it.
    IOrvixSrvExt* extension = reinterpret_cast<IOrvixSrvExt*>(&written);
    EXPECT_EQ(create(nullptr, &extension), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(create(&resting_host(), nullptr), ErrorValue::INVALID_PARAMETER);
    // Nothing but the two entry points is visible.
    EXPECT_EQ(::dlsym(library, "_ZN19OrvixUserManagement19OrvixUserManagement4initERKN8OrvixSrv7ContextERKNS1_5ValueE"),
              nullptr);
    ::dlclose(library);
}

// Loading is left to each test instead of a common SetUp, because the tests start from different
// configurations.
class Lifecycle : public LoadedExtension {
protected:
    // HASH_ITERATIONS as the extension leaves it after its first notification of the value `start`.
    int32_t iterations_after_start(char const* start, bool replaced) {
        // Starting from 0 makes either start value a real change, which the extension is then
        // notified of.
        load(R"({"USERS": {}, "HASH_ITERATIONS": 0})");
        // A fatal failure inside load returns only from load, so it has to be checked here. The -1
        // then fails the expectation of both callers.
        if (HasFatalFailure()) return -1;
        EXPECT_EQ(set("HASH_ITERATIONS", start), ErrorValue::SUCCESS);
        std::string const written = start;
        if (replaced) {
            // The comparison is between texts, so `start` must be spelled as the JSON output
            // spells the number; "0100000" would look replaced at once.
            EXPECT_TRUE(eventually([&] { return json_text(value("HASH_ITERATIONS")) != written; }));
        }
        // Let a benchmark that would still run finish before the value is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return value("HASH_ITERATIONS").get_int32();
    }
};

TEST_F(Lifecycle, a_low_start_value_is_replaced_by_the_benchmark) {
    // The benchmark's result depends on the machine, so only its lower bound can be tested.
    EXPECT_GE(iterations_after_start("100000", true), 210000);
}

TEST_F(Lifecycle, a_high_start_value_is_kept_without_a_benchmark) {
    EXPECT_EQ(iterations_after_start("500000", false), 500000);
}

TEST_F(Lifecycle, the_listeners_are_registered_at_init_and_gone_after_the_unload) {
    ASSERT_NO_FATAL_FAILURE(load(R"({"USERS": {}})"));
    std::vector<std::string> found;
    for (ListenerType const type :
         {ListenerType::Config, ListenerType::Auth, ListenerType::Request, ListenerType::Shutdown}) {
        for (Listener const& record : host_.get_listeners(type, kName)) {
            // Each listener becomes one line: its type number and, for a configuration listener, a
            // flags:path pair for each path. "0 19:*" is thus type 0 with flags 19 on the path
            // "*".
            std::string line = std::to_string(static_cast<int>(type));
            if (record.config_settings) {
                for (ConfigListenerSetting const& setting : *record.config_settings) {
                    for (std::string const& path : setting.paths)
                        line += " " + std::to_string(setting.flags) + ":" + path;
                }
            }
            found.push_back(line);
        }
    }
    // The order is that of the loop over the types, not of their numbers. Comparing the whole list
    // also catches a listener that was registered twice.
    EXPECT_EQ(found, (std::vector<std::string>{"0 19:*", "8", "3", "6"}));
    EXPECT_EQ(host_.extensions().unload_extension(kName, false), ErrorValue::SUCCESS);
    // A listener left behind would let the host call into a library that has been unloaded.
    for (ListenerType const type :
         {ListenerType::Config, ListenerType::Auth, ListenerType::Request, ListenerType::Shutdown}) {
        EXPECT_TRUE(host_.get_listeners(type, kName).empty());
    }
}

}  // namespace
}  // namespace OrvixSrv::UserTesting
