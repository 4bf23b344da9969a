#pragma once

// The string formats a schema may name, and the process-wide file-name check the "filename" format asks.

#include <cstddef>
#include <string_view>

namespace OrvixSrv::Schema {

// Answers whether a text (UTF-8, not NUL-terminated) is a valid file path for the server's file helpers.
using FileNameCheck = bool (*)(char const* text, std::size_t length);

// Installs the process's file-name check; the first installation wins for the life of the process. True when
// this call installed it.
bool install_file_name_check(FileNameCheck check) noexcept;

// Whether `value` satisfies the format `name` (compared exactly). Unknown names pass every value. The
// "filename" format fails every value while no file-name check is installed.
bool format_check(std::string_view name, std::string_view value) noexcept;

}  // namespace OrvixSrv::Schema
