/*
 * Signs text with a freshly generated RSA key and checks the signature through the file verifier,
 * so signing and verifying are tested against each other. sign_text feeds the pieces to a Signer
 * and returns the signature with the public half of the key; the test then writes files into a
 * scratch directory and verifies them with different block sizes. A second test gives the Signer
 * bytes that hold no key and shows that the failure comes out of sign, not out of construction or
 * update.
 */
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "Helper/ssl/certificates.h"
#include "Helper/ssl/digests.h"
#include "ssl_test_support.h"

namespace OrvixSrv::SSL {
namespace {

using testing::bytes_of;
using testing::Key;
using testing::ScratchDirectory;

// Compared in full with the text that sign returns, so a change of wording there has to be made
// here too.
constexpr char kBrokenKeyReason[] =
    "Error while executing PEM_read_bio_PrivateKey. Signature key might be broken. You can generate a new one by "
    "deleting the old.";

// The BIO reads the PEM bytes in place, so pem has to outlive it. The result is null when the text
// does not parse, which the test checks before it uses the key.
Key read_public_key(std::vector<uint8_t> const& pem) {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return Key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

struct SignedData {
    std::vector<uint8_t> signature;
    Key public_key;
};

// Uses EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
// function that returns one.
SignedData sign_text(std::vector<std::string> const& pieces) {
    std::vector<uint8_t> private_pem;
    EXPECT_EQ(generate_rsa_key_pem(private_pem), ErrorValue::SUCCESS);
    Signer signer(private_pem);
    for (std::string const& piece : pieces) {
        EXPECT_TRUE(signer.update(bytes_of(piece)));
    }
    SignatureBuffer out;
    ResultPair const result = signer.sign(out);
    EXPECT_EQ(result, ErrorValue::SUCCESS) << result.text();
    // sign leaves its buffer to the caller, so the bytes are copied before OPENSSL_free releases
    // them.
    SignedData data{std::vector<uint8_t>(out.data, out.data + out.length),
                    read_public_key(public_key_pem(private_pem))};
    OPENSSL_free(out.data);
    return data;
}

TEST(Signer, signature_verifies_over_the_joined_pieces_and_on_files) {
    // The empty piece must not change the digest: the three updates have to equal one over
    // "login-data", the content of the signed file.
    SignedData const data = sign_text({"login", "", "-data"});
    ASSERT_TRUE(data.public_key);
    EXPECT_EQ(data.signature.size(), 256u) << "a 2048-bit RSA signature";

    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    File::testing::put_file(scratch / "signed", "login-data");
    File::testing::put_file(scratch / "changed", "login-datA");
    File::testing::put_file(scratch / "empty", "");

    struct Case {
        std::string path;
        std::size_t block;
        ErrorValue expected;
    };
    // A block of 3 splits the ten bytes of "login-data" into 3, 3, 3 and 1. An empty file is
    // reported as FILE_NOT_FOUND, just like a missing one.
    Case const cases[] = {
        {scratch / "signed", 1048576, ErrorValue::SUCCESS},
        {scratch / "signed", 3, ErrorValue::SUCCESS},  // several blocks, the last one short
        {scratch / "signed", 1, ErrorValue::SUCCESS},
        {scratch / "changed", 1048576, ErrorValue::SIGNATURE_MISMATCH},
        {scratch / "empty", 1048576, ErrorValue::FILE_NOT_FOUND},
        {scratch / "missing", 1048576, ErrorValue::FILE_NOT_FOUND},
    };
    for (Case const& c : cases) {
        ResultPair const result = verify_file_signature(data.signature, c.path, data.public_key.get(), c.block);
        EXPECT_EQ(result.result(), c.expected) << c.path << " in blocks of " << c.block;
        if (c.expected != ErrorValue::SUCCESS) {
            EXPECT_EQ(std::string(result.text()), c.path);
        }
    }

    std::vector<uint8_t> flipped = data.signature;
    // One flipped bit keeps the length at 256 bytes, so the outcome is a mismatch. A null key,
    // tried next, gives SIGNATURE instead.
    flipped[10] ^= 0x01;
    EXPECT_EQ(verify_file_signature(flipped, scratch / "signed", data.public_key.get(), 1048576).result(),
              ErrorValue::SIGNATURE_MISMATCH);
    EXPECT_EQ(verify_file_signature(data.signature, scratch / "signed", nullptr, 1048576).result(),
              ErrorValue::SIGNATURE);
}

TEST(Signer, broken_key_accepts_data_and_reports_the_failed_step_when_signing) {
    for (std::vector<uint8_t> const& key : {bytes_of("not a key"), std::vector<uint8_t>{}}) {
        Signer signer(key);
        EXPECT_TRUE(signer.update(bytes_of("data")));
        // The stale length 7 shows that sign resets the buffer when it fails and does not merely
        // leave it alone.
        SignatureBuffer out{7, nullptr};
        ResultPair const result = signer.sign(out);
        EXPECT_EQ(result.result(), ErrorValue::CERTIFICATE);
        EXPECT_STREQ(result.text(), kBrokenKeyReason);
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(out.length, 0u);
    }
}

}  // namespace
}  // namespace OrvixSrv::SSL
