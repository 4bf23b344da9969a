#pragma once

// Writing a file so that no reader and no crash ever sees it half-written: the new content goes to a
// temporary file beside the target, is flushed to the disk, and is renamed over the target, so the target
// holds either its old content whole or the new content whole. A failure at any step removes the temporary
// file and leaves errno of the failed call.

#include <functional>
#include <string>

#include "Helper/file_system.h"

namespace OrvixSrv::File::detail {

struct ReplaceOptions {
    // Refuse a target that exists but cannot be opened for writing, as writing in place would (a read-only
    // file is kept, not replaced behind its back).
    bool require_writable = true;
    // The new file takes the permission bits of the file it replaces; otherwise `fill` sets them.
    bool keep_target_mode = true;
    // The bits a new file is created with (the umask still applies), and those of the replaced file's bits
    // that it may keep.
    mode_t new_file_mode = 0666;
    mode_t kept_mode_mask = 07777;
};

// `fill` writes the whole new content to the descriptor it is given and returns false with errno on
// failure. A link at `target` is followed: the file it names is replaced and the link stays. A target that
// is no regular file (a device, a pipe) cannot be replaced and is written in place; a directory fails
// (EISDIR).
bool replace_file(FileSystem& file_system, std::string const& target, std::function<bool(int)> const& fill,
                  ReplaceOptions const& options);

}  // namespace OrvixSrv::File::detail
