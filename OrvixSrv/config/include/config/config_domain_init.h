#pragma once

// The pieces of a domain's initialisation that others use too: the reserved domain names, the name of the
// storage backup an upgrade makes, and the check of the server's data archive against its signature.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// "Log", "Client", "Config" and "all" are never domain names; "OrvixSrv" only for the extension of that NAME.
bool is_reserved_domain_name(std::string_view domain, std::string_view name);

// "backup_" and the time as ISO 8601 text with every ':' as '_'. Each run that upgrades names its own, so
// that no backup ever replaces an earlier one.
std::string upgrade_backup_name(Timestamp when);

// The archive checked against the RSA PKCS#1 v1.5 SHA-256 signature (a Binary, or base64 text as JSON
// carries it) with the PEM public key: KEY_MISSING without a key, SIGNATURE_MISSING without a signature,
// SIGNATURE for a key that does not read, else the answer of the file check (SIGNATURE_MISMATCH,
// FILE_NOT_FOUND for an empty or missing file, ...) with the path.
ResultPair check_data_archive(std::vector<uint8_t> const& public_key, ConstValueRef signature_data,
                              std::string const& archive);

}  // namespace OrvixSrv
