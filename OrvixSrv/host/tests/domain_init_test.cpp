// The initialisation of the test extension, loaded with dlopen as the server does, over a storage stand-in
// that keeps versions: two configurations stored by an older version are upgraded with one backup, the
// manifest's symbols are mapped, the extension is initialised and the domain announced. The announcement is
// seen through a recording seam over the host's own initialisation host, since the host's event
// distribution is not part of this server yet.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Helper/data_directories.h"
#include "OrvixSrvExt.h"
#include "config/extension_config.h"
#include "host/ext_host.h"
#include "host/host_domain_init.h"
#include "host_test_support.h"
#include "json_values.h"
#include "null_host.h"
#include "test_extension_files.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;
using Testing::kTestExtensionDirectory;
using Testing::kTestExtensionName;
using Testing::no_signing_key;

constexpr std::string_view kDomainInitServerSchema = R"({
    "type": "object",
    "properties": {
        "REQUIREAUTH": {"type": "integer"},
        "SYMBOLS": {"type": "object", "additionalProperties": true},
        "EXTENSIONS": {"type": "object", "additionalProperties": true}
    }
})";

// Named configurations with the version they were stored under; a load under another version answers
// UPGRADE with the stored one.
class VersionedStorage final : public IConfigStorage {
public:
    ResultPair write_values(Context const&, char const* key, char const* configuration, char const* version,
                            char const* path, Value* value, uint32_t) override {
        std::lock_guard const lock(mutex);
        if (*path == '\0') stored[std::string(key) + "/" + configuration] = {*value, version};
        return {};
    }
    ErrorValue flush(Context const&) override { return ErrorValue::SUCCESS; }
    ResultPair load_domain(Context const&, char const* key, char const* configuration, Value* value,
                           char const* version, uint32_t) override {
        std::lock_guard const lock(mutex);
        auto const found = stored.find(std::string(key) + "/" + configuration);
        if (found == stored.end()) return ErrorValue::STORAGE_FILE_NOT_FOUND;
        *value = found->second.first;
        if (found->second.second != version) return ResultPair(ErrorValue::UPGRADE, found->second.second);
        return {};
    }
    ResultPair read_domain(Context const&, char const* key, char const* configuration, Value* value,
                           uint32_t) override {
        std::lock_guard const lock(mutex);
        auto const found = stored.find(std::string(key) + "/" + configuration);
        if (found == stored.end()) return ErrorValue::STORAGE_FILE_NOT_FOUND;
        *value = found->second.first;
        return {};
    }
    ResultPair remove_configuration(Context const&, std::string const&, std::string const&) override { return {}; }
    Value list_configurations(uint32_t) override { return json_value(R"(["default", "night"])"); }
    ErrorValue backup(Context const& context, std::string const& name) override {
        std::lock_guard const lock(mutex);
        backups.push_back(std::string(context.domain()) + " " + name);
        return ErrorValue::SUCCESS;
    }

    std::mutex mutex;
    std::map<std::string, std::pair<Value, std::string>> stored;
    std::vector<std::string> backups;
};

class RecordingInit final : public HostDomainInit {
public:
    using HostDomainInit::HostDomainInit;
    ErrorValue send(Context const& context, ConstMessageView message, EventLifetime lifetime) override {
        sent.push_back(std::string(context.domain()) + " " + message.name() + " " +
                       json_text(Value(message.parameters())));
        return HostDomainInit::send(context, message, lifetime);
    }
    std::vector<std::string> sent;
};

using Testing::resting_host;

