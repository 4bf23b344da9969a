#pragma once

// The facts of a request target and the file rule that applies to it, as the head step reads them from the
// file host (IFileHost::find_rule and IFileHost::file_information). Without a file host every target is a
// plain file of unknown length under a rule that allows chunking and caching and no gzip.

#include <cstdint>
#include <string>
#include <string_view>

#include "Helper/binary_data.h"
#include "file_host.h"

namespace OrvixWebSrv::file_host_stand_in {

inline constexpr uint32_t kDirectory = OrvixSrv::kFileKindDirectory;
inline constexpr uint32_t kMissing = OrvixSrv::kFileKindMissing;
inline constexpr uint32_t kRefused = OrvixSrv::kFileKindRefused;

using FileFacts = OrvixSrv::FileFacts;
using FileRule = OrvixSrv::FileRule;

// The rule is looked up by the target's path, without its query.
inline FileRule find_rule(OrvixSrv::IFileHost* files, std::string const& uri) {
    if (files == nullptr) {
        FileRule rule;
        rule.enable_cache = true;
        return rule;
    }
    std::string_view const path = std::string_view(uri).substr(0, uri.find('?'));
    return files->find_rule(path);
}

inline FileFacts file_information(OrvixSrv::IFileHost* files, std::string const& uri) {
    if (files == nullptr) return {};
    OrvixSrv::BinaryData record;
    record.set_uri(uri);
    return files->file_information(record);
}

}  // namespace OrvixWebSrv::file_host_stand_in
