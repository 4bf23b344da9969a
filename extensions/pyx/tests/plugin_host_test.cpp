// OrvixPyx.so as the server loads it: its two entry points, and the library loaded by a real host beside its
// manifest, schema and texts, its listeners registered and its methods answering through them.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"
#include "null_host.h"
#include "pyx/pyx_result_codes.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// The value comes from a macro that must expand to a string literal. The library path, the schema
// file and the PATH setting are all built from it, so the three point at one directory.
constexpr char kPluginDirectory[] = ORVIX_PYX_PLUGIN_DIR;
constexpr char kPyxDomain[] = "OrvixPyx";

// Open at each object level, so the seeded settings pass and loading can add its own. The test
// below reads grants under USERGROUPS, which is seeded empty and filled by the load.
constexpr std::string_view kPermissiveServerSchema = R"({
    "type": "object",
    "properties": {
        "REQUIREAUTH": {"type": "integer"},
        "SYMBOLS": {"type": "object", "additionalProperties": {"type": "object", "additionalProperties": true}},
        "USERGROUPS": {"type": "object", "additionalProperties": true},
        "EXTENSIONS": {"type": "object", "additionalProperties": {"type": "object", "additionalProperties": true}}
    },
    "additionalProperties": true
})";

TEST(PyxEntryPoints, the_version_and_the_creation_refuse_null_pointers_and_nothing_else_is_exported) {
    std::string const path = std::string(kPluginDirectory) + "/OrvixPyx.so";
    // RTLD_NOW resolves undefined functions here, so a missing one fails this open and not a later
    // call. RTLD_LOCAL keeps the library's names out of the process-wide lookup, which the last
    // comparison below relies on.
    void* const library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto const version = reinterpret_cast<ExtGetApiVersionFunction>(::dlsym(library, kExtGetApiVersionEntry));
    auto const create = reinterpret_cast<ExtCreateFunction>(::dlsym(library, kExtCreateEntry));
    ASSERT_NE(version, nullptr);
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(version(nullptr), ErrorValue::INVALID_PARAMETER);
    // Starts at 0, so that the 25 checked below can only have been written by the call.
    int32_t written = 0;
    EXPECT_EQ(version(&written), ErrorValue::SUCCESS);
    EXPECT_EQ(written, 25);
    // Each of the two pointers is passed as null once. Both calls are refused, so no extension
    // object is left when the library is closed.
    IOrvixSrvExt* extension = nullptr;
    EXPECT_EQ(create(nullptr, &extension), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(create(&Testing::resting_host(), nullptr), ErrorValue::INVALID_PARAMETER);
    // The mangled name of the extension's init method. A null answer shows that the C++ members
    // stay hidden behind the two entry points.
    EXPECT_EQ(::dlsym(library, "_ZN8OrvixPyx8OrvixPyx4initERKN8OrvixSrv7ContextERKNS1_5ValueE"), nullptr);
    // A lookup through the handle also searches the library's dependencies, so the name may well
    // be found. The same answer as the process-wide lookup means that the library exports no
    // second copy of the function.
    EXPECT_EQ(::dlsym(library, "PyxPortOpenEx"), ::dlsym(RTLD_DEFAULT, "PyxPortOpenEx"));
    ::dlclose(library);
}

// Gives each test its own host, whose server domain already names the extension and its directory.
// A test then seeds the extension's own domain, loads it and sends commands to the listeners it
// registered.
class PyxPluginHost : public ::testing::Test {
protected:
    void SetUp() override {
        initialize_api(&Testing::resting_host());
        // The directory is spliced into the JSON text as it stands, so it must hold no character
        // that JSON would need escaped.
        Testing::seed_domain(host_, kServerDomain, server_schema_key("orvix:server"), kPermissiveServerSchema,
                             std::string(R"({"REQUIREAUTH": 0, "USERGROUPS": {},
                                 "SYMBOLS": {"OrvixPyx.Config": {"ACCESS": 3, "DOMAIN": "OrvixPyx", "MAPPING": "Config"}},
                                 "EXTENSIONS": {"OrvixPyx": {"NAME": "OrvixPyx", "PATH": ")") +
                                 kPluginDirectory + R"(", "ENABLED": true, "REQUIRED": false}}})");
    }
    void TearDown() override {
        // The extension goes while the host's threading still runs, and the threading is stopped
        // after it. This also runs after a refused load, when nothing was left loaded.
        host_.extensions().unload_extension(kPyxDomain, false);
        host_.threading().stop(5000, false);
        // host_ is destroyed once this returns, so the API is first pointed at a host that is not
        // part of the fixture.
        initialize_api(&Testing::resting_host());
    }

    // The extension's schema from beside the library, with the configuration given.
    void seed_extension(std::string const& config) {
        // Must run before load_extensions, because init judges the configuration stored here. The
        // name read is OrvixPyx.Schema.json.
        std::string const schema =
            File::testing::file_text(std::string(kPluginDirectory) + "/" + kPyxDomain + ".Schema.json");
        Testing::seed_domain(host_, kPyxDomain, SchemaKey{"orvix:pyx", kPyxDomain}, schema, config);
    }

    // The commands as one request through the extension's registered request listener.
    std::vector<Command> request(std::vector<Command> commands) {
        // The size check does not end the function when it fails, hence the test for an empty list
        // before the first listener is used.
        std::vector<Listener> const listeners = host_.get_listeners(ListenerType::Request, kPyxDomain);
        EXPECT_EQ(listeners.size(), 1u);
        CommandGroup group(kPyxDomain);
        for (Command& command : commands) group.add(std::move(command));
        if (!listeners.empty())
            static_cast<IOrvixSrvRequestListener*>(listeners[0].listener)->on_request(context_, &group);
        // The group is local, so the commands are copied out in the order they were given. Without
        // a listener they come back unanswered but in the same number, which keeps the caller's
        // indexes valid.
        std::vector<Command> answered;
        for (std::size_t i = 0; i < group.size(); ++i) answered.push_back(*group[i]);
        return answered;
    }

    ExtHost host_{&Testing::no_signing_key};
    Context context_{kPyxDomain};
};

