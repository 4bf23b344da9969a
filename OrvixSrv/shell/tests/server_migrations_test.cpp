// The configuration migrations that the data archive beside the program carries, run on a server
// configuration as an older version stored it.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Helper/compression.h"
#include "Helper/data_directories.h"
#include "Helper/file.h"
#include "Helper/path_text.h"
#include "Helper/tar_archive.h"
#include "OrvixSrv/Value.h"
#include "OrvixSrv/Views.h"
#include "files/migrations.h"
#include "json_values.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// What the manifests gave every command up to the version that closed the administrators' commands.
constexpr int kEarlierManifestAccess = 3;

// The SYMBOLS key of a manifest symbol: the server's own by their bare name.
std::string symbols_key(std::string const& domain, std::string const& name) {
    return domain == "OrvixSrv" ? name : domain + "." + name;
}

Value manifest_beside_program(std::string const& domain) {
    std::string const text =
        File::testing::file_text(File::combine(File::application_directory(), domain + ".Config.json"));
    EXPECT_FALSE(text.empty()) << domain;
    return json_value(text);
}

bool names_administrators(ConstValueRef groups) {
    for (uint64_t i = 0; groups.type() == ValueType::Vector && i < groups.size(); ++i) {
        if (groups[i].type() == ValueType::String && std::string(groups[i].get_string()) == "__SystemAdministrators") {
            return true;
        }
    }
    return false;
}

std::vector<File::FileContent> archive_packages() {
    std::string const text = File::testing::file_text(File::combine(File::application_directory(), "OrvixSrv.dat"));
    std::vector<uint8_t> const packed(text.begin(), text.end());
    std::vector<uint8_t> tar;
    Compression::inflate(packed, tar, Compression::kGzipWindowBits, 0, 0);
    std::vector<File::FileContent> packages;
    for (File::FileContent const& entry : File::parse_archive(tar)) {
        if (entry.path.ends_with(".tar.gz")) packages.push_back(entry);
    }
    return packages;
}

TEST(ServerMigrations, a_storage_of_the_earlier_access_closes_the_administrators_commands_and_keeps_the_rest) {
    JsonSchemaStorage store;
    JsonSchemaResult const compiled = JsonSchema::from_file(
        store, SchemaKey{"orvix:server", "OrvixSrv"},
        File::combine(File::application_directory(), "OrvixSrv.Schema.json"), kSchemaCompileBuiltIn);
    ASSERT_TRUE(compiled.schema);
    Value configuration;
    configuration.set_type(ValueType::Map);
    ASSERT_TRUE(compiled.schema->default_value(ValueRef(configuration), kSchemaDefaultAllMembers));

    // Every symbol of the manifests stored as the earlier manifests registered it; the commands the manifests
    // now keep for the administrators must be closed, every other one keeps what it has. One of the closed
    // ones was given another access on purpose, which stays.
    std::map<std::string, int> expected;
    Value symbols;
    ObjectView const entries = symbols.set_type(ValueType::Map).get_object();
    for (std::string const domain : {"OrvixSrv", "OrvixUserManagement", "OrvixSqliteLogger", "OrvixPyx"}) {
        Value const manifest = manifest_beside_program(domain);
        for (auto const& [name, definition] : ConstValueRef(manifest)["symbols"].get_object().entries()) {
            std::string const key = symbols_key(domain, std::string(name));
            ConstValueRef const access = definition["access"];
            int const now = access.bound() ? access.get_int32() : kEarlierManifestAccess;
            bool const closed = now == 0 && names_administrators(definition["userGroups"]);
            // The commands that were 0 already are stored so.
            int const stored = now == 0 && !closed ? 0 : kEarlierManifestAccess;
            expected[key] = closed ? 0 : stored;
            entries.insert(key, json_value(R"({"ACCESS": )" + std::to_string(stored) + R"(, "DOMAIN": ")" + domain +
                                           R"(", "MAPPING": ")" + std::string(name) + R"("})"));
        }
    }
    ASSERT_EQ(expected.count("ListActiveSessions"), 1u);
    ASSERT_EQ(expected["OrvixUserManagement.DisableUser"], 0);
    ASSERT_EQ(expected["OrvixUserManagement.ChangePassword"], kEarlierManifestAccess);
    entries.insert_or_update("OrvixSqliteLogger.Clear",
                             json_value(R"({"ACCESS": 1, "DOMAIN": "OrvixSqliteLogger", "MAPPING": "Clear"})"));
    expected["OrvixSqliteLogger.Clear"] = 1;
    configuration.get_object().insert_or_update("SYMBOLS", std::move(symbols));

    std::vector<File::FileContent> const packages = archive_packages();
    ASSERT_FALSE(packages.empty()) << "the data archive carries no migration";
    MigrationSet set;
    ResultPair const prepared =
        prepare_migrations(set, File::application_directory(), packages, "OrvixSrv", "3.0.0.1", "default");
    ASSERT_EQ(prepared, ErrorValue::SUCCESS) << prepared.text();
    ResultPair const ran = run_migrations(set, configuration, compiled.schema, 0);
    ASSERT_EQ(ran, ErrorValue::SUCCESS) << ran.text();

    ConstValueRef const migrated = ConstValueRef(configuration)["SYMBOLS"];
    for (auto const& [key, access] : expected) {
        SCOPED_TRACE(key);
        ConstValueRef const stored = migrated[key.c_str()]["ACCESS"];
        ASSERT_TRUE(stored.bound());
        EXPECT_EQ(stored.type(), ValueType::Int) << "an access is an integer";
        EXPECT_EQ(stored.get_int32(), access);
    }

    // A storage that the version which closed them wrote runs none of it again: an access an administrator
    // gives such a command afterwards stays.
    MigrationSet later;
    ASSERT_EQ(prepare_migrations(later, File::application_directory(), packages, "OrvixSrv", "3.0.0.2", "default"),
              ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(later.changes), "null");
}

}  // namespace
}  // namespace OrvixSrv
