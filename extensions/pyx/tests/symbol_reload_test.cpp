// The watcher's symbol reload through the extension object: a changed description on the device is uploaded
// into a new generation of the runtime.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "extension_harness.h"

namespace OrvixPyx::Testing {
namespace {

class SymbolReloadTest : public ExtensionTest {};

TEST_F(SymbolReloadTest, a_changed_description_is_uploaded_into_a_new_generation) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    // The first tick uploads, the second takes the symbol version over.
    ASSERT_TRUE(timers_.tick());
    ASSERT_TRUE(timers_.tick());
    RuntimeConfigPtr const first = extension().state().get_or_add_runtime("PLC1");
    ASSERT_NE(first->symbols.find_locked("MAIN.nCounter"), nullptr);
    EXPECT_TRUE(first->is_hidden_or_not_whitelisted("MAIN.nSecret"));

    std::string text = sample_description();
    text.replace(text.find("MAIN.nCounter"), 13, "MAIN.nCounted");
    std::string const path = testing::TempDir() + "/symbol_reload_changed.json";
    std::ofstream(path) << text;
    plant_.control(R"({"op": "load", "description": ")" + path + R"("})");
    std::remove(path.c_str());
    host_.clear_messages();
    ASSERT_TRUE(timers_.tick());

    EXPECT_EQ(host_.sent("VELMAR_SYM_VERSION_CHANGE"), (std::vector<std::string>{R"({"0":"PLC1","1":"1","2":"2"})"}));
    EXPECT_TRUE(host_.sent("VELMAR_ONLINE_CHANGE_CALLBACK_FAILED").empty());
    RuntimeConfigPtr const second = extension().state().get_or_add_runtime("PLC1");
    EXPECT_NE(second, first);
    EXPECT_EQ(second->key(), first->key());
    EXPECT_FALSE(second->reloading.load());
    EXPECT_NE(second->symbols.find_locked("MAIN.nCounted"), nullptr);
    EXPECT_EQ(second->symbols.find_locked("MAIN.nCounter"), nullptr);
    EXPECT_TRUE(second->is_hidden_or_not_whitelisted("MAIN.nSecret"));
    // The old generation keeps what it had for whoever still holds it.
    EXPECT_NE(first->symbols.find_locked("MAIN.nCounter"), nullptr);
}

}  // namespace
}  // namespace OrvixPyx::Testing
