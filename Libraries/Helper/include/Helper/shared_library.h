#pragma once

// Loading native extensions and the storage extension. Loading never throws: a failed load returns a null
// module with an error code and the system's text, and the caller decides how to report it.

#include <cstdint>
#include <string>

namespace OrvixSrv::Library {

using ModuleHandle = void*;

// The codes of a failed load. Their numbers are fixed: the extension host tells a missing import (an
// extension built for another interface version) apart from every other failure by its number.
// The file, or a library it depends on, cannot be found or opened.
inline constexpr uint32_t kErrorModuleNotFound = 126;
// The library or one of its dependencies lacks a symbol that it imports.
inline constexpr uint32_t kErrorProcedureNotFound = 127;
// The file is not a library for this system.
inline constexpr uint32_t kErrorBadImage = 193;

// The file name of a library is its base name followed by this.
inline constexpr char const kLibrarySuffix[] = ".so";

struct LoadResult {
    ModuleHandle module = nullptr;
    uint32_t error = 0;
    // The system's text for the failure, naming the file; empty on success.
    std::string message;
};

// Loads directory + "/" + base name + ".so" ("/" not doubled). A library is never looked up along the
// system's search order: with an empty directory it is taken from the program's own directory.
LoadResult load(std::string const& directory, std::string const& base_name);
// As `load`, with a relative directory made absolute against the current directory, while holding
// `start_mutex` so that loads never overlap each other or the start of pool threads.
LoadResult load_in_directory(std::u16string const& directory, std::u16string const& base_name);

// Null when the library has no such export or the module is null.
void* get_proc_address(ModuleHandle module, char const* name);
// True when the system released the library.
bool free(ModuleHandle module);

}  // namespace OrvixSrv::Library
