/*
 * Brings a stored configuration up to date by running Lua scripts from migration archives over it.
 * prepare_migrations runs first: it picks the archives that belong to a name and are newer than
 * the stored version, and collects their files and changes in a MigrationSet. run_migrations then
 * applies the changes in the collected order and validates the result against the configuration's
 * schema. The two halves are tied by keys of the form "version#path", under which a change finds
 * its script. Both stop at the first error.
 */
#include "files/migrations.h"

#include <utility>

#include "Helper/compression.h"
#include "Helper/error_values.h"
#include "Helper/path_text.h"
#include "Helper/server_names.h"
#include "Helper/symbol_path.h"
#include "Helper/tar_archive.h"
#include "Helper/value_paths.h"
#include "lua/script_function.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv {

namespace {

// An archive is named by the configuration's name, this mark, the version and the ending, as in
// "Base.Migration.1.2.0.0.tar.gz".
constexpr char kArchiveMark[] = ".Migration.";
constexpr char kArchiveEnd[] = ".tar.gz";
// The version whose archives are never read.
constexpr char kSkippedVersion[] = "1.0.0.5";
constexpr char kDescription[] = "migration.json";
constexpr char kSchemaFile[] = "Migration.Schema.json";
constexpr char kSchemaNamespace[] = "orvix:server";
constexpr char kOnlyCustom[] = "OnlyCustomConfigurations";
constexpr char kMigrateFunction[] = "migrate";
// The validation option that the first of the two checks of a migrated configuration adds.
constexpr uint32_t kFirstCheck = 1;

// A missing member and one that is no string both give an empty text, so callers need no check of
// their own.
std::string member_text(ConstValueRef value, char const* name) {
    ConstValueRef const member = value[name];
    return member.bound() && member.type() == ValueType::String ? std::string(member.get_string()) : std::string();
}

void erase_first(std::string& text, std::string_view part) {
    if (std::size_t const at = text.find(part); at != std::string::npos) text.erase(at, part.size());
}

// Reads one archive into the set; its changes are appended once its description is found valid.
ResultPair take_archive(MigrationSet& set, JsonSchemaStorage& store, JsonSchemaPtr& schema,
                        std::string const& schema_directory, File::FileContent const& archive,
                        std::string const& file_name, std::string const& version) {
    // Unpacks in two stages, gzip and then tar, and checks the description before its changes are
    // taken. The files go into the set before these checks, so after an error the set may hold
    // files without changes.
    std::vector<uint8_t> tar;
    Compression::inflate(archive.data, tar, Compression::kGzipWindowBits, 0, 0);
    std::vector<File::FileContent> const entries = File::parse_archive(tar);
    if (entries.empty()) return ResultPair(ErrorValue::FILE_NOT_FOUND, file_name);
    for (File::FileContent const& entry : entries) set.files.insert_or_assign(version + "#" + entry.path, entry);

    auto const description = set.files.find(version + "#" + kDescription);
    if (description == set.files.end()) return ResultPair(ErrorValue::FILE_NOT_FOUND, kDescription);

    // Compiled for the first archive that gets this far and kept in the caller's pointer, so later
    // archives reuse it and a run without archives never needs the schema file.
    if (!schema) {
        JsonSchemaResult compiled = JsonSchema::from_file(store, SchemaKey{kSchemaNamespace, kServerDomain},
                                                          File::combine(schema_directory, kSchemaFile), 0);
        if (!compiled.schema || compiled.result != ErrorValue::SUCCESS) {
            return ResultPair(ErrorValue::MIGRATION, std::string(compiled.result.text()));
        }
        schema = std::move(compiled.schema);
    }

    Value parsed;
    std::vector<uint8_t> const& bytes = description->second.data;
    // An empty description is not parsed; the value stays as it was created and the schema decides
    // on it.
    if (!bytes.empty()) {
        ResultPair const read = parsed.parse_json(reinterpret_cast<char const*>(bytes.data()), bytes.size());
        if (read != ErrorValue::SUCCESS) return read;
    }
    if (ResultPair const valid = schema->validate(ValueRef(parsed), 0); valid != ErrorValue::SUCCESS) return valid;
    ConstValueRef const description_value(parsed);
    ConstValueRef const given = description_value["version"];
    if (!given.bound() || given.type() != ValueType::String || version != given.get_string()) {
        return ResultPair(ErrorValue::MIGRATION, "Migration version.");
    }
    ConstValueRef const changes = description_value["changes"];
    // A description without a list of changes is accepted and adds nothing.
    if (changes.bound() && changes.type() == ValueType::Vector) {
        VectorView const list = ValueRef(set.changes).ensure_vector();
        for (uint64_t i = 0; i < changes.size(); ++i) {
            Value change(changes[i]);
            if ((change.type() == ValueType::Map || change.type() == ValueType::Struct)) {
                std::string const index = version + "#" + member_text(change, "script");
                ValueRef(change).get_object().insert_or_update("index", Value(std::string_view(index)));
            }
            list << std::move(change);
        }
    }
    return ResultPair(ErrorValue::SUCCESS);
}

}  // namespace

