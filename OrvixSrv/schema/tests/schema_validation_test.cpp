/*
 * Exercises the validation walk on compiled nodes that are filled in by hand, so no schema text is
 * compiled here. Small builders set the rules of a node, derive its shape last and put it in a
 * table; run walks that table with one value, and expect_outcome compares the returned error with
 * the message and kind a case asks for. Nodes refer to each other by their index in the table, so
 * the order in which they are pushed is part of each fixture. Tests that need another root, a
 * given depth or the type check alone call validate, validate_child or check_types themselves. The
 * messages are compared word for word, so a change of wording in the engine shows up here.
 */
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

// A text with the any flag set and its type code left String (value_set_type to Any changes the code too).
OwnedNode any_flagged_text_node(std::string_view text) {
    // text_node has already set the code to String, so raising the flag afterwards gives a value
    // that type lists let through and enum entries may convert, while the string keywords still
    // measure it as text: "abcd" against a maximum of 3 gives "3<4".
    OwnedNode n = text_node(text);
    n->any = 1;
    return n;
}

// Being declared in this namespace, this function hides the int64_t overload of TestNodes for
// unqualified calls here. A text that does not parse fails the calling test, but EXPECT does not
// return, so a node is still handed back.
OwnedNode datetime_node(std::string_view iso) {
    int64_t ticks = 0;
    EXPECT_TRUE(Detail::datetime_from_text(iso, ticks)) << iso;
    OwnedNode n;
    Detail::value_set_datetime(n.get(), ticks);
    return n;
}

// The code goes through code_to_value_type and is read back from the node, so a code that maps to
// some other type fails here instead of making a later "Expected event, got message" check
// misleading. The record gets no content.
OwnedNode record_node(uint8_t code) {
    OwnedNode n;
    EXPECT_TRUE(Detail::value_set_type(n.get(), Detail::code_to_value_type(code)));
    EXPECT_EQ(n->type_code, code);
    return n;
}

// The view carries its own length, so bytes after an embedded NUL are encoded too; the case with a
// NUL inside encoded JSON depends on that.
std::string base64_of(std::string_view bytes) {
    std::string out;
    Detail::base64_encode(bytes.data(), bytes.size(), out);
    return out;
}

// Fills both forms of the bound, but only the integer one is exact: a double has 53 bits of
// precision, so the largest int64_t, 9223372036854775807, becomes 9223372036854775808.0 in real.
NumberBound int_bound(int64_t v) {
    return NumberBound{.tag = BoundTag::Integer, .real = static_cast<double>(v), .integer = v, .data_reference = {}};
}
// Only real carries the limit here; integer is not named and keeps its default.
NumberBound double_bound(double v) { return NumberBound{.tag = BoundTag::Double, .real = v, .data_reference = {}}; }

// The shape comes from the finished node, so derive_shape has to run after types and scalar are
// set. An empty type list leaves the type open, which is how a text can reach a node that holds
// only a maximum and pass it.
SchemaNode scalar_node(ScalarRules rules, std::vector<JsonType> types = {}) {
    SchemaNode node;
    node.types = std::move(types);
    node.scalar = std::move(rules);
    node.shape = derive_shape(node);
    return node;
}

// The single node lands at index 0, the index that run starts from by default and that a
// self-reference in a one-node table has to name.
CompiledNodeTable table_of(SchemaNode node) {
    CompiledNodeTable table;
    table.nodes.push_back(std::move(node));
    return table;
}

// Walks from the given node with no path and a fresh guard, so nesting and reference depth start
// from nothing. The value is its own root, which means that a bound read from the data would be
// looked up inside the value under test.
std::optional<ValidationError> run(CompiledNodeTable const& table, ValueNode const* value, uint32_t options = 0,
                                   NodeIndex node = 0) {
    ValidationScope scope;
    scope.root = value;
    scope.options = options;
    return validate(table, node, value, nullptr, WalkGuard{}, scope);
}

// "" when the value passes, otherwise the message; the kind is checked where the case names one.
struct ValidationOutcome {
    // Left empty beside a kind, it means that an error is required but its wording is not
    // compared, as in the NaN cases.
    std::string message;
    // Zero leaves the kind unchecked, so a case can give the message alone.
    uint32_t kind = 0;
};

void expect_outcome(std::optional<ValidationError> const& error, ValidationOutcome const& expected,
                    std::string_view label) {
    // A pass needs both members unset. Testing the message alone would turn the cases that name
    // only a kind into expected passes.
    if (expected.message.empty() && expected.kind == 0) {
        EXPECT_FALSE(error.has_value()) << label << ": " << (error ? error->message : "");
        return;
    }
    // A fatal assertion in a helper returns from the helper only: it keeps the reads of error
    // below from touching an empty optional, and the calling loop goes on with its next case.
    ASSERT_TRUE(error.has_value()) << label;
    if (!expected.message.empty()) {
        EXPECT_EQ(error->message, expected.message) << label;
    }
    if (expected.kind != 0) {
        EXPECT_EQ(error->kind, expected.kind) << label;
    }
}

