#pragma once

// STAND-IN, replaced when the file host declares its operations (IFileHost::find_rule and
// IFileHost::file_information): the facts of a request target and the file rule that applies to it, as the
// head step reads them. Until then every target is a plain file of unknown length under a rule that allows
// chunking, caching and no gzip; nothing here asks the file host.

#include <cstdint>
#include <string>

namespace OrvixSrv {
class IFileHost;
}

namespace OrvixWebSrv::file_host_stand_in {

// Bits of FileFacts::kind.
inline constexpr uint32_t kDirectory = 0x1;
inline constexpr uint32_t kMissing = 0x2;
inline constexpr uint32_t kRefused = 0x4;

struct FileFacts {
    int64_t last_write = 0;
    int64_t length = 0;
    uint32_t value = 0;
    uint32_t kind = 0;
};

struct FileRule {
    bool enable_gzip = false;
    bool enable_cache = true;
    bool enable_chunking = true;
};

inline FileRule find_rule(OrvixSrv::IFileHost*, std::string const&) { return {}; }
inline FileFacts file_information(OrvixSrv::IFileHost*, std::string const&) { return {}; }

}  // namespace OrvixWebSrv::file_host_stand_in
