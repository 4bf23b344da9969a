// The migration of older stored configurations: which archives are read, what their descriptions must say,
// and what the scripts' "migrate" changes in the configuration.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Helper/json_text.h"
#include "Helper/server_names.h"
#include "files/migrations.h"
#include "json_values.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

namespace fs = std::filesystem;
using Entries = std::map<std::string, std::string>;

constexpr char kSchemaDirectory[] = ORVIX_MIGRATION_SCHEMA_DIR;

// A migration archive named `name` with these entries (name -> bytes), as its bytes.
File::FileContent archive(File::testing::ScratchDirectory const& scratch, std::string const& name,
                          Entries const& entries) {
    fs::path const content = scratch / ("content-" + name);
    std::string names;
    for (auto const& [entry, bytes] : entries) {
        fs::create_directories((content / entry).parent_path());
        std::ofstream(content / entry, std::ios::binary) << bytes;
        names += " '" + entry + "'";
    }
    fs::path const packed = scratch / name;
    std::string const command = "tar czf '" + packed.string() + "' -C '" + content.string() + "'" + names;
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(packed, std::ios::binary);
    File::FileContent file;
    file.path = name;
    file.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    file.size = file.data.size();
    return file;
}

std::string description(std::string const& version, std::string const& changes = "") {
    return "{\"version\": \"" + version + "\"" + (changes.empty() ? "" : ", \"changes\": " + changes) + "}";
}

std::vector<std::string> indexes(MigrationSet const& set) {
    std::vector<std::string> found;
    ConstValueRef const changes(set.changes);
    if (changes.type() != ValueType::Vector) return found;
    for (uint64_t i = 0; i < changes.size(); ++i) found.emplace_back(changes[i]["index"].get_string());
    return found;
}

JsonSchemaPtr domain_schema(JsonSchemaStorage& store) {
    JsonSchemaResult compiled = JsonSchema::from_text(
        store, SchemaKey{"orvix:test", "Test"},
        R"({"type": "object", "properties": {"NAME": {"type": "string"}, "COUNT": {"type": "number"},
            "LIST": {"type": "array"}}})",
        0);
    EXPECT_EQ(compiled.result, ErrorValue::SUCCESS) << compiled.result.text();
    return compiled.schema;
}

}  // namespace

TEST(Migrations, only_the_entry_s_archives_newer_than_the_stored_version_are_read) {
    File::testing::ScratchDirectory scratch;
    auto const one = [&](std::string const& name, std::string const& version) {
        return archive(scratch, name,
                       {{"migration.json", description(version, R"([{"path": "NAME", "script": "s.lua"}])")},
                        {"s.lua", "return {}"}});
    };
    std::vector<File::FileContent> const files = {
        one("Srv.Migration.1.0.0.1.tar.gz", "1.0.0.1"),  // older than the stored version
        one("Srv.Migration.1.0.0.2.tar.gz", "1.0.0.2"),  // the stored version itself
        one("Srv.Migration.1.0.0.5.tar.gz", "1.0.0.5"),  // never read
        one("Other.Migration.2.0.tar.gz", "2.0"),        // another entry's
        one("Srv.Migration.1.1.tar.gz", "1.1"),         one("Srv.Migration.2.0.0.0.tar.gz", "2.0.0.0"),
    };
    MigrationSet set;
    ResultPair const prepared = prepare_migrations(set, kSchemaDirectory, files, "Srv", "1.0.0.2", "night");
    EXPECT_EQ(prepared, ErrorValue::SUCCESS) << prepared.text();
    EXPECT_EQ(set.name, "night");
    EXPECT_EQ(indexes(set), (std::vector<std::string>{"1.1#s.lua", "2.0.0.0#s.lua"}));
    EXPECT_EQ(set.files.count("1.1#migration.json"), 1u);
    EXPECT_EQ(set.files.count("1.0.0.5#migration.json"), 0u);

    MigrationSet empty;
    EXPECT_EQ(prepare_migrations(empty, kSchemaDirectory, {}, "Srv", "1.0", "default"), ErrorValue::SUCCESS);
    EXPECT_EQ(ConstValueRef(empty.changes).type(), ValueType::Null);
}

