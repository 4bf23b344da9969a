#include "engine/schema_validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_convert.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/text_forms.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using namespace TestNodes;

OwnedNode any_text_node(std::string_view text) {
    OwnedNode n = text_node(text);
    n->any = 1;
    return n;
}

OwnedNode datetime_node(std::string_view iso) {
    int64_t ticks = 0;
    EXPECT_TRUE(Detail::datetime_from_text(iso, ticks)) << iso;
    OwnedNode n;
    Detail::value_set_datetime(n.get(), ticks);
    return n;
}

OwnedNode record_node(uint8_t code) {
    OwnedNode n;
    EXPECT_TRUE(Detail::value_set_type(n.get(), Detail::code_to_value_type(code)));
    EXPECT_EQ(n->type_code, code);
    return n;
}

std::string base64_of(std::string_view bytes) {
    std::string out;
    Detail::base64_encode(bytes.data(), bytes.size(), out);
    return out;
}

NumberBound int_bound(int64_t v) { return NumberBound{BoundTag::Integer, static_cast<double>(v), v, {}}; }
NumberBound double_bound(double v) { return NumberBound{BoundTag::Double, v, 0, {}}; }

SchemaNode scalar_node(ScalarRules rules, std::vector<JsonType> types = {}) {
    SchemaNode node;
    node.types = std::move(types);
    node.scalar = std::move(rules);
    node.shape = derive_shape(node);
    return node;
}

CompiledNodeTable table_of(SchemaNode node) {
    CompiledNodeTable table;
    table.nodes.push_back(std::move(node));
    return table;
}

std::optional<ValidationError> run(CompiledNodeTable const& table, ValueNode const* value, uint32_t options = 0,
                                   NodeIndex node = 0) {
    ValidationScope scope;
    scope.root = value;
    scope.options = options;
    return validate(table, node, value, nullptr, WalkGuard{}, scope);
}

// "" when the value passes, otherwise the message; the kind is checked where the case names one.
struct Outcome {
    std::string message;
    uint32_t kind = 0;
};

void expect_outcome(std::optional<ValidationError> const& error, Outcome const& expected, std::string_view label) {
    if (expected.message.empty() && expected.kind == 0) {
        EXPECT_FALSE(error.has_value()) << label << ": " << (error ? error->message : "");
        return;
    }
    ASSERT_TRUE(error.has_value()) << label;
    if (!expected.message.empty()) {
        EXPECT_EQ(error->message, expected.message) << label;
    }
    if (expected.kind != 0) {
        EXPECT_EQ(error->kind, expected.kind) << label;
    }
}

