/*
 * Checks how PLC type texts are cut into tokens and how types, methods and properties are turned
 * into dashed texts. The tokenizer is stateless: each call gets the position and the kind of the
 * token before it, so the helper here carries both from call to call. The dashed type form turns
 * up again inside the signature texts, where it follows the return type, parameter or property
 * keywords. The expected strings are exact, down to single and double dashes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "type_text.h"

namespace OrvixPyx {
namespace {

using Kind = TypeTextToken;

// Collects tokens until the End kind. A token of length 0 leaves the position where it was, so the
// changed `previous` is what moves the loop on; without passing it back, empty bounds would be
// read again and again.
std::vector<std::pair<Kind, std::string>> tokens_of(std::string const& text) {
    std::vector<std::pair<Kind, std::string>> tokens;
    std::size_t position = 0;
    Kind previous = Kind::End;
    while (true) {
        TypeToken const token = next_type_token(text, position, previous);
        if (token.kind == Kind::End) return tokens;
        tokens.emplace_back(token.kind, text.substr(position, token.length));
        position += token.length;
        previous = token.kind;
    }
}

TEST(TypeText, tokenizer) {
    using Tokens = std::vector<std::pair<Kind, std::string>>;
    // Blanks belong to the token they stand next to, as in ", " and "] OF ", so the pieces joined
    // together give the whole text again.
    EXPECT_EQ(tokens_of("ARRAY [1..2, 3..4] OF POINTER TO INT"), (Tokens{{Kind::ArrayOpen, "ARRAY ["},
                                                                         {Kind::Bounds, "1..2"},
                                                                         {Kind::Separator, ", "},
                                                                         {Kind::Bounds, "3..4"},
                                                                         {Kind::ArrayOf, "] OF "},
                                                                         {Kind::PointerTo, "POINTER TO "},
                                                                         {Kind::Name, "INT"}}));
    // A prefix with nothing behind it is read as names.
    EXPECT_EQ(tokens_of("POINTER TO "), (Tokens{{Kind::Name, "POINTER "}, {Kind::Name, "TO "}}));
    // Nested brackets stay inside one bounds token; an empty bounds token is one of length 0.
    EXPECT_EQ(
        tokens_of("ARRAY [0..c[1]] OF INT"),
        (Tokens{
            {Kind::ArrayOpen, "ARRAY ["}, {Kind::Bounds, "0..c[1]"}, {Kind::ArrayOf, "] OF "}, {Kind::Name, "INT"}}));
    // "ARRAY [" takes 7 characters. At position 7 the bounds token has length 0, and the next
    // call, still at 7 but now after Bounds, reads "] OF ".
    EXPECT_EQ(tokens_of("ARRAY [] OF X"),
              (Tokens{{Kind::ArrayOpen, "ARRAY ["}, {Kind::Bounds, ""}, {Kind::ArrayOf, "] OF "}, {Kind::Name, "X"}}));
    // Bounds running into the end of the text are a name.
    EXPECT_EQ(tokens_of("ARRAY [0..1"), (Tokens{{Kind::ArrayOpen, "ARRAY ["}, {Kind::Name, "0..1"}}));
    // The end of the text gives a token equal to a default one, both for an empty text and for a
    // position equal to its length.
    EXPECT_EQ(next_type_token("", 0, Kind::End), TypeToken{});
    EXPECT_EQ(next_type_token("INT", 3, Kind::Name), TypeToken{});
}

TEST(TypeText, dashed_forms) {
    struct Case {
        char const* text;
        char const* dashed;
    };
    // Blanks and opening parentheses each become one dash, so "INT (0..100)" gets two in a row.
    // Square brackets outside the array prefix turn into parentheses, and angle brackets vanish.
    std::vector<Case> const cases = {
        {"", ""},
        {"INT", "INT"},
        {"ARRAY [0..10] OF STRING(80)", "ARRAY_0..10_OF-STRING-80"},
        {"ARRAY [1..2, 3..4] OF INT", "ARRAY_1..2_3..4_OF-INT"},
        {"ARRAY [1..2,3..4] OF INT", "ARRAY_1..2_3..4_OF-INT"},
        {"POINTER TO ARRAY [0..1] OF BOOL", "POINTER-TO-ARRAY_0..1_OF-BOOL"},
        {"REFERENCE TO FB_Motor", "REFERENCE-TO-FB_Motor"},
        // Only a closing parenthesis folds into a dash.
        {"STRING[80]", "STRING(80)"},
        {"POINTER TO ", "POINTER-TO-"},
        {"ARRAY [0..c[1]] OF INT", "ARRAY_0..c(1)_OF-INT"},
        {"FB_Base<T>", "FB_BaseT"},
        {"INT (0..100)", "INT--0..100"},
        {"A(B(1))", "A-B(1)"},
        {"x)", "x"},
        {"My Type", "My-Type"},
        {"ARRAY [0..1] OF WSTRING(10)", "ARRAY_0..1_OF-WSTRING-10"},
    };
    for (Case const& c : cases) EXPECT_EQ(to_dashed_type_text(c.text), c.dashed) << c.text;
}

// Leaves the comment empty and the size 0; the signatures expected below are made of name, type
// and direction.
MethodParameter method_parameter(std::string name, std::string type, uint32_t flags) {
    return MethodParameter(std::move(name), std::move(type), "", flags, 0);
}

TEST(TypeText, method_signatures) {
    MethodInfo method("M_Run", "BOOL", "", 0);
    method.parameters = {method_parameter("nIn", "INT", MethodParameter::kInput),
                         method_parameter("bDone", "BOOL", MethodParameter::kOutput)};
    // One dash joins a name to its type, two dashes separate parameters. OUT stands between name
    // and type, while an input has no marker.
    EXPECT_EQ(method_signature_text(method), "METHOD-RETURNING-BOOL-PARAMETERS-nIn-INT--bDone-OUT-BOOL");

    // VOID appears when there is neither a return type nor a parameter; with parameters alone the
    // word is left out.
    EXPECT_EQ(method_signature_text(MethodInfo("M", "", "", 0)), "METHOD-VOID");
    EXPECT_EQ(method_signature_text(MethodInfo("M", "STRING(80)", "", 0)), "METHOD-RETURNING-STRING-80");

    // Groups in the order inputs, outputs, in-outs, each sorted; a parameter with neither bit is an input.
    MethodInfo grouped("M", "", "", 0);
    // "z" has both bits set and so counts as an in-out, and "b" with no bits joins "a" among the
    // inputs.
    grouped.parameters = {method_parameter("z", "INT", MethodParameter::kInput | MethodParameter::kOutput),
                          method_parameter("b", "REAL", 0),
                          method_parameter("y", "ARRAY [0..1] OF INT", MethodParameter::kOutput),
                          method_parameter("a", "INT", MethodParameter::kInput)};
    EXPECT_EQ(method_signature_text(grouped), "METHOD-PARAMETERS-a-INT--b-REAL--y-OUT-ARRAY_0..1_OF-INT--z-IN_OUT-INT");

    MethodInfo outputs_only("M", "", "", 0);
    outputs_only.parameters = {method_parameter("r", "INT", MethodParameter::kOutput)};
    EXPECT_EQ(method_signature_text(outputs_only), "METHOD-PARAMETERS-r-OUT-INT");
}

TEST(TypeText, property_signatures) {
    // The type alone is not enough: with no accessor marked, the text is VOID in spite of LREAL.
    PropertyAccessors property("Speed", "LREAL", 0, 8, "", PlcAttributes());
    EXPECT_EQ(property_signature_text(property), "PROPERTY-VOID");
    property.mark_setter();
    EXPECT_EQ(property_signature_text(property), "PROPERTY-SET-LREAL");
    // The setter was marked first, yet GET comes before SET: the order is fixed by the text, not
    // by the calls.
    property.mark_getter();
    EXPECT_EQ(property_signature_text(property), "PROPERTY-GET-SET-LREAL");
    // An empty type name gives VOID even with both accessors marked.
    property.type_name.clear();
    EXPECT_EQ(property_signature_text(property), "PROPERTY-VOID");
}

}  // namespace
}  // namespace OrvixPyx
