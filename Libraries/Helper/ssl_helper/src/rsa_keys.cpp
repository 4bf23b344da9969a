// RSA key generation keeps the library's RSA calls, whose names are the reasons reported for a failing
// step; they are deprecated in favour of the EVP interface but behave the same in this library version.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "Helper/ssl/certificates.h"
#include "Helper/ssl/openssl_handles.h"

#include "key_material.h"

namespace OrvixSrv::SSL {

namespace {

// The name of the failing step goes back as the detail of a CERTIFICATE error, which is otherwise
// the same for each of them.
constexpr char kStepBnNew[] = "BN_new";
constexpr char kStepBnSetWord[] = "BN_set_word";
constexpr char kStepRsaNew[] = "RSA_new";
constexpr char kStepGenerate[] = "RSA_generate_key_ex";
constexpr char kStepAssign[] = "EVP_PKEY_assign_RSA";
constexpr char kStepPending[] = "BIO_ctrl_pending/1";
constexpr unsigned long kPublicExponent = 65537;

struct RsaFree {
    void operator()(RSA* rsa) const { RSA_free(rsa); }
};

// The memory buffer's bytes; with `secret` the buffer is wiped before the BIO frees it.
std::vector<uint8_t> bio_bytes(BIO* bio, bool secret) {
    char* data = nullptr;
    long const length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) {
        return {};
    }
    // Copied before the wipe below, which overwrites the very memory that data points to.
    std::vector<uint8_t> bytes(data, data + length);
    if (secret) {
        OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    }
    return bytes;
}

}  // namespace

// The key is handed out through the reference even when a later step fails, so the caller has to
// free it whatever the result says.
ResultPair generate_rsa_key(EVP_PKEY*& key, int bits) {
    key = EVP_PKEY_new();
    BigNumber exponent(BN_new());
    if (!exponent) {
        return ResultPair(ErrorValue::CERTIFICATE, kStepBnNew);
    }
    if (BN_set_word(exponent.get(), kPublicExponent) != 1) {
        return ResultPair(ErrorValue::CERTIFICATE, kStepBnSetWord);
    }
    std::unique_ptr<RSA, RsaFree> rsa(RSA_new());
    if (!rsa) {
        return ResultPair(ErrorValue::CERTIFICATE, kStepRsaNew);
    }
    if (RSA_generate_key_ex(rsa.get(), bits, exponent.get(), nullptr) != 1) {
        return ResultPair(ErrorValue::CERTIFICATE, kStepGenerate);
    }
    // On success the key object owns the RSA key.
    if (key == nullptr || EVP_PKEY_assign_RSA(key, rsa.get()) != 1) {
        return ResultPair(ErrorValue::CERTIFICATE, kStepAssign);
    }
    // Ownership has moved, so the local pointer must let go; otherwise the RSA key would be freed
    // twice.
    rsa.release();
    return ResultPair(ErrorValue::SUCCESS);
}

ResultPair generate_rsa_key_pem(std::vector<uint8_t>& pem) {
    EVP_PKEY* raw = nullptr;
    ResultPair result = generate_rsa_key(raw, kDefaultRsaKeyBits);
    // Takes ownership before the result is checked, so that a key object left behind by a failed
    // generation is freed as well.
    std::unique_ptr<EVP_PKEY, KeyFree> key(raw);
    if (result != ErrorValue::SUCCESS) {
        return result;
    }
    Bio bio(BIO_new(BIO_s_mem()));
    if (bio) {
        // No cipher and no passphrase are given, so the PEM text holds the private key
        // unencrypted. The outcome is judged below by whether the buffer has received any bytes.
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    }
    if (!bio || BIO_ctrl_pending(bio.get()) == 0) {
        return ResultPair(ErrorValue::CERTIFICATE, kStepPending);
    }
    // The caller's vector is replaced only on success, and the copy inside the BIO is wiped
    // because this is the private key.
    pem = bio_bytes(bio.get(), true);
    return ResultPair(ErrorValue::SUCCESS);
}

// Returns an empty vector for each kind of failure: no input, a key that cannot be read, or a
// failed write.
std::vector<uint8_t> public_key_pem(std::vector<uint8_t> const& private_key_pem) {
    if (private_key_pem.empty()) {
        return {};
    }
    Bio in(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
    // The callback supplies an empty passphrase in place of the library's terminal prompt, which
    // would stall a server.
    std::unique_ptr<EVP_PKEY, KeyFree> key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, no_passphrase, nullptr)
                                              : nullptr);
    Bio out(BIO_new(BIO_s_mem()));
    if (!key || !out || PEM_write_bio_PUBKEY(out.get(), key.get()) != 1) {
        return {};
    }
    return bio_bytes(out.get(), false);
}

std::optional<std::string> rsa_public_key_pem(std::vector<uint8_t> const& modulus,
                                              std::vector<uint8_t> const& exponent) {
    if (modulus.empty() || exponent.empty()) {
        return std::nullopt;
    }
    // Both numbers are read as unsigned with the highest byte first: the exponent bytes 01 00 01
    // give 65537.
    BigNumber n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    BigNumber e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
    // The builder keeps references to the two numbers, not copies, so both must stay alive until
    // the parameters have been made from it below.
    if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return std::nullopt;
    }
    std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    // Only the public parts are asked for, so the modulus and exponent are enough to make the key.
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return std::nullopt;
    }
    // Owned from here on, so the returns below free the key.
    std::unique_ptr<EVP_PKEY, KeyFree> key(raw);
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PUBKEY(out.get(), key.get()) != 1) {
        return std::nullopt;
    }
    std::vector<uint8_t> const bytes = bio_bytes(out.get(), false);
    // An empty buffer counts as failure, so a returned string is never empty.
    if (bytes.empty()) {
        return std::nullopt;
    }
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace OrvixSrv::SSL
