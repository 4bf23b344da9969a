/*
 * Stands in for the three parties that a domain's initialisation talks to, so that it can run
 * without a real extension, storage or server. Each double works the same way: public answer
 * members, successful by default, decide what a call returns, and public vectors collect one
 * formatted line per recorded call, which a test compares as text. The storage goes further and
 * keeps state, so a configuration written as a whole can be loaded again, and a version mismatch
 * starts the upgrade route. On that route the host's migration calls take over, and its migrate
 * hook can rewrite the configuration. Set answers and hooks before the initialisation runs.
 */
#pragma once

// What the tests of a domain's initialisation give it: a scratch directory for the extension's files, a
// domain object whose load and init record their calls and answer as told, a storage that keeps named
// configurations with versions and backups, and an initialisation host that records the messages sent.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/config_handler.h"
#include "config/domain_init_host.h"
#include "config/extension_config.h"
#include "flow_test_support.h"
#include "scratch_directory.h"

namespace OrvixSrv::Testing {

using ScratchFolder = File::testing::ScratchDirectory;

// An EXTENSIONS entry: enabled, with NAME and PATH.
inline Value extension_entry(std::string const& name, std::string const& path, bool required = false) {
    Value entry;
    // A view into entry: the inserts below land in the value that is returned.
    ObjectView const members = entry.set_type(ValueType::Struct).get_object();
    members.insert("NAME", Value(name));
    members.insert("PATH", Value(path));
    members.insert("ENABLED", Value(true));
    members.insert("REQUIRED", Value(required));
    return entry;
}

class TestDomain final : public ExtensionConfig {
public:
    explicit TestDomain(GuardedDomainData const& creator, IExtensionProcess* process = nullptr)
        : ExtensionConfig(process, creator) {}

    bool is_host_extension() const override { return false; }
    // The directory is recorded before the answer counts, so a refused load is still visible. The
    // state moves to Loaded on success alone; a failing load_answer leaves it as it was.
    ResultPair load(IOrvixSrvExtHost*, std::string const& directory) override {
        loaded_from.push_back(directory);
        if (load_answer == ErrorValue::SUCCESS) set_state(DomainState::Loaded);
        return load_answer;
    }
    // Records first, then throws or answers, so a throwing init still shows up in init_calls and
    // throw_text wins over init_answer. A call for domain Lua with {"a":1} is recorded as Lua
    // {"a":1}. The state is left to the caller.
    ResultPair init(Context const& context, Value const& data) override {
        init_calls.push_back(std::string(context.domain()) + " " + json_text(data));
        if (!throw_text.empty()) throw std::runtime_error(throw_text);
        return init_answer;
    }
    ErrorValue prepare_unload() override { return ErrorValue::SUCCESS; }

    ResultPair load_answer;
    ResultPair init_answer;
    // When set, init throws a runtime error with this text.
    std::string throw_text;
    std::vector<std::string> loaded_from;
    std::vector<std::string> init_calls;
};

// Named configurations of domain keys with the version they were stored under. A load of a configuration
// stored under another version than the domain's answers UPGRADE with the stored version.
class VersionedStorage final : public IConfigStorage {
public:
    // Each write is logged as key/configuration/path, but the stored value and version are
    // replaced only when the path is empty, meaning the whole configuration. A write to path A of
    // Lua/default is logged as Lua/default/A and changes nothing that a later load returns. The
    // strings must not be null, since they are joined and the path is dereferenced.
    ResultPair write_values(Context const&, char const* key, char const* configuration, char const* version,
                            char const* path, Value* value, uint32_t) override {
        std::lock_guard const lock(mutex);
        writes.push_back(std::string(key) + "/" + configuration + "/" + path);
        if (*path == '\0') {
            Stored& stored = stored_[std::string(key) + "/" + configuration];
            stored.value = *value;
            stored.version = version;
        }
        return ResultPair();
    }
    ErrorValue flush(Context const&) override { return ErrorValue::SUCCESS; }
    // The value is handed out before the versions are compared, so a caller that gets UPGRADE
    // already holds the old configuration to migrate. With 1.0 stored and 2.0 asked for, the
    // result is UPGRADE with the text 1.0. If nothing is stored, *value stays untouched.
    ResultPair load_domain(Context const&, char const* key, char const* configuration, Value* value,
                           char const* version, uint32_t) override {
        std::lock_guard const lock(mutex);
        auto const found = stored_.find(std::string(key) + "/" + configuration);
        if (found == stored_.end()) return ErrorValue::STORAGE_FILE_NOT_FOUND;
        *value = found->second.value;
        if (found->second.version != version) return ResultPair(ErrorValue::UPGRADE, found->second.version);
        return ResultPair();
    }
    // Reads whatever version is stored and does not report it, so this call never answers UPGRADE.
    ResultPair read_domain(Context const&, char const* key, char const* configuration, Value* value,
                           uint32_t) override {
        std::lock_guard const lock(mutex);
        auto const found = stored_.find(std::string(key) + "/" + configuration);
        if (found == stored_.end()) return ErrorValue::STORAGE_FILE_NOT_FOUND;
        *value = found->second.value;
        return ResultPair();
    }
    // Records the request and removes nothing: stored_text still finds the configuration
    // afterwards.
    ResultPair remove_configuration(Context const& context, std::string const& guid,
                                    std::string const& configuration) override {
        std::lock_guard const lock(mutex);
        removals.push_back(std::string(context.domain()) + "/" + guid + "/" + configuration);
        return ResultPair();
    }
    // Answers from listed and not from the stored configurations, so a test that stores another
    // one has to add its name there too.
    Value list_configurations(uint32_t) override {
        Value names;
        VectorView list = names.set_type(ValueType::Vector).get_vector();
        for (std::string const& name : listed) list << Value(name);
        return names;
    }
    ErrorValue backup(Context const& context, std::string const& name) override {
        std::lock_guard const lock(mutex);
        backups.push_back(std::string(context.domain()) + " " + name);
        return backup_answer;
    }