TEST(Migrations, a_description_that_is_missing_wrong_or_of_another_version_ends_the_preparation) {
    File::testing::ScratchDirectory scratch;
    File::FileContent const good =
        archive(scratch, "Srv.Migration.2.0.tar.gz",
                {{"migration.json", description("2.0", R"([{"path": "NAME", "script": "a.lua"}])")}, {"a.lua", "x"}});
    File::FileContent broken;
    broken.path = "Srv.Migration.3.0.tar.gz";
    broken.data = {'n', 'o', 't', ' ', 'g', 'z'};
    struct Case {
        char const* label;
        std::vector<File::FileContent> files;
        std::string schema_directory;
        ErrorValue code;
        std::string text;
    };
    std::vector<Case> const cases = {
        {"no description",
         {good, archive(scratch, "Srv.Migration.3.0.tar.gz", {{"other.txt", "x"}})},
         kSchemaDirectory,
         ErrorValue::FILE_NOT_FOUND,
         "migration.json"},
        {"not an archive", {good, broken}, kSchemaDirectory, ErrorValue::FILE_NOT_FOUND, "Srv.Migration.3.0.tar.gz"},
        {"another version",
         {good, archive(scratch, "Srv.Migration.3.1.tar.gz", {{"migration.json", description("3.0")}})},
         kSchemaDirectory,
         ErrorValue::MIGRATION,
         "Migration version."},
        {"no schema", {good}, scratch / "nowhere", ErrorValue::MIGRATION, ""},
    };
    for (Case const& c : cases) {
        MigrationSet set;
        ResultPair const prepared = prepare_migrations(set, c.schema_directory, c.files, "Srv", "1.0", "default");
        EXPECT_EQ(prepared.result(), c.code) << c.label << ": " << prepared.text();
        if (!c.text.empty()) {
            EXPECT_EQ(std::string(prepared.text()), c.text) << c.label;
        }
        // What came before the failure stays.
        if (c.files.size() > 1) {
            EXPECT_EQ(indexes(set), std::vector<std::string>{"2.0#a.lua"}) << c.label;
        }
    }

    // A description that is no JSON, or that its schema refuses; one without changes adds nothing.
    for (std::string const& text : {std::string("{"), std::string(R"({"version": 2})"),
                                    std::string(R"({"version": "4.0", "changes": [{"path": "NAME"}]})")}) {
        MigrationSet set;
        File::FileContent const file = archive(scratch, "Srv.Migration.4.0.tar.gz", {{"migration.json", text}});
        EXPECT_NE(prepare_migrations(set, kSchemaDirectory, {file}, "Srv", "1.0", "default"), ErrorValue::SUCCESS)
            << text;
    }
    MigrationSet bare;
    File::FileContent const without =
        archive(scratch, "Srv.Migration.5.0.tar.gz", {{"migration.json", description("5.0")}});
    EXPECT_EQ(prepare_migrations(bare, kSchemaDirectory, {without}, "Srv", "1.0", "default"), ErrorValue::SUCCESS);
    EXPECT_TRUE(indexes(bare).empty());
}

