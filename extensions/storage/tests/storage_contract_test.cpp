// What the server relies on from every storage library, run against both: the same calls, the same answers.
// What only one store does is tested beside that store.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json_values.h"
#include "storage_library.h"

namespace OrvixSrv {
namespace {
using OrvixSrv::Testing::json_text;
using OrvixSrv::Testing::json_value;
using OrvixSrv::Testing::StoreFixture;

constexpr char kGuid[] = "6B1F3C0A-93D2-4E57-A1C8-0F4D2B7E9A61";
constexpr uint32_t kLoadDefault = kStorageLoadDefault;

class StorageContract : public ::testing::TestWithParam<char const*> {
protected:
    void SetUp() override { ASSERT_TRUE(StoreFixture::is_success(fixture_.open())); }

    // Stores `json` as the whole "default" configuration of domain D, written at once under `version`.
    void store_default(char const* json, char const* version = "1.0.0.0") {
        Value value = json_value(json);
        ResultPair const written =
            store().write_values(domain_, kGuid, "default", version, "", &value, kStorageWriteImmediate);
        ASSERT_EQ(written.result(), ErrorValue::SUCCESS) << written.text();
    }
    // The stored "default" of D as compact JSON, loaded as the server loads it (which records the version the
    // domain expects; a read without a load compares with no version at all).
    std::string stored_default() {
        Value out;
        ResultPair const read = store().load_domain(domain_, kGuid, "default", &out, "1.0.0.0", kLoadDefault);
        EXPECT_EQ(read.result(), ErrorValue::SUCCESS) << read.text();
        return json_text(out);
    }
    std::string configurations(int only_loaded) { return json_text(store().list_configurations(only_loaded)); }

    IOrvixSrvStorageExt& store() { return fixture_.store(); }

    StoreFixture fixture_{GetParam()};
    Context domain_{"D"};
};

TEST_P(StorageContract, NothingStoredIsFileNotFoundUntilTheFirstImmediateWrite) {
    Value out;
    EXPECT_EQ(store().load_domain(domain_, kGuid, "default", nullptr, "1.0.0.0", kLoadDefault).result(),
              ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(store().load_domain(domain_, kGuid, "default", &out, "1.0.0.0", kLoadDefault).result(),
              ErrorValue::STORAGE_FILE_NOT_FOUND);

    // The server reads a start value back right after storing it, without the version bookkeeping.
    store_default(R"({"A":{"x":1,"y":"two"},"B":[1,2,3]})");
    ResultPair const read = store().read_domain(domain_, kGuid, "default", &out, kLoadDefault);
    EXPECT_EQ(read.result(), ErrorValue::SUCCESS) << read.text();
    EXPECT_EQ(json_text(out), R"({"A":{"x":1,"y":"two"},"B":[1,2,3]})");

    // It is on disk: a store made anew over the same files loads it.
    fixture_.reopen();
    ResultPair const loaded = store().load_domain(domain_, kGuid, "default", &out, "1.0.0.0", kLoadDefault);
    EXPECT_EQ(loaded.result(), ErrorValue::SUCCESS) << loaded.text();
    EXPECT_EQ(json_text(out), R"({"A":{"x":1,"y":"two"},"B":[1,2,3]})");
}

// A configuration recorded under 1.0.0.0 and loaded by another version of its domain.
TEST_P(StorageContract, LoadComparesTheRecordedVersion) {
    struct Case {
        char const* expected_version;
        ErrorValue result;
        char const* text;  // null: not checked
    };
    for (Case const& c : std::vector<Case>{
             {"1.0.0.1", ErrorValue::UPGRADE, "1.0.0.0"},
             {"1.0.0.0", ErrorValue::SUCCESS, nullptr},
             {"0.9.0.0", ErrorValue::STORAGE, "The project has been created with a newer version of D."},
         }) {
        SCOPED_TRACE(c.expected_version);
        StoreFixture fixture(GetParam());
        ASSERT_TRUE(StoreFixture::is_success(fixture.open()));
        Value value = json_value(R"({"A":1})");
        ASSERT_EQ(
            fixture.store().write_values(domain_, kGuid, "default", "1.0.0.0", "", &value, kStorageWriteImmediate),
            ErrorValue::SUCCESS);
        fixture.reopen();
        Value out;
        ResultPair const loaded =
            fixture.store().load_domain(domain_, kGuid, "default", &out, c.expected_version, kLoadDefault);
        EXPECT_EQ(loaded.result(), c.result) << loaded.text();
        if (c.text != nullptr) {
            EXPECT_STREQ(loaded.text(), c.text);
        }
        if (c.result != ErrorValue::STORAGE) {
            EXPECT_EQ(json_text(out), R"({"A":1})");
        }
    }
}

// The value is the whole configuration as it shall be; the path names the node that is stored.
TEST_P(StorageContract, WritesStoreTheNodeAtThePathWithEverythingBelowIt) {
    store_default(R"({"A":{"x":1,"y":2},"B":"kept"})");
    struct Case {
        char const* value;
        char const* path;
        uint32_t flags;
        char const* stored;
    };
    for (Case const& c : std::vector<Case>{
             // A node below A that the value no longer has is removed with the write of A.
             {R"({"A":{"x":5},"B":"ignored"})", "A", 0, R"({"A":{"x":5},"B":"kept"})"},
             {R"({"A":{"x":5},"B":"kept","C":[true]})", "C", 0, R"({"A":{"x":5},"B":"kept","C":[true]})"},
             // Delete: the node goes because the value has it no more.
             {R"({"A":{"x":5},"B":"kept"})", "C", kStorageWriteDelete, R"({"A":{"x":5},"B":"kept"})"},
         }) {
        SCOPED_TRACE(c.path);
        Value value = json_value(c.value);
        ResultPair const written = store().write_values(domain_, kGuid, "default", "", c.path, &value, c.flags);
        ASSERT_EQ(written.result(), ErrorValue::SUCCESS) << written.text();
        ASSERT_EQ(store().flush(domain_), ErrorValue::SUCCESS);
        EXPECT_EQ(stored_default(), c.stored);
    }
    // Durable after the flush.
    fixture_.reopen();
    EXPECT_EQ(stored_default(), R"({"A":{"x":5},"B":"kept"})");

    // A path that names nothing in the value is an error without the replace or delete flag.
    Value value = json_value(R"({"A":{"x":5}})");
    EXPECT_NE(store().write_values(domain_, kGuid, "default", "", "Missing", &value, 0).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(stored_default(), R"({"A":{"x":5},"B":"kept"})");
}

TEST_P(StorageContract, DefaultComesFirstInEveryList) {
    EXPECT_EQ(configurations(0), R"(["default"])");
    EXPECT_EQ(configurations(1), R"(["default"])");
    store_default(R"({"A":1})");
    EXPECT_EQ(configurations(0), R"(["default"])");
    EXPECT_EQ(configurations(1), R"(["default"])");
}

TEST_P(StorageContract, RemovingEverythingLeavesNothingToLoad) {
    store_default(R"({"A":1})");
    EXPECT_EQ(store().flush(domain_), ErrorValue::SUCCESS);
    ResultPair const removed = store().remove_configuration(domain_, "", "default");
    ASSERT_EQ(removed.result(), ErrorValue::SUCCESS) << removed.text();
    fixture_.reopen();
    Value out;
    EXPECT_EQ(store().load_domain(domain_, kGuid, "default", &out, "1.0.0.0", kLoadDefault).result(),
              ErrorValue::STORAGE_FILE_NOT_FOUND);
}

// A store holds the server's configuration, password hashes among it: every file and directory it makes is
// for its account alone, whatever umask the process runs under.
TEST_P(StorageContract, WhatAStoreMakesIsReadableByItsAccountAlone) {
    struct Umask {
        mode_t const old = ::umask(022);
        ~Umask() { ::umask(old); }
    } const umask;
    StoreFixture fresh(GetParam());
    ASSERT_TRUE(StoreFixture::is_success(fresh.open()));
    Value value = json_value(R"({"USERS":{"admin":{"PASSWORD":"hash","SALT":"salt"}}})");
    ResultPair const written =
        fresh.store().write_values(domain_, kGuid, "default", "1.0.0.0", "", &value, kStorageWriteImmediate);
    ASSERT_EQ(written.result(), ErrorValue::SUCCESS) << written.text();
    ASSERT_EQ(fresh.store().flush(domain_), ErrorValue::SUCCESS);
    int files = 0;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(fresh.directory())) {
        struct stat status {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0) << entry.path();
        EXPECT_EQ(status.st_mode & 077, 0u) << entry.path() << " has mode " << std::oct << (status.st_mode & 07777);
        if (S_ISREG(status.st_mode)) ++files;
    }
    EXPECT_GE(files, 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, StorageContract, ::testing::Values(ORVIX_SQLITE_STORAGE_PATH, ORVIX_TEXT_STORAGE_PATH),
                         [](::testing::TestParamInfo<char const*> const& info) {
                             return std::string(info.index == 0 ? "Sqlite" : "Text");
                         });

}  // namespace
}  // namespace OrvixSrv
