// The initialisation of a domain: from a constructed domain object to a running, configured domain. It loads
// the extension, refuses reserved names, loads the domain's schema (and checks the server's data archive for
// the server's own domain), reads every stored configuration into the domain's store, upgrading and
// migrating those an older version stored, maps the manifest's symbols into the server's SYMBOLS, loads the
// language files, initialises the extension, commits what this changed and announces the domain.

#include <atomic>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "Helper/base64.h"
#include "Helper/encoding.h"
#include "Helper/error_values.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/log.h"
#include "Helper/path_text.h"
#include "Helper/ssl/digests.h"
#include "Helper/ssl/openssl_handles.h"
#include "Helper/symbol_path.h"
#include "Helper/time_text.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/Time.h"
#include "config/config_domain_init.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/extension_config.h"
#include "config/publish_state.h"
#include "config/server_config_keys.h"
#include "extension_manifest.h"
#include "objects/general_exception.h"
#include "values/symbol_definition.h"

namespace OrvixSrv {

namespace {

// Runs in phases: init_config turns exceptions into results around init_config_run, which loads
// and fills the domain's store under a write guard, publishes it, and then touches the server's
// configuration and starts the extension. load_configurations feeds that run through three
// channels: an optional early return that abandons the store changes, last_load_result_ for an
// outcome that is still published, and the upgraded and first-initialised flags that choose the
// later steps. The order matters, because the schema must be in place before configurations are
// read, and the symbols must be registered before the extension's init. domain_data_ is shared
// state, so it is read and written in short blocks under its own mutex, while the store is
// protected by its guard.
constexpr auto const& kDefault = kDefaultConfiguration;
constexpr char kSchemaFileSuffix[] = ".Schema.json";
constexpr char kSchemaNamespace[] = "orvix:server";
constexpr char kVersionsNotSupported[] = "'version' parameter is not supported for config schenas.";
constexpr char kNoGuid[] = "No configuration exists for this domain.";
constexpr char kBlacklisted[] = " is blacklisted.";
// Starts with a space because it is appended directly to the domain name.
constexpr char kRunName[] = "init_config";

// The migration versions of an EXTENSIONS entry: the current one, and the one an entry without a version
// had before.
constexpr char kMigrationVersion[] = "1.14";
constexpr char kPreviousMigrationVersion[] = "1.12";
constexpr char kMetadataMigrationVersion[] = "migrationVersion";
constexpr char kMetadataPreviousVersions[] = "previousVersions";

// The storage extensions do not report their own initialisation failures as extension failures.
constexpr std::string_view kStorageExtensions[] = {"OrvixSqliteStorage", "OrvixTextStorage"};

// The server's data archive beside the program, the key its signature is checked with, and the manifest
// member that holds the signature.
constexpr char kDataArchive[] = "OrvixSrv.dat";
constexpr char kSignatureData[] = "signatureData";
// Passed to the signature check as its block size, here 1048576 bytes.
constexpr std::size_t kSignatureBlock = 1048576;

// Load flags of ConfigHandler::load_stored_configuration.
constexpr uint32_t kLoadDefault = 0x04;
constexpr uint32_t kLoadNamed = 0x10;
// Combined with one of the two flags above, not used alone: it is added once an earlier
// configuration of the same run has been upgraded.
constexpr uint32_t kLoadAfterUpgrade = 0x20;
// Migration run flags.
constexpr int32_t kMigrateDefault = 0;
constexpr int32_t kMigrateNamed = 2;

// Log entries of the run.
constexpr char kLogUpgrade[] = "EXTENSION_UPGRADE";
constexpr char kLogConfigError[] = "SERVER_CONFIG_ERROR";
constexpr char kLogMigrationError[] = "SERVER_MIGRATION_ERROR";
constexpr char kLogMajorUpdate[] = "SERVER_MIGRATION_MAJOR_UPDATE";
constexpr char kLogInitError[] = "EXTENSION_INIT_ERROR";
constexpr char kUpgradeCopy[] = "upgrade copy";
constexpr char kUpgradeInit[] = "upgrade init";

// Members of the start data handed to the extension's init.
constexpr char kStartAbsolutePath[] = "absolutePath";
constexpr char kStartCreatorMode[] = "creatorMode";
constexpr char kStartOAuthKey[] = "oauthSignaturePublicKey";

// Compared exactly, including case, with the domain name.
constexpr std::string_view kReservedNames[] = {"Log", "Client", "Config", "all"};

int32_t code_of(ErrorValue value) { return static_cast<int32_t>(value); }

// When both sets hold the same path, the change in from replaces the one in into, so callers must
// merge in the order in which the changes were made.
void merge_changes(ChangeSet& into, ChangeSet const& from) {
    for (auto const& [path, change] : from) into.insert_or_assign(path, change);
}

}  // namespace

// Two rules apply: a domain may not take one of the reserved names, and the server's own domain
// name may be used only by the entry whose extension name is that same name. A domain "Config" is
// refused whatever its extension is called, while the server's domain is refused only when another
// extension claims it.
bool is_reserved_domain_name(std::string_view domain, std::string_view name) {
    for (std::string_view const reserved : kReservedNames) {
        if (domain == reserved) return true;
    }
    return domain == kServerDomain && name != kServerDomain;
}

std::string upgrade_backup_name(Timestamp when) {
    std::string name = "backup_" + Time::timestamp_to_iso8601(when.nanoseconds());
    // The ISO 8601 time contains colons, which Windows does not allow in file names, so a time
    // part of 10:20:30 becomes 10_20_30.
    for (char& c : name) {
        if (c == ':') c = '_';
    }
    return name;
}

// The checks run from the cheapest to the dearest, and each has its own result: an empty key gives
// KEY_MISSING, no usable signature gives SIGNATURE_MISSING, and a key that does not parse as PEM
// gives SIGNATURE. The archive itself is examined only after all three have passed.
ResultPair check_data_archive(std::vector<uint8_t> const& public_key, ConstValueRef signature_data,
                              std::string const& archive) {
    if (public_key.empty()) return ResultPair(ErrorValue::KEY_MISSING);
    std::vector<uint8_t> signature;
    if (signature_data.type() == ValueType::Binary) {
        Binary const bytes = signature_data.get_binary();
        if (bytes.data != nullptr) signature.assign(bytes.data, bytes.data + bytes.size);
    } else if (signature_data.type() == ValueType::String) {
        // The manifest is JSON text, which carries the signature as base64.
        signature = Encoding::base64_decode(signature_data.get_string());
    }
    // Also reached when the manifest member is absent or of another type, since only Binary and
    // String fill the vector.
    if (signature.empty()) return ResultPair(ErrorValue::SIGNATURE_MISSING);

    // The memory BIO reads straight from public_key without copying it, so the vector must stay
    // alive and unchanged until the key has been parsed.
    std::unique_ptr<BIO, SSL::BioFree> const bio(
        BIO_new_mem_buf(public_key.data(), static_cast<int>(public_key.size())));
    std::unique_ptr<EVP_PKEY, SSL::KeyFree> const key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)
                                                          : nullptr);
    if (!key) return ResultPair(ErrorValue::SIGNATURE);
    return SSL::verify_file_signature(signature, archive, key.get(), kSignatureBlock);
}

