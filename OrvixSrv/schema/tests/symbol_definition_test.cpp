// Symbol settings and definitions: reading a SYMBOLS entry (absent members, low-byte numbers, sorted lists),
// writing it back, the settings of schema-created symbols, what compiling the SCHEMA derives, the value with
// its offline fallback and validation, the shared options value, and the split of function mappings.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "Helper/json_text.h"
#include "OrvixSrv/Views.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"
#include "values/symbol_definition.h"

#include "json_values.h"
namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

using Texts = std::vector<std::string>;

// One integer member with a default is enough to tell three outcomes apart: Null is completed to
// {"port":80}, {"port":81} is taken as it is, and {"port":"x"} is refused.
constexpr std::string_view kPortSchema{
    R"({"type": "object", "properties": {"port": {"type": "integer", "default": 80}}})"};

// GoogleTest builds a new fixture object for each test, so the schema store starts afresh and no
// test sees what another one compiled.
class SymbolDefinitionTest : public ::testing::Test {
protected:
    // Goes the way of a SYMBOLS entry, where settings and SCHEMA come from the same JSON object.
    // The name is passed beside it because the entry does not carry it.
    SymbolDefinition read(std::string_view entry, char const* name = "Sym") {
        return SymbolDefinition(store_, json_value(entry), name);
    }
    // Takes finished settings, and the JSON is the bare schema without a SCHEMA member around it.
    // Defaults therefore differ from read(): SymbolSettings() starts with access 3 and an empty
    // options Map, an entry without these members gives access 0 and Null options.
    SymbolDefinition with_schema(SymbolSettings settings, std::string_view schema) {
        return SymbolDefinition(store_, std::move(settings), json_value(schema));
    }

    JsonSchemaStorage store_;
};

// ---- Reading an entry.

TEST_F(SymbolDefinitionTest, entry_with_only_a_config_mapping_reads_entry_defaults) {
    SymbolDefinition definition = read(R"({"MAPPING": "Config::X"})", "Answer");
    SymbolSettings const& settings = definition.settings();
    EXPECT_EQ(settings.name, "Answer");
    EXPECT_EQ(settings.mapping, "Config::X");
    // An entry without ACCESS grants nothing, unlike default settings.
    EXPECT_EQ(settings.access, 0);
    EXPECT_TRUE(settings.use_mapping);
    EXPECT_TRUE(settings.dynamic);
    EXPECT_EQ(settings.visibility, kVisibilityVisible);
    // -1 stands for an absent level; to_value() leaves the member out for it.
    EXPECT_EQ(settings.flood_protection_level, -1);
    // This compares pointers, not contents: an entry without OPTIONS must point to the one shared
    // Null value instead of making its own.
    EXPECT_EQ(settings.options, shared_null_value());
    EXPECT_TRUE(settings.is_config_symbol());
    // A missing SCHEMA is no error, so the result reads SUCCESS just as after a compiled one.
    EXPECT_EQ(definition.compile_result().result(), ErrorValue::SUCCESS);

    // Without a SCHEMA the symbol gets the any-schema and no value of its own.
    ASSERT_TRUE(definition.schema());
    // "Config::X" makes a config symbol but gives it no value. The plain mapping "Config" does, as
    // the table in compiling_derives_schema_facts shows.
    EXPECT_FALSE(settings.has_value);
    EXPECT_FALSE(settings.is_function);
    EXPECT_FALSE(settings.has_write_value);
    // set_value() may complete its argument in place, so it needs a named, changeable Value here
    // and not a temporary.
    Value anything = json_value(R"({"a": [1, "x"]})");
    EXPECT_EQ(definition.set_value(anything).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(definition.value()), R"({"a":[1,"x"]})");
}

TEST_F(SymbolDefinitionTest, every_member_is_read_and_null_counts_as_absent) {
    // Each value differs from what an absent member would give, so a member that is not read shows
    // up below. 258 is 0x102, of which the low byte 2 is kept as access.
    SymbolDefinition const full = read(R"({"ACCESS": 258, "HIDDEN": true, "USEMAPPING": false, "DYNAMIC": false,
        "DOMAIN": "Plc", "MAPPING": "Line::Speed", "SUBSYMBOL_MAPPING": "::a", "OPTIONS": {"unit": "m/s"},
        "REAUTHENTICATION_REQUIRED": true, "REVIEWER_GROUPS": ["qa"], "EXTENSION_DATA_DOMAINS": ["ext"],
        "CUSTOMERDATA": "c", "FLOODPROTECTION_LEVEL": 3})");
    SymbolSettings const& s = full.settings();
    EXPECT_EQ(s.access, 2);
    // HIDDEN is a plain yes or no, and yes means hidden in engineering; the stronger "always hide"
    // cannot come from an entry.
    EXPECT_EQ(s.visibility, kVisibilityHideInEngineering);
    EXPECT_FALSE(s.use_mapping);
    EXPECT_FALSE(s.dynamic);
    EXPECT_EQ(s.domain, "Plc");
    EXPECT_EQ(s.mapping, "Line::Speed");
    EXPECT_EQ(s.subsymbol_mapping, "::a");
    ASSERT_TRUE(s.options);
    EXPECT_EQ(json_text(*s.options), R"({"unit":"m/s"})");
    EXPECT_TRUE(s.reauthentication_required);
    EXPECT_EQ(s.reviewer_groups, Texts{"qa"});
    EXPECT_EQ(s.extension_data_domains, Texts{"ext"});
    EXPECT_EQ(s.customer_data, "c");
    EXPECT_EQ(s.flood_protection_level, 3);

    // The same members, and SCHEMA as well, are present but null. The expectations are those of an
    // entry that lacks them, not those of SymbolSettings().
    SymbolDefinition const nulls = read(R"({"ACCESS": null, "HIDDEN": null, "USEMAPPING": null, "DYNAMIC": null,
        "DOMAIN": null, "MAPPING": null, "SUBSYMBOL_MAPPING": null, "OPTIONS": null,
        "REAUTHENTICATION_REQUIRED": null, "REVIEWER_GROUPS": null, "EXTENSION_DATA_DOMAINS": null,
        "CUSTOMERDATA": null, "FLOODPROTECTION_LEVEL": null, "SCHEMA": null})");
    SymbolSettings const& n = nulls.settings();
    // 0 and not 3: once the entry is an object, a null ACCESS grants nothing.
    EXPECT_EQ(n.access, 0);
    EXPECT_EQ(n.visibility, kVisibilityVisible);
    EXPECT_TRUE(n.use_mapping);
    EXPECT_TRUE(n.dynamic);
    EXPECT_EQ(n.domain, "");
    EXPECT_EQ(n.mapping, "");
    EXPECT_EQ(n.subsymbol_mapping, "");
    EXPECT_EQ(n.options, shared_null_value());
    EXPECT_FALSE(n.reauthentication_required);
    EXPECT_TRUE(n.reviewer_groups.empty());
    EXPECT_TRUE(n.extension_data_domains.empty());
    EXPECT_EQ(n.customer_data, "");
    EXPECT_EQ(n.flood_protection_level, -1);
    EXPECT_FALSE(n.has_value);
    // A null SCHEMA still leads to the any-schema, so there is a schema to ask, although has_value
    // is false.
    EXPECT_TRUE(nulls.schema());
}

