// An extension's manifest: its load with the normalised symbols and the policies, the readers of its
// members, the mapping of its symbols into the server's SYMBOLS and the symbol categories.

#include "extension_manifest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "domain_init_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::extension_entry;
using Testing::json_text;
using Testing::json_value;

// Accepts any object, so members of a wrong type, such as a configVersion of 2, get past the
// validation and reach the readers, whose defaults can then be tested.
constexpr char kSettingsSchema[] = R"({"type": "object"})";

// Runs each manifest through load_domain_manifest and checks what it leaves in the record: the
// manifest with its symbols normalised, and the policy names turned into bits. A name it does not
// know, such as "SomethingElse", adds no bit and causes no error.
TEST(ExtensionManifest, loads_normalised_with_its_policies_and_reads_with_defaults) {
    struct Case {
        char const* manifest;
        char const* config_version;
        char const* guid;
        uint32_t policies;
        // The symbols after normalising, as JSON text with sorted keys; "null" when the manifest
        // has none.
        char const* symbols;
    } const cases[] = {
        {R"({"configVersion": "2.1.0.0", "guid": "g-1"})", "2.1.0.0", "g-1", 0, "null"},
        // Members of another type read as their defaults.
        {R"({"configVersion": 2, "guid": 7})", "0.0.0.0", "00000000-0000-0000-0000-000000000000", 0, "null"},
        {R"({"policies": ["HideDomainOnLoginPage", "SomethingElse"]})", "0.0.0.0",
         "00000000-0000-0000-0000-000000000000", kPolicyHideDomainOnLoginPage, "null"},
        {R"({"policies": ["StrictPropertyValidation", "StrictConfigListenerFilter"]})", "0.0.0.0",
         "00000000-0000-0000-0000-000000000000", kPolicyStrictPropertyValidation | kPolicyStrictConfigListenerFilter,
         "null"},
        {R"({"policies": []})", "0.0.0.0", "00000000-0000-0000-0000-000000000000", 0, "null"},
        // A write schema moves into the read schema, which is made when it is missing; others stay.
        {R"({"symbols": {"Both": {"readValue": {"type": "integer"}, "writeValue": {"type": "string"}},
                         "WriteOnly": {"writeValue": {"type": "string"}},
                         "ReadOnly": {"readValue": {"type": "integer"}},
                         "NullWrite": {"writeValue": null}}})",
         "0.0.0.0", "00000000-0000-0000-0000-000000000000", 0,
         R"({"Both":{"readValue":{"type":"integer","writeValue":{"type":"string"}},"writeValue":{"type":"string"}},)"
         R"("NullWrite":{"writeValue":null},"ReadOnly":{"readValue":{"type":"integer"}},)"
         R"("WriteOnly":{"readValue":{"writeValue":{"type":"string"}},"writeValue":{"type":"string"}}})"},
    };
    for (Case const& c : cases) {
        Testing::ScratchFolder const dir;
        ASSERT_FALSE(dir.path().empty());
        // One folder serves as both the server directory, where the schema is looked up, and the
        // extension's path, where the manifest is.
        dir.put("ExtensionSettings.Schema.json", kSettingsSchema);
        dir.put("Ext.Config.json", c.manifest);
        // The domain and extension names differ on purpose: the manifest is found as
        // "Ext.Config.json", so the file name follows the extension and not the domain.
        DomainData data("Domain", extension_entry("Ext", dir.path()));
        JsonSchemaStorage store;
        EXPECT_EQ(load_domain_manifest(data, store, dir.path()), ResultPair()) << c.manifest;
        EXPECT_EQ(data.config_version(), c.config_version) << c.manifest;
        EXPECT_EQ(extension_guid(data), c.guid) << c.manifest;
        EXPECT_EQ(data.policies, c.policies) << c.manifest;
        // The write schema ends up inside readValue and also remains beside it: "WriteOnly" starts
        // with writeValue alone and gains a readValue that holds a copy. A null writeValue is no
        // schema, so "NullWrite" gains no readValue.
        EXPECT_EQ(json_text(data.manifest_value("symbols")), c.symbols) << c.manifest;
    }
}

