#pragma once

// The file handler as the web server reaches it through the host (ICommandHost::file_host): it fills the
// answer record of an HTTP request, tells the facts of the requested file and its entity tag, and produces
// the answer itself on the host pool. The records it works on belong to the libraries that make them, so
// they are only named here.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "OrvixSrv/ConnectionHost.h"
#include "OrvixSrv/Context.h"

namespace OrvixWebSrv {

class HttpRequest;

}  // namespace OrvixWebSrv

namespace OrvixSrv {

class BinaryData;

// The bits of `FileFacts::kind`; 0 is a plain file.
inline constexpr uint32_t kFileKindDirectory = 0x1;
inline constexpr uint32_t kFileKindMissing = 0x2;
// The path is refused or cannot be resolved; every other field is then 0.
inline constexpr uint32_t kFileKindRefused = 0x4;

// The facts of a requested file that travel with the request and its answer.
struct FileFacts {
    int64_t modified = 0;  // last write, seconds since 1970-01-01 UTC
    int64_t length = 0;    // bytes
    uint32_t value = 0;    // the file host's own
    uint32_t kind = 0;     // kFileKind* bits
};

// What the file rules (the FILESREGEX entries, and the FILES entries and user groups on top of them) say of a
// path; these are the values of a path that no rule matches.
struct FileRule {
    std::string regex;
    std::string login_page;
    // The header lines of the FILES entry that applies; the FILESREGEX evaluation leaves them empty.
    std::string files_headers;
    // FILESHTTPHEADERS of the last matching FILESREGEX entry with the expression's groups put in.
    std::string http_headers;
    int32_t http_status_code = 0;
    bool enable_gzip = false;
    bool enable_cache = true;
    bool enable_chunking = true;
    // Bit 0 allows reading, bit 1 writing.
    int32_t access = 3;
};

class IFileHost {
public:
    IFileHost() = default;
    IFileHost(IFileHost const&) = delete;
    IFileHost& operator=(IFileHost const&) = delete;
    virtual ~IFileHost() = default;

    // Fills the answer record of a request (status, content type, cacheable flag, headers); a target it
    // cannot serve gets status 404. The answer's bytes come later, from `on_file_request`. `facts`, when not
    // null, is what `file_information` told of this target for this same request: a host that needs the
    // file's facts takes them, so that a request looks the file up once.
    virtual void handle_request(Context const& context, IOrvixSrvHost& connection, BinaryData& answer,
                                OrvixWebSrv::HttpRequest const& request, FileFacts const* facts) = 0;
    // The file rule of a request path.
    virtual FileRule find_rule(std::string_view path) = 0;
    // The facts of the file that the answer record's target names.
    virtual FileFacts file_information(BinaryData const& answer) = 0;
    // The entity tag of the answer in that content encoding; empty with the request flag 0x1000 (clients
    // must not store the answer), for directories and for missing files.
    virtual std::string entity_tag(BinaryData const& answer, uint32_t request_flags, std::string_view encoding,
                                   FileFacts const& facts) = 0;
    // Runs on the host pool: produces the answer of a request that `handle_request` filled and sends it
    // through the connection, the file read in pieces.
    virtual void on_file_request(Context context, std::shared_ptr<OrvixWebSrv::HttpRequest> request,
                                 std::shared_ptr<BinaryData> answer, std::shared_ptr<IOrvixSrvHost> connection) = 0;
};

}  // namespace OrvixSrv
