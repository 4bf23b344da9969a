// A native extension built the way every delivered one is: from the SDK's chief header alone, linked against
// the SDK library only, loaded at run time by its own program. plugin_boundary_test.cpp drives it; the texts
// and values below are the ones that test expects.

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "OrvixSrvExt.h"

// Test hooks beside the two entry points: through them the test hands SDK objects across the boundary
// without going through a host call.
#define BOUNDARY_PROBE extern "C" __attribute__((visibility("default")))

namespace {

using namespace OrvixSrv;

constexpr char kDomain[] = "Boundary";
constexpr char kMadeHere[] = "made in the plug-in";
constexpr char kMadeValueJson[] = R"({"list":[1,2.5,"three"],"nested":{"flag":true},"text":"made in the plug-in"})";

std::string json_of(ConstValueRef value) {
    std::string text;
    value.encode_json(text);
    return text;
}

Value value_from_json(char const* json) {
    Value value;
    value.parse_json(json, std::strlen(json));
    return value;
}

// Answers every command of its group with {"echo": <the write value>, "from": "plug-in"} and appends one
// command of its own, so the program receives values and a command that this module allocated.
class EchoRequestListener : public IOrvixSrvRequestListener {
public:
    void on_request(Context const& context, CommandGroup* group) override {
        for (std::size_t i = 0; i < group->size(); ++i) {
            Command* command = (*group)[i];
            Value answer;
            answer.ensure_object().insert("echo", ConstValueRef(command->write_value()));
            answer.ensure_object().insert("from", "plug-in");
            command->set_read_value(std::move(answer));
            command->set_reason(std::string("answered for ") + context.domain());
            command->set_extension_result(7);
        }
        Command added("Boundary.Added");
        added.set_read_value(Value(kMadeHere));
        group->add(std::move(added));
    }
};

class BoundaryExtension : public IOrvixSrvExt {
public:
    ~BoundaryExtension() override {
        // The host must not keep a pointer into a module that is about to be unloaded.
        if (registered_) host()->unregister_listener(Context(kDomain), &listener_);
    }

    // Keeps its own copy of the init data, so the program's may go, and answers what the copy holds.
    ResultPair init(Context const& context, Value const& init_data) override {
        ErrorValue result = host()->register_listener(context, &listener_, kDomain);
        registered_ = result == ErrorValue::SUCCESS;
        init_data_ = init_data;
        return ResultPair(result, "init done with " + json_of(init_data_));
    }

    String error_string(ErrorValue code) override {
        return String(("boundary error " + std::to_string(static_cast<int32_t>(code))).c_str());
    }

private:
    EchoRequestListener listener_;
    bool registered_ = false;
    Value init_data_;
};

std::string describe_command(Command const& command) {
    return std::string(command.name()) + "=" + json_of(command.write_value()) + "/" + command.reason();
}

}  // namespace

ORVIX_EXTENSION_ENTRY ErrorValue ext_get_api_version(int32_t* version) {
    if (version == nullptr) return ErrorValue::INVALID_PARAMETER;
    *version = kApiVersion;
    return ErrorValue::SUCCESS;
}

ORVIX_EXTENSION_ENTRY ErrorValue ext_create(IOrvixSrvExtHost* host, IOrvixSrvExt** extension) {
    if (host == nullptr || extension == nullptr) return ErrorValue::INVALID_PARAMETER;
    initialize_api(host);
    *extension = new (std::nothrow) BoundaryExtension;
    return *extension != nullptr ? ErrorValue::SUCCESS : ErrorValue::EXTENSION_LOAD;
}

// The host pointer as this module reads it.
BOUNDARY_PROBE IOrvixSrvExtHost* boundary_host() { return host(); }

// The allocation functions of IObject as this module binds them.
BOUNDARY_PROBE void boundary_object_memory(void** allocate, void** release) {
    *allocate = reinterpret_cast<void*>(static_cast<void* (*)(std::size_t)>(&IObject::operator new));
    *release = reinterpret_cast<void*>(static_cast<void (*)(void*) noexcept>(&IObject::operator delete));
}

// A new object of the named kind with known content; the caller owns it.
BOUNDARY_PROBE IObject* boundary_make(char const* kind) {
    std::string const k = kind;
    if (k == "String") return new String(kMadeHere);
    if (k == "ResultPair") return new ResultPair(ErrorValue::FAIL, kMadeHere);
    if (k == "Value") return new Value(value_from_json(kMadeValueJson));
    if (k == "Command") {
        auto* command = new Command("Boundary.Made");
        command->set_write_value(value_from_json(kMadeValueJson));
        command->set_reason(kMadeHere);
        return command;
    }
    // Records left with empty texts (a text set and emptied again, the other never set).
    if (k == "Message") {
        auto* message = new Message;
        message->set_name(kMadeHere);
        message->set_name("");
        return message;
    }
    if (k == "Alarm") {
        auto* alarm = new Alarm;
        alarm->set_domain(kMadeHere);
        alarm->set_domain("");
        return alarm;
    }
    if (k == "Event") {
        auto* event = new Event;
        Message payload;
        event->set_payload(ConstValueRef(ConstMessageView(payload).native_handle()));
        return event;
    }
    if (k == "CommandGroup") {
        auto* group = new CommandGroup(kDomain);
        group->emplace("First").set_write_value(Value(1));
        group->emplace("Second").set_write_value(Value(kMadeHere));
        return group;
    }
    return nullptr;
}

// Reads an object the caller made, deletes it, and answers what it read.
BOUNDARY_PROBE String boundary_consume(IObject* object) {
    std::string read;
    if (auto* text = dynamic_cast<String*>(object)) {
        read = std::string("String:") + text->name();
    } else if (auto* pair = dynamic_cast<ResultPair*>(object)) {
        read = "ResultPair:" + std::to_string(static_cast<int32_t>(pair->result())) + ":" + pair->text();
    } else if (auto* value = dynamic_cast<Value*>(object)) {
        read = "Value:" + json_of(*value);
    } else if (auto* command = dynamic_cast<Command*>(object)) {
        read = "Command:" + describe_command(*command);
    } else if (auto* group = dynamic_cast<CommandGroup*>(object)) {
        read = std::string("CommandGroup:") + group->domain();
        for (std::size_t i = 0; i < group->size(); ++i) read += ":" + describe_command(*(*group)[i]);
    } else if (auto* message = dynamic_cast<Message*>(object)) {
        read = std::string("Message:") + message->name() + ":" + message->domain();
    } else if (auto* alarm = dynamic_cast<Alarm*>(object)) {
        read = std::string("Alarm:") + alarm->name() + ":" + alarm->domain();
    } else if (auto* event = dynamic_cast<Event*>(object)) {
        read = std::string("Event:") + event->name() + ":" + event->domain() + ":" +
               ConstMessageView(event->payload().native_handle()).name();
    } else {
        read = "unknown";
    }
    delete object;
    return String(read.c_str());
}
