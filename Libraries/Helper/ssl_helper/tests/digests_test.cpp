/*
 * Checks the digest helpers against known vectors, and against a second route to the same result
 * where no vector is at hand. File digests are compared with an incremental Md5Digest over the
 * same bytes, and the hashed nonce with one computed directly through OpenSSL. The error cases
 * expect an empty optional, so a failure cannot be mistaken for the digest of empty content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helper/base64.h"
#include "Helper/ssl/digests.h"
#include "ssl_test_support.h"

namespace OrvixSrv::SSL {
namespace {

using testing::bytes_of;
using testing::ScratchDirectory;

TEST(Digests, sha256_and_hex_texts_match_known_vectors) {
    std::string const abc = "abc";
    // Length 0 gives the digest of empty input whether the pointer is null or not, so callers may
    // pass the data pointer of an empty container.
    EXPECT_EQ(sha256_hex(nullptr, 0), kSha256OfEmpty);
    EXPECT_EQ(sha256_hex(reinterpret_cast<uint8_t const*>(abc.data()), 0), kSha256OfEmpty);
    EXPECT_EQ(sha256_hex_of(""), kSha256OfEmpty);
    EXPECT_EQ(sha256_hex_of(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // 0x00 and 0x0f need their leading zero, and 0xa5 and 0xff have the top bit set, which would
    // widen wrongly if treated as signed. Four bytes must give exactly eight lowercase digits.
    uint8_t const bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(hex_of_bytes(bytes, sizeof(bytes)), "000fa5ff");
    EXPECT_EQ(hex_of_bytes(bytes, 0), "");
}

TEST(Digests, file_md5_reads_whole_files_in_blocks) {
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    File::testing::put_file(scratch / "empty", "");
    File::testing::put_file(scratch / "fox", "The quick brown fox jumps over the lazy dog");
    // Longer than two blocks and not a multiple of the block size.
    std::string large(2 * kMd5FileBlock + 123, '\0');
    // The pattern wraps at 256: index 37 gives 259, stored as 3, and index 38 gives 266, stored as
    // 10, a line feed. With the zero at index 0, the file would expose reading that stops at a
    // zero or alters line ends.
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 7);
    }
    File::testing::put_file(scratch / "large", large);

    EXPECT_EQ(file_md5_hex(scratch / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(file_md5_hex(scratch / "fox"), "9e107d9d372bb6826bd81d3542a419d6");
    // A missing file gives no value, unlike the empty file above, which has a digest of its own.
    EXPECT_EQ(file_md5_hex(scratch / "missing"), std::nullopt);
    EXPECT_EQ(file_md5_hex(scratch.path()), std::nullopt) << "a directory has no content digest";

    // The same bytes fed in uneven pieces give the same digest.
    Md5Digest digest;
    auto const* data = reinterpret_cast<uint8_t const*>(large.data());
    // An update of length 0 must succeed and leave the state unchanged, otherwise the final
    // comparison fails.
    EXPECT_TRUE(digest.update(data, 0));
    EXPECT_TRUE(digest.update(data, 1000));
    EXPECT_TRUE(digest.update(data + 1000, large.size() - 1000));
    uint8_t result[kMd5Length];
    ASSERT_TRUE(digest.finish(result));
    // The file is read in blocks of kMd5FileBlock while the digest above was fed 1000 bytes and
    // then the rest, so equality shows that the split has no influence and that the short last
    // block is counted once.
    EXPECT_EQ(file_md5_hex(scratch / "large"), hex_of_bytes(result, kMd5Length));
}

TEST(Digests, constant_time_equals_compares_lengths_first) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    // The pairs cover a difference in the last character, a shared beginning with unequal lengths,
    // and a difference behind a zero byte, which a comparison of C strings would miss.
    Case const cases[] = {
        {"", "", true},
        {"token", "token", true},
        {"token", "tokeN", false},
        {"token", "token1", false},
        {"", "x", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // The byte overload must agree with the text one. The spans point into temporary vectors,
        // which live until the end of this full expression, so they must not be stored.
        EXPECT_EQ(
            constant_time_equals(std::span<uint8_t const>(bytes_of(c.a)), std::span<uint8_t const>(bytes_of(c.b))),
            c.equal);
    }
}

TEST(Digests, token_with_hashed_nonce_replaces_the_nonce_after_its_key) {
    std::string const nonce = "n-0S6_WzA2Mj";
    // base64url of SHA-256("n-0S6_WzA2Mj").
    std::vector<uint8_t> digest(32);
    unsigned int length = 0;
    // The raw 32 digest bytes are what gets encoded, not their hex text.
    EVP_Digest(nonce.data(), nonce.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string const hashed = Encoding::base64url_encode(digest);

    std::string const header = "{\"alg\":\"RS256\",\"nonce\":\"" + nonce + "\"}";
    std::string const changed = "{\"alg\":\"RS256\",\"nonce\":\"" + hashed + "\"}";
    // Only the header is rewritten and encoded; payload and signature are joined on as given, with
    // dots between.
    EXPECT_EQ(token_with_hashed_nonce(header, nonce, "PAYLOAD", "SIG"),
              Encoding::base64url_encode(bytes_of(changed)) + ".PAYLOAD.SIG");

    // Only the occurrence after the key is replaced.
    std::string const twice = "{\"kid\":\"" + nonce + "\",\"nonce\":\"" + nonce + "\"}";
    std::string const twice_changed = "{\"kid\":\"" + nonce + "\",\"nonce\":\"" + hashed + "\"}";
    EXPECT_EQ(token_with_hashed_nonce(twice, nonce, "P", "S"),
              Encoding::base64url_encode(bytes_of(twice_changed)) + ".P.S");

    struct Refused {
        std::string header;
        std::string nonce;
    };
    // Each of these gives no token: an empty nonce, a header too short to hold the key, one
    // without the key, and one where the nonce value stands only before it.
    Refused const refused[] = {
        {header, ""},
        {"{\"a\":1", "1"},                                       // 6 characters
        {"{\"alg\":\"" + nonce + "\"}", nonce},                  // no "nonce" key
        {"{\"kid\":\"" + nonce + "\",\"nonce\":\"x\"}", nonce},  // nonce only before the key
    };
    for (Refused const& r : refused) {
        EXPECT_EQ(token_with_hashed_nonce(r.header, r.nonce, "P", "S"), std::nullopt) << r.header;
    }
}

}  // namespace
}  // namespace OrvixSrv::SSL
