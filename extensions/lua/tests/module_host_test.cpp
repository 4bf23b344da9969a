// The page functions of the module "OrvixSrv" against the server's own host: the extension loaded from its
// EXTENSIONS entry, commands run through the request engine and its configuration commands on the stored
// configuration, the host's categories and texts, and a certificate that is stored protected.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Helper/base64.h"
#include "Helper/ssl/certificates.h"
#include "Helper/ssl/data_protection.h"
#include "Helper/ssl/self_signed_certificates.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"
#include "lua_script_directory.h"
#include "lua_test_files.h"
#include "lua_test_host.h"
#include "null_host.h"
#include "request_engine/command_handler.h"
#include "scratch_directory.h"
#include "server_host_seed.h"

namespace OrvixLua::Testing {
namespace {

using OrvixSrv::Binary;
using OrvixSrv::CommandHandler;
using OrvixSrv::ConstValueRef;
using OrvixSrv::Context;
using OrvixSrv::ExtHost;
using OrvixSrv::IOrvixSrvScriptListener;
using OrvixSrv::Listener;
using OrvixSrv::ListenerType;
using OrvixSrv::ObjectView;
using OrvixSrv::ResultPair;
using OrvixSrv::SchemaKey;
using OrvixSrv::server_schema_key;
using OrvixSrv::Timespan;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::Testing::json_text;
using OrvixSrv::Testing::json_value;

// The extension's own schema with the certificate, its passphrase and one more protected value.
constexpr std::string_view kExtensionSchema = R"({
    "type": "object",
    "properties": {
        "SCRIPT_TIMEOUT": {"type": "string", "format": "timespan"},
        "CERT": {"type": "string", "format": "base64"},
        "PASS": {"type": "string", "format": "base64"},
        "PLAIN_PASS": {"type": "string", "format": "base64"}
    }
})";

// Carries the length beside the pointer, so certificate and ciphertext bytes go in whole even
// where they contain zeros.
Value binary(std::vector<uint8_t> const& bytes) { return Value(Binary{bytes.size(), bytes.data()}); }

// The check is an EXPECT because an ASSERT cannot stand in a function that returns a value: a
// failed protection marks the test as failed, but the run goes on with whatever out then holds.
std::vector<uint8_t> protect(std::vector<uint8_t> const& plain) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(OrvixSrv::SSL::protect_data(plain, out));
    return out;
}

