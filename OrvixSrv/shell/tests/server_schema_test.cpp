// The server domain's schema and texts beside the program: the schema compiles as the domain initialisation
// compiles it, and its defaults, the configuration of a first start, pass its own validation and carry what
// the start-up relies on.

#include <gtest/gtest.h>

#include <string>

#include "Helper/data_directories.h"
#include "Helper/error_values.h"
#include "Helper/file.h"
#include "Helper/path_text.h"
#include "OrvixSrv/Value.h"
#include "OrvixSrv/Views.h"
#include "config_write.h"
#include "json_values.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

using File::testing::file_text;
using Testing::json_text;
using Testing::json_value;

// The validation option of the domain initialisation's check of a default configuration.
constexpr uint32_t kDefaultConfigurationCheck = 8;

Value parse_beside_program(std::string const& name) {
    std::string const text = file_text(File::combine(File::application_directory(), name));
    EXPECT_FALSE(text.empty()) << name;
    return json_value(text);
}

std::string text_of(ConstValueRef value) {
    return value.bound() && value.type() == ValueType::String ? std::string(value.get_string()) : std::string();
}

class ServerSchema : public ::testing::Test {
protected:
    void SetUp() override {
        JsonSchemaResult const compiled = JsonSchema::from_file(
            store_, SchemaKey{"orvix:server", "OrvixSrv"},
            File::combine(File::application_directory(), "OrvixSrv.Schema.json"), kSchemaCompileBuiltIn);
        ASSERT_TRUE(compiled.schema) << (compiled.result.text() != nullptr ? compiled.result.text() : "");
        schema_ = compiled.schema;
        defaults_.set_type(ValueType::Map);
        ASSERT_TRUE(schema_->default_value(ValueRef(defaults_), kSchemaDefaultAllMembers));
    }

    JsonSchemaStorage store_;
    JsonSchemaPtr schema_;
    Value defaults_;
};

TEST_F(ServerSchema, the_defaults_pass_the_schema_also_after_a_round_trip_through_json_text) {
    Value configuration = defaults_;
    EXPECT_EQ(schema_->validate(ValueRef(configuration), kDefaultConfigurationCheck), ResultPair());

    // The storage keeps the configuration as text and reads it back before the start-up checks it.
    Value stored = json_value(json_text(defaults_));
    EXPECT_EQ(schema_->validate(ValueRef(stored), kDefaultConfigurationCheck), ResultPair());
}

