/*
 * Loads the user management extension into a real host and gives tests the helpers to drive it. A
 * fixture calls load() first: it seeds the server's domain and then the extension's, loads the
 * extension and keeps the auth listener that login() needs. run() sends commands through
 * UserHost::exec, which answers server commands itself and passes the others to the extension's
 * request listener, while set() and value() work on the configuration store. Events, messages and
 * logouts are recorded under one mutex and handed out as copies. TearDown stops the host's threads
 * before the API goes back to the resting host.
 */
#pragma once

// The extension loaded as the server loads it: a real host with the default library factory reads the
// manifest beside OrvixUserManagement.so, creates the object and keeps its configuration in the real store,
// whose listener questions and notifications reach the extension. The host's command execution and event
// sending are not joined yet, so this host answers the two server commands the extension uses (ForceLogout,
// Rename) itself, hands the domain's own commands to its request listener, and keeps what was sent.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "Helper/base64.h"
#include "crypto.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"
#include "null_host.h"
#include "objects/json_schema.h"
#include "scratch_directory.h"

namespace OrvixSrv::UserTesting {

using Testing::json_text;
using Testing::json_value;

// The directory comes from the build. The name also forms the schema's file name and is the
// default domain.
inline constexpr char kDirectory[] = ORVIX_USER_MANAGEMENT_DIR;
inline constexpr char kName[] = "OrvixUserManagement";

// Holds just the server settings used here, and the top level admits no others, so a test that
// needs another server key must add it. USERGROUPUSERS nests by domain and then by account, as in
// USERGROUPUSERS::Accounts::bob::USERGROUPUSERS_FORCE_2FA_INIT.
inline constexpr std::string_view kServerSchema = R"({
    "type": "object",
    "properties": {
        "REQUIREAUTH": {"type": "integer"},
        "AUTO_LOGINUSER": {"type": "string"},
        "USERGROUPUSERS": {"type": "object", "additionalProperties": {"type": "object", "additionalProperties": {
            "type": "object",
            "properties": {
                "USERGROUPUSERS_GROUPS": {"type": "array", "items": {"type": "string"}},
                "USERGROUPUSERS_FORCE_2FA_INIT": {"type": "boolean"}
            }}}},
        "SYMBOLS": {"type": "object", "additionalProperties": {
            "type": "object",
            "properties": {"ACCESS": {"type": "integer"}, "DOMAIN": {"type": "string"}, "MAPPING": {"type": "string"}}}},
        "EXTENSIONS": {"type": "object", "additionalProperties": {
            "type": "object",
            "properties": {"NAME": {"type": "string"}, "PATH": {"type": "string"}, "ENABLED": {"type": "boolean"},
                           "METADATA": {"type": "object", "additionalProperties": true}},
            "additionalProperties": false}}
    },
    "additionalProperties": false
})";

// Runs a command line and answers what it printed, without the final line break.
inline std::string run_program(std::string const& command) {
    // The command goes through the shell, so the caller does any quoting. Only standard output is
    // collected and the exit status is not looked at: a program that cannot be run shows up as an
    // empty text.
    std::string out;
    FILE* const pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The oldest stored form: AES-256-CBC under the first 32 hex digits of the password's SHA-256.
inline OrvixSrv::Value version_zero_secret(std::string const& secret, std::string const& password) {
    // The hex digits are not decoded: the 32 characters themselves are the 32 key bytes that
    // AES-256 takes.
    std::string const key =
        OrvixUserManagement::sha256_hex_of_bytes(OrvixUserManagement::as_bytes(password)).substr(0, 32);
    // One AES block long. It is stored beside the ciphertext, so a reader needs no agreement on
    // its value, and a fixed one keeps the result repeatable.
    std::vector<uint8_t> const iv(16, 0x5a);
    EVP_CIPHER_CTX* const context = EVP_CIPHER_CTX_new();
    // CBC padding adds 1 to 16 bytes, so 32 spare bytes are enough. A secret of 32 characters
    // gives 32 bytes from the update and a full padding block of 16 from the final call, and the
    // buffer is then cut to 48.
    std::vector<uint8_t> cipher(secret.size() + 32);
    int written = 0;
    int tail = 0;
    EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, reinterpret_cast<uint8_t const*>(key.data()), iv.data());
    EVP_EncryptUpdate(context, cipher.data(), &written, reinterpret_cast<uint8_t const*>(secret.data()),
                      static_cast<int>(secret.size()));
    EVP_EncryptFinal_ex(context, cipher.data() + written, &tail);
    EVP_CIPHER_CTX_free(context);
    cipher.resize(static_cast<std::size_t>(written + tail));
    OrvixSrv::Value stored;
    // No "version" member is written; its absence is what sets this form apart from version one.
    OrvixSrv::ValueRef(stored).set_type(OrvixSrv::ValueType::Struct);
    OrvixSrv::ObjectView const fields = OrvixSrv::ValueRef(stored).get_object();
    fields.insert("iv", OrvixSrv::Value(OrvixSrv::Encoding::base64_encode(iv)));
    fields.insert("value", OrvixSrv::Value(OrvixSrv::Encoding::base64_encode(cipher)));
    return stored;
}

