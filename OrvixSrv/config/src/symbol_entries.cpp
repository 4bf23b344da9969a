// Symbol entries of the server's SYMBOLS written on a client's behalf, and the definitions of the symbols
// that domain manifests declare, kept once per distinct entry.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/key_rules.h"
#include "Helper/server_names.h"
#include "Helper/value_hash.h"
#include "Helper/value_types.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/domain.h"
#include "config/extension_config.h"
#include "config/server_config_keys.h"

namespace OrvixSrv {

namespace {

constexpr char kEntryName[] = "NAME";
constexpr char kConfigSymbolPrefix[] = "OrvixSrv.Config::";
constexpr std::string_view kPathSeparator{"::"};
constexpr char kReadValueMember[] = "readValue";
constexpr char kWriteValueMember[] = "writeValue";
constexpr char kVisibilityMember[] = "visibility";
constexpr char kTypeMember[] = "type";
// The schema document of a manifest definition: references resolved into it.
constexpr uint32_t kManifestDocumentOptions = 8;

// Takes NAME out of an entry and puts it back, as it was, when it leaves scope.
class NameSetAside {
public:
    // Copies NAME out before the removal, since the element that found points at is gone
    // afterwards. An entry that is no object, or has no NAME, leaves name_ empty, and then nothing
    // is put back.
    explicit NameSetAside(ValueRef entry) : entry_(entry) {
        if (!is_object_type(entry_.type())) return;
        ObjectView const members = entry_.get_object();
        auto const found = members.find(kEntryName);
        if (found == members.end()) return;
        name_ = Value(ConstValueRef(*found));
        members.remove(found);
    }
    // Runs on every return of add_symbol after the guard is made, early errors included, so the
    // caller gets NAME back whatever the outcome. The type is asked again because the entry may
    // have been changed in between.
    ~NameSetAside() {
        if (name_ && is_object_type(entry_.type())) entry_.get_object().insert_or_update(kEntryName, *name_);
    }
    NameSetAside(NameSetAside const&) = delete;
    NameSetAside& operator=(NameSetAside const&) = delete;

private:
    ValueRef entry_;
    std::optional<Value> name_;
};

}  // namespace

// Writes one symbol entry through the host's change flow, with the caller's context and groups, so
// the write is checked as theirs. The entry is compared and written without NAME. Where a
// subsymbol mapping narrows the schema, the narrowed schema stays in the caller's entry after the
// return.
ErrorValue ConfigHandler::add_symbol(Context const& caller, ValueRecord const& groups, Command& command, ValueRef entry,
                                     std::string const& name, std::string const& schema_namespace) {
    // The name becomes an element of the command's path below, so it has to be a valid key before
    // any path is built from it.
    if (validate_key(name.c_str(), "", false).result() != ErrorValue::SUCCESS) return ErrorValue::INVALID_PATH;
    NameSetAside const set_aside(entry);
    IConfigFlowHost* const flow = flow_host_.load();
    if (flow == nullptr) return ErrorValue::EXTENSION_CONFIG;

    // With a subsymbol mapping, the given schema describes the whole value, while the symbol
    // stands for only a part of it. One leading separator is dropped, so "::a::b" looks up "a::b"
    // in the compiled schema, and what is found there replaces the entry's schema. A mapping that
    // is empty, no string or just "::" leaves the schema as given.
    if (is_object_type(entry.type())) {
        ConstValueRef const subsymbol = ConstValueRef(entry)[kSymbolSubsymbolMapping];
        std::string_view rest = subsymbol.type() == ValueType::String ? subsymbol.get_string() : "";
        if (rest.starts_with(kPathSeparator)) rest.remove_prefix(kPathSeparator.size());
        ValueRef const schema = entry[kSymbolSchema];
        if (!rest.empty() && schema.bound()) {
            JsonSchemaResult const compiled = JsonSchema::from_value(
                flow->schema_store(), SchemaKey{std::string(kSymbolSchemaNamespace), schema_namespace},
                ConstValueRef(schema), 0, {});
            // A schema that does not compile ends the call before anything is written, and the
            // entry keeps the schema it came with.
            if (!compiled.schema) return compiled.result.result();
            schema.set(compiled.schema->path_to_value(rest, 0, 0));
        }
    }

    Command write((std::string(kConfigSymbolPrefix) + kSymbolsKey + std::string(kPathSeparator) + name).c_str());
    write.set_write_value(ConstValueRef(entry));
    Value current;
    get_value_at(ValueRef(current), {kSymbolsKey, name}, kServerDomain);
    // An entry equal to the stored one in type and value counts as done: no command reaches the
    // flow and nothing is committed.
    if (current.type() == write.write_value().type() && current == write.write_value()) return ErrorValue::SUCCESS;

    ConfigWriteOptions options;
    options.configuration = kDefaultConfiguration;
    options.commit_synchronously = true;
    ErrorValue result = flow->check_write_access_for_command(caller, groups, write, true, options, std::nullopt);
    // The flow's own result tells whether the command was let through; the outcome of the write
    // itself is left in the command, so both must be SUCCESS.
    if (result == ErrorValue::SUCCESS) result = write.server_result();
    // The client sees its own command, not the inner write, so the reason has to be carried over;
    // a null reason becomes an empty one.
    if (result != ErrorValue::SUCCESS) command.set_reason(write.reason() != nullptr ? write.reason() : "");
    return result;
}

// Turns a manifest's entry into the definition shown for the symbol, answering from the cache
// where an equal entry was compiled before. On a miss the entry may be changed in place, so
// callers must not count on getting it back as it was.
Value ConfigHandler::manifest_symbol_definition(std::string const& symbol, std::string const& domain, ValueRef entry) {
    // The hash only picks the bucket. Entries with the same hash are told apart by comparing type
    // and value, so a collision costs time but gives no wrong definition.
    uint32_t const hash = manifest_entry_hash_ ? manifest_entry_hash_(entry) : Hash::value_hash(entry);
    {
        MutexLock const lock(symbol_mutex_);
        auto const bucket = manifest_cache_.find(hash);
        if (bucket != manifest_cache_.end()) {
            for (CachedManifestDefinition const& cached : bucket->second) {
                if (cached.entry.type() == entry.type() && cached.entry == ConstValueRef(entry)) {
                    return cached.definition;
                }
            }
        }
    }

    // Compiled without the lock: the schema store has its own, and compiling may take long.
    Value original(entry);
    // Attributes come from the entry, but name, mapping and domain are then set here, whatever the
    // entry says about them.
    SymbolSettings settings = SymbolSettings::from_attributes(entry);
    settings.name = symbol;
    settings.mapping.clear();
    settings.domain = domain;
    apply_manifest_visibility(settings, entry);
    // Only readValue is handed to the compiler below, so a writeValue beside it must be moved
    // inside: readValue {type: integer} with writeValue {type: string} becomes readValue {type:
    // integer, writeValue: {type: string}}. This changes the entry, which is why the cache key was
    // copied beforehand.
    if (is_object_type(entry.type()) && ConstValueRef(entry)[kWriteValueMember].bound()) {
        ObjectView const members = entry.get_object();
        // A missing readValue goes in as null, and the type check after it turns it into a struct
        // that can take the member.
        if (!ConstValueRef(entry)[kReadValueMember].bound()) members.insert(kReadValueMember, Value());
        ValueRef const read = entry[kReadValueMember];
        if (!is_object_type(read.type())) read.set_type(ValueType::Struct);
        read.get_object().insert_or_update(kWriteValueMember, Value(ConstValueRef(entry)[kWriteValueMember]));
    }

    // Stays false when there is no lookup or the domain is not found.
    bool strict = false;
    if (IDomainLookup const* const lookup = domain_lookup_.load()) {
        if (std::shared_ptr<IDomain> const found = lookup->get_domain(domain.c_str())) {
            strict = domain_has_strict_property_validation(*found);
        }
    }
    SymbolDefinition compiled(configured_schema_store(), std::move(settings), ConstValueRef(entry)[kReadValueMember]);
    compiled.set_strict_validation(strict);

    Value definition;
    definition.set_type(ValueType::Struct);
    // Only the two hiding levels are written out; with any other visibility the definition has no
    // such member.
    uint8_t const visibility = compiled.settings().visibility;
    if (visibility == kVisibilityAlwaysHide) {
        definition.get_object().insert(kVisibilityMember, Value(std::string_view("AlwaysHide")));
    } else if (visibility == kVisibilityHideInEngineering) {
        definition.get_object().insert(kVisibilityMember, Value(std::string_view("HideInEngineering")));
    }
    if (JsonSchemaPtr const schema = compiled.schema()) {
        // A schema of type null is written by hand as type "null"; the others write themselves
        // into the definition, beside the visibility already there.
        if (schema->type() == ValueType::Null) {
            definition.get_object().insert_or_update(kTypeMember, Value(std::string_view("null")));
        } else {
            schema->to_value(ValueRef(definition), kManifestDocumentOptions);
        }
    }

    // The mutex was free while compiling, so another thread may have stored an equal entry
    // meanwhile. Searching the bucket again keeps one record per entry; the later result replaces
    // the earlier.
    MutexLock const lock(symbol_mutex_);
    std::vector<CachedManifestDefinition>& bucket = manifest_cache_[hash];
    for (CachedManifestDefinition& cached : bucket) {
        if (cached.entry.type() == original.type() && cached.entry == original) {
            cached.definition = definition;
            return definition;
        }
    }
    bucket.push_back(CachedManifestDefinition{std::move(original), definition});
    return definition;
}

// Counts cached entries, not buckets: two entries that share a hash count as two.
std::size_t ConfigHandler::manifest_cache_size() const {
    MutexLock const lock(symbol_mutex_);
    std::size_t count = 0;
    for (auto const& [hash, bucket] : manifest_cache_) count += bucket.size();
    return count;
}

// An empty function brings back Hash::value_hash. Set it before definitions are asked for: the
// member is read without the mutex, and entries already cached stay under their old hashes.
void ConfigHandler::set_manifest_entry_hash(std::function<uint32_t(ConstValueRef)> hash) {
    manifest_entry_hash_ = std::move(hash);
}

}  // namespace OrvixSrv
