/*
 * Judges new passwords and describes the same conditions as a map of regular expressions.
 * check_password_rules stops at the first failed test and returns its code and message. Its
 * complexity test does not run the expressions from make_complexity_rules: both read one table,
 * but the test decodes the password into code points and looks up their character classes. The
 * history check is a separate call that rehashes the candidate with the parameters stored beside
 * each former hash. Only the locale is kept between calls.
 */
#include "password_rules.h"

#include <locale>
#include <vector>

#include "Helper/base64.h"
#include "Helper/ssl/digests.h"
#include "Helper/string_helper.h"
#include "account_record.h"
#include "value_reads.h"

namespace OrvixUserManagement {

using OrvixSrv::ConstValueRef;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace {

struct ComplexityRule {
    char const* name;
    char const* server_regex;
    char const* client_regex;
    std::ctype_base::mask mask;
};

// Each row holds one rule in three notations: a POSIX class for the server form, Unicode
// properties for the client form and the ctype mask check_password_rules tests. A new row
// therefore takes effect in all three places.
constexpr ComplexityRule kComplexityRules[] = {
    {"RULE_CONTAINS_DIGIT", ".*[[:digit:]]+.*", ".*\\p{Nd}+.*", std::ctype_base::digit},
    {"RULE_CONTAINS_LOWERCASE_CHARACTER", ".*[[:lower:]]+.*", ".*[\\p{Ll}\\p{M}]+.*", std::ctype_base::lower},
    {"RULE_CONTAINS_UPPERCASE_CHARACTER", ".*[[:upper:]]+.*", ".*[\\p{Lu}\\p{M}]+.*", std::ctype_base::upper},
    {"RULE_CONTAINS_PUNCTUATION_CHARACTER", ".*[[:punct:]]+.*", ".*\\p{P}+.*", std::ctype_base::punct},
};

// The character classes of wide characters as the UTF-8 C locale knows them, so that letters beyond ASCII
// count; the process locale plays no part.
std::ctype<wchar_t> const& wide_classes() {
    // Built on the first call and kept, because use_facet returns a reference that is valid only
    // while a locale holding the facet exists. Where the system lacks C.UTF-8, the constructor
    // throws and the classic locale takes over.
    static std::locale const locale = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (std::exception const&) {
            return std::locale::classic();
        }
    }();
    return std::use_facet<std::ctype<wchar_t>>(locale);
}

// Code points of UTF-8 text; a malformed sequence gives U+FFFD for its first byte.
std::vector<wchar_t> code_points(std::string_view text) {
    std::vector<wchar_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto const byte = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
        // continuation byte such as 0xA9 matches no pattern and gets 0, which makes it malformed.
        int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
        uint32_t point = length == 1 ? byte : length == 2 ? (byte & 0x1f) : length == 3 ? (byte & 0x0f) : (byte & 0x07);
        bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
        // Each continuation byte adds six bits: 0xC3 0xA9 starts as 0x03 and becomes (0x03 << 6) |
        // 0x29 = 0xE9. The length test before the loop keeps a sequence cut off at the end from
        // being read past the text.
        for (int k = 1; valid && k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xc0) != 0x80) valid = false;
            point = (point << 6) | (next & 0x3f);
        }
        if (!valid) {
            out.push_back(static_cast<wchar_t>(0xfffd));
            // Advancing one byte, not the announced length, lets a valid character right after a
            // broken lead byte still be decoded.
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(point));
        i += static_cast<std::size_t>(length);
    }
    return out;
}

bool contains_class(std::vector<wchar_t> const& points, std::ctype_base::mask mask) {
    std::ctype<wchar_t> const& classes = wide_classes();
    for (wchar_t const point : points) {
        if (classes.is(mask, point)) return true;
    }
    return false;
}

}  // namespace

Value make_complexity_rules(int32_t force_complex, int32_t minimum_length, RuleForm form) {
    Value rules;
    OrvixSrv::ObjectView const map = ValueRef(rules).ensure_object();
    if (force_complex == 1) {
        for (ComplexityRule const& rule : kComplexityRules) {
            Value entry;
            ValueRef(entry).ensure_object().insert(
                "regex", Value(form == RuleForm::Server ? rule.server_regex : rule.client_regex));
            map.insert(rule.name, std::move(entry));
        }
    }
    // A minimum of 8 gives the expression ".{8,}" and the parameter "0" with the value 8. Zero
    // means no length rule.
    if (form == RuleForm::Client && minimum_length != 0) {
        Value entry;
        OrvixSrv::ObjectView const fields = ValueRef(entry).ensure_object();
        fields.insert("regex", Value(".{" + std::to_string(minimum_length) + ",}"));
        Value parameters;
        ValueRef(parameters).ensure_object().insert("0", Value(minimum_length));
        fields.insert("localizationParameters", std::move(parameters));
        map.insert("RULE_MINIMUM_LENGTH", std::move(entry));
    }
    return rules;
}

std::set<std::string> parse_blacklist(std::string_view text) {
    std::string normalised(text);
    OrvixSrv::Strings::replace_all(normalised, "\r\n", "\n");
    std::set<std::string> lines;
    for (std::string& line : OrvixSrv::Strings::split(normalised, "\n")) lines.insert(std::move(line));
    return lines;
}

PasswordCheckResult check_password_rules(std::string_view password, std::set<std::string> const& blacklist,
                                         int32_t minimum_length, int32_t force_complex) {
    // The length counts bytes, so a two-byte letter counts twice. Widening both sides to signed 64
    // bits keeps a negative minimum from turning into a huge unsigned number.
    if (static_cast<int64_t>(password.size()) < static_cast<int64_t>(minimum_length)) {
        return {10, Messages::kTooShort};
    }
    if (blacklist.contains(std::string(password))) return {11, Messages::kBlacklisted};
    if (force_complex == 1) {
        std::vector<wchar_t> const points = code_points(password);
        for (ComplexityRule const& rule : kComplexityRules) {
            // Every class must occur at least once; "abc1" already fails for want of an uppercase
            // letter. The result is the same whichever class is missing.
            if (!contains_class(points, rule.mask)) return {12, Messages::kNotComplex};
        }
    }
    return {};
}

bool is_in_password_history(ConstValueRef record, std::string_view password, int32_t count) {
    ConstValueRef const history = record[Member::kPasswordHistory];
    if (count < 1 || history.type() != ValueType::Vector) return false;
    int32_t seen = 0;
    for (ConstValueRef const entry : history.get_vector()) {
        // Skipped entries count too: with count 3 only the first three entries are looked at, even
        // if one of them is unusable.
        if (seen++ >= count) break;
        if (entry.type() != ValueType::Map && entry.type() != ValueType::Struct) continue;
        ConstValueRef const hash = entry["hash"];
        ConstValueRef const algorithm = entry["algorithm"];
        ConstValueRef const salt_text = entry["salt"];
        if (hash.type() != ValueType::String || !is_integer_value(algorithm) || salt_text.type() != ValueType::String) {
            continue;
        }
        std::vector<uint8_t> const salt = OrvixSrv::Encoding::base64_decode(salt_text.get_string());
        if (salt.empty()) continue;
        ConstValueRef const iterations = entry["iterations"];
        // The entry's own algorithm, salt and costs are used, so hashes made under earlier
        // settings still match after the defaults change.
        std::string const computed = hash_password(
            algorithm.get_int32(), password, salt, iterations.isset() ? iterations.get_uint32() : kDefaultIterations,
            integer_or(entry["memory_cost"], kHashMemoryKib), integer_or(entry["parallelism"], kHashLanes));
        // An empty result means no hash was computed and must not match an empty stored hash.
        if (!computed.empty() && OrvixSrv::SSL::constant_time_equals(computed, hash.get_string())) return true;
    }
    return false;
}

}  // namespace OrvixUserManagement
