/*
 * Deleter types that let std::unique_ptr release OpenSSL objects through the matching free
 * function. The deleters hold no state, and unique_ptr runs them for non-null pointers only. A
 * handle must own the reference it holds, so a pointer borrowed from one of the library's get0
 * functions must not be put in one.
 */
#pragma once

// Owning handles for the library's objects, so that every early return of a set-up step frees what it made.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

namespace OrvixSrv::SSL {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct RequestFree {
    void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};
// Frees the certificates in the stack together with the stack, so a certificate that has to
// outlive the chain must be taken out of it first.
struct ChainFree {
    void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct Pkcs12Free {
    void operator()(PKCS12* container) const { PKCS12_free(container); }
};
struct BnFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
struct ParamBuildFree {
    void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
struct ParamsFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

using Bio = std::unique_ptr<BIO, BioFree>;
using BigNumber = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace OrvixSrv::SSL
