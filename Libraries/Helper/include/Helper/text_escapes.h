#pragma once

// Escaping of text for HTML pages and embedded scripts, the hexadecimal text of bytes, and two small checks
// of configured texts (custom CSS, switches that are on unless turned off). Pure functions: no state, no
// locks, any thread; they work on bytes and never depend on the process's locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// False only when the reference holds the Bool false; a missing node, Null or any other type reads as on.
bool bool_or_true(ConstValueRef value) noexcept;

}  // namespace OrvixSrv

namespace OrvixSrv::Encoding {

// The text itself, or nothing when it holds a '<' (which could close the style element it is put into).
std::optional<std::string> safe_css(std::string_view text);

// The base64url form (no padding) of the text's bytes.
std::string base64url_encode(std::string_view text);

// Two lower-case digits per byte, high half first.
std::string hex_encode(std::vector<uint8_t> const& bytes);
// Digits of either case. Throws std::runtime_error "hex string must have even length" (checked before any
// digit is read) or "invalid characters in hex string".
std::vector<uint8_t> hex_decode(std::string_view text);

// " & ' < > as "&quot;", "&amp;", "&#039;", "&lt;", "&gt;"; every other byte copied.
std::string html_escape(std::string_view text);
// Every byte other than ASCII letters, digits, '_' and bytes from 0x80 up as "&#<decimal>;".
std::string html_escape_numeric(std::string_view text);
// '<' and '>' as the six-character script escapes "\u003C" and "\u003E", so the text cannot end a script
// element it is embedded in.
std::string escape_for_script(std::string_view text);
// Every "</" as "<\/", which CSS reads the same, so a style sheet cannot end the style element it is put in.
std::string escape_for_style(std::string_view css);
// Replaces "&amp;", "&lt;", "&gt;", "&quot;", "&#x27;", "&#x2F;" and decimal references of one to three
// digits ("&#39;"); any other '&' stays as it is. A decimal reference whose one to three characters before
// the ';' are not digits of a value up to 255 makes the whole result empty. Undoes both escapes above.
std::string html_unescape(std::string_view text);

}  // namespace OrvixSrv::Encoding
