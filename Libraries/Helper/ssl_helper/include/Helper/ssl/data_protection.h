#pragma once

// Protection of stored secrets (the server's private key, certificate, key passphrase and other protected
// settings). A protected block is authenticated encryption under the machine key that only the server's
// account can read (see data_protection_posix.cpp): a block that was changed, or made under another
// machine key, is refused. In configuration text a block is stored as base64. Nothing here throws; any
// thread may call these.

#include <cstdint>
#include <string>
#include <vector>

namespace OrvixSrv::SSL {

// `out` is cleared first; an empty input succeeds with an empty output. False when the machine key cannot
// be had or the cipher fails.
bool protect_data(std::vector<uint8_t> const& plain, std::vector<uint8_t>& out);
// `out` is cleared first; an empty input succeeds with an empty output. False, with `out` empty, for a
// block that is not one of ours, was changed, or was made under another key.
bool unprotect_data(std::vector<uint8_t> const& protected_bytes, std::vector<uint8_t>& out);

// The protected bytes of the text as base64; an empty text gives "". `out` is unchanged on failure.
bool protect_text(std::string const& text, std::string& out);
// The reverse of `protect_text`: "" gives ""; text that is not base64 fails.
bool unprotect_text(std::string const& base64, std::string& out);

// True for an empty input or when the bytes unprotect; the plain bytes are wiped at once.
bool can_unprotect_data(std::vector<uint8_t> const& bytes);

}  // namespace OrvixSrv::SSL
