// The diagnostics text of an HTTP message: lines of a name, a colon and a YAML value, the header lines with
// secret values masked, and the buffers by the body-dump rules.

#include <string>

#include "Helper/numbers.h"
#include "Helper/string_helper.h"
#include "WebSrv/body_dump.h"
#include "WebSrv/http_request.h"
#include "diagnostics_yaml.h"

namespace OrvixWebSrv {

namespace {

std::string yaml(std::string text) { return OrvixSrv::Strings::to_yaml_scalar(std::move(text), kYamlIndent); }

// A dump ends its line like every other value, also when its last shown byte is no line feed.
void append_block(std::string& text, char const* name, std::string const& value) {
    text.append(name).append(value);
    if (text.back() != '\n') text.push_back('\n');
}

}  // namespace

std::string HttpRequest::diagnostics() const {
    using OrvixSrv::Strings::uint64_to_string;
    std::string text;
    auto const line = [&text](char const* name, std::string const& value) {
        text.append(name).append(value).push_back('\n');
    };
    line("type: ", yaml("HTTP Request"));
    line("total bytes transferred: ", uint64_to_string(transferred_));
    line("request state: ", uint64_to_string(static_cast<uint32_t>(state_)));
    line("chunk state: ", uint64_to_string(static_cast<uint32_t>(chunk_state_)));
    line("method: ", yaml(method_));
    line("URI: ", yaml(uri_));
    line("status code: ", uint64_to_string(status_code_));
    line("GZIP enabled: ", yaml(yaml_bool(gzip_)));
    line("result: ", OrvixSrv::Strings::int32_to_string(result_));
    line("pipelining: ", yaml(yaml_bool(pipelining_)));
    line("request identifier: ", uint64_to_string(identifier_));
    line("flags: ", uint64_to_string(flags_));
    line("HTTP version: ", yaml(uint64_to_string(major_version_) + "." + uint64_to_string(minor_version_)));
    if (!headers_.empty()) {
        text.append("HTTP headers:\n");
        for (HeaderLine const& header : headers_) {
            std::string const value = is_secret_header(header.first) ? std::string(kMaskedValue) : header.second;
            text.append("  ").append(header.first).append(": ").append(yaml(value)).push_back('\n');
        }
    }
    if (!header_buffer_.empty()) {
        append_block(text, "HTTP header data: ", yaml(dump_body(header_buffer_, dump_limit_, {}, 0, gzip_)));
    }
    if ((flags_ & HttpRequestFlag::NoBody) == 0 && !data_.empty()) {
        append_block(text, "data: ", yaml(dump_body(data_, dump_limit_, {}, 0, gzip_)));
    }
    return text;
}

}  // namespace OrvixWebSrv
