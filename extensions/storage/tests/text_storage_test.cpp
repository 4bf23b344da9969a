// The JSON text-file store, reached only through its library as the server reaches it: the files it lays
// out, its version and guid checks, the apply rules of write_values, deferred writes and their flushes,
// backups, removal, and the safe forms of its writes and of the names it turns into paths.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Helper/json_text.h"
#include "OrvixSrvExt.h"
#include "null_host.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {
namespace fs = std::filesystem;

using File::testing::file_text;

// Drives one text store at a time, made through the library's create entry point, and checks its
// answers against the files it leaves in a scratch directory. The fixture opens a store before
// each test; calling start() again discards that object and its memory but keeps the files, which
// is how the tests tell cached state from stored state. Requests go through write() and load(),
// which fill in the usual guid, version and configuration, while stored(), file_text() and
// inode_of() look at the disk without asking the store. A write with no flags stays pending in
// memory, so a test has to flush, release, shut down or back up before it expects the change on
// file.
constexpr char kStorageName[] = "Store";
constexpr char kTextGuid[] = "GUID-1";
constexpr char kVersion[] = "1.0.0.0";
constexpr uint32_t kImmediate = kStorageWriteImmediate;

// Expectations are compared as parsed values, so the indentation of a file does not matter except
// where a test compares its text.
Value json(char const* text) { return Json::parse(text); }

// Plants content behind the store's back. The stream closes on return, so the text is in the file
// before the store is called next. The directory has to exist already.
void write_text(fs::path const& path, std::string const& text) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << text;
}

