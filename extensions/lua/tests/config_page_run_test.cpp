// A configuration page run by the extension library as the server loads it: the page preparation gives the
// page its schema, data and categories from the server's answers, a page with nothing to configure is sent to
// the diagnostics, and the module's lookups reach the host's server-internal face from inside the plug-in.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Helper/binary_data.h"
#include "json_values.h"
#include "lua_test_host.h"
#include "null_connection.h"
#include "page_archive.h"

namespace OrvixLua::Testing {
namespace {

using OrvixSrv::BinaryData;
using OrvixSrv::Command;
using OrvixSrv::ConstValueRef;
using OrvixSrv::IBinaryData;
using OrvixSrv::Testing::json_value;

struct SentPage {
    int32_t status = 0;
    std::string body;
};

// Keeps a copy of the status and body of each answer, in the order of sending, so that a test can
// count the answers and look at them after the run.
class PageConnection : public OrvixSrv::Testing::NullConnection {
public:
    // The same socket and session id as the caller of the fixture, so connection and context
    // describe one client.
    PageConnection() : NullConnection(21, "session-21") {}
    using NullConnection::send_response;
    // Declaring this override would hide any other send_response of the base, hence the using
    // declaration above it.
    int send_response(IBinaryData& answer, OrvixSrv::Session const&, uint32_t,
                      std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback>) override {
        auto* const data = answer.binary_data();
        // The body is copied into a string because the answer belongs to the caller and may change
        // after this call.
        sent.push_back({data->status_code(), std::string(data->body().begin(), data->body().end())});
        return 0;
    }
    std::vector<SentPage> sent;
};

// Answers commands by their name and the "symbol" of their write value; anything else is an unknown symbol.
class ServerAnswers : public LuaTestHost {
public:
    // The call itself succeeds in either case; a symbol that has no answer is reported on the
    // command, as its server result.
    ErrorValue exec(Context const&, Command* command) override {
        std::string key = command->name();
        ConstValueRef const symbol = command->write_value()["symbol"];
        // A GetSchema command whose write value has the symbol "Dom.Config" gets the key
        // "GetSchema Dom.Config"; a command without a text there, such as a plain read of
        // "Dom.Config", is looked up by its name alone.
        if (symbol.bound() && symbol.type() == OrvixSrv::ValueType::String)
            key += std::string(" ") + symbol.get_string();
        // Noted before the lookup, so questions that get no answer show up in the list as well.
        asked.push_back(key);
        auto const found = answers.find(key);
        if (found == answers.end()) {
            command->set_server_result(ErrorValue::INVALID_SYMBOL);
        } else {
            command->set_read_value(found->second);
        }
        return ErrorValue::SUCCESS;
    }
    // A recognisable text made from the name: a body with "text of x" in it proves that x was
    // localized through the host.
    OrvixSrv::String localize(Context const&, OrvixSrv::ILocalizable* text) override {
        return OrvixSrv::String((std::string("text of ") + text->name()).c_str());
    }
    std::map<std::string, Value> answers;
    std::vector<std::string> asked;
};

class ConfigPageRun : public ::testing::Test {
protected:
    // A fatal assertion returns from its function and cannot be used in a constructor, so failures
    // are only noted here and a null extension is stepped around. That is why each test asserts
    // the listener before it uses it.
    ConfigPageRun() : loaded(&host) {
        EXPECT_NE(loaded.extension, nullptr);
        if (loaded.extension != nullptr) {
            EXPECT_EQ(loaded.extension->init(domain_context(kLuaDomain), Value()).result(), ErrorValue::SUCCESS);
        }
        listener = LoadedExtension::script_listener(host);
        caller.set_domain(kLuaDomain);
        caller.session().set_socket_id(21);
        caller.session().set_id("session-21");
        caller.session().set_locale("en");
    }

    // A GET of the domain's configuration page with the query, running source.
    ErrorValue run_page(std::string const& query, std::string const& source, BinaryData& response) {
        // The ".lp" ending makes this a page request; the query and the page source travel in the
        // variables instead.
        response.set_file_name("Default.lp");
        Value request = json_value(R"({"REQUEST_METHOD": "GET", "SERVER_OPCODE": 1, "CURRENT_DOMAIN": "Dom",
                                       "CURRENT_CONFIGURATION": "default", "REQUEST_URI": "/Config/Extensions/Dom"})");
        // Needed for the run to start: without a CONFIG_DIRECTORY execute answers INVALID_FIELD.
        request.get_object().insert("CONFIG_DIRECTORY", Value(config_directory().string().c_str()));
        request.get_object().insert("QUERY_STRING", Value(query.c_str()));
        request.get_object().insert("PAGE_SOURCE", Value(source.c_str()));
        return listener->execute(caller, &connection, request, &response);
    }

