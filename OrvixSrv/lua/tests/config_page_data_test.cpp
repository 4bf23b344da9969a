// The data of a configuration page: which properties of the schema and which members of the configuration a
// page shows for its category, navigation and configuration name, the globals it gets, and the "$data"
// references that name a property's category.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config_page_data.h"
#include "lua_test_state.h"
#include "page_host.h"

namespace OrvixSrv::Testing {
namespace {

// Three string categories, one taken from the configuration ("$data"), two members a named configuration may
// hold (defaultConfigurable).
constexpr char kSchema[] = R"({"properties": {
    "A": {"type": "string", "category": "Cat1"},
    "B": {"type": "string", "category": "Cat2", "defaultConfigurable": true},
    "D": {"type": "string", "category": {"$data": "#/properties/Kind"}},
    "Kind": {"type": "string", "category": "Cat2", "defaultConfigurable": true}}})";
// Kind holds "Cat2", so the "$data" category of D resolves to Cat2 as well.
constexpr char kData[] = R"({"A": "a", "B": "b", "D": "d", "Kind": "Cat2"})";
// A property without a category beside one with.
constexpr char kUncategorizedSchema[] = R"({"properties": {
    "A": {"type": "string", "category": "Cat1"}, "C": {"type": "string"}}})";
constexpr char kUncategorizedData[] = R"({"A": "a", "C": "c"})";
// Unused comes first although no property has it, and Cat2 stands before Cat1. Taking the first
// entry would give Unused, and going by the alphabet or by the schema's order would give Cat1, so
// only the intended rule yields Cat2.
constexpr char kCategories[] = R"([{"name": "Unused"}, {"name": "Cat2"}, {"name": "Cat1"}])";

// What a page sees: current category | content table | schema properties | data members | navigation,
// schema access, configuration access, default category.
constexpr char kPageView[] = R"(
    local function keys(v)
        if v == nil then return '-' end
        local names = {}
        for name in pairs(v:value()) do names[#names + 1] = name end
        table.sort(names)
        return table.concat(names, ',')
    end
    return g_current_category .. '|' .. (g_content_table and table.concat(g_content_table, ',') or '-') .. '|' ..
        keys(g_schema and g_schema:get('properties')) .. '|' .. keys(g_data) .. '|' ..
        tostring(g_show_nav) .. ',' .. tostring(g_schema_access) .. ',' .. tostring(g_config_access) .. ',' ..
        tostring(g_consider_default_cat))";

// One page request: the query, what the host answers to it, and what the page's Lua globals and
// the sent commands must then be.
struct PageCase {
    char const* what;
    std::map<std::string, std::string> query;
    char const* schema;
    ErrorValue schema_result;
    ErrorValue config_result;
    // A "-" stands for a global that is nil, an empty part for an empty table or text. Names are
    // sorted in kPageView because pairs has no fixed order.
    // "Cat2|Cat1,Cat2|D|B,D,Kind|true,true,true,false" reads: Cat2 is current, two categories are
    // listed, D is the one schema property left, three data members remain, and the default
    // category is not considered.
    char const* expected_view;
    // Command names in the order they were sent. When the schema is refused, the list ends after
    // the two GetSchema calls: the configuration is not read.
    char const* expected_commands;
};