// ---- What the initialisation writes of the server configuration

ResultPair ConfigHandler::set_extension_metadata(std::string const& domain, std::string const& key,
                                                 Value const& value) {
    // Without a flow host there is no server context to borrow, so one is built for the server's
    // domain and the write still goes ahead.
    IConfigFlowHost* const host = flow_host_.load();
    Context const context = host != nullptr ? host->server_context() : Context(kServerDomain);
    // Builds the path from EXTENSIONS, the domain, METADATA and the key, joined by the symbol path
    // separator.
    std::string path = "EXTENSIONS";
    std::string const separator = SymbolPath::separator();
    path.append(separator).append(domain).append(separator).append("METADATA").append(separator).append(key);
    // Stored and published, but not committed: the commit would tell the server's config listener that the
    // domain's EXTENSIONS entry changed, which loads the extension again while this initialisation still
    // holds its first load.
    ConfigWriteOptions options;
    options.skip_commit = true;
    return write_value(context, path, value, options);
}

// Works in two passes: it first collects the names of the domain's entries whose mapping is not in
// provided_mappings, then deletes them one by one. Collecting first keeps the deletions from
// changing the configuration while it is being walked. An empty provided_mappings makes every
// explicitly non-dynamic entry of the domain stale.
void ConfigHandler::prune_unmapped_symbols(std::string const& domain, std::set<std::string> const& provided_mappings) {
    // Symbol maintenance of the server: while the count is raised, the checks before a change let the
    // deletion of a non-dynamic entry through.
    InternalChangeReference const internal(internal_changes_);

    Value symbols;
    get_value(ValueRef(symbols), kSymbolsKey, kServerDomain, kDefault);
    if (!is_object_type(symbols.type())) return;
    std::set<std::string> stale;
    for (auto const& [key, entry] : ConstValueRef(symbols).get_object().entries()) {
        if (!is_object_type(entry.type())) continue;
        ConstValueRef const owner = entry[kSymbolDomain];
        // Entries without a string owner, and those owned by another domain, are left alone.
        if (owner.type() != ValueType::String || std::string_view(owner.get_string()) != domain) continue;
        // Only an entry that says it is not dynamic is the domain's to take back; one without DYNAMIC stays.
        ConstValueRef const dynamic = entry[kSymbolDynamic];
        if (!dynamic.bound() || dynamic.type() != ValueType::Bool || dynamic.get_bool()) continue;
        ConstValueRef const mapping = entry[kSymbolMapping];
        // A mapping that is missing or not a string counts as the empty string, so such an entry
        // is stale unless the set holds an empty string as well.
        std::string const mapped = mapping.type() == ValueType::String ? mapping.get_string() : "";
        if (!provided_mappings.contains(mapped)) stale.emplace(key);
    }
    if (stale.empty()) return;

    IConfigFlowHost* const host = flow_host_.load();
    if (host == nullptr) return;
    Context const context = host->server_context();
    ValueRecord groups;
    get_session_user_groups(context.session(), groups);
    for (std::string const& name : stale) {
        Command deletion((std::string(kServerDomain) + ".Config" + SymbolPath::separator() + kSymbolsKey +
                          SymbolPath::separator() + name)
                             .c_str());
        // The delete flag is added to the options the command already has, so none of its defaults
        // are lost.
        deletion.set_options(static_cast<CommandOption>(static_cast<uint32_t>(deletion.options()) |
                                                        static_cast<uint32_t>(CommandOption::Delete)));
        // Each deletion is stored and published on its own; its change set is kept here rather than committed,
        // so nothing registers the entry again, and the symbol table loses it below.
        ChangeSet collected;
        ConfigWriteOptions options;
        options.configuration = kDefault;
        options.collect = &collected;
        options.commit_synchronously = true;
        ErrorValue const removed =
            host->check_write_access_for_command(context, groups, deletion, true, options, std::nullopt);
        // Both the access check's own result and the result stored in the command must be
        // successful. Otherwise the entry stays in the symbol table, in step with the
        // configuration that still holds it, and the loop goes on to the next name.
        if (removed != ErrorValue::SUCCESS || deletion.server_result() != ErrorValue::SUCCESS) continue;
        // Taken after the deletion call has returned, so the symbol mutex is not held while the
        // host works, and the version and both containers change together.
        MutexLock const lock(symbol_mutex_);
        ++symbol_version_;
        symbols_.erase(name);
        configured_symbol_names_.erase(name);
    }
}

