// The initialisation of a domain over a storage that keeps versions: upgrades with one backup per run,
// migrations and their failures, the manifest's symbols, init, the commit and the announcement, and the
// refusals before anything is loaded; and the check of the server's data archive.

#include "config/config_domain_init.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "Helper/base64.h"
#include "Helper/log.h"
#include "Helper/ssl/certificates.h"
#include "Helper/ssl/digests.h"
#include "domain_init_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::extension_entry;
using Testing::json_text;
using Testing::json_value;
using Testing::load_domain;

// Both members are open maps, so symbol entries of whatever shape can be written below SYMBOLS
// while a domain initialises, without this schema having to name them.
constexpr std::string_view kInitServerSchema = R"({
    "type": "object",
    "properties": {
        "SYMBOLS": {"type": "object", "additionalProperties": true},
        "EXTENSIONS": {"type": "object", "additionalProperties": true}
    }
})";
// The integer type of "a" matters beyond the plain runs: a migration that leaves a text there
// produces a configuration this schema refuses.
constexpr char kInitExtensionSchema[] = R"({"type": "object", "properties": {"a": {"type": "integer"}}})";
// Version 2.0 is the target of the upgrade tests. A configuration stored as 1.0 is upgraded to it,
// and each test that needs another version passes its own manifest to domain().
constexpr char kManifest[] = R"({"configVersion": "2.0", "guid": "g",
    "symbols": {"Speed": {"readValue": {"type": "integer"}}}})";

// "NAME [parameters]" of every entry; the parameters are kept under the keys "0" to "9".
std::vector<std::string> named_log_lines(std::vector<std::shared_ptr<Log>> const& logs) {
    std::vector<std::string> lines;
    for (auto const& entry : logs) {
        Value parameters;
        VectorView list = parameters.set_type(ValueType::Vector).get_vector();
        ConstValueRef const given = entry->parameters();
        // Parameters of another type leave the list empty, so such an entry becomes "NAME []". For
        // a map only the values are kept, in the order entries() yields them: {"0": "default",
        // "1": "Ext"} becomes ["default","Ext"].
        if (given.type() == ValueType::Map || given.type() == ValueType::Struct) {
            for (auto const& [key, value] : given.get_object().entries()) list << value;
        }
        lines.push_back(std::string(entry->name()) + " " + json_text(parameters));
    }
    return lines;
}

class DomainInit : public ::testing::Test {
protected:
    // Gives the handler a server domain whose SYMBOLS start empty, so a symbol found later was put
    // there by the test or by the run it started. The storage override and the flow host are in
    // place before the first domain is loaded. A failed ASSERT here keeps the test body from
    // running.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        JsonSchemaPtr const server = compile_schema(host_.schemas, kInitServerSchema);
        ASSERT_TRUE(server);
        host_.storage_override = &storage_;
        handler_.set_flow_host(&host_);
        load_domain(handler_, host_.schemas, "OrvixSrv", server, R"({"SYMBOLS": {}, "EXTENSIONS": {}})");
        // The schema file is named after the library, ExtLib, and not after the domain. Every
        // domain made by domain() therefore reads this one file, whatever its own name is.
        dir_.put("ExtLib.Schema.json", kInitExtensionSchema);
    }

    // Builds a domain that has not been initialised yet; the test calls init_config itself. An
    // empty path stands for the scratch folder, where SetUp put the schema.
    std::unique_ptr<Testing::TestDomain> domain(char const* name = "Ext", char const* manifest = kManifest,
                                                std::string path = {}) {
        GuardedDomainData creator(name, extension_entry("ExtLib", path.empty() ? dir_.path() : path));
        {
            // The manifest is part of the guarded data, so it is set under the creator's mutex.
            // The inner block releases the mutex before the creator is handed to TestDomain.
            MutexLock const lock(creator.mutex);
            creator.data.manifest = json_value(manifest);
        }
        return std::make_unique<Testing::TestDomain>(creator);
    }

    Testing::ScratchFolder dir_;
    Testing::FakeFlowHost host_;
    Testing::VersionedStorage storage_;
    ConfigHandler handler_;
    // Built from handler_ and host_.schemas, so it has to stay declared after both: members are
    // constructed in the order of their declaration and destroyed in reverse.
    Testing::FakeDomainInitHost init_{handler_, host_.schemas};
    std::vector<std::shared_ptr<Log>> logs_;
};

