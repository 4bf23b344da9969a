#pragma once

// The remote domains' ListSymbols and GetSchema: whenever a forwarded group holds one of them, a marked
// GetDefinitions travels with it and fetches the remote server's definitions, GetSchema is asked with its
// references resolved, and each answer is rebuilt from the remote answer and the definitions it refers to,
// with "orvix:server" taken off every "$ref" so that the references are the answer's own.

#include "OrvixSrv/Command.h"

namespace OrvixSrv::s2s {

// The customer data by which every step knows the marked GetDefinitions.
inline constexpr char kDefinitionsMarker[] = "6f0c3b9e-5d27-4a81-9e4f-2b7d1c8a0e53";

// Appends the marked GetDefinitions once when the group holds a ListSymbols or a GetSchema (by mapping).
bool inject_definitions_command(CommandGroup& group);
// Takes the marked command out of the group, handing it over through `out` when given.
void take_definitions_command(CommandGroup& group, Command* out);
bool is_definitions_command(Command const& command);
// The outgoing form of a GetSchema: {"symbol", "resolve": "AddAllRefs", "mergeSettings": true}.
void rewrite_get_schema(Command& command);
// Copies the answered command into the caller's, rebuilding a ListSymbols or GetSchema answer from it and
// the definitions command's answer.
void merge_remote_answer(Command& caller, Command& answered, Command& definitions);

}  // namespace OrvixSrv::s2s
