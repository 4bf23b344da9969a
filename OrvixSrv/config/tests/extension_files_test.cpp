// The manifest reader (read, parse, key rules, the settings schema shipped beside the program) and the
// finder of language files.

#include "config/extension_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Helper/data_directories.h"
#include "json_values.h"
#include "objects/json_schema.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;

using File::testing::ScratchDirectory;

// Reduces the files to their paths in the order found, so that one comparison checks both the
// selection and the sorting.
std::vector<std::string> paths_of(std::vector<FileContent> const& files) {
    std::vector<std::string> paths;
    for (FileContent const& file : files) paths.push_back(file.path);
    return paths;
}

TEST(LanguageFileFinder, takes_files_of_either_name_in_path_order_without_empty_files_or_folders) {
    ScratchDirectory const dir;
    ASSERT_FALSE(dir.path().empty());
    dir.put("Ext.Language.en.json", R"({"locale": "en"})");
    dir.put("Ext.Language.de.json", R"({"locale": "de"})");
    dir.put("Other.Language.en.json", R"({"locale": "en"})");
    // Matches by name but has no content, so the finder leaves it out.
    dir.put("Ext.Language.fr.json", "");
    dir.put("Ext.Config.json", "{}");
    // Holds "Ext.Language." but does not begin with it; a search anywhere in the name would
    // wrongly take this file.
    dir.put("XExt.Language.it.json", "{}");
    // A folder whose name matches, to show that the finder takes files only.
    std::filesystem::create_directory(dir.path() + "/Ext.Language.folder");

    struct Case {
        char const* domain;
        char const* extension;
        std::vector<std::string> names;
    };
    // Equal domain and extension names must not list a file twice. The second and third cases swap
    // the two names and expect the same list, because the order follows the path and not which of
    // the names matched.
    Case const cases[] = {
        {"Ext", "Ext", {"Ext.Language.de.json", "Ext.Language.en.json"}},
        {"Other", "Ext", {"Ext.Language.de.json", "Ext.Language.en.json", "Other.Language.en.json"}},
        {"Ext", "Other", {"Ext.Language.de.json", "Ext.Language.en.json", "Other.Language.en.json"}},
        {"None", "Nothing", {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + "/" + c.extension);
        std::vector<FileContent> files;
        find_language_files(files, dir.path(), c.domain, c.extension);
        std::vector<std::string> expected;
        // The finder gives paths that include the directory, not bare file names.
        for (std::string const& name : c.names) expected.push_back(dir.path() + "/" + name);
        EXPECT_EQ(paths_of(files), expected);
    }

    std::vector<FileContent> files;
    find_language_files(files, dir.path(), "Ext", "Ext");
    ASSERT_EQ(files.size(), 2u);
    // "de" sorts before "en", so the German file comes first. Its text {"locale": "de"} is 16
    // bytes long, and the size counts no terminator.
    EXPECT_EQ(files[0].size, 16u);
    EXPECT_EQ(std::string(files[0].data.begin(), files[0].data.end()), R"({"locale": "de"})");
}

TEST(LanguageFileFinder, appends_to_what_the_list_holds_and_gives_nothing_for_a_missing_directory) {
    ScratchDirectory const dir;
    // The list starts with one element to show that the finder appends without clearing, so a
    // caller can collect from several directories into one list. A missing directory adds nothing
    // and needs no check beforehand.
    std::vector<FileContent> files(1);
    files[0].path = "kept";
    find_language_files(files, dir.path() + "/missing", "Ext", "Ext");
    EXPECT_EQ(paths_of(files), std::vector<std::string>{"kept"});
}

// A manifest that uses every key the server reads, in the types the shipped schema gives them.
constexpr char kSoundManifest[] = R"({
    "version": "1.2.3.4", "configVersion": "1.0.0.0", "guid": "11111111-2222-3333-4444-555555555555",
    "visibility": "AlwaysShow", "policies": ["HideDomainOnLoginPage"],
    "symbols": {"Temperature": {"readValue": {"type": "number"}, "access": 1, "userGroups": ["Operators"]},
                "Reset": {"writeValue": {"type": "boolean"}, "automap": false, "userGroups": {"Admins": 3}}},
    "symbolCategories": [{"name": "Plant", "localization": "PLANT", "config": true}],
    "fileExtensions": [{"fileExtension": "ext"}],
    "dotNetTargetFramework": ""
})";

