/*
 * Checks how a connection record is filled when a session starts and how later events change it.
 * Most tests pass a ClientInfo and a Session through start_session and then apply
 * mark_behind_proxy or set_certificate_login. The assertions read both objects, because the
 * classification is stored in the session's flags and is also computed from the record. Order
 * matters for the login: auto_login_user and ide_login are set before start_session, which decides
 * whether they stay.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "Helper/client_info.h"
#include "Helper/directory.h"
#include "Helper/ssl/digests.h"

namespace OrvixSrv {
namespace {

constexpr char kAdministrator[] = "OrvixUserManagement::__SystemAdministrator";

// A record as the connection's construction leaves it when the settings run in IDE mode.
ClientInfo ide_record() {
    // Both fields belong together: the user name alone does not make an IDE login, and a name set
    // without ide_login is kept even for a remote client.
    ClientInfo client;
    client.auto_login_user = kAdministrator;
    client.ide_login = true;
    return client;
}

// Compares the whole flag set as one number, so a lost Persistent or Internal bit fails a test
// just as a wrong Local or Remote does.
uint8_t bits(EndpointInfo info) { return static_cast<uint8_t>(info); }

TEST(ClientInfo, defaults) {
    ClientInfo const client;
    EXPECT_FALSE(client.bound_by_http);
    EXPECT_TRUE(client.default_on);
    EXPECT_TRUE(client.external);
    EXPECT_FALSE(client.outgoing);
    EXPECT_FALSE(client.behind_proxy);
    EXPECT_FALSE(client.session_started);
    EXPECT_FALSE(client.ide_login);
    EXPECT_TRUE(client.client_ip.empty());
    EXPECT_TRUE(client.auto_login_user.empty());
    EXPECT_TRUE(client.oauth_origins.empty());
    EXPECT_TRUE(client.languages.empty());
    EXPECT_TRUE(client.cookie_id.empty());
}

TEST(ClientInfo, copies_share_nothing_and_self_assignment_changes_nothing) {
    ClientInfo original;
    original.oauth_origins = {"https://idp.example"};
    original.languages = {{"de", 1.0}};
    // Set before the copy is made, so that both records start with the same derived cookie id for
    // the last assertion.
    original.set_server_url("http://127.0.0.1:80");
    ClientInfo copy = original;
    copy.oauth_origins.push_back("https://other.example");
    copy.languages.clear();
    EXPECT_EQ(original.oauth_origins.size(), 1u);
    EXPECT_EQ(original.languages.size(), 1u);

    // The reference keeps compilers from warning about a plain copy = copy. Two origins must
    // remain, one copied and one pushed above; an assignment that cleared its target before
    // reading the source would leave none.
    ClientInfo& alias = copy;
    copy = alias;
    EXPECT_EQ(copy.oauth_origins.size(), 2u);
    EXPECT_EQ(copy.cookie_id, original.cookie_id);
}

TEST(ClientInfo, session_start_classifies_by_the_address_the_client_reached) {
    struct Case {
        char const* local_address;
        char const* remote_address;
        bool tls;
        uint16_t port;
        // Flags the session holds ahead of start_session. Rows that begin with the opposite mark
        // prove that it is removed and not merely joined by the new one.
        EndpointInfo before;
        EndpointInfo after;
        char const* server_url;
    };
    // Internal and Persistent survive the classification; only Local and Remote are exchanged.
    Case const cases[] = {
        {"127.0.0.1", "127.0.0.1", false, 8080, EndpointInfo::None, EndpointInfo::Local, "http://127.0.0.1:8080"},
        {"[::1]", "::1", true, 443, EndpointInfo::Remote, EndpointInfo::Local, "https://[::1]:443"},
        {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1", false, 80, EndpointInfo::None, EndpointInfo::Local,
         "http://[::ffff:127.0.0.1]:80"},
        // A loopback client on a non-loopback address of this machine is Remote.
        {"192.168.1.2", "127.0.0.1", false, 80, EndpointInfo::Local, EndpointInfo::Remote, "http://192.168.1.2:80"},
        {"10.0.0.1", "10.0.0.7", true, 0, EndpointInfo::Internal | EndpointInfo::Persistent | EndpointInfo::Local,
         EndpointInfo::Internal | EndpointInfo::Persistent | EndpointInfo::Remote, "https://10.0.0.1:0"},
        {"127.0.0.2", "127.0.0.2", false, 80, EndpointInfo::None, EndpointInfo::Remote, "http://127.0.0.2:80"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.server_url);
        ClientInfo client;
        Session session;
        session.set_endpoint_info(c.before);
        client.start_session(session, c.tls, c.local_address, c.remote_address, c.port);
        EXPECT_EQ(bits(session.endpoint_info()), bits(c.after));
        EXPECT_EQ(client.client_ip, c.remote_address);
        EXPECT_EQ(client.server_url, c.server_url);
        EXPECT_EQ(client.cookie_id, SSL::sha256_hex_of(File::current_directory() + ":" + c.server_url));
        EXPECT_TRUE(client.session_started);
    }
}

TEST(ClientInfo, another_working_directory_gives_another_cookie_id) {
    std::string const home = File::current_directory();
    ClientInfo here;
    here.set_server_url("http://127.0.0.1:80");
    ClientInfo again;
    again.set_server_url("http://127.0.0.1:80");
    EXPECT_EQ(again.cookie_id, here.cookie_id);

    // The working directory belongs to the whole process, so it is changed for one set_server_url
    // call and restored before the comparison. The test has to start somewhere other than "/", or
    // both ids would be equal.
    ASSERT_EQ(::chdir("/"), 0);
    ClientInfo elsewhere;
    elsewhere.set_server_url("http://127.0.0.1:80");
    ASSERT_EQ(::chdir(home.c_str()), 0);
    EXPECT_NE(elsewhere.cookie_id, here.cookie_id);
}

TEST(ClientInfo, a_proxied_client_turns_remote_for_good) {
    ClientInfo client;
    Session session;
    client.start_session(session, false, "127.0.0.1", "127.0.0.1", 80);
    ASSERT_EQ(bits(session.endpoint_info()), bits(EndpointInfo::Local));
    EXPECT_EQ(bits(client.endpoint_info()), bits(EndpointInfo::Local));

    // Persistent is added to show that the proxy mark exchanges only Local for Remote in the
    // session. The record's own classification carries no such flag and gives plain Remote.
    session.set_endpoint_info(EndpointInfo::Local | EndpointInfo::Persistent);
    client.mark_behind_proxy(session);
    EXPECT_TRUE(client.behind_proxy);
    EXPECT_EQ(bits(session.endpoint_info()), bits(EndpointInfo::Remote | EndpointInfo::Persistent));
    EXPECT_EQ(bits(client.endpoint_info()), bits(EndpointInfo::Remote));

    // A later request without the header leaves the mark.
    client.proxy_host.clear();
    EXPECT_TRUE(client.behind_proxy);
    EXPECT_EQ(bits(client.endpoint_info()), bits(EndpointInfo::Remote));
}

TEST(ClientInfo, record_classification_reads_the_client_address_and_the_proxy_mark) {
    struct Case {
        char const* client_ip;
        bool behind_proxy;
        EndpointInfo expected;
    };
    Case const cases[] = {
        {"127.0.0.1", false, EndpointInfo::Local}, {"::1", false, EndpointInfo::Local},
        {"[::1]", false, EndpointInfo::Local},     {"::ffff:127.0.0.1", false, EndpointInfo::Local},
        {"127.0.0.1", true, EndpointInfo::Remote}, {"192.168.1.5", false, EndpointInfo::Remote},
        {"", false, EndpointInfo::Remote},         {"localhost", false, EndpointInfo::Remote},
    };
    // No session is needed here: setting the two fields is enough. Text that is not a recognised
    // loopback address, such as an empty string or the name localhost, counts as Remote.
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.client_ip) + (c.behind_proxy ? " behind a proxy" : ""));
        ClientInfo client;
        client.client_ip = c.client_ip;
        client.behind_proxy = c.behind_proxy;
        EXPECT_EQ(bits(client.endpoint_info()), bits(c.expected));
    }
}

// IDE mode makes the administrator the auto-login user of the settings; only a Local connection that no
// proxy stands in front of may keep it.
TEST(ClientInfo, the_ide_login_stays_only_with_a_local_connection_without_a_proxy) {
    struct Case {
        char const* name;
        char const* local_address;
        bool proxy;
        char const* auto_login_user;
    };
    Case const cases[] = {
        {"local", "127.0.0.1", false, kAdministrator},
        {"local IPv6", "[::1]", false, kAdministrator},
        {"remote", "192.168.1.2", false, ""},
        {"local behind a proxy", "127.0.0.1", true, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ClientInfo client = ide_record();
        Session session;
        // The remote address is loopback in each row, so the local address alone decides at this
        // point. The proxy row still keeps its login here and loses it in mark_behind_proxy.
        client.start_session(session, false, c.local_address, "127.0.0.1", 80);
        if (c.proxy) client.mark_behind_proxy(session);
        EXPECT_EQ(client.auto_login_user, c.auto_login_user);
        // Copies handed to the session manager carry the same.
        ClientInfo const bound = client;
        EXPECT_EQ(bound.auto_login_user, c.auto_login_user);
    }
}

TEST(ClientInfo, a_configured_auto_login_user_is_not_the_ide_login) {
    // Outside IDE mode AUTO_LOGINUSER applies to every client, remote and proxied ones too.
    ClientInfo client;
    // ide_login stays false, which is why neither the remote start nor the proxy mark clears this
    // name.
    client.auto_login_user = "Accounts::panel";
    Session session;
    client.start_session(session, false, "192.168.1.2", "192.168.1.9", 80);
    client.mark_behind_proxy(session);
    EXPECT_EQ(client.auto_login_user, "Accounts::panel");
}

TEST(ClientInfo, a_certificate_login_replaces_the_ide_login_and_survives_a_proxy) {
    ClientInfo client = ide_record();
    Session session;
    client.start_session(session, true, "127.0.0.1", "127.0.0.1", 443);
    // Replaces the user and clears ide_login. The proxy mark below therefore finds no IDE login to
    // withdraw and leaves the certificate's user in place.
    client.set_certificate_login("ab01", "Accounts::operator");
    EXPECT_EQ(client.client_certificate, "ab01");
    EXPECT_FALSE(client.ide_login);
    client.mark_behind_proxy(session);
    EXPECT_EQ(client.auto_login_user, "Accounts::operator");
}

}  // namespace
}  // namespace OrvixSrv
