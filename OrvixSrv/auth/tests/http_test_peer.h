/*
 * Tests get a local server for outgoing requests here, together with the certificates that server
 * and its clients need. The HttpTestPeer constructor binds a socket, notes the port the kernel
 * chose and starts a thread, which accepts a connection, reads one request, stores it and answers
 * before it accepts the next. The test thread reads the stored requests under a mutex, and an
 * atomic stop flag ends the thread's waits. TestAuthority signs leaf certificates and revocation
 * lists with its own key; server_context turns a certificate and key into the context that goes
 * into the peer's options.
 */
#pragma once

// A small HTTP(S) peer on a loopback address for the outgoing-request tests: it accepts connections one after
// another on its own thread, records each request as it arrived (head and body), and answers with a fixed
// text, or never answers. With a TLS context it speaks TLS. Certificates of a CA and of leaves signed by it
// are made here too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../Libraries/Helper/ssl_helper/tests/ssl_test_support.h"

namespace OrvixSrv::Testing {

using SSL::testing::Certificate;
using SSL::testing::Key;

// Connections are served strictly in turn, so a silent or lingering one keeps later clients
// waiting in the listen queue until the peer is destroyed.
class HttpTestPeer {
public:
    struct Options {
        // Sent exactly as given, so it must contain the status line, the headers and the blank
        // line itself.
        std::string response = {};
        // The request is still read and recorded; this setting takes precedence over the response
        // and over linger.
        bool silent = false;
        // After its answer the peer keeps the connection open without closing TLS, until it is stopped.
        bool linger = false;
        // Null selects plain HTTP. Otherwise the context must outlive the peer, because each
        // accepted connection creates its SSL object from it.
        SSL_CTX* tls = nullptr;  // not owned
        bool ipv6 = false;
    };

    // A failed bind, for instance on a machine without IPv6, does not throw: it shows only in
    // bound(), and port() is then 0.
    explicit HttpTestPeer(Options options) : options_(std::move(options)) {
        int const family = options_.ipv6 ? AF_INET6 : AF_INET;
        listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (options_.ipv6) {
            // The port stays zero in the bind call, so the kernel picks a free one and parallel
            // tests do not collide; getsockname then reads it back.
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            socklen_t length = sizeof address;
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
            port_ = ntohs(address.sin6_port);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            socklen_t length = sizeof address;
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
            port_ = ntohs(address.sin_port);
        }
        ::listen(listener_, 8);
        // Started last, because run() uses the listener and the options at once.
        thread_ = std::thread([this] { run(); });
    }
    // The join must come before the close, otherwise the thread could poll a descriptor number
    // that has already been reused. A connection still waiting for request bytes can delay the
    // join until its receive limit expires.
    ~HttpTestPeer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    HttpTestPeer(HttpTestPeer const&) = delete;
    HttpTestPeer& operator=(HttpTestPeer const&) = delete;

