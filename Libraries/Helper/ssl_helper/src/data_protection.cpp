/*
 * Carries text through the byte-level protect and unprotect calls, with the protected block
 * written as base64 and the plain byte copy wiped once it has been used.
 */
#include "Helper/ssl/data_protection.h"
#include "Helper/base64.h"
#include "key_material.h"

namespace OrvixSrv::SSL {

bool protect_text(std::string const& text, std::string& out) {
    std::vector<uint8_t> plain(text.begin(), text.end());
    std::vector<uint8_t> sealed;
    bool const ok = protect_data(plain, sealed);
    wipe(plain);
    if (ok) {
        out = Encoding::base64_encode(sealed);
    }
    return ok;
}

bool unprotect_text(std::string const& base64, std::string& out) {
    std::vector<uint8_t> const sealed = Encoding::base64_decode(base64);
    // Nothing decoded is an error only if there was input; empty text comes back as empty text,
    // the counterpart of protect_data giving an empty block for empty input.
    if (sealed.empty()) {
        if (!base64.empty()) {
            return false;
        }
        out.clear();
        return true;
    }
    std::vector<uint8_t> plain;
    if (!unprotect_data(sealed, plain)) {
        return false;
    }
    out.assign(plain.begin(), plain.end());
    wipe(plain);
    return true;
}

bool can_unprotect_data(std::vector<uint8_t> const& bytes) {
    std::vector<uint8_t> plain;
    bool const ok = unprotect_data(bytes, plain);
    wipe(plain);
    return ok;
}

}  // namespace OrvixSrv::SSL
