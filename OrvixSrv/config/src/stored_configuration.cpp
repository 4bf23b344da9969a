// Loading a domain's stored configurations at start-up: the read from the storage extension, the start value
// stored when nothing is stored yet, the check of what was loaded, and the rewrite of a configuration whose
// invalid entries the checks dropped while the server starts.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Helper/log.h"
#include "OrvixSrv/StorageExt.h"
#include "config/config_change_walk.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config_editor.h"

namespace OrvixSrv {

namespace {

constexpr char kStoreErrorName[] = "SERVER_CONFIG_STORE_ERROR";
constexpr char kMigratedName[] = "INVALID_CONFIG_ENTRIES_MIGRATED";
// What a store failure without a text of its own shows.
constexpr char kNoText[] = "-";
constexpr char kEntrySeparator[] = ", ";

// The rewrite of a whole configuration after its invalid entries were dropped: no write flag at all.
constexpr uint32_t kWriteRewrite = 0;

// The engine's default builder in the form that fills every declared default.
constexpr uint32_t kAllDefaults = 256;

void log_store_error(std::vector<std::shared_ptr<Log>>& log, ResultPair const& failure) {
    char const* const text = failure.text();
    append_log(log, Severity::Error, kStoreErrorName, kServerDomain)
        << (text != nullptr && *text != '\0' ? text : kNoText) << static_cast<int32_t>(failure.result());
}

std::string join_entries(std::vector<std::string> const& entries) {
    std::string joined;
    for (std::string const& entry : entries) {
        if (!joined.empty()) joined += kEntrySeparator;
        joined += entry;
    }
    return joined;
}

// loading_named_configuration is true only while a load works on a named configuration, whichever way it
// ends; the handler keeps the same mark by domain for its checks, which do not see the pair being loaded.
class NamedLoadMark {
public:
    NamedLoadMark(ConfigHandler& handler, DataPair& pair, std::string domain, std::string const& name)
        : handler_(handler), pair_(pair), domain_(std::move(domain)) {
        pair_.loading_named_configuration = name != ConfigHandler::kDefaultConfiguration;
        if (pair_.loading_named_configuration) handler_.mark_named_load(domain_, true);
    }
    NamedLoadMark(NamedLoadMark const&) = delete;
    NamedLoadMark& operator=(NamedLoadMark const&) = delete;
    ~NamedLoadMark() {
        if (pair_.loading_named_configuration) handler_.mark_named_load(domain_, false);
        pair_.loading_named_configuration = false;
    }

private:
    ConfigHandler& handler_;
    DataPair& pair_;
    std::string domain_;
};

}  // namespace

ResultPair ConfigHandler::load_stored_configuration(DataPair& pair, Context const& context,
                                                    std::string const& storage_key, std::string const& name,
                                                    std::string const& version, uint32_t flags, bool collect,
                                                    std::vector<std::shared_ptr<Log>>& log, ChangeSet* changes) {
    Value& configuration = pair.configurations[name];
    JsonSchemaPtr const schema = pair.schema;
    NamedLoadMark const mark(*this, pair, context.domain(), name);
    // Loading replaces what readers of the domain's change time have seen (the web server's settings are
    // read again only when it advances), so it counts as a change.
    pair.timestamp = Timestamp::now().nanoseconds();

    IConfigFlowHost* const host = flow_host_.load();
    IConfigStorage* const storage = host != nullptr ? host->storage() : nullptr;
    if (storage == nullptr) return ResultPair(ErrorValue::STORAGE);

    bool const placed = (flags & kLoadValuePlaced) != 0;
    ResultPair result;
    if (!placed) {
        result =
            storage->load_domain(context, storage_key.c_str(), name.c_str(), &configuration, version.c_str(), flags);
    }

    if (placed || result == ErrorValue::STORAGE_FILE_NOT_FOUND) {
        Value start;
        uint32_t mode = kStorageWriteImmediate;
        if (placed) {
            start = std::move(configuration);
            configuration = Value();
            mode |= kStorageWriteServerSupplied;
        } else {
            start.set_type(ValueType::Map);
            if (name == kDefaultConfiguration) {
                if (schema) schema->default_value(ValueRef(start), kAllDefaults);
            } else {
                mode |= kStorageWriteNamed;
                auto const found = pair.configurations.find(std::string_view(kDefaultConfiguration));
                if (schema && found != pair.configurations.end()) {
                    schema->configurable_values(ValueRef(start), ConstValueRef(found->second));
                }
            }
        }
        ResultPair const written =
            storage->write_values(context, storage_key.c_str(), name.c_str(), version.c_str(), "", &start, mode);
        if (written != ErrorValue::SUCCESS) {
            // The caller's value stays in place: the domain can still run with it.
            if (placed) configuration = std::move(start);
            log_store_error(log, written);
            return written;
        }
        ResultPair const read = storage->read_domain(context, storage_key.c_str(), name.c_str(), &configuration, flags);
        result = read == ErrorValue::SUCCESS ? ResultPair(ErrorValue::FIRST_INIT) : read;
    }

    // An upgraded configuration is the caller's to convert and store; it is checked when it comes back.
    if (result == ErrorValue::UPGRADE) return result;
    if (result != ErrorValue::SUCCESS && result != ErrorValue::FIRST_INIT) return result;

    ResultPair const checked = check_loaded_configuration(*host, context, configuration, name, schema, flags, collect,
                                                          pair.invalid_entries, changes);
    if (checked != ErrorValue::SUCCESS) {
        pair.invalid_entries.clear();
        return checked;
    }
    if (pair.invalid_entries.empty()) return result;

    std::string const entries = join_entries(pair.invalid_entries);
    pair.invalid_entries.clear();
    // Without the dropped entries the stored configuration would bring them back at the next start.
    result = storage->write_values(context, storage_key.c_str(), name.c_str(), version.c_str(), "", &configuration,
                                   kWriteRewrite);
    ErrorValue const flushed = storage->flush(context);
    if (result == ErrorValue::SUCCESS && flushed != ErrorValue::SUCCESS) result = ResultPair(flushed);
    if (result != ErrorValue::SUCCESS) {
        log_store_error(log, result);
    } else {
        append_log(log, Severity::Info, kMigratedName, kServerDomain) << entries;
    }
    return result;
}

// ---- The check of a loaded configuration

ResultPair ConfigHandler::check_loaded_configuration(IConfigFlowHost& host, Context const& context,
                                                     Value& configuration, std::string const& name,
                                                     JsonSchemaPtr const& schema, uint32_t flags, bool collect,
                                                     std::vector<std::string>& invalid_entries, ChangeSet* changes) {
    if (!schema) return ResultPair();
    // The load's list is the domain's collector while the check runs; an earlier one comes back afterwards.
    struct CollectScope {
        // Spelled out: clang before 16 does not build an aggregate from parentheses, as emplace does.
        CollectScope(ConfigHandler& handler, std::string domain, std::vector<std::string>* previous)
            : handler(handler), domain(std::move(domain)), previous(previous) {}
        ConfigHandler& handler;
        std::string domain;
        std::vector<std::string>* previous;
        ~CollectScope() { handler.exchange_collector(domain, previous); }
    };
    std::optional<CollectScope> scope;
    if (collect) {
        std::string domain = context.domain();
        std::vector<std::string>* const previous = exchange_collector(domain, &invalid_entries);
        scope.emplace(*this, std::move(domain), previous);
    }

    // A change from nothing: every node is new, so every listener that watches a path of it is asked.
    ChangeSet ignored;
    ResultPair const walked = ConfigChangeWalker::run(
        host.storage_host(), host.schema_store(), context, ValueRef(configuration), nullptr, ConstValueRef(), "",
        schema, flags & ConfigWalkFlag::kNamedConfiguration, changes != nullptr ? *changes : ignored, false);
    if (walked != ErrorValue::SUCCESS) return walked;
    return schema->validate(ValueRef(configuration), config_validation_options(name));
}

std::vector<std::string>* ConfigHandler::exchange_collector(std::string const& domain,
                                                            std::vector<std::string>* entries) {
    MutexLock const lock(collect_mutex_);
    auto const found = collecting_.find(domain);
    std::vector<std::string>* const previous = found != collecting_.end() ? found->second : nullptr;
    if (entries == nullptr) {
        if (found != collecting_.end()) collecting_.erase(found);
    } else {
        collecting_[domain] = entries;
    }
    return previous;
}

bool ConfigHandler::collect_invalid_entry(Context const& context, std::string key) {
    MutexLock const lock(collect_mutex_);
    auto const found = collecting_.find(std::string_view(context.domain()));
    if (found == collecting_.end() || found->second == nullptr) return false;
    found->second->push_back(std::move(key));
    return true;
}

}  // namespace OrvixSrv