TEST(Migrations, each_change_runs_its_script_on_the_part_its_path_names) {
    File::testing::ScratchDirectory scratch;
    JsonSchemaStorage store;
    JsonSchemaPtr const schema = domain_schema(store);
    Entries const scripts = {
        {"rename.lua", "return { migrate = function(path, part, whole) part:set(part:value() .. ' 2') end }"},
        {"whole_only.lua", "return { migrate = function(path, part, whole) whole:get('NAME'):set('ignored') end }"},
        {"custom.lua", "return { migrate = function(path, part, whole) "
                       "assert(part:type() == 0) whole:get('COUNT'):set(7) return 'done' end }"},
        {"fails.lua", "return { migrate = function() return 1 end }"},
        {"later.lua", "return { migrate = function(path, part) part:set('later') end }"},
        {"empty.lua", ""},
    };
    auto const run = [&](std::string const& changes, std::string const& configuration_name, Value& configuration,
                         JsonSchemaPtr const& with_schema) {
        Entries entries = scripts;
        entries["migration.json"] = description("2.0", changes);
        MigrationSet set;
        ResultPair const prepared =
            prepare_migrations(set, kSchemaDirectory, {archive(scratch, "Srv.Migration.2.0.tar.gz", entries)}, "Srv",
                               "1.0", configuration_name);
        EXPECT_EQ(prepared, ErrorValue::SUCCESS) << prepared.text();
        return run_migrations(set, configuration, with_schema, 0);
    };
    auto const config = [] { return Testing::json_value(R"({"NAME": "Line", "COUNT": 1})"); };

    // The part named takes what the script left in it; the whole value is not taken back then.
    Value renamed = config();
    EXPECT_EQ(run(R"([{"path": "NAME", "script": "rename.lua"}, {"path": "NAME", "script": "whole_only.lua"}])",
                  "default", renamed, schema),
              ErrorValue::SUCCESS);
    EXPECT_STREQ(ConstValueRef(renamed)["NAME"].get_string(), "Line 2");

    // A change for custom configurations only: passed over for "default", run with a null part elsewhere,
    // its result taken through the whole value.
    std::string const custom = R"([{"path": "MISSING", "script": "custom.lua",
                                     "publishConfigurations": "OnlyCustomConfigurations"}])";
    Value by_default = config();
    EXPECT_EQ(run(custom, "default", by_default, schema), ErrorValue::SUCCESS);
    EXPECT_EQ(ConstValueRef(by_default)["COUNT"].get_double(), 1);
    Value named = config();
    EXPECT_EQ(run(custom, "night", named, schema), ErrorValue::SUCCESS);
    EXPECT_EQ(ConstValueRef(named)["COUNT"].get_double(), 7);

    // A path that names nothing: an error for "default", passed over elsewhere.
    Value missing = config();
    ResultPair const absent = run(R"([{"path": "MISSING", "script": "rename.lua"}])", "default", missing, schema);
    EXPECT_EQ(absent.result(), ErrorValue::MIGRATION_PATH);
    EXPECT_EQ(std::string(absent.text()), "MISSING");
    Value skipped = config();
    EXPECT_EQ(run(R"([{"path": "MISSING", "script": "rename.lua"}])", "night", skipped, schema), ErrorValue::SUCCESS);

    // A "migrate" that answers 1 fails with that code and the number as its text; later changes do not run,
    // earlier ones stay.
    Value failing = config();
    ResultPair const failed = run(R"([{"path": "NAME", "script": "rename.lua"}, {"path": "NAME", "script": "fails.lua"},
                                     {"path": "NAME", "script": "later.lua"}])",
                                  "default", failing, schema);
    EXPECT_EQ(static_cast<int32_t>(failed.result()), 1);
    EXPECT_EQ(std::string(failed.text()), "1.00");
    EXPECT_STREQ(ConstValueRef(failing)["NAME"].get_string(), "Line 2");

    Value empty_script = config();
    ResultPair const no_script = run(R"([{"path": "NAME", "script": "empty.lua"}])", "default", empty_script, schema);
    EXPECT_EQ(no_script.result(), ErrorValue::FILE_NOT_FOUND);
    EXPECT_EQ(std::string(no_script.text()), "empty.lua");

    // The migrated configuration must fit the domain's schema, and there must be one.
    Value unchecked = config();
    EXPECT_EQ(run(R"([{"path": "NAME", "script": "rename.lua"}])", "default", unchecked, nullptr).result(),
              ErrorValue::SCHEMA);
    Value wrong = config();
    EXPECT_NE(run(R"([{"path": "NAME", "script": "rename.lua"}, {"path": "COUNT", "script": "rename.lua"}])", "default",
                  wrong, schema),
              ErrorValue::SUCCESS)
        << "COUNT becomes a text, which the schema refuses";
}

