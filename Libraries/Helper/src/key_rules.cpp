/*
 * Tests a key against a fixed series of naming rules and turns the first broken one into a syntax
 * error naming the key, the rule and, when given, the context. The rule test hands back one of the
 * constant message texts or null, so an error string is put together only for a key that fails.
 */
#include "Helper/key_rules.h"

#include <string>

#include "OrvixSrv/ErrorValue.h"

namespace OrvixSrv {

namespace {

constexpr char const kEmptyKey[] = "Empty strings are not allowed as keys.";
constexpr char const kDoubleColon[] = "Keys must not contain two consecutive colon characters.";
constexpr char const kEdgeColon[] = "Keys must not start or end with a colon character.";
constexpr char const kSquareBrackets[] = "Keys must not contain opening or closing square brackets.";
constexpr char const kBarOrPercent[] =
    "Keys must not contain vertical bars or percent characters because those have a special meaning in the "
    "Velmar HMI Framework.";
constexpr char const kAsterisk[] =
    "Keys must not contain asterisks because asterisks are used as wildcard characters in some places.";
constexpr char const kPlaceholder[] = "Keys cannot be HMI placeholders '{key}' or '{value}'.";
constexpr std::string_view kKeyPlaceholder = "{key}";
constexpr std::string_view kValuePlaceholder = "{value}";
constexpr std::string_view kInvalidKeyPrefix = "Invalid key '";
constexpr std::string_view kInvalidKeyInfix = "': ";

// The first rule the key breaks, in the fixed order that decides which message a key with several faults
// gets; null when it breaks none.
char const* broken_rule(std::string_view key, bool allow_placeholders) {
    if (key.empty()) return kEmptyKey;
    if (key.find("::") != std::string_view::npos) return kDoubleColon;
    // front() and back() need a non-empty key, which the first test guarantees. A single colon
    // inside, as in "a:b", passes; ":a" and "a:" fail here.
    if (key.front() == ':' || key.back() == ':') return kEdgeColon;
    if (key.find_first_of("[]") != std::string_view::npos) return kSquareBrackets;
    if (key.find_first_of("|%") != std::string_view::npos) return kBarOrPercent;
    if (key.find('*') != std::string_view::npos) return kAsterisk;
    // Only a key that is a placeholder as a whole is refused; "x{key}" passes either way.
    if (!allow_placeholders && (key == kKeyPlaceholder || key == kValuePlaceholder)) return kPlaceholder;
    return nullptr;
}

}  // namespace

ResultPair validate_key(char const* key, std::string_view context, bool allow_placeholders) {
    // The length is taken from the terminating NUL, so key must not be null.
    std::string_view const name(key);
    char const* const rule = broken_rule(name, allow_placeholders);
    if (rule == nullptr) {
        return ResultPair();
    }
    std::string text;
    // "a*b" with context "Symbols" gives "Invalid key 'a*b': ", the asterisk rule and "
    // (Symbols)".
    text.append(kInvalidKeyPrefix).append(name).append(kInvalidKeyInfix).append(rule);
    if (!context.empty()) {
        text.append(" (").append(context).append(")");
    }
    return ResultPair(ErrorValue::SYNTAX, text);
}

}  // namespace OrvixSrv
