#include "Helper/request_data.h"

#include "Helper/string_helper.h"

namespace OrvixSrv {

void RequestData::set_uri(char const* text) {
    uri = text != nullptr ? text : "";
    // An absolute URL keeps its "//"; in a plain target every run of slashes is one separator.
    if (!Strings::contains(uri, "http://") && !Strings::contains(uri, "https://")) {
        Strings::replace_char(uri, '\\', '/');
        std::string before;
        do {
            before = uri;
            Strings::replace_all(uri, "//", "/");
        } while (uri != before);
    }
    parsed_url.reset();
}

Http::Url& RequestData::url() {
    if (!parsed_url.has_value()) {
        Http::Url parsed = Http::parse_url(uri);
        if (parsed.valid) {
            parsed.query_params = Http::parse_query(parsed.query);
            parsed.path = Http::url_decode(parsed.path, false);
        }
        parsed_url = std::move(parsed);
    }
    return *parsed_url;
}

}  // namespace OrvixSrv
