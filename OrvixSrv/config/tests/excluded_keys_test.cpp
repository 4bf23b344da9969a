// What configuration reads never give out: the server's certificates, keys and endpoints, each account's
// password hashes and salts, the server's OAuth 2.0 client secrets and any user's stored two-factor secret;
// and what writes keep of them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_editor.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

TEST(ExcludedKeys, configuration_reads_hide_secrets_and_mask_two_factor_secrets) {
    struct Case {
        char const* domain;
        char const* configuration;
        char const* expected;
    };
    std::vector<std::string> const default_keys = {"HIDDEN"};
    Case const cases[] = {
        // Every excluded key of the server goes, the passphrase of its key among them; the rest stays.
        {"OrvixSrv",
         R"({"CERTIFICATE": "c", "KEY": "k", "KEYPASSWORD": "p", "TEMPDH": "t", "SELFSIGNEDROOTCA": "r",
             "SELFSIGNEDROOTCAKEY": "rk", "ENDPOINTS": [1], "PORT": 8080, "HIDDEN": 1})",
         R"({"HIDDEN":1,"PORT":8080})"},
        // Only the top level is cut.
        {"OrvixSrv", R"({"NESTED": {"KEY": "stays"}})", R"({"NESTED":{"KEY":"stays"}})"},
        // The server's own configuration is cut by its own list only; it keeps no two-factor secrets.
        {"OrvixSrv", R"({"USERS": {"ann": {"SECRET": {"value": "s"}}}})",
         R"({"USERS":{"ann":{"SECRET":{"value":"s"}}}})"},
        // The user management loses every account's password hash, salt and earlier hashes, keeps the rest,
        // and its own list stands in for the default one.
        {"OrvixUserManagement",
         R"({"HIDDEN": 3, "PASSWORD_MINIMUM_LENGTH": 8, "USERS": {
             "ann": {"ENABLED": true, "PASSWORD": "h", "SALT": "s", "ALGORITHM": 3,
                     "PASSWORD_HISTORY": [{"hash": "h0", "salt": "s0"}]},
             "bob": {"PASSWORD": "h2"}}})",
         R"({"HIDDEN":3,"PASSWORD_MINIMUM_LENGTH":8,"USERS":{"ann":{"ALGORITHM":3,"ENABLED":true},"bob":{}}})"},
        // Another domain loses the default keys, and every stored secret is masked, whatever else it holds.
        {"OrvixLogger",
         R"({"HIDDEN": 2, "KEY": "own", "USERS": {
             "ann": {"ENABLED": true, "SECRET": {"iv": "i", "value": "top-secret"}},
             "bob": {"ENABLED": false},
             "cid": {"SECRET": {"iv": "j"}}}})",
         R"({"KEY":"own","USERS":{"ann":{"ENABLED":true,"SECRET":{"iv":"i","value":"********"}},)"
         R"("bob":{"ENABLED":false},"cid":{"SECRET":{"iv":"j"}}}})"},
        // The server masks every provider's client secret; one with nothing stored shows as it is, and another
        // domain keeps members of that name.
        {"OrvixSrv",
         R"({"OAUTHAUTHORIZATION_2_0": {"Corp": {"OAUTHAUTHORIZATION_CLIENTSECRET": "stored",
             "OAUTHAUTHORIZATION_CLIENTID": "id"}, "Implicit": {"OAUTHAUTHORIZATION_CLIENTSECRET": ""},
             "None": {}}})",
         R"({"OAUTHAUTHORIZATION_2_0":{"Corp":{"OAUTHAUTHORIZATION_CLIENTID":"id",)"
         R"("OAUTHAUTHORIZATION_CLIENTSECRET":"********"},"Implicit":{"OAUTHAUTHORIZATION_CLIENTSECRET":""},)"
         R"("None":{}}})"},
        {"OrvixLogger", R"({"OAUTHAUTHORIZATION_2_0": {"Corp": {"OAUTHAUTHORIZATION_CLIENTSECRET": "own"}}})",
         R"({"OAUTHAUTHORIZATION_2_0":{"Corp":{"OAUTHAUTHORIZATION_CLIENTSECRET":"own"}}})"},
        {"OrvixLogger", R"({"USERS": {"ann": {"SECRET": {"value": ""}}}})",
         R"({"USERS":{"ann":{"SECRET":{"value":""}}}})"},
        // Values that are not objects are left as they are.
        {"Other", R"([1, 2])", R"([1,2])"},
        {"Other", R"({"USERS": [1]})", R"({"USERS":[1]})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.configuration);
        Value value = json_value(c.configuration);
        remove_excluded_config_keys(default_keys, c.domain, ValueRef(value));
        EXPECT_EQ(json_text(value), c.expected);
    }
}