TEST(SchemaValidation, type_lists_and_their_messages) {
    AdditionalRule open_map{AdditionalKind::Boolean, true, 0};
    struct Case {
        std::vector<JsonType> types;
        FormatRule format;
        bool open_object;
        OwnedNode value;
        uint32_t options;
        Outcome outcome;
    };
    FormatRule const int64_format{FormatTag::BinaryCoded, kNoTypeCode, false, 0, false, 0, "int64"};
    FormatRule const uint64_format{FormatTag::BinaryCoded, kNoTypeCode, false, 0, false, 0, "uint64"};
    FormatRule const base64_format{FormatTag::BinaryCoded, kNoTypeCode, false, 0, false, 0, "base64"};
    FormatRule const datetime_format{FormatTag::DateTime, Detail::kCodeDateTime, false, 0, false, 0, {}};
    FormatRule const ipv4_format{FormatTag::Named, kNoTypeCode, false, 0, false, 0, "ipv4"};
    OwnedNode any_int = int_node(5);
    any_int->any = 1;
    Case cases[] = {
        {{JsonType::Integer}, {}, false, double_node(3.0), 0, {}},
        {{JsonType::Integer}, {}, false, double_node(3.5), 0, {"Expected int, got double", kErrorKindTypeMismatch}},
        {{JsonType::Integer}, {}, false, double_node(std::nan("")), 0, {"Expected int, got double"}},
        {{JsonType::Integer}, {}, false, double_node(INFINITY), 0, {"Expected int, got double"}},
        {{JsonType::Number}, {}, false, uint64_node(UINT64_MAX), 0, {}},
        {{JsonType::Integer, JsonType::String}, {}, false, parse("true"), 0, {"Expected int or string, got bool"}},
        {{JsonType::String, JsonType::String, JsonType::Null}, {}, false, int_node(1), 0,
         {"Expected string or null, got int"}},
        {{JsonType::Object}, {}, true, parse("[]"), 0, {"Expected map, got vector"}},
        {{JsonType::Object}, {}, false, parse("[]"), 0, {"Expected struct, got vector"}},
        {{JsonType::Object}, {}, false, record_node(Detail::kCodeMessage), 0, {}},
        {{JsonType::Array, JsonType::Boolean}, {}, false, parse("null"), 0, {"Expected vector or bool, got null"}},
        {{JsonType::String}, int64_format, false, int64_node(7), 0, {}},
        {{JsonType::String}, uint64_format, false, int64_node(7), 0, {"Expected uint64, got int64"}},
        {{JsonType::String}, uint64_format, false, int64_node(7), kValidatePlainFunctions, {}},
        {{JsonType::String}, base64_format, false, int64_node(7), 0, {"Expected binary, got int64"}},
        {{JsonType::String}, datetime_format, false, datetime_node("2020-01-01T00:00:00Z"), 0, {}},
        {{JsonType::String}, datetime_format, false, int_node(1), 0, {"Expected date-time, got int"}},
        {{JsonType::String}, ipv4_format, false, int_node(1), 0, {"Expected string, got int"}},
        {{JsonType::Integer}, {}, false, any_text_node("x"), 0, {}},
        {{JsonType::Null}, {}, false, std::move(any_int), 0, {}},
    };
    for (Case& c : cases) {
        SchemaNode node;
        node.types = c.types;
        node.scalar.emplace();
        node.scalar->format = c.format;
        if (c.open_object) {
            node.object.emplace();
            node.object->additional_properties = open_map;
        }
        std::optional<ValidationError> const error = check_types(node, c.value.get(), nullptr, c.options);
        expect_outcome(error, c.outcome, c.outcome.message.empty() ? "pass case" : c.outcome.message);
    }
}

TEST(SchemaValidation, record_type_names_the_record_it_wants) {
    SchemaNode node;
    node.types = {JsonType::Object};
    node.record_type = Detail::kCodeEvent;
    node.object.emplace();
    node.shape = derive_shape(node);
    CompiledNodeTable const table = table_of(std::move(node));
    OwnedNode const message = record_node(Detail::kCodeMessage);
    expect_outcome(run(table, message.get()), {"Expected event, got message", kErrorKindTypeMismatch}, "message");
    OwnedNode const number = int_node(3);
    expect_outcome(run(table, number.get()), {"Expected event, got int"}, "int");
    OwnedNode const event = record_node(Detail::kCodeEvent);
    expect_outcome(run(table, event.get()), {}, "event");
}

