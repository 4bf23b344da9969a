// Adding mapped symbols (AddSymbol, AddSymbols), resolving a mapping's target schema on the server, and
// asking whether a mapped symbol's target changed (IsSymbolOutdated).

#include "symbol_commands.h"

#include <string_view>
#include <utility>

#include "Helper/schema_documents.h"
#include "Helper/server_names.h"
#include "Helper/string_helper.h"
#include "Helper/symbol_path.h"
#include "Helper/url.h"
#include "Helper/value_types.h"
#include "config/domain.h"
#include "config/extension_config.h"
#include "host/ext_host.h"
#include "nested_requests.h"
#include "request_engine/request_objects.h"
#include "schema_command.h"

namespace OrvixSrv {
namespace {
// Its own namespace: a unity build joins the engine's files.
namespace symbols {

// The four state texts symbol_state_name hands out; as constants with static storage they can be
// returned as plain pointers.
constexpr char kSymbolUpToDate[] = "SYMBOL_UP_TO_DATE";
constexpr char kSymbolSchemaDifference[] = "SYMBOL_SCHEMA_DIFFERENCE";
constexpr char kSymbolInvalidDomain[] = "SYMBOL_INVALID_DOMAIN";
constexpr char kSymbolInvalidSymbol[] = "SYMBOL_INVALID_SYMBOL";
constexpr char kIsSymbolOutdated[] = "IsSymbolOutdated";
constexpr char kOutdatedSymbolMember[] = "symbol";

// Members of AddSymbol's write value.
constexpr char kName[] = "NAME";
// AUTOMAP and USERGROUPS steer the command and are taken out of the entry before it is stored.
constexpr char kAutomap[] = "AUTOMAP";
constexpr char kUserGroups[] = "USERGROUPS";
// Used when the entry names no ACCESS; the same value is then granted to the given user groups.
constexpr int32_t kDefaultAccess = 3;
constexpr char kDynamicRefusalStart[] =
    "All symbols added via the 'AddSymbol' function symbol are dynamic. It is not possible to set the '";
constexpr char kDynamicRefusalEnd[] = "' field explicitly.";
constexpr char kNameMember[] = "name";

// AddSymbols' write value and texts.
constexpr char kDomainMember[] = "domain";
constexpr char kListSymbols[] = "ListSymbols";
constexpr char kListSymbolsSuffix[] = ".ListSymbols";
constexpr char kListSymbolNames[] = "ListSymbolNames";

// The manifest's symbols and their members.
constexpr char kManifestSymbols[] = "symbols";
constexpr char kReadValue[] = "readValue";
constexpr char kWriteValue[] = "writeValue";
constexpr char kConfigMember[] = "Config";
constexpr char kVisibility[] = "visibility";
constexpr char kHideInEngineering[] = "HideInEngineering";
constexpr char kDefinitions[] = "definitions";
constexpr char kRef[] = "$ref";
// The part of a reference before a definition's name; what follows it is URL-encoded.
constexpr std::string_view kDefinitionsPointer{"#/definitions/"};
constexpr std::string_view kSubsymbolSeparator{"::"};
constexpr char kFunctionSubsymbolOnly[] = "The 'SUBSYMBOL_MAPPING' parameter can only be used for function symbols.";
constexpr char kUseSubsymbolMapping[] =
    "Use the 'SUBSYMBOL_MAPPING' parameter to map a part of a function symbol's 'readValue'.";

// The documents a resolved mapping writes, and the definitions IsSymbolOutdated collects.
constexpr uint32_t kMappedSchemaDocument = 32;
// Passed when definitions are collected for the comparison, unlike the flag above, which is for
// the schema document written into an entry.
constexpr uint32_t kCollectedDefinitionDocument = 0x1000;
constexpr char kGeneralNamespace[] = "orvix:general";
// How deep the comparison follows references into the collected definitions.
constexpr int kMaxInlinedReferences = 32;
// The version set on the internal GetSchema command, so its answer does not depend on the version
// of the caller's own command.
constexpr double kKeptSchemaVersion = 2.0;

// Gives an empty string for a value that is no object, an absent member and a member of another
// type alike. Callers therefore need a single empty() test, but cannot tell these cases apart. The
// type is tested before the value is indexed.
std::string text_member(ConstValueRef object, char const* name) {
    if (!is_object_type(object.type())) return {};
    ConstValueRef const member = object[name];
    return member.type() == ValueType::String ? std::string(member.get_string()) : std::string();
}

Value empty_struct() {
    Value value;
    value.set_type(ValueType::Struct);
    return value;
}

// The name AddSymbol gives a symbol without NAME: DOMAIN "." and the mapped path as a name; empty when DOMAIN
// or MAPPING is missing, which the later steps refuse.
std::string default_symbol_name(ConstValueRef entry) {
    std::string const domain = text_member(entry, kSymbolDomain);
    std::string const mapping = text_member(entry, kSymbolMapping);
    if (domain.empty() || mapping.empty()) return {};
    // SUBSYMBOL_MAPPING is joined to MAPPING before the conversion, so the mapped part of a
    // function shows in the name. The domain is put in front unconverted.
    return domain + "." + SymbolPath::to_identifier(mapping + text_member(entry, kSymbolSubsymbolMapping));
}

// The server's own GetSchema answer for a configured symbol: the schema a mapping was made with.
Value kept_schema(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                  std::string const& symbol, bool merge_settings) {
    // Runs the GetSchema handler directly on a local command, within this call and with the
    // caller's context and request, so the answer can be used at once. On failure the result is a
    // Null value, which callers must be ready for.
    Command ask("GetSchema");
    ask.set_version(kKeptSchemaVersion);
    Value parameters;
    ObjectView const members = parameters.ensure_object();
    members.insert("symbol", Value(std::string_view(symbol)));
    members.insert("resolve", Value("AddAllRefs"));
    members.insert("type", Value("Read"));
    members.insert("mergeSettings", Value(merge_settings));
    ask.set_write_value(std::move(parameters));
    if (get_schema_command(handler, context, request, ask) != ErrorValue::SUCCESS) return Value();
    return Value(std::as_const(ask).read_value());
}

// Every reference the collected definitions hold replaced by the definition, a bounded number deep.
void inline_references(ValueRef schema, ConstValueRef definitions, int depth) {
    // Rewrites the schema in place. Vector elements and object members are walked at the same
    // depth, because depth counts followed references and not nesting.
    if (schema.type() == ValueType::Vector) {
        for (uint64_t i = 0; i < schema.size(); ++i) inline_references(schema[i], definitions, depth);
        return;
    }
    if (!is_object_type(schema.type())) return;
    ConstValueRef const reference = ConstValueRef(schema)[kRef];
    // The limit ends the expansion of definitions that refer to themselves. If A holds a reference
    // to A, it is replaced at depths 0 to 31, and the reference met at depth 32 stays as text.
    if (reference.type() == ValueType::String && depth < kMaxInlinedReferences) {
        std::string_view const text(reference.get_string());
        std::size_t const at = text.rfind(kDefinitionsPointer);
        if (at != std::string_view::npos) {
            // With "#/definitions/My%20Type" the pointer is found at 0, the 14 characters of the
            // prefix are skipped, and "My Type" is looked up. The name is copied into its own
            // string before the schema holding the reference text is overwritten.
            std::string const name = Http::url_decode(text.substr(at + kDefinitionsPointer.size()), false);
            ConstValueRef const definition = definitions[name];
            if (definition.bound()) {
                // The definition is copied and its own references are resolved before it replaces
                // the whole object, including members that stood beside the reference. Working on
                // a copy keeps the collected definitions unchanged for the next reference to the
                // same name.
                Value replaced(definition);
                inline_references(replaced, definitions, depth + 1);
                schema.set(std::move(replaced));
                return;
            }
        }
    }
    // Reached also when a reference names no collected definition; the reference then stays in the
    // schema and takes part in the comparison as text.
    for (auto const& [name, member] : schema.get_object().entries()) {
        (void)name;
        inline_references(member, definitions, depth);
    }
}

// Takes the schema by value because inlining rewrites it; the caller's document stays as it was.
std::string comparable_text(Value schema, ConstValueRef definitions) {
    inline_references(schema, definitions, 0);
    return comparable_schema_text(std::move(schema));
}

}  // namespace symbols
}  // namespace

char const* symbol_state_name(int state) {
    // Takes an int so that a state held as a number can be named too. A number outside the named
    // states falls to the default and reads as a schema difference, so the result is never null.
    switch (state) {
    case static_cast<int>(SymbolState::UpToDate): return symbols::kSymbolUpToDate;
    case static_cast<int>(SymbolState::InvalidDomain): return symbols::kSymbolInvalidDomain;
    case static_cast<int>(SymbolState::InvalidSymbol): return symbols::kSymbolInvalidSymbol;
    default: return symbols::kSymbolSchemaDifference;
    }
}

char const* symbol_state_name(SymbolState state) { return symbol_state_name(static_cast<int>(state)); }

CommandGroup build_outdated_symbols_group(std::vector<std::string> const& names) {
    // Builds one IsSymbolOutdated command for each name, in the given order and with duplicates
    // kept; no names give a group without commands.
    CommandGroup group(kServerDomain);
    // The internal flag is added with OR, so flags the mapper already has survive.
    group.mapper()->set_state_flags(group.mapper()->state_flags() | kGroupFlagInternal);
    for (std::string const& name : names) {
        Command& command = group.emplace(symbols::kIsSymbolOutdated);
        command.set_version(1.0);
        Value write;
        ValueRef(write).set_type(ValueType::Struct);
        ValueRef(write).get_object().insert(symbols::kOutdatedSymbolMember, Value(std::string_view(name)));
        command.set_write_value(std::move(write));
    }
    return group;
}

bool schemas_equal(ConstValueRef definitions, Value const& kept, Value const& current) {
    // Identical documents are settled here without building texts. Otherwise both sides are
    // brought to the same form, with references inlined from the same definitions, so a schema
    // written with a reference can equal one written out in full.
    if (kept.type() == current.type() && kept == current) return true;
    return symbols::comparable_text(kept, definitions) == symbols::comparable_text(current, definitions);
}

// ---- The mapping's target on the server

SymbolMappingResolution resolve_symbol_mapping(ExtHost& host, Value& entry, std::shared_ptr<IDomain> const& domain) {
    // ENTRY_NOT_FOUND is the starting result and means that the server cannot resolve the target
    // by itself. Callers do not treat it as a failure: they send a nested GetSchema request
    // instead. Other error codes are final. The entry's schema is written only on the paths that
    // succeed.
    SymbolMappingResolution resolved{ResultPair(ErrorValue::ENTRY_NOT_FOUND), nullptr};
    if (!is_object_type(entry.type())) {
        resolved.result = ResultPair(ErrorValue::INVALID_PARAMETER);
        return resolved;
    }
    std::string const domain_name = symbols::text_member(entry, kSymbolDomain);
    std::string const mapping = symbols::text_member(entry, kSymbolMapping);
    std::string const subsymbol = symbols::text_member(entry, kSymbolSubsymbolMapping);

    // Only an initialized domain with an extension configuration has a manifest to resolve from; a
    // null domain is allowed and ends here as well.
    ExtensionConfig const* const config = domain ? domain_extension_config(*domain) : nullptr;
    if (config == nullptr || config->state() != DomainState::Initialized) return resolved;

    SymbolPath path(mapping.c_str());
    std::vector<std::string> const elements = SymbolPath::elements(mapping.c_str(), false);
    if (!path.is_valid() || elements.empty()) {
        resolved.result = ResultPair(ErrorValue::INVALID_PARAMETER);
        return resolved;
    }
    // The first element names the symbol; further elements lead to a part of its value. The
    // emptiness test above makes front() valid.
    std::string const& target = elements.front();
    bool const part = elements.size() > 1;

    // The domain's configuration has its schema in the config handler and not in the manifest. The
    // full mapping is passed, so a path into the configuration is resolved by get_schema itself.
    // An unknown path is reported before a subsymbol is refused.
    if (target == kConfigMapping) {
        JsonSchemaPtr const schema = host.config_handler().get_schema(domain_name.c_str(), mapping.c_str());
        if (!schema) {
            resolved.result = ResultPair(ErrorValue::INVALID_SYMBOL);
            return resolved;
        }
        if (!subsymbol.empty()) {
            resolved.result = ResultPair(ErrorValue::INVALID_PARAMETER);
            return resolved;
        }
        Value document;
        schema->to_value(ValueRef(document), symbols::kMappedSchemaDocument);
        entry.get_object().insert_or_update(kSymbolSchema, std::move(document));
        resolved.result = ResultPair();
        resolved.schema = schema;
        return resolved;
    }

    Value const declared = DomainData::manifest_symbol(config->domain_data(), target);
    ConstValueRef const definition(declared);
    // A symbol the manifest does not declare, or declares without a read value, keeps
    // ENTRY_NOT_FOUND and is left to the nested request.
    if (definition.type() != ValueType::Struct || !definition[symbols::kReadValue].bound()) return resolved;

    // The function's argument is compiled inside the read value, as the manifest's symbols are.
    Value read(definition[symbols::kReadValue]);
    ConstValueRef const write = definition[symbols::kWriteValue];
    bool const has_write = write.bound();
    Value compiled_document = read;
    if (has_write) {
        // A member can only be put into an object, so a read value of another type, such as a bare
        // boolean, is made a struct first. This happens on a copy, and read keeps its original
        // form.
        if (!is_object_type(compiled_document.type())) compiled_document.set_type(ValueType::Struct);
        compiled_document.get_object().insert_or_update(symbols::kWriteValue, Value(write));
    }
    JsonSchemaResult const compiled = JsonSchema::from_value(
        host.schema_storage(), SchemaKey{std::string(kSymbolSchemaNamespace), domain_name}, compiled_document, 0, {});
    // A document that does not compile also leaves the result at ENTRY_NOT_FOUND.
    if (!compiled.schema) return resolved;

    bool const function = compiled.schema->is_function();
    JsonSchemaPtr result_schema = compiled.schema;
    // Without a path into the symbol, SUBSYMBOL_MAPPING is accepted for functions only. With a
    // path, a function is refused, because its parts are addressed by SUBSYMBOL_MAPPING, and a
    // plain symbol must not carry both. The order matters: the function test comes first, so a
    // function gets the text that names the right parameter.
    if (!part) {
        if (!subsymbol.empty() && !function) {
            resolved.result = ResultPair(ErrorValue::INVALID_PARAMETER, symbols::kFunctionSubsymbolOnly);
            return resolved;
        }
    } else if (function) {
        resolved.result = ResultPair(ErrorValue::INVALID_PARAMETER, symbols::kUseSubsymbolMapping);
        return resolved;
    } else if (!subsymbol.empty()) {
        resolved.result = ResultPair(ErrorValue::INVALID_PARAMETER, symbols::kFunctionSubsymbolOnly);
        return resolved;
    } else if (JsonSchemaPtr const below = compiled.schema->subschema_for_path(mapping, kSchemaPathSkipFirst)) {
        // The entry's document and the returned schema are narrowed together, so that both
        // describe the same part.
        read = Value();
        below->to_value(ValueRef(read), symbols::kMappedSchemaDocument);
        result_schema = below;
    }

    // The write value is added again here because read was kept without it. For a function the
    // entry thus holds the whole schema; narrowing it to a subsymbol is left to the caller.
    Value schema = read;
    if (has_write) {
        if (!is_object_type(schema.type())) schema.set_type(ValueType::Struct);
        schema.get_object().insert_or_update(symbols::kWriteValue, Value(write));
    }
    entry.get_object().insert_or_update(kSymbolSchema, std::move(schema));
    resolved.result = ResultPair();
    resolved.schema = result_schema;
    return resolved;
}

ErrorValue build_domain_symbol_list(ConfigHandler& config, ValueRef target, std::string const& domain, Value manifest,
                                    Value config_symbol) {
    // Tested before the target is touched, so a manifest that is no object leaves the list as it
    // was. An object without a symbols member is accepted and adds nothing.
    if (!is_object_type(manifest.type())) return ErrorValue::EXTENSION_CONFIG;
    if (!is_object_type(target.type())) target.set_type(ValueType::Struct);
    ValueRef const declared = ValueRef(manifest)[symbols::kManifestSymbols];
    if (is_object_type(declared.type())) {
        for (auto const& [name, entry] : declared.get_object().entries()) {
            std::string const symbol(name);
            target.get_object().insert_or_update(symbol, config.manifest_symbol_definition(symbol, domain, entry));
        }
    }
    // Null means that the domain has no Config symbol to list. It is inserted after the manifest's
    // symbols and so replaces one that is also called Config. Its visibility can be set only on an
    // object; another value is listed unchanged.
    if (config_symbol.type() != ValueType::Null) {
        if (is_object_type(config_symbol.type())) {
            config_symbol.get_object().insert_or_update(symbols::kVisibility, Value(symbols::kHideInEngineering));
        }
        target.get_object().insert_or_update(symbols::kConfigMember, std::move(config_symbol));
    }
    return ErrorValue::SUCCESS;
}

// ---- AddSymbol

ErrorValue add_symbol_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                              Command& command) {
    ExtHost& host = handler.host();
    // The answer is set up before the checks and receives the name below, so a refused command
    // still tells which symbol it was about. This helps a caller that left NAME out.
    command.set_read_value(Value().set_type(ValueType::Map));
    ValueRef const entry = command.write_value();
    bool const object = is_object_type(entry.type());
    std::string name = symbols::text_member(entry, symbols::kName);
    // A default is made only if NAME is absent. A NAME of another type than string leaves name
    // empty and is refused further down.
    if (object && !ConstValueRef(entry)[symbols::kName].bound()) {
        name = symbols::default_symbol_name(entry);
        entry.get_object().insert(symbols::kName, Value(std::string_view(name)));
    }
    command.read_value().get_object().insert_or_update(symbols::kNameMember, Value(std::string_view(name)));
    if (!object) return ErrorValue::INVALID_PARAMETER;

    ObjectView const members = entry.get_object();
    bool automap = false;
    if (ConstValueRef const given = ConstValueRef(entry)[symbols::kAutomap]; given.bound()) {
        automap = given.get_bool();
        members.remove(symbols::kAutomap);
    }
    Value user_groups;
    if (ConstValueRef const given = ConstValueRef(entry)[symbols::kUserGroups]; given.bound()) {
        // Copied before the member is removed, since the groups are needed after the symbol has
        // been added or by the nested request.
        user_groups = Value(given);
        members.remove(symbols::kUserGroups);
    }
    if (!ConstValueRef(entry)[kSymbolSchema].bound()) members.insert(kSymbolSchema, symbols::empty_struct());
    if (!ConstValueRef(entry)[kSymbolAccess].bound()) members.insert(kSymbolAccess, Value(symbols::kDefaultAccess));
    // The presence of the member is refused, whatever its value, so even an explicit true is an
    // error. The command then sets it to true itself.
    if (ConstValueRef(entry)[kSymbolDynamic].bound()) {
        command.set_reason(std::string(symbols::kDynamicRefusalStart) + kSymbolDynamic + symbols::kDynamicRefusalEnd);
        return ErrorValue::INVALID_PARAMETER;
    }
    members.insert(kSymbolDynamic, Value(true));
    if (name.empty()) return ErrorValue::INVALID_PARAMETER;

    std::string const domain_name = symbols::text_member(entry, kSymbolDomain);
    std::shared_ptr<IDomain> const domain = host.get_domain(domain_name.c_str());
    ConfigHandler& config = host.config_handler();
    ValueRecord const& groups = request->request_data()->user_groups;
    if (automap) {
        if (!domain) {
            command.set_reason("Symbol domain '" + domain_name + "' not found.");
            return ErrorValue::INVALID_DOMAIN;
        }
        // Resolving works on a copy. If the target has to be asked for, or resolving fails, the
        // command's own entry is still as the caller gave it, apart from the defaults.
        Value resolving{ConstValueRef(entry)};
        SymbolMappingResolution const resolved = resolve_symbol_mapping(host, resolving, domain);
        ErrorValue const code = resolved.result.result();
        if (code == ErrorValue::ENTRY_NOT_FOUND) {
            std::optional<NestedRequestParent> parent = server_group_parent(request, command);
            if (!parent) return ErrorValue::INVALID_PARAMETER;
            auto nested = AddSymbolGetSchemaNestedRequest::create(handler, std::move(*parent), context, domain_name,
                                                                  Value(ConstValueRef(entry)[kSymbolMapping]), name,
                                                                  std::move(user_groups));
            // The nested request has to carry the caller's groups before its first group starts,
            // so that it runs with the caller's rights. SUCCESS here means only that it was
            // started; the parent taken from this command connects the later outcome to it.
            nested->shared_request_data()->user_groups = groups;
            nested->start_first_group();
            return ErrorValue::SUCCESS;
        }
        if (code != ErrorValue::SUCCESS) {
            command.set_reason(resolved.result.text() != nullptr ? resolved.result.text() : "");
            return code;
        }
        // The entry takes over the resolved schema before the complexity check, which has to judge
        // what would be stored. A refusal returns before add_symbol, so nothing has been added by
        // then.
        entry.set(std::move(resolving));
        ErrorValue const checked = config.check_symbol_complexity(context, groups, command, entry, resolved.schema);
        if (checked != ErrorValue::SUCCESS) return checked;
    }
    ErrorValue const added = config.add_symbol(context, groups, command, entry, name, domain_name);
    if (added != ErrorValue::SUCCESS) return added;
    // Read from the entry and not from the default, so an ACCESS given by the caller is what the
    // groups receive.
    int32_t const access = ConstValueRef(entry)[kSymbolAccess].get_int32();
    // The symbol stays added when a group's entry cannot be written; the answer says so.
    ResultPair const granted =
        host.access().write_symbol_group_access(context, name, user_groups, static_cast<int8_t>(access), true);
    return merge_result_reason(granted, command);
}

