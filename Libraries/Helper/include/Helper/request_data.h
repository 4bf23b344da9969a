#pragma once

// The target of a request in flight as the helper library handles it: the URI text and its parsed form,
// parsed once on first use. The request subsystem owns the rest of the record. Not synchronised: a request
// belongs to one strand.

#include <optional>
#include <string>

#include "Helper/url.h"

namespace OrvixSrv {

struct RequestData {
    std::string uri;
    // Filled by url() and dropped by set_uri().
    std::optional<Http::Url> parsed_url;

    // Stores the URI; unless it holds "http://" or "https://" anywhere, every '\' becomes '/' and every
    // run of slashes one '/'.
    void set_uri(char const* text);
    // The parsed URI; when valid its path is percent-decoded (without form rules, so '+' stays) and its
    // `query_params` are filled. An invalid parse is cached and returned as it is.
    Http::Url& url();
};

}  // namespace OrvixSrv
