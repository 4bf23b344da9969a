#pragma once

// Directory operations: creating a directory with its parents, removing and copying trees, moving with a
// copy fallback, listing with an extension pattern, looking up how the components of a relative path exist
// on disk, and the working and temporary directories. Paths are native ('/' separates; see path_text.h) and
// UTF-8. No operation throws: failures are false, 0, an empty text or a failed flag, and the error outputs
// receive the errno of the failed call. A copy or removal that fails part-way leaves what was already done.
// Only `set_current_directory` has state: the process-wide working directory that every relative path of
// every thread depends on.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Helper/file.h"

namespace OrvixSrv::File {

// Results of `create_directory`.
inline constexpr int32_t kDirectoryFailed = 0;
inline constexpr int32_t kDirectoryCreated = 1;
inline constexpr int32_t kDirectoryExisted = 2;

// Listing flags; 0 lists only the plain files of one directory.
inline constexpr uint32_t kListDirectories = 1;
inline constexpr uint32_t kListDescend = 2;
inline constexpr uint32_t kListNoFiles = 4;

// `move_path` flag: copy and remove when the move cannot rename across file systems.
inline constexpr uint32_t kMoveCopyFallback = 1;

// The extension that `list_directory` matches every entry with.
inline constexpr char const kAnyExtension[] = "*";

// Creates one directory; anything already at the path counts as existing.
int32_t create_directory(std::string const& path);
// As above, the new directory with at most `permissions` (never wider, whatever the umask); an existing one
// is left as it is.
int32_t create_directory(std::string const& path, uint32_t permissions);
// Creates every missing level; true when the whole path is a directory afterwards. A level that exists as
// something else than a directory fails the call.
bool create_directories(std::string const& path);

// Removes the tree. Links inside it are removed, never entered; a path that is itself a link is not
// entered either and fails, and so do "/" and "". Every file deletion draws on the one `retry_count` (see
// `delete_file`).
bool remove_directory(std::string const& path, int32_t retry_count);
bool remove_directory(std::string const& path, int32_t retry_count, int& error);

// Copies a file, or a directory tree, onto `target`, overwriting files there. A source equal byte for byte
// to one of `excluded` (full paths as `list_directory` gives them) is skipped at every level, and so is the
// target itself when it lies inside the source. A link to a directory is copied as a link, never entered,
// so a link loop cannot make the copy run away; a link to a file is copied as the file's content.
bool copy_directory(std::string const& source, std::string const& target, std::vector<std::string> const& excluded);
bool copy_directory(std::string const& source, std::string const& target, std::vector<std::string> const& excluded,
                    int& error);

// Renames the source to the target; a file moved onto an existing directory lands inside it under its own
// name. With `kMoveCopyFallback`, a move across file systems copies the source and then removes it.
bool move_path(std::string const& source, std::string const& target, uint32_t flags);
bool move_path(std::string const& source, std::string const& target, uint32_t flags, int& error);

// Appends to `names` the full paths of the entries of a directory (with `is_directory`) or of the directory
// that holds a file (without it) whose names match "*." followed by `extension`; `kAnyExtension` matches
// every entry. With `kListDescend` the contents of a subdirectory come before its own entry. Entries of one
// directory come in byte order of their names. `details`, when given, is cleared first and receives one
// `FileInfo` for each listed name. A directory that cannot be read lists nothing.
void list_directory(std::vector<std::string>& names, std::string const& path, std::string const& extension,
                    uint32_t flags, bool is_directory, std::vector<FileInfo>* details = nullptr);

// The relative path with every leading component that exists below `base` written as it exists on disk,
// the rest unchanged; the separators of the input are kept ('\' separates here too) and the base is not
// part of the result. Fails for a base without a full path, and for a missing component that is "." or ".."
// or holds * ? < > ".
std::pair<std::string, bool> canonical_case_path(std::string const& base, std::string const& relative);
// The path with its links resolved as far as it exists, and the components after that, which do not exist,
// appended as they stand; "" when a component exists but does not resolve (a dangling link, a loop, no right to
// look) or the path holds NUL. Relative paths are taken from the working directory.
std::string resolved_path(std::string const& path);
// Whether the path, resolved so, equals the base or lies below it, the base resolved the same way: a link
// that leads out of the base, at any depth, is outside. False when either does not resolve.
bool resolves_inside(std::string const& path, std::string const& base);
// The name of the entry `name` in `directory` as it is on disk; false when there is none or the name is not
// a plain name.
bool disk_name(std::string const& directory, std::string const& name, std::string& on_disk);

// "" when the working directory cannot be read.
std::string current_directory();
// The result is not reported.
void set_current_directory(std::string const& path);
// The directory for temporary files, ending with '/': TMPDIR when it is set, else "/tmp". "" when the text
// would be `kMaxFullPathLength` bytes or longer.
std::string temp_directory();

}  // namespace OrvixSrv::File