TEST(ExtensionManifest, a_manifest_that_fails_its_schema_still_gives_its_policies) {
    Testing::ScratchFolder const dir;
    // Requires a guid that the manifest below lacks, so the validation fails although the manifest
    // parses. The policies must still be taken over, or a domain with a refused manifest would
    // lose its hiding on the login page.
    dir.put("ExtensionSettings.Schema.json", R"({"type": "object", "required": ["guid"]})");
    dir.put("Ext.Config.json", R"({"policies": ["HideDomainOnLoginPage"]})");
    DomainData data("Domain", extension_entry("Ext", dir.path()));
    JsonSchemaStorage store;
    EXPECT_NE(load_domain_manifest(data, store, dir.path()).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(data.policies, kPolicyHideDomainOnLoginPage);

    // No manifest file exists for this extension. The readers remain usable after the failure: the
    // version falls back to its default and the file extensions come back as an unbound reference.
    DomainData missing("Domain", extension_entry("Nothing", dir.path()));
    EXPECT_EQ(load_domain_manifest(missing, store, dir.path()).result(), ErrorValue::FILE_NOT_FOUND);
    EXPECT_EQ(missing.config_version(), "0.0.0.0");
    EXPECT_FALSE(missing.file_extensions().bound());
}

// Builds domains from manifests held in memory and registers their symbols against a fake host,
// which records the group calls and can be told to refuse them.
class ManifestSymbols : public ::testing::Test {
protected:
    // The manifest goes straight into the record, not through load_domain_manifest, so no file is
    // read and the path need not exist. It has to be in place before the domain is constructed,
    // because the domain copies the record at that point.
    std::unique_ptr<Testing::TestDomain> domain(char const* manifest, uint32_t policies = 0, char const* name = "Ext") {
        GuardedDomainData creator(name, extension_entry("ExtLib", "/nowhere"));
        {
            MutexLock const lock(creator.mutex);
            creator.data.manifest = json_value(manifest);
            creator.data.policies = policies;
        }
        return std::make_unique<Testing::TestDomain>(creator);
    }

    ConfigHandler handler_;
    JsonSchemaStorage schemas_;
    // Declared after the handler and the schema store because it is initialised from them; members
    // are constructed in the order of their declaration.
    Testing::FakeDomainInitHost host_{handler_, schemas_};
};

TEST_F(ManifestSymbols, map_into_symbols_with_their_hiding_access_and_groups) {
    auto const ext = domain(R"({
        "symbols": {
            "Speed": {"readValue": {"type": "integer"}, "access": 1},
            "Quiet": {"readValue": {"type": "integer"}, "hidden": false},
            "Gone": {"readValue": {"type": "integer"}, "visibility": "AlwaysHide"},
            "Shown": {"readValue": {"type": "integer"}, "visibility": "Visible", "userGroups": ["operators"]},
            "Skipped": {"readValue": {"type": "integer"}, "automap": false},
            "NotAdded": {"readValue": {"type": "integer"}, "addSymbol": false},
            "Mapped": {"readValue": {"type": "integer"}, "automap": true},
            "Text": "no definition"
        }
    })");
    Value symbols;
    std::set<std::string> names;
    // The context names another domain than the one registering; the DOMAIN and the key prefix of
    // the entries still come from the domain itself.
    ASSERT_EQ(ext->register_manifest_symbols(host_, Context("Caller"), symbols, names), ResultPair());
    // The set holds bare names, without the "Ext." prefix. "Config" is added although the manifest
    // does not list it, while "Skipped", "NotAdded" and "Text" are passed over without an error.
    EXPECT_EQ(names, (std::set<std::string>{"Config", "Gone", "Mapped", "Quiet", "Shown", "Speed"}));

    // A symbol without "access" gets 3, as "Quiet" does, while "Speed" keeps its 1. The added
    // "Config" gets 0.
    struct Expected {
        char const* key;
        int access;
        bool hidden;
        char const* mapping;
    } const expected[] = {
        // Without "visibility" a symbol is hidden in engineering unless "hidden" is false, and any "hidden"
        // hides it; a "visibility" text other than the two hiding ones keeps it shown.
        {"Ext.Speed", 1, true, "Speed"},  {"Ext.Quiet", 3, true, "Quiet"},   {"Ext.Gone", 3, true, "Gone"},
        {"Ext.Shown", 3, false, "Shown"}, {"Ext.Mapped", 3, true, "Mapped"}, {"Ext.Config", 0, true, "Config"},
    };
    for (Expected const& e : expected) {
        // Looking up through the const view adds no member, so a key that was never registered
        // shows as unbound.
        ConstValueRef const entry = ConstValueRef(symbols)[e.key];
        ASSERT_TRUE(entry.bound()) << e.key;
        EXPECT_EQ(entry["ACCESS"].get_int32(), e.access) << e.key;
        EXPECT_EQ(entry["HIDDEN"].get_bool(), e.hidden) << e.key;
        EXPECT_STREQ(entry["MAPPING"].get_string(), e.mapping) << e.key;
        EXPECT_STREQ(entry["DOMAIN"].get_string(), "Ext") << e.key;
    }
    EXPECT_FALSE(ConstValueRef(symbols)["Ext.Skipped"].bound());
    EXPECT_FALSE(ConstValueRef(symbols)["Ext.NotAdded"].bound());
    // Only "Shown" has user groups, so the host is called once, with the full key, the groups as
    // JSON and a 3 that equals the symbol's access.
    EXPECT_EQ(host_.group_calls, std::vector<std::string>{R"(Ext.Shown ["operators"] 3)"});
}

