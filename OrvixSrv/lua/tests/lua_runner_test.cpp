// The page runner's steps before any Lua runs: the configuration page preparation, the redirect to the
// diagnostics content and the checks that keep its Location on this server; and the name a rendered page is
// delivered under.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Helper/binary_data.h"
#include "json_values.h"
#include "lua/lua_handler.h"
#include "null_connection.h"
#include "recording_host.h"

namespace OrvixLua {
namespace {

using OrvixSrv::BinaryData;
using OrvixSrv::ConstValueRef;
using OrvixSrv::Context;
using OrvixSrv::ErrorValue;
using OrvixSrv::Value;

// Takes the responses that a page run sends and counts them without passing them on. The tests
// give it to run_page together with a PreparedHandler and an empty response, and afterwards read
// the returned error value, the response's headers and status, and this count. One send means that
// the runner answered with a redirect, none that the page went on.
class CountingConnection : public OrvixSrv::Testing::NullConnection {
public:
    CountingConnection() : NullConnection(4, "session-4") {}
    using NullConnection::send_response;
    // An override hides the other overloads of the same name in the base class, which is why the
    // using declaration above brings them back. Returning 0 lets the run end with SUCCESS after a
    // redirect.
    int send_response(OrvixSrv::IBinaryData&, OrvixSrv::Session const&, uint32_t,
                      std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback>) override {
        ++sends;
        return 0;
    }
    int sends = 0;
};

// A handler whose page preparation is the test's: it found nothing to configure unless told otherwise.
class PreparedHandler : public LuaHandler {
public:
    // The two null pointers leave out the function that opens the Lua module, which these tests do
    // not need as their runs end before any page script. The handler gets the variables by
    // pointer, so the caller keeps them alive.
    PreparedHandler(OrvixSrv::IOrvixSrvExtHost* host, ConstValueRef const* variables, bool with_data)
        : LuaHandler(host, variables, Context(), false, nullptr, nullptr), with_data_(with_data) {}

    // Notes the domain and, if the test asked for it, gives the page data. Data left unset is what
    // the runner takes as nothing to configure, the condition for the redirect.
    void prepare_config_page(std::string const& domain, std::map<std::string, std::string>&) override {
        prepared_for = domain;
        if (with_data_) data = OrvixSrv::Testing::json_value(R"({"A": 1})");
    }
    void load_config_schema(std::string const& domain) override { schema_loaded_for = domain; }

    // Stays empty until prepare_config_page runs. A test that wants to know whether it ran
    // therefore needs a domain that is not empty, such as D.
    std::string prepared_for;
    std::string schema_loaded_for;

private:
    bool with_data_;
};

// Missing headers, a missing Location and one that is not a string give the same empty text, which
// is how the cases write "no redirect". The value has to be bound before its type is asked for.
std::string location_of(BinaryData const& response) {
    if (!response.headers()) return "";
    ConstValueRef const location = ConstValueRef(*response.headers())["Location"];
    return location.bound() && location.type() == OrvixSrv::ValueType::String ? location.get_string() : "";
}

// The Location is built from the proxy's base address if there is one, the request path, the
// page's own query and then Content=__HMI_DIAG__, joined by "?" or "&". A request that carries
// this Content already is not redirected; otherwise the redirect would lead back to itself without
// end.
TEST(LuaRunner, a_page_with_nothing_to_configure_redirects_only_to_a_path_of_this_server) {
    struct Case {
        char const* variables;  // merged over a GET of domain D without CONFIG_DIRECTORY
        bool with_data;
        char const* location;  // empty: no redirect, the page goes on and misses its CONFIG_DIRECTORY
    };
    // The path has to end in the domain itself directly below /Config/ or /Config/Extensions/, so
    // neither /Config/DD nor /Config/Log/D passes for D. The raw strings hold JSON escapes, so
    // \r\n and \t reach the runner as real control characters; a line break in a Location would
    // begin another header line.
    Case const cases[] = {
        {R"({"REQUEST_URI": "/Config/Extensions/D"})", false, "/Config/Extensions/D?Content=__HMI_DIAG__"},
        {R"({"REQUEST_URI": "/Config/D"})", false, "/Config/D?Content=__HMI_DIAG__"},
        {R"({"REQUEST_URI": "/Config/D", "CUSTOM_REVERSE_PROXY_HOST_URI": "https://proxy.example/base"})", false,
         "https://proxy.example/base/Config/D?Content=__HMI_DIAG__"},
        // The page's own parameters stay.
        {R"({"REQUEST_URI": "/Config/D", "QUERY_STRING": "HideNav=true"})", false,
         "/Config/D?HideNav=true&Content=__HMI_DIAG__"},
        {R"({"REQUEST_URI": "/Config/D", "QUERY_STRING": "HideNav=false"})", false, ""},
        {R"({"REQUEST_URI": "/Config/D", "QUERY_STRING": "Content=__HMI_DIAG__"})", false, ""},
        {R"({"REQUEST_URI": "/Config/D"})", true, ""},
        // Only a domain's settings page: the login page, the overview, the built-in and the project's pages
        // are never sent on, whatever their domain holds.
        {R"({"REQUEST_URI": "/Login", "CURRENT_DOMAIN": "/Login", "QUERY_STRING": "Location=%2F"})", false, ""},
        {R"({"REQUEST_URI": "/Config/", "CURRENT_DOMAIN": ""})", false, ""},
        {R"({"REQUEST_URI": "/Config/Log", "CURRENT_DOMAIN": "Log"})", false, ""},
        {R"({"REQUEST_URI": "/Config/Extensions/Sessions", "CURRENT_DOMAIN": "Sessions"})", false, ""},
        {R"({"REQUEST_URI": "/Config/Users", "CURRENT_DOMAIN": "Users"})", false, ""},
        {R"({"REQUEST_URI": "/index.lp", "CURRENT_DOMAIN": "/index.lp"})", false, ""},
        {R"({"REQUEST_URI": "/Config/DD"})", false, ""},
        {R"({"REQUEST_URI": "/Config/Log/D"})", false, ""},
        {R"({"REQUEST_URI": "/Config/D", "QUERY_STRING": "a=1\r\nSet-Cookie: x=1"})", false, ""},
        {R"({"REQUEST_URI": "/Config/D", "CUSTOM_REVERSE_PROXY_HOST_URI": "javascript:alert(1)//"})", false, ""},
        {R"({"REQUEST_URI": "/Config/D", "CUSTOM_REVERSE_PROXY_HOST_URI": "https://p.example\t"})", false, ""},
    };
    OrvixSrv::Testing::RecordingHost host;
    for (Case const& c : cases) {
        Value variables = OrvixSrv::Testing::json_value(
            R"({"REQUEST_METHOD": "GET", "SERVER_OPCODE": 1, "CURRENT_DOMAIN": "D", "CURRENT_CONFIGURATION": "c"})");
        Value const extra = OrvixSrv::Testing::json_value(c.variables);
        // insert_or_update lets a row replace a base variable, as the /Login row does with
        // CURRENT_DOMAIN, as well as add new ones.
        for (auto it = extra.get_object().begin(); it != extra.get_object().end(); ++it) {
            variables.get_object().insert_or_update(it.name(), Value(*it));
        }
        ConstValueRef const view(variables);
        // Handler, connection and response are new for each row, so the recorded domain, the count
        // and the headers cannot come from the row before. The variables and their view are
        // declared earlier in the loop body and outlive the handler.
        PreparedHandler handler(&host, &view, c.with_data);
        CountingConnection connection;
        BinaryData response;
        response.set_file_name("Default.lp");
        ErrorValue const result = handler.run_page(&connection, &response);
        // The preparation runs in every row, also for pages that are not redirected, because its
        // outcome is part of the decision.
        EXPECT_EQ(handler.prepared_for, std::string(ConstValueRef(variables)["CURRENT_DOMAIN"].get_string()))
            << c.variables;
        EXPECT_EQ(location_of(response), c.location) << c.variables;
        if (*c.location != '\0') {
            EXPECT_EQ(result, ErrorValue::SUCCESS) << c.variables;
            EXPECT_EQ(response.status_code(), 302) << c.variables;
            EXPECT_EQ(connection.sends, 1) << c.variables;
        } else {
            // INVALID_FIELD comes from the missing CONFIG_DIRECTORY, so it shows that the run got
            // past the redirect step.
            EXPECT_EQ(result, ErrorValue::INVALID_FIELD) << c.variables;
            EXPECT_EQ(connection.sends, 0) << c.variables;
        }
    }
}

TEST(LuaRunner, only_a_get_without_method_prepares_the_page_and_subcontent_loads_the_schema) {
    struct Case {
        char const* method;
        char const* query;
        bool prepared;
        bool schema;
    };
    // The value of "method" is compared with its case: "subcontent" counts as a method, so the
    // page is not prepared, but it is not SubContent either, so no schema is loaded. SubContent
    // loads the schema for GET and POST alike.
    Case const cases[] = {
        {"GET", "", true, false},
        {"POST", "", false, false},
        {"GET", "method=SubContent", false, true},
        {"POST", "method=SubContent", false, true},
        {"GET", "method=subcontent", false, false},
    };
    OrvixSrv::Testing::RecordingHost host;
    for (Case const& c : cases) {
        Value variables = OrvixSrv::Testing::json_value(R"({"CURRENT_DOMAIN": "D", "CURRENT_CONFIGURATION": "c"})");
        variables.get_object().insert("REQUEST_METHOD", Value(c.method));
        variables.get_object().insert("QUERY_STRING", Value(c.query));
        ConstValueRef const view(variables);
        // The data given here keeps the plain GET from being a page with nothing to configure.
        PreparedHandler handler(&host, &view, true);
        CountingConnection connection;
        BinaryData response;
        EXPECT_EQ(handler.run_page(&connection, &response), ErrorValue::INVALID_FIELD);
        EXPECT_EQ(!handler.prepared_for.empty(), c.prepared) << c.method << " " << c.query;
        EXPECT_EQ(!handler.schema_loaded_for.empty(), c.schema) << c.method << " " << c.query;
        // The content type is in place even though the run failed, so it is set before the check
        // that fails.
        EXPECT_EQ(response.content_type(), "text/html");
    }
}

TEST(LuaRunner, a_rendered_page_is_delivered_under_the_type_of_its_content) {
    struct Case {
        char const* content_type;
        char const* file;
        char const* name;
    };
    // In "dir/x.lp.bak?q.lp" everything from the first ".lp" on is replaced, which leaves "dir/x"
    // plus the new extension. Parameters after the type, such as the charset, do not matter. A
    // type without an extension of its own, or one in another case such as "Text/XML", falls back
    // to "html".
    Case const cases[] = {
        {"application/json; charset=utf-8", "Default.lp", "Default.json"},
        {"text/xml", "a.lp?x=1", "a.xml"},
        {"text/html", "dir/x.lp.bak?q.lp", "dir/x.html"},
        {"image/png", "p.lp", "p.html"},
        {"Text/XML", "p.lp", "p.html"},
    };
    for (Case const& c : cases) {
        BinaryData response;
        response.set_content_type(c.content_type);
        response.set_file_name(c.file);
        // Changes the file name in place and derives it from the content type, so both have to be
        // set on the response first.
        LuaHandler::set_output_name(&response);
        EXPECT_EQ(response.file_name(), c.name) << c.content_type << " " << c.file;
    }
}

}  // namespace
}  // namespace OrvixLua