// The extension library beside a manifest of its own that names two symbol categories; the directory goes
// with the process's end (the loaded library stays mapped after its file is removed).
std::filesystem::path const& extension_directory() {
    // Both statics are built on the first call and shared by every later test of the process, so
    // the files are copied once. The scratch directory is declared first because the path below is
    // made from it.
    static OrvixSrv::File::testing::ScratchDirectory const scratch;
    static std::filesystem::path const directory = [] {
        std::filesystem::path const path = scratch.path();
        std::filesystem::path const built = ORVIX_LUA_DIR;
        for (char const* file : {"OrvixLua.so", "OrvixLua.Schema.json", "OrvixLua.Language.en.json"}) {
            std::filesystem::copy_file(built / file, path / file, std::filesystem::copy_options::overwrite_existing);
        }
        Value manifest = json_value(file_text(built / "OrvixLua.Config.json"));
        // Replaces any category list of the built manifest, so the names and orders that the
        // category test expects are fixed here and not by the shipped file.
        ValueRef(manifest).get_object().insert_or_update(
            "symbolCategories", json_value(R"([{"name": "General", "order": 1}, {"name": "Network", "order": 2}])"));
        write_text_file(path / "OrvixLua.Config.json", json_text(manifest));
        // The library's process-wide records (the registry of running states, the script file cache) live
        // until the process ends, as in the server; this reference keeps the copy loaded after the host
        // unloads the extension.
        EXPECT_NE(dlopen((path / "OrvixLua.so").c_str(), RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();
        return path;
    }();
    return directory;
}

// Gives each test a fresh host with a freshly loaded extension, while the extension's directory is
// shared by the process. SetUp seeds both domains, loads the extension from the seeded entry and
// picks up its script listener; the tests then send Lua code through run and compare the answers
// as text. A failed ASSERT in SetUp skips the test body, but TearDown still runs.
class ModuleHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        initialize_api(&resting_host());
        std::vector<uint8_t> root;
        std::vector<uint8_t> root_key;
        std::vector<uint8_t> key;
        // Only the server certificate is kept in the fixture; the root and both keys end with
        // SetUp. The factor 86400 is widened to int64_t before it is multiplied, as the product
        // 86,400,000,000,000 does not fit in 32 bits.
        ASSERT_EQ(OrvixSrv::Certificates::create_server_certificate(root, root_key, certificate_, key,
                                                                    Timespan(int64_t(86400) * 1'000'000'000), 2048,
                                                                    {"plant.test"}),
                  ResultPair());
        // Has to come before load_extensions, which finds the library through the EXTENSIONS entry
        // and its PATH. The SYMBOLS entry "OrvixLua.Config" maps to Config of the Lua domain,
        // which is how a script's 'OrvixLua.Config::CERT' reaches the CERT member seeded below.
        seed(kServerDomain, server_schema_key("orvix:server"), kServerSchema,
             json_value(R"({"REQUIREAUTH": 0, "USERGROUPUSERS": {}, "AUTO_LOGINUSER": "",
                 "SYMBOLS": {"OrvixLua.Config": {"ACCESS": 3, "DOMAIN": "OrvixLua", "MAPPING": "Config"},
                             "SetConfiguration": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "SetConfiguration",
                                                  "SCHEMA": {"function": true, "writeValue": {}}},
                             "GetConfiguration": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "GetConfiguration",
                                                  "SCHEMA": {"function": true, "writeValue": {}}},
                             "Import": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Import",
                                        "SCHEMA": {"function": true, "writeValue": {}}}},
                 "EXTENSIONS": {"OrvixLua": {"NAME": "OrvixLua", "PATH": ")" +
                        extension_directory().string() +
                        R"(", "ENABLED": true, "METADATA": {"migrationVersion": "1.14"}}}})"));
        Value config = json_value("{}");
        ObjectView members = ValueRef(config).get_object();
        // PASS and PLAIN_PASS hold the same six characters, one protected and one in clear, so a
        // test that treats them differently depends on the protection alone.
        members.insert("CERT", binary(protect(certificate_)));
        members.insert("PASS", binary(protect({'s', 'e', 'c', 'r', 'e', 't'})));
        members.insert("PLAIN_PASS", binary({'s', 'e', 'c', 'r', 'e', 't'}));
        // members is a view into config, so the inserts have to be finished before config is
        // handed on here.
        seed(kLuaDomain, SchemaKey{"orvix:lua", kLuaDomain}, kExtensionSchema, std::move(config));
        // Commands that scripts issue are run by this handler, so it is in place before the
        // extension is loaded.
        host_.requests().set_exec_runner(handler_);
        ResultPair const loaded = host_.extensions().load_extensions(kLuaDomain);
        ASSERT_EQ(loaded, ResultPair()) << static_cast<int32_t>(loaded.result()) << " " << loaded.text();
        std::vector<Listener> const scripts = host_.get_listeners(ListenerType::Script, kLuaDomain);
        // Exactly one script listener must be registered for the domain. The check also guards
        // front() below, which is undefined on an empty vector.
        ASSERT_EQ(scripts.size(), 1u);
        listener_ = static_cast<IOrvixSrvScriptListener*>(scripts.front().listener);
        caller_.set_domain(kLuaDomain);
        // Socket 13 and "session-13" are the same pair that connection_ is built with; change them
        // together.
        caller_.session().set_socket_id(13);
        caller_.session().set_id("session-13");
    }

    // Unloads the extension while the host and its threads still exist, then stops the threads,
    // then points the API away from host_, which is destroyed right after this.
    void TearDown() override {
        host_.extensions().unload_extension(kLuaDomain, false);
        host_.threading().stop(5000, false);
        initialize_api(&resting_host());
    }

    void seed(char const* domain, SchemaKey const& key, std::string_view schema, Value const& config) {
        OrvixSrv::Testing::seed_domain(host_, domain, key, schema, config);
    }

    // Needs the listener that SetUp found. Answers come back as text, so a Lua number 0 is
    // compared as "0" and a nil as "nil".
    std::string run(std::string const& code) { return run_module_code(listener_, caller_, connection_, code); }

    // Declared before handler_, which is constructed from it; members are destroyed in reverse
    // order, so the host also outlives the fixture's own reference to the handler.
    ExtHost host_{&OrvixSrv::Testing::no_signing_key};
    std::shared_ptr<CommandHandler> handler_ = std::make_shared<CommandHandler>(host_);
    // Not owned by the fixture: it belongs to the loaded extension and must not be used once
    // TearDown has unloaded it.
    IOrvixSrvScriptListener* listener_ = nullptr;
    BodyConnection connection_{13, "session-13"};
    Context caller_;
    // The certificate in clear, from which tests derive what the protected copy must yield.
    std::vector<uint8_t> certificate_;
};

