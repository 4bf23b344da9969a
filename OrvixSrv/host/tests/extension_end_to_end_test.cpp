// A native extension configured in EXTENSIONS, end to end: the real test extension of tests/plugin/ (folder
// ORVIX_TEST_EXTENSION_DIR) loaded by a real host with the default library factory, its manifest and language
// files read, its listeners registered, and its configuration reached through the host in both directions;
// then unloaded until its library is gone from the process, and disabled through its entry.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"
#include "null_host.h"
#include "objects/json_schema.h"
#include "test_extension_files.h"

namespace OrvixSrv {
namespace {

using Testing::eventually;
using Testing::json_text;
using Testing::kTestExtensionDirectory;
using Testing::kTestExtensionName;
using Testing::no_signing_key;

constexpr char kManifestGuid[] = "5F0C6A2E-3B7D-4E1A-9C84-2D6B1E0F7A93";

constexpr std::string_view kEndToEndServerSchema = R"({
    "type": "object",
    "properties": {
        "REQUIREAUTH": {"type": "integer"},
        "SYMBOLS": {"type": "object", "additionalProperties": {
            "type": "object",
            "properties": {"ACCESS": {"type": "integer"}, "DOMAIN": {"type": "string"}, "MAPPING": {"type": "string"}},
            "additionalProperties": true}},
        "EXTENSIONS": {"type": "object", "additionalProperties": {
            "type": "object",
            "properties": {
                "NAME": {"type": "string"},
                "PATH": {"type": "string"},
                "ENABLED": {"type": "boolean"},
                "METADATA": {"type": "object", "additionalProperties": true}
            },
            "additionalProperties": false}}
    },
    "additionalProperties": false
})";

// What the extension reads (GREETING) and writes (LASTINIT, CHANGED, LASTEVENT, SHUTDOWN), and SETTINGS, below
// which its config listener hears changes.
constexpr std::string_view kEndToEndExtensionSchema = R"({
    "type": "object",
    "properties": {
        "GREETING": {"type": "string"},
        "SETTINGS": {"type": "object", "additionalProperties": {"type": "string"}},
        "LASTINIT": {"type": "object", "additionalProperties": true},
        "CHANGED": {"type": "string"},
        "LASTEVENT": {"type": "string"},
        "SHUTDOWN": {"type": "boolean"}
    },
    "additionalProperties": false
})";

// Whether the extension's library is mapped into the process: RTLD_NOLOAD finds it without loading it.
bool library_is_mapped() {
    std::string const path = std::string(kTestExtensionDirectory) + "/" + kTestExtensionName + ".so";
    void* const handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

using Testing::resting_host;

class ExtensionEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        initialize_api(&resting_host());
        // No session store exists, so the server must not require authentication. Every write of the
        // extension's configuration goes through the access check on its configuration symbol, which the
        // server configuration's SYMBOLS holds for every configured domain. The entry has no migration
        // version, so the initialisation maps the manifest's symbols into SYMBOLS through the change flow,
        // and the configuration symbol must come out of that with its domain and mapping.
        seed("OrvixSrv", server_schema_key("orvix:server"), kEndToEndServerSchema,
             std::string(R"({"REQUIREAUTH": 0,
                 "SYMBOLS": {"TestExtension.Config": {"ACCESS": 3, "DOMAIN": "TestExtension", "MAPPING": "Config"}},
                 "EXTENSIONS": {"TestExtension": {"NAME": "TestExtension", "PATH": ")") +
                 kTestExtensionDirectory + R"(", "ENABLED": true}}})");
        seed(kTestExtensionName, SchemaKey{"orvix:test-extension", kTestExtensionName}, kEndToEndExtensionSchema,
             R"({"GREETING": "hello", "SETTINGS": {"MODE": "slow"}})");
    }

    // The pool's queued commits run to their end while the extension and its host are still there.
    void TearDown() override {
        host_.threading().stop(5000, false);
        initialize_api(&resting_host());
    }

    // The domain's schema and configuration "default", in both copies of its store.
    void seed(char const* domain, SchemaKey const& key, std::string_view schema, std::string const& config) {
        Testing::seed_domain(host_, domain, key, schema, config);
    }

    void load() {
        ResultPair const loaded = host_.extensions().load_extensions(kTestExtensionName);
        ASSERT_EQ(loaded, ResultPair()) << static_cast<int32_t>(loaded.result()) << " " << loaded.text();
    }

    std::string value_of(char const* path, char const* domain = kTestExtensionName) {
        return json_text(host_.get_value(path, domain));
    }

    std::vector<std::string> registered_listeners() {
        std::vector<std::string> found;
        for (auto const& [type, label] :
             {std::pair{ListenerType::Config, "config"}, std::pair{ListenerType::Event, "event"},
              std::pair{ListenerType::Shutdown, "shutdown"}}) {
            for (Listener const& record : host_.get_listeners(type, kTestExtensionName)) {
                std::string line = std::string(label) + " " + record.name;
                if (record.config_settings) {
                    for (ConfigListenerSetting const& setting : *record.config_settings) {
                        for (std::string const& path : setting.paths)
                            line += " " + std::to_string(setting.flags) + ":" + path;
                    }
                }
                found.push_back(line);
            }
        }
        return found;
    }

    std::optional<DomainEntry> entry() {
        MutexLock const lock(host_.domain_registry().mutex());
        auto const found = host_.domain_registry().entries().find(kTestExtensionName);
        if (found == host_.domain_registry().entries().end()) return std::nullopt;
        return found->second;
    }

    ExtHost host_{&no_signing_key};
};