// The level is cut to eight bits and read as signed: 300 - 256 = 44, 200 - 256 = -56, 256 - 256 =
// 0. Levels from -128 to 127 pass through unchanged.
TEST_F(SymbolDefinitionTest, flood_protection_level_keeps_the_low_byte_signed) {
    struct Case {
        int level;
        int8_t stored;
    } const cases[] = {{300, 44}, {200, -56}, {-56, -56}, {127, 127}, {-1, -1}, {0, 0}, {256, 0}};
    for (Case const& c : cases) {
        SymbolDefinition const definition = read(R"({"FLOODPROTECTION_LEVEL": )" + std::to_string(c.level) + "}");
        EXPECT_EQ(definition.settings().flood_protection_level, c.stored) << c.level;
        Value const written = definition.settings().to_value();
        // The test asks for the stored level, since that is what to_value() goes by. A stored -1
        // is not written, while 0 is a level like others and is.
        if (c.stored == -1) {
            EXPECT_FALSE(written.contains(kSymbolFloodProtectionLevel)) << c.level;
        } else {
            EXPECT_EQ(written[kSymbolFloodProtectionLevel].type(), ValueType::Int) << c.level;
            // What is written is the signed value, -56 for 200, and not the number the entry once
            // had. Reading it again gives the same byte, so the level is stable from then on.
            EXPECT_EQ(written[kSymbolFloodProtectionLevel].get_int32(), c.stored) << c.level;
        }
    }
}

// Sorted lists without duplicates are what sorted_insert() and sorted_contains() work on, and they
// let two settings be compared whatever order the entry used.
TEST_F(SymbolDefinitionTest, lists_are_sorted_without_duplicates) {
    SymbolDefinition const definition =
        read(R"({"REVIEWER_GROUPS": ["b", "a", "b"], "EXTENSION_DATA_DOMAINS": ["z", "x", "y", "x", "z"]})");
    // The parentheses around Texts{...} are needed: the preprocessor does not group by braces and
    // would split the macro arguments at the comma. With a single element there is no comma and no
    // need for them.
    EXPECT_EQ(definition.settings().reviewer_groups, (Texts{"a", "b"}));
    EXPECT_EQ(definition.settings().extension_data_domains, (Texts{"x", "y", "z"}));

    // A list that is no Vector has no elements: no empty group per character or member.
    SymbolDefinition const scalar = read(R"({"REVIEWER_GROUPS": "ab", "EXTENSION_DATA_DOMAINS": {"a": "x"}})");
    EXPECT_TRUE(scalar.settings().reviewer_groups.empty());
    EXPECT_TRUE(scalar.settings().extension_data_domains.empty());

    Texts list;
    // The list grows as m; c m; c m x; then the second c changes nothing; a c m x; and the second
    // m changes nothing. Inserts at the front, in the middle and at the end are all covered.
    for (char const* text : {"m", "c", "x", "c", "a", "m"}) sorted_insert(list, text);
    EXPECT_EQ(list, (Texts{"a", "c", "m", "x"}));
    EXPECT_TRUE(sorted_contains(list, "m"));
    // The three misses end in different places: "b" belongs between a and c, "z" behind the last
    // element, and the empty list has no element to compare with.
    EXPECT_FALSE(sorted_contains(list, "b"));
    EXPECT_FALSE(sorted_contains(list, "z"));
    EXPECT_FALSE(sorted_contains(Texts{}, "a"));
}

// Every object node of the value becomes a Map, as the change flow may hand an entry back.
void make_maps(ValueRef node) {
    // Converting comes before the descent, and the next test is a separate if and not an else: a
    // Struct that has just become a Map must still enter the branch that walks its members.
    if (node.type() == ValueType::Struct) node.convert(ValueType::Map);
    if (node.type() == ValueType::Map) {
        for (auto const& [key, member] : node.get_object().entries()) make_maps(member);
    } else if (node.type() == ValueType::Vector) {
        // The Vector keeps its type, but objects among its elements are converted too. Scalars
        // match no branch and end the recursion.
        for (uint64_t i = 0; i < node.size(); ++i) make_maps(node[i]);
    }
}

// Struct and Map are two value types for the same JSON object, so a reader that accepts only
// Struct would take a Map entry for no object at all and fall back to default settings.
TEST_F(SymbolDefinitionTest, an_entry_that_came_back_as_a_map_reads_as_its_struct_does) {
    Value entry = json_value(R"({"ACCESS": 1, "DOMAIN": "Plc", "MAPPING": "Config", "OPTIONS": {"unit": "m/s"},
        "REVIEWER_GROUPS": ["qa"], "SCHEMA": {"type": "object", "properties": {"port": {"type": "integer"}}}})");
    // Built before make_maps() runs, because that changes the entry in place and there would be no
    // Struct left to compare with.
    SymbolDefinition const from_struct(store_, entry, "Plc.Config");
    make_maps(ValueRef(entry));
    // Both checks guard the test itself: if the entry or its nested SCHEMA had stayed a Struct,
    // everything below would pass without having tried a Map.
    ASSERT_EQ(entry.type(), ValueType::Map);
    ASSERT_EQ(ConstValueRef(entry)["SCHEMA"].type(), ValueType::Map);
    SymbolDefinition from_map(store_, entry, "Plc.Config");

    SymbolSettings const& settings = from_map.settings();
    EXPECT_EQ(settings.access, 1);
    EXPECT_EQ(settings.domain, "Plc");
    EXPECT_EQ(settings.mapping, "Config");
    EXPECT_TRUE(settings.is_config_symbol());
    EXPECT_EQ(json_text(settings.options_value()), R"({"unit":"m/s"})");
    EXPECT_EQ(settings.reviewer_groups, Texts{"qa"});
    // Comparing the whole written text also covers the members that are not checked one by one
    // above.
    EXPECT_EQ(json_text(settings.to_value()), json_text(from_struct.settings().to_value()));
    // The SCHEMA compiles as well: a value it refuses is refused.
    ASSERT_TRUE(from_map.schema());
    Value wrong = json_value(R"({"port": "eighty"})");
    EXPECT_NE(from_map.set_value(wrong).result(), ErrorValue::SUCCESS);
}

