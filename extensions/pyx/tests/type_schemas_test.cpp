// The schemas written for controller types, compared as JSON text over the sample runtime's types and a few
// small hand-built ones. (Objects of the value library list their members by name, so the texts do.)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helper/url.h"
#include "OrvixSrv/Value.h"
#include "OrvixSrv/Views.h"
#include "datatype_cache.h"
#include "json_values.h"
#include "schema_build_context.h"
#include "simulated_plant.h"
#include "symbol_fixture.h"
#include "type_analyzer.h"
#include "upload_info_parser.h"

namespace OrvixPyx::Testing {
namespace {

using OrvixSrv::Value;
using OrvixSrv::Testing::json_text;
using OrvixSrv::Testing::json_value;

// Adds the pairs in the order given. The expected texts list attributes by name, so for nLimited
// "UpperBorder" is added second yet comes out last.
PlcAttributes schema_attributes(std::vector<std::pair<std::string, std::string>> const& entries) {
    PlcAttributes list;
    for (auto const& [name, value] : entries) list.add(name, value);
    return list;
}

// Types the sample lacks.
void cache_schema_types(RuntimeConfig& runtime) {
    cache_type(runtime, base_type("WSTRING(10)", 22, 4, 31));
    cache_type(runtime, base_type("T_Word", 2, 2, 18));
    // Each pair holds a lower bound and an element count, not an upper bound: 1..3 is {1, 3} and
    // 0..1 is {0, 2}. That makes 3 * 2 elements of 2 bytes, the 12 given as size.
    cache_type(runtime, array_type("ARRAY [1..3,0..1] OF INT", {{1, 3}, {0, 2}}, "INT", 12, 2));
    // An upper bound below the lower one gives no elements, so both the count and the size are 0.
    cache_type(runtime, array_type("ARRAY [0..-1] OF INT", {{0, 0}}, "INT", 0, 2));
    DatatypeData big = base_type("E_Big", 8, 9, 20);
    big.type_name = "LINT";
    // 2^60 lies past 2^53 - 1, so the whole enumeration goes the 64-bit way, including -1, which
    // would fit an Int by itself.
    big.enum_values = {{int64_t{1} << 60, "Huge"}, {-1, "Minus"}};
    cache_type(runtime, big);
    // 64-bit enumerations whose values a double still holds exactly, up to the edge of 2^53 - 1.
    DatatypeData wide = base_type("E_Wide", 8, 9, 20);
    wide.type_name = "LINT";
    // One value above the 32-bit range and one exactly at its top, 2147483647, so both sides of
    // the Int and Double choice are covered.
    wide.enum_values = {{5000000000, "Five"}, {-3, "Minus"}, {2147483647, "Top"}};
    cache_type(runtime, wide);
    DatatypeData edge = base_type("E_Edge", 8, 9, 20);
    edge.type_name = "LINT";
    edge.enum_values = {{9007199254740991, "Last"}, {-9007199254740991, "First"}, {0, "Zero"}};
    cache_type(runtime, edge);
    DatatypeData beyond = base_type("E_Beyond", 8, 9, 20);
    beyond.type_name = "LINT";
    // 2^53 is the first value past the edge. A double does hold it, but 2^53 + 1 rounds to the
    // same double, so from here on a number no longer stands for one integer alone.
    beyond.enum_values = {{9007199254740992, "Past"}, {1, "One"}};
    cache_type(runtime, beyond);
    DatatypeData reference = base_type("REFERENCE TO INT", 8, 2, 2);
    reference.type_name = "INT";
    reference.flags = DatatypeFlag::kReference;
    cache_type(runtime, reference);
    DatatypeData extending = struct_type("FB_Child", 2, {member("n", "INT", 0, 2)});
    // Two names separated by a semicolon. Neither is a member of FB_Child, so their definitions
    // can come into a build through this attribute alone.
    extending.attributes = schema_attributes({{"ZtExtends", "ST_Motor;E_Mode"}});
    cache_type(runtime, extending);
    DatatypeData mixed = struct_type("U_Mixed", 4,
                                     {member("a", "DINT", 0, 4), member("p", "POINTER TO INT", 0, 8),
                                      member("h", "INT", 0, 2, schema_attributes({{"OrvixSymbol.Hide", ""}}))});
    mixed.flags = DatatypeFlag::kUnion;
    cache_type(runtime, mixed);
    cache_type(runtime, struct_type("ST_Empty", 0, {}));
    DatatypeData calls = struct_type("FB_Calls", 8, {});
    // The parameters are declared as nIO, then nIn. The "required" list of the written value keeps
    // that order, while the definition's key names nIn first, so changing the order here can
    // change the expected texts below.
    calls.methods.emplace_back("M_Swap", "INT", "", 0);
    calls.methods.back().parameters.emplace_back("nIO", "DINT", "", MethodParameter::kInput | MethodParameter::kOutput,
                                                 4);
    calls.methods.back().parameters.emplace_back("nIn", "INT", "", MethodParameter::kInput, 2);
    // The mark calls act on the last property added, so they have to follow its emplace_back
    // directly. Target gets a getter alone and Gain gets both accessors, which lead to two
    // different kinds of definition.
    calls.properties.emplace_back("Target", "POINTER TO INT", 0, 8, "", PlcAttributes{});
    calls.properties.back().mark_getter();
    calls.properties.emplace_back("Gain", "LREAL", 0, 8, "the gain", PlcAttributes{});
    calls.properties.back().mark_getter();
    calls.properties.back().mark_setter();
    cache_type(runtime, calls);
}

// Shared setup for the schema tests. A test may first set flags or cache symbols, then calls
// analyze(), then asks for schemas; schema() returns what the symbol itself gets, and definition()
// looks up what those calls left in the build context. Tests that need a variant of a type must
// set its flags before analyze().
class TypeSchemaTest : public testing::Test {
protected:
    // Only fills the type cache. The analysis is left to the tests, since several change settings
    // or add symbols that it has to see.
    TypeSchemaTest() : runtime_(state_.get_or_add_runtime("PLC1")) {
        cache_sample(*runtime_);
        cache_schema_types(*runtime_);
    }

    // Alias types are analyzed first, then the caches are copied to the snapshots, and the method
    // types come last. The percent-encoding and nesting tests do without this step.
    void analyze() {
        analyze_alias_types(state_, runtime_);
        runtime_->copy_caches_to_snapshots();
        analyze_method_types(state_, runtime_);
    }
    // Works on a copy of the settings and sets it back as a whole. Bits are only added, so flags
    // that are already set stay.
    void set_flags(uint8_t flags) {
        RuntimeSettings settings = runtime_->settings();
        settings.flags |= flags;
        runtime_->set_settings(settings);
    }
    // The schema of a symbol as the dynamic symbols write it: the symbol's comment and attributes merged in.
    std::string schema(std::string const& path, std::string const& type_text, PlcAttributes const& symbol = {},
                       std::string const& comment = {}) {
        // A fresh value for each call, so nothing carries over from an earlier symbol. A path that
        // is hidden or not whitelisted comes back as "null".
        Value target;
        DatatypePtr const type =
            find_datatype(*runtime_, path, type_text, false, LookupOption::kCreate | LookupOption::kLock);
        context_.write_type_schema(runtime_, path, target, type, comment, symbol, true, false, std::nullopt);
        return json_text(target);
    }
    std::string definition(std::string const& key) {
        auto const found = context_.definitions().find(key);
        return found == context_.definitions().end() ? std::string("<none>") : json_text(found->second);
    }

    // Must stay the first member: the runtime is taken from it and the context is built on it, and
    // members are initialized in the order they are declared.
    ExtensionState state_;
    RuntimeConfigPtr runtime_;
    // Lives as long as one test, so definitions pile up over its schema() calls. That is why a
    // test can make several calls and then check definitions that each of them added.
    SchemaBuildContext context_{state_, nullptr};
};

constexpr char kIntRef[] = R"({"$ref":"orvix:general#/definitions/INT"})";

// Without keywords of its own a symbol is a bare "$ref". With a comment, attributes or limits it
// becomes an "allOf" of the reference and a keyword object, because JSON Schema up to draft 7
// ignores keywords that stand beside "$ref".
TEST_F(TypeSchemaTest, a_symbol_gets_a_reference_or_an_inline_schema_and_its_keywords) {
    analyze();
    struct Case {
        char const* path;
        char const* type;
        PlcAttributes attributes;
        char const* comment;
        char const* schema;
    };
    // In the nLimited row the attributes stay as written, and keywords are derived from them: "10"
    // becomes the number 10.0, and "Ops,Admins" is split at the comma and sorted to
    // ["Admins","Ops"]. STRING(80) refers to the general schema with its parentheses encoded as
    // %28 and %29, whereas WSTRING(10) gets a local definition.
    std::vector<Case> const cases = {
        {"MAIN.nSecret", "INT", {}, "", "null"},
        {"MAIN.nCounter", "INT", {}, "", kIntRef},
        {"MAIN.stMotor", "ST_Motor", {}, "", R"({"$ref":"#/definitions/PLC1.ST_Motor"})"},
        // A BLOB stays binary whatever its type.
        {"MAIN.stRaw", "ST_Motor", schema_attributes({{"OrvixSymbol.BLOB", ""}}), "",
         R"({"allOf":[{"$ref":"orvix:general#/definitions/BINARY"},{"attributes":{"OrvixSymbol.BLOB":""}}]})"},
        {"MAIN.stMotor",
         "ST_Motor",
         {},
         "the motor",
         R"({"allOf":[{"$ref":"#/definitions/PLC1.ST_Motor"},{"comment":"the motor"}]})"},
        // A border that is no number reads 0.0.
        {"MAIN.nLimited", "INT",
         schema_attributes({{"LowerBorder", "low"},
                            {"UpperBorder", "10"},
                            {"OrvixSymbol.AddSymbol", ""},
                            {"OrvixSymbol.AddSymbol.Hidden", ""},
                            {"OrvixSymbol.AddSymbol.UserGroups", "Ops,Admins"}}),
         "limited",
         R"({"allOf":[{"$ref":"orvix:general#/definitions/INT"},{"addSymbol":true,"attributes":{"LowerBorder":"low",)"
         R"("OrvixSymbol.AddSymbol":"","OrvixSymbol.AddSymbol.Hidden":"","OrvixSymbol.AddSymbol.UserGroups":)"
         R"("Ops,Admins","UpperBorder":"10"},"comment":"limited","maximum":10.0,"minimum":0.0,)"
         R"("userGroups":["Admins","Ops"],"visibility":"HideInEngineering"}]})"},
        {"MAIN.sName", "STRING(80)", {}, "", R"({"$ref":"orvix:general#/definitions/STRING%2880%29"})"},
        {"MAIN.wText", "WSTRING(10)", {}, "", R"({"$ref":"#/definitions/PLC1.WSTRING-10"})"},
    };
    for (Case const& row : cases) {
        EXPECT_EQ(schema(row.path, row.type, row.attributes, row.comment), row.schema) << row.path;
    }
    // Written once per build, without the symbol's comment and attributes.
    EXPECT_EQ(
        definition("PLC1.ST_Motor"),
        R"({"additionalProperties":false,"properties":{"bOn":{"allOf":[{"$ref":"orvix:general#/definitions/BOOL"},)"
        R"({"propertyOrder":1}]},"nSpeed":{"allOf":[{"$ref":"orvix:general#/definitions/DINT"},)"
        R"({"propertyOrder":2}]}},"type":"object"})");
    // Present because the wText row above asked for the type. The length 10 is the one in the
    // type's name, not its size of 22 bytes.
    EXPECT_EQ(definition("PLC1.WSTRING-10"),
              R"({"allOf":[{"maxLength":10},{"$ref":"orvix:general#/definitions/String"}]})");
    // Both named types get their definitions.
    EXPECT_EQ(schema("MAIN.fbChild", "FB_Child"), R"({"$ref":"#/definitions/PLC1.FB_Child"})");
    // The original attribute text is kept and "$extends" is added next to it, one reference for
    // each name in the list.
    Value const child = json_value(definition("PLC1.FB_Child"));
    EXPECT_EQ(json_text(child["attributes"]),
              R"({"$extends":["#/definitions/PLC1.ST_Motor","#/definitions/PLC1.E_Mode"],)"
              R"("ZtExtends":"ST_Motor;E_Mode"})");
    // No row asks for E_Mode, so this definition can only come from the names that FB_Child
    // extends.
    EXPECT_EQ(definition("PLC1.E_Mode"),
              R"({"enum":[0,1,2],"options":[{"label":"Off","value":0},{"label":"Auto","value":1},)"
              R"({"label":"Manual","value":2}],"type":"integer"})");

    // With no type nothing is written, not even the comment "c" that is passed along.
    Value target;
    context_.write_type_schema(runtime_, "MAIN.none", target, nullptr, "c", {}, true, false, 3u);
    EXPECT_EQ(json_text(target), "null");
}

// Where a 64-bit node sits in a schema tree, with the node's type: the JSON form writes such a node as base64
// text, which clients and the schema syntax check do not take for a number.
void collect_wide_numbers(OrvixSrv::ConstValueRef node, std::string const& path, std::vector<std::string>& found) {
    using OrvixSrv::ValueType;
    // Records only the two 64-bit kinds. Containers are walked through, and a step down adds "::"
    // and the index or member name, so a hit reads like "PLC1.E_Big::allOf::0::enum::0 Int64".
    switch (node.type()) {
    case ValueType::Int64: found.push_back(path + " Int64"); break;
    case ValueType::UInt64: found.push_back(path + " UInt64"); break;
    case ValueType::Vector:
        for (uint64_t i = 0; i < node.size(); ++i)
            collect_wide_numbers(node[i], path + "::" + std::to_string(i), found);
        break;
    case ValueType::Map:
    case ValueType::Struct: {
        OrvixSrv::ConstObjectView const members = node.get_object();
        for (auto it = members.begin(); it != members.end(); ++it) {
            collect_wide_numbers(*it, path + "::" + std::string(it.name()), found);
        }
        break;
    }
    default: break;
    }
}

// Checks node types instead of text, because the text hides them: the 1 of E_Beyond is an Int64
// and the 1 of E_Mode an Int, yet both print as 1.
TEST_F(TypeSchemaTest, counts_lengths_orders_and_exact_enumerations_are_plain_numbers) {
    analyze();
    struct Case {
        char const* path;
        char const* type;
    };
    std::vector<Case> const cases = {
        {"MAIN.stMotor", "ST_Motor"},  {"MAIN.s10", "STRING(10)"},
        {"MAIN.wText", "WSTRING(10)"}, {"MAIN.aGrid", "ARRAY [1..3,0..1] OF INT"},
        {"MAIN.eMode", "E_Mode"},      {"MAIN.fbPump", "FB_Pump"},
        {"MAIN.fbCalls", "FB_Calls"},  {"MAIN.eWide", "E_Wide"},
        {"MAIN.eEdge", "E_Edge"},      {"MAIN.eBig", "E_Big"},
        {"MAIN.eBeyond", "E_Beyond"},
    };
    std::vector<std::string> found;
    for (Case const& row : cases) {
        Value target;
        DatatypePtr const type =
            find_datatype(*runtime_, row.path, row.type, false, LookupOption::kCreate | LookupOption::kLock);
        // Stops here on a missing type. A null type would write nothing, the search would find
        // nothing in it, and the gap would go unnoticed.
        ASSERT_NE(type, nullptr) << row.type;
        context_.write_type_schema(runtime_, row.path, target, type, "", {}, true, false, 4u);
        collect_wide_numbers(target, row.path, found);
    }
    // Goes through the definitions after the loop, when all symbols have added theirs. The
    // expected list has E_Beyond before E_Big although the cases name them the other way round, so
    // it relies on the definitions being ordered by key.
    for (auto const& [key, definition] : context_.definitions()) collect_wide_numbers(definition, key, found);
    // Only the enumerations a double cannot hold keep their 64-bit values, beside their 64-bit base type.
    EXPECT_EQ(found, (std::vector<std::string>{
                         "PLC1.E_Beyond::allOf::0::enum::0 Int64", "PLC1.E_Beyond::allOf::0::enum::1 Int64",
                         "PLC1.E_Beyond::allOf::0::options::0::value Int64",
                         "PLC1.E_Beyond::allOf::0::options::1::value Int64", "PLC1.E_Big::allOf::0::enum::0 Int64",
                         "PLC1.E_Big::allOf::0::enum::1 Int64", "PLC1.E_Big::allOf::0::options::0::value Int64",
                         "PLC1.E_Big::allOf::0::options::1::value Int64"}));

    // Within 32 bits an Int, beyond it an exact Double; both with "type": "integer".
    struct Number {
        // The two lists run parallel, with one entry for each value of the enumeration in its
        // declared order.
        char const* definition;
        std::vector<OrvixSrv::ValueType> types;
        std::vector<double> values;
    };
    using OrvixSrv::ValueType;
    // The number type is chosen value by value: in E_Wide 5000000000 is above 2147483647 and
    // becomes a Double, while its neighbours stay Int. The 64-bit form, by contrast, is chosen for
    // a whole enumeration, as the 1 of E_Beyond shows.
    std::vector<Number> const numbers = {
        {"PLC1.E_Wide", {ValueType::Double, ValueType::Int, ValueType::Int}, {5000000000.0, -3, 2147483647}},
        {"PLC1.E_Edge",
         {ValueType::Double, ValueType::Double, ValueType::Int},
         {9007199254740991.0, -9007199254740991.0, 0}},
        {"PLC1.E_Mode", {ValueType::Int, ValueType::Int, ValueType::Int}, {0, 1, 2}},
    };
    for (Number const& row : numbers) {
        Value const& schema = context_.definitions().at(row.definition);
        EXPECT_EQ(OrvixSrv::ConstValueRef(schema)["type"].get_string(), std::string("integer")) << row.definition;
        OrvixSrv::ConstValueRef const list = OrvixSrv::ConstValueRef(schema)["enum"];
        // A shorter list ends the test here, before the loop indexes past its end.
        ASSERT_EQ(list.size(), row.types.size()) << row.definition;
        for (std::size_t i = 0; i < row.types.size(); ++i) {
            EXPECT_EQ(list[i].type(), row.types[i]) << row.definition << " " << i;
            // Reads Int nodes as doubles too. Comparing with == is exact, since the values in this
            // table lie within 2^53 - 1 of zero.
            EXPECT_EQ(list[i].get_double(), row.values[i]) << row.definition << " " << i;
            // An option repeats its enumeration value, and both copies must have the same number
            // type.
            EXPECT_EQ(OrvixSrv::ConstValueRef(schema)["options"][i]["value"].type(), row.types[i]) << row.definition;
        }
    }
    Value const& motor = context_.definitions().at("PLC1.ST_Motor");
    // Index 1 is the keyword object, which follows the reference for a structure member. In the
    // string definition checked next it comes before the reference, hence index 0 there.
    EXPECT_EQ(OrvixSrv::ConstValueRef(motor)["properties"]["nSpeed"]["allOf"][1]["propertyOrder"].type(),
              ValueType::Int);
    EXPECT_EQ(OrvixSrv::ConstValueRef(context_.definitions().at("PLC1.STRING-10"))["allOf"][0]["maxLength"].type(),
              ValueType::Int);
    // There is no "type": "integer" here as there is for E_Edge, one step lower. The reference to
    // INT64 takes its place.
    EXPECT_EQ(definition("PLC1.E_Beyond"),
              R"({"allOf":[{"enum":[9007199254740992,1],"options":[{"label":"Past","value":9007199254740992},)"
              R"({"label":"One","value":1}]},{"$ref":"orvix:general#/definitions/INT64"}]})");
}

// The variant is part of the key, as "-ReadOnly", so a writable and a read-only schema of the same
// type can stand side by side in one build.
TEST_F(TypeSchemaTest, a_read_only_runtime_marks_inline_schemas_and_the_definitions_of_its_variants) {
    set_flags(RuntimeFlag::kReadOnly);
    analyze();
    // The general INT definition is shared and cannot carry the mark, so the bare reference a
    // writable symbol gets turns into an "allOf" with its own keyword object.
    EXPECT_EQ(schema("MAIN.nCounter", "INT"),
              R"({"allOf":[{"$ref":"orvix:general#/definitions/INT"},{"readOnly":true}]})");
    // A reference to a definition is not marked itself: the read-only variant's definition is.
    EXPECT_EQ(schema("MAIN.stMotor", "ST_Motor"), R"({"$ref":"#/definitions/PLC1.ST_Motor-ReadOnly"})");
    Value const motor = json_value(definition("PLC1.ST_Motor-ReadOnly"));
    EXPECT_TRUE(motor["readOnly"].get_bool());
    // The mark is repeated on the members, where it joins the keyword object that already holds
    // the order.
    EXPECT_EQ(json_text(motor["properties"]["bOn"]["allOf"][1]), R"({"propertyOrder":1,"readOnly":true})");
}

TEST_F(TypeSchemaTest, keys_are_percent_encoded) {
    // A second runtime in the same build context. Keys start with the runtime's name, which keeps
    // its ST_Motor apart from the one of PLC1.
    RuntimeConfigPtr const line = state_.get_or_add_runtime("Line 1");
    cache_sample(*line);
    Value target;
    DatatypePtr const type = lookup_datatype(*line, "ST_Motor", LookupOption::kLock);
    context_.write_type_schema(line, "MAIN.st", target, type, "", {}, true, false, std::nullopt);
    EXPECT_EQ(json_text(target), R"({"$ref":"#/definitions/Line%201.ST_Motor"})");
    EXPECT_NE(definition("Line 1.ST_Motor"), "<none>");
}

TEST_F(TypeSchemaTest, arrays_strings_numbers_enumerations_and_references) {
    analyze();
    // The key drops the brackets and replaces blanks and the comma, so the array's text and its
    // definition's key differ.
    EXPECT_EQ(schema("MAIN.aGrid", "ARRAY [1..3,0..1] OF INT"),
              R"({"$ref":"#/definitions/PLC1.ARRAY_1..3_0..1_OF-INT"})");
    // The first dimension is the outer array: 1..3 gives 3 items and "startOffset" 1. The inner
    // one, 0..1, gives 2 items and no offset, as it starts at 0.
    EXPECT_EQ(definition("PLC1.ARRAY_1..3_0..1_OF-INT"),
              R"({"displayAsMatrix":2,"items":{"allowMapping":false,"items":{"$ref":"orvix:general#/definitions/INT"},)"
              R"("maxItems":2,"minItems":2,"type":"array"},"maxItems":3,"minItems":3,"startOffset":1,"type":"array"})");
    // The result is not needed; the call is there to put the definition into the context. An empty
    // array states "minItems" 0 and has no "maxItems".
    schema("MAIN.aNone", "ARRAY [0..-1] OF INT");
    EXPECT_EQ(definition("PLC1.ARRAY_0..-1_OF-INT"),
              R"({"items":{"$ref":"orvix:general#/definitions/INT"},"minItems":0,"type":"array"})");
    schema("MAIN.s10", "STRING(10)");
    EXPECT_EQ(definition("PLC1.STRING-10"),
              R"({"allOf":[{"maxLength":10},{"$ref":"orvix:general#/definitions/String"}]})");
    // A number type that is no base-type name refers to the base type of its id.
    EXPECT_EQ(schema("MAIN.w", "T_Word"), R"({"$ref":"#/definitions/PLC1.T_Word"})");
    // T_Word adds no keywords of its own, so its definition is nothing but another reference.
    EXPECT_EQ(definition("PLC1.T_Word"), R"({"$ref":"orvix:general#/definitions/UINT16"})");
    // Values a double cannot hold exactly: the enumeration is combined with its base type.
    schema("MAIN.eBig", "E_Big");
    EXPECT_EQ(definition("PLC1.E_Big"),
              R"({"allOf":[{"enum":[1152921504606846976,-1],"options":[{"label":"Huge","value":1152921504606846976},)"
              R"({"label":"Minus","value":-1}]},{"$ref":"orvix:general#/definitions/INT64"}]})");
    EXPECT_EQ(schema("MAIN.rValue", "REFERENCE TO INT"), R"({"$ref":"#/definitions/PLC1.REFERENCE-TO-INT"})");
    // The target is a bare reference here, so the keywords get an object of their own, placed
    // before it. On a read-only path they end up after it instead.
    EXPECT_EQ(definition("PLC1.REFERENCE-TO-INT"),
              R"({"allOf":[{"allowImplicitAccess":false},{"$ref":"orvix:general#/definitions/INT"}]})");
}

// The target's schema is read-only too, so its keyword object takes the reference's keywords.
TEST_F(TypeSchemaTest, a_reference_on_a_read_only_path_is_read_only_with_its_target) {
    set_flags(RuntimeFlag::kReadOnly);
    analyze();
    schema("MAIN.rValue", "REFERENCE TO INT");
    EXPECT_EQ(definition("PLC1.REFERENCE-TO-INT-ReadOnly"),
              R"({"allOf":[{"$ref":"orvix:general#/definitions/INT"},{"allowImplicitAccess":false,"readOnly":true}]})");
}

TEST_F(TypeSchemaTest, structures_list_members_in_order_and_what_a_write_needs) {
    // This flag is what brings in "required": the definition of ST_Motor in the first test, built
    // without it, has no such list.
    set_flags(RuntimeFlag::kNoReadBeforeWrite);
    cache_symbol(*runtime_, "MAIN.uMixed", "U_Mixed");
    analyze();
    schema("MAIN.uMixed", "U_Mixed");
    // The hidden member is left out; the pointer is not required.
    EXPECT_EQ(
        definition("PLC1.U_Mixed"),
        R"({"additionalProperties":false,"properties":{"a":{"allOf":[{"$ref":"orvix:general#/definitions/DINT"},)"
        R"({"propertyOrder":1}]},"p":{"allOf":[{"$ref":"#/definitions/PLC1.POINTER-TO-INT"},{"propertyOrder":2}]}},)"
        R"("required":["a"],)"
        R"("type":"object","union":true})");
    // Without members both "properties" and "required" are left out instead of being written
    // empty, even though the flag that asks for required members is set.
    schema("MAIN.stEmpty", "ST_Empty");
    EXPECT_EQ(definition("PLC1.ST_Empty"), R"({"additionalProperties":false,"type":"object"})");
}

// A method's key is made of its return type and parameters, with neither the method's name nor its
// block in it, so methods with equal signatures share a definition. What belongs to one member
// alone, such as the comment of Gain, therefore stands beside the reference and not in the shared
// definition.
TEST_F(TypeSchemaTest, methods_and_properties_are_definitions_of_their_own) {
    analyze();
    schema("MAIN.fbCalls", "FB_Calls");
    Value const calls = json_value(definition("PLC1.FB_Calls"));
    EXPECT_EQ(json_text(calls["properties"]),
              R"({"Gain":{"allOf":[{"comment":"the gain"},{"$ref":"#/definitions/PLC1.PROPERTY-GET-SET-LREAL"}]},)"
              R"("M_Swap":{"$ref":"#/definitions/PLC1.METHOD-RETURNING-INT-PARAMETERS-nIn-INT--nIO-IN_OUT-DINT"},)"
              R"("Target":{"$ref":"#/definitions/PLC1.PROPERTY-GET-POINTER-TO-INT"}})");
    // The in-out parameter is written and returned.
    EXPECT_EQ(
        definition("PLC1.METHOD-RETURNING-INT-PARAMETERS-nIn-INT--nIO-IN_OUT-DINT"),
        R"({"allOf":[{"additionalProperties":false,"properties":{"inputOutputParameters":{"additionalProperties":false,)"
        R"("properties":{"nIO":{"$ref":"orvix:general#/definitions/DINT"}},"required":["nIO"],"type":"object"},)"
        R"("returnValue":{"$ref":"orvix:general#/definitions/INT"}},"required":["returnValue",)"
        R"("inputOutputParameters"],"type":"object"},{"function":true,"writeValue":{"additionalProperties":false,)"
        R"("properties":{"nIO":{"$ref":"orvix:general#/definitions/DINT"},"nIn":{"$ref":)"
        R"("orvix:general#/definitions/INT"}},"required":["nIO","nIn"],"type":"object"}}]})");
    // Reached implicitly through a pointer with a getter alone, called with a value otherwise.
    EXPECT_EQ(definition("PLC1.PROPERTY-GET-POINTER-TO-INT"),
              R"({"allOf":[{"$ref":"orvix:general#/definitions/INT"},{"allowImplicitAccess":false,"readOnly":true}]})");
    // The outer schema is what reading returns and "writeValue" what a call may pass. With a
    // getter and a setter on an LREAL the two are the same type.
    EXPECT_EQ(definition("PLC1.PROPERTY-GET-SET-LREAL"),
              R"({"allOf":[{"$ref":"orvix:general#/definitions/LREAL"},{"function":true,)"
              R"("writeValue":{"$ref":"orvix:general#/definitions/LREAL"}}]})");
    // FB_Pump supplies a method with neither return value nor parameters: its schema is VOID, and
    // "writeValue" is absent.
    schema("MAIN.fbPump", "FB_Pump");
    EXPECT_EQ(definition("PLC1.METHOD-VOID"),
              R"({"allOf":[{"$ref":"orvix:general#/definitions/VOID"},{"function":true}]})");
}

// Visibility goes with the path and not with the type: two symbols of FB_Pump are compared, and
// only the one with the recursive attribute appears. Its flags become suffixes of the type's key
// and are passed on to the keys of its methods.
TEST_F(TypeSchemaTest, a_read_only_whitelisted_path_has_its_own_method_definitions) {
    set_flags(RuntimeFlag::kUseWhitelisting);
    cache_symbol(*runtime_, "MAIN.fbShown", "FB_Pump",
                 schema_attributes({{"OrvixSymbol.ShowRecursively", ""}, {"OrvixSymbol.ReadOnly", ""}}));
    analyze();
    schema("MAIN.fbShown", "FB_Pump");
    // The symbol's variant of the type carries the flags too.
    Value const pump = json_value(definition("PLC1.FB_Pump-ReadOnly-ShowRecursively"));
    EXPECT_EQ(json_text(pump["properties"]["M_Start"]),
              R"({"$ref":"#/definitions/PLC1.METHOD-RETURNING-BOOL-ReadOnly-ShowRecursively"})");
    EXPECT_NE(definition("PLC1.METHOD-RETURNING-BOOL-ReadOnly-ShowRecursively"), "<none>");
    // Checked before the next call. So far the type was reached through the flagged path alone, so
    // a plain key here would mean that a method had lost its flags.
    EXPECT_EQ(definition("PLC1.METHOD-RETURNING-BOOL"), "<none>");
    // Not whitelisted: not there at all.
    EXPECT_EQ(schema("MAIN.fbPump", "FB_Pump"), "null");
}

TEST_F(TypeSchemaTest, hidden_methods_and_properties_are_left_out_even_without_return_value_and_parameters) {
    // Unlike the settings in other tests, the hidden marks are set after the analysis, straight in
    // the path set that the schema writer consults.
    analyze();
    {
        // Held while the path set is changed and released at the end of the block, before the
        // schema is written.
        OrvixSrv::MutexLock lock(runtime_->path_set_mutex());
        // The entry starts at the type's name, not at a symbol's path, and the member is a child
        // of it.
        runtime_->path_set(PathFlag::kHidden)["FB_Pump"].children["M_Reset"].flag = true;
        runtime_->path_set(PathFlag::kHidden)["FB_Pump"].children["Setpoint"].flag = true;
    }
    schema("MAIN.fbPump", "FB_Pump");
    Value const pump = json_value(definition("PLC1.FB_Pump"));
    EXPECT_FALSE(pump["properties"].contains("M_Reset"));
    EXPECT_FALSE(pump["properties"].contains("Setpoint"));
    // A hidden property must leave no definition behind either, not just drop out of the member
    // list.
    EXPECT_EQ(definition("PLC1.PROPERTY-SET-INT"), "<none>");
    // Shows that the members without a mark are still listed, so the checks above do not pass
    // merely because the list is empty.
    EXPECT_TRUE(pump["properties"].contains("M_Start"));
    EXPECT_TRUE(pump["properties"].contains("Speed"));
}

// Each type has the next one as its member, from T0 to T79. The chain is longer than the ceiling,
// so the writer stops before it reaches T80, which is not cached. T0 is level 0; T64 still gets a
// key but an empty schema, and T70 is never reached.
TEST_F(TypeSchemaTest, nesting_ends_at_its_ceiling) {
    for (int i = 0; i < 80; ++i) {
        cache_type(*runtime_,
                   struct_type("T" + std::to_string(i), 2, {member("next", "T" + std::to_string(i + 1), 0, 2)}));
    }
    EXPECT_EQ(schema("MAIN.deep", "T0"), R"({"$ref":"#/definitions/PLC1.T0"})");
    EXPECT_EQ(definition("PLC1.T70"), "<none>");
    EXPECT_EQ(definition("PLC1.T64"), "null");
}

// Every local reference of a value, decoded.
void collect_local_refs(OrvixSrv::ConstValueRef value, std::vector<std::string>& refs) {
    if (value.type() == OrvixSrv::ValueType::Vector) {
        for (uint64_t i = 0; i < value.size(); ++i) collect_local_refs(value[i], refs);
        return;
    }
    // Plain values end the descent; from here on only named members are left.
    if (value.type() != OrvixSrv::ValueType::Struct && value.type() != OrvixSrv::ValueType::Map) return;
    for (auto const& [name, member] : value.get_object().entries()) {
        std::string const text = member.get_string();
        // References into "orvix:general" lack the local prefix and are passed over, as the build
        // does not define them.
        if ((name == "$ref" || name == "$extends") && text.starts_with(kLocalDefinitionPrefix)) {
            refs.push_back(OrvixSrv::Http::url_decode(text.substr(std::string(kLocalDefinitionPrefix).size()), false));
        }
        collect_local_refs(member, refs);
    }
}

TEST_F(TypeSchemaTest, every_local_reference_of_the_sample_names_a_definition_of_the_build) {
    analyze();
    std::vector<std::string> refs;
    std::vector<std::string> names;
    {
        // The names are copied under the lock, which is released before the loop looks up symbols
        // and writes schemas.
        OrvixSrv::MutexLock lock(runtime_->symbols.mutex());
        names = runtime_->symbols.keys();
    }
    for (std::string const& name : names) {
        SymbolInfoPtr const symbol = runtime_->symbols.find_locked(name);
        Value target;
        DatatypePtr const type =
            find_datatype(*runtime_, name, symbol->type_text, false, LookupOption::kCreate | LookupOption::kLock);
        context_.write_type_schema(runtime_, name, target, type, "", symbol->attributes, true, false, std::nullopt);
        collect_local_refs(target, refs);
    }
    // Runs after the last symbol, since definitions refer to each other and the set grows with
    // each schema written.
    for (auto const& entry : context_.definitions()) collect_local_refs(entry.second, refs);
    // Without this lower bound an empty list would let the loop below succeed without checking a
    // thing.
    EXPECT_GE(refs.size(), 8u);
    for (std::string const& key : refs) EXPECT_NE(definition(key), "<none>") << key;
}

// The sample as the device uploads it: every top-level symbol's schema, then every local reference resolved.
TEST(UploadedSampleSchemas, every_local_reference_names_a_definition_of_the_build) {
    // Declared first and so destroyed last: the plant outlives the state and the parser that talk
    // to it.
    SimulatedPlant plant;
    ExtensionState state;
    // The int64_t on the first factor matters: the product is 5000000000, more than a 32-bit int
    // can hold.
    state.set_timeout(OrvixSrv::Timespan(int64_t{5000} * 1000000));
    RuntimeSettings settings;
    settings.name = "PLC1";
    settings.address = kRuntime851;
    settings.flags |= RuntimeFlag::kEnabled;
    RuntimeConfigPtr runtime = state.get_or_add_runtime("PLC1");
    runtime->set_settings(settings);
    UploadInfoParser parser(state, std::make_shared<PortPool>());
    UploadOutcome const outcome = parser.upload(runtime, SymbolsChanged::Changed);
    ASSERT_FALSE(outcome.first.failed()) << outcome.first.text;
    // From here on the runtime that the upload returned is used, and the snapshot below is read
    // from that one.
    runtime = outcome.second;

    SchemaBuildContext context(state, nullptr);
    std::vector<std::string> refs;
    std::size_t written = 0;
    // Held to the end of the test, over the whole walk. It is declared after the runtime pointer
    // and so released first, while the mutex still exists; the pointer must not be reassigned from
    // here on.
    OrvixSrv::MutexLock lock(runtime->symbol_snapshot.mutex());
    runtime->symbol_snapshot.for_each([&](std::string const& name, SymbolInfoPtr const& symbol) {
        if ((symbol->flags & SymbolInfo::kTopLevel) == 0) return;
        Value target;
        DatatypePtr const type =
            find_datatype(*runtime, name, symbol->type_text, false, LookupOption::kCreate | LookupOption::kLock);
        context.write_type_schema(runtime, name, target, type, "", symbol->attributes, true, false, std::nullopt);
        // A hidden symbol leaves the target null and is not counted.
        if (target.type() != OrvixSrv::ValueType::Null) ++written;
        collect_local_refs(target, refs);
    });
    // All but the hidden one.
    EXPECT_GE(written, 8u);
    for (auto const& entry : context.definitions()) collect_local_refs(entry.second, refs);
    for (std::string const& key : refs) EXPECT_EQ(context.definitions().count(key), 1u) << key;
    // Makes sure that the function block with its methods really took part in the build.
    EXPECT_EQ(context.definitions().count("PLC1.FB_Pump"), 1u);
}

// A plain schema takes the keyword directly. One with "$ref" has the reference moved into "allOf",
// while "definitions" stays at the top, where "#/definitions/A" still resolves. In the last case
// the reference and the "oneOf" element are skipped, so {"b":2} takes the keyword although it is
// not the last element.
TEST(SchemaHelpers, a_get_schema_answer_is_marked_unmappable_in_its_own_keyword_object) {
    struct Case {
        char const* schema;
        char const* marked;
    };
    Case const cases[] = {
        {R"({"type":"object"})", R"({"allowMapping":false,"type":"object"})"},
        {R"({"$ref":"#/definitions/A","definitions":{"A":{}}})",
         R"({"allOf":[{"$ref":"#/definitions/A"},{"allowMapping":false}],"definitions":{"A":{}}})"},
        // The last plain element of "allOf" takes it.
        {R"({"allOf":[{"a":1},{"$ref":"x"},{"b":2},{"oneOf":[]}]})",
         R"({"allOf":[{"a":1},{"$ref":"x"},{"allowMapping":false,"b":2},{"oneOf":[]}]})"},
    };
    for (Case const& row : cases) {
        Value schema = json_value(row.schema);
        // Changes the schema in place, so each row parses a new value.
        disallow_schema_mapping(schema);
        EXPECT_EQ(json_text(schema), row.marked) << row.schema;
    }
}

}  // namespace
}  // namespace OrvixPyx::Testing
