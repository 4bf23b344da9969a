// Removing and renaming named configurations across the host's domains and the server's own: what the
// storage is asked, what stays in memory, the CONFIGURATIONS entry, and the undo of a rename that fails.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flow_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::config_text;
using Testing::json_value;
using Testing::load_domain;

constexpr std::string_view kNamedExtensionSchema = R"({
    "type": "object",
    "properties": {"a": {"type": "integer"}, "name": {"type": "string"}}
})";

// Only this schema has CONFIGURATIONS: the list of names lives in the server's domain, while the
// data under each name lives in every domain separately. Removing or renaming therefore has to
// touch several stores.
constexpr std::string_view kNamedServerSchema = R"({
    "type": "object",
    "properties": {"CONFIGURATIONS": {"type": "array", "items": {"type": "string"}}, "a": {"type": "integer"}}
})";

// The order matters. holders() reports in it, the expected lists are compared in it, and the
// removals reach the storage in it, with the server's own domain last.
char const* const kDomains[] = {"Ext", "Other", "OrvixSrv"};

class NamedConfigurations : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }

    // A new handler and host with three domains that each hold "default" and "night".
    void fresh() {
        // The old handler has to go first because it uses the old host; replacing host_ before it
        // would destroy the host under a living handler.
        handler_.reset();
        host_ = std::make_unique<Testing::FakeFlowHost>();
        handler_ = std::make_unique<ConfigHandler>();
        JsonSchemaPtr const extension = compile_schema(host_->schemas, kNamedExtensionSchema);
        JsonSchemaPtr const server = compile_schema(host_->schemas, kNamedServerSchema);
        ASSERT_TRUE(extension && server);
        handler_->set_flow_host(host_.get());
        load_domain(*handler_, host_->schemas, "Ext", extension, R"({"a": 1, "name": "ext"})");
        load_domain(*handler_, host_->schemas, "Other", extension, R"({"a": 2, "name": "other"})");
        load_domain(*handler_, host_->schemas, "OrvixSrv", server, R"({"CONFIGURATIONS": ["day", "night", "late"]})");
        // Of the three listed names only "night" gets data. The values differ per domain, 10, 20
        // and 30, so data that ended up in the wrong domain would show.
        set_configuration("Ext", "night", R"({"a": 10, "name": "ext at night"})");
        set_configuration("Other", "night", R"({"a": 20, "name": "other at night"})");
        set_configuration("OrvixSrv", "night", R"({"a": 30})");
        // The host's runner of the server's own writes: the command runs as the server's configuration
        // command, through the editor and the server schema.
        host_->on_access = [this](Command& command) {
            command.mapper()->set_path(kConfigurationsPath);
            command.mapper()->set_state_flags(kCommandStateConfig);
            ConfigWriteOptions options;
            // The tests read CONFIGURATIONS as soon as the rename returns, so the commit must not
            // be left pending.
            options.commit_synchronously = true;
            return handler_->execute_config_command(Context("OrvixSrv"), &command, options, "guid-OrvixSrv", false,
                                                    std::nullopt);
        };
    }

    // Writes straight into the domain's store and leaves the CONFIGURATIONS list alone. An unknown
    // name is added, which is how a test gets a configuration that is stored but not listed.
    void set_configuration(char const* domain, char const* name, char const* text) {
        handler_->find_domain_config(domain)->write([&](DataPair* data, UpdateIndex) {
            data->configurations[name] = json_value(text);
            return ErrorValue::SUCCESS;
        });
    }

    std::string configurations_entry() {
        Value value;
        handler_->get_value(ValueRef(value), kConfigurationsPath, "OrvixSrv");
        return Testing::json_text(value);
    }

    // The domains, in order, that hold the named configuration in the copy readers see.
    std::vector<std::string> holders(char const* name) {
        std::vector<std::string> found;
        for (char const* domain : kDomains) {
            // A name the domain does not hold reads as "null", so the text is enough to tell
            // presence from absence.
            if (config_text(*handler_, domain, name) != "null") found.emplace_back(domain);
        }
        return found;
    }

    static constexpr char kConfigurationsPath[] = "CONFIGURATIONS";
    // The list as fresh() loads it, without blanks because json_text writes none. Tests compare
    // with it to show that the entry was left alone.
    static constexpr char kListed[] = R"(["day","night","late"])";

    // The handler is declared last so that it goes before the host it uses.
    std::unique_ptr<Testing::FakeFlowHost> host_;
    std::unique_ptr<ConfigHandler> handler_;
};

using Names = std::vector<std::string>;

