#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"
#include "vtable_slot.h"

using namespace OrvixSrv;

namespace {

std::string hex(uint32_t flags) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(flags));
    return text;
}

std::string answer(ResultPair const& result) {
    return std::to_string(static_cast<int32_t>(result.result())) + " " + result.text();
}

// Overrides every operation of both bases and writes down which one ran with what, so that a call through
// either interface pointer shows the override it reached. Each override answers something of its own, so the
// caller also sees whose answer came back.
class RecordingStorage final : public IOrvixSrvStorageExt {
public:
    explicit RecordingStorage(bool* destroyed = nullptr) : destroyed_(destroyed) {}
    ~RecordingStorage() override {
        if (destroyed_ != nullptr) *destroyed_ = true;
    }

    // The one Value the test hands over; a pointer argument is recorded as "value" when it is that one.
    Value const* expected_value = nullptr;
    std::vector<std::string> calls;

    ResultPair init(Context const& context, Value const& settings) override {
        record("init", context, {value_tag(&settings)});
        return {ErrorValue::FIRST_INIT, "init"};
    }
    String error_string(ErrorValue code) override {
        calls.push_back("error_string(" + std::to_string(static_cast<int32_t>(code)) + ")");
        return String("error_string");
    }
    ResultPair load_domain(Context const& context, char const* guid, char const* configuration, Value* out,
                           char const* version, uint32_t flags) override {
        record("load_domain", context, {guid, configuration, value_tag(out), version, hex(flags)});
        return {ErrorValue::UPGRADE, "load_domain"};
    }
    ErrorValue open(Context const& context, char const* directory, char const* name) override {
        record("open", context, {directory, name});
        return ErrorValue::STORAGE_VERSION;
    }
    String domain_version(Context const& context) override {
        record("domain_version", context, {});
        return String("domain_version");
    }
    ResultPair write_values(Context const& context, char const* guid, char const* configuration, char const* version,
                            char const* path, Value* value, uint32_t flags) override {
        record("write_values", context, {guid, configuration, version, path, value_tag(value), hex(flags)});
        return {ErrorValue::STORAGE_STORE, "write_values"};
    }
    ErrorValue flush(Context const& context) override {
        record("flush", context, {});
        return ErrorValue::STORAGE_WRITE;
    }
    ErrorValue backup(Context const& context, char const* backup_name) override {
        record("backup", context, {backup_name});
        return ErrorValue::STORAGE_BACKUP;
    }
    ResultPair remove_configuration(Context const& context, char const* guid, char const* configuration) override {
        record("remove_configuration", context, {guid, configuration});
        return {ErrorValue::NOT_IMPLEMENTED, "remove_configuration"};
    }
    ErrorValue release_domain(Context const& context) override {
        record("release_domain", context, {});
        return ErrorValue::STORAGE_LOAD;
    }
    ResultPair read_domain(Context const& context, char const* guid, char const* configuration, Value* out,
                           uint32_t flags) override {
        record("read_domain", context, {guid, configuration, value_tag(out), hex(flags)});
        return {ErrorValue::STORAGE_FILE_NOT_FOUND, "read_domain"};
    }
    Value list_configurations(int only_loaded) override {
        calls.push_back("list_configurations(" + std::to_string(only_loaded) + ")");
        std::string const text = "[\"default\",\"list_configurations\"]";
        Value names;
        names.parse_json(text.c_str(), text.size());
        return names;
    }
    ErrorValue on_shutdown(Context const& context) override {
        record("on_shutdown", context, {});
        return ErrorValue::STORAGE_CREATE;
    }

private:
    std::string value_tag(Value const* value) const {
        if (value == nullptr) return "null";
        return value == expected_value ? "value" : "another value";
    }
    void record(char const* operation, Context const& context, std::vector<std::string> const& arguments) {
        std::string line = std::string(operation) + "(" + context.domain();
        for (auto const& argument : arguments) line += "," + argument;
        calls.push_back(line + ")");
    }

    bool* destroyed_;
};

// Every operation called through the interface pointer, as the server calls them: each reaches its own
// override with its own arguments, and that override's answer comes back. A reordered or inserted virtual
// function in the header shifts the slots and sends one of these to a neighbour.
TEST(StorageExtInterface, every_operation_reaches_its_own_override) {
    RecordingStorage storage;
    IOrvixSrvStorageExt* const ext = &storage;
    Context const context("Dom");
    Value value;
    storage.expected_value = &value;

    struct Case {
        std::function<std::string()> call;
        char const* recorded;
        char const* answered;
    };
    std::vector<Case> const cases = {
        {[&] { return answer(ext->init(context, value)); }, "init(Dom,value)", "6 init"},
        {[&] { return std::string(ext->error_string(ErrorValue::STORAGE).name()); }, "error_string(1280)",
         "error_string"},
        {[&] { return answer(ext->load_domain(context, "guid-1", "default", &value, "1.0.0.1", 0x24)); },
         "load_domain(Dom,guid-1,default,value,1.0.0.1,0x24)", "7 load_domain"},
        {[&] { return std::to_string(static_cast<int32_t>(ext->open(context, "/data/dir", "store"))); },
         "open(Dom,/data/dir,store)", "1282"},
        {[&] { return std::string(ext->domain_version(context).name()); }, "domain_version(Dom)", "domain_version"},
        {[&] {
             return answer(ext->write_values(context, "guid-2", "named", "2.0.0.0", "SERVERS[0]::NAME", &value, 0x12));
         },
         "write_values(Dom,guid-2,named,2.0.0.0,SERVERS[0]::NAME,value,0x12)", "1284 write_values"},
        {[&] { return std::to_string(static_cast<int32_t>(ext->flush(context))); }, "flush(Dom)", "1281"},
        {[&] { return std::to_string(static_cast<int32_t>(ext->backup(context, "backup_2024"))); },
         "backup(Dom,backup_2024)", "1295"},
        {[&] { return answer(ext->remove_configuration(context, "guid-3", "old")); },
         "remove_configuration(Dom,guid-3,old)", "272 remove_configuration"},
        {[&] { return std::to_string(static_cast<int32_t>(ext->release_domain(context))); }, "release_domain(Dom)",
         "1285"},
        {[&] { return answer(ext->read_domain(context, "guid-4", "default", &value, 0x0c)); },
         "read_domain(Dom,guid-4,default,value,0xc)", "1286 read_domain"},
        {[&] {
             std::string json;
             ext->list_configurations(1).encode_json(json);
             return json;
         },
         "list_configurations(1)", "[\"default\",\"list_configurations\"]"},
    };
    for (auto const& c : cases) {
        storage.calls.clear();
        std::string const answered = c.call();
        EXPECT_EQ(storage.calls, std::vector<std::string>{c.recorded});
        EXPECT_EQ(answered, c.answered) << c.recorded;
    }
}

