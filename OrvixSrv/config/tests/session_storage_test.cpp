// What the configuration answers and writes for the session registry: whether a session must authenticate,
// the administrator check, and the SESSIONSTORAGE entries of persistent sessions.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Helper/ssl/digests.h"
#include "config_write.h"
#include "flow_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::json_value;

// Each test gets its own handler and fake host. The handler answers from the "default"
// configurations the test puts in and from the host's switches (ide, creator, uptime), and what it
// writes is caught in host_.access_calls.
class SessionStorage : public ::testing::Test {
protected:
    void SetUp() override { handler_.set_flow_host(&host_); }

    // Replaces the whole "default" configuration, so keys set by an earlier call for the same
    // domain do not linger. The result of find_domain_config is used unchecked, so `domain` must
    // be one the handler already knows.
    void set_config(char const* domain, char const* text) {
        handler_.find_domain_config(domain)->write([&](DataPair* data, UpdateIndex) {
            data->configurations["default"] = json_value(text);
            return ErrorValue::SUCCESS;
        });
    }

    static Session session_from(EndpointInfo endpoint) {
        Session session;
        session.set_endpoint_info(endpoint);
        return session;
    }

    // Declared before handler_ and so destroyed after it: the pointer handed over in SetUp stays
    // valid for the handler's whole life.
    Testing::FakeFlowHost host_;
    ConfigHandler handler_;
};

// The steps build on each other: the forced endpoint and the ide switch stay set once they are
// introduced, so their order matters.
TEST_F(SessionStorage, a_remote_client_in_ide_mode_and_a_forced_endpoint_always_authenticate) {
    set_config("OrvixSrv", R"({"REQUIREAUTH": 0})");
    EXPECT_FALSE(handler_.is_auth_required(session_from(EndpointInfo::Remote), "http://0.0.0.0:80"));

    // The whole endpoint text is matched, port included: port 80 is forced while port 81 on the
    // same address stays open.
    handler_.set_forced_auth_endpoints({"http://0.0.0.0:80"});
    EXPECT_TRUE(handler_.is_auth_required(session_from(EndpointInfo::Local), "http://0.0.0.0:80"));
    EXPECT_FALSE(handler_.is_auth_required(session_from(EndpointInfo::Local), "http://0.0.0.0:81"));

    // Port 81 is used because it is not forced, so a demand for authentication can come only from
    // ide mode, and only for the remote session.
    host_.ide = true;
    EXPECT_TRUE(handler_.is_auth_required(session_from(EndpointInfo::Remote), "http://0.0.0.0:81"));
    EXPECT_FALSE(handler_.is_auth_required(session_from(EndpointInfo::Local), "http://0.0.0.0:81"));
    // Before switching authentication off at start-up counts.
    handler_.set_auth_not_required();
    EXPECT_TRUE(handler_.is_auth_required(session_from(EndpointInfo::Remote), "http://0.0.0.0:81"));
    EXPECT_TRUE(handler_.is_auth_required(session_from(EndpointInfo::Local), "http://0.0.0.0:80"));
}

