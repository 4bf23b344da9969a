// The library boundary with a real plug-in: tests/plugin/boundary_extension.cpp, built from the chief header
// and linked against the SDK library only, is loaded the way the server loads an extension. Everything that
// crosses between this program and the plug-in must work through the one SDK library in the process: the host
// pointer, the SDK classes' allocation, their destructors and their run-time type information.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "OrvixSrvExt.h"
#include "fake_host.h"
#include "json_values.h"
#include "value_access.h"

using namespace OrvixSrv;
using OrvixSrv::Testing::FakeHost;
using OrvixSrv::Testing::json_value;

namespace {

// The test hooks the plug-in exports beside its entry points.
using BoundaryHostFunction = IOrvixSrvExtHost* (*)();
using BoundaryObjectMemoryFunction = void (*)(void** allocate, void** release);
using BoundaryMakeFunction = IObject* (*)(char const* kind);
using BoundaryConsumeFunction = String (*)(IObject* object);

constexpr char kMadeInPlugin[] = "made in the plug-in";
constexpr char kMadeInPluginValueJson[] =
    R"({"list":[1,2.5,"three"],"nested":{"flag":true},"text":"made in the plug-in"})";

std::string json_of(ConstValueRef value) {
    std::string text;
    value.encode_json(text);
    return text;
}

// The server's host outlives every extension, and the process-wide pointer is never cleared, so the
// program's host here lives as long as the process.
FakeHost& program_host() {
    static FakeHost host;
    return host;
}

// The plug-in, opened as the server opens an extension.
class LoadedPlugin {
public:
    explicit LoadedPlugin(char const* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    LoadedPlugin(LoadedPlugin const&) = delete;
    LoadedPlugin& operator=(LoadedPlugin const&) = delete;
    ~LoadedPlugin() { close(); }

    bool is_open() const { return handle_ != nullptr; }
    // The entry point, or null when the plug-in does not export it.
    template <class Function>
    Function entry(char const* name) const {
        return reinterpret_cast<Function>(dlsym(handle_, name));
    }
    bool close() {
        if (handle_ == nullptr) return true;
        bool const closed = dlclose(handle_) == 0;
        handle_ = nullptr;
        return closed;
    }

private:
    void* handle_;
};

class PluginBoundaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        program_host().clear_records();
        initialize_api(&program_host());
        plugin_ = std::make_unique<LoadedPlugin>(ORVIX_BOUNDARY_PLUGIN_PATH);
        ASSERT_TRUE(plugin_->is_open()) << dlerror();
    }

    template <class Function>
    Function entry(char const* name) {
        auto function = plugin_->entry<Function>(name);
        EXPECT_NE(function, nullptr) << name;
        return function;
    }

    // Creates the extension object as the server does; null on failure.
    IOrvixSrvExt* create_extension() {
        auto create = entry<ExtCreateFunction>(kExtCreateEntry);
        IOrvixSrvExt* extension = nullptr;
        if (create == nullptr || create(&program_host(), &extension) != ErrorValue::SUCCESS) return nullptr;
        return extension;
    }

    std::unique_ptr<LoadedPlugin> plugin_;
};

TEST_F(PluginBoundaryTest, plugin_reads_the_host_pointer_the_program_set) {
    auto plugin_host = entry<BoundaryHostFunction>("boundary_host");
    ASSERT_NE(plugin_host, nullptr);
    // Before ext_create has handed it the host: a plug-in with its own copy of the pointer would read null.
    EXPECT_EQ(plugin_host(), &program_host());

    IOrvixSrvExt* extension = create_extension();
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(plugin_host(), &program_host());
    EXPECT_EQ(host(), &program_host());
    delete extension;
}