TEST_F(SymbolDefinitionTest, entry_that_is_no_object_keeps_defaults_and_gets_no_schema) {
    // A number, a string and Null. The string "Config" must not be mistaken for a mapping, which
    // is why mapping is expected to be empty below.
    for (Value const& entry : {Value(5), Value("Config"), Value()}) {
        SymbolDefinition definition(store_, entry, "Odd");
        SymbolSettings const& settings = definition.settings();
        EXPECT_EQ(settings.name, "Odd");
        // Nothing is read from such an entry, so the settings stay as SymbolSettings() makes them:
        // access 3 and the shared empty Map, against access 0 and the shared Null for an object
        // without those members.
        EXPECT_EQ(settings.access, 3);
        EXPECT_EQ(settings.mapping, "");
        EXPECT_EQ(settings.options, shared_empty_map());
        // has_value starts out true and is worked out anew only when a schema is set up. None is
        // set up here, so the initial true remains.
        EXPECT_TRUE(settings.has_value);
        // An empty schema pointer is a real state that callers have to test for. An entry that is
        // an object but lacks SCHEMA gets the any-schema instead.
        EXPECT_FALSE(definition.schema());
        EXPECT_FALSE(definition.schema_for_version(1.0));
        // Asking for the document without a schema gives Null and does not fail.
        EXPECT_EQ(definition.schema_document(0).type(), ValueType::Null);
        // Without a schema a value is kept as it comes.
        Value v("kept");
        EXPECT_EQ(definition.set_value(v).result(), ErrorValue::SUCCESS);
        EXPECT_EQ(json_text(definition.value()), R"("kept")");
    }
}

// ---- Writing settings.

TEST_F(SymbolDefinitionTest, default_settings_write_exactly_the_base_members) {
    Value const written = SymbolSettings().to_value();
    EXPECT_EQ(written.type(), ValueType::Struct);
    // Six further members are left out while they hold their defaults: CUSTOMERDATA,
    // EXTENSION_DATA_DOMAINS, FLOODPROTECTION_LEVEL, REAUTHENTICATION_REQUIRED, REVIEWER_GROUPS
    // and SUBSYMBOL_MAPPING. The next test sets them and sees them written.
    EXPECT_EQ(written.size(), 7u);
    EXPECT_EQ(written[kSymbolAccess].type(), ValueType::Int);
    // The written record is a Struct, yet its empty OPTIONS is a Map. The JSON text shows {} for
    // either, so the type needs a check of its own.
    EXPECT_EQ(written[kSymbolOptions].type(), ValueType::Map);
    EXPECT_EQ(written[kSymbolDomain].type(), ValueType::String);
    EXPECT_EQ(written[kSymbolMapping].type(), ValueType::String);
    EXPECT_EQ(json_text(written),
              R"({"ACCESS":3,"DOMAIN":"","DYNAMIC":true,"HIDDEN":false,"MAPPING":"","OPTIONS":{},"USEMAPPING":true})");
}

TEST_F(SymbolDefinitionTest, written_settings_read_back_with_hidden_as_engineering) {
    // The order is access, mapping, domain, subsymbol mapping. Three strings in a row mean that a
    // swapped mapping and domain would still compile.
    SymbolSettings settings(7, "Line::Speed", "Plc", "::sub");
    // Chosen because it is the visibility that does not survive the round trip: it is written as
    // HIDDEN true, which reads back as hidden in engineering.
    settings.visibility = kVisibilityAlwaysHide;
    settings.use_mapping = false;
    settings.dynamic = false;
    settings.reauthentication_required = true;
    // Given in sorted order on purpose. Reading sorts the lists, so an unsorted one would not
    // compare equal to what comes back.
    settings.reviewer_groups = {"a", "b"};
    settings.extension_data_domains = {"e"};
    settings.customer_data = "cd";
    settings.flood_protection_level = -56;
    Value const written = settings.to_value();
    EXPECT_EQ(json_text(written),
              R"({"ACCESS":7,"CUSTOMERDATA":"cd","DOMAIN":"Plc","DYNAMIC":false,"EXTENSION_DATA_DOMAINS":["e"],)"
              R"("FLOODPROTECTION_LEVEL":-56,"HIDDEN":true,"MAPPING":"Line::Speed","OPTIONS":{},)"
              R"("REAUTHENTICATION_REQUIRED":true,"REVIEWER_GROUPS":["a","b"],"SUBSYMBOL_MAPPING":"::sub",)"
              R"("USEMAPPING":false})");

    // The name is handed in again, since the written settings do not contain it.
    SymbolDefinition const back(store_, written, "Speed");
    SymbolSettings const& read_back = back.settings();
    // HIDDEN carries only hidden or not: "always hidden" comes back as hidden in engineering.
    EXPECT_EQ(read_back.visibility, kVisibilityHideInEngineering);
    EXPECT_EQ(read_back.access, 7);
    EXPECT_EQ(read_back.flood_protection_level, -56);
    EXPECT_EQ(read_back.reviewer_groups, settings.reviewer_groups);
    // The second text equals the first although the visibility has changed in between, because
    // both hidden states write HIDDEN true. From here on, further round trips change nothing.
    EXPECT_EQ(json_text(read_back.to_value()), json_text(written));

    Value const with_schema = back.schema_as_value();
    // A copy, so that SCHEMA can be removed from it below while with_schema keeps the member for
    // the comparison.
    Value settings_only = with_schema;
    ASSERT_TRUE(settings_only.contains(kSymbolSchema));
    // A temporary copy of the definition is asked for the document, which leaves the const one as
    // it is. Option word 0 is the one whose document schema_as_value() puts under SCHEMA.
    EXPECT_EQ(json_text(with_schema[kSymbolSchema]), json_text(SymbolDefinition(back).schema_document(0)));
    settings_only.get_object().remove(kSymbolSchema);
    // With SCHEMA gone the text is exactly that of to_value(), so schema_as_value() adds this one
    // member and nothing else.
    EXPECT_EQ(json_text(settings_only), json_text(written));
}