// Tells a replaced file from one left alone: a new file made while the old one still exists must
// have another inode number. A path that cannot be examined gives 0.
ino_t inode_of(fs::path const& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Keeps the order of the list, because the tests check that "default" comes first and the other
// names follow in order.
std::vector<std::string> strings_of(Value const& list) {
    std::vector<std::string> names;
    for (uint64_t i = 0; i < list.size(); ++i) names.emplace_back(list[i].get_string());
    return names;
}

// Every file below the directory with its content, relative names as keys.
std::map<std::string, std::string> tree_of(fs::path const& directory) {
    // A map makes the comparison independent of the order in which the directory is walked. A
    // missing directory gives the same empty map as an empty one.
    std::map<std::string, std::string> tree;
    if (!fs::exists(directory)) return tree;
    for (auto const& entry : fs::recursive_directory_iterator(directory)) {
        std::string const name = fs::relative(entry.path(), directory).string();
        // Directories get a marker instead of content, so an empty directory that appears or goes
        // also changes the result.
        tree[name] = entry.is_directory() ? "<dir>" : file_text(entry.path());
    }
    return tree;
}

// Each test gets its own fixture object and with it an empty scratch directory, while the library
// handle is shared by them all. The fixture owns the store: start() and TearDown() delete it, and
// a test that replaces store_ by hand has to delete the old one first.
class TextStore : public ::testing::Test {
protected:
    // Loaded once and kept, as the server keeps its store until it exits: the library's helper copy holds
    // process-lifetime objects that an unload would strand.
    static void SetUpTestSuite() {
        // The check keeps a repeated run of the suite in one process from opening the library
        // again. RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a
        // test; a failed open leaves null, which SetUp reports.
        if (handle_ == nullptr) handle_ = dlopen(ORVIX_TEXT_STORAGE_PATH, RTLD_NOW | RTLD_LOCAL);
    }
    void SetUp() override {
        ASSERT_TRUE(scratch_.valid());
        ASSERT_NE(handle_, nullptr) << dlerror();
        create_ = reinterpret_cast<StorageCreateFunction>(dlsym(handle_, kStorageCreateEntry));
        ASSERT_NE(create_, nullptr);
        // The directory is new, so the first open must answer FIRST_INIT. Later calls of start()
        // in the same test find it made and answer SUCCESS.
        ASSERT_EQ(start(), ErrorValue::FIRST_INIT);
    }
    void TearDown() override {
        // This also runs when SetUp stopped early; store_ is then still null or holds the store
        // that was made, and deleting either is fine.
        delete store_;
        store_ = nullptr;
    }

    // A new store object over the same directory: what a later run of the server finds.
    ErrorValue start() {
        // The old store goes before the new one is made, so two stores are not open over the same
        // files. Deleting it writes nothing: changes still pending are lost, which the shutdown
        // test relies on.
        delete store_;
        // A refused create call leaves the out pointer as it was, so it must be null beforehand
        // for the check below to mean anything.
        store_ = nullptr;
        auto* const storage_host = reinterpret_cast<IStorageHost*>(&host_);  // never called by the store
        if (create_(storage_host, &host_, &store_) != ErrorValue::SUCCESS || store_ == nullptr) {
            // A failed create is given a code of its own, which matches neither FIRST_INIT nor
            // SUCCESS, the two answers the tests expect from start().
            return ErrorValue::EXTENSION_LOAD;
        }
        // The two names play different parts: the storage name becomes the directory that root()
        // returns, and the context's name becomes a directory below it.
        return store_->open(Context("OrvixTextStorage"), directory_.c_str(), kStorageName);
    }

    fs::path root() const { return directory_ / kStorageName; }
    // The domain appears twice, as directory and as file prefix: domain "D" with configuration "a"
    // gives Store/D/D.Config.a.json.
    fs::path config_file(std::string const& domain, std::string const& configuration = "default") const {
        return root() / domain / (domain + ".Config." + configuration + ".json");
    }
    // There is one info file for each domain, shared by all its configurations. It holds the
    // recorded version and the guid of the extension that owns the files.
    fs::path info_file(std::string const& domain) const { return root() / domain / (domain + ".Storage.json"); }

    // The hash marks the request. A flush writes a domain's pending changes when one of them was
    // made under the same hash, so a test that leaves both at 0 has its flush cover its writes.
    static Context context(char const* domain, uint32_t hash = 0) {
        Context result(domain);
        result.set_hash(hash);
        return result;
    }

    // Writes are immediate unless the caller passes other flags; 0 makes a deferred one. The
    // parsed value lives only in this call, so a test that wants to see what the store does to the
    // caller's value has to call write_values itself.
    ResultPair write(char const* domain, char const* text, uint32_t flags = kImmediate, char const* path = "",
                     char const* configuration = "default", uint32_t hash = 0, char const* guid = kTextGuid) {
        Value value = json(text);
        return store_->write_values(context(domain, hash), guid, configuration, kVersion, path, &value, flags);
    }
    // The defaults ask for the version and guid that write() records, so a plain load after a
    // plain write succeeds. Note that version and flags come before the configuration name.
    ResultPair load(char const* domain, Value& out, char const* version = kVersion, uint32_t flags = 0,
                    char const* configuration = "default", char const* guid = kTextGuid) {
        return store_->load_domain(context(domain), guid, configuration, &out, version, flags);
    }
    // The stored configuration as its file holds it.
    Value stored(std::string const& domain, std::string const& configuration = "default") const {
        // Reading past the store is what makes a pending change visible as a difference: after a
        // deferred write of n = 1 over n = 0 this still returns n = 0.
        return Json::parse(file_text(config_file(domain, configuration)));
    }

    // Python's own JSON reader accepts every .json file below the storage directory.
    void expect_files_are_json() const {
        // The skip returns from this helper and not from the test that called it, so the callers
        // use it as their last step, after their own checks have run.
        if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
        std::string const command = std::string("/usr/bin/python3 ") + ORVIX_STORAGE_TESTS_DIR +
                                    "/python/check_json_files.py " + directory_.string();
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }

    // directory_ is initialised from scratch_, so scratch_ has to stay declared before it.
    File::testing::ScratchDirectory const scratch_;
    fs::path const directory_{scratch_.path()};
    static inline void* handle_ = nullptr;
    StorageCreateFunction create_ = nullptr;
    // The store is given this object's address when it is created, so the host has to outlive it;
    // TearDown() deletes the store while the members still exist.
    Testing::NullHost host_;
    IOrvixSrvStorageExt* store_ = nullptr;
};

// ---- Layout

TEST_F(TextStore, OpenCreatesOneLevelAtATime) {
    EXPECT_TRUE(fs::is_directory(root() / "OrvixTextStorage"));
    // SetUp already opened the directory once, so this is the second open and answers SUCCESS
    // instead of FIRST_INIT.
    EXPECT_EQ(start(), ErrorValue::SUCCESS) << "a second open finds what the first made";

    // Two levels are absent here. The store makes its own directories, but the storage directory
    // it is given must exist, so the open has to fail and must not leave even the first level
    // behind.
    fs::path const missing = directory_ / "missing" / "deeper";
    delete store_;
    store_ = nullptr;
    // The store is made by hand because start() would open it over directory_, where everything
    // exists.
    ASSERT_EQ(create_(reinterpret_cast<IStorageHost*>(&host_), &host_, &store_), ErrorValue::SUCCESS);
    EXPECT_EQ(store_->open(Context("OrvixTextStorage"), missing.c_str(), kStorageName), ErrorValue::STORAGE_CREATE);
    EXPECT_FALSE(fs::exists(directory_ / "missing"));
}

TEST_F(TextStore, FilesAreNamedAfterDomainAndConfigurationAndIndentedByFour) {
    struct Case {
        char const* domain;
        char const* configuration;
        char const* value;
        uint32_t flags;
        char const* expected;
    };
    // The first row gives "b" before "a" and expects them sorted. The second shows that a dot in a
    // domain and a blank in a configuration name go into the file name unchanged. The last two
    // differ only in the case of the configuration name and must end up in separate files.
    Case const cases[] = {
        {"OrvixSrv", "default", R"({"b":[1,2],"a":{"x":true}})", kImmediate,
         "{\n    \"a\": {\n        \"x\": true\n    },\n    \"b\": [\n        1,\n        2\n    ]\n}"},
        {"Ext.One", "night shift", R"({"s":"t"})", kImmediate | kStorageWriteNamed, "{\n    \"s\": \"t\"\n}"},
        {"Case", "Default", R"({})", kImmediate, "{}"},
        {"Case", "default", R"({"n":1})", kImmediate, "{\n    \"n\": 1\n}"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + "/" + c.configuration);
        ASSERT_EQ(write(c.domain, c.value, c.flags, "", c.configuration).result(), ErrorValue::SUCCESS);
        // The text is compared byte for byte, since the layout itself is under test: four blanks
        // for each level and no line break at the end.
        EXPECT_EQ(file_text(config_file(c.domain, c.configuration)), c.expected);
        EXPECT_EQ(file_text(info_file(c.domain)),
                  std::string("{\n    \"configVersion\": \"1.0.0.0\",\n    \"guid\": \"GUID-1\"\n}"));
    }
    // A set is used because a directory is walked in no particular order.
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(root() / "Case")) names.insert(entry.path().filename());
    EXPECT_EQ(names,
              (std::set<std::string>{"Case.Config.Default.json", "Case.Config.default.json", "Case.Storage.json"}))
        << "names are case-sensitive and no temporary file stays behind";
    expect_files_are_json();
}