TEST(SchemaValidation, numeric_bounds_and_their_messages) {
    struct Case {
        std::string label;
        ScalarRules rules;
        OwnedNode value;
        Outcome outcome;
    };
    auto rules_with = [](auto set) {
        ScalarRules rules;
        set(rules);
        return rules;
    };
    auto maximum10 = rules_with([](ScalarRules& r) { r.maximum = int_bound(10); });
    auto exclusive10 = rules_with([](ScalarRules& r) {
        r.maximum = int_bound(10);
        r.maximum_is_exclusive = true;
    });
    auto exclusive_min0 = rules_with([](ScalarRules& r) { r.exclusive_minimum = int_bound(0); });
    auto minimum5 = rules_with([](ScalarRules& r) { r.minimum = int_bound(5); });
    auto exclusive_max_neg = rules_with([](ScalarRules& r) { r.exclusive_maximum = int_bound(-3); });
    auto multiple2 = rules_with([](ScalarRules& r) { r.multiple_of = int_bound(2); });
    auto multiple0 = rules_with([](ScalarRules& r) { r.multiple_of = int_bound(0); });
    auto multiple_tenth = rules_with([](ScalarRules& r) { r.multiple_of = double_bound(0.1); });
    auto minimum_big = rules_with([](ScalarRules& r) { r.minimum = int_bound(std::numeric_limits<int64_t>::max()); });
    auto maximum_neg = rules_with([](ScalarRules& r) { r.maximum = int_bound(-1); });
    auto max_then_multiple = rules_with([](ScalarRules& r) {
        r.maximum = int_bound(10);
        r.multiple_of = int_bound(5);
    });
    Case cases[] = {
        {"12 above 10", maximum10, int_node(12), {"12<=10", kErrorKindRangeMismatch}},
        {"10 at 10", maximum10, int_node(10), {}},
        {"exclusive flag", exclusive10, int_node(10), {"10<10", kErrorKindRangeMismatch}},
        {"exclusiveMinimum", exclusive_min0, int_node(0), {"0>0", kErrorKindRangeMismatch}},
        {"exclusiveMinimum passes", exclusive_min0, double_node(0.001), {}},
        {"minimum", minimum5, int_node(4), {"4>=5"}},
        {"exclusiveMaximum", exclusive_max_neg, int64_node(-3), {"-3<-3"}},
        {"NaN minimum", minimum5, double_node(std::nan("")), {"", kErrorKindRangeMismatch}},
        {"NaN maximum", maximum10, double_node(std::nan("")), {"", kErrorKindRangeMismatch}},
        {"NaN exclusive", exclusive_min0, double_node(std::nan("")), {"", kErrorKindRangeMismatch}},
        {"huge unsigned above int64 bound", minimum_big, uint64_node(UINT64_MAX), {}},
        {"int64 below int64 bound", minimum_big, int64_node(std::numeric_limits<int64_t>::max() - 1),
         {"9223372036854775806>=9223372036854775807"}},
        {"unsigned max is not below -1", maximum_neg, uint64_node(UINT64_MAX), {"18446744073709551615<=-1"}},
        {"multipleOf", multiple2, int_node(7), {"7%2", kErrorKindRangeMismatch}},
        {"multipleOf passes", multiple2, int64_node(-8), {}},
        {"multipleOf 0", multiple0, int_node(0), {"0%0", kErrorKindRangeMismatch}},
        {"multipleOf 0 double", multiple0, double_node(4.0), {"", kErrorKindRangeMismatch}},
        {"multipleOf 0.1", multiple_tenth, double_node(0.3), {}},
        {"multipleOf 0.1 fails", multiple_tenth, double_node(0.35), {"", kErrorKindRangeMismatch}},
        {"double bound", rules_with([](ScalarRules& r) { r.maximum = double_bound(2.5); }), int_node(3), {"3<=2.50"}},
        {"maximum before multipleOf", max_then_multiple, int_node(12), {"12<=10"}},
        {"strings skip number keywords", maximum10, text_node("99"), {}},
    };
    for (Case& c : cases) {
        CompiledNodeTable const table = table_of(scalar_node(std::move(c.rules)));
        expect_outcome(run(table, c.value.get()), c.outcome, c.label);
    }
}

TEST(SchemaValidation, data_bound_follows_the_root_value) {
    ScalarRules rules;
    rules.maximum = NumberBound{BoundTag::DataReference, 0.0, 0, "#/properties/limit"};
    CompiledNodeTable const table = table_of(scalar_node(std::move(rules)));
    OwnedNode const root = parse(R"({"limit": 4})");
    OwnedNode const value = int_node(5);
    ValidationScope scope;
    scope.root = root.get();
    std::optional<ValidationError> error = validate(table, 0, value.get(), nullptr, WalkGuard{}, scope);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, "5<=4");

    OwnedNode const without = parse(R"({"other": 4})");
    scope.root = without.get();
    EXPECT_FALSE(validate(table, 0, value.get(), nullptr, WalkGuard{}, scope).has_value());
}

