#pragma once

// The rules a new password must pass: minimum length, blacklist, four complexity classes and the history of
// former hashes; and the same rules as regular expressions for clients.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "OrvixSrvExt.h"

namespace OrvixUserManagement {

enum class RuleForm { Server, Client };

struct PasswordCheckResult {
    uint8_t code = 0;
    std::string message;
};

// Keyed by rule name: {"regex": text} and, for the length rule of the client form, "localizationParameters".
OrvixSrv::Value make_complexity_rules(int32_t force_complex, int32_t minimum_length, RuleForm form);

// One forbidden password per line; CRLF counts as one line break and a final line break adds the empty line.
std::set<std::string> parse_blacklist(std::string_view text);

PasswordCheckResult check_password_rules(std::string_view password, std::set<std::string> const& blacklist,
                                         int32_t minimum_length, int32_t force_complex);

bool is_in_password_history(OrvixSrv::ConstValueRef record, std::string_view password, int32_t count);

namespace Messages {
inline constexpr char kTooShort[] = "The given password is too short.";
inline constexpr char kBlacklisted[] = "The given password is blacklisted.";
inline constexpr char kNotComplex[] =
    "Invalid password. The password must contain at least one uppercase character, lowercase character, special "
    "character and numeric character.";
inline constexpr char kInHistory[] = "The password has been used recently. Please choose a different password.";
}  // namespace Messages

}  // namespace OrvixUserManagement
