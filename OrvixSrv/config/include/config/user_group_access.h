#pragma once

// What one user group grants on one configured symbol, and the test of a caller's groups against a required
// access. The access checks of every command, GetSymbolAccess and the file and delete checks share it, so a
// group grants the same wherever it is asked.
//
// Access bits: 1 read, 2 write (3 both). A group's configuration is its USERGROUPS entry of the server
// configuration: ENABLED, SYMBOLACCESS (masked with the symbol's default access) and SYMBOLS (symbol name ->
// access, which wins over SYMBOLACCESS, a 0 entry included).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

struct GroupEntry {
    // USERGROUPS::<name> of the server configuration; the access checks fill in the members the rules read
    // where they are missing.
    Value configuration;
    std::string name;
};

// A Map or Struct whose ENABLED is set and reads as true.
bool is_enabled_entry(ConstValueRef entry);

// 3 for the administrators' group; 0 for a configuration that is no object or not enabled; else the group's
// SYMBOLS entry for the symbol (its low 8 bits) or, without one, `default_access` AND SYMBOLACCESS (0 without
// SYMBOLACCESS).
uint8_t user_group_symbol_access(std::string_view group, ConstValueRef configuration, std::string_view symbol,
                                 uint8_t default_access);

// The groups of a caller by name, as the access checks look them up once per caller.
using UserGroupEntries = std::map<std::string, GroupEntry>;

// What a user's groups grant together: the union over those that are enabled.
uint8_t user_groups_symbol_access(UserGroupEntries const& groups, std::string_view symbol, uint8_t default_access);

// Without authentication every access within read and write is granted (and nothing beyond it); otherwise the
// groups together must grant every bit of `required`.
bool has_symbol_access(bool auth_required, UserGroupEntries const& groups, std::string_view symbol,
                       int32_t default_access, uint8_t required);

}  // namespace OrvixSrv
