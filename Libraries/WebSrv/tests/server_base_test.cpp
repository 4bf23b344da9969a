/*
 * Builds ServerBase objects on top of a map-backed host and inspects the OpenSSL context each one
 * ends up with. The fixture makes fresh key material for each test; a test stores the pieces it
 * needs under names such as CERTIFICATE, KEY and KEYPASSWORD, and must do so before constructing
 * the server, because the constructor reads them and throws on bad material. Results are read back
 * through OpenSSL getters on native_tls_context(), and the last test drives real handshakes
 * between that context and an openssl client process.
 */
#include "WebSrv/server_base.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../Helper/ssl_helper/tests/ssl_test_support.h"
#include "Helper/hmi_srv_exception.h"
#include "WebSrv/command_host.h"
#include "null_host.h"
#include "test_io.h"

namespace OrvixWebSrv {
namespace {

using OrvixSrv::Binary;
using OrvixSrv::Context;
using OrvixSrv::ErrorValue;
using OrvixSrv::Value;
using OrvixSrv::SSL::testing::MachineDataTest;
using testing::file_text;
using testing::run;

// The server configuration's certificate values, stored plainly as in creator mode.
class TlsHost : public OrvixSrv::Testing::NullHost, public OrvixSrv::ICommandHost {
public:
    // Storing under a name that is already present replaces the old value, which lets one test
    // build several servers in turn from the same host with only the passphrase or the bundle
    // changed.
    void put(std::string const& name, std::vector<uint8_t> const& bytes) {
        config_[name] = Value(Binary{bytes.size(), bytes.data()});
    }
    void put_text(std::string const& name, std::string const& text) {
        put(name, OrvixSrv::SSL::testing::bytes_of(text));
    }

    // A name that was never stored yields a default Value instead of an error. That differs from
    // put_text(name, ""), which leaves an entry holding zero bytes.
    Value get_config_value(Context const&, char const* name) override {
        auto const found = config_.find(name);
        return found == config_.end() ? Value() : found->second;
    }
    using NullHost::set_config_value;
    // The value is dereferenced straight away, so callers must pass a non-null pointer.
    ErrorValue set_config_value(Context const&, char const* path, Value const* value) override {
        config_[path] = *value;
        return ErrorValue::SUCCESS;
    }