TEST_F(TextStore, ListsDefaultFirstThenTheOtherNamesInOrder) {
    // "default" is listed although no file exists yet.
    EXPECT_EQ(strings_of(store_->list_configurations(0)), (std::vector<std::string>{"default"}));

    // The names are written out of order, so a sorted list cannot come from the order of writing.
    for (char const* name : {"b", "default", "a"})
        ASSERT_EQ(write("D", "{}", kImmediate, "", name).result(), ErrorValue::SUCCESS);
    // The configuration "c" exists only in E, yet it must appear in the same list: the names of
    // all domains are merged and each is given once.
    ASSERT_EQ(write("E", "{}", kImmediate, "", "c").result(), ErrorValue::SUCCESS);
    // Not configuration files: another domain's name, another suffix, another case, no name at all.
    write_text(root() / "D" / "Other.Config.x.json", "{}");
    write_text(root() / "D" / "D.Config.y.txt", "{}");
    write_text(root() / "D" / "d.Config.z.json", "{}");
    write_text(root() / "D" / "D.Config..json", "{}");
    EXPECT_EQ(strings_of(store_->list_configurations(0)), (std::vector<std::string>{"default", "a", "b", "c"}));
    // Writing a configuration also brings it into memory, so the list of loaded ones equals the
    // list of stored ones until the store is made anew.
    EXPECT_EQ(strings_of(store_->list_configurations(1)), (std::vector<std::string>{"default", "a", "b", "c"}));

    ASSERT_EQ(start(), ErrorValue::SUCCESS);
    EXPECT_EQ(strings_of(store_->list_configurations(1)), (std::vector<std::string>{"default"}))
        << "a new store holds no domain in memory";
    Value out;
    // Loading one configuration of one domain adds just that name to the loaded list; the names a
    // and b stay on disk and show up only in the full list.
    ASSERT_EQ(load("E", out, kVersion, 0, "c").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(strings_of(store_->list_configurations(1)), (std::vector<std::string>{"default", "c"}));
    EXPECT_EQ(strings_of(store_->list_configurations(0)), (std::vector<std::string>{"default", "a", "b", "c"}));
}

// ---- Deferred writes

TEST_F(TextStore, ADeferredChangeIsWrittenOnceByTheFirstFlushThatCoversIt) {
    ASSERT_EQ(write("D", R"({"n":0})").result(), ErrorValue::SUCCESS);
    ino_t const initial = inode_of(config_file("D"));

    // Two requests, hashes 1 and 2, change the same node. Both changes go into the one
    // configuration held in memory, where n is now 2.
    ASSERT_EQ(write("D", R"({"n":1})", 0, "n", "default", 1).result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("D", R"({"n":2})", 0, "n", "default", 2).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(stored("D"), json(R"({"n":0})")) << "nothing is written before the flush";

    EXPECT_EQ(store_->flush(context("D", 3)), ErrorValue::SUCCESS) << "a request that changed nothing";
    EXPECT_EQ(inode_of(config_file("D")), initial);

    // The flush for hash 1 writes the configuration as it stands in memory, so the later change of
    // hash 2 goes with it and the file shows 2, not 1.
    EXPECT_EQ(store_->flush(context("D", 1)), ErrorValue::SUCCESS);
    EXPECT_EQ(stored("D"), json(R"({"n":2})"));
    ino_t const flushed = inode_of(config_file("D"));
    EXPECT_NE(flushed, initial);

    EXPECT_EQ(store_->flush(context("D", 2)), ErrorValue::SUCCESS);
    EXPECT_EQ(inode_of(config_file("D")), flushed) << "the second request's flush has nothing left to write";

    // Flushing or releasing a domain the store has not met is no error, and it must not create a
    // directory for it.
    EXPECT_EQ(store_->flush(context("Never")), ErrorValue::SUCCESS);
    EXPECT_EQ(store_->release_domain(context("Never")), ErrorValue::SUCCESS);
    EXPECT_FALSE(fs::exists(root() / "Never"));
}

TEST_F(TextStore, PendingChangesAreWrittenAtShutdownAndLostWithoutIt) {
    ASSERT_EQ(write("D", R"({"n":0})").result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("D", R"({"n":1})", 0, "n").result(), ErrorValue::SUCCESS);
    // The shutdown call carries the storage's own context, not D's, and still has to write what is
    // pending in D.
    EXPECT_EQ(store_->on_shutdown(context("OrvixTextStorage")), ErrorValue::SUCCESS);
    EXPECT_EQ(stored("D"), json(R"({"n":1})"));

    ASSERT_EQ(write("R", R"({"n":0})").result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("R", R"({"n":1})", 0, "n").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(store_->release_domain(context("R")), ErrorValue::SUCCESS);
    EXPECT_EQ(stored("R"), json(R"({"n":1})"));
    EXPECT_EQ(strings_of(store_->list_configurations(1)), (std::vector<std::string>{"default"}))
        << "the released domain is no longer held";

    ASSERT_EQ(write("E", R"({"n":0})").result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("E", R"({"n":1})", 0, "n").result(), ErrorValue::SUCCESS);
    // start() deletes the store without a flush, a release or a shutdown call, so the change to E
    // existed only in memory and the file keeps n = 0.
    ASSERT_EQ(start(), ErrorValue::SUCCESS);
    EXPECT_EQ(stored("E"), json(R"({"n":0})"));
}

TEST_F(TextStore, AFailedWriteAtShutdownIsReported) {
    ASSERT_EQ(write("D", R"({"n":0})").result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("D", R"({"n":1})", 0, "n").result(), ErrorValue::SUCCESS);
    // A directory where the file belongs: no write can replace it.
    fs::remove(config_file("D"));
    // A directory stops root too, which permission bits would not, so this test needs no check of
    // the account.
    fs::create_directory(config_file("D"));
    EXPECT_EQ(store_->on_shutdown(context("OrvixTextStorage")), ErrorValue::STORAGE_WRITE);
}

TEST_F(TextStore, AnImmediateWriteThatFailedIsWrittenByTheNextFlush) {
    ASSERT_EQ(write("D", R"({"n":0})").result(), ErrorValue::SUCCESS);
    fs::remove(config_file("D"));
    fs::create_directory(config_file("D"));
    // The write reports its failure, but the new value stays in memory and counts as pending under
    // hash 7.
    EXPECT_EQ(write("D", R"({"n":1})", kImmediate, "n", "default", 7).result(), ErrorValue::STORAGE_WRITE);
    fs::remove(config_file("D"));

    // The path is free again, so a flush with the same hash can now write what the immediate write
    // could not.
    EXPECT_EQ(store_->flush(context("D", 7)), ErrorValue::SUCCESS);
    ASSERT_TRUE(fs::is_regular_file(config_file("D"))) << "the change the cache kept reaches the file";
    EXPECT_EQ(stored("D"), json(R"({"n":1})"));
}

TEST_F(TextStore, FilesAreReplacedWholeNeverRewrittenInPlace) {
    ASSERT_EQ(write("D", R"({"n":0})").result(), ErrorValue::SUCCESS);
    std::string const before = file_text(config_file("D"));
    std::string const info_before = file_text(info_file("D"));
    // A second name for the old file: writing in place would change what it shows, a replacement does not.
    fs::create_hard_link(config_file("D"), directory_ / "old-config");
    fs::create_hard_link(info_file("D"), directory_ / "old-info");

    ASSERT_EQ(write("D", R"({"n":1})", kImmediate, "n", "default", 0, "GUID-1").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(stored("D"), json(R"({"n":1})"));
    EXPECT_EQ(file_text(directory_ / "old-config"), before);

    // The same check for the deferred path. The link still names the file from before the
    // immediate write, so it is made again for the current file before the flush replaces that.
    ASSERT_EQ(write("D", R"({"n":2})", 0, "n").result(), ErrorValue::SUCCESS);
    fs::remove(directory_ / "old-config");
    fs::create_hard_link(config_file("D"), directory_ / "old-config");
    std::string const flushed_before = file_text(config_file("D"));
    ASSERT_EQ(store_->flush(context("D")), ErrorValue::SUCCESS);
    EXPECT_EQ(stored("D"), json(R"({"n":2})"));
    EXPECT_EQ(file_text(directory_ / "old-config"), flushed_before);
    EXPECT_EQ(file_text(directory_ / "old-info"), info_before);
    // The two are the configuration file and the info file. The extra links do not count, because
    // they were made in directory_ and not in the domain's directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "D"), fs::directory_iterator()), 2)
        << "no temporary file is left beside them";
}

TEST_F(TextStore, AReadOnlyConfigurationFileIsStillWritten) {
    ASSERT_EQ(write("D", R"({"n":0})").result(), ErrorValue::SUCCESS);
    // Replacing a file needs write permission on its directory, not on the file itself, so mode
    // 0444 does not stop the flush. The file that takes its place is writable by its owner again.
    fs::permissions(config_file("D"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(write("D", R"({"n":1})", 0, "n").result(), ErrorValue::SUCCESS);
    ASSERT_EQ(store_->flush(context("D")), ErrorValue::SUCCESS);
    EXPECT_EQ(stored("D"), json(R"({"n":1})"));
    EXPECT_NE(fs::status(config_file("D")).permissions() & fs::perms::owner_write, fs::perms::none);
}

// ---- Versions and guids

TEST_F(TextStore, TheStoredVersionIsCheckedAgainstTheExpectedOne) {
    ASSERT_EQ(write("D", R"({"n":1})").result(), ErrorValue::SUCCESS);  // recorded as 1.0.0.0
    struct Case {
        char const* expected;
        uint32_t flags;
        ErrorValue result;
        char const* text;
    };
    // Missing parts count as zero, so "1.0" equals 1.0.0.0. A higher expected version gives
    // UPGRADE together with the stored version, a lower one is refused. Either load flag turns a
    // match into UPGRADE, and the server-supplied flag also turns the refusal of "0.9" into
    // UPGRADE while its text stays.
    Case const cases[] = {
        {"1.2", 0, ErrorValue::UPGRADE, "1.0.0.0"},
        {"1.0.0.0", 0, ErrorValue::SUCCESS, "1.0.0.0"},
        {"1.0", 0, ErrorValue::SUCCESS, "1.0.0.0"},
        {"0.9", 0, ErrorValue::STORAGE, "The project has been created with a newer version of D."},
        {"1.0.0.0", kStorageLoadAfterUpgrade, ErrorValue::UPGRADE, "1.0.0.0"},
        {"1.0.0.0", kStorageLoadServerSupplied, ErrorValue::UPGRADE, "1.0.0.0"},
        {"0.9", kStorageLoadServerSupplied, ErrorValue::UPGRADE,
         "The project has been created with a newer version of D."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.expected) + " flags " + std::to_string(c.flags));
        Value out;
        // All rows share one domain. A load changes only the version the store expects in memory,
        // not the recorded one, so each row is still compared with 1.0.0.0.
        ResultPair const result = load("D", out, c.expected, c.flags);
        EXPECT_EQ(result.result(), c.result);
        EXPECT_STREQ(result.text(), c.text);
        if (result.result() != ErrorValue::STORAGE && c.flags == 0) {
            EXPECT_EQ(out, json(R"({"n":1})"));
        }
        String const version = store_->domain_version(context("D"));
        EXPECT_STREQ(version.name(), c.expected) << "the load records the expected version";
    }

    ASSERT_EQ(start(), ErrorValue::SUCCESS);
    Value out;
    ResultPair const unrecorded = store_->read_domain(context("D"), kTextGuid, "default", &out, 0);
    EXPECT_EQ(unrecorded.result(), ErrorValue::STORAGE) << "a domain no load has seen expects 0.0.0.0";
    // The flag that softens a version mismatch does not hide a configuration that is not there.
    EXPECT_EQ(load("D", out, kVersion, kStorageLoadServerSupplied, "missing").result(),
              ErrorValue::STORAGE_FILE_NOT_FOUND);
}

TEST_F(TextStore, AnInfoFileOutOfShapeDecidesTheRead) {
    struct Case {
        char const* info;  // null: no info file
        uint32_t flags;
        ErrorValue result;
    };
    // The loads expect 9.0, so a version that was read would give UPGRADE with its text. A missing
    // file and an unreadable one have answers of their own; valid JSON without a configVersion
    // string skips the comparison and succeeds, unless the server-supplied flag asks for UPGRADE.
    // The row with another guid also shows that this guid alone deletes nothing.
    Case const cases[] = {
        {nullptr, 0, ErrorValue::STORAGE_VERSION},
        {"{ not json", 0, ErrorValue::UPGRADE},
        {R"({"guid":"other"})", 0, ErrorValue::SUCCESS},
        {R"(["1.0.0.0"])", 0, ErrorValue::SUCCESS},
        {R"({"configVersion":1})", kStorageLoadServerSupplied, ErrorValue::UPGRADE},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.info != nullptr ? c.info : "no info file");
        ASSERT_EQ(write("D", R"({"n":1})").result(), ErrorValue::SUCCESS);
        // Removing a file that is not there is no error, so the row works whatever the row before
        // it left.
        fs::remove(info_file("D"));
        if (c.info != nullptr) write_text(info_file("D"), c.info);
        Value out;
        ResultPair const result = load("D", out, "9.0", c.flags);
        EXPECT_EQ(result.result(), c.result);
        EXPECT_STREQ(result.text(), "") << "no stored version was read";
        EXPECT_TRUE(fs::exists(config_file("D"))) << "the guid check needs a configVersion";
    }
}

TEST_F(TextStore, AnotherGuidDeletesTheDomainsFiles) {
    ASSERT_EQ(write("D", R"({"n":1})").result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("D", R"({"m":1})", kImmediate | kStorageWriteNamed, "", "named").result(), ErrorValue::SUCCESS);
    write_text(root() / "D" / "notes.txt", "kept");
    // The new store has no guid in memory, so the one in the info file is what GUID-2 gets
    // compared with.
    ASSERT_EQ(start(), ErrorValue::SUCCESS);

    Value out;
    EXPECT_EQ(load("D", out, kVersion, 0, "default", "GUID-2").result(), ErrorValue::STORAGE_FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(config_file("D")));
    EXPECT_FALSE(fs::exists(config_file("D", "named")));
    EXPECT_FALSE(fs::exists(info_file("D")));
    EXPECT_TRUE(fs::exists(root() / "D" / "notes.txt")) << "only the .json files go";

    // The path "a" needs an object to be put into. After the deletion the configuration is null,
    // so only a write of the whole value, as in the next step, can start it.
    EXPECT_EQ(write("D", R"({"a":{"b":1}})", kImmediate, "a", "default", 0, "GUID-2").result(), ErrorValue::STORAGE)
        << "the new extension starts from a null configuration";
    EXPECT_EQ(write("D", R"({"n":2})", kImmediate, "", "default", 0, "GUID-2").result(), ErrorValue::SUCCESS);
    // GUID-2 now owns the domain in memory. A write under another guid is refused there and
    // deletes nothing, unlike the load above that met another guid on disk.
    EXPECT_EQ(write("D", R"({"n":3})", kImmediate, "", "default", 0, "GUID-1").result(), ErrorValue::STORAGE);
    EXPECT_STREQ(write("D", R"({"n":3})", kImmediate, "", "default", 0, "GUID-1").text(),
                 "The domain name is already used with a different extension path.");

    // Asking for the version already creates state for the domain, with an empty guid. That is why
    // the write under GUID-1 is refused next and the one with an empty guid is accepted.
    String const version = store_->domain_version(context("Unloaded"));
    EXPECT_STREQ(version.name(), "0.0.0.0");
    EXPECT_EQ(write("Unloaded", R"({"n":1})").result(), ErrorValue::STORAGE)
        << "state made without a guid belongs to no extension";
    EXPECT_EQ(write("Unloaded", R"({"n":1})", kImmediate, "", "default", 0, "").result(), ErrorValue::SUCCESS);
}

// Without the right to delete, the files of another extension are never handed over, and the read does not
// go round for ever. Root may delete anyway, so the case needs an ordinary account.
TEST_F(TextStore, FilesOfAnotherGuidThatCannotBeDeletedAreNotRead) {
    if (::geteuid() == 0) GTEST_SKIP() << "root deletes files in a read-only directory";
    ASSERT_EQ(write("D", R"({"n":1})").result(), ErrorValue::SUCCESS);
    // Without write permission on the directory its files can be read but not removed, so the
    // store sees the foreign guid and fails to clear the files.
    fs::permissions(root() / "D", fs::perms::owner_read | fs::perms::owner_exec);
    ASSERT_EQ(start(), ErrorValue::SUCCESS);
    Value out;
    EXPECT_EQ(load("D", out, kVersion, 0, "default", "GUID-2").result(), ErrorValue::STORAGE);
    EXPECT_EQ(out, Value());
    // Deleting the directory's files needs the write permission back.
    fs::permissions(root() / "D", fs::perms::owner_all);
}

TEST_F(TextStore, AReadOnlyInfoFileFailsTheImmediateWrite) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
    ASSERT_EQ(write("D", R"({"n":1})").result(), ErrorValue::SUCCESS);
    fs::permissions(info_file("D"), fs::perms::owner_read);
    // A changed value also makes an immediate write update the info file. A read-only
    // configuration file is no obstacle, but a read-only info file turns the result into
    // STORAGE_WRITE after the configuration has reached the disk, so this error does not mean that
    // nothing changed.
    EXPECT_EQ(write("D", R"({"n":2})").result(), ErrorValue::STORAGE_WRITE);
    EXPECT_EQ(stored("D"), json(R"({"n":2})")) << "the configuration file itself was written";
}

// ---- Apply rules

TEST_F(TextStore, WritesApplyTheirPathByTheRules) {
    char const* const initial = R"({"list":[0,1,2,3],"A":{"list":[0,1,2,3]},"x":1})";
    struct Case {
        char const* path;
        char const* given;
        uint32_t flags;
        ErrorValue result;
        char const* expected;  // the stored configuration afterwards
    };
    // A delete removes just the named node: "list[2]" turns [0,1,2,3] into [0,1,3], whatever the
    // given list holds. A plain write may add a key or append at the index equal to the size, as
    // "list[4]" does, but the parent must already be stored, so "B::c" fails. Replace also needs
    // the node in the given value, and an empty path takes the value whole. Refused rows leave the
    // initial configuration.
    Case const cases[] = {
        {"list[2]", R"({"list":[0,1]})", kStorageWriteDelete, ErrorValue::SUCCESS,
         R"({"list":[0,1,3],"A":{"list":[0,1,2,3]},"x":1})"},
        {"A::list[2]", R"({"A":{"list":[0,1]}})", kStorageWriteDelete, ErrorValue::SUCCESS,
         R"({"list":[0,1,2,3],"A":{"list":[0,1,3]},"x":1})"},
        {"x", R"({})", kStorageWriteDelete, ErrorValue::SUCCESS, R"({"list":[0,1,2,3],"A":{"list":[0,1,2,3]}})"},
        {"list[x]", R"({"list":[0,1]})", kStorageWriteDelete, ErrorValue::STORAGE, initial},
        {"list[7]", R"({"list":[0,1]})", kStorageWriteDelete, ErrorValue::STORAGE, initial},
        {"y", R"({})", kStorageWriteDelete, ErrorValue::STORAGE, initial},
        {"x", R"({"x":2})", 0, ErrorValue::SUCCESS, R"({"list":[0,1,2,3],"A":{"list":[0,1,2,3]},"x":2})"},
        {"A::y", R"({"A":{"y":"new"}})", 0, ErrorValue::SUCCESS,
         R"({"list":[0,1,2,3],"A":{"list":[0,1,2,3],"y":"new"},"x":1})"},
        {"list[4]", R"({"list":[0,1,2,3,4]})", 0, ErrorValue::SUCCESS,
         R"({"list":[0,1,2,3,4],"A":{"list":[0,1,2,3]},"x":1})"},
        {"B::c", R"({"B":{"c":1}})", 0, ErrorValue::STORAGE, initial},
        {"missing", R"({})", 0, ErrorValue::STORAGE, initial},
        {"A::list", R"({"A":{"list":[9]}})", kStorageWriteReplace, ErrorValue::SUCCESS,
         R"({"list":[0,1,2,3],"A":{"list":[9]},"x":1})"},
        {"A::list", R"({"x":5})", kStorageWriteReplace, ErrorValue::STORAGE, initial},
        {"", R"({"z":true})", 0, ErrorValue::SUCCESS, R"({"z":true})"},
    };
    int row = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
        // Each row works on its own domain, Rule0, Rule1 and so on, so no row starts from what
        // another one stored.
        std::string const domain = "Rule" + std::to_string(row++);
        ASSERT_EQ(write(domain.c_str(), initial).result(), ErrorValue::SUCCESS);
        // The immediate flag is added to every row so that the file can be compared without a
        // flush.
        EXPECT_EQ(write(domain.c_str(), c.given, c.flags | kImmediate, c.path).result(), c.result);
        EXPECT_EQ(stored(domain), json(c.expected));
    }
    expect_files_are_json();
}

TEST_F(TextStore, AnEqualValueLeavesBothFilesAlone) {
    ASSERT_EQ(write("D", R"({"x":1,"y":[1]})").result(), ErrorValue::SUCCESS);
    ino_t const config = inode_of(config_file("D"));
    ino_t const info = inode_of(info_file("D"));
    for (char const* path : {"", "x", "y"}) {
        SCOPED_TRACE(path);
        Value value = json(R"({"x":1,"y":[1]})");
        EXPECT_EQ(
            store_->write_values(context("D"), kTextGuid, "default", "2.0.0.0", path, &value, kImmediate).result(),
            ErrorValue::SUCCESS);
    }
    EXPECT_EQ(inode_of(config_file("D")), config);
    EXPECT_EQ(inode_of(info_file("D")), info);
    EXPECT_NE(file_text(info_file("D")).find("1.0.0.0"), std::string::npos);
}

TEST_F(TextStore, AServerSuppliedWholeConfigurationIsExchanged) {
    ASSERT_EQ(write("D", R"({"old":1})").result(), ErrorValue::SUCCESS);
    // The value is kept here and passed directly because the store swaps it with its own: after
    // the call it no longer holds what was written.
    Value value = json(R"({"new":2})");
    ASSERT_EQ(store_
                  ->write_values(context("D"), kTextGuid, "default", kVersion, "", &value,
                                 kImmediate | kStorageWriteServerSupplied)
                  .result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(value, json(R"({"old":1})")) << "the caller's value holds the previous configuration";
    EXPECT_EQ(stored("D"), json(R"({"new":2})"));
}

// ---- Backup and removal

TEST_F(TextStore, BackupCopiesTheDomainsFiles) {
    ASSERT_EQ(write("D", R"({"n":1})").result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("D", R"({"m":1})", kImmediate | kStorageWriteNamed, "", "named").result(), ErrorValue::SUCCESS);
    // This change is still pending when the backup starts, so the copy is current only if the
    // backup writes it first.
    ASSERT_EQ(write("D", R"({"n":2})", 0, "n").result(), ErrorValue::SUCCESS);
    // The file lies in D's directory but carries another domain's prefix, so it must be absent
    // from the copy.
    write_text(root() / "D" / "Other.Config.x.json", "{}");

    char const backup_name[] = "backup_2026-12-16T12_00_00.5Z";
    ASSERT_EQ(store_->backup(context("D"), backup_name), ErrorValue::SUCCESS);
    // The copy is put beside the storage directory, in a directory named after the backup and the
    // storage name, with one directory for the domain below it.
    fs::path const target = directory_ / (std::string(backup_name) + ".Store") / "D";
    EXPECT_EQ(tree_of(target), (std::map<std::string, std::string>{
                                   {"D.Config.default.json", file_text(config_file("D"))},
                                   {"D.Config.named.json", file_text(config_file("D", "named"))},
                                   {"D.Storage.json", file_text(info_file("D"))},
                               }));
    EXPECT_EQ(stored("D"), json(R"({"n":2})")) << "the backup flushes first";

    // A domain the store has not used has nothing to copy: the call succeeds and makes no
    // directory.
    EXPECT_EQ(store_->backup(context("Unused"), "backup_other"), ErrorValue::SUCCESS);
    EXPECT_FALSE(fs::exists(directory_ / "backup_other.Store"));
    expect_files_are_json();
}

TEST_F(TextStore, RemovingOneConfigurationKeepsTheRest) {
    ASSERT_EQ(write("D", R"({"n":1})").result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("D", R"({"m":1})", kImmediate | kStorageWriteNamed, "", "a").result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("D", R"({"m":2})", kImmediate | kStorageWriteNamed, "", "b").result(), ErrorValue::SUCCESS);

    // The call answers SUCCESS although the guid does not match, so the result alone does not tell
    // whether a file was removed.
    EXPECT_EQ(store_->remove_configuration(context("D"), "GUID-2", "a").result(), ErrorValue::SUCCESS);
    EXPECT_TRUE(fs::exists(config_file("D", "a"))) << "another extension's guid removes nothing";

    // Only the named file goes. The info file stays, because the remaining configurations still
    // depend on its version and guid.
    EXPECT_EQ(store_->remove_configuration(context("D"), kTextGuid, "a").result(), ErrorValue::SUCCESS);
    EXPECT_FALSE(fs::exists(config_file("D", "a")));
    EXPECT_TRUE(fs::exists(config_file("D", "b")));
    EXPECT_TRUE(fs::exists(config_file("D")));
    EXPECT_TRUE(fs::exists(info_file("D")));
    EXPECT_EQ(strings_of(store_->list_configurations(0)), (std::vector<std::string>{"default", "b"}));
}

TEST_F(TextStore, RemovingEverythingTakesOnlyWhatThisProcessUsed) {
    ASSERT_EQ(write("D", R"({"n":1})").result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("D", R"({"m":1})", kImmediate | kStorageWriteNamed, "", "a").result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("E", R"({"n":1})").result(), ErrorValue::SUCCESS);
    // The new store knows none of the three domains. D becomes known by the loads below and F by
    // its write, while E stays untouched.
    ASSERT_EQ(start(), ErrorValue::SUCCESS);
    Value out;
    ASSERT_EQ(load("D", out).result(), ErrorValue::SUCCESS);
    ASSERT_EQ(load("D", out, kVersion, 0, "a").result(), ErrorValue::SUCCESS);
    ASSERT_EQ(write("F", R"({"n":1})").result(), ErrorValue::SUCCESS);
    write_text(root() / "F" / "notes.txt", "kept");

    // An empty configuration name stands for everything this store has used, in whatever domain:
    // the call is made with D's context and clears F as well.
    EXPECT_EQ(store_->remove_configuration(context("D"), kTextGuid, "").result(), ErrorValue::SUCCESS);
    EXPECT_FALSE(fs::exists(root() / "D")) << "an emptied domain directory goes";
    EXPECT_TRUE(fs::exists(config_file("E"))) << "E was never loaded or written by this store";
    EXPECT_FALSE(fs::exists(config_file("F")));
    EXPECT_FALSE(fs::exists(info_file("F")));
    // The foreign file is kept, and with it F's directory, which is not empty and so cannot go as
    // D's did.
    EXPECT_TRUE(fs::exists(root() / "F" / "notes.txt"));
    EXPECT_EQ(strings_of(store_->list_configurations(1)), (std::vector<std::string>{"default"}));
}

// ---- Limits and names

TEST_F(TextStore, AFileAboveTheCapIsNotRead) {
    // The cap is 100 * 1024 * 1024 bytes, and a file of exactly that size is still accepted.
    constexpr std::size_t kCap = 104857600;
    ASSERT_EQ(write("D", R"({"n":1})").result(), ErrorValue::SUCCESS);
    // Valid JSON padded with blanks: at the cap it is read whole, one byte more and it counts as missing.
    std::string text = R"({"n":2})";
    text.resize(kCap, ' ');
    write_text(config_file("D"), text);
    Value out;
    // The store already holds n = 1 from the write above, yet the load returns n = 2: it goes back
    // to the file instead of answering from memory.
    EXPECT_EQ(load("D", out).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(out, json(R"({"n":2})"));

    text.push_back(' ');
    write_text(config_file("D"), text);
    EXPECT_EQ(load("D", out).result(), ErrorValue::STORAGE_FILE_NOT_FOUND);
}

TEST_F(TextStore, NamesThatCouldLeaveTheirDirectoryAreRefused) {
    ASSERT_EQ(write("D", R"({"n":1})").result(), ErrorValue::SUCCESS);
    // From the storage directory, "../outside" leads here. The planted files look like those of a
    // real domain, so a name that got through would have something to find.
    fs::create_directory(directory_ / "outside");
    write_text(directory_ / "outside" / "outside.Config.default.json", R"({"n":1})");
    // The load below passes another guid than this one, the case in which a store deletes a
    // domain's files, so the comparison at the end covers deletion as well as writing.
    write_text(directory_ / "outside" / "outside.Storage.json", R"({"configVersion":"1.0.0.0","guid":"x"})");
    std::map<std::string, std::string> const before = tree_of(directory_);

    // Some of these could not leave a directory, such as "x..y" or a backslash on this platform,
    // but they are refused by the same rule. Each name is tried as domain, as configuration and as
    // backup name.
    char const* const names[] = {"../outside", "..", "a/b", "a\\b", ".hidden", "x..y", ""};
    for (char const* name : names) {
        SCOPED_TRACE(std::string("name '") + name + "'");
        Value value = json(R"({"n":2})");
        Value out;
        EXPECT_EQ(store_->write_values(context(name), "x", "default", kVersion, "", &value, kImmediate).result(),
                  ErrorValue::INVALID_PARAMETER);
        EXPECT_EQ(store_->write_values(context("D"), kTextGuid, name, kVersion, "", &value, kImmediate).result(),
                  ErrorValue::INVALID_PARAMETER);
        EXPECT_EQ(store_->load_domain(context(name), "other", "default", &out, kVersion, 0).result(),
                  ErrorValue::INVALID_PARAMETER);
        EXPECT_EQ(store_->read_domain(context("D"), kTextGuid, name, &out, 0).result(), ErrorValue::INVALID_PARAMETER);
        EXPECT_EQ(store_->backup(context("D"), name), ErrorValue::INVALID_PARAMETER);
        EXPECT_EQ(store_->backup(context(name), "backup_x"), ErrorValue::INVALID_PARAMETER);
        EXPECT_EQ(store_->remove_configuration(context(name), "", "").result(), ErrorValue::INVALID_PARAMETER);
        // For this call an empty configuration name is valid and means everything, so it would
        // remove D's files instead of being refused.
        if (name[0] != '\0') {
            EXPECT_EQ(store_->remove_configuration(context("D"), kTextGuid, name).result(),
                      ErrorValue::INVALID_PARAMETER);
        }
    }
    EXPECT_EQ(tree_of(directory_), before) << "nothing was written or deleted";
}

TEST_F(TextStore, NullArgumentsAreRefused) {
    EXPECT_EQ(store_->load_domain(context("D"), kTextGuid, "default", nullptr, kVersion, 0).result(),
              ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(store_->read_domain(context("D"), kTextGuid, "default", nullptr, 0).result(),
              ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(store_->write_values(context("D"), kTextGuid, "default", kVersion, "", nullptr, kImmediate).result(),
              ErrorValue::INVALID_PARAMETER);
    // The arguments are checked before the domain's directory is made, so a refused call leaves no
    // trace.
    EXPECT_FALSE(fs::exists(root() / "D"));
}

// Requests of several threads on one domain, each changing its own configuration: every change reaches its
// file, and the domain's shared state stays whole.
TEST_F(TextStore, ConcurrentRequestsKeepEveryChange) {
    constexpr int kThreads = 4;
    constexpr int kWrites = 100;
    for (int t = 0; t < kThreads; ++t) {
        std::string const name = "c" + std::to_string(t);
        // Every configuration exists before the threads start, because they write the path "n",
        // which needs an object to go into.
        ASSERT_EQ(write("D", R"({"n":0})", kImmediate, "", name.c_str()).result(), ErrorValue::SUCCESS);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string const name = "c" + std::to_string(t);
            for (int i = 1; i <= kWrites; ++i) {
                // Every write gets a hash of its own: thread 2 at its write 37 uses 2037. With 100
                // writes for each thread the ranges, 1000 apart, do not meet.
                uint32_t const hash = static_cast<uint32_t>(t * 1000 + i);
                std::string const text = R"({"n":)" + std::to_string(i) + "}";
                // Another thread's flush may already have written this change, since a flush
                // writes the whole domain. The flush here then has nothing left to do and must
                // still succeed.
                if (write("D", text.c_str(), 0, "n", name.c_str(), hash).result() != ErrorValue::SUCCESS ||
                    store_->flush(context("D", hash)) != ErrorValue::SUCCESS) {
                    ++failures;
                }
                // The answers are not looked at. These calls are here to read the domain's shared
                // state while the other threads change it.
                store_->list_configurations(1);
                String const version = store_->domain_version(context("D"));
            }
        });
    }
    // The files are read only after all threads have ended, when no flush can still replace them.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        // The last write of each thread sets n to kWrites, so any other number means that a change
        // was lost or that an older state was written over it.
        EXPECT_EQ(stored("D", "c" + std::to_string(t)), json(R"({"n":100})"));
    }
}

}  // namespace
}  // namespace OrvixSrv