    // The host stands before the loaded extension because the extension is created with its
    // address; members are destroyed in reverse order, so the host also outlives it.
    ServerAnswers host;
    LoadedExtension loaded;
    OrvixSrv::IOrvixSrvScriptListener* listener = nullptr;
    PageConnection connection;
    Context caller;
};

TEST_F(ConfigPageRun, the_page_gets_the_properties_and_data_of_its_category) {
    ASSERT_NE(listener, nullptr);
    // Two properties in two categories, so that the filter has something to leave out.
    host.answers["GetSchema Dom.Config"] = json_value(R"({"properties": {
        "A": {"type": "string", "category": "Cat1"}, "B": {"type": "string", "category": "Cat2"}}})");
    host.answers["Dom.Config"] = json_value(R"({"A": "a", "B": "b"})");
    BinaryData response;
    EXPECT_EQ(run_page("Content=Cat1",
                       "return { body = { g_current_category, '|', table.concat(g_content_table, ','), '|', "
                       "g_schema:get('properties'):size(), '|', g_data:get('A'):value(), '|', "
                       "tostring(g_data:get('B')), '|', tostring(g_show_nav) } }",
                       response),
              ErrorValue::SUCCESS);
    ASSERT_EQ(connection.sent.size(), 1u);
    EXPECT_EQ(connection.sent[0].status, 200);
    // Content=Cat1 leaves one of the two properties: the schema's size is 1, A keeps its value "a"
    // and B is nil in the data. The list of categories is not filtered and still names both.
    EXPECT_EQ(connection.sent[0].body, "Cat1|Cat1,Cat2|1|a|nil|true");
    // The order counts: the diagnostics schema is asked for first, gets no answer here, and the
    // page still goes on to its configuration schema and then the values.
    EXPECT_EQ(host.asked,
              (std::vector<std::string>{"GetSchema Dom.Diagnostics", "GetSchema Dom.Config", "Dom.Config"}));
}

// No answers are set, so each lookup of a schema or value ends as an unknown symbol.
TEST_F(ConfigPageRun, a_page_with_nothing_to_configure_is_sent_to_the_diagnostics) {
    ASSERT_NE(listener, nullptr);
    BinaryData response;
    EXPECT_EQ(run_page("", "return { body = { 'page' } }", response), ErrorValue::SUCCESS);
    ASSERT_EQ(connection.sent.size(), 1u);
    EXPECT_EQ(connection.sent[0].status, 302);
    // The connection keeps only status and body, so the redirect's target is read from the
    // response object that was handed to execute.
    ASSERT_TRUE(response.headers().has_value());
    // The target is the request's own REQUEST_URI with the diagnostics category as its query.
    EXPECT_EQ(std::string(ConstValueRef(*response.headers())["Location"].get_string()),
              "/Config/Extensions/Dom?Content=__HMI_DIAG__");
}

TEST_F(ConfigPageRun, the_module_reads_categories_and_texts_through_the_hosts_internal_face) {
    ASSERT_NE(listener, nullptr);
    // Lua reads this list from index 0: c[0] is "General" and c[1] is "Network".
    host.symbol_categories["Dom"] = json_value(R"([{"name": "General"}, {"name": "Network"}])");
    // Stored by locale and domain; "en" is the locale of the caller's session.
    host.localizations[{"en", "OrvixSrv"}] = json_value(R"({"TITLE": "Server"})");
    host.answers["GetSchema Dom.Config"] = json_value(R"({"properties": {}})");
    BinaryData response;
    EXPECT_EQ(run_page("Content=General&HideNav=false",
                       "local o = require('OrvixSrv') local c = o.get_categories('Dom') "
                       "local t = o.get_localizations('OrvixSrv') "
                       "return { body = { c[0].name, ',', c[1].name, '|', t.TITLE, '|', t.extensionHostMaxReloads } }",
                       response),
              ErrorValue::SUCCESS);
    ASSERT_EQ(connection.sent.size(), 1u);
    // TITLE comes from the stored localizations. They have no extensionHostMaxReloads, so that
    // text can only come from the host's localize, and the module hands both out in one table.
    EXPECT_EQ(connection.sent[0].body, "General,Network|Server|text of extensionHostMaxReloads");
}

}  // namespace
}  // namespace OrvixLua::Testing
