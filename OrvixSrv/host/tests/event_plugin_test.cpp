// Events with the real test extension of tests/plugin/ loaded as the server loads it: its localization
// listener makes the texts of its events, and its alarm provider and event listener take part in a reset of
// its temporary events (what its listener receives lands in its configuration).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_test_support.h"
#include "null_host.h"
#include "test_extension_files.h"

namespace OrvixSrv {
namespace {

using Testing::EventRecorder;
using Testing::eventually;
using Testing::json_text;
using Testing::kTestExtensionDirectory;
using Testing::kTestExtensionName;

// Leaves the configuration open to further members. GREETING is seeded below, and RECEIVED is
// where the reset test looks for what the extension was told.
constexpr std::string_view kPluginExtensionSchema = R"({
    "type": "object",
    "properties": {
        "GREETING": {"type": "string"},
        "LASTINIT": {"type": "object", "additionalProperties": true},
        "RECEIVED": {"type": "object", "additionalProperties": true}
    },
    "additionalProperties": true
})";

using Testing::resting_host;

// Stands for the other domain's side of the exchange: its two alarms are the "count":2 that the
// extension records.
class AlarmList final : public IOrvixSrvAlarmProviderListener {
public:
    ErrorValue on_initial_list_events(Context const&, Value& events) override {
        for (char const* name : {"B1", "B2"}) {
            // Appends to the list it is given, with both alarms made in domain B.
            events.get_vector().push_back() = Value(static_cast<ConstAlarmView>(Alarm(Context("B"), name)));
        }
        return ErrorValue::SUCCESS;
    }
};

class PluginEvents : public Testing::EventHostFixture {
protected:
    void SetUp() override {
        // The API gets a host before anything is seeded or loaded, and before the base fixture
        // does its own set-up.
        initialize_api(&resting_host());
        Testing::EventHostFixture::SetUp();
        // Written after the base set-up, which has already seeded the same domain with the plain
        // event configuration. The raw string is split so that the extension's directory can be
        // put into PATH.
        seed(kServerDomain, server_schema_key("orvix:server"), R"({"type": "object"})",
             std::string(R"({"REQUIREAUTH": 0,
                 "SYMBOLS": {"TestExtension.Config": {"ACCESS": 3, "DOMAIN": "TestExtension", "MAPPING": "Config"}},
                 "EXTENSIONS": {"TestExtension": {"NAME": "TestExtension", "PATH": ")") +
                 kTestExtensionDirectory + R"(", "ENABLED": true, "METADATA": {"migrationVersion": "1.14"}}}})");
        seed(kTestExtensionName, SchemaKey{"orvix:test-extension", kTestExtensionName}, kPluginExtensionSchema,
             R"({"GREETING": "hello"})");
        // Comes last because the extension is found by its entry in the server configuration and
        // has its own domain seeded by then.
        ResultPair const loaded = host_.extensions().load_extensions(kTestExtensionName);
        // A default ResultPair stands for success; on failure the loader's text is printed.
        ASSERT_EQ(loaded, ResultPair()) << loaded.text();
    }
    void TearDown() override {
        // Stops the host's threads before the API is switched back to the resting host. The
        // fixture's host still exists at this point, as its members are destroyed only after
        // TearDown().
        Testing::EventHostFixture::TearDown();
        initialize_api(&resting_host());
    }

    void seed(char const* domain, SchemaKey const& key, std::string_view schema, std::string const& config) {
        Testing::seed_domain(host_, domain, key, schema, config);
    }
    // Gives the value as JSON text, so a comparison depends on the order of its keys.
    std::string value_of(char const* path) { return json_text(host_.get_value(path, kTestExtensionName)); }
};

TEST_F(PluginEvents, the_extensions_localization_listener_makes_the_texts_of_its_events) {
    auto const german = connect(1, "de");
    auto const english = connect(2, "en");
    ASSERT_EQ(subscribe(german, 1, nullptr), ErrorValue::SUCCESS);
    ASSERT_EQ(subscribe(english, 2, nullptr), ErrorValue::SUCCESS);
    send(message(kTestExtensionName, Severity::Info, "PLUGIN_TEXT"));
    // It refuses this key: every locale is left without a text and shows the key.
    send(message(kTestExtensionName, Severity::Info, "OTHER"));
    // The lines are read without waiting, unlike those of an asynchronous listener. Each
    // connection sees the two events in the order they were sent.
    EXPECT_EQ(german->lines(),
              (std::vector<std::string>{
                  "1 '' type 2 OrvixSrv.SubscribeEvents TestExtension.PLUGIN_TEXT 'plugin de' session ''",
                  "1 '' type 2 OrvixSrv.SubscribeEvents TestExtension.OTHER 'OTHER' session ''"}));
    EXPECT_EQ(english->lines(),
              (std::vector<std::string>{
                  "2 '' type 2 OrvixSrv.SubscribeEvents TestExtension.PLUGIN_TEXT 'plugin en' session ''",
                  "2 '' type 2 OrvixSrv.SubscribeEvents TestExtension.OTHER 'OTHER' session ''"}));

    Context caller;
    caller.session().set_locale("de-AT");
    Message object = message(kTestExtensionName, Severity::Info, "PLUGIN_TEXT");
    // The listener is asked for the caller's full locale; de-AT is not cut down to de on the way.
    EXPECT_STREQ(host_.localize(caller, &object).name(), "plugin de-AT");
    // Its language file's text comes first, and with its placeholder filled.
    Message greeting = message(kTestExtensionName, Severity::Info, "GREETING_CHANGED", R"({"greeting": "hi"})");
    // The listener's text would have begun with "plugin", so this result shows that it was not
    // used.
    EXPECT_STREQ(host_.localize(caller, &greeting).name(), "Der Gruß lautet jetzt hi.");
}

TEST_F(PluginEvents, a_reset_exchanges_the_extensions_alarms_with_another_domain) {
    add_domain("B");
    AlarmList provider;
    EventRecorder recorder;
    // Two listeners of different kinds are registered for one domain: the first supplies alarms,
    // the second records what comes in.
    listen("B", provider);
    listen("B", recorder);

    ASSERT_EQ(host_.reset_temporary_events(Context(kTestExtensionName)), ErrorValue::SUCCESS);
    // Read from the registry, as the id belongs to the loaded instance and cannot be written into
    // the expectation.
    std::string const id = instance_id(kTestExtensionName);
    // The calls reach the recorder from another thread, so the order is compared only once both
    // are there.
    ASSERT_TRUE(eventually([&] { return recorder.count() == 2; }));
    // The extension's own provider contributes one alarm, hence the 1. It arrives under the
    // extension's instance id and ahead of the reset notice, whose id is empty.
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"receive TestExtension [" + id + "] 1",
                                                          "change OrvixSrv.TEMPORARY_EVENTS_RESET []"}));
    // The opposite direction needs its own wait: B's two alarms reach the extension independently
    // of what the recorder has seen.
    EXPECT_TRUE(eventually([&] { return value_of("RECEIVED") == R"({"count":2,"from":"B","id":")" + id + R"("})"; }))
        << value_of("RECEIVED");
}

}  // namespace
}  // namespace OrvixSrv