    bool bound() const { return bound_; }
    int port() const { return port_; }
    std::string url(std::string const& path = "/") const {
        return std::string(options_.tls ? "https" : "http") + "://" + (options_.ipv6 ? "[::1]" : "127.0.0.1") + ":" +
               std::to_string(port_) + path;
    }
    // Returns a copy taken under the lock. A request is stored before its answer is sent, so a
    // client that has its answer will find its request here.
    std::vector<std::string> requests() const {
        std::lock_guard const lock(mutex_);
        return requests_;
    }
    // Also counts connections whose TLS handshake failed, which leave no entry in requests().
    int connections() const { return connections_; }

private:
    // Polls in slices of 20 ms so that a stop is noticed soon. poll ignores a negative descriptor,
    // so a peer without a socket just idles here until it is stopped.
    bool wait_readable(int fd) const {
        while (!stop_) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 20) > 0) return true;
        }
        return false;
    }

    void run() {
        while (wait_readable(listener_)) {
            int const fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            // Ends a read after ten seconds without data, so a client that connects and sends
            // nothing cannot hold the thread forever. TLS reads use the same socket and obey it
            // too.
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            serve(fd);
            ::close(fd);
        }
    }

    void serve(int fd) {
        ::SSL* tls = nullptr;
        if (options_.tls) {
            tls = SSL_new(options_.tls);
            SSL_set_fd(tls, fd);
            // Reached for example when the client rejects the certificate; nothing is recorded
            // then.
            if (SSL_accept(tls) <= 0) {
                SSL_free(tls);
                return;
            }
        }
        auto receive = [&](char* buffer, int size) {
            return tls ? SSL_read(tls, buffer, size) : static_cast<int>(::recv(fd, buffer, size, 0));
        };
        std::string text;
        char buffer[4096];
        std::size_t head_end = std::string::npos;
        std::size_t wanted = 0;
        while (true) {
            // With a head of 100 bytes before the blank line and a Content-Length of 5, the
            // request is complete at 100 + 4 + 5 = 109 bytes.
            if (head_end != std::string::npos && text.size() >= head_end + 4 + wanted) break;
            int const got = receive(buffer, sizeof buffer);
            // On end of stream, timeout or error, whatever has arrived is recorded, even an empty
            // text.
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
            // The whole text is searched again after each read, since the blank line may be split
            // between two reads.
            if (head_end == std::string::npos && (head_end = text.find("\r\n\r\n")) != std::string::npos) {
                // The 16 is the length of the searched text. A match behind the head belongs to
                // the body and is ignored.
                std::size_t const field = text.find("Content-Length: ");
                if (field != std::string::npos && field < head_end) wanted = std::stoul(text.substr(field + 16));
            }
        }
        {
            std::lock_guard const lock(mutex_);
            requests_.push_back(text);
        }
        if (options_.silent) {
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (tls) {
            // Linger takes effect only in this TLS branch. No close_notify is sent, so without
            // linger the client sees the connection simply end.
            SSL_write(tls, options_.response.data(), static_cast<int>(options_.response.size()));
            while (options_.linger && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            ::send(fd, options_.response.data(), options_.response.size(), MSG_NOSIGNAL);
        }
        // Frees only the TLS state; run() closes the descriptor.
        if (tls) SSL_free(tls);
    }

    Options options_;
    int listener_ = -1;
    int port_ = 0;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A CA and certificates it signs, all made in memory.
struct TestAuthority {
    // Must be declared before the certificate, whose initializer signs with this key.
    Key key = SSL::testing::rsa_key();
    Certificate certificate = sign(key.get(), "Orvix Test Root", "CA:TRUE", "", nullptr, key.get(), 1);

    // A server certificate for the subject-alternative names (library syntax, e.g. "IP:127.0.0.1").
    Certificate leaf(EVP_PKEY* leaf_key, std::string const& names, long serial = 2) const {
        return sign(leaf_key, "orvix.peer", "CA:FALSE", names, certificate.get(), key.get(), serial);
    }

    // A null issuer makes a self-signed certificate and adds the key usage of a CA. Otherwise
    // issuer_key must be the key of the issuer.
    static Certificate sign(EVP_PKEY* subject_key, char const* common_name, char const* constraints,
                            std::string const& names, X509* issuer, EVP_PKEY* issuer_key, long serial) {
        Certificate made(X509_new());
        X509* c = made.get();
        X509_set_version(c, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
        // Valid from one hour ago, which tolerates small clock differences, until one day (86400
        // s) from now.
        X509_gmtime_adj(X509_getm_notBefore(c), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c), 86400);
        X509_set_pubkey(c, subject_key);
        SSL::testing::add_entries(X509_get_subject_name(c), {{"CN", common_name}});
        // The subject must be set by now, because a self-signed certificate copies it as its
        // issuer.
        X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(c));
        auto add = [&](int nid, char const* value) {
            X509V3_CTX context;
            X509V3_set_ctx_nodb(&context);
            X509V3_set_ctx(&context, issuer ? issuer : c, c, nullptr, nullptr, 0);
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            // The certificate stores its own copy, so the extension is freed right after.
            X509_add_ext(c, extension, -1);
            X509_EXTENSION_free(extension);
        };
        add(NID_basic_constraints, constraints);
        // cRLSign is needed because revocation_list signs with the same key.
        if (!issuer) add(NID_key_usage, "keyCertSign, cRLSign");
        if (!names.empty()) add(NID_subject_alt_name, names.c_str());
        // Comes last, because the signature covers the fields and extensions set above.
        X509_sign(c, issuer_key, EVP_sha256());
        return made;
    }

    // A PEM revocation list of this CA naming the serials.
    std::string revocation_list(std::vector<long> const& serials) const {
        X509_CRL* list = X509_CRL_new();
        // The encoded version is one less than its name: 1 stands for a version 2 list.
        X509_CRL_set_version(list, 1);
        X509_CRL_set_issuer_name(list, X509_get_subject_name(certificate.get()));
        // Issued a minute ago and due for renewal in a day, so the list is current when the test
        // uses it.
        ASN1_TIME* now = ASN1_TIME_adj(nullptr, time(nullptr), 0, -60);
        ASN1_TIME* next = ASN1_TIME_adj(nullptr, time(nullptr), 1, 0);
        X509_CRL_set1_lastUpdate(list, now);
        X509_CRL_set1_nextUpdate(list, next);
        for (long serial : serials) {
            X509_REVOKED* revoked = X509_REVOKED_new();
            ASN1_INTEGER* number = ASN1_INTEGER_new();
            ASN1_INTEGER_set(number, serial);
            X509_REVOKED_set_serialNumber(revoked, number);
            X509_REVOKED_set_revocationDate(revoked, now);
            // The list takes ownership of the entry, while serial and date were copied into it; so
            // number is freed here and now serves each entry.
            X509_CRL_add0_revoked(list, revoked);
            ASN1_INTEGER_free(number);
        }
        // Sorting has to precede signing, since it changes the order of the signed entries.
        X509_CRL_sort(list);
        X509_CRL_sign(list, key.get(), EVP_sha256());
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509_CRL(bio, list);
        char* data = nullptr;
        long const length = BIO_get_mem_data(bio, &data);
        // The text must be copied before BIO_free, as data points into the buffer of the BIO.
        std::string text(data, static_cast<std::size_t>(length));
        BIO_free(bio);
        ASN1_TIME_free(now);
        ASN1_TIME_free(next);
        X509_CRL_free(list);
        return text;
    }
};

// A server context with the certificate and key.
inline SSL_CTX* server_context(X509* certificate, EVP_PKEY* key) {
    // The caller owns the returned context and must free it. The context holds its own references
    // to the certificate and the key.
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, certificate);
    SSL_CTX_use_PrivateKey(context, key);
    return context;
}

}  // namespace OrvixSrv::Testing
