#include <gtest/gtest.h>

#include "file_handler_test_host.h"
#include "files/file_handler.h"

namespace OrvixSrv {
namespace {

bool all_zero(File::FileInfo const& info) {
    return info.modified == 0 && info.size == 0 && info.attributes == 0 && info.kind == 0;
}

}  // namespace

// A namespace whose file was never loaded reads as time 0, and asking for it does not disturb what a load
// records later: the look-up's own record is replaced, and later look-ups give the loaded file's record.
TEST(SchemaFileInfo, an_unloaded_namespace_reads_zero_until_its_file_is_recorded) {
    std::shared_ptr<FileHandler> const handler =
        Testing::make_test_file_handler(std::make_shared<Testing::FileHandlerTestHost::State>());
    FileHandler& files = *handler;
    EXPECT_TRUE(all_zero(files.schema_file_info("general")));
    EXPECT_TRUE(all_zero(files.schema_file_info("general")));

    files.set_schema_file_info("general", File::FileInfo{5, 120, File::kAttributeNormal, 0});
    File::FileInfo const loaded = files.schema_file_info("general");
    EXPECT_EQ(loaded.modified, 5);
    EXPECT_EQ(loaded.size, 120U);
    EXPECT_EQ(loaded.attributes, File::kAttributeNormal);

    // Keyed by the bare name: the namespace id is another entry.
    EXPECT_TRUE(all_zero(files.schema_file_info("orvix:general")));

    files.set_schema_file_info("general", File::FileInfo{9, 0, 0, File::kKindMissing});
    EXPECT_EQ(files.schema_file_info("general").modified, 9);
    EXPECT_EQ(files.schema_file_info("general").kind, File::kKindMissing);
}

}  // namespace OrvixSrv