TEST(ConfigPage, the_page_shows_the_properties_of_its_category_configuration_and_navigation) {
    // Without a named configuration, B and Kind are missing from the schema of the first case
    // although they are in Cat2, because they are defaultConfigurable; they stay in the data. With
    // "plant" it is the other way round: B and Kind are shown and D is gone. In the last case the
    // data is refused, so the category of D cannot be resolved, and D stays beside A under Cat1,
    // where the second case drops it.
    PageCase const cases[] = {
        {"no content: the first manifest category a property uses; $data categories resolve in the data",
         {},
         kSchema,
         ErrorValue::SUCCESS,
         ErrorValue::SUCCESS,
         "Cat2|Cat1,Cat2|D|B,D,Kind|true,true,true,false",
         "GetSchema,GetSchema,Dom.Config"},
        {"a content keeps its own category's properties and drops a $data category that differs",
         {{"Content", "Cat1"}},
         kSchema,
         ErrorValue::SUCCESS,
         ErrorValue::SUCCESS,
         "Cat1|Cat1,Cat2|A|A|true,true,true,false",
         "GetSchema,GetSchema,Dom.Config"},
        {"a named configuration shows only what it may hold and reads it filtered",
         {{"Content", "Cat2"}, {"Configuration", "plant"}},
         kSchema,
         ErrorValue::SUCCESS,
         ErrorValue::SUCCESS,
         "Cat2|Cat2|B,Kind|B,Kind|true,true,true,false",
         "GetSchema,GetSchema,GetConfiguration"},
        {"a property without category leaves the schema under a content but stays in the default data",
         {{"Content", "Cat1"}},
         kUncategorizedSchema,
         ErrorValue::SUCCESS,
         ErrorValue::SUCCESS,
         "Cat1|Cat1|A|A,C|true,true,true,true",
         "GetSchema,GetSchema,Dom.Config"},
        {"hidden navigation with only a diagnostics schema shows the diagnostics",
         {{"HideNav", "true"}},
         kSchema,
         ErrorValue::INSUFFICIENT_ACCESS,
         ErrorValue::SUCCESS,
         "__HMI_DIAG__|__HMI_DIAG__|-|-|false,false,false,false",
         "GetSchema,GetSchema"},
        {"HideNav false shows the navigation",
         {{"HideNav", "false"}},
         kSchema,
         ErrorValue::INSUFFICIENT_ACCESS,
         ErrorValue::SUCCESS,
         "|-|-|-|true,false,false,false",
         "GetSchema,GetSchema"},
        {"a refused configuration read still hides the properties",
         {{"Content", "Cat1"}},
         kSchema,
         ErrorValue::SUCCESS,
         ErrorValue::INSUFFICIENT_ACCESS,
         "Cat1|Cat1,Cat2|A,D|-|true,true,false,false",
         "GetSchema,GetSchema,Dom.Config"},
    };
    for (PageCase const& c : cases) {
        // A new host for each case, so that the sent commands start empty. It is declared before
        // the page built on it and is therefore destroyed after it.
        PageHost host;
        host.answer("GetSchema Dom.Diagnostics", R"({"type": "object"})");
        host.answer("GetSchema Dom.Config", c.schema, c.schema_result);
        // Compares addresses, not texts. This works because the cases point at the named arrays
        // themselves.
        bool const uncategorized = c.schema == kUncategorizedSchema;
        host.answer("Dom.Config", uncategorized ? kUncategorizedData : kData, c.config_result);
        // Registered for each case, but only the one with "plant" asks for it. The answer holds
        // just B and Kind, the members a named configuration may hold.
        host.answer("GetConfiguration plant", R"({"B": "b", "Kind": "Cat2"})", c.config_result);
        host.categories["Dom"] = json_value(kCategories);
        OwnedPage page(host);
        page.handler->init_config_page("Dom", c.query);
        EXPECT_EQ(run_lua(page.handler->state(), kPageView), c.expected_view) << c.what;
        EXPECT_EQ(host.sent_names(), c.expected_commands) << c.what;
    }
}

TEST(ConfigPage, the_commands_ask_for_the_diagnostics_the_schema_and_the_filtered_configuration) {
    PageHost host;
    host.answer("GetSchema Dom.Config", kSchema);
    OwnedPage page(host);
    page.handler->init_config_page("Dom", {{"Content", "Cat2"}, {"Configuration", "plant"}});
    // Has to stop the test on failure, since the lines below index the first three commands.
    ASSERT_EQ(host.sent.size(), 3u);
    EXPECT_EQ(host.sent[0].write, R"({"symbol":"Dom.Diagnostics"})");
    EXPECT_EQ(host.sent[0].options, 16u);
    EXPECT_EQ(host.sent[1].write, R"({"symbol":"Dom.Config"})");
    EXPECT_EQ(host.sent[1].options, 16u);
    EXPECT_EQ(host.sent[2].write, R"({"domain":"Dom","name":"plant"})");
    // A and D are excluded because they are not defaultConfigurable. D is left out although its
    // category would resolve to Cat2, the content asked for.
    EXPECT_EQ(host.sent[2].paging, R"({"filter":"{key} != \"A\" && {key} != \"D\""})");

    // A second host without any answers is enough here, as only the first command is looked at.
    PageHost server;
    OwnedPage server_page(server);
    server_page.handler->init_config_page("OrvixSrv", {});
    ASSERT_FALSE(server.sent.empty());
    EXPECT_EQ(server.sent[0].write, R"({"symbol":"Diagnostics"})") << "the server's own diagnostics symbol";
}