// Each case fails at one stage after passing those before it, which pins the order: read the file,
// parse it, apply the key rules, find the schema, validate. The sound manifest with no schema, for
// example, gets as far as the missing schema file and reports that path instead of its own.
TEST(ExtensionManifest, reports_read_parse_key_schema_and_validation_failures_in_that_order) {
    ScratchDirectory const dir;
    ASSERT_FALSE(dir.path().empty());
    // The shipped schema is looked up in the program's own directory, so these tests need it to be
    // there.
    std::string const server = File::application_directory();
    std::string const manifest_path = dir.path() + "/Ext.Config.json";

    struct Case {
        char const* label;
        char const* content;  // null: no manifest file
        bool with_schema;
        std::optional<ErrorValue> result;  // none: any failure of the validation
        std::string text;                  // "*" for any non-empty text
    };
    Case const cases[] = {
        {"no manifest", nullptr, true, ErrorValue::FILE_NOT_FOUND, manifest_path},
        {"empty file: no parser text, so the name", "", true, ErrorValue::SYNTAX, "Ext"},
        {"broken JSON names the file", "{\"guid\": ", true, ErrorValue::SYNTAX, "*"},
        {"key against the key rules", R"({"symbols": {"a::b": {}}})", true, ErrorValue::SYNTAX, "*"},
        {"sound manifest, schema missing", kSoundManifest, false, ErrorValue::FILE_NOT_FOUND,
         dir.path() + "/ExtensionSettings.Schema.json"},
        {"guid as a number", R"({"guid": 7})", true, std::nullopt, "*"},
        {"category without a name", R"({"symbolCategories": [{"localization": "X"}]})", true, std::nullopt, "*"},
        {"sound manifest", kSoundManifest, true, ErrorValue::SUCCESS, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // Removes the file of the round before, or the case without a manifest could read a
        // leftover. Removing a file that does not exist is no error, which the first round relies
        // on.
        std::filesystem::remove(manifest_path);
        if (c.content != nullptr) dir.put("Ext.Config.json", c.content);
        // A new store for each case keeps anything registered by an earlier one from affecting the
        // result.
        JsonSchemaStorage store;
        Value manifest;
        // Without the schema the scratch directory is passed as the server directory too, and it
        // holds no ExtensionSettings.Schema.json.
        ResultPair const result =
            read_extension_manifest(store, manifest, "Ext", c.with_schema ? server : dir.path(), dir.path());
        if (c.result) {
            EXPECT_EQ(result.result(), *c.result) << result.text();
        } else {
            // The exact code of a validation failure is left open; any error will do.
            EXPECT_NE(result.result(), ErrorValue::SUCCESS);
        }
        if (c.text == "*") {
            EXPECT_STRNE(result.text(), "");
        } else {
            EXPECT_EQ(result.text(), c.text);
        }
    }
}

TEST(ExtensionManifest, keeps_what_was_parsed_when_the_schema_refuses_it) {
    ScratchDirectory const dir;
    // The guid is valid JSON but of a type the schema refuses, so the read gets through parsing
    // and fails at validation. The caller still receives the parsed value along with the error,
    // and must go by the result to tell whether the manifest was accepted.
    dir.put("Ext.Config.json", R"({"guid": 7, "version": "1"})");
    JsonSchemaStorage store;
    Value manifest;
    EXPECT_NE(read_extension_manifest(store, manifest, "Ext", File::application_directory(), dir.path()).result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(manifest), R"({"guid":7,"version":"1"})");

    // The second read reuses the store and the value of the failed one: a refused manifest must
    // not spoil a later read, and the new content replaces the old guid of 7.
    dir.put("Ext.Config.json", kSoundManifest);
    EXPECT_EQ(read_extension_manifest(store, manifest, "Ext", File::application_directory(), dir.path()).result(),
              ErrorValue::SUCCESS);
    EXPECT_STREQ(manifest["guid"].get_string(), "11111111-2222-3333-4444-555555555555");
}

TEST(ExtensionManifest, checking_a_manifest_leaves_the_server_namespace_definitions_in_place) {
    ScratchDirectory const dir;
    dir.put("Ext.Config.json", kSoundManifest);
    JsonSchemaStorage store;
    SchemaKey const server = server_schema_key("orvix:server");
    // Placed in the same store that the read uses, so a check that cleared or replaced the
    // server's namespace would lose it and the final lookup would give null. The assertion makes
    // sure that it was there to begin with.
    ASSERT_TRUE(store.set_definition(server, "port", Testing::json_value(R"({"type": "integer"})"), false));

    Value manifest;
    EXPECT_EQ(read_extension_manifest(store, manifest, "Ext", File::application_directory(), dir.path()).result(),
              ErrorValue::SUCCESS);
    EXPECT_NE(JsonSchema::from_definition(store, server, "port"), nullptr);
}

}  // namespace
}  // namespace OrvixSrv