using OrvixSrv::Testing::vtable_slot;

// The calls above reach their overrides whatever the order, because test and storage share one header; the
// server and a storage library built against different copies of it agree only on the slots. These are the
// slots of the interface's own table (its destructor takes two, the complete and the deleting one).
TEST(StorageExtInterface, operations_keep_their_slots) {
    struct Case {
        char const* operation;
        std::ptrdiff_t slot;
        std::ptrdiff_t expected;
    };
    using S = IOrvixSrvStorageExt;
    Case const cases[] = {
        {"init", vtable_slot(&S::init), 0},
        {"error_string", vtable_slot(&S::error_string), 1},
        {"load_domain", vtable_slot(&S::load_domain), 4},
        {"open", vtable_slot(&S::open), 5},
        {"domain_version", vtable_slot(&S::domain_version), 6},
        {"write_values", vtable_slot(&S::write_values), 7},
        {"flush", vtable_slot(&S::flush), 8},
        {"backup", vtable_slot(&S::backup), 9},
        {"remove_configuration", vtable_slot(&S::remove_configuration), 10},
        {"release_domain", vtable_slot(&S::release_domain), 11},
        {"read_domain", vtable_slot(&S::read_domain), 12},
        {"list_configurations", vtable_slot(&S::list_configurations), 13},
    };
    for (auto const& c : cases) EXPECT_EQ(c.slot, c.expected) << c.operation;
}

// The server registers the storage object as a shutdown listener and keeps it by that base: the second base
// must answer as a shutdown listener and reach the storage's own on_shutdown.
TEST(StorageExtInterface, shutdown_base_reaches_the_storage) {
    RecordingStorage storage;
    IOrvixSrvShutdownListener* const shutdown = &storage;
    IOrvixSrvListener* const listener = shutdown;

    EXPECT_EQ(listener->type(), ListenerType::Shutdown);
    EXPECT_EQ(shutdown->on_shutdown(Context("Stop")), ErrorValue::STORAGE_CREATE);
    EXPECT_EQ(storage.calls, std::vector<std::string>{"on_shutdown(Stop)"});
    // Both bases are views of one object: the listener the host holds is the storage it destroys later.
    IOrvixSrvStorageExt* const ext = &storage;
    EXPECT_EQ(dynamic_cast<IOrvixSrvStorageExt*>(listener), ext);
    // The extension interface is the first base, so the storage pointer and its table are those of
    // IOrvixSrvExt; the listener is the second base, at an offset of its own.
    EXPECT_EQ(static_cast<void*>(static_cast<IOrvixSrvExt*>(ext)), static_cast<void*>(ext));
    EXPECT_NE(static_cast<void*>(static_cast<IOrvixSrvShutdownListener*>(ext)), static_cast<void*>(ext));
}

// The server owns the object and destroys it through the interface pointer alone.
TEST(StorageExtInterface, deleting_through_the_interface_runs_the_storage_destructor) {
    bool destroyed = false;
    IOrvixSrvStorageExt* const ext = new RecordingStorage(&destroyed);
    delete ext;
    EXPECT_TRUE(destroyed);
}

// The stores and the server agree on these bits; a wrong one silently changes what a store records.
TEST(StorageExtInterface, flag_constants_have_their_fixed_values) {
    struct Case {
        char const* name;
        uint32_t value;
        uint32_t expected;
    };
    Case const cases[] = {
        {"load default", kStorageLoadDefault, 0x04},
        {"load server supplied", kStorageLoadServerSupplied, 0x08},
        {"load named", kStorageLoadNamed, 0x10},
        {"load after upgrade", kStorageLoadAfterUpgrade, 0x20},
        {"write replace", kStorageWriteReplace, 0x01},
        {"write immediate", kStorageWriteImmediate, 0x02},
        {"write server supplied", kStorageWriteServerSupplied, 0x08},
        {"write named", kStorageWriteNamed, 0x10},
        {"write delete", kStorageWriteDelete, 0x80},
    };
    for (auto const& c : cases) EXPECT_EQ(c.value, c.expected) << c.name;
}

// The server resolves the entry points by these names; a storage library exports them under exactly these.
TEST(StorageExtInterface, entry_point_names_are_the_exported_ones) {
    EXPECT_STREQ(kStorageGetApiVersionEntry, "OrvixSrvExt_GetStorageApiVersion");
    EXPECT_STREQ(kStorageCreateEntry, "OrvixSrvExt_CreateStorageInterface");
}

}  // namespace