    // Prepares a stored configuration without an entry in writes, which keeps that log to what the
    // code under test wrote.
    void store(std::string const& key, std::string const& configuration, std::string const& version,
               std::string_view json) {
        std::lock_guard const lock(mutex);
        stored_[key + "/" + configuration] = {json_value(json), version};
    }
    // Gives the value and version in one text, such as {"a":1}@2.0, or an empty text when nothing
    // is stored.
    std::string stored_text(std::string const& key, std::string const& configuration) {
        std::lock_guard const lock(mutex);
        auto const found = stored_.find(key + "/" + configuration);
        return found == stored_.end() ? std::string() : json_text(found->second.value) + "@" + found->second.version;
    }

    // Public, so a test can hold it while reading the logs. It is not recursive: store and
    // stored_text lock it themselves and must not be called with it held.
    std::mutex mutex;
    std::vector<std::string> listed{"default"};
    std::vector<std::string> writes;
    std::vector<std::string> backups;
    std::vector<std::string> removals;
    ErrorValue backup_answer = ErrorValue::SUCCESS;

private:
    struct Stored {
        Value value;
        std::string version;
    };
    std::map<std::string, Stored> stored_;
};

// Keeps references to the handler and the schema storage, so both must outlive it.
class FakeDomainInitHost : public IDomainInitHost {
public:
    FakeDomainInitHost(ConfigHandler& handler, JsonSchemaStorage& schemas) : handler_(handler), schemas_(schemas) {}

    ConfigHandler& config_handler() override { return handler_; }
    JsonSchemaStorage& schema_storage() override { return schemas_; }
    IOrvixSrvExtHost* extension_host() override { return nullptr; }
    std::string resolve_extension_directory(std::string const&, std::string const&, std::string const&) override {
        return {};
    }
    std::string server_directory() override { return server_dir; }
    std::string storage_domain() override { return storage; }
    ErrorValue load_localizations(GuardedDomainData& data) override {
        MutexLock const lock(data.mutex);
        localized.push_back(data.data.domain);
        return ErrorValue::SUCCESS;
    }
    bool is_creator_mode() override { return creator; }
    std::vector<uint8_t> oauth_public_key() override { return oauth_key; }
    ErrorValue set_symbol_group_access(Context const&, std::string const& symbol, ConstValueRef groups, int8_t access,
                                       bool) override {
        // std::to_string promotes the int8_t to int, so access appears as a number and not as a
        // character.
        group_calls.push_back(symbol + " " + json_text(Value(groups)) + " " + std::to_string(access));
        return group_answer;
    }
    std::vector<uint8_t> archive_public_key() override { return archive_key; }
    ErrorValue send(Context const& context, ConstMessageView message, EventLifetime lifetime) override {
        sent.push_back(std::string(context.domain()) + " " + message.name() + " " +
                       json_text(Value(message.parameters())) + " " + std::to_string(static_cast<int>(lifetime)));
        return ErrorValue::SUCCESS;
    }
    ResultPair prepare_migration(MigrationSet&, std::string const&, std::string const& extension,
                                 std::string const& from, std::string const& configuration) override {
        migration_calls.push_back("prepare " + extension + " " + from + " " + configuration);
        return prepare_answer;
    }
    // The migrate hook changes the configuration in place before run_answer is returned, so a
    // failing answer can be combined with a half-changed configuration. Without a hook it stays as
    // it came; calling an empty std::function would throw.
    ResultPair run_migration(MigrationSet&, std::string const& extension, Value& configuration, JsonSchemaPtr const&,
                             int32_t flags) override {
        migration_calls.push_back("run " + extension + " " + std::to_string(flags));
        if (migrate) migrate(configuration);
        return run_answer;
    }

    std::string server_dir;
    std::string storage;
    bool creator = false;
    std::vector<uint8_t> oauth_key;
    std::vector<uint8_t> archive_key;
    ErrorValue group_answer = ErrorValue::SUCCESS;
    ResultPair prepare_answer;
    ResultPair run_answer;
    std::function<void(Value&)> migrate;
    std::vector<std::string> localized;
    std::vector<std::string> group_calls;
    std::vector<std::string> sent;
    std::vector<std::string> migration_calls;

private:
    ConfigHandler& handler_;
    JsonSchemaStorage& schemas_;
};

}  // namespace OrvixSrv::Testing
