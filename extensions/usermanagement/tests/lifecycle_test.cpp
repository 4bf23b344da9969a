// Loading, the first notifications of the configuration and unloading.

#include <gtest/gtest.h>

#include "user_host.h"

namespace OrvixSrv::UserTesting {
namespace {

class Lifecycle : public LoadedExtension {
protected:
    // HASH_ITERATIONS as the extension leaves it after its first notification of the value `start`.
    int32_t iterations_after_start(char const* start, bool replaced) {
        load(R"({"USERS": {}, "HASH_ITERATIONS": 0})");
        if (HasFatalFailure()) return -1;
        EXPECT_EQ(set("HASH_ITERATIONS", start), ErrorValue::SUCCESS);
        std::string const written = start;
        if (replaced) {
            EXPECT_TRUE(eventually([&] { return json_text(value("HASH_ITERATIONS")) != written; }));
        }
        // Let a benchmark that would still run finish before the value is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return value("HASH_ITERATIONS").get_int32();
    }
};

TEST_F(Lifecycle, a_low_start_value_is_replaced_by_the_benchmark) {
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
    EXPECT_EQ(found, (std::vector<std::string>{"0 19:*", "8", "3", "6"}));
    EXPECT_EQ(host_.unload_extension(kName, false), ErrorValue::SUCCESS);
    for (ListenerType const type :
         {ListenerType::Config, ListenerType::Auth, ListenerType::Request, ListenerType::Shutdown}) {
        EXPECT_TRUE(host_.get_listeners(type, kName).empty());
    }
}

}  // namespace
}  // namespace OrvixSrv::UserTesting
