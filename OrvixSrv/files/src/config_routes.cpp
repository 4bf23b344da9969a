// The configuration pages below "/Config" (one page template for every page, its static resources from the
// embedded files), the step for every request that no route took (method, the rules' status, the built-in
// start page, the page mark of a script file), and the server's address as the client reaches it.

#include <array>
#include <utility>

#include "Helper/url.h"
#include "WebSrv/http_request.h"
#include "file_paths.h"
#include "files/file_handler.h"
#include "files/server_page.h"

namespace OrvixSrv {

namespace {

constexpr std::string_view kConfigPrefix = "/Config/";
constexpr std::string_view kExtensionsPrefix = "Extensions/";
constexpr char kConfigPage[] = "/Config/config.lp";
// The accounts of the user management: a page of its own beside the configuration pages.
constexpr std::string_view kUsersPageName = "Users";
constexpr char kUsersPage[] = "/Config/users.lp";
constexpr char kStartPage[] = "/Default.html";
constexpr std::array<std::string_view, 3> kBuiltInPages = {"Client", "Log", "Sessions"};
constexpr std::array<std::string_view, 9> kResourceTypes = {".png",  ".css",   ".js",  ".jpg", ".svg",
                                                            ".woff", ".woff2", ".ico", ".html"};
constexpr int32_t kRouteStatusOk = 200;
constexpr int32_t kRouteStatusNotFound = 404;
constexpr int32_t kStatusMethodNotAllowed = 405;

std::string path_of(BinaryData const& answer) {
    std::string const& uri = answer.uri();
    return uri.substr(0, uri.find('?'));
}

}  // namespace

std::string page_domain_of(std::string_view request_path) {
    std::string_view domain = request_path;
    if (domain.starts_with(kConfigPrefix) && domain.substr(kConfigPrefix.size()).starts_with(kExtensionsPrefix)) {
        domain.remove_prefix(kConfigPrefix.size() + kExtensionsPrefix.size());
    } else if (domain.starts_with(kConfigPrefix)) {
        domain.remove_prefix(kConfigPrefix.size());
    }
    return std::string(domain);
}

bool is_page_resource(std::string_view path) {
    if (path == "/Logout") return true;
    if (!path.starts_with(kConfigPrefix)) return false;
    for (std::string_view const type : kResourceTypes) {
        if (path.ends_with(type)) return true;
    }
    return false;
}

RouteResult FileHandler::config_route(RouteArguments const& arguments) {
    BinaryData& answer = *arguments.answer;
    std::string const path = path_of(answer);
    bool const below = path.size() >= kConfigPrefix.size() && path.starts_with(kConfigPrefix);
    std::string_view const rest = below ? std::string_view(path).substr(kConfigPrefix.size()) : std::string_view();

    // A static resource of the pages: every caller may load it, from the server's embedded files alone.
    if ((answer.flags() & kMarkPageResource) != 0 || is_page_resource(path)) {
        answer.set_flags(answer.flags() | kMarkMemoryBody);
        std::string name = path;
        if (std::size_t const at = name.find(kConfigPrefix); at != std::string::npos) {
            name.erase(at, kConfigPrefix.size());
        }
        File::FileContent const file = embedded_file(name.c_str());
        if ((file.flags & kEmbeddedFileMissing) == 0) {
            answer.set_flags(answer.flags() | kMarkContent);
            answer.set_content_type(files_detail::content_type_for(name));
            if (answer.status_code() == 0) answer.set_status_code(kRouteStatusOk);
        }
        answer.set_body(file.data);
        return RouteResult{ResultPair(ErrorValue::SUCCESS), false};
    }

    std::string_view page = rest;
    if (page.starts_with('/')) page.remove_prefix(1);
    bool const users = below && page == kUsersPageName;
    bool exists = !below || rest.empty() || users;
    if (!exists) {
        for (std::string_view const built_in : kBuiltInPages) exists = exists || page == built_in;
    }
    if (!exists) {
        std::string domain;
        if (rest == kServerDomain) {
            domain = std::string(rest);
        } else if (rest.size() >= kExtensionsPrefix.size() && rest.starts_with(kExtensionsPrefix)) {
            domain = std::string(rest.substr(kExtensionsPrefix.size()));
        }
        exists = !domain.empty() && host_->knows_domain(domain);
    }
    if (exists) {
        // Every configuration page is the one template; its variables tell it which page was asked for.
        answer.set_flags(answer.flags() | kMarkPage | kMarkGenerated);
        answer.set_file_name(users ? kUsersPage : kConfigPage);
    } else {
        answer.set_status_code(kRouteStatusNotFound);
    }
    return RouteResult{ResultPair(ErrorValue::SUCCESS), false};
}

void FileHandler::prepare_unrouted_request(RouteArguments const& arguments) {
    BinaryData& answer = *arguments.answer;
    std::string const method = arguments.request ? arguments.request->method() : std::string("GET");
    if (method != "GET" && method != "HEAD") {
        answer.set_status_code(kStatusMethodNotAllowed);
        return;
    }
    answer.set_flags(answer.flags() | kMarkMethodChecked);
    int32_t const rule_status = answer.rule_status_code();
    if (rule_status > 0) {
        if (rule_status >= 300 && rule_status <= 399) answer.set_flags(answer.flags() | kMarkContent);
        answer.set_status_code(rule_status);
    }
    if (path_of(answer) == "/" && (answer.flags() & kMarkDefaultDocument) == 0) {
        // No default document: the server's own start page.
        answer.set_flags(answer.flags() | kMarkMemoryBody | kMarkContent | kMarkGenerated);
        answer.set_file_name(kStartPage);
        write_server_page(answer, kRouteStatusOk, arguments.request.get(), kPageShowLink);
        return;
    }
    // A page template is run, never sent as it is.
    if (is_script_file(answer.file_name())) {
        answer.set_flags((answer.flags() & ~kMarkContent) | kMarkPage | kMarkGenerated);
    }
}

// ---- The server's address as the client reaches it

std::string FileHandler::reverse_proxy_base_url(OrvixWebSrv::HttpRequest const& request) {
    std::string base = reverse_proxy_base(request.get_header(kReverseProxyHeader));
    while (base.ends_with('/')) base.pop_back();
    return base;
}

std::string FileHandler::endpoint_scheme_for_port(std::string_view port) {
    Value const endpoints = host_->server_setting("ENDPOINTS");
    ConstValueRef const list(endpoints);
    if (list.type() != ValueType::Vector) return std::string();
    for (uint64_t i = 0; i < list.size(); ++i) {
        ConstValueRef const endpoint = list[i];
        if (endpoint.type() != ValueType::String) continue;
        Http::Url const url = Http::parse_url(endpoint.get_string());
        if (!url.valid || url.scheme.empty()) continue;
        std::string const own = !url.port.empty() ? url.port : Http::is_secure_scheme(url.scheme) ? "443" : "80";
        if (own == port) return url.scheme;
    }
    return std::string();
}

std::string FileHandler::external_url(IOrvixSrvHost const& connection, OrvixWebSrv::HttpRequest const& request,
                                      std::string_view path) {
    std::string base = reverse_proxy_base_url(request);
    if (base.empty()) {
        std::string const host = request.get_header("Host");
        if (host.empty()) return std::string();
        // Written again from its parts, so that the header cannot put anything else into the address.
        Http::Url const parsed = Http::parse_url("//" + host);
        if (!parsed.valid || parsed.host.empty() || !parsed.path.empty() || !parsed.query.empty()) return std::string();
        std::string scheme = endpoint_scheme_for_port(parsed.port);
        if (scheme.empty()) {
            Value const variables = connection.server_variables();
            ConstValueRef const protocol = ConstValueRef(variables)["PROTOCOL"];
            if (protocol.type() == ValueType::String) scheme = protocol.get_string();
        }
        if (scheme.empty()) scheme = "https";
        base = scheme + "://" + Http::host_and_port(parsed);
    }
    base += path.empty() ? std::string_view(request.uri_text()) : path;
    return Http::url_encode(base, false);
}

}  // namespace OrvixSrv
