/*
 * Checks how shared libraries are loaded, searched for exports and freed. The two load functions
 * take a directory and a name without the file ending, one as UTF-8 and one as UTF-16, and return
 * a module together with an error code and a message. The tests use real libraries from the build
 * directory and broken files written to a scratch directory. A successful load is followed by a
 * call into the library or by free, which shows that the handle is usable.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "Helper/encoding.h"
#include "Helper/shared_library.h"
#include "Helper/start_mutex.h"

namespace OrvixSrv {
namespace {

namespace fs = std::filesystem;

// Exports are looked up by this text, so it must match the name in the test library.
constexpr char kAnswerExport[] = "orvix_test_answer";

using AnswerFunction = int (*)();

// A missing export gives -1, so the comparison with 42 fails instead of the test calling a null
// pointer.
int call_answer(Library::ModuleHandle module) {
    auto const answer = reinterpret_cast<AnswerFunction>(Library::get_proc_address(module, kAnswerExport));
    return answer == nullptr ? -1 : answer();
}

class SharedLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's directory.
        scratch_ = fs::temp_directory_path() / ("orvix_library_test_" + std::to_string(::getpid()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(scratch_);
    }

    void TearDown() override {
        // With an error_code remove_all does not throw on a file system error, so a failed cleanup
        // does not fail the test.
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    fs::path scratch_;
};

TEST_F(SharedLibraryTest, load_by_directory_finds_exports_and_frees) {
    std::string const directory_text = ORVIX_TEST_LIBRARY_DIR;
    // The directory must work with and without a trailing slash.
    for (std::string const& directory : {directory_text, directory_text + "/"}) {
        Library::LoadResult const result = Library::load(directory, ORVIX_TEST_LIBRARY_NAME);
        ASSERT_NE(result.module, nullptr) << directory << ": " << result.message;
        EXPECT_EQ(result.error, 0u);
        EXPECT_EQ(result.message, "");
        EXPECT_EQ(call_answer(result.module), 42);
        EXPECT_EQ(Library::get_proc_address(result.module, "orvix_test_no_such_export"), nullptr);
        EXPECT_TRUE(Library::free(result.module));
    }
}

TEST_F(SharedLibraryTest, load_in_directory_resolves_a_relative_directory) {
    // The path is relative to the current directory, so that must stay the same until the load.
    fs::path const relative = fs::relative(ORVIX_TEST_LIBRARY_DIR, fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    Library::LoadResult const result = Library::load_in_directory(Encoding::decode_utf8(relative.string()),
                                                                  Encoding::decode_utf8(ORVIX_TEST_LIBRARY_NAME));
    ASSERT_NE(result.module, nullptr) << result.message;
    EXPECT_EQ(call_answer(result.module), 42);
    EXPECT_TRUE(Library::free(result.module));
}

// The test program and the test library are built into the same directory.
TEST_F(SharedLibraryTest, bare_name_is_taken_from_the_program_directory) {
    Library::LoadResult const loaded = Library::load("", ORVIX_TEST_LIBRARY_NAME);
    ASSERT_NE(loaded.module, nullptr) << loaded.message;
    EXPECT_EQ(call_answer(loaded.module), 42);
    EXPECT_TRUE(Library::free(loaded.module));

    Library::LoadResult const in_directory =
        Library::load_in_directory(u"", Encoding::decode_utf8(ORVIX_TEST_LIBRARY_NAME));
    ASSERT_NE(in_directory.module, nullptr) << in_directory.message;
    EXPECT_TRUE(Library::free(in_directory.module));
}

TEST_F(SharedLibraryTest, bare_name_is_never_looked_up_along_the_system_search_order) {
    // Shows that the system's own search finds this library; otherwise the failures expected below
    // would prove nothing, and the test is skipped.
    void* system_copy = ::dlopen("libcrypto.so", RTLD_NOW | RTLD_LOCAL);
    if (system_copy == nullptr) {
        GTEST_SKIP() << "no libcrypto.so on the system search path";
    }
    ::dlclose(system_copy);

    for (Library::LoadResult const& result :
         {Library::load("", "libcrypto"), Library::load_in_directory(u"", u"libcrypto")}) {
        EXPECT_EQ(result.module, nullptr);
        EXPECT_EQ(result.error, Library::kErrorModuleNotFound);
        // The message names the program directory, which tells where the bare name was looked for.
        EXPECT_NE(result.message.find(fs::path(ORVIX_TEST_LIBRARY_DIR).string()), std::string::npos) << result.message;
    }
}

TEST_F(SharedLibraryTest, failed_loads_give_the_code_and_the_system_text_naming_the_file) {
    // The temporary streams close at the end of their statements, so both files are complete
    // before a load opens them; the second is created empty.
    std::ofstream(scratch_ / "not_a_library.so") << "this is text, not a shared object\n";
    std::ofstream(scratch_ / "empty.so");

    struct Case {
        std::string directory;
        std::string name;
        uint32_t error;
        std::string text;
    };
    // The cases separate a file that is absent, a file that is no library, and a real library that
    // needs a function nobody defines. In the last one the file exists, so the error concerns the
    // function, and the message must name it. The first three expect ".so" to have been added to
    // the name.
    Case const cases[] = {
        {scratch_.string(), "absent", Library::kErrorModuleNotFound, "absent.so"},
        {scratch_.string(), "not_a_library", Library::kErrorBadImage, "not_a_library.so"},
        {scratch_.string(), "empty", Library::kErrorBadImage, "empty.so"},
        {ORVIX_TEST_LIBRARY_DIR, ORVIX_TEST_UNRESOLVED_LIBRARY_NAME, Library::kErrorProcedureNotFound,
         "orvix_test_function_nobody_provides"},
    };
    for (Case const& c : cases) {
        // Both load functions must report the same code and name the same culprit.
        for (Library::LoadResult const& result :
             {Library::load(c.directory, c.name),
              Library::load_in_directory(Encoding::decode_utf8(c.directory), Encoding::decode_utf8(c.name))}) {
            EXPECT_EQ(result.module, nullptr) << c.name;
            EXPECT_EQ(result.error, c.error) << c.name;
            EXPECT_NE(result.message.find(c.text), std::string::npos) << c.name << ": " << result.message;
        }
    }
}

TEST_F(SharedLibraryTest, load_in_directory_waits_for_the_start_mutex) {
    // Held here so that the load on the other thread has to wait for it.
    std::unique_lock held(start_mutex());
    // The async policy forces a separate thread; a deferred call would run inside get() and
    // wait_for would not report a timeout.
    auto pending = std::async(std::launch::async, [] {
        return Library::load_in_directory(Encoding::decode_utf8(ORVIX_TEST_LIBRARY_DIR),
                                          Encoding::decode_utf8(ORVIX_TEST_LIBRARY_NAME));
    });
    // A timeout means that the load is still blocked after 200 ms.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Must come before get(), which would otherwise wait for a load that is itself waiting for
    // this mutex.
    held.unlock();
    Library::LoadResult const result = pending.get();
    ASSERT_NE(result.module, nullptr) << result.message;
    EXPECT_TRUE(Library::free(result.module));
}

// A failed load returns a null module, so passing it on must give a plain failure: no export found
// and nothing freed.
TEST_F(SharedLibraryTest, null_module_has_no_exports_and_cannot_be_freed) {
    EXPECT_EQ(Library::get_proc_address(nullptr, kAnswerExport), nullptr);
    EXPECT_FALSE(Library::free(nullptr));
}

}  // namespace
}  // namespace OrvixSrv