TEST_F(DomainInit, upgrades_two_configurations_with_one_backup_then_maps_initialises_commits_and_announces) {
    storage_.listed = {"default", "night"};
    storage_.store("key-Ext", "default", "1.0", R"({"a": 1})");
    storage_.store("key-Ext", "night", "1.0", R"({"a": 2})");
    // The migration sets "a" to 5 whatever it was, so the stored 1 and 2 both end as 5. That shows
    // both configurations went through it.
    init_.migrate = [](Value& configuration) { configuration.get_object().insert_or_update("a", Value(5)); };
    auto const ext = domain();

    ASSERT_EQ(ext->init_config(init_, Context("Caller"), logs_), ResultPair());

    ASSERT_EQ(storage_.backups.size(), 1u);
    EXPECT_TRUE(storage_.backups[0].starts_with("Ext backup_")) << storage_.backups[0];
    // The time in the backup's name is written with underscores where a colon would usually stand,
    // as in T00_00_00Z.
    EXPECT_EQ(storage_.backups[0].find(':'), std::string::npos);
    // The order is part of the expectation: "default" is prepared and run completely before
    // "night" is prepared.
    EXPECT_EQ(init_.migration_calls, (std::vector<std::string>{"prepare ExtLib 1.0 default", "run ExtLib 0",
                                                               "prepare ExtLib 1.0 night", "run ExtLib 2"}));
    // Both are stored again under the extension's version, as the migration left them.
    EXPECT_EQ(storage_.stored_text("key-Ext", "default"), R"({"a":5})"
                                                          "@2.0");
    EXPECT_EQ(storage_.stored_text("key-Ext", "night"), R"({"a":5})"
                                                        "@2.0");
    std::vector<std::string> const lines = named_log_lines(logs_);
    // The entries are counted rather than compared by position, so other log lines may stand
    // around them. The major update is expected once although two configurations are upgraded.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), R"(EXTENSION_UPGRADE ["default","Ext","1.0","2.0"])"), 1)
        << testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), R"(SERVER_MIGRATION_MAJOR_UPDATE ["Ext","1.14"])"), 1);

    Value symbols;
    handler_.get_value(ValueRef(symbols), "SYMBOLS", "OrvixSrv");
    EXPECT_TRUE(ConstValueRef(symbols)["Ext.Speed"].bound()) << json_text(symbols);
    // The manifest names only Speed; the Config symbol is added by the initialisation itself.
    EXPECT_TRUE(ConstValueRef(symbols)["Ext.Config"].bound());

    ASSERT_EQ(ext->init_calls.size(), 1u);
    EXPECT_EQ(ext->init_calls[0], "Ext {\"absolutePath\":\"" + dir_.path() + "\",\"creatorMode\":false}");
    std::vector<Testing::RecordingCommitter::Call> const commits = host_.committer_ext.recorded();
    // Only commits under "Ext" are counted, because the run also changes SYMBOLS, which belongs to
    // the server's domain. The two upgraded configurations together must give a single commit for
    // "Ext".
    auto const ext_commits =
        std::count_if(commits.begin(), commits.end(), [](auto const& call) { return call.domain == "Ext"; });
    EXPECT_EQ(ext_commits, 1);
    EXPECT_EQ(init_.sent, std::vector<std::string>{R"(Caller DOMAIN_INITIALIZED {"domain":"Ext"} 0)"});
    EXPECT_EQ(ext->state(), DomainState::Initialized);
    EXPECT_EQ(init_.localized, std::vector<std::string>{"Ext"});
}

TEST_F(DomainInit, each_run_names_its_own_backup) {
    EXPECT_NE(upgrade_backup_name(Timestamp(1'000'000'000)), upgrade_backup_name(Timestamp(2'000'000'000)));
    // Zero is the Unix epoch, which pins the whole format: date, T, time with underscores, Z, and
    // nothing finer than seconds.
    EXPECT_EQ(upgrade_backup_name(Timestamp(0)), "backup_1970-01-01T00_00_00Z");
}

TEST_F(DomainInit, failures_of_the_run) {
    setenv("ORVIX_DEFINED_FOR_TEST", "x", 1);
    // Removes the variable in case the environment of the test run defines it; otherwise the path
    // would resolve and the case would not fail as expected.
    unsetenv("ORVIX_UNDEFINED_FOR_TEST");
    std::string const undefined = "@{ORVIX_UNDEFINED_FOR_TEST}/ext";
    struct Case {
        char const* domain;
        std::string path;
        char const* schema;
        ErrorValue backup;
        ResultPair expected;
        // Whether the last log entry must be EXTENSION_INIT_ERROR. The undefined variable in the
        // path is the one case that returns its error without that entry.
        bool logged;
    } const cases[] = {
        {"Config",
         {},
         kInitExtensionSchema,
         ErrorValue::SUCCESS,
         ResultPair(ErrorValue::INVALID_DOMAIN, "Config is blacklisted."),
         true},
        {"all",
         {},
         kInitExtensionSchema,
         ErrorValue::SUCCESS,
         ResultPair(ErrorValue::INVALID_DOMAIN, "all is blacklisted."),
         true},
        {"Ext", undefined, kInitExtensionSchema, ErrorValue::SUCCESS,
         ResultPair(ErrorValue::EXTENSION_LOAD, "The extension path '" + undefined +
                                                    "' contains '@{ORVIX_UNDEFINED_FOR_TEST}', which is no "
                                                    "reference to a defined environment variable."),
         false},
        {"Ext",
         {},
         R"({"versions": [1, 2]})",
         ErrorValue::SUCCESS,
         ResultPair(ErrorValue::SCHEMA, "'version' parameter is not supported for config schenas."),
         true},
        {"Ext", {}, kInitExtensionSchema, ErrorValue::STORAGE_WRITE, ResultPair(ErrorValue::STORAGE_WRITE), true},
    };
    // The fixture is shared by all cases, so each pass clears the logs and the sent announcements
    // and replaces the schema file and the backup's answer. The domain is new each time, which is
    // why its init_calls need no clearing.
    for (Case const& c : cases) {
        logs_.clear();
        init_.sent.clear();
        dir_.put("ExtLib.Schema.json", c.schema);
        storage_.backup_answer = c.backup;
        // Stored as 1.0 below the manifest's 2.0, so an upgrade is due. Without it the last case
        // would have no backup to fail. The key is made from the domain's name, for example
        // "key-Config".
        storage_.store("key-" + std::string(c.domain), "default", "1.0", R"({"a": 1})");
        auto const ext = domain(c.domain, kManifest, c.path);
        EXPECT_EQ(ext->init_config(init_, Context("Caller"), logs_), c.expected) << c.domain << " " << c.schema;
        // The check for an empty list comes first because back() on an empty vector is undefined,
        // and the undefined path may leave no entry at all.
        bool const init_error_logged = !logs_.empty() && std::string(logs_.back()->name()) == "EXTENSION_INIT_ERROR";
        EXPECT_EQ(init_error_logged, c.logged) << c.domain << " " << c.schema;
        EXPECT_TRUE(init_.sent.empty());
        EXPECT_TRUE(ext->init_calls.empty());
        if (c.logged) {
            EXPECT_EQ(ext->state(), DomainState::Invalid);
        }
    }
}

TEST_F(DomainInit, a_migrated_configuration_that_cannot_be_initialised_is_put_back) {
    storage_.store("key-Ext", "default", "1.0", R"({"a": 1})");
    // A text where the schema demands an integer: the migration itself succeeds, and the
    // configuration fails only when it is initialised. The storage must then hold the old value
    // together with its old version, {"a":1} under 1.0, so that a later run finds the upgrade
    // still to be done.
    init_.migrate = [](Value& configuration) { configuration.get_object().insert_or_update("a", Value("five")); };
    auto const ext = domain();
    ResultPair const result = ext->init_config(init_, Context("Caller"), logs_);
    EXPECT_NE(result.result(), ErrorValue::SUCCESS);
    EXPECT_EQ(storage_.stored_text("key-Ext", "default"), R"({"a":1})"
                                                          "@1.0");
    std::vector<std::string> const lines = named_log_lines(logs_);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(R"(SERVER_CONFIG_ERROR ["upgrade init",)")) << lines.back();
    EXPECT_TRUE(ext->init_calls.empty());
}

TEST_F(DomainInit, a_failed_migration_preparation_still_migrates_and_fails_the_run) {
    storage_.store("key-Ext", "default", "1.0", R"({"a": 1})");
    init_.prepare_answer = ResultPair(ErrorValue::FAIL, "no steps");
    auto const ext = domain();
    // The preparation's answer becomes the result of the whole run, code and text, even though the
    // migration is still run after it.
    EXPECT_EQ(ext->init_config(init_, Context("Caller"), logs_), ResultPair(ErrorValue::FAIL, "no steps"));
    EXPECT_EQ(init_.migration_calls, (std::vector<std::string>{"prepare ExtLib 1.0 default", "run ExtLib 0"}));
    std::vector<std::string> const lines = named_log_lines(logs_);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), R"(SERVER_MIGRATION_ERROR [257,"no steps"])"), 1);
}

TEST_F(DomainInit, a_first_initialisation_maps_symbols_and_is_announced_without_an_upgrade) {
    // Nothing is stored under "key-Ext", so there is no older version to upgrade from and no
    // backup to make, while the symbols and the announcement come as in an upgrade.
    auto const ext = domain();
    ASSERT_EQ(ext->init_config(init_, Context("Caller"), logs_), ResultPair());
    EXPECT_TRUE(ext->first_initialized());
    EXPECT_TRUE(storage_.backups.empty());
    Value symbols;
    handler_.get_value(ValueRef(symbols), "SYMBOLS", "OrvixSrv");
    EXPECT_TRUE(ConstValueRef(symbols)["Ext.Speed"].bound());
    EXPECT_EQ(init_.sent.size(), 1u);
}

TEST_F(DomainInit, a_raised_configuration_version_registers_new_symbols_and_keeps_a_changed_access) {
    // The store was written under 2.0 with the symbols of then, one of them since restricted by an
    // administrator; the manifest of 2.0.1 adds a symbol.
    storage_.store("key-Ext", "default", "2.0", R"({"a": 1})");
    // Seeds SYMBOLS directly in the domain's data instead of through a configuration command.
    // ACCESS 1 differs from the 3 that a newly registered symbol gets, so the checks below can
    // tell a kept entry from one that was registered anew.
    handler_.find_domain_config("OrvixSrv")->write([&](DataPair* data, UpdateIndex) {
        data->configurations["default"].get_object().insert_or_update(
            "SYMBOLS", json_value(R"({"Ext.Speed": {"ACCESS": 1, "DOMAIN": "Ext", "MAPPING": "Speed"}})"));
        return ErrorValue::SUCCESS;
    });
    auto const ext = domain("Ext", R"({"configVersion": "2.0.1", "guid": "g", "symbols": {
        "Speed": {"readValue": {"type": "integer"}}, "Level": {"readValue": {"type": "integer"}}}})");

    ASSERT_EQ(ext->init_config(init_, Context("Caller"), logs_), ResultPair());

    Value symbols;
    handler_.get_value(ValueRef(symbols), "SYMBOLS", "OrvixSrv");
    EXPECT_EQ(ConstValueRef(symbols)["Ext.Speed"]["ACCESS"].get_int32(), 1) << json_text(symbols);
    EXPECT_EQ(ConstValueRef(symbols)["Ext.Level"]["ACCESS"].get_int32(), 3) << json_text(symbols);
    // The data is unchanged, yet it is stored under the new version.
    EXPECT_EQ(storage_.stored_text("key-Ext", "default"), R"({"a":1})"
                                                          "@2.0.1");
}

TEST_F(DomainInit, stale_symbols_are_deleted_one_by_one_as_the_servers_own_maintenance) {
    handler_.find_domain_config("OrvixSrv")->write([&](DataPair* data, UpdateIndex) {
        data->configurations["default"].get_object().insert_or_update("SYMBOLS", json_value(R"({
            "Ext.Speed": {"DOMAIN": "Ext", "MAPPING": "Speed"}, "Ext.Old": {"DOMAIN": "Ext", "MAPPING": "Old"},
            "Ext.Older": {"DOMAIN": "Ext", "MAPPING": "Older"}, "Other.Old": {"DOMAIN": "Other", "MAPPING": "Old"}})"));
        return ErrorValue::SUCCESS;
    });
    // The checks before a change let a deletion of a symbol entry through while the count is raised.
    std::vector<std::string> deleted;
    // Runs for each command whose access is checked and notes its name with the change count at
    // that moment. The trailing 1 in the expected lines shows the count was raised during each
    // deletion, and the check after them that it fell back to 0. Returning SUCCESS lets the
    // deletion go on.
    host_.on_access = [&](Command& command) {
        deleted.push_back(std::string(command.name()) + " " + std::to_string(handler_.internal_change_count().load()));
        return ErrorValue::SUCCESS;
    };
    // The list names the symbols to keep. Ext.Speed stays because it is listed, and Other.Old
    // stays because it belongs to another domain, although its mapping equals that of a deleted
    // entry.
    EXPECT_EQ(handler_.prune_domain_symbols("Ext", {"Speed"}), ErrorValue::SUCCESS);
    EXPECT_EQ(deleted, (std::vector<std::string>{"OrvixSrv.Config::SYMBOLS::Ext.Old 1",
                                                 "OrvixSrv.Config::SYMBOLS::Ext.Older 1"}));
    EXPECT_EQ(handler_.internal_change_count().load(), 0);
}

// ---- The server's data archive

TEST(DataArchive, the_archive_must_match_its_signature) {
    Testing::ScratchFolder const dir;
    std::vector<uint8_t> private_key;
    ASSERT_EQ(SSL::generate_rsa_key_pem(private_key), ResultPair());
    std::vector<uint8_t> const public_key = SSL::public_key_pem(private_key);
    ASSERT_FALSE(public_key.empty());
    std::string const archive = dir.put("OrvixSrv.dat", "version 1\n");
    SSL::Signer signer(private_key);
    // These bytes must equal the file's content exactly, the final newline included, or the first
    // check below would report a mismatch.
    ASSERT_TRUE(signer.update(std::vector<uint8_t>{'v', 'e', 'r', 's', 'i', 'o', 'n', ' ', '1', '\n'}));
    SSL::SignatureBuffer signature;
    ASSERT_EQ(signer.sign(signature), ResultPair());
    std::string const text = Encoding::base64_encode(signature.data, signature.data + signature.length);
    // The signature buffer is owned by the caller and is released with OpenSSL's own function,
    // after its bytes have been encoded into the text.
    OPENSSL_free(signature.data);

    EXPECT_EQ(check_data_archive(public_key, Value(text), archive), ResultPair());
    // Each refusal has its own code: no key, no signature, and a key that cannot be read. The last
    // is SIGNATURE and not SIGNATURE_MISMATCH, which is kept for a readable key whose signature
    // does not fit the archive.
    EXPECT_EQ(check_data_archive({}, Value(text), archive).result(), ErrorValue::KEY_MISSING);
    EXPECT_EQ(check_data_archive(public_key, Value(), archive).result(), ErrorValue::SIGNATURE_MISSING);
    std::vector<uint8_t> const garbage{'n', 'o', ' ', 'k', 'e', 'y'};
    EXPECT_EQ(check_data_archive(garbage, Value(text), archive).result(), ErrorValue::SIGNATURE);
    // Overwrites the same file with one digit changed while key and signature stay valid. The
    // error's text is the path of the archive.
    dir.put("OrvixSrv.dat", "version 2\n");
    EXPECT_EQ(check_data_archive(public_key, Value(text), archive),
              ResultPair(ErrorValue::SIGNATURE_MISMATCH, archive));
}

TEST_F(DomainInit, an_exception_text_is_taken_as_utf8_when_it_is_and_as_the_code_page_otherwise) {
    // The first text is valid UTF-8 and is reported unchanged. In the second, FC and DF are
    // single-byte characters that do not form valid UTF-8, so they are converted to C3 BC and C3
    // 9F. The literals are split before the "e" because a hex escape takes every hex digit that
    // follows, and "e" is one.
    struct Case {
        char const* thrown;
        char const* reported;
    } const cases[] = {
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"Gr\xFC\xDF"
         "e",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
    };
    for (Case const& c : cases) {
        auto const ext = domain();
        ext->throw_text = c.thrown;
        EXPECT_EQ(ext->init_config(init_, Context("Caller"), logs_), ResultPair(ErrorValue::UNEXPECTED, c.reported));
    }
}

TEST_F(DomainInit, the_servers_own_domain_refuses_a_tampered_archive) {
    std::vector<uint8_t> private_key;
    ASSERT_EQ(SSL::generate_rsa_key_pem(private_key), ResultPair());
    init_.archive_key = SSL::public_key_pem(private_key);
    SSL::Signer signer(private_key);
    // The signature covers "v1" while the archive holds "v2", so key and signature are well formed
    // and only the content disagrees.
    ASSERT_TRUE(signer.update(std::vector<uint8_t>{'v', '1'}));
    SSL::SignatureBuffer signature;
    ASSERT_EQ(signer.sign(signature), ResultPair());
    std::string const text = Encoding::base64_encode(signature.data, signature.data + signature.length);
    OPENSSL_free(signature.data);
    dir_.put("OrvixSrv.Schema.json", R"({"type": "object"})");
    std::string const archive = dir_.put("OrvixSrv.dat", "v2");

    // Built by hand because domain() always uses the library ExtLib, whereas this domain needs the
    // library OrvixSrv, whose schema and archive lie in the scratch folder.
    GuardedDomainData creator("OrvixSrv", extension_entry("OrvixSrv", dir_.path(), true));
    {
        MutexLock const lock(creator.mutex);
        // The signature can be pasted into the JSON text without escaping, since the Base64
        // alphabet has neither quotes nor backslashes.
        creator.data.manifest = json_value(R"({"signatureData": ")" + text + R"("})");
    }
    Testing::TestDomain server(creator);
    EXPECT_EQ(server.init_config(init_, Context("OrvixSrv"), logs_),
              ResultPair(ErrorValue::SIGNATURE_MISMATCH, archive));
    std::vector<std::string> const lines = named_log_lines(logs_);
    // Exactly one entry: the refusal comes before any other step has logged something, and the
    // domain's own init is never called.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"(EXTENSION_INIT_ERROR ["OrvixSrv","SIGNATURE_MISMATCH",")" + archive + R"("])");
    EXPECT_EQ(logs_[0]->severity(), Severity::Critical);
    EXPECT_TRUE(server.init_calls.empty());
}

}  // namespace
}  // namespace OrvixSrv