// ---- AddSymbols

ErrorValue add_symbols_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                               Command& command) {
    ExtHost& host = handler.host();
    command.set_read_value(symbols::empty_struct());
    // Taken before the domain checks because the answer is completed by a nested request; without
    // a parent there is nothing to attach it to.
    std::optional<NestedRequestParent> parent = server_group_parent(request, command);
    if (!parent) return ErrorValue::INVALID_PARAMETER;

    std::string const domain_name = symbols::text_member(std::as_const(command).write_value(), symbols::kDomainMember);
    std::shared_ptr<IDomain> const domain = host.get_domain(domain_name.c_str());
    // A host extension is accepted in whatever state it is; other domains must be initialized.
    if (!domain || (domain->state() != DomainState::Initialized && !domain->is_host_extension())) {
        command.set_reason("Domain '" + domain_name + "' does not exist or is not initialized.");
        return ErrorValue::INVALID_DOMAIN;
    }
    // The server's own symbols are known by their names alone: its tree is "ListSymbols", which is served in
    // the same "OrvixSrv" group as "ListSymbolNames".
    std::string const tree_symbol =
        domain_name == kServerDomain ? std::string(symbols::kListSymbols) : domain_name + symbols::kListSymbolsSuffix;
    // Asks the configuration which domain owns the tree symbol. For a domain "Plc" that symbol is
    // "Plc.ListSymbols". An unknown symbol gives an empty optional, which differs from every name
    // and is refused here too.
    if (host.config_handler().find_symbol_domain(tree_symbol.c_str()) != domain_name) {
        command.set_reason("Domain '" + domain_name + "' does not have a symbol tree.");
        return ErrorValue::INVALID_DOMAIN;
    }

    // Both listings go into one record, so a single nested request brings the domain's tree
    // together with the names of the symbols the server already has. The record must be filled
    // before it is moved into the request.
    std::shared_ptr<RequestData> record = nested_record(request);
    internal_group(*record, domain_name).emplace(tree_symbol);
    internal_group(*record, kServerDomain).emplace(symbols::kListSymbolNames);
    auto nested = AddSymbolsNestedRequest::create(handler, std::move(*parent), context, std::move(record), domain_name);
    nested->start();
    return ErrorValue::SUCCESS;
}