TEST(SchemaValidation, string_keywords_and_their_messages) {
    struct Case {
        std::string label;
        ScalarRules rules;
        OwnedNode value;
        Outcome outcome;
    };
    auto rules_with = [](auto set) {
        ScalarRules rules;
        set(rules);
        return rules;
    };
    auto min2 = rules_with([](ScalarRules& r) { r.min_length = {true, 2}; });
    auto max3 = rules_with([](ScalarRules& r) { r.max_length = {true, 3}; });
    auto pattern_a = rules_with([](ScalarRules& r) { r.pattern = StringPattern{"a", Regex::compile("a")}; });
    auto pattern_b = rules_with([](ScalarRules& r) { r.pattern = StringPattern{"^b", Regex::compile("^b")}; });
    auto backref = rules_with([](ScalarRules& r) { r.pattern = StringPattern{"(a)\\1", Regex::compile("(a)\\1")}; });
    auto named = [&](std::string name) {
        return rules_with([&](ScalarRules& r) { r.format = FormatRule{FormatTag::Named, kNoTypeCode, false, 0, false,
                                                                      0, name}; });
    };
    auto binary = [&](std::string name) {
        return rules_with([&](ScalarRules& r) {
            r.format = FormatRule{FormatTag::BinaryCoded, kNoTypeCode, false, 0, false, 0, name};
        });
    };
    auto base64 = rules_with([](ScalarRules& r) { r.content_base64 = true; });
    auto json = [&](std::string type, bool encoded) {
        return rules_with([&](ScalarRules& r) {
            r.content_media_type = type;
            r.content_base64 = encoded;
        });
    };
    auto length_then_pattern = rules_with([](ScalarRules& r) {
        r.max_length = {true, 1};
        r.pattern = StringPattern{"^b", Regex::compile("^b")};
    });
    Case cases[] = {
        {"minLength counts scalar values", min2, text_node("\xC3\xA9"), {"2>1", kErrorKindStringLength}},
        {"minLength passes", min2, text_node("\xC3\xA9\xC3\xA9"), {}},
        {"maxLength", max3, text_node("abcd"), {"3<4", kErrorKindStringLength}},
        {"maxLength on an any text", max3, any_text_node("abcd"), {"3<4"}},
        {"unanchored search", pattern_a, text_node("xay"), {}},
        {"no match", pattern_b, text_node("abc"), {"'abc' does not match '^b'", kErrorKindRegex}},
        {"unsupported pattern", backref, text_node("aa"),
         {"'(a)\\1' is not a supported regular expression (look-around and backreferences are not supported)",
          kErrorKindRegex}},
        {"length before pattern", length_then_pattern, text_node("aa"), {"1<2"}},
        {"int64 of 8 bytes", binary("int64"), text_node(base64_of("12345678")), {}},
        {"int64 of 4 bytes", binary("int64"), text_node(base64_of("1234")),
         {"string is not valid int64", kErrorKindRegex}},
        {"base64 format", binary("base64"), text_node("not base64!"), {"string is not valid base64"}},
        {"validity class", named("ipv4"), text_node("1.2.3"), {"'1.2.3' is not a valid ipv4", kErrorKindRegex}},
        {"validity class passes", named("ipv4"), text_node("1.2.3.4"), {}},
        {"format class", named("ipv6"), text_node("zz"), {"'zz' is not a ipv6-string", kErrorKindFormat}},
        {"base64 content", base64, text_node("%%%"), {"string is not valid base64 content", kErrorKindRegex}},
        {"json content", json("application/json", false), text_node("{"),
         {"string is not valid application/json content", kErrorKindFormat}},
        {"json content passes", json("Application/JSON", false), text_node(R"({"a": 1})"), {}},
        {"json suffix", json("application/ld+JSON", false), text_node("[1,"),
         {"string is not valid application/ld+JSON content"}},
        {"other media types unchecked", json("text/plain", false), text_node("{"), {}},
        {"encoded json", json("application/json", true), text_node(base64_of("[1, 2]")), {}},
        {"encoded broken json", json("application/json", true), text_node(base64_of("[1,")),
         {"string is not valid application/json content"}},
        {"nul inside encoded json", json("application/json", true), text_node(base64_of(std::string("{}\0x", 4))),
         {"string is not valid application/json content"}},
        {"numbers skip string keywords", min2, int_node(1), {}},
    };
    for (Case& c : cases) {
        CompiledNodeTable const table = table_of(scalar_node(std::move(c.rules)));
        expect_outcome(run(table, c.value.get()), c.outcome, c.label);
    }
}