    int64_t uptime() const override { return 0; }
    Context server_context() const override { return Context(); }
    // The signature demands a reference and there is no storage to refer to, so a call surfaces as
    // an exception in the test.
    OrvixSrv::JsonSchemaStorage& schema_storage() override { throw std::logic_error("not in this test"); }
    bool is_stopping() const override { return false; }
    std::chrono::milliseconds init_timeout() const override { return std::chrono::milliseconds(10000); }
    std::chrono::milliseconds shutdown_timeout() const override { return std::chrono::milliseconds(10000); }
    OrvixSrv::IFileHost* file_host() override { return nullptr; }
    // put stores the bytes unencrypted, so this answer and is_creator_or_ide_mode have to stay in
    // step with it.
    bool is_creator_mode() const override { return true; }
    bool is_ide_mode() const override { return false; }
    bool is_creator_or_ide_mode() const override { return true; }
    bool webserver_diagnostics() const override { return false; }
    bool takes_session_diagnostics() const override { return false; }
    bool extension_process_diagnostics() const override { return false; }
    bool endpoints_from_command_line() const override { return false; }
    std::string server_version() const override { return "0"; }
    OrvixSrv::Threading& threading() override { throw std::logic_error("not in this test"); }
    // No connection in these tests passes through the host: handshake_with accepts the socket
    // itself. The client and request calls from here on therefore only need to satisfy the
    // interface.
    OrvixSrv::ResultPair admit_client(std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    ErrorValue request_dequeue_command(std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    ErrorValue prepare_login_session(OrvixSrv::Session&, OrvixSrv::ClientInfo const&) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    ErrorValue update_session_record(OrvixSrv::Session const&, OrvixSrv::ClientInfo const&) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    OrvixSrv::ResultPair preprocess_request(OrvixSrv::ResultPair&, std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>,
                                            std::shared_ptr<OrvixSrv::RequestData>, OrvixSrv::Session&) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    ErrorValue execute_request(std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>, std::shared_ptr<OrvixSrv::RequestData>,
                               OrvixSrv::Threading&) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    void cancel_delayed(uint64_t) override {}
    void add_connection_statistics(int64_t, int64_t, uint64_t, uint64_t) override {}
    void mark_session_disconnected(OrvixSrv::Session const&) override {}
    void log_connection_refusal(std::string const&, char const*, OrvixSrv::Value const&) override {}
    OrvixSrv::ISymbolStorage* symbol_storage() override { return nullptr; }
    // No event subscriptions or language texts behind the connections under test.
    OrvixSrv::ErrorValue subscribe_events(OrvixSrv::IOrvixEvent*, OrvixSrv::Value const&) override {
        return OrvixSrv::ErrorValue::NOT_IMPLEMENTED;
    }
    OrvixSrv::ErrorValue subscribe_events(OrvixSrv::IOrvixEvent*, OrvixSrv::SubscriptionInformation const&) override {
        return OrvixSrv::ErrorValue::NOT_IMPLEMENTED;
    }
    OrvixSrv::ErrorValue unsubscribe_events(uint32_t, double) override { return OrvixSrv::ErrorValue::NOT_IMPLEMENTED; }
    void get_localizations(OrvixSrv::Value& out, char const*, char const*) override { out = OrvixSrv::Value(); }
    // The returned reference is the out parameter itself, cleared first so that nothing the caller
    // left in it survives.
    OrvixSrv::Value& get_symbol_categories(OrvixSrv::Value& out, char const*) override {
        return out = OrvixSrv::Value();
    }

private:
    std::map<std::string, Value> config_;
};

// A certificate and key made by the system's openssl program, and a PKCS#12 bundle of the two.
class ServerBaseTest : public MachineDataTest {
protected:
    // The base set-up has to come first, since the paths below are built on the inherited scratch_
    // directory.
    void SetUp() override {
        MachineDataTest::SetUp();
        std::string const dir = scratch_.path();
        // With -nodes the key file is written unencrypted, so key_ loads without any KEYPASSWORD.
        // The common name webtls.test is what the tests later compare the served subject with.
        run("timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=webtls.test -keyout " +
            dir + "/key.pem -out " + dir + "/cert.pem");
        run("timeout 60 openssl pkcs12 -export -inkey " + dir + "/key.pem -in " + dir + "/cert.pem -out " + dir +
            "/bundle.p12 -passout pass:bundle-pass");
        certificate_ = file_text(dir + "/cert.pem");
        key_ = file_text(dir + "/key.pem");
        bundle_ = file_text(dir + "/bundle.p12");
        // The results of the openssl runs are not looked at above, so a failed run shows up here;
        // a fatal failure in SetUp keeps the test body from running. "PRIVATE KEY" is searched
        // without BEGIN so that headers such as "BEGIN RSA PRIVATE KEY" match too.
        ASSERT_NE(certificate_.find("BEGIN CERTIFICATE"), std::string::npos);
        ASSERT_NE(key_.find("PRIVATE KEY"), std::string::npos);
        ASSERT_FALSE(bundle_.empty());
    }

    TlsHost host_;
    std::string certificate_;
    std::string key_;
    std::string bundle_;
};

// Gives the common name of the context's certificate, or an empty string if it has none. The get0
// call only lends the pointer, so it must not be freed here.
std::string served_subject(SSL_CTX* context) {
    X509* const certificate = SSL_CTX_get0_certificate(context);
    if (certificate == nullptr) {
        return {};
    }
    return OrvixSrv::SSL::common_name(X509_get_subject_name(certificate));
}

TEST_F(ServerBaseTest, without_tls_nothing_is_read) {
    ServerBase const server(&host_, false);
    EXPECT_FALSE(server.is_ssl());
    EXPECT_EQ(SSL_CTX_get0_certificate(server.native_tls_context()), nullptr);
}

// set_running returns the previous state, not the new one: switching from true to false gives
// true, and switching back gives false.
TEST_F(ServerBaseTest, the_running_flag_exchanges) {
    ServerBase server(&host_, false);
    EXPECT_TRUE(server.is_running());
    EXPECT_TRUE(server.set_running(false));
    EXPECT_FALSE(server.is_running());
    EXPECT_FALSE(server.set_running(true));
}

TEST_F(ServerBaseTest, pem_certificate_and_key_floor_tls_1_2) {
    host_.put_text("CERTIFICATE", certificate_);
    host_.put_text("KEY", key_);
    ServerBase const server(&host_, true);
    EXPECT_TRUE(server.is_ssl());
    EXPECT_EQ(SSL_CTX_get_min_proto_version(server.native_tls_context()), TLS1_2_VERSION);
    // OpenSSL may set option bits of its own, so each wanted bit is masked out and compared alone;
    // comparing the whole word would tie the test to the library's defaults.
    uint64_t const options = SSL_CTX_get_options(server.native_tls_context());
    for (uint64_t const option : {SSL_OP_NO_SSLv3, SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1, SSL_OP_NO_COMPRESSION,
                                  SSL_OP_CIPHER_SERVER_PREFERENCE, SSL_OP_NO_RENEGOTIATION}) {
        EXPECT_EQ(options & option, option) << option;
    }
    // A minimum version alone does not prove that 1.2 and 1.3 are usable, because either could
    // still be switched off by its own bit.
    EXPECT_EQ(options & SSL_OP_NO_TLSv1_2, 0u);
    EXPECT_EQ(options & SSL_OP_NO_TLSv1_3, 0u);
    EXPECT_EQ(served_subject(server.native_tls_context()), "webtls.test");
    // The result is 1 only if a key is loaded and belongs to the certificate, so a mismatched pair
    // fails here as well.
    EXPECT_EQ(SSL_CTX_check_private_key(server.native_tls_context()), 1);
}

TEST_F(ServerBaseTest, pkcs12_bundle_opens_only_with_its_passphrase) {
    // Old bundles are encrypted with the legacy algorithms (RC2, 3DES), which need the legacy provider.
    std::string const dir = scratch_.path();
    run("timeout 60 openssl pkcs12 -export -legacy -inkey " + dir + "/key.pem -in " + dir + "/cert.pem -out " + dir +
        "/legacy.p12 -passout pass:bundle-pass");
    std::string const legacy = file_text(dir + "/legacy.p12");
    ASSERT_FALSE(legacy.empty());
    // KEY is never stored in this test, so the private key checked in each round can only have
    // come out of the bundle.
    for (std::string const& bundle : {bundle_, legacy}) {
        host_.put("CERTIFICATE", OrvixSrv::SSL::testing::bytes_of(bundle));
        host_.put_text("KEYPASSWORD", "bundle-pass");
        ServerBase const server(&host_, true);
        EXPECT_EQ(served_subject(server.native_tls_context()), "webtls.test");
        EXPECT_EQ(SSL_CTX_check_private_key(server.native_tls_context()), 1);
    }
    // The loop leaves the legacy bundle in the host; putting the first one back means the
    // passphrase is the only thing wrong.
    host_.put("CERTIFICATE", OrvixSrv::SSL::testing::bytes_of(bundle_));
    host_.put_text("KEYPASSWORD", "wrong-pass");
    try {
        ServerBase const server(&host_, true);
        ADD_FAILURE() << "a bundle opened with a wrong passphrase";
    } catch (OrvixSrv::HmiSrvException const& error) {
        EXPECT_EQ(error.result(), ErrorValue::WEBSERVER_UNEXPECTED);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        // Whatever follows the step's name is left open.
        EXPECT_EQ(std::string(error.what()).rfind("use certificate chain: ", 0), 0u) << error.what();
    }
}

TEST_F(ServerBaseTest, set_up_failures) {
    struct Case {
        char const* what;
        std::string certificate;
        std::string key;
        std::string temp_dh;
        ErrorValue result;
        char const* text;
    };
    // Each case spoils one value and keeps those before it good, so the expected text shows how
    // far set-up got: the broken key comes with a valid certificate and must fail at "use private
    // key", not at the certificate.
    Case const cases[] = {
        {"no certificate", "", key_, "", ErrorValue::WEBSERVER_UNEXPECTED, "empty ssl certificate"},
        {"broken certificate", "garbage", key_, "", ErrorValue::WEBSERVER_UNEXPECTED, "use certificate chain: "},
        {"broken key", certificate_, "garbage", "", ErrorValue::WEBSERVER_UNEXPECTED, "use private key"},
        {"broken DH parameters", certificate_, key_, "garbage", ErrorValue::WEBSERVER_UNEXPECTED, "use temp dh"},
    };
    for (Case const& c : cases) {
        // A new host for each case keeps values of the previous one from leaking in.
        TlsHost host;
        host.put_text("CERTIFICATE", c.certificate);
        host.put_text("KEY", c.key);
        host.put_text("TEMPDH", c.temp_dh);
        try {
            ServerBase const server(&host, true);
            ADD_FAILURE() << c.what;
        } catch (OrvixSrv::HmiSrvException const& error) {
            EXPECT_EQ(error.result(), c.result) << c.what;
            EXPECT_EQ(std::string(error.what()).rfind(c.text, 0), 0u) << c.what << ": " << error.what();
        }
    }
}

TEST_F(ServerBaseTest, an_empty_key_leaves_the_context_without_one) {
    host_.put_text("CERTIFICATE", certificate_);
    // Construction succeeds although no KEY was stored, so a server that was built without an
    // exception is no proof that it has a private key.
    ServerBase const server(&host_, true);
    EXPECT_EQ(served_subject(server.native_tls_context()), "webtls.test");
    EXPECT_EQ(SSL_CTX_get0_privatekey(server.native_tls_context()), nullptr);
}

TEST_F(ServerBaseTest, an_encrypted_key_reads_with_the_stored_passphrase) {
    std::string const dir = scratch_.path();
    run("timeout 60 openssl pkey -in " + dir + "/key.pem -aes256 -passout pass:key-pass -out " + dir +
        "/encrypted.pem");
    host_.put_text("CERTIFICATE", certificate_);
    host_.put_text("KEY", file_text(dir + "/encrypted.pem"));
    host_.put_text("KEYPASSWORD", "key-pass");
    {
        ServerBase const server(&host_, true);
        EXPECT_EQ(SSL_CTX_check_private_key(server.native_tls_context()), 1);
        // "key-pass" has 8 characters, so a limit of 8 gives an empty string and 9 is the smallest
        // limit that returns it: the length must stay below the limit. The cast is needed because
        // password_callback is not const.
        EXPECT_EQ(const_cast<ServerBase&>(server).password_callback(8, boost::asio::ssl::context::for_reading), "")
            << "8 characters or more are refused";
        EXPECT_EQ(const_cast<ServerBase&>(server).password_callback(9, boost::asio::ssl::context::for_reading),
                  "key-pass");
    }
    // The encrypted key is still stored, so the passphrase is the only difference from the server
    // built above.
    host_.put_text("KEYPASSWORD", "");
    EXPECT_THROW(ServerBase(&host_, true), OrvixSrv::HmiSrvException);
}

// A failed accept and a failed handshake both land in error, and a default error reads as success.
// Check connected first; version is filled only after a completed handshake.
struct Handshake {
    bool connected = false;
    boost::system::error_code error;
    std::string version;
};

// One TLS connection accepted on 127.0.0.1 with the server's context, driven by `openssl s_client`.
Handshake handshake_with(boost::asio::ssl::context& tls, std::string const& client_options,
                         std::string& client_output) {
    namespace asio = boost::asio;
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is read back for the client. The acceptor is
    // already listening when constructed, so the client cannot arrive too early.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    unsigned short const port = acceptor.local_endpoint().port();
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);

    Handshake result;
    // The handlers capture locals by reference, which holds because they run only inside run_for
    // below, while this frame is alive.
    acceptor.async_accept(stream.lowest_layer(), [&](boost::system::error_code const& error) {
        if (error) {
            result.error = error;
            return;
        }
        result.connected = true;
        stream.async_handshake(asio::ssl::stream_base::server, [&](boost::system::error_code const& handshake_error) {
            result.error = handshake_error;
            if (!handshake_error) {
                result.version = SSL_get_version(stream.native_handle());
            }
            // Closing right after the handshake leaves the io_context without work, so run_for can
            // return early, and ends the connection for the client. An error from the close does
            // not affect the result.
            boost::system::error_code ignored;
            stream.lowest_layer().close(ignored);
        });
    });
    // The client needs a thread of its own because this one has to run the io_context to answer
    // it. Input from /dev/null ends at once, so s_client does not wait for typing.
    std::thread client([&] {
        client_output = run("timeout 60 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
                            client_options + " </dev/null");
    });
    // Returns once the handshake is over; the bound lies beyond the client's own.
    io.run_for(std::chrono::seconds(90));
    // client_output is written by the client thread, so it may be read only after this join.
    client.join();
    return result;
}

TEST_F(ServerBaseTest, tls_1_2_and_1_3_are_served_and_1_1_is_refused) {
    host_.put_text("CERTIFICATE", certificate_);
    host_.put_text("KEY", key_);
    ServerBase server(&host_, true);

    struct Case {
        char const* options;
        char const* version;  // empty: refused
    };
    // The 1.1 case lowers the client's security level to 0 because current OpenSSL would otherwise
    // decline TLS 1.1 on the client side, and the refusal would say nothing about the server.
    Case const cases[] = {
        {"-tls1_2", "TLSv1.2"},
        {"-tls1_3", "TLSv1.3"},
        {"-tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'", ""},
    };
    for (Case const& c : cases) {
        std::string client_output;
        Handshake const result = handshake_with(server.tls_context(), c.options, client_output);
        // Without this check a client that never reached the port would leave an empty result that
        // could be mistaken for an outcome of the handshake.
        ASSERT_TRUE(result.connected) << c.options << "\n" << client_output;
        if (*c.version != '\0') {
            EXPECT_FALSE(result.error) << c.options << ": " << result.error.message();
            EXPECT_EQ(result.version, c.version);
            // The spaces around the equals sign follow the way s_client prints a subject; a
            // different print format would break this search.
            EXPECT_NE(client_output.find("CN = webtls.test"), std::string::npos) << client_output;
        } else {
            EXPECT_TRUE(result.error) << c.options << " was accepted as " << result.version;
            // The version is turned down before the server sends its certificate, so the subject
            // must not appear in the client's output.
            EXPECT_EQ(client_output.find("CN = webtls.test"), std::string::npos) << client_output;
        }
    }
}

}  // namespace
}  // namespace OrvixWebSrv
