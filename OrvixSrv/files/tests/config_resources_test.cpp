// The embedded files: the entries of the data archive and the configuration resources of extensions, with
// the owners that keep a resource until the last of them is unloaded.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "file_handler_test_host.h"
#include "files/file_handler.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

namespace fs = std::filesystem;

std::string text_of(File::FileContent const& file) { return std::string(file.data.begin(), file.data.end()); }

// A data archive of the server's directory: a page, a migration archive and a resource-looking name.
void make_archive(fs::path const& directory) {
    // The files are staged in a folder of their own and then packed. Each stream is a temporary
    // that closes at the end of its statement, so the contents are on disk before tar runs.
    fs::path const content = directory / "content";
    fs::create_directories(content / "css");
    fs::create_directories(content / "Extensions" / "A");
    std::ofstream(content / "css" / "config.css") << "body{}";
    std::ofstream(content / "OrvixSrv.Migration.2.tar.gz") << "archive";
    std::ofstream(content / "Extensions" / "A" / "page.html") << "from the archive";
    // The -C option makes the entry names relative to the content folder, so they match the names
    // the test looks up, such as "css/config.css". The quotes keep a directory with spaces in one
    // piece.
    std::string const command = "tar czf '" + (directory / FileHandler::kDataArchive).string() + "' -C '" +
                                content.string() +
                                "' css/config.css OrvixSrv.Migration.2.tar.gz Extensions/A/page.html";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace

TEST(FileHandlerEmbeddedFiles, resources_are_owned_and_archive_entries_stay) {
    File::testing::ScratchDirectory const scratch;
    make_archive(scratch.path());
    // Both domains get files of the same names but with different texts, so a lookup shows which
    // directory its bytes came from.
    for (char const* name : {"A", "B"}) {
        fs::create_directories(fs::path(scratch / name) / "ConfigResources" / "nested");
        std::ofstream(fs::path(scratch / name) / "ConfigResources" / "page.html") << "page of " << name;
        std::ofstream(fs::path(scratch / name) / "ConfigResources" / "shared.js") << "js of " << name;
        // Subfolders are not entered.
        std::ofstream(fs::path(scratch / name) / "ConfigResources" / "nested" / "deep.txt") << "deep";
    }
    auto const state = std::make_shared<Testing::FileHandlerTestHost::State>();
    std::shared_ptr<FileHandler> const files = Testing::make_test_file_handler(state, scratch.path());

    EXPECT_EQ(text_of(files->embedded_file("css/config.css")), "body{}");
    BinaryView view;
    EXPECT_EQ(files->embedded_file_data(view, "css/config.css"), ErrorValue::SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(view.data), view.size), "body{}");
    EXPECT_EQ(files->embedded_file_data(view, "CSS/config.css"), ErrorValue::FILE_NOT_FOUND) << "exact names only";
    // embedded_file() reports an unknown name in the flags of the content it returns, while
    // embedded_file_data() uses its error value.
    EXPECT_EQ(files->embedded_file("missing").flags, FileHandler::kEmbeddedFileMissing);

    // Domain B's resources are shared by two owners; a name of the archive keeps its archive bytes.
    files->add_config_resources(scratch / "A", "A", "A");
    files->add_config_resources(scratch / "B", "B", "B");
    files->add_config_resources(scratch / "B", "B", "Other");
    // Extensions/A/page.html exists both in the archive and in A's directory, so its text tells
    // which one was kept; shared.js exists only in the directory.
    EXPECT_EQ(text_of(files->embedded_file("Extensions/A/page.html")), "from the archive");
    EXPECT_EQ(text_of(files->embedded_file("Extensions/A/shared.js")), "js of A");
    EXPECT_EQ(text_of(files->embedded_file("Extensions/B/page.html")), "page of B");
    // Both possible names are tried, so deep.txt is neither listed flat nor under its subfolder.
    EXPECT_FALSE(files->has_embedded_file("Extensions/A/deep.txt"));
    EXPECT_FALSE(files->has_embedded_file("Extensions/A/nested/deep.txt"));

    // A's resources have a single owner, so one removal is enough to drop shared.js.
    files->remove_config_resources("A");
    EXPECT_FALSE(files->has_embedded_file("Extensions/A/shared.js"));
    EXPECT_TRUE(files->has_embedded_file("Extensions/A/page.html")) << "an entry of the archive";
    // The owners of B's resources go from "B" and "Other" to "Other" alone, and the next removal
    // leaves none, which is when page.html disappears.
    files->remove_config_resources("B");
    EXPECT_TRUE(files->has_embedded_file("Extensions/B/page.html")) << "still owned by the other owner";
    files->remove_config_resources("Other");
    EXPECT_FALSE(files->has_embedded_file("Extensions/B/page.html"));
    EXPECT_TRUE(files->has_embedded_file("css/config.css"));

    // Only the archive's own migration archives count as packages.
    fs::create_directories(fs::path(scratch / "C") / "ConfigResources");
    // The name has the same form as the archive's migration entry, so only its origin can keep it
    // out of the packages.
    std::ofstream(fs::path(scratch / "C") / "ConfigResources" / "Evil.Migration.9.tar.gz") << "not ours";
    files->add_config_resources(scratch / "C", "C", "C");
    std::vector<File::FileContent> const packages = files->package_files();
    // This has to be a fatal check, since the next line reads the first element.
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(text_of(packages[0]), "archive");
}

TEST(FileHandlerEmbeddedFiles, a_missing_data_archive_leaves_no_embedded_files) {
    File::testing::ScratchDirectory const scratch;
    std::shared_ptr<FileHandler> const files =
        Testing::make_test_file_handler(std::make_shared<Testing::FileHandlerTestHost::State>(), scratch.path());
    // No archive was made in this scratch directory; the handler can still be created, and its
    // lookups simply find nothing.
    EXPECT_FALSE(files->has_embedded_file("css/config.css"));
    EXPECT_TRUE(files->package_files().empty());
}

}  // namespace OrvixSrv