TEST(SchemaValidation, text_that_is_not_utf8_fails_string_keywords) {
    std::string const broken = "a\xC3(b";
    ScalarRules with_length;
    with_length.max_length = {true, 10};
    CompiledNodeTable const table = table_of(scalar_node(std::move(with_length)));
    OwnedNode const value = text_node(broken);
    expect_outcome(run(table, value.get()), {"string is not valid UTF-8", kErrorKindFormat}, "maxLength");

    ScalarRules numbers_only;
    numbers_only.maximum = int_bound(1);
    CompiledNodeTable const unrelated = table_of(scalar_node(std::move(numbers_only)));
    expect_outcome(run(unrelated, value.get()), {}, "no string keyword");
}

TEST(SchemaValidation, date_time_and_timespan_formats) {
    OwnedNode const limit = datetime_node("2020-01-01T00:00:00Z");
    OwnedNode const later = datetime_node("2021-06-01T12:00:00Z");
    std::string const limit_text = value_text(limit.get());
    std::string const later_text = value_text(later.get());

    int64_t const limit_ticks = Detail::value_get_count(limit.get());
    FormatRule datetime{FormatTag::DateTime, Detail::kCodeDateTime, false, 0, true, limit_ticks, {}};
    FormatRule lower = datetime;
    lower.has_maximum = false;
    lower.has_minimum = true;
    lower.minimum = Detail::value_get_count(later.get());
    FormatRule timespan{FormatTag::Timespan, Detail::kCodeTimespan, false, 0, true, 2'000'000'000, {}};

    struct Case {
        std::string label;
        FormatRule format;
        OwnedNode value;
        Outcome outcome;
    };
    Case cases[] = {
        {"later date-time value", datetime, OwnedNode::clone_of(later.get()),
         {later_text + "<=" + limit_text, kErrorKindRangeMismatch}},
        {"later date-time text", datetime, text_node(later_text), {later_text + "<=" + limit_text}},
        {"earlier than formatMinimum", lower, OwnedNode::clone_of(limit.get()), {limit_text + ">=" + later_text}},
        {"at the limit", datetime, OwnedNode::clone_of(limit.get()), {}},
        {"not a date-time", datetime, text_node("yesterday"),
         {"string is not a valid date-time/timespan", kErrorKindFormat}},
        {"timespan within", timespan, text_node("PT1.5S"), {}},
        {"timespan above", timespan, text_node("PT3S"), {"PT3S<=PT2S", kErrorKindRangeMismatch}},
        {"timespan text refused", timespan, text_node("three"), {"string is not a valid date-time/timespan"}},
    };
    for (Case& c : cases) {
        ScalarRules rules;
        rules.format = c.format;
        CompiledNodeTable const table = table_of(scalar_node(std::move(rules)));
        expect_outcome(run(table, c.value.get()), c.outcome, c.label);
    }
}

SchemaNode logic_node(LogicRules logic, std::vector<JsonType> types = {}) {
    SchemaNode node;
    node.types = std::move(types);
    node.logic = std::move(logic);
    node.shape = derive_shape(node);
    return node;
}

LogicRules enum_rule(std::vector<std::string_view> entries) {
    LogicRules logic;
    logic.values.emplace();
    logic.values->enum_values.emplace();
    for (std::string_view entry : entries) logic.values->enum_values->push_back(parse(entry));
    return logic;
}

TEST(SchemaValidation, enum_and_const) {
    CompiledNodeTable const one_two = table_of(logic_node(enum_rule({"1", "2"})));
    CompiledNodeTable const empty = table_of(logic_node(enum_rule({})));
    CompiledNodeTable const with_null = table_of(logic_node(enum_rule({"null", "\"x\""})));
    LogicRules constant;
    constant.values.emplace();
    constant.values->const_value = parse(R"({"a": [1, 2]})");
    CompiledNodeTable const const_table = table_of(logic_node(std::move(constant)));

    struct Case {
        std::string label;
        CompiledNodeTable const& table;
        OwnedNode value;
        Outcome outcome;
    };
    Case cases[] = {
        {"double equals integer entry", one_two, double_node(2.0), {}},
        {"uint64 equals integer entry", one_two, uint64_node(1), {}},
        {"missing", one_two, int_node(3), {"value is not one of the enum values", kErrorKindEnumMismatch}},
        {"text is no number", one_two, text_node("2"), {"value is not one of the enum values"}},
        {"any text converts", one_two, any_text_node("2"), {}},
        {"any text that does not convert", one_two, any_text_node("two"), {"value is not one of the enum values"}},
        {"empty enum", empty, parse("null"), {"value is not one of the enum values"}},
        {"null entry not converted to", with_null, any_text_node("y"), {"value is not one of the enum values"}},
        {"const", const_table, parse(R"({"a": [1, 2]})"), {}},
        {"const differs", const_table, parse(R"({"a": [1]})"),
         {"value does not equal the const value", kErrorKindEnumMismatch}},
    };
    for (Case& c : cases) expect_outcome(run(c.table, c.value.get()), c.outcome, c.label);
}

TEST(SchemaValidation, reference_walk_stops_at_cycles_and_depth) {
    // A node that refers to itself for the same value.
    LogicRules self;
    self.kind = LogicKind::LocalRef;
    self.target = NodeIndex{0};
    CompiledNodeTable const cycle = table_of(logic_node(std::move(self)));
    OwnedNode const value = int_node(1);
    expect_outcome(run(cycle, value.get()), {"schema reference recursion too deep", kErrorKindRecursion}, "cycle");

    // A chain of distinct references: kMaxReferenceDepth of them pass, one more fails.
    auto chain_of = [](NodeIndex references) {
        CompiledNodeTable table;
        for (NodeIndex i = 0; i < references; ++i) {
            LogicRules next;
            next.kind = LogicKind::LocalRef;
            next.target = NodeIndex{i + 1};
            table.nodes.push_back(logic_node(std::move(next)));
        }
        table.nodes.push_back(scalar_node(ScalarRules{}, {JsonType::Integer}));
        return table;
    };
    expect_outcome(run(chain_of(kMaxReferenceDepth), value.get()), {}, "at the limit");
    expect_outcome(run(chain_of(kMaxReferenceDepth + 1), value.get()),
                   {"schema reference recursion too deep", kErrorKindRecursion}, "past the limit");

    LogicRules unresolved;
    unresolved.kind = LogicKind::UnresolvedRef;
    unresolved.target = std::string("other#/definitions/x");
    CompiledNodeTable const missing = table_of(logic_node(std::move(unresolved)));
    expect_outcome(run(missing, value.get()), {"unresolved $ref 'other#/definitions/x'", kErrorKindReference},
                   "unresolved");

    expect_outcome(run(cycle, value.get(), 0, 5), {"invalid compiled schema node", kErrorKindInvalidSchema},
                   "bad index");
}

TEST(SchemaValidation, external_reference_validates_in_the_target_table) {
    auto target = std::make_shared<CompiledNodeTable>();
    target->nodes.push_back(scalar_node(ScalarRules{}, {JsonType::String}));
    LogicRules external;
    external.kind = LogicKind::ExternalRef;
    external.target = CompiledNodeTableRef(target);
    // Node 0 is the same index as the target's root: indexes of different tables must not meet in the chain.
    CompiledNodeTable const table = table_of(logic_node(std::move(external)));
    OwnedNode const text = text_node("x");
    OwnedNode const number = int_node(1);
    expect_outcome(run(table, text.get()), {}, "string");
    expect_outcome(run(table, number.get()), {"Expected string, got int"}, "int");
}

TEST(SchemaValidation, boolean_meta_schema_and_conversion_nodes) {
    LogicRules accept;
    accept.kind = LogicKind::Boolean;
    accept.boolean = true;
    LogicRules reject;
    reject.kind = LogicKind::Boolean;
    reject.boolean = false;
    LogicRules meta;
    meta.kind = LogicKind::MetaSchema;
    LogicRules convert;
    convert.kind = LogicKind::Convert;
    convert.target = std::string("bigint64");

    CompiledNodeTable const yes = table_of(logic_node(std::move(accept), {JsonType::String}));
    CompiledNodeTable const no = table_of(logic_node(std::move(reject)));
    CompiledNodeTable const schema = table_of(logic_node(std::move(meta)));
    CompiledNodeTable const to_int64 = table_of(logic_node(std::move(convert)));

    struct Case {
        std::string label;
        CompiledNodeTable const& table;
        OwnedNode value;
        Outcome outcome;
    };
    Case cases[] = {
        {"true schema ignores type", yes, int_node(1), {}},
        {"false schema", no, int_node(1), {"value rejected by boolean 'false' schema", kErrorKindTypeMismatch}},
        {"valid schema document", schema, parse(R"({"type": "string"})"), {}},
        {"invalid schema document", schema, parse(R"({"type": 5})"), {"", kErrorKindInvalidSchema}},
        {"convert accepts", to_int64, text_node("-42"), {}},
        {"convert refuses", to_int64, text_node("4.5"),
         {"Unable to use conversion 'bigint64'", kErrorKindConversion}},
    };
    for (Case& c : cases) expect_outcome(run(c.table, c.value.get()), c.outcome, c.label);
}

TEST(SchemaValidation, function_schemas) {
    CompiledNodeTable table;
    LogicRules with_write;
    with_write.function = FunctionRule{NodeIndex{3}, false};
    table.nodes.push_back(logic_node(std::move(with_write), {JsonType::Object}));
    LogicRules without_write;
    without_write.function = FunctionRule{};
    table.nodes.push_back(logic_node(std::move(without_write), {JsonType::Object}));
    LogicRules void_only;
    void_only.function = FunctionRule{std::nullopt, true};
    table.nodes.push_back(logic_node(std::move(void_only)));
    table.nodes.push_back(scalar_node(ScalarRules{}, {JsonType::Integer}));
    LogicRules writes_itself;
    writes_itself.function = FunctionRule{NodeIndex{4}, false};
    table.nodes.push_back(logic_node(std::move(writes_itself)));

    struct Case {
        std::string label;
        NodeIndex node;
        OwnedNode value;
        uint32_t options;
        Outcome outcome;
    };
    Case cases[] = {
        {"writeValue rejects", 0, text_node("x"), 0, {"Expected int, got string", kErrorKindTypeMismatch}},
        {"writeValue accepts", 0, int_node(4), 0, {}},
        {"plain functions use own keywords", 0, int_node(4), kValidatePlainFunctions, {"Expected struct, got int"}},
        {"no writeValue accepts", 1, text_node("x"), 0, {}},
        {"void functions", 1, text_node("x"), kValidateVoidFunctions, {"Expected VOID, got string"}},
        {"void functions take null", 1, parse("null"), kValidateVoidFunctions, {}},
        {"void only", 2, parse("null"), 0, {"Expected VOID, got null", kErrorKindTypeMismatch}},
        {"writeValue cycle", 4, int_node(1), 0, {"schema reference recursion too deep", kErrorKindRecursion}},
    };
    for (Case& c : cases) expect_outcome(run(table, c.value.get(), c.options, c.node), c.outcome, c.label);
}

TEST(SchemaValidation, nesting_limit_at_the_boundary) {
    CompiledNodeTable table;
    SchemaNode full;
    full.types = {JsonType::Integer};
    full.scalar.emplace();
    full.object.emplace();
    full.shape = derive_shape(full);
    ASSERT_EQ(full.shape, NodeShape::Full);
    table.nodes.push_back(std::move(full));
    table.nodes.push_back(scalar_node(ScalarRules{}, {JsonType::Integer}));

    OwnedNode const value = int_node(1);
    ValuePath const top = ValuePath::member(nullptr, "a");
    ValuePath const item = ValuePath::element(&top, 3);
    ValuePath const leaf = ValuePath::member(&item, "c");
    ValidationScope scope;
    scope.root = value.get();

    WalkGuard const deepest_parent{nullptr, kMaxValueNesting - 1, 0};
    EXPECT_FALSE(validate_child(table, 0, value.get(), &leaf, deepest_parent, scope).has_value());

    WalkGuard const too_deep_parent{nullptr, kMaxValueNesting, 0};
    std::optional<ValidationError> const error = validate_child(table, 0, value.get(), &leaf, too_deep_parent, scope);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, "value nesting too deep");
    EXPECT_EQ(error->kind, kErrorKindRecursion);
    EXPECT_EQ(error->path, "a[3]::c");

    // Scalar-only nodes are checked at any depth.
    EXPECT_FALSE(validate_child(table, 1, value.get(), &leaf, too_deep_parent, scope).has_value());
    OwnedNode const text = text_node("x");
    std::optional<ValidationError> const typed = validate_child(table, 1, text.get(), &leaf, too_deep_parent, scope);
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(typed->message, "Expected int, got string");
    EXPECT_EQ(typed->path, "a[3]::c");

    std::optional<ValidationError> const bad = validate_child(table, 9, value.get(), &leaf, deepest_parent, scope);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->message, "invalid compiled schema node");
}

