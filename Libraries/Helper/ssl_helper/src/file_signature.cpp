/*
 * Checks a signature over the SHA-256 of a file, reading it block by block so that its size does
 * not matter for memory. The verify context is set up with the public key before the file is
 * opened, each block is fed into it, and the signature is judged only at the end. The error value
 * tells a bad key, an unreadable file and a mismatch apart.
 */
#include <openssl/evp.h>

#include <memory>

#include "Helper/file.h"
#include "Helper/file_buffer.h"
#include "Helper/ssl/digests.h"
#include "Helper/ssl/openssl_handles.h"

namespace OrvixSrv::SSL {

namespace {

struct HandleClose {
    void operator()(File::FileHandle* handle) const { File::close(*handle); }
};

}  // namespace

ResultPair verify_file_signature(std::vector<uint8_t> const& signature, std::string const& path, EVP_PKEY* public_key,
                                 std::size_t block_size) {
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context) {
        return ResultPair(ErrorValue::SIGNATURE);
    }
    if (public_key == nullptr || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, public_key) != 1) {
        return ResultPair(ErrorValue::SIGNATURE, path);
    }

    File::FileHandle handle = File::open(path, File::kModeRead, File::kShareRead);
    if (handle == File::kNullHandle) {
        return ResultPair(File::last_error_value(ErrorValue::FILESYSTEM), path);
    }
    // Holds the address of the local handle and is destroyed before it, so each return from here
    // on closes the file.
    std::unique_ptr<File::FileHandle, HandleClose> closer(&handle);

    File::BinaryManaged block;
    block.set_binary(1);
    int64_t offset = 0;
    uint64_t total = 0;
    do {
        if (!File::read_chunk(block, handle, offset, static_cast<int64_t>(block_size))) {
            return ResultPair(ErrorValue::FILESYSTEM, path);
        }
        if (block.size() > 0) {
            if (EVP_DigestVerifyUpdate(context.get(), block.data(), block.size()) != 1) {
                return ResultPair(ErrorValue::SIGNATURE, path);
            }
            total += block.size();
        }
    } while (offset > 0);

    if (total == 0) {
        return ResultPair(ErrorValue::FILE_NOT_FOUND, path);
    }
    // A result other than 1 counts as a mismatch, including the library's own errors on a
    // malformed signature.
    if (EVP_DigestVerifyFinal(context.get(), signature.data(), signature.size()) != 1) {
        return ResultPair(ErrorValue::SIGNATURE_MISMATCH, path);
    }
    return ResultPair(ErrorValue::SUCCESS);
}

}  // namespace OrvixSrv::SSL
