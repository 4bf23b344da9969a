// The extension as the server loads it: the library opened with dlopen, its two entry points looked up by
// name, the object made by ext_create and driven through its interfaces.

#include <gtest/gtest.h>

#include <string>

#include "Helper/binary_data.h"
#include "lua_test_host.h"
#include "null_connection.h"

namespace OrvixLua::Testing {
namespace {

using OrvixSrv::IOrvixSrvExt;
using OrvixSrv::IOrvixSrvScriptListener;
using OrvixSrv::Timespan;

// The units of a Timespan in one millisecond: Timespan(250 * kMillisecond) answers 250 to
// milliseconds().
constexpr int64_t kMillisecond = 1000000;

// Null is tried for each pointer argument in turn, with the other one valid where there are two,
// so each refusal has a single cause.
TEST(LuaEntryPoints, answer_the_api_version_and_refuse_null_arguments) {
    LuaLibrary const& library = lua_library();
    ASSERT_NE(library.handle, nullptr) << dlerror();
    ASSERT_NE(library.get_api_version, nullptr);
    ASSERT_NE(library.create, nullptr);

    EXPECT_EQ(library.get_api_version(nullptr), ErrorValue::INVALID_PARAMETER);
    int32_t version = 0;
    EXPECT_EQ(library.get_api_version(&version), ErrorValue::SUCCESS);
    EXPECT_EQ(version, 25);

    LuaTestHost host;
    // A refused call writes nothing, not even the null.
    auto* const untouched = reinterpret_cast<IOrvixSrvExt*>(0x10);
    // The marker address is only compared and never followed. It is not null, so a refused create
    // that cleared the output would be noticed.
    IOrvixSrvExt* out = untouched;
    EXPECT_EQ(library.create(nullptr, &out), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(library.create(&host, nullptr), ErrorValue::INVALID_PARAMETER);

    ASSERT_EQ(library.create(&host, &out), ErrorValue::SUCCESS);
    ASSERT_NE(out, nullptr);
    // The object is the script listener too, of type Script (11).
    auto* const listener = dynamic_cast<IOrvixSrvScriptListener*>(out);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(static_cast<int>(listener->type()), 11);
    // Creating the object must not touch the host's registrations; that is left to init.
    EXPECT_TRUE(host.registrations.empty()) << "nothing is registered before init";
    // The object made by the entry point belongs to the test here, as no LoadedExtension holds it.
    delete out;
}

TEST(LuaEntryPoints, init_registers_the_script_listener_under_its_domain_and_returns_the_registration) {
    // The two middle values are what the host answers; the last is what init must return for them.
    struct Case {
        char const* name;
        ErrorValue registration;
        ErrorValue friendly_name;
        ErrorValue expected;
    };
    Case const cases[] = {
        {"both accepted", ErrorValue::SUCCESS, ErrorValue::SUCCESS, ErrorValue::SUCCESS},
        {"a refused display name is ignored", ErrorValue::SUCCESS, ErrorValue::FAIL, ErrorValue::SUCCESS},
        {"a refused registration is the result", ErrorValue::INVALID_DOMAIN, ErrorValue::SUCCESS,
         ErrorValue::INVALID_DOMAIN},
    };
    for (Case const& c : cases) {
        // A new host and a new extension for each case, so the counts below cover a single init.
        LuaTestHost host;
        host.registration_result = c.registration;
        host.friendly_name_result = c.friendly_name;
        LoadedExtension loaded(&host);
        ASSERT_NE(loaded.extension, nullptr) << c.name;
        EXPECT_EQ(loaded.extension->init(domain_context(kLuaDomain), Value()).result(), c.expected) << c.name;
        // Holds in the third case too: the display name reaches the host even when the listener's
        // registration is refused.
        EXPECT_EQ(host.friendly_names, std::vector<std::string>{"OrvixLua=Lua"}) << c.name;
        ASSERT_EQ(host.registrations.size(), 1u) << c.name;
        LuaTestHost::Registration const& registration = host.registrations.front();
        // The listener is another interface of the same object, so the extension pointer is cast
        // across before the addresses are compared.
        EXPECT_EQ(registration.listener, dynamic_cast<IOrvixSrvScriptListener*>(loaded.extension)) << c.name;
        EXPECT_EQ(registration.domain, kLuaDomain) << c.name;
        EXPECT_FALSE(registration.named) << c.name;
        EXPECT_FALSE(registration.with_settings) << c.name;
    }
}

TEST(LuaEntryPoints, error_string_is_empty_for_every_code) {
    LuaTestHost host;
    LoadedExtension loaded(&host);
    ASSERT_NE(loaded.extension, nullptr);
    // A success, a failure and a bare number cast to the type must all give a text with an empty
    // name.
    for (ErrorValue code : {ErrorValue::SUCCESS, ErrorValue::FAIL, static_cast<ErrorValue>(123456)}) {
        EXPECT_STREQ(loaded.extension->error_string(code).name(), "") << static_cast<int>(code);
    }
}

// The server reads the limit right before each run, so a change of the setting counts from the next request.
TEST(LuaEntryPoints, timeout_reads_script_timeout_of_its_own_domain_at_every_call) {
    LuaTestHost host;
    LoadedExtension loaded(&host);
    ASSERT_NE(loaded.extension, nullptr);
    ASSERT_EQ(loaded.extension->init(domain_context(kLuaDomain), Value()).result(), ErrorValue::SUCCESS);
    IOrvixSrvScriptListener* const listener = LoadedExtension::script_listener(host);
    ASSERT_NE(listener, nullptr);

    // The cases share one host and one listener and run in order, each starting from the setting
    // the previous one left.
    struct Case {
        char const* name;
        Value setting;  // Null: the key is not set
        int64_t milliseconds;
    };
    Case const cases[] = {
        {"set", Value(Timespan(30000 * kMillisecond)), 30000},
        {"changed", Value(Timespan(250 * kMillisecond)), 250},
        {"not set", Value(), 0},
        {"not a time span", Value("PT5S"), 0},
    };
    for (Case const& c : cases) {
        // A Null setting stands for a missing key, so the key is removed and not set to Null.
        if (c.setting.type() == OrvixSrv::ValueType::Null) {
            host.remove_config(kLuaDomain, "SCRIPT_TIMEOUT");
        } else {
            host.set_config(kLuaDomain, "SCRIPT_TIMEOUT", c.setting);
        }
        // After 250 the removed key must give 0 at once, which shows that no earlier value is
        // remembered. "PT5S" gives 0 as well: a text is not converted to a time span.
        EXPECT_EQ(listener->timeout().milliseconds(), c.milliseconds) << c.name;
    }
    // Another domain's setting of the same name is not the extension's.
    host.set_config("Other", "SCRIPT_TIMEOUT", Value(Timespan(9 * kMillisecond)));
    // The extension's own setting is still the text from the last case, so 0 is right; reading the
    // other domain's setting would give 9.
    EXPECT_EQ(listener->timeout().milliseconds(), 0);
}

// The ids belong to no running request. Cancelling twice shows that a cancel which finds nothing
// is no error and leaves nothing behind that makes the next one fail.
TEST(LuaEntryPoints, cancel_without_a_running_script_succeeds) {
    LuaTestHost host;
    LoadedExtension loaded(&host);
    ASSERT_NE(loaded.extension, nullptr);
    ASSERT_EQ(loaded.extension->init(domain_context(kLuaDomain), Value()).result(), ErrorValue::SUCCESS);
    IOrvixSrvScriptListener* const listener = LoadedExtension::script_listener(host);
    ASSERT_NE(listener, nullptr);
    Context caller = domain_context(kLuaDomain);
    caller.session().set_socket_id(7);
    caller.session().set_id("session-7");
    EXPECT_EQ(listener->cancel(caller), ErrorValue::SUCCESS);
    EXPECT_EQ(listener->cancel(caller), ErrorValue::SUCCESS);
}

// A script or page without CONFIG_DIRECTORY cannot run; a file of another type is refused before any runtime
// is asked.
TEST(LuaEntryPoints, execute_refuses_other_types_and_requests_without_a_configuration_directory) {
    LuaTestHost host;
    LoadedExtension loaded(&host);
    ASSERT_NE(loaded.extension, nullptr);
    ASSERT_EQ(loaded.extension->init(domain_context(kLuaDomain), Value()).result(), ErrorValue::SUCCESS);
    IOrvixSrvScriptListener* const listener = LoadedExtension::script_listener(host);
    ASSERT_NE(listener, nullptr);
    OrvixSrv::Testing::NullConnection connection(3, "session-3");
    struct Case {
        char const* file;
        ErrorValue result;
    };
    // The two results tell how far a request got: INVALID_TYPE means the file's type was refused,
    // INVALID_FIELD that the type was accepted and the missing CONFIG_DIRECTORY stopped it.
    // "Default.LP" gets the latter, so upper case is accepted; "x.min.lua" does not, as its type
    // is "min.lua".
    Case const cases[] = {
        {"x.min.lua", ErrorValue::INVALID_TYPE},
        {"notes.txt", ErrorValue::INVALID_TYPE},
        {"run.lua", ErrorValue::INVALID_FIELD},
        {"Default.LP", ErrorValue::INVALID_FIELD},
    };
    for (Case const& c : cases) {
        // Response and variables are made anew for each case, so the script name checked below was
        // written by this very call.
        OrvixSrv::BinaryData response;
        response.set_file_name(c.file);
        Value variables = OrvixSrv::Testing::json_value(R"({"REQUEST_METHOD": "GET", "SERVER_OPCODE": 1})");
        EXPECT_EQ(listener->execute(domain_context(kLuaDomain), &connection, variables, &response), c.result) << c.file;
        // The script name is in the variables even when the request is refused.
        EXPECT_STREQ(variables["SCRIPT_FILENAME"].get_string(), c.file);
    }
}

}  // namespace
}  // namespace OrvixLua::Testing
