#pragma once

// What a read of a domain's configuration hands out: the members that reads hide (the server's certificates,
// keys and endpoints, each account's password hashes and salts) and the secrets that they mask (the server's
// OAuth 2.0 client secrets, the users' two-factor secrets), and the full form of a named configuration, which
// holds only what differs from "default".

#include <string>
#include <vector>

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// What configuration reads hide for the domain: top-level keys, or paths to members below the top in which
// the element "*" stands for every member of an object ("USERS::*::SALT"). A replace keeps them. Built once,
// on the first call, and never changed.
std::vector<std::string> const& excluded_config_keys(char const* domain);

// Where a domain other than the server keeps its users' two-factor secrets (USERS::*::SECRET::value; the
// server keeps its OAuth 2.0 client secrets at OAUTHAUTHORIZATION_2_0::*::OAUTHAUTHORIZATION_CLIENTSECRET),
// and what a read shows in place of such a secret. The mask written back stands for the stored secret.
inline constexpr char kUsersKey[] = "USERS";
inline constexpr char kSecretKey[] = "SECRET";
inline constexpr char kSecretValueKey[] = "value";
inline constexpr char kMaskedSecret[] = "********";

// Removes from a configuration object every member that reads hide for the domain (the default list for a
// domain without an entry), and masks the domain's secrets (mask_config_secrets).
void remove_excluded_config_keys(std::vector<std::string> const& default_keys, char const* domain, ValueRef value);

// Puts the mask in place of every secret that the domain's whole configuration `value` holds; a place with
// nothing in it (Null, an empty text) stays as it is.
void mask_config_secrets(char const* domain, ValueRef value);

// As remove_excluded_config_keys for `value` read at `path` inside the domain's configuration (the whole
// configuration for the empty path): a read below the top hides what a read of the whole hides there. False,
// and `value` Null, when the path leads to a hidden member or into one: such a read gives nothing.
bool remove_excluded_config_keys_at(char const* domain, char const* path, Value& value);

// The full form of a named configuration: the domain's "default" with the named configuration laid over it.
// Where both hold an object (Map or Struct) the two merge member by member, the named one's members winning
// at every depth; any other value of the named configuration, Null included, replaces the default's. With
// `complete` false the named configuration stands alone. Neither argument changes.
Value complete_configuration(ConstValueRef defaults, ConstValueRef named, bool complete);

}  // namespace OrvixSrv
