/*
 * Decides whether a user's groups grant the access bits that a symbol requires. Each enabled group
 * yields bits from its own entry for the symbol or, failing that, from the symbol's default access
 * cut down by the group's mask; the bits of all groups are joined with OR and compared with the
 * required ones. The functions keep no state and work only on the configuration passed in.
 */
#include "config/user_group_access.h"

#include "Helper/value_types.h"
#include "config/server_config_keys.h"

namespace OrvixSrv {

namespace {
// Its own namespace: a unity build joins the configuration's files, which name these keys too.
namespace group_access {

constexpr char kEnabled[] = "ENABLED";
constexpr char kSymbolAccess[] = "SYMBOLACCESS";
constexpr char kSymbols[] = "SYMBOLS";
constexpr uint8_t kFullAccess = 3;

}  // namespace group_access
}  // namespace

bool is_enabled_entry(ConstValueRef entry) {
    if (!entry.bound() || !is_object_type(entry.type())) return false;
    ConstValueRef const enabled = entry[group_access::kEnabled];
    return enabled.bound() && enabled.get_bool();
}

uint8_t user_group_symbol_access(std::string_view group, ConstValueRef configuration, std::string_view symbol,
                                 uint8_t default_access) {
    if (group == kAdministratorsGroup) return group_access::kFullAccess;
    if (!is_enabled_entry(configuration)) return 0;
    ConstValueRef const symbols = configuration[group_access::kSymbols];
    if (symbols.bound() && is_object_type(symbols.type())) {
        // An entry for the symbol replaces default and mask alike, so it can grant more than the
        // default. With default 3 and mask 1 the group gets 1, but an own entry of 3 gives 3.
        ConstValueRef const own = symbols[std::string(symbol).c_str()];
        if (own.bound()) return static_cast<uint8_t>(own.get_int32());
    }
    ConstValueRef const mask = configuration[group_access::kSymbolAccess];
    if (!mask.bound()) return 0;
    return static_cast<uint8_t>(default_access & static_cast<uint8_t>(mask.get_int32()));
}

uint8_t user_groups_symbol_access(UserGroupEntries const& groups, std::string_view symbol, uint8_t default_access) {
    uint8_t access = 0;
    for (auto const& [name, group] : groups) {
        // Asked here too because the administrators' group gets full access below without a look
        // at its entry; when disabled it adds nothing to the sum.
        if (!is_enabled_entry(group.configuration)) continue;
        access |= user_group_symbol_access(group.name, group.configuration, symbol, default_access);
    }
    return access;
}

bool has_symbol_access(bool auth_required, UserGroupEntries const& groups, std::string_view symbol,
                       int32_t default_access, uint8_t required) {
    // Without authentication, bits 1 and 2 are granted and no others: required 3 passes, required
    // 4 does not.
    if (!auth_required) return (required & ~group_access::kFullAccess) == 0;
    uint8_t const granted = user_groups_symbol_access(groups, symbol, static_cast<uint8_t>(default_access));
    return (granted & required) == required;
}

}  // namespace OrvixSrv
