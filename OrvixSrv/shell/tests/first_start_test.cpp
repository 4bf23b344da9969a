// The server's own domain initialised by the real host from the files beside the program over an empty
// storage, as a first start does: the schema's defaults become the stored configuration and pass the server's
// own start-up checks, and the one-shot configuration commands read and write it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/log.h"
#include "OrvixSrvExt.h"
#include "config/extension_config.h"
#include "domain_init_test_support.h"
#include "host/ext_host.h"
#include "host/host_domain_init.h"
#include "host_test_support.h"
#include "json_values.h"
#include "null_host.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;

using Testing::resting_host;

std::string entry_names(std::vector<std::shared_ptr<Log>> const& logs) {
    std::string names;
    for (auto const& entry : logs) names += std::string(entry->name()) + " " + json_text(entry->parameters()) + "\n";
    return names;
}

TEST(FirstStart, the_server_domain_starts_on_the_schema_defaults_and_the_configuration_commands_use_them) {
    initialize_api(&resting_host());
    {
        ExtHost host(&Testing::no_signing_key);
        Testing::VersionedStorage storage;
        host.config_access().set_config_storage(&storage);
        // As --extensionDir=all=<program directory>: the server's files are found beside the program, whatever
        // the working directory.
        std::string const directory = File::application_directory();
        host.extensions().set_directory_override("all", directory);

        std::shared_ptr<HostExtension> const own = host.own_domain();
        ASSERT_TRUE(own);
        // As the start does: the manifest beside the program, and the host's own session as the built-in
        // administrator's, in which the manifest's grants to user groups are written.
        ASSERT_EQ(host.lifecycle().initialize_host(), ResultPair());
        // Registered as the storage loading registers it: the server's checks of its own configuration run as
        // its configuration listener, in collect mode while the host starts.
        Value settings = Testing::json_value(R"([{"flags": 255, "paths": ["*"]}])");
        ASSERT_EQ(host.register_listener(Context(kServerDomain),
                                         static_cast<IOrvixSrvConfigListener*>(&host.config_handler()), kServerDomain,
                                         &settings),
                  ErrorValue::SUCCESS);
        host.exchange_state(HostState::Starting);

        // The storage loading collects the changes for the ordered start-up commit instead of committing them.
        HostDomainInit init(host);
        std::vector<std::shared_ptr<Log>> logs;
        ChangeSet collected;
        EXPECT_EQ(own->init_config(init, host.server_context(), logs, &collected), ResultPair());
        // Nothing was dropped or refused: the defaults are a valid first configuration.
        EXPECT_EQ(entry_names(logs), "");
        for (char const* key : {"ENDPOINTS", "EXTENSIONS::OrvixLua", "EXTENSIONS::OrvixSqliteLogger",
                                "EXTENSIONS::OrvixUserManagement", "REQUIREAUTH", "USERGROUPS"}) {
            EXPECT_TRUE(collected.contains(key)) << key;
        }

        std::string const stored = storage.stored_text(host.get_domain_key(kServerDomain), "default");
        EXPECT_NE(stored.find(R"("REQUIREAUTH":1)"), std::string::npos) << stored;
        EXPECT_NE(stored.find(R"("DEFAULTEVENTEXTENSION":"OrvixSqliteLogger")"), std::string::npos) << stored;
        EXPECT_EQ(host.get_value("REQUIREAUTH", kServerDomain).get_int64(), 1);
        Value symbols;
        host.config_handler().get_value(ValueRef(symbols), "SYMBOLS", kServerDomain);
        // The English texts beside the program are the server domain's.
        EXPECT_EQ(host.events().language_texts_of(kServerDomain).size(), 1u);
        // The page's read goes to this symbol.
        EXPECT_TRUE(ConstValueRef(symbols)["OrvixSrv.Config"].bound()) << json_text(symbols);
        // The built-in commands are the server's symbols by their bare names, the guests' grants with them.
        EXPECT_EQ(ConstValueRef(symbols)["Login"]["ACCESS"].get_int32(), 3) << json_text(symbols);
        EXPECT_EQ(ConstValueRef(symbols)["Shutdown"]["ACCESS"].get_int32(), 0) << json_text(symbols);
        EXPECT_EQ(host.get_value("USERGROUPS::__SystemGuests::SYMBOLS::Login", kServerDomain).get_int32(), 3);

        // What --setConfig and --config do.
        ResultPair written;
        host.config_access().set_server_config_value(written, "PROJECTNAME", Value("X"));
        EXPECT_EQ(written, ResultPair());
        Value read;
        EXPECT_EQ(host.config_access().read_server_config_value("PROJECTNAME", read), ResultPair());
        EXPECT_EQ(json_text(read), R"("X")");
        host.config_access().set_server_config_value(written, "REQUIREAUTH", Value(3));
        EXPECT_NE(written, ResultPair());

        host.exchange_state(HostState::Stopped);
        host.threading().stop(5000, false);
        host.unregister_listener(Context(kServerDomain), static_cast<IOrvixSrvConfigListener*>(&host.config_handler()));
    }
    initialize_api(&resting_host());
}

}  // namespace
}  // namespace OrvixSrv