TEST_F(PluginBoundaryTest, extension_registers_answers_requests_and_is_destroyed_before_unload) {
    auto get_version = entry<ExtGetApiVersionFunction>(kExtGetApiVersionEntry);
    ASSERT_NE(get_version, nullptr);
    int32_t version = -1;
    EXPECT_EQ(get_version(&version), ErrorValue::SUCCESS);
    EXPECT_EQ(version, kApiVersion);

    IOrvixSrvExt* extension = create_extension();
    ASSERT_NE(extension, nullptr);

    ResultPair const init = extension->init(Context("Boundary"), Value());
    EXPECT_EQ(init, ResultPair(ErrorValue::SUCCESS, "init done with null"));
    ASSERT_EQ(program_host().registrations.size(), 1u);
    FakeHost::Registration const registration = program_host().registrations[0];
    EXPECT_EQ(registration.name, "Boundary");
    EXPECT_FALSE(registration.had_settings);
    EXPECT_EQ(registration.listener->type(), ListenerType::Request);
    // The host tells listener interfaces apart by their run-time type, which the SDK library owns.
    auto* listener = dynamic_cast<IOrvixSrvRequestListener*>(registration.listener);
    ASSERT_NE(listener, nullptr);

    {
        // A group of the program's, answered in place by the plug-in, which also appends a command of its
        // own: this program reads and releases the values and the command that the plug-in allocated.
        CommandGroup group("Boundary");
        group.emplace("Boundary.Echo").set_write_value(json_value(R"({"n":5,"s":"from the program"})"));
        listener->on_request(Context("Boundary"), &group);

        ASSERT_EQ(group.size(), 2u);
        EXPECT_EQ(json_of(group[0]->read_value()), R"({"echo":{"n":5,"s":"from the program"},"from":"plug-in"})");
        EXPECT_STREQ(group[0]->reason(), "answered for Boundary");
        EXPECT_EQ(group[0]->extension_result(), 7u);
        EXPECT_STREQ(group[1]->name(), "Boundary.Added");
        EXPECT_EQ(json_of(group[1]->read_value()), std::string("\"") + kMadeInPlugin + "\"");

        Command taken(std::move(*group[1]));
        group.clear();
        EXPECT_STREQ(taken.name(), "Boundary.Added");
    }

    String const text = extension->error_string(ErrorValue::FAIL);
    EXPECT_STREQ(text.name(), "boundary error 257");

    // The deleting destructor runs the plug-in's destructor, which unregisters its listener, and frees the
    // object in the plug-in, while the plug-in is still loaded.
    delete extension;
    ASSERT_EQ(program_host().unregistrations.size(), 1u);
    EXPECT_EQ(program_host().unregistrations[0], registration.listener);
    EXPECT_TRUE(plugin_->close()) << dlerror();
    // Nothing of the plug-in is left in use, so it is really gone.
    EXPECT_EQ(dlopen(ORVIX_BOUNDARY_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD), nullptr);
}

// The server hands an extension its settings with init, as a value the program built; the plug-in reads it and
// keeps a copy of its own past the program's value, which it releases with the extension object. Large
// settings are copied into regions, small ones onto heap blocks of their own.
TEST_F(PluginBoundaryTest, init_data_built_in_the_program_is_read_and_kept_by_the_plugin) {
    std::string large_json = R"({"tags":[)";
    for (int i = 0; i < 2000; ++i) {
        if (i != 0) large_json += ',';
        large_json += R"({"id":)" + std::to_string(i) + R"(,"symbol":"PLC1::MAIN::Motor.Speed"})";
    }
    large_json += "]}";
    std::string const small_json = R"({"absolutePath":"/srv/storage","limits":[1,2.5],"nested":{"on":true}})";
    for (std::string const& settings_json : {small_json, large_json}) {
        SCOPED_TRACE(settings_json.size());
        program_host().clear_records();
        IOrvixSrvExt* extension = create_extension();
        ASSERT_NE(extension, nullptr);
        ResultPair init;
        {
            auto settings = std::make_unique<Value>(json_value(settings_json.c_str()));
            init = extension->init(Context("Boundary"), *settings);
        }
        EXPECT_EQ(init, ResultPair(ErrorValue::SUCCESS, "init done with " + settings_json));
        delete extension;
        EXPECT_EQ(program_host().unregistrations.size(), 1u);
    }
}