using Testing::eventually;
using Testing::resting_host;

// An event or message as it was sent, with its content already turned into JSON text, so the
// record does not depend on the sender's object.
struct SentEntry {
    std::string name;
    std::string parameters;
};

class UserHost : public ExtHost {
public:
    UserHost() : ExtHost(&Testing::no_signing_key) {}

    ErrorValue exec(Context const& context, Command* command) override {
        std::string const domain = context.domain();
        // The server's global function symbols, which the extension calls by name in any context.
        std::string const name = command->name();
        // The two server commands count as such outside the server's domain only while their
        // mapping is empty. run() always sets a mapping, so what a test sends to the extension's
        // domain goes to the listener, whatever its name.
        if (domain == kServerDomain || ((name == "Rename" || name == "ForceLogout") && *command->mapping() == '\0')) {
            return server_command(context, *command);
        }
        // Only the first request listener is asked, since the loop returns in its first pass.
        // SUCCESS says that the command was delivered; the extension's own verdict is in the
        // command.
        for (Listener const& record : get_listeners(ListenerType::Request, domain.c_str())) {
            CommandGroup group(domain.c_str());
            group.add(*command);
            // The listener answers in the group's entry, so that entry is handed back for the
            // caller to read its results.
            static_cast<IOrvixSrvRequestListener*>(record.listener)->on_request(context, &group);
            *command = *group[0];
            return ErrorValue::SUCCESS;
        }
        return ErrorValue::INVALID_DOMAIN;
    }

    // Nothing is delivered further: the sender gets SUCCESS and the entry waits in the list until
    // a test reads it.
    ErrorValue send(Context const&, ConstEventView event, EventLifetime) override {
        std::lock_guard const lock(mutex_);
        events_.push_back({event.name(), json_text(event.payload())});
        return ErrorValue::SUCCESS;
    }

    ErrorValue send(Context const&, ConstMessageView message, EventLifetime) override {
        std::lock_guard const lock(mutex_);
        messages_.push_back({message.name(), json_text(message.parameters())});
        return ErrorValue::SUCCESS;
    }

    // The lists are returned by value, so a test can walk through its copy while the extension
    // goes on sending.
    std::vector<SentEntry> messages() const {
        std::lock_guard const lock(mutex_);
        return messages_;
    }
    std::vector<SentEntry> events() const {
        std::lock_guard const lock(mutex_);
        return events_;
    }
    std::vector<std::string> logouts() const {
        std::lock_guard const lock(mutex_);
        return logouts_;
    }
    // Lets a test drop what its preparation caused, so that later checks see only what follows.
    void clear_records() {
        std::lock_guard const lock(mutex_);
        messages_.clear();
        events_.clear();
        logouts_.clear();
    }

    // While set, Rename answers FAIL for every target but the server's domain, so a test can let
    // the server's part succeed and the account's part fail. It is atomic because a test may
    // change it while another thread runs a command.
    std::atomic<bool> fail_account_rename{false};

private:
    // The server's Rename moves one entry to a new key of the same parent; the parent is written whole, so
    // no listener hears of a deletion.
    ErrorValue server_command(Context const& context, Command& command) {
        // The return value tells only whether the command is known here; how a Rename went is put
        // in the command's server result.
        std::string const name = command.name();
        if (name == "ForceLogout") {
            std::lock_guard const lock(mutex_);
            logouts_.push_back(command.write_value().get_string());
            return ErrorValue::SUCCESS;
        }
        if (name != "Rename") return ErrorValue::NOT_IMPLEMENTED;
        std::string const target = command.write_value()["domain"].get_string();
        std::string const old_path = command.write_value()["old"].get_string();
        std::string const new_path = command.write_value()["new"].get_string();
        if (fail_account_rename && target != kServerDomain) {
            command.set_server_result(ErrorValue::FAIL);
            return ErrorValue::SUCCESS;
        }
        // For "USERS::bob" to "USERS::rob" the parent is "USERS", the old key "bob" and the new
        // key "rob". Both paths need a "::", and only the last part of the new path is used, so an
        // entry cannot move to another parent.
        std::size_t const cut = old_path.rfind("::");
        std::string const parent = old_path.substr(0, cut);
        std::string const old_key = old_path.substr(cut + 2);
        std::string const new_key = new_path.substr(new_path.rfind("::") + 2);
        // A missing entry ends the command before anything is written.
        Value const before = get_value(parent.c_str(), target.c_str());
        if (!before[old_key.c_str()].isset()) {
            command.set_server_result(ErrorValue::ENTRY_NOT_FOUND);
            return ErrorValue::SUCCESS;
        }
        // The parent is rebuilt member by member: just the key changes, and the values and the
        // other members are carried over.
        Value after;
        ObjectView const members = ValueRef(after).ensure_object();
        for (auto const& [key, value] : ConstValueRef(before).get_object().entries()) {
            members.insert(key == old_key ? new_key : std::string(key), value);
        }
        // The write must go to the target domain, which can differ from the domain of the call, so
        // a copy of the context is changed and the caller's stays as it was.
        Context inside(context);
        inside.set_domain(target.c_str());
        inside.session().set_endpoint_info(EndpointInfo::Internal);
        command.set_server_result(config_handler()
                                      .write_value(inside, parent, std::optional<Value>(after), std::nullopt,
                                                   static_cast<uint32_t>(CommandOption::Replace))
                                      .result());
        return ErrorValue::SUCCESS;
    }

    // Guards the three lists below; mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<SentEntry> messages_;
    std::vector<SentEntry> events_;
    std::vector<std::string> logouts_;
};

// One loaded extension per test, over the given configuration of its domain.
class LoadedExtension : public ::testing::Test {
protected:
    // The threads must stop while the extension and the host still exist. googletest also calls
    // this after a failed SetUp, so it may not rely on a finished load().
    void TearDown() override {
        host_.threading().stop(5000, false);
        initialize_api(&resting_host());
    }

    // The extension loaded under the domain name `domain` (its EXTENSIONS key), kName unless given. Its entry
    // has the current migration version, so the initialisation leaves the seeded SYMBOLS as they are.
    void load(std::string const& config, std::string const& domain = kName) {
        domain_ = domain;
        // The API points at the resting host until the extension is loaded below, the same state
        // that TearDown leaves behind.
        initialize_api(&resting_host());
        // The server's domain comes first because its EXTENSIONS entry tells the loader which
        // manifest belongs to the domain. With "Accounts" the entry is keyed "Accounts" but still
        // names OrvixUserManagement, and the symbol becomes "Accounts.Config".
        seed(kServerDomain, server_schema_key("orvix:server"), kServerSchema,
             std::string(R"({"REQUIREAUTH": 0, "USERGROUPUSERS": {}, "AUTO_LOGINUSER": "",
                 "SYMBOLS": {")") +
                 domain + R"(.Config": {"ACCESS": 3, "DOMAIN": ")" + domain + R"(", "MAPPING": "Config"},
                             "OrvixSrv.Config": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Config"}},
                 "EXTENSIONS": {")" +
                 domain + R"(": {"NAME": "OrvixUserManagement", "PATH": ")" + kDirectory + R"(", "ENABLED": true,
                                  "METADATA": {"migrationVersion": "1.14"}}}})");
        // The schema file is named after the extension, not after the domain, so every domain name
        // uses the same one.
        std::string const schema = File::testing::file_text(std::string(kDirectory) + "/" + kName + ".Schema.json");
        seed(domain.c_str(), SchemaKey{"orvix:user-management", domain}, schema, config);
        ResultPair const loaded = host_.extensions().load_extensions(domain.c_str());
        ASSERT_EQ(loaded, ResultPair()) << static_cast<int32_t>(loaded.result()) << " " << loaded.text();
        std::vector<Listener> const auth = host_.get_listeners(ListenerType::Auth, domain.c_str());
        // login() talks to a single listener, so exactly one must have registered for the domain.
        ASSERT_EQ(auth.size(), 1u);
        auth_ = static_cast<IOrvixSrvAuthListener*>(auth.front().listener);
    }

    void seed(char const* domain, SchemaKey const& key, std::string_view schema, std::string const& config) {
        JsonSchemaResult compiled = JsonSchema::from_text(host_.schema_storage(), key, schema, 0);
        ASSERT_TRUE(compiled.schema) << domain << ": " << compiled.result.text();
        {
            // The same schema and values are written before and after the publish, so what the
            // guard holds after it does not fall back to older content. The inner block ends the
            // guard before the symbols are read again.
            DomainStore::WriteGuard guard(host_.config_handler().find_domain_config(domain));
            for (int pass = 0; pass < 2; ++pass) {
                guard->schema = compiled.schema;
                guard->configurations["default"] = json_value(config);
                if (pass == 0) guard.publish();
            }
        }
        // Placed without a commit: the symbol table takes the server's SYMBOLS as a committed change gives them.
        if (std::string_view(domain) == kServerDomain) host_.config_handler().reload_configured_symbols();
    }

    // A session of the extension's domain; the user name carries the domain as the server writes it.
    Context session_of(std::string const& user, EndpointInfo endpoint = EndpointInfo::Remote) const {
        // For user "bob" in domain "Accounts" the session's user is "Accounts::bob".
        Context context(domain_.c_str());
        context.session().set_user((domain_ + "::" + user).c_str());
        context.session().set_endpoint_info(endpoint);
        context.session().set_socket_id(7);
        return context;
    }
    // Carries no user; add_user() and set() use it to prepare a test without logging anybody in.
    Context internal_context() const {
        Context context(domain_.c_str());
        context.session().set_endpoint_info(EndpointInfo::Internal);
        return context;
    }

    // The mapping serves as the command's name as well. The check here covers delivery only, so
    // the caller has to look at extension_result().
    Command run(char const* mapping, Value const& write, Context const& context) {
        Command command(mapping);
        command.mapper()->set_mapping(mapping);
        command.set_write_value(write);
        EXPECT_EQ(host_.exec(context, &command), ErrorValue::SUCCESS) << mapping;
        return command;
    }
    Command run(char const* mapping, char const* write_json, Context const& context) {
        return run(mapping, json_value(write_json), context);
    }

    // Answers the extension's result code, 0 when the account was created.
    uint32_t add_user(std::string const& name, std::string const& password) {
        Value request;
        ObjectView const fields = ValueRef(request).ensure_object();
        fields.insert("userName", Value(name));
        fields.insert("password", Value(password));
        return run("AddUser", request, internal_context()).extension_result();
    }

    ErrorValue login(std::string const& name, std::string const& password, Value* answer = nullptr,
                     EndpointInfo endpoint = EndpointInfo::Remote, std::string const& extra_json = "{}") {
        // Name and password are put in after the extra members, so they win over any of the same
        // name in extra_json.
        Value credentials = json_value(extra_json);
        ObjectView const fields = ValueRef(credentials).ensure_object();
        fields.insert_or_update("userName", Value(name));
        fields.insert_or_update("password", Value(password));
        // The listener is called directly, without the host's command path. It writes its answer,
        // such as forceTotpInit, into the credentials, which is why they are copied out
        // afterwards, also when the login failed.
        ErrorValue const result = auth_->on_login(session_of(name, endpoint), credentials);
        if (answer != nullptr) *answer = credentials;
        return result;
    }

    // Reads from the loaded domain unless another is named; a path without an entry gives an unset
    // value.
    Value value(std::string const& path, char const* domain = nullptr) {
        return host_.get_value(path.c_str(), domain != nullptr ? domain : domain_.c_str());
    }
    // Unlike seed(), this goes through the host's normal write, so the extension's listeners hear
    // of the change.
    ErrorValue set(std::string const& path, std::string_view json) {
        Value const written = json_value(json);
        return host_.set_config_value(internal_context(), path.c_str(), &written);
    }

    std::string domain_ = kName;
    UserHost host_;
    // Null until load() succeeds. It belongs to the loaded extension and is not freed here.
    IOrvixSrvAuthListener* auth_ = nullptr;
};

}  // namespace OrvixSrv::UserTesting