// Calls check_types without the rest of the walk, so no shape is derived. The wanted names follow
// the order of the type list and a repeated type is named once: String, String, Null gives
// "Expected string or null". Integer takes a double only when it is whole, so 3.0 passes while
// 3.5, NaN and infinity are reported as double.
TEST(SchemaValidation, type_lists_and_their_messages) {
    // An object rule that allows additional properties changes the wanted name: an array given to
    // an Object type is refused with "Expected map", and without this rule with "Expected struct".
    AdditionalRule open_map{.kind = AdditionalKind::Boolean, .boolean = true};
    struct Case {
        std::vector<JsonType> types;
        FormatRule format{};
        bool open_object = false;
        OwnedNode value;
        uint32_t options = 0;
        ValidationOutcome outcome;
    };
    // With a binary coded format a String type also takes the native number of that name: an int64
    // value of 7 passes here, although it is no text.
    FormatRule const int64_format{.tag = FormatTag::BinaryCoded, .name = "int64"};
    // The signedness has to agree: the same int64 value of 7 gives "Expected uint64, got int64",
    // unless the options hold kValidatePlainFunctions, under which it passes.
    FormatRule const uint64_format{.tag = FormatTag::BinaryCoded, .name = "uint64"};
    // The message names this format "binary", not by its own name.
    FormatRule const base64_format{.tag = FormatTag::BinaryCoded, .name = "base64"};
    // value_type lets a native date-time value satisfy a String type, and the wanted name becomes
    // "date-time" in place of "string".
    FormatRule const datetime_format{.tag = FormatTag::DateTime, .value_type = Detail::kCodeDateTime, .name = {}};
    // A named format has no native value form, so a number is still answered with "Expected
    // string".
    FormatRule const ipv4_format{.tag = FormatTag::Named, .name = "ipv4"};
    // An Int with the flag raised passes even a list that holds only Null, so the flag lifts the
    // type check whatever the type code underneath is.
    OwnedNode any_int = int_node(5);
    any_int->any = 1;
    Case cases[] = {
        {.types = {JsonType::Integer}, .value = double_node(3.0), .outcome = {}},
        {.types = {JsonType::Integer},
         .value = double_node(3.5),
         .outcome = {.message = "Expected int, got double", .kind = kErrorKindTypeMismatch}},
        {.types = {JsonType::Integer},
         .value = double_node(std::nan("")),
         .outcome = {.message = "Expected int, got double"}},
        {.types = {JsonType::Integer},
         .value = double_node(INFINITY),
         .outcome = {.message = "Expected int, got double"}},
        {.types = {JsonType::Number}, .value = uint64_node(UINT64_MAX), .outcome = {}},
        {.types = {JsonType::Integer, JsonType::String},
         .value = parse("true"),
         .outcome = {.message = "Expected int or string, got bool"}},
        {.types = {JsonType::String, JsonType::String, JsonType::Null},
         .value = int_node(1),
         .options = 0,
         .outcome = {.message = "Expected string or null, got int"}},
        {.types = {JsonType::Object},
         .open_object = true,
         .value = parse("[]"),
         .outcome = {.message = "Expected map, got vector"}},
        {.types = {JsonType::Object}, .value = parse("[]"), .outcome = {.message = "Expected struct, got vector"}},
        {.types = {JsonType::Object}, .value = record_node(Detail::kCodeMessage), .outcome = {}},
        {.types = {JsonType::Array, JsonType::Boolean},
         .value = parse("null"),
         .outcome = {.message = "Expected vector or bool, got null"}},
        {.types = {JsonType::String}, .format = int64_format, .value = int64_node(7), .outcome = {}},
        {.types = {JsonType::String},
         .format = uint64_format,
         .value = int64_node(7),
         .outcome = {.message = "Expected uint64, got int64"}},
        {.types = {JsonType::String},
         .format = uint64_format,
         .value = int64_node(7),
         .options = kValidatePlainFunctions,
         .outcome = {}},
        {.types = {JsonType::String},
         .format = base64_format,
         .value = int64_node(7),
         .outcome = {.message = "Expected binary, got int64"}},
        {.types = {JsonType::String},
         .format = datetime_format,
         .value = datetime_node("2020-01-01T00:00:00Z"),
         .outcome = {}},
        {.types = {JsonType::String},
         .format = datetime_format,
         .value = int_node(1),
         .outcome = {.message = "Expected date-time, got int"}},
        {.types = {JsonType::String},
         .format = ipv4_format,
         .value = int_node(1),
         .outcome = {.message = "Expected string, got int"}},
        {.types = {JsonType::Integer}, .value = any_flagged_text_node("x"), .outcome = {}},
        {.types = {JsonType::Null}, .value = std::move(any_int), .outcome = {}},
    };
    for (Case& c : cases) {
        SchemaNode node;
        node.types = c.types;
        // The format lives inside the scalar rules, so they are created for each case; one that
        // gives no format leaves a default FormatRule there.
        node.scalar.emplace();
        node.scalar->format = c.format;
        if (c.open_object) {
            node.object.emplace();
            node.object->additional_properties = open_map;
        }
        std::optional<ValidationError> const error = check_types(node, c.value.get(), nullptr, c.options);
        // Passing cases have no message to serve as a label. The string chosen here is a temporary
        // that lives until the call ends, long enough for the string_view parameter.
        expect_outcome(error, c.outcome, c.outcome.message.empty() ? "pass case" : c.outcome.message);
    }
}

// record_type narrows Object to one kind of record. The type list test lets a message record pass
// a bare Object, while here the same record fails and only the event passes; the wanted name is
// "event" for a plain number too.
TEST(SchemaValidation, record_type_names_the_record_it_wants) {
    SchemaNode node;
    node.types = {JsonType::Object};
    node.record_type = Detail::kCodeEvent;
    node.object.emplace();
    // Derived once types, record_type and object are all set, because the node is moved into the
    // table on the next line.
    node.shape = derive_shape(node);
    CompiledNodeTable const table = table_of(std::move(node));
    OwnedNode const message = record_node(Detail::kCodeMessage);
    expect_outcome(run(table, message.get()), {"Expected event, got message", kErrorKindTypeMismatch}, "message");
    OwnedNode const number = int_node(3);
    expect_outcome(run(table, number.get()), {"Expected event, got int"}, "int");
    OwnedNode const event = record_node(Detail::kCodeEvent);
    expect_outcome(run(table, event.get()), {}, "event");
}

