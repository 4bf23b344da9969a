/*
 * Protects remote server passwords inside a configuration value before it is stored, and turns a
 * stored one back into plain text for use. The key's depth decides where the password is looked
 * for: in every entry of the whole map, in one entry, or in the value itself. The value is changed
 * in place.
 */
#include "config/remote_server_secrets.h"

#include <string_view>
#include <vector>

#include "Helper/memory.h"
#include "Helper/ssl/data_protection.h"
#include "OrvixSrv/Views.h"

namespace OrvixSrv {

namespace {

constexpr std::string_view kSeparator = "::";

bool is_entry_object(ConstValueRef value) {
    return value.bound() && (value.type() == ValueType::Map || value.type() == ValueType::Struct);
}

// Splits at each separator, so "A::B::C" gives three parts and an empty key gives one empty part.
std::vector<std::string> key_parts(std::string_view key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t const at = key.find(kSeparator, start);
        parts.emplace_back(key.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + kSeparator.size();
    }
}

// False means only that protecting failed; a missing, non-string or empty password has nothing to
// protect and counts as success.
bool protect_password(ValueRef password) {
    if (!password.bound() || password.type() != ValueType::String) return true;
    std::string text = password.get_string();
    Memory::Wiped<std::string> const wipe_text(text);
    std::string plain;
    Memory::Wiped<std::string> const wipe_plain(plain);
    // A block of ours stays as it is, so that a second write of the same entry leaves its bytes alone.
    if (text.empty() || SSL::unprotect_text(text, plain)) return true;
    std::string protected_text;
    if (!SSL::protect_text(text, protected_text)) return false;
    password.set(std::string_view(protected_text));
    return true;
}

bool protect_entry(ValueRef entry) {
    if (!is_entry_object(entry)) return true;
    return protect_password(entry[kRemotePasswordSetting]);
}

}  // namespace

ResultPair protect_remote_server_passwords(std::string const& key, ValueRef value) {
    std::vector<std::string> const parts = key_parts(key);
    if (parts.empty() || parts[0] != kRemoteServersSettingsKey) return ResultPair();
    bool protected_all = true;
    switch (parts.size()) {
    case 1:
        if (is_entry_object(value)) {
            // protect_entry stands left of && so that it still runs for the entries after a failed
            // one.
            for (ValueRef const entry : value.get_object().values())
                protected_all = protect_entry(entry) && protected_all;
        }
        break;
    case 2: protected_all = protect_entry(value); break;
    // At this depth the value is a single member, and members other than the password pass
    // unchanged.
    case 3:
        if (parts[2] == kRemotePasswordSetting) protected_all = protect_password(value);
        break;
    default: break;
    }
    return protected_all ? ResultPair() : ResultPair(ErrorValue::CERTIFICATE);
}

// Text that can't be unprotected comes back as stored, so an entry still held in plain text keeps
// working; an unbound or non-string value gives an empty string.
std::string remote_password_text(ConstValueRef stored) {
    if (!stored.bound() || stored.type() != ValueType::String) return {};
    std::string const text = stored.get_string();
    std::string plain;
    if (!text.empty() && SSL::unprotect_text(text, plain)) return plain;
    return text;
}

}  // namespace OrvixSrv
