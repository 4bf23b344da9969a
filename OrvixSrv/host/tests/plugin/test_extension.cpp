// A native extension built the way a delivered one is: the SDK's chief header and the SDK library, nothing
// else, with only its two entry points exported. extension_dll_test.cpp loads it as the server does. In its
// init it registers a configuration listener (with a path filter), an event listener, a shutdown listener
// and a request listener, reads GREETING of its configuration and writes LASTINIT; its listeners write what they were told,
// so everything it does reaches the host and can be read there. It also registers an alarm provider (one
// active alarm, PLUGIN_ALARM) and a localization listener that makes "plugin <locale>" of PLUGIN_TEXT and
// refuses every other key; its event listener writes the lists it receives as RECEIVED. Its request listener
// also answers the symbol tree (ListSymbols) and the schema of one of its symbols (GetSchema) that the server's
// symbol commands ask domains for.
//
// Compile definitions make the variants that break the entry-point contract one way each:
//   TEST_EXTENSION_API_VERSION=<n>  the version ext_get_api_version reports (default: the SDK's)
//   TEST_EXTENSION_NO_VERSION_WRITE ext_get_api_version answers SUCCESS without writing
//   TEST_EXTENSION_NO_CREATE        there is no ext_create
//   TEST_EXTENSION_NULL_OBJECT      ext_create answers SUCCESS without an object
//   TEST_EXTENSION_CREATE_FAILS     ext_create makes the object and still answers EXTENSION_LOAD
//   TEST_EXTENSION_MISSING_IMPORT   the library imports a function that nothing defines

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "OrvixSrvExt.h"

#ifndef TEST_EXTENSION_API_VERSION
#define TEST_EXTENSION_API_VERSION OrvixSrv::kApiVersion
#endif

#ifdef TEST_EXTENSION_MISSING_IMPORT
extern "C" int test_extension_missing_import();
#endif

namespace {

using namespace OrvixSrv;

Value from_json(char const* json) {
    Value value;
    value.parse_json(json, std::strlen(json));
    return value;
}

// Heard changes below SETTINGS only (the filter is part of the registration the test checks).
constexpr char kConfigListenerSettings[] = R"([{"flags":16,"paths":["SETTINGS::*"]}])";

class ConfigListener final : public IOrvixSrvConfigListener {
public:
    ResultPair on_change(Context const& context, char const* path, char const*) override {
        Value const changed(path);
        return host()->set_config_value(context, "CHANGED", &changed);
    }
};

class EventListener final : public IOrvixSrvEventListener {
public:
    ErrorValue on_change(Context const& context, Event event, String) override {
        Value const name(event.name());
        return host()->set_config_value(context, "LASTEVENT", &name);
    }
    // The lists exchanged when a domain resets its temporary events: who sent one, under which instance id,
    // and how many entries it held.
    ErrorValue on_receive(Context const& context, String id, Value const& events) override {
        Value received;
        ObjectView const members = received.ensure_object();
        members.insert("from", context.domain());
        members.insert("id", id.name());
        members.insert("count", Value(static_cast<long long>(events.size())));
        Context const own(domain_.c_str());
        return host()->set_config_value(own, "RECEIVED", &received);
    }
    std::string domain_;
};

class AlarmProvider final : public IOrvixSrvAlarmProviderListener {
public:
    ErrorValue on_initial_list_events(Context const&, Value& events) override {
        Context const own(domain_.c_str());
        Alarm alarm(own, "PLUGIN_ALARM");
        if (events.type() != ValueType::Vector) events.set_type(ValueType::Vector);
        events.get_vector().push_back() = Value(static_cast<ConstAlarmView>(alarm));
        return ErrorValue::SUCCESS;
    }
    std::string domain_;
};

class Localizer final : public IOrvixSrvEventLocalizationListener {
public:
    ErrorValue on_request(Context const&, char const* locale, IWritableLocalizable* localizable,
                          String* text) override {
        if (localizable == nullptr || text == nullptr || std::strcmp(localizable->name(), "PLUGIN_TEXT") != 0) {
            return ErrorValue::FAIL;
        }
        text->set_name((std::string("plugin ") + locale).c_str());
        return ErrorValue::SUCCESS;
    }
};

class ShutdownListener final : public IOrvixSrvShutdownListener {
public:
    ErrorValue on_shutdown(Context const& context) override {
        Value const stopped(true);
        return host()->set_config_value(context, "SHUTDOWN", &stopped);
    }
};

// The symbol tree the extension's ListSymbols answers: members marked for AddSymbols ("addSymbol"), a map whose
// members would need their names ("{key}"), an array of three items ("[-1]"), a member the attribute leaves
// out, and two members whose names become one symbol name.
constexpr char kSymbolTree[] = R"({"type": "object", "properties": {"Main": {"type": "object", "properties": {
    "speed": {"type": "integer", "addSymbol": true},
    "limit": {"type": "number", "readOnly": true, "addSymbol": true},
    "values": {"type": "array", "minItems": 3, "items": {"type": "integer", "addSymbol": true}},
    "recipes": {"type": "object", "additionalProperties": {"type": "string", "addSymbol": true}},
    "secret": {"type": "integer", "addSymbol": true, "attributes": {"OrvixSymbol.AddSymbol.Ignore": true}},
    "mode-a": {"type": "string", "addSymbol": true},
    "mode_a": {"type": "string", "addSymbol": true}}}}})";