// Neither a missing GUID nor a storage failure ends the walk through the domains, and the first
// failure stays the result. In the last row Ext has no GUID, which gives EXTENSION_CONFIG; the
// later STORAGE_WRITE does not replace it. A domain without GUID keeps its data in memory, while
// one whose storage fails still loses it.
TEST_F(NamedConfigurations, RemoveAsksTheStorageOncePerDomainAndFirstFailureWins) {
    struct Case {
        char const* label;
        std::vector<std::string> guids;
        ErrorValue storage_answer;
        ErrorValue expected;
        // Each record reads domain/GUID/configuration, in the order in which the storage was
        // asked.
        Names removals;
        Names still_holding;
    };
    Names const all{"Ext", "Other", "OrvixSrv"};
    Case const cases[] = {
        {"every domain has a GUID",
         all,
         ErrorValue::SUCCESS,
         ErrorValue::SUCCESS,
         {"Ext/guid-Ext/night", "Other/guid-Other/night", "OrvixSrv/guid-OrvixSrv/night"},
         {}},
        {"a domain without GUID is left out, the others lose the name",
         {"Ext", "OrvixSrv"},
         ErrorValue::SUCCESS,
         ErrorValue::EXTENSION_CONFIG,
         {"Ext/guid-Ext/night", "OrvixSrv/guid-OrvixSrv/night"},
         {"Other"}},
        {"a storage failure is reported, the memory is cleared all the same",
         all,
         ErrorValue::STORAGE_WRITE,
         ErrorValue::STORAGE_WRITE,
         {"Ext/guid-Ext/night", "Other/guid-Other/night", "OrvixSrv/guid-OrvixSrv/night"},
         {}},
        {"the missing GUID came first and stays the result",
         {"Other", "OrvixSrv"},
         ErrorValue::STORAGE_WRITE,
         ErrorValue::EXTENSION_CONFIG,
         {"Other/guid-Other/night", "OrvixSrv/guid-OrvixSrv/night"},
         {"Ext"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row removes data, so it needs a new start. The GUIDs and the storage answer are set
        // afterwards because this call replaces the host that holds them.
        fresh();
        host_->guids = c.guids;
        host_->storage_ext.removals.clear();
        host_->storage_ext.removal_answer = ResultPair(c.storage_answer);
        EXPECT_EQ(handler_->remove_configuration(Context("OrvixSrv"), "night"), c.expected);
        EXPECT_EQ(host_->storage_ext.removals, c.removals);
        EXPECT_EQ(holders("night"), c.still_holding);
        EXPECT_EQ(holders("default"), all);
        // Both copies lost the name: the next change of each store publishes the other copy.
        for (char const* domain : kDomains) set_configuration(domain, "default", R"({"a": 7})");
        EXPECT_EQ(holders("night"), c.still_holding);
    }
}

// A host without storage is not a failure, unlike a domain without GUID: the result is SUCCESS and
// the memory is cleared.
TEST_F(NamedConfigurations, RemoveWithoutStorageStillClearsTheMemory) {
    host_->without_storage = true;
    EXPECT_EQ(handler_->remove_configuration(Context("OrvixSrv"), "night"), ErrorValue::SUCCESS);
    EXPECT_TRUE(holders("night").empty());
    EXPECT_TRUE(host_->storage_ext.removals.empty());
}

TEST_F(NamedConfigurations, RemoveFromInsideAWriteOfADomainStopsThere) {
    {
        // With the guard held, the write that the removal needs in Other would be nested in this
        // one, and it is refused with RECURSION. Unlike a storage failure, this ends the walk.
        DomainStore::WriteGuard const guard(handler_->find_domain_config("Other"));
        EXPECT_EQ(handler_->remove_configuration(Context("Other"), "night"), ErrorValue::RECURSION);
    }
    // Ext before it lost the name; Other refused and the server's own domain was never reached.
    EXPECT_EQ(holders("night"), (Names{"Other", "OrvixSrv"}));
    // Other appears here although it kept its data: the storage is asked before the domain's
    // memory is written.
    EXPECT_EQ(host_->storage_ext.removals, (Names{"Ext/guid-Ext/night", "Other/guid-Other/night"}));
}

// These conditions are tested before the first copy is made, so there is nothing to undo
// afterwards. The last column follows from the set-up: nobody holds "dusk", all three hold
// "spare", and "night" taken from Other leaves two.
TEST_F(NamedConfigurations, RenameThatCannotStartChangesNothing) {
    struct Case {
        char const* label;
        char const* old_name;
        char const* drop_from_other;  // a configuration of Other taken away first, or null
        bool other_without_guid;
        ErrorValue expected;
        std::size_t holding_old_name;
    };
    Case const cases[] = {
        {"the old name is not listed", "dusk", nullptr, false, ErrorValue::ENTRY_NOT_FOUND, 0},
        {"a stored but unlisted name", "spare", nullptr, false, ErrorValue::ENTRY_NOT_FOUND, 3},
        {"one domain has no data under the old name", "night", "night", false, ErrorValue::EXTENSION_CONFIG, 2},
        {"one domain has no GUID", "night", nullptr, true, ErrorValue::EXTENSION_CONFIG, 3},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        fresh();
        for (char const* domain : kDomains) set_configuration(domain, "spare", R"({"a": 5})");
        if (c.drop_from_other != nullptr) {
            handler_->find_domain_config("Other")->write([&](DataPair* data, UpdateIndex) {
                data->configurations.erase(c.drop_from_other);
                return ErrorValue::SUCCESS;
            });
        }
        if (c.other_without_guid) host_->guids = {"Ext", "OrvixSrv"};
        // Cleared and counted after the set-up, so that only what the rename itself does is
        // measured.
        host_->access_calls.clear();
        std::size_t const commits = host_->committer_ext.recorded().size();

        EXPECT_EQ(handler_->rename_configuration(Context("OrvixSrv"), c.old_name, "evening"), c.expected);
        EXPECT_TRUE(holders("evening").empty());
        EXPECT_EQ(configurations_entry(), kListed);
        EXPECT_TRUE(host_->access_calls.empty());
        EXPECT_EQ(host_->committer_ext.recorded().size(), commits);
        EXPECT_EQ(holders(c.old_name).size(), c.holding_old_name);
    }
}

TEST_F(NamedConfigurations, RenameMovesEveryDomainsDataAndTheListedName) {
    std::vector<std::string> before;
    // Kept as text before the rename, because each domain must find its own former data under the
    // new name.
    for (char const* domain : kDomains) before.push_back(config_text(*handler_, domain, "night"));

    EXPECT_EQ(handler_->rename_configuration(Context("OrvixSrv"), "night", "evening"), ErrorValue::SUCCESS);

    for (std::size_t n = 0; n < std::size(kDomains); ++n) {
        SCOPED_TRACE(kDomains[n]);
        EXPECT_EQ(config_text(*handler_, kDomains[n], "evening"), before[n]);
        EXPECT_EQ(config_text(*handler_, kDomains[n], "night"), "null");
    }
    // The new name takes the place of the old one in the middle of the list; it is not appended.
    EXPECT_EQ(configurations_entry(), R"(["day","evening","late"])");
    // The write of CONFIGURATIONS went through the server's own checked write of that key.
    ASSERT_EQ(host_->access_calls.size(), 1u);
    EXPECT_EQ(host_->access_calls[0].domain, "OrvixSrv");
    EXPECT_EQ(host_->access_calls[0].name, "OrvixSrv.Config::CONFIGURATIONS");
    EXPECT_EQ(host_->access_calls[0].configuration, "default");
    // The rename itself removes nothing from the storage; the copies were stored under the new name.
    EXPECT_TRUE(host_->storage_ext.removals.empty());
    // Only the start of a storage key is compared, since more follows after the configuration's
    // name. One matching write per domain is enough.
    for (char const* key : {"key-Ext/evening/", "key-Other/evening/"}) {
        SCOPED_TRACE(key);
        bool stored = false;
        for (std::string const& write : host_->storage_ext.writes) stored = stored || write.starts_with(key);
        EXPECT_TRUE(stored);
    }
}

// The undo asks for removals in the same order as a plain removal. In the second row all three
// copies existed when the list was refused, so three are taken back. "night" is still complete in
// both rows, so the old name goes only after the list has been written.
TEST_F(NamedConfigurations, RenameThatFailsHalfwayRemovesTheNewNameAgain) {
    struct Case {
        char const* label;
        bool inside_a_write_of_other;
        ErrorValue access_answer;
        ErrorValue expected;
        Names undo_removals;
    };
    Case const cases[] = {
        // Ext was copied; Other refuses; the undo reaches Ext and stops at Other as well.
        {"a copy refused",
         true,
         ErrorValue::SUCCESS,
         ErrorValue::RECURSION,
         {"Ext/guid-Ext/evening", "Other/guid-Other/evening"}},
        {"the CONFIGURATIONS write refused",
         false,
         ErrorValue::INSUFFICIENT_ACCESS,
         ErrorValue::INSUFFICIENT_ACCESS,
         {"Ext/guid-Ext/evening", "Other/guid-Other/evening", "OrvixSrv/guid-OrvixSrv/evening"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        fresh();
        if (c.access_answer != ErrorValue::SUCCESS) {
            // Replaces the runner set up by fresh(), so the write of CONFIGURATIONS is refused
            // before it reaches the handler.
            host_->on_access = [&c](Command&) { return c.access_answer; };
        }
        host_->storage_ext.removals.clear();
        {
            // Optional because only one row holds the guard; the block releases it before the
            // results are read.
            std::optional<DomainStore::WriteGuard> guard;
            if (c.inside_a_write_of_other) guard.emplace(handler_->find_domain_config("Other"));
            EXPECT_EQ(handler_->rename_configuration(Context("OrvixSrv"), "night", "evening"), c.expected);
        }
        EXPECT_TRUE(holders("evening").empty());
        EXPECT_EQ(holders("night").size(), 3u);
        EXPECT_EQ(configurations_entry(), kListed);
        EXPECT_EQ(host_->storage_ext.removals, c.undo_removals);
    }
}

}  // namespace
}  // namespace OrvixSrv