// Here a symbol without any attribute is hidden in engineering, whereas a SYMBOLS entry without
// HIDDEN is visible. The two defaults must not be merged.
TEST(SymbolSettingsTest, settings_of_schema_created_symbols) {
    struct Case {
        std::string_view attributes;
        // A "visibility" string decides first and beats "hidden"; a string that names neither
        // hiding state, such as "Shown", means visible. If it is no string, like 1, it is ignored
        // and "hidden" decides: false gives visible, while true, null or absent give hidden in
        // engineering.
        uint8_t visibility;
        // Absent and null both leave the default 3. Numbers keep their low byte: 260 is 256 + 4
        // and becomes 4.
        uint8_t access;
    } const cases[] = {
        {.attributes = "{}", .visibility = kVisibilityHideInEngineering, .access = 3},
        {.attributes = R"({"hidden": false})", .visibility = kVisibilityVisible, .access = 3},
        {.attributes = R"({"hidden": true})", .visibility = kVisibilityHideInEngineering, .access = 3},
        {.attributes = R"({"hidden": null})", .visibility = kVisibilityHideInEngineering, .access = 3},
        {.attributes = R"({"visibility": "AlwaysHide", "hidden": false})",
         .visibility = kVisibilityAlwaysHide,
         .access = 3},
        {.attributes = R"({"visibility": "HideInEngineering", "hidden": false})",
         .visibility = kVisibilityHideInEngineering,
         .access = 3},
        {.attributes = R"({"visibility": "Shown"})", .visibility = kVisibilityVisible, .access = 3},
        {.attributes = R"({"visibility": 1, "hidden": false})", .visibility = kVisibilityVisible, .access = 3},
        {.attributes = R"({"visibility": 1})", .visibility = kVisibilityHideInEngineering, .access = 3},
        {.attributes = R"({"hidden": false, "access": 1})", .visibility = kVisibilityVisible, .access = 1},
        {.attributes = R"({"hidden": false, "access": 260})", .visibility = kVisibilityVisible, .access = 4},
        {.attributes = R"({"hidden": false, "access": null})", .visibility = kVisibilityVisible, .access = 3},
    };
    for (Case const& c : cases) {
        SymbolSettings const settings = SymbolSettings::from_attributes(json_value(c.attributes));
        EXPECT_EQ(settings.visibility, c.visibility) << c.attributes;
        EXPECT_EQ(settings.access, c.access) << c.attributes;
        // Pointer comparison again: settings made from attributes refer to the shared empty Map
        // and do not allocate one each.
        EXPECT_EQ(settings.options, shared_empty_map()) << c.attributes;
    }
}

TEST(SymbolSettingsTest, predicates_on_domain_and_mapping) {
    struct Case {
        std::string_view domain;
        std::string_view mapping;
        // With this off, the symbol counts as a config symbol whatever the mapping says, so
        // "Line::Speed" and even an empty mapping qualify.
        bool use_mapping;
        // With use_mapping on, the mapping must be "Config" itself or go on with "::" right behind
        // it. "ConfigX", "Config:X" and "config" show that a mere prefix, a single colon or
        // another case is not enough. "Config::" with nothing after it still counts.
        bool config;
        // Needs both the domain "OrvixSrv" and one of the mappings Shutdown, Restart or
        // ForceLogout, in exactly this case. The same mapping under "Plc" is an ordinary symbol.
        bool server_action;
        // Follows the same rule with GetCurrentUser and IsAuthRequired. In no row are this and
        // server_action both true.
        bool user_query;
    } const cases[] = {
        {.domain = "",
         .mapping = "Config",
         .use_mapping = true,
         .config = true,
         .server_action = false,
         .user_query = false},
        {.domain = "",
         .mapping = "Config::X",
         .use_mapping = true,
         .config = true,
         .server_action = false,
         .user_query = false},
        {.domain = "",
         .mapping = "Config::",
         .use_mapping = true,
         .config = true,
         .server_action = false,
         .user_query = false},
        {.domain = "",
         .mapping = "ConfigX",
         .use_mapping = true,
         .config = false,
         .server_action = false,
         .user_query = false},
        {.domain = "",
         .mapping = "Config:X",
         .use_mapping = true,
         .config = false,
         .server_action = false,
         .user_query = false},
        {.domain = "",
         .mapping = "config",
         .use_mapping = true,
         .config = false,
         .server_action = false,
         .user_query = false},
        {.domain = "",
         .mapping = "",
         .use_mapping = true,
         .config = false,
         .server_action = false,
         .user_query = false},
        {.domain = "Plc",
         .mapping = "Line::Speed",
         .use_mapping = false,
         .config = true,
         .server_action = false,
         .user_query = false},
        {.domain = "",
         .mapping = "",
         .use_mapping = false,
         .config = true,
         .server_action = false,
         .user_query = false},
        {.domain = "OrvixSrv",
         .mapping = "Shutdown",
         .use_mapping = true,
         .config = false,
         .server_action = true,
         .user_query = false},
        {.domain = "OrvixSrv",
         .mapping = "Restart",
         .use_mapping = true,
         .config = false,
         .server_action = true,
         .user_query = false},
        {.domain = "OrvixSrv",
         .mapping = "ForceLogout",
         .use_mapping = true,
         .config = false,
         .server_action = true,
         .user_query = false},
        {.domain = "OrvixSrv",
         .mapping = "GetCurrentUser",
         .use_mapping = true,
         .config = false,
         .server_action = false,
         .user_query = true},
        {.domain = "OrvixSrv",
         .mapping = "IsAuthRequired",
         .use_mapping = true,
         .config = false,
         .server_action = false,
         .user_query = true},
        {.domain = "Plc",
         .mapping = "Shutdown",
         .use_mapping = true,
         .config = false,
         .server_action = false,
         .user_query = false},
        {.domain = "Plc",
         .mapping = "GetCurrentUser",
         .use_mapping = true,
         .config = false,
         .server_action = false,
         .user_query = false},
        {.domain = "OrvixSrv",
         .mapping = "shutdown",
         .use_mapping = true,
         .config = false,
         .server_action = false,
         .user_query = false},
    };
    for (Case const& c : cases) {
        SymbolSettings settings(3, std::string(c.mapping), std::string(c.domain), "");
        // The constructor has no argument for this flag and leaves it on, so it is set afterwards.
        settings.use_mapping = c.use_mapping;
        // The two rows with empty domain and empty mapping share the label "/"; they differ in
        // use_mapping, so a failure there has to be told apart by the expected value.
        std::string const label = std::string(c.domain) + "/" + std::string(c.mapping);
        EXPECT_EQ(settings.is_config_symbol(), c.config) << label;
        EXPECT_EQ(settings.maps_to_server_action(), c.server_action) << label;
        EXPECT_EQ(settings.maps_to_user_query(), c.user_query) << label;
    }
}

