// Revocation and distrust of TLS peers from local files. The platform's chain engine this stands in for
// decides from cached data only; here the cache is two folders of the machine data directory that an
// administrator fills: revocation lists (PEM, one or more per file) and distrusted leaf certificates (PEM).

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "Helper/data_directories.h"
#include "Helper/ssl/openssl_handles.h"
#include "http_request_helper.h"

namespace OrvixSrv::Http {

namespace {

// Calls `visit` with each PEM object of every plain file of the folder (none when it does not exist) until
// it answers true; true when one did.
template <class Object, class Read, class Free>
bool any_pem_object(std::string const& directory, Read read, Free free, std::function<bool(Object*)> const& visit) {
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    if (error) return false;
    for (std::filesystem::directory_entry const& entry : entries) {
        if (!entry.is_regular_file(error)) continue;
        SSL::Bio const file(BIO_new_file(entry.path().c_str(), "r"));
        if (!file) continue;
        while (Object* object = read(file.get(), nullptr, nullptr, nullptr)) {
            bool const found = visit(object);
            free(object);
            if (found) return true;
        }
        // The read that ends a file leaves its "no start line" in the thread's error queue, where the TLS
        // steps after the check would find it.
        ERR_clear_error();
    }
    return false;
}

}  // namespace

bool check_revocation(X509_STORE_CTX* context, std::string const& crl_directory,
                      std::string const& distrusted_directory) {
    STACK_OF(X509)* chain = context ? X509_STORE_CTX_get0_chain(context) : nullptr;
    if (!chain || sk_X509_num(chain) == 0) return true;
    X509* leaf = sk_X509_value(chain, 0);
    // A leaf without an issuer in the chain signed itself.
    X509* issuer = sk_X509_num(chain) > 1 ? sk_X509_value(chain, 1) : leaf;

    bool const distrusted = any_pem_object<X509>(distrusted_directory, PEM_read_bio_X509, X509_free,
                                                 [leaf](X509* listed) { return X509_cmp(leaf, listed) == 0; });
    if (distrusted) return true;
    return any_pem_object<X509_CRL>(crl_directory, PEM_read_bio_X509_CRL, X509_CRL_free, [&](X509_CRL* list) {
        // A list counts only for the leaf's issuer and only when that issuer signed it.
        if (X509_NAME_cmp(X509_CRL_get_issuer(list), X509_get_issuer_name(leaf)) != 0) return false;
        EVP_PKEY* key = X509_get0_pubkey(issuer);
        if (!key || X509_CRL_verify(list, key) != 1) return false;
        X509_REVOKED* revoked = nullptr;
        return X509_CRL_get0_by_cert(list, &revoked, leaf) == 1;
    });
}

bool check_revocation(X509_STORE_CTX* context) {
    std::string const base = File::machine_data_directory();
    return check_revocation(context, base + "/crl", base + "/distrusted");
}

}  // namespace OrvixSrv::Http
