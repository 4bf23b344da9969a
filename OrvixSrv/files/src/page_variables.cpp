// A page run: the table of page variables that tells a page template about its request, its session and the
// server, and the run through the script listener of the page's extension, with the server page that takes
// the answer's place when the page cannot run.

#include <utility>
#include <vector>

#include "Helper/directory.h"
#include "Helper/path_text.h"
#include "Helper/server_names.h"
#include "Helper/ssl/digests.h"
#include "Helper/string_helper.h"
#include "Helper/time_text.h"
#include "Helper/url.h"
#include "WebSrv/http_request.h"
#include "file_paths.h"
#include "files/file_handler.h"
#include "files/server_page.h"

namespace OrvixSrv {

namespace {

constexpr char kLuaDomain[] = "OrvixLua";
constexpr char kAdministrator[] = "OrvixUserManagement::__SystemAdministrator";
constexpr char kResourcesFolder[] = "ConfigResources";
constexpr int32_t kStatusStarting = 464;
constexpr int32_t kStatusPageFailed = 500;
constexpr char kStartingDescription[] = "Server starting...";

// Gives an empty text for a value of another type, so a missing setting reads like an empty one.
std::string string_member(ConstValueRef value) {
    return value.type() == ValueType::String ? std::string(value.get_string()) : std::string();
}

// The names of the plain files of `folder` with this extension, joined by ";".
std::string joined_files(std::string const& folder, char const* extension) {
    std::vector<std::string> paths;
    File::list_directory(paths, folder, extension, 0, true);
    std::string names;
    // The list holds bare names without the folder, as in "a.css;b.css"; an empty folder gives an
    // empty text.
    for (std::string const& path : paths) {
        if (!names.empty()) names += ';';
        names += File::file_name(path);
    }
    return names;
}

}  // namespace

std::string same_site_text(int32_t setting) {
    // The lower 16 bits alone count: 0x10001 gives 1 and so "Lax". Values other than 0 and 1 are
    // taken as "Strict".
    switch (setting & 0xFFFF) {
    case 0: return "None";
    case 1: return "Lax";
    default: return "Strict";
    }
}

// Starts from the connection's own variables and adds to them; a name set here replaces the
// connection's value. Works without a request as well: headers, method and body are then empty or
// left out.
Value FileHandler::page_variables(RouteArguments const& arguments) {
    IFileHandlerHost& host = *host_;
    OrvixWebSrv::HttpRequest const* const request = arguments.request.get();
    BinaryData const& answer = *arguments.answer;
    auto const header = [request](char const* name) {
        return request != nullptr ? request->get_header(name) : std::string();
    };
    auto const text = [](std::string const& value) { return Value(std::string_view(value)); };

    Value variables = arguments.connection->server_variables();
    // A Map keeps its members when it becomes a Struct. Anything else is replaced by an empty
    // Struct, so that the members below have a place to go.
    if (variables.type() == ValueType::Map) variables.convert(ValueType::Struct);
    if (variables.type() != ValueType::Struct) variables.set_type(ValueType::Struct);
    ObjectView const members = ValueRef(variables).get_object();
    auto const set = [&members](char const* name, Value value) { members.insert_or_update(name, std::move(value)); };

    // Only the proxy's base address, rebuilt from its parts: what else the header carried never reaches a page.
    std::string const proxy = reverse_proxy_base(header(kReverseProxyHeader));
    std::string const protocol = string_member(ConstValueRef(variables)["PROTOCOL"]);
    // Needs both the proxy's address and a known protocol. Otherwise HOST stays as the connection
    // gave it.
    if (!proxy.empty() && !protocol.empty()) {
        set("HOST", text(protocol + "://" + header("Host")));
        set("CUSTOM_REVERSE_PROXY_HOST_URI", text(proxy));
    }
    set("CONTENT_TYPE", text(header("Content-Type")));
    set("CONTENT_LENGTH", text(header("Content-Length")));
    set("USER_AGENT", text(header("User-Agent")));

    Http::Url const url = Http::parse_url(answer.uri());
    // The pointer keeps this state of the settings alive while the document root is looked up in
    // it.
    std::shared_ptr<Settings const> const current = settings();
    set("DOCUMENT_ROOT", text(view_of(current, files_detail::target_path(answer.uri())).resolved.real_root));
    set("REQUEST_URI", text(url.path));
    std::string const method = request != nullptr ? request->method() : std::string();
    set("REQUEST_METHOD", text(Strings::to_upper(method)));
    set("CONFIG_DIRECTORY", text(base_directory_));

    // The state token is derived from the CSRF token by SHA-256. An empty token stays empty; its
    // hash would look like a real one.
    std::string const csrf = host.csrf_token(arguments.context.session());
    set("CSRF_TOKEN", text(csrf));
    set("OAUTH_STATE_TOKEN", text(csrf.empty() ? std::string() : SSL::sha256_hex_of(csrf)));
    set("USERSELECTTYPE", text(std::to_string(host.server_setting("USERSELECTTYPE").get_int32())));
    // Error details in the page need both the setting and the administrator's session. The result
    // is passed as the text "true" or "false", not as a Bool.
    bool const html_errors = host.domain_setting(kLuaDomain, "HTML_ERRORS").get_bool() &&
                             std::string_view(arguments.context.session().user()) == kAdministrator;
    set("HTML_ERRORS", Value(html_errors ? "true" : "false"));
    set("CONFIG_ARRAY_LIMIT", host.domain_setting(kLuaDomain, "CONFIG_PAGE_ARRAY_LIMIT"));
    if (request != nullptr && OrvixWebSrv::HttpRequest::method_type(method) == 1) {
        // The parser leaves one zero byte behind the body it read.
        std::vector<uint8_t> const& body = arguments.request->data();
        std::size_t size = body.size();
        // Takes off one byte at most: a body of "a=1" arrives as 4 bytes and is passed on as 3. An
        // empty body gets a null pointer with size 0.
        if (size > 0 && body[size - 1] == 0) --size;
        set("POST_DATA", Value(Binary{size, size > 0 ? body.data() : nullptr}));
    }
    set("SERVICE", Value(host.is_service()));
    set("SERVICENAME", text(host.service_name()));
    set("IDE_MODE", Value(host.is_ide_mode()));
    set("QUERY_STRING", text(url.query));
    set("SERVER_SOFTWARE", Value(kServerDomain));
    set("SERVER_OPCODE", Value(static_cast<int32_t>(request != nullptr ? request->flags() : 0)));
    set("ENDPOINTS", host.server_setting("ENDPOINTS"));
    set("SESSION_LOCALE", text(arguments.session().locale));

    std::map<std::string, std::string> const query = Http::parse_query(url.query);
    auto const configuration = query.find("Configuration");
    set("CURRENT_CONFIGURATION", text(configuration != query.end() ? configuration->second : "default"));
    // Taken from the path, and used three times: as a variable, for the time of the last
    // configuration change and to find the extension below.
    std::string const domain = page_domain_of(url.path);
    set("CURRENT_DOMAIN", text(domain));
    set("CONFIG_UPDATED", text(Time::timestamp_to_iso8601(host.domain_config_timestamp(domain).nanoseconds())));
    set("AUTO_LOGOFF_MS", text(std::to_string(arguments.session().auto_logoff.milliseconds())));
    Value const same_site = host.server_setting("SAMESITE_ATTRIBUTE");
    // A setting that is not there leaves the variable out, so the page can tell it from "None",
    // which stands for 0.
    if (same_site.type() != ValueType::Null) set("SAME_SITE_ATTR", text(same_site_text(same_site.get_int32())));
    // Framing by another site needs both the IDE mode and a session from a local endpoint.
    bool const local = (arguments.context.session().endpoint_info() & EndpointInfo::Local) != EndpointInfo::None;
    set("CROSS_SITE_FRAME", Value(host.is_ide_mode() && local));
    set("MAX_LOG_ENTRIES", host.domain_setting(kLuaDomain, "LOG_PAGE_MAX_ENTRIES"));
    set("BASE_HMI_URL", host.server_setting("BASE_HMI_URL"));
    set("CUSTOM_CSS", host.server_setting("CUSTOM_CSS"));

    // The page's extension, whose own configuration resources the one page template embeds.
    Value const extensions = host.context_setting(arguments.context, "EXTENSIONS");
    // A path without a domain gives an unbound reference, and the extension's variables are left
    // out.
    ConstValueRef const entry = domain.empty() ? ConstValueRef() : ConstValueRef(extensions)[domain.c_str()];
    if (entry.bound() && entry.type() != ValueType::Null) {
        std::string const name = string_member(entry["NAME"]);
        std::string const directory = host.extension_directory(name, domain, string_member(entry["PATH"]));
        set("EXTENSION_DIR", text(directory));
        std::string const resources = File::combine(directory, kResourcesFolder);
        if (std::string const css = joined_files(resources, "css"); !css.empty()) set("CSS_FILES", text(css));
        if (std::string const js = joined_files(resources, "js"); !js.empty()) set("JS_FILES", text(js));
        // Unlike the two lists above, this variable carries the full path, and the file must be
        // named after the extension: "Abc" needs "Abc.html".
        std::string const html = File::combine(resources, name + ".html");
        if (!name.empty() && File::is_file(html)) set("HTML_FILE", text(html));
    }
    return variables;
}

// Runs the page behind the answer's file name. On an error the answer already holds a complete
// server page, and the return value is UNEXPECTED whatever the cause, so the caller has no body to
// add.
ErrorValue FileHandler::render_page(int32_t page_id, RouteArguments const& arguments) {
    BinaryData& answer = *arguments.answer;
    std::string const path = answer.file_name();
    std::string const extension = File::extension(path);
    OrvixWebSrv::HttpRequest const* const request = arguments.request.get();
    if (!has_script_extension(extension)) {
        // While no extension serves pages of this kind yet, as during the start.
        answer.set_flags(answer.flags() & ~kMarkContent);
        write_server_page(answer, kStatusStarting, request, kPageShowRefresh, kStartingDescription);
        return ErrorValue::UNEXPECTED;
    }
    ErrorValue result = ErrorValue::UNEXPECTED;
    // Building the variables is inside the block too: an exception there ends in the same error
    // page as a failing script.
    try {
        Value variables = page_variables(arguments);
        // Set before the script runs, as the answer is its to fill, and taken back below if the
        // run fails, before the server page is written.
        answer.set_flags(answer.flags() | kMarkContent);
        result = run_script(extension, page_id, arguments.context, arguments.connection.get(), &variables, &answer);
    } catch (std::exception const&) {
        result = ErrorValue::UNEXPECTED;
    }
    if (result == ErrorValue::SUCCESS) return ErrorValue::SUCCESS;
    answer.set_flags(answer.flags() & ~kMarkContent);
    write_server_page(answer, kStatusPageFailed, request);
    return ErrorValue::UNEXPECTED;
}

}  // namespace OrvixSrv