TEST(SymbolSettingsTest, built_in_constructor_keeps_the_low_byte_of_access) {
    // 0x1ff has all eight low bits set and one above them. Keeping the low byte gives 0xff, while
    // limiting or rejecting the number would give something else.
    SymbolSettings const settings(0x1ff, "Shutdown", "OrvixSrv", "::x");
    EXPECT_EQ(settings.access, 0xff);
    EXPECT_EQ(settings.mapping, "Shutdown");
    EXPECT_EQ(settings.domain, "OrvixSrv");
    EXPECT_EQ(settings.subsymbol_mapping, "::x");
    EXPECT_EQ(settings.options, shared_empty_map());
    // This is the starting value only. Setting up a schema later overwrites it, as the fallback
    // case in schema_is_compiled_for_the_server_namespace_and_the_domain shows.
    EXPECT_TRUE(settings.has_value);
    EXPECT_TRUE(settings.dynamic);
    EXPECT_EQ(settings.flood_protection_level, -1);
}

TEST(SymbolSettingsTest, copies_share_options_and_moves_empty_the_source) {
    // The members set here differ from their defaults, so that one forgotten in a copy or move
    // would be noticed.
    SymbolSettings source(3, "M", "D", "S");
    source.name = "N";
    source.further_text = "t";
    source.further_list = {"l"};
    source.reviewer_groups = {"g"};
    source.reserved_flag = 5;
    // The number needs 37 bits, so a copy through a 32-bit type would lose its upper part and fail
    // the comparison.
    source.reserved_word = 0x1234567890ull;
    SymbolSettings const copy = source;
    // Both records point to the same options value. Copying stays cheap this way, but it obliges
    // whoever changes options to replace the value and not to edit it; see
    // set_option_replaces_the_shared_options_and_leaves_holders_alone.
    EXPECT_EQ(copy.options, source.options);
    EXPECT_EQ(copy.reserved_word, source.reserved_word);
    EXPECT_EQ(copy.further_list, source.further_list);

    SymbolSettings const moved = std::move(source);
    EXPECT_EQ(moved.name, "N");
    EXPECT_EQ(moved.further_text, "t");
    EXPECT_EQ(moved.further_list, Texts{"l"});
    EXPECT_EQ(moved.reserved_flag, 5);
    EXPECT_EQ(moved.reserved_word, 0x1234567890ull);
    // The pointer itself goes over to the new record, which leaves the source without options.
    EXPECT_EQ(moved.options, shared_empty_map());
    // NOLINTBEGIN(bugprone-use-after-move)
    EXPECT_TRUE(source.name.empty());
    // C++ leaves a moved-from std::string valid but with unspecified content. That the members are
    // empty is therefore a promise of this record, checked member by member.
    EXPECT_TRUE(source.mapping.empty());
    EXPECT_TRUE(source.further_text.empty());
    EXPECT_TRUE(source.further_list.empty());
    EXPECT_TRUE(source.reviewer_groups.empty());
    // A moved-from record still writes itself, with Null options.
    EXPECT_EQ(source.to_value()[kSymbolOptions].type(), ValueType::Null);
    // NOLINTEND(bugprone-use-after-move)
}

// ---- Compiling the schema.

TEST_F(SymbolDefinitionTest, compiling_derives_schema_facts) {
    struct Case {
        std::string_view entry;
        // False only for {"type": 5}. A SCHEMA that is no object, like the string "integer", is no
        // failure but is treated as absent.
        bool compiled;
        // True when the schema gives a type or when the mapping is exactly "Config". The mapping
        // wins in every row that has it, be it a function without a type or a schema that does not
        // compile. The any-schema alone gives false.
        bool has_value;
        // Comes from "function": true and is independent of has_value: a function with a type is
        // both.
        bool is_function;
        // Set by a "writeValue" member in the schema. It does not turn on has_value, which stays
        // false for that row.
        bool has_write_value;
    } const cases[] = {
        {.entry = R"({"SCHEMA": {"type": "integer"}})",
         .compiled = true,
         .has_value = true,
         .is_function = false,
         .has_write_value = false},
        {.entry = R"({"SCHEMA": {"function": true}})",
         .compiled = true,
         .has_value = false,
         .is_function = true,
         .has_write_value = false},
        {.entry = R"({"SCHEMA": {"function": true, "type": "integer"}})",
         .compiled = true,
         .has_value = true,
         .is_function = true,
         .has_write_value = false},
        {.entry = R"({"SCHEMA": {"function": true, "writeValue": {"type": "integer"}}})",
         .compiled = true,
         .has_value = false,
         .is_function = true,
         .has_write_value = true},
        {.entry = R"({"MAPPING": "Config", "SCHEMA": {"function": true}})",
         .compiled = true,
         .has_value = true,
         .is_function = true,
         .has_write_value = false},
        {.entry = R"({"MAPPING": "Config"})",
         .compiled = true,
         .has_value = true,
         .is_function = false,
         .has_write_value = false},
        {.entry = R"({"MAPPING": "Config::X"})",
         .compiled = true,
         .has_value = false,
         .is_function = false,
         .has_write_value = false},
        {.entry = R"({"SCHEMA": "integer"})",
         .compiled = true,
         .has_value = false,
         .is_function = false,
         .has_write_value = false},
        {.entry = R"({"SCHEMA": {"type": 5}})",
         .compiled = false,
         .has_value = false,
         .is_function = false,
         .has_write_value = false},
        {.entry = R"({"MAPPING": "Config", "SCHEMA": {"type": 5}})",
         .compiled = false,
         .has_value = true,
         .is_function = false,
         .has_write_value = false},
    };
    for (Case const& c : cases) {
        SymbolDefinition const definition = read(c.entry);
        SymbolSettings const& settings = definition.settings();
        EXPECT_EQ(definition.compile_result().result() == ErrorValue::SUCCESS, c.compiled) << c.entry;
        // Holds for the failed rows as well, so the schema pointer says nothing about whether
        // compiling worked; compile_result() does.
        ASSERT_TRUE(definition.schema()) << c.entry;
        EXPECT_EQ(settings.has_value, c.has_value) << c.entry;
        EXPECT_EQ(settings.is_function, c.is_function) << c.entry;
        EXPECT_EQ(settings.has_write_value, c.has_write_value) << c.entry;
        // Stays a Vector even when compiling fails, so readers of versions need no special case
        // for a broken schema.
        EXPECT_EQ(settings.versions.type(), ValueType::Vector) << c.entry;
    }

    // A schema that does not compile leaves the error for the store and the any-schema in its place.
    SymbolDefinition const broken = read(R"({"SCHEMA": {"type": 5}})");
    EXPECT_EQ(broken.compile_result().result(), ErrorValue::SYNTAX);
    // The text goes with the error code and must not be empty, or a report would give no hint of
    // what is wrong.
    EXPECT_NE(std::string_view(broken.compile_result().text()), "");
    EXPECT_EQ(broken.schema()->check(Value("anything"), 0).result(), ErrorValue::SUCCESS);
}

// The origin of a compiled schema is the pair of the fixed namespace "orvix:server" and the domain
// of the symbol, here "Plc".
TEST_F(SymbolDefinitionTest, schema_is_compiled_for_the_server_namespace_and_the_domain) {
    SymbolDefinition const compiled = read(R"({"DOMAIN": "Plc", "SCHEMA": {"type": "string"}})");
    ASSERT_TRUE(compiled.schema());
    EXPECT_EQ(compiled.schema()->origin().namespace_id, "orvix:server");
    EXPECT_EQ(compiled.schema()->origin().domain, "Plc");
    EXPECT_EQ(compiled.schema()->type(), ValueType::String);
    // The versions in the settings are those of the compiled schema, so the two must be renewed
    // together.
    EXPECT_EQ(json_text(compiled.settings().versions), json_text(compiled.schema()->versions()));
    ASSERT_TRUE(compiled.schema_for_version(1.0));

    // An empty reference as schema takes the same path as a missing SCHEMA. The any-schema made
    // for it still carries the domain of the symbol.
    SymbolDefinition const fallback(store_, SymbolSettings(3, "M", "Plc", ""), ConstValueRef());
    ASSERT_TRUE(fallback.schema());
    EXPECT_EQ(fallback.schema()->origin().namespace_id, "orvix:server");
    EXPECT_EQ(fallback.schema()->origin().domain, "Plc");
    // The constructor of the settings had set this to true; setting up the any-schema has turned
    // it off.
    EXPECT_FALSE(fallback.settings().has_value);
}

TEST_F(SymbolDefinitionTest, schema_documents_are_kept_per_option_word_and_handed_out_as_copies) {
    SymbolDefinition definition = with_schema(SymbolSettings(), kPortSchema);
    ASSERT_TRUE(definition.schema());
    Value expected;
    // The expected text comes straight from the schema, past the documents the definition keeps,
    // so that the comparison does not check the kept document against itself.
    definition.schema()->to_value(expected, 0);
    ASSERT_EQ(expected.type(), ValueType::Struct);

    Value first = definition.schema_document(0);
    EXPECT_EQ(json_text(first), json_text(expected));
    // Alters the copy that was handed out. If the kept document were returned by reference,
    // "changed" would appear in the next answer.
    first.get_object().insert_or_update("changed", Value(true));
    EXPECT_EQ(json_text(definition.schema_document(0)), json_text(expected));

    // An option word the schema refuses gives no document, now and later.
    EXPECT_EQ(definition.schema_document(0x2).type(), ValueType::Null);
    // Asked twice because the first refusal must not leave a half-made document behind that a
    // later call would hand out.
    EXPECT_EQ(definition.schema_document(0x2).type(), ValueType::Null);
    // The refused option word has not disturbed the document kept for word 0.
    EXPECT_EQ(json_text(definition.schema_as_value()[kSymbolSchema]), json_text(expected));
}

// ---- The value.

TEST_F(SymbolDefinitionTest, set_value_fills_defaults_and_refuses_invalid_values) {
    SymbolDefinition definition = with_schema(SymbolSettings(), kPortSchema);
    Value null_value;
    EXPECT_EQ(definition.set_value(null_value).result(), ErrorValue::SUCCESS);
    // The caller's own value has been completed, not just the stored one. Callers must expect
    // their argument to change.
    EXPECT_EQ(json_text(null_value), R"({"port":80})");
    EXPECT_EQ(json_text(definition.value()), R"({"port":80})");

    Value valid = json_value(R"({"port": 81})");
    EXPECT_EQ(definition.set_value(valid).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(definition.value()), R"({"port":81})");

    // Three ways to be wrong: a member of the wrong type, a scalar and an array where an object is
    // required.
    for (std::string_view invalid : {R"({"port": "x"})", R"("text")", "[1]"}) {
        Value v = json_value(invalid);
        ResultPair const refused = definition.set_value(v);
        EXPECT_NE(refused.result(), ErrorValue::SUCCESS) << invalid;
        // Runs the schema directly on the same value to show that set_value() passes on code and
        // text of the refusal without rewording them.
        ResultPair const direct = definition.schema()->validate(v, 0);
        EXPECT_EQ(refused.result(), direct.result()) << invalid;
        EXPECT_STREQ(refused.text(), direct.text()) << invalid;
        // Validation comes before storing: the 81 set above survives each refusal.
        EXPECT_EQ(json_text(definition.value()), R"({"port":81})") << invalid;
    }
}

TEST_F(SymbolDefinitionTest, offline_value_stands_in_for_a_missing_value_and_is_kept) {
    SymbolDefinition definition =
        read(R"({"OPTIONS": {"persistedOfflineValue": {"port": 5}}, "SCHEMA": )" + std::string(kPortSchema) + "}");
    // This read is also a step of the test. It makes sure that the offline value has been taken
    // over before the option is changed below.
    EXPECT_EQ(json_text(definition.value()), R"({"port":5})");
    // Once taken over, the value no longer follows the option.
    definition.set_option(kPersistedOfflineValue, json_value(R"({"port": 6})"));
    EXPECT_EQ(json_text(definition.value()), R"({"port":5})");

    Value set = json_value(R"({"port": 7})");
    ASSERT_EQ(definition.set_value(set).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(definition.value()), R"({"port":7})");

    SymbolDefinition without = read(R"({"OPTIONS": {"other": 1}})");
    // Options without the offline member provide nothing, so the value stays Null.
    EXPECT_EQ(without.value().type(), ValueType::Null);
}

