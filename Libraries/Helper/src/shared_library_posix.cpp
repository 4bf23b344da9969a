// Libraries are opened with RTLD_NOW, so a missing import fails the load instead of a later call, and with
// RTLD_LOCAL, so the helper-library copies inside the server and each plug-in never bind to each other.
//
// A name without a directory is never handed to the dynamic loader as it is: the loader would search
// LD_LIBRARY_PATH and the system directories, and a library planted there would be run inside the server.
// Such a name is taken from the program's own directory instead. A library's own dependencies are found
// through its RUNPATH (build plug-ins with $ORIGIN to keep them beside it); unlike the search directory of
// other systems, the loader's search path cannot be changed for the time of one load.

#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "Helper/encoding.h"
#include "Helper/shared_library.h"
#include "Helper/start_mutex.h"
#include "posix_facts.h"

namespace OrvixSrv::Library {

namespace {

constexpr char kNoProgramDirectory[] = "The directory of the program cannot be determined.";
constexpr std::string_view kUndefinedSymbolText = "undefined symbol";

#if defined(__x86_64__)
constexpr uint16_t kNativeMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kNativeMachine = EM_AARCH64;
#else
constexpr uint16_t kNativeMachine = EM_NONE;
#endif

std::string program_directory() {
    std::array<char, 4096> buffer{};
    ssize_t const length = ::readlink(kSelfExecutable, buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return {};
    }
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    std::size_t const slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    path.resize(slash + 1);
    return path;
}

bool ends_with_slash(std::string const& text) { return !text.empty() && text.back() == '/'; }

// Whether the file starts like a shared object that this process could map: right class, byte order,
// type and machine.
bool is_native_shared_object(std::string const& path) {
    std::ifstream file(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!file.read(reinterpret_cast<char*>(&header), sizeof(header))) {
        return false;
    }
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return false;
    }
    unsigned char const native_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    unsigned char const native_data = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    if (header.e_ident[EI_CLASS] != native_class || header.e_ident[EI_DATA] != native_data) {
        return false;
    }
    // e_type and e_machine sit at the same offsets in the 32-bit and the 64-bit header.
    return header.e_type == ET_DYN && (kNativeMachine == EM_NONE || header.e_machine == kNativeMachine);
}

uint32_t classify_failure(std::string const& path, std::string_view message) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return kErrorModuleNotFound;
    }
    if (!is_native_shared_object(path)) {
        return kErrorBadImage;
    }
    if (message.find(kUndefinedSymbolText) != std::string_view::npos) {
        return kErrorProcedureNotFound;
    }
    // What remains is a dependency that cannot be found or opened.
    return kErrorModuleNotFound;
}

LoadResult open_library(std::string const& path) {
    LoadResult result;
    ::dlerror();
    result.module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (result.module == nullptr) {
        char const* text = ::dlerror();
        result.message = text == nullptr ? std::string() : std::string(text);
        result.error = classify_failure(path, result.message);
    }
    return result;
}

LoadResult without_program_directory() {
    LoadResult result;
    result.error = kErrorModuleNotFound;
    result.message = kNoProgramDirectory;
    return result;
}

}  // namespace

LoadResult load(std::string const& directory, std::string const& base_name) {
    std::string path = directory.empty() ? program_directory() : directory;
    if (path.empty()) {
        return without_program_directory();
    }
    if (!ends_with_slash(path)) {
        path += '/';
    }
    path += base_name;
    path += kLibrarySuffix;
    return open_library(path);
}

LoadResult load_in_directory(std::u16string const& directory, std::u16string const& base_name) {
    std::string const file_name = Encoding::to_utf8(base_name) + kLibrarySuffix;
    std::string directory_text = Encoding::to_utf8(directory);

    std::lock_guard lock(start_mutex());
    if (directory_text.empty()) {
        directory_text = program_directory();
        if (directory_text.empty()) {
            return without_program_directory();
        }
    } else if (directory_text.front() != '/') {
        std::error_code error;
        std::filesystem::path const full = std::filesystem::absolute(directory_text, error);
        if (!error) {
            directory_text = full.string();
        }
    }
    if (!ends_with_slash(directory_text)) {
        directory_text += '/';
    }
    return open_library(directory_text + file_name);
}

void* get_proc_address(ModuleHandle module, char const* name) {
    if (module == nullptr || name == nullptr) {
        return nullptr;
    }
    return ::dlsym(module, name);
}

bool free(ModuleHandle module) { return module != nullptr && ::dlclose(module) == 0; }

}  // namespace OrvixSrv::Library