// Sets the mapping to the method's own name, since the command goes straight to the listener. A
// null write_json leaves the command without a write value, which is not the same as writing a
// JSON null.
Command method_command(char const* method, char const* write_json, double version = 1.0) {
    Command command(method);
    command.mapper()->set_mapping(method);
    if (write_json != nullptr) command.set_write_value(json_value(write_json));
    command.set_version(version);
    return command;
}

TEST_F(PyxPluginHost, loaded_with_the_schema_defaults_it_registers_its_listeners_and_answers_its_methods) {
    // RUNTIMES is empty but present, which init accepts; the next test leaves it out and is
    // refused. With no runtime configured, Diagnostics has an empty list to show and PLC1 is
    // unknown.
    seed_extension(R"({"RUNTIMES": {}, "TIMEOUT": "PT2S", "RUNTIME_STATE_CHECK_TIMEOUT": "PT1S",
                      "RUNTIME_STATE_CHECK_INTERVAL": "PT1S", "ENABLE_READ_BEFORE_WRITE": true})");
    ResultPair const loaded = host_.extensions().load_extensions(kPyxDomain);
    ASSERT_EQ(loaded, ResultPair()) << static_cast<int32_t>(loaded.result()) << " " << loaded.text();

    for (ListenerType const type :
         {ListenerType::Request, ListenerType::Subscription, ListenerType::Shutdown, ListenerType::Config}) {
        // Exactly one of each kind, so a listener registered twice fails here just as a missing
        // one does.
        EXPECT_EQ(host_.get_listeners(type, kPyxDomain).size(), 1u) << static_cast<int>(type);
    }
    DomainLanguageTexts const texts = host_.events().language_texts_of(kPyxDomain);
    // Has to end the test on failure, because at("en") below throws when the language is missing.
    ASSERT_EQ(texts.count("en"), 1u);
    EXPECT_EQ(texts.at("en").count("VELMAR_DISCONNECTED"), 1u);

    // The raw methods and RuntimePorts are the administrators', the others every user's.
    auto grant = [&](char const* group, char const* symbol) {
        // For __SystemUsers and Diagnostics the path is
        // USERGROUPS::__SystemUsers::SYMBOLS::OrvixPyx.Diagnostics. A grant that was not made
        // reads as the text null.
        return json_text(host_.get_value(
            ("USERGROUPS::" + std::string(group) + "::SYMBOLS::OrvixPyx." + symbol).c_str(), kServerDomain));
    };
    EXPECT_EQ(grant("__SystemAdministrators", "PyxSyncWriteControlReq"), "3");
    EXPECT_EQ(grant("__SystemUsers", "PyxSyncWriteControlReq"), "null");
    EXPECT_EQ(grant("__SystemAdministrators", "RuntimePorts"), "3");
    EXPECT_EQ(grant("__SystemUsers", "Diagnostics"), "3");

    // Two commands share one group, and the second fails without touching the answer of the first.
    std::vector<Command> const answered =
        request({method_command("Diagnostics", nullptr, 2.0), method_command("PyxSyncReadStateReq", R"("PLC1")")});
    EXPECT_EQ(answered[0].extension_result(), 0u);
    EXPECT_EQ(json_text(answered[0].read_value()), R"({"domainError":"","domainState":"Good","runtimes":{}})");
    EXPECT_EQ(answered[1].extension_result(), uint32_t{HMI_PYX_E_INVALID_RUNTIME});
    EXPECT_STREQ(answered[1].reason(), "No runtime with name 'PLC1' configured.");
}

// The refusal of init comes back as the result of the load with its text, and no request listener
// stays registered afterwards.
TEST_F(PyxPluginHost, a_configuration_without_runtimes_is_refused_by_init) {
    seed_extension(R"({"TIMEOUT": "PT2S"})");
    ResultPair const loaded = host_.extensions().load_extensions(kPyxDomain);
    EXPECT_EQ(loaded.result(), ErrorValue::INVALID_PARAMETER);
    EXPECT_STREQ(loaded.text(), "Missing or invalid extension configuration.");
    EXPECT_TRUE(host_.get_listeners(ListenerType::Request, kPyxDomain).empty());
}

}  // namespace
}  // namespace OrvixSrv
