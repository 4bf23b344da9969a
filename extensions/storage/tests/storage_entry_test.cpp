// Both storage libraries, opened as the server opens them: only the two entry points are exported, and they
// keep the contract's answers for null arguments and the version.
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "OrvixSrvExt.h"
#include "storage_library.h"

namespace OrvixSrv {
namespace {

class StorageLibrary : public ::testing::TestWithParam<char const*> {
protected:
    void SetUp() override { ASSERT_TRUE(library_.loaded()); }
    template <class Function>
    Function entry(char const* name) {
        return library_.entry<Function>(name);
    }
    Testing::StorageLibraryHandle library_{GetParam()};
};

TEST_P(StorageLibrary, EntryPointsKeepTheContract) {
    auto const version = entry<StorageGetApiVersionFunction>(kStorageGetApiVersionEntry);
    auto const create = entry<StorageCreateFunction>(kStorageCreateEntry);
    ASSERT_NE(version, nullptr);
    ASSERT_NE(create, nullptr);

    EXPECT_EQ(version(nullptr), ErrorValue::INVALID_PARAMETER);
    int32_t number = -1;
    EXPECT_EQ(version(&number), ErrorValue::SUCCESS);
    EXPECT_EQ(number & 0xFFFF, 25);
    EXPECT_EQ((number >> 16) & 0xFFFF, 0);

    Testing::NullHost host;
    auto* const marker = reinterpret_cast<IOrvixSrvStorageExt*>(&host);
    IOrvixSrvStorageExt* storage = marker;
    EXPECT_EQ(create(nullptr, &host, &storage), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(storage, marker) << "a refused call leaves the out pointer alone";
    auto* const storage_host = reinterpret_cast<IStorageHost*>(&host);  // the stores never call it
    EXPECT_EQ(create(storage_host, &host, nullptr), ErrorValue::INVALID_PARAMETER);
    ASSERT_EQ(create(storage_host, &host, &storage), ErrorValue::SUCCESS);
    ASSERT_NE(storage, nullptr);
    String const text = storage->error_string(ErrorValue::STORAGE);
    EXPECT_STREQ(text.name() == nullptr ? "" : text.name(), "");
    delete storage;
}

// Nothing but the entry points is exported: a store's helper copy must never bind to the server's.
TEST_P(StorageLibrary, ExportsOnlyTheEntryPoints) {
    std::string const command = std::string("nm -D --defined-only ") + GetParam();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, kind, name;
        if (fields >> address >> kind >> name && kind != "A") exported.insert(name);
    }
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(exported, (std::set<std::string>{kStorageGetApiVersionEntry, kStorageCreateEntry}));
}

INSTANTIATE_TEST_SUITE_P(Stores, StorageLibrary, ::testing::Values(ORVIX_SQLITE_STORAGE_PATH, ORVIX_TEXT_STORAGE_PATH));

}  // namespace
}  // namespace OrvixSrv