// Answers the commands of its domain in the calling thread: Echo with its write value, Refuse with an
// extension result of its own, Relay by executing an Echo of its write value through the host, ListSymbols
// with its symbol tree, and GetSchema with the schema its configuration keeps under SCHEMAS for the mapping
// it is given, "::" written as "." (refused when there is none; a mapping "Vanish" takes the command out of
// the group).
class RequestListener final : public IOrvixSrvRequestListener {
public:
    static constexpr uint32_t kRefused = 0x7001;
    static constexpr uint32_t kNoSchema = 0x7002;

    void on_request(Context const& context, CommandGroup* group) override {
        for (std::size_t i = 0; i < group->size(); ++i) {
            Command& command = *(*group)[i];
            std::string const mapping = command.mapping() != nullptr ? command.mapping() : "";
            if (mapping == "Echo") {
                command.set_read_value(std::as_const(command).write_value());
            } else if (mapping == "Refuse") {
                command.set_extension_result(kRefused);
                command.set_reason("refused as asked");
            } else if (mapping == "Relay") {
                Command echo("TestExtension.Echo");
                echo.set_write_value(std::as_const(command).write_value());
                ErrorValue const ran = host()->exec(context, &echo);
                command.set_extension_result(static_cast<uint32_t>(ran));
                command.set_read_value(std::as_const(echo).read_value());
            } else if (mapping == "ListSymbols") {
                command.set_read_value(from_json(kSymbolTree));
            } else if (mapping == "GetSchema") {
                answer_schema(context, command);
            }
        }
        for (auto it = group->begin_vector(); it != group->end_vector();) {
            ConstValueRef const asked = std::as_const(*it).write_value();
            bool const vanish = asked.type() == ValueType::String && std::strcmp(asked.get_string(), "Vanish") == 0;
            if (vanish) {
                it = group->remove(it);
            } else {
                ++it;
            }
        }
    }

private:
    static void answer_schema(Context const& context, Command& command) {
        ConstValueRef const asked = std::as_const(command).write_value();
        if (asked.type() != ValueType::String) {
            command.set_extension_result(kNoSchema);
            return;
        }
        // The mapping is one key of SCHEMAS: its "::" separators are written as ".".
        std::string key = asked.get_string();
        for (std::size_t at = key.find("::"); at != std::string::npos; at = key.find("::", at + 1)) {
            key.replace(at, 2, ".");
        }
        std::string const path = "SCHEMAS::" + key;
        Value schema = host()->get_config_value(context, path.c_str());
        if (schema.type() == ValueType::Null) {
            command.set_extension_result(kNoSchema);
            command.set_reason("no schema for " + std::string(asked.get_string()));
            return;
        }
        command.set_read_value(std::move(schema));
    }
};