// ---- The schema

ResultPair ExtensionConfig::load_schema(IDomainInitHost& host, std::string const& directory, JsonSchemaPtr& slot,
                                        bool is_server) {
    std::string name;
    std::string domain;
    {
        // Name and domain are copied out so that the mutex is free again while the schema file is
        // read and compiled.
        MutexLock const lock(domain_data_.mutex);
        name = extension_entry_name(domain_data_.data.entry);
        domain = domain_data_.data.domain;
    }
    // An extension named Sample is expected to bring Sample.Schema.json in its directory.
    std::string const path = File::combine(directory, name + kSchemaFileSuffix);
    JsonSchemaResult const compiled = JsonSchema::from_file(host.schema_storage(), SchemaKey{kSchemaNamespace, domain},
                                                            path, is_server ? kSchemaCompileBuiltIn : 0);
    // A missing schema file is not an error. The no_schema flag records it, and init_config_run
    // then skips reading the stored configurations, while any schema left in the slot is dropped.
    if (compiled.result.result() == ErrorValue::FILE_NOT_FOUND) {
        MutexLock const lock(domain_data_.mutex);
        domain_data_.data.no_schema = true;
        slot.reset();
        return {};
    }
    if (!compiled.schema) return compiled.result;
    // Called only for its exception: a schema whose versions cannot be evaluated is refused here
    // rather than failing later in the run.
    try {
        (void)compiled.schema->versions();
    } catch (std::exception const&) {
        return ResultPair(ErrorValue::SCHEMA, kVersionsNotSupported);
    }
    // Assigned only after both checks have passed, so a schema that does not compile or is refused
    // leaves the slot as it was.
    slot = compiled.schema;
    return {};
}

