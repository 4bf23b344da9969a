/*
 * Tests how a WebServerSettings record is filled from a host's configuration, when it is read
 * again, and what a connection takes over from it. ConfigHost plays the host: it answers from a
 * JSON object and a map of durations, and notes what it was asked, so a test can check that a read
 * happened as well as what it gave. The field table turns a record into a map of names and texts,
 * which is compared with the map expected for an unread, a full or a reread configuration. The
 * timestamp the host reports decides whether a record reads, so a test sets configuration and
 * timestamp before it constructs or refreshes one. The last tests follow the settings into the
 * client record and check how one session adopts another.
 */
#include "WebSrv/web_server_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/client_info.h"
#include "WebSrv/client_record.h"
#include "WebSrv/settings_host.h"
#include "json_values.h"
#include "null_host.h"
#include "test_time_units.h"

namespace OrvixWebSrv {
namespace {

using OrvixSrv::ConstValueRef;
using OrvixSrv::Context;
using OrvixSrv::EndpointInfo;
using OrvixSrv::Timespan;
using OrvixSrv::Timestamp;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;
using OrvixSrv::Testing::json_text;
using OrvixSrv::Testing::json_value;
using OrvixSrv::Testing::kSecond;

// Takes nanoseconds, so callers multiply by kSecond: span(30 * kSecond) under KEEP_ALIVE comes
// back as "30" from the keep_alive reader, which shows seconds.
Value span(int64_t nanoseconds) {
    Value value;
    ValueRef(value).set(Timespan(nanoseconds));
    return value;
}

// The server configuration as a JSON object (keys walked along "::"), with values JSON cannot write
// (durations) beside it. Every read is logged; the configuration timestamp and the running endpoints are
// set by the test.
class ConfigHost : public OrvixSrv::Testing::NullHost, public OrvixSrv::IWebSettingsHost {
public:
    Value config = json_value("{}");
    // Looked up by the full key and before the JSON object, so an entry here hides a key of the
    // same name in `config`. A test that wants the JSON to answer for a duration key has to clear
    // this map first.
    std::map<std::string, Value> durations;
    // Zero until a test sets it, and a zero timestamp means to the settings that there is no
    // configuration yet: they then read only the keys that belong to construction.
    Timestamp timestamp;
    std::vector<std::string> endpoints;
    bool ide = false;
    bool diagnostics = false;
    // The full key names in the order they were asked for, those that were missing included. Tests
    // that share the host between cases clear this before each one.
    std::vector<std::string> reads;
    // Counted apart from `reads`, because listing the endpoints does not pass through
    // get_config_value.
    int endpoint_lists = 0;

    // Replaces the whole object, so keys the new text leaves out are gone. The timestamp does not
    // move with it: a record that has already read sees the change only after the test also
    // advances `timestamp`.
    void set(std::string_view json) { config = json_value(json); }

    // Follows the key one piece at a time: for "USERGROUPUSERS::Accounts" the node moves to the
    // member "USERGROUPUSERS", the rest shrinks to "Accounts", and since no separator is left the
    // walk ends on that member. A name without "::" takes a single step.
    Value get_config_value(Context const& context, char const* name) override {
        // Logged ahead of the domain check, so a read under another domain also leaves a trace,
        // although it gets an empty value.
        reads.emplace_back(name);
        if (std::string_view(context.domain()) != "OrvixSrv") return Value();
        if (auto const found = durations.find(name); found != durations.end()) return found->second;
        ConstValueRef node(config);
        std::string_view rest = name;
        // A piece that does not exist leaves the node unbound, which ends the walk early and makes
        // the answer an empty value instead of the last member that was found.
        while (node.bound()) {
            std::size_t const cut = rest.find("::");
            // For the last piece `cut` is npos, and substr then takes all of the rest, so the same
            // line serves inner and final pieces. The break has to follow it, or the final member
            // would not be reached.
            node.rebind(node[std::string(rest.substr(0, cut))]);
            if (cut == std::string_view::npos) break;
            // Drops the piece together with the two characters of the "::" behind it.
            rest.remove_prefix(cut + 2);
        }
        return node.bound() ? Value(node) : Value();
    }

    Context server_context() const override { return Context("OrvixSrv"); }
    Timestamp config_timestamp(std::string const& domain) override {
        // Another domain reports zero, so settings that asked under the wrong name would behave as
        // if nothing were configured, and the tests that expect a full read would fail.
        return domain == "OrvixSrv" ? timestamp : Timestamp();
    }
    void list_endpoints(Value& out, uint32_t flags) override {
        ++endpoint_lists;
        // Makes any test fail in which the settings ask for the list with flags other than 0.
        EXPECT_EQ(flags, 0u);
        // Emptied before it becomes a vector, so nothing the caller had in it can mix with the
        // endpoints.
        out = Value();
        OrvixSrv::VectorView const list = out.set_type(ValueType::Vector).get_vector();
        for (std::string const& url : endpoints) list << Value(std::string_view(url));
    }
    bool is_ide_mode() const override { return ide; }
    bool webserver_diagnostics() const override { return diagnostics; }