// A failed bound is reported as the relation that should have held, with the value on the left: 12
// against a maximum of 10 gives "12<=10", and 7 against a multipleOf of 2 gives "7%2". NaN
// satisfies no comparison, so it has to fail under a minimum, a maximum and an exclusive bound
// alike.
TEST(SchemaValidation, numeric_bounds_and_their_messages) {
    struct Case {
        std::string label;
        ScalarRules rules;
        OwnedNode value;
        ValidationOutcome outcome;
    };
    // Starts each rule set from default rules and lets the callback change them in place, so a
    // case holds only the keywords it names.
    auto rules_with = [](auto set) {
        ScalarRules rules;
        set(rules);
        return rules;
    };
    auto maximum10 = rules_with([](ScalarRules& r) { r.maximum = int_bound(10); });
    // The boolean form of exclusiveMaximum changes how maximum is read: 10 passes as "10<=10"
    // without the flag and fails as "10<10" with it.
    auto exclusive10 = rules_with([](ScalarRules& r) {
        r.maximum = int_bound(10);
        r.maximum_is_exclusive = true;
    });
    // The numeric form is a bound of its own and needs no minimum beside it: 0 fails with "0>0"
    // and 0.001 passes.
    auto exclusive_min0 = rules_with([](ScalarRules& r) { r.exclusive_minimum = int_bound(0); });
    auto minimum5 = rules_with([](ScalarRules& r) { r.minimum = int_bound(5); });
    auto exclusive_max_neg = rules_with([](ScalarRules& r) { r.exclusive_maximum = int_bound(-3); });
    auto multiple2 = rules_with([](ScalarRules& r) { r.multiple_of = int_bound(2); });
    // An integer remainder by zero is undefined in C++, so a zero divisor has to be answered
    // before dividing. The tests want a range error for it, both for the integer 0 and for the
    // double 4.0.
    auto multiple0 = rules_with([](ScalarRules& r) { r.multiple_of = int_bound(0); });
    // In doubles 0.3 / 0.1 comes out as 2.9999999999999996, so the check must allow for rounding
    // or 0.3 would be refused. 0.35 lies halfway between two multiples and has to fail all the
    // same.
    auto multiple_tenth = rules_with([](ScalarRules& r) { r.multiple_of = double_bound(0.1); });
    // Guards against comparing as doubles or as signed numbers. 9223372036854775806 rounds to the
    // same double as this bound and would pass, though it is one too small; UINT64_MAX cast to
    // int64_t becomes -1 and would fail, though it is far above.
    auto minimum_big = rules_with([](ScalarRules& r) { r.minimum = int_bound(std::numeric_limits<int64_t>::max()); });
    // The mirror case: UINT64_MAX and -1 share one bit pattern, so a comparison after a cast to
    // either type would call them equal and let the value pass as a maximum of -1.
    auto maximum_neg = rules_with([](ScalarRules& r) { r.maximum = int_bound(-1); });
    // 12 breaks both rules, but the walk returns a single error, so the expected "12<=10" fixes
    // that maximum is looked at before multipleOf.
    auto max_then_multiple = rules_with([](ScalarRules& r) {
        r.maximum = int_bound(10);
        r.multiple_of = int_bound(5);
    });
    // A double bound is printed with two decimals, as in "3<=2.50". Where a message is left empty
    // beside a kind, only the kind of the failure is fixed.
    Case cases[] = {
        {.label = "12 above 10",
         .rules = maximum10,
         .value = int_node(12),
         .outcome = {.message = "12<=10", .kind = kErrorKindRangeMismatch}},
        {.label = "10 at 10", .rules = maximum10, .value = int_node(10), .outcome = {}},
        {.label = "exclusive flag",
         .rules = exclusive10,
         .value = int_node(10),
         .outcome = {.message = "10<10", .kind = kErrorKindRangeMismatch}},
        {.label = "exclusiveMinimum",
         .rules = exclusive_min0,
         .value = int_node(0),
         .outcome = {.message = "0>0", .kind = kErrorKindRangeMismatch}},
        {.label = "exclusiveMinimum passes", .rules = exclusive_min0, .value = double_node(0.001), .outcome = {}},
        {.label = "minimum", .rules = minimum5, .value = int_node(4), .outcome = {.message = "4>=5"}},
        {.label = "exclusiveMaximum",
         .rules = exclusive_max_neg,
         .value = int64_node(-3),
         .outcome = {.message = "-3<-3"}},
        {.label = "NaN minimum",
         .rules = minimum5,
         .value = double_node(std::nan("")),
         .outcome = {.message = "", .kind = kErrorKindRangeMismatch}},
        {.label = "NaN maximum",
         .rules = maximum10,
         .value = double_node(std::nan("")),
         .outcome = {.message = "", .kind = kErrorKindRangeMismatch}},
        {.label = "NaN exclusive",
         .rules = exclusive_min0,
         .value = double_node(std::nan("")),
         .outcome = {.message = "", .kind = kErrorKindRangeMismatch}},
        {.label = "huge unsigned above int64 bound",
         .rules = minimum_big,
         .value = uint64_node(UINT64_MAX),
         .outcome = {}},
        {.label = "int64 below int64 bound",
         .rules = minimum_big,
         .value = int64_node(std::numeric_limits<int64_t>::max() - 1),
         .outcome = {.message = "9223372036854775806>=9223372036854775807"}},
        {.label = "unsigned max is not below -1",
         .rules = maximum_neg,
         .value = uint64_node(UINT64_MAX),
         .outcome = {.message = "18446744073709551615<=-1"}},
        {.label = "multipleOf",
         .rules = multiple2,
         .value = int_node(7),
         .outcome = {.message = "7%2", .kind = kErrorKindRangeMismatch}},
        {.label = "multipleOf passes", .rules = multiple2, .value = int64_node(-8), .outcome = {}},
        {.label = "multipleOf 0",
         .rules = multiple0,
         .value = int_node(0),
         .outcome = {.message = "0%0", .kind = kErrorKindRangeMismatch}},
        {.label = "multipleOf 0 double",
         .rules = multiple0,
         .value = double_node(4.0),
         .outcome = {.message = "", .kind = kErrorKindRangeMismatch}},
        {.label = "multipleOf 0.1", .rules = multiple_tenth, .value = double_node(0.3), .outcome = {}},
        {.label = "multipleOf 0.1 fails",
         .rules = multiple_tenth,
         .value = double_node(0.35),
         .outcome = {.message = "", .kind = kErrorKindRangeMismatch}},
        {.label = "double bound",
         .rules = rules_with([](ScalarRules& r) { r.maximum = double_bound(2.5); }),
         .value = int_node(3),
         .outcome = {.message = "3<=2.50"}},
        {.label = "maximum before multipleOf",
         .rules = max_then_multiple,
         .value = int_node(12),
         .outcome = {.message = "12<=10"}},
        {.label = "strings skip number keywords", .rules = maximum10, .value = text_node("99"), .outcome = {}},
    };
    for (Case& c : cases) {
        // The rules are moved out of the case, which is why the loop takes it by non-const
        // reference; afterwards only its value, outcome and label are read.
        CompiledNodeTable const table = table_of(scalar_node(std::move(c.rules)));
        expect_outcome(run(table, c.value.get()), c.outcome, c.label);
    }
}