class TestExtension final : public IOrvixSrvExt {
public:
    // The host must keep no pointer into a module that is about to be freed; the host tells from these
    // calls that the object was destroyed, registered or not.
    ~TestExtension() override {
        Context const context(domain_.c_str());
        host()->unregister_listener(context, &config_listener_);
        host()->unregister_listener(context, &event_listener_);
        host()->unregister_listener(context, &shutdown_listener_);
        host()->unregister_listener(context, &request_listener_);
        host()->unregister_listener(context, &alarm_provider_);
        host()->unregister_listener(context, &localizer_);
    }

    ResultPair init(Context const& context, Value const& init_data) override {
        domain_ = context.domain();
        Value const settings = from_json(kConfigListenerSettings);
        for (auto const result : {host()->register_listener(context, &config_listener_, nullptr, &settings),
                                  host()->register_listener(context, &event_listener_),
                                  host()->register_listener(context, &shutdown_listener_)}) {
            if (result != ErrorValue::SUCCESS) return ResultPair(result, "registering a listener failed");
        }
        if (host()->register_listener(context, &request_listener_) != ErrorValue::SUCCESS) {
            return ResultPair(ErrorValue::FAIL, "registering the request listener failed");
        }
        event_listener_.domain_ = domain_;
        alarm_provider_.domain_ = domain_;
        for (auto const result :
             {host()->register_listener(context, &alarm_provider_), host()->register_listener(context, &localizer_)}) {
            if (result != ErrorValue::SUCCESS) return ResultPair(result, "registering a listener failed");
        }

        Value report;
        ObjectView const members = report.ensure_object();
        members.insert("greeting", host()->get_config_value(context, "GREETING"));
        members.insert("locale", context.session().locale());
        members.insert("absolutePath", ConstValueRef(init_data["absolutePath"]));
        ErrorValue const written = host()->set_config_value(context, "LASTINIT", &report);
        if (written != ErrorValue::SUCCESS) return ResultPair(written, "writing LASTINIT failed");

        if (init_data["failInit"].get_bool()) return ResultPair(ErrorValue::FAIL, "init refused as asked");
        return ResultPair();
    }

    String error_string(ErrorValue code) override {
        return String(("test extension error " + std::to_string(static_cast<int32_t>(code))).c_str());
    }

private:
    std::string domain_;
    ConfigListener config_listener_;
    EventListener event_listener_;
    ShutdownListener shutdown_listener_;
    RequestListener request_listener_;
    AlarmProvider alarm_provider_;
    Localizer localizer_;
};

}  // namespace

ORVIX_EXTENSION_ENTRY ErrorValue ext_get_api_version(int32_t* version) {
    if (version == nullptr) return ErrorValue::INVALID_PARAMETER;
#ifndef TEST_EXTENSION_NO_VERSION_WRITE
    *version = TEST_EXTENSION_API_VERSION;
#endif
    return ErrorValue::SUCCESS;
}

#ifndef TEST_EXTENSION_NO_CREATE
ORVIX_EXTENSION_ENTRY ErrorValue ext_create(IOrvixSrvExtHost* host, IOrvixSrvExt** extension) {
    if (host == nullptr || extension == nullptr) return ErrorValue::INVALID_PARAMETER;
    initialize_api(host);
#ifdef TEST_EXTENSION_MISSING_IMPORT
    if (test_extension_missing_import() != 0) return ErrorValue::FAIL;
#endif
#ifdef TEST_EXTENSION_NULL_OBJECT
    *extension = nullptr;
    return ErrorValue::SUCCESS;
#else
    *extension = new (std::nothrow) TestExtension;
    if (*extension == nullptr) return ErrorValue::EXTENSION_LOAD;
#ifdef TEST_EXTENSION_CREATE_FAILS
    return ErrorValue::EXTENSION_LOAD;
#else
    return ErrorValue::SUCCESS;
#endif
#endif
}
#endif