// The expected name is read straight from the clear certificate, so the module's answer is
// compared with an independent reading. Refusals are checked with select('#', ...), which counts
// results: "0" means that nothing was returned, whereas a returned nil would count as 1.
TEST_F(ModuleHostTest, extract_certificate_reads_the_protected_certificate_and_passphrase) {
    struct Case {
        std::string code;
        std::string expected;
    };
    std::string const base64 = OrvixSrv::Encoding::base64_encode(certificate_);
    Value const details = OrvixSrv::SSL::certificate_info(certificate_, "");
    std::string const name = ConstValueRef(details)["Common Name"].get_string();
    // Without this, two empty names would compare equal and the cases would prove nothing.
    ASSERT_FALSE(name.empty());
    // A text as second argument is taken as the certificate itself, and the symbol is then not
    // looked up: 'ignored' names no symbol and still succeeds. Nor is the symbol a fallback, since
    // a text or a number that gives no certificate fails although CERT is stored. The mode loop
    // below picks rows 1 and 4 by index, so keep their places when adding rows.
    Case const cases[] = {
        {"return o.extract_certificate('OrvixLua.Config::CERT', nil):get('Common Name'):value()", name},
        {"return o.extract_certificate('OrvixLua.Config::CERT', nil, 'OrvixLua.Config::PASS'):get('Common "
         "Name'):value()",
         name},
        {"return o.extract_certificate('ignored', '" + base64 + "'):get('Common Name'):value()", name},
        // The second argument must be there, even as nil.
        {"return select('#', o.extract_certificate('OrvixLua.Config::CERT'))", "0"},
        // A passphrase stored in clear is no secret the server keeps: it is not used.
        {"return select('#', o.extract_certificate('OrvixLua.Config::CERT', nil, 'OrvixLua.Config::PLAIN_PASS'))", "0"},
        {"return select('#', o.extract_certificate('OrvixLua.Config::MISSING', nil))", "0"},
        {"return select('#', o.extract_certificate('OrvixLua.Config::CERT', 'bm90IGEgY2VydGlmaWNhdGU='))", "0"},
        {"return select('#', o.extract_certificate('OrvixLua.Config::CERT', 5))", "0"},
    };
    for (Case const& c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;

    // Secrets are protected at rest in every mode, so the workstation tools' servers unprotect them too.
    for (bool const creator : {true, false}) {
        // The two modes are set to opposite values, so each pass has exactly one of them on and
        // the second pass clears what the first one set.
        host_.lifecycle().set_creator_mode(creator);
        host_.lifecycle().set_ide_mode(!creator);
        EXPECT_EQ(run(cases[1].code), name) << (creator ? "creator mode" : "IDE mode");
        EXPECT_EQ(run(cases[4].code), "0") << (creator ? "creator mode" : "IDE mode");
    }
}

TEST_F(ModuleHostTest, the_configuration_functions_run_through_the_servers_configuration_commands) {
    // With true as second argument, eval returns one table per symbol, each with a result and an
    // error. The missing symbol gets its own error, 512, and does not spoil the first one, whose
    // error stays 0.
    EXPECT_EQ(run("local a, b = o.eval({'OrvixLua.Config::PLAIN_PASS', 'OrvixLua.Config::NOTHING'}, true) "
                  "return a:get('result'):value() .. '|' .. a:get('error'):value() .. '|' .. b:get('error'):value()"),
              "secret|0|512");
    // Reads the value from the host's configuration handler and not through a script, so a write
    // is confirmed without relying on the module's own eval.
    auto stored = [&](char const* key) {
        Value value;
        host_.config_handler().get_value(ValueRef(value), key, kLuaDomain);
        return json_text(value);
    };
    // update is a SetConfiguration, import_config an Import; each answers "" once the value is written.
    EXPECT_EQ(run("return o.update('OrvixLua', 'default', 'SCRIPT_TIMEOUT', 'PT5S')"), "");
    std::string const five = stored("SCRIPT_TIMEOUT");
    EXPECT_EQ(run(R"(return o.import_config('{"commands": [{"symbol": "OrvixLua.Config::SCRIPT_TIMEOUT",)"
                  R"( "writeValue": "PT7S"}]}'))"),
              "");
    EXPECT_NE(stored("SCRIPT_TIMEOUT"), five);
    // Without the second argument eval returns the bare value. The expected text is itself
    // produced by a script, so both sides pass through the same conversion of results.
    EXPECT_EQ(run("return o.eval({'OrvixLua.Config::SCRIPT_TIMEOUT'})"), run("return 'PT7S'"));
    // A value the schema refuses is the configuration error text, and nothing changed.
    std::string const seven = stored("SCRIPT_TIMEOUT");
    // The table arrives as an object where the schema wants a timespan string.
    std::string const refused = run("return o.update('OrvixLua', 'default', 'SCRIPT_TIMEOUT', {a = 1})");
    EXPECT_TRUE(refused.starts_with("Saving the configuration failed")) << refused;
    // An empty command list is refused as an invalid parameter; it does not count as an import
    // with nothing to do.
    std::string const failed = run(R"(return o.import_config('{"commands": []}'))");
    EXPECT_EQ(failed, "Importing the configuration failed: An invalid parameter was provided") << failed;
    // Compared only after both refusals, so neither of them may have touched the stored PT7S.
    EXPECT_EQ(stored("SCRIPT_TIMEOUT"), seven);
}

TEST_F(ModuleHostTest, categories_texts_and_the_password_state_come_from_the_host) {
    // The list is indexed from 0, unlike a usual Lua sequence. "General1" is the name followed by
    // its order, and the nil at index 2 shows that the two categories written by
    // extension_directory are the whole list.
    EXPECT_EQ(run("local c = o.get_categories('OrvixLua') return c[0].name .. c[0].order .. '|' .. c[1].name .. "
                  "'|' .. tostring(c[2])"),
              "General1|Network|nil");
    EXPECT_EQ(run("return o.get_categories('NoSuchDomain')"), "nil");
    // The {0} placeholder comes back unfilled; putting in the argument is left to the caller.
    EXPECT_EQ(run("local t = o.get_localizations('OrvixLua') return t.CONFIG_ACTION_ADD .. '|' .. "
                  "t.ERROR_CONFIG_STRING_NO_DETAIL"),
              "Adding the entry|{0} failed.");
    // Checks only that both texts exist, without tying the test to their wording: two types of
    // "string" join to "stringstring".
    EXPECT_EQ(run("local t = o.get_localizations('OrvixSrv') return type(t.extensionHostMaxReloads) .. "
                  "type(t.DESC_EXTENSION_HOST_RELOAD_INTERVAL)"),
              "stringstring");
    // The test does not fix which password state the host is in, so it accepts each of the three
    // codes.
    std::string const state = run("return o.check_init_password()");
    EXPECT_TRUE(state == "0" || state == "4616" || state == "4617") << state;
}

}  // namespace
}  // namespace OrvixLua::Testing