// The limit is not stored in the node but found in the document under validation, so one compiled
// table gives different answers for different roots.
TEST(SchemaValidation, data_bound_follows_the_root_value) {
    ScalarRules rules;
    // The reference is written as a schema path, but it is resolved against the data:
    // "#/properties/limit" picks the member "limit" of the root, here 4.
    rules.maximum = NumberBound{.tag = BoundTag::DataReference, .data_reference = "#/properties/limit"};
    CompiledNodeTable const table = table_of(scalar_node(std::move(rules)));
    OwnedNode const root = parse(R"({"limit": 4})");
    OwnedNode const value = int_node(5);
    // Built by hand because run makes the value its own root, and the number 5 has no member
    // "limit" to read.
    ValidationScope scope;
    scope.root = root.get();
    std::optional<ValidationError> error = validate(table, 0, value.get(), nullptr, WalkGuard{}, scope);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, "5<=4");

    // A reference that finds nothing drops the bound instead of failing, so the same 5 that was
    // refused above now passes.
    OwnedNode const without = parse(R"({"other": 4})");
    scope.root = without.get();
    EXPECT_FALSE(validate(table, 0, value.get(), nullptr, WalkGuard{}, scope).has_value());
}

// Length messages put the limit first and the actual length second, the reverse of the numeric
// ones: a minimum of 2 with one character gives "2>1", a maximum of 3 with four gives "3<4".
TEST(SchemaValidation, string_keywords_and_their_messages) {
    struct Case {
        std::string label;
        ScalarRules rules;
        OwnedNode value;
        ValidationOutcome outcome;
    };
    auto rules_with = [](auto set) {
        ScalarRules rules;
        set(rules);
        return rules;
    };
    // The pair is a presence flag and the limit. The two bytes C3 A9 are one character in UTF-8,
    // so a count of bytes would reach 2 and wrongly pass; the count has to be of scalar values.
    auto min2 = rules_with([](ScalarRules& r) { r.min_length = {true, 2}; });
    auto max3 = rules_with([](ScalarRules& r) { r.max_length = {true, 3}; });
    // The pattern is searched for anywhere in the text, so "a" matches inside "xay"; only an
    // explicit ^ ties it to the start.
    auto pattern_a = rules_with([](ScalarRules& r) { r.pattern = StringPattern{"a", Regex::compile("a")}; });
    auto pattern_b = rules_with([](ScalarRules& r) { r.pattern = StringPattern{"^b", Regex::compile("^b")}; });
    // The expression cannot be compiled, yet the node still carries its text. The failure comes
    // out when a string is checked, as a regex error that quotes the pattern, even though "aa" has
    // the form the pattern describes.
    auto backref = rules_with([](ScalarRules& r) { r.pattern = StringPattern{"(a)\\1", Regex::compile("(a)\\1")}; });
    // Named formats fail in two ways: ipv4 gives "is not a valid ipv4" with the regex kind, ipv6
    // gives "is not a ipv6-string" with the format kind.
    auto named = [&](std::string name) {
        return rules_with([&](ScalarRules& r) { r.format = FormatRule{.tag = FormatTag::Named, .name = name}; });
    };
    // For a text value these formats judge the decoded bytes: base64 of "12345678" holds the 8
    // bytes of an int64 and passes, base64 of "1234" holds only 4 and fails.
    auto binary = [&](std::string name) {
        return rules_with([&](ScalarRules& r) { r.format = FormatRule{.tag = FormatTag::BinaryCoded, .name = name}; });
    };
    auto base64 = rules_with([](ScalarRules& r) { r.content_base64 = true; });
    // The media type is matched without regard to case, and a "+json" suffix counts as JSON as
    // well, while text/plain is left unchecked. With encoded set, the text is decoded first and
    // the JSON check runs on the result. The inner lambda may capture the parameters by reference
    // because rules_with calls it before this one returns.
    auto json = [&](std::string type, bool encoded) {
        return rules_with([&](ScalarRules& r) {
            r.content_media_type = type;
            r.content_base64 = encoded;
        });
    };
    // "aa" is too long and also lacks the leading b, so the expected "1<2" fixes that length is
    // looked at before the pattern.
    auto length_then_pattern = rules_with([](ScalarRules& r) {
        r.max_length = {true, 1};
        r.pattern = StringPattern{"^b", Regex::compile("^b")};
    });
    // The NUL case passes an explicit length of 4; without it the literal would end at the NUL and
    // leave "{}", which is valid JSON. With it the parser has to see the bytes after the NUL and
    // refuse them.
    Case cases[] = {
        {.label = "minLength counts scalar values",
         .rules = min2,
         .value = text_node("\xC3\xA9"),
         .outcome = {.message = "2>1", .kind = kErrorKindStringLength}},
        {.label = "minLength passes", .rules = min2, .value = text_node("\xC3\xA9\xC3\xA9"), .outcome = {}},
        {.label = "maxLength",
         .rules = max3,
         .value = text_node("abcd"),
         .outcome = {.message = "3<4", .kind = kErrorKindStringLength}},
        {.label = "maxLength on an any text",
         .rules = max3,
         .value = any_flagged_text_node("abcd"),
         .outcome = {.message = "3<4"}},
        {.label = "unanchored search", .rules = pattern_a, .value = text_node("xay"), .outcome = {}},
        {.label = "no match",
         .rules = pattern_b,
         .value = text_node("abc"),
         .outcome = {.message = "'abc' does not match '^b'", .kind = kErrorKindRegex}},
        {.label = "unsupported pattern",
         .rules = backref,
         .value = text_node("aa"),
         .outcome =
             {.message =
                  "'(a)\\1' is not a supported regular expression (look-around and backreferences are not supported)",
              .kind = kErrorKindRegex}},
        {.label = "length before pattern",
         .rules = length_then_pattern,
         .value = text_node("aa"),
         .outcome = {.message = "1<2"}},
        {.label = "int64 of 8 bytes",
         .rules = binary("int64"),
         .value = text_node(base64_of("12345678")),
         .outcome = {}},
        {.label = "int64 of 4 bytes",
         .rules = binary("int64"),
         .value = text_node(base64_of("1234")),
         .outcome = {.message = "string is not valid int64", .kind = kErrorKindRegex}},
        {.label = "base64 format",
         .rules = binary("base64"),
         .value = text_node("not base64!"),
         .outcome = {.message = "string is not valid base64"}},
        {.label = "validity class",
         .rules = named("ipv4"),
         .value = text_node("1.2.3"),
         .outcome = {.message = "'1.2.3' is not a valid ipv4", .kind = kErrorKindRegex}},
        {.label = "validity class passes", .rules = named("ipv4"), .value = text_node("1.2.3.4"), .outcome = {}},
        {.label = "format class",
         .rules = named("ipv6"),
         .value = text_node("zz"),
         .outcome = {.message = "'zz' is not a ipv6-string", .kind = kErrorKindFormat}},
        {.label = "base64 content",
         .rules = base64,
         .value = text_node("%%%"),
         .outcome = {.message = "string is not valid base64 content", .kind = kErrorKindRegex}},
        {.label = "json content",
         .rules = json("application/json", false),
         .value = text_node("{"),
         .outcome = {.message = "string is not valid application/json content", .kind = kErrorKindFormat}},
        {.label = "json content passes",
         .rules = json("Application/JSON", false),
         .value = text_node(R"({"a": 1})"),
         .outcome = {}},
        {.label = "json suffix",
         .rules = json("application/ld+JSON", false),
         .value = text_node("[1,"),
         .outcome = {.message = "string is not valid application/ld+JSON content"}},
        {.label = "other media types unchecked",
         .rules = json("text/plain", false),
         .value = text_node("{"),
         .outcome = {}},
        {.label = "encoded json",
         .rules = json("application/json", true),
         .value = text_node(base64_of("[1, 2]")),
         .outcome = {}},
        {.label = "encoded broken json",
         .rules = json("application/json", true),
         .value = text_node(base64_of("[1,")),
         .outcome = {.message = "string is not valid application/json content"}},
        {.label = "nul inside encoded json",
         .rules = json("application/json", true),
         .value = text_node(base64_of(std::string("{}\0x", 4))),
         .outcome = {.message = "string is not valid application/json content"}},
        {.label = "numbers skip string keywords", .rules = min2, .value = int_node(1), .outcome = {}},
    };
    for (Case& c : cases) {
        CompiledNodeTable const table = table_of(scalar_node(std::move(c.rules)));
        expect_outcome(run(table, c.value.get()), c.outcome, c.label);
    }
}