// ---- IsSymbolOutdated

ErrorValue is_symbol_outdated_command(CommandHandler& handler, Context const& context,
                                      CommandHandlerRequestPtr const& request, Command& command) {
    ExtHost& host = handler.host();
    ConfigHandler& config = host.config_handler();
    std::string const symbol =
        symbols::text_member(std::as_const(command).write_value(), symbols::kOutdatedSymbolMember);
    std::optional<std::string> const domain_name = config.find_symbol_domain(symbol.c_str());
    std::optional<std::string> const mapping = config.find_symbol_mapping(symbol.c_str());
    std::optional<SymbolSettings> const settings = config.symbol_settings(symbol.c_str());
    // The optionals are dereferenced from here on, so one failed lookup ends the command.
    if (symbol.empty() || !domain_name || !mapping || !settings) return ErrorValue::INVALID_SYMBOL;

    // A symbol that uses no mapping has no target that could differ.
    if (!settings->use_mapping) {
        answer_symbol_state(command, SymbolState::UpToDate, nullptr, nullptr);
        return ErrorValue::SUCCESS;
    }
    std::shared_ptr<IDomain> const domain = host.get_domain(domain_name->c_str());
    if (!domain) {
        // A domain that is gone is a finding about the symbol and not an error of the command,
        // hence the state with SUCCESS and no schemas.
        answer_symbol_state(command, SymbolState::InvalidDomain, nullptr, nullptr);
        return ErrorValue::SUCCESS;
    }

    // Works on a value made from the settings, with the stored schema replaced by an empty one, so
    // that what is compared later comes from the target as it is now.
    Value entry = settings->to_value();
    if (!is_object_type(entry.type())) entry.set_type(ValueType::Struct);
    entry.get_object().insert_or_update(kSymbolSchema, symbols::empty_struct());
    SymbolMappingResolution const resolved = resolve_symbol_mapping(host, entry, domain);
    ErrorValue const code = resolved.result.result();
    if (code != ErrorValue::SUCCESS && code != ErrorValue::ENTRY_NOT_FOUND) {
        command.set_reason(resolved.result.text() != nullptr ? resolved.result.text() : "");
        return code;
    }
    std::string const& subsymbol = settings->subsymbol_mapping;

    if (code == ErrorValue::ENTRY_NOT_FOUND) {
        std::optional<NestedRequestParent> parent = server_group_parent(request, command);
        if (!parent) return ErrorValue::INVALID_PARAMETER;
        // The kept schema is fetched now and handed over, so the nested request only has to ask
        // the domain for the current one. For a remote domain the settings are merged into it.
        Value kept = symbols::kept_schema(handler, context, request, symbol, domain->is_remote());
        auto nested = IsSymbolOutdatedGetSchemaNestedRequest::create(handler, std::move(*parent), context, *domain_name,
                                                                     *mapping, std::move(kept), subsymbol);
        nested->shared_request_data()->user_groups = request->request_data()->user_groups;
        nested->start_first_group();
        return ErrorValue::SUCCESS;
    }

    JsonSchemaPtr const& compiled = resolved.schema;
    std::string const part = Strings::without_prefix(subsymbol, symbols::kSubsymbolSeparator);
    // The leading separator is dropped, so "::value" becomes "value". A subsymbol of only "::"
    // leaves an empty part, and the whole schema is compared.
    if (!subsymbol.empty() && !part.empty() && compiled) {
        entry.get_object().insert_or_update(kSymbolSchema, compiled->path_to_value(part, 0, 0));
    }
    Value definitions;
    definitions.set_type(ValueType::Map);
    if (compiled) {
        SchemaPathCollector collector;
        // Definitions are collected from the schema at the symbol's path, or from the whole schema
        // if that path leads nowhere. The write value's definitions join the same map through the
        // same collector.
        JsonSchemaPtr const at_symbol = compiled->subschema_for_path(symbol, kSchemaPathSkipFirst);
        (at_symbol ? at_symbol : compiled)
            ->collect_paths(collector, ValueRef(definitions), symbols::kCollectedDefinitionDocument,
                            {symbols::kGeneralNamespace});
        if (JsonSchemaPtr const write = compiled->write_value_schema()) {
            write->collect_paths(collector, ValueRef(definitions), symbols::kCollectedDefinitionDocument,
                                 {symbols::kGeneralNamespace});
        }
    }
    Value kept = symbols::kept_schema(handler, context, request, symbol, false);
    Value current{ConstValueRef(entry)[kSymbolSchema]};
    // Both documents get an empty definitions member, so they do not differ merely in which
    // definitions each brought along. References are resolved from the collected map instead. A
    // kept schema that is Null after a failed GetSchema is skipped, as it cannot hold members.
    for (Value* schema : {&kept, &current}) {
        if (!is_object_type(schema->type())) continue;
        Value none;
        none.set_type(ValueType::Map);
        schema->get_object().insert_or_update(symbols::kDefinitions, std::move(none));
    }
    bool const equal = schemas_equal(definitions, kept, current);
    // Both schemas go with the state, in the form in which they were compared, with their
    // definitions emptied.
    answer_symbol_state(command, equal ? SymbolState::UpToDate : SymbolState::SchemaDifference, &kept, &current);
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv
