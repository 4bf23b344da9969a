#include "lua_extension.h"

#include <map>
#include <string>

#include "Helper/path_text.h"
#include "Helper/server_names.h"
#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "WebSrv/internal_host.h"
#include "lua/lua_answer.h"
#include "lua/lua_state_registry.h"
#include "script_file_cache.h"
#include "script_runtime.h"

namespace OrvixLua {

using OrvixSrv::Context;
using OrvixSrv::ErrorValue;
using OrvixSrv::ResultPair;
using OrvixSrv::Value;

namespace {

constexpr char kFriendlyName[] = "Lua";
constexpr char kScriptTimeoutKey[] = "SCRIPT_TIMEOUT";
constexpr char kHtmlErrorsKey[] = "HTML_ERRORS";
constexpr char kExtensionsKey[] = "EXTENSIONS";
using OrvixSrv::kServerDomain;
// The partial requests of the configuration pages are all answered by this one snippet.
constexpr char kConfigSnippet[] = "lp_snippets/config_snippet.lp";
// The configuration pages ask for English texts when they are shown without their navigation.
constexpr char kHideNavigation[] = "HideNav";
constexpr char kNavigationLocale[] = "en";
constexpr char const* kScriptNameVariables[] = {"SCRIPT_FILENAME", "PATH_TRANSLATED", "SCRIPT_NAME"};

std::string text_of(OrvixSrv::ConstValueRef variables, char const* name) {
    OrvixSrv::ConstValueRef const member = variables[name];
    return member.type() == OrvixSrv::ValueType::String ? member.get_string() : std::string();
}

// The script the request runs: the requested file, or the snippet for the pages' partial requests.
std::string script_name(std::string requested, OrvixSrv::ConstValueRef variables) {
    std::map<std::string, std::string> const parameters =
        OrvixSrv::Http::parse_query(text_of(variables, "QUERY_STRING"));
    auto const found = parameters.find("method");
    std::string const method = found != parameters.end() ? found->second : std::string();
    std::string const request_method = text_of(variables, "REQUEST_METHOD");
    if (request_method == "POST" && (method == "Certificate" || method == "Diagnostics")) return kConfigSnippet;
    if (request_method == "GET" && (method == "ExtensionState" || method == "SubContent")) return kConfigSnippet;
    return requested;
}

}  // namespace

OrvixSrv::IInternalHost* internal_host_of(OrvixSrv::IOrvixSrvExtHost* host) {
    return dynamic_cast<OrvixSrv::IInternalHost*>(host);
}

OrvixLua::OrvixLua(OrvixSrv::IOrvixSrvExtHost* host) : host_(host) {}

OrvixLua::~OrvixLua() = default;

ResultPair OrvixLua::init(Context const& context, OrvixSrv::Value const&) {
    context_ = context;
    // A refused display name leaves the domain's own name in place; the extension works all the same.
    host_->set_friendly_name(context, kFriendlyName);
    // Without the registration the file handler never calls the extension, so its refusal is the result.
    return ResultPair(
        host_->register_listener(context, static_cast<OrvixSrv::IOrvixSrvScriptListener*>(this), nullptr, nullptr));
}

OrvixSrv::String OrvixLua::error_string(ErrorValue) { return OrvixSrv::String(); }

OrvixSrv::ListenerType OrvixLua::type() const { return OrvixSrv::ListenerType::Script; }

ErrorValue OrvixLua::cancel(Context const& context) { return cancel_running_script(context); }

ErrorValue OrvixLua::execute(Context const& context, OrvixSrv::IOrvixSrvHost* connection, OrvixSrv::ValueRef variables,
                             OrvixSrv::IBinaryData* response) {
    ScriptRequest request;
    request.context = context;

    ScriptFileCache& cache = ScriptFileCache::instance();
    // Tried again by every request while the archive gives nothing.
    if (cache.empty()) load_data_archive(cache, variables);
    Context server = context_;
    server.set_domain(kServerDomain);
    Value const extensions = host_->get_config_value(server, kExtensionsKey);
    refresh_domain_files(cache, extensions, variables);

    OrvixSrv::ConstValueRef const query = variables["QUERY_STRING"];
    if (query.type() == OrvixSrv::ValueType::String &&
        OrvixSrv::Strings::contains(query.get_string(), kHideNavigation)) {
        request.context.session().set_locale(kNavigationLocale);
    }

    std::string const& requested = response->file_name();
    std::string const name = script_name(requested, variables);
    if (variables.type() != OrvixSrv::ValueType::Map && variables.type() != OrvixSrv::ValueType::Struct) {
        variables.set_type(OrvixSrv::ValueType::Map);
    }
    OrvixSrv::ObjectView const members = variables.get_object();
    // Replaced, not only inserted: the runner runs what these name.
    for (char const* variable : kScriptNameVariables) members.insert_or_update(variable, Value(name.c_str()));

    request.html_errors = host_->get_config_value(context_, kHtmlErrorsKey).get_bool();

    // The runner is chosen by the requested file, whatever script runs: "x.min.lua" is of type "min.lua".
    std::string const type = OrvixSrv::Strings::to_lower(OrvixSrv::File::extension(requested));
    if (type == "lp") {
        request.kind = ScriptKind::Page;
    } else if (type == "lua") {
        request.kind = ScriptKind::Script;
    } else {
        send_unanswered(connection, response, variables, request.context.session());
        return ErrorValue::INVALID_TYPE;
    }
    request.host = host_;
    request.internal_host = internal_host_of(host_);
    request.connection = connection;
    request.variables = variables;
    request.response = response;
    ErrorValue const result = run_script_request(request);
    // A request left without an answer would keep its client waiting until the connection times out.
    if (result == ErrorValue::INVALID_FIELD)
        send_unanswered(connection, response, variables, request.context.session());
    return result;
}

OrvixSrv::Timespan OrvixLua::timeout() { return host_->get_config_value(context_, kScriptTimeoutKey).get_timespan(); }

}  // namespace OrvixLua