TEST(ExcludedKeys, a_read_below_the_top_hides_what_a_read_of_the_whole_hides_there) {
    struct Case {
        char const* domain;
        char const* path;
        char const* read;
        // Null: the read reaches a hidden member and gives nothing.
        char const* expected;
    };
    Case const cases[] = {
        {"OrvixSrv", "", R"({"KEY": "k", "ENDPOINTS": [1], "PORT": 1})", R"({"PORT":1})"},
        {"OrvixSrv", "CERTIFICATE", R"("c")", nullptr},
        {"OrvixSrv", "KEYPASSWORD", R"("p")", nullptr},
        {"OrvixSrv", "ENDPOINTS[0]", R"({"URL": "http://0.0.0.0:80"})", nullptr},
        {"OrvixSrv", "ENDPOINTS::{key}", R"(["0"])", nullptr},
        {"OrvixSrv", "NESTED::KEY", R"("stays")", R"("stays")"},
        // Member names are no secret, except those of a hidden member.
        {"OrvixSrv", "{key}", R"(["CERTIFICATE", "PORT"])", R"(["CERTIFICATE","PORT"])"},
        {"OrvixUserManagement", "USERS", R"({"ann": {"PASSWORD": "h", "SALT": "s", "ENABLED": true}})",
         R"({"ann":{"ENABLED":true}})"},
        {"OrvixUserManagement", "USERS::ann", R"({"PASSWORD": "h", "SECRET": {"iv": "i", "value": "v"}})",
         R"({"SECRET":{"iv":"i","value":"********"}})"},
        {"OrvixUserManagement", "USERS::ann::SECRET::value", R"("v")", R"("********")"},
        {"OrvixUserManagement", "USERS::ann::PASSWORD", R"("h")", nullptr},
        {"OrvixUserManagement", "USERS::ann::SALT", R"("s")", nullptr},
        {"OrvixUserManagement", "USERS::ann::PASSWORD_HISTORY[0]::hash", R"("h0")", nullptr},
        {"OrvixUserManagement", "USERS::ann::{key}", R"(["PASSWORD", "ENABLED"])", R"(["PASSWORD","ENABLED"])"},
        {"OrvixUserManagement", "PASSWORD_MINIMUM_LENGTH", "8", "8"},
        // Other domains keep members of these names.
        {"OrvixLogger", "USERS::ann::PASSWORD", R"("h")", R"("h")"},
        // A plain setting, or one whose name merely begins like a hidden one, is handed out as it is; below a
        // member that holds hidden ones they still go, and every domain but the server's masks secrets.
        {"OrvixSrv", "PROJECTNAME", R"("demo")", R"("demo")"},
        {"OrvixSrv", "KEYS", R"({"KEY": "k"})", R"({"KEY":"k"})"},
        {"OrvixSrv", "REMOTESERVERS::Peer", R"({"REMOTE_PASSWORD": "p", "HOST": "h"})", R"({"HOST":"h"})"},
        {"OrvixSrv", "USERS::ann::SECRET::value", R"("v")", R"("v")"},
        // The server's client secrets, at every depth above them.
        {"OrvixSrv", "OAUTHAUTHORIZATION_2_0", R"({"Corp": {"OAUTHAUTHORIZATION_CLIENTSECRET": "p"}})",
         R"({"Corp":{"OAUTHAUTHORIZATION_CLIENTSECRET":"********"}})"},
        {"OrvixSrv", "OAUTHAUTHORIZATION_2_0::Corp", R"({"OAUTHAUTHORIZATION_CLIENTSECRET": "p", "X": 1})",
         R"({"OAUTHAUTHORIZATION_CLIENTSECRET":"********","X":1})"},
        {"OrvixSrv", "OAUTHAUTHORIZATION_2_0::Corp::OAUTHAUTHORIZATION_CLIENTSECRET", R"("p")", R"("********")"},
        {"OrvixSrv", "OAUTHAUTHORIZATION_2_0::Corp::OAUTHAUTHORIZATION_CLIENTID", R"("id")", R"("id")"},
        {"OrvixSrv", "OAUTHAUTHORIZATION_2_0::{key}", R"(["Corp"])", R"(["Corp"])"},
        {"OrvixLogger", "USERS::ann", R"({"SECRET": {"value": "v"}})", R"({"SECRET":{"value":"********"}})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " " + c.path);
        Value value = json_value(c.read);
        bool const given = remove_excluded_config_keys_at(c.domain, c.path, value);
        EXPECT_EQ(given, c.expected != nullptr);
        EXPECT_EQ(json_text(value), c.expected != nullptr ? c.expected : "null");
    }
}

TEST(ExcludedKeys, writes_keep_what_reads_hid_and_never_store_the_mask) {
    struct Case {
        char const* domain;
        char const* path;
        bool replace;
        char const* write;
        char const* expected;
    };
    constexpr char kStoredServer[] = R"({"CERTIFICATE": "c", "KEY": "k", "PORT": 0,
        "OAUTHAUTHORIZATION_2_0": {"Corp": {"OAUTHAUTHORIZATION_CLIENTSECRET": "p", "OAUTHAUTHORIZATION_CLIENTID": "i"}}})";
    constexpr char kStoredUsers[] = R"({"USERS": {
        "ann": {"ENABLED": true, "PASSWORD": "h", "SALT": "s", "PASSWORD_HISTORY": [{"hash": "h0"}],
                "SECRET": {"iv": "i", "value": "v"}},
        "bob": {"ENABLED": true, "PASSWORD": "h2"}}})";
    Case const cases[] = {
        // A replace of the whole configuration or of one account keeps the hidden members it leaves out.
        {"OrvixSrv", "", true, R"({"PORT": 1})", R"({"CERTIFICATE":"c","KEY":"k","PORT":1})"},
        {"OrvixUserManagement", "", true, R"({"USERS": {"ann": {"ENABLED": false}}})",
         R"({"USERS":{"ann":{"ENABLED":false,"PASSWORD":"h","PASSWORD_HISTORY":[{"hash":"h0"}],"SALT":"s"}}})"},
        {"OrvixUserManagement", "USERS::ann", true, R"({"ENABLED": false})",
         R"({"ENABLED":false,"PASSWORD":"h","PASSWORD_HISTORY":[{"hash":"h0"}],"SALT":"s"})"},
        // A member it names, and a hidden member written itself, take the new value; a merge keeps the
        // stored members anyway.
        {"OrvixSrv", "", true, R"({"KEY": "new"})", R"({"CERTIFICATE":"c","KEY":"new"})"},
        {"OrvixSrv", "CERTIFICATE", true, R"("new")", R"("new")"},
        {"OrvixUserManagement", "USERS::ann::PASSWORD", true, R"("h3")", R"("h3")"},
        {"OrvixUserManagement", "USERS::ann", false, R"({"ENABLED": false})", R"({"ENABLED":false})"},
        // An account that is not stored gains nothing.
        {"OrvixUserManagement", "USERS::cid", true, R"({"ENABLED": true})", R"({"ENABLED":true})"},
        // The mask written back is the stored secret, on a merge too; another value replaces it.
        {"OrvixUserManagement", "USERS::ann::SECRET", false, R"({"iv": "i", "value": "********"})",
         R"({"iv":"i","value":"v"})"},
        {"OrvixUserManagement", "USERS::ann::SECRET::value", false, R"("********")", R"("v")"},
        {"OrvixUserManagement", "USERS::ann::SECRET::value", false, R"("w")", R"("w")"},
        // So for the server's client secrets, at every depth; another domain's member of that name is no secret.
        {"OrvixSrv", "OAUTHAUTHORIZATION_2_0::Corp::OAUTHAUTHORIZATION_CLIENTSECRET", false, R"("********")", R"("p")"},
        {"OrvixSrv", "OAUTHAUTHORIZATION_2_0::Corp", true,
         R"({"OAUTHAUTHORIZATION_CLIENTSECRET": "********", "OAUTHAUTHORIZATION_CLIENTID": "j"})",
         R"({"OAUTHAUTHORIZATION_CLIENTID":"j","OAUTHAUTHORIZATION_CLIENTSECRET":"p"})"},
        {"OrvixSrv", "", true,
         R"({"OAUTHAUTHORIZATION_2_0": {"Corp": {"OAUTHAUTHORIZATION_CLIENTSECRET": "********"}}})",
         R"({"CERTIFICATE":"c","KEY":"k","OAUTHAUTHORIZATION_2_0":{"Corp":{"OAUTHAUTHORIZATION_CLIENTSECRET":"p"}}})"},
        {"OrvixSrv", "OAUTHAUTHORIZATION_2_0::Corp::OAUTHAUTHORIZATION_CLIENTSECRET", false, R"("new")", R"("new")"},
        {"OrvixUserManagement", "OAUTHAUTHORIZATION_2_0::Corp::OAUTHAUTHORIZATION_CLIENTSECRET", false, R"("********")",
         R"("********")"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " " + c.path + " " + c.write);
        Value const stored = json_value(std::string_view(c.domain) == "OrvixSrv" ? kStoredServer : kStoredUsers);
        Value written = json_value(c.write);
        keep_excluded_keys(c.domain, c.path, ConstValueRef(stored), ValueRef(written), c.replace);
        EXPECT_EQ(json_text(written), c.expected);
    }
}

}  // namespace
}  // namespace OrvixSrv