TEST_F(SymbolDefinitionTest, adopt_value_carries_only_valid_values_over) {
    auto previous_with = [&](std::string_view value) {
        // The entry has no SCHEMA, so its any-schema accepts whatever is set, even "text". That is
        // how a previous value arises that the new schema refuses.
        SymbolDefinition previous = read(R"({"MAPPING": "M"})");
        Value v = json_value(value);
        EXPECT_EQ(previous.set_value(v).result(), ErrorValue::SUCCESS);
        return previous;
    };

    SymbolDefinition valid = with_schema(SymbolSettings(), kPortSchema);
    SymbolDefinition previous = previous_with(R"({"port": 2})");
    valid.adopt_value(previous);
    EXPECT_EQ(json_text(valid.value()), R"({"port":2})");

    // An invalid previous value is dropped without a report, and an earlier value stays.
    SymbolDefinition invalid = with_schema(SymbolSettings(), kPortSchema);
    SymbolDefinition wrong = previous_with(R"("text")");
    // There is no result to look at, so the effect is judged by value(): Null here, as nothing was
    // set before, and the earlier {"port":2} for the definition below.
    invalid.adopt_value(wrong);
    EXPECT_EQ(invalid.value().type(), ValueType::Null);
    valid.adopt_value(wrong);
    EXPECT_EQ(json_text(valid.value()), R"({"port":2})");

    // A Null previous value changes nothing; the previous definition's offline value counts as its value.
    SymbolDefinition empty_previous = read(R"({"MAPPING": "M"})");
    valid.adopt_value(empty_previous);
    EXPECT_EQ(json_text(valid.value()), R"({"port":2})");
    SymbolDefinition offline_previous = read(R"({"OPTIONS": {"persistedOfflineValue": {"port": 3}}})");
    SymbolDefinition from_offline = with_schema(SymbolSettings(), kPortSchema);
    // Nobody has called value() on the previous definition yet, so its offline value must be found
    // by adopt_value() itself and then pass the new schema.
    from_offline.adopt_value(offline_previous);
    EXPECT_EQ(json_text(from_offline.value()), R"({"port":3})");

    // A definition with its own offline value keeps it.
    SymbolDefinition own_offline =
        read(R"({"OPTIONS": {"persistedOfflineValue": {"port": 1}}, "SCHEMA": )" + std::string(kPortSchema) + "}");
    // The previous value {"port":2} would be valid, yet the own offline value 1 has priority.
    own_offline.adopt_value(previous);
    EXPECT_EQ(json_text(own_offline.value()), R"({"port":1})");
}

TEST_F(SymbolDefinitionTest, set_option_replaces_the_shared_options_and_leaves_holders_alone) {
    SymbolDefinition definition = with_schema(SymbolSettings(), kPortSchema);
    // Holds on to the options before the change. It is the Map that default settings share, which
    // makes an edit in place visible here and everywhere else.
    ConstValuePtr const before = definition.settings().options;
    ASSERT_EQ(before, shared_empty_map());
    SymbolDefinition const copy = definition;
    EXPECT_EQ(copy.settings().options, before);

    definition.set_option("unit", Value("m"));
    // set_option() works on a new Map and swaps the pointer. Those who hold the old pointer, such
    // as before and copy, keep what they had.
    EXPECT_NE(definition.settings().options, before);
    EXPECT_EQ(json_text(*definition.settings().options), R"({"unit":"m"})");
    EXPECT_EQ(definition.settings().options->type(), ValueType::Map);
    EXPECT_EQ(json_text(*before), "{}");
    // Were the option written into the shared Map, each symbol with default options would suddenly
    // have a unit.
    EXPECT_EQ(json_text(*shared_empty_map()), "{}");
    EXPECT_EQ(copy.settings().options, before);

    // By now the options are the definition's own Map and no longer the shared one. They must be
    // replaced all the same, because they can have other holders like this pointer.
    ConstValuePtr const second = definition.settings().options;
    definition.set_option("unit", Value("km"));
    definition.set_option("scale", Value(2));
    // The first call overwrites "unit", the second adds "scale". The text lists the members by
    // name, so "scale" comes first although it was added last.
    EXPECT_EQ(json_text(*definition.settings().options), R"({"scale":2,"unit":"km"})");
    EXPECT_EQ(json_text(*second), R"({"unit":"m"})");

    // Options that are none (an entry without OPTIONS, or a scalar) become a Map.
    for (std::string_view entry : {R"({"MAPPING": "M"})", R"({"OPTIONS": 5})"}) {
        SymbolDefinition plain = read(entry);
        plain.set_option("x", Value(1));
        EXPECT_EQ(plain.settings().options->type(), ValueType::Map) << entry;
        EXPECT_EQ(json_text(*plain.settings().options), R"({"x":1})") << entry;
        // The shared Null has to stay Null, or entries without OPTIONS would start out with the
        // option added here.
        EXPECT_EQ(shared_null_value()->type(), ValueType::Null);
    }
}

// ---- Function mappings.

class FunctionMappingTest : public SymbolDefinitionTest {
protected:
    // Symbols are found by their key in the map, "F" or "G". Their own mappings are "Fn" and "Gn"
    // so that a lookup by mapping instead of key would miss and fail the tests.
    void SetUp() override {
        definitions_.emplace("F", with_schema(SymbolSettings(3, "Fn", "Plc", ""), R"({"function": true})"));
        definitions_.emplace("G", with_schema(SymbolSettings(3, "Gn", "Plc", ""), R"({"type": "integer"})"));
        // A fatal failure in SetUp() keeps the test body from running, so the tests below can rely
        // on F being a function and G not.
        ASSERT_TRUE(definitions_.at("F").settings().is_function);
        ASSERT_FALSE(definitions_.at("G").settings().is_function);
    }
    // Without a schema of its own the symbol starts with is_function false. If the flag is true
    // afterwards, it was set by the split.
    SymbolDefinition mapped(std::string mapping, std::string subsymbol = {}) {
        return SymbolDefinition(store_, SymbolSettings(3, std::move(mapping), "Plc", std::move(subsymbol)),
                                ConstValueRef());
    }

