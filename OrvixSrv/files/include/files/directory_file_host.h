#pragma once

// A file host over one directory, standing in for the web files until they exist: a request target is
// decoded, normalised and then tested for containment in the directory, and what it opens is tested again
// with every link resolved, so that no link leads out of the directory; a directory is served by its
// "index.html"; the content type follows the extension; the entity tag is strong, made of length and last
// write; a stored byte range is served 206 unless it starts at or beyond the end (then the whole file goes
// out with 200); files are read in pieces of CHUNKSIZE bytes. A file whose extension a script listener
// claims is 404 until something runs it: its text is a program, and sending it would hand out its source.
// Every other target is 404. Caching, compression and chunking are allowed for every file. Given a bridge
// maker, it forwards the targets below "/Config/ExtensionData/" to the extensions' HTTP listeners
// (`forward_extension_data`). Any thread; the host keeps no state per request.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "WebSrv/file_host.h"
#include "files/extension_data_route.h"

namespace OrvixSrv {

class DirectoryFileHost final : public IFileHost {
public:
    // Whether a script listener claims a file extension (given in lower case, without its '.'); asked on
    // every request, from any thread.
    using ScriptExtensionTest = std::function<bool(std::string_view extension)>;

    // `root` is made absolute; `chunk_size` is CHUNKSIZE, and 0 or less reads a file in one piece. Without
    // `is_script_extension` every file is sent as it is; without `make_bridge` the extension-data targets are
    // looked for as files like any other.
    DirectoryFileHost(std::string const& root, int64_t chunk_size, ScriptExtensionTest is_script_extension = {},
                      HttpListenerMaker make_bridge = {});

    // Facts it is handed stand for the file's; without them it looks the file up.
    void handle_request(Context const& context, IOrvixSrvHost& connection, BinaryData& answer,
                        OrvixWebSrv::HttpRequest const& request, FileFacts const* facts) override;
    // Every path has the one rule with gzip, caching and chunking on.
    FileRule find_rule(std::string_view path) override;
    FileFacts file_information(BinaryData const& answer) override;
    std::string entity_tag(BinaryData const& answer, uint32_t request_flags, std::string_view encoding,
                           FileFacts const& facts) override;
    void on_file_request(Context context, std::shared_ptr<OrvixWebSrv::HttpRequest> request,
                         std::shared_ptr<BinaryData> answer, std::shared_ptr<IOrvixSrvHost> connection) override;

    // The file a request target names, "index.html" put in for a target ending in '/'; empty when the
    // target is refused (a bad escape, a control byte, a path that leaves the directory).
    std::string file_path(std::string_view target) const;

    std::string const& root() const noexcept { return root_; }

private:
    // The directory's real path, every link in it resolved.
    std::string real_root() const;
    // `file_path`, and empty also for a script file.
    std::string served_path(std::string_view target) const;

    std::string root_;
    std::string real_root_;
    int64_t chunk_size_;
    ScriptExtensionTest is_script_extension_;
    HttpListenerMaker make_bridge_;
};

// The extension of a file name's last component in lower case, without its '.'; "" without one.
std::string file_extension_of(std::string_view name);

// The content type of a file name by its extension; "application/octet-stream" for any other.
std::string content_type_for(std::string_view name);

}  // namespace OrvixSrv