TEST(SchemaValidation, text_that_is_not_utf8_fails_string_keywords) {
    // C3 opens a two-byte sequence, but "(" is no continuation byte, so the text is broken in its
    // middle and not merely cut off.
    std::string const broken = "a\xC3(b";
    ScalarRules with_length;
    // Well above the four bytes of the text, so the length itself cannot be what fails.
    with_length.max_length = {true, 10};
    CompiledNodeTable const table = table_of(scalar_node(std::move(with_length)));
    OwnedNode const value = text_node(broken);
    expect_outcome(run(table, value.get()), {"string is not valid UTF-8", kErrorKindFormat}, "maxLength");

    // Encoding is looked at only when a string keyword needs the text: a node with nothing but a
    // maximum passes the same broken bytes.
    ScalarRules numbers_only;
    numbers_only.maximum = int_bound(1);
    CompiledNodeTable const unrelated = table_of(scalar_node(std::move(numbers_only)));
    expect_outcome(run(unrelated, value.get()), {}, "no string keyword");
}

// The same bounds apply to native values and to texts, which are parsed first. A text that does
// not parse gives a format error, not a range error, since there is nothing to compare.
TEST(SchemaValidation, date_time_and_timespan_formats) {
    OwnedNode const limit = datetime_node("2020-01-01T00:00:00Z");
    OwnedNode const later = datetime_node("2021-06-01T12:00:00Z");
    // The expected messages are put together from the engine's own text of the two values, so this
    // test fixes the relation and the order of operands, not how a date-time is printed.
    std::string const limit_text = value_text(limit.get());
    std::string const later_text = value_text(later.get());

    // The bound is kept as a raw count, the same unit that the value node stores, so it is read
    // straight from the node.
    int64_t const limit_ticks = Detail::value_get_count(limit.get());
    FormatRule datetime{.tag = FormatTag::DateTime,
                        .value_type = Detail::kCodeDateTime,
                        .has_maximum = true,
                        .maximum = limit_ticks,
                        .name = {}};
    // Copies the rule and swaps which side is active. The old maximum stays in the struct but is
    // ignored once has_maximum is false; otherwise the roles are turned round and the earlier date
    // fails as limit>=later.
    FormatRule lower = datetime;
    lower.has_maximum = false;
    lower.has_minimum = true;
    lower.minimum = Detail::value_get_count(later.get());
    // The count is in nanoseconds: 2'000'000'000 prints as PT2S, so PT1.5S, which is
    // 1'500'000'000, passes and PT3S gives "PT3S<=PT2S".
    FormatRule timespan{.tag = FormatTag::Timespan,
                        .value_type = Detail::kCodeTimespan,
                        .has_maximum = true,
                        .maximum = 2'000'000'000,
                        .name = {}};

    struct Case {
        std::string label;
        FormatRule format;
        OwnedNode value;
        ValidationOutcome outcome;
    };
    // The two fixed dates are cloned because they serve several cases.
    Case cases[] = {
        {.label = "later date-time value",
         .format = datetime,
         .value = OwnedNode::clone_of(later.get()),
         .outcome = {.message = later_text + "<=" + limit_text, .kind = kErrorKindRangeMismatch}},
        {.label = "later date-time text",
         .format = datetime,
         .value = text_node(later_text),
         .outcome = {.message = later_text + "<=" + limit_text}},
        {.label = "earlier than formatMinimum",
         .format = lower,
         .value = OwnedNode::clone_of(limit.get()),
         .outcome = {.message = limit_text + ">=" + later_text}},
        {.label = "at the limit", .format = datetime, .value = OwnedNode::clone_of(limit.get()), .outcome = {}},
        {.label = "not a date-time",
         .format = datetime,
         .value = text_node("yesterday"),
         .outcome = {.message = "string is not a valid date-time/timespan", .kind = kErrorKindFormat}},
        {.label = "timespan within", .format = timespan, .value = text_node("PT1.5S"), .outcome = {}},
        {.label = "timespan above",
         .format = timespan,
         .value = text_node("PT3S"),
         .outcome = {.message = "PT3S<=PT2S", .kind = kErrorKindRangeMismatch}},
        {.label = "timespan text refused",
         .format = timespan,
         .value = text_node("three"),
         .outcome = {.message = "string is not a valid date-time/timespan"}},
    };
    for (Case& c : cases) {
        ScalarRules rules;
        rules.format = c.format;
        CompiledNodeTable const table = table_of(scalar_node(std::move(rules)));
        expect_outcome(run(table, c.value.get()), c.outcome, c.label);
    }
}