ResultPair prepare_migrations(MigrationSet& set, std::string const& schema_directory,
                              std::vector<File::FileContent> const& files, std::string const& name,
                              std::string const& stored_version, std::string const& configuration) {
    set.name = configuration;
    std::string const prefix = name + kArchiveMark;
    // A store of its own: the description's schema is no part of any domain's.
    JsonSchemaStorage store;
    JsonSchemaPtr schema;
    // Nothing is sorted here: the order of the files is the order in which their changes are run
    // later.
    for (File::FileContent const& file : files) {
        std::string const file_name = File::file_name(file.path);
        if (!file_name.starts_with(prefix)) continue;
        std::string version = file_name;
        erase_first(version, prefix);
        erase_first(version, kArchiveEnd);
        if (version == kSkippedVersion) continue;
        // Only archives newer than what the configuration was written by.
        if (Strings::compare_versions(version.c_str(), stored_version.c_str()) != 2) continue;
        ResultPair const taken = take_archive(set, store, schema, schema_directory, file, file_name, version);
        if (taken != ErrorValue::SUCCESS) return taken;
    }
    return ResultPair(ErrorValue::SUCCESS);
}

// Changes the configuration in place, one script after the other. After an error it keeps what the
// earlier changes did to it.
ResultPair run_migrations(MigrationSet& set, Value& configuration, JsonSchemaPtr const& schema, int32_t options) {
    bool const is_default = set.name == kDefaultConfiguration;
    ResultPair failed(ErrorValue::SUCCESS);
    ConstValueRef const changes(set.changes);
    uint64_t const count = changes.type() == ValueType::Vector ? changes.size() : 0;
    for (uint64_t i = 0; i < count && failed == ErrorValue::SUCCESS; ++i) {
        ConstValueRef const change = changes[i];
        std::string const path = member_text(change, "path");
        std::string const script = member_text(change, "script");
        std::string const index = member_text(change, "index");
        bool const custom_only = member_text(change, "publishConfigurations") == kOnlyCustom;
        if (custom_only && is_default) continue;

        auto const file = set.files.find(index);
        // A script that is absent or empty ends the run; it is not treated as a change that does
        // nothing.
        if (file == set.files.end() || file->second.data.empty()) {
            failed = ResultPair(ErrorValue::FILE_NOT_FOUND, script);
            break;
        }
        SymbolQuery const found =
            SymbolPath::query(path.c_str(), std::string(), ValueRef(configuration), nullptr, 0, 0);
        bool const names_part = found.node.bound();
        // What a path that leads nowhere means depends on the configuration. In the default one it
        // is an error. In a custom one the change is skipped, unless it is meant for custom
        // configurations only: then the script runs with a null part and may rebuild the whole.
        if (!names_part) {
            if (is_default) {
                failed = ResultPair(ErrorValue::MIGRATION_PATH, path);
                break;
            }
            if (!custom_only) continue;
        }

        // The arguments are copies: only what the script leaves in them is taken back.
        Value arguments;
        VectorView const list = arguments.ensure_vector();
        // The order is fixed, as the results are read back by position: 0 is the path, 1 the part,
        // 2 the whole configuration.
        list << Value(std::string_view(path));
        list << (names_part ? Value(ConstValueRef(found.node)) : Value());
        list << Value(ConstValueRef(configuration));
        LuaScript const source{
            script, std::string(reinterpret_cast<char const*>(file->second.data.data()), file->second.data.size())};
        ResultPair const ran = run_script_function_in_new_state(source, kMigrateFunction, ValueRef(arguments), false);
        if (ran != ErrorValue::SUCCESS) {
            failed = ran;
            break;
        }
        ConstValueRef const results(arguments);
        if (names_part) {
            // The path is resolved again and the part is replaced only if it still leads
            // somewhere. What the script did to the whole configuration is ignored in this case.
            SymbolQuery const again =
                SymbolPath::query(path.c_str(), std::string(), ValueRef(configuration), nullptr, 0, 0);
            if (again.node.bound()) again.node.set(Value(results[1]));
        } else {
            configuration = Value(results[2]);
        }
    }
    // Checked before the outcome of the scripts, so a missing schema is reported even if a change
    // failed too.
    if (!schema) return ResultPair(ErrorValue::SCHEMA);
    if (failed != ErrorValue::SUCCESS) return failed;
    auto const unsigned_options = static_cast<uint32_t>(options);
    // Two passes over the same configuration: first with the extra option, then with the caller's
    // options alone. Both must succeed.
    if (ResultPair const first = schema->validate(ValueRef(configuration), unsigned_options | kFirstCheck);
        first != ErrorValue::SUCCESS) {
        return first;
    }
    return schema->validate(ValueRef(configuration), unsigned_options);
}

}  // namespace OrvixSrv
