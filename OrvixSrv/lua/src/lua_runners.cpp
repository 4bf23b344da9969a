// The two runners of a request: a ".lua" script after the WSAPI convention and a ".lp" page rendered by the
// module "wsapi.hmisrv". Both end with send or fail.

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "config_page_data.h"
#include "lua/lua_handler.h"
#include "lua_shared.h"

namespace OrvixLua {

using namespace OrvixSrv;

namespace {

// Used by both runners for load errors, errors raised by the Lua code and answers of the wrong
// shape alike; the message tells them apart.
constexpr int32_t kScriptFailed = 521;
// Answered when a module fails to load and the request turns out to be cancelled, in place of an
// error page.
constexpr int32_t kCancelled = 204;
constexpr int32_t kRedirect = 302;
// The status of a page whose answer names none. kNoPageStatus is for an answer that does have a
// status field, but one that status_of cannot use.
constexpr int32_t kPageStatus = 200;
constexpr int32_t kNoPageStatus = 500;
constexpr char kHtml[] = "text/html";
// Appended to the query of the redirect. It has to name the category that run_page compares with
// kDiagnosticsCategory, or the redirected request would be redirected again.
constexpr char kDiagnosticsParameter[] = "Content=__HMI_DIAG__";
constexpr std::string_view kConfigPrefix = "/Config/";
constexpr std::string_view kExtensionsPrefix = "/Config/Extensions/";
// The configuration pages of their own, which are no domain's settings.
constexpr std::array<std::string_view, 4> kBuiltInPages = {"Client", "Log", "Sessions", "Users"};

// These texts are pushed on top of the stack right before fail is called, in the place where a
// failed lua_pcall leaves its own message.
constexpr char kStatusNotNumber[] = "Lua script status must be a number";
constexpr char kHeadersNotTable[] = "Lua script headers must be a table";
constexpr char kIteratorNotFunction[] = "Lua script response iterator must be a function";
constexpr char kHeaderNameNotString[] = "Lua script header names must be strings";
constexpr char kHeaderValueNotString[] = "Lua script header values must be strings";
constexpr char kEntryNotString[] = "Lua script response entries must be strings";
constexpr char kPageBodyNotTable[] = "Lua response body must be a table";
constexpr char kPageBodyEntryNotString[] = "Lua response body entries must be strings";
constexpr char kPageHeadersNotTable[] = "Lua response headers must be a table";
constexpr char kPageKeyNotString[] = "Lua response fields must use string keys";

// Strings and numbers are the two types lua_tolstring can turn into text. Booleans, nil and tables
// are refused, even a table with a __tostring metamethod.
bool is_text(lua_State* state, int slot) {
    int const type = lua_type(state, slot);
    return type == LUA_TSTRING || type == LUA_TNUMBER;
}

// Callers check the slot with is_text first, since lua_tolstring gives a null pointer for any
// other type.
void append_text(lua_State* state, int slot, std::string& target) {
    // lua_tolstring turns a number in its slot into a string; the slots read here are values, never keys
    // that lua_next still needs.
    size_t length = 0;
    char const* const text = lua_tolstring(state, slot, &length);
    // Appending by length keeps zero bytes inside the text, so binary content comes through whole.
    target.append(text, length);
}

bool has_control_character(std::string_view text) {
    for (char const c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and so count as below
        // 0x20; the cast keeps such text from being taken for control characters.
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

// A Location the browser can only read as this server's own path, below an http(s) proxy prefix: a
// REQUEST_URI of "//host" would be another host, a control character would split the header.
bool is_safe_location(std::string_view prefix, std::string_view uri) {
    // The first character must be a slash and the second neither a slash nor a backslash, because
    // browsers read "/\host" like "//host". "/" alone passes.
    if (uri.size() < 1 || uri[0] != '/' || (uri.size() > 1 && (uri[1] == '/' || uri[1] == '\\'))) return false;
    if (has_control_character(uri) || has_control_character(prefix)) return false;
    // Without a proxy prefix the location is the path alone, which the browser resolves against
    // the host it already talks to.
    if (prefix.empty()) return true;
    return std::string_view(prefix).starts_with("http://") || std::string_view(prefix).starts_with("https://");
}

// Only the settings page of one domain ("/Config/<domain>", "/Config/Extensions/<domain>") can have nothing to
// configure and be sent on to that domain's diagnostics: the login pages, the overview, the built-in pages and
// the project's own pages are what they are whatever their domain's data hold.
bool is_domain_settings_page(std::string_view uri, std::string_view domain) {
    // A domain containing a slash would let a deeper path match: "Extensions/Demo" under the first
    // prefix would fit "/Config/Extensions/Demo".
    if (domain.empty() || domain.find('/') != std::string_view::npos) return false;
    for (std::string_view const page : kBuiltInPages) {
        if (domain == page) return false;
    }
    auto const names = [&](std::string_view prefix) {
        // The length test leaves no room for anything between prefix and domain or after them.
        // "/Config/" has 8 characters and "Demo" 4, so only the 12 characters of "/Config/Demo"
        // match; "/Config/a/Demo" is too long, and so is a URI that still carries a query.
        return uri.size() == prefix.size() + domain.size() && uri.starts_with(prefix) && uri.ends_with(domain);
    };
    return names(kConfigPrefix) || names(kExtensionsPrefix);
}

// The response table's status: a number truncated toward zero; anything else, or a number no status can
// hold, is no status.
int32_t status_of(lua_State* state, int slot) {
    // lua_type is stricter than the lua_isnumber of run_script: the string "404" is no status
    // here.
    if (lua_type(state, slot) != LUA_TNUMBER) return kNoPageStatus;
    double const number = std::trunc(lua_tonumber(state, slot));
    // The condition is written as a negated range so that NaN, for which both comparisons are
    // false, is refused too. 404.9 has become 404 by now, and 3000000000 exceeds the int32_t
    // maximum of 2147483647 and gives kNoPageStatus.
    if (!(number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max())) {
        return kNoPageStatus;
    }
    return static_cast<int32_t>(number);
}

}  // namespace

void LuaHandler::prepare_config_page(std::string const& domain, std::map<std::string, std::string>& parameters) {
    init_config_page(domain, parameters);
}

void LuaHandler::load_config_schema(std::string const& domain) { load_domain_schema(domain); }

// Loads "wsapi.common", runs the script file and calls the "run" function of the table it returns.
// That call yields a status, a headers table and an iterator for the body. A missing state or
// variable returns an error code directly; failures from the module onward go through send or
// fail.
ErrorValue LuaHandler::run_script(IOrvixSrvHost* connection, IBinaryData* response) {
    lua_State* const state = state_;
    if (state == nullptr) return ErrorValue::UNEXPECTED;
    ConstValueRef const variables(variables_);
    if (!is_string(variables["CONFIG_DIRECTORY"])) return ErrorValue::INVALID_FIELD;
    if (require("wsapi.common") != ErrorValue::SUCCESS) {
        // When the request was cancelled, the failed load is not reported as a script error, and
        // no page is written.
        if (cancelled()) return send(kCancelled, connection, response);
        write_error_page(response, kScriptFailed);
        return send(kScriptFailed, connection, response);
    }
    // A successful require leaves the module's value on top of the stack.
    if (!lua_istable(state, -1)) return fail(connection, response, kScriptFailed);
    ConstValueRef const file = variables["SCRIPT_FILENAME"];
    if (!is_string(file)) return ErrorValue::INVALID_FIELD;

    luaL_checkstack(state, 8, nullptr);
    // The module table is on top here, and the script's results are counted from this level. With
    // base 1, one returned value makes the top 2 and is accepted, while none leaves it at 1 and
    // two make it 3.
    int const base = lua_gettop(state);
    if (luaL_loadfilex(state, file.get_string(), kTextOnly) != LUA_OK) return fail(connection, response, kScriptFailed);
    if (lua_pcall(state, 0, LUA_MULTRET, 0) != LUA_OK) return fail(connection, response, kScriptFailed);
    // An application is exactly one returned table; none or several are refused without a page of their
    // own, the stack back at the module table, which is no message.
    if (lua_gettop(state) != base + 1) {
        lua_settop(state, base);
        return fail(connection, response, kScriptFailed);
    }
    int const application = lua_gettop(state);
    if (!lua_istable(state, application)) return fail(connection, response, kScriptFailed);
    lua_getfield(state, application, "run");
    if (!lua_isfunction(state, -1)) return fail(connection, response, kScriptFailed);
    push_environment();
    // run gets the environment as its only argument. Lua pads missing results with nil, so the
    // three slots below exist even if run returns less, and the type checks then catch the nil.
    if (lua_pcall(state, 1, 3, 0) != LUA_OK) return fail(connection, response, kScriptFailed);
    int const status_slot = lua_gettop(state) - 2;
    int const headers_slot = status_slot + 1;
    int const iterator_slot = status_slot + 2;

    // lua_isnumber also takes a string that converts to a number, so "200" is a valid status.
    if (!lua_isnumber(state, status_slot)) {
        lua_pushstring(state, kStatusNotNumber);
        return fail(connection, response, kScriptFailed);
    }
    lua_Integer const status = lua_tointegerx(state, status_slot, nullptr);
    if (!lua_istable(state, headers_slot)) {
        lua_pushstring(state, kHeadersNotTable);
        return fail(connection, response, kScriptFailed);
    }
    if (!lua_isfunction(state, iterator_slot)) {
        lua_pushstring(state, kIteratorNotFunction);
        return fail(connection, response, kScriptFailed);
    }

    lua_pushnil(state);
    while (lua_next(state, headers_slot) != 0) {
        // The key is tested for a true string and not for mere convertibility, because
        // lua_tostring on a number key would change it in place and confuse the next lua_next.
        if (lua_type(state, -2) != LUA_TSTRING) {
            lua_pushstring(state, kHeaderNameNotString);
            return fail(connection, response, kScriptFailed);
        }
        if (lua_type(state, -1) != LUA_TSTRING) {
            lua_pushstring(state, kHeaderValueNotString);
            return fail(connection, response, kScriptFailed);
        }
        // Headers are set as they are read, so those already passed on stay in the response if a
        // later entry is refused.
        response->set_header(lua_tostring(state, -2), lua_tostring(state, -1));
        // Removes the value only; the key has to stay on top, since lua_next continues from it.
        lua_pop(state, 1);
    }

    std::string body;
    // Calls the iterator until it returns nil. An empty string adds nothing and does not end the
    // body, and false is refused as an entry rather than taken as the end.
    for (;;) {
        // lua_pcall consumes the function it calls, so each round works on a fresh copy of the
        // iterator.
        lua_pushvalue(state, iterator_slot);
        if (lua_pcall(state, 0, 1, 0) != LUA_OK) return fail(connection, response, kScriptFailed);
        if (lua_isnil(state, -1)) {
            lua_pop(state, 1);
            break;
        }
        if (!is_text(state, -1)) {
            lua_pushstring(state, kEntryNotString);
            return fail(connection, response, kScriptFailed);
        }
        append_text(state, -1, body);
        lua_pop(state, 1);
    }
    if (!body.empty()) response->set_data(body.size(), body.data());
    // A status that int32_t cannot hold is answered as 0, where a page would get kNoPageStatus
    // from status_of: 2147483648 is one too large and becomes 0.
    int32_t const answered =
        status >= std::numeric_limits<int32_t>::min() && status <= std::numeric_limits<int32_t>::max()
            ? static_cast<int32_t>(status)
            : 0;
    return send(answered, connection, response);
}

// Returns true once the Location header is set and the caller should answer with a redirect; on
// false the response is untouched and the page is rendered as usual. It relies on the fields that
// prepare_config_page has just filled.
bool LuaHandler::redirect_to_diagnostics(IBinaryData* response) {
    // Nothing to configure: the preparation found no configuration data, no content and no diagnostics.
    if (!data.empty() || !content_table.empty() || !diagnostics_schema.empty()) return false;
    ConstValueRef const variables(variables_);
    ConstValueRef const proxy = variables["CUSTOM_REVERSE_PROXY_HOST_URI"];
    ConstValueRef const uri = variables["REQUEST_URI"];
    ConstValueRef const domain = variables["CURRENT_DOMAIN"];
    ConstValueRef const query = variables["QUERY_STRING"];
    std::string const prefix = is_string(proxy) ? proxy.get_string() : std::string();
    // A missing REQUEST_URI becomes an empty path, which is_domain_settings_page refuses, so no
    // redirect is built from it.
    std::string const path = is_string(uri) ? uri.get_string() : std::string();
    if (!is_domain_settings_page(path, is_string(domain) ? domain.get_string() : "")) return false;
    // The page's own parameters go along: the diagnostics content is asked for in addition to them.
    std::string const parameters = is_string(query) ? query.get_string() : std::string();
    // The query text goes into the same header, so it is tested for control characters as well.
    if (!is_safe_location(prefix, path) || has_control_character(parameters)) return false;
    // The path cannot contain a query, having passed the exact length test, so the "?" is added
    // here. "/Config/Demo" with "a=1" becomes "/Config/Demo?a=1&Content=__HMI_DIAG__"; with no
    // parameters the "&" is left out too.
    std::string const location =
        prefix + path + "?" + (parameters.empty() ? parameters : parameters + "&") + kDiagnosticsParameter;
    response->set_header("Location", location.c_str());
    return true;
}

// Prepares the owner's data for a configuration page, possibly ending in a redirect, then calls
// "run" of the module "wsapi.hmisrv" and turns the table it returns into the response. Unlike
// run_script it loads no script file itself; the module gets the environment and does the
// rendering.
ErrorValue LuaHandler::run_page(IOrvixSrvHost* connection, IBinaryData* response) {
    lua_State* const state = state_;
    if (state == nullptr) return ErrorValue::UNEXPECTED;
    // Both flags are members and outlive a single run, so they are cleared before the preparation
    // below.
    general_definitions_requested = false;
    namespaces_registered = false;

    ConstValueRef const variables(variables_);
    ConstValueRef const domain = variables["CURRENT_DOMAIN"];
    if (is_string(domain) && is_string(variables["CURRENT_CONFIGURATION"])) {
        ConstValueRef const query = variables["QUERY_STRING"];
        std::map<std::string, std::string> parameters =
            Http::parse_query(is_string(query) ? query.get_string() : std::string());
        ConstValueRef const method = variables["REQUEST_METHOD"];
        // Indexing the map adds an empty entry for a missing name, so a GET without "method"
        // passes this test. A GET that names a method skips the preparation.
        if (is_string(method) && std::string_view(method.get_string()) == "GET" && parameters["method"].empty()) {
            // Has to run before redirect_to_diagnostics, which judges by the data, content table
            // and diagnostics schema found here. HideNav=false keeps the page from being
            // redirected, whatever was found.
            prepare_config_page(domain.get_string(), parameters);
            // A page already asked for its diagnostics content is shown, not sent there again.
            if (parameters["HideNav"] != "false" && parameters["Content"] != kDiagnosticsCategory &&
                redirect_to_diagnostics(response)) {
                // No message of the page's own on the stack, so no error page either.
                lua_settop(state, 0);
                // The Location header is already in the response, so only the status is still to
                // be given.
                return fail(connection, response, kRedirect);
            }
        } else if (parameters["method"] == "SubContent") {
            // For "SubContent" only the schema is loaded, without page data and without a
            // redirect, whatever the request method is.
            load_config_schema(domain.get_string());
        }
    }

    // Set before anything can fail, so that an error page written below is HTML as well. A
    // "Content-Type" header from the page replaces it at the end.
    response->set_content_type(kHtml);
    if (!is_string(variables["CONFIG_DIRECTORY"])) return ErrorValue::INVALID_FIELD;
    if (require("wsapi.hmisrv") != ErrorValue::SUCCESS) {
        if (cancelled()) return send(kCancelled, connection, response);
        write_error_page(response, kScriptFailed);
        return send(kScriptFailed, connection, response);
    }
    luaL_checkstack(state, 8, nullptr);
    if (!lua_istable(state, -1)) return fail(connection, response, kScriptFailed);
    lua_getfield(state, -1, "run");
    if (!lua_isfunction(state, -1)) return fail(connection, response, kScriptFailed);
    push_environment();
    if (lua_pcall(state, 1, 1, 0) != LUA_OK) return fail(connection, response, kScriptFailed);

    int32_t status = kPageStatus;
    bool use_error_template = false;
    std::string content_type;
    std::string body;
    int const table = lua_gettop(state);
    // A result that is no table is not an error: the response goes out with kPageStatus and
    // without a body from the page.
    if (lua_istable(state, table)) {
        lua_pushnil(state);
        while (lua_next(state, table) != 0) {
            if (lua_type(state, -2) != LUA_TSTRING) {
                lua_pushstring(state, kPageKeyNotString);
                return fail(connection, response, kScriptFailed);
            }
            std::string_view const field = lua_tostring(state, -2);
            // Kept as an absolute index, because the nested loops push keys and values and a
            // negative index would then point elsewhere.
            int const value = lua_gettop(state);
            if (field == "body") {
                if (!lua_istable(state, value)) {
                    lua_pushstring(state, kPageBodyNotTable);
                    return fail(connection, response, kScriptFailed);
                }
                lua_pushnil(state);
                while (lua_next(state, value) != 0) {
                    if (!is_text(state, -1)) {
                        lua_pushstring(state, kPageBodyEntryNotString);
                        return fail(connection, response, kScriptFailed);
                    }
                    append_text(state, -1, body);
                    lua_pop(state, 1);
                }
            } else if (field == "headers") {
                if (!lua_istable(state, value)) {
                    lua_pushstring(state, kPageHeadersNotTable);
                    return fail(connection, response, kScriptFailed);
                }
                lua_pushnil(state);
                while (lua_next(state, value) != 0) {
                    // Entries with another kind of key or value are skipped here, whereas
                    // run_script refuses the whole answer. Numbers are accepted as values, so a
                    // Content-Length may be given as one.
                    if (lua_type(state, -2) == LUA_TSTRING && is_text(state, -1)) {
                        std::string header_value;
                        append_text(state, -1, header_value);
                        char const* const name = lua_tostring(state, -2);
                        response->set_header(name, header_value.c_str());
                        // The name is compared exactly: "content-type" in lower case is set as a
                        // header but does not change the response's content type.
                        if (std::string_view(name) == "Content-Type") content_type = header_value;
                    }
                    lua_pop(state, 1);
                }
            } else if (field == "status") {
                status = status_of(state, value);
            } else if (field == "useerrortemplate") {
                // A value that is no boolean is ignored and leaves the earlier setting in place.
                if (lua_isboolean(state, value)) use_error_template = lua_toboolean(state, value) != 0;
            }
            // Drops the value and whatever the branch left above it. With value at slot 5 the top
            // becomes 4, the key from which lua_next continues.
            lua_settop(state, value - 1);
        }
    }

    if (!body.empty()) response->set_data(body.size(), body.data());
    // Has to come before set_output_name, which derives the file extension from the content type.
    if (!content_type.empty()) response->set_content_type(content_type);
    set_output_name(response);
    // The flag is added to those already set, so the others are kept.
    if (use_error_template) response->set_flags(response->flags() | kUseErrorTemplate);
    return send(status, connection, response);
}

// Gives the output file an extension that fits the content type. Types are matched by their
// beginning, so "text/html; charset=utf-8" counts as HTML, and a type not listed falls back to
// "html".
void LuaHandler::set_output_name(IBinaryData* response) {
    std::string const& type = response->content_type();
    char const* extension = "html";
    if (std::string_view(type).starts_with("text/html")) {
        extension = "html";
    } else if (std::string_view(type).starts_with("text/xml")) {
        extension = "xml";
    } else if (std::string_view(type).starts_with("application/json")) {
        extension = "json";
    }
    std::string name = response->file_name();
    // The query is cut off first, then the page extension: "Page.lp?x=1" becomes "Page.lp", then
    // "Page", and ends as "Page.html" for an HTML response.
    Strings::truncate_at(name, "?");
    Strings::truncate_at(name, ".lp");
    name += ".";
    name += extension;
    response->set_file_name(std::move(name));
}

}  // namespace OrvixLua