// The counterpart of scalar_node for nodes led by logic rules; here too the shape is derived after
// everything else is in place.
SchemaNode typed_logic_node(LogicRules logic, std::vector<JsonType> types = {}) {
    SchemaNode node;
    node.types = std::move(types);
    node.logic = std::move(logic);
    node.shape = derive_shape(node);
    return node;
}

// The entries are JSON texts, so a string entry needs its own quotes: "2" is a number, "\"x\"" a
// text. The list is created even when there are no entries, which keeps an empty enum, one that
// accepts nothing, apart from a node with no enum at all.
LogicRules enum_rule(std::vector<std::string_view> entries) {
    LogicRules logic;
    logic.values.emplace();
    logic.values->enum_values.emplace();
    for (std::string_view entry : entries) logic.values->enum_values->push_back(parse(entry));
    return logic;
}

// Numbers are equal by value across their types, so 2.0 and an unsigned 1 match integer entries. A
// plain text "2" does not match the number 2, but the same text with the any flag is converted
// first and does.
TEST(SchemaValidation, enum_and_const) {
    CompiledNodeTable const one_two = table_of(typed_logic_node(enum_rule({"1", "2"})));
    CompiledNodeTable const empty = table_of(typed_logic_node(enum_rule({})));
    // A flagged "y" equals neither entry, and it must not be turned into null to make the first
    // one match.
    CompiledNodeTable const with_null = table_of(typed_logic_node(enum_rule({"null", "\"x\""})));
    LogicRules constant;
    constant.values.emplace();
    constant.values->const_value = parse(R"({"a": [1, 2]})");
    CompiledNodeTable const const_table = table_of(typed_logic_node(std::move(constant)));

    struct Case {
        std::string label;
        // A reference, since several cases share one table; the tables are locals declared before
        // the array and outlive it.
        CompiledNodeTable const& table;
        OwnedNode value;
        ValidationOutcome outcome;
    };
    Case cases[] = {
        {.label = "double equals integer entry", .table = one_two, .value = double_node(2.0), .outcome = {}},
        {.label = "uint64 equals integer entry", .table = one_two, .value = uint64_node(1), .outcome = {}},
        {.label = "missing",
         .table = one_two,
         .value = int_node(3),
         .outcome = {.message = "value is not one of the enum values", .kind = kErrorKindEnumMismatch}},
        {.label = "text is no number",
         .table = one_two,
         .value = text_node("2"),
         .outcome = {.message = "value is not one of the enum values"}},
        {.label = "any text converts", .table = one_two, .value = any_flagged_text_node("2"), .outcome = {}},
        {.label = "any text that does not convert",
         .table = one_two,
         .value = any_flagged_text_node("two"),
         .outcome = {.message = "value is not one of the enum values"}},
        {.label = "empty enum",
         .table = empty,
         .value = parse("null"),
         .outcome = {.message = "value is not one of the enum values"}},
        {.label = "null entry not converted to",
         .table = with_null,
         .value = any_flagged_text_node("y"),
         .outcome = {.message = "value is not one of the enum values"}},
        {.label = "const", .table = const_table, .value = parse(R"({"a": [1, 2]})"), .outcome = {}},
        {.label = "const differs",
         .table = const_table,
         .value = parse(R"({"a": [1]})"),
         .outcome = {.message = "value does not equal the const value", .kind = kErrorKindEnumMismatch}},
    };
    for (Case& c : cases) expect_outcome(run(c.table, c.value.get()), c.outcome, c.label);
}

// A reference hands the same value to another node, so nothing in the data ever ends the walk. Two
// things have to stop it: meeting a node again for the same value, and too many references in a
// row. Both give the same message and kind.
TEST(SchemaValidation, reference_walk_stops_at_cycles_and_depth) {
    // A node that refers to itself for the same value.
    LogicRules self;
    self.kind = LogicKind::LocalRef;
    // table_of puts this node at index 0, so the reference leads back to itself.
    self.target = NodeIndex{0};
    CompiledNodeTable const cycle = table_of(typed_logic_node(std::move(self)));
    OwnedNode const value = int_node(1);
    expect_outcome(run(cycle, value.get()), {"schema reference recursion too deep", kErrorKindRecursion}, "cycle");

    // A chain of distinct references: kMaxReferenceDepth of them pass, one more fails.
    auto chain_of = [](NodeIndex references) {
        // Builds nodes 0 to N-1, each referring to the next, and an Integer node at index N that
        // ends the chain. Since no node comes up twice, only the count of references can fail the
        // walk: N equal to the limit passes, one more does not.
        CompiledNodeTable table;
        for (NodeIndex i = 0; i < references; ++i) {
            LogicRules next;
            next.kind = LogicKind::LocalRef;
            next.target = NodeIndex{i + 1};
            table.nodes.push_back(typed_logic_node(std::move(next)));
        }
        table.nodes.push_back(scalar_node(ScalarRules{}, {JsonType::Integer}));
        return table;
    };
    expect_outcome(run(chain_of(kMaxReferenceDepth), value.get()), {}, "at the limit");
    expect_outcome(run(chain_of(kMaxReferenceDepth + 1), value.get()),
                   {"schema reference recursion too deep", kErrorKindRecursion}, "past the limit");

    LogicRules unresolved;
    unresolved.kind = LogicKind::UnresolvedRef;
    // An unresolved reference keeps its text as the target in place of an index, so the error can
    // quote what was not found.
    unresolved.target = std::string("other#/definitions/x");
    CompiledNodeTable const missing = table_of(typed_logic_node(std::move(unresolved)));
    expect_outcome(run(missing, value.get()), {"unresolved $ref 'other#/definitions/x'", kErrorKindReference},
                   "unresolved");

    // Index 5 is past the end of a one-node table; the walk must answer with an error of its own
    // instead of reading beyond the nodes.
    expect_outcome(run(cycle, value.get(), 0, 5), {"invalid compiled schema node", kErrorKindInvalidSchema},
                   "bad index");
}

