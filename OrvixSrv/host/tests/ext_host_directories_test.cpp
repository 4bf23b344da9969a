// Extension directories through the overrides and the configured PATH, files in them, the host's reads of
// manifest data and of single server values, and the flood-protection settings.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Helper/directory.h"
#include "Helper/environment.h"
#include "config/extension_config.h"
#include "fake_domain.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "idle_extension.h"
#include "json_values.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;
using Testing::no_signing_key;

using TestDomain = Testing::IdleExtension;

void put_server_configuration(ExtHost& host, char const* json) {
    Value const configuration = json_value(json);
    host.config_handler().find_domain_config("OrvixSrv")->write([&](DataPair* data, UpdateIndex) {
        data->configurations["default"] = configuration;
        return ErrorValue::SUCCESS;
    });
}

void register_domain(ExtHost& host, std::string const& name, std::shared_ptr<IDomain> domain) {
    DomainRegistry& registry = host.domain_registry();
    MutexLock const lock(registry.mutex());
    DomainEntry entry;
    entry.status = DomainEntryStatus::Online;
    entry.domain = std::move(domain);
    registry.upsert_domain_entry(name, std::move(entry));
}

// A scratch directory made the working directory for the test.
class ExtensionDirectories : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = File::long_path(scratch_.path());
        ASSERT_EQ(File::current_directory(), root_);
        ASSERT_TRUE(Environment::set("ORVIX_DIRS_TEST", root_ + "/abs", true));
    }
    void TearDown() override { Environment::set("ORVIX_DIRS_TEST", "", true); }

    // The manifest file of "Ext" in the directory below the scratch root.
    void put_manifest(std::string const& directory) {
        std::filesystem::create_directories(root_ + "/" + directory);
        std::ofstream(root_ + "/" + directory + "/Ext.Config.json") << "{}";
    }

    ExtHost host_{&no_signing_key};
    File::testing::ScratchWorkingDirectory const scratch_;
    std::string root_;
};

TEST_F(ExtensionDirectories, config_file_resolution_through_overrides_and_path) {
    put_manifest("all/plugins/Ext");
    put_manifest("all/both/Ext");
    put_manifest("both/Ext");
    put_manifest("local/Ext");
    std::string const all = root_ + "/all";

    struct Case {
        char const* label;
        std::vector<std::pair<std::string, std::string>> overrides;
        std::string path;
        std::string expected;
    };
    Case const cases[] = {
        {"no override: a relative PATH stays as it is", {}, "plugins/Ext", "plugins/Ext"},
        {"no override: an empty PATH stays empty", {}, "", ""},
        {"no override: an absolute PATH is expanded", {}, "@{ORVIX_DIRS_TEST}/Ext", root_ + "/abs/Ext"},
        {"all: below its folder when only that holds the manifest",
         {{"all", all}},
         "plugins/Ext",
         all + "/plugins/Ext"},
        {"all: backslashes of a stored PATH separate", {{"all", all}}, "plugins\\Ext", all + "/plugins/Ext"},
        {"all: below the working directory when that holds the manifest",
         {{"all", all}},
         "local/Ext",
         root_ + "/local/Ext"},
        {"all: the working directory comes first", {{"all", all}}, "both/Ext", root_ + "/both/Ext"},
        {"all: the PATH itself when no candidate holds the manifest", {{"all", all}}, "missing/Ext", "missing/Ext"},
        {"all: an absolute PATH is not moved", {{"all", all}}, "@{ORVIX_DIRS_TEST}", root_ + "/abs"},
        {"own override: relative PATH", {{"Ext", "/opt/ext"}, {"all", all}}, "plugins/Ext", "/opt/ext"},
        {"own override: empty PATH", {{"Ext", "/opt/ext"}}, "", "/opt/ext"},
        {"own override: absolute PATH", {{"Ext", "/opt/ext"}}, "/srv/ext", "/opt/ext"},
        {"another extension's override does not apply", {{"Other", "/opt/other"}}, "plugins/Ext", "plugins/Ext"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        ExtHost host(&no_signing_key);
        for (auto const& [name, directory] : c.overrides) host.extensions().set_directory_override(name, directory);
        EXPECT_EQ(host.extensions().extension_config_file("Ext", "ExtDomain", c.path), c.expected);
    }
}

TEST_F(ExtensionDirectories, extension_path_reads_the_configured_path_while_the_host_is_active) {
    put_server_configuration(host_, R"({"EXTENSIONS": {"ExtDomain": {"NAME": "Ext", "PATH": "@{ORVIX_DIRS_TEST}"},
                                                       "Numeric": {"NAME": "Ext", "PATH": 5}}})");
    host_.extensions().set_directory_override("all", root_);

    EXPECT_EQ(host_.extensions().extension_path("Ext", "ExtDomain"), root_ + "/abs");
    // Without a configured PATH the extension is looked for in the working directory, then below "all".
    EXPECT_EQ(host_.extensions().extension_path("Ext", "Unknown"), "");
    put_manifest("");
    EXPECT_EQ(host_.extensions().extension_path("Ext", "Unknown"), root_);
    EXPECT_EQ(host_.extensions().extension_path("Ext", "Numeric"), root_);

    host_.exchange_state(HostState::Stopped);
    EXPECT_EQ(host_.extensions().extension_path("Ext", "ExtDomain"), root_);
}