    // Compares whole names, so a read of "A::B" does not count as a read of "A".
    bool was_read(std::string_view key) const {
        for (std::string const& read : reads) {
            if (read == key) return true;
        }
        return false;
    }
};

// Every configured key with a value other than its start value, and what each field then holds.
constexpr char kFullConfig[] = R"({
    "CACHEENABLED": true, "GZIPENABLED": true, "ETAGENABLED": true, "DEFLATECOMPRESSIONLEVEL": 9,
    "GZIPMINSIZE": 1024, "PERMESSAGEDEFLATEENABLED": true, "REQUIRE_CLIENT_CERTIFICATE": true,
    "MAXHTTPHEADERSIZE": 16384, "MAXREQUESTSIZE": 1048576, "CACHEMAXENTRYSIZE": 65536, "CACHEMAXSIZE": 1048576,
    "MAXRECEIVEMEMORY": 4294967296, "CHUNKSIZE": 8192, "MAXSESSIONS": 100, "CLIENT_CACHE_MAX_AGE": 3600, "SAMESITE_ATTRIBUTE": 1,
    "RECORDING_MESSAGE_MAX_LENGTH": 200, "DEFAULTUSER": "Accounts::guest",
    "CLIENTCERTIFICATES": [{"DEFAULTUSER": "Accounts::panel"}], "ALLOWED_ORIGINS": ["https://.*"],
    "ALLOW_SSL_CERTIFICATES_HOSTS_ORIGINS": true, "AUTO_LOGINUSER": "OrvixUserManagement::__SystemGuest",
    "GLOBALHTTPHEADERS": "X-Panel: 1", "USEINT64STRING": true, "CUSTOM_CSS": "body{}",
    "OAUTHAUTHORIZATION_2_0": {"idp": {
        "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT": "https://idp.example:8443/authorize",
        "OAUTHAUTHORIZATION_ENDSESSIONENDPOINT": "https://idp.example/logout"}}
})";

// The four lengths differ from one another, so a field filled from the wrong one of these keys
// shows up in the comparison with kFullValues.
void set_full_durations(ConfigHost& host) {
    host.durations["KEEP_ALIVE"] = span(30 * kSecond);
    host.durations["SOCKET_TIMEOUT"] = span(10 * kSecond);
    host.durations["COOKIEEXPIRATIONDATE"] = span(3600 * kSecond);
    host.durations["CACHEMAXAGE"] = span(60 * kSecond);
}

// A field as text, so that one table can name them all.
struct Field {
    char const* name;
    // True when a later refresh must read the field again. False for those a refresh has to leave
    // alone, either because only construction reads them, such as cache_max_size, or because the
    // settings do not fill them at all, such as default_user.
    bool refreshed;
    std::function<std::string(WebServerSettings const&)> read;
};

// The set orders its members as text and holds each once, and expected strings have to follow
// that: port 1010 comes before 443, since "1" sorts before "4".
std::string join(std::set<std::string> const& texts) {
    std::string out;
    for (std::string const& text : texts) out += (out.empty() ? "" : ",") + text;
    return out;
}

// Keeps the order of the vector, so the expected text also fixes the order of the OAuth origins:
// in kFullValues the one with port 8443 stands first, which sorting would put last.
std::string join(std::vector<std::string> const& texts) {
    std::string out;
    for (std::string const& text : texts) out += (out.empty() ? "" : ",") + text;
    return out;
}

// The one list of fields that the snapshots cover. A new row also needs an entry in kFullValues
// and in the start values, and, when it is marked refreshed, in the `changed` map of the reread
// test, because those are compared as a whole or looked up with at(), which throws for an unknown
// name. Booleans read as "0" and "1".
std::vector<Field> const& fields() {
    static std::vector<Field> const table = {
        {"cache_enabled", true, [](auto const& s) { return std::to_string(s.cache_enabled); }},
        {"gzip_enabled", true, [](auto const& s) { return std::to_string(s.gzip_enabled); }},
        {"etag_enabled", true, [](auto const& s) { return std::to_string(s.etag_enabled); }},
        {"deflate_compression_level", true, [](auto const& s) { return std::to_string(s.deflate_compression_level); }},
        {"gzip_min_size", true, [](auto const& s) { return std::to_string(s.gzip_min_size); }},
        {"permessage_deflate_enabled", true,
         [](auto const& s) { return std::to_string(s.permessage_deflate_enabled); }},
        {"require_client_certificate", true,
         [](auto const& s) { return std::to_string(s.require_client_certificate); }},
        {"max_http_header_size", true, [](auto const& s) { return std::to_string(s.max_http_header_size); }},
        {"max_request_size", true, [](auto const& s) { return std::to_string(s.max_request_size); }},
        {"max_receive_memory", true, [](auto const& s) { return std::to_string(s.max_receive_memory); }},
        {"cache_max_entry_size", false, [](auto const& s) { return std::to_string(s.cache_max_entry_size); }},
        {"cache_max_size", false, [](auto const& s) { return std::to_string(s.cache_max_size); }},
        {"chunk_size", true, [](auto const& s) { return std::to_string(s.chunk_size); }},
        {"max_sessions", true, [](auto const& s) { return std::to_string(s.max_sessions); }},
        {"client_cache_max_age", true, [](auto const& s) { return std::to_string(s.client_cache_max_age); }},
        {"same_site", true, [](auto const& s) { return std::to_string(s.same_site); }},
        {"recording_message_max_length", false,
         [](auto const& s) { return std::to_string(s.recording_message_max_length); }},
        {"cache_max_age", false, [](auto const& s) { return std::to_string(s.cache_max_age.seconds()); }},
        {"keep_alive", true, [](auto const& s) { return std::to_string(s.keep_alive.seconds()); }},
        {"socket_timeout", true, [](auto const& s) { return std::to_string(s.socket_timeout.seconds()); }},
        {"cookie_expiration", true, [](auto const& s) { return std::to_string(s.cookie_expiration.seconds()); }},
        {"client_certificates", true, [](auto const& s) { return json_text(s.client_certificates); }},
        {"allowed_origins", true, [](auto const& s) { return json_text(s.allowed_origins); }},
        {"allow_certificate_hosts_origins", true,
         [](auto const& s) { return std::to_string(s.allow_certificate_hosts_origins); }},
        {"endpoint_ports", true, [](auto const& s) { return join(s.endpoint_ports); }},
        {"oauth_origins", true, [](auto const& s) { return join(s.oauth_origins); }},
        {"default_user", false, [](auto const& s) { return s.default_user; }},
        {"auto_login_user", true, [](auto const& s) { return s.auto_login_user; }},
        {"global_http_headers", true, [](auto const& s) { return s.global_http_headers; }},
        {"json_flags", true, [](auto const& s) { return std::to_string(s.json_flags); }},
        {"custom_css", true, [](auto const& s) { return s.custom_css; }},
    };
    return table;
}