TEST(SchemaValidation, conversion_applies_by_name) {
    struct Case {
        std::string_view name;
        OwnedNode value;
        bool applies;
    };
    Case cases[] = {
        {"number", parse("null"), true},
        {"number", text_node("1.5"), true},
        {"number", text_node("abc"), false},
        {"number", parse("[]"), false},
        {"string", parse(R"({"a": 1})"), true},
        {"boolean", text_node("x"), true},
        {"boolean", int64_node(1), false},
        {"bigint64", int64_node(-5), true},
        {"bigint64", double_node(3.0), true},
        {"bigint64", double_node(3.5), false},
        {"bigint64", text_node(""), true},
        {"bigint64", text_node("-9223372036854775808"), true},
        {"bigint64", text_node("9223372036854775808"), false},
        {"bigint64", text_node("-"), false},
        {"bigint64", text_node(" 1"), false},
        {"bigint64", uint64_node(1), false},
        {"unsignedbigint64", text_node("+18446744073709551615"), true},
        {"unsignedbigint64", text_node("18446744073709551616"), false},
        {"unsignedbigint64", text_node("-1"), false},
        {"unsignedbigint64", int_node(-1), false},
        {"unsignedbigint64", uint64_node(UINT64_MAX), true},
        {"bigint", any_text_node("12"), true},
        {"bigint", int_node(12), false},
        {"unknown", int_node(1), false},
    };
    for (Case& c : cases) {
        EXPECT_EQ(conversion_applies(c.value.get(), c.name), c.applies)
            << c.name << " " << value_text(c.value.get());
    }
}

TEST(SchemaValidation, walk_order_types_before_enum_before_scalars) {
    LogicRules logic = enum_rule({"20", "\"a\""});
    SchemaNode node = logic_node(std::move(logic), {JsonType::Integer});
    node.scalar.emplace();
    node.scalar->maximum = int_bound(10);
    CompiledNodeTable const table = table_of(std::move(node));
    OwnedNode const text = text_node("a");
    OwnedNode const small = int_node(5);
    OwnedNode const listed = int_node(20);
    expect_outcome(run(table, text.get()), {"Expected int, got string"}, "type first");
    expect_outcome(run(table, small.get()), {"value is not one of the enum values"}, "enum second");
    expect_outcome(run(table, listed.get()), {"20<=10"}, "scalars last");
}

}  // namespace
}  // namespace OrvixSrv::Schema
