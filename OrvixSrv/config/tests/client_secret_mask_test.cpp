// The OAuth 2.0 client secret of the server's configuration: stored protected, shown masked on every way a
// configuration value leaves through the handler, and kept when a client writes the mask back.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../../Libraries/Helper/ssl_helper/tests/ssl_test_support.h"
#include "Helper/ssl/data_protection.h"
#include "config_editor.h"
#include "shipped_server_config.h"
#include "values/schema_value_paths.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

constexpr char kMaskPlainSecret[] = "first-plain-secret";
constexpr char kMaskSecretPath[] = "OAUTHAUTHORIZATION_2_0::Corp::OAUTHAUTHORIZATION_CLIENTSECRET";
constexpr char kMaskProviderPath[] = "OAUTHAUTHORIZATION_2_0::Corp";

// A provider that passes every rule, with its secret.
std::string masked_provider(std::string const& secret) {
    // The secret goes between the quotes as it is, without JSON escaping, so callers pass text
    // without quotes or backslashes.
    return R"({"OAUTHAUTHORIZATION_USEASDEFAULT": true, "OAUTHAUTHORIZATION_AUTHDOMAIN": "CorpUsers",
        "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT": "https://idp.example/authorize",
        "OAUTHAUTHORIZATION_TOKENENDPOINT": "https://idp.example/token",
        "OAUTHAUTHORIZATION_KEYSENDPOINT": "https://idp.example/keys", "OAUTHAUTHORIZATION_CLIENTID": "orvix",
        "OAUTHAUTHORIZATION_EXPECTEDISSUER": "https://idp.example", "OAUTHAUTHORIZATION_CLIENTSECRET": ")" +
           secret + "\"}";
}

// Sets what a client sees against what the server holds: run and write take the client's way
// through commands, stored_secret asks the handler directly, and plain_of undoes the protection.
class ClientSecretMask : public Testing::ShippedServerConfig {
protected:
    void SetUp() override {
        SSL::OpenSslInit::instance();
        ShippedServerConfig::SetUp();
        flow_.listener_override = &questions_;
    }
    static Context client() {
        Context context("OrvixSrv");
        context.session().set_id("client-session-id");
        return context;
    }
    // A client's command on the server configuration, as the flow runs it.
    ErrorValue run(Command& command) {
        ConfigWriteOptions options;
        // The tests read the stored secret right after run returns, so the change must be
        // committed by then and not later in the background.
        options.commit_synchronously = true;
        return handler_.execute_config_command(client(), &command, options, "guid", false, std::nullopt);
    }
    Command write(char const* path, std::string const& json, uint32_t options = 0) {
        Command command = Testing::config_command("OrvixSrv", path, json.c_str(), options);
        // EXPECT rather than ASSERT: a fatal gtest assertion returns without a value, which does
        // not compile in a function that returns a Command. The command is handed back because its
        // read value holds the answer of the write.
        EXPECT_EQ(run(command), ErrorValue::SUCCESS) << path << " " << command.reason();
        return command;
    }
    // The secret as the server itself holds it (what the OAuth code exchange reads).
    std::string stored_secret() {
        // Reads from the handler directly and not by a command, so the protected text comes back
        // unmasked. Anything but a string gives an empty text.
        Value secret;
        handler_.get_value(ValueRef(secret), kMaskSecretPath, "OrvixSrv", "default");
        return secret.type() == ValueType::String ? secret.get_string() : "";
    }
    static std::string plain_of(std::string const& stored) {
        std::string plain;
        // The marker equals no secret used here, so a secret stored in plain text fails the
        // comparison and the output shows why.
        return SSL::unprotect_text(stored, plain) ? plain : "<not protected>";
    }

    Testing::HandlerQuestions questions_{handler_};
    // scratch_ must stand before machine_, whose value is built from it. Members are destroyed in
    // reverse order, so machine_ goes before the directory it points to. Both exist before SetUp
    // runs.
    File::testing::ScratchDirectory scratch_;
    SSL::testing::ScopedEnvironment machine_{File::kMachineDataDirVariable, scratch_ / "machine"};
};

TEST_F(ClientSecretMask, every_read_shows_the_mask_while_the_server_keeps_the_secret) {
    Command written = write("OAUTHAUTHORIZATION_2_0", "{\"Corp\": " + masked_provider(kMaskPlainSecret) + "}");
    std::string const stored = stored_secret();
    // The checks below search for exactly these two texts, so they mean something only if the
    // stored one really is the protected form of the plain one.
    ASSERT_EQ(plain_of(stored), kMaskPlainSecret);

    // Each way out, with where the secret sits in what it hands out.
    struct Road {
        char const* name;
        Value out;
        char const* secret_at;
    };
    std::vector<Road> roads;
    roads.push_back({"the write's answer", Value(written.read_value()), "Corp::OAUTHAUTHORIZATION_CLIENTSECRET"});
    // The deeper a read starts, the shorter the way left to the secret: path and remainder
    // together name the same member each time, and reading the secret's own path leaves an empty
    // remainder.
    for (auto const& [path, at] : std::vector<std::pair<char const*, char const*>>{
             {"", "OAUTHAUTHORIZATION_2_0::Corp::OAUTHAUTHORIZATION_CLIENTSECRET"},
             {"OAUTHAUTHORIZATION_2_0", "Corp::OAUTHAUTHORIZATION_CLIENTSECRET"},
             {kMaskProviderPath, "OAUTHAUTHORIZATION_CLIENTSECRET"},
             {kMaskSecretPath, ""}}) {
        Command read = Testing::config_command("OrvixSrv", path, nullptr);
        EXPECT_EQ(run(read), ErrorValue::SUCCESS) << path;
        roads.push_back({path, Value(read.read_value()), at});
    }
    // A configuration page reads its data together with the schema.
    Command page = Testing::config_command("OrvixSrv", "OAUTHAUTHORIZATION_2_0", nullptr,
                                           static_cast<uint32_t>(CommandOption::Config));
    EXPECT_EQ(run(page), ErrorValue::SUCCESS);
    roads.push_back(
        {"a configuration page's read", Value(page.read_value()), "data::Corp::OAUTHAUTHORIZATION_CLIENTSECRET"});
    // The value before a write, which a caller may ask for.
    Command asked = Testing::config_command("OrvixSrv", "PROJECTNAME", R"("renamed")");
    // The null is a request that the handler fills in. The write changes PROJECTNAME alone, yet
    // the value handed back starts at the root of the configuration, so the secret is in it too.
    asked.set_extension_data(json_value(R"({"OrvixSrv": {"previousValue": null}})"));
    EXPECT_EQ(run(asked), ErrorValue::SUCCESS);
    roads.push_back({"previousValue", Value(ConstValueRef(asked.extension_data())["OrvixSrv"]["previousValue"]),
                     "OAUTHAUTHORIZATION_2_0::Corp::OAUTHAUTHORIZATION_CLIENTSECRET"});
    // The export's preparation, in every mode, of the configuration as the server holds it.
    for (bool creator : {false, true}) {
        flow_.creator = creator;
        Value exported;
        // This read gives the stored form with the protected secret. before_export gets a
        // reference to it and must mask it in place, as exported itself is checked afterwards.
        handler_.get_value(ValueRef(exported), "", "OrvixSrv");
        EXPECT_EQ(handler_.before_export(client(), "", ValueRef(exported), ConstValueRef(), ""), ErrorValue::SUCCESS);
        roads.push_back({creator ? "the export in creator mode" : "the export", std::move(exported),
                         "OAUTHAUTHORIZATION_2_0::Corp::OAUTHAUTHORIZATION_CLIENTSECRET"});
    }
    flow_.creator = false;

    for (Road const& road : roads) {
        std::string const text = json_text(road.out);
        // The searches cover the whole text, so a secret that turns up somewhere other than the
        // expected place is found as well.
        EXPECT_EQ(text.find(stored), std::string::npos) << road.name << ": " << text;
        EXPECT_EQ(text.find(kMaskPlainSecret), std::string::npos) << road.name << ": " << text;
        std::optional<Value> const secret = *road.secret_at == '\0'
                                                ? std::optional<Value>(road.out)
                                                : value_at_path(road.secret_at, ConstValueRef(road.out));
        // The member must be present and show the mask: an answer that left it out would pass the
        // two searches above.
        ASSERT_TRUE(secret.has_value()) << road.name << ": " << text;
        EXPECT_EQ(json_text(*secret), "\"********\"") << road.name;
    }
    // None of it changed what the server uses.
    EXPECT_EQ(stored_secret(), stored);
}

TEST_F(ClientSecretMask, the_mask_written_back_keeps_the_secret_and_a_new_one_replaces_it) {
    struct Case {
        char const* name;
        char const* path;
        std::string json;
        uint32_t options;
        // Null: the stored text stays byte for byte.
        char const* plain;
    };
    std::string const read_back = masked_provider(kMaskedSecret);
    // The cases combine paths of different depth with merging and replacing writes. Where a
    // replacing write carries the mask, the old provider goes but its secret has to move over into
    // the new one.
    Case const cases[] = {
        {"the mask on its own", kMaskSecretPath, "\"********\"", 0, nullptr},
        {"the provider as read", kMaskProviderPath, read_back, 0, nullptr},
        {"the provider as read, replacing", kMaskProviderPath, read_back, ConfigWriteOption::kReplace, nullptr},
        {"a part of the provider with the mask", kMaskProviderPath,
         R"({"OAUTHAUTHORIZATION_SCOPE": "openid", "OAUTHAUTHORIZATION_CLIENTSECRET": "********"})", 0, nullptr},
        {"every provider as read", "OAUTHAUTHORIZATION_2_0", "{\"Corp\": " + read_back + "}",
         ConfigWriteOption::kReplace, nullptr},
        {"another member alone", "OAUTHAUTHORIZATION_2_0::Corp::OAUTHAUTHORIZATION_SCOPE", "\"openid\"", 0, nullptr},
        {"a new secret on its own", kMaskSecretPath, "\"second-secret\"", 0, "second-secret"},
        {"the provider with a new secret", kMaskProviderPath, masked_provider("third-secret"), 0, "third-secret"},
        {"every provider with a new secret", "OAUTHAUTHORIZATION_2_0",
         "{\"Corp\": " + masked_provider("fourth-secret") + "}", ConfigWriteOption::kReplace, "fourth-secret"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole map with the one known provider before each case, so a scope or
        // secret written by an earlier case is gone.
        write("OAUTHAUTHORIZATION_2_0", "{\"Corp\": " + masked_provider(kMaskPlainSecret) + "}",
              ConfigWriteOption::kReplace);
        std::string const before = stored_secret();
        ASSERT_EQ(plain_of(before), kMaskPlainSecret);

        Command written = write(c.path, c.json, c.options);
        std::string const after = stored_secret();
        if (c.plain == nullptr) {
            EXPECT_EQ(after, before);
        } else {
            // Stored protected, as every secret written is.
            EXPECT_NE(after, c.plain);
            EXPECT_EQ(plain_of(after), c.plain);
        }
        // The answer of the write is a read as well.
        std::string const answer = json_text(written.read_value());
        // An empty text would be found at position 0, so this also fails when no secret is stored.
        // The mask itself is not demanded, as the answer to a write of another member need not
        // contain the secret.
        EXPECT_EQ(answer.find(after), std::string::npos) << answer;
    }
}

}  // namespace
}  // namespace OrvixSrv