// Succeeds without validating when the domain has no schema or no default configuration, so
// success does not prove that a configuration exists.
ResultPair ExtensionConfig::validate_default_configuration(IDomainInitHost& host) {
    DomainStore::WriteGuard guard(host.config_handler().find_domain_config(name()));
    // A depth above one means that a writer of this domain is already active further up the call
    // chain, and its half-finished copy must not be judged.
    if (guard.depth() > 1) return ResultPair(ErrorValue::RECURSION);
    if (!guard->schema) return {};
    auto const found = guard->configurations.find(kDefault);
    if (found == guard->configurations.end()) return {};
    Value configuration = found->second;
    // Validated on a copy: the store is left without publishing, so its copies must stay as they are.
    return guard->schema->validate(ValueRef(configuration), 8);
}

// ---- The run

ResultPair ExtensionConfig::init_config(IDomainInitHost& host, Context const& context,
                                        std::vector<std::shared_ptr<Log>>& logs, ChangeSet* collect) {
    ResultPair result;
    // The two exception types that carry a result code are caught first so that the code survives;
    // any other standard exception becomes UNEXPECTED. The text is passed through utf8_or_cp1252
    // because it may arrive in either encoding.
    try {
        result = init_config_run(host, context, logs, collect);
    } catch (HmiSrvException const& failure) {
        result = ResultPair(failure.result(), Encoding::utf8_or_cp1252(failure.what()));
    } catch (GeneralException const& failure) {
        result = ResultPair(failure.result(), Encoding::utf8_or_cp1252(failure.what()));
    } catch (std::exception const& failure) {
        result = ResultPair(ErrorValue::UNEXPECTED, Encoding::utf8_or_cp1252(failure.what()));
    }
    return result;
}