TEST_F(ServerSchema, a_first_start_has_endpoints_local_access_without_login_and_the_event_extension) {
    ConstValueRef const members(defaults_);
    EXPECT_EQ(members["REQUIREAUTH"].get_int64(), 1);
    // The built-in administrator logs in from this machine only, until the setting says otherwise.
    EXPECT_EQ(members["ALLOW_REMOTE_ADMIN"].type(), ValueType::Bool);
    EXPECT_FALSE(members["ALLOW_REMOTE_ADMIN"].get_bool());
    EXPECT_EQ(text_of(members["DEFAULTEVENTEXTENSION"]), "OrvixSqliteLogger");
    EXPECT_EQ(text_of(members["DEFAULTAUTHEXTENSION"]), "OrvixUserManagement");
    ASSERT_EQ(members["ENDPOINTS"].type(), ValueType::Vector);
    ASSERT_GE(members["ENDPOINTS"].size(), 1u);
    EXPECT_EQ(text_of(members["ENDPOINTS"][0]).rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_TRUE(members["SYMBOLS"].bound());
    EXPECT_GE(members["SHUTDOWNTIMEOUT"].get_timespan().milliseconds(), 1000);
    EXPECT_GT(members["MAXREQUESTSIZE"].get_int64(), 0);
    EXPECT_GT(members["MAXHTTPHEADERSIZE"].get_int64(), 0);

    // The start-up fills in missing built-in users from this default.
    ConstValueRef const users = members["USERGROUPUSERS"]["OrvixUserManagement"];
    for (char const* user : {"__SystemAdministrator", "__SystemUser", "__SystemGuest"}) {
        EXPECT_EQ(users[user]["USERGROUPUSERS_GROUPS"].type(), ValueType::Vector) << user;
    }
    EXPECT_EQ(text_of(users["__SystemAdministrator"]["USERGROUPUSERS_GROUPS"][0]), "__SystemAdministrators");
    for (char const* group :
         {"__SystemAdministrators", "__SystemGuests", "__SystemMaintenanceUsers", "__SystemUsers"}) {
        EXPECT_TRUE(members["USERGROUPS"][group]["ENABLED"].get_bool()) << group;
    }
}

// The start-up refuses a configuration whose EXTENSIONS lacks one of these; each entry must name a library
// and a manifest the build puts beside the program, which an empty PATH finds through the extension
// directory "all".
TEST_F(ServerSchema, every_built_in_extension_is_an_enabled_required_entry_of_a_library_beside_the_program) {
    ConstValueRef const extensions = ConstValueRef(defaults_)["EXTENSIONS"];
    std::string const directory = File::application_directory();
    for (char const* name : {"OrvixLua", "OrvixSqliteLogger", "OrvixUserManagement"}) {
        SCOPED_TRACE(name);
        ConstValueRef const entry = extensions[name];
        ASSERT_TRUE(entry.bound());
        EXPECT_EQ(text_of(entry["NAME"]), name);
        EXPECT_EQ(text_of(entry["PATH"]), "");
        EXPECT_TRUE(entry["ENABLED"].get_bool());
        EXPECT_TRUE(entry["REQUIRED"].get_bool());
        EXPECT_EQ(entry["STARTUPTYPE"].get_int64(), 0);
        EXPECT_TRUE(File::is_file(File::combine(directory, std::string(name) + ".so")));
        EXPECT_TRUE(File::is_file(File::combine(directory, std::string(name) + ".Config.json")));
    }
    // The device extension is loaded by default but not waited for: a server without devices starts without it.
    ConstValueRef const device = extensions["OrvixPyx"];
    ASSERT_TRUE(device.bound());
    EXPECT_EQ(text_of(device["NAME"]), "OrvixPyx");
    EXPECT_TRUE(device["ENABLED"].get_bool());
    EXPECT_FALSE(device["REQUIRED"].get_bool());
    EXPECT_TRUE(File::is_file(File::combine(directory, "OrvixPyx.so")));
    EXPECT_TRUE(File::is_file(File::combine(directory, "OrvixPyx.Config.json")));
    // The storage extension is opened before the configuration exists and is never an EXTENSIONS entry: its
    // library has no extension entry points.
    EXPECT_FALSE(extensions["OrvixSqliteStorage"].bound());
}

TEST_F(ServerSchema, a_refused_value_is_refused_by_the_schema) {
    struct Case {
        char const* key;
        char const* json;
    };
    Case const cases[] = {
        {"REQUIREAUTH", "3"},
        {"ALLOW_REMOTE_ADMIN", "1"},
        {"ENDPOINTS", R"("http://127.0.0.1:2010")"},
        {"EXTENSIONS", R"({"X": {"NAME": 5}})"},
        {"SHUTDOWNTIMEOUT", R"("soon")"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.key);
        Value configuration = defaults_;
        ValueRef(configuration).get_object().insert_or_update(c.key, json_value(c.json));
        EXPECT_NE(schema_->validate(ValueRef(configuration), kDefaultConfigurationCheck), ResultPair());
    }
}

TEST(ServerTexts, the_english_texts_beside_the_program_are_a_language_file) {
    Value const texts = parse_beside_program("OrvixSrv.Language.en.json");
    ConstValueRef const members(texts);
    EXPECT_EQ(text_of(members["locale"]), "en");
    ASSERT_TRUE(members["localizedText"].bound());
    EXPECT_FALSE(text_of(members["localizedText"]["START_SRV"]).empty());
    for (auto const& [key, text] : members["localizedText"].get_object().entries()) {
        EXPECT_EQ(text.type(), ValueType::String) << std::string(key);
    }
}

// A provider's CA certificate is written as base64 text and kept as bytes, which is what its TLS connections
// take it as.
TEST_F(ServerSchema, a_providers_ca_certificate_is_kept_as_bytes) {
    Value configuration = defaults_;
    ValueRef(configuration)
        .ensure_object()
        .insert_or_update("OAUTHAUTHORIZATION_2_0",
                          json_value(R"({"P": {"OAUTHAUTHORIZATION_CACERTIFICATE": "QUJD"}})"));
    EXPECT_EQ(schema_->validate(ValueRef(configuration), kDefaultConfigurationCheck), ResultPair());
    ConstValueRef const ca =
        ConstValueRef(configuration)["OAUTHAUTHORIZATION_2_0"]["P"]["OAUTHAUTHORIZATION_CACERTIFICATE"];
    ASSERT_EQ(ca.type(), ValueType::Binary);
    EXPECT_EQ(ca.size(), 3u);
}

// VIRTUALDIRECTORIES is a map of request path to folder: a plain write adds to it, and a single member is
// written, read back and deleted by its path, while the other members stay.
TEST_F(ServerSchema, virtual_directories_are_written_member_by_member) {
    ConfigDeleteCallback const agree = [](Context const&, std::string const&, ConstValueRef, std::string const&) {
        return ResultPair();
    };
    struct Case {
        char const* path;
        char const* value;  // null: no write value
        uint32_t options;
        char const* after;  // VIRTUALDIRECTORIES afterwards; null: refused with `code`
        ErrorValue code;
    } const cases[] = {
        {"VIRTUALDIRECTORIES", R"({"/m2e": "/srv/m2e"})", 0, R"({"/":"project","/m2e":"/srv/m2e"})",
         ErrorValue::SUCCESS},
        {"VIRTUALDIRECTORIES::/m2d", R"("/srv/m2d")", 0, R"({"/":"project","/m2d":"/srv/m2d"})", ErrorValue::SUCCESS},
        {"VIRTUALDIRECTORIES::/", R"("www")", 0, R"({"/":"www"})", ErrorValue::SUCCESS},
        {"VIRTUALDIRECTORIES", R"({"/only": "/srv/only"})", ConfigWriteOption::kReplace, R"({"/only":"/srv/only"})",
         ErrorValue::SUCCESS},
        {"VIRTUALDIRECTORIES::/m2d", nullptr, ConfigWriteOption::kDelete, nullptr, ErrorValue::ENTRY_NOT_FOUND},
        {"VIRTUALDIRECTORIES", R"("project")", 0, nullptr, ErrorValue::TYPE_MISMATCH},
        {"VIRTUALDIRECTORIES::/m2d", R"({"a": 1})", 0, nullptr, ErrorValue::TYPE_MISMATCH},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " = " + (c.value != nullptr ? c.value : "(none)"));
        Value configuration = defaults_;
        ConfigInsertPosition position;
        Value const source = c.value != nullptr ? json_value(c.value) : Value();
        ConfigWriteResult const written = write_config_value(Context("OrvixSrv"), c.path, &configuration, schema_,
                                                             position, source, c.options, agree);
        ASSERT_EQ(written.result.result(), c.code) << (written.result.text() != nullptr ? written.result.text() : "");
        if (c.after != nullptr) EXPECT_EQ(json_text(ConstValueRef(configuration)["VIRTUALDIRECTORIES"]), c.after);
    }

    // A member deleted by its path goes; the root folder stays.
    Value configuration = defaults_;
    ConfigInsertPosition position;
    ASSERT_EQ(write_config_value(Context("OrvixSrv"), "VIRTUALDIRECTORIES::/m2d", &configuration, schema_, position,
                                 json_value(R"("/srv/m2d")"), 0, agree)
                  .result.result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(write_config_value(Context("OrvixSrv"), "VIRTUALDIRECTORIES::/m2d", &configuration, schema_, position,
                                 Value(), ConfigWriteOption::kDelete, agree)
                  .result.result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(ConstValueRef(configuration)["VIRTUALDIRECTORIES"]), R"({"/":"project"})");
}

}  // namespace
}  // namespace OrvixSrv