TEST(DomainInitialisation, the_test_extension_is_upgraded_with_one_backup_mapped_initialised_and_announced) {
    initialize_api(&resting_host());
    {
        ExtHost host(&no_signing_key);
        VersionedStorage storage;
        host.config_access().set_config_storage(&storage);

        JsonSchemaResult const compiled =
            JsonSchema::from_text(host.schema_storage(), server_schema_key("orvix:server"), kDomainInitServerSchema, 0);
        ASSERT_TRUE(compiled.schema);
        std::string const entry_text =
            std::string(R"({"NAME": "TestExtension", "PATH": ")") + kTestExtensionDirectory + R"(", "ENABLED": true})";
        {
            DomainStore::WriteGuard guard(host.config_handler().find_domain_config(kServerDomain));
            for (int pass = 0; pass < 2; ++pass) {
                guard->schema = compiled.schema;
                // The server's own symbol is in SYMBOLS, as in every server configuration: a write of SYMBOLS
                // without it is refused.
                guard->configurations["default"] =
                    json_value(R"({"REQUIREAUTH": 0, "SYMBOLS": {"OrvixSrv.Config": {"DOMAIN": "OrvixSrv"}}, )"
                               R"("EXTENSIONS": {"TestExtension": )" +
                               entry_text + "}}");
                if (pass == 0) guard.publish();
            }
        }

        GuardedDomainData record(kTestExtensionName, json_value(entry_text));
        {
            MutexLock const lock(record.mutex);
            ASSERT_EQ(record.data.load_manifest(host.schema_storage(), File::application_directory(),
                                                kTestExtensionDirectory),
                      ResultPair());
        }
        std::shared_ptr<ExtensionConfig> const domain = ExtensionService::create_native_extension(record);
        {
            DomainEntry entry;
            entry.extension_name = kTestExtensionName;
            entry.guid = "5F0C6A2E-3B7D-4E1A-9C84-2D6B1E0F7A93";
            entry.status = DomainEntryStatus::Pending;
            entry.domain = domain;
            MutexLock const lock(host.domain_registry().mutex());
            host.domain_registry().upsert_domain_entry(kTestExtensionName, std::move(entry));
        }
        std::string const key = host.get_domain_key(kTestExtensionName);
        storage.stored[key + "/default"] = {json_value(R"({"GREETING": "old"})"), "0.9"};
        storage.stored[key + "/night"] = {json_value(R"({"GREETING": "dark"})"), "0.9"};

        RecordingInit init(host);
        // As the start-up does before any extension is loaded: the symbols the initialisation writes reach
        // the symbol table through the server's configuration listener.
        ASSERT_EQ(Testing::register_config_handler(host), ErrorValue::SUCCESS);
        std::vector<std::shared_ptr<Log>> logs;
        ASSERT_EQ(domain->init_config(init, Context("Caller"), logs), ResultPair());

        ASSERT_EQ(storage.backups.size(), 1u);
        EXPECT_TRUE(storage.backups[0].starts_with("TestExtension backup_")) << storage.backups[0];
        EXPECT_EQ(storage.stored[key + "/default"].second, "1.0.0");
        EXPECT_EQ(storage.stored[key + "/night"].second, "1.0.0");
        EXPECT_EQ(json_text(host.get_value("GREETING", kTestExtensionName)), R"("old")");
        EXPECT_EQ(domain->state(), DomainState::Initialized);
        Value symbols;
        host.config_handler().get_value(ValueRef(symbols), "SYMBOLS", kServerDomain);
        EXPECT_TRUE(ConstValueRef(symbols)["TestExtension.Config"].bound()) << json_text(symbols);
        EXPECT_EQ(init.sent, std::vector<std::string>{R"(Caller DOMAIN_INITIALIZED {"domain":"TestExtension"})"});
        EXPECT_EQ(host.events().language_texts_of(kTestExtensionName).size(), 2u);

        // The extension object goes while the host that it unregisters its listeners from is still there.
        host.threading().stop(5000, false);
        host.unregister_domain_listeners(kTestExtensionName);
        {
            MutexLock const lock(host.domain_registry().mutex());
            host.domain_registry().erase(kTestExtensionName);
        }
    }
    initialize_api(&resting_host());
}

}  // namespace
}  // namespace OrvixSrv