ResultPair ExtensionConfig::init_config_run(IDomainInitHost& host, Context const& context,
                                            std::vector<std::shared_ptr<Log>>& logs, ChangeSet* collect) {
    ConfigHandler& handler = host.config_handler();
    std::string const domain = domain_name();
    Context const domain_context = context.with_domain(domain.c_str());
    bool const is_server = domain == kServerDomain;
    std::string const storage_domain = host.storage_domain();
    // An empty name means that no storage domain is known, and the first test keeps it from
    // matching anything.
    bool const is_storage_domain = !storage_domain.empty() && domain == storage_domain;
    ResultPair result;

    Value entry;
    {
        // The rest of the run works on this copy, so the mutex need not be held across the slow
        // steps that follow.
        MutexLock const lock(domain_data_.mutex);
        entry = domain_data_.data.entry;
    }
    // An object either way: the JSON form reads objects as Structs, the schema's conversion may make them Maps.
    if (entry.type() != ValueType::Struct && entry.type() != ValueType::Map)
        return ResultPair(ErrorValue::INVALID_TYPE);
    std::string const name = extension_entry_name(entry);
    // Checked before the directory is resolved or anything is loaded from it.
    if (ResultPair checked = check_extension_path(extension_entry_path(entry)); checked != ErrorValue::SUCCESS) {
        return checked;
    }

    // Captures the host by reference, so it must not outlive this call.
    ExtensionDirectoryResolver const resolve = [&host](std::string const& extension, std::string const& owner,
                                                       std::string const& path) {
        return host.resolve_extension_directory(extension, owner, path);
    };
    std::string directory;
    {
        MutexLock const lock(domain_data_.mutex);
        directory = domain_data_.data.configured_directory(resolve);
    }

    // The storage domain's extension is not loaded through the extension host here; only its state
    // moves on. The steps below exclude this domain from symbol registration, init and the
    // announcement for the same reason of special treatment.
    if (is_storage_domain) {
        set_state(DomainState::Loaded);
    } else {
        result = load(host.extension_host(), directory);
    }
    // Checked only after a successful load, so a load failure keeps its own result instead of
    // being replaced by INVALID_DOMAIN.
    if (result == ErrorValue::SUCCESS && is_reserved_domain_name(domain, name)) {
        result = ResultPair(ErrorValue::INVALID_DOMAIN, domain + kBlacklisted);
    }
    // Cleared before the configurations are read, because load_configurations sets it again when
    // it meets a first initialisation, and a value left from an earlier run would misdirect the
    // later steps.
    set_first_initialized(false);

    ChangeSet changes;
    bool upgraded = false;
    std::set<std::string> symbol_names;
    std::string const config_version = this->config_version();

    if (result == ErrorValue::SUCCESS) {
        // The guard lives only for this block. It is released before the metadata, the symbols and
        // the extension's init are handled, since a nested write guard on this domain would see a
        // depth above one and be turned away with RECURSION.
        DomainStore::WriteGuard guard(handler.find_domain_config(domain.c_str()));
        if (guard.depth() > 1) return ResultPair(ErrorValue::RECURSION);
        DataPair& pair = *guard;
        result = load_schema(host, directory, pair.schema, is_server);
        if (result == ErrorValue::SUCCESS && is_server) {
            Value signature;
            std::string archive;
            {
                // Signature and archive path are taken under one lock, so both come from the same
                // state of the domain data.
                MutexLock const lock(domain_data_.mutex);
                signature = domain_data_.data.manifest_value(kSignatureData);
                archive = extension_binary_path(domain_data_.data, kDataArchive, "", "", resolve);
            }
            result = check_data_archive(host.archive_public_key(), signature, archive);
        }
        bool no_schema = false;
        {
            MutexLock const lock(domain_data_.mutex);
            no_schema = domain_data_.data.no_schema;
        }
        if (result == ErrorValue::SUCCESS && !no_schema) {
            // A returned value ends the whole run at once; an empty optional means the loading
            // came to its end and last_load_result_ holds the outcome, which may still be a
            // failure.
            std::optional<ResultPair> early =
                load_configurations(host, pair, domain_context, config_version, changes, upgraded, logs, collect);
            if (early) {
                // Left without publishing: the writer's copy goes back to what readers see.
                *guard = guard.published();
                return *early;
            }
            result = last_load_result_;
        }
        // Reached for failed results too, as long as there was no early return, so readers also
        // see what was loaded before the failure.
        guard.publish();
        // The copy readers left behind takes the same state, as the store's writers keep both equal.
        *guard = guard.published();
    }

    if (result == ErrorValue::SUCCESS) {
        // 9.1: the migration version of an extension's entry.
        if (!is_server && !is_storage_domain && extension_migration_version(entry).empty()) {
            // A domain that already had a configuration but no migration version is treated as
            // coming from 1.12: previousVersions becomes a vector holding "1.12" and
            // migrationVersion becomes "1.14". Setting upgraded also makes the symbol step below
            // run. A first initialisation gets only the current version.
            if (!first_initialized()) {
                upgraded = true;
                append_log(logs, Severity::Info, kLogMajorUpdate, kServerDomain) << domain << kMigrationVersion;
                Value previous;
                previous.set_type(ValueType::Vector).get_vector() << Value(kPreviousMigrationVersion);
                handler.set_extension_metadata(domain, kMetadataPreviousVersions, previous);
            }
            handler.set_extension_metadata(domain, kMetadataMigrationVersion, Value(kMigrationVersion));
        }

        // 9.2: the manifest's symbols in the server's SYMBOLS.
        if ((upgraded || first_initialized()) && !is_storage_domain) {
            Value symbols;
            // An upgrade starts from the stored symbols so that existing entries are carried
            // along; a first initialisation starts from an empty value.
            if (upgraded) handler.get_value(ValueRef(symbols), kSymbolsKey, kServerDomain, kDefault);
            result = register_manifest_symbols(host, context, symbols, symbol_names);
            if (result == ErrorValue::SUCCESS) {
                ChangeSet symbol_changes;
                // For the server's own domain the symbol changes are collected and join the commit
                // made after init; other domains pass no set. Pruning runs only after a successful
                // write, using the names gathered during registration.
                ErrorValue const written = handler.write_symbols(symbols, is_server ? &symbol_changes : nullptr);
                result = ResultPair(written);
                if (is_server) merge_changes(changes, symbol_changes);
                if (!is_server && written == ErrorValue::SUCCESS) handler.prune_unmapped_symbols(domain, symbol_names);
            }
        }

        // 9.3: language files, init, commit.
        if (result == ErrorValue::SUCCESS) {
            host.load_localizations(domain_data_);
            if (!is_storage_domain) {
                Value data;
                ObjectView const members = data.set_type(ValueType::Map).get_object();
                {
                    MutexLock const lock(domain_data_.mutex);
                    // The start data is a map; the OAuth key is added further down only when there
                    // is one, so the extension must cope with its absence.
                    members.insert(kStartAbsolutePath, Value(extension_directory(domain_data_.data, resolve)));
                }
                members.insert(kStartCreatorMode, Value(host.is_creator_mode()));
                std::vector<uint8_t> const key = host.oauth_public_key();
                if (!key.empty()) members.insert(kStartOAuthKey, Value(Encoding::base64_encode(key)));
                result = init(domain_context, data);
            }
            // Remembered separately because the commit below may overwrite result with a failure,
            // although the extension itself has started.
            bool const initialized = result == ErrorValue::SUCCESS;
            if (initialized && !changes.empty()) {
                // Starting with NOT_IMPLEMENTED lets a domain without a process and a process that
                // does not handle commits take the same fallback through the handler. The changes
                // are moved only in that fallback, so the process sees them intact.
                ResultPair committed(ErrorValue::NOT_IMPLEMENTED);
                if (process() != nullptr) committed = process()->commit_config(domain_context, changes);
                if (committed == ErrorValue::NOT_IMPLEMENTED) {
                    committed = handler.commit_published_changes(domain_context, std::move(changes));
                }
                result = committed;
            }
            // For a domain with its own process the state is not set here.
            if (initialized && process() == nullptr) set_state(DomainState::Initialized);
        }
    }

    if (result != ErrorValue::SUCCESS) {
        {
            MutexLock const lock(domain_data_.mutex);
            domain_data_.data.load_result = result;
        }
        bool storage_extension = false;
        for (std::string_view const storage : kStorageExtensions) storage_extension |= name == storage;
        if (!storage_extension) {
            char const* const text = result.text();
            // A failure is critical when the entry marks the extension as required and an error
            // otherwise. The last parameter falls back to init_config when the result carries no
            // text.
            append_log(logs, extension_is_required(entry) ? Severity::Critical : Severity::Error, kLogInitError,
                       kServerDomain)
                << domain << std::string(error_value_name(result.result()))
                << std::string(text != nullptr && *text != '\0' ? text : kRunName);
        }
    }

    if (!first_initialized() && result == ErrorValue::SUCCESS) handler.refresh_domain_symbols(domain.c_str());

    // A first initialisation is announced even when a later step failed; an already configured
    // domain needs a successful result. Domains with a process, the storage domain and the server
    // itself are not announced here.
    if ((first_initialized() || result == ErrorValue::SUCCESS) && process() == nullptr && !is_storage_domain &&
        !is_server) {
        Message message(context, Severity::Info, kDomainInitialized);
        message.set_domain(kServerDomain);
        message.parameters().set_type(ValueType::Map).get_object().insert("domain", Value(domain));
        message.set_time_raised(Timestamp::now());
        host.send(context, message, EventLifetime::Persistent);
    }

    if (first_initialized() || result == ErrorValue::SUCCESS) load_symbol_categories();
    return result;
}

