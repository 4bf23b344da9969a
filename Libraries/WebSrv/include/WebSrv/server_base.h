#pragma once

// The common base of the listeners and of the server-to-server connections: the TLS context, the host seen
// through its two interfaces, the server context and the running flag. With TLS the context is set up once,
// here, from the server configuration's certificate, key, key passphrase and DH parameters; a changed
// certificate means a new instance.

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "Helper/ssl/tls.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/Host.h"

namespace OrvixSrv {
class ICommandHost;
}

namespace OrvixWebSrv {

// Configuration key of the optional DH parameters.
inline constexpr char const kConfigTempDh[] = "TEMPDH";

class ServerBase {
public:
    // Throws OrvixSrv::HmiSrvException when the TLS context cannot be set up, std::system_error when the
    // library cannot make one.
    ServerBase(OrvixSrv::IOrvixSrvExtHost* host, bool tls);
    virtual ~ServerBase();
    ServerBase(ServerBase const&) = delete;
    ServerBase& operator=(ServerBase const&) = delete;

    bool is_running() const noexcept { return running_.load(); }
    // The previous value.
    bool set_running(bool running) noexcept { return running_.exchange(running); }
    bool is_ssl() const noexcept { return tls_; }

    // The private key's passphrase; empty, with an Error entry raised, when it is missing, does not
    // unprotect or has `max_length` characters or more. The purpose is not used.
    std::string password_callback(std::size_t max_length, boost::asio::ssl::context::password_purpose purpose);

    // Made for any TLS version, server and client side alike; the floor is TLS 1.2.
    boost::asio::ssl::context& tls_context() noexcept { return tls_context_; }
    SSL_CTX* native_tls_context() const noexcept { return const_cast<ServerBase*>(this)->tls_context_.native_handle(); }

protected:
    OrvixSrv::IOrvixSrvExtHost* host() const noexcept { return host_; }
    OrvixSrv::ICommandHost* command_host() const noexcept { return command_host_; }
    OrvixSrv::Context const& context() const noexcept { return context_; }

private:
    void configure_tls();

    std::shared_ptr<OrvixSrv::SSL::OpenSslInit> tls_library_;
    boost::asio::ssl::context tls_context_;
    OrvixSrv::IOrvixSrvExtHost* host_;
    OrvixSrv::ICommandHost* command_host_;
    OrvixSrv::Context context_;
    std::atomic<bool> running_{true};
    bool tls_;
};

}  // namespace OrvixWebSrv
