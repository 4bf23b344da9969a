// The schema definitions files: loading into the schema store, the record of the loaded file, the report of
// a file that does not compile, a file deleted since its last load, and the publish files removed after the
// start-up.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "files_test_support.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv {
namespace {

namespace fs = std::filesystem;

// Writes definition files through a handler fixture, lets its file handler load them by namespace
// name, and compares the ResultPair with what the schema store holds afterwards. The name given to
// a load picks the file: "project" is looked for under Properties in the project, "general" in the
// handler's base directory. A failed load reports its reason in the result text, and the logged
// variant turns it into a log entry as well. The last test covers the removal of files instead of
// their loading.
constexpr char kPointDefinitions[] =
    R"({"definitions": {"project.Point": {"type": "object", "properties": {"x": {"type": "number"}}}}})";

}  // namespace

TEST(DefinitionFiles, a_project_file_loads_into_its_namespace_and_a_deleted_one_takes_its_definitions_along) {
    Testing::HandlerFixture fixture;
    JsonSchemaStorage& store = fixture.state().schemas;
    fixture.write("Properties/orvix.project.Schema.json", kPointDefinitions, 1000);

    ResultPair loaded;
    fixture.files()->load_schema_definitions(loaded, "project");
    EXPECT_EQ(loaded.result(), ErrorValue::SUCCESS) << loaded.text();
    EXPECT_TRUE(store.has_definition("orvix:project", "project.Point"));
    // The fixture stamped the file with 1000, so this shows that the record takes its time from
    // the file and not from the moment of the load.
    EXPECT_EQ(fixture.files()->schema_file_info("project").modified, 1000);

    fs::remove(fixture.path("Properties/orvix.project.Schema.json"));
    ResultPair gone;
    fixture.files()->load_schema_definitions(gone, "project");
    // The second load is what notices the deletion. It answers with the full path as its text and
    // clears the namespace, so definitions from the first load do not linger in the store.
    EXPECT_EQ(gone.result(), ErrorValue::FILE_NOT_FOUND);
    EXPECT_EQ(std::string(gone.text()), fixture.path("Properties/orvix.project.Schema.json"));
    EXPECT_FALSE(store.has_definition("orvix:project", "project.Point"));
}

TEST(DefinitionFiles, an_empty_or_broken_file_fails_with_the_store_s_result_and_is_reported_at_start_up) {
    Testing::LogRecorder log;
    Testing::HandlerFixture fixture;
    fixture.write("Properties/orvix.project.Schema.json", "");
    ResultPair empty;
    fixture.files()->load_schema_definitions(empty, "project");
    EXPECT_EQ(empty.result(), ErrorValue::SYNTAX);
    // The parser's own message comes through unchanged. With no bytes to read, the error lies at
    // offset 0.
    EXPECT_STREQ(empty.text(), "Unable to parse json, syntax error at 0");

    fixture.write("Properties/orvix.framework.Schema.json", "{\"definitions\": ");
    std::vector<std::shared_ptr<Log>> pending;
    fixture.files()->load_definitions_logged(pending, "framework");
    // A missing file is no fault.
    fixture.files()->load_definitions_logged(pending, "general");
    // Two loads were made, but just the broken "framework" file leaves an entry.
    ASSERT_EQ(pending.size(), 1u);
    pending.clear();
    std::vector<Testing::LogRecorder::Entry> const reported = log.named("ERROR_DEFINITION_FILE");
    // The pending entries have been let go by now, so the checks look at what the recorder
    // received. The parameters are the namespace, the name of the result and a text that must not
    // be empty.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].severity, Severity::Warning);
    ASSERT_EQ(reported[0].parameters.size(), 3u);
    EXPECT_EQ(reported[0].parameters[0], "framework");
    EXPECT_EQ(reported[0].parameters[1], "SYNTAX");
    EXPECT_FALSE(reported[0].parameters[2].empty());
    EXPECT_FALSE(fixture.state().schemas.has_definition("orvix:framework", "framework.X"));
}

TEST(DefinitionFiles, the_general_definitions_lie_in_the_server_s_directory) {
    Testing::HandlerFixture fixture;
    ResultPair missing;
    fixture.files()->load_schema_definitions(missing, "general");
    EXPECT_EQ(missing.result(), ErrorValue::FILE_NOT_FOUND);
    std::string const path = fixture.files()->base_directory() + "/orvix.general.Schema.json";
    EXPECT_EQ(std::string(missing.text()), path);
    // A file of that name in the project does not count.
    fixture.write("Properties/orvix.general.Schema.json", R"({"definitions": {"G": {"type": "string"}}})");
    fixture.files()->load_schema_definitions(missing, "general");
    EXPECT_EQ(missing.result(), ErrorValue::FILE_NOT_FOUND);
}

TEST(DefinitionFiles, the_publish_and_certificate_files_are_removed_where_they_exist) {
    Testing::HandlerFixture fixture;
    // The first three names are to be deleted, one of them under Properties. The last is a
    // control, which shows that other files in the same directory survive.
    for (char const* name : {"Properties/orvixpublish.config.json", "orvixpublish.config.json",
                             "orvixcertificates.config.json", "keep.json"}) {
        fixture.write(name, "{}");
    }
    fixture.files()->remove_publish_files();
    EXPECT_FALSE(fs::exists(fixture.path("Properties/orvixpublish.config.json")));
    EXPECT_FALSE(fs::exists(fixture.path("orvixpublish.config.json")));
    EXPECT_FALSE(fs::exists(fixture.path("orvixcertificates.config.json")));
    EXPECT_TRUE(fs::exists(fixture.path("keep.json")));
}

}  // namespace OrvixSrv