TEST_F(ExtensionDirectories, file_path_joins_the_absolute_directory_and_the_file) {
    Value entry = json_value(R"({"NAME": "Ext", "PATH": "plugins\\Ext\\"})");
    GuardedDomainData const data("ExtDomain", std::move(entry));
    EXPECT_EQ(host_.extensions().extension_file_path(data, "Ext.Config.json"), root_ + "/plugins/Ext/Ext.Config.json");

    host_.extensions().set_directory_override("Ext", "/opt/ext");
    EXPECT_EQ(host_.extensions().extension_file_path(data, "lib/Ext.so"), "/opt/ext/lib/Ext.so");
}

TEST_F(ExtensionDirectories, manifest_lookups_answer_null_for_what_is_not_there) {
    GuardedDomainData creator("ExtDomain", json_value(R"({"NAME": "Ext"})"));
    {
        MutexLock const lock(creator.mutex);
        creator.data.manifest =
            json_value(R"({"symbolCategories": [{"name": "Plant"}], "fileExtensions": [{"fileExtension": "x"}]})");
    }
    register_domain(host_, "ExtDomain", std::make_shared<TestDomain>(creator));
    register_domain(host_, "Remote", std::make_shared<Testing::FakeDomain>("Remote", DomainState::Initialized, true));

    struct Case {
        char const* domain;
        char const* categories;
    };
    Case const cases[] = {
        {"ExtDomain", R"([{"name":"Plant"}])"},
        {"Remote", "null"},
        {"Unknown", "null"},
        {"OrvixSrv", "null"},
        {nullptr, "null"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.domain != nullptr ? c.domain : "(null)");
        Value out = json_value("[1]");
        EXPECT_EQ(json_text(host_.get_symbol_categories(out, c.domain)), c.categories);
    }

    struct ExtensionsCase {
        char const* manifest;
        char const* extensions;
    };
    ExtensionsCase const manifests[] = {
        {R"({"fileExtensions": [{"fileExtension": "x"}]})", R"([{"fileExtension":"x"}])"},
        {R"({"fileExtensions": {"fileExtension": "x"}})", "null"},
        {R"({"other": 1})", "null"},
        {R"([{"fileExtensions": []}])", "null"},
        {"null", "null"},
    };
    for (ExtensionsCase const& c : manifests) {
        SCOPED_TRACE(c.manifest);
        GuardedDomainData data("ExtDomain", Value());
        {
            MutexLock const lock(data.mutex);
            data.data.manifest = json_value(c.manifest);
        }
        EXPECT_EQ(json_text(host_.extensions().domain_file_extensions(data)), c.extensions);
    }

    Value manifest = json_value("1");
    EXPECT_EQ(json_text(host_.config_access().server_manifest(manifest)), "null");
    {
        GuardedDomainData& own = host_.own_domain()->domain_data();
        MutexLock const lock(own.mutex);
        own.data.manifest = json_value(R"({"guid": "server"})");
    }
    EXPECT_EQ(json_text(host_.config_access().server_manifest(manifest)), R"({"guid":"server"})");
}