TEST_F(ExtensionEndToEnd, a_configured_library_loads_registers_its_listeners_and_writes_through_the_host) {
    ASSERT_FALSE(library_is_mapped());
    ASSERT_NO_FATAL_FAILURE(load());

    auto const loaded = entry();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->status, DomainEntryStatus::Online);
    EXPECT_EQ(loaded->result, ResultPair());
    EXPECT_EQ(loaded->extension_name, kTestExtensionName);
    EXPECT_EQ(loaded->path, kTestExtensionDirectory);
    EXPECT_EQ(loaded->guid, kManifestGuid);
    ASSERT_TRUE(loaded->domain);
    EXPECT_EQ(loaded->domain->state(), DomainState::Initialized);
    EXPECT_TRUE(library_is_mapped());

    DomainLanguageTexts const texts = host_.events().language_texts_of(kTestExtensionName);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts.at("en").at("GREETING_CHANGED").text, "The greeting is now {greeting}.");
    EXPECT_EQ(texts.at("de").at("GREETING_CHANGED").text, "Der Gruß lautet jetzt {greeting}.");

    EXPECT_EQ(registered_listeners(), (std::vector<std::string>{"config TestExtension 16:SETTINGS::*",
                                                                "event TestExtension", "shutdown TestExtension"}));

    // The initialisation migrated the entry and wrote SYMBOLS again; the configuration symbol still maps.
    EXPECT_EQ(value_of("EXTENSIONS::TestExtension::METADATA::migrationVersion", "OrvixSrv"), R"("1.14")");
    EXPECT_EQ(host_.config_handler().find_symbol_mapping("TestExtension.Config"), std::optional<std::string>("Config"));
    EXPECT_EQ(host_.config_handler().find_symbol_domain("TestExtension.Config"),
              std::optional<std::string>("TestExtension"));

    // Its init read GREETING through the host and wrote what it saw back into its own configuration.
    Value const init = host_.get_value("LASTINIT", kTestExtensionName);
    EXPECT_EQ(json_text(init["greeting"]), R"("hello")");
    EXPECT_EQ(json_text(init["absolutePath"]), "\"" + std::string(kTestExtensionDirectory) + "\"");
}

TEST_F(ExtensionEndToEnd, a_change_below_settings_reaches_the_config_listener_whose_answer_lands_in_the_configuration) {
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_EQ(value_of("CHANGED"), "null");

    Value const fast("fast");
    EXPECT_EQ(host_.set_config_value(Context(kTestExtensionName), "SETTINGS::MODE", &fast), ErrorValue::SUCCESS);
    EXPECT_EQ(value_of("SETTINGS::MODE"), R"("fast")");

    EXPECT_TRUE(eventually([&] { return value_of("CHANGED") == R"("SETTINGS::MODE")"; })) << value_of("CHANGED");
}

TEST_F(ExtensionEndToEnd, an_unload_calls_the_shutdown_listener_and_leaves_nothing_of_the_extension) {
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_TRUE(library_is_mapped());

    EXPECT_EQ(host_.extensions().unload_extension(kTestExtensionName, false), ErrorValue::SUCCESS);
    EXPECT_EQ(value_of("SHUTDOWN"), "true");
    EXPECT_FALSE(entry());
    EXPECT_EQ(host_.get_domain(kTestExtensionName), nullptr);
    EXPECT_TRUE(registered_listeners().empty());
    EXPECT_TRUE(host_.events().language_texts_of(kTestExtensionName).empty());
    EXPECT_FALSE(host_.events().has_language_texts(kTestExtensionName));
    // A task of the host pool that called into the extension may hold the domain object a moment longer;
    // the library goes with the last reference.
    EXPECT_TRUE(eventually([] { return !library_is_mapped(); }));
}

TEST_F(ExtensionEndToEnd, disabling_the_loaded_extension_writes_its_entry_through_the_access_check) {
    ASSERT_NO_FATAL_FAILURE(load());

    EXPECT_EQ(host_.extensions().disable_extension(kTestExtensionName), ErrorValue::SUCCESS);
    EXPECT_EQ(value_of("EXTENSIONS::TestExtension::ENABLED", "OrvixSrv"), "false");
    EXPECT_EQ(value_of("EXTENSIONS::TestExtension::NAME", "OrvixSrv"), R"("TestExtension")");
}

}  // namespace
}  // namespace OrvixSrv
