#pragma once

// Conditional requests and byte ranges of file answers: the evaluation of If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since and If-Range, the selection of at most one byte range, and the
// Content-Range header of an answer that carries one. Plain functions of the request, the answer record and
// the response; they keep no state and run wherever their caller runs. No request is ever answered 416: a
// range that cannot be served is left out and the whole file goes out with 200.

#include <cstdint>
#include <memory>
#include <string_view>

#include "Helper/binary_data.h"
#include "Helper/file_buffer.h"
#include "WebSrv/file_host.h"
#include "WebSrv/http_request.h"

namespace OrvixWebSrv {

// What the conditional headers leave the caller to do. Proceed and ApplyRange both let a range through.
enum class ConditionResult : int32_t {
    Proceed = 0,
    // Answer the whole file; the Range header is not applied.
    IgnoreRange = 1,
    // If-Range holds: the Range header is applied.
    ApplyRange = 4,
    // 304.
    NotModified = 5,
    // 412.
    PreconditionFailed = 6,
};

enum class EntityTagMatch : int32_t {
    None = 1,
    Strong = 2,
    Weak = 3,
};

// `entity_tag` may be empty (then If-Match and If-None-Match count as absent); `modified` is the file's last
// write in seconds since 1970, and one beyond what an HTTP date shows makes every header count for nothing.
ConditionResult evaluate_conditions(HttpRequest const& request, std::string_view entity_tag, int64_t modified);

// A header's entity-tag list against one tag: "*" matches any tag (weakly a weak one); otherwise the items
// between commas, blanks around them trimmed, are compared in order and the first match decides. A weak tag
// on either side compares without its "W/" and matches weakly at best.
EntityTagMatch match_entity_tags(std::string_view list, std::string_view entity_tag);

// One range spec ("0-99", "400-", "-100"): a text before the '-' is the first position (a text that is no
// number reads 0), a decimal number after it the last; more than one '-' or an empty spec gives no position.
OrvixSrv::File::ByteRange parse_range_spec(std::string_view spec);

// Stores the range of a "Range" value in the answer record and sets FileLength in the request, or
// changes nothing: one spec valid for the file, or two whose merge is one range (the second begins at most
// 80 bytes after the first ends and ends after the first begins). Any other list is ignored.
void apply_range(std::shared_ptr<HttpRequest> const& request, std::string_view range_value,
                 std::shared_ptr<OrvixSrv::BinaryData> const& answer, OrvixSrv::FileFacts const& facts);

// Adds "Content-Range" to the response of an answer that carries a range and sets `length` to the
// Content-Length that goes with it; leaves both alone when the range does not resolve, or starts at or
// beyond the end (the file host answers such a request with the whole file). `facts` are the response's.
void write_content_range(HttpRequest& response, OrvixSrv::BinaryData const& answer, OrvixSrv::FileFacts const& facts,
                         uint64_t& length);

}  // namespace OrvixWebSrv