// What a fully configured server gives each field after a read (the construction-only keys included).
std::map<std::string, std::string> const kFullValues = {
    {"cache_enabled", "1"},
    {"gzip_enabled", "1"},
    {"etag_enabled", "1"},
    {"deflate_compression_level", "9"},
    {"gzip_min_size", "1024"},
    {"permessage_deflate_enabled", "1"},
    {"require_client_certificate", "1"},
    {"max_http_header_size", "16384"},
    {"max_request_size", "1048576"},
    // Beyond 32 bits: the budget of the whole server.
    {"max_receive_memory", "4294967296"},
    {"cache_max_entry_size", "65536"},
    {"cache_max_size", "1048576"},
    {"chunk_size", "8192"},
    {"max_sessions", "100"},
    {"client_cache_max_age", "3600"},
    {"same_site", "1"},
    {"recording_message_max_length", "200"},
    {"cache_max_age", "60"},
    {"keep_alive", "30"},
    {"socket_timeout", "10"},
    {"cookie_expiration", "3600"},
    {"client_certificates", R"([{"DEFAULTUSER":"Accounts::panel"}])"},
    {"allowed_origins", R"(["https://.*"])"},
    {"allow_certificate_hosts_origins", "1"},
    {"endpoint_ports", "443,8080"},
    {"oauth_origins", "https://idp.example:8443,https://idp.example"},
    // Only the listener reads DEFAULTUSER.
    {"default_user", ""},
    {"auto_login_user", "OrvixUserManagement::__SystemGuest"},
    {"global_http_headers", "X-Panel: 1"},
    {"json_flags", "131072"},
    {"custom_css", "body{}"},
};

// Comparing two such maps finds a field absent on one side as well as one that differs. Members
// without a row in the table, such as port, config_timestamp or follow_configuration, are not
// covered, so tests check them separately.
std::map<std::string, std::string> snapshot(WebServerSettings const& settings) {
    std::map<std::string, std::string> values;
    for (Field const& field : fields()) values[field.name] = field.read(settings);
    return values;
}

// The start values belong to a record that has not read its configuration. Two of them are not
// zero, compression level 5 and same_site 2, and both become 0 once a configuration without their
// keys is read, as the conversion test shows.
TEST(WebServerSettings, default_construction_gives_the_start_values) {
    WebServerSettings const settings;
    std::map<std::string, std::string> const expected = {
        {"cache_enabled", "0"},
        {"gzip_enabled", "0"},
        {"etag_enabled", "0"},
        {"deflate_compression_level", "5"},
        {"gzip_min_size", "0"},
        {"permessage_deflate_enabled", "0"},
        {"require_client_certificate", "0"},
        {"max_http_header_size", "0"},
        {"max_request_size", "0"},
        {"max_receive_memory", "0"},
        {"cache_max_entry_size", "0"},
        {"cache_max_size", "0"},
        {"chunk_size", "0"},
        {"max_sessions", "0"},
        {"client_cache_max_age", "0"},
        {"same_site", "2"},
        {"recording_message_max_length", "0"},
        {"cache_max_age", "0"},
        {"keep_alive", "0"},
        {"socket_timeout", "0"},
        {"cookie_expiration", "0"},
        {"client_certificates", "null"},
        {"allowed_origins", "null"},
        {"allow_certificate_hosts_origins", "0"},
        {"endpoint_ports", ""},
        {"oauth_origins", ""},
        {"default_user", ""},
        {"auto_login_user", ""},
        {"global_http_headers", ""},
        {"json_flags", "0"},
        {"custom_css", ""},
    };
    EXPECT_EQ(snapshot(settings), expected);
    EXPECT_FALSE(settings.follow_configuration);
    EXPECT_FALSE(settings.diagnostics);
    EXPECT_FALSE(settings.outgoing);
    EXPECT_FALSE(settings.ide_mode);
    // An std::function converts to false while it holds no target, so this checks that no callback
    // is set.
    EXPECT_FALSE(settings.on_session_closed);
    EXPECT_TRUE(settings.address.empty());
    EXPECT_EQ(settings.port, 0);
    EXPECT_EQ(settings.extension_process, 0u);
    EXPECT_TRUE(settings.certificate_hosts.empty());
    EXPECT_EQ(settings.config_timestamp, Timestamp());
}

// GoogleTest builds a new fixture for each test, so changes to `host_` end with the test. Cases
// looped over inside one test do share it, which is why those loops reset what they depend on.
class WebServerSettingsFromHost : public ::testing::Test {
protected:
    void SetUp() override {
        host_.set(kFullConfig);
        set_full_durations(host_);
        // These two URLs are the source of "443,8080" in kFullValues.
        host_.endpoints = {"https://127.0.0.1:443", "http://[::1]:8080"};
        // Greater than the zero a new record starts with, so construction goes on to read the
        // refreshed keys too. The refresh tests count on this exact value as the time of the last
        // read.
        host_.timestamp = Timestamp(100);
    }

    ConfigHost host_;
};

TEST_F(WebServerSettingsFromHost, construction_reads_every_key_once_the_configuration_has_a_timestamp) {
    // Comes from a method of the host and not from a configuration key, so it has no row in the
    // field table and is checked on its own below.
    host_.diagnostics = true;
    WebServerSettings const settings(&host_);
    EXPECT_EQ(snapshot(settings), kFullValues);
    EXPECT_EQ(settings.config_timestamp, Timestamp(100));
    EXPECT_TRUE(settings.follow_configuration);
    EXPECT_TRUE(settings.diagnostics);
    EXPECT_FALSE(settings.ide_mode);
    EXPECT_EQ(settings.extension_process, 0u);
}

// Six fields are filled by construction even without a configuration timestamp. Two of them,
// same_site and client_cache_max_age, are read again by each later refresh; the other four keep
// what construction gave them.
TEST_F(WebServerSettingsFromHost, while_the_timestamp_is_zero_only_the_construction_keys_are_read) {
    host_.timestamp = Timestamp();
    WebServerSettings const settings(&host_);
    // Begins with the start values and replaces only the construction fields, so any other field
    // that was read too early differs from its expectation.
    std::map<std::string, std::string> expected = snapshot(WebServerSettings());
    for (char const* construction : {"cache_max_entry_size", "cache_max_size", "cache_max_age", "same_site",
                                     "client_cache_max_age", "recording_message_max_length"}) {
        expected[construction] = kFullValues.at(construction);
    }
    EXPECT_EQ(snapshot(settings), expected);
    EXPECT_EQ(settings.config_timestamp, Timestamp());
    // No listing and no read of the auto-login key show that the rest of the reading was skipped,
    // not merely that its results were dropped.
    EXPECT_EQ(host_.endpoint_lists, 0);
    EXPECT_FALSE(host_.was_read("AUTO_LOGINUSER"));
}

// The cases add up to one rule: a read needs a host timestamp greater than the record's own, and a
// record that does not follow the configuration reads only while its own timestamp is still zero.
// So 100 to 101 reads when following and not otherwise, while 0 to 100 reads in both.
TEST_F(WebServerSettingsFromHost, refresh_reads_only_when_the_timestamp_advances) {
    struct Case {
        char const* name;
        bool follow;
        int64_t last_read;
        int64_t now;
        bool reads;
    };
    Case const cases[] = {
        {"never read, no configuration yet", true, 0, 0, false},
        {"never read", true, 0, 100, true},
        {"never read, not following", false, 0, 100, true},
        {"unchanged", true, 100, 100, false},
        {"went back", true, 100, 50, false},
        {"advanced", true, 100, 101, true},
        {"advanced, not following", false, 100, 101, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Built without a host, so nothing is read before the case has put its own timestamp and
        // follow flag in place.
        WebServerSettings settings;
        settings.follow_configuration = c.follow;
        settings.config_timestamp = Timestamp(c.last_read);
        host_.timestamp = Timestamp(c.now);
        host_.reads.clear();
        host_.endpoint_lists = 0;
        settings.refresh(&host_);
        EXPECT_EQ(!host_.reads.empty(), c.reads);
        EXPECT_EQ(host_.endpoint_lists, c.reads ? 1 : 0);
        // A read takes over the host's timestamp, and without one the record keeps its own: when
        // the host goes from 100 back to 50, the record stays at 100.
        EXPECT_EQ(settings.config_timestamp, Timestamp(c.reads ? c.now : c.last_read));
        // One field stands for all: it starts as false and the full configuration sets it to true,
        // so it is true exactly when a read took place.
        EXPECT_EQ(settings.cache_enabled, c.reads);

        // A connection's form: a refreshed copy exactly when refresh would read, and the record it came from,
        // which other threads may be reading, untouched.
        WebServerSettings source;
        source.follow_configuration = c.follow;
        source.config_timestamp = Timestamp(c.last_read);
        // Returns null when there is nothing to read, so a caller can keep the record it has;
        // otherwise the new values are in a separate object.
        std::shared_ptr<WebServerSettings const> const fresh = source.refreshed(&host_);
        EXPECT_EQ(fresh != nullptr, c.reads);
        EXPECT_EQ(source.config_timestamp, Timestamp(c.last_read));
        EXPECT_FALSE(source.cache_enabled);
        if (fresh) {
            EXPECT_EQ(fresh->config_timestamp, Timestamp(c.now));
            EXPECT_TRUE(fresh->cache_enabled);
        }
    }
}

TEST_F(WebServerSettingsFromHost, an_advanced_timestamp_rereads_every_refreshed_key_and_no_other) {
    WebServerSettings settings(&host_);
    // Set after construction has read the ports, so 1010 is absent from the first comparison and
    // joins endpoint_ports only with the read at timestamp 200.
    settings.port = 1010;
    // Holds new values both for refreshed keys and for keys that must not be read again, such as
    // CACHEMAXSIZE with 1: had the refresh taken that one, cache_max_size would no longer be
    // 1048576. Refreshed keys missing here, such as GZIPENABLED, have to fall to zero and not keep
    // their old value.
    host_.set(R"({"DEFLATECOMPRESSIONLEVEL": 1, "SAMESITE_ATTRIBUTE": 0, "CLIENTCERTIFICATES": [],
                  "ALLOWED_ORIGINS": [], "AUTO_LOGINUSER": "OrvixUserManagement::__SystemUser",
                  "GLOBALHTTPHEADERS": "X-Other: 2", "CUSTOM_CSS": "p{}", "CACHEMAXSIZE": 1, "CACHEMAXENTRYSIZE": 1,
                  "RECORDING_MESSAGE_MAX_LENGTH": 1, "DEFAULTUSER": "x"})");
    // Takes away all four durations: the three refreshed ones must drop to 0, while cache_max_age
    // stays at the 60 seconds read by construction.
    host_.durations.clear();
    host_.endpoints = {"http://127.0.0.1:9000"};

    // Without a commit nothing changes, not even the endpoint ports or the auto-login user.
    settings.refresh(&host_);
    EXPECT_EQ(snapshot(settings), kFullValues);

    host_.timestamp = Timestamp(200);
    settings.refresh(&host_);
    std::map<std::string, std::string> const after = snapshot(settings);
    std::map<std::string, std::string> const changed = {
        {"cache_enabled", "0"},
        {"gzip_enabled", "0"},
        {"etag_enabled", "0"},
        {"deflate_compression_level", "1"},
        {"gzip_min_size", "0"},
        {"permessage_deflate_enabled", "0"},
        {"require_client_certificate", "0"},
        {"max_http_header_size", "0"},
        {"max_request_size", "0"},
        {"max_receive_memory", "0"},
        {"chunk_size", "0"},
        {"max_sessions", "0"},
        {"client_cache_max_age", "0"},
        {"same_site", "0"},
        {"keep_alive", "0"},
        {"socket_timeout", "0"},
        {"cookie_expiration", "0"},
        {"client_certificates", "[]"},
        {"allowed_origins", "[]"},
        {"allow_certificate_hosts_origins", "0"},
        {"endpoint_ports", "1010,9000"},
        {"oauth_origins", ""},
        {"auto_login_user", "OrvixUserManagement::__SystemUser"},
        {"global_http_headers", "X-Other: 2"},
        {"json_flags", "0"},
        {"custom_css", "p{}"},
    };
    // Each field is held against one of two maps according to its flag. A field marked refreshed
    // without an entry in `changed` makes at() throw, so the table and the map cannot drift apart
    // unnoticed.
    for (Field const& field : fields()) {
        SCOPED_TRACE(field.name);
        if (field.refreshed) {
            EXPECT_EQ(after.at(field.name), changed.at(field.name));
        } else {
            EXPECT_EQ(after.at(field.name), kFullValues.at(field.name));
        }
    }
    EXPECT_EQ(settings.config_timestamp, Timestamp(200));
}

// Construction has already read at timestamp 100, so with following switched off neither 200 nor
// 300 leads to another read. A value set by hand, here the request size, therefore survives later
// commits.
TEST_F(WebServerSettingsFromHost, a_record_that_does_not_follow_is_read_once) {
    WebServerSettings settings(&host_);
    settings.follow_configuration = false;
    settings.max_request_size = 2147483647;
    host_.set(R"({"GZIPENABLED": false})");
    for (int64_t commit : {200, 300}) {
        host_.timestamp = Timestamp(commit);
        settings.refresh(&host_);
    }
    EXPECT_TRUE(settings.gzip_enabled);
    EXPECT_EQ(settings.max_request_size, 2147483647);
    EXPECT_EQ(settings.config_timestamp, Timestamp(100));
}

TEST_F(WebServerSettingsFromHost, keys_convert_with_the_getter_of_their_field_and_no_fallback) {
    struct Case {
        char const* name;
        char const* config;
        std::function<std::string(WebServerSettings const&)> read;
        char const* expected;
    };
    Case const cases[] = {
        {"missing int", "{}", [](auto const& s) { return std::to_string(s.deflate_compression_level); }, "0"},
        {"missing same site", "{}", [](auto const& s) { return std::to_string(s.same_site); }, "0"},
        {"missing bool", "{}", [](auto const& s) { return std::to_string(s.gzip_enabled); }, "0"},
        {"missing text", "{}", [](auto const& s) { return s.custom_css; }, ""},
        {"missing value", "{}", [](auto const& s) { return json_text(s.allowed_origins); }, "null"},
        {"int beyond 32 bits", R"({"MAXREQUESTSIZE": 4294967296})",
         [](auto const& s) { return std::to_string(s.max_request_size); }, "0"},
        {"largest int", R"({"MAXREQUESTSIZE": 2147483647})",
         [](auto const& s) { return std::to_string(s.max_request_size); }, "2147483647"},
        {"negative int", R"({"GZIPMINSIZE": -1})", [](auto const& s) { return std::to_string(s.gzip_min_size); }, "-1"},
        {"text for an int", R"({"CHUNKSIZE": "8192"})", [](auto const& s) { return std::to_string(s.chunk_size); },
         "0"},
        {"number for a bool", R"({"ETAGENABLED": 1})", [](auto const& s) { return std::to_string(s.etag_enabled); },
         "0"},
        {"number for a text", R"({"CUSTOM_CSS": 5})", [](auto const& s) { return s.custom_css; }, ""},
        {"number for a duration", R"({"KEEP_ALIVE": 30000})",
         [](auto const& s) { return std::to_string(s.keep_alive.nanoseconds()); }, "0"},
        {"int64 strings on", R"({"USEINT64STRING": true})", [](auto const& s) { return std::to_string(s.json_flags); },
         "131072"},
        {"int64 strings off", R"({"USEINT64STRING": false})",
         [](auto const& s) { return std::to_string(s.json_flags); }, "0"},
        {"OAuth providers not an object", R"({"OAUTHAUTHORIZATION_2_0": ["https://idp.example"]})",
         [](auto const& s) { return join(s.oauth_origins); }, ""},
        {"OAuth endpoints without a host", R"({"OAUTHAUTHORIZATION_2_0": {"a": {
             "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT": "/authorize",
             "OAUTHAUTHORIZATION_ENDSESSIONENDPOINT": "http://idp.example:80/end"}}})",
         [](auto const& s) { return join(s.oauth_origins); }, "http://idp.example"},
    };
    // The durations of SetUp would answer before the JSON does, and the case that writes
    // KEEP_ALIVE as a number would then read 30 seconds instead of 0.
    host_.durations.clear();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        host_.set(c.config);
        // The timestamp is still 100 from SetUp, so constructing the record is enough to read the
        // refreshed keys as well.
        WebServerSettings const settings(&host_);
        EXPECT_EQ(c.read(settings), c.expected);
    }
}