std::optional<ResultPair> ExtensionConfig::load_configurations(IDomainInitHost& host, DataPair& pair,
                                                               Context const& domain_context,
                                                               std::string const& config_version, ChangeSet& changes,
                                                               bool& upgraded, std::vector<std::shared_ptr<Log>>& logs,
                                                               ChangeSet* collect) {
    ConfigHandler& handler = host.config_handler();
    IConfigFlowHost* const flow = handler.flow_host();
    IConfigStorage* const storage = flow != nullptr ? flow->storage() : nullptr;
    std::string const domain = domain_name();
    std::string const name = extension_name();
    // Reset on each call, so an outcome from an earlier run cannot be taken for this one's.
    last_load_result_ = ResultPair();

    Value const names = storage != nullptr ? storage->list_configurations(0) : Value();
    bool backup_done = false;
    std::string stored_version;
    // Named once per run, when its first upgrade needs it, so that a later run never overwrites this one.
    std::string backup_name;
    // Also the way out when there is no flow host or no storage, because names is then an empty
    // value. The result stays successful, and flow and storage can be used without further checks
    // below.
    if (names.type() != ValueType::Vector) return std::nullopt;

    for (uint64_t i = 0; i < names.size(); ++i) {
        ConstValueRef const element = ConstValueRef(names)[i];
        if (element.type() != ValueType::String) continue;
        std::string const configuration = element.get_string();
        bool const is_default = configuration == kDefault;
        // The default configuration starts with 0x04 and a named one with 0x10. A named one read
        // after an upgrade in this run gets 0x10 | 0x20 = 0x30.
        uint32_t flags = is_default ? kLoadDefault : kLoadNamed;
        if (upgraded) flags |= kLoadAfterUpgrade;

        // Only the presence of the identifier matters here. Without it the run is abandoned, and
        // the caller puts the store's copy back.
        std::optional<std::string> const guid = flow->extension_guid(domain.c_str());
        if (!guid) return ResultPair(ErrorValue::EXTENSION_CONFIG, kNoGuid);
        std::string const key = flow->domain_key(domain.c_str());

        ChangeSet loaded_changes;
        ResultPair answer = handler.load_stored_configuration(pair, domain_context, key, configuration, config_version,
                                                              flags, true, logs, &loaded_changes);
        if (answer == ErrorValue::FIRST_INIT) {
            // FIRST_INIT alone is not enough: the flag is set only if the load really left a value
            // in the store.
            auto const found = pair.configurations.find(configuration);
            if (found != pair.configurations.end() && found->second.type() != ValueType::Null) {
                set_first_initialized(true);
            }
        } else if (answer == ErrorValue::UPGRADE) {
            // With UPGRADE, the text of the answer carries the version that the stored
            // configuration was written with.
            if (stored_version.empty()) stored_version = answer.text();
            if (is_default) {
                append_log(logs, Severity::Info, kLogUpgrade, kServerDomain)
                    << configuration << domain << stored_version << config_version;
            }
            ErrorValue backed_up = ErrorValue::SUCCESS;
            // One backup serves the whole run and is requested before the first migration changes
            // a value.
            if (!backup_done) {
                if (backup_name.empty()) backup_name = upgrade_backup_name(Timestamp::now());
                backed_up = storage->backup(domain_context, backup_name);
                backup_done = true;
            }
            // After a failed backup this configuration is not migrated, and the failure becomes
            // the outcome of the load.
            if (backed_up != ErrorValue::SUCCESS) {
                last_load_result_ = ResultPair(backed_up);
                append_log(logs, Severity::Error, kLogConfigError, kServerDomain) << kUpgradeCopy << code_of(backed_up);
                upgraded = true;
            } else {
                // Held until the migrated value has been loaded, as it is what the rollback below
                // puts back.
                Value const kept = pair.configurations[configuration];
                // Changes from the first load describe the value before migration; the reload
                // fills the set afresh.
                loaded_changes.clear();
                MigrationSet migration;
                ResultPair const prepared =
                    host.prepare_migration(migration, host.server_directory(), name, stored_version, configuration);
                if (prepared != ErrorValue::SUCCESS) {
                    last_load_result_ = prepared;
                    append_log(logs, Severity::Error, kLogMigrationError, kServerDomain)
                        << code_of(prepared.result()) << std::string(prepared.text());
                }
                ResultPair const ran = host.run_migration(migration, name, pair.configurations[configuration],
                                                          pair.schema, is_default ? kMigrateDefault : kMigrateNamed);
                if (ran != ErrorValue::SUCCESS) {
                    last_load_result_ = ran;
                    append_log(logs, Severity::Error, kLogMigrationError, kServerDomain)
                        << code_of(ran.result()) << std::string(ran.text());
                } else {
                    // The migrated value already sits in the store, so the reload is told that the
                    // value is in place. A named configuration keeps its 0x10 flag, while the
                    // default adds nothing.
                    uint32_t const again = ConfigHandler::kLoadValuePlaced | (is_default ? 0 : kLoadNamed);
                    ResultPair const reloaded = handler.load_stored_configuration(
                        pair, domain_context, key, configuration, config_version, again, true, logs, &loaded_changes);
                    auto const found = pair.configurations.find(configuration);
                    bool const empty = found == pair.configurations.end() || found->second.type() == ValueType::Null;
                    // FIRST_INIT and UPGRADE are ordinary answers at this point and do not trigger
                    // the rollback; a missing or null value does, whatever the answer was.
                    bool const failed = reloaded != ErrorValue::SUCCESS && reloaded != ErrorValue::FIRST_INIT &&
                                        reloaded != ErrorValue::UPGRADE;
                    if (failed || empty) {
                        // The old configuration goes back, so the domain keeps what it had stored.
                        pair.configurations[configuration] = kept;
                        ChangeSet ignored;
                        // Loaded with the stored version instead of the current one, to match the
                        // restored value, and its changes go into a set that is thrown away.
                        handler.load_stored_configuration(pair, domain_context, key, configuration, stored_version,
                                                          again, true, logs, &ignored);
                        loaded_changes.clear();
                        append_log(logs, Severity::Error, kLogConfigError, kServerDomain)
                            << kUpgradeInit << code_of(reloaded.result());
                        return reloaded;
                    }
                }
                upgraded = true;
            }
        } else if (answer != ErrorValue::SUCCESS) {
            // A named configuration that fails to load is skipped and the others continue. A
            // failing default ends the loop, and the caller picks the failure up from
            // last_load_result_.
            if (!is_default) continue;
            last_load_result_ = answer;
            append_log(logs, Severity::Error, kLogConfigError, kServerDomain)
                << domain << error_value_message(answer.result(), false);
            return std::nullopt;
        }

        if (is_default) {
            // With collect the changes go to the caller of the run and stay out of changes, so the
            // commit after init does not include them. Without it they are handed over for that
            // commit. A named configuration's set ends with its iteration.
            if (collect != nullptr) {
                merge_changes(*collect, loaded_changes);
            } else {
                changes = std::move(loaded_changes);
            }
        }
    }
    return std::nullopt;
}

}  // namespace OrvixSrv