// The referring node has no types itself, so "Expected string, got int" can only come from the
// table it points to.
TEST(SchemaValidation, external_reference_validates_in_the_target_table) {
    auto target = std::make_shared<CompiledNodeTable>();
    target->nodes.push_back(scalar_node(ScalarRules{}, {JsonType::String}));
    LogicRules external;
    external.kind = LogicKind::ExternalRef;
    external.target = CompiledNodeTableRef(target);
    // Node 0 is the same index as the target's root: indexes of different tables must not meet in the chain.
    CompiledNodeTable const table = table_of(typed_logic_node(std::move(external)));
    OwnedNode const text = text_node("x");
    OwnedNode const number = int_node(1);
    expect_outcome(run(table, text.get()), {}, "string");
    expect_outcome(run(table, number.get()), {"Expected string, got int"}, "int");
}

// In these nodes the kind decides the result: a constant answer, a check of the value as a schema
// document, or an attempt to convert it. {"type": 5} parses as JSON but is no valid schema, and
// only the kind of that error is fixed.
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
    // For a conversion the target holds its name as a string, where a local reference holds an
    // index and an external one a table.
    convert.target = std::string("bigint64");

    // The String type is there to be ignored: the number 1 passes, which shows that a true schema
    // answers before any type check.
    CompiledNodeTable const yes = table_of(typed_logic_node(std::move(accept), {JsonType::String}));
    CompiledNodeTable const no = table_of(typed_logic_node(std::move(reject)));
    CompiledNodeTable const schema = table_of(typed_logic_node(std::move(meta)));
    CompiledNodeTable const to_int64 = table_of(typed_logic_node(std::move(convert)));

    struct Case {
        std::string label;
        CompiledNodeTable const& table;
        OwnedNode value;
        ValidationOutcome outcome;
    };
    Case cases[] = {
        {.label = "true schema ignores type", .table = yes, .value = int_node(1), .outcome = {}},
        {.label = "false schema",
         .table = no,
         .value = int_node(1),
         .outcome = {.message = "value rejected by boolean 'false' schema", .kind = kErrorKindTypeMismatch}},
        {.label = "valid schema document", .table = schema, .value = parse(R"({"type": "string"})"), .outcome = {}},
        {.label = "invalid schema document",
         .table = schema,
         .value = parse(R"({"type": 5})"),
         .outcome = {.message = "", .kind = kErrorKindInvalidSchema}},
        {.label = "convert accepts", .table = to_int64, .value = text_node("-42"), .outcome = {}},
        {.label = "convert refuses",
         .table = to_int64,
         .value = text_node("4.5"),
         .outcome = {.message = "Unable to use conversion 'bigint64'", .kind = kErrorKindConversion}},
    };
    for (Case& c : cases) expect_outcome(run(c.table, c.value.get()), c.outcome, c.label);
}

// A function schema can send the value to another node, its writeValue, in place of its own
// keywords. The options change this: kValidatePlainFunctions goes back to the node's own types, so
// 4 gives "Expected struct, got int", and kValidateVoidFunctions lets a function without
// writeValue take only null.
TEST(SchemaValidation, function_schemas) {
    CompiledNodeTable table;
    LogicRules with_write;
    // Names node 3 before it exists: the pushes below give this node index 0, the two after it 1
    // and 2, and the Integer node 3. A node inserted in between would silently redirect the rule.
    with_write.function = FunctionRule{NodeIndex{3}, false};
    table.nodes.push_back(typed_logic_node(std::move(with_write), {JsonType::Object}));
    LogicRules without_write;
    // With neither a writeValue node nor the flag, the rule accepts a value without checking it
    // against the node's Object type, as long as the options are 0.
    without_write.function = FunctionRule{};
    table.nodes.push_back(typed_logic_node(std::move(without_write), {JsonType::Object}));
    LogicRules void_only;
    // With the flag set nothing is accepted, not even null, which the void option does allow for
    // the node before.
    void_only.function = FunctionRule{std::nullopt, true};
    table.nodes.push_back(typed_logic_node(std::move(void_only)));
    table.nodes.push_back(scalar_node(ScalarRules{}, {JsonType::Integer}));
    LogicRules writes_itself;
    // The fifth node pushed has index 4, so its writeValue is itself; the walk has to report
    // recursion just as it does for a reference cycle.
    writes_itself.function = FunctionRule{NodeIndex{4}, false};
    table.nodes.push_back(typed_logic_node(std::move(writes_itself)));

    struct Case {
        std::string label;
        NodeIndex node;
        OwnedNode value;
        uint32_t options;
        ValidationOutcome outcome;
    };
    Case cases[] = {
        {.label = "writeValue rejects",
         .node = 0,
         .value = text_node("x"),
         .options = 0,
         .outcome = {.message = "Expected int, got string", .kind = kErrorKindTypeMismatch}},
        {.label = "writeValue accepts", .node = 0, .value = int_node(4), .options = 0, .outcome = {}},
        {.label = "plain functions use own keywords",
         .node = 0,
         .value = int_node(4),
         .options = kValidatePlainFunctions,
         .outcome = {.message = "Expected struct, got int"}},
        {.label = "no writeValue accepts", .node = 1, .value = text_node("x"), .options = 0, .outcome = {}},
        {.label = "void functions",
         .node = 1,
         .value = text_node("x"),
         .options = kValidateVoidFunctions,
         .outcome = {.message = "Expected VOID, got string"}},
        {.label = "void functions take null",
         .node = 1,
         .value = parse("null"),
         .options = kValidateVoidFunctions,
         .outcome = {}},
        {.label = "void only",
         .node = 2,
         .value = parse("null"),
         .options = 0,
         .outcome = {.message = "Expected VOID, got null", .kind = kErrorKindTypeMismatch}},
        {.label = "writeValue cycle",
         .node = 4,
         .value = int_node(1),
         .options = 0,
         .outcome = {.message = "schema reference recursion too deep", .kind = kErrorKindRecursion}},
    };
    for (Case& c : cases) expect_outcome(run(table, c.value.get(), c.options, c.node), c.outcome, c.label);
}

