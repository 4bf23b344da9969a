// The upkeep of the schema definitions: reloading a namespace's definitions file (RefreshDefinitions) and
// removing the definitions of the server configuration that no symbol uses (RemoveUnusedDefinitions).

#include <map>
#include <set>
#include <string>
#include <utility>

#include "Helper/schema_documents.h"
#include "Helper/server_names.h"
#include "Helper/value_types.h"
#include "files/file_handler.h"
#include "host/ext_host.h"
#include "symbol_commands.h"

namespace OrvixSrv {
namespace {
// Its own namespace: a unity build joins the engine's files.
namespace definitions {

constexpr char kDefinitionsKey[] = "DEFINITIONS";
constexpr char kSymbolsKey[] = "SYMBOLS";
constexpr char kDryRun[] = "dryRun";
constexpr char kIgnore[] = "ignore";
constexpr char kDefinitionsCommand[] = "OrvixSrv.Config::DEFINITIONS";
// References are matched against both spellings, the short one inside the server's own document
// and the one that names it in full. A spelling missing here would go uncollected, and a
// definition reached through it alone would be taken for unused and removed.
char const* const kReferencePrefixes[] = {"#/definitions/", "orvix:server#/definitions/"};

std::vector<std::string> reference_prefixes() { return {std::begin(kReferencePrefixes), std::end(kReferencePrefixes)}; }

}  // namespace definitions
}  // namespace

// Works as a reachability search: the ignored names and the names the symbols refer to are the
// roots, and references are followed from definition to definition. What is never reached is
// appended to `out` and cut from `all`, which therefore changes in place. If the symbols refer to
// A, A to B, and C and D to each other, `out` receives C and D. The removal walks the whole of
// `out`, so the caller passes it in empty.
void find_unused_definitions(std::vector<DefinitionName>& out, std::set<std::string> const& ignore,
                             ConstValueRef symbols, Value& all) {
    std::vector<std::string> const prefixes = definitions::reference_prefixes();
    struct Indexed {
        std::string group;
        ConstValueRef schema;
    };
    // Keyed by name alone, since a collected reference carries no group; the group is kept beside
    // the schema for the removal later. A name met again in a later group leaves the first entry
    // in place.
    std::map<std::string, Indexed> index;
    if (is_object_type(all.type())) {
        for (auto const& [group, members] : std::as_const(all).get_object().entries()) {
            if (!is_object_type(members.type())) continue;
            for (auto const& [name, schema] : members.get_object().entries()) {
                index.try_emplace(std::string(name), Indexed{std::string(group), schema});
            }
        }
    }

    // Starting from the ignore list protects more than the listed names: they also enter `pending`
    // below, so the definitions they refer to are kept as well.
    std::set<std::string> used = ignore;
    Schema::collect_references(symbols, prefixes, used);
    std::set<std::string> pending = used;
    while (!pending.empty()) {
        std::string const next = *pending.begin();
        pending.erase(pending.begin());
        auto const found = index.find(next);
        // An ignored name or a reference may have no definition behind it; there is nothing to
        // follow then.
        if (found == index.end()) continue;
        std::set<std::string> referenced;
        Schema::collect_references(found->second.schema, prefixes, referenced);
        for (std::string const& name : referenced) {
            // A name is queued only when it is new to `used`, so it is expanded once at most and
            // the loop ends even when A refers to B and B back to A.
            if (used.insert(name).second) pending.insert(name);
        }
    }

    for (auto const& [name, indexed] : index) {
        if (!used.contains(name)) out.push_back(DefinitionName{indexed.group, name});
    }
    // The index points into the definitions: nothing is removed before every name was read.
    for (DefinitionName const& unused : out) {
        ValueRef const group = ValueRef(all)[unused.group];
        if (is_object_type(group.type())) group.get_object().remove(unused.name);
    }
}

// ---- RefreshDefinitions

ErrorValue refresh_definitions_command(CommandHandler& handler, Context const&, CommandHandlerRequestPtr const&,
                                       Command& command) {
    ConstValueRef const name = std::as_const(command).write_value();
    if (name.type() != ValueType::String) return ErrorValue::INVALID_PARAMETER;
    // Without a file handler nothing touches this pair, and the command ends with NOT_IMPLEMENTED.
    ResultPair loaded(ErrorValue::NOT_IMPLEMENTED, name.get_string());
    if (std::shared_ptr<FileHandler> const files = handler.host().file_handler()) {
        files->load_schema_definitions(loaded, name.get_string());
    }
    command.set_reason(loaded.text() != nullptr ? loaded.text() : "");
    return loaded.result();
}

// ---- RemoveUnusedDefinitions

ErrorValue remove_unused_definitions_command(CommandHandler& handler, Context const& context,
                                             CommandHandlerRequestPtr const& request, Command& command) {
    ExtHost& host = handler.host();
    ConfigHandler& config = host.config_handler();
    ConstValueRef const parameters = std::as_const(command).write_value();
    // Parameters are optional: a write value that is no object means a real run with an empty
    // ignore list.
    bool const object = is_object_type(parameters.type());
    ConstValueRef const dry_run = object ? parameters[definitions::kDryRun] : ConstValueRef();
    std::set<std::string> ignore;
    if (ConstValueRef const list = object ? parameters[definitions::kIgnore] : ConstValueRef();
        list.type() == ValueType::Vector) {
        for (uint64_t i = 0; i < list.size(); ++i) {
            if (list[i].type() == ValueType::String) ignore.emplace(list[i].get_string());
        }
    }

    Value all;
    Value symbols;
    config.get_value(ValueRef(all), definitions::kDefinitionsKey, kServerDomain);
    config.get_value(ValueRef(symbols), definitions::kSymbolsKey, kServerDomain);
    // Missing symbols must stop the command: with no references to collect, the search would find
    // nearly the whole set of definitions unused and the write below would delete them.
    if (!is_object_type(all.type()) || symbols.type() == ValueType::Null) return ErrorValue::INSUFFICIENT_ACCESS;

    std::vector<DefinitionName> unused;
    find_unused_definitions(unused, ignore, symbols, all);

    // Only a boolean true makes a dry run; a text "true" or the number 1 lets the removal go
    // ahead. In a dry run the trimmed `all` is simply dropped.
    bool const dry = dry_run.type() == ValueType::Bool && dry_run.get_bool();
    if (!dry && !unused.empty()) {
        Command write(definitions::kDefinitionsCommand);
        write.set_write_value(std::move(all));
        // `all` is the complete remaining tree, so it has to replace the stored one; merged into
        // it, the removed names would survive.
        write.set_options(CommandOption::Replace);
        ConfigWriteOptions options;
        options.configuration = ConfigHandler::kDefaultConfiguration;
        options.commit_synchronously = true;
        ErrorValue result =
            host.access().check_request_write_access(context, *request->request_data(), write, true, options);
        // The access check and the write report separately: the command's own result is looked at
        // once the check has passed, and a failure of either ends the command without a list of
        // names.
        if (result == ErrorValue::SUCCESS) result = write.server_result();
        if (result != ErrorValue::SUCCESS) {
            command.set_reason(write.reason() != nullptr ? write.reason() : "");
            return result;
        }
    }

    Value names;
    VectorView const list = names.set_type(ValueType::Vector).get_vector();
    // Both modes answer with the bare names, without their groups, in the sorted order of the
    // index map.
    for (DefinitionName const& definition : unused) list << Value(std::string_view(definition.name));
    command.set_read_value(std::move(names));
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv
