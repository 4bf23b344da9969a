// The files the build puts beside the program: the server's manifest carries the signature of the data
// archive, and the public key beside them verifies it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/path_text.h"
#include "OrvixSrv/Value.h"
#include "config/config_domain_init.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

using File::testing::file_text;

TEST(ServerFiles, the_archive_beside_the_program_matches_the_signature_in_the_manifest) {
    std::string const directory = File::application_directory();
    std::string const manifest_text = file_text(File::combine(directory, "OrvixSrv.Config.json"));
    ASSERT_FALSE(manifest_text.empty());
    Value manifest;
    ASSERT_EQ(manifest.parse_json(manifest_text.data(), manifest_text.size()).result(), ErrorValue::SUCCESS);
    std::string const key_text = file_text(File::combine(directory, "OrvixSrv.pub.pem"));
    std::vector<uint8_t> const key(key_text.begin(), key_text.end());

    EXPECT_EQ(
        check_data_archive(key, ConstValueRef(manifest)["signatureData"], File::combine(directory, "OrvixSrv.dat")),
        ResultPair());
    // The signing key stays in the build tree.
    EXPECT_TRUE(file_text(File::combine(directory, "OrvixSrv.signing.key.pem")).empty());
}

}  // namespace
}  // namespace OrvixSrv
