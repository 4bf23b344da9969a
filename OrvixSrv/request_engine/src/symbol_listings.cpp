// The symbol listings of the server domain: the configured symbols (ListSymbols, ListSymbolNames), the symbols
// the domains themselves offer (ListInternalSymbols) and the mapped symbols whose target changed
// (ListOutdatedSymbols).

#include <string_view>
#include <utility>

#include "Helper/integral_doubles.h"
#include "Helper/schema_documents.h"
#include "Helper/server_names.h"
#include "Helper/value_types.h"
#include "config/domain.h"
#include "definitions_command.h"
#include "host/ext_host.h"
#include "nested_requests.h"
#include "symbol_commands.h"

namespace OrvixSrv {
namespace {
// Its own namespace: a unity build joins the engine's files.
namespace listings {

constexpr char kSymbolsKey[] = "SYMBOLS";
constexpr char kDomainParameter[] = "domain";
constexpr char kIgnoreHidden[] = "ignoreHiddenSymbols";
constexpr char kIgnoreOffline[] = "ignoreOfflineSymbols";
constexpr char kOnlyDynamic[] = "onlyDynamicSymbols";
constexpr char kDepth[] = "depth";
constexpr char kProperties[] = "properties";
constexpr char kDefinitions[] = "definitions";
constexpr char kListSymbolsSuffix[] = ".ListSymbols";
constexpr char kServerDefinitions[] = "orvix:server";
// The definitions document is read in the configuration form, as GetDefinitions answers it.
constexpr uint32_t kDefinitionsDocument = 0x10;

// The defaults let each symbol pass and list names alone, so a request without parameters gets the
// whole configured listing.
struct NameFilter {
    std::string domain;
    bool ignore_hidden = false;
    bool ignore_offline = false;
    bool only_dynamic = false;
    int64_t depth = 1;
};

// Nothing is refused here: parameters that are no object, or a member of another type than
// expected, leave the default in place. A "depth" given as a string, for one, still lists at depth
// 1.
NameFilter read_filter(ConstValueRef parameters) {
    NameFilter filter;
    if (!is_object_type(parameters.type())) return filter;
    auto flag = [&](char const* name) {
        ConstValueRef const member = parameters[name];
        return member.type() == ValueType::Bool && member.get_bool();
    };
    if (ConstValueRef const domain = parameters[kDomainParameter]; domain.type() == ValueType::String) {
        filter.domain = domain.get_string();
    }
    filter.ignore_hidden = flag(kIgnoreHidden);
    filter.ignore_offline = flag(kIgnoreOffline);
    filter.only_dynamic = flag(kOnlyDynamic);
    // Taken as it comes, without a range check; list_symbol_names compares it with 1, so 0 and
    // negative numbers list plain names just as 1 does.
    if (ConstValueRef const depth = parameters[kDepth]; depth.type() == ValueType::Int)
        filter.depth = depth.get_int64();
    return filter;
}

// A member present with the boolean false.
bool is_false(ConstValueRef entry, char const* name) {
    // A missing member is not false: a symbol that does not carry the flag counts as mapped and as
    // dynamic, and passes the filters that ask for it.
    ConstValueRef const member = is_object_type(entry.type()) ? entry[name] : ConstValueRef();
    return member.type() == ValueType::Bool && !member.get_bool();
}

// Conditions add up, and the first one that fails drops the symbol. An entry that is no object has
// no domain, so it fails when a domain is asked for, yet passes the other filters because it
// carries no flag that could exclude it.
bool passes(NameFilter const& filter, ConstValueRef entry) {
    bool const object = is_object_type(entry.type());
    if (!filter.domain.empty()) {
        ConstValueRef const domain = object ? entry[kSymbolDomain] : ConstValueRef();
        if (domain.type() != ValueType::String || filter.domain != domain.get_string()) return false;
    }
    // Hidden works the other way round from the two flags below: only an explicit true excludes
    // the symbol, while those exclude it on an explicit false.
    if (filter.ignore_hidden && object) {
        ConstValueRef const hidden = entry[kSymbolHidden];
        if (hidden.type() == ValueType::Bool && hidden.get_bool()) return false;
    }
    if (filter.ignore_offline && is_false(entry, kSymbolUseMapping)) return false;
    if (filter.only_dynamic && is_false(entry, kSymbolDynamic)) return false;
    return true;
}

// The schema whose member paths a listed symbol shows: its domain's configuration schema for a configuration
// symbol, else its own SCHEMA; Null when there is none.
Value listed_schema(ConfigHandler& config, ConstValueRef entry) {
    if (!is_object_type(entry.type())) return Value();
    ConstValueRef const mapping = entry[kSymbolMapping];
    ConstValueRef const domain = entry[kSymbolDomain];
    if (mapping.type() == ValueType::String && std::string_view(mapping.get_string()) == kConfigMapping &&
        domain.type() == ValueType::String) {
        // Stays Null when the domain has no schema; list_symbol_names then lists the symbol's name
        // without paths.
        Value document;
        if (JsonSchemaPtr const schema = config.get_schema(domain.get_string(), "")) {
            schema->to_value(ValueRef(document), 0);
        }
        return document;
    }
    return Value(entry[kSymbolSchema]);
}

}  // namespace listings
}  // namespace

// Works on its own copy of SYMBOLS in three steps: filter the entry, add its name, then add its
// member paths when the depth asks for them. ListOutdatedSymbols uses it too, so a change to the
// filters or to the form of the names changes which symbols are asked about there.
ErrorValue list_symbol_names(ExtHost& host, Value& out, ConstValueRef parameters) {
    ConfigHandler& config = host.config_handler();
    listings::NameFilter const filter = listings::read_filter(parameters);
    Value symbols;
    config.get_value(ValueRef(symbols), listings::kSymbolsKey, kServerDomain);
    if (!is_object_type(symbols.type())) return ErrorValue::INVALID_PARAMETER;

    Value definitions;
    // The definitions are needed only to resolve member paths, so a plain name listing skips
    // building the document. When no document comes back, the value stays Null and the paths are
    // listed without definitions.
    if (filter.depth > 1) {
        Value document;
        host.schema_storage().definitions_if_changed(listings::kServerDefinitions, document,
                                                     listings::kDefinitionsDocument);
        if (is_object_type(document.type())) definitions = Value(ConstValueRef(document)[listings::kDefinitions]);
    }

    Value names;
    // The view refers into `names`, which therefore has to stay where it is until the loop is
    // done.
    VectorView const list = names.set_type(ValueType::Vector).get_vector();
    list.reserve(symbols.size());
    for (auto const& [name, entry] : std::as_const(symbols).get_object().entries()) {
        if (!listings::passes(filter, entry)) continue;
        list << Value(name);
        if (filter.depth <= 1) continue;
        Value const schema = listings::listed_schema(config, entry);
        if (schema.type() == ValueType::Null) continue;
        Value paths;
        // The name itself counts as the first level, hence the minus one: depth 3 asks for two
        // levels below the symbol. A path "a" of symbol "X.S" is listed as "X.S::a", right after
        // "X.S". The check above guarantees a depth of at least 2, so the subtraction cannot reach
        // zero or wrap.
        Schema::list_member_paths(paths, schema, definitions, static_cast<uint32_t>(filter.depth - 1));
        for (uint64_t i = 0; i < paths.size(); ++i) {
            list << Value(std::string(name) + "::" + ConstValueRef(paths)[i].get_string());
        }
    }
    // Assigned only at the end, so a caller's value is untouched when SYMBOLS is no object.
    out = std::move(names);
    return ErrorValue::SUCCESS;
}

// ---- ListSymbols and ListSymbolNames

ErrorValue list_symbols_command(CommandHandler& handler, Context const&, CommandHandlerRequestPtr const&,
                                Command& command) {
    ConfigHandler& config = handler.host().config_handler();
    // Read before the listing is built. Taken afterwards, it could label an older listing with a
    // newer version, and a client sending that version back would be told that nothing changed.
    uint32_t const version = config.symbol_version();
    std::optional<int64_t> const held = held_symbol_version(command);
    ICommandMapper* const state = command.mapper();
    // Version 0 never counts as held, and neither does a command without a held version; both get
    // the full listing.
    if (version > 0 && held == static_cast<int64_t>(version)) {
        // The client holds this listing: the answer leaves its read value alone.
        state->set_state_flags(state->state_flags() | kCommandStateAnswerFinished);
        command.set_changed(false);
        return ErrorValue::SUCCESS;
    }
    // The reverse of the branch above: the finished flag is cleared without touching the other
    // state bits, and the read value is emptied before the listing is written into it.
    command.set_changed(true);
    state->set_state_flags(state->state_flags() & ~kCommandStateAnswerFinished);
    command.set_read_value(Value());
    config.list_symbols(command.read_value());
    Value* const options = command.symbol_options();
    // Options that already are an object keep their other members; only the version is added or
    // replaced. The client sends it back to learn whether its listing still holds.
    if (!is_object_type(options->type())) options->set_type(ValueType::Struct);
    options->get_object().insert_or_update(kSymbolVersionOption, integer_value(version));
    return ErrorValue::SUCCESS;
}

ErrorValue list_symbol_names_command(CommandHandler& handler, Context const&, CommandHandlerRequestPtr const&,
                                     Command& command) {
    // Collected in a local value, so a failed listing leaves the command's read value as it was.
    Value names;
    ErrorValue const listed = list_symbol_names(handler.host(), names, std::as_const(command).write_value());
    if (listed == ErrorValue::SUCCESS) command.set_read_value(std::move(names));
    return listed;
}

// ---- ListInternalSymbols

ErrorValue list_internal_symbols_command(CommandHandler& handler, Context const& context,
                                         CommandHandlerRequestPtr const& request, Command& command) {
    // The server domain's symbols are put into the read value right here, while those of the other
    // domains are asked for through a nested request with one internal group per domain.
    ExtHost& host = handler.host();
    ConfigHandler& config = host.config_handler();
    command.set_read_value(Value().set_type(ValueType::Struct));
    Value config_document;
    {
        // The guard's scope ends before the listing is built: the schema is copied into a document
        // of its own, so the domain's configuration is not held during the calls that follow.
        DomainStore::ReadGuard const store(config.find_domain_config(kServerDomain));
        if (store->configurations.empty() && !store->schema) {
            command.set_reason(kServerDomain);
            return ErrorValue::UNEXPECTED;
        }
        if (store->schema) store->schema->to_value(ValueRef(config_document), 0);
    }
    Value properties;
    properties.set_type(ValueType::Struct);
    (void)build_domain_symbol_list(config, properties, kServerDomain, domain_manifest_of(host, kServerDomain),
                                   std::move(config_document));
    Value server;
    server.ensure_object().insert(listings::kProperties, std::move(properties));
    command.read_value().get_object().insert_or_update(kServerDomain, std::move(server));

    // From here on a failure returns with the server's own symbols already in the read value.
    std::optional<NestedRequestParent> parent = server_group_parent(request, command);
    if (!parent) return ErrorValue::INVALID_PARAMETER;

    std::vector<std::string> domains;
    std::shared_ptr<RequestData> record = nested_record(request);
    for (std::string const& name : host.list_domain_names()) {
        std::shared_ptr<IDomain> const domain = host.get_domain(name.c_str());
        // Host extensions are taken in whatever their state; other domains must be initialized.
        if (!domain || (domain->state() != DomainState::Initialized && !domain->is_host_extension())) continue;
        // Recorded before the check below, so the nested request also learns of domains that get
        // no ListSymbols command.
        domains.push_back(name);
        std::string const tree_symbol = name + listings::kListSymbolsSuffix;
        // Only a listing that the domain serves itself is asked for: for a domain "X", the symbol
        // "X.ListSymbols" must resolve to "X" again. Otherwise another domain's symbols would be
        // handed out under this name.
        if (config.find_symbol_domain(tree_symbol.c_str()) != name) continue;
        internal_group(*record, name).emplace(tree_symbol);
    }
    auto nested =
        ListSymbolsNestedRequest::create(handler, std::move(*parent), context, std::move(record), std::move(domains));
    nested->start();
    return ErrorValue::SUCCESS;
}

// ---- ListOutdatedSymbols

ErrorValue list_outdated_symbols_command(CommandHandler& handler, Context const& context,
                                         CommandHandlerRequestPtr const& request, Command& command) {
    // A copy, because the offline option is added below and the caller's write value must not
    // change. Parameters that are no object are replaced by an empty map, so that there is
    // something to insert into.
    Value parameters(std::as_const(command).write_value());
    if (!is_object_type(parameters.type())) parameters.set_type(ValueType::Map);
    parameters.get_object().insert(listings::kIgnoreOffline, Value(true));
    Value names;
    ErrorValue const listed = list_symbol_names(handler.host(), names, parameters);
    if (listed != ErrorValue::SUCCESS) return listed;
    std::optional<NestedRequestParent> parent = server_group_parent(request, command);
    if (!parent) return ErrorValue::INVALID_PARAMETER;

    std::vector<std::string> symbols;
    symbols.reserve(names.size());
    // With a "depth" above 1 the names include member paths, so each path is asked about as an
    // entry of its own, next to its symbol.
    for (uint64_t i = 0; i < names.size(); ++i) symbols.emplace_back(ConstValueRef(names)[i].get_string());
    std::shared_ptr<RequestData> record = nested_record(request);
    // The group is addressed to the server domain itself, which answers IsSymbolOutdated for each
    // name; the nested request is created around those commands.
    record->command_groups[kServerDomain] = build_outdated_symbols_group(symbols);
    auto nested = OutdatedSymbolsNestedRequest::create(handler, std::move(*parent), context, std::move(record));
    nested->start();
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv
