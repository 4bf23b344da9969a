// What the apply of committed changes calls: the removal of the named configurations that CONFIGURATIONS no
// longer lists, and the refresh of a domain's configured symbols after its initialisation.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/domain_lookup.h"
#include "domain_init_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::extension_entry;
using Testing::json_value;
using Testing::load_domain;

// SYMBOLS accepts members of any shape, so a test can load symbol definitions without describing
// them here. CONFIGURATIONS must be an array of strings.
constexpr std::string_view kApplyServerSchema = R"({
    "type": "object",
    "properties": {
        "CONFIGURATIONS": {"type": "array", "items": {"type": "string"}},
        "SYMBOLS": {"type": "object", "additionalProperties": true}
    }
})";

class Apply : public ::testing::Test {
protected:
    // Runs before each test. The handler keeps a pointer to host_, and host_ one to storage_. Both
    // are declared before handler_, so they are destroyed after it; keep that order when adding
    // members.
    void SetUp() override {
        schema_ = compile_schema(host_.schemas, kApplyServerSchema);
        ASSERT_TRUE(schema_);
        handler_.set_flow_host(&host_);
        host_.storage_override = &storage_;
        host_.names.clear();
    }

    Testing::FakeFlowHost host_;
    Testing::VersionedStorage storage_;
    ConfigHandler handler_;
    JsonSchemaPtr schema_;
};

// The listed names are default and day, and the storage holds four, so night and late must go. The
// expected removals follow the order in which the storage lists them, and each path carries the
// domain's GUID between domain and name.
TEST_F(Apply, configurations_no_longer_listed_leave_the_storage_and_every_store) {
    load_domain(handler_, host_.schemas, "OrvixSrv", schema_, R"({"CONFIGURATIONS": ["default", "day"]})");
    storage_.listed = {"default", "day", "night", "late"};
    // Only day and night are put into the domain's data, so late exists in the storage alone. Its
    // removal shows that the storage's list counts, not just what is loaded.
    for (char const* name : {"day", "night"}) {
        handler_.find_domain_config("OrvixSrv")->write([&](DataPair* data, UpdateIndex) {
            data->configurations[name] = json_value("{}");
            return ErrorValue::SUCCESS;
        });
    }
    EXPECT_EQ(handler_.apply_configurations(Context("OrvixSrv")), ErrorValue::SUCCESS);
    EXPECT_EQ(storage_.removals,
              (std::vector<std::string>{"OrvixSrv/guid-OrvixSrv/night", "OrvixSrv/guid-OrvixSrv/late"}));
    // Reading both names back shows that the removal reached the loaded data too: night reads as
    // Null, while day still has its empty object.
    Value night;
    handler_.get_value(ValueRef(night), "", "OrvixSrv", "night");
    EXPECT_EQ(night.type(), ValueType::Null);
    Value day;
    handler_.get_value(ValueRef(day), "", "OrvixSrv", "day");
    EXPECT_NE(day.type(), ValueType::Null);
}

TEST_F(Apply, a_failed_removal_does_not_stop_the_others_and_is_the_result) {
    load_domain(handler_, host_.schemas, "OrvixSrv", schema_, R"({"CONFIGURATIONS": []})");
    storage_.listed = {"night", "default", "late"};
    // Without a GUID for the server's domain each removal fails with EXTENSION_CONFIG, and both are tried.
    host_.guids.clear();
    for (char const* name : {"night", "late"}) {
        handler_.find_domain_config("OrvixSrv")->write([&](DataPair* data, UpdateIndex) {
            data->configurations[name] = json_value("{}");
            return ErrorValue::SUCCESS;
        });
    }
    EXPECT_EQ(handler_.apply_configurations(Context("OrvixSrv")), ErrorValue::EXTENSION_CONFIG);
}

class Domains final : public IDomainLookup {
public:
    // An unknown name gives an empty pointer, which the refresh of "Unknown" below relies on.
    std::shared_ptr<IDomain> get_domain(char const* name) const override {
        auto const found = domains.find(name);
        return found != domains.end() ? found->second : nullptr;
    }
    std::map<std::string, std::shared_ptr<IDomain>> domains;
};

TEST_F(Apply, a_strict_domain_marks_its_own_symbols_only) {
    load_domain(handler_, host_.schemas, "OrvixSrv", schema_, R"({"SYMBOLS": {
        "Strict.A": {"ACCESS": 3, "DOMAIN": "Strict", "MAPPING": "A"},
        "Strict.B": {"ACCESS": 3, "DOMAIN": "Strict", "MAPPING": "B"},
        "Loose.A": {"ACCESS": 3, "DOMAIN": "Loose", "MAPPING": "A"}}})",
                false);
    // The symbols are loaded while no domain lookup is set, so strictness and extension name can
    // only come from the later refresh.
    handler_.reload_configured_symbols();
    GuardedDomainData strict("Strict", extension_entry("StrictLib", "/nowhere"));
    {
        // The policies are written under the domain's mutex, and the block releases it before the
        // refresh runs.
        MutexLock const lock(strict.mutex);
        strict.data.policies = kPolicyStrictPropertyValidation;
    }
    GuardedDomainData loose("Loose", extension_entry("LooseLib", "/nowhere"));
    Domains lookup;
    lookup.domains["Strict"] = std::make_shared<Testing::TestDomain>(strict);
    lookup.domains["Loose"] = std::make_shared<Testing::TestDomain>(loose);
    handler_.set_domain_lookup(&lookup);

    // Loose is registered but not refreshed, so Loose.A must keep strict false and an empty
    // extension name. Refreshing an unknown domain must leave all three symbols as they are.
    handler_.refresh_domain_symbols("Strict");
    handler_.refresh_domain_symbols("Unknown");
    struct Expected {
        char const* name;
        bool strict;
        char const* extension;
    } const expected[] = {{"Strict.A", true, "StrictLib"}, {"Strict.B", true, "StrictLib"}, {"Loose.A", false, ""}};
    for (Expected const& e : expected) {
        std::optional<SymbolDefinition> const definition = handler_.symbol_definition(e.name);
        ASSERT_TRUE(definition) << e.name;
        EXPECT_EQ(definition->strict_validation(), e.strict) << e.name;
        EXPECT_EQ(definition->extension_name(), e.extension) << e.name;
    }
    // The lookup is a local of this test, while handler_ lives until the fixture is destroyed.
    // Without this reset the handler would hold a dangling pointer.
    handler_.set_domain_lookup(nullptr);
}

}  // namespace
}  // namespace OrvixSrv