// For the domain named "OrvixSrv" the prefix is dropped from the keys of the manifest's symbols
// and from the names given to the host for groups.
TEST_F(ManifestSymbols, the_servers_own_symbols_are_keyed_and_granted_by_their_bare_name) {
    auto const server = domain(R"({"symbols": {
        "Login": {"readValue": {}, "writeValue": {}, "access": 3, "userGroups": ["__SystemGuests"]},
        "Shutdown": {"readValue": {}, "writeValue": {}, "access": 0}}})",
                               0, "OrvixSrv");
    Value symbols;
    std::set<std::string> names;
    ASSERT_EQ(server->register_manifest_symbols(host_, Context("OrvixSrv"), symbols, names), ResultPair());
    EXPECT_EQ(names, (std::set<std::string>{"Config", "Login", "Shutdown"}));
    EXPECT_EQ(ConstValueRef(symbols)["Login"]["ACCESS"].get_int32(), 3);
    // An access of 0 written in the manifest is kept; only a missing one becomes 3.
    EXPECT_EQ(ConstValueRef(symbols)["Shutdown"]["ACCESS"].get_int32(), 0);
    // The configuration symbol keeps its domain prefix, as every reader of SYMBOLS looks it up so.
    EXPECT_TRUE(ConstValueRef(symbols)["OrvixSrv.Config"].bound());
    EXPECT_FALSE(ConstValueRef(symbols)["OrvixSrv.Login"].bound());
    EXPECT_EQ(host_.group_calls, std::vector<std::string>{R"(Login ["__SystemGuests"] 3)"});
}

TEST_F(ManifestSymbols, stop_at_the_first_failure_and_keep_what_was_added) {
    Value symbols;
    std::set<std::string> names;
    // A manifest that is not an object is refused with an error code and no text.
    EXPECT_EQ(domain(R"(["not", "a", "struct"])")->register_manifest_symbols(host_, Context(), symbols, names),
              ResultPair(ErrorValue::EXTENSION_CONFIG));

    // From here on the host refuses every group call, so "A" fails at its groups after its own
    // definition was accepted.
    host_.group_answer = ErrorValue::AUTH_GROUP_NOT_FOUND;
    auto const ext = domain(R"({"symbols": {"A": {"readValue": {"type": "integer"}, "userGroups": ["x"]},
                                            "B": {"readValue": {"type": "integer"}}}})");
    EXPECT_EQ(ext->register_manifest_symbols(host_, Context(), symbols, names).result(),
              ErrorValue::AUTH_GROUP_NOT_FOUND);
    // The entry is added before its groups are granted and is not taken back when that fails, so a
    // caller can be left with part of the symbols. "Config" is still missing because it comes
    // after the manifest's own symbols.
    EXPECT_TRUE(ConstValueRef(symbols)["Ext.A"].bound());
    EXPECT_FALSE(ConstValueRef(symbols)["Ext.Config"].bound());

    Value other;
    // The host would still refuse groups, but "Bad" has none, so the failure comes from its
    // unknown schema type.
    EXPECT_NE(domain(R"({"symbols": {"Bad": {"readValue": {"type": "no such type"}}}})")
                  ->register_manifest_symbols(host_, Context(), other, names)
                  .result(),
              ErrorValue::SUCCESS);
}

// An element without a name is dropped, and a missing localization takes the name: {"name": "A"}
// becomes localization "A". The config member is kept for true but dropped for the text "yes".
TEST_F(ManifestSymbols, categories_keep_named_elements_only) {
    struct Case {
        char const* manifest;
        char const* categories;
    } const cases[] = {
        {R"({"symbolCategories": [{"name": "A"}, {"localization": "only"}, {"name": "C", "config": true},
                                  {"name": "D", "localization": "Dee", "config": "yes"}]})",
         R"([{"localization":"A","name":"A"},{"config":true,"localization":"C","name":"C"},)"
         R"({"localization":"Dee","name":"D"}])"},
        {R"({"symbolCategories": {"name": "A"}})", "[]"},
        {R"({})", "[]"},
    };
    for (Case const& c : cases) {
        auto const ext = domain(c.manifest);
        // The categories are filled by this call, so it has to come before they are read. A
        // missing list, or one that is not an array, gives an empty array and not null.
        ext->load_symbol_categories();
        EXPECT_EQ(json_text(ext->symbol_categories()), c.categories) << c.manifest;
    }
}

}  // namespace
}  // namespace OrvixSrv
