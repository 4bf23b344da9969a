#pragma once

// How the diagnostics texts of the request objects show message bytes: a count line and the first bytes up
// to a limit, as text when they are UTF-8 and in base64 otherwise, gzip bodies decompressed first. Secrets
// never reach a diagnostics text: the values of the Cookie, Set-Cookie, Authorization and
// Proxy-Authorization header lines and of JSON members named "password" (any case) are shown as "***".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace OrvixWebSrv {

// What replaces a secret value.
inline constexpr char kMaskedValue[] = "***";

// "No data" for no bytes; otherwise "Showing <shown>[ of <extra + count>] bytes of[ the] data[ (label)]:"
// with a blank line and the first `limit` bytes. `extra` counts bytes of the message that the caller did not
// keep.
std::string dump_body_plain(std::span<uint8_t const> bytes, std::size_t limit, std::string_view label, uint64_t extra);
// A few compressed bytes can stand for gigabytes: a diagnostics dump inflates at most this much.
inline constexpr uint64_t kMaxDumpInflatedBytes = 16 * 1024 * 1024;

// With `decompress`, gzip bytes are inflated and dumped after a line with both sizes; bytes that do not
// inflate, or would inflate past kMaxDumpInflatedBytes, are dumped as they are.
std::string dump_body(std::span<uint8_t const> bytes, std::size_t limit, std::string_view label, uint64_t extra,
                      bool decompress);

// A header whose value a diagnostics text never shows.
bool is_secret_header(std::string_view name);
// The text with the values of secret header lines (and of the folded lines that continue them) and of
// "password" members replaced by kMaskedValue. A value cut off at the end of the text is masked to its end.
std::string mask_secrets(std::string_view text);

}  // namespace OrvixWebSrv
