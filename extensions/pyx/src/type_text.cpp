/*
 * Turns PLC type texts into dashed texts and builds from them the signature texts of methods and
 * properties, which the structured schema writer uses in its definition keys. next_type_token cuts
 * one piece off a type text, and the kind of the piece before it decides what may come next.
 * to_dashed_type_text feeds that kind back in until the text is used up. The signature functions
 * join its results with names and direction marks; no state is kept between calls.
 */
#include "type_text.h"

#include <algorithm>
#include <vector>

#include "Helper/string_helper.h"

namespace OrvixPyx {

namespace {

// A fixed token matches only when at least one character follows it.
bool token_at(std::string_view text, std::size_t position, std::string_view token) {
    return text.size() - position > token.size() && text.substr(position, token.size()) == token;
}

// The piece includes the blank that ends it, so it is at least one character long and the loop in
// to_dashed_type_text moves on.
TypeToken name_token(std::string_view text, std::size_t position) {
    std::size_t const blank = text.find(' ', position);
    if (blank == std::string_view::npos) return {TypeTextToken::Name, text.size() - position};
    return {TypeTextToken::Name, blank + 1 - position};
}

// Name and bounds pieces lose their angle brackets, have a closing parenthesis folded into a dash in front of
// what it closed ("STRING(80)" becomes "STRING-80"), and get round brackets for square ones and dashes for
// blanks.
std::string dashed_piece(std::string_view text) {
    std::string piece;
    piece.reserve(text.size());
    for (char c : text) {
        if (c != '<' && c != '>') piece += c;
    }
    std::size_t const last = piece.find_last_not_of(' ');
    if (last != std::string::npos && piece[last] == ')') {
        piece.erase(last, 1);
        // Going backwards from the erased parenthesis finds its partner past inner pairs: A(B(1))
        // becomes A-B(1).
        std::size_t open_count = 0;
        for (std::size_t i = piece.size(); i > 0; --i) {
            char const c = piece[i - 1];
            if (c == ')') {
                ++open_count;
            } else if (c == '(') {
                if (open_count == 0) {
                    piece[i - 1] = '-';
                    break;
                }
                --open_count;
            }
        }
    }
    // Square brackets become round after the fold above; done earlier, X[1] would have its bracket
    // folded too and end as X-1 instead of X(1).
    for (char& c : piece) {
        if (c == '[') {
            c = '(';
        } else if (c == ']') {
            c = ')';
        } else if (c == ' ') {
            c = '-';
        }
    }
    return piece;
}

std::string parameter_text(MethodParameter const& parameter) {
    std::string text = parameter.name + "-";
    bool const input = (parameter.flags & MethodParameter::kInput) != 0;
    bool const output = (parameter.flags & MethodParameter::kOutput) != 0;
    if (input && output) {
        text += "IN_OUT-";
    } else if (output) {
        text += "OUT-";
    }
    return text + to_dashed_type_text(parameter.type_name);
}

}  // namespace

TypeToken next_type_token(std::string_view text, std::size_t position, TypeTextToken previous) {
    if (text.empty() || position >= text.size()) return {};
    if (previous == TypeTextToken::ArrayOpen || previous == TypeTextToken::Separator) {
        // Bounds end at the first comma or closing bracket that is not inside inner brackets.
        std::size_t depth = 0;
        for (std::size_t i = position; i < text.size(); ++i) {
            char const c = text[i];
            if (c == '[') {
                ++depth;
            } else if (c == ']' || c == ',') {
                if (depth == 0) return {TypeTextToken::Bounds, i - position};
                if (c == ']') --depth;
            }
        }
        return name_token(text, position);
    }
    if (previous == TypeTextToken::Bounds) {
        if (token_at(text, position, "] OF ")) return {TypeTextToken::ArrayOf, 5};
        // The longer separator is tried first, or the blank would begin the next bounds and turn
        // into a dash.
        if (token_at(text, position, ", ")) return {TypeTextToken::Separator, 2};
        if (token_at(text, position, ",")) return {TypeTextToken::Separator, 1};
        return name_token(text, position);
    }
    if (token_at(text, position, "POINTER TO ")) return {TypeTextToken::PointerTo, 11};
    if (token_at(text, position, "REFERENCE TO ")) return {TypeTextToken::ReferenceTo, 13};
    if (token_at(text, position, "ARRAY [")) return {TypeTextToken::ArrayOpen, 7};
    return name_token(text, position);
}

// ARRAY [0..3, 1..2] OF INT runs through ArrayOpen, Bounds, Separator, Bounds, ArrayOf and Name
// and comes out as ARRAY_0..3_1..2_OF-INT. An empty text ends at once with an empty result.
std::string to_dashed_type_text(std::string_view type_text) {
    std::string result;
    std::size_t position = 0;
    TypeTextToken previous = TypeTextToken::End;
    while (true) {
        TypeToken const token = next_type_token(type_text, position, previous);
        switch (token.kind) {
        case TypeTextToken::End: return result;
        case TypeTextToken::PointerTo: result += "POINTER-TO-"; break;
        case TypeTextToken::ReferenceTo: result += "REFERENCE-TO-"; break;
        case TypeTextToken::ArrayOpen: result += "ARRAY_"; break;
        case TypeTextToken::Separator: result += "_"; break;
        case TypeTextToken::ArrayOf: result += "_OF-"; break;
        case TypeTextToken::Name:
        case TypeTextToken::Bounds: result += dashed_piece(type_text.substr(position, token.length)); break;
        }
        position += token.length;
        previous = token.kind;
    }
}

// A method returning BOOL with inputs b of INT and a of BOOL and an output err of DINT gives
// METHOD-RETURNING-BOOL-PARAMETERS-a-BOOL--b-INT--err-OUT-DINT. With neither return type nor
// parameters it is METHOD-VOID.
std::string method_signature_text(MethodInfo const& method) {
    std::string text = "METHOD";
    if (!method.return_type.empty()) {
        text += "-RETURNING-" + to_dashed_type_text(method.return_type);
    } else if (method.parameters.empty()) {
        text += "-VOID";
    }
    if (method.parameters.empty()) return text;
    text += "-PARAMETERS-";
    std::vector<std::string> groups[3];
    for (MethodParameter const& parameter : method.parameters) {
        bool const input = (parameter.flags & MethodParameter::kInput) != 0;
        bool const output = (parameter.flags & MethodParameter::kOutput) != 0;
        // Inputs come first, then outputs, then IN_OUT; a parameter with neither flag counts as an
        // input.
        std::size_t const group = !output ? 0 : (input ? 2 : 1);
        groups[group].push_back(parameter_text(parameter));
    }
    bool first = true;
    for (std::vector<std::string>& group : groups) {
        if (group.empty()) continue;
        // Sorting inside a group makes the text independent of the order of declaration, so
        // methods that differ in nothing else share a key.
        std::sort(group.begin(), group.end());
        if (!first) text += "--";
        text += OrvixSrv::Strings::join(group, "--");
        first = false;
    }
    return text;
}

// The accessors are part of the text because the definitions differ with them: an INT property
// gives PROPERTY-GET-SET-INT with both and PROPERTY-SET-INT with a setter alone.
std::string property_signature_text(PropertyAccessors const& property) {
    std::string text = "PROPERTY-";
    if (property.type_name.empty() || (!property.has_getter() && !property.has_setter())) return text + "VOID";
    if (property.has_getter()) text += "GET-";
    if (property.has_setter()) text += "SET-";
    return text + to_dashed_type_text(property.type_name);
}

}  // namespace OrvixPyx
