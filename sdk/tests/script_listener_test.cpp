// The script listener and the response record it fills: modules built against different copies of the header
// agree only on the slots, and both are released through the interface alone.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "OrvixSrvExt.h"
#include "vtable_slot.h"

using namespace OrvixSrv;
using OrvixSrv::Testing::vtable_slot;

namespace {

class CountingScriptListener : public IOrvixSrvScriptListener {
public:
    explicit CountingScriptListener(bool* destroyed) : destroyed_(destroyed) {}
    ~CountingScriptListener() override { *destroyed_ = true; }

    ErrorValue cancel(Context const&) override { return ErrorValue::SUCCESS; }
    ErrorValue execute(Context const&, IOrvixSrvHost*, ValueRef, IBinaryData*) override { return ErrorValue::SUCCESS; }
    Timespan timeout() override { return Timespan(); }

private:
    bool* destroyed_;
};

}  // namespace

// The base's type() and its two destructor entries come first, then the script operations.
TEST(ScriptListenerInterface, operations_keep_their_slots_and_the_type_is_script) {
    using L = IOrvixSrvScriptListener;
    using B = IBinaryData;
    struct Case {
        char const* operation;
        std::ptrdiff_t slot;
        std::ptrdiff_t expected;
    };
    Case const cases[] = {
        {"type", vtable_slot(&L::type), 0},
        {"cancel", vtable_slot(&L::cancel), 3},
        {"execute", vtable_slot(&L::execute), 4},
        {"timeout", vtable_slot(&L::timeout), 5},
        {"set_content_type", vtable_slot(&B::set_content_type), 0},
        {"set_file_name", vtable_slot(&B::set_file_name), 1},
        {"set_header", vtable_slot(&B::set_header), 2},
        {"set_data", vtable_slot(&B::set_data), 3},
        {"set_status", vtable_slot(&B::set_status), 4},
        {"content_type", vtable_slot(&B::content_type), 5},
        {"file_name", vtable_slot(&B::file_name), 6},
        {"binary_data", vtable_slot(&B::binary_data), 7},
        {"flags", vtable_slot(&B::flags), 8},
        {"set_flags", vtable_slot(&B::set_flags), 9},
    };
    for (auto const& c : cases) EXPECT_EQ(c.slot, c.expected) << c.operation;

    bool destroyed = false;
    IOrvixSrvListener* const listener = new CountingScriptListener(&destroyed);
    EXPECT_EQ(static_cast<int>(listener->type()), 11);
    delete listener;
    EXPECT_TRUE(destroyed);
}