    SymbolDefinitionMap definitions_;
};

// A split cuts the mapping behind the function symbol and moves the rest, separator included, to
// the subsymbol mapping: "F::a::b" becomes "F" and "::a::b", "F[1]" becomes "F" and "[1]". Joining
// the two parts gives the old mapping again.
TEST_F(FunctionMappingTest, mapping_below_a_function_symbol_is_split) {
    struct Case {
        std::string_view mapping;
        std::string_view subsymbol;
        // kMappingResolved covers all cases left whole: "F" itself with nothing below it, G which
        // is no function, the unknown H, a subsymbol mapping that is already set, the empty step
        // in "F::::a", and an empty mapping.
        uint8_t state;
        std::string_view mapping_after;
        std::string_view subsymbol_after;
        // Taken over from the function symbol with a split. The plain mapping "F" is not split and
        // leaves the flag false, although F is a function.
        bool is_function;
    } const cases[] = {
        {.mapping = "F::a",
         .subsymbol = "",
         .state = kMappingSplit,
         .mapping_after = "F",
         .subsymbol_after = "::a",
         .is_function = true},
        {.mapping = "F::a::b",
         .subsymbol = "",
         .state = kMappingSplit,
         .mapping_after = "F",
         .subsymbol_after = "::a::b",
         .is_function = true},
        {.mapping = "F[1]",
         .subsymbol = "",
         .state = kMappingSplit,
         .mapping_after = "F",
         .subsymbol_after = "[1]",
         .is_function = true},
        {.mapping = "F",
         .subsymbol = "",
         .state = kMappingResolved,
         .mapping_after = "F",
         .subsymbol_after = "",
         .is_function = false},
        {.mapping = "G::a",
         .subsymbol = "",
         .state = kMappingResolved,
         .mapping_after = "G::a",
         .subsymbol_after = "",
         .is_function = false},
        {.mapping = "H::a",
         .subsymbol = "",
         .state = kMappingResolved,
         .mapping_after = "H::a",
         .subsymbol_after = "",
         .is_function = false},
        {.mapping = "F::a",
         .subsymbol = "::x",
         .state = kMappingResolved,
         .mapping_after = "F::a",
         .subsymbol_after = "::x",
         .is_function = false},
        {.mapping = "F::::a",
         .subsymbol = "",
         .state = kMappingResolved,
         .mapping_after = "F::::a",
         .subsymbol_after = "",
         .is_function = false},
        {.mapping = "",
         .subsymbol = "",
         .state = kMappingResolved,
         .mapping_after = "",
         .subsymbol_after = "",
         .is_function = false},
    };
    for (Case const& c : cases) {
        SymbolDefinition definition = mapped(std::string(c.mapping), std::string(c.subsymbol));
        EXPECT_EQ(definition.resolve_function_mapping(definitions_), c.state) << c.mapping;
        SymbolSettings const& settings = definition.settings();
        // The answer is returned and also stored in the settings, where later calls find it.
        EXPECT_EQ(settings.mapping_state, c.state) << c.mapping;
        EXPECT_EQ(settings.mapping, c.mapping_after) << c.mapping;
        EXPECT_EQ(settings.subsymbol_mapping, c.subsymbol_after) << c.mapping;
        EXPECT_EQ(settings.is_function, c.is_function) << c.mapping;
    }
}

TEST_F(FunctionMappingTest, a_second_call_returns_the_first_answer) {
    SymbolDefinition split = mapped("F::a");
    ASSERT_EQ(split.resolve_function_mapping(definitions_), kMappingSplit);
    // The stored answer matters: the mapping is now just "F", and working it out again would give
    // kMappingResolved, as the row for "F" in the table above shows.
    EXPECT_EQ(split.resolve_function_mapping(definitions_), kMappingSplit);
    EXPECT_EQ(split.settings().mapping, "F");
    EXPECT_EQ(split.settings().subsymbol_mapping, "::a");

    SymbolDefinition whole = mapped("F");
    ASSERT_EQ(whole.resolve_function_mapping(definitions_), kMappingResolved);
    // A fresh look at "F::b" would split it. Since the answer is already stored, a mapping changed
    // after the first call stays whole.
    whole.settings().mapping = "F::b";
    EXPECT_EQ(whole.resolve_function_mapping(definitions_), kMappingResolved);
    EXPECT_EQ(whole.settings().mapping, "F::b");
    EXPECT_TRUE(whole.settings().subsymbol_mapping.empty());
}

// The shared copy of the settings that the mappings read is never older than the settings: every way of
// changing them makes it afresh, and a copy handed out before a change keeps what it said.
TEST_F(FunctionMappingTest, the_shared_settings_follow_every_change) {
    SymbolDefinition definition = mapped("F::a");
    std::shared_ptr<SymbolSettings const> const first = definition.shared_settings();
    EXPECT_EQ(first->mapping, "F::a");
    // The same pointer comes back, so asking repeatedly costs no new copy of the settings.
    EXPECT_EQ(definition.shared_settings(), first) << "kept while nothing changes";

    ASSERT_EQ(definition.resolve_function_mapping(definitions_), kMappingSplit);
    std::shared_ptr<SymbolSettings const> const split = definition.shared_settings();
    EXPECT_EQ(split->mapping, "F");
    EXPECT_EQ(split->subsymbol_mapping, "::a");
    // The split changed the definition but not the record handed out before it, so a reader
    // holding first goes on seeing a consistent state.
    EXPECT_EQ(first->mapping, "F::a");

    // This write goes through a plain reference and no setter reports it. The next
    // shared_settings() must show access 1 all the same.
    definition.settings().access = 1;
    EXPECT_EQ(definition.shared_settings()->access, 1);
    EXPECT_EQ(split->access, 3);

    // An option changes by yet another way, set_option(), which must also lead to a fresh shared
    // record.
    definition.set_option("unit", json_value(R"("m/s")"));
    EXPECT_EQ(json_text(definition.shared_settings()->options_value()), R"({"unit":"m/s"})");

    SymbolDefinition const copy = definition;
    // The copy answers with the settings as changed above, not with the 3 from an earlier shared
    // record.
    EXPECT_EQ(copy.shared_settings()->access, 1);
}

}  // namespace
}  // namespace OrvixSrv
