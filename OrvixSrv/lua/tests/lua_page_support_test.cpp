// The module functions of the configuration pages, called from Lua in a state with a runtime owner: the
// host's categories and texts, the initial password state, the schema helpers, "$data" references, the
// request environment, the general definitions and certificate details.

#include <gtest/gtest.h>

#include <string>

#include "Helper/base64.h"
#include "lua_test_state.h"
#include "page_host.h"
#include "recording_host.h"

namespace OrvixSrv::Testing {
namespace {

// Runs Lua chunks in the state of one page handler and compares the text they return. A test first
// fills the host with texts, categories or answers, or sets the handler's schema or data directly,
// and then calls the module through run or check. GoogleTest builds a new fixture for each test,
// so what one test stores in the host or the handler does not reach the next.
class PageSupport : public ::testing::Test {
protected:
    PageSupport() : page_(host_) {}
    // Results are compared as text, so a number comes back as "0" or "4617". The message of a Lua
    // error arrives the same way, which is how the tests for foreign userdata can search the
    // result for it.
    std::string run(std::string const& code) { return run_lua(page_.handler->state(), code); }
    // The cases run in the order given and in the same Lua state, so whatever an earlier case
    // makes the handler load is still there for the later ones. EXPECT_EQ lets the rest of the
    // list run after a mismatch, and the printed chunk tells which case it was.
    void check(std::initializer_list<LuaCase> cases) {
        for (LuaCase const& c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
    }

    // Has to stay above page_, whose constructor takes it: members are built in the order of
    // declaration and destroyed in reverse, so the host outlives the page that uses it.
    PageHost host_;
    OwnedPage page_;
};

TEST_F(PageSupport, the_server_domain_texts_hold_the_extension_host_texts_the_host_lacks) {
    host_.localizations["OrvixSrv"] = json_value(R"({"TITLE": "Server"})");
    host_.localizations["Dom"] = json_value(R"({"TITLE": "Dom"})");
    host_.localizations["Odd"] = json_value(R"(["not", "a", "map"])");
    // The four extension host texts join the host's own TITLE for OrvixSrv, while the table of Dom
    // keeps its single entry. The array stored for Odd is no map of texts and gives nil.
    // select('#', ...) counts returned values, so "0" means that nothing was returned, where a nil
    // would count as 1; the number 5 is not taken as a domain name.
    check({
        {"local t = require('OrvixSrv').get_localizations('OrvixSrv') "
         "return t.TITLE .. '|' .. t.extensionHostMaxReloads .. '|' .. t.DESC_EXTENSION_HOST_MAX_RELOADS .. '|' .. "
         "t.extensionHostReloadInterval .. '|' .. t.DESC_EXTENSION_HOST_RELOAD_INTERVAL",
         "Server|text of OrvixSrv/extensionHostMaxReloads|text of OrvixSrv/DESC_EXTENSION_HOST_MAX_RELOADS|"
         "text of OrvixSrv/extensionHostReloadInterval|text of OrvixSrv/DESC_EXTENSION_HOST_RELOAD_INTERVAL"},
        {"local n = 0 for _ in pairs(require('OrvixSrv').get_localizations('Dom')) do n = n + 1 end return n", "1"},
        {"return require('OrvixSrv').get_localizations('Odd')", "nil"},
        {"return select('#', require('OrvixSrv').get_localizations(5))", "0"},
    });
    EXPECT_EQ(host_.asked_locale, "de") << "the texts of the caller's locale";
    // The call still has to return a table when the host has no entry for the domain, because the
    // script indexes the result at once and a nil there would raise an error.
    host_.localizations.clear();
    EXPECT_EQ(run("return require('OrvixSrv').get_localizations('OrvixSrv').extensionHostReloadInterval"),
              "text of OrvixSrv/extensionHostReloadInterval")
        << "also when the host has no texts at all";
}

// The table starts at index 0: c[0] is General, c[1] is Network and c[2] is nil. A script that
// walks it with ipairs, which starts at 1, would miss the first category. The number 1 of "order"
// arrives as the string "1", as type() in the script shows.
TEST_F(PageSupport, categories_are_indexed_from_zero_with_their_members_as_text) {
    host_.categories["Dom"] = json_value(R"([{"name": "General", "order": 1}, {"name": "Network"}])");
    // An object where an array of categories is expected gives nil, just as a domain without
    // categories does.
    host_.categories["Odd"] = json_value(R"({"name": "General"})");
    check({
        {"local c = require('OrvixSrv').get_categories('Dom') "
         "return c[0].name .. '|' .. c[0].order .. '|' .. type(c[0].order) .. '|' .. c[1].name .. '|' .. "
         "tostring(c[2])",
         "General|1|string|Network|nil"},
        {"return require('OrvixSrv').get_categories('Odd')", "nil"},
        {"return require('OrvixSrv').get_categories('Unknown')", "nil"},
    });
}

// The host here is a RecordingHost instead of the fixture's PageHost, so the handler is built and
// registered by hand. Both lookups then return no value at all, which the count of 0 tells apart
// from a returned nil.
TEST(PageSupportHosts, lookups_need_the_server_internal_host) {
    RecordingHost plain;
    Context context("OrvixLua");
    auto handler = std::make_shared<OrvixLua::LuaHandler>(&plain, nullptr, context, false, open_orvix_module, nullptr);
    // Links the state to the handler that owns it. It is declared after the handler and is
    // therefore destroyed first, while the handler and its state still exist.
    OrvixLua::LuaStateRegistry::Registration const registration(handler->state(), 12, handler);
    for (char const* code : {"return select('#', require('OrvixSrv').get_localizations('OrvixSrv'))",
                             "return select('#', require('OrvixSrv').get_categories('Dom'))"}) {
        EXPECT_EQ(run_lua(handler->state(), code), "0") << code;
    }
}

// INITIALIZE_PASSWORD as the outcome of the call gives 4617 even with a group result of 0. In the
// other rows the group's own number is passed on unchanged, also when the call reports
// RESTART_REQUIRED, so 4616 stays 4616.
TEST_F(PageSupport, the_initial_password_state_comes_from_the_call_or_the_group) {
    struct PasswordCase {
        ErrorValue call;
        uint32_t group;
        char const* expected;
    } const cases[] = {
        {ErrorValue::SUCCESS, 0, "0"},       {ErrorValue::INITIALIZE_PASSWORD, 0, "4617"},
        {ErrorValue::SUCCESS, 4617, "4617"}, {ErrorValue::RESTART_REQUIRED, 4617, "4617"},
        {ErrorValue::SUCCESS, 4616, "4616"}, {ErrorValue::FAIL, 0, "0"},
    };
    // The host is shared by the rows, so both of its fields are set again before each call.
    for (auto const& c : cases) {
        host_.group_call_result = c.call;
        host_.group_result = c.group;
        EXPECT_EQ(run("return require('OrvixSrv').check_init_password()"), c.expected)
            << static_cast<int>(c.call) << " " << c.group;
    }
}

// The function returns three values: the admitted types as a Lua array counted from 1, the
// rewritten schema, and the reference that was met. When the reference does not resolve, the first
// two are nil but the reference is still returned, so a page can name what it missed.
TEST_F(PageSupport, schema_types_come_back_as_an_array_the_rewritten_schema_and_the_reference) {
    page_.handler->schema = json_value(R"({"definitions": {"count": {"type": "integer"}}})");
    // The first case follows the reference to "count": one type, 2 for integer, hence "1:2". In
    // the second, boolean (1) comes before string (4) although the schema lists string first,
    // since the types are sorted by number. A plain table in place of a Value, or the string '7'
    // in place of the number, gives no values and no error.
    check({
        {"local t, s, r = require('OrvixSrv').get_types_from_schema("
         "require('OrvixSrv').json_from_string('{\"$ref\": \"orvix:server#/definitions/count\"}'), 7, false) "
         "return #t .. ':' .. t[1] .. '|' .. s:get('type'):value() .. '|' .. r",
         "1:2|integer|orvix:server#/definitions/count"},
        {"local t, s, r = require('OrvixSrv').get_types_from_schema("
         "require('OrvixSrv').json_from_string('{\"anyOf\": [{\"type\": \"string\"}, {\"type\": \"boolean\"}]}'), 7, "
         "false) return t[1] .. ',' .. t[2] .. '|' .. s:type() .. '|' .. tostring(r)",
         "1,4|7|nil"},
        {"local t, s, r = require('OrvixSrv').get_types_from_schema("
         "require('OrvixSrv').json_from_string('{\"$ref\": \"orvix:server#/definitions/none\"}'), 7, false) "
         "return tostring(t) .. '|' .. tostring(s) .. '|' .. r",
         "nil|nil|orvix:server#/definitions/none"},
        {"return select('#', require('OrvixSrv').get_types_from_schema({}, 7, false))", "0"},
        {"return select('#', require('OrvixSrv').get_types_from_schema(Value.new(), '7', false))", "0"},
    });
    // io.stdout is userdata that belongs to Lua's io library. Unlike the plain table above, it
    // raises an error instead of giving an empty result.
    EXPECT_NE(run("return require('OrvixSrv').get_types_from_schema(io.stdout, 7, false)").find("luaL_Value expected"),
              std::string::npos)
        << "userdata of another kind is an argument error";
}

// The first argument is a path into the page data with indices from 0, so Items[1] is the element
// whose Type is "y". The second is a schema path, whose last part names the property to read
// there.
TEST_F(PageSupport, data_references_resolve_in_the_page_data) {
    page_.handler->data = json_value(R"({"Items": [{"Type": "x"}, {"Type": "y"}]})");
    // With true as third argument the path of the value, Items[0]::Type, and its last name, Type,
    // are returned as well. A path that leads nowhere, such as Other, still returns one value, of
    // type 0, whereas a schema path that is not a string returns none. The size of 2 is that of
    // the Items array, as the element Items[0] has one member.
    check({
        {"return require('OrvixSrv').resolve_dollar_data('Items[1]', '#/properties/Items/items/properties/Type')"
         ":value()",
         "y"},
        {"local v, p, l = require('OrvixSrv').resolve_dollar_data('Items[0]', "
         "'#/properties/Items/items/properties/Type', true) return v:value() .. '|' .. p .. '|' .. l",
         "x|Items[0]::Type|Type"},
        // A member the data lacks is looked up under the property's own name.
        {"return require('OrvixSrv').resolve_dollar_data('Items[0]', '#/properties/Nothing'):size()", "2"},
        {"return select('#', require('OrvixSrv').resolve_dollar_data('Other', '#/properties/Nothing'))", "1"},
        {"return require('OrvixSrv').resolve_dollar_data('Other', '#/properties/Nothing'):type()", "0"},
        {"return select('#', require('OrvixSrv').resolve_dollar_data('Items[0]', 5))", "0"},
    });
}

TEST_F(PageSupport, environment_and_definitions_are_copies_of_the_owners_values) {
    host_.answer("GetDefinitions", R"({"definitions": {"g": {"type": "string"}}})");
    Value variables = json_value(R"({"CURRENT_DOMAIN": "Dom"})");
    ConstValueRef const node(variables);
    // The fixture's handler has no variables, so this test builds one that does. It receives a
    // pointer to node, which is a view of variables; both are declared earlier and so outlive the
    // handler.
    auto handler =
        std::make_shared<OrvixLua::LuaHandler>(&host_, &node, Context("OrvixLua"), false, open_orvix_module, nullptr);
    OrvixLua::LuaStateRegistry::Registration const registration(handler->state(), 13, handler);
    // The script overwrites CURRENT_DOMAIN in the value it was given and then asks again. "Dom" in
    // the second answer shows that the change did not reach the owner's variables.
    EXPECT_EQ(run_lua(handler->state(), "local e = require('OrvixSrv').environment() e:get('CURRENT_DOMAIN'):set('x') "
                                        "return require('OrvixSrv').environment():get('CURRENT_DOMAIN'):value()"),
              "Dom");
    EXPECT_EQ(run_lua(handler->state(), "local o = require('OrvixSrv') o.get_definitions() "
                                        "return o.get_definitions():get('definitions'):get('g'):get('type'):value()"),
              "string");
    // The script called get_definitions twice but the host saw one request, so the second call was
    // served from what the owner had kept. A repeated request would appear as a second name after
    // a comma.
    EXPECT_EQ(host_.sent_names(), "GetDefinitions");
    EXPECT_EQ(run("return require('OrvixSrv').environment():type()"), "0") << "an owner without variables";
}

// References that start with orvix:server are looked up in the handler's schema, those with
// orvix:general in the host's answer to GetDefinitions. The two sources hold different defaults,
// 8080 and "n", so a mix-up would show in the result.
TEST_F(PageSupport, schemas_compile_against_the_owners_namespaces_for_defaults_and_branches) {
    page_.handler->schema = json_value(R"({"definitions": {"port": {"type": "integer", "default": 8080}}})");
    host_.answer("GetDefinitions", R"({"definitions": {"name": {"type": "string", "default": "n"}}})");
    // A schema that is no object, one with an invalid "type" and an argument that is no Value give
    // no values. For the oneOf, 5 matches the integer branch and that branch is returned, while
    // true matches neither. In the last case "a" is required and gives 3; "b" has a default too
    // but is not required, so the object's size is 1.
    check({
        {"local o = require('OrvixSrv') return o.get_default_value(o.json_from_string("
         "'{\"$ref\": \"orvix:server#/definitions/port\"}')):value()",
         "8080"},
        {"local o = require('OrvixSrv') return o.get_default_value(o.json_from_string("
         "'{\"$ref\": \"orvix:general#/definitions/name\"}')):value()",
         "n"},
        // A schema that does not compile.
        {"local o = require('OrvixSrv') return select('#', o.get_default_value(o.json_from_string("
         "'{\"type\": 5}')))",
         "0"},
        {"local o = require('OrvixSrv') return select('#', o.get_default_value(o.json_from_string('5')))", "0"},
        {"local o = require('OrvixSrv') local b = o.select_one_of_schema(o.json_from_string("
         "'{\"oneOf\": [{\"type\": \"string\"}, {\"type\": \"integer\"}]}'), o.json_from_string('5')) "
         "return b:get('type'):value()",
         "integer"},
        {"local o = require('OrvixSrv') return select('#', o.select_one_of_schema(o.json_from_string("
         "'{\"oneOf\": [{\"type\": \"string\"}, {\"type\": \"integer\"}]}'), o.json_from_string('true')))",
         "0"},
        {"return select('#', require('OrvixSrv').get_default_value('text'))", "0"},
        // The defaults of an object's required properties; the others are left out.
        {"local o = require('OrvixSrv') local d = o.get_default_value(o.json_from_string("
         "'{\"type\": \"object\", \"required\": [\"a\"], \"properties\": {"
         "\"a\": {\"type\": \"integer\", \"default\": 3}, \"b\": {\"type\": \"integer\", \"default\": 4}}}')) "
         "return d:get('a'):value() .. '|' .. d:size()",
         "3|1"},
    });
    EXPECT_NE(run("return require('OrvixSrv').get_default_value(io.stdout)").find("luaL_Value expected"),
              std::string::npos)
        << "userdata of another kind is an argument error";
}

TEST_F(PageSupport, certificate_details_need_a_readable_certificate) {
    host_.answer("CERT", R"("not binary")");
    // Two of these calls reach the host. The nil in the second reads CERT, whose answer is a
    // string and not a Binary. The fourth asks for PASS, which has no answer, and ends before CERT
    // would be read a second time. Leaving the argument out is not the same as passing nil: the
    // first call sends nothing.
    check({
        {"return select('#', require('OrvixSrv').extract_certificate('CERT'))", "0"},
        {"return select('#', require('OrvixSrv').extract_certificate('CERT', nil))", "0"},
        {"return select('#', require('OrvixSrv').extract_certificate('CERT', 'bm90IGEgY2VydGlmaWNhdGU='))", "0"},
        {"return select('#', require('OrvixSrv').extract_certificate('CERT', nil, 'PASS'))", "0"},
        {"return select('#', require('OrvixSrv').extract_certificate('CERT', 5))", "0"},
    });
    // Only the explicit nil reads the certificate symbol; the passphrase symbol is read first.
    EXPECT_EQ(host_.sent_names(), "CERT,PASS");

    // A self-signed certificate in PEM, given as base64 text and as the Binary value of its symbol (the
    // bytes are used as they are when they are not protected data).
    std::string const pem = "-----BEGIN CERTIFICATE-----\n"
                            "MIIBPjCB8aADAgECAhQ7nphDn2Rz3TSiMlAMd/iZizn21TAFBgMrZXAwFTETMBEG\n"
                            "A1UEAwwKb3J2aXgudGVzdDAeFw0yNjEyMTcwMTA1MjVaFw0zNjEyMTQwMTA1MjVa\n"
                            "MBUxEzARBgNVBAMMCm9ydml4LnRlc3QwKjAFBgMrZXADIQBs49tAotDYavuvIEYW\n"
                            "5k66qxsY1ZEXcmlrDoIlpUhwi6NTMFEwHQYDVR0OBBYEFIxIWiSjAs21XQFPHsg+\n"
                            "mjkMqOwkMB8GA1UdIwQYMBaAFIxIWiSjAs21XQFPHsg+mjkMqOwkMA8GA1UdEwEB\n"
                            "/wQFMAMBAf8wBQYDK2VwA0EAdnj7/U9dQB+KQ9TdyF0jkp+SJdX4gmH2hsMVwOz3\n"
                            "3Tr81PPs2PJ987aqIvSztq0QlVZxdU6dsahudOj0lA/WCQ==\n"
                            "-----END CERTIFICATE-----\n";
    auto const* bytes = reinterpret_cast<uint8_t const*>(pem.data());
    // Entered directly into the map, because JSON text, as passed to answer(), has no form for a
    // Binary value. The bytes belong to pem, which lives until the end of the test.
    host_.answers["CERTBIN"] = Answer{ErrorValue::SUCCESS, Value(Binary{pem.size(), bytes})};
    // The whole PEM text is encoded, header and footer lines included, so the body is base64
    // inside base64. The function has to undo the outer layer before it can read the PEM.
    std::string const encoded = Encoding::base64_encode(bytes, bytes + pem.size());
    EXPECT_EQ(
        run("return require('OrvixSrv').extract_certificate('CERT', '" + encoded + "'):get('Common Name'):value()"),
        "orvix.test");
    // The nil is what makes the function read the symbol CERTBIN instead of taking the certificate
    // from the argument.
    EXPECT_EQ(run("return require('OrvixSrv').extract_certificate('CERTBIN', nil):get('Common Name'):value()"),
              "orvix.test");
}

}  // namespace
}  // namespace OrvixSrv::Testing