// The limit counts levels of the value, and validate_child is given a made-up parent depth so that
// no deeply nested document has to be built.
TEST(SchemaValidation, nesting_limit_at_the_boundary) {
    CompiledNodeTable table;
    SchemaNode full;
    full.types = {JsonType::Integer};
    // Scalar and object rules together give the Full shape. It matters because scalar-only nodes
    // are exempt from the limit, so the test would prove nothing with one of those; hence the
    // assertion before the node is used.
    full.scalar.emplace();
    full.object.emplace();
    full.shape = derive_shape(full);
    ASSERT_EQ(full.shape, NodeShape::Full);
    table.nodes.push_back(std::move(full));
    table.nodes.push_back(scalar_node(ScalarRules{}, {JsonType::Integer}));

    OwnedNode const value = int_node(1);
    // Each path step points to its parent, so all three have to stay alive while leaf is in use.
    // Printed from the outermost step they give "a[3]::c".
    ValuePath const top = ValuePath::member(nullptr, "a");
    ValuePath const item = ValuePath::element(&top, 3);
    ValuePath const leaf = ValuePath::member(&item, "c");
    ValidationScope scope;
    scope.root = value.get();

    // A parent one level short of the limit may still have a child; a parent at the limit, as
    // below, may not.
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
    // Exempt from the depth limit does not mean unchecked: the type error still comes out, with
    // the full path.
    OwnedNode const text = text_node("x");
    std::optional<ValidationError> const typed = validate_child(table, 1, text.get(), &leaf, too_deep_parent, scope);
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(typed->message, "Expected int, got string");
    EXPECT_EQ(typed->path, "a[3]::c");

    // Uses the parent depth that is allowed, so that the bad index 9 in a table of two nodes is
    // the only thing that can fail.
    std::optional<ValidationError> const bad = validate_child(table, 9, value.get(), &leaf, deepest_parent, scope);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->message, "invalid compiled schema node");
}

// Tells whether a named conversion would accept a value, without going through a node; an unknown
// name accepts nothing.
TEST(SchemaValidation, conversion_applies_by_name) {
    struct Case {
        std::string_view name;
        OwnedNode value;
        bool applies;
    };
    // The 64-bit edges are exact: -9223372036854775808 fits bigint64 and 9223372036854775808 does
    // not, while the unsigned form takes 18446744073709551615, even with a plus sign, and refuses
    // one more. An empty text converts, but a lone "-" or a leading space does not. The stored
    // type counts as well as the number: bigint64 refuses an unsigned 1, and bigint takes a
    // flagged text "12" but not the integer 12.
    Case cases[] = {
        {.name = "number", .value = parse("null"), .applies = true},
        {.name = "number", .value = text_node("1.5"), .applies = true},
        {.name = "number", .value = text_node("abc"), .applies = false},
        {.name = "number", .value = parse("[]"), .applies = false},
        {.name = "string", .value = parse(R"({"a": 1})"), .applies = true},
        {.name = "boolean", .value = text_node("x"), .applies = true},
        {.name = "boolean", .value = int64_node(1), .applies = false},
        {.name = "bigint64", .value = int64_node(-5), .applies = true},
        {.name = "bigint64", .value = double_node(3.0), .applies = true},
        {.name = "bigint64", .value = double_node(3.5), .applies = false},
        {.name = "bigint64", .value = text_node(""), .applies = true},
        {.name = "bigint64", .value = text_node("-9223372036854775808"), .applies = true},
        {.name = "bigint64", .value = text_node("9223372036854775808"), .applies = false},
        {.name = "bigint64", .value = text_node("-"), .applies = false},
        {.name = "bigint64", .value = text_node(" 1"), .applies = false},
        {.name = "bigint64", .value = uint64_node(1), .applies = false},
        {.name = "unsignedbigint64", .value = text_node("+18446744073709551615"), .applies = true},
        {.name = "unsignedbigint64", .value = text_node("18446744073709551616"), .applies = false},
        {.name = "unsignedbigint64", .value = text_node("-1"), .applies = false},
        {.name = "unsignedbigint64", .value = int_node(-1), .applies = false},
        {.name = "unsignedbigint64", .value = uint64_node(UINT64_MAX), .applies = true},
        {.name = "bigint", .value = any_flagged_text_node("12"), .applies = true},
        {.name = "bigint", .value = int_node(12), .applies = false},
        {.name = "unknown", .value = int_node(1), .applies = false},
    };
    for (Case& c : cases) {
        EXPECT_EQ(conversion_applies(c.value.get(), c.name), c.applies) << c.name << " " << value_text(c.value.get());
    }
}

// Each of the three values breaks one rule only, so each message can be traced to its check: "a"
// is listed but is no integer, 5 is an integer within the maximum but not listed, and 20 is a
// listed integer above 10.
TEST(SchemaValidation, walk_order_types_before_enum_before_scalars) {
    LogicRules logic = enum_rule({"20", "\"a\""});
    SchemaNode node = typed_logic_node(std::move(logic), {JsonType::Integer});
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