// The server's own migration of guests' file access, from its sources as the build packs them, on
// configurations a storage of the version before it holds, checked against the server's own schema.
TEST(Migrations, a_stored_guests_group_with_the_former_default_reads_no_files_and_a_chosen_one_keeps_its_access) {
    File::testing::ScratchDirectory scratch;
    std::string const sources = std::string(kSchemaDirectory) + "/migrations/OrvixSrv.Migration.3.0.0.2/";
    Entries entries;
    // The archive as the build packs it: every file of the folder, the other changes of this version among them.
    for (std::filesystem::directory_entry const& file : std::filesystem::directory_iterator(sources)) {
        std::string const name = file.path().filename().string();
        std::ifstream in(file.path(), std::ios::binary);
        ASSERT_TRUE(in) << sources << name;
        entries[name].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_TRUE(entries.contains("guests_read_no_files.lua"));
    File::FileContent const packed = archive(scratch, "OrvixSrv.Migration.3.0.0.2.tar.gz", entries);
    JsonSchemaStorage store;
    JsonSchemaResult const compiled = JsonSchema::from_file(store, SchemaKey{"orvix:server", "OrvixSrv"},
                                                            std::string(kSchemaDirectory) + "/OrvixSrv.Schema.json", 0);
    ASSERT_EQ(compiled.result, ErrorValue::SUCCESS) << compiled.result.text();

    // What the first start of the version before wrote: the schema's groups, the guests' grants of the
    // manifests among them.
    constexpr char kFormer[] = R"("ENABLED": true, "SYMBOLACCESS": 0, "SYMBOLS": {"Login": 3, "Logout": 3})";
    struct Case {
        std::string guests;  // the stored guests' group, or empty for none
        char const* access;  // FILEACCESS afterwards
        char const* files;   // FILES afterwards ("null": none)
    };
    Case const cases[] = {
        {std::string("{") + kFormer + R"(, "FILEACCESS": 1})", "0", "null"},
        {std::string("{") + kFormer + R"(, "FILEACCESS": 1, "FILES": {}})", "0", "{}"},
        // Rules of the group's own: the project has chosen what guests read.
        {std::string("{") + kFormer + R"(, "FILEACCESS": 1, "FILES": {"/public": 1}})", "1", R"({"/public":1})"},
        {std::string("{") + kFormer + R"(, "FILEACCESS": 3})", "3", "null"},
        {std::string("{") + kFormer + R"(, "FILEACCESS": 0, "FILES": {"/public": 1}})", "0", R"({"/public":1})"},
        {"", nullptr, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.guests.empty() ? std::string("no guests' group") : c.guests);
        std::string const guests = c.guests.empty() ? std::string() : R"(, "__SystemGuests": )" + c.guests;
        Value configuration = Testing::json_value(
            R"({"PROJECTNAME": "Line", "SYMBOLS": {}, "USERGROUPS": {"__SystemUsers": {"ENABLED": true, "SYMBOLACCESS": 3,
                "FILEACCESS": 1})" +
            guests + "}}");
        MigrationSet set;
        ResultPair const prepared =
            prepare_migrations(set, kSchemaDirectory, {packed}, kServerDomain, "3.0.0.1", "default");
        ASSERT_EQ(prepared, ErrorValue::SUCCESS) << prepared.text();
        ResultPair const ran = run_migrations(set, configuration, compiled.schema, 0);
        ASSERT_EQ(ran, ErrorValue::SUCCESS) << ran.text();
        ConstValueRef const groups = ConstValueRef(configuration)["USERGROUPS"];
        // The other groups are the project's own business.
        EXPECT_EQ(Json::to_string(groups["__SystemUsers"]["FILEACCESS"]), "1");
        if (c.access == nullptr) {
            EXPECT_FALSE(groups["__SystemGuests"].bound());
            continue;
        }
        EXPECT_EQ(Json::to_string(groups["__SystemGuests"]["FILEACCESS"]), c.access);
        ConstValueRef const files = groups["__SystemGuests"]["FILES"];
        EXPECT_EQ(files.bound() ? Json::to_string(files) : std::string("null"), c.files);
        EXPECT_EQ(Json::to_string(groups["__SystemGuests"]["SYMBOLS"]), R"({"Login":3,"Logout":3})");
    }

    // A storage written by this version or a later one is not migrated.
    MigrationSet current;
    ASSERT_EQ(prepare_migrations(current, kSchemaDirectory, {packed}, kServerDomain, "3.0.0.2", "default"),
              ErrorValue::SUCCESS);
    EXPECT_TRUE(indexes(current).empty());
}

}  // namespace OrvixSrv