TEST_F(PluginBoundaryTest, objects_made_in_the_plugin_are_read_and_deleted_in_the_program) {
    auto make = entry<BoundaryMakeFunction>("boundary_make");
    ASSERT_NE(make, nullptr);
    struct Case {
        char const* kind;
        std::function<void(IObject*)> check;
    };
    Case const cases[] = {
        {"String",
         [](IObject* object) {
             auto* text = dynamic_cast<String*>(object);
             ASSERT_NE(text, nullptr);
             EXPECT_STREQ(text->name(), kMadeInPlugin);
         }},
        {"ResultPair",
         [](IObject* object) {
             auto* pair = dynamic_cast<ResultPair*>(object);
             ASSERT_NE(pair, nullptr);
             EXPECT_EQ(*pair, ResultPair(ErrorValue::FAIL, kMadeInPlugin));
         }},
        {"Value",
         [](IObject* object) {
             auto* value = dynamic_cast<Value*>(object);
             ASSERT_NE(value, nullptr);
             EXPECT_EQ(json_of(*value), kMadeInPluginValueJson);
         }},
        {"Command",
         [](IObject* object) {
             auto* command = dynamic_cast<Command*>(object);
             ASSERT_NE(command, nullptr);
             EXPECT_STREQ(command->name(), "Boundary.Made");
             EXPECT_EQ(json_of(command->write_value()), kMadeInPluginValueJson);
             EXPECT_STREQ(command->reason(), kMadeInPlugin);
             // Written here, the plug-in's record grows on this side before it is freed.
             command->set_read_value(json_value(R"(["written","by","the program"])"));
         }},
        {"CommandGroup",
         [](IObject* object) {
             auto* group = dynamic_cast<CommandGroup*>(object);
             ASSERT_NE(group, nullptr);
             EXPECT_STREQ(group->domain(), "Boundary");
             ASSERT_EQ(group->size(), 2u);
             EXPECT_STREQ((*group)[0]->name(), "First");
             EXPECT_EQ(json_of((*group)[0]->write_value()), "1");
             EXPECT_STREQ((*group)[1]->name(), "Second");
             EXPECT_EQ(json_of((*group)[1]->write_value()), std::string("\"") + kMadeInPlugin + "\"");
             group->emplace("Third");
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.kind);
        IObject* object = make(c.kind);
        ASSERT_NE(object, nullptr);
        c.check(object);
        delete object;
    }
}

TEST_F(PluginBoundaryTest, objects_made_in_the_program_are_read_and_deleted_in_the_plugin) {
    auto consume = entry<BoundaryConsumeFunction>("boundary_consume");
    ASSERT_NE(consume, nullptr);
    struct Case {
        std::function<IObject*()> make;
        char const* read;
    };
    Case const cases[] = {
        {[] { return new String("made in the program"); }, "String:made in the program"},
        {[] { return new ResultPair(ErrorValue::TYPE_MISMATCH, "made in the program"); },
         "ResultPair:1537:made in the program"},
        {[] { return new Value(json_value(R"({"a":[true,null],"b":"made in the program"})")); },
         R"(Value:{"a":[true,null],"b":"made in the program"})"},
        {[] {
             auto* command = new Command("Program.Made");
             command->set_write_value(Value(42));
             command->set_reason("made in the program");
             return command;
         },
         "Command:Program.Made=42/made in the program"},
        {[] {
             auto* group = new CommandGroup("Program");
             group->emplace("One").set_write_value(json_value(R"({"x":[1,2]})"));
             group->emplace("Two");
             return group;
         },
         R"(CommandGroup:Program:One={"x":[1,2]}/:Two=null/)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.read);
        String const read = consume(c.make());
        EXPECT_STREQ(read.name(), c.read);
    }
}

// Records whose texts are empty, made on one side and released on the other. This program reads and releases
// the plug-in's records through the raw-node interface, as the server's engine does, and the plug-in releases
// records that this program built through that interface.
TEST_F(PluginBoundaryTest, records_with_empty_texts_are_released_on_the_other_side) {
    auto make = entry<BoundaryMakeFunction>("boundary_make");
    auto consume = entry<BoundaryConsumeFunction>("boundary_consume");
    ASSERT_NE(make, nullptr);
    ASSERT_NE(consume, nullptr);
    // The root node of a record object, as the raw-node code sees it.
    auto root_of = [](IObject* object) -> Detail::ValueNode* {
        Detail::ValueNodeTag const* tag = nullptr;
        if (auto* message = dynamic_cast<Message*>(object)) tag = ConstMessageView(*message).native_handle();
        if (auto* alarm = dynamic_cast<Alarm*>(object)) tag = ConstAlarmView(*alarm).native_handle();
        if (auto* event = dynamic_cast<Event*>(object)) tag = ConstEventView(*event).native_handle();
        return const_cast<Detail::ValueNode*>(Detail::node_of(tag));
    };
    struct Case {
        char const* kind;
        ValueType type;
        Detail::RecordKind record;
        std::function<IObject*()> make_here;
        char const* read;
    };
    Case const cases[] = {
        {"Message", ValueType::Message, Detail::RecordKind::Message, [] { return new Message; }, "Message::"},
        {"Alarm", ValueType::Alarm, Detail::RecordKind::Alarm, [] { return new Alarm; }, "Alarm::"},
        {"Event", ValueType::Event, Detail::RecordKind::Event, [] { return new Event; }, "Event:::"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.kind);
        {
            IObject* object = make(c.kind);
            ASSERT_NE(object, nullptr);
            Detail::ValueNode* root = root_of(object);
            ASSERT_NE(root, nullptr);
            for (auto field : {Detail::RecordField::Name, Detail::RecordField::Domain}) {
                EXPECT_STREQ(Detail::record_text_get(root, c.record, field).data, "");
            }
            if (c.type == ValueType::Event) {
                EXPECT_STREQ(ConstMessageView(dynamic_cast<Event*>(object)->payload().native_handle()).name(), "");
            }
            Detail::value_drop(root);
            delete object;
        }
        {
            // Built here by the raw-node code, one text set and emptied again; read and released there.
            IObject* object = c.make_here();
            Detail::ValueNode* root = root_of(object);
            ASSERT_NE(root, nullptr);
            Detail::value_drop(root);
            ASSERT_TRUE(Detail::value_set_type(root, c.type));
            ASSERT_TRUE(Detail::record_text_set(root, c.record, Detail::RecordField::Domain, "here", 4));
            ASSERT_TRUE(Detail::record_text_set(root, c.record, Detail::RecordField::Domain, "", 0));
            if (c.type == ValueType::Event) {
                ASSERT_TRUE(Detail::value_set_type(&root->event->payload, ValueType::Message));
            }
            EXPECT_STREQ(consume(object).name(), c.read);
        }
        {
            // The same inside a plain value.
            auto* value = new Value;
            auto* root = const_cast<Detail::ValueNode*>(Detail::node_of(ConstValueRef(*value).native_handle()));
            ASSERT_TRUE(Detail::value_set_type(root, c.type));
            std::string const expected = "Value:" + json_of(*value);
            EXPECT_NE(expected.find(R"("name":"")"), std::string::npos) << expected;
            EXPECT_STREQ(consume(value).name(), expected.c_str());
        }
    }
}

TEST_F(PluginBoundaryTest, both_modules_allocate_sdk_objects_through_the_sdk_librarys_own_operators) {
    auto object_memory = entry<BoundaryObjectMemoryFunction>("boundary_object_memory");
    ASSERT_NE(object_memory, nullptr);
    void* plugin_allocate = nullptr;
    void* plugin_release = nullptr;
    object_memory(&plugin_allocate, &plugin_release);
    void* const program_allocate = reinterpret_cast<void*>(static_cast<void* (*)(std::size_t)>(&IObject::operator new));
    void* const program_release =
        reinterpret_cast<void*>(static_cast<void (*)(void*) noexcept>(&IObject::operator delete));

    EXPECT_EQ(plugin_allocate, program_allocate);
    EXPECT_EQ(plugin_release, program_release);
    for (void* function : {program_allocate, program_release}) {
        Dl_info info{};
        ASSERT_NE(dladdr(function, &info), 0);
        ASSERT_NE(info.dli_fname, nullptr);
        std::string const file = info.dli_fname;
        EXPECT_EQ(file.substr(file.find_last_of('/') + 1), ORVIX_SDK_LIBRARY_FILE_NAME);
    }
}

}  // namespace