// Each row asks two questions of the same state. The answers differ only in the first two rows,
// where the check succeeds although the administrator has no entry; at uptime 1000 the state is
// then RESTART_REQUIRED.
TEST_F(SessionStorage, the_administrator_check) {
    // `state` is whether the administrator has a password at all, which neither authentication nor the
    // lockout exclusion changes. A salt of `salt_bytes` is stored as the schema's base64 format keeps it.
    struct Case {
        char const* what;
        char const* server;
        char const* users;
        // Without a usable password, 300 is the last value that still allows INITIALIZE_PASSWORD
        // and 301 gives RESTART_REQUIRED, unless creator mode lifts the limit.
        int64_t uptime;
        bool creator;
        ErrorValue result;
        ErrorValue state;
        // Unset leaves SALT as the `users` text gave it. An empty string is different: it stores a
        // binary value of size zero, which counts as having no salt.
        std::optional<std::string> salt_bytes;
    };
    Case const cases[] = {
        {"no authentication", R"({"REQUIREAUTH": 0})", "{}", 1000, false, ErrorValue::SUCCESS,
         ErrorValue::RESTART_REQUIRED, std::nullopt},
        {"excluded", "{}", R"({"EXCLUDE_SYSTEM_ADMINISTRATOR_FROM_LOCKOUT": true})", 1000, false, ErrorValue::SUCCESS,
         ErrorValue::RESTART_REQUIRED, std::nullopt},
        {"has a password", "{}", R"({"USERS": {"__SystemAdministrator": {"PASSWORD": "p", "SALT": "s"}}})", 1000, false,
         ErrorValue::SUCCESS, ErrorValue::SUCCESS, std::nullopt},
        {"salt as bytes", "{}", R"({"USERS": {"__SystemAdministrator": {"PASSWORD": "p"}}})", 1000, false,
         ErrorValue::SUCCESS, ErrorValue::SUCCESS, "0123456789abcdef"},
        {"no bytes of salt", "{}", R"({"USERS": {"__SystemAdministrator": {"PASSWORD": "p"}}})", 0, false,
         ErrorValue::INITIALIZE_PASSWORD, ErrorValue::INITIALIZE_PASSWORD, ""},
        {"no entry, early", "{}", "{}", 300, false, ErrorValue::INITIALIZE_PASSWORD, ErrorValue::INITIALIZE_PASSWORD,
         std::nullopt},
        {"no entry, late", "{}", "{}", 301, false, ErrorValue::RESTART_REQUIRED, ErrorValue::RESTART_REQUIRED,
         std::nullopt},
        {"no entry, late in creator mode", "{}", "{}", 301, true, ErrorValue::INITIALIZE_PASSWORD,
         ErrorValue::INITIALIZE_PASSWORD, std::nullopt},
        {"empty password", "{}", R"({"USERS": {"__SystemAdministrator": {"PASSWORD": "", "SALT": "s"}}})", 0, false,
         ErrorValue::INITIALIZE_PASSWORD, ErrorValue::INITIALIZE_PASSWORD, std::nullopt},
        {"empty salt", "{}", R"({"USERS": {"__SystemAdministrator": {"PASSWORD": "p", "SALT": ""}}})", 1000, false,
         ErrorValue::RESTART_REQUIRED, ErrorValue::RESTART_REQUIRED, std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Both configurations must be set before the salt is inserted below, because set_config
        // replaces everything and would drop it again.
        set_config("OrvixSrv", c.server);
        set_config("OrvixUserManagement", c.users);
        if (c.salt_bytes) {
            // Binary data cannot be written in the JSON text of the row, so it is added to the
            // parsed value. The row's `users` must already contain the __SystemAdministrator
            // object.
            handler_.find_domain_config("OrvixUserManagement")->write([&](DataPair* data, UpdateIndex) {
                auto const* bytes = reinterpret_cast<uint8_t const*>(c.salt_bytes->data());
                ValueRef(data->configurations["default"])["USERS"]["__SystemAdministrator"]
                    .get_object()
                    .insert_or_update("SALT",
                                      Value(Binary{c.salt_bytes->size(), c.salt_bytes->empty() ? nullptr : bytes}));
                return ErrorValue::SUCCESS;
            });
        }
        // The host is shared by the rows, so both switches are set on every pass; otherwise
        // creator mode would carry over into the rows after the one that needs it.
        host_.uptime = c.uptime;
        host_.creator = c.creator;
        EXPECT_EQ(handler_.check_admin_password(session_from(EndpointInfo::Remote), ""), c.result);
        EXPECT_EQ(handler_.administrator_password_state(), c.state);
    }
}

TEST_F(SessionStorage, persistent_sessions_are_stored_under_the_digest_of_their_id_never_the_id) {
    // The id is 128 characters and a SHA-256 digest in hex is 64, so the searches for the id below
    // cannot match by accident inside the digest.
    std::string const id(128, 'b');
    std::string const path = "OrvixSrv.Config::SESSIONSTORAGE::" + SSL::sha256_hex_of(id);
    SessionData record;
    record.user_name = "anna";
    record.auth_domain = "Dom";
    record.persistent = true;
    handler_.persist_session(id, record, true);
    // This has to be an ASSERT: the lines after it index the first call, which does not exist if
    // nothing was written.
    ASSERT_EQ(host_.access_calls.size(), 1u);
    EXPECT_EQ(host_.access_calls[0].name, path);
    EXPECT_EQ(host_.access_calls[0].name.find(id), std::string::npos);
    Value const written = json_value(host_.access_calls[0].write.c_str());
    EXPECT_STREQ(ConstValueRef(written)["userName"].get_string(), "anna");
    EXPECT_STREQ(ConstValueRef(written)["domain"].get_string(), "Dom");
    EXPECT_EQ(host_.access_calls[0].write.find(id), std::string::npos);

    // Not persistent: removed unless kept.
    record.persistent = false;
    // With the last argument true a session that is not persistent causes no access at all, so the
    // count stays at 1; with false its entry is deleted.
    handler_.persist_session(id, record, true);
    EXPECT_EQ(host_.access_calls.size(), 1u);
    handler_.persist_session(id, record, false);
    ASSERT_EQ(host_.access_calls.size(), 2u);
    EXPECT_EQ(host_.access_calls[1].name, path);
    // Masked, so that other options set on the same call do not matter.
    EXPECT_EQ(host_.access_calls[1].options & ConfigWriteOption::kDelete, ConfigWriteOption::kDelete);
    EXPECT_EQ(host_.access_calls[1].domain, "OrvixSrv");

    // The key is appended to the path as given, without hashing, so a caller has to pass the
    // stored digest and not the session id.
    handler_.remove_session_entry("k");
    ASSERT_EQ(host_.access_calls.size(), 3u);
    EXPECT_EQ(host_.access_calls[2].name, "OrvixSrv.Config::SESSIONSTORAGE::k");
}

}  // namespace
}  // namespace OrvixSrv