TEST_F(ExtensionDirectories, read_server_config_value_answers_the_value_or_the_lookup_failure) {
    put_server_configuration(host_, R"({"LOGLEVEL": 3, "EXTENSIONS": {"Ext": {"NAME": "Ext"}}})");

    struct Case {
        char const* path;
        ErrorValue result;
        char const* value;
    };
    Case const cases[] = {
        {"LOGLEVEL", ErrorValue::SUCCESS, "3"},
        {"EXTENSIONS::Ext", ErrorValue::SUCCESS, R"({"NAME":"Ext"})"},
        {"NOSUCHKEY", ErrorValue::INVALID_SUBSYMBOL, "\"untouched\""},
        {"EXTENSIONS::Other::PATH", ErrorValue::INVALID_SUBSYMBOL, "\"untouched\""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        Value out("untouched");
        ResultPair const result = host_.config_access().read_server_config_value(c.path, out);
        EXPECT_EQ(result.result(), c.result) << result.text();
        EXPECT_EQ(json_text(out), c.value);
    }
}

TEST(FloodProtectionSettings, limits_reach_the_host_and_the_connected_session_list) {
    ExtHost host(&no_signing_key);
    host.config_access().set_flood_protection(42);
    host.config_access().set_http_flood_protection(7);
    host.config_access().set_subscription_flood_protection(9);
    host.config_access().set_flood_protection_log_interval(Timespan(int64_t{1500} * 1000000));

    EXPECT_EQ(host.config_access().flood_protection_limit(), 42);
    EXPECT_EQ(host.config_access().http_flood_protection_limit(), 7);
    EXPECT_EQ(host.config_access().subscription_flood_protection_limit(), 9);
    EXPECT_EQ(host.connected_sessions().flood_protection(), 42);
    EXPECT_EQ(host.connected_sessions().flood_protection_log_interval(), 1500);
}

// The limits change as a running server's do: by a commit that the configuration manager applies. Each row
// is committed over the last, so a setting the host did not take shows as the previous row's value.
TEST(FloodProtectionSettings, committed_settings_reach_the_host_and_the_connected_session_list) {
    ExtHost host(&no_signing_key);
    ASSERT_NO_FATAL_FAILURE(
        Testing::seed_domain(host, kServerDomain, server_schema_key("orvix:server"), Testing::kOpenSchema, "{}"));
    host.config_handler().set_auth_not_required();
    ASSERT_EQ(Testing::register_config_handler(host), ErrorValue::SUCCESS);
    struct Case {
        int32_t requests;
        int32_t http;
        int32_t subscriptions;
        int64_t log_interval_ms;
    };
    Case const cases[] = {{1, 1, 1, 2000}, {1000, 1000, 1000, 60000}, {-1, 0, 7, 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.requests);
        ConfigWriteOptions synchronous;
        synchronous.commit_synchronously = true;
        auto write = [&](char const* key, Value const& value) {
            EXPECT_EQ(host.config_handler().write_value(host.server_context(), key, value, synchronous).result(),
                      ErrorValue::SUCCESS)
                << key;
        };
        write("FLOODPROTECTION", Value(c.requests));
        write("HTTP_FLOODPROTECTION", Value(c.http));
        write("SUBSCRIPTION_FLOODPROTECTION", Value(c.subscriptions));
        write("FLOODPROTECTION_LOG_INTERVAL", Value(Timespan(c.log_interval_ms * 1000000)));
        EXPECT_EQ(host.config_access().flood_protection_limit(), c.requests);
        EXPECT_EQ(host.config_access().http_flood_protection_limit(), c.http);
        EXPECT_EQ(host.config_access().subscription_flood_protection_limit(), c.subscriptions);
        EXPECT_EQ(host.connected_sessions().flood_protection(), c.requests);
        EXPECT_EQ(host.connected_sessions().flood_protection_log_interval(), c.log_interval_ms);
    }
    host.threading().stop(5000, false);
}

}  // namespace
}  // namespace OrvixSrv