TEST_F(WebServerSettingsFromHost, endpoint_ports_take_explicit_ports_and_a_bound_port) {
    struct Case {
        std::vector<std::string> endpoints;
        int32_t port;
        char const* expected;
    };
    Case const cases[] = {
        {{"https://127.0.0.1:443", "http://[::1]:8080", "http://127.0.0.1:8080"}, 0, "443,8080"},
        // No port named, no URL, and a bound port of 0 add nothing.
        {{"http://127.0.0.1", "https://[::1]", "no url at all", ""}, 0, ""},
        {{"http://127.0.0.1"}, 1010, "1010"},
        {{}, -1, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.expected);
        host_.endpoints = c.endpoints;
        // A new record has a zero timestamp and therefore reads in each case, although the host's
        // timestamp stays the same. The port has to be in place before refresh, which is where the
        // set is made.
        WebServerSettings settings;
        settings.port = c.port;
        settings.refresh(&host_);
        EXPECT_EQ(join(settings.endpoint_ports), c.expected);
    }
}

// The name is brought to the form domain::user. A missing domain, or the server's own "OrvixSrv",
// is replaced by DEFAULTAUTHEXTENSION, and pieces after the user are cut off: "panel" with the
// default "Accounts" and "Accounts::panel::x" both give "Accounts::panel". The three built-in
// names count only under OrvixUserManagement and need no lookup, while any other user must be
// listed under USERGROUPUSERS or the result is empty. IDE mode puts kIdeAutoLoginUser in place of
// whatever is configured.
TEST_F(WebServerSettingsFromHost, the_auto_login_user_is_normalised_or_dropped) {
    struct Case {
        char const* name;
        bool ide;
        char const* config;
        char const* expected;
        // Whether the user list has to be consulted. It tells a name dropped for want of a domain,
        // which is not looked up, from one that was looked up and not found, though both end up
        // empty.
        bool looks_up_users;
    };
    Case const cases[] = {
        {"none", false, "{}", "", false},
        {"built-in guest", false, R"({"AUTO_LOGINUSER": "OrvixUserManagement::__SystemGuest"})",
         "OrvixUserManagement::__SystemGuest", false},
        {"built-in user", false, R"({"AUTO_LOGINUSER": "OrvixUserManagement::__SystemUser"})",
         "OrvixUserManagement::__SystemUser", false},
        {"built-in administrator", false, R"({"AUTO_LOGINUSER": "OrvixUserManagement::__SystemAdministrator"})",
         kIdeAutoLoginUser, false},
        {"built-in name of another domain", false, R"({"AUTO_LOGINUSER": "Accounts::__SystemGuest"})", "", true},
        {"listed user", false,
         R"({"AUTO_LOGINUSER": "Accounts::panel", "USERGROUPUSERS": {"Accounts": {"panel": {}}}})", "Accounts::panel",
         true},
        {"unlisted user", false,
         R"({"AUTO_LOGINUSER": "Accounts::panel", "USERGROUPUSERS": {"Accounts": {"anna": {}}}})", "", true},
        {"unlisted user of the user management", false, R"({"AUTO_LOGINUSER": "OrvixUserManagement::anna"})", "", true},
        {"extra pieces", false,
         R"({"AUTO_LOGINUSER": "Accounts::panel::x", "USERGROUPUSERS": {"Accounts": {"panel": {}}}})",
         "Accounts::panel", true},
        {"default authentication domain", false,
         R"({"AUTO_LOGINUSER": "panel", "DEFAULTAUTHEXTENSION": "Accounts",
             "USERGROUPUSERS": {"Accounts": {"panel": {}}}})",
         "Accounts::panel", true},
        {"server domain stands for the default", false,
         R"({"AUTO_LOGINUSER": "OrvixSrv::__SystemGuest", "DEFAULTAUTHEXTENSION": "OrvixUserManagement"})",
         "OrvixUserManagement::__SystemGuest", false},
        {"no default authentication domain", false,
         R"({"AUTO_LOGINUSER": "panel", "USERGROUPUSERS": {"": {"panel": {}}}})", "", false},
        {"IDE mode replaces a user", true, R"({"AUTO_LOGINUSER": "Accounts::panel"})", kIdeAutoLoginUser, false},
        {"IDE mode without a user", true, "{}", kIdeAutoLoginUser, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        host_.set(c.config);
        host_.ide = c.ide;
        host_.reads.clear();
        WebServerSettings settings;
        settings.refresh(&host_);
        EXPECT_EQ(settings.auto_login_user, c.expected);
        bool looked_up = false;
        // A position of 0 means the key starts with the prefix, so any read below USERGROUPUSERS
        // counts, whichever domain or user follows. Hits accumulate over the log, since the lookup
        // may be followed by reads of other keys.
        for (std::string const& read : host_.reads) looked_up |= read.rfind("USERGROUPUSERS::", 0) == 0;
        EXPECT_EQ(looked_up, c.looks_up_users);
    }
}

// The fixture configures the guest as auto-login user, so the administrator's name here also shows
// that the IDE flag wins over the key during construction.
TEST_F(WebServerSettingsFromHost, construction_takes_the_ide_flag) {
    host_.ide = true;
    WebServerSettings const settings(&host_);
    EXPECT_TRUE(settings.ide_mode);
    EXPECT_EQ(settings.auto_login_user, kIdeAutoLoginUser);
}

// This host is a plain NullHost, without the IWebSettingsHost interface that ConfigHost adds. Such
// a host, like a null pointer, leaves the record at its start values, and following stays off,
// whereas construction from a settings host switches it on.
TEST(WebServerSettings, without_a_settings_host_nothing_is_read) {
    OrvixSrv::Testing::NullHost plain;
    WebServerSettings settings(&plain);
    EXPECT_EQ(snapshot(settings), snapshot(WebServerSettings()));
    EXPECT_FALSE(settings.follow_configuration);
    settings.refresh(&plain);
    settings.refresh(nullptr);
    WebServerSettings const none(nullptr);
    EXPECT_EQ(snapshot(none), snapshot(WebServerSettings()));
    EXPECT_EQ(settings.config_timestamp, Timestamp());
}

// Each container of the copy is changed and the original is then compared with its old contents,
// so storage shared between the two would show. The callback is copied as well.
TEST_F(WebServerSettingsFromHost, copies_are_deep_and_keep_the_callback) {
    WebServerSettings original(&host_);
    int closed = 0;
    original.on_session_closed = [&closed](std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>) { ++closed; };
    original.certificate_hosts = {"panel.example"};
    WebServerSettings copy = original;
    copy.client_certificates.get_vector() << json_value("{}");
    copy.endpoint_ports.insert("1");
    copy.oauth_origins.clear();
    copy.certificate_hosts.clear();
    EXPECT_EQ(json_text(original.client_certificates), kFullValues.at("client_certificates"));
    EXPECT_EQ(join(original.endpoint_ports), "443,8080");
    EXPECT_EQ(original.oauth_origins.size(), 2u);
    EXPECT_EQ(original.certificate_hosts.size(), 1u);
    // Stops the test here if the callback was lost, because calling an empty std::function on the
    // next line would throw.
    ASSERT_TRUE(copy.on_session_closed);
    copy.on_session_closed(nullptr);
    // The callback captures the counter by reference, so a call through the copy is counted in the
    // same variable.
    EXPECT_EQ(closed, 1);

    WebServerSettings assigned;
    // Assignment to an existing record is an operation of its own beside the copy construction
    // above, so it is checked separately.
    assigned = original;
    EXPECT_EQ(snapshot(assigned), snapshot(original));
    EXPECT_EQ(assigned.config_timestamp, original.config_timestamp);
}

// The fields of the client record follow from the settings at the time of the call: outgoing is
// passed on, and external depends on extension_process, false for 42 and true for 0. The second
// call is needed because the first record is already made when the number changes.
TEST_F(WebServerSettingsFromHost, a_connection_record_takes_what_its_settings_give) {
    WebServerSettings settings(&host_);
    settings.outgoing = true;
    settings.extension_process = 42;
    OrvixSrv::ClientInfo const client = make_client_info(settings);
    EXPECT_TRUE(client.default_on);
    EXPECT_FALSE(client.external);
    EXPECT_TRUE(client.outgoing);
    EXPECT_FALSE(client.bound_by_http);
    EXPECT_EQ(client.auto_login_user, "OrvixUserManagement::__SystemGuest");
    EXPECT_FALSE(client.ide_login);
    EXPECT_EQ(join(client.oauth_origins), kFullValues.at("oauth_origins"));

    settings.extension_process = 0;
    EXPECT_TRUE(make_client_info(settings).external);
}

// IDE mode makes the administrator everyone's auto-login user in the settings; the client record of a
// connection keeps it only while the connection is Local and no proxy stands in front of it.
TEST_F(WebServerSettingsFromHost, the_ide_administrator_reaches_only_local_connections_without_a_proxy) {
    // Has to precede the construction below, which is when the settings ask the host for the IDE
    // flag and put the administrator in place.
    host_.ide = true;
    WebServerSettings const settings(&host_);
    struct Case {
        char const* name;
        char const* local_address;
        bool proxy_header;
        char const* expected;
    };
    Case const cases[] = {
        {"local", "127.0.0.1", false, kIdeAutoLoginUser},
        {"local IPv6", "[::1]", false, kIdeAutoLoginUser},
        {"remote", "192.168.1.2", false, ""},
        {"remote IPv6", "[fe80::1]", false, ""},
        {"local behind a proxy", "127.0.0.1", true, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, because start_session and mark_behind_proxy may clear the
        // auto-login user in the record; the settings are shared and stay constant.
        OrvixSrv::ClientInfo client = make_client_info(settings);
        OrvixSrv::Session session;
        client.start_session(session, false, c.local_address, "127.0.0.1", 8080);
        // Follows start_session, which on its own keeps the administrator for this address, as the
        // first case shows. The empty name in the proxy case is therefore the work of this call.
        if (c.proxy_header) client.mark_behind_proxy(session);
        EXPECT_EQ(client.auto_login_user, c.expected);
    }
}

// The endpoint bits of the result are those of the own session, plus Persistent if the given one
// has it. Local that adopts Remote with Persistent becomes Local with Persistent: Remote is not
// taken over, as it describes the other connection. Identity, user and locale come from the given
// session, and the socket id stays.
TEST(AdoptSession, keeps_the_connection_bits_and_socket_and_gains_persistent) {
    struct Case {
        EndpointInfo own;
        EndpointInfo given;
        EndpointInfo expected;
    };
    Case const cases[] = {
        {EndpointInfo::Local, EndpointInfo::Remote, EndpointInfo::Local},
        {EndpointInfo::Remote, EndpointInfo::Local | EndpointInfo::Internal, EndpointInfo::Remote},
        {EndpointInfo::Local | EndpointInfo::Internal, EndpointInfo::None,
         EndpointInfo::Local | EndpointInfo::Internal},
        {EndpointInfo::Local, EndpointInfo::Remote | EndpointInfo::Persistent,
         EndpointInfo::Local | EndpointInfo::Persistent},
        // Persistent is never given up.
        {EndpointInfo::Remote | EndpointInfo::Persistent, EndpointInfo::Remote,
         EndpointInfo::Remote | EndpointInfo::Persistent},
        {EndpointInfo::None, EndpointInfo::Persistent, EndpointInfo::Persistent},
    };
    for (Case const& c : cases) {
        // Packs both bit sets into one number to name the case in a failure message: the own bits
        // times 100, plus the given bits.
        SCOPED_TRACE(static_cast<int>(c.own) * 100 + static_cast<int>(c.given));
        OrvixSrv::Session own;
        own.set_id("old");
        own.set_socket_id(7);
        own.set_endpoint_info(c.own);
        OrvixSrv::Session given;
        given.set_id("bound");
        given.set_user("Accounts::panel");
        given.set_locale("de-DE");
        // Differs from the 7 of the own session, so a socket id taken over by mistake would be
        // noticed.
        given.set_socket_id(99);
        given.set_endpoint_info(c.given);
        adopt_session(own, given);
        EXPECT_STREQ(own.id(), "bound");
        EXPECT_STREQ(own.user(), "Accounts::panel");
        EXPECT_STREQ(own.locale(), "de-DE");
        EXPECT_EQ(own.socket_id(), 7u);
        EXPECT_EQ(static_cast<int>(own.endpoint_info()), static_cast<int>(c.expected));
    }
}

// Source and target are the same object here, so adopt_session must not clear or overwrite a field
// of the target before it has read that field from the source.
TEST(AdoptSession, adopting_its_own_session_changes_nothing) {
    OrvixSrv::Session own;
    own.set_id("id");
    own.set_socket_id(3);
    own.set_endpoint_info(EndpointInfo::Local | EndpointInfo::Persistent);
    // A separate copy taken before the call, since afterwards `own` could only be compared with
    // itself.
    OrvixSrv::Session const before = own;
    adopt_session(own, own);
    EXPECT_EQ(own, before);
}

}  // namespace
}  // namespace OrvixWebSrv