// By the usual rule Cat1 would be chosen, being the first listed category that a property uses.
// The custom category wins although no property has it.
TEST(ConfigPage, the_custom_configuration_category_is_chosen_wherever_the_manifest_lists_it) {
    PageHost host;
    host.answer("GetSchema Dom.Config", kSchema);
    host.answer("Dom.Config", kData);
    host.categories["Dom"] = json_value(R"([{"name": "Unused"}, {"name": "__CUSTOM_CONFIG__"}, {"name": "Cat1"}])");
    OwnedPage page(host);
    page.handler->init_config_page("Dom", {});
    EXPECT_EQ(page.handler->current_category, "__CUSTOM_CONFIG__");
    EXPECT_EQ(run_lua(page.handler->state(), "return g_schema:get('properties'):size()"), "0")
        << "no property belongs to the custom category";
}

// A reference as a schema writes it, the place of the property that holds it, and the outcome.
// Property paths separate their steps by "::" and give vector positions in brackets, counted from
// 0.
struct ReferenceCase {
    char const* data_path;
    char const* property_path;
    char const* expected;  // compact JSON of the node
    char const* resolved;
    char const* last;
};

TEST(ConfigPage, a_data_reference_walks_the_configuration_along_the_property_path) {
    Value const data = json_value(R"({"Kind": "Cat2", "Items": [{"Type": "x"}, {"Type": "y"}],
                                      "Map": {"k1": {"Type": "m"}}})");
    // The reference names places in the schema, and the property path supplies the positions it
    // leaves open. For "Items[1]", the "items" step takes index 1, so the walk goes through
    // Items[1]::Type to "y", the second element. For "Map::k1", "additionalProperties" takes the
    // key k1 and reaches "m". An empty reference yields the whole configuration.
    ReferenceCase const cases[] = {
        {"#/properties/Kind", "D", R"("Cat2")", "Kind", "Kind"},
        // The "*" of the items takes the property's index.
        {"#/properties/Items/items/properties/Type", "Items[1]", R"("y")", "Items[1]::Type", "Type"},
        {"#/properties/Map/additionalProperties/properties/Type", "Map::k1", R"("m")", "Map::k1::Type", "Type"},
        // An index past the end: the vector step becomes "*" and nothing is found.
        {"#/properties/Items/items/properties/Type", "Items[5]", "null", "Items[*]::Type", "Type"},
        // A member the data lacks is looked up under the property's name instead, and that name is walked.
        {"#/properties/Missing/properties/Type", "X", "null", "X::Type", "Type"},
        {"#/properties/Kind", "a::::b", "null", "", ""},
        {"", "X", R"({"Items":[{"Type":"x"},{"Type":"y"}],"Kind":"Cat2","Map":{"k1":{"Type":"m"}}})", "", ""},
    };
    for (ReferenceCase const& c : cases) {
        // Starting from a text that no case expects shows that the outputs were really written,
        // even where the expected output is empty.
        std::string resolved = "unchanged";
        std::string last = "unchanged";
        Value const found = OrvixLua::resolve_data_reference(c.data_path, c.property_path, data, &resolved, &last);
        EXPECT_EQ(json_text(found), c.expected) << c.data_path << " " << c.property_path;
        if (std::string(c.property_path) == "a::::b") continue;  // an invalid path writes no outputs
        EXPECT_EQ(resolved, c.resolved) << c.data_path << " " << c.property_path;
        EXPECT_EQ(last, c.last) << c.data_path << " " << c.property_path;
    }
    // The value is found as before when one output is null; only the writing of the outputs
    // depends on having both.
    std::string resolved;
    EXPECT_EQ(json_text(OrvixLua::resolve_data_reference("#/properties/Kind", "D", data, &resolved, nullptr)),
              R"("Cat2")");
    EXPECT_EQ(resolved, "") << "one output alone is not written";
}

}  // namespace
}  // namespace OrvixSrv::Testing
