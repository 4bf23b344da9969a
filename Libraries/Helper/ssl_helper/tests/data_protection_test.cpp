/*
 * Seals bytes and texts through the data protection calls and checks that a block opens again only
 * when it is unchanged and its own key is in force. The first protect_data call makes a key file
 * in the machine data directory, and later calls in the same test depend on that file. The tests
 * therefore seal first and then alter one thing: the block, the key file, the permissions or the
 * directory. The text calls wrap the same block in base64, so they share its failure rules.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Helper/base64.h"
#include "Helper/ssl/data_protection.h"
#include "ssl_test_support.h"

namespace OrvixSrv::SSL {
namespace {

using testing::bytes_of;
using testing::MachineDataTest;
using testing::ScopedEnvironment;
using testing::text_of;

// A block is header, nonce, cipher text and tag in that order, and the cipher text is as long as
// the plain text. The fixed parts add 5 + 12 + 16 = 33 bytes, so a 20-byte secret gives 53.
constexpr std::size_t kHeaderLength = 5;
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;

mode_t mode_of(std::string const& path) {
    // lstat reports on a link itself, not its target. The mask drops the file type bits and keeps
    // the permission bits. The zeroed status makes a failed call return mode 0, which matches none
    // of the expected modes.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class DataProtectionTest : public MachineDataTest {};

TEST_F(DataProtectionTest, round_trip_makes_a_private_machine_key_on_first_use) {
    // The explicit length 20 keeps the zero byte and what follows it; built from the bare literal,
    // the string would end after "server key".
    std::vector<uint8_t> const secret = bytes_of(std::string("server key\0with zero", 20));
    // The old content shows that the output is replaced, not appended to: three leftover bytes
    // would break the size check.
    std::vector<uint8_t> sealed{1, 2, 3};
    ASSERT_TRUE(protect_data(secret, sealed));
    EXPECT_EQ(sealed.size(), secret.size() + kHeaderLength + kNonceLength + kTagLength);
    // Searches for the first 10 bytes, "server key", the part before the zero.
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), secret.begin(), secret.begin() + 10), sealed.end())
        << "the plain text must not appear in the block";

    EXPECT_EQ(mode_of(key_directory()), 0700u);
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(std::filesystem::file_size(key_file()), 32u);

    std::vector<uint8_t> plain{9};
    ASSERT_TRUE(unprotect_data(sealed, plain));
    EXPECT_EQ(plain, secret);
    EXPECT_TRUE(can_unprotect_data(sealed));

    // A fresh nonce per block: the same secret never gives the same block twice.
    std::vector<uint8_t> again;
    ASSERT_TRUE(protect_data(secret, again));
    EXPECT_NE(again, sealed);

    // Empty input is a success with empty output in both directions, with no header, nonce or tag.
    // The preset byte proves that the output is cleared.
    std::vector<uint8_t> empty_out{1};
    EXPECT_TRUE(protect_data({}, empty_out));
    EXPECT_TRUE(empty_out.empty());
    EXPECT_TRUE(unprotect_data({}, empty_out));
    EXPECT_TRUE(empty_out.empty());
    EXPECT_TRUE(can_unprotect_data({}));
}

TEST_F(DataProtectionTest, changed_cut_or_foreign_blocks_are_refused) {
    std::vector<uint8_t> sealed;
    ASSERT_TRUE(protect_data(bytes_of("passphrase"), sealed));

    // One flipped bit in each part of the block: header, nonce, cipher text, tag.
    for (std::size_t position :
         {std::size_t{0}, std::size_t{4}, kHeaderLength + 3, kHeaderLength + kNonceLength + 2, sealed.size() - 1}) {
        std::vector<uint8_t> changed = sealed;
        changed[position] ^= 0x01;
        // The preset byte shows that a refused block also empties the output, so a caller cannot
        // take old content for the result.
        std::vector<uint8_t> plain{7};
        EXPECT_FALSE(unprotect_data(changed, plain)) << "bit flipped at " << position;
        EXPECT_TRUE(plain.empty());
        EXPECT_FALSE(can_unprotect_data(changed));
    }
    // The last tag byte is missing, which leaves 42 of the 43 bytes for the 10-letter passphrase.
    std::vector<uint8_t> cut(sealed.begin(), sealed.end() - 1);
    std::vector<uint8_t> plain;
    EXPECT_FALSE(unprotect_data(cut, plain));
    // These 35 bytes are longer than the 33 bytes of fixed parts, so a check for minimum length
    // alone would not refuse them.
    EXPECT_FALSE(unprotect_data(bytes_of("plain text that was never protected"), plain));

    // A block made under another machine's key.
    {
        testing::ScratchDirectory other;
        // Pointing the variable at another directory is enough to change keys, so the key in use
        // follows the environment between calls in one process.
        ScopedEnvironment moved(File::kMachineDataDirVariable, other.path());
        std::vector<uint8_t> foreign;
        ASSERT_TRUE(protect_data(bytes_of("passphrase"), foreign));
        EXPECT_FALSE(::testing::Test::HasFailure());
        std::vector<uint8_t> check;
        EXPECT_TRUE(unprotect_data(foreign, check));
        EXPECT_FALSE(unprotect_data(sealed, check)) << "this machine's block under the other key";
    }
    // The override ended with the scope above. This fails if the other directory's key stayed in
    // use or replaced the first one.
    std::vector<uint8_t> foreign_again;
    EXPECT_TRUE(unprotect_data(sealed, foreign_again)) << "the own key still opens its block";
}

TEST_F(DataProtectionTest, key_file_that_looks_wrong_is_refused_and_kept) {
    std::vector<uint8_t> sealed;
    ASSERT_TRUE(protect_data(bytes_of("secret"), sealed));
    // Halves the 32-byte key. Both directions must refuse it, since a new key written in its place
    // would make the blocks sealed before unreadable for good.
    std::filesystem::resize_file(key_file(), 16);
    std::vector<uint8_t> out;
    EXPECT_FALSE(unprotect_data(sealed, out));
    EXPECT_FALSE(protect_data(bytes_of("secret"), out));
    EXPECT_EQ(std::filesystem::file_size(key_file()), 16u) << "a damaged key is never replaced";

    // A key file reached through a link is not followed.
    std::filesystem::remove(key_file());
    // The planted file has the right length of 32 bytes, so the link is what must cause the
    // refusal, not the size.
    File::testing::put_file(scratch_ / "planted", std::string(32, 'k'));
    std::filesystem::create_symlink(scratch_ / "planted", key_file());
    EXPECT_FALSE(protect_data(bytes_of("secret"), out));
}

TEST_F(DataProtectionTest, loose_permissions_are_tightened_and_no_directory_means_no_protection) {
    std::vector<uint8_t> sealed;
    ASSERT_TRUE(protect_data(bytes_of("secret"), sealed));
    ::chmod(key_file().c_str(), 0644);
    ::chmod(key_directory().c_str(), 0755);
    // Opening a block is enough to bring the modes back to 0700 and 0600; no new block has to be
    // sealed.
    std::vector<uint8_t> out;
    ASSERT_TRUE(unprotect_data(sealed, out));
    EXPECT_EQ(mode_of(key_directory()), 0700u);
    EXPECT_EQ(mode_of(key_file()), 0600u);

    File::testing::put_file(scratch_ / "a-file", "x");
    // The path lies below a regular file, so no directory can be made there. The output still
    // holds "secret" from the call above, which makes the check for empty output meaningful.
    ScopedEnvironment moved(File::kMachineDataDirVariable, scratch_ / "a-file/below");
    EXPECT_FALSE(protect_data(bytes_of("secret"), out));
    EXPECT_TRUE(out.empty());
}

TEST_F(DataProtectionTest, concurrent_first_use_agrees_on_one_key) {
    // The vector has its full size before any thread starts, because each thread keeps a reference
    // to its own element and growth would move the elements.
    std::vector<std::vector<uint8_t>> blocks(8);
    std::vector<std::thread> threads;
    for (auto& block : blocks) {
        // No key exists yet, so the eight calls compete to make it. If two threads sealed under
        // different keys, at least one block would not open later.
        threads.emplace_back([&block] { protect_data(bytes_of("shared"), block); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto const& block : blocks) {
        std::vector<uint8_t> plain;
        EXPECT_TRUE(unprotect_data(block, plain));
        // The threads drop the result of protect_data. A block left empty would still unprotect
        // with success, so it is this comparison that would reveal it.
        EXPECT_EQ(text_of(plain), "shared");
    }
}

TEST_F(DataProtectionTest, texts_are_stored_as_base64_of_the_block) {
    std::string stored = "unchanged";
    ASSERT_TRUE(protect_text("key password", stored));
    // Decoding by hand ties the text form to the byte form: the stored text must be a block that
    // unprotect_data accepts as it is.
    std::vector<uint8_t> const block = Encoding::base64_decode(stored);
    ASSERT_FALSE(block.empty());
    std::vector<uint8_t> plain;
    ASSERT_TRUE(unprotect_data(block, plain));
    EXPECT_EQ(text_of(plain), "key password");

    std::string text = "old";
    ASSERT_TRUE(unprotect_text(stored, text));
    EXPECT_EQ(text, "key password");

    std::string empty = "old";
    EXPECT_TRUE(protect_text("", empty));
    EXPECT_EQ(empty, "");
    EXPECT_TRUE(unprotect_text("", empty));
    EXPECT_EQ(empty, "");
    // Two separate refusals: the first text has characters outside the base64 alphabet, the second
    // decodes well but yields only 5 bytes, which are no block.
    EXPECT_FALSE(unprotect_text("not base64!", text));
    EXPECT_FALSE(unprotect_text(Encoding::base64_encode(bytes_of("plain")), text));
}

}  // namespace
}  // namespace OrvixSrv::SSL
